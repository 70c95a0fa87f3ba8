// Slab access to chunked, gzip-compressed datasets as h5py writes them
// (8192 x 8192 float32, h5py's own chunking and 128 x 128 chunks): libzelk's
// slab calls against hand-written HDF5 with a chunk cache that holds one band
// of chunks, and with HDF5's default cache (1 MiB).  Every variant runs in
// each round, side by side; the figures are medians.  Each pattern covers a
// fixed part of the dataset (see `patterns`), so that the default cache,
// which decompresses chunks again and again, finishes in reasonable time.
//
// Usage: bench_chunked DIR PYTHON [rounds] [whole]
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "bench_common.h"
#include "zelk.h"
#include "zelkx.h"

namespace {

using namespace bench;
constexpr int side = 8192;

struct Pattern {
    const char *name;
    int rows, columns;  // slab shape
    int limit;          // slabs per pass
    bool random;
};

// Slab starts in reading order (row-major over the slab grid), or random.
std::vector<std::pair<int, int>> starts(const Pattern &p) {
    std::vector<std::pair<int, int>> s;
    if (p.random) {
        std::mt19937 generator(11);
        for (int i = 0; i < p.limit; ++i) s.emplace_back(generator() % side, generator() % side);
        return s;
    }
    for (int r = 0; r + p.rows <= side && static_cast<int>(s.size()) < p.limit; r += p.rows)
        for (int c = 0; c + p.columns <= side && static_cast<int>(s.size()) < p.limit; c += p.columns) s.emplace_back(r, c);
    if (p.rows == side) {  // columns: move along the fastest dimension
        s.clear();
        for (int c = 0; c < p.limit && c < side; ++c) s.emplace_back(0, c);
    }
    return s;
}

const Pattern patterns[] = {
    {"1 row", 1, side, 512, false},          {"16 rows", 16, side, 64, false},
    {"1 column", side, 1, 256, false},       {"64 x 64 tile", 64, 64, 1024, false},
    {"random element", 1, 1, 3000, true},    {"256 rows", 256, side, 8, false},
};

// The whole dataset in reading order, for the library's engine against the
// band cache (HDF5's default cache would take minutes a pass); "64 rows"
// runs over the dataset with 96-row chunks, cutting its chunk rows.
const Pattern whole_patterns[] = {
    {"every row", 1, side, side, false},
    {"every column", side, 1, side, false},
    {"every 64 x 64 tile", 64, 64, (side / 64) * (side / 64), false},
    {"every 512 rows", 512, side, side / 512, false},
    {"64 rows", 64, side, side / 64, false},
};

enum class Variant { zelk, band, fallback, zelk_one };
const char *variant_names[] = {"zelk", "HDF5 band cache", "HDF5 default", "zelk 1 thread"};
constexpr int variant_count = 4;

size_t band_bytes(hid_t ds) {
    hid_t dcpl = H5Dget_create_plist(ds);
    hsize_t chunk[2];
    H5Pget_chunk(dcpl, 2, chunk);
    H5Pclose(dcpl);
    return static_cast<size_t>((side + chunk[1] - 1) / chunk[1]) * chunk[0] * chunk[1] * 4;
}

// One pass of a pattern; returns seconds.  Writes go to `out` (a copy of the
// dataset's layout) and include the final release, which writes back.
double run(const std::string &path, const char *name, const Pattern &p, Variant v, bool write) {
    std::vector<float> buffer(static_cast<size_t>(p.rows) * p.columns, 1.5f);
    std::vector<std::pair<int, int>> where = starts(p);
    if (v == Variant::zelk || v == Variant::zelk_one) {
        // All threads, or none but the caller's: HDF5's own path.
        zelkx_set_threads(v == Variant::zelk ? 0 : 1);
        zelk_id file, ds;
        check(zelk_openr(path.c_str(), write ? 1 : 0, &file) == 0, "zelk_openr");
        check(zelk_set_ds(&file, name, &ds) == 0, "zelk_set_ds");
        double t = seconds([&] {
            for (auto [r, c] : where) {
                int start[2] = {r, c}, count[2] = {p.rows, p.columns};
                check((write ? zelk_wr_ds_slice(&ds, start, count, buffer.data())
                             : zelk_rd_ds_slice(&ds, start, count, buffer.data())) == 0, "slab");
            }
            check(zelk_close(&ds) == 0, "zelk_close");
        });
        check(zelk_close(&file) == 0, "zelk_close file");
        return t;
    }
    hid_t file = H5Fopen(path.c_str(), write ? H5F_ACC_RDWR : H5F_ACC_RDONLY, H5P_DEFAULT);
    hid_t dapl = H5Pcreate(H5P_DATASET_ACCESS);
    if (v == Variant::band) {
        hid_t probe = H5Dopen2(file, name, H5P_DEFAULT);
        size_t bytes = band_bytes(probe);
        H5Dclose(probe);
        H5Pset_chunk_cache(dapl, 12421, bytes, 0.75);
    }
    hid_t ds = H5Dopen2(file, name, dapl);
    double t = seconds([&] {
        hid_t fspace = H5Dget_space(ds);
        hsize_t count[2] = {static_cast<hsize_t>(p.rows), static_cast<hsize_t>(p.columns)};
        hid_t mspace = H5Screate_simple(2, count, nullptr);
        for (auto [r, c] : where) {
            hsize_t start[2] = {static_cast<hsize_t>(r), static_cast<hsize_t>(c)};
            H5Sselect_hyperslab(fspace, H5S_SELECT_SET, start, nullptr, count, nullptr);
            check((write ? H5Dwrite(ds, H5T_NATIVE_FLOAT, mspace, fspace, H5P_DEFAULT, buffer.data())
                         : H5Dread(ds, H5T_NATIVE_FLOAT, mspace, fspace, H5P_DEFAULT, buffer.data())) >= 0, "H5Dread");
        }
        H5Sclose(mspace);
        H5Sclose(fspace);
        H5Dclose(ds);
    });
    H5Pclose(dapl);
    H5Fclose(file);
    return t;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 3) {
        fprintf(stderr, "usage: bench_chunked DIR PYTHON [rounds] [whole]\n");
        return 2;
    }
    // Resident memory before the library's first use: what a pass holds
    // above it includes the library's state kept between handles.
    const long at_start = resident_kib(true);
    std::string dir = argv[1], python = argv[2];
    int rounds = argc > 3 ? atoi(argv[3]) : 3;
    bool whole_only = argc > 4 && strcmp(argv[4], "whole") == 0;  // only the whole-dataset passes
    std::string path = dir + "/chunked.h5";
    std::string make = python + " -c \"import h5py, numpy as np\n"
                       "a = (np.arange(8192 * 8192, dtype='f4') % 9973).reshape(8192, 8192)\n"
                       "with h5py.File('" + path + "', 'w') as f:\n"
                       "    for n, c in (('h5py', True), ('c128', (128, 128))):\n"
                       "        f.create_dataset(n, data=a, chunks=c, compression='gzip')\n"
                       "        f.create_dataset(n + '_out', data=a, chunks=c, compression='gzip')\n"
                       "    f.create_dataset('c96', data=a, chunks=(96, 128), compression='gzip')\n"
                       "    print('h5py chunks', f['h5py'].chunks)\"";
    check(system(make.c_str()) == 0, "writing the datasets with h5py");
    printf("8192 x 8192 float32, gzip; %d rounds, medians; ratio = zelk / HDF5 band cache; "
           "1 thread/z = zelk with no worker threads / zelk\n", rounds);
    for (const char *name : {"h5py", "c128"}) {
        for (bool write : {false, true}) {
            if (whole_only) break;
            printf("\n%s chunks, %s (seconds per pass)\n", name, write ? "write" : "read");
            printf("%-16s %10s %16s %14s %14s %8s %10s %12s\n", "pattern", variant_names[0], variant_names[1],
                   variant_names[2], variant_names[3], "ratio", "default/z", "1 thread/z");
            for (const Pattern &p : patterns) {
                if (write && p.random) continue;  // random writes recompress whole chunks: not a pattern to tune
                std::vector<double> t[variant_count];
                std::string target = std::string(name) + (write ? "_out" : "");
                for (int round = 0; round < rounds; ++round)
                    for (int k = 0; k < variant_count; ++k) {
                        Variant v = static_cast<Variant>((k + round) % variant_count);
                        t[static_cast<int>(v)].push_back(run(path, target.c_str(), p, v, write));
                    }
                double z = median(t[0]), b = median(t[1]), d = median(t[2]), one = median(t[3]);
                printf("%-16s %10.3f %16.3f %14.3f %14.3f %8.3f %10.1f %12.2f\n", p.name, z, b, d, one, z / b, d / z,
                       one / z);
                fflush(stdout);
            }
        }
    }
    // The whole dataset in reading order, and the resident memory a pass
    // of the library adds at its peak (VmHWM, reset before the pass).
    printf("\nwhole dataset in reading order, read (seconds per pass; peak = resident memory the library's pass "
           "adds at its peak, held = its peak over the process's memory before the library's first use, MiB)\n");
    printf("%-22s %-6s %10s %16s %14s %8s %12s %8s %8s\n", "pattern", "chunks", variant_names[0], variant_names[1],
           variant_names[3], "ratio", "1 thread/z", "peak", "held");
    for (const Pattern &p : whole_patterns) {
        bool cut = strcmp(p.name, "64 rows") == 0;
        for (const char *name : cut ? std::vector<const char *>{"c96"} : std::vector<const char *>{"h5py", "c128"}) {
            std::vector<double> t[variant_count];
            long peak = 0, held = 0;
            const Variant order[] = {Variant::zelk, Variant::band, Variant::zelk_one};
            for (int round = 0; round < rounds; ++round)
                for (int k = 0; k < 3; ++k) {
                    Variant v = order[(k + round) % 3];
                    long before = resident_kib(true);
                    t[static_cast<int>(v)].push_back(run(path, name, p, v, false));
                    if (v == Variant::zelk) {
                        long highest = resident_kib(false);
                        peak = std::max(peak, highest - before);
                        held = std::max(held, highest - at_start);
                    }
                }
            double z = median(t[0]), b = median(t[1]), one = median(t[3]);
            printf("%-22s %-6s %10.3f %16.3f %14.3f %8.3f %12.2f %8.1f %8.1f\n", p.name, name, z, b, one, z / b,
                   one / z, peak / 1024.0, held / 1024.0);
            fflush(stdout);
        }
    }
    return 0;
}
