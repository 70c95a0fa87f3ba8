/* A program built against an installed libzelk: writes and reads back one dataset. */
#include <stdio.h>

#include "zelk.h"

int main(int argc, char **argv) {
    if (argc != 2) return 2;
    zelk_id file, ds;
    int dims[1] = {4}, start[1] = {1}, count[1] = {2};
    float values[4] = {1.5f, 2.5f, 3.5f, 4.5f}, back[2] = {0, 0};
    if (zelk_openw(argv[1], 1, &file) || zelk_mk_ds(&file, "x", H5T_NATIVE_FLOAT, 1, dims, &ds)) return 1;
    int failed = zelk_wr_ds(&ds, values) || zelk_rd_ds_slice(&ds, start, count, back);
    failed |= zelk_close(&ds) | zelk_close(&file);
    printf("consumer read %g %g\n", back[0], back[1]);
    return failed || back[0] != 2.5f || back[1] != 3.5f;
}
