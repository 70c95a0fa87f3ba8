/* A program built against an installed libzelk: writes and reads back one
 * dataset; given a second file, also reads its lzf-compressed dataset "lzf"
 * (the filter comes from the plugins installed with the library) and prints
 * HDF5's plugin search path. */
#include <stdio.h>

#include "zelk.h"

static int read_compressed(const char *path) {
    zelk_id file;
    double values[100], sum = 0;
    if (zelk_openr(path, 0, &file)) return 1;
    int failed = zelk_grab_ds(&file, "lzf", values);
    failed |= zelk_close(&file);
    for (int i = 0; i < 100; ++i) sum += values[i];
    printf("consumer read lzf sum %g\n", sum);
    unsigned n = 0;
    H5PLsize(&n);
    for (unsigned i = 0; i < n; ++i) {
        char directory[4096];
        if (H5PLget(i, directory, sizeof directory) > 0) printf("plugin path: %s\n", directory);
    }
    return failed;
}

int main(int argc, char **argv) {
    if (argc != 2 && argc != 3) return 2;
    zelk_id file, ds;
    int dims[1] = {4}, start[1] = {1}, count[1] = {2};
    float values[4] = {1.5f, 2.5f, 3.5f, 4.5f}, back[2] = {0, 0};
    if (zelk_openw(argv[1], 1, &file) || zelk_mk_ds(&file, "x", H5T_NATIVE_FLOAT, 1, dims, &ds)) return 1;
    /* HDF5's own datatypes: the program links libhdf5 itself. */
    int flags[2] = {7, 9};
    int one[1] = {2};
    if (zelk_wr_attr(&ds, "flags", H5T_NATIVE_INT, 1, one, flags)) return 1;
    int failed = zelk_wr_ds(&ds, values) || zelk_rd_ds_slice(&ds, start, count, back);
    failed |= zelk_close(&ds) | zelk_close(&file);
    printf("consumer read %g %g\n", back[0], back[1]);
    if (argc == 3) failed |= read_compressed(argv[2]);
    return failed || back[0] != 2.5f || back[1] != 3.5f;
}
