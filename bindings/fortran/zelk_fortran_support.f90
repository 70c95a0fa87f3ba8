! What the Fortran modules zelk_fortran and zelkx_fortran share: the
! status/message convention, C names from Fortran strings, and the
! description of an array's elements and of a dataset's or attribute's.
! Not meant for programs.
module zelk_fortran_support
    use iso_c_binding
    use iso_fortran_env, only: int64
    use zelk, only: zelk_id, zelk_info, h5tclose
    implicit none
    private
    public :: element, finish, report, c_name, inquire, same_element, h5tget_size, h5tget_sign, c_strlen, as_int64, quiet, &
        zelk_print_hdf5_errors, number, &
        h5free_memory, why_not_opened

    integer, parameter :: H5T_INTEGER_ = 0, H5T_STRING_ = 3

    ! What an element of a Fortran array is in HDF5's terms.
    type :: element
        integer :: type_class, size
        logical :: is_signed
        ! A variable-length string: the attribute holds a pointer to its text.
        logical :: is_variable = .false.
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
        integer(c_int) function h5tis_variable_str(type) bind(c, name="H5Tis_variable_str")
            import :: c_int, c_int64_t
            integer(c_int64_t), value :: type
        end function
        integer(c_int) function h5free_memory(memory) bind(c, name="H5free_memory")
            import :: c_int, c_ptr
            type(c_ptr), value :: memory
        end function
        integer(c_size_t) function c_strlen(text) bind(c, name="strlen")
            import :: c_size_t, c_ptr
            type(c_ptr), value :: text
        end function
        integer(c_int) function zelkx_file_kind(path) bind(c, name="zelkx_file_kind")
            import :: c_int, c_char
            character(kind=c_char), intent(in) :: path(*)
        end function
integer(c_int) function zelkx_quiet_begin() bind(c, name="zelkx_quiet_begin")
            import :: c_int
        end function
        integer(c_int) function zelkx_quiet_end() bind(c, name="zelkx_quiet_end")
            import :: c_int
        end function
        subroutine zelkx_print_errors(on) bind(c, name="zelkx_print_errors")
            import :: c_int
            integer(c_int), value :: on
        end subroutine
        integer(c_size_t) function zelkx_messages(text, size) bind(c, name="zelkx_messages")
            import :: c_char, c_size_t
            character(kind=c_char), intent(out) :: text(*)
            integer(c_size_t), value :: size
        end function
        integer(c_size_t) function zelkx_error_text(text, size) bind(c, name="zelkx_error_text")
            import :: c_size_t, c_char
            character(kind=c_char), intent(out) :: text(*)
            integer(c_size_t), value :: size
        end function
    end interface

contains

    ! Extents or a chunk given as default or 64-bit integers, as 64-bit ones;
    ! false for any other type.
    logical function as_int64(values, wide)
        class(*), intent(in) :: values(:)
        integer(int64), allocatable, intent(out) :: wide(:)
        as_int64 = .true.
        select type (values)
        type is (integer(int64))
            wide = values
        type is (integer)
            wide = int(values, int64)
        class default
            allocate(wide(0))
            as_int64 = .false.
        end select
    end function

    ! From here to `finish` (nested pairs count as the outermost): HDF5
    ! prints no error stack for what the procedure reports itself
    ! (zelk_print_hdf5_errors(.true.) lets it) and the C libraries' message
    ! lines are kept for the message instead of printed.
    subroutine quiet()
        integer(c_int) :: ignored
        ignored = zelkx_quiet_begin()
    end subroutine

    ! HDF5's error stack printed also for failures the procedures report.
    subroutine zelk_print_hdf5_errors(on)
        logical, intent(in) :: on
        call zelkx_print_errors(merge(1_c_int, 0_c_int, on))
    end subroutine

    ! Reports the outcome: into status/message when given, else a failure
    ! stops the program.  A failure carries HDF5's reason when an HDF5 call
    ! failed under it; either way what was kept is taken, so that it never
    ! reaches a later operation.
    ! Why a file could not be opened, as zelkx_file_kind tells it.
    function why_not_opened(path) result(failure)
        character(len=*), intent(in) :: path
        character(len=:), allocatable :: failure
        select case (zelkx_file_kind(c_name(path)))
        case (1)
            failure = "cannot open " // trim(path) // ": no such file"
        case (2)
            failure = "cannot open " // trim(path) // ": not readable"
        case (3)
            failure = "cannot open " // trim(path) // ": a directory"
        case (4)
            failure = "cannot open " // trim(path) // ": not an HDF5 file"
        case default
            failure = "cannot open " // trim(path)
        end select
    end function

    subroutine finish(failure, status, message)
        character(len=*), intent(in) :: failure  ! empty on success
        integer, intent(out), optional :: status
        character(len=*), intent(out), optional :: message
        character(kind=c_char) :: lines(2000), reason(400)
        character(len=:), allocatable :: full
        integer(c_size_t) :: kept, length
        integer(c_int) :: ignored
        lines = c_null_char
        reason = c_null_char
        kept = zelkx_messages(lines, int(size(lines), c_size_t))
        length = zelkx_error_text(reason, int(size(reason), c_size_t))
        ignored = zelkx_quiet_end()
        full = failure
        if (len(failure) > 0 .and. kept > 0) full = full // ": " // text_of(lines)
        if (len(failure) > 0 .and. length > 0) full = full // " (HDF5: " // text_of(reason) // ")"
        if (present(message)) message = full
        if (present(status)) then
            status = merge(0, 1, len(failure) == 0)
        else if (len(failure) > 0) then
            error stop "zelk: " // full
        end if
    end subroutine

    ! A number in decimal, without blanks.
    function number(n) result(text)
        integer(int64), intent(in) :: n
        character(len=:), allocatable :: text
        character(len=24) :: buffer
        write (buffer, '(i0)') n
        text = trim(buffer)
    end function

    ! The characters of a C string up to its zero.
    function text_of(characters) result(text)
        character(kind=c_char), intent(in) :: characters(:)
        character(len=:), allocatable :: text
        integer :: i
        text = ""
        do i = 1, size(characters)
            if (characters(i) == c_null_char) exit
            text = text // characters(i)
        end do
    end function

    ! The outcome of one C call: `failure` when it returned nonzero.
    subroutine report(result, failure, status, message)
        integer(c_int), intent(in) :: result
        character(len=*), intent(in) :: failure
        integer, intent(out), optional :: status
        character(len=*), intent(out), optional :: message
        if (result /= 0) then
            call finish(failure, status, message)
        else
            call finish("", status, message)
        end if
    end subroutine

    function c_name(name) result(text)
        character(len=*), intent(in) :: name
        character(kind=c_char, len=:), allocatable :: text
        text = trim(name) // c_null_char
    end function

    ! Whether an array of `want` elements is the native form of `have`.
    logical function same_element(want, have)
        type(element), intent(in) :: want, have
        same_element = want%type_class == have%type_class .and. want%size == have%size .and. &
                       (want%type_class /= H5T_INTEGER_ .or. (want%is_signed .eqv. have%is_signed))
    end function

    ! What zelk_info says of a dataset (name empty) or an attribute: the
    ! element and the extents in Fortran order.  Returns an empty failure on success.
    function inquire(object, name, e, extents) result(failure)
        type(zelk_id), intent(inout) :: object
        character(len=*), intent(in) :: name
        type(element), intent(out) :: e
        integer(int64), allocatable, intent(out) :: extents(:)
        character(len=:), allocatable :: failure
        character(kind=c_char, len=:), allocatable, target :: text
        integer(c_int) :: type_class, rank, size, dims(6)
        integer(c_int64_t) :: native
        type(c_ptr) :: attribute
        integer(c_int) :: result
        failure = ""
        attribute = c_null_ptr
        if (len_trim(name) > 0) then
            text = c_name(name)
            attribute = c_loc(text)
        end if
        native = -1
        dims = 0
        result = zelk_info(object, attribute, type_class, native, rank, dims, size)
        if (native >= 0) then
            e%size = int(h5tget_size(native))
            e%is_signed = h5tget_sign(native) == 1  ! H5T_SGN_2
            if (type_class == H5T_STRING_) e%is_variable = h5tis_variable_str(native) > 0
            if (h5tclose(native) < 0) result = 1
        end if
        if (result /= 0) then
            if (len_trim(name) > 0) then
                failure = "cannot describe the attribute " // trim(name)
            else
                failure = "cannot describe the dataset"
            end if
            return
        end if
        e%type_class = type_class
        if (type_class /= H5T_INTEGER_) e%is_signed = .false.
        extents = int(dims(rank:1:-1), int64)
    end function
end module zelk_fortran_support
