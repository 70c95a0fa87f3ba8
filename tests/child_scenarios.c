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
 *   child_scenarios full-disk-groups-exit FILE   a failed file release, and
 *                                     main returns with 200 groups open
 *   child_scenarios exit-busy-KIND FILE    exit() from an error handler while
 *                                     a second thread reads, writes or appends
 *                                     (KIND read, write, append, engine-read,
 *                                     engine-write)
 *   child_scenarios fork-busy FILE    20 forks while 8 threads transfer and
 *                                     one appends: "children hung N, failed M"
 *   child_scenarios address-limit FILE    whole reads under address-space
 *                                     limits, without and with the engine
 *   child_scenarios append-flush-full FILE   a checkpoint after 5000 rows,
 *                                     then appends until the file size limit
 *   child_scenarios append-exit FILE  rows appended in blocks of 7, then main
 *                                     returns with the file and dataset open
 *   child_scenarios append-full-close FILE   a checkpoint, 40 rows appended
 *                                     with no room left for them, then the
 *                                     releases: "appends A, releases D F"
 *   child_scenarios switches FILE     appends, an open and a row-by-row read,
 *                                     printing the HDF5 calls that show what
 *                                     the ZELK_*_MB settings switched on or
 *                                     off, and the chunk cache of the open
 *   child_scenarios tall-slabs FILE   columns of blocks of 512 rows over
 *                                     chunks that span whole rows, through
 *                                     HDF5's cache: "decodes N"
 * Each ends itself with SIGALRM after 20 s: a deadlock shows as that signal. */
#ifndef _GNU_SOURCE
#define _GNU_SOURCE /* RTLD_NEXT */
#endif
#include <dlfcn.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>
#include <sys/resource.h>
#include <sys/wait.h>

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

/* A growing dataset of 5000 rows, then a checkpoint (zelkx_flush). */
static int rows_then_checkpoint(const char *path, zelk_id *file, zelk_id *ds) {
    int64_t dims[2] = {0, 256}, maxdims[2] = {ZELKX_UNLIMITED, 256}, chunk[2] = {64, 256};
    zelkx_layout layout = {chunk, 4, 1, 0, 0, NULL};
    if (zelk_openw(path, 1, file) || zelkx_mk_ds(file, "rows", H5T_STD_I32LE, 2, dims, maxdims, &layout, ds))
        return 2;
    for (int rows = 0; rows < 5000; rows += 100)
        if (append_rows(ds, rows, 100)) return 11;
    return zelkx_flush(file) ? 12 : 0;
}

static int append_and_flush(const char *path, int forever) {
    zelk_id file, ds;
    int rows = 5000, made = rows_then_checkpoint(path, &file, &ds);
    if (made) return made;
    printf("flushed %d\n", rows);
    fflush(stdout);
    if (!forever)
        for (;;) pause();
    for (;; rows += 100)
        if (append_rows(&ds, rows, 100)) return 13;
}

/* A checkpoint, then a full disk: appends until the file size limit stops
 * them, the releases fail, and the process ends normally. */
static int append_flush_full(const char *path) {
    zelk_id file, ds;
    int rows = 5000, made = rows_then_checkpoint(path, &file, &ds);
    if (made) return made;
    FILE *f = fopen(path, "rb");
    if (!f || fseek(f, 0, SEEK_END)) return 30;
    long size = ftell(f);
    fclose(f);
    struct rlimit limit = {(rlim_t)size + 65536, (rlim_t)size + 65536};
    signal(SIGXFSZ, SIG_IGN);
    if (setrlimit(RLIMIT_FSIZE, &limit)) return 5;
    H5Eset_auto2(H5E_DEFAULT, NULL, NULL);
    int appended = 0;
    while (appended < 100000 && append_rows(&ds, rows + appended, 100) == 0) appended += 100;
    int ds_released = zelk_close(&ds), file_released = zelk_close(&file);
    printf("checkpoint 5000, appended %d more, releases %d %d\n", appended > 0 ? 1 : 0, ds_released, file_released);
    return 0;
}

/* Rows that the chunk engine may still hold when main returns: the exit
 * hook writes them before the file is released. */
static int append_then_exit(const char *path) {
    static int block[7 * 256];
    zelk_id file, ds;
    int64_t dims[2] = {0, 256}, maxdims[2] = {ZELKX_UNLIMITED, 256}, chunk[2] = {64, 256}, count[2] = {7, 256};
    zelkx_layout layout = {chunk, 4, 1, 0, 0, NULL};
    if (zelk_openw(path, 1, &file) || zelkx_mk_ds(&file, "rows", H5T_STD_I32LE, 2, dims, maxdims, &layout, &ds))
        return 2;
    for (int first = 0; first < 1001; first += 7) {
        for (int i = 0; i < 7 * 256; ++i) block[i] = first * 256 + i;
        if (zelkx_append(&ds, count, block)) return 18;
    }
    printf("appended 1001\n");
    return 0; /* nothing closed */
}

/* Rows appended after a checkpoint into a file that cannot grow: the
 * appends succeed (the rows wait in a chunk cache or buffer) and the
 * release that writes them fails. */
static int append_full_close(const char *path) {
    zelk_id file, ds;
    int made = rows_then_checkpoint(path, &file, &ds);
    if (made) return made;
    FILE *f = fopen(path, "rb");
    if (!f || fseek(f, 0, SEEK_END)) return 30;
    long size = ftell(f);
    fclose(f);
    struct rlimit limit = {(rlim_t)size, (rlim_t)size};
    signal(SIGXFSZ, SIG_IGN);
    if (setrlimit(RLIMIT_FSIZE, &limit)) return 5;
    H5Eset_auto2(H5E_DEFAULT, NULL, NULL);
    int failed = 0;
    for (int rows = 5000; rows < 5040; rows += 4) failed += append_rows(&ds, rows, 4);
    int ds_released = zelk_close(&ds), file_released = zelk_close(&file);
    printf("appends failed %d, releases %d %d\n", failed, ds_released, file_released);
    return 0;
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

/* A full disk: the file's release fails, and main returns with 200 group
 * handles of that file still open. */
static int full_disk_groups_exit(const char *path) {
    zelk_id file, ds, groups[200];
    int filled = fill_disk(path, &file, &ds);
    if (filled) return filled;
    for (int i = 0; i < 200; ++i)
        if (zelk_set_grp(&file, "/", &groups[i])) return 9;
    zelk_close(&ds);
    if (zelk_close(&file) == 0) return 18; /* the disk is full: the release must fail */
    return 0;
}

/* A second thread transfers without end while the main thread's error
 * handler calls exit() inside a companion call. */
enum busy_kind { busy_read, busy_write, busy_append };
static zelk_id busy_ds;
static enum busy_kind busy;
static volatile int busy_started;

static void *keep_transferring(void *unused) {
    (void)unused;
    static int block[64 * 1024];
    for (long i = 0;; ++i) {
        int status = 0;
        if (busy == busy_read)
            status = zelk_rd_ds(&busy_ds, block);
        else if (busy == busy_write)
            status = zelk_wr_ds(&busy_ds, block);
        else {
            int64_t count[1] = {4096};
            status = zelkx_append(&busy_ds, count, block);
        }
        if (status) _exit(19);
        busy_started = 1;
    }
    return NULL;
}

static int exit_while_busy(const char *path, enum busy_kind kind, int threads) {
    zelk_id file;
    int64_t dims[1] = {64 * 1024}, maxdims[1] = {ZELKX_UNLIMITED}, chunk[1] = {4096};
    zelkx_layout layout = {chunk, 4, 1, 0, 0, NULL};
    busy = kind;
    if (kind == busy_append) dims[0] = 0;
    if (zelkx_set_threads(threads) || zelk_openw(path, 1, &file) ||
        zelkx_mk_ds(&file, "x", H5T_STD_I32LE, 1, dims, maxdims, &layout, &busy_ds))
        return 2;
    pthread_t thread;
    if (pthread_create(&thread, NULL, keep_transferring, NULL)) return 20;
    while (!busy_started) usleep(1000);
    H5Eset_auto2(H5E_DEFAULT, exit_now, NULL);
    zelk_id missing;
    zelkx_openw_swmr("/nonexistent/directory/c.h5", &missing);
    return 21; /* the handler did not run */
}

/* fork() while eight threads transfer through both libraries: each child
 * reads a file of its own and ends; none may hang on a lock. */
static volatile int forking_done;
static zelk_id fork_ds[8];

static void *transfer_until_done(void *argument) {
    zelk_id *ds = argument;
    static int blocks[8][64 * 1024];
    int *block = blocks[ds - fork_ds];
    int64_t start[1] = {0}, count[1] = {64 * 1024};
    for (long i = 0; !forking_done; ++i)
        if ((i % 2 ? zelk_rd_ds(ds, block) : zelkx_rd_slab(ds, start, count, block))) _exit(22);
    return NULL;
}

/* Rows appended one at a time, held by the chunk engine between forks. */
static zelk_id fork_rows;
static void *append_until_done(void *argument) {
    static int row[256];
    (void)argument;
    int64_t count[2] = {1, 256};
    for (int r = 0; !forking_done; ++r) {
        for (int c = 0; c < 256; ++c) row[c] = r * 256 + c;
        if (zelkx_append(&fork_rows, count, row)) _exit(27);
    }
    return NULL;
}

static int fork_while_busy(const char *path) {
    zelk_id file, ds;
    int64_t dims[1] = {64 * 1024}, chunk[1] = {4096};
    zelkx_layout layout = {chunk, 4, 1, 0, 0, NULL};
    static int block[64 * 1024], back[64 * 1024];
    for (int i = 0; i < 64 * 1024; ++i) block[i] = i;
    char child_path[4096];
    snprintf(child_path, sizeof child_path, "%s.child", path);
    zelk_id child_file, child_ds;
    if (zelk_openw(child_path, 1, &child_file) || zelkx_mk_ds(&child_file, "x", H5T_STD_I32LE, 1, dims, NULL, &layout, &child_ds) ||
        zelk_wr_ds(&child_ds, block) || zelk_close(&child_ds) || zelk_close(&child_file))
        return 2;
    if (zelkx_set_threads(4) || zelk_openw(path, 1, &file) ||
        zelkx_mk_ds(&file, "x", H5T_STD_I32LE, 1, dims, NULL, &layout, &ds) || zelk_wr_ds(&ds, block))
        return 2;
    int64_t row_dims[2] = {0, 256}, row_max[2] = {ZELKX_UNLIMITED, 256}, row_chunk[2] = {64, 256};
    zelkx_layout row_layout = {row_chunk, 4, 1, 0, 0, NULL};
    if (zelkx_mk_ds(&file, "rows", H5T_STD_I32LE, 2, row_dims, row_max, &row_layout, &fork_rows)) return 2;
    pthread_t threads[9];
    for (int i = 0; i < 8; ++i) {
        if (zelk_set_ds(&file, "x", &fork_ds[i])) return 23;
        if (pthread_create(&threads[i], NULL, transfer_until_done, &fork_ds[i])) return 20;
    }
    if (pthread_create(&threads[8], NULL, append_until_done, NULL)) return 20;
    int hung = 0, failed = 0;
    for (int round = 0; round < 20; ++round) {
        usleep(2000);
        pid_t child = fork();
        if (child < 0) return 24;
        if (child == 0) {
            alarm(10);
            zelk_id f, d;
            int bad = zelk_openr(child_path, 0, &f) || zelk_set_ds(&f, "x", &d) || zelk_rd_ds(&d, back) ||
                      memcmp(back, block, sizeof back) != 0 || zelk_close(&d) || zelk_close(&f);
            _exit(bad);
        }
        int status = 0;
        if (waitpid(child, &status, 0) != child) return 25;
        if (WIFSIGNALED(status)) ++hung;
        else if (WEXITSTATUS(status) != 0) ++failed;
    }
    forking_done = 1;
    for (int i = 0; i < 9; ++i) pthread_join(threads[i], NULL);
    printf("children hung %d, failed %d\n", hung, failed);
    for (int i = 0; i < 8; ++i) zelk_close(&fork_ds[i]);
    if (zelk_close(&fork_rows)) return 26;
    return zelk_close(&ds) || zelk_close(&file) ? 26 : 0;
}

/* Under an address-space limit (RLIMIT_AS) at several margins above what
 * the process uses: a whole read of 16 chunks of 8 MiB with the engine off
 * and with 15 threads, each in a child of its own.  Prints one line a
 * margin: "MARGIN MiB: alone R1, engine R2". */
static long address_space_in_use(void) {
    FILE *f = fopen("/proc/self/statm", "r");
    long pages = 0;
    if (!f) return -1;
    if (fscanf(f, "%ld", &pages) != 1) pages = -1;
    fclose(f);
    return pages < 0 ? -1 : pages * sysconf(_SC_PAGESIZE);
}

static int read_under_limit(const char *path, float *buffer, long limit, int threads) {
    pid_t child = fork();
    if (child < 0) return -1;
    if (child == 0) {
        struct rlimit as = {(rlim_t)limit, (rlim_t)limit};
        if (setrlimit(RLIMIT_AS, &as)) _exit(5);
        H5Eset_auto2(H5E_DEFAULT, NULL, NULL);
        zelk_id file, ds;
        if (zelkx_set_threads(threads) || zelk_openr(path, 0, &file) || zelk_set_ds(&file, "rows", &ds)) _exit(2);
        int rc = zelk_rd_ds(&ds, buffer);
        for (int i = 0; rc == 0 && i < 16; ++i)
            if (buffer[(size_t)i * 2097152 + 12345] != (float)i) rc = 3;
        _exit(rc);
    }
    int status = 0;
    if (waitpid(child, &status, 0) != child) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
}

static int address_limit(const char *path) {
    enum { columns = 2097152 };  /* 8 MiB of float32 a row, a chunk a row */
    static float row[columns];
    float *buffer = malloc(sizeof(float) * columns * 16);
    zelk_id file, ds;
    int64_t dims[2] = {16, columns}, chunk[2] = {1, columns};
    zelkx_layout layout = {chunk, 1, 0, 0, 0, NULL};
    if (!buffer || zelkx_set_threads(1) || zelk_openw(path, 1, &file) ||
        zelkx_mk_ds(&file, "rows", H5T_IEEE_F32LE, 2, dims, NULL, &layout, &ds))
        return 2;
    for (int r = 0; r < 16; ++r) {
        for (int c = 0; c < columns; ++c) row[c] = (float)r;
        int64_t start[2] = {r, 0}, count[2] = {1, columns};
        if (zelkx_wr_slab(&ds, start, count, row)) return 27;
    }
    if (zelk_close(&ds) || zelk_close(&file)) return 28;
    memset(buffer, 0, sizeof(float) * columns * 16);  /* touched: counted before the limit */
    long used = address_space_in_use();
    if (used < 0) return 29;
    static const int margins[] = {16, 24, 32, 48, 64, 96, 128, 192, 256, 384, 512};
    for (size_t i = 0; i < sizeof margins / sizeof margins[0]; ++i) {
        long limit = used + (long)margins[i] * 1048576;
        int alone = read_under_limit(path, buffer, limit, 1), engine = read_under_limit(path, buffer, limit, 15);
        printf("%d MiB: alone %d, engine %d\n", margins[i], alone, engine);
    }
    free(buffer);
    return 0;
}

/* Counted HDF5 calls (the program's definitions come before HDF5's, which
 * they call). */
static int reads, writes, chunk_writes, cache_settings;
#define FORWARD(function, ...)                                        \
    static __typeof__(function) *real;                                \
    if (!real) real = (__typeof__(function) *)dlsym(RTLD_NEXT, #function); \
    return real(__VA_ARGS__)
herr_t H5Dread(hid_t ds, hid_t memory_type, hid_t memory_space, hid_t file_space, hid_t dxpl, void *data) {
    ++reads;
    FORWARD(H5Dread, ds, memory_type, memory_space, file_space, dxpl, data);
}
herr_t H5Dwrite(hid_t ds, hid_t memory_type, hid_t memory_space, hid_t file_space, hid_t dxpl, const void *data) {
    ++writes;
    FORWARD(H5Dwrite, ds, memory_type, memory_space, file_space, dxpl, data);
}
herr_t H5Dwrite_chunk(hid_t ds, hid_t dxpl, uint32_t filters, const hsize_t *offset, size_t size, const void *data) {
    ++chunk_writes;
    FORWARD(H5Dwrite_chunk, ds, dxpl, filters, offset, size, data);
}
herr_t H5Pset_chunk_cache(hid_t dapl, size_t slots, size_t bytes, double w0) {
    ++cache_settings;
    FORWARD(H5Pset_chunk_cache, dapl, slots, bytes, w0);
}

/* 32 appends of 8 rows into 64-row gzip chunks (the write buffer's), then a
 * 256 x 8192 float dataset in 128 x 128 gzip chunks opened (its chunk
 * cache: a row of chunks is 4 MiB) and read row by row (the kept chunks'). */
static int switches(const char *path) {
    static float grid[256 * 8192], row[8192], block[8 * 512];
    for (int i = 0; i < 256 * 8192; ++i) grid[i] = (float)(i % 9973);
    for (int i = 0; i < 8 * 512; ++i) block[i] = (float)i;
    zelk_id file, ds;
    int64_t dims[2] = {256, 8192}, chunk[2] = {128, 128};
    int64_t rows[2] = {0, 512}, rows_max[2] = {ZELKX_UNLIMITED, 512}, rows_chunk[2] = {64, 512}, block_count[2] = {8, 512};
    zelkx_layout layout = {chunk, 4, 1, 0, 0, NULL}, rows_layout = {rows_chunk, 4, 1, 0, 0, NULL};
    if (zelk_openw(path, 1, &file) || zelkx_mk_ds(&file, "grid", H5T_NATIVE_FLOAT, 2, dims, NULL, &layout, &ds) ||
        zelk_wr_ds(&ds, grid) || zelk_close(&ds))
        return 2;
    if (zelkx_mk_ds(&file, "rows", H5T_NATIVE_FLOAT, 2, rows, rows_max, &rows_layout, &ds)) return 3;
    writes = chunk_writes = 0;
    for (int i = 0; i < 32; ++i)
        if (zelkx_append(&ds, block_count, block)) return 4;
    if (zelk_close(&ds) || zelk_close(&file)) return 5;
    int appended_writes = writes, appended_chunks = chunk_writes;

    if (zelk_openr(path, 0, &file)) return 6;
    cache_settings = 0;
    if (zelk_set_ds(&file, "grid", &ds)) return 7;
    size_t slots = 0, bytes = 0;
    double w0 = 0;
    hid_t access = H5Dget_access_plist(ds.ds_id);
    if (access < 0 || H5Pget_chunk_cache(access, &slots, &bytes, &w0) < 0 || H5Pclose(access) < 0) return 8;
    reads = 0;
    for (int r = 0; r < 256; ++r) {
        int start[2] = {r, 0}, count[2] = {1, 8192};
        if (zelk_rd_ds_slice(&ds, start, count, row)) return 9;
        if (memcmp(row, grid + (size_t)r * 8192, sizeof row) != 0) return 10;
    }
    if (zelk_close(&ds) || zelk_close(&file)) return 11;
    printf("appends: H5Dwrite %d, H5Dwrite_chunk %d; open: H5Pset_chunk_cache %d, cache %zu bytes; rows: H5Dread %d\n",
           appended_writes, appended_chunks, cache_settings, bytes, reads);
    return 0;
}

/* A filter that passes the bytes through and counts its decodes (the engine
 * declines it: its chunks go through HDF5's cache). */
static int decodes;
static size_t count_decodes(unsigned flags, size_t n_values, const unsigned values[], size_t bytes,
                            size_t *buffer_size, void **buffer) {
    (void)n_values, (void)values, (void)buffer_size, (void)buffer;
    if (flags & H5Z_FLAG_REVERSE) ++decodes;
    return bytes;
}

/* 2048 x 1024 floats in chunks of 16 whole rows: the band a column crosses
 * is all 128 chunks (8 MiB), a block of 512 rows 32 of them (2 MiB). */
static int tall_slabs(const char *path) {
    static const H5Z_class2_t counting = {H5Z_CLASS_T_VERS, 300, 1, 1, "counting", NULL, NULL, count_decodes};
    static float grid[2048 * 1024], column[512];
    for (int i = 0; i < 2048 * 1024; ++i) grid[i] = (float)i;
    if (H5Zregister(&counting) < 0) return 2;
    hid_t f = H5Fcreate(path, H5F_ACC_TRUNC, H5P_DEFAULT, H5P_DEFAULT), dcpl = H5Pcreate(H5P_DATASET_CREATE);
    hsize_t dims[2] = {2048, 1024}, chunk[2] = {16, 1024};
    hid_t space = H5Screate_simple(2, dims, NULL);
    if (f < 0 || H5Pset_chunk(dcpl, 2, chunk) < 0 || H5Pset_filter(dcpl, 300, H5Z_FLAG_MANDATORY, 0, NULL) < 0) return 3;
    hid_t d = H5Dcreate2(f, "grid", H5T_NATIVE_FLOAT, space, H5P_DEFAULT, dcpl, H5P_DEFAULT);
    if (d < 0 || H5Dwrite(d, H5T_NATIVE_FLOAT, H5S_ALL, H5S_ALL, H5P_DEFAULT, grid) < 0) return 4;
    if (H5Dclose(d) < 0 || H5Sclose(space) < 0 || H5Pclose(dcpl) < 0 || H5Fclose(f) < 0) return 5;
    zelk_id file, ds;
    if (zelk_openr(path, 0, &file) || zelk_set_ds(&file, "grid", &ds)) return 6;
    decodes = 0;
    for (int r = 0; r < 2048; r += 512)
        for (int c = 0; c < 64; ++c) {
            int start[2] = {r, c}, count[2] = {512, 1};
            if (zelk_rd_ds_slice(&ds, start, count, column)) return 7;
            if (column[511] != grid[(size_t)(r + 511) * 1024 + c]) return 8;
        }
    if (zelk_close(&ds) || zelk_close(&file)) return 9;
    printf("decodes %d\n", decodes);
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
    if (strcmp(argv[1], "full-disk-groups-exit") == 0) return full_disk_groups_exit(argv[2]);
    if (strcmp(argv[1], "exit-busy-read") == 0) return exit_while_busy(argv[2], busy_read, 1);
    if (strcmp(argv[1], "exit-busy-write") == 0) return exit_while_busy(argv[2], busy_write, 1);
    if (strcmp(argv[1], "exit-busy-append") == 0) return exit_while_busy(argv[2], busy_append, 1);
    if (strcmp(argv[1], "exit-busy-engine-read") == 0) return exit_while_busy(argv[2], busy_read, 4);
    if (strcmp(argv[1], "exit-busy-engine-write") == 0) return exit_while_busy(argv[2], busy_write, 4);
    if (strcmp(argv[1], "fork-busy") == 0) return fork_while_busy(argv[2]);
    if (strcmp(argv[1], "address-limit") == 0) return address_limit(argv[2]);
    if (strcmp(argv[1], "append-flush-full") == 0) return append_flush_full(argv[2]);
    if (strcmp(argv[1], "append-exit") == 0) return append_then_exit(argv[2]);
    if (strcmp(argv[1], "append-full-close") == 0) return append_full_close(argv[2]);
    if (strcmp(argv[1], "switches") == 0) return switches(argv[2]);
    if (strcmp(argv[1], "tall-slabs") == 0) return tall_slabs(argv[2]);
    return 64;
}
