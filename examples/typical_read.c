/* The typical read: open a file read-only, walk to a dataset, ask for its
 * shape and native datatype, and read it block by block.
 * Usage: typical_read FILE (a file written by typical_write) */
#include <stdio.h>
#include <stdlib.h>

#include "zelk.h"

int main(int argc, char **argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: %s FILE\n", argv[0]);
        return 2;
    }
    zelk_id file, run, grid;
    if (zelk_openr(argv[1], 0, &file)) {
        fprintf(stderr, "typical_read: %s is missing or not an HDF5 file\n", argv[1]);
        return 1;
    }
    int exists = 0, failed = zelk_inq_path(&file, "run1/grid", &exists);
    if (failed || !exists) {
        fprintf(stderr, "typical_read: no run1/grid in %s\n", argv[1]);
        zelk_close(&file);
        return 1;
    }
    failed = zelk_set_grp(&file, "run1", &run);
    if (!failed) {
        failed = zelk_set_ds(&run, "grid", &grid);
        if (!failed) {
            int type_class, rank, dims[ZELK_MAX_RANK], size;
            hid_t native;
            failed = zelk_info(&grid, NULL, &type_class, &native, &rank, dims, &size);
            if (!failed) {
                int is_float = type_class == H5T_FLOAT && H5Tget_size(native) == sizeof(float);
                H5Tclose(native); /* the native datatype is the caller's */
                printf("run1/grid: %d x %d, %s of %d bytes\n", dims[0], dims[1], is_float ? "float" : "other", size);
                float *row = malloc(sizeof *row * (size_t)dims[1]);
                for (int r = 0; row && is_float && !failed && r < dims[0]; ++r) {
                    int start[2] = {r, 0}, count[2] = {1, dims[1]};
                    failed = zelk_rd_ds_slice(&grid, start, count, row);
                    printf("  row %d:", r);
                    for (int c = 0; !failed && c < dims[1]; ++c) printf(" %g", row[c]);
                    printf("\n");
                }
                free(row);
            }
            char units[16];
            if (!failed && zelk_attr_exist(&grid, "units") == 0 && zelk_rd_attr(&grid, "units", units) == 0)
                printf("  units: %s\n", units);
            failed |= zelk_close(&grid); /* releases the slab state too */
        }
        failed |= zelk_close(&run);
    }
    failed |= zelk_close(&file);
    return failed ? 1 : 0;
}
