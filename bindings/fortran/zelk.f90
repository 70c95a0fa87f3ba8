! Fortran interface to libzelk (iso_c_binding).
!
! zelk_id has the layout of the C record.  Names and paths are C strings:
! end them with c_null_char.  Dimension arrays are in C order (the last
! dimension varies fastest), so a Fortran array a(n2, n1) matches a C
! dataset of extents (n1, n2).  HDF5's predefined datatypes below are valid
! once HDF5 is initialised, which zelk_openr and zelk_openw do.
module zelk
    use iso_c_binding
    implicit none
    private :: c_int, c_int32_t, c_int64_t

    integer(c_int), parameter, public :: ZELK_KIND_FILE = 0, ZELK_KIND_GRP = 1, ZELK_KIND_DS = 2
    integer(c_int), parameter, public :: ZELK_MAX_RANK = 6
    integer(c_int), parameter, public :: H5T_INTEGER = 0, H5T_FLOAT = 1, H5T_STRING = 3

    type, bind(c), public :: zelk_id
        integer(c_int32_t) :: kind
        integer(c_int64_t) :: file_id, grp_id, ds_id
        integer(c_int32_t) :: slab_init
        integer(c_int64_t) :: file_space, mem_space, native_type
        integer(c_int32_t) :: rank
        integer(c_int64_t) :: slab_count(6)
    end type zelk_id

    integer(c_int64_t), bind(c, name="H5T_NATIVE_SHORT_g"), public :: H5T_NATIVE_SHORT
    integer(c_int64_t), bind(c, name="H5T_NATIVE_INT_g"), public :: H5T_NATIVE_INT
    integer(c_int64_t), bind(c, name="H5T_NATIVE_LLONG_g"), public :: H5T_NATIVE_LLONG
    integer(c_int64_t), bind(c, name="H5T_NATIVE_FLOAT_g"), public :: H5T_NATIVE_FLOAT
    integer(c_int64_t), bind(c, name="H5T_NATIVE_DOUBLE_g"), public :: H5T_NATIVE_DOUBLE
    integer(c_int64_t), bind(c, name="H5T_C_S1_g"), public :: H5T_C_S1
    integer(c_int64_t), bind(c, name="H5T_STD_I32LE_g"), public :: H5T_STD_I32LE
    integer(c_int64_t), bind(c, name="H5T_STD_I32BE_g"), public :: H5T_STD_I32BE
    integer(c_int64_t), bind(c, name="H5T_IEEE_F32LE_g"), public :: H5T_IEEE_F32LE
    integer(c_int64_t), bind(c, name="H5T_IEEE_F32BE_g"), public :: H5T_IEEE_F32BE
    integer(c_int64_t), bind(c, name="H5T_IEEE_F64LE_g"), public :: H5T_IEEE_F64LE

    public :: zelk_close, zelk_openr, zelk_openw, zelk_set_grp, zelk_set_ds, zelk_mk_grp, zelk_mk_ds
    public :: zelk_rd_ds, zelk_wr_ds, zelk_grab_ds, zelk_rd_ds_slice, zelk_wr_ds_slice, zelk_grab_ds_slice
    public :: zelk_rd_attr, zelk_wr_attr, zelk_wr_attr_str, zelk_info, zelk_attr_exist
    public :: zelk_grp_contents, zelk_inq_path, h5tclose

    interface
        integer(c_int) function zelk_close(id) bind(c, name="zelk_close")
            import :: c_int, zelk_id
            type(zelk_id), intent(inout) :: id
        end function

        integer(c_int) function zelk_openr(path, option, out) bind(c, name="zelk_openr")
            import :: c_int, c_char, zelk_id
            character(kind=c_char), intent(in) :: path(*)
            integer(c_int), value :: option
            type(zelk_id), intent(inout) :: out
        end function

        integer(c_int) function zelk_openw(path, option, out) bind(c, name="zelk_openw")
            import :: c_int, c_char, zelk_id
            character(kind=c_char), intent(in) :: path(*)
            integer(c_int), value :: option
            type(zelk_id), intent(inout) :: out
        end function

        integer(c_int) function zelk_set_grp(parent, name, out) bind(c, name="zelk_set_grp")
            import :: c_int, c_char, zelk_id
            type(zelk_id), intent(in) :: parent
            character(kind=c_char), intent(in) :: name(*)
            type(zelk_id), intent(inout) :: out
        end function

        integer(c_int) function zelk_set_ds(parent, name, out) bind(c, name="zelk_set_ds")
            import :: c_int, c_char, zelk_id
            type(zelk_id), intent(in) :: parent
            character(kind=c_char), intent(in) :: name(*)
            type(zelk_id), intent(inout) :: out
        end function

        integer(c_int) function zelk_mk_grp(parent, name, out) bind(c, name="zelk_mk_grp")
            import :: c_int, c_char, zelk_id
            type(zelk_id), intent(in) :: parent
            character(kind=c_char), intent(in) :: name(*)
            type(zelk_id), intent(inout) :: out
        end function

        integer(c_int) function zelk_mk_ds(parent, name, type, rank, dims, out) bind(c, name="zelk_mk_ds")
            import :: c_int, c_int64_t, c_char, zelk_id
            type(zelk_id), intent(in) :: parent
            character(kind=c_char), intent(in) :: name(*)
            integer(c_int64_t), value :: type
            integer(c_int), value :: rank
            integer(c_int), intent(in) :: dims(*)
            type(zelk_id), intent(inout) :: out
        end function

        integer(c_int) function zelk_rd_ds(id, data) bind(c, name="zelk_rd_ds")
            import :: c_int, c_ptr, zelk_id
            type(zelk_id), intent(inout) :: id
            type(c_ptr), value :: data
        end function

        integer(c_int) function zelk_wr_ds(id, data) bind(c, name="zelk_wr_ds")
            import :: c_int, c_ptr, zelk_id
            type(zelk_id), intent(inout) :: id
            type(c_ptr), value :: data
        end function

        integer(c_int) function zelk_grab_ds(parent, name, data) bind(c, name="zelk_grab_ds")
            import :: c_int, c_char, c_ptr, zelk_id
            type(zelk_id), intent(inout) :: parent
            character(kind=c_char), intent(in) :: name(*)
            type(c_ptr), value :: data
        end function

        integer(c_int) function zelk_rd_ds_slice(id, start, count, data) bind(c, name="zelk_rd_ds_slice")
            import :: c_int, c_ptr, zelk_id
            type(zelk_id), intent(inout) :: id
            integer(c_int), intent(in) :: start(*), count(*)
            type(c_ptr), value :: data
        end function

        integer(c_int) function zelk_wr_ds_slice(id, start, count, data) bind(c, name="zelk_wr_ds_slice")
            import :: c_int, c_ptr, zelk_id
            type(zelk_id), intent(inout) :: id
            integer(c_int), intent(in) :: start(*), count(*)
            type(c_ptr), value :: data
        end function

        integer(c_int) function zelk_grab_ds_slice(parent, name, start, count, data) bind(c, name="zelk_grab_ds_slice")
            import :: c_int, c_char, c_ptr, zelk_id
            type(zelk_id), intent(inout) :: parent
            character(kind=c_char), intent(in) :: name(*)
            integer(c_int), intent(in) :: start(*), count(*)
            type(c_ptr), value :: data
        end function

        integer(c_int) function zelk_rd_attr(id, attr_name, buf) bind(c, name="zelk_rd_attr")
            import :: c_int, c_char, c_ptr, zelk_id
            type(zelk_id), intent(inout) :: id
            character(kind=c_char), intent(in) :: attr_name(*)
            type(c_ptr), value :: buf
        end function

        integer(c_int) function zelk_wr_attr(id, attr_name, type, rank, dims, data) bind(c, name="zelk_wr_attr")
            import :: c_int, c_int64_t, c_char, c_ptr, zelk_id
            type(zelk_id), intent(inout) :: id
            character(kind=c_char), intent(in) :: attr_name(*)
            integer(c_int64_t), value :: type
            integer(c_int), value :: rank
            integer(c_int), intent(in) :: dims(*)
            type(c_ptr), value :: data
        end function

        integer(c_int) function zelk_wr_attr_str(id, attr_name, rank, dims, len, str) bind(c, name="zelk_wr_attr_str")
            import :: c_int, c_char, zelk_id
            type(zelk_id), intent(inout) :: id
            character(kind=c_char), intent(in) :: attr_name(*)
            integer(c_int), value :: rank
            integer(c_int), intent(in) :: dims(*)
            integer(c_int), value :: len
            character(kind=c_char), intent(in) :: str(*)
        end function

        ! attr_name: c_loc of a NUL-terminated name, or c_null_ptr to describe a dataset.
        integer(c_int) function zelk_info(id, attr_name, type_class, native_type, rank, dims, size) &
                bind(c, name="zelk_info")
            import :: c_int, c_int64_t, c_ptr, zelk_id
            type(zelk_id), intent(inout) :: id
            type(c_ptr), value :: attr_name
            integer(c_int), intent(out) :: type_class, rank, size
            integer(c_int64_t), intent(out) :: native_type
            integer(c_int), intent(inout) :: dims(6)
        end function

        integer(c_int) function zelk_attr_exist(id, attr_name) bind(c, name="zelk_attr_exist")
            import :: c_int, c_char, zelk_id
            type(zelk_id), intent(inout) :: id
            character(kind=c_char), intent(in) :: attr_name(*)
        end function

        ! names: a C array of n_obj C strings, types: n_obj ints; both owned by the library.
        integer(c_int) function zelk_grp_contents(id, n_obj, names, types) bind(c, name="zelk_grp_contents")
            import :: c_int, c_ptr, zelk_id
            type(zelk_id), intent(inout) :: id
            integer(c_int), intent(out) :: n_obj
            type(c_ptr), intent(out) :: names, types
        end function

        integer(c_int) function zelk_inq_path(id, path, exists) bind(c, name="zelk_inq_path")
            import :: c_int, c_char, zelk_id
            type(zelk_id), intent(inout) :: id
            character(kind=c_char), intent(in) :: path(*)
            integer(c_int), intent(inout) :: exists
        end function

        ! Releases the native datatype that zelk_info hands out.
        integer(c_int) function h5tclose(type) bind(c, name="H5Tclose")
            import :: c_int, c_int64_t
            integer(c_int64_t), value :: type
        end function
    end interface
end module zelk
