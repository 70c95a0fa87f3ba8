// The header-only C++ interface.
#include "zelk.hpp"

#include "harness.h"

using namespace harness;

namespace {

class Cpp : public ::testing::Test {
protected:
    TempDir dir;
    std::string path = dir.path("cpp.h5");
};

TEST_F(Cpp, HandlesAreReleasedOnceAndMovesTransferOwnership) {
    IdCounts before = IdCounts::now();
    {
        auto file = zelk::File::create(path);
        ASSERT_TRUE(file);
        auto group = file->create_group("g");
        ASSERT_TRUE(group);
        zelk::Group moved = std::move(*group);
        EXPECT_FALSE(group->is_open());
        EXPECT_TRUE(moved.is_open());
        fault::start_trace();
        EXPECT_TRUE(moved.close());
        EXPECT_TRUE(moved.close()) << "a second close does nothing";
        EXPECT_EQ(std::vector<std::string>{"H5Gclose"}, fault::stop_trace());
    }
    EXPECT_EQ(before, IdCounts::now());
}

TEST_F(Cpp, FailuresNameTheCall) {
    IdCounts before = IdCounts::now();
    auto missing = zelk::File::open(dir.path("missing.h5"));
    EXPECT_FALSE(missing);
    EXPECT_EQ("zelk_openr", missing.status().failure());
    auto file = zelk::File::create(path);
    ASSERT_TRUE(file);
    auto made = zelk::File::create(path);  // exists: the exclusive create fails
    EXPECT_EQ("zelk_openw", made.status().failure());
    capture_stderr([&] {
        auto group = file->open_group("nothing");
        EXPECT_EQ("zelk_set_grp", group.status().failure());
        auto ds = file->create_dataset("seven", H5T_NATIVE_INT, {1, 1, 1, 1, 1, 1, 1});
        EXPECT_EQ("zelk_mk_ds", ds.status().failure());
    });
    {
        // The last release of zelk_mk_ds fails: the dataset exists, the handle is released.
        fault::Armed armed("H5Sclose");
        auto ds = file->create_dataset("made", H5T_NATIVE_INT, {2});
        EXPECT_FALSE(ds);
    }
    EXPECT_EQ(before.plus(FILES, 1).plus(GROUPS, 1).plus(DATASPACES, 1), IdCounts::now()) << "the file and what HDF5 kept";
}

TEST_F(Cpp, DataAttributesListingAndPaths) {
    IdCounts before = IdCounts::now();
    {
        auto file = zelk::File::create(path);
        auto ds = file->create_dataset("grid", H5T_STD_I16BE, {3, 2});
        ASSERT_TRUE(ds);
        ASSERT_TRUE(ds->write(std::vector<short>{1, 2, 3, 4, 5, 6}));
        std::vector<short> row;
        ASSERT_TRUE(ds->read_slab({2, 0}, {1, 2}, row));
        EXPECT_EQ((std::vector<short>{5, 6}), row);
        ASSERT_TRUE(ds->write_slab({0, 1}, {3, 1}, std::vector<short>{-1, -2, -3}));
        EXPECT_EQ((std::vector<short>{1, -1, 3, -2, 5, -3}), *ds->read<short>());
        EXPECT_FALSE(ds->read<int>()) << "the element type must match the native datatype";
        auto info = ds->info();
        ASSERT_TRUE(info);
        EXPECT_EQ((std::vector<int>{3, 2}), info->dims);
        EXPECT_EQ(H5T_INTEGER, info->type_class);
        EXPECT_EQ(2, info->size);

        ASSERT_TRUE(ds->write_attribute<double>("scale", H5T_IEEE_F64BE, {0.25}));
        ASSERT_TRUE(ds->write_attribute("units", std::string("mm")));
        ASSERT_TRUE(file->write_attribute("words", {"ab", "cde", "f"}, 3));
        EXPECT_EQ((std::vector<double>{0.25}), *ds->read_attribute<double>("scale"));
        EXPECT_EQ((std::vector<std::string>{"mm"}), *ds->read_strings("units"));
        EXPECT_EQ((std::vector<std::string>{"ab", "cde", "f"}), *file->read_strings("words"));
        EXPECT_TRUE(ds->has_attribute("scale"));
        EXPECT_FALSE(ds->has_attribute("nothing"));

        ASSERT_TRUE(file->create_group("b"));
        capture_stderr([&] { EXPECT_FALSE(file->create_group("a/x")) << "intermediate groups are not made"; });
        auto members = file->members();
        ASSERT_TRUE(members);
        ASSERT_EQ(2u, members->size());
        EXPECT_EQ("b", (*members)[0].name);
        EXPECT_EQ(H5G_GROUP, (*members)[0].type);
        EXPECT_EQ("grid", (*members)[1].name);
        EXPECT_EQ(H5G_DATASET, (*members)[1].type);
        EXPECT_TRUE(*file->exists("grid"));
        EXPECT_FALSE(*file->exists("b/grid"));
        EXPECT_EQ((std::vector<short>{1, -1, 3, -2, 5, -3}), *file->grab<short>("grid"));
    }
    EXPECT_EQ(before, IdCounts::now());
}

TEST_F(Cpp, VariableLengthStringsAreCopiedAndFreed) {
    hid_t f = h5_create(path);
    hid_t vl = H5Tcopy(H5T_C_S1);
    H5Tset_size(vl, H5T_VARIABLE);
    const char *texts[2] = {"first", "second"};
    h5_attr(f, "notes", vl, {2}, vl, texts);
    H5Tclose(vl);
    h5_close_file(f);
    auto file = zelk::File::open(path);
    ASSERT_TRUE(file);
    EXPECT_EQ((std::vector<std::string>{"first", "second"}), *file->read_strings("notes"));
}

}  // namespace
