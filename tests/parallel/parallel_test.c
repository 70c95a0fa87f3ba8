/* Many processes on one file, run under mpirun: each rank writes its own
 * block of rows of shared datasets (whole blocks and row by row; with the
 * core's independent slab calls and with collective companion calls), then
 * reads another rank's rows back; one rank asks for a slab outside the
 * extents, which is reported on that rank alone.
 * Usage: mpirun -np N parallel_test FILE */
#include <stdio.h>
#include <string.h>

#include "zelkx.h"

enum { ROWS = 16, COLUMNS = 64 };

static int rank, size, failures;

static void check(int ok, const char *what) {
    if (!ok) {
        printf("rank %d: FAILED: %s\n", rank, what);
        ++failures;
    }
}

static float value(int row, int column) { return (float)(row * 1000 + column); }

int main(int argc, char **argv) {
    MPI_Init(&argc, &argv);
    MPI_Comm_rank(MPI_COMM_WORLD, &rank);
    MPI_Comm_size(MPI_COMM_WORLD, &size);
    if (argc != 2) return 2;
    zelk_id file, group, independent, collective, by_rows;
    int dims[2] = {ROWS * size, COLUMNS};
    int64_t dims64[2] = {ROWS * size, COLUMNS}, chunk[2] = {ROWS, COLUMNS};
    zelkx_layout layout = {chunk, 0, 0, 0, 0, NULL};
    static float block[ROWS * COLUMNS], back[ROWS * COLUMNS];
    for (int r = 0; r < ROWS; ++r)
        for (int c = 0; c < COLUMNS; ++c) block[r * COLUMNS + c] = value(rank * ROWS + r, c);

    /* Structure: every rank, same arguments, same order. */
    check(zelkx_openw_mpi(argv[1], 1, MPI_COMM_WORLD, MPI_INFO_NULL, &file) == 0, "zelkx_openw_mpi");
    check(zelkx_mk_grp_path(&file, "shared/blocks", &group) == 0, "zelkx_mk_grp_path");
    check(zelk_mk_ds(&group, "independent", H5T_IEEE_F32LE, 2, dims, &independent) == 0, "zelk_mk_ds");
    check(zelkx_mk_ds(&group, "collective", H5T_IEEE_F32LE, 2, dims64, NULL, &layout, &collective) == 0, "zelkx_mk_ds");
    check(zelk_mk_ds(&group, "by_rows", H5T_IEEE_F32LE, 2, dims, &by_rows) == 0, "zelk_mk_ds by_rows");
    check(zelk_wr_attr_str(&group, "writer", 0, NULL, 0, "parallel_test") == 0, "zelk_wr_attr_str");
    check(zelkx_set_transfer(&collective, ZELKX_COLLECTIVE) == 0, "zelkx_set_transfer");

    /* Data: each rank its own block, independently (core) and collectively. */
    int start[2] = {rank * ROWS, 0}, count[2] = {ROWS, COLUMNS};
    check(zelk_wr_ds_slice(&independent, start, count, block) == 0, "independent block write");
    int64_t start64[2] = {rank * ROWS, 0}, count64[2] = {ROWS, COLUMNS};
    check(zelkx_wr_slab(&collective, start64, count64, block) == 0, "collective block write");
    int one[2] = {1, COLUMNS};
    for (int r = 0; r < ROWS; ++r) {
        int row[2] = {rank * ROWS + r, 0};
        check(zelk_wr_ds_slice(&by_rows, row, one, block + r * COLUMNS) == 0, "row write");
    }
    MPI_Barrier(MPI_COMM_WORLD);
    check(zelk_close(&by_rows) == 0 && zelk_close(&independent) == 0 && zelk_close(&collective) == 0, "dataset close");
    check(zelk_set_ds(&group, "independent", &independent) == 0 && zelk_set_ds(&group, "collective", &collective) == 0 &&
          zelk_set_ds(&group, "by_rows", &by_rows) == 0, "reopen");
    check(zelkx_set_transfer(&collective, ZELKX_COLLECTIVE) == 0, "zelkx_set_transfer again");

    /* Another rank's rows, through each dataset. */
    int other = (rank + 1) % size;
    int other_start[2] = {other * ROWS, 0};
    int64_t other_start64[2] = {other * ROWS, 0};
    zelk_id *sources[3] = {&independent, &by_rows, &collective};
    for (int k = 0; k < 3; ++k) {
        memset(back, 0, sizeof back);
        int rc = k < 2 ? zelk_rd_ds_slice(sources[k], other_start, count, back)
                       : zelkx_rd_slab(sources[k], other_start64, count64, back);
        check(rc == 0, "read back");
        for (int r = 0; r < ROWS && rc == 0; ++r)
            for (int c = 0; c < COLUMNS; ++c)
                if (back[r * COLUMNS + c] != value(other * ROWS + r, c)) {
                    check(0, "values of another rank");
                    r = ROWS;
                    break;
                }
    }
    /* Independent transfers, a different number of them on each rank, of a
     * dataset of two chunks a block, through every entry of the chunk engine
     * (whole reads, slab reads and writes of whole chunks, both libraries):
     * nothing they ask of HDF5 may be collective, or the ranks wait on each
     * other for ever (the time limit of run_parallel.sh ends them). */
    zelk_id unequal, appended;
    int64_t half_chunk[2] = {ROWS / 2, COLUMNS}, no_rows[2] = {0, COLUMNS}, unlimited[2] = {ZELKX_UNLIMITED, COLUMNS};
    zelkx_layout halves = {half_chunk, 0, 0, 0, 0, NULL};
    check(zelkx_mk_ds(&group, "unequal", H5T_IEEE_F32LE, 2, dims64, NULL, &halves, &unequal) == 0, "zelkx_mk_ds unequal");
    check(zelkx_mk_ds(&group, "appended", H5T_IEEE_F32LE, 2, no_rows, unlimited, &halves, &appended) == 0,
          "zelkx_mk_ds appended");
    check(zelkx_set_threads(4) == 0, "zelkx_set_threads");
    static float whole[4096 * COLUMNS];
    for (int round = 0; round <= rank * 3; ++round) {
        check(zelkx_wr_slab(&unequal, start64, count64, block) == 0, "unequal companion slab write");
        check(zelk_wr_ds_slice(&unequal, start, count, block) == 0, "unequal core slab write");
        memset(back, 0, sizeof back);
        check(zelkx_rd_slab(&unequal, start64, count64, back) == 0 && memcmp(back, block, sizeof back) == 0,
              "unequal companion slab read");
        memset(back, 0, sizeof back);
        check(zelk_rd_ds_slice(&unequal, start, count, back) == 0 && memcmp(back, block, sizeof back) == 0,
              "unequal core slab read");
        check(size <= 4096 / ROWS && zelk_rd_ds(&unequal, whole) == 0 &&
                  memcmp(whole + rank * ROWS * COLUMNS, block, sizeof block) == 0,
              "unequal whole read");
    }
    /* Appends extend the dataset, which MPI-IO makes collective: the same
     * number on every rank, the same rows, after the unequal ones above. */
    int64_t append_rows[2] = {ROWS, COLUMNS};
    for (int round = 0; round < 3; ++round) check(zelkx_append(&appended, append_rows, block) == 0, "append");
    check(zelk_close(&unequal) == 0 && zelk_close(&appended) == 0, "unequal close");
    MPI_Barrier(MPI_COMM_WORLD);

    /* A failure on one rank is reported there; independent, so no one waits. */
    if (rank == size - 1) {
        int outside[2] = {ROWS * size, 0};
        H5Eset_auto2(H5E_DEFAULT, NULL, NULL);
        if (zelk_rd_ds_slice(&independent, outside, one, back) != 0) printf("rank %d: slab outside the extents refused\n", rank);
    }
    check(zelk_close(&by_rows) == 0 && zelk_close(&independent) == 0 && zelk_close(&collective) == 0, "close");
    check(zelk_close(&group) == 0 && zelk_close(&file) == 0, "file close");
    int total = 0;
    MPI_Allreduce(&failures, &total, 1, MPI_INT, MPI_SUM, MPI_COMM_WORLD);
    if (rank == 0) printf("parallel: %d ranks, %d failures\n", size, total);
    MPI_Finalize();
    return total != 0;
}
