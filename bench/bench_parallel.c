/* Many processes writing and reading one shared file: every rank moves its
 * share of TOTAL MiB as one block of rows, independently and collectively,
 * against each rank writing and reading a file of its own.  Run under
 * mpirun with 1, 2, 4 ranks (bench/run.sh parallel); rank 0 prints MiB/s.
 *   bench_parallel DIR [MiB] */
#include <stdio.h>
#include <stdlib.h>

#include "zelkx.h"

enum { COLUMNS = 1 << 16 }; /* rows of 256 KiB of float32 */

static double now(void) { return MPI_Wtime(); }

/* Returns the seconds from one barrier to the next, so opening, creating and closing the file
   count as well as the transfer. */
static double timed_shared(const char *path, int rank, int64_t rows_each, int size, int collective, int write, float *data) {
    zelk_id file, ds;
    MPI_Barrier(MPI_COMM_WORLD);
    double start = now();
    if (write) {
        /* Extent of the whole dataset, not of this rank's share. Creation is collective in
           parallel HDF5, so all ranks must pass the same values. */
        int64_t dims[2] = {rows_each * size, COLUMNS};
        if (zelkx_openw_mpi(path, 1, MPI_COMM_WORLD, MPI_INFO_NULL, &file) ||
            zelkx_mk_ds(&file, "d", H5T_IEEE_F32LE, 2, dims, NULL, NULL, &ds))
            MPI_Abort(MPI_COMM_WORLD, 1);
    } else if (zelkx_openr_mpi(path, 0, MPI_COMM_WORLD, MPI_INFO_NULL, &file) || zelk_set_ds(&file, "d", &ds)) {
        /* Aborting ends all ranks; a plain return would leave the others waiting in a collective
           call. */
        MPI_Abort(MPI_COMM_WORLD, 1);
    }
    /* Must come before the slab call, which it affects. */
    if (collective) zelkx_set_transfer(&ds, ZELKX_COLLECTIVE);
    /* Shares are adjacent and do not overlap: with 1024 rows each, rank 2 starts at row 2048. */
    int64_t at[2] = {rank * rows_each, 0}, count[2] = {rows_each, COLUMNS};
    if ((write ? zelkx_wr_slab(&ds, at, count, data) : zelkx_rd_slab(&ds, at, count, data)) != 0) MPI_Abort(MPI_COMM_WORLD, 1);
    zelk_close(&ds);
    zelk_close(&file);
    /* Waiting here makes the time that of the slowest rank, so rank 0's figure can stand for all. */
    MPI_Barrier(MPI_COMM_WORLD);
    return now() - start;
}

static double timed_own(const char *dir, int rank, int64_t rows_each, int write, float *data) {
    char path[4096];
    /* The rank in the name keeps the files apart and lets the read pass find what the same rank
       wrote. */
    snprintf(path, sizeof path, "%s/own%d.h5", dir, rank);
    zelk_id file, ds;
    MPI_Barrier(MPI_COMM_WORLD);
    double start = now();
    int dims[2] = {(int)rows_each, COLUMNS};
    if (write ? zelk_openw(path, 1, &file) || zelk_mk_ds(&file, "d", H5T_IEEE_F32LE, 2, dims, &ds)
              : zelk_openr(path, 0, &file) || zelk_set_ds(&file, "d", &ds))
        MPI_Abort(MPI_COMM_WORLD, 1);
    if ((write ? zelk_wr_ds(&ds, data) : zelk_rd_ds(&ds, data)) != 0) MPI_Abort(MPI_COMM_WORLD, 1);
    zelk_close(&ds);
    zelk_close(&file);
    MPI_Barrier(MPI_COMM_WORLD);
    return now() - start;
}

int main(int argc, char **argv) {
    MPI_Init(&argc, &argv);
    int rank, size;
    MPI_Comm_rank(MPI_COMM_WORLD, &rank);
    MPI_Comm_size(MPI_COMM_WORLD, &size);
    if (argc < 2) return 2;
    long mib = argc > 2 ? atol(argv[2]) : 1024;
    /* Rounds down to whole rows: 1024 MiB is 4096 rows, so 3 ranks get 1365 each. */
    int64_t rows_each = (int64_t)mib * 1024 * 1024 / ((int64_t)COLUMNS * 4) / size;
    float *data = malloc((size_t)rows_each * COLUMNS * sizeof(float));
    for (int64_t i = 0; i < rows_each * COLUMNS; ++i) data[i] = (float)(i % 977);
    char shared[4096];
    snprintf(shared, sizeof shared, "%s/shared.h5", argv[1]);
    /* Computed from the rows really moved, 1023.75 MiB in that case, so the rates stay right. */
    double mb = (double)rows_each * size * COLUMNS * 4 / (1024 * 1024);
    double t[6];
    /* Each read opens the file left by the write before it, so the order of the pairs matters. */
    t[0] = timed_shared(shared, rank, rows_each, size, 0, 1, data);
    t[1] = timed_shared(shared, rank, rows_each, size, 0, 0, data);
    t[2] = timed_shared(shared, rank, rows_each, size, 1, 1, data);
    t[3] = timed_shared(shared, rank, rows_each, size, 1, 0, data);
    t[4] = timed_own(argv[1], rank, rows_each, 1, data);
    t[5] = timed_own(argv[1], rank, rows_each, 0, data);
    if (rank == 0)
        printf("%d rank%s %6.0f MiB | shared independent write %7.0f read %7.0f | shared collective write %7.0f read %7.0f"
               " | file per rank write %7.0f read %7.0f MiB/s\n",
               size, size > 1 ? "s" : " ", mb, mb / t[0], mb / t[1], mb / t[2], mb / t[3], mb / t[4], mb / t[5]);
    free(data);
    MPI_Finalize();
    return 0;
}
