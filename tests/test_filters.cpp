// Compressed data as other tools write it: szip, lzf, blosc, bzip2 and lz4
// from Debian's h5py with hdf5plugin, zstd from HDF5's own h5repack with the
// plugin that comes with the library.  Null dataspaces as h5py writes them.

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "harness.h"
#include "zelkx.h"

using namespace harness;

namespace {

// The Python script in the first test repeats this shape as plain numbers, 64 and 50, so both have
// to change together.
constexpr int rows = 64, columns = 50;

// Element n = r * columns + c holds n / 2 - 7, the same formula the script uses. Row 29, column 14
// gives n = 1464 and so 725. These are whole numbers and halves, which a float holds exactly, so
// plain equality is enough.
float expected(int r, int c) { return static_cast<float>(r * columns + c) * 0.5f - 7.0f; }

// Reads `name` whole and as a slab of rows 20-29, columns 5-14.
void check_dataset(zelk_id &file, const char *name) {
    // Taken before the dataset is opened and compared at the very end, so an identifier left
    // behind by the open, by either read or by the one-call grab shows up.
    IdCounts before = IdCounts::now();
    zelk_id ds;
    ASSERT_EQ(0, zelk_set_ds(&file, name, &ds)) << name;
    std::vector<float> whole(rows * columns, -1);
    ASSERT_EQ(0, zelk_rd_ds(&ds, whole.data())) << name;
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < columns; ++c) ASSERT_EQ(expected(r, c), whole[r * columns + c]) << name << " " << r << "," << c;
    // Whether this slab crosses chunk borders depends on the dataset. Chunks of 16 x 50 hold it in
    // one piece, 32 x 10 splits it at column 10, and 5 x 7 spreads it over two chunk rows and
    // three chunk columns, six chunks in all.
    int start[2] = {20, 5}, count[2] = {10, 10};
    std::vector<float> slab(100, -1);
    ASSERT_EQ(0, zelk_rd_ds_slice(&ds, start, count, slab.data())) << name;
    for (int r = 0; r < 10; ++r)
        for (int c = 0; c < 10; ++c) ASSERT_EQ(expected(20 + r, 5 + c), slab[r * 10 + c]) << name;
    EXPECT_EQ(0, zelk_close(&ds));
    // Wipes the result of the previous read, so the grab has to deliver the values itself. The
    // slab's smallest value is 1005 / 2 - 7 = 495.5, so -1 can't be mistaken for data.
    std::fill(slab.begin(), slab.end(), -1.0f);
    ASSERT_EQ(0, zelk_grab_ds_slice(&file, name, start, count, slab.data())) << name;
    EXPECT_EQ(expected(29, 14), slab[99]) << name;
    EXPECT_EQ(before, IdCounts::now()) << name;
}

TEST(Filters, WhatPeersCompressReadsWholeAndBySlab) {
    // The plugins are found without the variable; a user's value would win.
    ASSERT_EQ(nullptr, getenv("HDF5_PLUGIN_PATH"));
    TempDir dir;
    std::string path = dir.path("filters.h5"), plain = dir.path("plain.h5"), zstd = dir.path("zstd.h5");
    // The datasets differ in chunk shape as well as in filter. The script's own assertion on the
    // filter count matters because an unfiltered dataset would read back just as well and prove
    // nothing about decompression. The file `plain` is only the input for h5repack.
    ASSERT_EQ(0, run_python("import h5py, numpy as np, hdf5plugin\n"
                            "a = (np.arange(64 * 50, dtype='f4').reshape(64, 50) * 0.5 - 7).astype('f4')\n"
                            "with h5py.File('" + path + "', 'w') as f:\n"
                            "    f.create_dataset('szip', data=a, chunks=(16, 50), compression='szip')\n"
                            "    f.create_dataset('lzf', data=a, chunks=(16, 25), compression='lzf')\n"
                            "    f.create_dataset('blosc', data=a, chunks=(16, 50), **hdf5plugin.Blosc(cname='lz4', shuffle=hdf5plugin.Blosc.SHUFFLE))\n"
                            "    f.create_dataset('blosc_zstd', data=a, chunks=(8, 50), **hdf5plugin.Blosc(cname='zstd'))\n"
                            "    f.create_dataset('bzip2', data=a, chunks=(32, 10), **hdf5plugin.BZip2())\n"
                            "    f.create_dataset('lz4', data=a, chunks=(16, 50), **hdf5plugin.LZ4())\n"
                            "    f.create_dataset('gzip_shuffle', data=a, chunks=(5, 7), compression='gzip', shuffle=True)\n"
                            "    for name in ('szip', 'lzf', 'blosc', 'bzip2', 'lz4'):\n"
                            "        assert f[name].id.get_create_plist().get_nfilters() >= 1, name\n"
                            "with h5py.File('" + plain + "', 'w') as f:\n"
                            "    f.create_dataset('zstd', data=a, chunks=(16, 50))\n"));
    // The part before the colon picks the dataset. After UD= come the filter number, its flag, the
    // count of parameters and the one parameter, 3. Standard error is folded into standard output.
    std::string repack = std::string(ZELK_H5REPACK) + " -f zstd:UD=32015,0,1,3 " + plain + " " + zstd + " 2>&1";
    ASSERT_EQ(0, system(repack.c_str())) << repack;
    // Confirms that the repacked dataset carries the filter. Without this, a plain copy would pass
    // check_dataset too.
    hid_t check = h5_open(zstd);
    hid_t ds = H5Dopen2(check, "zstd", H5P_DEFAULT);
    hid_t dcpl = H5Dget_create_plist(ds);
    unsigned flags;
    // A count of zero asks for none of the filter's parameters, which is why the values pointer in
    // the call below may be null.
    size_t n = 0;
    char name[64];
    EXPECT_EQ(32015, H5Pget_filter2(dcpl, 0, &flags, &n, nullptr, sizeof name, name, nullptr));
    H5Pclose(dcpl);
    H5Dclose(ds);
    h5_close_file(check);

    zelk_id file;
    ASSERT_EQ(0, zelk_openr(path.c_str(), 0, &file));
    for (const char *dataset : {"szip", "lzf", "blosc", "blosc_zstd", "bzip2", "lz4", "gzip_shuffle"}) check_dataset(file, dataset);
    EXPECT_EQ(0, zelk_close(&file));
    ASSERT_EQ(0, zelk_openr(zstd.c_str(), 0, &file));
    check_dataset(file, "zstd");
    EXPECT_EQ(0, zelk_close(&file));
}

// Noise no compressor shrinks, through every filter the companion offers,
// with the chunk engine and with HDF5's path alone: every chunk is stored
// (blosc and lzf refuse such a chunk, and as mandatory filters they lost
// it: zelk_wr_ds returned 0, zelk_close 1, and reads returned 0 with other
// values), reads back as written, and h5py reads it too where Debian's h5py
// has the filter.
TEST(Filters, IncompressibleChunksAreStoredWithEveryCompanionFilter) {
    TempDir dir;
    struct Filter {
        const char *name;
        // Goes into the layout together with `values`, so these are the numbers HDF5 records in
        // the dataset's filter pipeline.
        unsigned id;
        std::vector<unsigned> values;
        // False keeps the dataset out of the Python script; the library's own write and read of it
        // are still checked.
        bool h5py;
    } filters[] = {
        {"lzf", 32000, {}, true},          {"blosc", 32001, {0, 0, 0, 0, 5, 1, 0}, true},
        {"bzip2", 307, {9}, true},         {"lz4", 32004, {0}, true},
        {"zstd", 32015, {3}, false},       {"szip", 4, {H5_SZIP_NN_OPTION_MASK, 8}, true},
    };
    // 65536 values of 4 bytes, which the 64 x 64 chunks below cut into 16 chunks of 16 KiB.
    std::vector<int32_t> noise(256 * 256);
    uint32_t x = 12345;
    // Unsigned arithmetic wraps at 2^32, and the Python script gets the same sequence by masking
    // with 0xffffffff. The first value is 12345 * 1664525 + 1013904223 = 21562465348, which wraps
    // to 87628868. Start value and constants must match those in the script.
    for (int32_t &v : noise) v = static_cast<int32_t>(x = x * 1664525u + 1013904223u);
    // Every thread count writes a file of its own, so a chunk stored under one setting can't stand
    // in for one stored under the other.
    for (int threads : {1, 4}) {
        ASSERT_EQ(0, zelkx_set_threads(threads));
        std::string path = dir.path("noise" + std::to_string(threads) + ".h5");
        zelk_id file;
        ASSERT_EQ(0, zelk_openw(path.c_str(), 1, &file));
        for (const Filter &f : filters) {
            IdCounts before = IdCounts::now();
            int64_t dims[2] = {256, 256}, chunk[2] = {64, 64};
            // The layout points at `chunk` and at the filter's own vector instead of holding
            // copies, so both must outlive the creation call. For lzf the vector is empty and the
            // count is 0.
            zelkx_layout layout = {chunk, 0, 0, f.id, f.values.size(), f.values.data()};
            zelk_id ds;
            ASSERT_EQ(0, zelkx_mk_ds(&file, f.name, H5T_STD_I32LE, 2, dims, nullptr, &layout, &ds)) << f.name;
            EXPECT_EQ(0, zelk_wr_ds(&ds, noise.data())) << f.name;
            // The result counts as much as that of the write: HDF5 may keep a chunk in its cache
            // and run the filters when the dataset is closed, so a failure to store it can surface
            // here.
            EXPECT_EQ(0, zelk_close(&ds)) << f.name << ", threads " << threads;
            // Reading through a new handle makes the data come from stored chunks, not from the
            // chunk cache of the handle that wrote them.
            ASSERT_EQ(0, zelk_set_ds(&file, f.name, &ds)) << f.name;
            std::vector<int32_t> back(noise.size(), 0);
            EXPECT_EQ(0, zelk_rd_ds(&ds, back.data())) << f.name;
            EXPECT_TRUE(back == noise) << f.name << ", threads " << threads;
            // Rows 64 to 191 over the full width are the second and third row of chunks, eight
            // whole chunks. The band therefore has to equal the noise from element 64 * 256 =
            // 16384 on.
            int start[2] = {64, 0}, count[2] = {128, 256};
            std::vector<int32_t> band(128 * 256, 0);
            EXPECT_EQ(0, zelk_rd_ds_slice(&ds, start, count, band.data())) << f.name;
            EXPECT_TRUE(std::equal(band.begin(), band.end(), noise.begin() + 64 * 256)) << f.name;
            EXPECT_EQ(0, zelk_close(&ds)) << f.name;
            EXPECT_EQ(before, IdCounts::now()) << f.name;
        }
        EXPECT_EQ(0, zelk_close(&file));
        // Built after the file is closed, because another process is about to open it. The script
        // makes the noise as unsigned numbers and then views the same bits as signed ones,
        // matching the cast above.
        std::string script = "import h5py, numpy as np, hdf5plugin\n"
                             "x = 12345\nnoise = np.empty(256 * 256, dtype='u4')\n"
                             "for i in range(noise.size):\n"
                             "    x = (x * 1664525 + 1013904223) & 0xffffffff\n    noise[i] = x\n"
                             "noise = noise.view('i4').reshape(256, 256)\n"
                             "with h5py.File('" + path + "', 'r') as f:\n";
        for (const Filter &f : filters)
            if (f.h5py) script += std::string("    assert (f['") + f.name + "'][...] == noise).all(), '" + f.name + "'\n";
        EXPECT_EQ(0, run_python(script)) << "threads " << threads;
    }
    // The thread count outlives the test's own objects, so it is set back for the tests that
    // follow.
    zelkx_set_threads(0);
}

TEST(Filters, H5pyEmptyIsANullDataspace) {
    TempDir dir;
    std::string path = dir.path("empty.h5");
    ASSERT_EQ(0, run_python("import h5py\n"
                            "with h5py.File('" + path + "', 'w') as f:\n"
                            "    f.create_dataset('nothing', data=h5py.Empty('f4'))\n"
                            "    f.attrs['blank'] = h5py.Empty('i8')\n"));
    zelk_id file, ds;
    ASSERT_EQ(0, zelk_openr(path.c_str(), 0, &file));
    IdCounts before = IdCounts::now();
    // A marker that both failing reads must leave alone.
    float value = 3;
    // Both messages of the grab come before that of the attribute: first the reason, then the
    // general failure line. The attribute read prints its reason alone.
    std::string out = capture_stdout([&] {
        EXPECT_EQ(1, zelk_grab_ds(&file, "nothing", &value));
        EXPECT_EQ(1, zelk_rd_attr(&file, "blank", &value));
    });
    EXPECT_EQ(std::string(tag) + ": the dataset /nothing has a null dataspace and holds no elements\n" +
                  tag_line(":", "failed to read the %s dataset") + " - failed to read the nothing dataset\n" +
                  std::string(tag) + ": the attribute blank has a null dataspace and holds no elements\n",
              out);
    EXPECT_EQ(3, value);
    EXPECT_EQ(before, IdCounts::now());
    // Opening such a dataset succeeds; it is reading that has nothing to deliver.
    ASSERT_EQ(0, zelk_set_ds(&file, "nothing", &ds));
    EXPECT_EQ(0, zelk_close(&ds));
    EXPECT_EQ(0, zelk_close(&file));
}

}  // namespace

namespace {

// Corrupted chunks, as a damaged or hostile file holds them: every filter
// the library ships (and HDF5's own) must end in HDF5's filter failure or
// in some decoded values, never in a crash, a read past the chunk (the
// sanitizer build sees those), a huge allocation or a hang.
struct Pipeline {
    // Also the name of the dataset that is written with this pipeline, by which the second half of
    // the test finds it again.
    const char *name;
    std::function<void(hid_t)> set;  // filters on a dataset-creation list
    // The first bytes of a chunk that claims a decoded size no chunk can have.
    std::vector<unsigned char> huge_claim;
};

std::vector<Pipeline> pipelines() {
    // The returned function is called after this one has ended, so it captures the number and the
    // parameters by value. The mandatory flag makes a write fail when the filter fails, so a chunk
    // can't quietly be stored without it.
    auto plugin = [](H5Z_filter_t id, std::vector<unsigned> values) {
        return [id, values](hid_t dcpl) { H5Pset_filter(dcpl, id, H5Z_FLAG_MANDATORY, values.size(), values.data()); };
    };
    return {
        {"gzip", [](hid_t dcpl) { H5Pset_deflate(dcpl, 4); }, {}},
        {"shuffle_gzip_fletcher32",
         [](hid_t dcpl) {
             // Filters run in this order on writing and in reverse on reading. The checksum is
             // added last and so is tested first, before damaged bytes reach the inflater.
             H5Pset_shuffle(dcpl);
             H5Pset_deflate(dcpl, 4);
             H5Pset_fletcher32(dcpl);
         },
         {}},
        {"szip", [](hid_t dcpl) { H5Pset_szip(dcpl, H5_SZIP_NN_OPTION_MASK, 16); }, {0xff, 0xff, 0xff, 0xff, 0, 0, 0, 0}},
        {"bzip2", plugin(307, {9}), {}},
        {"lzf", plugin(32000, {}), {}},
        {"blosc_lz4", plugin(32001, {2, 2, 4, 16384, 5, 1, 1}), {}},
        {"lz4", plugin(32004, {}), {0x04, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x10, 0}},
        // zstd frame: magic, an 8-byte content size (2^40), single segment.
        {"zstd", plugin(32015, {3}), {0x28, 0xb5, 0x2f, 0xfd, 0xe0, 0, 0, 0, 0, 0, 1, 0, 0, 0x01, 0, 0}},
    };
}

TEST(Filters, CorruptedChunksFailWithoutCrashing) {
    TempDir dir;
    std::string path = dir.path("corrupt.h5");
    zelk_id file;
    ASSERT_EQ(0, zelk_openw(path.c_str(), 1, &file));  // registers the plugin directory
    std::vector<int> values(64 * 64);
    // A repeating ramp from 0 to 976 * 3 = 2928, regular enough to compress. The last element,
    // 4095, has remainder 187 and holds 561.
    for (size_t i = 0; i < values.size(); ++i) values[i] = static_cast<int>(i % 977) * 3;
    for (const Pipeline &p : pipelines()) {
        hid_t dcpl = H5Pcreate(H5P_DATASET_CREATE);
        hsize_t chunk[2] = {64, 64};
        H5Pset_chunk(dcpl, 2, chunk);
        p.set(dcpl);
        h5_dataset(file.grp_id, p.name, H5T_STD_I32LE, {128, 64}, H5T_NATIVE_INT, nullptr, dcpl);
        H5Pclose(dcpl);
        hid_t ds = H5Dopen2(file.grp_id, p.name, H5P_DEFAULT);
        // Two chunks of the same values: the second stays intact.
        hid_t space = H5Dget_space(ds);
        // The row offsets match the chunk height of 64, so each write fills exactly one chunk.
        for (hsize_t row : {0, 64}) {
            hsize_t start[2] = {row, 0}, count[2] = {64, 64};
            hid_t mem = H5Screate_simple(2, count, nullptr);
            H5Sselect_hyperslab(space, H5S_SELECT_SET, start, nullptr, count, nullptr);
            ASSERT_GE(H5Dwrite(ds, H5T_NATIVE_INT, mem, space, H5P_DEFAULT, values.data()), 0) << p.name;
            H5Sclose(mem);
        }
        H5Sclose(space);
        H5Dclose(ds);
    }
    ASSERT_EQ(0, zelk_close(&file));

    struct Corruption {
        const char *name;
        // Set where reading has to fail. The other kinds of damage may still decode to something,
        // so for them a return of 0 is accepted as well.
        bool must_fail;
        std::function<std::vector<unsigned char>(std::vector<unsigned char>, const Pipeline &)> make;
    } corruptions[] = {
        {"cut in half", false, [](std::vector<unsigned char> b, const Pipeline &) { b.resize(b.size() / 2); return b; }},
        {"three bytes left", false, [](std::vector<unsigned char> b, const Pipeline &) { b.resize(3); return b; }},
        {"one byte left", false, [](std::vector<unsigned char> b, const Pipeline &) { b.resize(1); return b; }},
        {"bytes flipped", false,
         [](std::vector<unsigned char> b, const Pipeline &) {
             // Starts a third of the way in and changes every fifth byte. In a chunk of 90 bytes
             // those are 30, 35 and so on to 85, twelve bytes. The exclusive or with a nonzero
             // value changes each byte it touches.
             for (size_t i = b.size() / 3; i < b.size(); i += 5) b[i] ^= 0xa5;
             return b;
         }},
        {"all zeros", false, [](std::vector<unsigned char> b, const Pipeline &) { return std::vector<unsigned char>(b.size()); }},
        {"huge size claimed", true,
         [](std::vector<unsigned char> b, const Pipeline &p) {
             // Replaces the head and keeps the rest, so the chunk must be at least as long as the
             // claim, which is 16 bytes for zstd.
             std::copy(p.huge_claim.begin(), p.huge_claim.end(), b.begin());
             return b;
         }},
    };
    for (const Pipeline &p : pipelines()) {
        for (const Corruption &c : corruptions) {
            if (c.must_fail && p.huge_claim.empty()) continue;
            // A fresh copy of the chunk each time, then the damage.
            hid_t f = h5_open(path, H5F_ACC_RDWR);
            hid_t ds = H5Dopen2(f, p.name, H5P_DEFAULT);
            // HDF5 names a chunk by the position of its first element, not by a chunk number, so
            // the second chunk is row 64.
            hsize_t second[2] = {64, 0}, first[2] = {0, 0}, size = 0;
            ASSERT_GE(H5Dget_chunk_storage_size(ds, second, &size), 0);
            std::vector<unsigned char> bytes(size);
            uint32_t mask = 0;
            // Fetches the stored bytes without running the filters. The source is the intact
            // second chunk, which is why damage from one round doesn't carry into the next.
            ASSERT_GE(H5Dread_chunk(ds, H5P_DEFAULT, second, &mask, bytes.data()), 0) << p.name;
            std::vector<unsigned char> damaged = c.make(bytes, p);
            // The mask of 0 marks no filter as skipped, so a reader sends these bytes through the
            // whole pipeline. The stored size may differ from the old one.
            ASSERT_GE(H5Dwrite_chunk(ds, H5P_DEFAULT, 0, first, damaged.size(), damaged.data()), 0) << p.name;
            H5Dclose(ds);
            h5_close_file(f);

            zelk_id reader, data;
            ASSERT_EQ(0, zelk_openr(path.c_str(), 0, &reader));
            ASSERT_EQ(0, zelk_set_ds(&reader, p.name, &data));
            IdCounts before = IdCounts::now();
            std::vector<int> read(128 * 64);
            int rc = -1;
            H5E_auto2_t func;
            void *client;
            H5Eget_auto2(H5E_DEFAULT, &func, &client);
            // Failing filters are expected here, so HDF5's own error printing is switched off for
            // the one read and restored right after.
            H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr);
            std::string out = capture_stdout([&] { rc = zelk_rd_ds(&data, read.data()); });
            H5Eset_auto2(H5E_DEFAULT, func, client);
            EXPECT_TRUE(rc == 0 || rc == 1) << p.name << ", " << c.name;
            if (c.must_fail) EXPECT_EQ(1, rc) << p.name << ", " << c.name;
            EXPECT_EQ("", out) << p.name << ", " << c.name;
            EXPECT_EQ(before, IdCounts::now()) << p.name << ", " << c.name;
            // The intact chunk still reads.
            int start[2] = {64, 0}, count[2] = {64, 64};
            // Goes through the same handle that may just have failed, so a failed read must not
            // spoil it. The result lands at the start of the buffer: element 4095 is row 127,
            // column 63.
            ASSERT_EQ(0, zelk_rd_ds_slice(&data, start, count, read.data())) << p.name << ", " << c.name;
            EXPECT_EQ(values[4095], read[4095]) << p.name << ", " << c.name;
            EXPECT_EQ(0, zelk_close(&data));
            EXPECT_EQ(0, zelk_close(&reader));
        }
    }
}

}  // namespace
