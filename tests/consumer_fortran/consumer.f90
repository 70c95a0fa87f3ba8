! A Fortran program built against an installed libzelk through zelk::fortran.
program consumer
    use iso_fortran_env, only: real64
    use zelk_fortran
    implicit none
    type(zelk_id) :: file, ds
    character(len=512) :: path
    real(real64) :: a(2, 3), b(2, 3)
    integer :: i
    call get_command_argument(1, path)
    a = reshape([(real(i, real64), i = 1, 6)], [2, 3])
    call zelk_file_create(file, path, replace=.true.)
    call zelk_dataset_create(file, "a", 1.0_real64, shape(a), ds)
    call zelk_write(ds, a)
    call zelk_read(ds, b)
    call zelk_handle_close(ds)
    call zelk_handle_close(file)
    print '(a, f4.1)', "fortran consumer read ", b(2, 3)
end program consumer
