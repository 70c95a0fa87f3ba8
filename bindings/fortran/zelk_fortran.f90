! Fortran interface to libzelk in the language's own terms, on top of the
! one-to-one binding in module zelk (zelk.f90).
!
! - Names are ordinary Fortran strings (trailing blanks trimmed).
! - Arrays are integer(int16/int32/int64) or real(real32/real64), of rank 0
!   to 6, passed whole (assumed rank, contiguous).  Reads and writes check
!   the element type (class, size, sign) against the dataset's native
!   datatype, and the array's shape against the extents or the slab.
! - Dimensions are in Fortran order: an array a(nx, ny) is the dataset of
!   extents (ny, nx) in C order, so h5py and h5dump see it as [ny][nx].
!   Slab starts are Fortran-ordered and 1-based: start = [1, 1] is the first
!   element; the slab's count is the shape of the array passed.
! - Every procedure takes optional `status` (0 on success, 1 on failure) and
!   `message` arguments, as the intrinsic I/O statements take iostat and
!   iomsg.  Without `status`, a failure stops the program with the message.
module zelk_fortran
    use iso_c_binding
    use iso_fortran_env, only: int16, int32, int64, real32, real64
    use zelk_fortran_support, only: report, as_int64, quiet, element, finish, c_name, inquire, same_element, c_strlen, &
        h5free_memory, why_not_opened, zelk_print_hdf5_errors, number
    use zelk, only: zelk_id, zelk_close, zelk_openr, zelk_openw, zelk_set_grp, zelk_set_ds, zelk_mk_grp, &
                    zelk_mk_ds, zelk_rd_ds, zelk_wr_ds, zelk_rd_ds_slice, zelk_wr_ds_slice, zelk_rd_attr, &
                    zelk_wr_attr, zelk_wr_attr_str, zelk_attr_exist, zelk_grp_contents, zelk_inq_path, &
                    H5T_NATIVE_SHORT, H5T_NATIVE_INT32 => H5T_NATIVE_INT, H5T_NATIVE_INT64 => H5T_NATIVE_LLONG, &
                    H5T_NATIVE_FLOAT32 => H5T_NATIVE_FLOAT, H5T_NATIVE_FLOAT64 => H5T_NATIVE_DOUBLE
    implicit none
    private

    public :: zelk_id, zelk_print_hdf5_errors
    public :: zelk_file_open, zelk_file_create, zelk_handle_close, zelk_group_open, zelk_group_create
    public :: zelk_dataset_open, zelk_dataset_create, zelk_dataset_shape, zelk_group_members, zelk_path_exists
    public :: zelk_read, zelk_write, zelk_read_slab, zelk_write_slab, zelk_read_attribute, zelk_write_attribute

    integer, parameter :: H5T_INTEGER_ = 0, H5T_FLOAT_ = 1, H5T_STRING_ = 3
    integer, parameter :: op_read = 1, op_write = 2



    interface zelk_read
        module procedure read_i16, read_i32, read_i64, read_r32, read_r64
    end interface
    interface zelk_write
        module procedure write_i16, write_i32, write_i64, write_r32, write_r64
    end interface
    interface zelk_read_slab
        module procedure read_slab_i16, read_slab_i32, read_slab_i64, read_slab_r32, read_slab_r64
    end interface
    interface zelk_write_slab
        module procedure write_slab_i16, write_slab_i32, write_slab_i64, write_slab_r32, write_slab_r64
    end interface
    interface zelk_read_attribute
        module procedure read_attribute_i16, read_attribute_i32, read_attribute_i64, read_attribute_r32, read_attribute_r64, &
            read_attribute_text
    end interface
    interface zelk_write_attribute
        module procedure write_attribute_i16, write_attribute_i32, write_attribute_i64, write_attribute_r32, write_attribute_r64, &
            write_attribute_text
    end interface
    interface zelk_dataset_create
        module procedure create_dataset_i16, create_dataset_i32, create_dataset_i64, create_dataset_r32, create_dataset_r64
    end interface

contains

    ! ---- Status and names ------------------------------------------------




    function list(values) result(text)
        integer(int64), intent(in) :: values(:)
        character(len=:), allocatable :: text
        integer :: i
        text = "("
        do i = 1, size(values)
            if (i > 1) text = text // ", "
            text = text // number(values(i))
        end do
        text = text // ")"
    end function

    function describe(e) result(text)
        type(element), intent(in) :: e
        character(len=:), allocatable :: text
        if (e%type_class == H5T_FLOAT_) then
            text = "real"
        else if (e%type_class == H5T_INTEGER_) then
            text = merge("signed integer  ", "unsigned integer", e%is_signed)
            text = trim(text)
        else if (e%type_class == H5T_STRING_) then
            text = "string"
        else
            text = "class " // number(int(e%type_class, int64))
        end if
        text = text // " of " // number(int(e%size, int64)) // " bytes"
    end function

    ! ---- Files, groups, datasets ---------------------------------------------

    subroutine zelk_file_open(file, path, writable, status, message)
        type(zelk_id), intent(inout) :: file
        character(len=*), intent(in) :: path
        logical, intent(in), optional :: writable
        integer, intent(out), optional :: status
        character(len=*), intent(out), optional :: message
        integer(c_int) :: option
        call quiet()
        option = 0
        if (present(writable)) option = merge(1, 0, writable)
        ! The path's kind is asked for only when the open failed.
        if (zelk_openr(c_name(path), option, file) /= 0) then
            call finish(why_not_opened(path), status, message)
        else
            call finish("", status, message)
        end if
    end subroutine

    ! A new file; `replace` truncates an existing one instead of failing.
    subroutine zelk_file_create(file, path, replace, status, message)
        type(zelk_id), intent(inout) :: file
        character(len=*), intent(in) :: path
        logical, intent(in), optional :: replace
        integer, intent(out), optional :: status
        character(len=*), intent(out), optional :: message
        integer(c_int) :: option
        call quiet()
        option = 0
        if (present(replace)) option = merge(1, 0, replace)
        call report(zelk_openw(c_name(path), option, file), "cannot create " // trim(path), status, message)
    end subroutine

    subroutine zelk_handle_close(handle, status, message)
        type(zelk_id), intent(inout) :: handle
        integer, intent(out), optional :: status
        character(len=*), intent(out), optional :: message
        call quiet()
        call report(zelk_close(handle), "cannot release a handle", status, message)
    end subroutine

    subroutine zelk_group_open(parent, name, group, status, message)
        type(zelk_id), intent(inout) :: parent, group
        character(len=*), intent(in) :: name
        integer, intent(out), optional :: status
        character(len=*), intent(out), optional :: message
        call quiet()
        call report(zelk_set_grp(parent, c_name(name), group), "cannot open the group " // trim(name), status, message)
    end subroutine

    subroutine zelk_group_create(parent, name, group, status, message)
        type(zelk_id), intent(inout) :: parent, group
        character(len=*), intent(in) :: name
        integer, intent(out), optional :: status
        character(len=*), intent(out), optional :: message
        call quiet()
        call report(zelk_mk_grp(parent, c_name(name), group), "cannot create the group " // trim(name), status, message)
    end subroutine

    subroutine zelk_dataset_open(parent, name, ds, status, message)
        type(zelk_id), intent(inout) :: parent, ds
        character(len=*), intent(in) :: name
        integer, intent(out), optional :: status
        character(len=*), intent(out), optional :: message
        call quiet()
        call report(zelk_set_ds(parent, c_name(name), ds), "cannot open the dataset " // trim(name), status, message)
    end subroutine

    ! Creates a fixed-size dataset of `extents` (Fortran order) stored in the
    ! native form of `mold`'s kind.
    subroutine create_dataset(parent, name, stored, any_extents, ds, status, message)
        type(zelk_id), intent(inout) :: parent, ds
        character(len=*), intent(in) :: name
        integer(c_int64_t), intent(in) :: stored
        class(*), intent(in) :: any_extents(:)
        integer, intent(out), optional :: status
        character(len=*), intent(out), optional :: message
        integer(int64), allocatable :: extents(:)
        integer(c_int) :: dims(max(1, size(any_extents)))
        call quiet()
        if (.not. as_int64(any_extents, extents)) then
            call finish("extents are default or 64-bit integers", status, message)
            return
        end if
        if (any(extents > huge(0_c_int))) then
            call finish("an extent beyond the range of C's int", status, message)
            return
        end if
        dims(1:size(extents)) = int(extents(size(extents):1:-1), c_int)
        if (size(extents) > 6) then
            call finish("a dataset has at most 6 dimensions", status, message)
        else if (zelk_mk_ds(parent, c_name(name), stored, int(size(extents), c_int), dims, ds) /= 0) then
            call finish("cannot create the dataset " // trim(name), status, message)
        else
            call finish("", status, message)
        end if
    end subroutine

    ! The extents of a dataset, in Fortran order.
    subroutine zelk_dataset_shape(ds, extents, status, message)
        type(zelk_id), intent(inout) :: ds
        integer, allocatable, intent(out) :: extents(:)
        integer, intent(out), optional :: status
        character(len=*), intent(out), optional :: message
        type(element) :: e
        integer(int64), allocatable :: found(:)
        character(len=:), allocatable :: failure
        call quiet()
        failure = inquire(ds, "", e, found)
        if (len(failure) == 0) extents = int(found)
        call finish(failure, status, message)
    end subroutine

    ! ---- Transfers -----------------------------------------------------------

    function check_element(want, have, what) result(failure)
        type(element), intent(in) :: want, have
        character(len=*), intent(in) :: what
        character(len=:), allocatable :: failure
        failure = ""
        if (.not. same_element(want, have)) &
            failure = "a " // describe(want) // " array does not match " // what // " of " // describe(have)
    end function

    ! Whole dataset (no start) or slab (start, 1-based, Fortran order).
    subroutine move(ds, data, fshape, want, op, status, message, start)
        type(zelk_id), intent(inout) :: ds
        type(c_ptr), intent(in) :: data
        integer(int64), intent(in) :: fshape(:)
        type(element), intent(in) :: want
        integer, intent(in) :: op
        integer, intent(out), optional :: status
        character(len=*), intent(out), optional :: message
        integer, intent(in), optional :: start(:)
        type(element) :: have
        integer(int64), allocatable :: extents(:)
        character(len=:), allocatable :: failure
        integer(c_int) :: c_start(6), c_count(6), result
        integer :: rank
        call quiet()
        failure = inquire(ds, "", have, extents)
        if (len(failure) == 0) failure = check_element(want, have, "the dataset")
        rank = size(extents)
        if (len(failure) == 0 .and. .not. present(start)) then
            if (size(fshape) /= rank) then
                failure = "an array of shape " // list(fshape) // " does not match the dataset's extents " // list(extents)
            else if (any(fshape /= extents)) then
                failure = "an array of shape " // list(fshape) // " does not match the dataset's extents " // list(extents)
            end if
        end if
        if (len(failure) == 0 .and. present(start)) then
            if (size(start) /= rank .or. size(fshape) /= rank) then
                failure = "a slab of the dataset of extents " // list(extents) // " needs a start and an array of rank " &
                          // number(int(rank, int64))
            else if (any(start < 1) .or. any(start - 1 + fshape > extents)) then
                failure = "the slab at " // list(int(start, int64)) // " of shape " // list(fshape) // &
                          " lies outside the dataset's extents " // list(extents)
            end if
        end if
        if (len(failure) > 0) then
            call finish(failure, status, message)
            return
        end if
        if (present(start)) then
            c_start(1:rank) = int(start(rank:1:-1) - 1, c_int)
            c_count(1:rank) = int(fshape(rank:1:-1), c_int)
            if (op == op_read) then
                result = zelk_rd_ds_slice(ds, c_start, c_count, data)
            else
                result = zelk_wr_ds_slice(ds, c_start, c_count, data)
            end if
        else if (op == op_read) then
            result = zelk_rd_ds(ds, data)
        else
            result = zelk_wr_ds(ds, data)
        end if
        call report(result, merge("reading the dataset failed", "writing the dataset failed", op == op_read), status, message)
    end subroutine

    ! Attributes: a read checks the element and the shape; a write creates
    ! the attribute in the native form of the array's kind.
    subroutine move_attribute(object, name, data, fshape, want, op, stored, status, message)
        type(zelk_id), intent(inout) :: object
        character(len=*), intent(in) :: name
        type(c_ptr), intent(in) :: data
        integer(int64), intent(in) :: fshape(:)
        type(element), intent(in) :: want
        integer, intent(in) :: op
        integer(c_int64_t), intent(in) :: stored
        integer, intent(out), optional :: status
        character(len=*), intent(out), optional :: message
        type(element) :: have
        integer(int64), allocatable :: extents(:)
        character(len=:), allocatable :: failure
        integer(c_int) :: dims(6)
        integer :: rank
        call quiet()
        rank = size(fshape)
        if (op == op_write) then
            if (rank > 6) then
                failure = "an attribute has at most 6 dimensions"
            else
                dims(1:rank) = int(fshape(rank:1:-1), c_int)
                failure = ""
                if (zelk_wr_attr(object, c_name(name), stored, int(rank, c_int), dims, data) /= 0) &
                    failure = "cannot write the attribute " // trim(name)
            end if
            call finish(failure, status, message)
            return
        end if
        failure = inquire(object, name, have, extents)
        if (len(failure) == 0) failure = check_element(want, have, "the attribute " // trim(name))
        if (len(failure) == 0) then
            if (product(fshape) /= product(extents) .or. (rank > 0 .and. size(extents) > 0 .and. size(extents) /= rank)) &
                failure = "an array of shape " // list(fshape) // " does not match the attribute's extents " // list(extents)
        end if
        if (len(failure) == 0) then
            if (zelk_rd_attr(object, c_name(name), data) /= 0) failure = "cannot read the attribute " // trim(name)
        end if
        call finish(failure, status, message)
    end subroutine

    ! A character attribute: written as one fixed-length string of the
    ! trimmed text; read into `text`, which must be long enough.
    subroutine read_attribute_text(object, name, text, status, message)
        type(zelk_id), intent(inout) :: object
        character(len=*), intent(in) :: name
        character(len=*), intent(inout) :: text
        integer, intent(out), optional :: status
        character(len=*), intent(out), optional :: message
        type(element) :: have
        integer(int64), allocatable :: extents(:)
        character(len=:), allocatable :: failure
        character(kind=c_char), allocatable, target :: bytes(:)
        integer :: i, n
        call quiet()
        failure = inquire(object, name, have, extents)
        if (len(failure) == 0 .and. have%type_class /= H5T_STRING_) failure = "the attribute " // trim(name) // " is not text"
        if (len(failure) == 0 .and. product(extents) /= 1) failure = "the attribute " // trim(name) // " holds several strings"
        if (len(failure) == 0 .and. have%is_variable) then
            call read_variable_text(object, name, text, failure)
            call finish(failure, status, message)
            return
        end if
        if (len(failure) == 0 .and. have%size > len(text)) &
            failure = "the attribute " // trim(name) // " needs " // number(int(have%size, int64)) // " characters"
        if (len(failure) == 0) then
            allocate (bytes(have%size + 1))
            if (zelk_rd_attr(object, c_name(name), c_loc(bytes)) /= 0) then
                failure = "cannot read the attribute " // trim(name)
            else
                text = ""
                n = have%size
                do i = 1, n
                    if (bytes(i) == c_null_char) exit
                    text(i:i) = bytes(i)
                end do
            end if
        end if
        call finish(failure, status, message)
    end subroutine

    ! A variable-length string attribute (h5py's default for str): HDF5 hands
    ! over a pointer to the text, which is copied and released here.
    subroutine read_variable_text(object, name, text, failure)
        type(zelk_id), intent(inout) :: object
        character(len=*), intent(in) :: name
        character(len=*), intent(inout) :: text
        character(len=:), allocatable, intent(inout) :: failure
        type(c_ptr), target :: held
        character(kind=c_char), pointer :: chars(:)
        integer :: i, n
        held = c_null_ptr
        if (zelk_rd_attr(object, c_name(name), c_loc(held)) /= 0) then
            failure = "cannot read the attribute " // trim(name)
            return
        end if
        if (.not. c_associated(held)) then
            text = ""
            return
        end if
        n = int(c_strlen(held))
        if (n > len(text)) then
            failure = "the attribute " // trim(name) // " needs " // number(int(n, int64)) // " characters"
        else
            call c_f_pointer(held, chars, [max(n, 1)])
            text = ""
            do i = 1, n
                text(i:i) = chars(i)
            end do
        end if
        if (h5free_memory(held) < 0 .and. len(failure) == 0) failure = "cannot release the text of " // trim(name)
    end subroutine

    subroutine write_attribute_text(object, name, text, status, message)
        type(zelk_id), intent(inout) :: object
        character(len=*), intent(in) :: name
        character(len=*), intent(in) :: text
        integer, intent(out), optional :: status
        character(len=*), intent(out), optional :: message
        integer(c_int) :: none(1)
        call quiet()
        none = 0
        call report(zelk_wr_attr_str(object, c_name(name), 0, none, int(len_trim(text), c_int), c_name(text)), &
                    "cannot write the attribute " // trim(name), status, message)
    end subroutine

    ! ---- Group inspection ----------------------------------------------------

    ! The members in increasing byte order of name, copied into Fortran
    ! strings as long as the longest name; types are H5G_GROUP (0),
    ! H5G_DATASET (1), H5G_TYPE (2), H5G_LINK (3) or H5G_UDLINK (4).
    subroutine zelk_group_members(group, names, types, status, message)
        type(zelk_id), intent(inout) :: group
        character(len=:), allocatable, intent(out) :: names(:)
        integer, allocatable, intent(out) :: types(:)
        integer, intent(out), optional :: status
        character(len=*), intent(out), optional :: message
        integer(c_int) :: n
        type(c_ptr) :: c_names, c_types
        type(c_ptr), pointer :: name_pointers(:)
        integer(c_int), pointer :: type_values(:)
        character(kind=c_char), pointer :: characters(:)
        integer :: i, j, longest
        integer(c_size_t) :: length
        call quiet()
        if (zelk_grp_contents(group, n, c_names, c_types) /= 0) then
            call finish("cannot list the group", status, message)
            return
        end if
        call c_f_pointer(c_names, name_pointers, [max(n, 0)])
        call c_f_pointer(c_types, type_values, [max(n, 0)])
        longest = 1
        do i = 1, n
            longest = max(longest, int(c_strlen(name_pointers(i))))
        end do
        allocate (character(len=longest) :: names(n))
        allocate (types(n))
        do i = 1, n
            length = c_strlen(name_pointers(i))
            call c_f_pointer(name_pointers(i), characters, [length])
            names(i) = ""
            do j = 1, int(length)
                names(i)(j:j) = characters(j)
            end do
            types(i) = type_values(i)
        end do
        call finish("", status, message)
    end subroutine

    ! Whether every element of the slash-separated `path` exists below `group`.
    logical function zelk_path_exists(group, path, status, message) result(exists)
        type(zelk_id), intent(inout) :: group
        character(len=*), intent(in) :: path
        integer, intent(out), optional :: status
        character(len=*), intent(out), optional :: message
        integer(c_int) :: found
        call quiet()
        found = 0
        exists = .false.
        if (zelk_inq_path(group, c_name(path), found) /= 0) then
            call finish("cannot follow the path " // trim(path), status, message)
        else
            exists = found == 1
            call finish("", status, message)
        end if
    end function

    ! ---- The specific procedures behind the generic names ----------------------

    subroutine read_i16(ds, a, status, message)
        type(zelk_id), intent(inout) :: ds
        integer(int16), intent(inout), target, contiguous :: a(..)
        integer, intent(out), optional :: status
        character(len=*), intent(out), optional :: message
        call move(ds, c_loc(a), shape(a, kind=int64), element(H5T_INTEGER_, 2, .true.), op_read, status, message)
    end subroutine

    subroutine read_i32(ds, a, status, message)
        type(zelk_id), intent(inout) :: ds
        integer(int32), intent(inout), target, contiguous :: a(..)
        integer, intent(out), optional :: status
        character(len=*), intent(out), optional :: message
        call move(ds, c_loc(a), shape(a, kind=int64), element(H5T_INTEGER_, 4, .true.), op_read, status, message)
    end subroutine

    subroutine read_i64(ds, a, status, message)
        type(zelk_id), intent(inout) :: ds
        integer(int64), intent(inout), target, contiguous :: a(..)
        integer, intent(out), optional :: status
        character(len=*), intent(out), optional :: message
        call move(ds, c_loc(a), shape(a, kind=int64), element(H5T_INTEGER_, 8, .true.), op_read, status, message)
    end subroutine

    subroutine read_r32(ds, a, status, message)
        type(zelk_id), intent(inout) :: ds
        real(real32), intent(inout), target, contiguous :: a(..)
        integer, intent(out), optional :: status
        character(len=*), intent(out), optional :: message
        call move(ds, c_loc(a), shape(a, kind=int64), element(H5T_FLOAT_, 4, .false.), op_read, status, message)
    end subroutine

    subroutine read_r64(ds, a, status, message)
        type(zelk_id), intent(inout) :: ds
        real(real64), intent(inout), target, contiguous :: a(..)
        integer, intent(out), optional :: status
        character(len=*), intent(out), optional :: message
        call move(ds, c_loc(a), shape(a, kind=int64), element(H5T_FLOAT_, 8, .false.), op_read, status, message)
    end subroutine

    subroutine write_i16(ds, a, status, message)
        type(zelk_id), intent(inout) :: ds
        integer(int16), intent(in), target, contiguous :: a(..)
        integer, intent(out), optional :: status
        character(len=*), intent(out), optional :: message
        call move(ds, c_loc(a), shape(a, kind=int64), element(H5T_INTEGER_, 2, .true.), op_write, status, message)
    end subroutine

    subroutine write_i32(ds, a, status, message)
        type(zelk_id), intent(inout) :: ds
        integer(int32), intent(in), target, contiguous :: a(..)
        integer, intent(out), optional :: status
        character(len=*), intent(out), optional :: message
        call move(ds, c_loc(a), shape(a, kind=int64), element(H5T_INTEGER_, 4, .true.), op_write, status, message)
    end subroutine

    subroutine write_i64(ds, a, status, message)
        type(zelk_id), intent(inout) :: ds
        integer(int64), intent(in), target, contiguous :: a(..)
        integer, intent(out), optional :: status
        character(len=*), intent(out), optional :: message
        call move(ds, c_loc(a), shape(a, kind=int64), element(H5T_INTEGER_, 8, .true.), op_write, status, message)
    end subroutine

    subroutine write_r32(ds, a, status, message)
        type(zelk_id), intent(inout) :: ds
        real(real32), intent(in), target, contiguous :: a(..)
        integer, intent(out), optional :: status
        character(len=*), intent(out), optional :: message
        call move(ds, c_loc(a), shape(a, kind=int64), element(H5T_FLOAT_, 4, .false.), op_write, status, message)
    end subroutine

    subroutine write_r64(ds, a, status, message)
        type(zelk_id), intent(inout) :: ds
        real(real64), intent(in), target, contiguous :: a(..)
        integer, intent(out), optional :: status
        character(len=*), intent(out), optional :: message
        call move(ds, c_loc(a), shape(a, kind=int64), element(H5T_FLOAT_, 8, .false.), op_write, status, message)
    end subroutine

    subroutine read_slab_i16(ds, start, a, status, message)
        type(zelk_id), intent(inout) :: ds
        integer, intent(in) :: start(:)
        integer(int16), intent(inout), target, contiguous :: a(..)
        integer, intent(out), optional :: status
        character(len=*), intent(out), optional :: message
        call move(ds, c_loc(a), shape(a, kind=int64), element(H5T_INTEGER_, 2, .true.), op_read, status, message, start=start)
    end subroutine

    subroutine read_slab_i32(ds, start, a, status, message)
        type(zelk_id), intent(inout) :: ds
        integer, intent(in) :: start(:)
        integer(int32), intent(inout), target, contiguous :: a(..)
        integer, intent(out), optional :: status
        character(len=*), intent(out), optional :: message
        call move(ds, c_loc(a), shape(a, kind=int64), element(H5T_INTEGER_, 4, .true.), op_read, status, message, start=start)
    end subroutine

    subroutine read_slab_i64(ds, start, a, status, message)
        type(zelk_id), intent(inout) :: ds
        integer, intent(in) :: start(:)
        integer(int64), intent(inout), target, contiguous :: a(..)
        integer, intent(out), optional :: status
        character(len=*), intent(out), optional :: message
        call move(ds, c_loc(a), shape(a, kind=int64), element(H5T_INTEGER_, 8, .true.), op_read, status, message, start=start)
    end subroutine

    subroutine read_slab_r32(ds, start, a, status, message)
        type(zelk_id), intent(inout) :: ds
        integer, intent(in) :: start(:)
        real(real32), intent(inout), target, contiguous :: a(..)
        integer, intent(out), optional :: status
        character(len=*), intent(out), optional :: message
        call move(ds, c_loc(a), shape(a, kind=int64), element(H5T_FLOAT_, 4, .false.), op_read, status, message, start=start)
    end subroutine

    subroutine read_slab_r64(ds, start, a, status, message)
        type(zelk_id), intent(inout) :: ds
        integer, intent(in) :: start(:)
        real(real64), intent(inout), target, contiguous :: a(..)
        integer, intent(out), optional :: status
        character(len=*), intent(out), optional :: message
        call move(ds, c_loc(a), shape(a, kind=int64), element(H5T_FLOAT_, 8, .false.), op_read, status, message, start=start)
    end subroutine

    subroutine write_slab_i16(ds, start, a, status, message)
        type(zelk_id), intent(inout) :: ds
        integer, intent(in) :: start(:)
        integer(int16), intent(in), target, contiguous :: a(..)
        integer, intent(out), optional :: status
        character(len=*), intent(out), optional :: message
        call move(ds, c_loc(a), shape(a, kind=int64), element(H5T_INTEGER_, 2, .true.), op_write, status, message, start=start)
    end subroutine

    subroutine write_slab_i32(ds, start, a, status, message)
        type(zelk_id), intent(inout) :: ds
        integer, intent(in) :: start(:)
        integer(int32), intent(in), target, contiguous :: a(..)
        integer, intent(out), optional :: status
        character(len=*), intent(out), optional :: message
        call move(ds, c_loc(a), shape(a, kind=int64), element(H5T_INTEGER_, 4, .true.), op_write, status, message, start=start)
    end subroutine

    subroutine write_slab_i64(ds, start, a, status, message)
        type(zelk_id), intent(inout) :: ds
        integer, intent(in) :: start(:)
        integer(int64), intent(in), target, contiguous :: a(..)
        integer, intent(out), optional :: status
        character(len=*), intent(out), optional :: message
        call move(ds, c_loc(a), shape(a, kind=int64), element(H5T_INTEGER_, 8, .true.), op_write, status, message, start=start)
    end subroutine

    subroutine write_slab_r32(ds, start, a, status, message)
        type(zelk_id), intent(inout) :: ds
        integer, intent(in) :: start(:)
        real(real32), intent(in), target, contiguous :: a(..)
        integer, intent(out), optional :: status
        character(len=*), intent(out), optional :: message
        call move(ds, c_loc(a), shape(a, kind=int64), element(H5T_FLOAT_, 4, .false.), op_write, status, message, start=start)
    end subroutine

    subroutine write_slab_r64(ds, start, a, status, message)
        type(zelk_id), intent(inout) :: ds
        integer, intent(in) :: start(:)
        real(real64), intent(in), target, contiguous :: a(..)
        integer, intent(out), optional :: status
        character(len=*), intent(out), optional :: message
        call move(ds, c_loc(a), shape(a, kind=int64), element(H5T_FLOAT_, 8, .false.), op_write, status, message, start=start)
    end subroutine

    subroutine read_attribute_i16(object, name, a, status, message)
        type(zelk_id), intent(inout) :: object
        character(len=*), intent(in) :: name
        integer(int16), intent(inout), target, contiguous :: a(..)
        integer, intent(out), optional :: status
        character(len=*), intent(out), optional :: message
        call move_attribute(object, name, c_loc(a), shape(a, kind=int64), element(H5T_INTEGER_, 2, .true.), op_read, &
                            H5T_NATIVE_SHORT, status, message)
    end subroutine

    subroutine read_attribute_i32(object, name, a, status, message)
        type(zelk_id), intent(inout) :: object
        character(len=*), intent(in) :: name
        integer(int32), intent(inout), target, contiguous :: a(..)
        integer, intent(out), optional :: status
        character(len=*), intent(out), optional :: message
        call move_attribute(object, name, c_loc(a), shape(a, kind=int64), element(H5T_INTEGER_, 4, .true.), op_read, &
                            H5T_NATIVE_INT32, status, message)
    end subroutine

    subroutine read_attribute_i64(object, name, a, status, message)
        type(zelk_id), intent(inout) :: object
        character(len=*), intent(in) :: name
        integer(int64), intent(inout), target, contiguous :: a(..)
        integer, intent(out), optional :: status
        character(len=*), intent(out), optional :: message
        call move_attribute(object, name, c_loc(a), shape(a, kind=int64), element(H5T_INTEGER_, 8, .true.), op_read, &
                            H5T_NATIVE_INT64, status, message)
    end subroutine

    subroutine read_attribute_r32(object, name, a, status, message)
        type(zelk_id), intent(inout) :: object
        character(len=*), intent(in) :: name
        real(real32), intent(inout), target, contiguous :: a(..)
        integer, intent(out), optional :: status
        character(len=*), intent(out), optional :: message
        call move_attribute(object, name, c_loc(a), shape(a, kind=int64), element(H5T_FLOAT_, 4, .false.), op_read, &
                            H5T_NATIVE_FLOAT32, status, message)
    end subroutine

    subroutine read_attribute_r64(object, name, a, status, message)
        type(zelk_id), intent(inout) :: object
        character(len=*), intent(in) :: name
        real(real64), intent(inout), target, contiguous :: a(..)
        integer, intent(out), optional :: status
        character(len=*), intent(out), optional :: message
        call move_attribute(object, name, c_loc(a), shape(a, kind=int64), element(H5T_FLOAT_, 8, .false.), op_read, &
                            H5T_NATIVE_FLOAT64, status, message)
    end subroutine

    subroutine write_attribute_i16(object, name, a, status, message)
        type(zelk_id), intent(inout) :: object
        character(len=*), intent(in) :: name
        integer(int16), intent(in), target, contiguous :: a(..)
        integer, intent(out), optional :: status
        character(len=*), intent(out), optional :: message
        call move_attribute(object, name, c_loc(a), shape(a, kind=int64), element(H5T_INTEGER_, 2, .true.), op_write, &
                            H5T_NATIVE_SHORT, status, message)
    end subroutine

    subroutine write_attribute_i32(object, name, a, status, message)
        type(zelk_id), intent(inout) :: object
        character(len=*), intent(in) :: name
        integer(int32), intent(in), target, contiguous :: a(..)
        integer, intent(out), optional :: status
        character(len=*), intent(out), optional :: message
        call move_attribute(object, name, c_loc(a), shape(a, kind=int64), element(H5T_INTEGER_, 4, .true.), op_write, &
                            H5T_NATIVE_INT32, status, message)
    end subroutine

    subroutine write_attribute_i64(object, name, a, status, message)
        type(zelk_id), intent(inout) :: object
        character(len=*), intent(in) :: name
        integer(int64), intent(in), target, contiguous :: a(..)
        integer, intent(out), optional :: status
        character(len=*), intent(out), optional :: message
        call move_attribute(object, name, c_loc(a), shape(a, kind=int64), element(H5T_INTEGER_, 8, .true.), op_write, &
                            H5T_NATIVE_INT64, status, message)
    end subroutine

    subroutine write_attribute_r32(object, name, a, status, message)
        type(zelk_id), intent(inout) :: object
        character(len=*), intent(in) :: name
        real(real32), intent(in), target, contiguous :: a(..)
        integer, intent(out), optional :: status
        character(len=*), intent(out), optional :: message
        call move_attribute(object, name, c_loc(a), shape(a, kind=int64), element(H5T_FLOAT_, 4, .false.), op_write, &
                            H5T_NATIVE_FLOAT32, status, message)
    end subroutine

    subroutine write_attribute_r64(object, name, a, status, message)
        type(zelk_id), intent(inout) :: object
        character(len=*), intent(in) :: name
        real(real64), intent(in), target, contiguous :: a(..)
        integer, intent(out), optional :: status
        character(len=*), intent(out), optional :: message
        call move_attribute(object, name, c_loc(a), shape(a, kind=int64), element(H5T_FLOAT_, 8, .false.), op_write, &
                            H5T_NATIVE_FLOAT64, status, message)
    end subroutine

    subroutine create_dataset_i16(parent, name, mold, extents, ds, status, message)
        type(zelk_id), intent(inout) :: parent
        character(len=*), intent(in) :: name
        integer(int16), intent(in) :: mold(..)  ! a scalar or an array: only its kind is used
        class(*), intent(in) :: extents(:)  ! default or 64-bit integers
        type(zelk_id), intent(inout) :: ds
        integer, intent(out), optional :: status
        character(len=*), intent(out), optional :: message
        call create_dataset(parent, name, H5T_NATIVE_SHORT, extents, ds, status, message)
    end subroutine

    subroutine create_dataset_i32(parent, name, mold, extents, ds, status, message)
        type(zelk_id), intent(inout) :: parent
        character(len=*), intent(in) :: name
        integer(int32), intent(in) :: mold(..)  ! a scalar or an array: only its kind is used
        class(*), intent(in) :: extents(:)  ! default or 64-bit integers
        type(zelk_id), intent(inout) :: ds
        integer, intent(out), optional :: status
        character(len=*), intent(out), optional :: message
        call create_dataset(parent, name, H5T_NATIVE_INT32, extents, ds, status, message)
    end subroutine

    subroutine create_dataset_i64(parent, name, mold, extents, ds, status, message)
        type(zelk_id), intent(inout) :: parent
        character(len=*), intent(in) :: name
        integer(int64), intent(in) :: mold(..)  ! a scalar or an array: only its kind is used
        class(*), intent(in) :: extents(:)  ! default or 64-bit integers
        type(zelk_id), intent(inout) :: ds
        integer, intent(out), optional :: status
        character(len=*), intent(out), optional :: message
        call create_dataset(parent, name, H5T_NATIVE_INT64, extents, ds, status, message)
    end subroutine

    subroutine create_dataset_r32(parent, name, mold, extents, ds, status, message)
        type(zelk_id), intent(inout) :: parent
        character(len=*), intent(in) :: name
        real(real32), intent(in) :: mold(..)  ! a scalar or an array: only its kind is used
        class(*), intent(in) :: extents(:)  ! default or 64-bit integers
        type(zelk_id), intent(inout) :: ds
        integer, intent(out), optional :: status
        character(len=*), intent(out), optional :: message
        call create_dataset(parent, name, H5T_NATIVE_FLOAT32, extents, ds, status, message)
    end subroutine

    subroutine create_dataset_r64(parent, name, mold, extents, ds, status, message)
        type(zelk_id), intent(inout) :: parent
        character(len=*), intent(in) :: name
        real(real64), intent(in) :: mold(..)  ! a scalar or an array: only its kind is used
        class(*), intent(in) :: extents(:)  ! default or 64-bit integers
        type(zelk_id), intent(inout) :: ds
        integer, intent(out), optional :: status
        character(len=*), intent(out), optional :: message
        call create_dataset(parent, name, H5T_NATIVE_FLOAT64, extents, ds, status, message)
    end subroutine

end module zelk_fortran
