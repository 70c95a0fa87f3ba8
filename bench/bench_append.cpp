// Writing a growing, compressed dataset row by row: zelkx_append against
// hand-written HDF5 with the same chunking and filters (shuffle and deflate
// level 1, chunks of 32 rows x 8192 columns of float32, 1 MiB), extending
// the dataset and writing one row per call.  Side by side, rotating order;
// medians.
//
// Usage: bench_append DIR [MiB] [rounds]
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench_common.h"
#include "zelkx.h"

namespace {

using namespace bench;
constexpr hsize_t columns = 8192, chunk_rows = 32;

std::vector<float> make_row(hsize_t r) {
    std::vector<float> row(columns);
    for (hsize_t c = 0; c < columns; ++c) row[c] = static_cast<float>((r * 7 + c) % 1024) * 0.25f;
    return row;
}

double with_zelkx(const std::string &path, hsize_t rows, const std::vector<std::vector<float>> &data) {
    return seconds([&] {
        zelk_id file, ds;
        int64_t dims[2] = {0, static_cast<int64_t>(columns)}, maxdims[2] = {ZELKX_UNLIMITED, static_cast<int64_t>(columns)};
        int64_t chunk[2] = {static_cast<int64_t>(chunk_rows), static_cast<int64_t>(columns)};
        zelkx_layout layout = {chunk, 1, 1, 0, 0, nullptr};
        check(zelk_openw(path.c_str(), 1, &file) == 0, "zelk_openw");
        check(zelkx_mk_ds(&file, "rows", H5T_IEEE_F32LE, 2, dims, maxdims, &layout, &ds) == 0, "zelkx_mk_ds");
        int64_t count[2] = {1, static_cast<int64_t>(columns)};
        for (hsize_t r = 0; r < rows; ++r) check(zelkx_append(&ds, count, data[r % data.size()].data()) == 0, "zelkx_append");
        check(zelk_close(&ds) == 0 && zelk_close(&file) == 0, "zelk_close");
    });
}

double with_hdf5(const std::string &path, hsize_t rows, const std::vector<std::vector<float>> &data) {
    return seconds([&] {
        hid_t file = H5Fcreate(path.c_str(), H5F_ACC_TRUNC, H5P_DEFAULT, H5P_DEFAULT);
        hsize_t dims[2] = {0, columns}, maxdims[2] = {H5S_UNLIMITED, columns}, chunk[2] = {chunk_rows, columns};
        hid_t space = H5Screate_simple(2, dims, maxdims);
        hid_t dcpl = H5Pcreate(H5P_DATASET_CREATE);
        H5Pset_chunk(dcpl, 2, chunk);
        H5Pset_shuffle(dcpl);
        H5Pset_deflate(dcpl, 1);
        hid_t ds = H5Dcreate2(file, "rows", H5T_IEEE_F32LE, space, H5P_DEFAULT, dcpl, H5P_DEFAULT);
        hsize_t count[2] = {1, columns};
        hid_t mem = H5Screate_simple(2, count, nullptr);
        for (hsize_t r = 0; r < rows; ++r) {
            hsize_t grown[2] = {r + 1, columns}, start[2] = {r, 0};
            check(H5Dset_extent(ds, grown) >= 0, "H5Dset_extent");
            hid_t fspace = H5Dget_space(ds);
            H5Sselect_hyperslab(fspace, H5S_SELECT_SET, start, nullptr, count, nullptr);
            check(H5Dwrite(ds, H5T_NATIVE_FLOAT, mem, fspace, H5P_DEFAULT, data[r % data.size()].data()) >= 0, "H5Dwrite");
            H5Sclose(fspace);
        }
        H5Sclose(mem);
        H5Dclose(ds);
        H5Pclose(dcpl);
        H5Sclose(space);
        H5Fclose(file);
    });
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: bench_append DIR [MiB] [rounds]\n");
        return 2;
    }
    std::string dir = argv[1];
    long mib = argc > 2 ? atol(argv[2]) : 1024;
    int rounds = argc > 3 ? atoi(argv[3]) : 3;
    hsize_t rows = static_cast<hsize_t>(mib) * 1024 * 1024 / (columns * sizeof(float));
    std::vector<std::vector<float>> data;
    for (hsize_t r = 0; r < 97; ++r) data.push_back(make_row(r));
    std::vector<double> z, h;
    for (int round = 0; round < rounds; ++round) {
        if (round % 2 == 0) {
            z.push_back(with_zelkx(dir + "/zelkx.h5", rows, data));
            h.push_back(with_hdf5(dir + "/hdf5.h5", rows, data));
        } else {
            h.push_back(with_hdf5(dir + "/hdf5.h5", rows, data));
            z.push_back(with_zelkx(dir + "/zelkx.h5", rows, data));
        }
        remove((dir + "/zelkx.h5").c_str());
        remove((dir + "/hdf5.h5").c_str());
    }
    double zm = median(z), hm = median(h);
    double size = static_cast<double>(rows * columns * sizeof(float)) / (1024 * 1024);
    printf("%.0f MiB written row by row (%llu rows of %llu float32), shuffle + deflate 1, %d rounds, medians\n", size,
           static_cast<unsigned long long>(rows), static_cast<unsigned long long>(columns), rounds);
    printf("  zelkx_append         %7.2f s  %7.1f MiB/s\n", zm, size / zm);
    printf("  hand-written HDF5    %7.2f s  %7.1f MiB/s\n", hm, size / hm);
    printf("  zelkx / HDF5 = %.3f (goal <= 1.1)\n", zm / hm);
    return 0;
}
