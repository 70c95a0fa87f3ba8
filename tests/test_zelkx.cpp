// The companion library: chunked and compressed datasets, growing datasets,
// 64-bit slabs, string datasets, attributes, group paths; each read back by
// h5py as well, with identifier counts around every call.
#include <climits>
#include <cstring>
#include <functional>
#include <numeric>

#include "harness.h"
#include "zelkx.h"

using namespace harness;

namespace {

// The exact-message checks build their expected line from this prefix, as in "zelkx/zelkx.cpp:
// zelkx_append: a dataset handle is needed", so a moved source file or a reworded message fails
// them.
constexpr const char *xtag = "zelkx/zelkx.cpp";

// Gives a test its own temporary directory with x.h5 open for writing, and afterwards compares the
// open HDF5 identifiers with those from before. A test must therefore close what it opens; one
// that stops early at a failed ASSERT may report a second failure in TearDown for the handles it
// left.
class Companion : public ::testing::Test {
protected:
    TempDir dir;
    // Initialised from dir, so dir has to stay declared above it.
    std::string path = dir.path("x.h5");
    zelk_id file{};
    IdCounts before;

    void SetUp() override {
        // Counted before the file is opened, so the file's own identifier is not in the baseline
        // and has to be gone again by the comparison in TearDown.
        before = IdCounts::now();
        ASSERT_EQ(0, zelk_openw(path.c_str(), 1, &file));
    }
    void TearDown() override {
        // close_file sets kind to -1, so a test that closed the file early does not have it closed
        // twice here.
        if (file.kind == ZELK_KIND_FILE) EXPECT_EQ(0, zelk_close(&file));
        EXPECT_EQ(before, IdCounts::now());
    }
    // Has to run before h5dump, ncdump or Python look at the path: they are separate processes and
    // need a file that is completely written and no longer held open here.
    void close_file() {
        EXPECT_EQ(0, zelk_close(&file));
        file.kind = -1;
    }
    // What h5dump -p -H prints of one dataset.
    std::string h5dump_header(const char *dataset) {
        std::string out = dir.path("dump.txt");
        // The dataset name and the path reach the shell unquoted, so a caller passes a name
        // without spaces, such as "deflate_shuffle". Error output goes to the same file and so
        // turns up in the text that a failed check prints.
        std::string command = std::string(ZELK_H5DUMP) + " -p -H -d " + dataset + " " + path + " > " + out + " 2>&1";
        EXPECT_EQ(0, system(command.c_str())) << command;
        FILE *f = fopen(out.c_str(), "r");
        std::string text;
        char buffer[4096];
        // A file that could not be opened skips the loop and gives an empty text, which then fails
        // the caller's search instead of crashing here.
        for (size_t n; f && (n = fread(buffer, 1, sizeof buffer, f)) > 0;) text.append(buffer, n);
        if (f) fclose(f);
        return text;
    }
    // h5py's view of the file, as assertions in Python.
    void h5py_checks(const std::string &body) {
        // The body is pasted between an opening that defines f and np and a closing print, so it
        // must end in a newline. A failed ASSERT leaves only this helper, and the calling test
        // goes on.
        ASSERT_EQ(0, run_python("import h5py, numpy as np\nf = h5py.File('" + path + "', 'r')\n" + body +
                                "print('h5py agrees')\n"));
    }
};

TEST_F(Companion, ChunkedCompressedDatasetsAsAsked) {
    // Chunks of 16 by 25 divide 64 by 50 evenly, into 4 times 2 = 8 whole chunks.
    int64_t dims[2] = {64, 50}, chunk[2] = {16, 25};
    unsigned level[1] = {3}, szip[2] = {32, 16};  // nearest-neighbour coding, 16 pixels a block
    // A layout lists the chunk extents (null for automatic), the deflate level, the shuffle flag,
    // one further filter's number, and the count and array of that filter's parameters. So the
    // zstd case is shuffle followed by filter 32015 with the single parameter 3.
    struct Case {
        const char *name;
        zelkx_layout layout;
        // False passes a null layout, which must still give a chunked dataset, but one without
        // filters.
        bool has_layout;
    } cases[] = {
        {"automatic", {}, false},
        {"deflate_shuffle", {chunk, 6, 1, 0, 0, nullptr}, true},
        {"lzf", {chunk, 0, 0, 32000, 0, nullptr}, true},
        {"zstd", {chunk, 0, 1, 32015, 1, level}, true},
        {"szip", {chunk, 0, 0, 4, 2, szip}, true},
        {"bzip2", {nullptr, 0, 0, 307, 0, nullptr}, true},
    };
    std::vector<float> values(64 * 50);
    // Element i holds i + 0.5, which a float stores exactly up to the last one, 3199.5, so the
    // comparisons can ask for equality.
    std::iota(values.begin(), values.end(), 0.5f);
    for (const Case &c : cases) {
        // Counted for each case as well as in the fixture, so a leaked identifier is reported with
        // the name of the layout that leaked it.
        IdCounts around = IdCounts::now();
        zelk_id ds;
        // Null maximum extents fix the dataset at its first size; the Python part confirms it with
        // maxshape equal to shape.
        ASSERT_EQ(0, zelkx_mk_ds(&file, c.name, H5T_IEEE_F32LE, 2, dims, nullptr, c.has_layout ? &c.layout : nullptr, &ds))
            << c.name;
        EXPECT_EQ(ZELK_KIND_DS, ds.kind);
        // A new handle starts without slab state; the first slice read below has to set it up.
        EXPECT_EQ(0, ds.slab_init);
        ASSERT_EQ(0, zelk_wr_ds(&ds, values.data())) << c.name;
        std::vector<float> back(values.size());
        // Rows 10 to 29 cross from the first row of chunks (0 to 15) into the second (16 to 31),
        // so the read has to join data from several chunks.
        int start[2] = {10, 0}, count[2] = {20, 50};
        ASSERT_EQ(0, zelk_rd_ds_slice(&ds, start, count, back.data())) << c.name;
        // Column 7 of the first row read is element 10 * 50 + 7 = 507 of the whole, with the value
        // 507.5.
        EXPECT_EQ(values[10 * 50 + 7], back[7]) << c.name;
        EXPECT_EQ(0, zelk_close(&ds));
        EXPECT_EQ(around, IdCounts::now()) << c.name;
    }
    close_file();
    // Filter numbers are compared in pipeline order: shuffle (2) has to come before the
    // compressor, or it would be shuffling compressed bytes. For zstd and bzip2 only the filter
    // list and the shape are checked here, not the values. The automatic chunk is 40 rows because
    // 8192 bytes hold 40 whole rows of 200 bytes.
    h5py_checks("a = (np.arange(64 * 50, dtype='f4') + 0.5).reshape(64, 50)\n"
                "for n in ('automatic', 'deflate_shuffle', 'lzf', 'zstd', 'szip', 'bzip2'):\n"
                "    d = f[n]\n"
                "    assert d.shape == (64, 50) and d.maxshape == (64, 50), (n, d.maxshape)\n"
                "    filters = d.id.get_create_plist()\n"
                "    ids = [filters.get_filter(i)[0] for i in range(filters.get_nfilters())]\n"
                "    expected = {'automatic': [], 'deflate_shuffle': [2, 1], 'lzf': [32000], 'zstd': [2, 32015],\n"
                "                'szip': [4], 'bzip2': [307]}[n]\n"
                "    assert ids == expected, (n, ids)\n"
                "    if n in ('automatic', 'deflate_shuffle', 'lzf', 'szip'):\n"
                "        assert (d[...] == a).all(), n\n"
                "assert f['automatic'].chunks == (40, 50), f['automatic'].chunks\n"
                "assert f['deflate_shuffle'].chunks == (16, 25)\n"
                "assert f['deflate_shuffle'].compression == 'gzip' and f['deflate_shuffle'].compression_opts == 6\n"
                "assert f['deflate_shuffle'].shuffle\n");
    // A second reader, independent of h5py, has to name the same chunk extents, shuffle and level.
    std::string dump = h5dump_header("deflate_shuffle");
    EXPECT_NE(std::string::npos, dump.find("CHUNKED ( 16, 25 )")) << dump;
    EXPECT_NE(std::string::npos, dump.find("SHUFFLE")) << dump;
    EXPECT_NE(std::string::npos, dump.find("DEFLATE { LEVEL 6 }")) << dump;
    dump = h5dump_header("szip");
    EXPECT_NE(std::string::npos, dump.find("SZIP")) << dump;
}

// The automatic chunk is a 64th of the dataset, from 8 KiB to 1 MiB, whole
// rows of the fastest dimensions first; an unlimited dimension counts as at
// least 1024 long, so a dataset that grows from nothing starts small.
TEST_F(Companion, AutomaticChunksGrowWithTheDataset) {
    // For "image", 256 MiB / 64 is 4 MiB, cut to 1 MiB, or 32 rows of 32 KiB. For "growing rows",
    // 1024 * 1000 * 4 / 64 is 64000 bytes, or 16 rows of 4000. For "wide rows", 40 MB / 64 is
    // 625000 bytes, less than one row, so the first extent is 1 and the row is split at 625000 / 4
    // = 156250.
    struct Case {
        const char *name;
        hid_t type;
        int rank;
        // Entries past the rank are zero and are not looked at.
        int64_t dims[3], maxdims[3];
        // Fractions are dropped: "small growing" fits 8192 / 12 = 682 rows, "cube" fits one plane
        // of 240000 bytes into 375000, and "bounded growth" gets 800000 / 64 / 8 = 1562.
        hsize_t chunk[3];
    } cases[] = {
        {"image", H5T_NATIVE_FLOAT, 2, {8192, 8192}, {8192, 8192}, {32, 8192}},      // 256 MiB: 1 MiB chunks
        {"growing rows", H5T_NATIVE_FLOAT, 2, {0, 1000}, {ZELKX_UNLIMITED, 1000}, {16, 1000}},  // 64 kB
        {"small growing", H5T_NATIVE_INT32, 2, {0, 3}, {ZELKX_UNLIMITED, 3}, {682, 3}},        // 8 kB, not 1 MiB
        {"wide rows", H5T_NATIVE_FLOAT, 2, {10, 1000000}, {10, 1000000}, {1, 156250}},
        {"cube", H5T_NATIVE_FLOAT, 3, {100, 200, 300}, {100, 200, 300}, {1, 200, 300}},
        {"small", H5T_NATIVE_FLOAT, 2, {64, 50}, {64, 50}, {40, 50}},                          // 8 kB
        {"tiny", H5T_NATIVE_FLOAT, 1, {10}, {10}, {10}},                                       // one chunk
        {"bounded growth", H5T_NATIVE_DOUBLE, 1, {0}, {100000}, {1562}},  // as long as it may grow: 800 kB
    };
    for (const Case &c : cases) {
        zelk_id ds;
        // The null layout is what asks for the automatic chunk.
        ASSERT_EQ(0, zelkx_mk_ds(&file, c.name, c.type, c.rank, c.dims, c.maxdims, nullptr, &ds)) << c.name;
        // The property list is a new identifier of this test's own; left open, it would fail the
        // count in TearDown.
        hid_t dcpl = H5Dget_create_plist(ds.ds_id);
        hsize_t chunk[3] = {0, 0, 0};
        // H5Pget_chunk returns the rank of the chunk, and a negative value for a dataset that is
        // not chunked, so this also proves the storage kind.
        EXPECT_EQ(c.rank, H5Pget_chunk(dcpl, 3, chunk));
        H5Pclose(dcpl);
        for (int i = 0; i < c.rank; ++i) EXPECT_EQ(c.chunk[i], chunk[i]) << c.name << " " << i;
        EXPECT_EQ(0, zelk_close(&ds));
    }
}

// Two rows and then one are appended to a dataset that starts empty, with a slice read after each
// append through the same handle.
TEST_F(Companion, AppendedSlabsGrowTheFirstDimension) {
    int64_t dims[2] = {0, 5}, maxdims[2] = {ZELKX_UNLIMITED, 5};
    // Only the deflate level is set. The null chunk leaves the extents to the automatic rule,
    // which has to work here although the dataset still has no rows.
    zelkx_layout layout = {nullptr, 4, 0, 0, 0, nullptr};
    zelk_id ds;
    ASSERT_EQ(0, zelkx_mk_ds(&file, "series", H5T_STD_I32LE, 2, dims, maxdims, &layout, &ds));
    std::vector<int> rows(15);
    // The values run from 100 to 114, so row r begins with 100 + 5 * r and a wrong row shows at
    // once.
    std::iota(rows.begin(), rows.end(), 100);
    // The first count is the number of rows to add; the others must equal the dataset's extents,
    // here 5.
    int64_t two[2] = {2, 5}, one[2] = {1, 5};
    ASSERT_EQ(0, zelkx_append(&ds, two, rows.data()));
    // The core's slab state is set up on the extent of two rows...
    int start[2] = {1, 0}, count[2] = {1, 5}, back[5];
    ASSERT_EQ(0, zelk_rd_ds_slice(&ds, start, count, back));
    EXPECT_EQ(105, back[0]);
    // Skips the ten values already appended, so the new row 2 holds 110 to 114.
    ASSERT_EQ(0, zelkx_append(&ds, one, rows.data() + 10));
    // ...and follows the growth.
    start[0] = 2;
    // Row 2 did not exist when the slab state was set up. If the append left that state at two
    // rows, this read would fall outside the extent.
    ASSERT_EQ(0, zelk_rd_ds_slice(&ds, start, count, back));
    EXPECT_EQ(110, back[0]);
    // Six entries are enough because zelkx_mk_ds refuses ranks above 6.
    int64_t extent[6], maximum[6];
    int type_class = -1, rank = -1;
    hid_t native = -1;
    ASSERT_EQ(0, zelkx_info(&ds, nullptr, &type_class, &native, &rank, extent, maximum));
    // The native type comes back as an open identifier that the caller has to close.
    H5Tclose(native);
    EXPECT_EQ(2, rank);
    EXPECT_EQ(3, extent[0]);
    // The unlimited dimension comes back as the same constant that was passed when the dataset was
    // made.
    EXPECT_EQ(ZELKX_UNLIMITED, maximum[0]);
    EXPECT_EQ(5, maximum[1]);
    EXPECT_EQ(0, zelk_close(&ds));
    close_file();
    h5py_checks("d = f['series']\n"
                "assert d.shape == (3, 5) and d.maxshape == (None, 5), (d.shape, d.maxshape)\n"
                "assert (d[...] == np.concatenate([np.arange(100, 110), np.arange(110, 115)]).reshape(3, 5)).all(), d[...]\n"
                "assert d.compression == 'gzip'\n");
    std::string dump = h5dump_header("series");
    EXPECT_NE(std::string::npos, dump.find("SIMPLE { ( 3, 5 ) / ( H5S_UNLIMITED, 5 ) }")) << dump;
}

// Three billion elements lie beyond INT_MAX, 2147483647. The slice calls used in the other tests
// take int arrays, so this goes through the 64-bit slab calls.
TEST_F(Companion, SlabsAndExtentsBeyondTheIntRange) {
    // The ten bytes written below fit into one chunk: number 2861 starts at 2861 * 1048576 =
    // 2999975936 and reaches past the end of the dataset. No other chunk is touched.
    int64_t dims[1] = {3000000000LL}, chunk[1] = {1 << 20};
    zelkx_layout layout = {chunk, 0, 0, 0, 0, nullptr};
    zelk_id ds;
    ASSERT_EQ(0, zelkx_mk_ds(&file, "huge", H5T_NATIVE_UCHAR, 1, dims, nullptr, &layout, &ds));
    unsigned char tail[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, back[10] = {0};
    // Start plus count is exactly 3000000000, so the slab ends on the last element. Cut to 32
    // bits, the start would point somewhere else.
    int64_t start[1] = {2999999990LL}, count[1] = {10};
    ASSERT_EQ(0, zelkx_wr_slab(&ds, start, count, tail));
    ASSERT_EQ(0, zelkx_rd_slab(&ds, start, count, back));
    EXPECT_EQ(0, memcmp(tail, back, 10));
    int64_t extent[6];
    int type_class = -1, rank = -1;
    hid_t native = -1;
    // The maximum extents are not wanted here, and a null pointer says so.
    ASSERT_EQ(0, zelkx_info(&ds, nullptr, &type_class, &native, &rank, extent, nullptr));
    H5Tclose(native);
    EXPECT_EQ(3000000000LL, extent[0]);
    EXPECT_EQ(H5T_INTEGER, type_class);
    EXPECT_EQ(0, zelk_close(&ds));
    close_file();
    h5py_checks("d = f['huge']\n"
                "assert d.shape == (3000000000,)\n"
                "assert list(d[2999999990:]) == list(range(1, 11))\n");
}

TEST_F(Companion, StringDatasetsWholeAndBySlab) {
    int64_t dims[1] = {4};
    // The words include an empty string and one of four characters but five bytes in UTF-8, which
    // exactly fills a fixed length of 5 and leaves no room for a terminating zero.
    const char *words[4] = {"alpha", "be", "", "caf\xc3\xa9"};
    // Length 0 asks for variable-length strings, any other length for fixed strings of that many
    // bytes.
    for (size_t length : {size_t{0}, size_t{5}}) {
        std::string name = length ? "fixed" : "variable";
        zelk_id ds;
        ASSERT_EQ(0, zelkx_mk_ds_str(&file, name.c_str(), 1, dims, nullptr, length, 1, nullptr, &ds));
        // Null start and count mean the whole dataset.
        ASSERT_EQ(0, zelkx_wr_str(&ds, nullptr, nullptr, words));
        char *back[4] = {nullptr};
        ASSERT_EQ(0, zelkx_rd_str(&ds, nullptr, nullptr, back));
        for (int i = 0; i < 4; ++i) EXPECT_STREQ(words[i], back[i]) << name << " " << i;
        // The array itself is on the stack, so the last argument is 0 and only the strings are
        // freed. Name lists that the library allocated are passed with 1.
        zelkx_free_strings(4, back, 0);
        // Elements 1 and 2 are replaced, "be" and the empty string. Elements 0 and 3 have to come
        // through unchanged, which the Python part confirms.
        int64_t start[1] = {1}, count[1] = {2};
        // The second replacement is longer than 5 bytes: the fixed dataset keeps "GAMMA", the
        // variable one keeps it whole.
        const char *replacement[2] = {"BETA", "GAMMA_TOO_LONG"};
        ASSERT_EQ(0, zelkx_wr_str(&ds, start, count, replacement));
        char *slab[2] = {nullptr};
        ASSERT_EQ(0, zelkx_rd_str(&ds, start, count, slab));
        EXPECT_STREQ("BETA", slab[0]);
        EXPECT_STREQ(length ? "GAMMA" : "GAMMA_TOO_LONG", slab[1]) << "fixed-length strings are cut";
        zelkx_free_strings(2, slab, 0);
        EXPECT_EQ(0, zelk_close(&ds));
    }
    close_file();
    // The doubled backslash hands the escape to Python, which turns it into the accented letter
    // itself.
    h5py_checks("v = f['variable']\n"
                "assert [s.decode() for s in v[...]] == ['alpha', 'BETA', 'GAMMA_TOO_LONG', 'caf\\u00e9'], v[...]\n"
                "assert h5py.check_string_dtype(v.dtype).encoding == 'utf-8' and h5py.check_string_dtype(v.dtype).length is None\n"
                "x = f['fixed']\n"
                "assert list(x[...]) == [b'alpha', b'BETA', b'GAMMA', 'caf\\u00e9'.encode()], x[...]\n"
                "assert h5py.check_string_dtype(x.dtype).length == 5\n");
}

// A replacement that HDF5 refuses leaves the old attribute as it was, and
// no attribute of the call's own behind: the new value is written under a
// name of its own first.  Refusals: a value larger than an object header
// holds (64 KiB), and each HDF5 call of the replacement failing.
// HDF5's reason for a failure, for C: kept by a handler in front of the
// program's own, which still prints; taken once; the program's handler back
// afterwards, and one the program set meanwhile left alone.
TEST_F(Companion, HDF5sReasonIsKeptAndPrintingStays) {
    // Kept both to compare with later and to put back at the end, because the handler belongs to
    // the process and outlives this test.
    H5E_auto2_t handler = nullptr, now = nullptr;
    void *data = nullptr, *now_data = nullptr;
    H5Eget_auto2(H5E_DEFAULT, &handler, &data);
    ASSERT_EQ(0, zelkx_watch_errors(1));
    // Filled beforehand, so the empty string expected below can only come from the call.
    char text[256] = "unchanged";
    EXPECT_EQ(0u, zelkx_error_text(text, sizeof text));
    EXPECT_STREQ("", text);
    zelk_id ds;
    // Nothing is opened when the name is missing, so ds is not closed. HDF5's usual stack still
    // has to appear on stderr although the library's handler now stands in front.
    std::string printed = capture_stderr([&] { EXPECT_EQ(1, zelk_set_ds(&file, "missing", &ds)); });
    EXPECT_NE(std::string::npos, printed.find("object 'missing' doesn't exist")) << printed;
    // The reason is one line made of the description and the names of the major and minor error,
    // joined by semicolons.
    const char *expected = "object 'missing' doesn't exist; major: Symbol table; minor: Object not found";
    char small[8];
    // Eight bytes hold seven characters and the terminating zero, which gives "object ". The full
    // length returned tells the caller how large a buffer would have been needed.
    EXPECT_EQ(strlen(expected), zelkx_error_text(small, sizeof small));  // cut to fit, whole length returned
    EXPECT_STREQ("object ", small);
    // A read that was cut short counts as taking the reason too, so nothing is left for a larger
    // buffer.
    EXPECT_EQ(0u, zelkx_error_text(text, sizeof text));  // taken once
    // Fails a second time to have a reason to read whole; the capture only keeps HDF5's stack out
    // of the test output.
    capture_stderr([&] { EXPECT_EQ(1, zelk_set_ds(&file, "missing", &ds)); });
    EXPECT_EQ(strlen(expected), zelkx_error_text(text, sizeof text));
    EXPECT_STREQ(expected, text);
    ASSERT_EQ(0, zelkx_watch_errors(0));
    H5Eget_auto2(H5E_DEFAULT, &now, &now_data);
    // Function and data pointer are compared separately, since a handler given back with the wrong
    // data would misbehave when called.
    EXPECT_EQ(handler, now);
    EXPECT_EQ(data, now_data);
    // A handler the program sets while watching stays when watching ends.
    ASSERT_EQ(0, zelkx_watch_errors(1));
    // Stands for a program that switches HDF5's printing off while the library is watching.
    H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr);
    ASSERT_EQ(0, zelkx_watch_errors(0));
    H5Eget_auto2(H5E_DEFAULT, &now, &now_data);
    // Null means the program's choice survived. Putting back the handler remembered at the start
    // would have switched printing on again.
    EXPECT_EQ(nullptr, now);
    // Puts the first handler back, or later tests that expect HDF5's messages on stderr would find
    // none.
    H5Eset_auto2(H5E_DEFAULT, handler, data);
}

// What ncdump prints for ARGUMENTS (and a line saying so when it fails).
std::string ncdump(const std::string &arguments) {
    std::string text;
    FILE *out = popen(("ncdump " + arguments + " 2>&1").c_str(), "r");
    if (!out) return "ncdump could not be started";
    char buffer[4096];
    for (size_t n; (n = fread(buffer, 1, sizeof buffer, out)) > 0;) text.append(buffer, n);
    // The callers search for expected lines, so this note does not fail a test by itself; it shows
    // in the text printed with a failed search.
    if (pclose(out) != 0) text += "\n(ncdump failed)";
    return text;
}

// Dimension scales as netCDF-4 readers see them: named, shared dimensions
// (ncdump and netCDF4-python), and h5py's dims.
TEST_F(Companion, DimensionScalesAreNamedSharedDimensions) {
    // Temperature spans time (4) and x (3) and pressure spans time alone, so the time scale has to
    // be attached to two datasets.
    int64_t grid[2] = {4, 3}, four[1] = {4}, three[1] = {3};
    zelk_id temperature, pressure, time, x;
    ASSERT_EQ(0, zelkx_mk_ds(&file, "temperature", H5T_IEEE_F32LE, 2, grid, nullptr, nullptr, &temperature));
    ASSERT_EQ(0, zelkx_mk_ds(&file, "pressure", H5T_IEEE_F32LE, 1, four, nullptr, nullptr, &pressure));
    ASSERT_EQ(0, zelkx_mk_ds(&file, "time", H5T_IEEE_F64LE, 1, four, nullptr, nullptr, &time));
    ASSERT_EQ(0, zelkx_mk_ds(&file, "x", H5T_IEEE_F64LE, 1, three, nullptr, nullptr, &x));
    double times[4] = {0, 1, 2, 3}, xs[3] = {10, 20, 30};
    ASSERT_EQ(0, zelk_wr_ds(&time, times));
    ASSERT_EQ(0, zelk_wr_ds(&x, xs));
    // Counted with the four datasets open, so only identifiers left behind by the scale calls
    // would make a difference.
    IdCounts ids = IdCounts::now();
    ASSERT_EQ(0, zelkx_make_scale(&time, "time"));
    ASSERT_EQ(0, zelkx_make_scale(&x, "x"));
    ASSERT_EQ(0, zelkx_attach_scale(&temperature, &time, 0));
    ASSERT_EQ(0, zelkx_attach_scale(&temperature, &x, 1));
    ASSERT_EQ(0, zelkx_attach_scale(&pressure, &time, 0));  // shared with temperature
    EXPECT_EQ(ids, IdCounts::now());
    // Pressure has one dimension, so only index 0 exists. The library finds this itself and prints
    // on stdout; HDF5's own messages go to stderr.
    std::string out = capture_stdout([&] { EXPECT_EQ(1, zelkx_attach_scale(&pressure, &x, 1)); });
    EXPECT_EQ(std::string(xtag) + ": zelkx_attach_scale: dimension 1 is outside 0 to 0 of the dataset\n", out);
    for (zelk_id *ds : {&temperature, &pressure, &time, &x}) EXPECT_EQ(0, zelk_close(ds));
    close_file();
    // With -h only the header is printed, which holds the dimensions and declarations looked for
    // below.
    std::string text = ncdump("-h " + path);
    // In "double time(time)" variable and dimension share one name, which is how netCDF marks a
    // coordinate variable.
    for (const char *line : {"\ttime = 4 ;", "\tx = 3 ;", "float temperature(time, x) ;", "float pressure(time) ;",
                             "double time(time) ;", "double x(x) ;"})
        EXPECT_NE(std::string::npos, text.find(line)) << line << " in\n" << text;
    // netCDF invents phony_dim names for dimensions without a scale, so a single one would mean an
    // attachment was not recognised.
    EXPECT_EQ(std::string::npos, text.find("phony_dim")) << text;
    h5py_checks("t = f['temperature']\n"
                "assert t.dims[0][0].name == '/time' and t.dims[1][0].name == '/x', (t.dims[0][0], t.dims[1][0])\n"
                "assert f['pressure'].dims[0][0].name == '/time'\n");
    // netCDF4-python must report the same dimension names, and time as one dimension of length 4
    // for both variables.
    ASSERT_EQ(0, run_python("import netCDF4\nd = netCDF4.Dataset('" + path + "')\n"
                            "assert d['temperature'].dimensions == ('time', 'x'), d['temperature'].dimensions\n"
                            "assert d['pressure'].dimensions == ('time',) and len(d.dimensions['time']) == 4\n"
                            "assert list(d['x'][:]) == [10, 20, 30]\n"));
}

// Compound and enum variables and attributes that netCDF-4 readers show:
// their types committed by name, with the datasets and attributes of both
// libraries referring to them.  Without a name, ncdump hides them; it also
// hides a variable whose type's name sorts after the variable's in a group
// that does not track creation order ("sky_t" after "skies"): the names
// here begin with a capital.
TEST_F(Companion, NamedTypesMakeCompoundAndEnumVariablesVisibleToNetcdf) {
    struct Reading {
        int32_t station;
        double value;
    };
    // Size and offsets are taken from the C struct, so any padding the compiler puts before the
    // double is accounted for.
    hid_t reading = H5Tcreate(H5T_COMPOUND, sizeof(Reading));
    H5Tinsert(reading, "station", HOFFSET(Reading, station), H5T_NATIVE_INT32);
    H5Tinsert(reading, "value", HOFFSET(Reading, value), H5T_NATIVE_DOUBLE);
    hid_t sky = H5Tenum_create(H5T_NATIVE_INT8);
    const int8_t clear = 0, cloudy = 1;
    H5Tenum_insert(sky, "clear", &clear);
    H5Tenum_insert(sky, "cloudy", &cloudy);
    // Hides the fixture's count of the same name. It is taken with both transient types open and
    // compared before they are closed, so it covers just the library calls in between.
    IdCounts before = IdCounts::now();
    hid_t reading_t = H5I_INVALID_HID, sky_t = H5I_INVALID_HID;
    ASSERT_EQ(0, zelkx_commit_type(&file, "Reading", reading, &reading_t));
    ASSERT_EQ(0, zelkx_commit_type(&file, "Sky", sky, &sky_t));
    // H5Tcommit turns the very identifier it is given into a named type, so the library has to
    // commit something other than the caller's own.
    EXPECT_EQ(0, H5Tcommitted(reading)) << "the caller's type stays transient";
    int two[1] = {2};
    int64_t three[1] = {3};
    zelk_id readings, skies;
    // The core library takes int extents and zelkx_mk_ds takes 64-bit ones; both are given a
    // committed type so that both are shown to refer to it.
    ASSERT_EQ(0, zelk_mk_ds(&file, "readings", reading_t, 1, two, &readings));
    Reading values[2] = {{7, 1.5}, {9, -2.25}};
    // The memory type is passed explicitly, here the transient one the C struct was described
    // with, and null start and count write the whole dataset.
    ASSERT_EQ(0, zelkx_wr_as(&readings, reading, nullptr, nullptr, values));
    ASSERT_EQ(0, zelkx_mk_ds(&file, "skies", sky_t, 1, three, nullptr, nullptr, &skies));
    int8_t states[3] = {0, 1, 1};
    ASSERT_EQ(0, zelkx_wr_as(&skies, sky, nullptr, nullptr, states));
    int64_t one[1] = {1};
    // One element is taken from values, so the attribute holds the first reading, {7, 1.5}.
    ASSERT_EQ(0, zelkx_wr_attr(&readings, "first", reading_t, 1, one, values));
    // Refusals: a name taken, a dataset handle as the parent, not a datatype.
    hid_t again = 0;
    // The taken name is refused by HDF5, which prints on stderr. The two refusals after it are the
    // library's own and print on stdout.
    capture_stderr([&] { EXPECT_EQ(1, zelkx_commit_type(&file, "Reading", reading, &again)); });
    // It held 0 before the call, so a failed commit sets the result to the invalid identifier.
    EXPECT_EQ(H5I_INVALID_HID, again);
    EXPECT_EQ(std::string(xtag) + ": zelkx_commit_type: a file or group handle is needed, not a dataset\n",
              capture_stdout([&] { EXPECT_EQ(1, zelkx_commit_type(&readings, "t", reading, &again)); }));
    // A dataset identifier is valid in HDF5 but of the wrong kind, so a check that it merely
    // exists would not be enough.
    EXPECT_EQ(std::string(xtag) + ": zelkx_commit_type: the memory type is not a datatype\n",
              capture_stdout([&] { EXPECT_EQ(1, zelkx_commit_type(&file, "t", readings.ds_id, &again)); }));
    for (zelk_id *ds : {&readings, &skies}) EXPECT_EQ(0, zelk_close(ds));
    // The committed types came back as open identifiers that belong to the caller.
    EXPECT_EQ(0, H5Tclose(reading_t));
    EXPECT_EQ(0, H5Tclose(sky_t));
    EXPECT_EQ(before, IdCounts::now());
    H5Tclose(reading);
    H5Tclose(sky);
    close_file();
    std::string text = ncdump(path);
    // No scales are attached here, so netCDF invents a dimension for each length: phony_dim_0 for
    // 2 and phony_dim_1 for 3.
    for (const char *line : {"compound Reading {", "byte enum Sky {clear = 0, cloudy = 1} ;",
                             "Reading readings(phony_dim_0) ;", "Sky skies(phony_dim_1) ;",
                             "Reading readings:first = {7, 1.5} ;", "readings = {7, 1.5}, {9, -2.25} ;",
                             "skies = clear, cloudy, cloudy ;"})
        EXPECT_NE(std::string::npos, text.find(line)) << line << " in\n" << text;
    h5py_checks("assert f['readings'].dtype.names == ('station', 'value')\n"
                "assert f['Reading'].dtype == f['readings'].dtype\n"
                "assert list(f['skies'][...]) == [0, 1, 1]\n");
}

// The fast path query gives zelk_inq_path's answer wherever that is
// defined, on a file with groups, datasets, soft, external and dangling
// links; where zelk_inq_path refuses (a non-group before the last element)
// it refuses too, in one line.  Neither touches the other's state.
TEST_F(Companion, FastPathQueryAnswersAsThePathQuery) {
    // Parents come before children, and the soft link a/to_b points at a group made just above, so
    // paths through it can go on to a/b/c.
    h5_group(file.grp_id, "a");
    h5_group(file.grp_id, "a/b");
    h5_group(file.grp_id, "a/b/c");
    int one = 1;
    h5_dataset(file.grp_id, "a/b/data", H5T_STD_I32LE, {1}, H5T_NATIVE_INT, &one);
    ASSERT_GE(H5Lcreate_soft("/a/b", file.grp_id, "a/to_b", H5P_DEFAULT, H5P_DEFAULT), 0);
    ASSERT_GE(H5Lcreate_soft("/nowhere", file.grp_id, "a/dangling", H5P_DEFAULT, H5P_DEFAULT), 0);
    // HDF5 stores an external link without opening its target, so other.h5 does not have to exist.
    ASSERT_GE(H5Lcreate_external("other.h5", "/x", file.grp_id, "a/outside", H5P_DEFAULT, H5P_DEFAULT), 0);
    // Besides plain hits and misses the list has the empty path, doubled and trailing slashes,
    // dots, a different case, and paths that continue behind a dataset or a link.
    const char *paths[] = {"", "/", "a", "/a", "a/", "//a//b//", "a/b/c", "a/b/c/d", "a/b/data", "x", "a/x/c",
                           "a/to_b", "a/dangling", "a/outside", "a/b/data/deeper", "a/to_b/c", "a/outside/y",
                           "a/./b", "a/../a", "A"};
    zelk_id group;
    ASSERT_EQ(0, zelk_set_grp(&file, "a", &group));
    // Asked from the file and from group a, so a path such as "a/b" has its parent from one start
    // and lacks it from the other.
    for (zelk_id *from : {&file, &group}) {
        for (const char *path : paths) {
            // Both answers start at -1, so the comparison also holds the two calls to the same
            // treatment of the result when they refuse.
            int inq = -1, fast = -1, inq_rc = 0, fast_rc = 0;
            IdCounts ids = IdCounts::now();
            std::string inq_out = capture_stdout([&] { inq_rc = zelk_inq_path(from, path, &inq); });
            std::string fast_out = capture_stdout([&] { fast_rc = zelkx_exists(from, path, &fast); });
            EXPECT_EQ(ids, IdCounts::now()) << path;
            EXPECT_EQ(inq_rc, fast_rc) << path;
            EXPECT_EQ(inq, fast) << path;
            if (inq_rc == 0) {
                EXPECT_EQ("", fast_out) << path;
            } else {
                // zelk_inq_path's four lines name the element; so does the one line here.
                size_t at = inq_out.find("non-group element: ");
                ASSERT_NE(std::string::npos, at) << inq_out;
                // The marker "non-group element: " is 19 characters long; what follows it up to
                // the end of the line is the element's name.
                std::string element = inq_out.substr(at + 19, inq_out.find('\n', at) - at - 19);
                EXPECT_EQ(std::string(xtag) + ": zelkx_exists: " + element + " in " + path + " is not a group\n", fast_out);
            }
        }
    }
    EXPECT_EQ(0, zelk_close(&group));
}

// Fixed strings by their padding, against what h5py reads: spaces are
// padding for space-padded strings (leading ones stay), zero bytes for the others.
TEST_F(Companion, FixedStringsWithoutTheirPadding) {
    // The bytes are written by hand and read through zelkx_rd_str, which has to return ordinary C
    // strings cut according to the type's padding.
    struct Case {
        const char *name;
        H5T_str_t padding;
        // In the last case "cde  " fills its five bytes with no zero at all, so the reader has to
        // stop at the size of the type; its two spaces are data there, not padding.
        const char *stored;  // three strings of 5 bytes, end to end
        std::vector<std::string> expected;
    } cases[] = {
        {"spaces", H5T_STR_SPACEPAD, "ab   cde    x  ", {"ab", "cde", "  x"}},
        {"zeros", H5T_STR_NULLPAD, "ab\0\0\0cde\0\0 x \0\0", {"ab", "cde", " x "}},
        {"terminated", H5T_STR_NULLTERM, "ab\0\0\0cde  \0\0\0\0\0", {"ab", "cde  ", ""}},
    };
    for (const Case &c : cases) {
        hid_t type = H5Tcopy(H5T_C_S1);
        H5Tset_size(type, 5);
        H5Tset_strpad(type, c.padding);
        // The same type describes memory and file, so HDF5 converts nothing and the bytes are
        // stored as written above.
        h5_dataset(file.grp_id, c.name, type, {3}, type, c.stored);
        H5Tclose(type);
    }
    for (const Case &c : cases) {
        zelk_id ds;
        ASSERT_EQ(0, zelk_set_ds(&file, c.name, &ds));
        char *back[3] = {nullptr};
        ASSERT_EQ(0, zelkx_rd_str(&ds, nullptr, nullptr, back)) << c.name;
        for (int i = 0; i < 3; ++i) EXPECT_EQ(c.expected[i], back[i]) << c.name << " " << i;
        zelkx_free_strings(3, back, 0);
        EXPECT_EQ(0, zelk_close(&ds));
    }
    close_file();
    h5py_checks("assert list(f['spaces'][...]) == [b'ab', b'cde', b'  x'], f['spaces'][...]\n"
                "assert list(f['zeros'][...]) == [b'ab', b'cde', b' x '], f['zeros'][...]\n");
}

TEST_F(Companion, RefusedReplacementsKeepTheOldAttribute) {
    int64_t four[1] = {4};
    // The refused replacements send only 9.0, so a value that was overwritten even in part would
    // show below.
    double old_values[4] = {1.5, 2.5, 3.5, 4.5};
    ASSERT_EQ(0, zelkx_wr_attr(&file, "kept", H5T_IEEE_F64LE, 1, four, old_values));
    ASSERT_EQ(0, zelkx_wr_attr_text(&file, "label", "old text", 0));
    // 10000 doubles are 80000 bytes against the limit of 65536.
    std::vector<double> huge(10000, 9.0);  // 80 kB: beyond an object header's message limit
    std::string long_text(100000, 'x');
    // Each case tries one replacement and must return 1. The calls made to fail differ because
    // numeric attributes go through H5Acreate1 and text through H5Acreate2.
    struct Case {
        const char *name;
        const char *failing;  // an HDF5 call made to fail, or null
        std::function<int()> call;
    } cases[] = {
        {"too large for the header", nullptr,
         [&] { int64_t n[1] = {10000}; return zelkx_wr_attr(&file, "kept", H5T_IEEE_F64LE, 1, n, huge.data()); }},
        {"text too large for the header", nullptr, [&] { return zelkx_wr_attr_text(&file, "label", long_text.c_str(), 0); }},
        {"create fails", "H5Acreate1",
         [&] { return zelkx_wr_attr(&file, "kept", H5T_IEEE_F64LE, 1, four, huge.data()); }},
        {"write fails", "H5Awrite", [&] { return zelkx_wr_attr(&file, "kept", H5T_IEEE_F64LE, 1, four, huge.data()); }},
        {"old one not deleted", "H5Adelete",
         [&] { return zelkx_wr_attr(&file, "kept", H5T_IEEE_F64LE, 1, four, huge.data()); }},
        {"text create fails", "H5Acreate2", [&] { return zelkx_wr_attr_text(&file, "label", "new", 0); }},
        {"text write fails", "H5Awrite", [&] { return zelkx_wr_attr_text(&file, "label", "new", 0); }},
    };
    for (const Case &c : cases) {
        IdCounts ids = IdCounts::now();
        int rc = 0;
        {
            // A name that matches no HDF5 function arms nothing, for the two cases where size
            // alone is the trouble. The inner block ends the arming before the checks, which make
            // HDF5 calls of their own.
            fault::Armed armed(c.failing ? c.failing : "no such call");
            std::string out = capture_stdout([&] { rc = c.call(); });
            // HDF5 reports these failures itself, so the library adds no line on stdout.
            EXPECT_EQ("", out) << c.name;
        }
        EXPECT_EQ(1, rc) << c.name;
        EXPECT_EQ(ids, IdCounts::now()) << c.name;
        double back[4] = {0};
        ASSERT_EQ(0, zelk_rd_attr(&file, "kept", back)) << c.name;
        for (int i = 0; i < 4; ++i) EXPECT_EQ(old_values[i], back[i]) << c.name;
        char text[16] = "";
        ASSERT_EQ(0, zelk_rd_attr(&file, "label", text)) << c.name;
        EXPECT_STREQ("old text", text) << c.name;
        int n = 0;
        char **names = nullptr;
        // Listing the names is what finds a leftover: the two old values could read back correctly
        // with a temporary attribute still beside them.
        ASSERT_EQ(0, zelkx_attr_names(&file, &n, &names));
        EXPECT_EQ(2, n) << c.name;  // nothing of the replacement's own is left
        zelkx_free_strings(n, names, 1);
    }
    // And the replacement itself still replaces.
    double new_values[4] = {-1, -2, -3, -4};
    // After all the failures the same two calls have to succeed, so none of them left a state
    // behind that blocks a later replacement.
    ASSERT_EQ(0, zelkx_wr_attr(&file, "kept", H5T_IEEE_F64LE, 1, four, new_values));
    ASSERT_EQ(0, zelkx_wr_attr_text(&file, "label", "new text", 0));
    close_file();
    h5py_checks("assert sorted(f.attrs.keys()) == ['kept', 'label'], list(f.attrs.keys())\n"
                "assert list(f.attrs['kept']) == [-1, -2, -3, -4] and f.attrs['label'] == b'new text'\n");
}

// Dense attribute storage (h5py with the latest format, beyond 8
// attributes), created out of order: the names come in increasing byte
// order from one pass in HDF5's native order.
TEST_F(Companion, DenseAttributeNamesAreSorted) {
    // h5py is about to write a new file at this path, so the fixture's handle has to be closed
    // first.
    close_file();
    ASSERT_EQ(0, run_python("import h5py, random\n"
                            "names = ['a%03d' % i for i in range(40)] + ['B', 'z', '_']\n"
                            "random.seed(7)\nrandom.shuffle(names)\n"
                            "with h5py.File('" + path + "', 'w', libver='latest') as f:\n"
                            "    for n in names:\n"
                            "        f.attrs[n] = 1\n"));
    // Opened into the fixture's own handle, so TearDown closes it as usual.
    ASSERT_EQ(0, zelk_openr(path.c_str(), 0, &file));
    IdCounts ids = IdCounts::now();
    int n = 0;
    char **names = nullptr;
    fault::start_trace();
    ASSERT_EQ(0, zelkx_attr_names(&file, &n, &names));
    std::vector<std::string> hdf5_calls;
    // The trace can hold calls other than HDF5's, so only names beginning with H5 are compared.
    for (const std::string &call : fault::stop_trace())
        if (call.rfind("H5", 0) == 0) hdf5_calls.push_back(call);
    EXPECT_EQ(std::vector<std::string>{"H5Aiterate2"}, hdf5_calls);  // one pass, no lookups by index
    // 40 numbered names and the three single ones.
    ASSERT_EQ(43, n);
    // Byte order puts capitals before the underscore and the underscore before small letters, so
    // the 40 numbered names take places 2 to 41 and "z" the last, 42.
    EXPECT_STREQ("B", names[0]);
    EXPECT_STREQ("_", names[1]);
    EXPECT_STREQ("a000", names[2]);
    // Strictly less, so a name listed twice would fail as well.
    for (int i = 3; i < n; ++i) EXPECT_LT(strcmp(names[i - 1], names[i]), 0) << i;
    EXPECT_STREQ("z", names[42]);
    zelkx_free_strings(n, names, 1);
    EXPECT_EQ(ids, IdCounts::now());
}

TEST_F(Companion, AttributesListedReplacedDeletedAndEmpty) {
    double one = 1, two = 2;
    // Rank 0 with null extents makes a scalar attribute.
    ASSERT_EQ(0, zelkx_wr_attr(&file, "b", H5T_IEEE_F64LE, 0, nullptr, &one));
    ASSERT_EQ(0, zelkx_wr_attr(&file, "b", H5T_IEEE_F64LE, 0, nullptr, &two)) << "replaced";
    int64_t three[1] = {3};
    int16_t values[3] = {7, 8, 9};  // the native form of the stored type
    // The file keeps big-endian numbers while the caller passes native ones; h5py reading 7, 8, 9
    // shows that the bytes were converted and not just copied.
    ASSERT_EQ(0, zelkx_wr_attr(&file, "A", H5T_STD_I16BE, 1, three, values));
    ASSERT_EQ(0, zelkx_wr_attr_text(&file, "empty", "", 0));
    // The last argument marks the text as UTF-8, which the Python part checks through the
    // character set stored in the attribute's type.
    ASSERT_EQ(0, zelkx_wr_attr_text(&file, "utf", "na\xc3\xafve", 1));
    ASSERT_EQ(0, zelkx_wr_attr_text(&file, "gone", "soon", 0));
    ASSERT_EQ(0, zelkx_del_attr(&file, "gone"));
    int n = 0;
    char **names = nullptr;
    ASSERT_EQ(0, zelkx_attr_names(&file, &n, &names));
    ASSERT_EQ(4, n);
    // The capital comes first by byte value, although "b" was written before it.
    EXPECT_STREQ("A", names[0]);
    EXPECT_STREQ("b", names[1]);
    EXPECT_STREQ("empty", names[2]);
    EXPECT_STREQ("utf", names[3]);
    zelkx_free_strings(n, names, 1);
    // Filled with letters, so the empty attribute reads as empty only if a terminating zero is
    // really written.
    char text[8] = "xxxxxxx";
    ASSERT_EQ(0, zelk_rd_attr(&file, "empty", text));
    EXPECT_STREQ("", text);
    double back = 0;
    ASSERT_EQ(0, zelk_rd_attr(&file, "b", &back));
    EXPECT_EQ(2, back);
    close_file();
    h5py_checks("assert sorted(f.attrs.keys()) == ['A', 'b', 'empty', 'utf'], list(f.attrs.keys())\n"
                "assert f.attrs['b'] == 2.0 and list(f.attrs['A']) == [7, 8, 9]\n"
                "assert f.attrs['empty'] == b''\n"
                "assert f.attrs['utf'] == 'na\\u00efve'.encode(), f.attrs['utf']\n"
                "assert f.attrs.get_id('utf').get_type().get_cset() == h5py.h5t.CSET_UTF8\n");
}

TEST_F(Companion, GroupPathsWithTheirParents) {
    zelk_id deep, again, inner;
    // Neither a nor a/b exists yet, so all three levels have to be made.
    ASSERT_EQ(0, zelkx_mk_grp_path(&file, "a/b/c", &deep));
    EXPECT_EQ(ZELK_KIND_GRP, deep.kind);
    ASSERT_EQ(0, zelkx_mk_grp_path(&file, "a/b/c", &again)) << "an existing group is opened";
    // The path is taken relative to the handle, so this makes a/b/c/d/e, as the query from the
    // file confirms.
    ASSERT_EQ(0, zelkx_mk_grp_path(&deep, "d/e", &inner)) << "below a group handle";
    int exists = 0;
    ASSERT_EQ(0, zelk_inq_path(&file, "a/b/c/d/e", &exists));
    EXPECT_EQ(1, exists);
    // Two of these handles refer to the same group, but each is open on its own and has to be
    // closed on its own.
    for (zelk_id *g : {&inner, &again, &deep}) EXPECT_EQ(0, zelk_close(g));
}

// What the library refuses itself: exact messages, nothing left open, the
// out record untouched.
TEST_F(Companion, RefusalsSayWhatAndLeaveNothing) {
    zelk_id ds;
    int64_t dims[2] = {4, 5};
    // Made without maximum extents, so it stays at 4 by 5; the failing append at the end depends
    // on that.
    ASSERT_EQ(0, zelkx_mk_ds(&file, "d", H5T_NATIVE_INT, 2, dims, nullptr, nullptr, &ds));
    zelk_id plain;
    int plain_dims[1] = {3};
    ASSERT_EQ(0, zelk_mk_ds(&file, "plain", H5T_NATIVE_INT, 1, plain_dims, &plain));
    int64_t bad_dims[2] = {4, -5}, chunk0[2] = {0, 5}, row[2] = {1, 4}, neg[2] = {-1, 5};
    // Each layout has one thing wrong and is otherwise acceptable, so the message can only be
    // about that one.
    zelkx_layout level10 = {nullptr, 10, 0, 0, 0, nullptr}, missing = {nullptr, 0, 0, 32099, 0, nullptr},
                 zero_chunk = {chunk0, 0, 0, 0, 0, nullptr};
    int data[20] = {0};
    const char *strings[1] = {"x"};
    std::string t = std::string(xtag) + ": ";
    // The lambdas get the out record as an argument; the cases that make no handle ignore it, and
    // the check that it is unchanged then holds trivially.
    struct Case {
        const char *what;
        std::function<int(zelk_id &)> call;
        std::string printed;
    } cases[] = {
        {"dataset parent", [&](zelk_id &o) { return zelkx_mk_ds(&ds, "x", H5T_NATIVE_INT, 2, dims, nullptr, nullptr, &o); },
         t + "zelkx_mk_ds: a file or group handle is needed, not a dataset\n"},
        {"rank 7", [&](zelk_id &o) { int64_t seven[7] = {1, 1, 1, 1, 1, 1, 1}; return zelkx_mk_ds(&file, "x", H5T_NATIVE_INT, 7, seven, nullptr, nullptr, &o); },
         t + "zelkx_mk_ds: the rank must be 1 to 6, not 7\n"},
        {"negative extent", [&](zelk_id &o) { return zelkx_mk_ds(&file, "x", H5T_NATIVE_INT, 2, bad_dims, nullptr, nullptr, &o); },
         t + "zelkx_mk_ds: extent 1 is negative (-5)\n"},
        {"deflate 10", [&](zelk_id &o) { return zelkx_mk_ds(&file, "x", H5T_NATIVE_INT, 2, dims, nullptr, &level10, &o); },
         t + "zelkx_mk_ds: the deflate level must be 1 to 9, not 10\n"},
        {"filter missing", [&](zelk_id &o) { return zelkx_mk_ds(&file, "x", H5T_NATIVE_INT, 2, dims, nullptr, &missing, &o); },
         t + "zelkx_mk_ds: filter 32099 is not available\n"},
        {"zero chunk", [&](zelk_id &o) { return zelkx_mk_ds(&file, "x", H5T_NATIVE_INT, 2, dims, nullptr, &zero_chunk, &o); },
         t + "zelkx_mk_ds: chunk extent 0 must be positive, not 0\n"},
        {"append short rows", [&](zelk_id &) { return zelkx_append(&ds, row, data); },
         t + "zelkx_append: count 1 is 4, the extent is 5: appended slabs span every other dimension\n"},
        {"append negative", [&](zelk_id &) { return zelkx_append(&ds, neg, data); },
         t + "zelkx_append: count 0 is negative (-1)\n"},
        {"append to a file", [&](zelk_id &) { return zelkx_append(&file, row, data); },
         t + "zelkx_append: a dataset handle is needed\n"},
        {"strings into numbers", [&](zelk_id &) { return zelkx_wr_str(&plain, nullptr, nullptr, strings); },
         t + "zelkx_wr_str: the dataset does not hold strings\n"},
        {"slab without count", [&](zelk_id &) { int64_t s[2] = {0, 0}; return zelkx_rd_slab(&ds, s, nullptr, data); },
         t + "zelkx_rd_slab: start and count are needed\n"},
        {"delete a missing attribute", [&](zelk_id &) { return zelkx_del_attr(&file, "nothing"); },
         t + "zelkx_del_attr: no attribute nothing\n"},
        {"attribute extent beyond int", [&](zelk_id &) { int64_t big[1] = {int64_t{INT_MAX} + 1}; return zelkx_wr_attr(&file, "a", H5T_NATIVE_INT, 1, big, data); },
         t + "zelkx_wr_attr: extent 0 of an attribute must be 0 to 2147483647, not 2147483648\n"},
        {"group path below a dataset", [&](zelk_id &o) { return zelkx_mk_grp_path(&ds, "g", &o); },
         t + "zelkx_mk_grp_path: a file or group handle is needed, not a dataset\n"},
    };
    for (const Case &c : cases) {
        IdCounts around = IdCounts::now();
        // The record is filled with a known pattern and copied, so a single byte written before a
        // refusal is noticed.
        zelk_id out = poisoned_record();
        zelk_id untouched = out;
        int rc = 0;
        std::string printed = capture_stdout([&] { rc = c.call(out); });
        EXPECT_EQ(1, rc) << c.what;
        EXPECT_EQ(c.printed, printed) << c.what;
        EXPECT_TRUE(same_bytes(untouched, out)) << c.what;
        EXPECT_EQ(around, IdCounts::now()) << c.what;
    }
    // A dataset made with maximum extents cannot grow beyond them: HDF5 says so.
    capture_stderr([&] { EXPECT_EQ(1, zelkx_append(&ds, dims, data)); });
    EXPECT_EQ(0, zelk_close(&plain));
    EXPECT_EQ(0, zelk_close(&ds));
}

// What a path is, to tell why zelk_openr refused it; nothing printed.
TEST(CompanionFiles, WhatAPathIsBeforeItOpens) {
    TempDir dir;
    // A real HDF5 file made by the harness and closed again, so that no identifier of it is open
    // when the counting starts.
    hid_t made = h5_create(dir.path("data.h5"));
    h5_close_file(made);
    // An ordinary file with an HDF5 name, so the answer has to come from the contents and not from
    // the ending.
    FILE *text = fopen(dir.path("text.h5").c_str(), "w");
    fputs("not HDF5\n", text);
    fclose(text);
    const struct {
        std::string path;
        int kind;
    } cases[] = {
        {dir.path("data.h5"), ZELKX_HDF5_FILE},    {dir.path("missing.h5"), ZELKX_NO_FILE},
        {dir.path("no/such/dir.h5"), ZELKX_NO_FILE}, {dir.dir(), ZELKX_DIRECTORY},
        {dir.path("text.h5"), ZELKX_NOT_HDF5},
    };
    IdCounts before = IdCounts::now();
    for (const auto &c : cases) {
        // Starts at -2, which is neither an expected kind here nor the -1 returned for a null
        // pointer, so a call that gave no answer would show.
        int kind = -2;
        std::string printed = capture_stdout([&] { kind = zelkx_file_kind(c.path.c_str()); });
        EXPECT_EQ(c.kind, kind) << c.path;
        EXPECT_EQ("", printed) << c.path;
    }
    EXPECT_EQ(before, IdCounts::now());
    // A null path is a mistake of the caller and not a kind of file, so it returns -1 and is the
    // one case here that prints a message.
    std::string printed = capture_stdout([] { EXPECT_EQ(-1, zelkx_file_kind(nullptr)); });
    EXPECT_EQ("zelkx/zelkx.cpp: zelkx_file_kind: path is a null pointer\n", printed);
}

}  // namespace
