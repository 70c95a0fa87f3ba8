/* The typical write: create a file, groups and fixed-size datasets, write
 * one dataset whole and another block by block, and attach attributes.
 * Usage: typical_write FILE */
#include <stdio.h>

#include "zelk.h"

int main(int argc, char **argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: %s FILE\n", argv[0]);
        return 2;
    }
    zelk_id file, run, grid, series;
    if (zelk_openw(argv[1], 1, &file)) return 1; /* 1: replace an existing file */
    int failed = zelk_mk_grp(&file, "run1", &run);
    if (failed) goto close_file;

    /* A 4 x 6 grid of 32-bit floats, stored big-endian, written whole. */
    int dims[2] = {4, 6};
    float values[24];
    for (int i = 0; i < 24; ++i) values[i] = 0.25f * (float)i;
    failed = zelk_mk_ds(&run, "grid", H5T_IEEE_F32BE, 2, dims, &grid);
    if (failed) goto close_run;
    failed = zelk_wr_ds(&grid, values);
    failed |= zelk_wr_attr_str(&grid, "units", 0, NULL, 0, "kelvin");
    double scale = 0.5; /* values are given in the native form of the stored type */
    failed |= zelk_wr_attr(&grid, "scale", H5T_IEEE_F64LE, 0, NULL, &scale);
    failed |= zelk_close(&grid);

    /* 1000 integers written in blocks of 100: the handle keeps its slab state. */
    int length[1] = {1000};
    failed |= zelk_mk_ds(&run, "series", H5T_STD_I32LE, 1, length, &series);
    if (!failed) {
        for (int block = 0; block < 10 && !failed; ++block) {
            int chunk[100];
            for (int i = 0; i < 100; ++i) chunk[i] = block * 100 + i;
            int start[1] = {block * 100}, count[1] = {100};
            failed = zelk_wr_ds_slice(&series, start, count, chunk);
        }
        failed |= zelk_close(&series);
    }

    int three[1] = {3};
    short channels[3] = {1, 2, 4};
    failed |= zelk_wr_attr(&run, "channels", H5T_STD_I16LE, 1, three, channels);
    failed |= zelk_wr_attr_str(&run, "labels", 1, three, 3, "redgrnblu"); /* three strings of 3 bytes */
    failed |= zelk_wr_attr_str(&file, "title", 0, NULL, 0, "libzelk sample");
close_run:
    failed |= zelk_close(&run);
close_file:
    failed |= zelk_close(&file);
    if (failed) fprintf(stderr, "typical_write: failed\n");
    else printf("wrote %s\n", argv[1]);
    return failed ? 1 : 0;
}
