/* The parallel variant: every MPI process writes its own block of rows of
 * one shared, chunked dataset with a collective transfer.
 *   mpirun -np 4 parallel_write FILE */
#include <stdio.h>

#include "zelkx.h"

enum { ROWS = 100, COLUMNS = 1000 };

int main(int argc, char **argv) {
    MPI_Init(&argc, &argv);
    int rank, size;
    MPI_Comm_rank(MPI_COMM_WORLD, &rank);
    MPI_Comm_size(MPI_COMM_WORLD, &size);
    if (argc != 2) return 2;
    zelk_id file, ds;
    int64_t dims[2] = {(int64_t)ROWS * size, COLUMNS}, chunk[2] = {ROWS, COLUMNS};
    zelkx_layout layout = {chunk, 0, 0, 0, 0, NULL};
    static double rows[ROWS * COLUMNS];
    for (int i = 0; i < ROWS * COLUMNS; ++i) rows[i] = rank + i * 1e-6;
    /* Collective: every process, the same arguments. */
    int failed = zelkx_openw_mpi(argv[1], 1, MPI_COMM_WORLD, MPI_INFO_NULL, &file) ||
                 zelkx_mk_ds(&file, "field", H5T_IEEE_F64LE, 2, dims, NULL, &layout, &ds) ||
                 zelkx_set_transfer(&ds, ZELKX_COLLECTIVE);
    /* Each process its own block, all of them together. */
    int64_t start[2] = {(int64_t)rank * ROWS, 0}, count[2] = {ROWS, COLUMNS};
    failed = failed || zelkx_wr_slab(&ds, start, count, rows);
    failed |= zelk_close(&ds) | zelk_close(&file);
    if (rank == 0) printf("%d processes wrote %d x %d doubles to %s\n", size, ROWS * size, COLUMNS, argv[1]);
    MPI_Finalize();
    return failed;
}
