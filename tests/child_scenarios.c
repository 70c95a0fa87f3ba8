/* Scenarios that end a process: each runs as a child of the test program,
 * which checks how it ended and what it left in the file.
 *   child_scenarios exit-open FILE    files left open when main returns
 *   child_scenarios full-disk FILE    slabs written until the file size limit
 *   child_scenarios full-disk-exit FILE   the same, and main returns with a
 *                                     group, a dataset and an attribute open
 *   child_scenarios kill-after-close FILE   SIGKILL with a dataset still open
 *   child_scenarios reenter FILE      an HDF5 error handler that calls the
 *                                     library during one of its calls
 *   child_scenarios exit-in-handler FILE    an error handler that calls exit()
 *   child_scenarios append-flush FILE rows appended and flushed, "flushed N"
 *                                     printed, then it waits to be killed
 *   child_scenarios append-forever FILE    the same, then appends unflushed
 *                                     rows until it is killed
 *   child_scenarios swmr-writer FILE  an SWMR writer: "started", then 40
 *                                     appends of 100 rows, each "appended N"
 *   child_scenarios swmr-forever FILE the same, appending until it is killed
 * Each ends itself with SIGALRM after 20 s: a deadlock shows as that signal. */
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>
#include <sys/resource.h>

#include "zelk.h"
#include "zelkx.h"

static int values[64];

static int exit_open(const char *path) {
    zelk_id a, b, r[3], ds;
    int dims[1] = {64};
    for (int i = 0; i < 64; ++i) values[i] = 3 * i;
    if (zelk_openw(path, 1, &a) || zelk_mk_ds(&a, "x", H5T_NATIVE_INT, 1, dims, &ds) || zelk_wr_ds(&ds, values))
        return 2;
    H5Eset_auto2(H5E_DEFAULT, NULL, NULL);
    if (zelk_openw("/nonexistent/directory/b.h5", 1, &b) == 0) return 3;
    for (int i = 0; i < 3; ++i)
        if (zelk_openr(path, 0, &r[i])) return 4;
    return 0; /* nothing closed */
}

/* Writes slabs into a new file until the file size limit stops them. */
static int fill_disk(const char *path, zelk_id *file, zelk_id *ds) {
    struct rlimit limit = {1 << 20, 1 << 20};
    signal(SIGXFSZ, SIG_IGN); /* write() then fails with EFBIG, as on a full disk */
    int dims[2] = {4096, 1024}, start[2] = {0, 0}, count[2] = {16, 1024};
    static float rows[16 * 1024];
    if (zelk_openw(path, 1, file) || zelk_mk_ds(file, "data", H5T_NATIVE_FLOAT, 2, dims, ds)) return 2;
    if (setrlimit(RLIMIT_FSIZE, &limit)) return 5;
    H5Eset_auto2(H5E_DEFAULT, NULL, NULL);
    int failed = 0;
    for (start[0] = 0; start[0] < dims[0] && !failed; start[0] += 16) failed = zelk_wr_ds_slice(ds, start, count, rows);
    return failed ? 0 : 8;
}

static int full_disk(const char *path) {
    zelk_id file, ds;
    int filled = fill_disk(path, &file, &ds);
    if (filled) return filled;
    int ds_closed = zelk_close(&ds), file_closed = zelk_close(&file);
    long files = (long)H5Fget_obj_count(H5F_OBJ_ALL, H5F_OBJ_FILE);
    printf("dataset release %d, file release %d, file identifiers left %ld, others %ld, ", ds_closed, file_closed,
           files, (long)H5Fget_obj_count(H5F_OBJ_ALL, H5F_OBJ_ALL) - files);
    printf("second file release %d\n", zelk_close(&file));
    return 0;
}

static int full_disk_exit(const char *path) {
    zelk_id file, ds, group;
    int filled = fill_disk(path, &file, &ds);
    if (filled) return filled;
    if (zelk_set_grp(&file, "/", &group)) return 9;
    hid_t attr = H5Acreate2(ds.ds_id, "note", H5T_NATIVE_INT, H5Screate(H5S_SCALAR), H5P_DEFAULT, H5P_DEFAULT);
    if (attr < 0) return 10;
    return 0; /* nothing closed */
}

static int kill_after_close(const char *path) {
    zelk_id file, ds;
    int dims[1] = {64};
    for (int i = 0; i < 64; ++i) values[i] = 7 * i + 1;
    if (zelk_openw(path, 1, &file) || zelk_mk_ds(&file, "kept", H5T_NATIVE_INT, 1, dims, &ds) ||
        zelk_wr_ds(&ds, values))
        return 2;
    if (zelk_close(&file)) return 6; /* the dataset handle stays open */
    fflush(stdout);
    raise(SIGKILL);
    return 7;
}

/* An error handler that lists the file's root group and closes a dataset
 * handle, from inside the failing call. */
static zelk_id reentry_file, reentry_ds;
static int reentries;

static herr_t list_and_close(hid_t stack, void *client_data) {
    (void)stack;
    (void)client_data;
    int n = 0;
    char **names;
    int *types;
    if (zelk_grp_contents(&reentry_file, &n, &names, &types) == 0) printf("handler: %d members, first %s\n", n, names[0]);
    if (reentries++ == 0) printf("handler: dataset release %d\n", zelk_close(&reentry_ds));
    return 0;
}

static int make_small_file(const char *path, zelk_id *file) {
    zelk_id ds;
    int dims[1] = {64};
    for (int i = 0; i < 64; ++i) values[i] = i;
    if (zelk_openw(path, 1, file) || zelk_mk_ds(file, "x", H5T_NATIVE_INT, 1, dims, &ds) || zelk_wr_ds(&ds, values))
        return 2;
    return zelk_close(&ds) ? 2 : 0;
}

static int reenter(const char *path) {
    zelk_id missing;
    if (make_small_file(path, &reentry_file) || zelk_set_ds(&reentry_file, "x", &reentry_ds)) return 2;
    H5Eset_auto2(H5E_DEFAULT, list_and_close, NULL);
    printf("missing dataset: %d\n", zelk_set_ds(&reentry_file, "missing", &missing));
    printf("file release: %d\n", zelk_close(&reentry_file));
    return 0;
}

static herr_t exit_now(hid_t stack, void *client_data) {
    (void)stack;
    (void)client_data;
    fflush(stdout);
    exit(3);
}

static int exit_in_handler(const char *path) {
    zelk_id file, missing;
    if (make_small_file(path, &file)) return 2;
    H5Eset_auto2(H5E_DEFAULT, exit_now, NULL);
    zelk_set_ds(&file, "missing", &missing);
    return 4; /* not reached */
}

/* Rows of 256 ints, row r holding r * 256 + column. */
static int append_rows(zelk_id *ds, int first, int rows) {
    static int block[100 * 256];
    int64_t count[2] = {rows, 256};
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < 256; ++c) block[r * 256 + c] = (first + r) * 256 + c;
    return zelkx_append(ds, count, block);
}

static int append_and_flush(const char *path, int forever) {
    zelk_id file, ds;
    int64_t dims[2] = {0, 256}, maxdims[2] = {ZELKX_UNLIMITED, 256}, chunk[2] = {64, 256};
    zelkx_layout layout = {chunk, 4, 1, 0, 0, NULL};
    if (zelk_openw(path, 1, &file) || zelkx_mk_ds(&file, "rows", H5T_STD_I32LE, 2, dims, maxdims, &layout, &ds))
        return 2;
    int rows = 0;
    for (int i = 0; i < 50; ++i, rows += 100)
        if (append_rows(&ds, rows, 100)) return 11;
    if (zelkx_flush(&file)) return 12;
    printf("flushed %d\n", rows);
    fflush(stdout);
    if (!forever)
        for (;;) pause();
    for (;; rows += 100)
        if (append_rows(&ds, rows, 100)) return 13;
}

static int swmr_writer(const char *path, int forever) {
    zelk_id file, ds;
    int64_t dims[2] = {0, 256}, maxdims[2] = {ZELKX_UNLIMITED, 256}, chunk[2] = {64, 256};
    zelkx_layout layout = {chunk, 4, 1, 0, 0, NULL};
    if (zelkx_openw_swmr(path, &file) || zelkx_mk_ds(&file, "rows", H5T_STD_I32LE, 2, dims, maxdims, &layout, &ds))
        return 2;
    if (zelkx_start_swmr(&file)) return 14;
    printf("started\n");
    fflush(stdout);
    for (int rows = 0; forever || rows < 4000; rows += 100) {
        if (append_rows(&ds, rows, 100)) return 15;
        printf("appended %d\n", rows + 100);
        fflush(stdout);
        usleep(2000);
    }
    return zelk_close(&ds) || zelk_close(&file) ? 16 : 0;
}

/* Writes and reads a compressed dataset through the chunk engine's workers,
 * then returns from main with the file and the dataset still open: the
 * workers must be gone before the exit hook and HDF5's clean-up run. */
static int engine_then_exit(const char *path) {
    static int block[640 * 256], back[640 * 256];
    zelk_id file, ds;
    int64_t dims[1] = {640 * 256}, chunk[1] = {16384};
    zelkx_layout layout = {chunk, 4, 1, 0, 0, NULL};
    for (int i = 0; i < 640 * 256; ++i) block[i] = i;
    if (zelkx_set_threads(4) || zelk_openw(path, 1, &file) ||
        zelkx_mk_ds(&file, "x", H5T_STD_I32LE, 1, dims, NULL, &layout, &ds))
        return 2;
    if (zelk_wr_ds(&ds, block) || zelk_rd_ds(&ds, back) || memcmp(block, back, sizeof block) != 0) return 17;
    printf("read back\n");
    return 0;
}

int main(int argc, char **argv) {
    if (argc != 3) return 64;
    alarm(20);
    if (strcmp(argv[1], "exit-open") == 0) return exit_open(argv[2]);
    if (strcmp(argv[1], "full-disk") == 0) return full_disk(argv[2]);
    if (strcmp(argv[1], "full-disk-exit") == 0) return full_disk_exit(argv[2]);
    if (strcmp(argv[1], "kill-after-close") == 0) return kill_after_close(argv[2]);
    if (strcmp(argv[1], "reenter") == 0) return reenter(argv[2]);
    if (strcmp(argv[1], "append-flush") == 0) return append_and_flush(argv[2], 0);
    if (strcmp(argv[1], "append-forever") == 0) return append_and_flush(argv[2], 1);
    if (strcmp(argv[1], "swmr-writer") == 0) return swmr_writer(argv[2], 0);
    if (strcmp(argv[1], "swmr-forever") == 0) return swmr_writer(argv[2], 1);
    if (strcmp(argv[1], "exit-in-handler") == 0) return exit_in_handler(argv[2]);
    if (strcmp(argv[1], "engine-exit") == 0) return engine_then_exit(argv[2]);
    return 64;
}
