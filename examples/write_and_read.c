/* Writes a small file through libzelk, reopens it read-only, walks to the
 * dataset and prints what it found.  Usage: write_and_read FILE */
#include <stdio.h>
#include <stdlib.h>

#include "zelk.h"

/* Writes a 3 x 4 float dataset inside two nested groups, closes everything, then reopens the file
   read-only and prints its contents. Library calls return 0 on success, so both halves gather
   results in an int where nonzero means failure, and main starts reading only after the writing
   half returned 0. */
static int write_sample(const char *path) {
    zelk_id file, group, inner, ds;
    int dims[2] = {3, 4};
    float values[12];
    for (int i = 0; i < 12; ++i) values[i] = 0.5f * (float)i;

    if (zelk_openw(path, 1, &file)) return 1;
    /* Each step needs the handle the one before it filled in, so || stops at the first failure. */
    int failed = zelk_mk_grp(&file, "experiment", &group) || zelk_mk_grp(&group, "run1", &inner) ||
                 zelk_mk_ds(&inner, "temperature", H5T_IEEE_F32LE, 2, dims, &ds);
    if (!failed) {
        failed = zelk_wr_ds(&ds, values) || zelk_wr_attr_str(&ds, "units", 0, NULL, 0, "kelvin");
        failed |= zelk_close(&ds);
    }
    /* A plain | evaluates every operand, so one failed close does not skip the others as || would. */
    failed |= zelk_close(&inner) | zelk_close(&group) | zelk_close(&file);
    return failed;
}

static int read_sample(const char *path) {
    zelk_id file, group, ds;
    if (zelk_openr(path, 0, &file)) return 1;
    int n_obj;
    char **names;
    int *types;
    /* A listing that fails is only left out of the output; it does not make the program fail. */
    if (zelk_grp_contents(&file, &n_obj, &names, &types) == 0)
        for (int i = 0; i < n_obj; ++i) printf("/%s (type %d)\n", names[i], types[i]);
    int exists = 0;
    if (zelk_inq_path(&file, "experiment/run1/temperature", &exists) == 0)
        printf("experiment/run1/temperature %s\n", exists ? "exists" : "is missing");
    int failed = zelk_set_grp(&file, "/experiment/run1", &group);
    if (!failed) failed = zelk_set_ds(&group, "temperature", &ds);
    if (!failed) {
        int type_class, rank, dims[ZELK_MAX_RANK], size;
        hid_t native;
        failed = zelk_info(&ds, NULL, &type_class, &native, &rank, dims, &size);
        if (!failed) {
            printf("temperature: rank %d, %d x %d, class %d, %d bytes an element\n", rank, dims[0], dims[1],
                   type_class, size);
            /* The native datatype belongs to the caller, as a handle of HDF5 itself, and
               zelk_close on the dataset is not what releases it. */
            H5Tclose(native);
            float row[4];
            /* One whole row from row 1: elements 4 to 7 of what was written, printed as 2 2.5 3
               3.5. */
            int start[2] = {1, 0}, count[2] = {1, 4};
            failed = zelk_rd_ds_slice(&ds, start, count, row);
            if (!failed) printf("row 1: %g %g %g %g\n", row[0], row[1], row[2], row[3]);
        }
        char units[16];
        if (!failed && zelk_rd_attr(&ds, "units", units) == 0) printf("units: %s\n", units);
        /* Reached whether or not the reads above worked; |= keeps an earlier failure when the
           close succeeds. */
        failed |= zelk_close(&ds);
    }
    failed |= zelk_close(&group) | zelk_close(&file);
    return failed;
}

int main(int argc, char **argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: %s FILE\n", argv[0]);
        return 2;
    }
    if (write_sample(argv[1]) || read_sample(argv[1])) {
        fprintf(stderr, "write_and_read: failed\n");
        return 1;
    }
    return 0;
}
