! The Fortran modules in their own terms: a dataset and its attributes, a
! compressed dataset that grows by rows, both read back by slabs, and the
! failure of a read of the wrong kind reported in a message.
! Usage: fortran_module_example FILE
program fortran_module_example
    use iso_fortran_env, only: real32, real64, int32
    use zelk_fortran
    use zelkx_fortran
    implicit none
    type(zelk_id) :: file, run, grid, series
    character(len=512) :: path
    character(len=300) :: message
    character(len=16) :: units
    real(real64) :: plane(6, 4), corner(2, 2)
    real(real32) :: row(3, 1), last(3, 1)
    integer(int32) :: wrong(6, 4)
    integer, allocatable :: extents(:)
    integer :: i, j, status

    call get_command_argument(1, path)
    call zelk_file_create(file, trim(path), replace=.true.)
    call zelk_group_create(file, "run", run)
    ! a(6, 4) in Fortran is the dataset of extents (4, 6): h5py shows [4][6].
    plane = reshape([((10.0_real64 * j + i, i = 1, 6), j = 1, 4)], [6, 4])
    call zelk_dataset_create(run, "plane", plane, shape(plane), grid)
    call zelk_write(grid, plane)
    call zelk_write_attribute(grid, "units", "kelvin")
    call zelk_write_attribute(run, "channels", [7, 8, 9])

    ! Rows of 3 appended to a deflated dataset that starts empty.
    call zelk_dataset_create_chunked(run, "series", row, [3, 0], series, growing=.true., chunk=[3, 128], deflate=6)
    do i = 1, 500
        row(:, 1) = [real(i, real32), real(i, real32) / 2, -real(i, real32)]
        call zelk_append(series, row)
    end do
    call zelk_flush(series)

    ! Read back: a 2 x 2 corner, the attribute, the last appended row.
    call zelk_read_slab(grid, [5, 3], corner)
    call zelk_read_attribute(grid, "units", units)
    call zelk_dataset_shape(series, extents)
    call zelk_read_slab(series, [1, extents(2)], last)
    print '(a, 4(1x, f0.1), a, a)', "corner:", corner, ", units ", trim(units)
    print '(a, i0, a, i0, a, 3(1x, f0.1))', "series: ", extents(1), " x ", extents(2), ", last row", last
    call zelk_read(grid, wrong, status, message)
    print '(a)', "refused: " // trim(message)
    call zelk_handle_close(series)
    call zelk_handle_close(grid)
    call zelk_handle_close(run)
    call zelk_handle_close(file)
end program
