// Slab reads of one row and of 16 rows of a 2048 x 4096 float32 dataset,
// for counting instructions under callgrind (repeatable on a busy machine,
// unlike time):
//   zelk_rows, zelk_bands      zelk_rd_ds_slice on one handle
//   hdf5_same, hdf5_bands      hand-written HDF5 with the memory dataspace
//                              built as libzelk builds it (maximum extents,
//                              selected whole)
//   hdf5_default               hand-written HDF5 leaving the memory dataspace
//                              at its default selection
// Usage: bench_instructions DIR, under
//   valgrind --tool=callgrind --toggle-collect='*zelk_rows*' (or any other)
#include <string>
#include <vector>

#include "bench_common.h"
#include "zelk.h"

using namespace bench;

namespace {

constexpr int columns = 4096, rows = 2048;

void zelk_blocks(zelk_id *ds, float *buffer, int block) {
    for (int r = 0; r + block <= rows; r += block) {
        int start[2] = {r, 0}, count[2] = {block, columns};
        check(zelk_rd_ds_slice(ds, start, count, buffer) == 0, "zelk_rd_ds_slice");
    }
}

void hdf5_blocks(hid_t ds, float *buffer, int block, bool select_memory) {
    hsize_t count[2] = {static_cast<hsize_t>(block), columns}, origin[2] = {0, 0};
    hid_t file_space = H5Dget_space(ds), mem_space = H5Screate_simple(2, count, count);
    if (select_memory) H5Sselect_hyperslab(mem_space, H5S_SELECT_SET, origin, nullptr, count, nullptr);
    for (int r = 0; r + block <= rows; r += block) {
        hsize_t start[2] = {static_cast<hsize_t>(r), 0};
        H5Sselect_hyperslab(file_space, H5S_SELECT_SET, start, nullptr, count, nullptr);
        check(H5Dread(ds, H5T_NATIVE_FLOAT, mem_space, file_space, H5P_DEFAULT, buffer) >= 0, "H5Dread");
    }
    H5Sclose(mem_space);
    H5Sclose(file_space);
}

__attribute__((noinline)) void zelk_rows(zelk_id *ds, float *buffer) { zelk_blocks(ds, buffer, 1); }
__attribute__((noinline)) void hdf5_same(hid_t ds, float *buffer) { hdf5_blocks(ds, buffer, 1, true); }
__attribute__((noinline)) void hdf5_default(hid_t ds, float *buffer) { hdf5_blocks(ds, buffer, 1, false); }
__attribute__((noinline)) void zelk_bands(zelk_id *ds, float *buffer) { zelk_blocks(ds, buffer, 16); }
__attribute__((noinline)) void hdf5_bands(hid_t ds, float *buffer) { hdf5_blocks(ds, buffer, 16, true); }

}  // namespace

int main(int argc, char **argv) {
    if (argc != 2) return 2;
    std::string path = std::string(argv[1]) + "/bench-instructions.h5";
    zelk_id file, ds;
    int dims[2] = {rows, columns};
    check(zelk_openw(path.c_str(), 1, &file) == 0, "zelk_openw");
    check(zelk_mk_ds(&file, "data", H5T_IEEE_F32LE, 2, dims, &ds) == 0, "zelk_mk_ds");
    std::vector<float> all(static_cast<size_t>(rows) * columns, 1.0f), row(16 * columns);
    check(zelk_wr_ds(&ds, all.data()) == 0, "zelk_wr_ds");
    zelk_rows(&ds, row.data());
    hdf5_same(ds.ds_id, row.data());
    hdf5_default(ds.ds_id, row.data());
    zelk_id bands;  // a handle of its own: its slab state is for 16 rows
    check(zelk_set_ds(&file, "data", &bands) == 0, "zelk_set_ds");
    zelk_bands(&bands, row.data());
    hdf5_bands(ds.ds_id, row.data());
    check(zelk_close(&bands) == 0, "zelk_close");
    check(zelk_close(&ds) == 0 && zelk_close(&file) == 0, "zelk_close");
    remove(path.c_str());
    return 0;
}
