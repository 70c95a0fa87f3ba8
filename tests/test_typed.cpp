// Typed transfers of the companion library: the caller's memory type and
// HDF5's conversion, on files that the real producers write: h5py
// structured, complex, bool, array and variable-length members in both byte
// orders, a PyTables table read by a subset of its columns, a netCDF-4 enum
// variable and its enum fill value.
#include <cstdio>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

#include "harness.h"
#include "zelkx.h"

using namespace harness;

namespace {

// The refusal tests build their expected text from this prefix and compare the captured output
// whole, so a library message that starts differently by even one character fails them.
constexpr const char *xtag = "zelkx/zelkx.cpp";

// The natural alignment leaves gaps: with an 8-byte aligned double the members sit at 0, 8 and 16
// in 24 bytes, while h5py packs the same fields into 14. A transfer therefore has to go member by
// member and cannot copy whole records.
struct Record {
    int32_t id;
    double x;
    char tag[2];
};

// The memory type of Record, by the names h5py gave the fields.
hid_t record_type() {
    // The caller owns the returned type and must close it, or the identifier counts the tests
    // compare at their end will differ.
    hid_t t = H5Tcreate(H5T_COMPOUND, sizeof(Record));
    H5Tinsert(t, "id", HOFFSET(Record, id), H5T_NATIVE_INT32);
    H5Tinsert(t, "x", HOFFSET(Record, x), H5T_NATIVE_DOUBLE);
    hid_t s2 = H5Tcopy(H5T_C_S1);
    H5Tset_size(s2, 2);
    // H5T_C_S1 is null-terminated by default, which would keep the second byte for the terminator
    // and turn "cd" into "c". Null padding lets both bytes hold text, as NumPy's S2 does.
    H5Tset_strpad(s2, H5T_STR_NULLPAD);
    H5Tinsert(t, "tag", HOFFSET(Record, tag), s2);
    // H5Tinsert takes its own copy of the member type, so this one can be closed while the
    // compound still describes the tag.
    H5Tclose(s2);
    return t;
}

// Builds a compound of two members of one type, laid end to end at offsets 0 and sizeof(T), so
// that an array of T can be the buffer: element k lies at 2k and 2k+1. The size of `member` must
// equal sizeof(T). `member` stays the caller's, and so does the returned type, which the caller
// closes.
template <typename T>
hid_t pair_type(const char *a, const char *b, hid_t member) {
    hid_t t = H5Tcreate(H5T_COMPOUND, 2 * sizeof(T));
    H5Tinsert(t, a, 0, member);
    H5Tinsert(t, b, sizeof(T), member);
    return t;
}

// Records whose padding is zero: the padding between members goes to the
// file as it is when the memory type is the stored one.
void zeroed_records(Record *r, std::initializer_list<Record> values) {
    // Nothing checks the size of `r`: it needs room for as many records as `values` lists.
    size_t i = 0;
    for (const Record &v : values) {
        // The bytes are cleared first and the members then assigned one by one, because assigning
        // a whole struct may copy the padding of `v`, whose contents are unspecified.
        memset(&r[i], 0, sizeof r[i]);
        r[i].id = v.id;
        r[i].x = v.x;
        memcpy(r[i].tag, v.tag, sizeof r[i].tag);
        ++i;
    }
}

// Gives each test a fresh file open through the library, and checks at the end that the test left
// no HDF5 identifier behind. A test may close the file early through close_and_check_with_h5py;
// the `kind` of the handle then tells TearDown that nothing is left to close.
class Typed : public ::testing::Test {
protected:
    // Declared before `path`, whose initialiser calls it; members are initialised in the order of
    // their declaration.
    TempDir dir;
    std::string path = dir.path("typed.h5");
    // Value-initialised so that `kind` has a defined value for TearDown to read even if SetUp
    // stops before the open fills the handle.
    zelk_id file{};
    IdCounts before;

    void SetUp() override {
        // h5py writes the file in a process of its own, which has finished before the file is
        // opened here. The two structured datasets hold equal values in opposite byte orders, so
        // one set of assertions serves both. The two sequences have different lengths, 3 and 1,
        // and grid is a plain integer dataset of 12 elements for the refusals to be tried on.
        ASSERT_EQ(0, run_python("import h5py, numpy as np\n"
                                "rec = [('id', '<i4'), ('x', '<f8'), ('tag', 'S2')]\n"
                                "s = np.array([(1, 2.5, b'ab'), (2, -1.0, b'cd'), (3, 7.25, b'ef')], dtype=rec)\n"
                                "with h5py.File('" + path + "', 'w') as f:\n"
                                "    f['structured'] = s\n"
                                "    f['structured_be'] = s.astype([('id', '>i4'), ('x', '>f8'), ('tag', 'S2')])\n"
                                "    f['complex64'] = np.array([1 + 2j, -3.5 + 0.25j], dtype='<c8')\n"
                                "    f['complex128_be'] = np.array([1 + 2j, -3.5 + 0.25j], dtype='>c16')\n"
                                "    f['bool'] = np.array([True, False, True])\n"
                                "    f['arrays'] = np.array([(1, [1, 2, 3]), (2, [4, 5, 6])], dtype=[('n', '<i2'), ('v', '>f4', (3,))])\n"
                                "    vl = h5py.vlen_dtype(np.dtype('int32'))\n"
                                "    d = f.create_dataset('sequences', (2,), dtype=[('n', '<i4'), ('seq', vl)])\n"
                                "    d[0] = (5, np.array([1, 2, 3], dtype='i4'))\n"
                                "    d[1] = (6, np.array([4], dtype='i4'))\n"
                                "    f['grid'] = np.arange(12, dtype='<i4').reshape(3, 4)\n"
                                "    f.attrs['point'] = np.array((1.5, 2.5), dtype=[('x', '<f8'), ('y', '<f8')])\n"
                                "    f.attrs['flag'] = np.bool_(True)\n"));
        // Counted before the open, so the file's own identifier is part of what TearDown expects
        // to be gone. Counting after it would make the comparison fail once the file is closed.
        before = IdCounts::now();
        // The second argument is 1 here and in the other tests that call a write through
        // zelk_openr, and 0 in those that just read.
        ASSERT_EQ(0, zelk_openr(path.c_str(), 1, &file));
    }
    void TearDown() override {
        // The close comes before the count: with the file still open the two counts could not
        // agree.
        if (file.kind == ZELK_KIND_FILE) EXPECT_EQ(0, zelk_close(&file));
        EXPECT_EQ(before, IdCounts::now());
    }
    // Closes the file, then runs `checks` in Python with h5py on it as `f`.
    void close_and_check_with_h5py(const std::string &checks) {
        // The file is closed first so that what the test wrote is on disk, and no open handle here
        // stands in the way, when another process opens it.
        EXPECT_EQ(0, zelk_close(&file));
        // Marks the handle as no longer a file, which keeps TearDown from closing it a second
        // time.
        file.kind = -1;
        EXPECT_EQ(0, run_python("import h5py\nf = h5py.File('" + path + "', 'r')\n" + checks));
    }
    // Opens `name`, runs `body` on it and closes it again.
    void with_dataset(const char *name, const std::function<void(zelk_id &)> &body) {
        zelk_id ds;
        // A failed ASSERT returns from the function it stands in, here this helper: `body` is then
        // skipped, but the calling test goes on. In the same way an ASSERT that fails inside
        // `body` ends just the lambda, and the dataset is still closed below.
        ASSERT_EQ(0, zelk_set_ds(&file, name, &ds)) << name;
        body(ds);
        EXPECT_EQ(0, zelk_close(&ds));
    }
};

// One memory type serves both byte orders: it describes the buffer in native form, and HDF5 works
// out the conversion from what each dataset stores. The write comes after the loop, since it
// replaces the values the loop expects in "structured".
TEST_F(Typed, CompoundsWholeBySlabAndByASubsetOfFields) {
    hid_t type = record_type();
    for (const char *name : {"structured", "structured_be"}) {
        with_dataset(name, [&](zelk_id &ds) {
            Record r[3] = {};
            // Null for both start and count selects the whole dataset, so the buffer must hold all
            // three records.
            ASSERT_EQ(0, zelkx_rd_as(&ds, type, nullptr, nullptr, r)) << name;
            EXPECT_EQ(3, r[2].id);
            EXPECT_EQ(7.25, r[2].x);
            EXPECT_EQ(0, memcmp(r[1].tag, "cd", 2));
            // A slab of the last two records.
            Record two[2] = {};
            // The start counts from zero: start 1 with count 2 takes the records with ids 2 and 3,
            // and they land at the front of the buffer, so two[0].id is 2.
            int64_t start[1] = {1}, count[1] = {2};
            ASSERT_EQ(0, zelkx_rd_as(&ds, type, start, count, two));
            EXPECT_EQ(2, two[0].id);
            EXPECT_EQ(-1.0, two[0].x);
            // One field by name: HDF5 converts the members the memory type names.
            hid_t x_only = H5Tcreate(H5T_COMPOUND, sizeof(double));
            H5Tinsert(x_only, "x", 0, H5T_NATIVE_DOUBLE);
            double xs[3] = {0};
            ASSERT_EQ(0, zelkx_rd_as(&ds, x_only, nullptr, nullptr, xs));
            EXPECT_EQ(2.5, xs[0]);
            EXPECT_EQ(7.25, xs[2]);
            H5Tclose(x_only);
        });
    }
    // Written back through the memory type, and read by h5py.
    with_dataset("structured", [&](zelk_id &ds) {
        // Left uninitialised on purpose of the next call, which sets the bytes of each record,
        // padding included. The two-character tags are given as single characters because a
        // literal such as "xy" would need a third byte for its terminator.
        Record r[3];
        zeroed_records(r, {{10, 0.5, {'x', 'y'}}, {20, 1.5, {'z', 'w'}}, {30, 2.5, {'q', 'r'}}});
        ASSERT_EQ(0, zelkx_wr_as(&ds, type, nullptr, nullptr, r));
    });
    H5Tclose(type);
    // h5py reads the result independently of the library, so an error made alike in the library's
    // write and read could not hide here.
    close_and_check_with_h5py("s = f['structured'][...]\n"
                              "assert list(s['id']) == [10, 20, 30] and list(s['x']) == [0.5, 1.5, 2.5], s\n"
                              "assert list(s['tag']) == [b'xy', b'zw', b'qr'], s\n");
}

TEST_F(Typed, ComplexBoolArrayAndVariableLengthMembers) {
    with_dataset("complex64", [&](zelk_id &ds) {
        // h5py stores a complex number as a compound with members r and i, and HDF5 matches
        // compound members by name, so the memory type has to use exactly these names.
        hid_t t = pair_type<float>("r", "i", H5T_NATIVE_FLOAT);
        float z[4] = {0};
        ASSERT_EQ(0, zelkx_rd_as(&ds, t, nullptr, nullptr, z));
        EXPECT_EQ(1.0f, z[0]);
        EXPECT_EQ(2.0f, z[1]);
        // The buffer interleaves the parts: the second number, -3.5 + 0.25j, fills z[2] and z[3].
        EXPECT_EQ(-3.5f, z[2]);
        EXPECT_EQ(0.25f, z[3]);
        H5Tclose(t);
    });
    with_dataset("complex128_be", [&](zelk_id &ds) {
        // The memory type is native although the file is big-endian; a missed byte swap would give
        // quite different doubles in place of -3.5 and 0.25.
        hid_t t = pair_type<double>("r", "i", H5T_NATIVE_DOUBLE);
        double z[4] = {0};
        ASSERT_EQ(0, zelkx_rd_as(&ds, t, nullptr, nullptr, z));
        EXPECT_EQ(-3.5, z[2]);
        EXPECT_EQ(0.25, z[3]);
        H5Tclose(t);
    });
    with_dataset("bool", [&](zelk_id &ds) {
        // h5py's bool is an enum of int8: read as its integer base.
        int8_t flags[3] = {-1, -1, -1};
        ASSERT_EQ(0, zelkx_rd_as(&ds, H5T_NATIVE_INT8, nullptr, nullptr, flags));
        EXPECT_EQ(1, flags[0]);
        EXPECT_EQ(0, flags[1]);
        EXPECT_EQ(1, flags[2]);
        // The same enum read into a wider integer: the value has to be converted to four bytes,
        // where copying single bytes would leave -1 partly in place.
        int wide[3] = {-1, -1, -1};
        ASSERT_EQ(0, zelkx_rd_as(&ds, H5T_NATIVE_INT, nullptr, nullptr, wide));
        EXPECT_EQ(1, wide[2]);
    });
    with_dataset("arrays", [&](zelk_id &ds) {
        // In memory `v` starts at offset 4 because of the float's alignment, while the file packs
        // it right behind the 2-byte `n`. HOFFSET supplies the memory side, so the struct can
        // change without the offsets being edited.
        struct Row {
            int16_t n;
            float v[3];
        } rows[2] = {};
        hsize_t three = 3;
        // An array member is one member with an array type, not three float members. Its extent of
        // 3 must match the file's, since HDF5 does not convert between arrays of different shapes.
        hid_t v = H5Tarray_create2(H5T_NATIVE_FLOAT, 1, &three);
        hid_t t = H5Tcreate(H5T_COMPOUND, sizeof(Row));
        H5Tinsert(t, "n", HOFFSET(Row, n), H5T_NATIVE_INT16);
        H5Tinsert(t, "v", HOFFSET(Row, v), v);
        ASSERT_EQ(0, zelkx_rd_as(&ds, t, nullptr, nullptr, rows));
        EXPECT_EQ(2, rows[1].n);
        EXPECT_EQ(6.0f, rows[1].v[2]);
        H5Tclose(t);
        H5Tclose(v);
    });
    with_dataset("sequences", [&](zelk_id &ds) {
        // A variable-length member is held as an hvl_t, a length and a pointer. The row keeps a
        // fixed size while the elements lie in memory that the read allocates: rows[0].seq ends up
        // with len 3 and a pointer to 1, 2, 3.
        struct Row {
            int32_t n;
            hvl_t seq;
        } rows[2] = {};
        // Describes the elements as they are wanted in memory, so `p` can be read as an array of
        // int32_t.
        hid_t vl = H5Tvlen_create(H5T_NATIVE_INT32);
        hid_t t = H5Tcreate(H5T_COMPOUND, sizeof(Row));
        H5Tinsert(t, "n", HOFFSET(Row, n), H5T_NATIVE_INT32);
        H5Tinsert(t, "seq", HOFFSET(Row, seq), vl);
        ASSERT_EQ(0, zelkx_rd_as(&ds, t, nullptr, nullptr, rows));
        EXPECT_EQ(6, rows[1].n);
        // An ASSERT rather than an EXPECT, because the next line reads the third element and a
        // shorter sequence would put that outside the allocation.
        ASSERT_EQ(3u, rows[0].seq.len);
        EXPECT_EQ(3, static_cast<int32_t *>(rows[0].seq.p)[2]);
        ASSERT_EQ(1u, rows[1].seq.len);
        EXPECT_EQ(4, static_cast<int32_t *>(rows[1].seq.p)[0]);
        // What the read allocated goes back through the same memory type
        // (the sanitizer build's leak check sees it go).
        ASSERT_EQ(0, zelkx_reclaim(&ds, t, nullptr, rows));
        H5Tclose(t);
        H5Tclose(vl);
    });
}

// Attributes are transferred whole, so these calls take no start or count. The reads come before
// the writes because "point" is overwritten along the way, and the h5py check at the end sees the
// new values in both the old and the created attribute.
TEST_F(Typed, AttributesReadAndWrittenWhole) {
    hid_t point = pair_type<double>("x", "y", H5T_NATIVE_DOUBLE);
    double xy[2] = {0};
    // The file handle serves as the object that carries the attributes: h5py's f.attrs belong to
    // the root group.
    ASSERT_EQ(0, zelkx_rd_attr_as(&file, "point", point, xy));
    EXPECT_EQ(1.5, xy[0]);
    EXPECT_EQ(2.5, xy[1]);
    int8_t flag = -1;
    ASSERT_EQ(0, zelkx_rd_attr_as(&file, "flag", H5T_NATIVE_INT8, &flag));
    EXPECT_EQ(1, flag);
    double moved[2] = {-4, 8};
    // Replaces the value of an attribute that exists; for a name that is not there the same call
    // is refused, as RefusalsNameTheObject shows.
    ASSERT_EQ(0, zelkx_wr_attr_as(&file, "point", point, moved));
    // zelkx_wr_attr creates attributes of the caller's compound type.
    ASSERT_EQ(0, zelkx_wr_attr(&file, "origin", point, 0, nullptr, moved));
    H5Tclose(point);
    close_and_check_with_h5py("p = f.attrs['point']\nassert (p['x'], p['y']) == (-4, 8), p\n"
                              "o = f.attrs['origin']\nassert (o['x'], o['y']) == (-4, 8), o\n");
}

// A compound dataset is created by zelkx_mk_ds with the compound as its
// type, and attributes of compound, enum and array types by zelkx_wr_attr.
TEST_F(Typed, CompoundDatasetsAndAttributesOfAnyTypeAreCreated) {
    // The same type first defines the dataset and then describes the buffer of the write, so the
    // names h5py finds in the file are those given in record_type.
    hid_t type = record_type();
    int64_t three[1] = {3};
    zelk_id ds;
    ASSERT_EQ(0, zelkx_mk_ds(&file, "made", type, 1, three, nullptr, nullptr, &ds));
    Record r[3];
    // The padding is zeroed because, with the creating type used again as the memory type, the
    // gaps of Record may reach the file.
    zeroed_records(r, {{1, 0.5, {'a', 'b'}}, {2, 1.5, {'c', 'd'}}, {3, 2.5, {'e', 'f'}}});
    ASSERT_EQ(0, zelkx_wr_as(&ds, type, nullptr, nullptr, r));
    hid_t colour = H5Tenum_create(H5T_NATIVE_INT);
    // H5Tenum_insert takes the value by address and reads it as the enum's base type, so these
    // have to be int to go with H5T_NATIVE_INT.
    int red = 1, green = 2;
    H5Tenum_insert(colour, "RED", &red);
    H5Tenum_insert(colour, "GREEN", &green);
    // The data of an enum attribute is the member's number: the address of `green` hands over 2,
    // which h5py reads back as 2 along with the names.
    ASSERT_EQ(0, zelkx_wr_attr(&ds, "colour", colour, 0, nullptr, &green));
    hsize_t two = 2;
    // The two doubles are a single element of an array type, so the attribute is again created
    // with rank 0; the extent of 2 belongs to the type and not to the dataspace.
    hid_t pair = H5Tarray_create2(H5T_NATIVE_DOUBLE, 1, &two);
    double xy[2] = {4, 5};
    ASSERT_EQ(0, zelkx_wr_attr(&ds, "xy", pair, 0, nullptr, xy));
    EXPECT_EQ(0, zelk_close(&ds));
    // The dataset and its attributes keep their own stored form of these types, so the handles can
    // go before the file is checked.
    H5Tclose(pair);
    H5Tclose(colour);
    H5Tclose(type);
    close_and_check_with_h5py("d = f['made']\n"
                              "assert list(d['id']) == [1, 2, 3] and list(d['x']) == [0.5, 1.5, 2.5], d[...]\n"
                              "assert h5py.check_enum_dtype(d.attrs.get_id('colour').dtype) == {'RED': 1, 'GREEN': 2}\n"
                              "assert d.attrs['colour'] == 2 and list(d.attrs['xy']) == [4, 5], dict(d.attrs)\n");
}

// Refusals name the object and what did not fit, in one line; nothing is
// left open and the caller's buffer is not written.
TEST_F(Typed, RefusalsNameTheObject) {
    // The lambdas in the table capture this type and the group by reference, so both must stay
    // open until the loop has run the last case.
    hid_t type = record_type();
    zelk_id group;
    ASSERT_EQ(0, zelk_set_grp(&file, "/", &group));
    // Each case is one call that has to fail and the exact text it prints. `call` gets the open
    // /grid dataset; the cases about the group or an attribute ignore it and use a captured handle
    // instead.
    struct Case {
        const char *what;
        std::function<int(zelk_id &)> call;
        std::string printed;
    } cases[] = {
        {"not a datatype", [](zelk_id &ds) { int v[12]; return zelkx_rd_as(&ds, H5I_INVALID_HID, nullptr, nullptr, v); },
         std::string(xtag) + ": zelkx_rd_as: the memory type is not a datatype\n"},
        {"no conversion", [&](zelk_id &ds) { Record r[12]; return zelkx_rd_as(&ds, type, nullptr, nullptr, r); },
         std::string(xtag) + ": zelkx_rd_as: the dataset /grid (integer) cannot be converted to the memory type (compound)\n"},
        {"write without conversion", [&](zelk_id &ds) { Record r[12] = {}; return zelkx_wr_as(&ds, type, nullptr, nullptr, r); },
         std::string(xtag) + ": zelkx_wr_as: the memory type (compound) cannot be converted to the dataset /grid (integer)\n"},
        {"start without count", [](zelk_id &ds) { int v[12]; int64_t s[2] = {0, 0}; return zelkx_rd_as(&ds, H5T_NATIVE_INT, s, nullptr, v); },
         std::string(xtag) + ": zelkx_rd_as: give both start and count, or neither\n"},
        {"a group", [&](zelk_id &) { int v[12]; return zelkx_rd_as(&group, H5T_NATIVE_INT, nullptr, nullptr, v); },
         std::string(xtag) + ": zelkx_rd_as: a dataset handle is needed\n"},
        {"attribute conversion", [&](zelk_id &) { Record r; return zelkx_rd_attr_as(&file, "point", H5T_NATIVE_INT, &r); },
         std::string(xtag) + ": zelkx_rd_attr_as: the attribute point (compound) cannot be converted to the memory type (integer)\n"},
        {"no such attribute", [&](zelk_id &) { int v = 0; return zelkx_wr_attr_as(&file, "absent", H5T_NATIVE_INT, &v); },
         std::string(xtag) + ": zelkx_wr_attr_as: no attribute absent\n"},
    };
    for (const Case &c : cases) {
        with_dataset("grid", [&](zelk_id &ds) {
            // Counted with the dataset already open, so the comparison covers just the refused
            // call and shows that its error path closed what it had opened.
            IdCounts ids = IdCounts::now();
            int rc = 0;
            // capture_stdout returns the printed text, so the return code has to leave the lambda
            // through `rc`, which starts at 0 and so cannot pass for the expected 1.
            std::string out = capture_stdout([&] { rc = c.call(ds); });
            EXPECT_EQ(1, rc) << c.what;
            EXPECT_EQ(c.printed, out) << c.what;
            EXPECT_EQ(ids, IdCounts::now()) << c.what;
        });
    }
    EXPECT_EQ(0, zelk_close(&group));
    H5Tclose(type);
    IdCounts ids = IdCounts::now();
    // Starts at 0, which is not negative, so the check below holds just when the call itself
    // returned a failure.
    hid_t made = 0;
    std::string out = capture_stdout([&] { made = zelkx_complex_type(3); });
    EXPECT_LT(made, 0);
    EXPECT_EQ(std::string(xtag) + ": zelkx_complex_type: the parts are 4 or 8 bytes, not 3\n", out);
    EXPECT_EQ(ids, IdCounts::now());
}

// A PyTables table, read by two of its columns.
TEST(TypedPeers, PyTablesColumnsAndANetcdfEnum) {
    TempDir dir;
    std::string table = dir.path("table.h5"), enums = dir.path("enum.nc"), cdl = dir.path("enum.cdl");
    // The five rows follow simple formulas, id 100 + i and energy i * 0.5, which the loop after
    // the read repeats. The string column is there to be left out of the memory type.
    ASSERT_EQ(0, run_python("import tables\n"
                            "class Particle(tables.IsDescription):\n"
                            "    name = tables.StringCol(8)\n"
                            "    id = tables.Int32Col()\n"
                            "    energy = tables.Float64Col()\n"
                            "with tables.open_file('" + table + "', 'w') as h:\n"
                            "    t = h.create_table('/', 'particles', Particle)\n"
                            "    for i in range(5):\n"
                            "        r = t.row\n"
                            "        r['name'] = 'p%d' % i\n"
                            "        r['id'] = 100 + i\n"
                            "        r['energy'] = i * 0.5\n"
                            "        r.append()\n"
                            "    t.flush()\n"));
    IdCounts before = IdCounts::now();
    zelk_id file, ds;
    ASSERT_EQ(0, zelk_openr(table.c_str(), 0, &file));
    ASSERT_EQ(0, zelk_set_ds(&file, "particles", &ds));
    // Has neither the order nor the number of the table's columns. Members are matched by name, so
    // each value lands at the offset given with its name: energy at 0, id at 8.
    struct Pick {
        double energy;
        int32_t id;
    } picks[5] = {};
    hid_t t = H5Tcreate(H5T_COMPOUND, sizeof(Pick));
    H5Tinsert(t, "energy", HOFFSET(Pick, energy), H5T_NATIVE_DOUBLE);
    H5Tinsert(t, "id", HOFFSET(Pick, id), H5T_NATIVE_INT32);
    ASSERT_EQ(0, zelkx_rd_as(&ds, t, nullptr, nullptr, picks));
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(100 + i, picks[i].id);
        // Exact comparison is sound here because multiples of 0.5 have an exact binary form.
        EXPECT_EQ(i * 0.5, picks[i].energy);
    }
    H5Tclose(t);
    EXPECT_EQ(0, zelk_close(&ds));
    EXPECT_EQ(0, zelk_close(&file));

    FILE *f = fopen(cdl.c_str(), "w");
    ASSERT_NE(nullptr, f);
    // In CDL an underscore among the data stands for the fill value, so the third element is
    // stored as Missing, 127. The enum is based on a byte, which is why the later reads of the
    // base use signed char.
    fputs("netcdf e {\ntypes:\n  byte enum cloud_t {Clear = 0, Cumulonimbus = 1, Stratus = 2, Missing = 127} ;\n"
          "dimensions:\n  t = 4 ;\nvariables:\n  cloud_t cloud(t) ;\n    cloud_t cloud:_FillValue = Missing ;\n"
          "data:\n  cloud = Clear, Stratus, _, Cumulonimbus ;\n}\n",
          f);
    // Closed before ncgen runs, so that the buffered text has reached the file it will read.
    fclose(f);
    std::string ncgen = "ncgen -k nc4 -o " + enums + " " + cdl + " 2>&1";
    // ASSERT, since without the generated file the rest of the test has nothing to open; the
    // message is the command line, ready to be run by hand.
    ASSERT_EQ(0, system(ncgen.c_str())) << ncgen;
    ASSERT_EQ(0, zelk_openr(enums.c_str(), 0, &file));
    ASSERT_EQ(0, zelk_set_ds(&file, "cloud", &ds));
    // As an enum of the caller's own (members matched by name, other values).
    hid_t mine = H5Tenum_create(H5T_NATIVE_INT);
    // The names are given in another order than in the file and numbered from 10: Missing 10,
    // Clear 11, Stratus 12, Cumulonimbus 13. None of these equals a value in the file, so a read
    // that copied numbers without looking up names would be noticed. H5Tenum_insert copies the
    // number, so one variable can serve for them all.
    int value = 10;
    for (const char *name : {"Missing", "Clear", "Stratus", "Cumulonimbus"}) {
        H5Tenum_insert(mine, name, &value);
        ++value;
    }
    int as_mine[4] = {0};
    ASSERT_EQ(0, zelkx_rd_as(&ds, mine, nullptr, nullptr, as_mine));
    EXPECT_EQ(11, as_mine[0]);  // Clear
    EXPECT_EQ(12, as_mine[1]);  // Stratus
    EXPECT_EQ(10, as_mine[2]);  // the fill value, Missing
    EXPECT_EQ(13, as_mine[3]);  // Cumulonimbus
    // As its integer base, and the enum fill value too.
    signed char base[4] = {0};
    // Through an integer type the stored numbers arrive as they are: Stratus is 2 and the fill
    // value 127, where the enum above gave 12 and 10.
    ASSERT_EQ(0, zelkx_rd_as(&ds, H5T_NATIVE_SCHAR, nullptr, nullptr, base));
    EXPECT_EQ(2, base[1]);
    EXPECT_EQ(127, base[2]);
    signed char fill = 0;
    ASSERT_EQ(0, zelkx_rd_attr_as(&ds, "_FillValue", H5T_NATIVE_SCHAR, &fill));
    EXPECT_EQ(127, fill);
    H5Tclose(mine);
    EXPECT_EQ(0, zelk_close(&ds));
    EXPECT_EQ(0, zelk_close(&file));
    EXPECT_EQ(before, IdCounts::now());
}

}  // namespace

// What HDF5 would convert silently wrong, or not at all while reporting
// success, is converted exactly or refused with a line that says why.
// One column of a PyTables table at a time, as Fortran reads tables: a
// number converted, an array column as its values, a string column, a
// nested column by its path, a slab of rows; a buffer of the wrong size
// and a column the table lacks are refused before any byte moves.
TEST(TypedPeers, TableColumnsOneAtATime) {
    TempDir dir;
    std::string table = dir.path("table.h5");
    // The explicit positions fix the order of the columns. The nested description makes `pos` a
    // compound inside the compound, whose field is addressed as pos/x.
    ASSERT_EQ(0, run_python("import tables\n"
                            "class Pos(tables.IsDescription):\n"
                            "    x = tables.Float32Col(pos=0)\n"
                            "class Reading(tables.IsDescription):\n"
                            "    station = tables.StringCol(6, pos=0)\n"
                            "    value = tables.Float64Col(pos=1)\n"
                            "    flags = tables.Int16Col(shape=(2,), pos=2)\n"
                            "    pos = Pos()\n"
                            "with tables.open_file('" + table + "', 'w') as h:\n"
                            "    t = h.create_table('/', 'readings', Reading)\n"
                            "    for i in range(4):\n"
                            "        r = t.row\n"
                            "        r['station'] = 'st%d' % i\n"
                            "        r['value'] = i * 1.5\n"
                            "        r['flags'] = [i, -i]\n"
                            "        r['pos/x'] = i + 0.25\n"
                            "        r.append()\n"
                            "    t.flush()\n"));
    IdCounts before = IdCounts::now();
    zelk_id file, ds;
    ASSERT_EQ(0, zelk_openr(table.c_str(), 0, &file));
    ASSERT_EQ(0, zelk_set_ds(&file, "readings", &ds));
    float values[4] = {};
    // The number after start and count is the room in the buffer, counted in values of the memory
    // type. Four rows of one value need 4, and the last is 3 * 1.5 = 4.5, narrowed from double to
    // float without loss.
    ASSERT_EQ(0, zelkx_rd_member(&ds, "value", H5T_NATIVE_FLOAT, nullptr, nullptr, 4, values));
    EXPECT_EQ(4.5f, values[3]);
    int32_t flags[8] = {};
    // Each row holds two values, so four rows need room for 8. They arrive row after row, (0, 0),
    // (1, -1), (2, -2), (3, -3), with no gap for the other columns.
    ASSERT_EQ(0, zelkx_rd_member(&ds, "flags", H5T_NATIVE_INT32, nullptr, nullptr, 8, flags));
    EXPECT_EQ((std::vector<int32_t>{0, 0, 1, -1, 2, -2, 3, -3}), std::vector<int32_t>(flags, flags + 8));
    hid_t six = H5Tcopy(H5T_C_S1);
    // The size matches the column's 6 bytes and the rows of `stations`. With the default null
    // termination up to five characters remain for text; "st2" takes three, so the terminator lies
    // inside the row and the row can be read as a C string.
    H5Tset_size(six, 6);
    char stations[4][6] = {};
    ASSERT_EQ(0, zelkx_rd_member(&ds, "station", six, nullptr, nullptr, 4, stations));
    EXPECT_EQ("st2", std::string(stations[2]));
    double x[2] = {};
    // The slab selects rows of the table, not values: rows 2 and 3 give 2.25 and 3.25, so room for
    // two values is enough.
    int64_t start[1] = {2}, count[1] = {2};
    ASSERT_EQ(0, zelkx_rd_member(&ds, "pos/x", H5T_NATIVE_DOUBLE, start, count, 2, x));
    EXPECT_EQ(2.25, x[0]);
    EXPECT_EQ(3.25, x[1]);
    // The comparison and the check of the return code are one statement: the lambda runs the call
    // and tests its result while the printed line is captured. Room for 4 values is too little, as
    // 4 rows of 2 values make 8.
    EXPECT_EQ(std::string(xtag) + ": zelkx_rd_member: the buffer holds 4 values; the member flags of 4 elements has 8\n",
              capture_stdout([&] { EXPECT_EQ(1, zelkx_rd_member(&ds, "flags", H5T_NATIVE_INT32, nullptr, nullptr, 4, flags)); }));
    EXPECT_EQ(std::string(xtag) + ": zelkx_rd_member: the memory type's member nope is not in the dataset /readings\n",
              capture_stdout([&] { EXPECT_EQ(1, zelkx_rd_member(&ds, "nope", H5T_NATIVE_INT32, nullptr, nullptr, 4, flags)); }));
    // The first part of this path exists and the second does not; the message gives the whole
    // path, so the reader can tell which column was asked for.
    EXPECT_EQ(std::string(xtag) + ": zelkx_rd_member: the memory type's member pos/y is not in the dataset /readings\n",
              capture_stdout([&] { EXPECT_EQ(1, zelkx_rd_member(&ds, "pos/y", H5T_NATIVE_INT32, nullptr, nullptr, 4, flags)); }));
    EXPECT_EQ(std::string(xtag) + ": zelkx_rd_member: the member station of the dataset /readings (string) cannot be "
                  "converted to the memory type's (floating-point)\n",
              capture_stdout([&] { EXPECT_EQ(1, zelkx_rd_member(&ds, "station", H5T_NATIVE_DOUBLE, nullptr, nullptr, 4, x)); }));
    H5Tclose(six);
    EXPECT_EQ(0, zelk_close(&ds));
    EXPECT_EQ(0, zelk_close(&file));
    EXPECT_EQ(before, IdCounts::now());
}

// Integers written into an enum (h5py's bool among them) become the
// member of that value; a value that is no member is refused before any
// byte moves, from integers and from an enum memory type alike, whatever
// the enum's size (300 members) or the integer's (uint64 beyond int64).
TEST(TypedPeers, IntegersIntoEnumsAreMembersOrRefused) {
    TempDir dir;
    std::string path = dir.path("enums.h5");
    // Three enums of different shape: h5py's two-member bool on int8, one with 300 members on a
    // big-endian 16-bit base, which an 8-bit number could not index, and an attribute whose
    // members 0 and 5 leave a gap between them.
    ASSERT_EQ(0, run_python("import h5py, numpy as np\n"
                            "with h5py.File('" + path + "', 'w') as f:\n"
                            "    f['flags'] = np.array([True, False, True])\n"
                            "    big = h5py.enum_dtype({'v%d' % i: i for i in range(300)}, basetype='>u2')\n"
                            "    f.create_dataset('codes', (2,), dtype=big)\n"
                            "    f['flags'].attrs.create('mode', 0, dtype=h5py.enum_dtype({'a': 0, 'b': 5}, basetype='i4'))\n"));
    IdCounts before = IdCounts::now();
    zelk_id file, flags, codes;
    ASSERT_EQ(0, zelk_openr(path.c_str(), 1, &file));
    ASSERT_EQ(0, zelk_set_ds(&file, "flags", &flags));
    ASSERT_EQ(0, zelk_set_ds(&file, "codes", &codes));
    int8_t bits[3] = {0, 1, 1};
    EXPECT_EQ(0, zelkx_wr_as(&flags, H5T_NATIVE_INT8, nullptr, nullptr, bits));
    // The first value is a valid member and the second is not. Had the write begun before the
    // check, element 0 would have turned from False to True; the h5py check at the end still finds
    // [False, True, True], as `bits` wrote it.
    int32_t wide[3] = {1, 2, 0};
    EXPECT_EQ(std::string(xtag) + ": zelkx_wr_as: value 2 (element 1) is no member of the enum of the dataset /flags\n",
              capture_stdout([&] { EXPECT_EQ(1, zelkx_wr_as(&flags, H5T_NATIVE_INT32, nullptr, nullptr, wide)); }));
    // An enum memory type's own non-members: HDF5 would copy them as they are.
    hid_t boolean = zelkx_bool_type();
    int8_t stray[1] = {2};
    // Selects the last element of the dataset alone. The message still says element 0, because it
    // counts positions in the caller's buffer and not in the dataset.
    int64_t start[1] = {2}, one[1] = {1};
    EXPECT_EQ(std::string(xtag) + ": zelkx_wr_as: value 2 (element 0) is no member of the enum of the dataset /flags\n",
              capture_stdout([&] { EXPECT_EQ(1, zelkx_wr_as(&flags, boolean, start, one, stray)); }));
    // 299 is the highest member and needs more than one byte, so it tests both the full member
    // list and the byte order of the stored base.
    uint64_t codes_in[2] = {299, 7};
    EXPECT_EQ(0, zelkx_wr_as(&codes, H5T_NATIVE_UINT64, nullptr, nullptr, codes_in));
    // As a signed 64-bit number UINT64_MAX would be -1. The message has to show
    // 18446744073709551615, which means the value stayed unsigned through both the check and the
    // printing.
    uint64_t huge[2] = {7, UINT64_MAX};
    EXPECT_EQ(std::string(xtag) + ": zelkx_wr_as: value 18446744073709551615 (element 1) is no member of the enum of "
                  "the dataset /codes\n",
              capture_stdout([&] { EXPECT_EQ(1, zelkx_wr_as(&codes, H5T_NATIVE_UINT64, nullptr, nullptr, huge)); }));
    // 5 is the member b and is accepted. 4 lies between the members 0 and 5, so a mere range check
    // would let it through; h5py still finds 5 afterwards.
    int16_t five = 5, four = 4;
    EXPECT_EQ(0, zelkx_wr_attr_as(&flags, "mode", H5T_NATIVE_INT16, &five));
    EXPECT_EQ(std::string(xtag) + ": zelkx_wr_attr_as: value 4 (element 0) is no member of the enum of the attribute mode\n",
              capture_stdout([&] { EXPECT_EQ(1, zelkx_wr_attr_as(&flags, "mode", H5T_NATIVE_INT16, &four)); }));
    H5Tclose(boolean);
    // The datasets are closed before the file that holds them.
    for (zelk_id *h : {&codes, &flags, &file}) EXPECT_EQ(0, zelk_close(h));
    EXPECT_EQ(before, IdCounts::now());
    EXPECT_EQ(0, run_python("import h5py\nf = h5py.File('" + path + "', 'r')\n"
                            "assert list(f['flags'][...]) == [False, True, True], f['flags'][...]\n"
                            "assert list(f['codes'][...]) == [299, 7], f['codes'][...]\n"
                            "assert f['flags'].attrs['mode'] == 5\n"));
}

TEST(TypedPeers, ConversionsAreExactOrRefused) {
    TempDir dir;
    std::string path = dir.path("exact.h5");
    // The data is chosen so that each conversion below has something to lose: an enum with a
    // negative member, names that differ from the wanted ones by case or spelling, a string where
    // an integer is asked for, and h5py.Empty, which makes a dataset and an attribute with a null
    // dataspace.
    ASSERT_EQ(0, run_python("import h5py, numpy as np\n"
                            "with h5py.File('" + path + "', 'w') as f:\n"
                            "    e = h5py.enum_dtype({'RED': 0, 'GREEN': 1, 'BLUE': -1, 'BLACK': 127}, basetype='i1')\n"
                            "    f.create_dataset('colors', data=np.array([-1, 1, 0, 127, 1, -1], dtype='i1'), dtype=e)\n"
                            "    f['particles'] = np.array([(1, 0.5), (2, 1.5)], dtype=[('id', '<i4'), ('energy', '<f8')])\n"
                            "    f['complex'] = np.array([1 + 2j, 3 - 4j], dtype='<c8')\n"
                            "    f['tagged'] = np.array([(1, b'ab')], dtype=[('id', '<i4'), ('tag', 'S2')])\n"
                            "    f['empty'] = h5py.Empty('f4')\n"
                            "    f.attrs['nothing'] = h5py.Empty('f8')\n"
                            "    f['scalar'] = np.float32(2.5)\n"));
    IdCounts before = IdCounts::now();
    zelk_id file;
    ASSERT_EQ(0, zelk_openr(path.c_str(), 1, &file));
    // Makes an int-based enum from pairs of name and value. The address of each int is passed
    // because HDF5 reads the value through the base type; the caller closes the result.
    auto enum_of = [](std::initializer_list<std::pair<const char *, int>> members) {
        hid_t t = H5Tenum_create(H5T_NATIVE_INT);
        for (const auto &m : members) H5Tenum_insert(t, m.first, &m.second);
        return t;
    };
    // One name more than the file has: every value by its name.
    // CYAN sorts between two of the file's names, WHITE after them all.
    hid_t wider = enum_of({{"RED", 10}, {"GREEN", 20}, {"BLUE", 30}, {"BLACK", 40}, {"CYAN", 50}, {"WHITE", 99}});
    // Lacks BLACK, which the data uses as 127, so there is no value this enum could give for that
    // element.
    hid_t narrower = enum_of({{"RED", 10}, {"GREEN", 20}, {"BLUE", 30}});
    struct Pair {
        float a, b;
    };
    struct Energy {
        double energy;
    };
    // Differs from the file's "energy" just by its capital. HDF5 compares member names exactly,
    // and a plain H5Dread leaves a member it finds no match for as it was in the buffer while
    // reporting success.
    hid_t capital = H5Tcreate(H5T_COMPOUND, sizeof(Energy));
    H5Tinsert(capital, "Energy", 0, H5T_NATIVE_DOUBLE);
    // Has the layout of the stored complex numbers but other names, re and im for h5py's r and i;
    // equal size and position do not make the members correspond.
    hid_t re_im = H5Tcreate(H5T_COMPOUND, sizeof(Pair));
    H5Tinsert(re_im, "re", 0, H5T_NATIVE_FLOAT);
    H5Tinsert(re_im, "im", sizeof(float), H5T_NATIVE_FLOAT);
    struct IdTag {
        int32_t id, tag;
    };
    // Here both names exist and `id` converts; just `tag`, a string in the file, has no way into
    // an integer. The refusal has to come from looking at each member, since both types are
    // compounds.
    hid_t tag_as_int = H5Tcreate(H5T_COMPOUND, sizeof(IdTag));
    H5Tinsert(tag_as_int, "id", 0, H5T_NATIVE_INT32);
    H5Tinsert(tag_as_int, "tag", sizeof(int32_t), H5T_NATIVE_INT32);
    {
        zelk_id ds;
        ASSERT_EQ(0, zelk_set_ds(&file, "colors", &ds));
        int values[6] = {0};
        ASSERT_EQ(0, zelkx_rd_as(&ds, wider, nullptr, nullptr, values));
        // Traced by name: -1 is BLUE and becomes 30, 1 GREEN 20, 0 RED 10, 127 BLACK 40. CYAN and
        // WHITE have no counterpart in the file and must not shift the others.
        EXPECT_EQ((std::vector<int>{30, 20, 10, 40, 20, 30}), std::vector<int>(values, values + 6));
        EXPECT_EQ(0, zelk_close(&ds));
    }
    // Like the table of refusals above, but each case names the dataset to open. The attribute
    // case reads from the file handle and leaves the opened dataset unused. The lambdas hold the
    // memory types by reference, so these are closed after the loop.
    struct Case {
        const char *what, *dataset;
        std::function<int(zelk_id &)> call;
        std::string printed;
    } cases[] = {
        {"an enum without one of the file's names", "colors",
         [&](zelk_id &ds) { int v[6]; return zelkx_rd_as(&ds, narrower, nullptr, nullptr, v); },
         std::string(xtag) + ": zelkx_rd_as: the dataset /colors (enum) cannot be converted to the memory type (enum)\n"},
        {"a write of a name the file lacks", "colors",
         [&](zelk_id &ds) { int v[6] = {99, 99, 99, 99, 99, 99}; return zelkx_wr_as(&ds, wider, nullptr, nullptr, v); },
         std::string(xtag) + ": zelkx_wr_as: the memory type (enum) cannot be converted to the dataset /colors (enum)\n"},
        {"a member the file lacks", "particles",
         [&](zelk_id &ds) { Energy v[2]; return zelkx_rd_as(&ds, capital, nullptr, nullptr, v); },
         std::string(xtag) + ": zelkx_rd_as: the memory type's member Energy is not in the dataset /particles\n"},
        {"a write of a member the file lacks", "particles",
         [&](zelk_id &ds) { Energy v[2] = {}; return zelkx_wr_as(&ds, capital, nullptr, nullptr, v); },
         std::string(xtag) + ": zelkx_wr_as: the memory type's member Energy is not in the dataset /particles\n"},
        {"complex parts by other names", "complex",
         [&](zelk_id &ds) { Pair v[2]; return zelkx_rd_as(&ds, re_im, nullptr, nullptr, v); },
         std::string(xtag) + ": zelkx_rd_as: the memory type's member re is not in the dataset /complex\n"},
        {"a member HDF5 cannot convert", "tagged",
         [&](zelk_id &ds) { IdTag v[1]; return zelkx_rd_as(&ds, tag_as_int, nullptr, nullptr, v); },
         std::string(xtag) +
             ": zelkx_rd_as: the member tag of the dataset /tagged (string) cannot be converted to the memory type's "
             "(integer)\n"},
        {"a null dataspace", "empty",
         [&](zelk_id &ds) { float v[4] = {7, 7, 7, 7}; return zelkx_rd_as(&ds, H5T_NATIVE_FLOAT, nullptr, nullptr, v); },
         std::string(xtag) + ": zelkx_rd_as: the dataset /empty has a null dataspace and holds no elements\n"},
        {"a write to a null dataspace", "empty",
         [&](zelk_id &ds) { float v[4] = {}; return zelkx_wr_as(&ds, H5T_NATIVE_FLOAT, nullptr, nullptr, v); },
         std::string(xtag) + ": zelkx_wr_as: the dataset /empty has a null dataspace and holds no elements\n"},
        {"an attribute with a null dataspace", "empty",
         [&](zelk_id &) { double v = 7; return zelkx_rd_attr_as(&file, "nothing", H5T_NATIVE_DOUBLE, &v); },
         std::string(xtag) + ": zelkx_rd_attr_as: the attribute nothing has a null dataspace and holds no elements\n"},
    };
    for (const Case &c : cases) {
        zelk_id ds;
        ASSERT_EQ(0, zelk_set_ds(&file, c.dataset, &ds)) << c.what;
        IdCounts ids = IdCounts::now();
        int rc = 0;
        // The inner capture keeps what the call sends to stderr out of the test's output and drops
        // it; the outer one returns stdout, which must hold the one expected line.
        std::string out = capture_stdout([&] { capture_stderr([&] { rc = c.call(ds); }); });
        EXPECT_EQ(1, rc) << c.what;
        EXPECT_EQ(c.printed, out) << c.what;
        EXPECT_EQ(ids, IdCounts::now()) << c.what;
        EXPECT_EQ(0, zelk_close(&ds));
    }
    // The file is as it was: nothing was written by the refused writes.
    {
        zelk_id ds;
        ASSERT_EQ(0, zelk_set_ds(&file, "colors", &ds));
        // Read through the integer base, so no enum conversion comes between the stored bytes and
        // the comparison. Had the refused write of WHITE gone through, these numbers would have
        // changed.
        signed char raw[6] = {0};
        ASSERT_EQ(0, zelkx_rd_as(&ds, H5T_NATIVE_SCHAR, nullptr, nullptr, raw));
        EXPECT_EQ((std::vector<int>{-1, 1, 0, 127, 1, -1}), std::vector<int>(raw, raw + 6));
        EXPECT_EQ(0, zelk_close(&ds));
    }
    // zelkx_info tells a null dataspace from a scalar.
    for (const auto &[name, rank] : {std::pair<const char *, int>{"empty", ZELKX_NULL_SPACE}, {"scalar", 0}}) {
        zelk_id ds;
        ASSERT_EQ(0, zelk_set_ds(&file, name, &ds));
        // Both start at values the calls are not expected to return, so an output that was not
        // filled in fails the comparisons.
        int type_class = -1, got = 99;
        hid_t native = H5I_INVALID_HID;
        int64_t dims[ZELK_MAX_RANK] = {0};
        EXPECT_EQ(0, zelkx_info(&ds, nullptr, &type_class, &native, &got, dims, nullptr)) << name;
        EXPECT_EQ(rank, got) << name;
        EXPECT_EQ(H5T_FLOAT, type_class) << name;
        // The native type comes back as an open identifier that belongs to the caller; left open
        // it would upset the count at the end of the test.
        H5Tclose(native);
        EXPECT_EQ(0, zelk_close(&ds));
    }
    for (hid_t t : {wider, narrower, capital, re_im, tag_as_int}) H5Tclose(t);
    EXPECT_EQ(0, zelk_close(&file));
    EXPECT_EQ(before, IdCounts::now());
}

// Bitfields, as PyTables stores its BoolCol: read as bool (an enum of 0 and
// 1), as unsigned integers at least as wide and signed ones wider; a value
// that is no bool and an integer too narrow are refused.
TEST(TypedPeers, BitfieldsReadAsBoolAndIntegers) {
    TempDir dir;
    std::string table = dir.path("bools.h5"), bits = dir.path("bits.h5");
    // Both kinds of column go into one table, so the bitfield is read as a member of a compound
    // below, whereas the second file has bitfields as whole datasets.
    ASSERT_EQ(0, run_python("import tables\n"
                            "class Row(tables.IsDescription):\n"
                            "    id = tables.Int32Col(pos=0)\n"
                            "    ok = tables.BoolCol(pos=1)\n"
                            "with tables.open_file('" + table + "', 'w') as h:\n"
                            "    t = h.create_table('/', 'rows', Row)\n"
                            "    for i in range(5):\n"
                            "        r = t.row\n"
                            "        r['id'] = 10 + i\n"
                            "        r['ok'] = i % 2 == 0\n"
                            "        r.append()\n"
                            "    t.flush()\n"));
    {
        hid_t f = h5_create(bits);
        // The last value, 2, fits an integer but is neither 0 nor 1, so this dataset can be read
        // as numbers and must be refused as bool.
        unsigned char b8[5] = {0, 1, 1, 0, 2};
        h5_dataset(f, "b8", H5T_STD_B8LE, {5}, H5T_NATIVE_B8, b8);
        // 0x0102 tells whether the bytes were swapped, since the wrong order gives 0x0201. 0x8000
        // has just the top bit set and 0xffff has them all, which a signed or narrower target
        // could not keep.
        uint16_t b16[3] = {0x0102, 0x8000, 0xffff};
        h5_dataset(f, "b16be", H5T_STD_B16BE, {3}, H5T_NATIVE_B16, b16);
        h5_close_file(f);
    }
    // Taken after the file written directly through HDF5 is closed, so none of its identifiers is
    // counted.
    IdCounts before = IdCounts::now();
    zelk_id file, ds;
    ASSERT_EQ(0, zelk_openr(table.c_str(), 0, &file));
    ASSERT_EQ(0, zelk_set_ds(&file, "rows", &ds));
    struct AsBool {
        int32_t id;
        int8_t ok;
    } as_bool[5] = {};
    struct AsByte {
        uint8_t ok;
    } as_byte[5] = {};
    // Used in the compound for the table and again alone for the b8 dataset, so it stays open
    // until the second file is done.
    hid_t boolean = zelkx_bool_type();
    // The bool member sits at offset 4 behind `id`, and the enum type from the library is inserted
    // like any other member type.
    hid_t with_bool = H5Tcreate(H5T_COMPOUND, sizeof(AsBool));
    H5Tinsert(with_bool, "id", HOFFSET(AsBool, id), H5T_NATIVE_INT32);
    H5Tinsert(with_bool, "ok", HOFFSET(AsBool, ok), boolean);
    hid_t with_byte = H5Tcreate(H5T_COMPOUND, sizeof(AsByte));
    H5Tinsert(with_byte, "ok", 0, H5T_NATIVE_UINT8);
    ASSERT_EQ(0, zelkx_rd_as(&ds, with_bool, nullptr, nullptr, as_bool));
    // Reads the same column as an unsigned byte: equal width is enough there, because no bit has
    // to serve as a sign.
    ASSERT_EQ(0, zelkx_rd_as(&ds, with_byte, nullptr, nullptr, as_byte));
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(10 + i, as_bool[i].id);
        EXPECT_EQ(i % 2 == 0 ? 1 : 0, as_bool[i].ok) << i;
        EXPECT_EQ(i % 2 == 0 ? 1 : 0, as_byte[i].ok) << i;
    }
    for (hid_t t : {with_bool, with_byte}) H5Tclose(t);
    EXPECT_EQ(0, zelk_close(&ds));
    EXPECT_EQ(0, zelk_close(&file));

    ASSERT_EQ(0, zelk_openr(bits.c_str(), 0, &file));
    ASSERT_EQ(0, zelk_set_ds(&file, "b8", &ds));
    uint32_t wide[5] = {0};
    // Widening an unsigned value adds zero bits, so 0, 1, 1, 0, 2 arrive unchanged.
    ASSERT_EQ(0, zelkx_rd_as(&ds, H5T_NATIVE_UINT32, nullptr, nullptr, wide));
    EXPECT_EQ((std::vector<uint32_t>{0, 1, 1, 0, 2}), std::vector<uint32_t>(wide, wide + 5));
    int16_t signed_wider[5] = {0};
    // A signed type needs more bits than the bitfield: int16_t holds the whole range 0 to 255 of
    // eight bits, so no stored value could turn negative.
    ASSERT_EQ(0, zelkx_rd_as(&ds, H5T_NATIVE_INT16, nullptr, nullptr, signed_wider));
    EXPECT_EQ(2, signed_wider[4]);
    int8_t flags[5] = {0};
    int rc = 0;
    // Just the return code is checked here; what goes to stderr is captured and dropped.
    capture_stderr([&] { rc = zelkx_rd_as(&ds, boolean, nullptr, nullptr, flags); });
    EXPECT_EQ(1, rc) << "2 is no bool";
    // Refused by type and not by value: the stored numbers, at most 2, would fit, but a byte of
    // 0x80 would read as -128.
    std::string printed = capture_stdout([&] { rc = zelkx_rd_as(&ds, H5T_NATIVE_INT8, nullptr, nullptr, flags); });
    EXPECT_EQ(1, rc) << "a signed byte could take the bits as a sign";
    EXPECT_EQ(std::string(xtag) + ": zelkx_rd_as: the dataset /b8 (bitfield) cannot be converted to the memory type (integer)\n",
              printed);
    EXPECT_EQ(0, zelk_close(&ds));
    ASSERT_EQ(0, zelk_set_ds(&file, "b16be", &ds));
    uint16_t sixteen[3] = {0};
    // Equal width and unsigned, so the top bit of 0x8000 stays part of the number, and the
    // big-endian bytes are put into native order on the way.
    ASSERT_EQ(0, zelkx_rd_as(&ds, H5T_NATIVE_UINT16, nullptr, nullptr, sixteen));
    EXPECT_EQ((std::vector<uint16_t>{0x0102, 0x8000, 0xffff}), std::vector<uint16_t>(sixteen, sixteen + 3));
    uint8_t narrow[3] = {0};
    // Eight bits cannot hold 0x0102 or the values after it, so the call is refused instead of
    // dropping the high byte.
    printed = capture_stdout([&] { rc = zelkx_rd_as(&ds, H5T_NATIVE_UINT8, nullptr, nullptr, narrow); });
    EXPECT_EQ(1, rc);
    EXPECT_EQ(std::string(xtag) +
                  ": zelkx_rd_as: the dataset /b16be (bitfield) cannot be converted to the memory type (integer)\n",
              printed);
    EXPECT_EQ(0, zelk_close(&ds));
    EXPECT_EQ(0, zelk_close(&file));
    H5Tclose(boolean);
    // The conversions were the transfers' own: HDF5 alone converts no bitfield.
    hid_t f = h5_open(bits);
    hid_t d = H5Dopen2(f, "b8", H5P_DEFAULT);
    uint32_t direct[5];
    herr_t status = 0;
    // HDF5 prints its error stack to stderr by default; the capture keeps this expected failure
    // out of the test's output.
    capture_stderr([&] { status = H5Dread(d, H5T_NATIVE_UINT32, H5S_ALL, H5S_ALL, H5P_DEFAULT, direct); });
    EXPECT_LT(status, 0);
    H5Dclose(d);
    h5_close_file(f);
    EXPECT_EQ(before, IdCounts::now());
}

// zelkx_wr_attr takes a compound's data in the layout the type describes:
// a packed type, packed data (the native, aligned form read the bytes from
// the wrong places: (1, nan, 65535) for (1, 2.5, 3)).
TEST(TypedPeers, PackedCompoundAttributesTakePackedData) {
    TempDir dir;
    std::string path = dir.path("packed.h5");
#pragma pack(push, 1)
    // Without padding the members lie at 0, 1 and 9 in 11 bytes. The usual alignment would move
    // them to 0, 8 and 16, so data read by the wrong layout shows at once.
    struct Packed {
        int8_t a;
        double b;
        uint16_t c;
    };
#pragma pack(pop)
    // Stops the build if a compiler ignores the packing, since the test would then no longer
    // describe packed data.
    static_assert(sizeof(Packed) == 11, "packed");
    Packed values[2] = {{1, 2.5, 3}, {-4, -5.5, 6}};
    hid_t type = H5Tcreate(H5T_COMPOUND, sizeof(Packed));
    H5Tinsert(type, "a", offsetof(Packed, a), H5T_NATIVE_INT8);
    H5Tinsert(type, "b", offsetof(Packed, b), H5T_IEEE_F64BE);  // stored big-endian, given native
    H5Tinsert(type, "c", offsetof(Packed, c), H5T_NATIVE_UINT16);
    // Counted with `type` already open, so `type` must still be open at the second count and is
    // closed after it. `native` is created later and has to be gone by then.
    IdCounts before = IdCounts::now();
    zelk_id file;
    ASSERT_EQ(0, zelk_openw(path.c_str(), 1, &file));
    int64_t dims[1] = {2};
    ASSERT_EQ(0, zelkx_wr_attr(&file, "packed", type, 1, dims, values));
    // Replaced in place, as any attribute of zelkx_wr_attr.
    values[1].c = 7;
    ASSERT_EQ(0, zelkx_wr_attr(&file, "packed", type, 1, dims, values));
    Packed back[2] = {};
    // The same packed offsets with `b` in native order: the read swaps the stored big-endian
    // double and puts it at offset 1 of each 11-byte record.
    hid_t native = H5Tcreate(H5T_COMPOUND, sizeof(Packed));
    H5Tinsert(native, "a", offsetof(Packed, a), H5T_NATIVE_INT8);
    H5Tinsert(native, "b", offsetof(Packed, b), H5T_NATIVE_DOUBLE);
    H5Tinsert(native, "c", offsetof(Packed, c), H5T_NATIVE_UINT16);
    ASSERT_EQ(0, zelkx_rd_attr_as(&file, "packed", native, back));
    H5Tclose(native);
    // Copied out: a reference to a packed member would be misaligned.
    double b = 0;
    uint16_t c = 0;
    memcpy(&b, &back[1].b, sizeof b);
    memcpy(&c, &back[1].c, sizeof c);
    EXPECT_EQ(-5.5, b);
    EXPECT_EQ(7, c);
    EXPECT_EQ(0, zelk_close(&file));
    EXPECT_EQ(before, IdCounts::now());
    H5Tclose(type);
    // h5py confirms both halves of the conversion: the values are right, and the stored type of
    // `b` is still big-endian, as the type asked for.
    EXPECT_EQ(0, run_python("import h5py\nf = h5py.File('" + path + "', 'r')\n"
                            "v = f.attrs['packed']\n"
                            "assert [tuple(x) for x in v.tolist()] == [(1, 2.5, 3), (-4, -5.5, 7)], v\n"
                            "assert v.dtype['b'].byteorder == '>', v.dtype\n"));
}
