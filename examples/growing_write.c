/* The companion library: a compressed dataset that grows row by row, as a
 * processing program writes its output, then read back through the core
 * functions.  Usage: growing_write FILE */
#include <stdio.h>

#include "zelkx.h"

enum { COLUMNS = 1000, ROWS = 500 };

int main(int argc, char **argv) {
    if (argc != 2) return 2;
    zelk_id file, group, ds;
    int64_t dims[2] = {0, COLUMNS}, maxdims[2] = {ZELKX_UNLIMITED, COLUMNS}, row_count[2] = {1, COLUMNS};
    zelkx_layout layout = {NULL, 4, 1, 0, 0, NULL}; /* automatic chunks, shuffle and deflate level 4 */
    static float row[COLUMNS];
    if (zelk_openw(argv[1], 1, &file) || zelkx_mk_grp_path(&file, "products/level2", &group)) return 1;
    if (zelkx_mk_ds(&group, "radiance", H5T_IEEE_F32LE, 2, dims, maxdims, &layout, &ds)) return 1;
    for (int r = 0; r < ROWS; ++r) {
        for (int c = 0; c < COLUMNS; ++c) row[c] = (float)(r * 0.5 + c * 0.001);
        if (zelkx_append(&ds, row_count, row)) return 1;
    }
    if (zelkx_wr_attr_text(&ds, "units", "W m-2 sr-1 \xc2\xb5m-1", 1) || zelkx_wr_attr_text(&ds, "comment", "", 0)) return 1;

    int n = 0, type_class, rank;
    char **names;
    int64_t extent[ZELK_MAX_RANK], maximum[ZELK_MAX_RANK];
    hid_t native;
    if (zelkx_attr_names(&ds, &n, &names) || zelkx_info(&ds, NULL, &type_class, &native, &rank, extent, maximum)) return 1;
    H5Tclose(native);
    printf("radiance: %lld x %lld, first dimension %s, attributes:", (long long)extent[0], (long long)extent[1],
           maximum[0] == ZELKX_UNLIMITED ? "unlimited" : "fixed");
    for (int i = 0; i < n; ++i) printf(" %s", names[i]);
    printf("\n");
    zelkx_free_strings(n, names, 1);

    int start[2] = {ROWS - 1, 0}, count[2] = {1, COLUMNS};
    if (zelk_rd_ds_slice(&ds, start, count, row)) return 1;
    printf("last row: %g ... %g\n", row[0], row[COLUMNS - 1]);
    return zelk_close(&ds) | zelk_close(&group) | zelk_close(&file);
}
