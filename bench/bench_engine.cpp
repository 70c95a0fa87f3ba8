// Whole-dataset reads and writes of compressed chunked data: the library at
// 1, 2, 4, 8 and all threads against hand-written HDF5 (H5Dread and H5Dwrite
// with HDF5's default chunk cache and with one fitted to a row of chunks),
// h5py, and a bare reader and writer of the benchmark's own (raw chunks,
// the same codec libraries, all threads, no library around them; its
// unshuffle is a plain loop), which show what the machine can do.  Every
// variant's values are checked against H5Dread's.  Every variant runs once
// in each round, in turn; the figures are medians, the ratios against
// hand-written HDF5 with its default cache in the same run.
//
// Usage: bench_engine DIR PYTHON [rounds] [scale] [only]
//   scale 1 (default): the sizes of the goals; 4: a quarter of each side of
//   the 2-D datasets (a quick look).  only: run just the reads of datasets
//   whose name contains it (gzip_2d, plain_3d, ...), or "write".
#include <fcntl.h>
#include <unistd.h>

#include <blosc.h>
#include <libdeflate.h>
#include <lz4.h>
#include <zstd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "bench_common.h"
#include "zelk.h"
#include "zelkx.h"

namespace {

using namespace bench;

// ---- Hand-written HDF5 ----

// The bytes of one row of chunks along the slowest dimension: what a fitted
// cache holds.
size_t chunk_row_bytes(hid_t ds) {
    // Holds for datasets of up to eight dimensions, the size of both arrays; the caller has to
    // make sure the dataset is chunked.
    hid_t dcpl = H5Dget_create_plist(ds), space = H5Dget_space(ds);
    hsize_t chunk[8], dims[8];
    int rank = H5Pget_chunk(dcpl, 8, chunk);
    H5Sget_simple_extent_dims(space, dims, nullptr);
    // The sum starts at the size of one element, 4 bytes, because the benchmark's datasets are all
    // float32.
    size_t bytes = 4;
    // Each faster dimension is rounded up to whole chunks, since the cache holds whole chunks even
    // where they overhang the edge. For 4096 x 4096 in 128 x 128 chunks this gives 4 * 4096, and
    // the 128 rows of the chunk then make 2 MiB.
    for (int d = 1; d < rank; ++d) bytes *= ((dims[d] + chunk[d] - 1) / chunk[d]) * chunk[d];
    bytes *= chunk[0];
    H5Pclose(dcpl);
    H5Sclose(space);
    return bytes;
}

// The clock covers opening and closing as well as the read, and each call opens the dataset anew,
// so no call profits from chunks cached by an earlier one. `out` must already have room for the
// whole dataset, as H5S_ALL selects everything.
double hdf5_read(const std::string &path, const char *name, bool fitted, std::vector<float> &out) {
    return seconds([&] {
        hid_t file = H5Fopen(path.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT);
        hid_t dapl = H5Pcreate(H5P_DATASET_ACCESS);
        if (fitted) {
            // A contiguous dataset has no chunk cache to fit.
            hid_t probe = H5Dopen2(file, name, H5P_DEFAULT), dcpl = H5Dget_create_plist(probe);
            // The cache size depends on the chunk shape, so the dataset is opened once just to ask
            // for it. The last argument, 1.0, lets HDF5 evict fully read chunks first, which suits
            // a single pass.
            if (H5Pget_layout(dcpl) == H5D_CHUNKED) H5Pset_chunk_cache(dapl, 100003, chunk_row_bytes(probe), 1.0);
            H5Pclose(dcpl);
            // The probe has to be closed before the real open: HDF5 shares one chunk cache among
            // the open handles of a dataset, so the fitted size would otherwise not take effect.
            H5Dclose(probe);
        }
        hid_t ds = H5Dopen2(file, name, dapl);
        check(H5Dread(ds, H5T_NATIVE_FLOAT, H5S_ALL, H5S_ALL, H5P_DEFAULT, out.data()) >= 0, "H5Dread");
        H5Dclose(ds);
        H5Pclose(dapl);
        H5Fclose(file);
    });
}

// A 2-D float32 dataset to write. bare_write also needs chunks as wide as the dataset and a row
// count that is a multiple of the chunk's, as the shapes in main have.
struct WriteShape {
    hsize_t dims[2];
    hsize_t chunk[2];
    int deflate;  // 0: uncompressed
};

// Chunks may stay in the cache until the dataset is closed and are compressed only then, so both
// closes belong inside the timed part. The file is truncated on each call.
double hdf5_write(const std::string &path, const WriteShape &w, bool fitted, const std::vector<float> &in) {
    return seconds([&] {
        hid_t file = H5Fcreate(path.c_str(), H5F_ACC_TRUNC, H5P_DEFAULT, H5P_DEFAULT);
        hid_t space = H5Screate_simple(2, w.dims, nullptr), dcpl = H5Pcreate(H5P_DATASET_CREATE);
        hid_t dapl = H5Pcreate(H5P_DATASET_ACCESS);
        H5Pset_chunk(dcpl, 2, w.chunk);
        if (w.deflate) {
            H5Pset_shuffle(dcpl);
            H5Pset_deflate(dcpl, static_cast<unsigned>(w.deflate));
        }
        // One row of chunks is a single chunk here, as a chunk spans the full width: 32 * 8192 * 4
        // bytes = 1 MiB at scale 1.
        if (fitted) H5Pset_chunk_cache(dapl, 100003, w.chunk[0] * w.dims[1] * 4, 1.0);
        hid_t ds = H5Dcreate2(file, "grid", H5T_NATIVE_FLOAT, space, H5P_DEFAULT, dcpl, dapl);
        check(H5Dwrite(ds, H5T_NATIVE_FLOAT, H5S_ALL, H5S_ALL, H5P_DEFAULT, in.data()) >= 0, "H5Dwrite");
        H5Dclose(ds);
        H5Pclose(dapl);
        H5Pclose(dcpl);
        H5Sclose(space);
        H5Fclose(file);
    });
}

// ---- The library ----

double zelk_read(const std::string &path, const char *name, int threads, std::vector<float> &out) {
    // Set before the clock starts, so that the figure holds only the open, the read and the
    // closes, the same span that hdf5_read times.
    zelkx_set_threads(threads);
    return seconds([&] {
        zelk_id file, ds;
        check(zelk_openr(path.c_str(), 0, &file) == 0, "zelk_openr");
        check(zelk_set_ds(&file, name, &ds) == 0, "zelk_set_ds");
        check(zelk_rd_ds(&ds, out.data()) == 0, "zelk_rd_ds");
        check(zelk_close(&ds) == 0 && zelk_close(&file) == 0, "zelk_close");
    });
}

double zelk_write(const std::string &path, const WriteShape &w, int threads, const std::vector<float> &in) {
    zelkx_set_threads(threads);
    return seconds([&] {
        zelk_id file, ds;
        int64_t dims[2] = {int64_t(w.dims[0]), int64_t(w.dims[1])}, chunk[2] = {int64_t(w.chunk[0]), int64_t(w.chunk[1])};
        // Asks for the same filters as hdf5_write, shuffle and deflate together or neither, so
        // that the two write times compare like with like.
        zelkx_layout layout{chunk, w.deflate, w.deflate ? 1 : 0, 0, 0, nullptr};
        check(zelk_openw(path.c_str(), 1, &file) == 0, "zelk_openw");
        check(zelkx_mk_ds(&file, "grid", H5T_NATIVE_FLOAT, 2, dims, nullptr, &layout, &ds) == 0, "zelkx_mk_ds");
        // The cast is needed because the library's call takes a pointer to non-const data.
        check(zelk_wr_ds(&ds, const_cast<float *>(in.data())) == 0, "zelk_wr_ds");
        check(zelk_close(&ds) == 0 && zelk_close(&file) == 0, "zelk_close");
    });
}

// ---- The bare reader (every codec of the reads) and writer (gzip + shuffle) ----

struct RawChunk {
    // Position of the chunk's first element in the dataset, counted in elements, not in chunks.
    hsize_t offset[8];
    // Byte position in the file, which bare_read hands to pread.
    haddr_t addr;
    // Bytes as stored, after the filters; this can differ from chunk to chunk.
    hsize_t size;
};

// Callback for H5Dchunk_iter, called once for each stored chunk; `data` is the caller's vector,
// and returning 0 lets the iteration go on.
int note(const hsize_t *offset, unsigned, haddr_t addr, hsize_t size, void *data) {
    RawChunk c{};
    memcpy(c.offset, offset, sizeof(hsize_t) * 3);
    c.addr = addr;
    c.size = size;
    static_cast<std::vector<RawChunk> *>(data)->push_back(c);
    return 0;
}

// The shuffle filter stores byte 0 of every element, then byte 1 of every element, and so on. With
// n = 8 and size = 4 there are 2 elements, and byte 2 of element 1 comes from in[2 * 2 + 1] =
// in[5] and goes to out[6]. `in` and `out` must not overlap.
void unshuffle(const unsigned char *in, unsigned char *out, size_t n, size_t size) {
    size_t elements = n / size;
    for (size_t b = 0; b < size; ++b)
        for (size_t i = 0; i < elements; ++i) out[i * size + b] = in[b * elements + i];
}

// Selects the decoder in decode_chunk. The HDF5 shuffle filter is not part of it but is passed
// separately, since the same codec can occur with or without it.
enum class Codec { gzip, zstd, lz4, blosc, plain };

// Each step moves the value up one byte and adds the next, so 00 00 01 02 gives 1 * 256 + 2 = 258.
// At most 8 bytes fit the result.
uint64_t big_endian(const unsigned char *at, int bytes) {
    uint64_t value = 0;
    for (int i = 0; i < bytes; ++i) value = value << 8 | at[i];
    return value;
}

// The LZ4 filter's chunk: 8-byte decoded size and 4-byte block size, then
// each block's 4-byte stored size and the block (stored as it is when LZ4
// did not shrink it).
bool lz4_chunk(const unsigned char *in, size_t n, unsigned char *out, size_t capacity) {
    if (n < 12) return false;
    uint64_t total = big_endian(in, 8), block = big_endian(in + 8, 4);
    // Requiring the header's size to equal the capacity keeps every later write inside `out`. A
    // block size of 0 is refused because `done` would then never advance.
    if (total != capacity || block == 0) return false;
    size_t at = 12;
    for (uint64_t done = 0; done < total;) {
        // The last block may be short: a total of 100 with blocks of 40 gives 40, 40 and 20.
        uint64_t want = total - done < block ? total - done : block;
        if (at + 4 > n) return false;
        uint64_t stored = big_endian(in + at, 4);
        at += 4;
        // Checked before either branch reads the block, so a truncated chunk ends in false and not
        // in a read past the input.
        if (at + stored > n) return false;
        if (stored == want) {
            memcpy(out + done, in + at, want);
        } else if (LZ4_decompress_safe(reinterpret_cast<const char *>(in + at), reinterpret_cast<char *>(out + done),
                                       int(stored), int(want)) != int(want)) {
            return false;
        }
        // The input advances by the stored size and the output by the decoded size; the two differ
        // for compressed blocks.
        at += stored;
        done += want;
    }
    return true;
}

// Decodes one stored chunk into `plain` (`inflated` is scratch for the
// shuffled bytes).
bool decode_chunk(Codec codec, bool shuffled, libdeflate_decompressor *d, const unsigned char *raw, size_t n,
                  unsigned char *inflated, unsigned char *plain, size_t chunk_bytes) {
    // Shuffled data needs a second pass that cannot work in place, so the codec writes to the
    // scratch buffer; otherwise it writes straight to `plain` and a copy is saved.
    unsigned char *decoded = shuffled ? inflated : plain;
    switch (codec) {
    case Codec::gzip:
        // With a null pointer for the decoded size, libdeflate succeeds only if the output is
        // exactly chunk_bytes long.
        if (libdeflate_zlib_decompress(d, raw, n, decoded, chunk_bytes, nullptr) != LIBDEFLATE_SUCCESS) return false;
        break;
    case Codec::zstd:
        // zstd returns its errors as size_t values too, so this one comparison catches both errors
        // and a wrong length.
        if (ZSTD_decompress(decoded, chunk_bytes, raw, n) != chunk_bytes) return false;
        break;
    case Codec::lz4:
        if (!lz4_chunk(raw, n, decoded, chunk_bytes)) return false;
        break;
    case Codec::blosc:  // blosc unshuffles itself
        // The _ctx call keeps no global state, so the workers can run it at the same time; the 1
        // keeps blosc from starting threads of its own.
        if (blosc_decompress_ctx(raw, decoded, chunk_bytes, 1) != int(chunk_bytes)) return false;
        break;
    case Codec::plain:
        if (n != chunk_bytes) return false;
        memcpy(decoded, raw, n);
        break;
    }
    if (shuffled) unshuffle(inflated, plain, chunk_bytes, 4);
    return true;
}

// HDF5 supplies only the list of chunks, on the calling thread. The workers then read the file
// directly, decode, and copy each chunk's rows into `out`, which must already have the dataset's
// full size.
double bare_read(const std::string &path, const char *name, int threads, std::vector<float> &out,
                 Codec codec = Codec::gzip, bool shuffled = true) {
    return seconds([&] {
        hid_t file = H5Fopen(path.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT);
        hid_t ds = H5Dopen2(file, name, H5P_DEFAULT);
        hid_t dcpl = H5Dget_create_plist(ds), space = H5Dget_space(ds);
        // The ones let 2-D datasets share the 3-D arithmetic: 128 * 128 * 1 * 4 = 65536 bytes a
        // chunk.
        hsize_t chunk[3] = {1, 1, 1}, dims[3] = {1, 1, 1};
        int rank = H5Pget_chunk(dcpl, 3, chunk);
        H5Sget_simple_extent_dims(space, dims, nullptr);
        std::vector<RawChunk> chunks;
        H5Dchunk_iter(ds, H5P_DEFAULT, note, &chunks);
        H5Pclose(dcpl);
        H5Sclose(space);
        H5Dclose(ds);
        H5Fclose(file);
        int fd = open(path.c_str(), O_RDONLY);
        size_t chunk_bytes = chunk[0] * chunk[1] * chunk[2] * 4;
        // Hands out chunk numbers: each fetch gives a worker an index no other worker gets, and
        // faster workers simply take more.
        std::atomic<size_t> next{0};
        auto work = [&] {
            // Buffers and decompressor belong to one worker, so nothing but the counter needs
            // synchronising. `raw` starts at twice the chunk size and grows if a stored chunk is
            // larger still.
            std::vector<unsigned char> raw(chunk_bytes * 2), inflated(chunk_bytes), plain(chunk_bytes);
            libdeflate_decompressor *d = libdeflate_alloc_decompressor();
            for (size_t i; (i = next++) < chunks.size();) {
                const RawChunk &c = chunks[i];
                if (raw.size() < c.size) raw.resize(c.size);
                // pread takes its own offset and leaves the descriptor's position alone, which is
                // what lets all workers share one descriptor.
                check(pread(fd, raw.data(), c.size, off_t(c.addr)) == ssize_t(c.size), "pread");
                check(decode_chunk(codec, shuffled, d, raw.data(), c.size, inflated.data(), plain.data(), chunk_bytes),
                      "decoding a chunk");
                // Rows of the chunk into place (whole chunks: the goals' shapes).
                hsize_t rows = chunk_bytes / 4 / chunk[rank - 1];
                // A row is a run along the fastest dimension: a 64 x 64 x 4 chunk has 65536 / 4 /
                // 4 = 4096 rows of 4 floats.
                for (hsize_t r = 0; r < rows; ++r) {
                    hsize_t at[3] = {c.offset[0], c.offset[1], c.offset[2]}, left = r;
                    // Splits the row number into coordinates, fastest first. In a 64 x 64 x 4
                    // chunk, r = 130 gives 130 % 64 = 2 for dimension 1, then 130 / 64 = 2 for
                    // dimension 0.
                    for (int d2 = rank - 2; d2 >= 0; --d2) {
                        at[d2] += left % chunk[d2];
                        left /= chunk[d2];
                    }
                    size_t index = 0;
                    // Row-major position in the whole dataset: (66, 2, 4) in 1024 x 1024 x 64 is
                    // (66 * 1024 + 2) * 64 + 4 = 4325508.
                    for (int d2 = 0; d2 < rank; ++d2) index = index * dims[d2] + at[d2];
                    // Chunks cover separate parts of the dataset, so the workers write to `out`
                    // without a lock.
                    memcpy(&out[index], plain.data() + r * chunk[rank - 1] * 4, chunk[rank - 1] * 4);
                }
            }
            libdeflate_free_decompressor(d);
        };
        std::vector<std::thread> pool;
        // Starts at 1 because the calling thread works too, which makes `threads` in total.
        for (int t = 1; t < threads; ++t) pool.emplace_back(work);
        work();
        for (std::thread &t : pool) t.join();
        close(fd);
    });
}

// Workers shuffle and compress chunks in parallel while the calling thread alone makes the HDF5
// calls, storing the finished chunks in order.
double bare_write(const std::string &path, const WriteShape &w, int threads, const std::vector<float> &in) {
    return seconds([&] {
        hid_t file = H5Fcreate(path.c_str(), H5F_ACC_TRUNC, H5P_DEFAULT, H5P_DEFAULT);
        hid_t space = H5Screate_simple(2, w.dims, nullptr), dcpl = H5Pcreate(H5P_DATASET_CREATE);
        H5Pset_chunk(dcpl, 2, w.chunk);
        H5Pset_shuffle(dcpl);
        H5Pset_deflate(dcpl, static_cast<unsigned>(w.deflate));
        hid_t ds = H5Dcreate2(file, "grid", H5T_NATIVE_FLOAT, space, H5P_DEFAULT, dcpl, H5P_DEFAULT);
        // Whole chunks of whole rows (the goals' shape): each is one run of the buffer.
        size_t chunks = w.dims[0] / w.chunk[0], chunk_bytes = w.chunk[0] * w.chunk[1] * 4;
        // One slot per chunk, 8192 / 32 = 256 at scale 1. A slot belongs to the worker that drew
        // its number until `done` is set, and to the calling thread afterwards.
        std::vector<std::vector<unsigned char>> encoded(chunks);
        std::vector<std::atomic<bool>> done(chunks);
        std::atomic<size_t> next{0};
        auto work = [&] {
            libdeflate_compressor *c = libdeflate_alloc_compressor(w.deflate);
            std::vector<unsigned char> shuffled(chunk_bytes);
            for (size_t i; (i = next++) < chunks;) {
                // As a chunk is made of whole rows, chunk i is the contiguous piece that starts i
                // * chunk_bytes into the input.
                const unsigned char *from = reinterpret_cast<const unsigned char *>(in.data()) + i * chunk_bytes;
                size_t elements = chunk_bytes / 4;
                // The inverse of unshuffle: byte b of element e moves to position b * elements +
                // e.
                for (size_t b = 0; b < 4; ++b)
                    for (size_t e = 0; e < elements; ++e) shuffled[b * elements + e] = from[e * 4 + b];
                // Sized for the worst case first, so that compression cannot run out of room, then
                // cut to the length actually produced.
                encoded[i].resize(libdeflate_zlib_compress_bound(c, chunk_bytes));
                encoded[i].resize(libdeflate_zlib_compress(c, shuffled.data(), chunk_bytes, encoded[i].data(),
                                                           encoded[i].size()));
                // Must come after the last change to encoded[i]: the atomic store is what makes
                // the finished bytes visible to the calling thread.
                done[i] = true;
            }
            libdeflate_free_compressor(c);
        };
        std::vector<std::thread> pool;
        // Starts at 0, unlike bare_read, because the calling thread is busy writing and compresses
        // nothing.
        for (int t = 0; t < threads; ++t) pool.emplace_back(work);
        // Chunks may finish in any order but are stored in theirs, so the loop waits for chunk i
        // even if later ones are ready.
        for (size_t i = 0; i < chunks; ++i) {
            while (!done[i]) std::this_thread::yield();
            // Offsets count elements, so chunk 3 of 32 rows starts at {96, 0}.
            hsize_t offset[2] = {i * w.chunk[0], 0};
            // The filter mask 0 declares that no filter was skipped, so the bytes must have gone
            // through the shuffle and deflate set on the dataset.
            check(H5Dwrite_chunk(ds, H5P_DEFAULT, 0, offset, encoded[i].size(), encoded[i].data()) >= 0,
                  "H5Dwrite_chunk");
            // Swapping with an empty vector gives the memory back at once; clear() would keep it
            // allocated.
            std::vector<unsigned char>().swap(encoded[i]);
        }
        for (std::thread &t : pool) t.join();
        H5Dclose(ds);
        H5Pclose(dcpl);
        H5Sclose(space);
        H5Fclose(file);
    });
}

// h5py's own time for the read, from a process of its own.
double h5py_read(const std::string &python, const std::string &path, const char *name) {
    // The script times only the read itself, leaving out interpreter start, imports and opening
    // the file, whereas the other variants' times include the open.
    std::string command = python + " -c \"import h5py, time, hdf5plugin\n"
                          "f = h5py.File('" + path + "', 'r'); d = f['" + name + "']\n"
                          "t = time.perf_counter(); a = d[...]; print(time.perf_counter() - t)\" 2>/dev/null";  // n/a where h5py lacks the filter
    FILE *pipe = popen(command.c_str(), "r");
    // A negative time marks a missing result, which report prints as n/a.
    double t = -1;
    if (pipe) {
        if (fscanf(pipe, "%lf", &t) != 1) t = -1;
        pclose(pipe);
    }
    return t;
}

// times[v] holds the rounds of names[v], and entry 0 is the reference for the ratios. With a
// reference of 2.0 s, a variant at 0.5 s shows 4.00x, so larger is faster.
void report(const char *what, const std::vector<std::string> &names, const std::vector<std::vector<double>> &times) {
    double reference = median(times[0]);
    printf("\n%s\n%-28s %10s %12s\n", what, "variant", "seconds", "vs HDF5");
    for (size_t v = 0; v < names.size(); ++v) {
        double m = median(times[v]);
        if (m < 0) {
            printf("%-28s %10s %12s\n", names[v].c_str(), "n/a", "");
            continue;
        }
        printf("%-28s %10.3f %11.2fx\n", names[v].c_str(), m, reference / m);
    }
    fflush(stdout);
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 3) {
        fprintf(stderr, "usage: bench_engine DIR PYTHON [rounds] [scale]\n");
        return 2;
    }
    std::string dir = argv[1], python = argv[2];
    int rounds = argc > 3 ? atoi(argv[3]) : 5, scale = argc > 4 ? atoi(argv[4]) : 1;
    std::string only = argc > 5 ? argv[5] : "";
    // Also covers text that atoi turns into 0, which would otherwise be a division by zero below.
    if (scale < 1) scale = 1;
    // Back to the default of all threads before asking, so that `all` is the full count.
    zelkx_set_threads(0);
    int all = zelkx_threads();
    // Only counts below `all` are taken, then `all` itself, so none appears twice: 6 threads give
    // 1, 2, 4, 6, and 4 give 1, 2, 4.
    std::vector<int> counts;
    for (int t : {1, 2, 4, 8})
        if (t < all) counts.push_back(t);
    counts.push_back(all);
    int side = 4096 / scale, cube_side = 1024 / scale;

    // The files to read: h5py's gzip 4 + shuffle, and the other codecs
    // written by the library itself (through HDF5, one thread).
    std::string path = dir + "/engine.h5";
    // The random generator has a fixed seed, so every run measures the same data. gzip_12mib
    // stacks half of the array below the whole: 6144 rows in chunks of 768 x 4096 floats, 8 chunks
    // of 12 MiB.
    std::string make = python + " -c \"import h5py, numpy as np, hdf5plugin\n"
                       "r = np.random.default_rng(5)\n"
                       "a = np.cumsum(r.standard_normal((" + std::to_string(side) + ", " + std::to_string(side) +
                       ")), axis=1).astype('f4')\n"
                       "c = np.cumsum(r.standard_normal((" + std::to_string(cube_side) + ", " + std::to_string(cube_side) +
                       ", 64)), axis=2).astype('f4')\n"
                       "with h5py.File('" + path + "', 'w') as f:\n"
                       "    f.create_dataset('gzip_2d', data=a, chunks=(128, 128), compression='gzip', compression_opts=4, shuffle=True)\n"
                       "    f.create_dataset('gzip_3d', data=c, chunks=(64, 64, 4), compression='gzip', compression_opts=4, shuffle=True)\n"
                       "    f.create_dataset('lz4_2d', data=a, chunks=(128, 128), **hdf5plugin.LZ4())\n"
                       "    f.create_dataset('blosc_2d', data=a, chunks=(128, 128), **hdf5plugin.Blosc(cname='lz4', shuffle=hdf5plugin.Blosc.SHUFFLE))\n"
                       "    f.create_dataset('plain_2d', data=a, chunks=(128, 128))\n"
                       "    f.create_dataset('plain_3d', data=c, chunks=(64, 64, 4))\n"
                       "    f.create_dataset('contiguous_2d', data=a)\n"
                       "    f.create_dataset('gzip_12mib', data=np.vstack([a, a[:" + std::to_string(side / 2) + "]]), chunks=(" +
                       std::to_string(side * 3 / 16) + ", " + std::to_string(side) + "), compression='gzip', compression_opts=4, shuffle=True)\n\"";
    check(system(make.c_str()) == 0, "writing the files with h5py");
    {
        // zstd, which Debian's h5py cannot write: copied by the library.
        std::vector<float> a(size_t(side) * side);
        zelk_id file, from, to;
        check(zelk_openr(path.c_str(), 1, &file) == 0 && zelk_set_ds(&file, "gzip_2d", &from) == 0 &&
                  zelk_rd_ds(&from, a.data()) == 0, "reading for zstd");
        int64_t dims[2] = {side, side}, chunk[2] = {128, 128};
        unsigned level[1] = {3};
        zelkx_layout zstd{chunk, 0, 1, 32015, 1, level};
        // The file is closed here so that the new dataset is complete on disk before the read
        // cases open the file, bare_read without going through HDF5.
        check(zelkx_mk_ds(&file, "zstd_2d", H5T_NATIVE_FLOAT, 2, dims, nullptr, &zstd, &to) == 0 &&
                  zelk_wr_ds(&to, a.data()) == 0 && zelk_close(&to) == 0 && zelk_close(&from) == 0 &&
                  zelk_close(&file) == 0, "writing zstd");
    }
    printf("whole reads and writes, %d rounds, medians; all threads = %d; 'vs HDF5' = hand-written HDF5 "
           "(default cache) time / variant time\n", rounds, all);

    // `elements` must match the dataset's size, as it sizes the output buffer. `bare` is false for
    // the contiguous dataset, which has no chunks to list, and `shuffled` means HDF5's own shuffle
    // filter, not the one inside blosc.
    struct ReadCase {
        const char *name, *what;
        size_t elements;
        bool bare;
        Codec codec;
        bool shuffled;
    } reads[] = {
        {"gzip_2d", "gzip 4 + shuffle, 2-D (128 x 128 chunks)", size_t(side) * side, true, Codec::gzip, true},
        {"gzip_3d", "gzip 4 + shuffle, 3-D (64 x 64 x 4 chunks)", size_t(cube_side) * cube_side * 64, true, Codec::gzip,
         true},
        {"zstd_2d", "zstd 3 + shuffle, 2-D", size_t(side) * side, true, Codec::zstd, true},
        {"lz4_2d", "lz4, 2-D", size_t(side) * side, true, Codec::lz4, false},
        {"blosc_2d", "blosc (lz4, shuffle), 2-D", size_t(side) * side, true, Codec::blosc, false},
        {"plain_2d", "uncompressed chunks, 2-D", size_t(side) * side, true, Codec::plain, false},
        {"plain_3d", "uncompressed chunks, 3-D", size_t(cube_side) * cube_side * 64, true, Codec::plain, false},
        {"contiguous_2d", "contiguous, 2-D", size_t(side) * side, false, Codec::plain, false},
        {"gzip_12mib", "gzip 4 + shuffle, 2-D, 12 MiB chunks (768 x 4096, 8 chunks)", size_t(side) * side * 3 / 2, true,
         Codec::gzip, true},
    };
    for (const ReadCase &r : reads) {
        // A substring match, so "gzip" selects three datasets; "write" is in none of the names and
        // skips all reads.
        if (!only.empty() && std::string(r.name).find(only) == std::string::npos) continue;
        std::vector<float> out(r.elements);
        // The order of the names must match the order of the calls in the round loop, where `v`
        // counts through the same variants.
        std::vector<std::string> names = {"HDF5 H5Dread, default cache", "HDF5 H5Dread, fitted cache", "h5py"};
        for (int t : counts) names.push_back("library, " + std::to_string(t) + " thread" + (t > 1 ? "s" : ""));
        if (r.bare) names.push_back("bare reader, " + std::to_string(all) + " threads");
        std::vector<std::vector<double>> times(names.size());
        std::vector<float> expected;
        // Every variant's values are HDF5's (outside the timing).
        auto same = [&](const char *what) {
            // Compares bits, not float values. The buffer is then overwritten with -1, so that a
            // variant that stores nothing cannot pass on the values its predecessor left.
            check(memcmp(out.data(), expected.data(), out.size() * sizeof(float)) == 0, what);
            std::fill(out.begin(), out.end(), -1.0f);
        };
        for (int round = 0; round < rounds; ++round) {
            size_t v = 0;
            times[v++].push_back(hdf5_read(path, r.name, false, out));
            // The first default-cache read becomes the standard for all later comparisons in this
            // dataset.
            if (expected.empty()) expected = out;
            times[v++].push_back(hdf5_read(path, r.name, true, out));
            same("HDF5 with a fitted cache");
            // Runs in another process and returns only a time, so there are no values to compare.
            times[v++].push_back(h5py_read(python, path, r.name));
            for (int t : counts) {
                times[v++].push_back(zelk_read(path, r.name, t, out));
                same("the library's values");
            }
            if (r.bare) {
                times[v++].push_back(bare_read(path, r.name, all, out, r.codec, r.shuffled));
                same("the bare reader's values");
            }
        }
        report(r.what, names, times);
    }

    int rows = 8192 / scale;
    // The same shape twice, with deflate level 4 and uncompressed; a chunk of 32 full rows is what
    // bare_write requires.
    WriteShape writes[] = {{{hsize_t(rows), hsize_t(rows)}, {32, hsize_t(rows)}, 4},
                           {{hsize_t(rows), hsize_t(rows)}, {32, hsize_t(rows)}, 0}};
    std::vector<float> in(size_t(rows) * rows);
    for (size_t i = 0; i < in.size(); ++i) in[i] = float(i % 9973) * 0.5f;
    for (const WriteShape &w : writes) {
        // Unlike the reads, this needs the exact word "write" or no filter at all.
        if (!only.empty() && only != "write") continue;
        std::vector<std::string> names = {"HDF5 H5Dwrite, default cache", "HDF5 H5Dwrite, fitted cache"};
        for (int t : counts) names.push_back("library, " + std::to_string(t) + " thread" + (t > 1 ? "s" : ""));
        // bare_write always shuffles and compresses, so it has no counterpart for the uncompressed
        // shape.
        if (w.deflate) names.push_back("bare writer, " + std::to_string(all) + " threads");
        std::vector<std::vector<double>> times(names.size());
        std::string out = dir + "/written.h5";
        for (int round = 0; round < rounds; ++round) {
            size_t v = 0;
            times[v++].push_back(hdf5_write(out, w, false, in));
            times[v++].push_back(hdf5_write(out, w, true, in));
            for (int t : counts) times[v++].push_back(zelk_write(out, w, t, in));
            if (w.deflate) times[v++].push_back(bare_write(out, w, all, in));
        }
        std::string what = std::to_string(rows) + " x " + std::to_string(rows) + " float32 write, chunks 32 x " +
                           std::to_string(rows) + (w.deflate ? ", gzip 4 + shuffle" : ", uncompressed");
        report(what.c_str(), names, times);
    }
    zelkx_set_threads(0);
    return 0;
}
