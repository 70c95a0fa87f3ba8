// Files made by other tools: h5py writes, the library reads every value;
// the library writes, h5py and h5dump read back the same values, types and shapes.
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "harness.h"

using namespace harness;

namespace {

// Two tests cross-check the library with other readers and writers of HDF5. In the first, a Python
// script stores numbers of several widths and both byte orders, strings, attributes and links, and
// expect_dataset compares the shape, type and values the library reports for the numeric datasets.
// In the second, the library writes, closes its handles, and leaves the judgement to assertions in
// Python and to text searched for in the h5dump output that run_output collects. Each test works
// in a temporary directory of its own.
std::string run_output(const std::string &command) {
    std::string text;
    FILE *pipe = popen(command.c_str(), "r");
    // A command that cannot be started gives empty text, so the searches in the caller fail there
    // instead of here.
    if (!pipe) return text;
    char buffer[4096];
    size_t got;
    while ((got = fread(buffer, 1, sizeof buffer, pipe)) > 0) text.append(buffer, got);
    pclose(pipe);
    return text;
}

// GoogleTest makes a new object of this class for each test, so the directory is never shared
// between them.
class Peers : public ::testing::Test {
protected:
    TempDir dir;
};

// T is the type in memory, and its size must match the native type the library reports, whatever
// byte order the file uses. values lists the elements row by row. An ASSERT in here ends only this
// helper, and the calling test goes on to the next dataset.
template <typename T>
void expect_dataset(zelk_id *file, const char *name, int type_class, int size, std::vector<int> dims, std::vector<T> values) {
    SCOPED_TRACE(name);
    zelk_id ds;
    ASSERT_EQ(0, zelk_set_ds(file, name, &ds));
    int c, rank, d[6], s;
    hid_t native;
    ASSERT_EQ(0, zelk_info(&ds, nullptr, &c, &native, &rank, d, &s));
    EXPECT_EQ(type_class, c);
    EXPECT_EQ(size, s);
    // A scalar has rank 0, which makes this vector empty and equal to the {} its caller passes.
    EXPECT_EQ(dims, std::vector<int>(d, d + rank));
    EXPECT_EQ(sizeof(T), H5Tget_size(native));
    // The native type is an identifier that the caller must close. Left open, it would upset the
    // count compared at the end of the calling test.
    H5Tclose(native);
    std::vector<T> back(values.size());
    ASSERT_EQ(0, zelk_rd_ds(&ds, back.data()));
    EXPECT_EQ(values, back);
    // A scalar has no first dimension to cut a row from.
    if (rank >= 1) {
        // The last row again, as a slab.
        int start[6] = {0}, count[6];
        for (int i = 0; i < rank; ++i) count[i] = d[i];
        // For "data/i16be", 3 by 4, this gives start {2, 0} and count {1, 4}. A row is 12 / 3 = 4
        // values, so the slab must equal the last four: 2, 3, 4, 5.
        start[0] = d[0] - 1;
        count[0] = 1;
        size_t row = values.size() / static_cast<size_t>(d[0]);
        std::vector<T> slab(row);
        ASSERT_EQ(0, zelk_rd_ds_slice(&ds, start, count, slab.data()));
        EXPECT_EQ(std::vector<T>(values.end() - static_cast<long>(row), values.end()), slab);
    }
    EXPECT_EQ(0, zelk_close(&ds));
}

TEST_F(Peers, LibraryReadsWhatH5pyWrote) {
    std::string path = dir.path("h5py.h5"), other = dir.path("other.h5");
    // The paths are pasted between single quotes in the script, so they must not contain one. The
    // 64-bit values of 2**40 would not survive a detour through 32 bits.
    ASSERT_EQ(0, run_python("import h5py, numpy as np\n"
                            "with h5py.File('" + other + "', 'w') as o:\n"
                            "    o.create_group('there')\n"
                            "with h5py.File('" + path + "', 'w') as f:\n"
                            "    g = f.create_group('data/inner')\n"
                            "    f['data/i16be'] = np.arange(-6, 6, dtype='>i2').reshape(3, 4)\n"
                            "    f['data/u32le'] = np.arange(10, dtype='<u4') * 1000\n"
                            "    f['data/i64be'] = np.array([[-2**40, 7], [3, 2**40]], dtype='>i8')\n"
                            "    f['data/f32be'] = np.linspace(-1, 1, 6, dtype='>f4').reshape(2, 3)\n"
                            "    f['data/f64le'] = np.array([1.5, -2.25, 1e300], dtype='<f8')\n"
                            "    f['data/scalar'] = np.float64(6.5)\n"
                            "    f['data/fixed'] = np.array([b'abc', b'de'], dtype='S4')\n"
                            "    f.attrs['title'] = 'peer file'\n"
                            "    f.attrs['names'] = ['x', 'yy', 'zzz']\n"
                            "    f.attrs['fixed'] = np.bytes_('exact')\n"
                            "    g.attrs['be'] = np.array([1, 2, 3], dtype='>i4')\n"
                            "    g.attrs['pi'] = np.float32(3.25)\n"
                            "    f['soft'] = h5py.SoftLink('/data/inner')\n"
                            "    f['dangling'] = h5py.SoftLink('/nowhere')\n"
                            "    f['external'] = h5py.ExternalLink('" + other + "', '/there')\n"));
    zelk_id file;
    ASSERT_EQ(0, zelk_openr(path.c_str(), 0, &file));
    // Taken with the file open and compared before it is closed, so only the datasets, groups and
    // types used in between are counted.
    IdCounts before = IdCounts::now();
    expect_dataset<int16_t>(&file, "data/i16be", H5T_INTEGER, 2, {3, 4}, {-6, -5, -4, -3, -2, -1, 0, 1, 2, 3, 4, 5});
    expect_dataset<uint32_t>(&file, "data/u32le", H5T_INTEGER, 4, {10}, {0, 1000, 2000, 3000, 4000, 5000, 6000, 7000, 8000, 9000});
    expect_dataset<int64_t>(&file, "data/i64be", H5T_INTEGER, 8, {2, 2}, {-(1ll << 40), 7, 3, 1ll << 40});
    expect_dataset<float>(&file, "data/f32be", H5T_FLOAT, 4, {2, 3}, {-1.0f, -0.6f, -0.2f, 0.2f, 0.6f, 1.0f});
    expect_dataset<double>(&file, "data/f64le", H5T_FLOAT, 8, {3}, {1.5, -2.25, 1e300});
    expect_dataset<double>(&file, "data/scalar", H5T_FLOAT, 8, {}, {6.5});
    zelk_id fixed;
    ASSERT_EQ(0, zelk_set_ds(&file, "data/fixed", &fixed));
    char text[8];
    ASSERT_EQ(0, zelk_rd_ds(&fixed, text));
    // Each element takes four bytes padded with zeros, "abc" and one zero, then "de" and two. The
    // zeros inside call for memcmp, since a string comparison would stop at the first.
    EXPECT_EQ(0, memcmp("abc\0de\0\0", text, 8));
    EXPECT_EQ(0, zelk_close(&fixed));

    // A variable-length string arrives as a pointer to memory that HDF5 allocated, so it is
    // released with H5free_memory and not with free.
    char *title = nullptr;
    ASSERT_EQ(0, zelk_rd_attr(&file, "title", &title));
    EXPECT_STREQ("peer file", title);
    H5free_memory(title);
    char *names[3] = {nullptr, nullptr, nullptr};
    ASSERT_EQ(0, zelk_rd_attr(&file, "names", names));
    EXPECT_STREQ("x", names[0]);
    EXPECT_STREQ("yy", names[1]);
    EXPECT_STREQ("zzz", names[2]);
    for (char *name : names) H5free_memory(name);
    // The # signs show how far the read wrote: five letters, one terminating zero, and the seventh
    // character still untouched.
    char exact[8] = "#######";
    ASSERT_EQ(0, zelk_rd_attr(&file, "fixed", exact));
    EXPECT_EQ(std::string("exact\0#", 7), std::string(exact, 7));
    zelk_id inner;
    ASSERT_EQ(0, zelk_set_grp(&file, "data/inner", &inner));
    int be[3];
    ASSERT_EQ(0, zelk_rd_attr(&inner, "be", be));
    EXPECT_EQ((std::vector<int>{1, 2, 3}), std::vector<int>(be, be + 3));
    float pi = 0;
    ASSERT_EQ(0, zelk_rd_attr(&inner, "pi", &pi));
    EXPECT_EQ(3.25f, pi);
    EXPECT_EQ(0, zelk_close(&inner));

    int n;
    char **members;
    int *types;
    ASSERT_EQ(0, zelk_grp_contents(&file, &n, &members, &types));
    std::vector<std::pair<std::string, int>> listed;
    for (int i = 0; i < n; ++i) listed.emplace_back(members[i], types[i]);
    // The members come in name order. The soft links and the external link are reported as links
    // and not as what they point to, so the dangling one is listed like the others.
    EXPECT_EQ((std::vector<std::pair<std::string, int>>{
                  {"dangling", H5G_LINK}, {"data", H5G_GROUP}, {"external", H5G_UDLINK}, {"soft", H5G_LINK}}),
              listed);
    int exists = -1;
    ASSERT_EQ(0, zelk_inq_path(&file, "data/inner", &exists));
    EXPECT_EQ(1, exists);
    EXPECT_EQ(before, IdCounts::now());
    EXPECT_EQ(0, zelk_close(&file));
}

TEST_F(Peers, H5pyAndH5dumpReadWhatTheLibraryWrote) {
    std::string path = dir.path("zelk.h5");
    zelk_id file, group, ints, floats;
    ASSERT_EQ(0, zelk_openw(path.c_str(), 0, &file));
    ASSERT_EQ(0, zelk_mk_grp(&file, "g", &group));
    int dims[2] = {3, 4};
    ASSERT_EQ(0, zelk_mk_ds(&group, "ints", H5T_STD_I32BE, 2, dims, &ints));
    int values[12];
    // Gives -20, -19, -16, -11 for the first row and 44, 61, 80, 101 for the last, the figures
    // looked for in the dump below.
    for (int i = 0; i < 12; ++i) values[i] = i * i - 20;
    ASSERT_EQ(0, zelk_wr_ds(&ints, values));
    int fdims[1] = {1000};
    ASSERT_EQ(0, zelk_mk_ds(&file, "floats", H5T_IEEE_F64LE, 1, fdims, &floats));
    // Ten slabs of 100 fill the 1000 elements. Block 3 starts at 300 and its first value is 150.0,
    // so a misplaced block would break the rule value = index * 0.5 that Python checks.
    for (int block = 0; block < 10; ++block) {
        double slab[100];
        for (int i = 0; i < 100; ++i) slab[i] = (block * 100 + i) * 0.5;
        int start[1] = {block * 100}, count[1] = {100};
        ASSERT_EQ(0, zelk_wr_ds_slice(&floats, start, count, slab));
    }
    short shorts[3] = {-1, 0, 1};
    int three[1] = {3};
    ASSERT_EQ(0, zelk_wr_attr(&file, "root_shorts", H5T_STD_I16LE, 1, three, shorts));
    ASSERT_EQ(0, zelk_wr_attr_str(&file, "root_text", 0, nullptr, 0, "hello"));
    float half = 0.5f;  // the native form of the stored type
    ASSERT_EQ(0, zelk_wr_attr(&group, "group_scale", H5T_IEEE_F32BE, 0, nullptr, &half));
    // Three strings of three characters are packed with no separator: "onetwosix" becomes "one",
    // "two" and "six".
    ASSERT_EQ(0, zelk_wr_attr_str(&group, "group_words", 1, three, 3, "onetwosix"));
    long long big = -(1ll << 50);
    ASSERT_EQ(0, zelk_wr_attr(&ints, "ds_big", H5T_STD_I64BE, 0, nullptr, &big));
    ASSERT_EQ(0, zelk_wr_attr_str(&ints, "ds_units", 0, nullptr, 0, "m/s"));
    // Everything is closed, the file last, before another process opens it.
    for (zelk_id *h : {&floats, &ints, &group, &file}) ASSERT_EQ(0, zelk_close(h));

    // get_id reaches the type stored in the file, byte order included, which the value alone would
    // not show.
    ASSERT_EQ(0, run_python("import h5py, numpy as np\n"
                            "f = h5py.File('" + path + "', 'r')\n"
                            "d = f['g/ints']\n"
                            "assert d.shape == (3, 4) and d.dtype == np.dtype('>i4'), (d.shape, d.dtype)\n"
                            "assert d.maxshape == (3, 4)\n"
                            "assert (d[...] == (np.arange(12) ** 2 - 20).reshape(3, 4)).all()\n"
                            "fl = f['floats']\n"
                            "assert fl.dtype == np.dtype('<f8') and fl.shape == (1000,)\n"
                            "assert (fl[...] == np.arange(1000) * 0.5).all()\n"
                            "a = f.attrs['root_shorts']\n"
                            "assert a.dtype == np.dtype('<i2') and list(a) == [-1, 0, 1], a\n"
                            "t = f.attrs['root_text']\n"
                            "assert t == b'hello', t\n"
                            "assert f['g'].attrs.get_id('group_scale').dtype == np.dtype('>f4')\n"
                            "assert f['g'].attrs['group_scale'] == 0.5\n"
                            "assert f['g/ints'].attrs.get_id('ds_big').dtype == np.dtype('>i8')\n"
                            "w = f['g'].attrs['group_words']\n"
                            "assert list(w) == [b'one', b'two', b'six'], w\n"
                            "assert f['g/ints'].attrs['ds_big'] == -(1 << 50)\n"
                            "assert f['g/ints'].attrs['ds_units'] == b'm/s'\n"
                            "print('h5py agrees')\n"));
    std::string dump = run_output(std::string(ZELK_H5DUMP) + " -d /g/ints -A 0 " + path);
    EXPECT_NE(std::string::npos, dump.find("DATATYPE  H5T_STD_I32BE")) << dump;
    EXPECT_NE(std::string::npos, dump.find("DATASPACE  SIMPLE { ( 3, 4 ) / ( 3, 4 ) }")) << dump;
    EXPECT_NE(std::string::npos, dump.find("(0,0): -20, -19, -16, -11,")) << dump;
    EXPECT_NE(std::string::npos, dump.find("(2,0): 44, 61, 80, 101")) << dump;
    std::string attrs = run_output(std::string(ZELK_H5DUMP) + " -a /root_text -a /g/group_words " + path);
    // Five is the length of "hello" alone: no byte is stored for a terminator.
    EXPECT_NE(std::string::npos, attrs.find("STRSIZE 5;")) << attrs;
    EXPECT_NE(std::string::npos, attrs.find("STRPAD H5T_STR_NULLTERM;")) << attrs;
    EXPECT_NE(std::string::npos, attrs.find("(0): \"hello\"")) << attrs;
    EXPECT_NE(std::string::npos, attrs.find("(0): \"one\", \"two\", \"six\"")) << attrs;
}

}  // namespace
