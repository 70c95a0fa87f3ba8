// Whole-dataset and slab transfer.
#include <cstring>
#include <numeric>

#include "harness.h"
#include "zelkx.h"

using namespace harness;

namespace {

using Calls = std::vector<std::string>;

// Every test starts from the same small file and one open handle on it. The datasets cover what a
// transfer accepts (an integer grid, a scalar), what it takes only in part (strings, readable
// whole but not writable or sliceable) and what it refuses (a compound type, rank 7).
class Transfer : public ::testing::Test {
protected:
    TempDir dir;
    // Built from dir, so dir has to stay declared first: members are initialised in declaration
    // order.
    std::string path = dir.path("t.h5");
    zelk_id file{};

    void SetUp() override {
        hid_t f = h5_create(path);
        // Four letters and a terminator make 5 bytes an element, the size set on the string type
        // below, so the whole dataset is 15 bytes.
        char text[3][5] = {"abcd", "efgh", "ijkl"};
        hid_t str = H5Tcopy(H5T_C_S1);
        H5Tset_size(str, 5);
        h5_dataset(f, "strings", str, {3}, str, text);
        H5Tclose(str);
        hid_t compound = H5Tcreate(H5T_COMPOUND, 8);
        H5Tinsert(compound, "a", 0, H5T_NATIVE_INT);
        H5Tinsert(compound, "b", 4, H5T_NATIVE_FLOAT);
        h5_dataset(f, "compound", compound, {2}, compound, nullptr);
        H5Tclose(compound);
        // One dimension more than the six that the refusal message names as the maximum.
        h5_dataset(f, "rank7", H5T_NATIVE_INT, {1, 1, 1, 1, 1, 1, 2}, H5T_NATIVE_INT, nullptr);
        int scalar = 42;
        h5_dataset(f, "scalar", H5T_STD_I32BE, {}, H5T_NATIVE_INT, &scalar);
        // Element (r, c) holds r * 8 + c, which is how the tests work out what a slab must
        // contain: (5, 6) gives 46.
        std::vector<int> grid(6 * 8);
        std::iota(grid.begin(), grid.end(), 0);
        h5_dataset(f, "grid", H5T_STD_I32BE, {6, 8}, H5T_NATIVE_INT, grid.data());
        h5_close_file(f);
        // The second argument is 1 because tests create datasets and groups and write values
        // through this handle.
        file = poisoned_record();
        ASSERT_EQ(0, zelk_openr(path.c_str(), 1, &file));
    }
    // Runs before dir is destroyed, so the file is closed while its directory is still there.
    // Handles a test opened itself are for that test to close.
    void TearDown() override { EXPECT_EQ(0, zelk_close(&file)); }

    // Uses EXPECT because a fatal assertion cannot be used in a function that returns a value;
    // after a failed open the test goes on with the record as it is. The caller closes the
    // returned handle.
    zelk_id open(const char *name) {
        zelk_id ds = poisoned_record();  // every byte defined: records are compared whole
        EXPECT_EQ(0, zelk_set_ds(&file, name, &ds));
        return ds;
    }
};

// For signed integers the values cycle through -50 to 50, and for unsigned ones through 0 to 210.
// round_trip doubles them, giving -100 to 100, which still fits int8_t, and up to 420, which fits
// uint16_t but would not fit uint8_t.
template <typename T>
std::vector<T> pattern(size_t n) {
    std::vector<T> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<T>(std::is_signed<T>::value ? (int64_t(i) % 101) - 50 : i % 211) + static_cast<T>(std::is_floating_point<T>::value ? 0.25 : 0);
    return v;
}

// Writes whole, reads whole and by slabs of rows, and checks every element;
// also reads the stored values through HDF5 directly.
template <typename T>
void round_trip(zelk_id &file, const char *name, hid_t stored, hid_t native, hsize_t rows, hsize_t columns) {
    // Names the dataset in any failure below, since one test calls this helper for many types.
    SCOPED_TRACE(name);
    int dims[2] = {static_cast<int>(rows), static_cast<int>(columns)};
    zelk_id ds;
    ASSERT_EQ(0, zelk_mk_ds(&file, name, stored, 2, dims, &ds));
    std::vector<T> values = pattern<T>(rows * columns);
    // Taken after the dataset is created, so the snapshot already counts it: whole transfers must
    // leave the counts equal to this, and the close at the end must bring datasets one below it.
    IdCounts before = IdCounts::now();
    ASSERT_EQ(0, zelk_wr_ds(&ds, values.data()));
    EXPECT_EQ(before, IdCounts::now());
    std::vector<T> whole(values.size());
    ASSERT_EQ(0, zelk_rd_ds(&ds, whole.data()));
    EXPECT_EQ(values, whole);
    EXPECT_EQ(before, IdCounts::now());

    // Goes round the library's read path, so that a mistake made the same way in writing and in
    // reading cannot cancel out and pass.
    std::vector<T> direct(values.size());
    ASSERT_GE(H5Dread(ds.ds_id, native, H5S_ALL, H5S_ALL, H5P_DEFAULT, direct.data()), 0);
    EXPECT_EQ(values, direct);

    // Slabs: rewrite in blocks of 3 rows (the last one shorter), read back in rows.
    std::vector<T> doubled(values.size());
    // New values, so that rows the slab writes miss show up as the earlier whole write, except
    // where a value is zero.
    for (size_t i = 0; i < values.size(); ++i) doubled[i] = static_cast<T>(values[i] * 2);
    for (hsize_t r = 0; r < rows; r += 3) {
        int start[2] = {static_cast<int>(r), 0};
        // With 10 rows the blocks start at 0, 3, 6 and 9 and the last has min(3, 10 - 9) = 1 row.
        // That shorter count also makes the handle rebuild its memory dataspace in the middle of
        // the loop.
        int count[2] = {static_cast<int>(std::min<hsize_t>(3, rows - r)), static_cast<int>(columns)};
        // Blocks span full rows, so in row-major order each one is a contiguous run of doubled
        // starting at r * columns.
        ASSERT_EQ(0, zelk_wr_ds_slice(&ds, start, count, &doubled[r * columns]));
    }
    std::vector<T> row(columns);
    for (hsize_t r = 0; r < rows; ++r) {
        int start[2] = {static_cast<int>(r), 0};
        int count[2] = {1, static_cast<int>(columns)};
        ASSERT_EQ(0, zelk_rd_ds_slice(&ds, start, count, row.data()));
        for (hsize_t c = 0; c < columns; ++c) ASSERT_EQ(doubled[r * columns + c], row[c]) << "at " << r << "," << c;
    }
    EXPECT_EQ(0, zelk_close(&ds));
    // Only the dataset is subtracted because the slab calls opened their dataspaces and native
    // type after the snapshot; the close must have released those as well.
    EXPECT_EQ(before.plus(DATASETS, -1), IdCounts::now());
}

// T and the native type have to describe the same memory layout, since direct reads fill a buffer
// of T. The row counts include one row, exactly one block of three, and sizes that leave a short
// last block.
TEST_F(Transfer, RoundTripsOfIntegersAndFloatsInBothByteOrders) {
    round_trip<int8_t>(file, "i8", H5T_STD_I8LE, H5T_NATIVE_SCHAR, 1, 1);
    round_trip<uint16_t>(file, "u16be", H5T_STD_U16BE, H5T_NATIVE_USHORT, 7, 5);
    round_trip<int32_t>(file, "i32be", H5T_STD_I32BE, H5T_NATIVE_INT, 10, 3);
    round_trip<int64_t>(file, "i64le", H5T_STD_I64LE, H5T_NATIVE_LLONG, 4, 33);
    round_trip<float>(file, "f32be", H5T_IEEE_F32BE, H5T_NATIVE_FLOAT, 100, 10);
    round_trip<double>(file, "f64le", H5T_IEEE_F64LE, H5T_NATIVE_DOUBLE, 1000, 7);
    round_trip<double>(file, "f64be", H5T_IEEE_F64BE, H5T_NATIVE_DOUBLE, 3, 1);
}

TEST_F(Transfer, BigEndianStoredValuesAreReadNative) {
    zelk_id ds = open("grid");
    int values[48];
    ASSERT_EQ(0, zelk_rd_ds(&ds, values));
    for (int i = 0; i < 48; ++i) ASSERT_EQ(i, values[i]);
    // The slab is packed four values to a row in memory, whatever the width of the dataset:
    // slab[0] is element (2, 3), or 19, and slab[11] is element (4, 6), or 38.
    int start[2] = {2, 3}, count[2] = {3, 4}, slab[12];
    ASSERT_EQ(0, zelk_rd_ds_slice(&ds, start, count, slab));
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 4; ++c) EXPECT_EQ((2 + r) * 8 + 3 + c, slab[r * 4 + c]);
    EXPECT_EQ(0, zelk_close(&ds));
}

TEST_F(Transfer, StringDatasetsAreReadWholeAsStoredAndRefusedElsewhere) {
    zelk_id ds = open("strings");
    IdCounts before = IdCounts::now();
    char buffer[16];
    // The strings fill 15 of the 16 bytes, so the last one stays '#' unless the read writes past
    // the stored data.
    memset(buffer, '#', sizeof buffer);
    ASSERT_EQ(0, zelk_rd_ds(&ds, buffer));
    EXPECT_EQ(0, memcmp("abcd\0efgh\0ijkl\0", buffer, 15));
    EXPECT_EQ('#', buffer[15]) << "nothing appended";
    EXPECT_EQ(before, IdCounts::now());

    int start[1] = {0}, count[1] = {1};
    // The texts are compared exactly, and they differ: a whole write speaks of the current class,
    // the slab calls only of the class.
    struct Case {
        const char *what;
        std::function<int()> call;
        const char *message;
    } cases[] = {
        {"wr_ds", [&] { return zelk_wr_ds(&ds, buffer); }, "Unable to handle the current class for dataset\n"},
        {"rd_ds_slice", [&] { return zelk_rd_ds_slice(&ds, start, count, buffer); }, "Unable to handle the class for dataset\n"},
        {"wr_ds_slice again", [&] { return zelk_wr_ds_slice(&ds, start, count, buffer); }, "Unable to handle the class for dataset\n"},
    };
    for (const Case &c : cases) {
        int rc = 0;
        std::string out = capture_stdout([&] { rc = c.call(); });
        EXPECT_EQ(1, rc) << c.what;
        EXPECT_EQ(c.message, out) << c.what;
        // A refused slab call must not leave the handle half set up, or the next call would take
        // its state for complete.
        EXPECT_EQ(0, ds.slab_init) << c.what;
        EXPECT_EQ(before, IdCounts::now()) << c.what;
    }
    EXPECT_EQ(0, zelk_close(&ds));
}

TEST_F(Transfer, UnacceptedClassesAndRanks) {
    // Seven elements, to match the largest rank used here; the same arrays serve the compound
    // dataset of rank 1.
    int start[7] = {0}, count[7] = {1, 1, 1, 1, 1, 1, 1};
    char buffer[64];
    std::string rank_message = std::string(tag) + ": # dimensions of dataset is > software maximum of 6\n";
    struct Case {
        const char *dataset;
        std::function<int(zelk_id *)> call;
        std::string message;
    } cases[] = {
        {"compound", [&](zelk_id *ds) { return zelk_rd_ds(ds, buffer); }, "Unable to handle the class for dataset\n"},
        {"compound", [&](zelk_id *ds) { return zelk_wr_ds(ds, buffer); }, "Unable to handle the current class for dataset\n"},
        {"compound", [&](zelk_id *ds) { return zelk_rd_ds_slice(ds, start, count, buffer); }, "Unable to handle the class for dataset\n"},
        {"rank7", [&](zelk_id *ds) { return zelk_rd_ds(ds, buffer); }, rank_message},
        {"rank7", [&](zelk_id *ds) { return zelk_wr_ds(ds, buffer); }, rank_message},
        {"rank7", [&](zelk_id *ds) { return zelk_rd_ds_slice(ds, start, count, buffer); }, rank_message},
        {"rank7", [&](zelk_id *ds) { return zelk_wr_ds_slice(ds, start, count, buffer); }, rank_message},
    };
    for (const Case &c : cases) {
        zelk_id ds = open(c.dataset);
        IdCounts before = IdCounts::now();
        memset(buffer, '#', sizeof buffer);
        int rc = 0;
        std::string out = capture_stdout([&] { rc = c.call(&ds); });
        EXPECT_EQ(1, rc) << c.dataset;
        EXPECT_EQ(c.message, out) << c.dataset;
        EXPECT_EQ(0, ds.slab_init);
        // A refused call must leave the caller's buffer alone.
        EXPECT_EQ('#', buffer[0]);
        EXPECT_EQ(before, IdCounts::now()) << c.dataset;
        EXPECT_EQ(0, zelk_close(&ds));
    }
}

TEST_F(Transfer, ScalarDatasetsMoveWholeButNotBySlab) {
    zelk_id ds = open("scalar");
    int value = 0;
    ASSERT_EQ(0, zelk_rd_ds(&ds, &value));
    EXPECT_EQ(42, value);
    value = -7;
    ASSERT_EQ(0, zelk_wr_ds(&ds, &value));
    // Cleared first, so that the -7 checked next can only have come from the file.
    value = 0;
    ASSERT_EQ(0, zelk_rd_ds(&ds, &value));
    EXPECT_EQ(-7, value);
    IdCounts before = IdCounts::now();
    int start[1] = {0}, count[1] = {1};
    int rc = 0;
    // HDF5 prints its error stack to stderr by default, so stderr is captured to keep it out of
    // the test log, while stdout must stay empty: this refusal has no message of its own.
    std::string out = capture_stdout([&] { capture_stderr([&] { rc = zelk_rd_ds_slice(&ds, start, count, &value); }); });
    EXPECT_EQ(1, rc);
    EXPECT_EQ("", out);
    EXPECT_EQ(0, ds.slab_init);
    EXPECT_EQ(before, IdCounts::now());
    EXPECT_EQ(0, zelk_close(&ds));
}

TEST_F(Transfer, NonDatasetHandlesAreRefused) {
    zelk_id group = poisoned_record();
    ASSERT_EQ(0, zelk_mk_grp(&file, "g", &group));
    int start[1] = {0}, count[1] = {1}, value;
    for (zelk_id *handle : {&file, &group}) {
        zelk_id before = *handle;
        for (auto call : std::vector<std::function<int()>>{
                 [&] { return zelk_rd_ds(handle, &value); }, [&] { return zelk_wr_ds(handle, &value); },
                 [&] { return zelk_rd_ds_slice(handle, start, count, &value); },
                 [&] { return zelk_wr_ds_slice(handle, start, count, &value); }}) {
            int rc = 0;
            // The empty trace shows that the kind of handle is checked before any traced HDF5 call
            // is made, and the byte comparison that the record itself is not touched.
            fault::start_trace();
            std::string out = capture_stdout([&] { rc = call(); });
            EXPECT_TRUE(fault::stop_trace().empty());
            EXPECT_EQ(1, rc);
            EXPECT_EQ(std::string(tag) + ": A dataset id must be passed in for this routine\n", out);
            EXPECT_TRUE(same_bytes(before, *handle));
        }
    }
    EXPECT_EQ(0, zelk_close(&group));
}

// ---- Slab state ------------------------------------------------------------------

TEST_F(Transfer, SlabStateIsSetUpOnceAndReusedForTheSameCount) {
    // The calls of the slab path itself: the chunk engine, which asks each
    // slab read about the dataset's layout first, is off.
    zelkx_set_threads(1);
    zelk_id ds = open("grid");
    IdCounts before = IdCounts::now();
    int start[2] = {0, 0}, count[2] = {2, 8}, block[16];
    fault::start_trace();
    ASSERT_EQ(0, zelk_rd_ds_slice(&ds, start, count, block));
    // The first slab call does the whole set-up. Of the two selections, the first is on the new
    // memory dataspace and the second picks the slab in the file; only the second has to be
    // repeated when start changes.
    EXPECT_EQ((Calls{"H5Dget_space", "H5Sget_simple_extent_type", "H5Sget_simple_extent_dims", "H5Dget_type", "H5Tget_class", "H5Tget_native_type",
                     "H5Tclose", "H5Screate_simple", "H5Sselect_hyperslab", "H5Sselect_hyperslab", "H5Dread"}),
              fault::stop_trace());
    EXPECT_EQ(1, ds.slab_init);
    EXPECT_EQ(2, ds.rank);
    EXPECT_EQ(2u, ds.slab_count[0]);
    EXPECT_EQ(8u, ds.slab_count[1]);
    // What the handle now owns until it is closed: the file and memory dataspaces and the native
    // type. The stored type was closed during set-up.
    EXPECT_EQ(before.plus(DATASPACES, 2).plus(DATATYPES, 1), IdCounts::now());
    hid_t mem_space = ds.mem_space;

    // Same count, another start; then a write in the other direction.
    start[0] = 4;
    fault::start_trace();
    ASSERT_EQ(0, zelk_rd_ds_slice(&ds, start, count, block));
    // Writes back the block just read, so the grid keeps its values for the checks that follow.
    ASSERT_EQ(0, zelk_wr_ds_slice(&ds, start, count, block));
    EXPECT_EQ((Calls{"H5Sselect_hyperslab", "H5Dread", "H5Sselect_hyperslab", "H5Dwrite"}), fault::stop_trace());
    EXPECT_EQ(mem_space, ds.mem_space);
    EXPECT_EQ(32, block[0]);

    // Elements of count beyond the rank are not looked at.
    int longer[4] = {2, 8, 99, -5};
    fault::start_trace();
    ASSERT_EQ(0, zelk_rd_ds_slice(&ds, start, longer, block));
    EXPECT_EQ((Calls{"H5Sselect_hyperslab", "H5Dread"}), fault::stop_trace());

    // Whole transfers leave the slab state as it is.
    hid_t file_space = ds.file_space;
    int all[48];
    ASSERT_EQ(0, zelk_rd_ds(&ds, all));
    EXPECT_EQ(file_space, ds.file_space);
    EXPECT_EQ(mem_space, ds.mem_space);
    EXPECT_EQ(1, ds.slab_init);

    // A count differing below the rank rebuilds the memory dataspace.
    int narrow[2] = {3, 2};
    start[0] = 1;
    start[1] = 5;
    fault::start_trace();
    ASSERT_EQ(0, zelk_rd_ds_slice(&ds, start, narrow, block));
    // Only the memory dataspace is replaced; the file dataspace and native type are kept, so none
    // of the queries are repeated and the total of open identifiers stays the same.
    EXPECT_EQ((Calls{"H5Sclose", "H5Screate_simple", "H5Sselect_hyperslab", "H5Sselect_hyperslab", "H5Dread"}),
              fault::stop_trace());
    EXPECT_EQ(3u, ds.slab_count[0]);
    EXPECT_EQ(2u, ds.slab_count[1]);
    // From (1, 5), which is 13, two values a row and 8 more for each row down.
    EXPECT_EQ((std::vector<int>{13, 14, 21, 22, 29, 30}), std::vector<int>(block, block + 6));
    EXPECT_EQ(before.plus(DATASPACES, 2).plus(DATATYPES, 1), IdCounts::now());

    fault::start_trace();
    EXPECT_EQ(0, zelk_close(&ds));
    EXPECT_EQ((Calls{"H5Dclose", "H5Sclose", "H5Sclose", "H5Tclose"}), fault::stop_trace());
    EXPECT_EQ(0, ds.slab_init);
    EXPECT_EQ(before.plus(DATASETS, -1), IdCounts::now());

    // A new dataset in the same record sets up again.
    ASSERT_EQ(0, zelk_set_ds(&file, "grid", &ds));
    fault::start_trace();
    ASSERT_EQ(0, zelk_rd_ds_slice(&ds, start, narrow, block));
    EXPECT_EQ("H5Dget_space", fault::stop_trace().front());
    EXPECT_EQ(0, zelk_close(&ds));
    // The thread setting belongs to no handle, so it would otherwise carry over into later tests
    // in the same process.
    zelkx_set_threads(0);
}

TEST_F(Transfer, FailedSetUpLeavesNothingAndIsRepeated) {
    // The set-up calls in order, up to the selection on the memory dataspace. Failures after that
    // point keep the state instead, as SelectionAndTransferFailuresKeepTheState checks.
    const char *steps[] = {"H5Dget_space", "H5Sget_simple_extent_type", "H5Sget_simple_extent_dims", "H5Dget_type", "H5Tget_class",
                           "H5Tget_native_type", "H5Tclose", "H5Screate_simple", "H5Sselect_hyperslab"};
    for (const char *step : steps) {
        zelk_id ds = open("grid");
        IdCounts before = IdCounts::now();
        int start[2] = {1, 1}, count[2] = {2, 2}, block[4];
        int rc;
        std::string out;
        {
            // Scoped to this block so that the retry further down runs with no fault armed.
            fault::Armed armed(step);
            out = capture_stdout([&] { rc = zelk_rd_ds_slice(&ds, start, count, block); });
            // Shows that the step was really reached; without it a case whose function is no
            // longer called could go unnoticed.
            EXPECT_EQ(1, fault::injected()) << step;
        }
        EXPECT_EQ(1, rc) << step;
        EXPECT_EQ("", out) << step;
        EXPECT_EQ(0, ds.slab_init) << step;
        // A failed release keeps what HDF5 still holds; nothing else is left.
        IdCounts expected = strcmp(step, "H5Tclose") == 0 ? before.plus(DATATYPES, 1) : before;
        EXPECT_EQ(expected, IdCounts::now()) << step;
        ASSERT_EQ(0, zelk_rd_ds_slice(&ds, start, count, block)) << step;
        EXPECT_EQ(1, ds.slab_init);
        EXPECT_EQ(9, block[0]);
        EXPECT_EQ(0, zelk_close(&ds));
    }
}

TEST_F(Transfer, SelectionAndTransferFailuresKeepTheState) {
    zelk_id ds = open("grid");
    int start[2] = {0, 0}, count[2] = {1, 8}, row[8];
    ASSERT_EQ(0, zelk_rd_ds_slice(&ds, start, count, row));
    // A copy of the complete record. Once set-up is done, a failed selection or transfer must not
    // change a single byte of it.
    zelk_id set_up = ds;
    struct Case {
        const char *function;
        bool write;
    } cases[] = {{"H5Sselect_hyperslab", false}, {"H5Dread", false}, {"H5Dwrite", true}};
    for (const Case &c : cases) {
        IdCounts before = IdCounts::now();
        // Lives for one pass of the loop, so the read after the loop runs normally and shows that
        // the kept state still works.
        fault::Armed armed(c.function);
        int rc = c.write ? zelk_wr_ds_slice(&ds, start, count, row) : zelk_rd_ds_slice(&ds, start, count, row);
        EXPECT_EQ(1, rc) << c.function;
        EXPECT_TRUE(same_bytes(set_up, ds)) << c.function;
        EXPECT_EQ(before, IdCounts::now()) << c.function;
    }
    start[0] = 5;
    ASSERT_EQ(0, zelk_rd_ds_slice(&ds, start, count, row));
    EXPECT_EQ(40, row[0]);
    EXPECT_EQ(0, zelk_close(&ds));
}

TEST_F(Transfer, RebuildWhoseCloseFailsKeepsTheOldState) {
    zelk_id ds = open("grid");
    int start[2] = {0, 0}, count[2] = {1, 8}, other[2] = {2, 8}, rows[16];
    ASSERT_EQ(0, zelk_rd_ds_slice(&ds, start, count, rows));
    zelk_id set_up = ds;
    {
        // A rebuild closes the old memory dataspace first. If that fails, the record still
        // describes the old count, so the next call sees the difference and tries the rebuild
        // again.
        fault::Armed armed("H5Sclose");
        EXPECT_EQ(1, zelk_rd_ds_slice(&ds, start, other, rows));
    }
    EXPECT_TRUE(same_bytes(set_up, ds));
    ASSERT_EQ(0, zelk_rd_ds_slice(&ds, start, other, rows)) << "the rebuild is tried again";
    EXPECT_EQ(2u, ds.slab_count[0]);
    EXPECT_EQ(8, rows[8]);
    IdCounts before = IdCounts::now();
    EXPECT_EQ(0, zelk_close(&ds));
    EXPECT_EQ(before.plus(DATASETS, -1).plus(DATASPACES, -2).plus(DATATYPES, -1), IdCounts::now());
}

TEST_F(Transfer, RebuildThatCannotMakeTheNewSpaceDropsTheState) {
    for (const char *step : {"H5Screate_simple", "H5Sselect_hyperslab"}) {
        // Taken before the dataset is opened, so a count one dataset higher means that the file
        // dataspace and native type have gone too.
        IdCounts before = IdCounts::now();
        zelk_id ds = open("grid");
        int start[2] = {0, 0}, count[2] = {1, 8}, other[2] = {2, 4}, rows[16];
        ASSERT_EQ(0, zelk_rd_ds_slice(&ds, start, count, rows));
        {
            // The first selection in this call is the one on the new memory dataspace.
            fault::Armed armed(step);
            EXPECT_EQ(1, zelk_rd_ds_slice(&ds, start, other, rows)) << step;
            EXPECT_EQ(1, fault::injected());
        }
        // By now the old memory dataspace is closed and there is nothing to fall back on, so the
        // whole slab state is dropped and the next call starts from H5Dget_space.
        EXPECT_EQ(0, ds.slab_init) << step;
        EXPECT_EQ(before.plus(DATASETS, 1), IdCounts::now()) << step << ": only the dataset is held";
        fault::start_trace();
        ASSERT_EQ(0, zelk_rd_ds_slice(&ds, start, other, rows));
        EXPECT_EQ("H5Dget_space", fault::stop_trace().front()) << "set up afresh";
        EXPECT_EQ(1, rows[1]);
        // With a count of 2 by 4 the second row begins at rows[4], which is element (1, 0), or 8.
        EXPECT_EQ(8, rows[4]);
        EXPECT_EQ(0, zelk_close(&ds));
        EXPECT_EQ(before, IdCounts::now()) << step;
    }
}

// HDF5 drops a dataset identifier whose release fails, so every object of
// the record is released whatever fails before it; a second close after a
// transient failure leaves nothing open.
TEST_F(Transfer, FailedSlabReleasesInCloseReleaseEverythingElse) {
    struct Case {
        const char *function;
        // Which call of the function fails; the close releases two dataspaces, so each gets a
        // case.
        int nth;
        IdCounts (*left)(IdCounts);  // what HDF5 still holds after the failure
    } cases[] = {
        {"H5Dclose", 1, [](IdCounts c) { return c.plus(DATASETS, 1); }},
        {"H5Sclose", 1, [](IdCounts c) { return c.plus(DATASPACES, 1); }},
        {"H5Sclose", 2, [](IdCounts c) { return c.plus(DATASPACES, 1); }},
        {"H5Tclose", 1, [](IdCounts c) { return c.plus(DATATYPES, 1); }},
    };
    for (const Case &c : cases) {
        IdCounts before = IdCounts::now();
        zelk_id ds = open("grid");
        int start[2] = {0, 0}, count[2] = {1, 1}, value;
        // Needed to give the handle slab state, without which the close would have only the
        // dataset to release.
        ASSERT_EQ(0, zelk_rd_ds_slice(&ds, start, count, &value));
        std::vector<std::string> calls;
        {
            fault::Armed armed(c.function, c.nth);
            fault::start_trace();
            EXPECT_EQ(1, zelk_close(&ds));
            calls = fault::stop_trace();
        }
        // The full sequence is expected in every case: an early failure must not stop the later
        // releases.
        EXPECT_EQ((std::vector<std::string>{"H5Dclose", "H5Sclose", "H5Sclose", "H5Tclose"}), calls);
        EXPECT_EQ(0, ds.slab_init);
        EXPECT_EQ(c.left(before), IdCounts::now()) << c.function << " " << c.nth;
        // With slab_init 0 a second close retries the dataset alone.
        zelk_close(&ds);
        // Closes by hand what the injected failures left open, so that the next case starts from
        // clean counts. The validity check skips identifiers already released, such as a dataset
        // closed by the second attempt.
        for (hid_t id : fault::refused_releases())
            if (H5Iis_valid(id) > 0) H5Iget_type(id) == H5I_DATATYPE ? H5Tclose(id) : H5Sclose(id);
        EXPECT_EQ(before, IdCounts::now()) << c.function << " " << c.nth;
    }
}

TEST_F(Transfer, WholeTransferFailuresReleaseEverything) {
    // A failed release makes the call return 1 even though nothing else went wrong. A leaked_type
    // of -1 means that no identifier may remain; otherwise exactly one of that kind does.
    struct Case {
        const char *function;
        int nth;
        bool write;
        int leaked_type;  // a release that failed leaves its object to HDF5
    } cases[] = {
        {"H5Dget_space", 1, false, -1}, {"H5Sget_simple_extent_dims", 1, false, -1}, {"H5Dget_type", 1, false, -1},
        {"H5Tget_class", 1, false, -1}, {"H5Tget_native_type", 1, true, -1},       {"H5Dread", 1, false, -1},
        {"H5Dwrite", 1, true, -1},      {"H5Sclose", 1, false, DATASPACES},         {"H5Tclose", 1, true, DATATYPES},
        {"H5Tclose", 2, false, DATATYPES},
    };
    for (const Case &c : cases) {
        zelk_id ds = open("grid");
        IdCounts before = IdCounts::now();
        // Zeros may reach the grid in the write cases; that is harmless here because no case
        // checks values and each test builds its own file.
        int values[48] = {0};
        int rc;
        std::string out;
        {
            fault::Armed armed(c.function, c.nth);
            out = capture_stdout([&] { rc = c.write ? zelk_wr_ds(&ds, values) : zelk_rd_ds(&ds, values); });
            EXPECT_EQ(1, fault::injected()) << c.function;
        }
        EXPECT_EQ(1, rc) << c.function << " " << c.nth;
        EXPECT_EQ("", out);
        EXPECT_EQ(c.leaked_type < 0 ? before : before.plus(c.leaked_type, 1), IdCounts::now()) << c.function;
        EXPECT_EQ(0, zelk_close(&ds));
    }
}

// ---- Grab --------------------------------------------------------------------------

TEST_F(Transfer, GrabReadsAndReleasesOrSaysWhichStepFailed) {
    // Serves as the parent in the two cases that try to open a dataset under a dataset.
    zelk_id ds = open("grid");
    int start[2] = {5, 6}, count[2] = {1, 2};
    // A failed grab reports its step twice: the line built here from the text with %s, then the
    // same text with the dataset's name. Any message from the step itself comes before both.
    std::string open_line = tag_line(":", "failed to open the %s dataset");
    std::string read_line = tag_line(":", "failed to read the %s dataset");
    std::string close_line = tag_line(":", "failed to close the %s dataset");
    struct Case {
        const char *what;
        std::function<int(int *)> call;
        const char *armed;  // an HDF5 function made to fail, or null
        std::string output;
        std::vector<int> expected;  // first values on success
    } cases[] = {
        {"whole", [&](int *b) { return zelk_grab_ds(&file, "grid", b); }, nullptr, "", {0, 1, 2}},
        {"slab", [&](int *b) { return zelk_grab_ds_slice(&file, "grid", start, count, b); }, nullptr, "", {46, 47}},
        {"whole under a dataset", [&](int *b) { return zelk_grab_ds(&ds, "grid", b); }, nullptr,
         std::string(tag) + ": Cannot set to a dataset under a dataset\n" + open_line + " - failed to open the grid dataset\n", {}},
        {"slab under a dataset", [&](int *b) { return zelk_grab_ds_slice(&ds, "grid", start, count, b); }, nullptr,
         std::string(tag) + ": Cannot set to a dataset under a dataset\n" + open_line + " - failed to open the grid dataset\n", {}},
        {"whole compound", [&](int *b) { return zelk_grab_ds(&file, "compound", b); }, nullptr,
         "Unable to handle the class for dataset\n" + read_line + " - failed to read the compound dataset\n", {}},
        {"slab strings", [&](int *b) { return zelk_grab_ds_slice(&file, "strings", start, count, b); }, nullptr,
         "Unable to handle the class for dataset\n" + read_line + " - failed to read the strings dataset\n", {}},
        {"whole missing", [&](int *b) { return zelk_grab_ds(&file, "missing", b); }, nullptr,
         open_line + " - failed to open the missing dataset\n", {}},
        {"whole close fails", [&](int *b) { return zelk_grab_ds(&file, "grid", b); }, "H5Dclose",
         close_line + " - failed to close the grid dataset\n", {}},
        {"slab close fails", [&](int *b) { return zelk_grab_ds_slice(&file, "grid", start, count, b); }, "H5Dclose",
         close_line + " - failed to close the grid dataset\n", {}},
    };
    for (const Case &c : cases) {
        IdCounts before = IdCounts::now();
        int buffer[48] = {0};
        int rc;
        std::string out;
        {
            // Armed by hand because the fault is conditional: a scoped fault::Armed inside the if
            // would be gone before the call.
            if (c.armed) fault::arm(c.armed);
            out = capture_stdout([&] { capture_stderr([&] { rc = c.call(buffer); }); });
            fault::disarm();
        }
        // An empty output marks the cases that succeed, so the expected return code follows from
        // it.
        EXPECT_EQ(c.output.empty() ? 0 : 1, rc) << c.what;
        EXPECT_EQ(c.output, out) << c.what;
        for (size_t i = 0; i < c.expected.size(); ++i) EXPECT_EQ(c.expected[i], buffer[i]) << c.what;
        // The dataset HDF5 was not let close stays; its slab state does not.
        IdCounts expected = c.armed ? before.plus(DATASETS, 1) : before;
        EXPECT_EQ(expected, IdCounts::now()) << c.what;
    }
    EXPECT_EQ(0, zelk_close(&ds));
}

}  // namespace
