! What the Fortran modules zelk_fortran and zelkx_fortran share: the
! status/message convention, C names from Fortran strings, and the
! description of an array's elements.  Not meant for programs.
module zelk_fortran_support
    use iso_c_binding
    implicit none
    private
    public :: element, finish, c_name, h5tget_size, h5tget_sign, c_strlen

    ! What an element of a Fortran array is in HDF5's terms.
    type :: element
        integer :: type_class, size
        logical :: is_signed
    end type

    ! HDF5 and C queries the twenty functions leave out.
    interface
        integer(c_size_t) function h5tget_size(type) bind(c, name="H5Tget_size")
            import :: c_size_t, c_int64_t
            integer(c_int64_t), value :: type
        end function
        integer(c_int) function h5tget_sign(type) bind(c, name="H5Tget_sign")
            import :: c_int, c_int64_t
            integer(c_int64_t), value :: type
        end function
        integer(c_size_t) function c_strlen(text) bind(c, name="strlen")
            import :: c_size_t, c_ptr
            type(c_ptr), value :: text
        end function
    end interface

contains

    ! Reports the outcome: into status/message when given, else a failure
    ! stops the program.
    subroutine finish(failure, status, message)
        character(len=*), intent(in) :: failure  ! empty on success
        integer, intent(out), optional :: status
        character(len=*), intent(out), optional :: message
        if (present(message)) message = failure
        if (present(status)) then
            status = merge(0, 1, len(failure) == 0)
        else if (len(failure) > 0) then
            error stop "zelk: " // failure
        end if
    end subroutine

    function c_name(name) result(text)
        character(len=*), intent(in) :: name
        character(kind=c_char, len=:), allocatable :: text
        text = trim(name) // c_null_char
    end function
end module zelk_fortran_support
