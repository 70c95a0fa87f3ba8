// Attribute read and write; inquiry.
#include <climits>
#include <cstdlib>
#include <cstring>

#include "harness.h"

using namespace harness;

namespace {

using Calls = std::vector<std::string>;

// Fixture for the attribute tests: SetUp builds a fresh HDF5 file with the plain C API, then opens
// it through the library, so the tests start with three live handles, on the file, on group "g"
// and on dataset "grid". The raw HDF5 calls made here are not library calls, so fault injection
// and call traces do not see them.
class Attributes : public ::testing::Test {
protected:
    // Must stay above `path`: members are initialised in declaration order, and the initialiser of
    // `path` calls dir.path().
    TempDir dir;
    std::string path = dir.path("a.h5");
    zelk_id file{}, group{}, ds{};

    // The objects cover what the library accepts and what it must turn down: an ordinary float
    // dataset, ranks of 7, an extent beyond int, and attributes of enum, compound, opaque and
    // variable-length string type.
    void SetUp() override {
        hid_t f = h5_create(path);
        h5_group(f, "g");
        std::vector<float> grid(20 * 30, 1.0f);
        h5_dataset(f, "grid", H5T_IEEE_F32LE, {20, 30}, H5T_NATIVE_FLOAT, grid.data());
        // One dimension more than the library's maximum of 6, with a single element so that
        // nothing but the rank can be the cause of a refusal.
        h5_dataset(f, "rank7", H5T_NATIVE_INT, {1, 1, 1, 1, 1, 1, 1}, H5T_NATIVE_INT, nullptr);
        // An extent of 2^32 + 5 that costs no storage: chunked, never written.
        hid_t dcpl = H5Pcreate(H5P_DATASET_CREATE);
        hsize_t chunk[1] = {1024};
        H5Pset_chunk(dcpl, 1, chunk);
        // The extent is 4294967301. Its low 32 bits are just 5, so a reader that narrowed it to
        // int unchecked would report a believable small extent; InfoRefusals expects the full
        // number in the message instead.
        h5_dataset(f, "huge", H5T_NATIVE_CHAR, {(1ull << 32) + 5}, H5T_NATIVE_CHAR, nullptr, dcpl);
        H5Pclose(dcpl);
        hid_t on_grid = H5Dopen2(f, "grid", H5P_DEFAULT);
        h5_attr(on_grid, "huge_attr_placeholder", H5T_NATIVE_INT, {}, H5T_NATIVE_INT, &chunk);
        hid_t enum_type = H5Tenum_create(H5T_NATIVE_INT);
        int red = 0, green = 1;
        H5Tenum_insert(enum_type, "red", &red);
        H5Tenum_insert(enum_type, "green", &green);
        // Stored as green, red. The two elements are what InfoWarnsAboutOtherClassesAndSucceeds
        // later expects as rank 1, extent 2.
        int colours[2] = {1, 0};
        h5_attr(on_grid, "enum", enum_type, {2}, enum_type, colours);
        H5Tclose(enum_type);
        // Eight bytes: a 4-byte int at offset 0 and a 4-byte float at offset 4.
        hid_t compound = H5Tcreate(H5T_COMPOUND, 8);
        H5Tinsert(compound, "a", 0, H5T_NATIVE_INT);
        H5Tinsert(compound, "b", 4, H5T_NATIVE_FLOAT);
        h5_attr(on_grid, "compound", compound, {}, compound, nullptr);
        H5Tclose(compound);
        hid_t opaque = H5Tcreate(H5T_OPAQUE, 4);
        h5_attr(on_grid, "opaque", opaque, {}, opaque, "abcd");
        H5Tclose(opaque);
        int one[1] = {1};
        h5_attr(on_grid, "rank7", H5T_NATIVE_INT, {1, 1, 1, 1, 1, 1, 1}, H5T_NATIVE_INT, one);
        hid_t variable = H5Tcopy(H5T_C_S1);
        // With H5T_VARIABLE the memory form of an element is a char pointer, not the characters.
        // That is why the scalar below is written from the address of `word` and the list from an
        // array of three pointers.
        H5Tset_size(variable, H5T_VARIABLE);
        const char *word = "variable";
        const char *words[3] = {"one", "two", "three"};
        h5_attr(on_grid, "vlen_scalar", variable, {}, variable, &word);
        h5_attr(on_grid, "vlen_list", variable, {3}, variable, words);
        H5Tclose(variable);
        H5Dclose(on_grid);
        // The raw identifiers are given up before the library opens the file, so from here on the
        // tests work through the library's own handles.
        h5_close_file(f);
        ASSERT_EQ(0, zelk_openr(path.c_str(), 1, &file));
        ASSERT_EQ(0, zelk_set_grp(&file, "g", &group));
        ASSERT_EQ(0, zelk_set_ds(&file, "grid", &ds));
    }
    void TearDown() override {
        // Dataset and group go before the file that contains them. EXPECT rather than ASSERT lets
        // the loop go on to the remaining handles when one close fails.
        for (zelk_id *h : {&ds, &group, &file}) EXPECT_EQ(0, zelk_close(h));
    }
};

// ---- Attribute read and write -------------------------------------------------------

template <typename T>
void numeric_round_trip(zelk_id *where, const char *name, hid_t stored, int rank) {
    // The first `rank` extents are used, so the element count for ranks 0 to 6 is 1, 2, 6, 6, 12,
    // 12 and 24. Rank 0 keeps the starting product of 1, which is the single element of a scalar.
    int dims[6] = {2, 3, 1, 2, 1, 2};
    size_t n = 1;
    for (int i = 0; i < rank; ++i) n *= static_cast<size_t>(dims[i]);
    std::vector<T> values(n);
    // The half shows whether fractions survive: floating types hold -6.5, -3.5, -0.5, 2.5 and so
    // on, while the signed integer types drop it towards zero and hold -6, -3, 0, 2.
    for (size_t i = 0; i < n; ++i) values[i] = static_cast<T>(static_cast<double>(i) * 3 - 7 + 0.5);
    IdCounts before = IdCounts::now();
    // A scalar is written with a null dimension pointer, so the writer must not read `dims` at
    // rank 0.
    ASSERT_EQ(0, zelk_wr_attr(where, name, stored, rank, rank ? dims : nullptr, values.data())) << name;
    // One spare element holding 99, a value the formula above does not reach (the largest is
    // 62.5), shows a read that runs past the end.
    std::vector<T> back(n + 1, T(99));
    ASSERT_EQ(0, zelk_rd_attr(where, name, back.data())) << name;
    EXPECT_EQ(values, std::vector<T>(back.begin(), back.begin() + static_cast<long>(n))) << name;
    EXPECT_EQ(T(99), back[n]) << name << ": one element too many";
    EXPECT_EQ(before, IdCounts::now()) << name;
    // The stored datatype is the one the caller named.
    hid_t attr = H5Aopen_name(where->kind == ZELK_KIND_DS ? where->ds_id : where->grp_id, name);
    hid_t type = H5Aget_type(attr);
    // H5Tequal gives a positive value for equal, 0 for different and a negative one for an error,
    // so only a comparison above zero passes. The values were handed over in native form, so a
    // big-endian `stored` type also means that the library converted them.
    EXPECT_GT(H5Tequal(type, stored), 0) << name;
    H5Tclose(type);
    H5Aclose(attr);
}

TEST_F(Attributes, NumericRoundTripsThroughEveryKindOfHandle) {
    for (zelk_id *where : {&file, &group, &ds}) {
        for (int rank = 0; rank <= 6; ++rank) {
            // Kind and rank make the names distinct on each object, which matters because a second
            // write under the same name is refused.
            std::string suffix = "_" + std::to_string(where->kind) + "_" + std::to_string(rank);
            numeric_round_trip<int32_t>(where, ("i32be" + suffix).c_str(), H5T_STD_I32BE, rank);
            numeric_round_trip<int16_t>(where, ("i16le" + suffix).c_str(), H5T_STD_I16LE, rank);
            numeric_round_trip<uint8_t>(where, ("u8" + suffix).c_str(), H5T_STD_U8LE, rank);
            numeric_round_trip<double>(where, ("f64be" + suffix).c_str(), H5T_IEEE_F64BE, rank);
            numeric_round_trip<float>(where, ("f32le" + suffix).c_str(), H5T_IEEE_F32LE, rank);
        }
    }
    // Attributes of the file handle belong to the root group.
    hid_t root = H5Gopen2(file.file_id, "/", H5P_DEFAULT);
    // The name is that of the 32-bit attribute of rank 3 written through the file handle, whose
    // kind prints as 0. Finding it on "/" shows where the file handle puts its attributes.
    EXPECT_GT(H5Aexists(root, "i32be_0_3"), 0);
    H5Gclose(root);
}

// Ranks just outside the accepted 0 to 6 must fail on both writers and leave no trace. Rank 7 is
// explained on standard output; rank -1 fails without a message there.
TEST_F(Attributes, WriterRankLimits) {
    int dims[7] = {1, 1, 1, 1, 1, 1, 1};
    int values[1] = {5};
    struct Case {
        const char *what;
        std::function<int()> call;
        std::string message;
    } cases[] = {
        {"numeric rank 7", [&] { return zelk_wr_attr(&ds, "x7", H5T_NATIVE_INT, 7, dims, values); },
         std::string(tag) + ": The created dataset cannot currently exceed 6 dimensions\n"},
        {"string rank 7", [&] { return zelk_wr_attr_str(&ds, "s7", 7, dims, 4, "abcd"); },
         std::string(tag) + ": The created dataset cannot currently exceed 6 dimensions\n"},
        {"numeric rank -1", [&] { return zelk_wr_attr(&ds, "xn", H5T_NATIVE_INT, -1, nullptr, values); }, ""},
        {"string rank -1", [&] { return zelk_wr_attr_str(&ds, "sn", -1, nullptr, 4, "abcd"); }, ""},
    };
    for (const Case &c : cases) {
        IdCounts before = IdCounts::now();
        H5O_info2_t info_before, info_after;
        // Asks for the attribute count alone. Comparing it before and after the call catches a
        // half-made attribute under whatever name.
        H5Oget_info3(ds.ds_id, &info_before, H5O_INFO_NUM_ATTRS);
        int rc = 0;
        // The inner capture keeps HDF5's error stack out of the test log and its text is dropped;
        // the outer one keeps the library's own message for the comparison.
        std::string out = capture_stdout([&] { capture_stderr([&] { rc = c.call(); }); });
        EXPECT_EQ(1, rc) << c.what;
        EXPECT_EQ(c.message, out) << c.what;
        H5Oget_info3(ds.ds_id, &info_after, H5O_INFO_NUM_ATTRS);
        EXPECT_EQ(info_before.num_attrs, info_after.num_attrs) << c.what << ": nothing created";
        EXPECT_EQ(before, IdCounts::now()) << c.what;
    }
}

// Writes strings with different length arguments and checks both the bytes that come back and the
// type stored. For a scalar, a length of 0 or below means that the string's own length is taken:
// "abc" with 0 or -4 is stored in 3 bytes. A positive length is used as given, and embedded zeros
// count as data.
TEST_F(Attributes, StringAttributes) {
    int three[1] = {3};
    struct Case {
        const char *name;
        int rank;
        int *dims;
        int len;
        const char *str;
        // The closing zero is not part of the stored size, so the reader has to add it. For
        // "list", 3 elements of 4 bytes make 12 characters and a single zero after them all, 13
        // bytes in `expected`.
        size_t stored_size;      // element size HDF5 reports
        std::string expected;    // bytes read back, closing zero included
    } cases[] = {
        {"abc", 0, nullptr, 0, "abc", 3, std::string("abc\0", 4)},
        {"negative_scalar", 0, nullptr, -4, "abc", 3, std::string("abc\0", 4)},
        {"eight", 0, nullptr, 8, "ab\0cdefgh-not-taken", 8, std::string("ab\0cdefg\0", 9)},
        {"list", 1, three, 4, "abcdefghijkl-not-taken", 4, std::string("abcdefghijkl\0", 13)},
    };
    for (const Case &c : cases) {
        IdCounts before = IdCounts::now();
        ASSERT_EQ(0, zelk_wr_attr_str(&group, c.name, c.rank, c.dims, c.len, c.str)) << c.name;
        char buffer[32];
        // The filler makes stray writes visible: the byte straight after the expected ones must
        // still be '#', so the reader adds exactly one zero.
        memset(buffer, '#', sizeof buffer);
        ASSERT_EQ(0, zelk_rd_attr(&group, c.name, buffer)) << c.name;
        // Built with an explicit size because the data may hold zero bytes; comparing as C strings
        // would stop after "ab" in the case "eight".
        EXPECT_EQ(c.expected, std::string(buffer, c.expected.size())) << c.name;
        EXPECT_EQ('#', buffer[c.expected.size()]) << c.name;
        EXPECT_EQ(before, IdCounts::now()) << c.name;
        hid_t attr = H5Aopen_name(group.grp_id, c.name);
        hid_t type = H5Aget_type(attr);
        EXPECT_EQ(c.stored_size, H5Tget_size(type)) << c.name;
        EXPECT_EQ(H5T_STR_NULLTERM, H5Tget_strpad(type)) << c.name;
        EXPECT_EQ(H5T_CSET_ASCII, H5Tget_cset(type)) << c.name;
        H5Tclose(type);
        H5Aclose(attr);
    }
}

// The cases use rank 1 because for a scalar a length of 0 or below falls back to the string's own
// length, as StringAttributes shows. A list has no such fallback, so the same lengths must be
// refused.
TEST_F(Attributes, StringWriterRefusals) {
    int three[1] = {3};
    std::string negative_message = std::string(tag) + ": A string attribute cannot have a negative length (-1)\n";
    struct Case {
        const char *name;
        int len;
        std::string message;
        // Tells the two kinds of refusal apart: negative lengths are caught by the library before
        // it makes a single HDF5 call, whereas zero is passed on and HDF5 turns it down. The -1
        // case matters most, since converted to size_t it equals H5T_VARIABLE and HDF5 would take
        // it as a valid request.
        bool reaches_hdf5;
    } cases[] = {
        {"zero", 0, "", true},                    // HDF5 refuses a size of zero
        {"minus_one", -1, negative_message, false},  // would be H5T_VARIABLE
        {"minus_many", -1000, std::string(tag) + ": A string attribute cannot have a negative length (-1000)\n", false},
    };
    for (const Case &c : cases) {
        IdCounts before = IdCounts::now();
        int rc = 0;
        fault::start_trace();
        std::string out = capture_stdout([&] { capture_stderr([&] { rc = zelk_wr_attr_str(&group, c.name, 1, three, c.len, "abcdefghijkl"); }); });
        Calls calls = fault::stop_trace();
        EXPECT_EQ(1, rc) << c.name;
        EXPECT_EQ(c.message, out) << c.name;
        // An empty trace means that the library itself stopped the call.
        EXPECT_EQ(c.reaches_hdf5, !calls.empty()) << c.name;
        EXPECT_EQ(0, H5Aexists(group.grp_id, c.name)) << c.name;
        EXPECT_EQ(before, IdCounts::now()) << c.name;
    }
}

// A name in use is refused by both writers, whatever type comes second, and the stored value is
// not touched: 11 is still read after attempts to write 22 and "text".
TEST_F(Attributes, RepeatedNameIsRefusedAndTheFirstStays) {
    int first = 11, second = 22;
    ASSERT_EQ(0, zelk_wr_attr(&ds, "once", H5T_NATIVE_INT, 0, nullptr, &first));
    IdCounts before = IdCounts::now();
    int rc = 0;
    std::string out = capture_stdout([&] { capture_stderr([&] { rc = zelk_wr_attr(&ds, "once", H5T_NATIVE_INT, 0, nullptr, &second); }); });
    EXPECT_EQ(1, rc);
    EXPECT_EQ("", out);
    out = capture_stdout([&] { capture_stderr([&] { rc = zelk_wr_attr_str(&ds, "once", 0, nullptr, 0, "text"); }); });
    EXPECT_EQ(1, rc);
    EXPECT_EQ(before, IdCounts::now());
    int back = 0;
    ASSERT_EQ(0, zelk_rd_attr(&ds, "once", &back));
    EXPECT_EQ(11, back);
}

// The reader must decide on class and rank before it stores anything, so each refusal leaves all
// 16 bytes of the caller's buffer as they were. A missing attribute prints nothing on standard
// output; the complaint there is HDF5's own, on the other descriptor.
TEST_F(Attributes, ReaderRefusesOtherClassesAndHighRanks) {
    struct Case {
        const char *name;
        std::string message;
    } cases[] = {
        {"enum", "Unable to handle the class for attribute: enum\n"},
        {"compound", "Unable to handle the class for attribute: compound\n"},
        {"opaque", "Unable to handle the class for attribute: opaque\n"},
        {"rank7", std::string(tag) + ": # dimensions of attribute: rank7 is > software maximum of 6\n"},
        {"missing", ""},
    };
    for (const Case &c : cases) {
        IdCounts before = IdCounts::now();
        char buffer[16];
        memset(buffer, '#', sizeof buffer);
        int rc = 0;
        std::string out = capture_stdout([&] { capture_stderr([&] { rc = zelk_rd_attr(&ds, c.name, buffer); }); });
        EXPECT_EQ(1, rc) << c.name;
        EXPECT_EQ(c.message, out) << c.name;
        EXPECT_EQ(std::string(16, '#'), std::string(buffer, 16)) << c.name;
        EXPECT_EQ(before, IdCounts::now()) << c.name;
    }
}

TEST_F(Attributes, VariableLengthStringsArriveAsPointersWithNoZeroBytePastThem) {
    struct Case {
        const char *name;
        std::vector<std::string> expected;
    } cases[] = {{"vlen_scalar", {"variable"}}, {"vlen_list", {"one", "two", "three"}}};
    for (const Case &c : cases) {
        IdCounts before = IdCounts::now();
        int type_class, rank, dims[6] = {0}, size;
        hid_t native;
        ASSERT_EQ(0, zelk_info(&ds, c.name, &type_class, &native, &rank, dims, &size));
        // The native datatype belongs to the caller, so it has to be closed here or the identifier
        // count at the end of the loop would be one too high.
        H5Tclose(native);
        EXPECT_EQ(H5T_STRING, type_class);
        EXPECT_EQ(static_cast<int>(sizeof(char *)), size);
        // Sized as zelk_info says: one char * per element, then a sentinel.
        std::vector<char *> buffer(c.expected.size() + 1, reinterpret_cast<char *>(0x5a5a5a5a5a5a5a5aull));
        ASSERT_EQ(0, zelk_rd_attr(&ds, c.name, buffer.data())) << c.name;
        for (size_t i = 0; i < c.expected.size(); ++i) {
            EXPECT_STREQ(c.expected[i].c_str(), buffer[i]) << c.name;
            // HDF5 allocates each string during the read and the caller owns it afterwards; it
            // must go back through H5free_memory, which uses the library's own allocator, not
            // through free().
            H5free_memory(buffer[i]);
        }
        // The closing zero that fixed-length strings get would land here: for three strings the
        // data ends at byte 24 with 8-byte pointers, which is the first byte of the sentinel.
        EXPECT_EQ(reinterpret_cast<char *>(0x5a5a5a5a5a5a5a5aull), buffer.back()) << c.name << ": written past";
        EXPECT_EQ(before, IdCounts::now()) << c.name;
    }
}

// Reads a file made by another program, whose string types the library did not choose: h5py stores
// Python str as variable-length strings and numpy.bytes_ as a fixed-length one. The `with` block
// closes the file before the library opens it.
TEST_F(Attributes, VariableLengthStringsWrittenByH5py) {
    std::string peer = dir.path("peer.h5");
    std::string script = "import h5py, numpy\n"
                         "with h5py.File('" + peer + "', 'w') as f:\n"
                         "    f.attrs['title'] = 'written by h5py'\n"
                         "    f.attrs['tags'] = ['alpha', 'beta']\n"
                         "    f.attrs['fixed'] = numpy.bytes_('fixed!')\n"
                         "    f.attrs['count'] = numpy.int64(-3)\n";
    ASSERT_EQ(0, run_python(script)) << "h5py is installed by scripts/setup.sh";
    zelk_id peer_file;
    ASSERT_EQ(0, zelk_openr(peer.c_str(), 0, &peer_file));
    char *title = nullptr;
    // The third pointer has no string of its own; it must still be 1 after two tags have been
    // read.
    char *tags[3] = {nullptr, nullptr, reinterpret_cast<char *>(1)};
    ASSERT_EQ(0, zelk_rd_attr(&peer_file, "title", &title));
    EXPECT_STREQ("written by h5py", title);
    H5free_memory(title);
    ASSERT_EQ(0, zelk_rd_attr(&peer_file, "tags", tags));
    EXPECT_STREQ("alpha", tags[0]);
    EXPECT_STREQ("beta", tags[1]);
    EXPECT_EQ(reinterpret_cast<char *>(1), tags[2]);
    H5free_memory(tags[0]);
    H5free_memory(tags[1]);
    char fixed[8];
    memset(fixed, '#', sizeof fixed);
    ASSERT_EQ(0, zelk_rd_attr(&peer_file, "fixed", fixed));
    // Six characters, the zero added by the reader, and an untouched eighth byte.
    EXPECT_EQ(std::string("fixed!\0#", 8), std::string(fixed, 8));
    long long count = 0;
    ASSERT_EQ(0, zelk_rd_attr(&peer_file, "count", &count));
    EXPECT_EQ(-3, count);
    EXPECT_EQ(0, zelk_close(&peer_file));
}

// First pins the order of HDF5 calls on the successful path, then fails those calls in turn.
// Whichever step fails, the reader must return 1, print nothing and still release what it had
// opened. A changed call order in the library has to be matched in this list.
TEST_F(Attributes, ReaderReleasesInOrderOnEveryPath) {
    int value = 7;
    ASSERT_EQ(0, zelk_wr_attr(&ds, "n", H5T_STD_I32BE, 0, nullptr, &value));
    ASSERT_EQ(0, zelk_wr_attr_str(&ds, "s", 0, nullptr, 0, "text"));
    fault::start_trace();
    ASSERT_EQ(0, zelk_rd_attr(&ds, "n", &value));
    EXPECT_EQ((Calls{"H5Aopen_name", "H5Aget_space", "H5Sget_simple_extent_type", "H5Sget_simple_extent_dims", "H5Aget_type", "H5Tget_class",
                     "H5Tget_native_type", "H5Aread", "H5Sclose", "H5Aclose", "H5Tclose", "H5Tclose"}),
              fault::stop_trace());
    struct Case {
        const char *attribute;
        const char *function;
        int nth;
        // Index of the identifier type left over, or -1 for none. Only a refused release leaves
        // one, since HDF5 then still holds that identifier.
        int leaked_type;
    } cases[] = {
        {"n", "H5Aopen_name", 1, -1},       {"n", "H5Aget_space", 1, -1}, {"n", "H5Sget_simple_extent_type", 1, -1},
        {"n", "H5Sget_simple_extent_dims", 1, -1},
        {"n", "H5Aget_type", 1, -1},        {"n", "H5Tget_class", 1, -1}, {"n", "H5Tget_native_type", 1, -1},
        {"n", "H5Aread", 1, -1},            {"s", "H5Tis_variable_str", 1, -1}, {"s", "H5Aread", 1, -1},
        {"n", "H5Sclose", 1, DATASPACES},   {"n", "H5Aclose", 1, ATTRIBUTES},   {"n", "H5Tclose", 1, DATATYPES},
        {"s", "H5Tclose", 2, DATATYPES},
    };
    for (const Case &c : cases) {
        IdCounts before = IdCounts::now();
        char buffer[8];
        memset(buffer, '#', sizeof buffer);
        int rc;
        std::string out;
        {
            // Lives only for this block, so the fault is disarmed before the results are examined.
            fault::Armed armed(c.function, c.nth);
            out = capture_stdout([&] { rc = zelk_rd_attr(&ds, c.attribute, buffer); });
            // Shows that the chosen call was really reached; without this a case naming a function
            // the reader does not call would test nothing.
            EXPECT_EQ(1, fault::injected()) << c.function;
        }
        EXPECT_EQ(1, rc) << c.function;
        EXPECT_EQ("", out) << c.function;
        // Exactly one identifier more after a refused release also means that the releases
        // following it were still carried out.
        EXPECT_EQ(c.leaked_type < 0 ? before : before.plus(c.leaked_type, 1), IdCounts::now()) << c.function;
        // "text" fills bytes 0 to 3, so byte 4 is where its closing zero would go. The release
        // cases are left out because by then the read has succeeded and the zero is rightly there.
        if (c.attribute[0] == 's' && c.leaked_type < 0) EXPECT_EQ('#', buffer[4]) << "no zero byte after a failure";
    }
}

// Covers both writers as the test above covers the reader. The dividing line is H5Acreate1: a
// failure up to and including it leaves no attribute, while a later one still returns 1 but leaves
// the attribute in the file.
TEST_F(Attributes, WritersReleaseInOrderAndKeepWhatWasCreated) {
    int value = 3;
    fault::start_trace();
    ASSERT_EQ(0, zelk_wr_attr(&group, "t2", H5T_STD_I32BE, 0, nullptr, &value));
    EXPECT_EQ((Calls{"H5Screate", "H5Acreate1", "H5Tget_native_type", "H5Awrite", "H5Aclose", "H5Sclose", "H5Tclose"}),
              fault::stop_trace());
    fault::start_trace();
    ASSERT_EQ(0, zelk_wr_attr_str(&group, "t3", 0, nullptr, 0, "abc"));
    // The H5open entry comes from the H5T_C_S1 macro, which calls it before giving the type. The
    // numeric trace has none because its type constant is evaluated in the test, not in the
    // library.
    EXPECT_EQ((Calls{"H5Screate", "H5open", "H5Tcopy", "H5Tset_size", "H5Tset_strpad", "H5Acreate1", "H5Awrite",
                     "H5Aclose", "H5Sclose", "H5Tclose"}),
              fault::stop_trace());

    struct Case {
        bool string;
        const char *function;
        bool created;  // the attribute exists afterwards
        int leaked_type;
    } cases[] = {
        {false, "H5Screate", false, -1}, {false, "H5Screate_simple", false, -1}, {false, "H5Acreate1", false, -1},
        {false, "H5Tget_native_type", true, -1}, {false, "H5Awrite", true, -1}, {false, "H5Aclose", true, ATTRIBUTES},
        {false, "H5Sclose", true, DATASPACES}, {false, "H5Tclose", true, DATATYPES},
        {true, "H5Screate", false, -1}, {true, "H5Tcopy", false, -1}, {true, "H5Tset_size", false, -1},
        {true, "H5Tset_strpad", false, -1}, {true, "H5Acreate1", false, -1}, {true, "H5Awrite", true, -1},
        {true, "H5Aclose", true, ATTRIBUTES}, {true, "H5Sclose", true, DATASPACES}, {true, "H5Tclose", true, DATATYPES},
    };
    int n = 0;
    int dims[1] = {2};
    int pair[2] = {1, 2};
    for (const Case &c : cases) {
        // A new name for each case, f0, f1 and so on: attributes created before a failure stay,
        // and reusing their name would make the next case fail for the wrong reason.
        std::string name = std::string("f") + std::to_string(n++);
        // H5Screate_simple is reached only with dimensions, so that case writes a pair at rank 1.
        // The others write a scalar, which goes through H5Screate.
        bool simple = strcmp(c.function, "H5Screate_simple") == 0;
        IdCounts before = IdCounts::now();
        int rc;
        std::string out;
        {
            fault::Armed armed(c.function);
            out = capture_stdout([&] {
                rc = c.string ? zelk_wr_attr_str(&group, name.c_str(), 0, nullptr, 0, "abc")
                              : zelk_wr_attr(&group, name.c_str(), H5T_STD_I32LE, simple ? 1 : 0, dims, pair);
            });
            EXPECT_EQ(1, fault::injected()) << c.function;
        }
        EXPECT_EQ(1, rc) << c.function;
        EXPECT_EQ("", out);
        EXPECT_EQ(c.created ? 1 : 0, H5Aexists(group.grp_id, name.c_str())) << c.function;
        EXPECT_EQ(c.leaked_type < 0 ? before : before.plus(c.leaked_type, 1), IdCounts::now()) << c.function;
    }
}

// ---- Inquiry ------------------------------------------------------------------------------

struct Described {
    // Start values that no successful query gives, so a test can tell an output that was written
    // from one left alone.
    int type_class = -99, rank = -99, size = -99;
    hid_t native = -99;
    int dims[6] = {-9, -9, -9, -9, -9, -9};
};

int describe(zelk_id *id, const char *name, Described &d) { return zelk_info(id, name, &d.type_class, &d.native, &d.rank, d.dims, &d.size); }

TEST_F(Attributes, InfoDescribesDatasetsAndAttributes) {
    // 3 elements of 12 characters, 36 in all. The temporary vector lives until the end of the full
    // expression, so its pointer is good for the duration of the call.
    ASSERT_EQ(0, zelk_wr_attr_str(&group, "three", 1, std::vector<int>{3}.data(), 12, "aaaaaaaaaaaabbbbbbbbbbbbcccccccccccc"));
    ASSERT_EQ(0, zelk_wr_attr(&file, "scalar", H5T_STD_U16BE, 0, nullptr, std::vector<uint16_t>{9}.data()));
    struct Case {
        zelk_id *id;
        const char *name;
        int type_class, rank;
        // Extents beyond the rank stay at -9: the library fills in as many elements as there are
        // dimensions, and none for a scalar.
        std::vector<int> dims;  // the first six elements afterwards
        int size;
        // A predefined type the native one must equal; -1 skips the comparison for the string
        // case, which has no predefined match.
        hid_t native_like;
    } cases[] = {
        {&ds, nullptr, H5T_FLOAT, 2, {20, 30, -9, -9, -9, -9}, 4, H5T_NATIVE_FLOAT},
        {&group, "three", H5T_STRING, 1, {3, -9, -9, -9, -9, -9}, 12, -1},
        {&file, "scalar", H5T_INTEGER, 0, {-9, -9, -9, -9, -9, -9}, 2, H5T_NATIVE_USHORT},
    };
    for (const Case &c : cases) {
        IdCounts before = IdCounts::now();
        Described d;
        std::string out = capture_stdout([&] { EXPECT_EQ(0, describe(c.id, c.name, d)); });
        EXPECT_EQ("", out);
        EXPECT_EQ(c.type_class, d.type_class);
        EXPECT_EQ(c.rank, d.rank);
        EXPECT_EQ(c.dims, std::vector<int>(d.dims, d.dims + 6));
        EXPECT_EQ(c.size, d.size);
        if (c.native_like >= 0) EXPECT_GT(H5Tequal(d.native, c.native_like), 0);
        // Ownership passes to the caller, who has to close this one datatype; dataspace, attribute
        // and stored type are already released.
        EXPECT_EQ(before.plus(DATATYPES, 1), IdCounts::now()) << "only the native datatype is handed out";
        EXPECT_GE(H5Tclose(d.native), 0);
    }
}

// An enum is outside the three classes named in the warning, yet the call returns 0 and fills in
// all outputs, so callers must not take the printed text for a failure.
TEST_F(Attributes, InfoWarnsAboutOtherClassesAndSucceeds) {
    Described d;
    int rc = 0;
    std::string out = capture_stdout([&] { rc = describe(&ds, "enum", d); });
    EXPECT_EQ(0, rc);
    EXPECT_EQ(std::string(tag) + ": Currently, classes beyond STRING, INTEGER, and FLOAT \nmay not be fully characterized here\n", out);
    EXPECT_EQ(H5T_ENUM, d.type_class);
    EXPECT_EQ(1, d.rank);
    EXPECT_EQ(2, d.dims[0]);
    EXPECT_EQ(static_cast<int>(sizeof(int)), d.size);
    EXPECT_GT(H5Tget_class(d.native), H5T_NO_CLASS);
    H5Tclose(d.native);
}

// Refusals leave the outputs alone, with one exception: the rank is stored before it and the
// extents are judged. A caller therefore sees 7 for the objects of rank 7, and 1 for the dataset
// whose extent does not fit.
TEST_F(Attributes, InfoRefusals) {
    zelk_id huge, rank7;
    ASSERT_EQ(0, zelk_set_ds(&file, "huge", &huge));
    ASSERT_EQ(0, zelk_set_ds(&file, "rank7", &rank7));
    struct Case {
        const char *what;
        zelk_id *id;
        const char *name;
        std::string message;
        int rank;  // -99: not written
    } cases[] = {
        {"group without a name", &group, nullptr, std::string(tag) + ": no attribute entered for group information query\n", -99},
        {"file without a name", &file, nullptr, std::string(tag) + ": no attribute entered for group information query\n", -99},
        {"missing attribute", &ds, "missing", "", -99},
        {"rank 7 dataset", &rank7, nullptr,
         std::string(tag) + ": # dimensions of attribute: (the dataset itself) is > software maximum of 6\n", 7},
        {"rank 7 attribute", &ds, "rank7", std::string(tag) + ": # dimensions of attribute: rank7 is > software maximum of 6\n", 7},
        {"extent beyond int", &huge, nullptr,
         std::string(tag) + ": extent 0 of (the dataset itself) is 4294967301, beyond the int range of this interface\n", 1},
    };
    for (const Case &c : cases) {
        IdCounts before = IdCounts::now();
        Described d;
        int rc = 0;
        std::string out = capture_stdout([&] { capture_stderr([&] { rc = describe(c.id, c.name, d); }); });
        EXPECT_EQ(1, rc) << c.what;
        EXPECT_EQ(c.message, out) << c.what;
        EXPECT_EQ(c.rank, d.rank) << c.what;
        // Even for the extent beyond int nothing is stored in `dims`, not a shortened value
        // either.
        EXPECT_EQ(std::vector<int>(6, -9), std::vector<int>(d.dims, d.dims + 6)) << c.what;
        EXPECT_EQ(-99, d.native) << c.what;
        EXPECT_EQ(-99, d.type_class) << c.what;
        EXPECT_EQ(-99, d.size) << c.what;
        EXPECT_EQ(before, IdCounts::now()) << c.what;
    }
    EXPECT_EQ(0, zelk_close(&huge));
    EXPECT_EQ(0, zelk_close(&rank7));
}

// Fails each step of a dataset query in turn to show which outputs are already written at that
// point. They are filled in the order rank, extents, native type, class, size, so a later failure
// leaves more of them set. From the class step on the caller also holds a native datatype that
// must be closed, although the call returned 1.
TEST_F(Attributes, InfoOutParametersAtEachWayOut) {
    struct Case {
        const char *what;
        const char *function;
        // 3000000000 is above the int maximum of 2147483647, so the size is refused rather than
        // wrapped to a negative number. The classes 42 and -7 lie outside HDF5's range and fail
        // the call, unlike an enum, which gives only a warning.
        long long value;  // what the call returns; LLONG_MIN: its failure value
        std::string message;
        bool rank, dims, native, type_class, size;  // written
        // Zero when H5Tget_native_type itself fails: `native` is then written, but with the
        // failure value, and there is nothing to close.
        int native_left;  // native datatypes the caller holds afterwards
        int leaked_type;
    } cases[] = {
        {"extent query", "H5Sget_simple_extent_dims", LLONG_MIN, "", true, false, false, false, false, 0, -1},
        {"native type", "H5Tget_native_type", LLONG_MIN, "", true, true, true, false, false, 0, -1},
        {"class", "H5Tget_class", LLONG_MIN, "", true, true, true, true, false, 1, -1},
        {"size zero", "H5Tget_size", LLONG_MIN, "", true, true, true, true, false, 1, -1},
        {"size beyond int", "H5Tget_size", 3000000000ll,
         std::string(tag) + ": element size of (the dataset itself) is 3000000000 bytes, beyond the int range of this interface\n",
         true, true, true, true, false, 1, -1},
        {"class outside HDF5's", "H5Tget_class", 42, std::string(tag) + ": Unable to handle the class for attribute: (the dataset itself)\n",
         true, true, true, true, true, 1, -1},
        {"class below HDF5's", "H5Tget_class", -7, std::string(tag) + ": Unable to handle the class for attribute: (the dataset itself)\n",
         true, true, true, true, true, 1, -1},
        {"space release", "H5Sclose", LLONG_MIN, "", true, true, true, true, true, 1, DATASPACES},
        {"type release", "H5Tclose", LLONG_MIN, "", true, true, true, true, true, 1, DATATYPES},
    };
    for (const Case &c : cases) {
        IdCounts before = IdCounts::now();
        Described d;
        int rc;
        std::string out;
        {
            // LLONG_MIN selects the function's usual failure; other values are returned in place
            // of the real result.
            if (c.value == LLONG_MIN) fault::arm(c.function);
            else fault::arm_value(c.function, c.value);
            out = capture_stdout([&] { rc = describe(&ds, nullptr, d); });
            EXPECT_EQ(1, fault::injected()) << c.what;
            fault::disarm();
        }
        EXPECT_EQ(1, rc) << c.what;
        EXPECT_EQ(c.message, out) << c.what;
        // The rank is the return value of the extent query, so a failed query shows up as a rank
        // of -1; the other cases see the 2 dimensions of "grid".
        if (c.rank) EXPECT_EQ(c.function == std::string("H5Sget_simple_extent_dims") ? -1 : 2, d.rank) << c.what;
        else EXPECT_EQ(-99, d.rank) << c.what;
        if (c.function == std::string("H5Sget_simple_extent_dims")) EXPECT_EQ(-1, d.rank);
        EXPECT_EQ(c.dims ? 20 : -9, d.dims[0]) << c.what;
        if (c.native) EXPECT_NE(-99, d.native) << c.what;
        else EXPECT_EQ(-99, d.native) << c.what;
        if (c.type_class) EXPECT_NE(-99, d.type_class) << c.what;
        else EXPECT_EQ(-99, d.type_class) << c.what;
        EXPECT_EQ(c.size ? 4 : -99, d.size) << c.what;
        // The two additions can fall on the same type: when the release of the stored type is
        // refused, the count is two datatypes higher, one held by the caller and one HDF5 kept.
        IdCounts expected = before.plus(DATATYPES, c.native_left);
        if (c.leaked_type >= 0) expected = expected.plus(c.leaked_type, 1);
        EXPECT_EQ(expected, IdCounts::now()) << c.what;
        if (c.native_left) H5Tclose(d.native);
    }
}

// For an attribute the inquiry closes dataspace and datatype first and the attribute last, unlike
// zelk_rd_attr, which closes the attribute before the datatypes.
TEST_F(Attributes, InfoOnAttributesReleasesTheAttributeLast) {
    fault::start_trace();
    Described d;
    capture_stdout([&] { ASSERT_EQ(0, describe(&ds, "enum", d)); });
    Calls calls = fault::stop_trace();
    H5Tclose(d.native);
    // Needed before the iterator arithmetic below, which would step in front of the beginning of a
    // shorter list.
    ASSERT_GE(calls.size(), 3u);
    EXPECT_EQ((Calls{"H5Sclose", "H5Tclose", "H5Aclose"}), Calls(calls.end() - 3, calls.end()));
    EXPECT_EQ("H5Aopen_name", calls.front());
}

// The native type does not depend on the handle it was asked through: after that handle is closed
// it still answers with 4 bytes and can be closed normally.
TEST_F(Attributes, NativeTypeOutlivesTheHandle) {
    zelk_id other;
    ASSERT_EQ(0, zelk_set_ds(&file, "grid", &other));
    Described d;
    ASSERT_EQ(0, describe(&other, nullptr, d));
    ASSERT_EQ(0, zelk_close(&other));
    EXPECT_EQ(4u, H5Tget_size(d.native));
    EXPECT_GE(H5Tclose(d.native), 0);
}

// The return value is 0 for present and 1 for absent, the reverse of a truth value. The query must
// stay silent even when the attribute is missing, and must put back the application's own HDF5
// error handler, not the default one.
TEST_F(Attributes, AttrExistIsQuietOnEveryKindOfHandle) {
    int value = 1;
    for (zelk_id *where : {&file, &group, &ds}) ASSERT_EQ(0, zelk_wr_attr(where, "here", H5T_NATIVE_INT, 0, nullptr, &value));
    ErrorHandlerProbe probe;
    IdCounts before = IdCounts::now();
    for (zelk_id *where : {&file, &group, &ds}) {
        // Repeated so that a handler or identifier lost once per call would add up and show in the
        // checks after the loops.
        for (int round = 0; round < 50; ++round) {
            int present = -1, absent = -1;
            std::string err;
            std::string out = capture_stdout([&] {
                err = capture_stderr([&] {
                    present = zelk_attr_exist(where, "here");
                    absent = zelk_attr_exist(where, "not here");
                });
            });
            ASSERT_EQ(0, present);
            ASSERT_EQ(1, absent);
            ASSERT_EQ("", out);
            ASSERT_EQ("", err);
        }
    }
    EXPECT_EQ(0, probe.calls) << "HDF5 reported while printing was off";
    EXPECT_TRUE(probe.installed()) << "the application's handler and client data are back";
    // Checked before the fault below is armed, because a refused release leaves an attribute
    // identifier behind.
    EXPECT_EQ(before, IdCounts::now());
    // A release that fails does not change the answer.
    fault::Armed armed("H5Aclose");
    EXPECT_EQ(0, zelk_attr_exist(&ds, "here"));
}

}  // namespace
