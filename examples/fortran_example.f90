! Writes a 4 x 6 float dataset row by row through libzelk, then reads it
! back by slabs and checks every value.  Usage: fortran_example FILE
program fortran_example
    use iso_c_binding
    use zelk
    implicit none
    type(zelk_id) :: file, ds
    real(c_float), target :: row(6), back(6)
    integer(c_int) :: dims(2), start(2), count(2), info_dims(6), type_class, rank, size, failed, r, c, exists
    integer(c_int64_t) :: native
    character(len=256) :: path

    call get_command_argument(1, path)
    failed = zelk_openw(trim(path)//c_null_char, 1, file)
    dims = [4, 6]  ! C order: 4 rows of 6
    failed = failed + zelk_mk_ds(file, "grid"//c_null_char, H5T_IEEE_F32BE, 2, dims, ds)
    count = [1, 6]
    do r = 0, 3
        do c = 1, 6
            row(c) = real(r * 10 + c, c_float)
        end do
        start = [r, 0]
        failed = failed + zelk_wr_ds_slice(ds, start, count, c_loc(row))
    end do
    failed = failed + zelk_close(ds) + zelk_close(file)
    if (failed /= 0) stop 1

    failed = zelk_openr(trim(path)//c_null_char, 0, file)
    failed = failed + zelk_inq_path(file, "grid"//c_null_char, exists)
    failed = failed + zelk_set_ds(file, "grid"//c_null_char, ds)
    failed = failed + zelk_info(ds, c_null_ptr, type_class, native, rank, info_dims, size)
    failed = failed + h5tclose(native)
    if (failed /= 0 .or. exists /= 1 .or. rank /= 2 .or. info_dims(1) /= 4 .or. info_dims(2) /= 6 &
        .or. type_class /= H5T_FLOAT .or. size /= 4) stop 2
    do r = 3, 0, -1
        start = [r, 0]
        failed = failed + zelk_rd_ds_slice(ds, start, count, c_loc(back))
        do c = 1, 6
            if (back(c) /= real(r * 10 + c, c_float)) stop 3
        end do
    end do
    failed = failed + zelk_close(ds) + zelk_close(file)
    if (failed /= 0) stop 4
    print '(a, i0, a, i0, a)', "fortran: ok, ", info_dims(1), " x ", info_dims(2), " floats by slabs"
end program fortran_example
