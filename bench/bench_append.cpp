// Growing a compressed dataset block by block: zelkx_append (all threads,
// and one thread, which is HDF5's path) against hand-written HDF5 that
// extends the dataset and writes each block with a chunk cache fitted to a
// chunk row, and against a bare parallel appender of the benchmark's own
// (blocks gathered into chunk rows; when as many chunks are complete as
// there are threads, twice, they are shuffled and deflated with libdeflate
// on all threads and written in order with H5Dwrite_chunk).  Every
// variant grows the extent at each block, as an appender must for readers
// to see the rows.  Side by side, rotating order; medians.
//
// Usage: bench_append DIR [MiB] [rounds]
#include <fcntl.h>
#include <libdeflate.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "bench_common.h"
#include "zelkx.h"

namespace {

using namespace bench;

// One workload. The variants build their chunks as chunk_rows by columns, so a chunk spans the
// full width and a chunk row is a single chunk: 64 x 1024 floats is 256 KiB, 32 x 8192 floats is 1
// MiB.
struct Case {
    const char *name;
    hsize_t columns, chunk_rows, block_rows;
    int deflate;
};

// A logger's rows: a smooth signal with noise in its last bits, which
// gzip compresses to about half (a repeating pattern would make the
// encoding, the work the threads share, nearly free).
std::vector<float> make_rows(hsize_t rows, hsize_t columns) {
    std::vector<float> data(rows * columns);
    uint32_t noise = 12345;
    for (hsize_t r = 0; r < rows; ++r)
        for (hsize_t c = 0; c < columns; ++c) {
            // The generator relies on unsigned wraparound, and its fixed seed gives every variant
            // the same values. The top byte divided by 256 then adds between 0 and 255/256 to the
            // sine.
            noise = noise * 1664525u + 1013904223u;
            data[r * columns + c] = 100.0f * std::sin(0.01f * float(r) + 0.003f * float(c)) + float(noise >> 24) / 256.0f;
        }
    return data;
}

double with_zelkx(const std::string &path, const Case &k, hsize_t rows, const std::vector<float> &data, int threads) {
    zelkx_set_threads(threads);
    // The thread count is set before the clock starts. Creating the file, the appends and both
    // closes are all timed, as they are in the other variants.
    return seconds([&] {
        zelk_id file, ds;
        int64_t dims[2] = {0, int64_t(k.columns)}, maxdims[2] = {ZELKX_UNLIMITED, int64_t(k.columns)};
        int64_t chunk[2] = {int64_t(k.chunk_rows), int64_t(k.columns)};
        zelkx_layout layout = {chunk, k.deflate, 1, 0, 0, nullptr};
        check(zelk_openw(path.c_str(), 1, &file) == 0, "zelk_openw");
        check(zelkx_mk_ds(&file, "rows", H5T_IEEE_F32LE, 2, dims, maxdims, &layout, &ds) == 0, "zelkx_mk_ds");
        int64_t count[2] = {int64_t(k.block_rows), int64_t(k.columns)};
        // The source offset wraps around the 97 blocks in data. With 8-row blocks the period is
        // 776 rows: the block at r = 768 takes rows 768 to 775, and the one at r = 776 starts
        // again at row 0. Because r moves in whole blocks, no block runs past the end of data.
        for (hsize_t r = 0; r < rows; r += k.block_rows)
            check(zelkx_append(&ds, count, data.data() + (r % (97 * k.block_rows)) * k.columns) == 0, "zelkx_append");
        check(zelk_close(&ds) == 0 && zelk_close(&file) == 0, "zelk_close");
    });
}

// Makes the empty, growable dataset that with_hdf5 and bare fill. The file handle comes back
// through the reference and the dataset as the result; the caller closes both.
hid_t create(const std::string &path, const Case &k, hid_t &file) {
    file = H5Fcreate(path.c_str(), H5F_ACC_TRUNC, H5P_DEFAULT, H5P_DEFAULT);
    hsize_t dims[2] = {0, k.columns}, maxdims[2] = {H5S_UNLIMITED, k.columns}, chunk[2] = {k.chunk_rows, k.columns};
    hid_t space = H5Screate_simple(2, dims, maxdims);
    hid_t dcpl = H5Pcreate(H5P_DATASET_CREATE);
    H5Pset_chunk(dcpl, 2, chunk);
    H5Pset_shuffle(dcpl);
    H5Pset_deflate(dcpl, unsigned(k.deflate));
    hid_t dapl = H5Pcreate(H5P_DATASET_ACCESS);
    // The cache has room for two chunks, 512 KiB for the 64 x 1024 case. A chunk larger than the
    // cache would bypass it, and each one-row write would then decompress and recompress the whole
    // chunk. The weight of 1.0 evicts fully written chunks first.
    H5Pset_chunk_cache(dapl, 521, 2 * k.chunk_rows * k.columns * sizeof(float), 1.0);
    hid_t ds = H5Dcreate2(file, "rows", H5T_IEEE_F32LE, space, H5P_DEFAULT, dcpl, dapl);
    H5Pclose(dapl);
    H5Pclose(dcpl);
    H5Sclose(space);
    return ds;
}

double with_hdf5(const std::string &path, const Case &k, hsize_t rows, const std::vector<float> &data) {
    return seconds([&] {
        hid_t file, ds = create(path, k, file);
        hsize_t count[2] = {k.block_rows, k.columns};
        hid_t mem = H5Screate_simple(2, count, nullptr);
        for (hsize_t r = 0; r < rows; r += k.block_rows) {
            hsize_t grown[2] = {r + k.block_rows, k.columns}, start[2] = {r, 0};
            check(H5Dset_extent(ds, grown) >= 0, "H5Dset_extent");
            // A dataspace handle is a snapshot of the extent, so it is fetched again after each
            // H5Dset_extent; an older one would not contain the new rows.
            hid_t fspace = H5Dget_space(ds);
            H5Sselect_hyperslab(fspace, H5S_SELECT_SET, start, nullptr, count, nullptr);
            check(H5Dwrite(ds, H5T_NATIVE_FLOAT, mem, fspace, H5P_DEFAULT,
                           data.data() + (r % (97 * k.block_rows)) * k.columns) >= 0,
                  "H5Dwrite");
            H5Sclose(fspace);
        }
        H5Sclose(mem);
        // The closes stay inside the timed body because chunks still in the cache are compressed
        // and written only now.
        H5Dclose(ds);
        H5Fclose(file);
    });
}

double bare(const std::string &path, const Case &k, hsize_t rows, const std::vector<float> &data, int threads) {
    return seconds([&] {
        hid_t file, ds = create(path, k, file);
        const size_t chunk_bytes = k.chunk_rows * k.columns * sizeof(float);
        const size_t batch = 2 * size_t(threads);  // chunks encoded at once
        std::vector<unsigned char> held(batch * chunk_bytes);
        std::vector<std::vector<unsigned char>> encoded(batch);
        std::vector<libdeflate_compressor *> compressors(threads);
        // A libdeflate compressor may not be used by two threads at once, so each worker index t
        // owns one compressor and one shuffle buffer.
        for (auto &c : compressors) c = libdeflate_alloc_compressor(k.deflate);
        std::vector<std::vector<unsigned char>> shuffled(threads, std::vector<unsigned char>(chunk_bytes));
        hsize_t first_row = 0, held_rows = 0;
        auto flush = [&](size_t chunks) {
            // The workers and the calling thread draw chunk indices from this counter, so a chunk
            // is encoded exactly once and lands in its own slot of encoded, without a lock.
            std::atomic<size_t> next{0};
            auto work = [&](int t) {
                for (size_t i; (i = next++) < chunks;) {
                    const unsigned char *from = held.data() + i * chunk_bytes;
                    size_t elements = chunk_bytes / 4;
                    unsigned char *s = shuffled[t].data();
                    for (size_t b = 0; b < 4; ++b)
                        for (size_t e = 0; e < elements; ++e) s[b * elements + e] = from[e * 4 + b];
                    // The slot is first sized to the worst case, so that compression cannot run
                    // out of room, then cut to the length actually produced, which H5Dwrite_chunk
                    // takes as the stored size.
                    encoded[i].resize(libdeflate_zlib_compress_bound(compressors[t], chunk_bytes));
                    encoded[i].resize(
                        libdeflate_zlib_compress(compressors[t], s, chunk_bytes, encoded[i].data(), encoded[i].size()));
                }
            };
            std::vector<std::thread> pool;
            for (int t = 1; t < threads; ++t) pool.emplace_back(work, t);
            work(0);
            for (std::thread &t : pool) t.join();
            // HDF5 is called only after the join and only from the calling thread. Offsets count
            // rows, not bytes, and the filter mask 0 declares that both filters were applied.
            for (size_t i = 0; i < chunks; ++i) {
                hsize_t offset[2] = {first_row + i * k.chunk_rows, 0};
                check(H5Dwrite_chunk(ds, H5P_DEFAULT, 0, offset, encoded[i].size(), encoded[i].data()) >= 0,
                      "H5Dwrite_chunk");
            }
        };
        for (hsize_t r = 0; r < rows; r += k.block_rows) {
            hsize_t grown[2] = {r + k.block_rows, k.columns};
            check(H5Dset_extent(ds, grown) >= 0, "H5Dset_extent");
            memcpy(held.data() + held_rows * k.columns * sizeof(float),
                   data.data() + (r % (97 * k.block_rows)) * k.columns, k.block_rows * k.columns * sizeof(float));
            held_rows += k.block_rows;
            // The test is for equality, so block_rows must divide batch * chunk_rows; otherwise
            // the count would step over the limit and the copy above would leave the buffer. With
            // 8 threads a batch is 16 chunks, or 1024 rows of the first case.
            if (held_rows == batch * k.chunk_rows) {
                flush(batch);
                first_row += held_rows;
                held_rows = 0;
            }
        }
        if (held_rows) {  // the last, partial chunk row padded with zeros, the fill value
            memset(held.data() + held_rows * k.columns * sizeof(float), 0,
                   (batch * k.chunk_rows - held_rows) * k.columns * sizeof(float));
            // Rounds up to whole chunks. With 12 threads and 65536 rows, batches of 1536 rows
            // leave 1024, hence (1024 + 63) / 64 = 16 chunks.
            flush((held_rows + k.chunk_rows - 1) / k.chunk_rows);
        }
        for (auto &c : compressors) libdeflate_free_compressor(c);
        H5Dclose(ds);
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
    long mib = argc > 2 ? atol(argv[2]) : 256;
    int rounds = argc > 3 ? atoi(argv[3]) : 3;
    int all = zelkx_threads();
    const Case cases[] = {
        {"1 row a call, 64 x 1024 chunks, gzip 4 + shuffle", 1024, 64, 1, 4},
        {"8 rows a call, 64 x 1024 chunks, gzip 4 + shuffle", 1024, 64, 8, 4},
        {"32 rows a call, 64 x 1024 chunks, gzip 4 + shuffle", 1024, 64, 32, 4},
        {"1 row a call, 32 x 8192 chunks, deflate 1 + shuffle", 8192, 32, 1, 1},
    };
    printf("%ld MiB appended per pass, float32; %d rounds, medians; all threads = %d; 'vs HDF5' = hand-written HDF5 "
           "time / variant time\n",
           mib, rounds, all);
    for (const Case &k : cases) {
        hsize_t rows = hsize_t(mib) * 1024 * 1024 / (k.columns * sizeof(float));
        // The loops write whole blocks only, so leftover rows are dropped. 256 MiB gives 65536
        // rows of 1024 floats, or 8192 rows of 8192 floats.
        rows -= rows % k.block_rows;
        std::vector<float> data = make_rows(97 * k.block_rows, k.columns);
        const char *names[] = {"hand-written HDF5, fitted cache", "zelkx_append, 1 thread",
                               "zelkx_append, all threads", "bare parallel appender"};
        std::vector<double> times[4];
        for (int round = 0; round < rounds; ++round)
            for (int turn = 0; turn < 4; ++turn) {
                // Round 0 runs variants 0, 1, 2, 3 and round 1 runs 1, 2, 3, 0, so no variant
                // keeps a fixed place in the order.
                int v = (turn + round) % 4;
                std::string path = dir + "/append" + std::to_string(v) + ".h5";
                double t = v == 0   ? with_hdf5(path, k, rows, data)
                           : v == 1 ? with_zelkx(path, k, rows, data, 1)
                           : v == 2 ? with_zelkx(path, k, rows, data, all)
                                    : bare(path, k, rows, data, all);
                times[v].push_back(t);
                remove(path.c_str());
            }
        zelkx_set_threads(0);
        double reference = median(times[0]);
        printf("\n%s\n%-34s %9s %9s\n", k.name, "variant", "seconds", "vs HDF5");
        for (int v = 0; v < 4; ++v)
            printf("%-34s %9.3f %8.2fx\n", names[v], median(times[v]), reference / median(times[v]));
        // Times are inverse to speed, so the bare time is on top: 0.8 s bare against 1.0 s for the
        // library prints 80%.
        printf("library (all threads) as share of the bare appender: %.0f%%\n",
               100.0 * median(times[3]) / median(times[2]));
    }
    return 0;
}
