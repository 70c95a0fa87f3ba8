! The Fortran module in use: reads what h5py wrote (peer.h5) and writes
! fortran.h5 for h5py to check.  Usage: fortran_module_test DIR
program fortran_module_test
    use iso_fortran_env, only: int16, int32, int64, real32, real64
    use zelk_fortran
    use zelkx_fortran
    implicit none
    type(zelk_id) :: file, ds, group
    character(len=512) :: dir
    character(len=200) :: message, title
    real(real64) :: grid(4, 3), corner(2, 2), scale
    real(real32) :: plane(5, 2), row(5)
    integer(int16) :: shorts(6)
    integer(int32) :: wrong(2), channels(3)
    integer(int64) :: cube(2, 3, 4)
    integer, allocatable :: extents(:), types(:)
    character(len=:), allocatable :: names(:)
    integer :: status, i, j, k
    type(zelk_id) :: grow, deep
    real(real32) :: rows(4, 3)
    character(len=:), allocatable :: attribute_names(:)
    type(zelk_id) :: typed, pair
    complex(real32) :: z32(3, 2)
    complex(real64) :: z64(2)
    logical :: flags(3), bad(2), made_flags(4)
    complex(real64) :: made_z(3, 2)
    real(real64) :: values(3)
    integer(int16) :: pairs(2, 3)
    character(len=6) :: stations(3), labels(3), texts(2)
    integer :: rows_seen
    integer, allocatable :: live_shape(:)
    type(zelk_id) :: live, grow_live

    call get_command_argument(1, dir)
    ! Why a file does not open: missing, a directory, not HDF5.
    call zelk_file_open(file, trim(dir) // "/missing.h5", status=status, message=message)
    call expect(status == 1 .and. message == "cannot open " // trim(dir) // "/missing.h5: no such file", "missing file")
    call zelk_file_open(file, trim(dir), status=status, message=message)
    call expect(status == 1 .and. message == "cannot open " // trim(dir) // ": a directory", "directory")
    call zelk_file_open(file, trim(dir) // "/text.h5", status=status, message=message)
    call expect(status == 1 .and. message == "cannot open " // trim(dir) // "/text.h5: not an HDF5 file", "not HDF5")
    call zelk_file_open(file, trim(dir) // "/peer.h5")

    ! C extents (3, 4) are the Fortran shape (4, 3).
    call zelk_dataset_open(file, "data/f64", ds)
    call zelk_dataset_shape(ds, extents)
    call expect(size(extents) == 2 .and. extents(1) == 4 .and. extents(2) == 3, "shape in Fortran order")
    call zelk_read(ds, grid)
    do i = 0, 2
        do j = 0, 3
            call expect(grid(j + 1, i + 1) == 10 * i + j, "f64 values")
        end do
    end do
    ! Slabs start at 1, in Fortran order: columns 2-3 of rows 1-2 in C terms.
    call zelk_read_slab(ds, [3, 2], corner)
    call expect(corner(1, 1) == 12 .and. corner(2, 1) == 13 .and. corner(1, 2) == 22 .and. corner(2, 2) == 23, "slab")
    call zelk_read_slab(ds, [4, 3], corner, status, message)
    call expect(status == 1 .and. index(message, "lies outside the dataset's extents (4, 3)") > 0, "slab outside")
    call zelk_read(ds, plane, status, message)
    call expect(status == 1 .and. message == &
        "a real of 4 bytes array does not match the dataset of real of 8 bytes", "type mismatch: " // trim(message))
    call zelk_read(ds, corner, status, message)
    call expect(status == 1 .and. message == &
        "an array of shape (2, 2) does not match the dataset's extents (4, 3)", "shape mismatch: " // trim(message))
    call zelk_read_attribute(ds, "scale", scale)
    call expect(scale == 0.5d0, "scalar attribute")
    call zelk_handle_close(ds)

    call zelk_dataset_open(file, "data/i16", ds)
    call zelk_read(ds, shorts)
    call expect(all(shorts == [(int(i * i - 5, int16), i = 0, 5)]), "i16 values")
    call zelk_handle_close(ds)

    ! Unsigned data are not signed integers.
    call zelk_dataset_open(file, "data/u32", ds)
    call zelk_read(ds, wrong, status, message)
    call expect(status == 1 .and. message == &
        "a signed integer of 4 bytes array does not match the dataset of unsigned integer of 4 bytes", "sign")
    call zelk_handle_close(ds)

    call zelk_dataset_open(file, "data/cube", ds)
    call zelk_read(ds, cube)
    do i = 0, 3
        do j = 0, 2
            do k = 0, 1
                call expect(cube(k + 1, j + 1, i + 1) == 100 * i + 10 * j + k, "rank 3")
            end do
        end do
    end do
    call zelk_handle_close(ds)

    call zelk_read_attribute(file, "title", title)
    call expect(title == "peer file", "text attribute")
    ! h5py's default: a variable-length string.
    title = "stale"
    call zelk_read_attribute(file, "note", title, status)
    call expect(status == 0 .and. title == "variable-length text", "variable-length text attribute")
    call zelk_read_attribute(file, "long note", title, status, message)
    call expect(status /= 0 .and. index(message, "needs 300 characters") > 0, "variable-length text too long")
    call zelk_group_members(file, names, types)
    call expect(size(names) == 2 .and. names(1) == "data" .and. names(2) == "empty group" .and. all(types == 0), "members")
    call expect(zelk_path_exists(file, "data/f64"), "path")
    call expect(.not. zelk_path_exists(file, "data/nothing"), "missing path")
    call zelk_handle_close(file)

    ! Written here, checked by h5py.
    call zelk_file_create(file, trim(dir) // "/fortran.h5", replace=.true.)
    call zelk_group_create(file, "run", group)
    call zelk_dataset_create(group, "plane", 1.0_real32, [5, 2], ds)
    do j = 1, 2
        do i = 1, 5
            plane(i, j) = real(10 * j + i, real32)
        end do
    end do
    call zelk_write(ds, plane)
    row = [(-real(i, real32), i = 1, 5)]
    call zelk_write_slab(ds, [1, 2], reshape(row, [5, 1]))
    call zelk_write_attribute(ds, "units", "kelvin")
    channels = [7, 8, 9]
    call zelk_write_attribute(group, "channels", channels)
    call zelk_handle_close(ds)
    ! The array itself as mold, and 64-bit extents.
    call zelk_dataset_create(group, "cube", cube, [2_int64, 3_int64, 4_int64], ds)
    do i = 0, 3
        do j = 0, 2
            do k = 0, 1
                cube(k + 1, j + 1, i + 1) = 100 * i + 10 * j + k
            end do
        end do
    end do
    call zelk_write(ds, cube)
    call zelk_handle_close(ds)
    ! The companion library: the chunk engine's threads, then a growing,
    ! compressed dataset of rows of 4.
    call zelk_set_threads(2)
    call expect(zelk_threads() == 2, "threads set")
    call zelk_set_threads(-1, status, message)
    call expect(status == 1 .and. message == "cannot set the threads: zelkx/zelkx.cpp: zelkx_set_threads: -1 threads: " // &
        "give 0 (the default) to 256", "threads refused: " // trim(message))
    call zelk_set_threads(0)
    call zelk_group_path(group, "deep/er", deep)
    ! Default integers for the extents and the chunk, the array as mold.
    call zelk_dataset_create_chunked(deep, "rows", rows, [4, 0], grow, growing=.true., chunk=[4, 2], deflate=5)
    rows = reshape([(real(i, real32), i = 1, 12)], [4, 3])
    call zelk_append(grow, rows)
    call zelk_append(grow, rows(:, 1:1))
    call zelk_append(grow, wrong, status, message)
    call expect(status == 1 .and. message == "the array's element type does not match the dataset's native datatype", &
                "append type: " // trim(message))
    call zelk_write_attribute(grow, "b", "two")
    call zelk_write_attribute(grow, "a", "one")
    call zelk_attribute_names(grow, attribute_names)
    call expect(size(attribute_names) == 2 .and. attribute_names(1) == "a" .and. attribute_names(2) == "b", "names")
    call zelk_delete_attribute(grow, "b")
    call zelk_handle_close(grow)
    call zelk_handle_close(deep)
    call zelk_handle_close(group)
    call zelk_handle_close(file)
    ! Complex numbers and logicals as h5py stores them, both ways.
    call zelk_file_open(typed, trim(dir) // "/typed.h5", writable=.true.)
    ! A failing HDF5 call puts HDF5's own reason into the message.
    call zelk_dataset_open(typed, "nope", ds, status, message)
    call expect(status == 1 .and. message == "cannot open the dataset nope (HDF5: object 'nope' doesn't exist; " // &
                "major: Symbol table; minor: Object not found)", "HDF5's reason: " // trim(message))
    call zelk_dataset_open(typed, "z64", pair)
    call zelk_read_as(pair, z32)
    call expect(z32(1, 1) == (1.0, 2.0) .and. z32(3, 2) == (5.5, -6.0), "complex(real32) as h5py stores it")
    z32 = conjg(z32)
    call zelk_write_as(pair, z32)
    call zelk_read_as(pair, z32(:, 1:1), status, message)
    call expect(status == 1 .and. message == "the array's shape does not match the dataset's extents", &
                "complex shape: " // trim(message))
    call zelk_handle_close(pair)
    call zelk_dataset_open(typed, "z128_be", pair)
    call zelk_read_as(pair, z64)
    call expect(z64(2) == (-0.25_real64, 8.0_real64), "complex(real64), big-endian")
    call zelk_handle_close(pair)
    call zelk_dataset_open(typed, "flags", pair)
    call zelk_read_as(pair, flags)
    call expect(flags(1) .and. .not. flags(2) .and. flags(3), "logical as h5py's bool")
    call zelk_write_as(pair, [.false., .true., .true.])
    call zelk_read_as(pair, bad, status, message)
    call expect(status == 1, "logical shape")
    call zelk_read_as(pair, z64(1:3), status, message)
    call expect(status == 1 .and. message == "cannot read the dataset into the array's type: zelkx/zelkx.cpp: zelkx_rd_as: " // &
        "the dataset /flags (enum) cannot be converted to the memory type (compound)", "bool as complex: " // trim(message))
    call zelk_handle_close(pair)
    ! Complex and logical datasets made from Fortran, fixed and chunked.
    call zelk_dataset_create(typed, "made_z", made_z, shape(made_z), pair)
    made_z = reshape([((cmplx(i, -j, real64), i = 1, 3), j = 1, 2)], [3, 2])
    call zelk_write_as(pair, made_z)
    call zelk_handle_close(pair)
    call zelk_dataset_create_chunked(typed, "made_flags", made_flags, [4], pair, growing=.true., chunk=[2], deflate=1)
    call zelk_write_as(pair, [.true., .false., .false., .true.])
    call zelk_handle_close(pair)
    call zelk_dataset_create(typed, "made_z", made_z, shape(made_z), pair, status, message)
    call expect(status == 1 .and. index(message, "cannot create the dataset made_z (HDF5: ") == 1, &
                "made twice: " // trim(message))
    ! String datasets, fixed- and variable-length, blank-padded.
    call zelk_dataset_open(typed, "labels", pair)
    call zelk_read_strings(pair, labels)
    call expect(labels(1) == "north" .and. labels(3) == "east", "fixed strings: " // labels(3))
    call zelk_read_strings(pair, texts, status, message)
    call expect(status == 1 .and. message == "the array of 2 strings does not match the dataset's 3", &
                "strings count: " // trim(message))
    call zelk_handle_close(pair)
    call zelk_dataset_open(typed, "names", pair)
    call zelk_read_strings(pair, texts)
    call expect(texts(2) == "b" // achar(195) // achar(169) // "ta", "variable-length UTF-8 strings: " // texts(2))
    call zelk_handle_close(pair)
    call zelk_flush(typed)
    call zelk_handle_close(typed)
    ! SWMR: written, then followed by a reader that refreshes.
    call zelk_file_create_swmr(live, trim(dir) // "/live.h5")
    call zelk_dataset_create_chunked(live, "counts", channels, [3, 0], grow_live, growing=.true., chunk=[3, 4])
    call zelk_start_swmr(live)
    call zelk_append(grow_live, reshape([1, 2, 3, 4, 5, 6], [3, 2]))
    call zelk_handle_close(grow_live)
    call zelk_handle_close(live)
    call zelk_file_open_swmr(live, trim(dir) // "/live.h5")
    call zelk_dataset_open(live, "counts", grow_live)
    call zelk_refresh(grow_live)
    call zelk_dataset_shape(grow_live, live_shape)
    rows_seen = live_shape(2)
    call expect(rows_seen == 2 .and. live_shape(1) == 3, "SWMR reader sees the rows")
    call zelk_file_open_swmr(pair, trim(dir) // "/missing.h5", status, message)
    call expect(status == 1 .and. index(message, "cannot open " // trim(dir) // "/missing.h5 for SWMR reading") == 1, &
                "SWMR open: " // trim(message))
    call zelk_handle_close(grow_live)
    call zelk_handle_close(live)
    ! A PyTables table column by column: numbers, an array column, strings.
    call zelk_file_open(typed, trim(dir) // "/table.h5")
    call zelk_dataset_open(typed, "readings", pair)
    call zelk_read_column(pair, "value", values)
    call zelk_read_column(pair, "flags", pairs)
    call zelk_read_column(pair, "station", stations)
    call expect(values(3) == 3.0_real64 .and. pairs(1, 2) == 1 .and. pairs(2, 3) == -2, "number columns")
    call expect(stations(2) == "beta" .and. stations(3) == "gamma", "string column: " // stations(2))
    call zelk_read_column(pair, "flags", pairs(:, 1:2), status, message)
    call expect(status == 1 .and. message == "cannot read the column flags: zelkx/zelkx.cpp: zelkx_rd_member: the " // &
        "buffer holds 4 values; the member flags of 3 elements has 6", "column size: " // trim(message))
    call zelk_handle_close(pair)
    call zelk_handle_close(typed)
    print '(a)', "fortran module: ok"

contains

    subroutine expect(condition, what)
        logical, intent(in) :: condition
        character(len=*), intent(in) :: what
        if (.not. condition) then
            print '(a)', "fortran module: FAILED: " // what
            stop 1
        end if
    end subroutine
end program fortran_module_test
