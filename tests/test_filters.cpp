// Compressed data as other tools write it: szip, lzf, blosc, bzip2 and lz4
// from Debian's h5py with hdf5plugin, zstd from HDF5's own h5repack with the
// plugin that comes with the library.  Null dataspaces as h5py writes them.

#include <cstdlib>
#include <cstring>

#include "harness.h"

using namespace harness;

namespace {

constexpr int rows = 64, columns = 50;

float expected(int r, int c) { return static_cast<float>(r * columns + c) * 0.5f - 7.0f; }

// Reads `name` whole and as a slab of rows 20-29, columns 5-14.
void check_dataset(zelk_id &file, const char *name) {
    IdCounts before = IdCounts::now();
    zelk_id ds;
    ASSERT_EQ(0, zelk_set_ds(&file, name, &ds)) << name;
    std::vector<float> whole(rows * columns, -1);
    ASSERT_EQ(0, zelk_rd_ds(&ds, whole.data())) << name;
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < columns; ++c) ASSERT_EQ(expected(r, c), whole[r * columns + c]) << name << " " << r << "," << c;
    int start[2] = {20, 5}, count[2] = {10, 10};
    std::vector<float> slab(100, -1);
    ASSERT_EQ(0, zelk_rd_ds_slice(&ds, start, count, slab.data())) << name;
    for (int r = 0; r < 10; ++r)
        for (int c = 0; c < 10; ++c) ASSERT_EQ(expected(20 + r, 5 + c), slab[r * 10 + c]) << name;
    EXPECT_EQ(0, zelk_close(&ds));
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
    std::string repack = std::string(ZELK_H5REPACK) + " -f zstd:UD=32015,0,1,3 " + plain + " " + zstd + " 2>&1";
    ASSERT_EQ(0, system(repack.c_str())) << repack;
    hid_t check = h5_open(zstd);
    hid_t ds = H5Dopen2(check, "zstd", H5P_DEFAULT);
    hid_t dcpl = H5Dget_create_plist(ds);
    unsigned flags;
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
    float value = 3;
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
    ASSERT_EQ(0, zelk_set_ds(&file, "nothing", &ds));
    EXPECT_EQ(0, zelk_close(&ds));
    EXPECT_EQ(0, zelk_close(&file));
}

}  // namespace
