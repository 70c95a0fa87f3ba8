// The chunk engine against HDF5 itself: files from h5py, PyTables and
// h5repack read through the library and through the test's own H5Dread,
// byte for byte; corrupted chunks end as HDF5 reports them; writes read back
// by h5py with the pipeline they were given; every HDF5 call the engine
// makes fails once and for good without changing the result.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "chunks.h"
#include "harness.h"
#include "zelkx.h"

using namespace harness;
using namespace fault;

namespace {

using Bytes = std::vector<unsigned char>;

// The engine's own calls: a transfer that makes one of them went through it.
bool engine_used(const std::vector<std::string> &calls) {
    for (const std::string &call : calls)
        if (call == "H5Dchunk_iter" || call == "H5Dwrite_chunk") return true;
    return false;
}
bool made(const std::vector<std::string> &calls, const char *function) {
    for (const std::string &call : calls)
        if (call == function) return true;
    return false;
}

size_t box_bytes(const std::string &path, const char *name, const std::vector<hsize_t> &count);

// A box of a dataset read by HDF5 alone, in the native datatype.
Bytes hdf5_read(const std::string &path, const char *name, const std::vector<hsize_t> &start = {},
                const std::vector<hsize_t> &count = {}) {
    Bytes data(box_bytes(path, name, count), 0xa5);
    hid_t file = h5_open(path);
    hid_t ds = H5Dopen2(file, name, H5P_DEFAULT);
    hid_t stored = H5Dget_type(ds), native = H5Tget_native_type(stored, H5T_DIR_ASCEND);
    hid_t space = H5Dget_space(ds), memory = H5S_ALL;
    if (!start.empty()) {
        H5Sselect_hyperslab(space, H5S_SELECT_SET, start.data(), nullptr, count.data(), nullptr);
        memory = H5Screate_simple(static_cast<int>(count.size()), count.data(), nullptr);
    }
    EXPECT_GE(H5Dread(ds, native, memory, start.empty() ? H5S_ALL : space, H5P_DEFAULT, data.data()), 0) << name;
    if (memory != H5S_ALL) H5Sclose(memory);
    H5Sclose(space);
    H5Tclose(native);
    H5Tclose(stored);
    H5Dclose(ds);
    h5_close_file(file);
    return data;
}

// What the library reads, whole or as a slab through either library, with
// the HDF5 calls it made.
struct Read {
    int result = -1;
    Bytes data;
    std::vector<std::string> calls;
};

enum class Through { whole, core_slab, companion_slab };

// Bytes of the box (all of the dataset when count is empty) in the native
// datatype, and one more to catch a write past it.
size_t box_bytes(const std::string &path, const char *name, const std::vector<hsize_t> &count) {
    hid_t file = h5_open(path);
    hid_t ds = H5Dopen2(file, name, H5P_DEFAULT);
    hid_t stored = H5Dget_type(ds), native = H5Tget_native_type(stored, H5T_DIR_ASCEND), space = H5Dget_space(ds);
    size_t elements = static_cast<size_t>(H5Sget_simple_extent_npoints(space));
    if (!count.empty()) {
        elements = 1;
        for (hsize_t c : count) elements *= c;
    }
    size_t bytes = elements * H5Tget_size(native) + 1;
    H5Sclose(space);
    H5Tclose(native);
    H5Tclose(stored);
    H5Dclose(ds);
    h5_close_file(file);
    return bytes;
}

Read library_read(const std::string &path, const char *name, Through through, const std::vector<hsize_t> &start = {},
                  const std::vector<hsize_t> &count = {}, int open_option = 0) {
    Read read;
    read.data.assign(box_bytes(path, name, count), 0xa5);
    zelk_id file, ds;
    EXPECT_EQ(0, zelk_openr(path.c_str(), open_option, &file));
    EXPECT_EQ(0, zelk_set_ds(&file, name, &ds)) << name;
    IdCounts before = IdCounts::now();
    start_trace();
    if (through == Through::whole) {
        read.result = zelk_rd_ds(&ds, read.data.data());
    } else if (through == Through::core_slab) {
        int s[8], c[8];
        for (size_t i = 0; i < start.size(); ++i) {
            s[i] = static_cast<int>(start[i]);
            c[i] = static_cast<int>(count[i]);
        }
        read.result = zelk_rd_ds_slice(&ds, s, c, read.data.data());
    } else {
        std::vector<int64_t> s(start.begin(), start.end()), c(count.begin(), count.end());
        read.result = zelkx_rd_slab(&ds, s.data(), c.data(), read.data.data());
    }
    read.calls = stop_trace();
    if (through != Through::core_slab) EXPECT_EQ(before, IdCounts::now()) << name;
    EXPECT_EQ(0, zelk_close(&ds));
    EXPECT_EQ(0, zelk_close(&file));
    return read;
}

class ChunkEngine : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(0, zelkx_set_threads(4)); }
    void TearDown() override { zelkx_set_threads(0); }
    TempDir dir;
};

// Every dataset of the peers' files: whole, and a band of rows through both
// libraries, as HDF5 reads them; `engine` tells whether the engine should
// take the whole read.
struct Case {
    const char *file;
    const char *name;
    bool engine;
    std::vector<hsize_t> band_start, band_count;
};

const std::string peer_script = R"(
import h5py, numpy as np, hdf5plugin, tables
rng = np.random.default_rng(7)
smooth = np.cumsum(rng.standard_normal((200, 300)), axis=1).astype('f4')
cube = (np.arange(30 * 20 * 12) % 251).astype('i2').reshape(30, 20, 12)
with h5py.File(d + '/peers.h5', 'w') as f:
    for level in (1, 4, 9):
        f.create_dataset('gzip%d_shuffle' % level, data=smooth, chunks=(64, 64), compression='gzip', compression_opts=level, shuffle=True)
    f.create_dataset('gzip_cube', data=cube, chunks=(7, 6, 5), compression='gzip')
    f.create_dataset('fletcher_gzip', data=smooth, chunks=(50, 70), compression='gzip', shuffle=True, fletcher32=True)
    f.create_dataset('fletcher_only', data=smooth, chunks=(50, 70), fletcher32=True)
    f.create_dataset('plain_chunks', data=smooth, chunks=(64, 300))
    f.create_dataset('big_f8', data=smooth.astype('>f8'), chunks=(40, 40), compression='gzip')
    f.create_dataset('big_i4', data=(smooth * 1000).astype('>i4'), chunks=(40, 40), compression='gzip', shuffle=True)
    # Shuffled 2- and 8-byte elements in chunks of an element count that is no multiple of 16.
    f.create_dataset('shuffle_i2_odd', data=(smooth * 100).astype('<i2'), chunks=(37, 5), compression='gzip', shuffle=True)
    f.create_dataset('shuffle_f8_odd', data=smooth.astype('<f8'), chunks=(9, 7), compression='gzip', shuffle=True)
    f.create_dataset('big_plain', data=cube.astype('>u2'), chunks=(4, 20, 12))
    f.create_dataset('one_element', data=np.arange(100, dtype='f4').reshape(10, 10), chunks=(1, 1), compression='gzip')
    f.create_dataset('wider_chunks', data=np.arange(20 * 7, dtype='i8').reshape(20, 7), chunks=(8, 16), maxshape=(None, None), compression='gzip')
    g = f.create_dataset('holes_fill', shape=(100, 100), dtype='f4', chunks=(20, 20), compression='gzip', fillvalue=-7.5)
    g[0:20, 0:40] = 1.25
    g[60:80, 80:100] = 2.5
    h = f.create_dataset('holes_default', shape=(100, 100), dtype='i4', chunks=(20, 20), compression='gzip')
    h[40:60, 20:40] = 9
    mixed = np.zeros((128, 128), dtype='u1')
    mixed[64:, :] = rng.integers(0, 256, (64, 128), dtype='u1')
    # LZF cannot shrink the noise: HDF5 stores those chunks with the optional filter skipped.
    s = f.create_dataset('skipped_lzf', data=mixed, chunks=(64, 64), compression='lzf')
    assert [s.id.get_chunk_info(i).filter_mask for i in range(4)] == [0, 0, 1, 1]
    f.create_dataset('fixed_strings', data=np.array([b'chunk%03d' % i for i in range(300)], dtype='S8'), chunks=(16,), compression='gzip')
    f.create_dataset('szip', data=smooth, chunks=(32, 300), compression='szip')
    f.create_dataset('lzf', data=smooth, chunks=(50, 60), compression='lzf')
    f.create_dataset('blosc_lz4', data=smooth, chunks=(64, 64), **hdf5plugin.Blosc(cname='lz4', shuffle=hdf5plugin.Blosc.SHUFFLE))
    f.create_dataset('blosc_zstd', data=smooth, chunks=(64, 64), **hdf5plugin.Blosc(cname='zstd', clevel=3))
    f.create_dataset('bzip2', data=smooth, chunks=(64, 64), **hdf5plugin.BZip2())
    f.create_dataset('lz4', data=smooth, chunks=(64, 64), **hdf5plugin.LZ4())
    f.create_dataset('scaleoffset', data=(smooth * 100).astype('i4'), chunks=(64, 64), scaleoffset=0)
    f.create_dataset('contiguous', data=smooth)
    f.create_dataset('single_chunk', data=smooth, chunks=(200, 300), compression='gzip')
with h5py.File(d + '/userblock.h5', 'w', userblock_size=1024) as f:
    f.create_dataset('gzip', data=smooth, chunks=(64, 64), compression='gzip', shuffle=True)
    f.create_dataset('plain', data=smooth, chunks=(64, 64))
with tables.open_file(d + '/pytables.h5', 'w') as t:
    t.create_carray('/', 'zlib', obj=smooth, chunkshape=(50, 50), filters=tables.Filters(complevel=5, complib='zlib', shuffle=True))
    t.create_carray('/', 'blosc', obj=smooth, chunkshape=(50, 50), filters=tables.Filters(complevel=5, complib='blosc'))
with h5py.File(d + '/plain.h5', 'w') as f:
    f.create_dataset('grid', data=smooth, chunks=(64, 64))
)";

// The peers' files in `dir`: h5py, PyTables and h5repack.
void make_peer_files(const TempDir &dir) {
    ASSERT_EQ(0, run_python("d = '" + dir.dir() + "'\n" + peer_script));
    std::string repack = std::string(ZELK_H5REPACK) + " -f SHUF -f GZIP=6 -f FLET " + dir.path("plain.h5") + " " +
                         dir.path("repacked.h5");
    ASSERT_EQ(0, system(repack.c_str()));
    // zstd, which Debian's h5py cannot write, with the library's plugin.
    repack = std::string(ZELK_H5REPACK) + " -f grid:UD=32015,0,1,3 " + dir.path("plain.h5") + " " + dir.path("zstd.h5");
    ASSERT_EQ(0, system(repack.c_str()));
}

std::vector<Case> peer_cases() {
    std::vector<hsize_t> rows{64, 0}, width{128, 300};
    return {
        {"peers.h5", "gzip1_shuffle", true, rows, width},     {"peers.h5", "gzip4_shuffle", true, rows, width},
        {"peers.h5", "gzip9_shuffle", true, rows, width},     {"peers.h5", "gzip_cube", true, {7, 0, 0}, {14, 20, 12}},
        {"peers.h5", "fletcher_gzip", true, rows, width},     {"peers.h5", "fletcher_only", true, rows, width},
        {"peers.h5", "plain_chunks", true, rows, width},      {"peers.h5", "big_f8", true, rows, width},
        {"peers.h5", "big_i4", true, rows, width},            {"peers.h5", "big_plain", true, {4, 0, 0}, {12, 20, 12}},
        {"peers.h5", "shuffle_i2_odd", true, rows, width},    {"peers.h5", "shuffle_f8_odd", true, rows, width},
        {"peers.h5", "one_element", true, {2, 0}, {5, 10}},   {"peers.h5", "wider_chunks", true, {8, 0}, {12, 7}},
        {"peers.h5", "holes_fill", true, {20, 0}, {60, 100}}, {"peers.h5", "holes_default", true, {20, 0}, {60, 100}},
        {"peers.h5", "skipped_lzf", true, {0, 0}, {128, 128}}, {"peers.h5", "fixed_strings", true, {32}, {64}},
        {"peers.h5", "szip", true, {32, 0}, {64, 300}},       {"peers.h5", "lzf", true, {50, 0}, {100, 300}},
        {"peers.h5", "blosc_lz4", true, rows, width},         {"peers.h5", "blosc_zstd", true, rows, width},
        {"peers.h5", "bzip2", true, rows, width},             {"peers.h5", "lz4", true, rows, width},
        {"zstd.h5", "grid", true, rows, width},               {"peers.h5", "scaleoffset", false, rows, width},
        {"peers.h5", "contiguous", false, rows, width},       {"peers.h5", "single_chunk", false, rows, width},
        {"userblock.h5", "gzip", true, rows, width},          {"userblock.h5", "plain", true, rows, width},
        {"pytables.h5", "zlib", true, rows, width},           {"pytables.h5", "blosc", true, rows, width},
        {"repacked.h5", "grid", true, rows, width},
    };
}

TEST_F(ChunkEngine, PeersFilesReadAsHdf5ReadsThem) {
    make_peer_files(dir);
    for (const Case &c : peer_cases()) {
        std::string path = dir.path(c.file), what = std::string(c.file) + ":" + c.name;
        Bytes expected = hdf5_read(path, c.name);
        Read whole = library_read(path, c.name, Through::whole);
        EXPECT_EQ(0, whole.result) << what;
        EXPECT_TRUE(whole.data == expected) << what;
        EXPECT_EQ(c.engine, engine_used(whole.calls)) << what;
        EXPECT_EQ(c.engine, !made(whole.calls, "H5Dread")) << what;
        Bytes band = hdf5_read(path, c.name, c.band_start, c.band_count);
        for (Through through : {Through::core_slab, Through::companion_slab}) {
            Read slab = library_read(path, c.name, through, c.band_start, c.band_count);
            if (through == Through::core_slab && std::string(c.name) == "fixed_strings") {
                EXPECT_EQ(1, slab.result) << what;  // the core's slabs refuse strings
                continue;
            }
            EXPECT_EQ(0, slab.result) << what;
            EXPECT_TRUE(slab.data == band) << what << " band";
            // A read-only file: the band comes from chunks the engine decoded whole.
            EXPECT_EQ(c.engine, !made(slab.calls, "H5Dread")) << what << " band";
        }
    }
}

// Chunks above 8 MiB (12 MiB here, as netCDF and users choose them) go
// through the engine on fewer threads: written whole through it, then read
// whole and by bands, each as HDF5 reads it; chunks above 64 MiB take
// HDF5's path.
TEST_F(ChunkEngine, LargeChunksRunOnFewerThreads) {
    std::string path = dir.path("large.h5");
    const int rows = 2048, cols = 3072;
    std::vector<float> values(size_t(rows) * cols);
    for (size_t i = 0; i < values.size(); ++i) values[i] = float(i % 4093) * 0.5f;
    zelk_id file, ds;
    ASSERT_EQ(0, zelk_openw(path.c_str(), 1, &file));
    int64_t dims[2] = {rows, cols}, chunk[2] = {1024, 3072};  // 12 MiB a chunk
    zelkx_layout layout = {chunk, 1, 1, 0, 0, nullptr};
    ASSERT_EQ(0, zelkx_mk_ds(&file, "grid", H5T_NATIVE_FLOAT, 2, dims, nullptr, &layout, &ds));
    start_trace();
    ASSERT_EQ(0, zelk_wr_ds(&ds, values.data()));
    std::vector<std::string> calls = stop_trace();
    EXPECT_TRUE(made(calls, "H5Dwrite_chunk")) << "written through the engine";
    EXPECT_FALSE(made(calls, "H5Dwrite"));
    EXPECT_EQ(0, zelk_close(&ds));
    int64_t huge_dims[2] = {4200, 4200}, huge_chunk[2] = {4200, 4200};  // 67 MiB: HDF5's path
    zelkx_layout huge = {huge_chunk, 1, 0, 0, 0, nullptr};
    ASSERT_EQ(0, zelkx_mk_ds(&file, "huge", H5T_NATIVE_FLOAT, 2, huge_dims, nullptr, &huge, &ds));
    EXPECT_EQ(0, zelk_close(&ds));
    EXPECT_EQ(0, zelk_close(&file));
    Read whole = library_read(path, "grid", Through::whole);
    EXPECT_EQ(0, whole.result);
    EXPECT_TRUE(whole.data == hdf5_read(path, "grid"));
    EXPECT_EQ(0, memcmp(whole.data.data(), values.data(), values.size() * sizeof(float)));
    EXPECT_FALSE(made(whole.calls, "H5Dread")) << "read through the engine";
    Read band = library_read(path, "grid", Through::companion_slab, {512, 0}, {1024, 3072});
    EXPECT_EQ(0, band.result);
    EXPECT_TRUE(band.data == hdf5_read(path, "grid", {512, 0}, {1024, 3072}));
    Read huge_read = library_read(path, "huge", Through::whole);
    EXPECT_EQ(0, huge_read.result);
    EXPECT_TRUE(made(huge_read.calls, "H5Dread")) << "above 64 MiB: HDF5's path";
}

// Contiguous datasets of 8 MiB and more read whole on several threads, as
// HDF5 reads them: in the file's byte order and swapped, behind a user
// block, right after a write of the same handle (HDF5's sieve buffer is
// flushed first); a dataset never written reads as its fill value through
// HDF5's path, as do small ones.
TEST_F(ChunkEngine, ContiguousWholeReadsOnSeveralThreads) {
    const int rows = 1024, cols = 4096;  // 16 MiB of int32
    std::vector<int32_t> values(size_t(rows) * cols);
    for (size_t i = 0; i < values.size(); ++i) values[i] = int32_t(i * 2654435761u);
    for (bool user_block : {false, true}) {
        std::string path = dir.path(user_block ? "contiguous-ub.h5" : "contiguous.h5");
        hid_t fcpl = H5Pcreate(H5P_FILE_CREATE);
        if (user_block) H5Pset_userblock(fcpl, 4096);
        hid_t f = H5Fcreate(path.c_str(), H5F_ACC_TRUNC, fcpl, H5P_DEFAULT);
        H5Pclose(fcpl);
        h5_dataset(f, "le", H5T_STD_I32LE, {hsize_t(rows), hsize_t(cols)}, H5T_NATIVE_INT32, values.data());
        h5_dataset(f, "be", H5T_STD_I32BE, {hsize_t(rows), hsize_t(cols)}, H5T_NATIVE_INT32, values.data());
        h5_dataset(f, "unwritten", H5T_STD_I32LE, {hsize_t(rows), hsize_t(cols)}, H5T_NATIVE_INT32, nullptr);
        h5_dataset(f, "small", H5T_STD_I32LE, {4, 4}, H5T_NATIVE_INT32, values.data());
        h5_close_file(f);
        for (const char *name : {"le", "be"}) {
            Read whole = library_read(path, name, Through::whole);
            EXPECT_EQ(0, whole.result) << name;
            EXPECT_TRUE(whole.data == hdf5_read(path, name)) << name;
            EXPECT_EQ(0, memcmp(whole.data.data(), values.data(), values.size() * 4)) << name;
            EXPECT_FALSE(made(whole.calls, "H5Dread")) << name << ": read on several threads";
        }
        for (const char *name : {"unwritten", "small"}) {
            Read whole = library_read(path, name, Through::whole);
            EXPECT_EQ(0, whole.result) << name;
            EXPECT_TRUE(whole.data == hdf5_read(path, name)) << name;
            EXPECT_TRUE(made(whole.calls, "H5Dread")) << name << ": HDF5's path";
        }
    }
    // Written and read back through one read-write handle.
    std::string path = dir.path("rewritten.h5");
    zelk_id file, ds;
    ASSERT_EQ(0, zelk_openw(path.c_str(), 1, &file));
    int dims[2] = {rows, cols};
    ASSERT_EQ(0, zelk_mk_ds(&file, "d", H5T_NATIVE_INT32, 2, dims, &ds));
    ASSERT_EQ(0, zelk_wr_ds(&ds, values.data()));
    std::vector<int32_t> back(values.size(), -1);
    start_trace();
    ASSERT_EQ(0, zelk_rd_ds(&ds, back.data()));
    std::vector<std::string> calls = stop_trace();
    EXPECT_TRUE(back == values);
    EXPECT_FALSE(made(calls, "H5Dread"));
    EXPECT_TRUE(made(calls, "H5Dflush")) << "what HDF5 still held is written first";
    EXPECT_EQ(0, zelk_close(&ds));
    EXPECT_EQ(0, zelk_close(&file));
}

// Slabs that take small parts of the chunks they touch: from chunks the
// engine decoded whole when the file is open read-only, HDF5's with its
// chunk cache when it is open for writing (where the chunks may change).
TEST_F(ChunkEngine, SmallPartsOfChunksComeFromKeptChunksOnlyOnReadOnlyFiles) {
    make_peer_files(dir);
    std::string path = dir.path("peers.h5");
    struct {
        std::vector<hsize_t> start, count;
        bool engine_when_writable;
    } slabs[] = {
        {{0, 0}, {1, 300}, false},    // one row: a 64th of each chunk it touches
        {{0, 5}, {200, 1}, false},    // one column
        {{64, 64}, {64, 64}, false},  // one tile
        {{0, 0}, {128, 128}, true},   // four whole chunks
        {{10, 0}, {100, 300}, true},  // a band of many chunks, most of each
    };
    for (int option : {0, 1})
        for (const auto &s : slabs) {
            Read slab = library_read(path, "gzip4_shuffle", Through::companion_slab, s.start, s.count, option);
            EXPECT_EQ(0, slab.result);
            EXPECT_TRUE(slab.data == hdf5_read(path, "gzip4_shuffle", s.start, s.count));
            EXPECT_EQ(option == 0 || s.engine_when_writable, !made(slab.calls, "H5Dread"))
                << s.start[0] << "," << s.start[1] << " option " << option;
        }
}

// The first chunk of `name`: where it lies and how long it is.
void first_chunk(const std::string &path, const char *name, haddr_t &addr, hsize_t &size) {
    hid_t file = h5_open(path);
    hid_t ds = H5Dopen2(file, name, H5P_DEFAULT);
    hsize_t offset[2] = {0, 0};
    unsigned mask = 0;
    ASSERT_GE(H5Dget_chunk_info_by_coord(ds, offset, &mask, &addr, &size), 0);
    H5Dclose(ds);
    h5_close_file(file);
}

void overwrite(const std::string &path, haddr_t at, const Bytes &bytes) {
    FILE *f = fopen(path.c_str(), "r+b");
    ASSERT_NE(nullptr, f);
    ASSERT_EQ(0, fseek(f, static_cast<long>(at), SEEK_SET));
    ASSERT_EQ(bytes.size(), fwrite(bytes.data(), 1, bytes.size(), f));
    fclose(f);
}

TEST_F(ChunkEngine, CorruptedChunksEndAsHdf5ReportsThem) {
    const char *names[] = {"fletcher_gzip", "gzip4_shuffle", "lz4", "blosc_lz4", "bzip2", "lzf", "szip", "zstd"};
    make_peer_files(dir);
    struct Damage {
        const char *what;
        void (*apply)(Bytes &);
    } damages[] = {
        {"cut in half", [](Bytes &b) { b.resize(b.size() / 2); }},
        {"flipped bytes", [](Bytes &b) { for (size_t i = b.size() / 3; i < b.size() / 3 + 8; ++i) b[i] ^= 0x5a; }},
        {"zeros", [](Bytes &b) { std::fill(b.begin(), b.end(), 0); }},
        {"wrong checksum", [](Bytes &b) { b[b.size() - 1] ^= 1; }},
        {"garbage header", [](Bytes &b) { for (size_t i = 0; i < 16 && i < b.size(); ++i) b[i] = 0xff; }},
    };
    for (const Damage &damage : damages) {
        // zstd comes from h5repack: its dataset joins the others' file.
        std::string path = dir.path("damaged.h5");
        std::string h5copy = std::string(ZELK_H5REPACK).substr(0, std::string(ZELK_H5REPACK).rfind('/')) + "/h5copy";
        ASSERT_EQ(0, system(("cp " + dir.path("peers.h5") + " " + path + " && " + h5copy + " -i " + dir.path("zstd.h5") +
                             " -o " + path + " -s grid -d zstd").c_str()));
        for (const char *name : names) {
            haddr_t addr;
            hsize_t size;
            first_chunk(path, name, addr, size);
            Bytes stored(size);
            FILE *f = fopen(path.c_str(), "rb");
            ASSERT_EQ(0, fseek(f, static_cast<long>(addr), SEEK_SET));
            ASSERT_EQ(size, fread(stored.data(), 1, size, f));
            fclose(f);
            size_t before = stored.size();
            damage.apply(stored);
            if (stored.size() == before) {
                overwrite(path, addr, stored);
                continue;
            }
            // A shorter chunk: stored anew, as the index must say.
            hid_t file = h5_open(path, H5F_ACC_RDWR), ds = H5Dopen2(file, name, H5P_DEFAULT);
            hsize_t origin[2] = {0, 0};
            ASSERT_GE(H5Dwrite_chunk(ds, H5P_DEFAULT, 0, origin, stored.size(), stored.data()), 0) << name;
            H5Dclose(ds);
            h5_close_file(file);
        }
        for (const char *name : names) {
            std::string what = std::string(damage.what) + " " + name;
            Read engine, alone;
            std::string engine_errors = capture_stderr([&] { engine = library_read(path, name, Through::whole); });
            zelkx_set_threads(1);
            std::string hdf5_errors = capture_stderr([&] { alone = library_read(path, name, Through::whole); });
            zelkx_set_threads(4);
            EXPECT_EQ(alone.result, engine.result) << what;
            EXPECT_EQ(hdf5_errors, engine_errors) << what;
            // libaec decodes a cut szip stream without complaint, reading on
            // past its end: the values are undefined on either path (HDF5's
            // differ from one read to the next), only the result is compared.
            bool undefined = std::string(name) == "szip" && std::string(damage.what) == "cut in half";
            if (alone.result == 0 && !undefined) EXPECT_TRUE(alone.data == engine.data) << what;
            EXPECT_FALSE(engine_used(alone.calls)) << what;
        }
    }
}

// Writes through the library, read back by h5py with the pipeline given.
struct WriteCase {
    const char *name;
    zelkx_layout layout;
    hid_t file_type;
    const char *h5py_filters;  // what h5py must report of the dataset
};

TEST_F(ChunkEngine, WritesReadBackByH5pyWithTheirPipeline) {
    static const int64_t chunk[2] = {48, 64}, dims[2] = {130, 300};
    static const unsigned lz4_values[] = {0}, zstd_values[] = {3}, blosc_values[] = {2, 2, 4, 0, 5, 1, 1};
    WriteCase cases[] = {
        {"gzip_shuffle_fletcher", {chunk, 4, 1, 3, 0, nullptr}, H5T_NATIVE_FLOAT, "shuffle gzip fletcher32"},
        {"gzip9", {chunk, 9, 0, 0, 0, nullptr}, H5T_NATIVE_FLOAT, "gzip"},
        {"plain", {chunk, 0, 0, 0, 0, nullptr}, H5T_NATIVE_FLOAT, ""},
        {"big_endian", {chunk, 5, 1, 0, 0, nullptr}, H5T_IEEE_F32BE, "shuffle gzip"},
        {"lz4", {chunk, 0, 0, 32004, 1, lz4_values}, H5T_NATIVE_FLOAT, "32004"},
        {"zstd", {chunk, 0, 1, 32015, 1, zstd_values}, H5T_NATIVE_FLOAT, "shuffle 32015"},
        {"blosc", {chunk, 0, 0, 32001, 7, blosc_values}, H5T_NATIVE_FLOAT, "32001"},
        {"lzf", {chunk, 0, 0, 32000, 0, nullptr}, H5T_NATIVE_FLOAT, "lzf"},
    };
    std::vector<float> values(130 * 300);
    for (size_t i = 0; i < values.size(); ++i) values[i] = static_cast<float>(i % 977) * 0.25f - 3.0f;
    std::string path = dir.path("written.h5");
    zelk_id file;
    ASSERT_EQ(0, zelk_openw(path.c_str(), 1, &file));
    for (const WriteCase &c : cases) {
        zelk_id ds;
        ASSERT_EQ(0, zelkx_mk_ds(&file, c.name, c.file_type, 2, dims, nullptr, &c.layout, &ds)) << c.name;
        IdCounts before = IdCounts::now();
        start_trace();
        EXPECT_EQ(0, zelk_wr_ds(&ds, values.data())) << c.name;
        std::vector<std::string> calls = stop_trace();
        EXPECT_EQ(before, IdCounts::now()) << c.name;
        EXPECT_TRUE(made(calls, "H5Dwrite_chunk")) << c.name;
        EXPECT_FALSE(made(calls, "H5Dwrite")) << c.name;
        std::vector<float> back(values.size(), -1);
        EXPECT_EQ(0, zelk_rd_ds(&ds, back.data())) << c.name;
        EXPECT_TRUE(back == values) << c.name;
        EXPECT_EQ(0, zelk_close(&ds));
    }
    ASSERT_EQ(0, zelk_close(&file));
    std::string script = "import h5py, numpy as np, hdf5plugin\n"
                         "v = ((np.arange(130 * 300) % 977) * 0.25 - 3).astype('f4').reshape(130, 300)\n"
                         "with h5py.File('" + path + "', 'r') as f:\n";
    for (const WriteCase &c : cases) {
        // Debian's h5py has no zstd filter: h5dump (with the library's plugin) reads that one.
        if (std::string(c.name) == "zstd") continue;
        script += std::string("    d = f['") + c.name + "']\n"
                  "    assert np.array_equal(d[...], v), '" + c.name + "'\n"
                  "    p = d.id.get_create_plist()\n"
                  "    names = []\n"
                  "    for i in range(p.get_nfilters()):\n"
                  "        code = p.get_filter(i)[0]\n"
                  "        names.append({1: 'gzip', 2: 'shuffle', 3: 'fletcher32', 32000: 'lzf'}.get(code, str(code)))\n"
                  "    assert ' '.join(names) == '" + c.h5py_filters + "', (names, '" + c.name + "')\n";
    }
    EXPECT_EQ(0, run_python(script));
    std::string dump = std::string(ZELK_H5DUMP) + " -d /zstd -p " + path + " | grep -q 'USER_DEFINED_FILTER'";
    EXPECT_EQ(0, system(dump.c_str()));
}

TEST_F(ChunkEngine, ChunksHdf5StoredUnfilteredAreRewrittenByHdf5) {
    // Noise: deflate grows it, as HDF5's filter does, and the engine stores
    // it compressed all the same.  LZF cannot fit it in its room: HDF5
    // skips the optional filter and marks the chunk so.  The engine declines
    // a chunk it cannot encode, and declines to write over marked chunks;
    // both go to HDF5's path.
    static const int64_t chunk[1] = {4096}, dims[1] = {4 * 4096};
    std::vector<unsigned char> noise(4 * 4096), calm(4 * 4096, 3);
    std::mt19937 random(12345);
    for (unsigned char &b : noise) b = static_cast<unsigned char>(random());
    std::string path = dir.path("masks.h5");
    // h5py's LZF is optional, as HDF5 writes it here.
    hid_t fixture = h5_create(path), dcpl = H5Pcreate(H5P_DATASET_CREATE);
    hsize_t lzf_chunk = 4096;
    ASSERT_GE(H5Pset_chunk(dcpl, 1, &lzf_chunk), 0);
    ASSERT_GE(H5Pset_filter(dcpl, 32000, H5Z_FLAG_OPTIONAL, 0, nullptr), 0);
    h5_dataset(fixture, "lzf", H5T_NATIVE_UCHAR, {4 * 4096}, H5T_NATIVE_UCHAR, noise.data(), dcpl);
    H5Pclose(dcpl);
    h5_close_file(fixture);
    zelk_id file, ds;
    ASSERT_EQ(0, zelk_openr(path.c_str(), 1, &file));
    struct {
        const char *name;
        zelkx_layout layout;
        const Bytes *data;
        bool engine;
    } passes[] = {
        {"gzip", {chunk, 6, 0, 0, 0, nullptr}, &noise, true},
        {"lzf", {}, &calm, false},
        {"lzf", {}, &noise, false},
    };
    for (const auto &pass : passes) {
        if (pass.layout.chunk) {
            ASSERT_EQ(0, zelkx_mk_ds(&file, pass.name, H5T_NATIVE_UCHAR, 1, dims, nullptr, &pass.layout, &ds));
        } else {
            ASSERT_EQ(0, zelk_set_ds(&file, pass.name, &ds));
        }
        start_trace();
        ASSERT_EQ(0, zelk_wr_ds(&ds, const_cast<unsigned char *>(pass.data->data())));
        std::vector<std::string> calls = stop_trace();
        EXPECT_EQ(pass.engine, !made(calls, "H5Dwrite")) << pass.name;
        Bytes back(pass.data->size());
        ASSERT_EQ(0, zelk_rd_ds(&ds, back.data()));
        EXPECT_TRUE(back == *pass.data) << pass.name;
        ASSERT_EQ(0, zelk_close(&ds));
    }
    ASSERT_EQ(0, zelk_close(&file));
    EXPECT_EQ(0, run_python("import h5py, numpy as np\n"
                            "with h5py.File('" + path + "', 'r') as f:\n"
                            "    assert f['gzip'][...].std() > 10 and f['lzf'][...].std() > 10\n"
                            "    assert f['lzf'].id.get_chunk_info(0).filter_mask == 1\n"));
}

// Where a write went: chunks encoded by the engine, rows held in its write
// buffer (no write call at all), or HDF5's H5Dwrite.
enum class WentTo { engine, buffer, hdf5 };

WentTo went_to(const std::vector<std::string> &calls) {
    if (made(calls, "H5Dwrite")) return WentTo::hdf5;
    return made(calls, "H5Dwrite_chunk") ? WentTo::engine : WentTo::buffer;
}

// A dataset of ints of 0 rows below `parent`, growing along its first
// dimension, `width` wide, in gzip 4 + shuffle chunks of `chunk_rows` rows.
int make_growing(zelk_id *parent, const char *name, int64_t chunk_rows, int64_t width, zelk_id *ds) {
    const int64_t chunk[2] = {chunk_rows, width}, dims[2] = {0, width}, max[2] = {ZELKX_UNLIMITED, width};
    zelkx_layout gzip{chunk, 4, 1, 0, 0, nullptr};
    return zelkx_mk_ds(parent, name, H5T_NATIVE_INT, 2, dims, max, &gzip, ds);
}

TEST_F(ChunkEngine, AppendsOfWholeChunksGoThroughTheEngineAndPartialOnesWaitInTheBuffer) {
    std::string path = dir.path("append.h5");
    zelk_id file, ds;
    ASSERT_EQ(0, zelk_openw(path.c_str(), 1, &file));
    ASSERT_EQ(0, make_growing(&file, "rows", 16, 8, &ds));
    std::vector<int> all;
    struct {
        int64_t rows;
        WentTo path;
    } appends[] = {
        {32, WentTo::engine},  // two whole chunks, nothing held
        {21, WentTo::buffer},  // a whole chunk and part of one
        {11, WentTo::buffer},  // the rest of that chunk
        {32, WentTo::buffer},  // whole chunks after held rows stay with them
    };
    for (const auto &a : appends) {
        std::vector<int> rows(a.rows * 8);
        for (size_t i = 0; i < rows.size(); ++i) rows[i] = static_cast<int>(all.size() + i) * 3;
        int64_t count[2] = {a.rows, 8};
        start_trace();
        ASSERT_EQ(0, zelkx_append(&ds, count, rows.data()));
        std::vector<std::string> calls = stop_trace();
        EXPECT_EQ(a.path, went_to(calls)) << a.rows;
        all.insert(all.end(), rows.begin(), rows.end());
    }
    // The read writes the held rows out first, as whole chunks.
    std::vector<int> back(all.size());
    start_trace();
    ASSERT_EQ(0, zelk_rd_ds(&ds, back.data()));
    EXPECT_EQ(WentTo::engine, went_to(stop_trace()));
    EXPECT_TRUE(back == all);
    ASSERT_EQ(0, zelk_close(&ds));
    ASSERT_EQ(0, zelk_close(&file));
    EXPECT_EQ(0, run_python("import h5py, numpy as np\n"
                            "with h5py.File('" + path + "', 'r') as f:\n"
                            "    d = f['rows'][...]\n"
                            "    assert d.shape == (96, 8) and np.array_equal(d.ravel(), np.arange(96 * 8) * 3)\n"));
}

// Each call the engine adds fails once, then from then on: the transfer
// still succeeds with HDF5's values, and nothing is left open.
TEST_F(ChunkEngine, EveryCallOfTheEngineMayFail) {
    make_peer_files(dir);
    std::string source = dir.path("peers.h5");
    Bytes expected = hdf5_read(source, "holes_fill");
    const char *calls[] = {"H5Dget_create_plist", "H5Pget_layout", "H5Dget_space", "H5Sget_simple_extent_type",
                           "H5Sget_simple_extent_ndims", "H5Sget_simple_extent_dims", "H5Pget_chunk", "H5Dget_type",
                           "H5Tget_size", "H5Tequal", "H5Tget_class", "H5Pget_nfilters", "H5Pget_filter2",
                           "H5Zfilter_avail", "H5Zget_filter_info", "H5Pfill_value_defined", "H5Pget_fill_time",
                           "H5Pget_fill_value", "H5Iget_file_id", "H5Fget_intent", "H5Fget_access_plist",
                           "H5Pget_driver", "H5FDperform_init", "H5Pget_page_buffer_size", "H5Fget_vfd_handle",
                           "H5Dflush", "H5Dchunk_iter", "H5Pclose", "H5Sclose", "H5Tclose", "H5Fclose",
                           "H5Eget_auto2", "H5Eset_auto2"};
    for (const char *call : calls) {
        for (Mode mode : {Mode::transient, Mode::persistent}) {
            zelk_id file, ds;
            // Read-write, so that the engine flushes the dataset first.
            ASSERT_EQ(0, zelk_openr(source.c_str(), 1, &file));
            ASSERT_EQ(0, zelk_set_ds(&file, "holes_fill", &ds));
            Bytes data(expected.size(), 0xa5);
            IdCounts before = IdCounts::now();
            arm(call, 1, mode);
            int result = 2;
            std::string printed = capture_stdout([&] { capture_stderr([&] { result = zelk_rd_ds(&ds, data.data()); }); });
            int failed = injected();
            disarm();
            // A release that failed leaves HDF5 holding the identifier.
            for (hid_t refused : refused_releases())
                if (H5Iis_valid(refused) > 0) H5Idec_ref(refused);
            std::string what = std::string(call) + (mode == Mode::transient ? " once" : " always");
            // Calls that HDF5's own path makes too may fail it.
            if (result == 0) EXPECT_TRUE(data == expected) << what;
            else EXPECT_TRUE(std::string(call) == "H5Dget_space" || std::string(call) == "H5Dget_type" ||
                             std::string(call) == "H5Tget_class" || std::string(call) == "H5Sclose" ||
                             std::string(call) == "H5Tclose" || std::string(call) == "H5Sget_simple_extent_dims" ||
                             std::string(call) == "H5Sget_simple_extent_type" || std::string(call) == "H5Eget_auto2")
                     << what;
            EXPECT_GT(failed, 0) << what;
            EXPECT_EQ(before, IdCounts::now()) << what;
            EXPECT_EQ(0, zelk_close(&ds)) << what;
            EXPECT_EQ(0, zelk_close(&file)) << what;
        }
    }
}

// The calls of the kept chunks (two rows of a read-only file: the record
// made, then found again) and of contiguous whole reads, each failing once
// and from then on: what a call returning 0 read is HDF5's values, nothing
// is left open, and a call that only the engine makes never fails the read.
TEST_F(ChunkEngine, KeptChunksAndContiguousReadsMayFailAnyCall) {
    make_peer_files(dir);
    std::string source = dir.path("peers.h5"), contiguous = dir.path("contiguous.h5");
    {
        std::vector<int32_t> values(1024 * 4096);
        for (size_t i = 0; i < values.size(); ++i) values[i] = int32_t(i * 7);
        hid_t f = h5_create(contiguous);
        h5_dataset(f, "big", H5T_STD_I32BE, {1024, 4096}, H5T_NATIVE_INT32, values.data());
        h5_close_file(f);
    }
    const std::vector<hsize_t> row0{0, 0}, row1{1, 0}, width{1, 100};
    Bytes expected_rows = hdf5_read(source, "holes_fill", row0, width), second = hdf5_read(source, "holes_fill", row1, width);
    expected_rows.insert(expected_rows.end(), second.begin(), second.end());
    Bytes expected_big = hdf5_read(contiguous, "big");
    const char *engine_only[] = {"H5Oget_info3", "H5Dchunk_iter", "H5Fget_intent", "H5Iget_file_id", "H5Fget_vfd_handle",
                                 "H5Dget_create_plist", "H5Tequal", "H5Dget_offset", "H5Dget_storage_size",
                                 "H5Fget_access_plist", "H5Pget_driver", "H5Pget_page_buffer_size", "H5Fclose"};
    const char *shared[] = {"H5Dget_type", "H5Tget_size", "H5Tclose", "H5Dget_space", "H5Sget_simple_extent_dims",
                            "H5Sget_simple_extent_ndims", "H5Sclose", "H5Pclose"};
    std::vector<std::pair<const char *, bool>> calls;
    for (const char *c : engine_only) calls.push_back({c, true});
    for (const char *c : shared) calls.push_back({c, false});
    for (const auto &[call, only_engine] : calls)
        for (Mode mode : {Mode::transient, Mode::persistent}) {
            std::string what = std::string(call) + (mode == Mode::transient ? " once" : " always");
            zelk_id file, ds;
            ASSERT_EQ(0, zelk_openr(source.c_str(), 0, &file));
            ASSERT_EQ(0, zelk_set_ds(&file, "holes_fill", &ds));
            Bytes rows(expected_rows.size(), 0xa5);
            IdCounts before = IdCounts::now();
            arm(call, 1, mode);
            int result = 0;
            capture_stdout([&] {
                capture_stderr([&] {
                    for (int r = 0; r < 2 && result == 0; ++r) {
                        int64_t start[2] = {r, 0}, count[2] = {1, 100};
                        result = zelkx_rd_slab(&ds, start, count, rows.data() + size_t(r) * rows.size() / 2);
                    }
                });
            });
            disarm();
            for (hid_t refused : refused_releases())
                if (H5Iis_valid(refused) > 0) H5Idec_ref(refused);
            if (result == 0) EXPECT_TRUE(rows == expected_rows) << what;
            if (only_engine) EXPECT_EQ(0, result) << what;
            EXPECT_EQ(before, IdCounts::now()) << what;
            EXPECT_EQ(0, zelk_close(&ds)) << what;
            EXPECT_EQ(0, zelk_close(&file)) << what;

            ASSERT_EQ(0, zelk_openr(contiguous.c_str(), 0, &file));
            ASSERT_EQ(0, zelk_set_ds(&file, "big", &ds));
            Bytes big(expected_big.size(), 0xa5);
            before = IdCounts::now();
            arm(call, 1, mode);
            capture_stdout([&] { capture_stderr([&] { result = zelk_rd_ds(&ds, big.data()); }); });
            disarm();
            for (hid_t refused : refused_releases())
                if (H5Iis_valid(refused) > 0) H5Idec_ref(refused);
            if (result == 0) EXPECT_TRUE(big == expected_big) << what << " (contiguous)";
            if (only_engine) EXPECT_EQ(0, result) << what << " (contiguous)";
            EXPECT_EQ(before, IdCounts::now()) << what << " (contiguous)";
            EXPECT_EQ(0, zelk_close(&ds)) << what;
            EXPECT_EQ(0, zelk_close(&file)) << what;
        }
}

// Chunks of 4 MiB: the scratch that held them is released after each
// transfer (under the sanitizers, a release at the wrong moment shows), and
// the next transfer makes it again.
TEST_F(ChunkEngine, LargeChunksMoveAndTheirScratchGoes) {
    static const int64_t chunk[2] = {1024, 1024}, dims[2] = {3000, 1024};
    zelkx_layout gzip{chunk, 1, 1, 0, 0, nullptr};
    std::vector<float> values(3000 * 1024), back(values.size());
    for (size_t i = 0; i < values.size(); ++i) values[i] = static_cast<float>(i % 4099);
    std::string path = dir.path("large.h5");
    zelk_id file, ds;
    ASSERT_EQ(0, zelk_openw(path.c_str(), 1, &file));
    ASSERT_EQ(0, zelkx_mk_ds(&file, "grid", H5T_NATIVE_FLOAT, 2, dims, nullptr, &gzip, &ds));
    for (int round = 0; round < 2; ++round) {
        start_trace();
        ASSERT_EQ(0, zelk_wr_ds(&ds, values.data()));
        ASSERT_EQ(0, zelk_rd_ds(&ds, back.data()));
        std::vector<std::string> calls = stop_trace();
        EXPECT_TRUE(made(calls, "H5Dwrite_chunk") && made(calls, "H5Dchunk_iter"));
        EXPECT_FALSE(made(calls, "H5Dread") || made(calls, "H5Dwrite"));
        EXPECT_TRUE(back == values);
    }
    ASSERT_EQ(0, zelk_close(&ds));
    ASSERT_EQ(0, zelk_close(&file));
}

// A slab read of few chunks walks the chunk index once (HDF5 answers a
// lookup by coordinate with a walk of the whole index), and that walk
// failing, once or for good, leaves the slab as HDF5 reads it.
TEST_F(ChunkEngine, TheChunkWalkOfASlabMayFail) {
    make_peer_files(dir);
    std::string path = dir.path("peers.h5");
    std::vector<hsize_t> start{64, 0}, count{128, 64};  // 2 of the 20 chunks
    Bytes expected = hdf5_read(path, "gzip4_shuffle", start, count);
    for (Mode mode : {Mode::transient, Mode::persistent}) {
        for (bool armed : {false, true}) {
            zelk_id file, ds;
            ASSERT_EQ(0, zelk_openr(path.c_str(), 0, &file));
            ASSERT_EQ(0, zelk_set_ds(&file, "gzip4_shuffle", &ds));
            Bytes data(expected.size(), 0xa5);
            std::vector<int64_t> s(start.begin(), start.end()), c(count.begin(), count.end());
            IdCounts before = IdCounts::now();
            if (armed) arm("H5Dchunk_iter", 1, mode);
            int result = 2;
            start_trace();
            capture_stderr([&] { result = zelkx_rd_slab(&ds, s.data(), c.data(), data.data()); });
            std::vector<std::string> calls = engine_trace();
            stop_trace();
            if (armed) {
                EXPECT_EQ(1, injected());
            } else {
                EXPECT_EQ(1, std::count(calls.begin(), calls.end(), "H5Dchunk_iter"));
                EXPECT_FALSE(made(calls, "H5Dget_chunk_info_by_coord"));
            }
            disarm();
            EXPECT_EQ(0, result) << armed;
            EXPECT_TRUE(data == expected) << armed;
            EXPECT_EQ(before, IdCounts::now()) << armed;
            EXPECT_EQ(0, zelk_close(&ds));
            EXPECT_EQ(0, zelk_close(&file));
        }
    }
}

// Fixed-length strings are plain bytes: written and read through the engine.
TEST_F(ChunkEngine, FixedLengthStringsMoveThroughTheEngine) {
    static const int64_t dims[1] = {500}, chunk[1] = {64};
    zelkx_layout gzip{chunk, 5, 0, 0, 0, nullptr};
    std::vector<std::string> texts;
    std::vector<const char *> pointers;
    for (int i = 0; i < 500; ++i) texts.push_back("line " + std::to_string(i * 7));
    for (const std::string &t : texts) pointers.push_back(t.c_str());
    std::string path = dir.path("strings.h5");
    zelk_id file, ds;
    ASSERT_EQ(0, zelk_openw(path.c_str(), 1, &file));
    ASSERT_EQ(0, zelkx_mk_ds_str(&file, "lines", 1, dims, nullptr, 12, 0, &gzip, &ds));
    start_trace();
    ASSERT_EQ(0, zelkx_wr_str(&ds, nullptr, nullptr, pointers.data()));
    std::vector<std::string> calls = stop_trace();
    EXPECT_TRUE(made(calls, "H5Dwrite_chunk"));
    EXPECT_FALSE(made(calls, "H5Dwrite"));
    std::vector<char *> back(500, nullptr);
    int64_t start[1] = {100}, count[1] = {300};
    start_trace();
    ASSERT_EQ(0, zelkx_rd_str(&ds, start, count, back.data()));
    calls = stop_trace();
    EXPECT_FALSE(made(calls, "H5Dread"));
    for (int i = 0; i < 300; ++i) EXPECT_EQ(texts[100 + i], back[i]) << i;
    zelkx_free_strings(300, back.data(), 0);
    ASSERT_EQ(0, zelk_close(&ds));
    ASSERT_EQ(0, zelk_close(&file));
    EXPECT_EQ(0, run_python("import h5py\n"
                            "with h5py.File('" + path + "', 'r') as f:\n"
                            "    d = f['lines'][...]\n"
                            "    assert [x.decode() for x in d] == ['line %d' % (i * 7) for i in range(500)]\n"));
}

// Slab writes of the core: those that cover two whole chunks or more go
// through the engine, whole rows into chunk rows the file does not hold
// wait in its buffer, the others go through HDF5; the file holds them all.
TEST_F(ChunkEngine, SlabWritesOfWholeChunksGoThroughTheEngine) {
    static const int64_t chunk[2] = {64, 256}, dims[2] = {500, 256};
    zelkx_layout gzip{chunk, 4, 1, 0, 0, nullptr};
    std::string path = dir.path("slabs.h5");
    zelk_id file, ds;
    ASSERT_EQ(0, zelk_openw(path.c_str(), 1, &file));
    ASSERT_EQ(0, zelkx_mk_ds(&file, "grid", H5T_NATIVE_FLOAT, 2, dims, nullptr, &gzip, &ds));
    std::vector<float> expected(500 * 256, 0.0f);
    struct {
        int start, rows;
        WentTo path;
    } bands[] = {
        {0, 128, WentTo::engine},   // two whole chunks
        {128, 64, WentTo::hdf5},    // one chunk
        {200, 40, WentTo::buffer},  // whole rows into a chunk row the file does not hold
        {192, 308, WentTo::engine}, // to the edge, over the held rows: with them, every row is written, out they go
        {60, 10, WentTo::hdf5},     // over what the engine wrote
    };
    int pass = 0;
    for (const auto &b : bands) {
        std::vector<float> rows(static_cast<size_t>(b.rows) * 256);
        for (size_t i = 0; i < rows.size(); ++i) rows[i] = static_cast<float>(++pass * 1000 + i % 1000);
        std::copy(rows.begin(), rows.end(), expected.begin() + static_cast<ptrdiff_t>(b.start) * 256);
        int start[2] = {b.start, 0}, count[2] = {b.rows, 256};
        start_trace();
        ASSERT_EQ(0, zelk_wr_ds_slice(&ds, start, count, rows.data())) << b.start;
        std::vector<std::string> calls = stop_trace();
        EXPECT_EQ(b.path, went_to(calls)) << b.start;
    }
    ASSERT_EQ(0, zelk_close(&ds));
    ASSERT_EQ(0, zelk_close(&file));
    Bytes back = hdf5_read(path, "grid");
    EXPECT_EQ(0, memcmp(back.data(), expected.data(), expected.size() * sizeof(float)));
}

// Every call the engine makes in each kind of transfer, failing once (each
// occurrence) and from then on: the transfer still gives HDF5's values and
// result, and nothing stays open.  Only a failure of the library's own
// calls may fail the transfer.
TEST_F(ChunkEngine, EveryEngineCallOfEveryTransferMayFail) {
    make_peer_files(dir);
    std::string peers = dir.path("peers.h5");
    std::vector<float> values(130 * 300);
    for (size_t i = 0; i < values.size(); ++i) values[i] = static_cast<float>(i % 977) * 0.25f;
    static const int64_t dims[2] = {130, 300}, chunk[2] = {48, 64}, rows[2] = {26, 300};
    struct Scenario {
        const char *name;
        const char *dataset;       // read from the peers' file; null: written into a file of its own
        std::vector<hsize_t> start, count;
        bool read_write;           // the peers' file opened for writing (the engine flushes first)
        zelkx_layout layout;       // writes
        hid_t file_type;
    } scenarios[] = {
        {"whole read, file open for writing", "holes_fill", {}, {}, true, {}, 0},
        {"whole read, big-endian", "big_i4", {}, {}, false, {}, 0},
        {"band of fixed-length strings", "fixed_strings", {32}, {64}, false, {}, 0},
        {"slab of two chunks", "gzip4_shuffle", {64, 0}, {128, 64}, false, {}, 0},
        {"write, shuffle + gzip + Fletcher-32", nullptr, {}, {}, false, {chunk, 4, 1, 3, 0, nullptr}, H5T_NATIVE_FLOAT},
        {"write, big-endian", nullptr, {}, {}, false, {chunk, 2, 0, 0, 0, nullptr}, H5T_IEEE_F32BE},
        {"write, uncompressed rows", nullptr, {}, {}, false, {rows, 0, 0, 0, 0, nullptr}, H5T_NATIVE_FLOAT},
        {"slab write of whole chunks", nullptr, {48, 0}, {82, 300}, false, {chunk, 4, 1, 0, 0, nullptr}, H5T_NATIVE_FLOAT},
    };
    int trials = 0;
    for (const Scenario &sc : scenarios) {
        std::string target = sc.dataset ? peers : dir.path("written.h5");
        Bytes expected = sc.dataset ? hdf5_read(peers, sc.dataset, sc.start, sc.count) : Bytes();
        // One transfer: set-up unarmed, the transfer armed as asked.
        auto run = [&](const char *function, int nth, Mode mode, int &result, Bytes &data) {
            IdCounts before = IdCounts::now();
            zelk_id file, ds;
            if (sc.dataset) {
                ASSERT_EQ(0, zelk_openr(target.c_str(), sc.read_write ? 1 : 0, &file));
                ASSERT_EQ(0, zelk_set_ds(&file, sc.dataset, &ds));
            } else {
                ASSERT_EQ(0, zelk_openw(target.c_str(), 1, &file));
                ASSERT_EQ(0, zelkx_mk_ds(&file, "grid", sc.file_type, 2, dims, nullptr, &sc.layout, &ds));
            }
            data.assign(sc.dataset ? expected.size() : 0, 0xa5);
            std::vector<int64_t> s(sc.start.begin(), sc.start.end()), c(sc.count.begin(), sc.count.end());
            if (function) arm(function, nth, mode);
            start_trace();
            capture_stderr([&] {
                int slab_start[2] = {0, 0}, slab_count[2] = {0, 0};
                for (size_t d = 0; d < s.size() && d < 2; ++d) {
                    slab_start[d] = static_cast<int>(s[d]);
                    slab_count[d] = static_cast<int>(c[d]);
                }
                if (!sc.dataset && sc.start.empty())
                    result = zelk_wr_ds(&ds, values.data());
                else if (!sc.dataset)
                    result = zelk_wr_ds_slice(&ds, slab_start, slab_count, values.data());
                else if (sc.start.empty())
                    result = zelk_rd_ds(&ds, data.data());
                else
                    result = zelkx_rd_slab(&ds, s.data(), c.data(), data.data());
            });
            stop_trace();
            disarm();
            for (hid_t refused : refused_releases())
                if (H5Iis_valid(refused) > 0) H5Idec_ref(refused);
            EXPECT_EQ(0, zelk_close(&ds));
            EXPECT_EQ(0, zelk_close(&file));
            EXPECT_EQ(before, IdCounts::now()) << sc.name << ": " << (function ? function : "undisturbed") << " " << nth;
            if (!sc.dataset && result == 0) data = hdf5_read(target, "grid");
        };
        int result = 2;
        Bytes data;
        run(nullptr, 0, Mode::transient, result, data);
        ASSERT_EQ(0, result) << sc.name;
        std::vector<std::string> calls = engine_trace();
        ASSERT_TRUE(made(calls, sc.dataset ? "H5Dchunk_iter" : "H5Dwrite_chunk") ||
                    made(calls, "H5Dget_chunk_info_by_coord")) << sc.name;
        Bytes undisturbed = data;
        std::map<std::string, int> occurrences;
        for (const std::string &call : calls) ++occurrences[call];
        for (const auto &[function, count] : occurrences)
            for (Mode mode : {Mode::transient, Mode::persistent})
                for (int nth = 1; nth <= (mode == Mode::transient ? count : 1); ++nth) {
                    ++trials;
                    run(function.c_str(), nth, mode, result, data);
                    std::vector<std::string> failed = injected_calls();
                    bool engine_only = !failed.empty();
                    for (const std::string &call : failed) engine_only = engine_only && call.rfind("engine:", 0) == 0;
                    std::string what = std::string(sc.name) + ": " + function + (mode == Mode::transient ? " once #" : " always #") +
                                       std::to_string(nth);
                    if (engine_only) {
                        EXPECT_EQ(0, result) << what;
                        EXPECT_TRUE(data == undisturbed) << what;
                    }
                }
    }
    RecordProperty("trials", trials);
}

// Appends held in the write buffer, a read that writes them out, more
// appends and the releases that write the rest: every call the engine
// makes in them fails once (each occurrence) and from then on, and the
// calls still return 0 with the rows in the file, nothing left open.
TEST_F(ChunkEngine, HeldRowsSurviveEveryEngineCallFailing) {
    const int64_t blocks[] = {10, 70, 5, 1, 64, 3};
    std::vector<int> expected;
    for (int64_t rows : blocks)
        for (int64_t i = 0; i < rows * 32; ++i) expected.push_back(static_cast<int>(expected.size()) * 3);
    std::string path = dir.path("held-faults.h5");
    auto run = [&](const char *function, int nth, Mode mode, std::vector<int> &results) {
        IdCounts before = IdCounts::now();
        zelk_id file, ds;
        ASSERT_EQ(0, zelk_openw(path.c_str(), 1, &file));
        ASSERT_EQ(0, make_growing(&file, "rows", 64, 32, &ds));
        results.clear();
        if (function) arm(function, nth, mode);
        start_trace();
        capture_stderr([&] {
            size_t at = 0;
            for (int64_t rows : blocks) {
                int64_t count[2] = {rows, 32};
                results.push_back(zelkx_append(&ds, count, expected.data() + at));
                at += size_t(rows) * 32;
                if (rows == 5) {
                    int64_t start[2] = {80, 0}, last[2] = {5, 32};
                    std::vector<int> back(5 * 32);
                    results.push_back(zelkx_rd_slab(&ds, start, last, back.data()));
                    results.push_back(memcmp(back.data(), expected.data() + 80 * 32, back.size() * sizeof(int)) ? 9 : 0);
                }
            }
            results.push_back(zelk_close(&ds));
            results.push_back(zelk_close(&file));
        });
        stop_trace();
        disarm();
        for (hid_t refused : refused_releases())
            if (H5Iis_valid(refused) > 0) H5Idec_ref(refused);
        EXPECT_EQ(before, IdCounts::now()) << (function ? function : "undisturbed") << " " << nth;
    };
    std::vector<int> results;
    run(nullptr, 0, Mode::transient, results);
    ASSERT_EQ(std::vector<int>(results.size(), 0), results);
    std::vector<std::string> calls = engine_trace();
    ASSERT_TRUE(made(calls, "H5Dwrite_chunk"));
    std::map<std::string, int> occurrences;
    for (const std::string &call : calls) ++occurrences[call];
    for (const auto &[function, count] : occurrences)
        for (Mode mode : {Mode::transient, Mode::persistent})
            for (int nth = 1; nth <= (mode == Mode::transient ? count : 1); ++nth) {
                run(function.c_str(), nth, mode, results);
                std::vector<std::string> failed = injected_calls();
                bool engine_only = !failed.empty();
                for (const std::string &call : failed) engine_only = engine_only && call.rfind("engine:", 0) == 0;
                if (!engine_only) continue;
                std::string what = function + (mode == Mode::transient ? " once #" : " always #") + std::to_string(nth);
                EXPECT_EQ(std::vector<int>(results.size(), 0), results) << what;
                Bytes back = hdf5_read(path, "rows");
                EXPECT_EQ(0, memcmp(back.data(), expected.data(), expected.size() * sizeof(int))) << what;
            }
}

TEST_F(ChunkEngine, AFailingChunkWriteLeavesHdf5sWholeWrite) {
    static const int64_t chunk[2] = {16, 64}, dims[2] = {128, 64};
    zelkx_layout gzip{chunk, 4, 1, 0, 0, nullptr};
    std::vector<float> values(128 * 64);
    for (size_t i = 0; i < values.size(); ++i) values[i] = static_cast<float>(i) * 0.5f;
    for (Mode mode : {Mode::transient, Mode::persistent}) {
        std::string path = dir.path("failing.h5");
        zelk_id file, ds;
        ASSERT_EQ(0, zelk_openw(path.c_str(), 1, &file));
        ASSERT_EQ(0, zelkx_mk_ds(&file, "grid", H5T_NATIVE_FLOAT, 2, dims, nullptr, &gzip, &ds));
        IdCounts before = IdCounts::now();
        arm("H5Dwrite_chunk", 3, mode);  // two chunks written, the third refused
        int result = 2;
        capture_stderr([&] { result = zelk_wr_ds(&ds, values.data()); });
        EXPECT_EQ(1, injected());
        disarm();
        EXPECT_EQ(0, result);
        EXPECT_EQ(before, IdCounts::now());
        ASSERT_EQ(0, zelk_close(&ds));
        ASSERT_EQ(0, zelk_close(&file));
        EXPECT_EQ(0, run_python("import h5py, numpy as np\n"
                                "with h5py.File('" + path + "', 'r') as f:\n"
                                "    assert np.array_equal(f['grid'][...].ravel(), np.arange(128 * 64, dtype='f4') * 0.5)\n"));
    }
}

// A whole transfer through the engine asks HDF5 what the dataset is once:
// one copy of its creation properties, one of its datatype, the file's
// access properties only the first time the engine sees the file.
TEST_F(ChunkEngine, AWholeTransferIsPlannedOnce) {
    make_peer_files(dir);
    std::string path = dir.path("peers.h5");
    zelk_id file, ds;
    ASSERT_EQ(0, zelk_openr(path.c_str(), 0, &file));
    ASSERT_EQ(0, zelk_set_ds(&file, "gzip4_shuffle", &ds));
    Bytes data(box_bytes(path, "gzip4_shuffle", {}), 0xa5);
    for (int round = 0; round < 3; ++round) {
        start_trace();
        ASSERT_EQ(0, zelk_rd_ds(&ds, data.data()));
        stop_trace();
        std::vector<std::string> calls = engine_trace();
        auto count = [&](const char *function) { return std::count(calls.begin(), calls.end(), function); };
        EXPECT_EQ(1, count("H5Dget_create_plist")) << "round " << round;
        EXPECT_EQ(1, count("H5Dget_type")) << "round " << round;
        EXPECT_EQ(round == 0 ? 1 : 0, count("H5Fget_access_plist")) << "round " << round;
        EXPECT_EQ(1, count("H5Dchunk_iter")) << "round " << round;
    }
    EXPECT_TRUE(data == hdf5_read(path, "gzip4_shuffle"));
    EXPECT_EQ(0, zelk_close(&ds));
    EXPECT_EQ(0, zelk_close(&file));
}

// Rows held in the write buffer reach HDF5 before anything else could see
// the dataset without them: each call below writes them out (and only
// then goes on), a read of another dataset does not.  Holding them keeps
// no identifier open.
TEST_F(ChunkEngine, HeldRowsGoOutBeforeAnythingElseSeesTheDataset) {
    struct World {
        zelk_id file, ds, other, neighbour;
    };
    struct Trigger {
        const char *what;
        std::function<int(World &)> call;
        bool writes_out;
    } triggers[] = {
        {"core slab read of the handle", [](World &w) {
             int start[2] = {0, 0}, count[2] = {2, 32};
             std::vector<int> back(64);
             return zelk_rd_ds_slice(&w.ds, start, count, back.data());
         }, true},
        {"companion slab read through another handle", [](World &w) {
             int64_t start[2] = {8, 0}, count[2] = {1, 32};
             std::vector<int> back(32);
             return zelkx_rd_slab(&w.other, start, count, back.data());
         }, true},
        {"whole read through another handle", [](World &w) {
             std::vector<int> back(10 * 32);
             return zelk_rd_ds(&w.other, back.data());
         }, true},
        {"part of a row written", [](World &w) {
             int64_t start[2] = {3, 0}, count[2] = {1, 16};
             std::vector<int> part(16, 7);
             return zelkx_wr_slab(&w.ds, start, count, part.data());
         }, true},
        {"rows appended through another handle", [](World &w) {
             int64_t count[2] = {2, 32};
             std::vector<int> more(64, 5);
             return zelkx_append(&w.other, count, more.data());
         }, true},
        {"rows appended with one thread", [](World &w) {
             int64_t count[2] = {2, 32};
             std::vector<int> more(64, 5);
             zelkx_set_threads(1);
             int result = zelkx_append(&w.ds, count, more.data());
             zelkx_set_threads(4);
             return result;
         }, true},
        {"zelkx_flush of the file", [](World &w) { return zelkx_flush(&w.file); }, true},
        {"zelkx_flush of the dataset", [](World &w) { return zelkx_flush(&w.ds); }, true},
        {"zelkx_flush of another dataset of the file", [](World &w) { return zelkx_flush(&w.neighbour); }, true},
        {"zelkx_refresh", [](World &w) { return zelkx_refresh(&w.ds); }, true},
        {"zelk_close of the dataset", [](World &w) { return zelk_close(&w.ds); }, true},
        {"zelk_close of the file", [](World &w) { return zelk_close(&w.file); }, true},
        {"read of another dataset", [](World &w) {
             std::vector<int> back(4);
             return zelk_rd_ds(&w.neighbour, back.data());
         }, false},
    };
    for (const Trigger &t : triggers) {
        std::string path = dir.path("held.h5");
        World w;
        ASSERT_EQ(0, zelk_openw(path.c_str(), 1, &w.file));
        ASSERT_EQ(0, make_growing(&w.file, "rows", 64, 32, &w.ds));
        int four[1] = {4}, values[4] = {1, 2, 3, 4};
        ASSERT_EQ(0, zelk_mk_ds(&w.file, "neighbour", H5T_NATIVE_INT, 1, four, &w.neighbour));
        ASSERT_EQ(0, zelk_wr_ds(&w.neighbour, values));
        ASSERT_EQ(0, zelk_set_ds(&w.file, "rows", &w.other));
        IdCounts before = IdCounts::now();
        std::vector<int> rows(10 * 32);
        for (size_t i = 0; i < rows.size(); ++i) rows[i] = static_cast<int>(i);
        int64_t count[2] = {10, 32};
        start_trace();
        ASSERT_EQ(0, zelkx_append(&w.ds, count, rows.data())) << t.what;
        EXPECT_EQ(WentTo::buffer, went_to(stop_trace())) << t.what;
        EXPECT_EQ(before, IdCounts::now()) << t.what;
        start_trace();
        EXPECT_EQ(0, t.call(w)) << t.what;
        std::vector<std::string> calls = stop_trace();
        EXPECT_EQ(t.writes_out, made(calls, "H5Dwrite_chunk") || made(calls, "H5Dwrite")) << t.what;
        bool ds_closed = strcmp(t.what, "zelk_close of the dataset") == 0;
        bool file_closed = strcmp(t.what, "zelk_close of the file") == 0;
        if (!ds_closed) EXPECT_EQ(0, zelk_close(&w.ds)) << t.what;
        EXPECT_EQ(0, zelk_close(&w.other));
        EXPECT_EQ(0, zelk_close(&w.neighbour));
        if (!file_closed) EXPECT_EQ(0, zelk_close(&w.file)) << t.what;
        Bytes back = hdf5_read(path, "rows");
        ASSERT_GE(back.size(), rows.size() * sizeof(int)) << t.what;
        std::vector<int> first(10 * 32);
        memcpy(first.data(), back.data(), first.size() * sizeof(int));
        if (strcmp(t.what, "part of a row written") == 0) std::fill(rows.begin() + 3 * 32, rows.begin() + 3 * 32 + 16, 7);
        EXPECT_TRUE(first == rows) << t.what;
    }
}

// Kept chunks serve a handle's identifier only while HDF5 knows it: an
// identifier released behind the library's back gets HDF5's refusal, not
// the chunks kept for it.
TEST_F(ChunkEngine, KeptChunksServeOnlyAValidIdentifier) {
    make_peer_files(dir);
    std::string path = dir.path("peers.h5");
    zelk_id file, ds;
    ASSERT_EQ(0, zelk_openr(path.c_str(), 0, &file));
    ASSERT_EQ(0, zelk_set_ds(&file, "gzip4_shuffle", &ds));
    int start[2] = {3, 0}, count[2] = {1, 64};
    std::vector<float> row(64);
    ASSERT_EQ(0, zelk_rd_ds_slice(&ds, start, count, row.data()));
    start_trace();
    ASSERT_EQ(0, zelk_rd_ds_slice(&ds, start, count, row.data()));
    EXPECT_FALSE(made(stop_trace(), "H5Dread"));  // from the kept chunks
    ASSERT_GE(H5Dclose(ds.ds_id), 0);
    int result = 0;
    capture_stderr([&] { result = zelk_rd_ds_slice(&ds, start, count, row.data()); });
    EXPECT_EQ(1, result);
    ds.slab_init = 0;
    H5Sclose(ds.file_space);
    H5Sclose(ds.mem_space);
    H5Tclose(ds.native_type);
    ASSERT_EQ(0, zelk_close(&file));
}

// The memory of a closed handle's kept chunks serves the next handle's
// (without new pages from the kernel): it must bring none of its old values
// along.  A dataset whose chunks are mostly never written (fill value 0, as
// new pages hold) read row by row after one whose chunks held other values.
TEST_F(ChunkEngine, KeptChunkMemoryOfAClosedHandleHoldsNothingForTheNext) {
    std::string path = dir.path("reused.h5");
    const hsize_t side = 1000;  // edge chunks of 40 rows and columns
    std::vector<float> values(side * side);
    for (size_t i = 0; i < values.size(); ++i) values[i] = 1e6f + static_cast<float>(i);
    hid_t f = h5_create(path);
    hid_t dcpl = H5Pcreate(H5P_DATASET_CREATE);
    hsize_t chunk[2] = {64, 64};
    H5Pset_chunk(dcpl, 2, chunk);
    H5Pset_deflate(dcpl, 1);
    h5_dataset(f, "full", H5T_NATIVE_FLOAT, {side, side}, H5T_NATIVE_FLOAT, values.data(), dcpl);
    h5_dataset(f, "sparse", H5T_NATIVE_FLOAT, {side, side}, H5T_NATIVE_FLOAT, nullptr, dcpl);
    {
        hid_t ds = H5Dopen2(f, "sparse", H5P_DEFAULT), space = H5Dget_space(ds);
        hsize_t start[2] = {300, 930}, count[2] = {100, 70};  // parts of six chunks, two at the edge
        H5Sselect_hyperslab(space, H5S_SELECT_SET, start, nullptr, count, nullptr);
        hid_t memory = H5Screate_simple(2, count, nullptr);
        ASSERT_GE(H5Dwrite(ds, H5T_NATIVE_FLOAT, memory, space, H5P_DEFAULT, values.data()), 0);
        H5Sclose(memory);
        H5Sclose(space);
        H5Dclose(ds);
    }
    H5Pclose(dcpl);
    h5_close_file(f);
    auto rows_of = [&](const char *name, std::vector<std::string> *calls) {
        Bytes data(side * side * sizeof(float));
        zelk_id file, ds;
        EXPECT_EQ(0, zelk_openr(path.c_str(), 0, &file));
        EXPECT_EQ(0, zelk_set_ds(&file, name, &ds));
        if (calls) start_trace();
        for (int r = 0; r < static_cast<int>(side); ++r) {
            int start[2] = {r, 0}, count[2] = {1, static_cast<int>(side)};
            EXPECT_EQ(0, zelk_rd_ds_slice(&ds, start, count, data.data() + size_t(r) * side * sizeof(float)));
        }
        if (calls) *calls = stop_trace();
        EXPECT_EQ(0, zelk_close(&ds));
        EXPECT_EQ(0, zelk_close(&file));
        return data;
    };
    auto whole_of = [&](const char *name) {
        Bytes data = hdf5_read(path, name);
        data.resize(side * side * sizeof(float));  // without the guard byte
        return data;
    };
    for (int round = 0; round < 2; ++round) {
        EXPECT_TRUE(rows_of("full", nullptr) == whole_of("full"));
        std::vector<std::string> calls;
        EXPECT_TRUE(rows_of("sparse", &calls) == whole_of("sparse")) << round;
        EXPECT_FALSE(made(calls, "H5Dread"));  // every row from kept chunks
    }
}

// Blocks that do not divide the buffer: at its end the complete chunk rows
// go out and the buffer moves on with the one still filling, so no append
// falls back to HDF5's path.
TEST_F(ChunkEngine, AppendsThatDoNotDivideTheBufferStayWithIt) {
    std::string path = dir.path("sevens.h5");
    zelk_id file, ds;
    ASSERT_EQ(0, zelk_openw(path.c_str(), 1, &file));
    ASSERT_EQ(0, make_growing(&file, "rows", 64, 32, &ds));
    std::vector<int> all(2002 * 32);
    for (size_t i = 0; i < all.size(); ++i) all[i] = static_cast<int>(i) + 1;
    int to_hdf5 = 0;
    for (int64_t first = 0; first < 2002; first += 7) {
        int64_t count[2] = {7, 32};
        start_trace();
        ASSERT_EQ(0, zelkx_append(&ds, count, all.data() + first * 32));
        if (went_to(stop_trace()) == WentTo::hdf5) ++to_hdf5;
    }
    EXPECT_EQ(0, to_hdf5);
    ASSERT_EQ(0, zelk_close(&ds));
    ASSERT_EQ(0, zelk_close(&file));
    Bytes back = hdf5_read(path, "rows");
    EXPECT_EQ(0, memcmp(back.data(), all.data(), all.size() * sizeof(int)));
}

// Six loggers appending in turn, a row each: the buffers go to the first
// four, which keep them, and the others take HDF5's path (a buffer taken
// from a dataset still being written would write its chunk rows out
// unfinished at every turn).
TEST_F(ChunkEngine, MoreStreamsThanBuffersKeepTheirPaths) {
    std::string path = dir.path("loggers.h5");
    zelk_id file, ds[6];
    ASSERT_EQ(0, zelk_openw(path.c_str(), 1, &file));
    for (int i = 0; i < 6; ++i)
        ASSERT_EQ(0, make_growing(&file, ("log" + std::to_string(i)).c_str(), 64, 16, &ds[i]));
    int to_hdf5[6] = {0};
    std::vector<int> row(16);
    for (int r = 0; r < 300; ++r)
        for (int i = 0; i < 6; ++i) {
            for (int c = 0; c < 16; ++c) row[size_t(c)] = (i * 1000 + r) * 16 + c;
            int64_t count[2] = {1, 16};
            start_trace();
            ASSERT_EQ(0, zelkx_append(&ds[i], count, row.data()));
            if (went_to(stop_trace()) == WentTo::hdf5) ++to_hdf5[i];
        }
    for (int i = 0; i < 4; ++i) EXPECT_EQ(0, to_hdf5[i]) << "log" << i;
    for (int i = 4; i < 6; ++i) EXPECT_EQ(300, to_hdf5[i]) << "log" << i;
    for (zelk_id &d : ds) ASSERT_EQ(0, zelk_close(&d));
    ASSERT_EQ(0, zelk_close(&file));
    for (int i = 0; i < 6; ++i) {
        Bytes back = hdf5_read(path, ("log" + std::to_string(i)).c_str());
        std::vector<int> values(300 * 16);
        memcpy(values.data(), back.data(), values.size() * sizeof(int));
        for (int r = 0; r < 300; ++r) ASSERT_EQ((i * 1000 + r) * 16, values[size_t(r * 16)]) << i << " " << r;
    }
}

// Rows written over a stored dataset take HDF5's path, and learning that
// costs one walk of the chunk index for the handle, not one a row: each
// walk makes HDF5 write out and encode its whole chunk cache first (a
// walk a row made rewriting 512 rows 50 times slower than HDF5 alone).
TEST_F(ChunkEngine, RowsOverAStoredDatasetWalkTheIndexOnce) {
    static const int64_t chunk[2] = {64, 32}, dims[2] = {256, 32};
    zelkx_layout gzip{chunk, 4, 1, 0, 0, nullptr};
    std::string path = dir.path("stored.h5");
    zelk_id file, ds;
    ASSERT_EQ(0, zelk_openw(path.c_str(), 1, &file));
    ASSERT_EQ(0, zelkx_mk_ds(&file, "grid", H5T_NATIVE_INT, 2, dims, nullptr, &gzip, &ds));
    std::vector<int> all(256 * 32);
    for (size_t i = 0; i < all.size(); ++i) all[i] = static_cast<int>(i);
    ASSERT_EQ(0, zelk_wr_ds(&ds, all.data()));
    size_t walks = 0, hdf5_writes = 0;
    std::vector<int> row(32);
    for (int r = 0; r < 200; ++r) {
        for (int c = 0; c < 32; ++c) row[size_t(c)] = all[size_t(r * 32 + c)] = -r * 100 - c;
        int start[2] = {r, 0}, count[2] = {1, 32};
        start_trace();
        ASSERT_EQ(0, zelk_wr_ds_slice(&ds, start, count, row.data())) << r;
        std::vector<std::string> calls = stop_trace();
        walks += size_t(std::count(calls.begin(), calls.end(), "H5Dchunk_iter"));
        if (went_to(calls) == WentTo::hdf5) ++hdf5_writes;
    }
    EXPECT_LE(walks, 1u);
    EXPECT_EQ(200u, hdf5_writes);
    ASSERT_EQ(0, zelk_close(&ds));
    ASSERT_EQ(0, zelk_close(&file));
    Bytes back = hdf5_read(path, "grid");
    EXPECT_EQ(0, memcmp(back.data(), all.data(), all.size() * sizeof(int)));
}

// Two handles writing rows of one fixed dataset, with reads between that
// write the held rows out: whatever one handle's buffer wrote, the other's
// never writes over with its fill value.
TEST_F(ChunkEngine, RowsOfTwoHandlesNeverOverwriteEachOther) {
    static const int64_t chunk[2] = {64, 32}, dims[2] = {256, 32};
    zelkx_layout gzip{chunk, 4, 1, 0, 0, nullptr};
    std::string path = dir.path("two.h5");
    zelk_id file, a, b;
    ASSERT_EQ(0, zelk_openw(path.c_str(), 1, &file));
    ASSERT_EQ(0, zelkx_mk_ds(&file, "grid", H5T_NATIVE_INT, 2, dims, nullptr, &gzip, &a));
    ASSERT_EQ(0, zelk_set_ds(&file, "grid", &b));
    std::vector<int> expected(256 * 32, 0), row(32), back(32);
    // Row 0 through b, read back (b learns where the stored chunks end and
    // writes its row out), a row of the next chunk row through a, read back
    // through b, then the next row through b.
    struct Step {
        zelk_id *handle;
        int row;
        bool read_after;
    } steps[] = {{&b, 0, true}, {&a, 100, true}, {&b, 101, true}, {&a, 102, false}, {&b, 170, false}, {&a, 171, true}};
    for (const Step &step : steps) {
        for (int c = 0; c < 32; ++c) row[size_t(c)] = expected[size_t(step.row * 32 + c)] = step.row * 1000 + c + 1;
        int start[2] = {step.row, 0}, count[2] = {1, 32};
        ASSERT_EQ(0, zelk_wr_ds_slice(step.handle, start, count, row.data())) << step.row;
        if (step.read_after) {
            ASSERT_EQ(0, zelk_rd_ds_slice(&b, start, count, back.data())) << step.row;
            EXPECT_TRUE(back == row) << step.row;
        }
    }
    ASSERT_EQ(0, zelk_close(&a));
    ASSERT_EQ(0, zelk_close(&b));
    ASSERT_EQ(0, zelk_close(&file));
    Bytes stored = hdf5_read(path, "grid");
    std::vector<int> all(256 * 32);
    memcpy(all.data(), stored.data(), all.size() * sizeof(int));
    for (const Step &step : steps)
        EXPECT_EQ(step.row * 1000 + 1, all[size_t(step.row * 32)]) << "row " << step.row;
    EXPECT_TRUE(all == expected);
}

// Held rows that cannot be written fail the release that writes them out,
// with HDF5's report of its H5Dwrite, and that report reaches the program's
// error handler once the engine is free again: a handler that calls the
// library (here, closing another handle) does not wait for itself.  In a
// child of its own, ended by an alarm if it hangs.
int handler_calls = 0;
zelk_id *handler_closes = nullptr;
herr_t close_another_handle(hid_t, void *) {
    ++handler_calls;
    if (handler_closes) zelk_close(handler_closes);
    handler_closes = nullptr;
    return 0;
}

TEST_F(ChunkEngine, HeldRowsThatCannotBeWrittenFailTheirReleaseAndReportAfterTheEngine) {
    std::string path = dir.path("unwritable.h5");
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        alarm(20);
        zelk_id file, ds, other;
        if (zelk_openw(path.c_str(), 1, &file)) _exit(10);
        IdCounts before = IdCounts::now();
        if (make_growing(&file, "rows", 64, 32, &ds) || zelk_set_ds(&file, "rows", &other)) _exit(10);
        std::vector<int> rows(10 * 32, 7);
        int64_t count[2] = {10, 32};
        if (zelkx_append(&ds, count, rows.data())) _exit(11);
        handler_closes = &other;
        H5Eset_auto2(H5E_DEFAULT, close_another_handle, nullptr);
        arm("H5Dwrite", 1, Mode::persistent);  // one chunk: the engine leaves it to H5Dwrite
        int closed = zelk_close(&ds);
        disarm();
        // Both handles released (the other by the handler), nothing else left open.
        bool nothing_left = before == IdCounts::now();
        _exit(closed == 1 && handler_calls > 0 && handler_closes == nullptr && nothing_left ? 0 : 12);
    }
    int status = 0;
    ASSERT_EQ(child, waitpid(child, &status, 0));
    ASSERT_TRUE(WIFEXITED(status)) << "signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    EXPECT_EQ(0, WEXITSTATUS(status));
}

// Appends of every rank, with edge chunks in the other dimensions, a
// big-endian file type and a fill value: the same values and the same
// stored chunks as HDF5's path alone (ZELK_THREADS=1) leaves.
TEST_F(ChunkEngine, AppendsOfEveryRankLeaveWhatHdf5sPathLeaves) {
    struct Shape {
        std::vector<int64_t> row, chunk;  // a row's extent (every dimension but the first), the chunk
        hid_t type;
    } shapes[] = {
        {{}, {16}, H5T_STD_I32LE},
        {{5}, {16, 4}, H5T_STD_I32BE},
        {{3, 4}, {16, 2, 3}, H5T_STD_I32LE},
    };
    const int64_t blocks[] = {1, 3, 16, 7, 20, 2, 40, 5};
    for (const Shape &shape : shapes) {
        const int rank = int(shape.row.size()) + 1;
        int64_t row_elements = 1;
        for (int64_t e : shape.row) row_elements *= e;
        std::vector<Bytes> files;
        std::vector<long long> chunk_counts;
        for (int threads : {1, 4}) {
            ASSERT_EQ(0, zelkx_set_threads(threads));
            std::string path = dir.path("rank" + std::to_string(rank) + "-" + std::to_string(threads) + ".h5");
            std::vector<int64_t> dims{0}, max{ZELKX_UNLIMITED};
            for (int64_t e : shape.row) {
                dims.push_back(e);
                max.push_back(e);
            }
            zelkx_layout gzip{shape.chunk.data(), 4, 1, 0, 0, nullptr};
            zelk_id file, ds;
            ASSERT_EQ(0, zelk_openw(path.c_str(), 1, &file));
            ASSERT_EQ(0, zelkx_mk_ds(&file, "rows", shape.type, rank, dims.data(), max.data(), &gzip, &ds));
            int64_t total = 0;
            int held = 0;
            for (int64_t rows : blocks) {
                std::vector<int> block(size_t(rows * row_elements));
                for (size_t i = 0; i < block.size(); ++i) block[i] = int(total * row_elements + int64_t(i)) + 1;
                std::vector<int64_t> count{rows};
                for (int64_t e : shape.row) count.push_back(e);
                start_trace();
                ASSERT_EQ(0, zelkx_append(&ds, count.data(), block.data())) << rank << " " << threads;
                if (went_to(stop_trace()) == WentTo::buffer) ++held;
                total += rows;
                if (rows == 7) {
                    std::vector<int64_t> start(size_t(rank), 0), last{4};
                    start[0] = total - 4;
                    for (int64_t e : shape.row) last.push_back(e);
                    std::vector<int> back(size_t(4 * row_elements));
                    ASSERT_EQ(0, zelkx_rd_slab(&ds, start.data(), last.data(), back.data()));
                    for (size_t i = 0; i < back.size(); ++i)
                        ASSERT_EQ(int((total - 4) * row_elements + int64_t(i)) + 1, back[i]) << rank << " " << i;
                }
            }
            // The four appends before the read are held; the read writes them out
            // in the middle of a chunk row, whose rest the next append writes
            // through H5Dwrite while holding its rows past it; the later ones are
            // held again (but for a block past the end of a small buffer).
            if (threads == 1) EXPECT_EQ(0, held);
            else EXPECT_GE(held, 6) << "rank " << rank;
            ASSERT_EQ(0, zelk_close(&ds));
            ASSERT_EQ(0, zelk_close(&file));
            files.push_back(hdf5_read(path, "rows"));
            hid_t f = h5_open(path), d = H5Dopen2(f, "rows", H5P_DEFAULT), space = H5Dget_space(d);
            hsize_t chunks = 0;
            EXPECT_GE(H5Dget_num_chunks(d, space, &chunks), 0);
            chunk_counts.push_back((long long)chunks);
            H5Sclose(space);
            H5Dclose(d);
            h5_close_file(f);
        }
        EXPECT_TRUE(files[0] == files[1]) << "rank " << rank;
        EXPECT_EQ(chunk_counts[0], chunk_counts[1]) << "rank " << rank;
        std::vector<int> values(files[1].size() / sizeof(int));
        memcpy(values.data(), files[1].data(), values.size() * sizeof(int));
        for (size_t i = 0; i < size_t(94 * row_elements); ++i) ASSERT_EQ(int(i) + 1, values[i]) << "rank " << rank;
    }
}

// Under SWMR writing every append reaches readers: rows held before
// zelkx_start_swmr go out at the start, and none are held afterwards.
TEST_F(ChunkEngine, StartingSwmrWritesHeldRowsAndEndsHolding) {
    // Rows held when SWMR starts, and a buffer that holds none then (its
    // rows, a whole chunk row, went out for a read: the next append starts
    // a chunk row the file does not hold).
    for (bool read_first : {false, true}) {
        std::string path = dir.path("swmr.h5");
        zelk_id file, ds;
        ASSERT_EQ(0, zelkx_openw_swmr(path.c_str(), &file));
        ASSERT_EQ(0, make_growing(&file, "rows", 64, 32, &ds));
        std::vector<int> rows(64 * 32, 3);
        int64_t count[2] = {10, 32};
        const int64_t first_blocks = read_first ? 64 : 10;
        for (int64_t held = 0; held < first_blocks; held += count[0]) {
            int64_t block[2] = {std::min<int64_t>(10, first_blocks - held), 32};
            start_trace();
            ASSERT_EQ(0, zelkx_append(&ds, block, rows.data()));
            EXPECT_EQ(WentTo::buffer, went_to(stop_trace()));
        }
        if (read_first) {
            std::vector<int> back(64 * 32);
            ASSERT_EQ(0, zelk_rd_ds(&ds, back.data()));
        }
        start_trace();
        ASSERT_EQ(0, zelkx_start_swmr(&file));
        EXPECT_EQ(!read_first, went_to(stop_trace()) != WentTo::buffer) << read_first;
        start_trace();
        ASSERT_EQ(0, zelkx_append(&ds, count, rows.data()));
        EXPECT_EQ(WentTo::hdf5, went_to(stop_trace())) << read_first;
        ASSERT_EQ(0, zelk_close(&ds));
        ASSERT_EQ(0, zelk_close(&file));
        const size_t total = size_t(first_blocks + 10) * 32;
        Bytes back = hdf5_read(path, "rows");
        ASSERT_GE(back.size(), total * sizeof(int));
        std::vector<int> both(total);
        memcpy(both.data(), back.data(), both.size() * sizeof(int));
        EXPECT_TRUE(both == std::vector<int>(total, 3)) << read_first;
    }
}

// What the buffer does not take goes to HDF5 as before: a file open
// read-only refuses the write at the call, a chunk row the file holds is
// written through HDF5's cache, and a fixed dataset's last chunk row goes
// out when its last row is written.
TEST_F(ChunkEngine, TheBufferTakesOnlyRowsItCanWriteAsHdf5Would) {
    static const int64_t chunk[2] = {16, 32}, dims[2] = {40, 32};
    zelkx_layout gzip{chunk, 4, 1, 0, 0, nullptr};
    std::string path = dir.path("fixed.h5");
    zelk_id file, ds;
    ASSERT_EQ(0, zelk_openw(path.c_str(), 1, &file));
    ASSERT_EQ(0, zelkx_mk_ds(&file, "grid", H5T_NATIVE_INT, 2, dims, nullptr, &gzip, &ds));
    std::vector<int> row(32);
    std::vector<int> expected(40 * 32, 0);
    for (int r = 0; r < 40; ++r) {
        for (int c = 0; c < 32; ++c) row[size_t(c)] = expected[size_t(r * 32 + c)] = r * 100 + c;
        int start[2] = {r, 0}, count[2] = {1, 32};
        start_trace();
        ASSERT_EQ(0, zelk_wr_ds_slice(&ds, start, count, row.data())) << r;
        // Rows 0 to 39 fill the three chunk rows; the last ends at the edge.
        EXPECT_EQ(r == 39 ? WentTo::engine : WentTo::buffer, went_to(stop_trace())) << r;
    }
    // Row 5 again: its chunk row is in the file now.
    int start[2] = {5, 0}, count[2] = {1, 32};
    std::fill(row.begin(), row.end(), -5);
    std::fill(expected.begin() + 5 * 32, expected.begin() + 6 * 32, -5);
    start_trace();
    ASSERT_EQ(0, zelk_wr_ds_slice(&ds, start, count, row.data()));
    EXPECT_EQ(WentTo::hdf5, went_to(stop_trace()));
    ASSERT_EQ(0, zelk_close(&ds));
    ASSERT_EQ(0, zelk_close(&file));
    Bytes back = hdf5_read(path, "grid");
    EXPECT_EQ(0, memcmp(back.data(), expected.data(), expected.size() * sizeof(int)));

    ASSERT_EQ(0, zelk_openr(path.c_str(), 0, &file));
    ASSERT_EQ(0, zelk_set_ds(&file, "grid", &ds));
    int refused = 0;
    capture_stderr([&] { refused = zelk_wr_ds_slice(&ds, start, count, row.data()); });
    EXPECT_EQ(1, refused);
    ASSERT_EQ(0, zelk_close(&ds));
    ASSERT_EQ(0, zelk_close(&file));
}

TEST_F(ChunkEngine, ThreadsAreTheCallersToSet) {
    EXPECT_EQ(0, zelkx_set_threads(3));
    EXPECT_EQ(3, zelkx_threads());
    std::string printed = capture_stdout([] { EXPECT_EQ(1, zelkx_set_threads(-1)); });
    EXPECT_EQ("zelkx/zelkx.cpp: zelkx_set_threads: -1 threads: give 0 (the default) to 256\n", printed);
    EXPECT_EQ(3, zelkx_threads());
    // ZELK_THREADS when the program has set nothing; 1: HDF5's path alone.
    ASSERT_EQ(0, setenv("ZELK_THREADS", "1", 1));
    EXPECT_EQ(0, zelkx_set_threads(0));
    EXPECT_EQ(1, zelkx_threads());
    make_peer_files(dir);
    Read alone = library_read(dir.path("peers.h5"), "gzip4_shuffle", Through::whole);
    EXPECT_EQ(0, alone.result);
    EXPECT_FALSE(engine_used(alone.calls));
    EXPECT_FALSE(made(alone.calls, "H5Dget_create_plist"));
    // Read once, and again when the program asks for the default again.
    ASSERT_EQ(0, setenv("ZELK_THREADS", "6", 1));
    EXPECT_EQ(1, zelkx_threads());
    EXPECT_EQ(0, zelkx_set_threads(0));
    EXPECT_EQ(6, zelkx_threads());
    ASSERT_EQ(0, unsetenv("ZELK_THREADS"));
    EXPECT_EQ(0, zelkx_set_threads(0));
    EXPECT_GE(zelkx_threads(), 1);
    EXPECT_LE(zelkx_threads(), 16);
}

TEST_F(ChunkEngine, AChildOfForkMakesItsOwnWorkers) {
    make_peer_files(dir);
    std::string path = dir.path("peers.h5");
    Bytes expected = hdf5_read(path, "gzip9_shuffle");
    Read parent = library_read(path, "gzip9_shuffle", Through::whole);  // the workers exist now
    ASSERT_TRUE(engine_used(parent.calls));
    pid_t child = fork();
    if (child == 0) {
        Bytes data(expected.size(), 0xa5);
        zelk_id file, ds;
        bool ok = zelk_openr(path.c_str(), 0, &file) == 0 && zelk_set_ds(&file, "gzip9_shuffle", &ds) == 0 &&
                  zelk_rd_ds(&ds, data.data()) == 0 && data == expected && zelk_close(&ds) == 0 && zelk_close(&file) == 0;
        _exit(ok ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(child, waitpid(child, &status, 0));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    Read again = library_read(path, "gzip9_shuffle", Through::whole);
    EXPECT_TRUE(again.data == expected);
}

// A chunk whose szip parameters say 0 pixels a block (an input the fuzz
// campaign found): libaec divides by them, so the engine checks them first
// and declines.  Asked directly, without HDF5's path after it (which the
// pinned HDF5 refuses the parameters on too).
TEST_F(ChunkEngine, SzipParametersThatLibaecDividesByAreRefused) {
    std::string path = std::string(ZELK_TEST_DATA) + "/szip-pixels-per-block-0.h5";
    hid_t file = h5_open(path), ds = H5Dopen2(file, "d", H5P_DEFAULT);
    ASSERT_GE(ds, 0);
    hid_t stored = H5Dget_type(ds), native = H5Tget_native_type(stored, H5T_DIR_ASCEND), space = H5Dget_space(ds);
    Bytes data(static_cast<size_t>(H5Sget_simple_extent_npoints(space)) * H5Tget_size(native));
    IdCounts before = IdCounts::now();
    EXPECT_EQ(zelk_chunks::read(ds, native, H5S_ALL, nullptr, nullptr, data.data()), zelk_chunks::Outcome::declined);
    EXPECT_EQ(before, IdCounts::now());
    H5Sclose(space);
    H5Tclose(native);
    H5Tclose(stored);
    H5Dclose(ds);
    h5_close_file(file);
}

}  // namespace
