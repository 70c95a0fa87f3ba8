! Fortran procedures for the companion library libzelkx, in the terms of
! module zelk_fortran: Fortran order, names as Fortran strings, optional
! status and message.  A growing dataset grows along its last Fortran
! dimension (the first one of the file, in C order), so appending the array
! a(nx, k) adds k rows of nx values.
module zelkx_fortran
    use iso_c_binding
    use iso_fortran_env, only: int8, int16, int32, int64, real32, real64
    use zelk_fortran_support, only: report, as_int64, element, finish, c_name, inquire, same_element, c_strlen, quiet, number
    use zelk, only: zelk_id, h5tclose, zelk_mk_ds, H5T_C_S1, H5T_NATIVE_SHORT, H5T_NATIVE_INT32 => H5T_NATIVE_INT, &
                    H5T_NATIVE_INT64 => H5T_NATIVE_LLONG, H5T_NATIVE_FLOAT32 => H5T_NATIVE_FLOAT, &
                    H5T_NATIVE_FLOAT64 => H5T_NATIVE_DOUBLE
    implicit none
    private

    public :: zelk_dataset_create_chunked, zelk_append, zelk_attribute_names, zelk_delete_attribute, zelk_group_path, &
              zelk_read_as, zelk_write_as, zelk_set_threads, zelk_threads, zelk_dataset_create, zelk_read_column, &
              zelk_read_strings, zelk_flush, zelk_file_create_swmr, zelk_start_swmr, zelk_file_open_swmr, zelk_refresh, &
              zelk_file_open_url

    integer, parameter :: H5T_INTEGER_ = 0, H5T_FLOAT_ = 1
    integer(c_int64_t), parameter :: unlimited = -1
    integer(c_int), parameter :: H5T_STR_SPACEPAD_ = 2


    ! The layout record of zelkx.h.
    type, bind(c) :: zelkx_layout
        type(c_ptr) :: chunk
        integer(c_int) :: deflate, shuffle
        integer(c_int) :: filter
        integer(c_size_t) :: n_values
        type(c_ptr) :: values
    end type

    interface
        integer(c_int) function zelkx_mk_ds(parent, name, type, rank, dims, maxdims, layout, out) bind(c, name="zelkx_mk_ds")
            import :: c_int, c_int64_t, c_char, zelk_id, zelkx_layout
            type(zelk_id), intent(inout) :: parent, out
            character(kind=c_char), intent(in) :: name(*)
            integer(c_int64_t), value :: type
            integer(c_int), value :: rank
            integer(c_int64_t), intent(in) :: dims(*), maxdims(*)
            type(zelkx_layout), intent(in) :: layout
        end function
        integer(c_int) function zelkx_append(ds, count, data) bind(c, name="zelkx_append")
            import :: c_int, c_int64_t, c_ptr, zelk_id
            type(zelk_id), intent(inout) :: ds
            integer(c_int64_t), intent(in) :: count(*)
            type(c_ptr), value :: data
        end function
        integer(c_int) function zelkx_attr_names(id, n, names) bind(c, name="zelkx_attr_names")
            import :: c_int, c_ptr, zelk_id
            type(zelk_id), intent(inout) :: id
            integer(c_int), intent(out) :: n
            type(c_ptr), intent(out) :: names
        end function
        subroutine zelkx_free_strings(n, strings, free_array) bind(c, name="zelkx_free_strings")
            import :: c_int, c_ptr
            integer(c_int), value :: n, free_array
            type(c_ptr), value :: strings
        end subroutine
        integer(c_int) function zelkx_del_attr(id, name) bind(c, name="zelkx_del_attr")
            import :: c_int, c_char, zelk_id
            type(zelk_id), intent(inout) :: id
            character(kind=c_char), intent(in) :: name(*)
        end function
        integer(c_int) function zelkx_mk_grp_path(parent, path, out) bind(c, name="zelkx_mk_grp_path")
            import :: c_int, c_char, zelk_id
            type(zelk_id), intent(inout) :: parent, out
            character(kind=c_char), intent(in) :: path(*)
        end function
        integer(c_int) function zelkx_info(id, attr_name, type_class, native_type, rank, dims, maxdims) &
            bind(c, name="zelkx_info")
            import :: c_int, c_int64_t, c_ptr, zelk_id
            type(zelk_id), intent(inout) :: id
            type(c_ptr), value :: attr_name, maxdims
            integer(c_int), intent(out) :: type_class, rank
            integer(c_int64_t), intent(out) :: native_type
            integer(c_int64_t), intent(out) :: dims(*)
        end function
        integer(c_int) function zelkx_rd_as(ds, mem_type, start, count, data) bind(c, name="zelkx_rd_as")
            import :: c_int, c_int64_t, c_ptr, zelk_id
            type(zelk_id), intent(inout) :: ds
            integer(c_int64_t), value :: mem_type
            type(c_ptr), value :: start, count, data
        end function
        integer(c_int) function zelkx_rd_member(ds, member, mem_type, start, count, n, data) bind(c, name="zelkx_rd_member")
            import :: c_int, c_int64_t, c_ptr, c_char, c_size_t, zelk_id
            type(zelk_id), intent(inout) :: ds
            character(kind=c_char), intent(in) :: member(*)
            integer(c_int64_t), value :: mem_type
            type(c_ptr), value :: start, count, data
            integer(c_size_t), value :: n
        end function
        integer(c_int) function zelkx_rd_str(ds, start, count, strings) bind(c, name="zelkx_rd_str")
            import :: c_int, c_ptr, zelk_id
            type(zelk_id), intent(inout) :: ds
            type(c_ptr), value :: start, count, strings
        end function
        integer(c_int) function zelkx_flush(handle) bind(c, name="zelkx_flush")
            import :: c_int, zelk_id
            type(zelk_id), intent(inout) :: handle
        end function
        integer(c_int) function zelkx_openw_swmr(path, out) bind(c, name="zelkx_openw_swmr")
            import :: c_int, c_char, zelk_id
            character(kind=c_char), intent(in) :: path(*)
            type(zelk_id), intent(inout) :: out
        end function
        integer(c_int) function zelkx_openr_swmr(path, out) bind(c, name="zelkx_openr_swmr")
            import :: c_int, c_char, zelk_id
            character(kind=c_char), intent(in) :: path(*)
            type(zelk_id), intent(inout) :: out
        end function
        integer(c_int) function zelkx_openr_url(url, out) bind(c, name="zelkx_openr_url")
            import :: c_int, c_char, zelk_id
            character(kind=c_char), intent(in) :: url(*)
            type(zelk_id), intent(inout) :: out
        end function
        integer(c_int) function zelkx_start_swmr(file) bind(c, name="zelkx_start_swmr")
            import :: c_int, zelk_id
            type(zelk_id), intent(inout) :: file
        end function
        integer(c_int) function zelkx_refresh(ds) bind(c, name="zelkx_refresh")
            import :: c_int, zelk_id
            type(zelk_id), intent(inout) :: ds
        end function
        integer(c_int64_t) function h5tcopy(type) bind(c, name="H5Tcopy")
            import :: c_int64_t
            integer(c_int64_t), value :: type
        end function
        integer(c_int) function h5tset_size(type, size) bind(c, name="H5Tset_size")
            import :: c_int, c_int64_t, c_size_t
            integer(c_int64_t), value :: type
            integer(c_size_t), value :: size
        end function
        integer(c_int) function h5tset_strpad(type, pad) bind(c, name="H5Tset_strpad")
            import :: c_int, c_int64_t
            integer(c_int64_t), value :: type
            integer(c_int), value :: pad
        end function
        integer(c_int) function zelkx_wr_as(ds, mem_type, start, count, data) bind(c, name="zelkx_wr_as")
            import :: c_int, c_int64_t, c_ptr, zelk_id
            type(zelk_id), intent(inout) :: ds
            integer(c_int64_t), value :: mem_type
            type(c_ptr), value :: start, count, data
        end function
        integer(c_int64_t) function zelkx_complex_type(part_size) bind(c, name="zelkx_complex_type")
            import :: c_int64_t, c_size_t
            integer(c_size_t), value :: part_size
        end function
        integer(c_int64_t) function zelkx_bool_type() bind(c, name="zelkx_bool_type")
            import :: c_int64_t
        end function
        integer(c_int) function zelkx_set_threads(threads) bind(c, name="zelkx_set_threads")
            import :: c_int
            integer(c_int), value :: threads
        end function
        ! The threads of later transfers of chunked datasets (see the README).
        integer(c_int) function zelk_threads() bind(c, name="zelkx_threads")
            import :: c_int
        end function
    end interface

    ! Whole datasets of complex numbers and logicals as h5py stores them (a
    ! compound of r and i; an enum of int8, FALSE and TRUE), converted by HDF5
    ! from what the file holds; the array's shape must be the extents.
    interface zelk_read_as
        module procedure read_as_c32, read_as_c64, read_as_logical
    end interface
    ! One column of a table (a member of a compound dataset, "pos/x" for a
    ! nested one) into an array whose size is the rows times the column's
    ! values per row (an array column of k values: a(k, rows)); HDF5 converts.
    interface zelk_read_column
        module procedure column_i16, column_i32, column_i64, column_r32, column_r64, column_text
    end interface
    interface zelk_write_as
        module procedure write_as_c32, write_as_c64, write_as_logical
    end interface

    interface zelk_append
        module procedure append_i16, append_i32, append_i64, append_r32, append_r64
    end interface
    ! Complex and logical datasets as h5py stores them (a compound of "r"
    ! and "i"; an enum of int8); they join zelk_fortran's generic of the
    ! same name in a program that uses both modules.
    interface zelk_dataset_create
        module procedure create_dataset_c32, create_dataset_c64, create_dataset_logical
    end interface
    interface zelk_dataset_create_chunked
        module procedure create_chunked_i16, create_chunked_i32, create_chunked_i64, create_chunked_r32, &
            create_chunked_r64, create_chunked_c32, create_chunked_c64, create_chunked_logical
    end interface

contains



    function element_of(type_class, size, is_signed) result(e)
        integer, intent(in) :: type_class, size
        logical, intent(in) :: is_signed
        type(element) :: e
        e = element(type_class, size, is_signed)
    end function

    ! A chunked dataset of `extents` (Fortran order); `growing`: the last
    ! Fortran dimension has no limit.
    subroutine create_chunked(parent, name, stored, extents, ds, growing, chunk, deflate, shuffle, status, message)
        type(zelk_id), intent(inout) :: parent, ds
        character(len=*), intent(in) :: name
        integer(c_int64_t), intent(in) :: stored
        class(*), intent(in) :: extents(:)  ! default or 64-bit integers
        logical, intent(in), optional :: growing, shuffle
        class(*), intent(in), optional :: chunk(:)  ! default or 64-bit integers
        integer, intent(in), optional :: deflate
        integer, intent(out), optional :: status
        character(len=*), intent(out), optional :: message
        integer(c_int64_t), target :: dims(6), maxdims(6), c_chunk(6)
        integer(int64), allocatable :: wide(:), wide_chunk(:)
        type(zelkx_layout) :: layout
        integer :: rank
        call quiet()
        rank = size(extents)
        if (rank < 1 .or. rank > 6) then
            call finish("a dataset has 1 to 6 dimensions", status, message)
            return
        end if
        if (.not. as_int64(extents, wide)) then
            call finish("extents are default or 64-bit integers", status, message)
            return
        end if
        dims(1:rank) = wide(rank:1:-1)
        maxdims(1:rank) = dims(1:rank)
        if (present(growing)) then
            if (growing) maxdims(1) = unlimited
        end if
        layout = zelkx_layout(c_null_ptr, 0, 0, 0, 0_c_size_t, c_null_ptr)
        if (present(chunk)) then
            if (size(chunk) /= rank) then
                call finish("the chunk needs one extent per dimension", status, message)
                return
            end if
            if (.not. as_int64(chunk, wide_chunk)) then
                call finish("chunk extents are default or 64-bit integers", status, message)
                return
            end if
            c_chunk(1:rank) = wide_chunk(rank:1:-1)
            layout%chunk = c_loc(c_chunk)
        end if
        if (present(deflate)) layout%deflate = int(deflate, c_int)
        if (present(shuffle)) layout%shuffle = merge(1, 0, shuffle)
        call report(zelkx_mk_ds(parent, c_name(name), stored, int(rank, c_int), dims, maxdims, layout, ds), &
                    "cannot create the dataset " // trim(name), status, message)
    end subroutine

    ! Appends the array along the last Fortran dimension after checking its
    ! element type and its other extents.
    subroutine append_data(ds, data, fshape, want, status, message)
        type(zelk_id), intent(inout) :: ds
        type(c_ptr), intent(in) :: data
        integer(int64), intent(in) :: fshape(:)
        type(element), intent(in) :: want
        integer, intent(out), optional :: status
        character(len=*), intent(out), optional :: message
        type(element) :: have
        integer(int64), allocatable :: extents(:)
        character(len=:), allocatable :: failure
        integer(c_int64_t) :: count(6)
        integer :: rank
        call quiet()
        failure = inquire(ds, "", have, extents)
        if (len(failure) > 0) then
            call finish(failure, status, message)
            return
        end if
        if (.not. same_element(want, have)) then
            call finish("the array's element type does not match the dataset's native datatype", status, message)
            return
        end if
        rank = size(extents)
        if (size(fshape) /= rank) then
            call finish("the array's rank does not match the dataset's", status, message)
            return
        end if
        count(1:rank) = fshape(rank:1:-1)
        call report(zelkx_append(ds, count, data), "cannot append to the dataset", status, message)
    end subroutine

    ! The attribute names, in increasing byte order.
    subroutine zelk_attribute_names(object, names, status, message)
        type(zelk_id), intent(inout) :: object
        character(len=:), allocatable, intent(out) :: names(:)
        integer, intent(out), optional :: status
        character(len=*), intent(out), optional :: message
        integer(c_int) :: n
        type(c_ptr) :: c_names
        type(c_ptr), pointer :: pointers(:)
        character(kind=c_char), pointer :: characters(:)
        integer :: i, j, longest
        call quiet()
        if (zelkx_attr_names(object, n, c_names) /= 0) then
            call finish("cannot list the attributes", status, message)
            return
        end if
        call c_f_pointer(c_names, pointers, [max(n, 0)])
        longest = 1
        do i = 1, n
            longest = max(longest, int(c_strlen(pointers(i))))
        end do
        allocate (character(len=longest) :: names(n))
        do i = 1, n
            call c_f_pointer(pointers(i), characters, [c_strlen(pointers(i))])
            names(i) = ""
            do j = 1, size(characters)
                names(i)(j:j) = characters(j)
            end do
        end do
        call zelkx_free_strings(n, c_names, 1)
        call finish("", status, message)
    end subroutine

    ! The strings of a string dataset, fixed- or variable-length, whole,
    ! blank-padded to the array's length (longer ones cut); one a element.
    subroutine zelk_read_strings(ds, texts, status, message)
        type(zelk_id), intent(inout) :: ds
        character(len=*), intent(inout) :: texts(:)
        integer, intent(out), optional :: status
        character(len=*), intent(out), optional :: message
        type(element) :: e
        integer(int64), allocatable :: extents(:)
        character(len=:), allocatable :: failure
        type(c_ptr), allocatable, target :: pointers(:)
        character(kind=c_char), pointer :: characters(:)
        integer :: i, j
        call quiet()
        failure = inquire(ds, "", e, extents)
        if (len(failure) == 0 .and. product(extents) /= size(texts, kind=int64)) &
            failure = "the array of " // number(size(texts, kind=int64)) // &
                      " strings does not match the dataset's " // number(product(extents))
        if (len(failure) > 0) then
            call finish(failure, status, message)
            return
        end if
        allocate (pointers(size(texts)))
        pointers = c_null_ptr
        if (zelkx_rd_str(ds, c_null_ptr, c_null_ptr, c_loc(pointers)) /= 0) then
            call finish("cannot read the strings", status, message)
            return
        end if
        do i = 1, size(texts)
            texts(i) = ""
            if (.not. c_associated(pointers(i))) cycle
            call c_f_pointer(pointers(i), characters, [c_strlen(pointers(i))])
            do j = 1, min(size(characters), len(texts))
                texts(i)(j:j) = characters(j)
            end do
        end do
        call zelkx_free_strings(int(size(texts), c_int), c_loc(pointers), 0_c_int)
        call finish("", status, message)
    end subroutine


    ! Writes out everything written so far to the file of `handle`: a
    ! process killed afterwards leaves a file that opens with all of it.
    subroutine zelk_flush(handle, status, message)
        type(zelk_id), intent(inout) :: handle
        integer, intent(out), optional :: status
        character(len=*), intent(out), optional :: message
        call quiet()
        call report(zelkx_flush(handle), "cannot flush the file", status, message)
    end subroutine

    ! Files written by one process while others read them (SWMR): the
    ! writer creates the file, its groups, datasets and attributes, calls
    ! zelk_start_swmr and from then on only writes data (zelk_append makes
    ! it visible before it returns); readers open it with
    ! zelk_file_open_swmr and call zelk_refresh on a dataset to see it grow.
    subroutine zelk_file_create_swmr(file, path, status, message)
        type(zelk_id), intent(inout) :: file
        character(len=*), intent(in) :: path
        integer, intent(out), optional :: status
        character(len=*), intent(out), optional :: message
        call quiet()
        call report(zelkx_openw_swmr(c_name(path), file), &
                    "cannot create " // trim(path) // " for SWMR writing", status, message)
    end subroutine

    subroutine zelk_start_swmr(file, status, message)
        type(zelk_id), intent(inout) :: file
        integer, intent(out), optional :: status
        character(len=*), intent(out), optional :: message
        call quiet()
        call report(zelkx_start_swmr(file), "cannot start SWMR writing", status, message)
    end subroutine

    subroutine zelk_file_open_swmr(file, path, status, message)
        type(zelk_id), intent(inout) :: file
        character(len=*), intent(in) :: path
        integer, intent(out), optional :: status
        character(len=*), intent(out), optional :: message
        call quiet()
        call report(zelkx_openr_swmr(c_name(path), file), &
                    "cannot open " // trim(path) // " for SWMR reading", status, message)
    end subroutine

    ! Opens an http://, https:// or s3:// URL read-only (docs/remote.md
    ! has the settings); the message names the URL without its query.
    subroutine zelk_file_open_url(file, url, status, message)
        type(zelk_id), intent(inout) :: file
        character(len=*), intent(in) :: url
        integer, intent(out), optional :: status
        character(len=*), intent(out), optional :: message
        call quiet()
        call report(zelkx_openr_url(c_name(url), file), "cannot open a URL", status, message)
    end subroutine

    subroutine zelk_refresh(ds, status, message)
        type(zelk_id), intent(inout) :: ds
        integer, intent(out), optional :: status
        character(len=*), intent(out), optional :: message
        call quiet()
        call report(zelkx_refresh(ds), "cannot refresh the dataset", status, message)
    end subroutine

    subroutine zelk_delete_attribute(object, name, status, message)
        type(zelk_id), intent(inout) :: object
        character(len=*), intent(in) :: name
        integer, intent(out), optional :: status
        character(len=*), intent(out), optional :: message
        call quiet()
        call report(zelkx_del_attr(object, c_name(name)), "cannot delete the attribute " // trim(name), status, message)
    end subroutine

    ! The threads of later transfers of chunked datasets, counting the
    ! calling thread: 0 the default, 1 none (HDF5's own path).
    subroutine zelk_set_threads(threads, status, message)
        integer, intent(in) :: threads
        integer, intent(out), optional :: status
        character(len=*), intent(out), optional :: message
        call quiet()
        call report(zelkx_set_threads(int(threads, c_int)), "cannot set the threads", status, message)
    end subroutine

    ! Opens the group `path`, creating it and its missing parents.
    subroutine zelk_group_path(parent, path, group, status, message)
        type(zelk_id), intent(inout) :: parent, group
        character(len=*), intent(in) :: path
        integer, intent(out), optional :: status
        character(len=*), intent(out), optional :: message
        call quiet()
        call report(zelkx_mk_grp_path(parent, c_name(path), group), &
                    "cannot make the group path " // trim(path), status, message)
    end subroutine

    subroutine append_i16(ds, a, status, message)
        type(zelk_id), intent(inout) :: ds
        integer(int16), intent(in), target, contiguous :: a(..)
        integer, intent(out), optional :: status
        character(len=*), intent(out), optional :: message
        call append_data(ds, c_loc(a), shape(a, kind=int64), element_of(H5T_INTEGER_, 2, .true.), status, message)
    end subroutine

    subroutine create_chunked_i16(parent, name, mold, extents, ds, growing, chunk, deflate, shuffle, status, message)
        type(zelk_id), intent(inout) :: parent, ds
        character(len=*), intent(in) :: name
        integer(int16), intent(in) :: mold(..)  ! a scalar or an array: only its kind is used
        class(*), intent(in) :: extents(:)  ! default or 64-bit integers
        logical, intent(in), optional :: growing, shuffle
        class(*), intent(in), optional :: chunk(:)  ! default or 64-bit integers
        integer, intent(in), optional :: deflate
        integer, intent(out), optional :: status
        character(len=*), intent(out), optional :: message
        call create_chunked(parent, name, H5T_NATIVE_SHORT, extents, ds, growing, chunk, deflate, shuffle, status, message)
    end subroutine

    subroutine append_i32(ds, a, status, message)
        type(zelk_id), intent(inout) :: ds
        integer(int32), intent(in), target, contiguous :: a(..)
        integer, intent(out), optional :: status
        character(len=*), intent(out), optional :: message
        call append_data(ds, c_loc(a), shape(a, kind=int64), element_of(H5T_INTEGER_, 4, .true.), status, message)
    end subroutine

    subroutine create_chunked_i32(parent, name, mold, extents, ds, growing, chunk, deflate, shuffle, status, message)
        type(zelk_id), intent(inout) :: parent, ds
        character(len=*), intent(in) :: name
        integer(int32), intent(in) :: mold(..)  ! a scalar or an array: only its kind is used
        class(*), intent(in) :: extents(:)  ! default or 64-bit integers
        logical, intent(in), optional :: growing, shuffle
        class(*), intent(in), optional :: chunk(:)  ! default or 64-bit integers
        integer, intent(in), optional :: deflate
        integer, intent(out), optional :: status
        character(len=*), intent(out), optional :: message
        call create_chunked(parent, name, H5T_NATIVE_INT32, extents, ds, growing, chunk, deflate, shuffle, status, message)
    end subroutine

    subroutine append_i64(ds, a, status, message)
        type(zelk_id), intent(inout) :: ds
        integer(int64), intent(in), target, contiguous :: a(..)
        integer, intent(out), optional :: status
        character(len=*), intent(out), optional :: message
        call append_data(ds, c_loc(a), shape(a, kind=int64), element_of(H5T_INTEGER_, 8, .true.), status, message)
    end subroutine

    subroutine create_chunked_i64(parent, name, mold, extents, ds, growing, chunk, deflate, shuffle, status, message)
        type(zelk_id), intent(inout) :: parent, ds
        character(len=*), intent(in) :: name
        integer(int64), intent(in) :: mold(..)  ! a scalar or an array: only its kind is used
        class(*), intent(in) :: extents(:)  ! default or 64-bit integers
        logical, intent(in), optional :: growing, shuffle
        class(*), intent(in), optional :: chunk(:)  ! default or 64-bit integers
        integer, intent(in), optional :: deflate
        integer, intent(out), optional :: status
        character(len=*), intent(out), optional :: message
        call create_chunked(parent, name, H5T_NATIVE_INT64, extents, ds, growing, chunk, deflate, shuffle, status, message)
    end subroutine

    subroutine append_r32(ds, a, status, message)
        type(zelk_id), intent(inout) :: ds
        real(real32), intent(in), target, contiguous :: a(..)
        integer, intent(out), optional :: status
        character(len=*), intent(out), optional :: message
        call append_data(ds, c_loc(a), shape(a, kind=int64), element_of(H5T_FLOAT_, 4, .false.), status, message)
    end subroutine

    subroutine create_chunked_r32(parent, name, mold, extents, ds, growing, chunk, deflate, shuffle, status, message)
        type(zelk_id), intent(inout) :: parent, ds
        character(len=*), intent(in) :: name
        real(real32), intent(in) :: mold(..)  ! a scalar or an array: only its kind is used
        class(*), intent(in) :: extents(:)  ! default or 64-bit integers
        logical, intent(in), optional :: growing, shuffle
        class(*), intent(in), optional :: chunk(:)  ! default or 64-bit integers
        integer, intent(in), optional :: deflate
        integer, intent(out), optional :: status
        character(len=*), intent(out), optional :: message
        call create_chunked(parent, name, H5T_NATIVE_FLOAT32, extents, ds, growing, chunk, deflate, shuffle, status, message)
    end subroutine

    subroutine append_r64(ds, a, status, message)
        type(zelk_id), intent(inout) :: ds
        real(real64), intent(in), target, contiguous :: a(..)
        integer, intent(out), optional :: status
        character(len=*), intent(out), optional :: message
        call append_data(ds, c_loc(a), shape(a, kind=int64), element_of(H5T_FLOAT_, 8, .false.), status, message)
    end subroutine

    subroutine create_chunked_r64(parent, name, mold, extents, ds, growing, chunk, deflate, shuffle, status, message)
        type(zelk_id), intent(inout) :: parent, ds
        character(len=*), intent(in) :: name
        real(real64), intent(in) :: mold(..)  ! a scalar or an array: only its kind is used
        class(*), intent(in) :: extents(:)  ! default or 64-bit integers
        logical, intent(in), optional :: growing, shuffle
        class(*), intent(in), optional :: chunk(:)  ! default or 64-bit integers
        integer, intent(in), optional :: deflate
        integer, intent(out), optional :: status
        character(len=*), intent(out), optional :: message
        call create_chunked(parent, name, H5T_NATIVE_FLOAT64, extents, ds, growing, chunk, deflate, shuffle, status, message)
    end subroutine

    ! A fixed-size dataset stored as `stored` (released here).
    subroutine create_fixed(parent, name, stored, extents, ds, status, message)
        type(zelk_id), intent(inout) :: parent, ds
        character(len=*), intent(in) :: name
        integer(c_int64_t), intent(in) :: stored
        class(*), intent(in) :: extents(:)
        integer, intent(out), optional :: status
        character(len=*), intent(out), optional :: message
        integer(int64), allocatable :: wide(:)
        integer(c_int) :: dims(6)
        character(len=:), allocatable :: failure
        integer :: rank
        call quiet()
        failure = ""
        rank = size(extents)
        if (stored < 0) then
            failure = "no datatype for the dataset " // trim(name)
        else if (rank > 6) then
            failure = "a dataset has at most 6 dimensions"
        else if (.not. as_int64(extents, wide)) then
            failure = "extents are default or 64-bit integers"
        else if (any(wide > huge(0_c_int))) then
            failure = "an extent beyond the range of C's int"
        else
            dims(1:rank) = int(wide(rank:1:-1), c_int)
            if (zelk_mk_ds(parent, c_name(name), stored, int(rank, c_int), dims, ds) /= 0) &
                failure = "cannot create the dataset " // trim(name)
        end if
        if (stored >= 0) then
            if (h5tclose(stored) < 0 .and. len(failure) == 0) failure = "cannot release the datatype"
        end if
        call finish(failure, status, message)
    end subroutine

    subroutine create_dataset_c32(parent, name, mold, extents, ds, status, message)
        type(zelk_id), intent(inout) :: parent, ds
        character(len=*), intent(in) :: name
        complex(real32), intent(in) :: mold(..)  ! a scalar or an array: only its kind is used
        class(*), intent(in) :: extents(:)  ! default or 64-bit integers
        integer, intent(out), optional :: status
        character(len=*), intent(out), optional :: message
        call create_fixed(parent, name, zelkx_complex_type(4_c_size_t), extents, ds, status, message)
    end subroutine

    subroutine create_dataset_c64(parent, name, mold, extents, ds, status, message)
        type(zelk_id), intent(inout) :: parent, ds
        character(len=*), intent(in) :: name
        complex(real64), intent(in) :: mold(..)
        class(*), intent(in) :: extents(:)
        integer, intent(out), optional :: status
        character(len=*), intent(out), optional :: message
        call create_fixed(parent, name, zelkx_complex_type(8_c_size_t), extents, ds, status, message)
    end subroutine

    subroutine create_dataset_logical(parent, name, mold, extents, ds, status, message)
        type(zelk_id), intent(inout) :: parent, ds
        character(len=*), intent(in) :: name
        logical, intent(in) :: mold(..)
        class(*), intent(in) :: extents(:)
        integer, intent(out), optional :: status
        character(len=*), intent(out), optional :: message
        call create_fixed(parent, name, zelkx_bool_type(), extents, ds, status, message)
    end subroutine

    ! Chunked complex and logical datasets: the stored type is made and released here.
    subroutine create_chunked_typed(parent, name, stored, extents, ds, growing, chunk, deflate, shuffle, status, message)
        type(zelk_id), intent(inout) :: parent, ds
        character(len=*), intent(in) :: name
        integer(c_int64_t), intent(in) :: stored
        class(*), intent(in) :: extents(:)
        logical, intent(in), optional :: growing, shuffle
        class(*), intent(in), optional :: chunk(:)
        integer, intent(in), optional :: deflate
        integer, intent(out), optional :: status
        character(len=*), intent(out), optional :: message
        integer :: outcome
        character(len=2000) :: text
        call quiet()
        if (stored < 0) then
            call finish("no datatype for the dataset " // trim(name), status, message)
            return
        end if
        call create_chunked(parent, name, stored, extents, ds, growing, chunk, deflate, shuffle, outcome, text)
        if (h5tclose(stored) < 0 .and. outcome == 0) then
            outcome = 1
            text = "cannot release the datatype"
        end if
        call report(outcome, trim(text), status, message)
    end subroutine

    subroutine create_chunked_c32(parent, name, mold, extents, ds, growing, chunk, deflate, shuffle, status, message)
        type(zelk_id), intent(inout) :: parent, ds
        character(len=*), intent(in) :: name
        complex(real32), intent(in) :: mold(..)
        class(*), intent(in) :: extents(:)
        logical, intent(in), optional :: growing, shuffle
        class(*), intent(in), optional :: chunk(:)
        integer, intent(in), optional :: deflate
        integer, intent(out), optional :: status
        character(len=*), intent(out), optional :: message
        call create_chunked_typed(parent, name, zelkx_complex_type(4_c_size_t), extents, ds, growing, chunk, deflate, &
            shuffle, status, message)
    end subroutine

    subroutine create_chunked_c64(parent, name, mold, extents, ds, growing, chunk, deflate, shuffle, status, message)
        type(zelk_id), intent(inout) :: parent, ds
        character(len=*), intent(in) :: name
        complex(real64), intent(in) :: mold(..)
        class(*), intent(in) :: extents(:)
        logical, intent(in), optional :: growing, shuffle
        class(*), intent(in), optional :: chunk(:)
        integer, intent(in), optional :: deflate
        integer, intent(out), optional :: status
        character(len=*), intent(out), optional :: message
        call create_chunked_typed(parent, name, zelkx_complex_type(8_c_size_t), extents, ds, growing, chunk, deflate, &
            shuffle, status, message)
    end subroutine

    subroutine create_chunked_logical(parent, name, mold, extents, ds, growing, chunk, deflate, shuffle, status, message)
        type(zelk_id), intent(inout) :: parent, ds
        character(len=*), intent(in) :: name
        logical, intent(in) :: mold(..)
        class(*), intent(in) :: extents(:)
        logical, intent(in), optional :: growing, shuffle
        class(*), intent(in), optional :: chunk(:)
        integer, intent(in), optional :: deflate
        integer, intent(out), optional :: status
        character(len=*), intent(out), optional :: message
        call create_chunked_typed(parent, name, zelkx_bool_type(), extents, ds, growing, chunk, deflate, shuffle, &
            status, message)
    end subroutine

    ! The whole dataset moved through the memory type `memory` (released
    ! here), once the array's shape is the dataset's extents in Fortran order.
    subroutine typed_move(ds, memory, data, array_shape, write, status, message)
        type(zelk_id), intent(inout) :: ds
        integer(c_int64_t), intent(in) :: memory
        type(c_ptr), intent(in) :: data
        integer(int64), intent(in) :: array_shape(:)
        logical, intent(in) :: write
        integer, intent(out), optional :: status
        character(len=*), intent(out), optional :: message
        integer(c_int) :: type_class, rank, result
        integer(c_int64_t) :: native, dims(6)
        character(len=:), allocatable :: failure
        call quiet()
        failure = ""
        if (memory < 0) then
            call finish("no memory type for the transfer", status, message)
            return
        end if
        native = -1
        result = zelkx_info(ds, c_null_ptr, type_class, native, rank, dims, c_null_ptr)
        if (native >= 0) then
            if (h5tclose(native) < 0) result = 1
        end if
        if (result /= 0) then
            failure = "cannot describe the dataset"
        else if (rank /= size(array_shape)) then
            failure = "the array's rank does not match the dataset's"
        else if (any(int(dims(rank:1:-1), int64) /= array_shape)) then
            failure = "the array's shape does not match the dataset's extents"
        else if (write) then
            if (zelkx_wr_as(ds, memory, c_null_ptr, c_null_ptr, data) /= 0) &
                failure = "cannot write the dataset in the array's type"
        else
            if (zelkx_rd_as(ds, memory, c_null_ptr, c_null_ptr, data) /= 0) &
                failure = "cannot read the dataset into the array's type"
        end if
        if (h5tclose(memory) < 0 .and. len(failure) == 0) failure = "cannot release the memory type"
        call finish(failure, status, message)
    end subroutine

    subroutine read_as_c32(ds, a, status, message)
        type(zelk_id), intent(inout) :: ds
        complex(real32), intent(inout), target, contiguous :: a(..)
        integer, intent(out), optional :: status
        character(len=*), intent(out), optional :: message
        call typed_move(ds, zelkx_complex_type(4_c_size_t), c_loc(a), shape(a, kind=int64), .false., status, message)
    end subroutine

    subroutine read_column(ds, name, memory, data, n, status, message)
        type(zelk_id), intent(inout) :: ds
        character(len=*), intent(in) :: name
        integer(c_int64_t), intent(in) :: memory
        type(c_ptr), intent(in) :: data
        integer(int64), intent(in) :: n
        integer, intent(out), optional :: status
        character(len=*), intent(out), optional :: message
        call quiet()
        call report(zelkx_rd_member(ds, c_name(name), memory, c_null_ptr, c_null_ptr, int(n, c_size_t), data), &
                    "cannot read the column " // trim(name), status, message)
    end subroutine

    subroutine column_i16(ds, name, a, status, message)
        type(zelk_id), intent(inout) :: ds
        character(len=*), intent(in) :: name
        integer(int16), intent(inout), target, contiguous :: a(..)
        integer, intent(out), optional :: status
        character(len=*), intent(out), optional :: message
        call read_column(ds, name, H5T_NATIVE_SHORT, c_loc(a), size(a, kind=int64), status, message)
    end subroutine

    subroutine column_i32(ds, name, a, status, message)
        type(zelk_id), intent(inout) :: ds
        character(len=*), intent(in) :: name
        integer(int32), intent(inout), target, contiguous :: a(..)
        integer, intent(out), optional :: status
        character(len=*), intent(out), optional :: message
        call read_column(ds, name, H5T_NATIVE_INT32, c_loc(a), size(a, kind=int64), status, message)
    end subroutine

    subroutine column_i64(ds, name, a, status, message)
        type(zelk_id), intent(inout) :: ds
        character(len=*), intent(in) :: name
        integer(int64), intent(inout), target, contiguous :: a(..)
        integer, intent(out), optional :: status
        character(len=*), intent(out), optional :: message
        call read_column(ds, name, H5T_NATIVE_INT64, c_loc(a), size(a, kind=int64), status, message)
    end subroutine

    subroutine column_r32(ds, name, a, status, message)
        type(zelk_id), intent(inout) :: ds
        character(len=*), intent(in) :: name
        real(real32), intent(inout), target, contiguous :: a(..)
        integer, intent(out), optional :: status
        character(len=*), intent(out), optional :: message
        call read_column(ds, name, H5T_NATIVE_FLOAT32, c_loc(a), size(a, kind=int64), status, message)
    end subroutine

    subroutine column_r64(ds, name, a, status, message)
        type(zelk_id), intent(inout) :: ds
        character(len=*), intent(in) :: name
        real(real64), intent(inout), target, contiguous :: a(..)
        integer, intent(out), optional :: status
        character(len=*), intent(out), optional :: message
        call read_column(ds, name, H5T_NATIVE_FLOAT64, c_loc(a), size(a, kind=int64), status, message)
    end subroutine

    ! A string column into strings of the array's length, blank-padded as
    ! Fortran pads (longer texts cut).
    subroutine column_text(ds, name, a, status, message)
        type(zelk_id), intent(inout) :: ds
        character(len=*), intent(in) :: name
        character(len=*), intent(inout), target, contiguous :: a(:)
        integer, intent(out), optional :: status
        character(len=*), intent(out), optional :: message
        integer(c_int64_t) :: text
        integer :: outcome
        character(len=2000) :: failure
        call quiet()
        text = h5tcopy(H5T_C_S1)
        if (text < 0) then
            call finish("cannot make a string type", status, message)
            return
        end if
        if (h5tset_size(text, int(max(1, len(a)), c_size_t)) < 0 .or. h5tset_strpad(text, H5T_STR_SPACEPAD_) < 0) then
            outcome = 1
            failure = "cannot make a string type"
        else
            call read_column(ds, name, text, c_loc(a), size(a, kind=int64), outcome, failure)
        end if
        if (h5tclose(text) < 0 .and. outcome == 0) then
            outcome = 1
            failure = "cannot release the string type"
        end if
        call report(outcome, trim(failure), status, message)
    end subroutine

    subroutine read_as_c64(ds, a, status, message)
        type(zelk_id), intent(inout) :: ds
        complex(real64), intent(inout), target, contiguous :: a(..)
        integer, intent(out), optional :: status
        character(len=*), intent(out), optional :: message
        call typed_move(ds, zelkx_complex_type(8_c_size_t), c_loc(a), shape(a, kind=int64), .false., status, message)
    end subroutine

    subroutine write_as_c32(ds, a, status, message)
        type(zelk_id), intent(inout) :: ds
        complex(real32), intent(in), target, contiguous :: a(..)
        integer, intent(out), optional :: status
        character(len=*), intent(out), optional :: message
        call typed_move(ds, zelkx_complex_type(4_c_size_t), c_loc(a), shape(a, kind=int64), .true., status, message)
    end subroutine

    subroutine write_as_c64(ds, a, status, message)
        type(zelk_id), intent(inout) :: ds
        complex(real64), intent(in), target, contiguous :: a(..)
        integer, intent(out), optional :: status
        character(len=*), intent(out), optional :: message
        call typed_move(ds, zelkx_complex_type(8_c_size_t), c_loc(a), shape(a, kind=int64), .true., status, message)
    end subroutine

    ! Logicals go through a byte each: Fortran's logical is wider than h5py's bool.
    subroutine read_as_logical(ds, a, status, message)
        type(zelk_id), intent(inout) :: ds
        logical, intent(inout), target, contiguous :: a(..)
        integer, intent(out), optional :: status
        character(len=*), intent(out), optional :: message
        integer(int8), allocatable, target :: bytes(:)
        logical, pointer :: flat(:)
        integer :: outcome
        character(len=2000) :: text
        call quiet()
        allocate(bytes(size(a)))
        call typed_move(ds, zelkx_bool_type(), c_loc(bytes), shape(a, kind=int64), .false., outcome, text)
        if (outcome /= 0) then
            call finish(trim(text), status, message)
            return
        end if
        call c_f_pointer(c_loc(a), flat, [size(a)])
        flat = bytes /= 0
        call finish("", status, message)
    end subroutine

    subroutine write_as_logical(ds, a, status, message)
        type(zelk_id), intent(inout) :: ds
        logical, intent(in), target, contiguous :: a(..)
        integer, intent(out), optional :: status
        character(len=*), intent(out), optional :: message
        integer(int8), allocatable, target :: bytes(:)
        logical, pointer :: flat(:)
        call c_f_pointer(c_loc(a), flat, [size(a)])
        bytes = merge(1_int8, 0_int8, flat)
        call typed_move(ds, zelkx_bool_type(), c_loc(bytes), shape(a, kind=int64), .true., status, message)
    end subroutine

end module zelkx_fortran
