// The header-only C++ interface.
#include "zelkx.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <functional>

#include "harness.h"

using namespace harness;

namespace {

// Exercises the C++ wrapper against real HDF5 files and checks results, exact failure texts,
// printed output and identifier counts. Each test gets a new fixture, and so its own directory and
// file path. The usual path through a test is to take an IdCounts snapshot, do the work in an
// inner scope or lambda so that destructors release the handles, and compare the counts
// afterwards. Where it matters which HDF5 calls run, a fault trace is started and stopped around
// the operation. Files that the wrapper should only read are built with raw HDF5 helpers or
// Python.
class Cpp : public ::testing::Test {
protected:
    TempDir dir;
    // Must stay declared after dir, because members are initialized in declaration order and this
    // initializer calls dir.path().
    std::string path = dir.path("cpp.h5");
};

TEST_F(Cpp, HandlesAreReleasedOnceAndMovesTransferOwnership) {
    // Taken before any handle exists. The comparison at the end runs after the inner scope has
    // closed, so it also covers what the destructors release, such as the file, which is not
    // closed explicitly here.
    IdCounts before = IdCounts::now();
    {
        auto file = zelk::File::create(path);
        ASSERT_TRUE(file);
        auto group = file->create_group("g");
        ASSERT_TRUE(group);
        // The result object still holds a Group after this, but that Group has given up its
        // identifier: is_open() is false on the source and true on the target, so only one of the
        // two destructors has something to release.
        zelk::Group moved = std::move(*group);
        EXPECT_FALSE(group->is_open());
        EXPECT_TRUE(moved.is_open());
        // Both close() calls lie inside one trace. A second release of the same identifier would
        // therefore show up as a second H5Gclose in the list, even if HDF5 reported success for
        // it.
        fault::start_trace();
        EXPECT_TRUE(moved.close().ok());
        EXPECT_TRUE(moved.close().ok()) << "a second close does nothing";
        std::vector<std::string> calls = fault::stop_trace();
        // Around it only the quiet scope's setting of HDF5's error printing.
        calls.erase(std::remove_if(calls.begin(), calls.end(),
                                   [](const std::string &c) { return c == "H5Eget_auto2" || c == "H5Eset_auto2"; }),
                    calls.end());
        EXPECT_EQ(std::vector<std::string>{"H5Gclose"}, calls);
    }
    EXPECT_EQ(before, IdCounts::now());
}

TEST_F(Cpp, FailuresNameTheCall) {
    IdCounts before = IdCounts::now();
    // A failed result converts to false and keeps its explanation in status().failure(), which
    // names the C function, the path and the cause.
    auto missing = zelk::File::open(dir.path("missing.h5"));
    EXPECT_FALSE(missing);
    EXPECT_EQ("zelk_openr failed on " + dir.path("missing.h5") + ": no such file", missing.status().failure());
    // A directory and a file that is not HDF5 are told apart from a missing one.
    FILE *text = fopen(dir.path("text.h5").c_str(), "w");
    fputs("not HDF5\n", text);
    fclose(text);
    // The fixture's own directory serves as the path that exists but is not a regular file.
    EXPECT_EQ("zelk_openr failed on " + dir.dir() + ": a directory", zelk::File::open(dir.dir()).status().failure());
    EXPECT_EQ("zelk_openr failed on " + dir.path("text.h5") + ": not an HDF5 file",
              zelk::File::open(dir.path("text.h5")).status().failure());
    // This handle lives until the end of the test, outside any inner scope, which is why the last
    // count expects one file more than before.
    auto file = zelk::File::create(path);
    ASSERT_TRUE(file);
    // A failing HDF5 call adds HDF5's innermost error (description, major,
    // minor), a refusal of the C library its own line; neither HDF5 nor the
    // C library prints anything, and a silent probe adds nothing.
    H5E_auto2_t handler_before = nullptr, handler_after = nullptr;
    void *data_before = nullptr, *data_after = nullptr;
    // Remembers the handler and its data pointer, since the wrapper changes the error printing
    // around its calls. Both are compared again at the end to show that each change was undone.
    H5Eget_auto2(H5E_DEFAULT, &handler_before, &data_before);
    // Two captures are nested because there are two sources of output: HDF5 prints its error stack
    // to stderr, and the C library prints its own lines to stdout. The inner text is checked
    // inside the lambda, the outer one after it.
    std::string printed = capture_stderr([&] {
        std::string out = capture_stdout([&] {
            auto made = zelk::File::create(path);  // exists: the exclusive create fails
            EXPECT_EQ("zelk_openw failed on " + path +
                          " (HDF5: file exists; major: File accessibility; minor: Unable to open file)",
                      made.status().failure());
            auto group = file->open_group("nothing");
            EXPECT_EQ("zelk_set_grp failed on /nothing (HDF5: object 'nothing' doesn't exist; major: Symbol table; "
                      "minor: Object not found)",
                      group.status().failure());
            // Seven extents are one more than the library takes. It refuses them itself, so the
            // failure carries the library's line and has no HDF5 part in parentheses.
            auto ds = file->create_dataset("seven", H5T_NATIVE_INT, {1, 1, 1, 1, 1, 1, 1});
            EXPECT_EQ("zelk_mk_ds failed on /seven: zelk/zelk.cpp: The created dataset cannot currently exceed 6 dimensions",
                      ds.status().failure());
            // A nested operation's failure is the outer one's.
            auto inside = file->grab<int>("g/ds");
            // The group g does not exist, so grab() already fails while opening the dataset. The
            // status names that inner step, zelk_set_ds, and not grab().
            EXPECT_EQ("zelk_set_ds failed on /g/ds (HDF5: component not found; major: Symbol table; minor: Object "
                      "not found)",
                      inside.status().failure());
        });
        EXPECT_EQ("", out);
    });
    EXPECT_EQ("", printed);
    // The C functions called directly still print, and HDF5 with them.
    printed = capture_stderr([&] {
        zelk_id ignored;
        std::string out = capture_stdout([&] {
            int dims[7] = {1, 1, 1, 1, 1, 1, 1};
            // The same two mistakes as above, now without the wrapper: the functions return 1 and
            // their messages reach the streams. The extent error goes to stdout, and the missing
            // group shows in HDF5's stack on stderr.
            EXPECT_EQ(1, zelk_mk_ds(file->raw(), "seven", H5T_NATIVE_INT, 7, dims, &ignored));
            EXPECT_EQ(1, zelk_set_grp(file->raw(), "nothing", &ignored));
        });
        EXPECT_EQ("zelk/zelk.cpp: The created dataset cannot currently exceed 6 dimensions\n", out);
    });
    // Searches for the one phrase instead of comparing the whole text, because HDF5's stack has
    // further lines around it.
    EXPECT_NE(std::string::npos, printed.find("object 'nothing' doesn't exist")) << printed;
    // print_hdf5_errors(true): HDF5 prints its stacks as the program has it set, the Status is as before.
    zelk::print_hdf5_errors(true);
    printed = capture_stderr([&] {
        auto group = file->open_group("nothing");
        EXPECT_EQ("zelk_set_grp failed on /nothing (HDF5: object 'nothing' doesn't exist; major: Symbol table; "
                  "minor: Object not found)",
                  group.status().failure());
    });
    zelk::print_hdf5_errors(false);
    EXPECT_NE(std::string::npos, printed.find("object 'nothing' doesn't exist")) << printed;
    // And the program's own handler is back.
    H5Eget_auto2(H5E_DEFAULT, &handler_after, &data_after);
    // Comparing only the function would miss a handler put back with the wrong client data, so the
    // pair is checked.
    EXPECT_EQ(handler_before, handler_after);
    EXPECT_EQ(data_before, data_after);
    {
        // The last release of zelk_mk_ds fails: the dataset exists, the handle is released.
        fault::Armed armed("H5Sclose");
        auto ds = file->create_dataset("made", H5T_NATIVE_INT, {2});
        EXPECT_FALSE(ds);
    }
    // The file is still open here, so the counts cannot equal the first snapshot. One dataspace
    // stays behind because its H5Sclose was made to fail. No dataset appears in the sum, which
    // shows that the new dataset's handle was released although the call reported failure.
    EXPECT_EQ(before.plus(FILES, 1).plus(GROUPS, 1).plus(DATASPACES, 1), IdCounts::now()) << "the file and what HDF5 kept";
}

TEST_F(Cpp, DataAttributesListingAndPaths) {
    IdCounts before = IdCounts::now();
    {
        auto file = zelk::File::create(path);
        // The stored type is big-endian, while the code below passes and receives native shorts.
        // HDF5 converts in both directions, and the wrapper compares the element type with the
        // native form of the stored type, not with its byte order.
        auto ds = file->create_dataset("grid", H5T_STD_I16BE, {3, 2});
        ASSERT_TRUE(ds);
        ASSERT_TRUE(ds->write(std::vector<short>{1, 2, 3, 4, 5, 6}).ok());
        std::vector<short> row;
        // Start {2, 0} with count {1, 2} selects the third row of the 3 by 2 grid 1 2 / 3 4 / 5 6,
        // which is 5 and 6. The vector goes in empty and is sized by the call.
        ASSERT_TRUE(ds->read_slab({2, 0}, {1, 2}, row).ok());
        EXPECT_EQ((std::vector<short>{5, 6}), row);
        // Start {0, 1} with count {3, 1} is the second column, so 2, 4 and 6 become -1, -2 and -3.
        // In row order the whole dataset then reads 1, -1, 3, -2, 5, -3.
        ASSERT_TRUE(ds->write_slab({0, 1}, {3, 1}, std::vector<short>{-1, -2, -3}).ok());
        EXPECT_EQ((std::vector<short>{1, -1, 3, -2, 5, -3}), *ds->read<short>());
        EXPECT_FALSE(ds->read<int>().ok()) << "the element type must match the native datatype";
        auto info = ds->info();
        ASSERT_TRUE(info);
        EXPECT_EQ((std::vector<int>{3, 2}), info->dims);
        EXPECT_EQ(H5T_INTEGER, info->type_class);
        EXPECT_EQ(2, info->size);
        EXPECT_TRUE(info->is_signed);
        // A dataset without attributes gives a successful result with an empty list, not a
        // failure.
        EXPECT_EQ((std::vector<std::string>{}), ds->attribute_names().value());

        ASSERT_TRUE(ds->write_attribute<double>("scale", H5T_IEEE_F64BE, {0.25}).ok());
        ASSERT_TRUE(ds->write_attribute("units", std::string("mm")).ok());
        ASSERT_TRUE(file->write_attribute("words", {"ab", "cde", "f"}, 3).ok());
        EXPECT_EQ((std::vector<double>{0.25}), *ds->read_attribute<double>("scale"));
        EXPECT_EQ((std::vector<std::string>{"mm"}), *ds->read_strings("units"));
        EXPECT_EQ((std::vector<std::string>{"ab", "cde", "f"}), *file->read_strings("words"));
        EXPECT_TRUE(ds->has_attribute("scale"));
        EXPECT_EQ((std::vector<std::string>{"scale", "units"}), ds->attribute_names().value());
        EXPECT_FALSE(ds->has_attribute("nothing"));

        ASSERT_TRUE(file->create_group("b").ok());
        // The group a does not exist, so a/x is refused. The member list below holds just two
        // entries, which also shows that no a was left behind by the attempt.
        capture_stderr([&] { EXPECT_FALSE(file->create_group("a/x").ok()) << "intermediate groups are not made"; });
        auto members = file->members();
        ASSERT_TRUE(members);
        ASSERT_EQ(2u, members->size());
        // The dataset grid was created before the group b, yet b comes first: members are listed
        // by name, not in order of creation. The attribute written on the file is not a member and
        // does not appear.
        EXPECT_EQ("b", (*members)[0].name);
        EXPECT_EQ(H5G_GROUP, (*members)[0].type);
        EXPECT_EQ("grid", (*members)[1].name);
        EXPECT_EQ(H5G_DATASET, (*members)[1].type);
        EXPECT_TRUE(*file->exists("grid"));
        // The star reads the value of the result. An absent object is thus a valid answer of
        // false, while a failure would be a result without a value.
        EXPECT_FALSE(*file->exists("b/grid"));
        EXPECT_EQ((std::vector<short>{1, -1, 3, -2, 5, -3}), *file->grab<short>("grid"));
    }
    EXPECT_EQ(before, IdCounts::now());
}

TEST_F(Cpp, VariableLengthStringsAreCopiedAndFreed) {
    hid_t f = h5_create(path);
    hid_t vl = H5Tcopy(H5T_C_S1);
    // H5T_C_S1 is a predefined type that cannot be modified, so the size is set on a copy.
    H5Tset_size(vl, H5T_VARIABLE);
    const char *texts[2] = {"first", "second"};
    // With a variable-length type the memory buffer is an array of char pointers, not the
    // characters themselves. The same type serves as file type and memory type.
    h5_attr(f, "notes", vl, {2}, vl, texts);
    H5Tclose(vl);
    // Closed before the wrapper opens the path, so the strings are read back from the finished
    // file.
    h5_close_file(f);
    auto file = zelk::File::open(path);
    ASSERT_TRUE(file);
    EXPECT_EQ((std::vector<std::string>{"first", "second"}), *file->read_strings("notes"));
}

// Every misuse fails before a byte moves, with a status that says what did
// not fit; under AddressSanitizer any overrun would end the test.
TEST_F(Cpp, MismatchedTypesAndLengthsAreRefusedBeforeAnyTransfer) {
    auto file = zelk::File::create(path);
    ASSERT_TRUE(file.ok());
    // The extents are chosen for the length checks below: 2 by 5 gives 10 elements here, and
    // floats has 8.
    auto doubles = file->create_dataset("doubles", H5T_IEEE_F64LE, {2, 5});
    auto floats = file->create_dataset("floats", H5T_IEEE_F32LE, {8});
    auto unsigned32 = file->create_dataset("u32", H5T_STD_U32LE, {2});
    auto signed64 = file->create_dataset("i64", H5T_STD_I64BE, {2});
    ASSERT_TRUE(doubles.ok() && floats.ok() && unsigned32.ok() && signed64.ok());
    // The value 4294967295 is the largest unsigned 32-bit integer and does not fit int32_t, so a
    // signed read could not return it unchanged. That is why signedness counts as part of the
    // element type and not only the size.
    ASSERT_TRUE(unsigned32->write(std::vector<uint32_t>{4294967295u, 1}).ok());
    const std::string f64 = "floating-point of 8 bytes", f32 = "floating-point of 4 bytes";
    // One misuse per entry: a label for the test output, the call, and the exact text expected.
    // The lambdas capture by reference and run only in the loop below, while the datasets are
    // still open.
    struct Case {
        const char *what;
        std::function<zelk::Status()> call;
        // Some entries are wrong in more than one way and so fix the order of the checks. Two
        // doubles written to eight floats have the wrong type and the wrong length, and the type
        // is what gets reported. Two floats written to the same dataset pass the type check and
        // reach the length check.
        std::string failure;
    } cases[] = {
        {"float slab of a float64 dataset",
         [&] { std::vector<float> v(5); return doubles->read_slab<float>({0, 0}, {2, 5}, v); },
         "element type " + f32 + " does not match /doubles, whose native datatype is " + f64},
        {"two doubles into eight elements", [&] { return floats->write(std::vector<double>{1, 2}); },
         "element type " + f64 + " does not match /floats, whose native datatype is " + f32},
        {"two floats into eight elements", [&] { return floats->write(std::vector<float>{1, 2}); },
         "a vector of 2 elements does not fit the extents of /floats (8 elements)"},
        {"int into float32", [&] { return floats->write(std::vector<int>(8, 1)); },
         "element type signed integer of 4 bytes does not match /floats, whose native datatype is " + f32},
        {"int32 from unsigned 32", [&] { return unsigned32->read<int32_t>().status(); },
         "element type signed integer of 4 bytes does not match /u32, whose native datatype is unsigned integer of 4 bytes"},
        {"uint64 from signed 64", [&] { return signed64->read<uint64_t>().status(); },
         "element type unsigned integer of 8 bytes does not match /i64, whose native datatype is signed integer of 8 bytes"},
        {"slab with the wrong rank", [&] { std::vector<double> v; return doubles->read_slab<double>({0}, {2}, v); },
         "a slab of /doubles needs 2 starts and counts, got 1 and 1"},
        {"slab write shorter than the slab",
         [&] { return doubles->write_slab<double>({0, 0}, {2, 5}, std::vector<double>(5)); },
         "a vector of 5 elements does not fit the slab of /doubles (10 elements)"},
        {"attribute of another type", [&] { return doubles->write_attribute<float>("a", H5T_IEEE_F64LE, {1.0f}); },
         "element type " + f32 + " does not match attribute a of /doubles, whose native datatype is " + f64},
        {"attribute values beyond its extents",
         [&] { return doubles->write_attribute<double>("b", H5T_IEEE_F64LE, {1, 2, 3}, {2}); },
         "a vector of 3 elements does not fit the extents of attribute b of /doubles (2 elements)"},
        {"strings of a numeric dataset", [&] { return doubles->read_strings().status(); }, "/doubles does not hold strings"},
    };
    IdCounts before = IdCounts::now();
    for (const Case &c : cases) {
        // Traced per case, so that a forbidden call can be reported together with the label of the
        // case that made it.
        fault::start_trace();
        zelk::Status status = c.call();
        std::vector<std::string> calls = fault::stop_trace();
        EXPECT_FALSE(status.ok()) << c.what;
        EXPECT_EQ(c.failure, status.failure()) << c.what;
        // Other HDF5 calls are allowed, since the checks have to look up types and extents. Ruled
        // out are transfers and the creation of an attribute: a refused write_attribute must not
        // leave an empty attribute behind.
        for (const std::string &call : calls)
            EXPECT_TRUE(call != "H5Dread" && call != "H5Dwrite" && call != "H5Awrite" && call != "H5Acreate1")
                << c.what << ": " << call;
    }
    EXPECT_EQ(before, IdCounts::now());
    // The refused signed read and everything after it left the stored values as they were written.
    EXPECT_EQ((std::vector<uint32_t>{4294967295u, 1}), unsigned32->read<uint32_t>().value());
}

TEST_F(Cpp, CheckedValueThrowsWithTheFailure) {
    auto missing = zelk::File::open(dir.path("none.h5"));
    try {
        (void)missing.value();
        // Reached only if value() returns without throwing, which would otherwise let the test
        // pass without having checked anything.
        ADD_FAILURE() << "value() of a failed result returned";
    } catch (const zelk::Error &e) {
        EXPECT_EQ("zelk_openr failed on " + dir.path("none.h5") + ": no such file", std::string(e.what()));
    }
}

// The value of a temporary result outlives the result: a range-for over
// it, or a reference bound to it, reads the value, not a destroyed one
// (the sanitizer tree sees a use after free otherwise).
TEST_F(Cpp, ValueOfATemporaryResultOutlivesIt) {
    {
        // Called on a temporary result, value() hands the File out by value, so the handle belongs
        // to this variable and closes with the scope.
        auto file = zelk::File::create(path).value();
        // Each text is 40 copies of the attribute's name. That is longer than the buffer common
        // std::string implementations keep inside the object, so the characters sit on the heap,
        // where a sanitizer notices a read after release.
        for (const char *name : {"b", "a", "c"}) ASSERT_TRUE(file.write_attribute(name, std::string(40, *name)).ok());
        std::string joined;
        // The temporary result is gone once the range expression has been evaluated, at least
        // before C++23. The loop works because value() returns an object, whose life the range-for
        // extends. The names were written as b, a, c and come back sorted, hence abc.
        for (const std::string &name : file.attribute_names().value()) joined += name;
        EXPECT_EQ("abc", joined);
        auto &&texts = file.read_strings("c").value();
        EXPECT_EQ(std::string(40, 'c'), texts.at(0));
    }
    // Checked by the compiler as well: for an rvalue result, value() must not have a reference
    // type, or the two uses above would dangle.
    static_assert(!std::is_reference_v<decltype(std::declval<zelk::Result<int>>().value())>);
}

TEST_F(Cpp, StringDatasetsFixedAndVariable) {
    hid_t f = h5_create(path);
    hid_t fixed = H5Tcopy(H5T_C_S1);
    H5Tset_size(fixed, 4);
    // Twelve bytes for three strings of four: ab with two zeros, cdef with no zero at all, and gh
    // with two zeros. The second fills its slot, so the reader has to stop at the type's size and
    // must not run on into gh.
    h5_dataset(f, "fixed", fixed, {3}, fixed, "ab\0\0cdefgh\0\0");
    H5Tclose(fixed);
    hid_t vl = H5Tcopy(H5T_C_S1);
    H5Tset_size(vl, H5T_VARIABLE);
    const char *texts[2] = {"one", "three"};
    h5_dataset(f, "variable", vl, {2}, vl, texts);
    H5Tclose(vl);
    h5_close_file(f);
    // Taken after the raw identifiers are closed, so only the wrapper's own handles are counted.
    IdCounts before = IdCounts::now();
    {
        auto file = zelk::File::open(path).value();
        EXPECT_EQ((std::vector<std::string>{"ab", "cdef", "gh"}), file.open_dataset("fixed").value().read_strings().value());
        EXPECT_EQ((std::vector<std::string>{"one", "three"}), file.open_dataset("variable").value().read_strings().value());
    }
    EXPECT_EQ(before, IdCounts::now());
}

TEST_F(Cpp, CompanionGrowingStringsTextAndPaths) {
    IdCounts before = IdCounts::now();
    {
        auto file = zelk::File::create(path).value();
        // Creates a and then b inside it, whereas create_group() refuses a path whose parent is
        // missing.
        auto group = zelk::make_group_path(file, "a/b").value();
        EXPECT_EQ("/a/b", group.name());
        zelk::Layout layout;
        layout.deflate = 5;
        // Starts with no rows and three columns. Only the first extent may grow; the second is
        // limited to 3, which matches the width of every appended slab below.
        auto ds = zelk::create_chunked(group, "rows", H5T_IEEE_F64LE, {0, 3}, {zelk::unlimited, 3}, layout).value();
        // The extents passed are those of the slab, not of the whole dataset. Two rows and then
        // one row take the dataset from {0, 3} to {2, 3} and {3, 3}, and the last row is found at
        // start {2, 0}.
        ASSERT_TRUE(zelk::append(ds, {2, 3}, std::vector<double>{1, 2, 3, 4, 5, 6}).ok());
        ASSERT_TRUE(zelk::append(ds, {1, 3}, std::vector<double>{7, 8, 9}).ok());
        EXPECT_EQ((std::vector<int>{3, 3}), ds.info().value().dims);
        std::vector<double> last;
        ASSERT_TRUE(ds.read_slab({2, 0}, {1, 3}, last).ok());
        EXPECT_EQ((std::vector<double>{7, 8, 9}), last);
        // The element count is right here, 3 for a 1 by 3 slab, so the type alone causes the
        // refusal. The next call has the right type and is one element short.
        zelk::Status wrong = zelk::append(ds, {1, 3}, std::vector<float>{1, 2, 3});
        EXPECT_EQ("element type floating-point of 4 bytes does not match /a/b/rows, whose native datatype is "
                  "floating-point of 8 bytes", wrong.failure());
        EXPECT_EQ("a vector of 2 elements does not fit the appended slab of /a/b/rows (3 elements)",
                  zelk::append(ds, {1, 3}, std::vector<double>{1, 2}).failure());

        auto words = zelk::create_strings(file, "words", {3}).value();
        ASSERT_TRUE(zelk::write_strings(words, {"un", "deux", "trois"}).ok());
        EXPECT_EQ((std::vector<std::string>{"deux", "trois"}), zelk::read_strings(words, {1}, {2}).value());
        // Empty text still creates the attribute, as the list of names shows, so an empty value
        // and an absent attribute remain distinct.
        ASSERT_TRUE(zelk::write_text(ds, "note", "").ok());
        EXPECT_EQ((std::vector<std::string>{"note"}), ds.attribute_names().value());
        ASSERT_TRUE(zelk::remove_attribute(ds, "note").ok());
        EXPECT_EQ((std::vector<std::string>{}), ds.attribute_names().value());
    }
    EXPECT_EQ(before, IdCounts::now());
}

// Structs described by their members, complex numbers and bool, read from
// what h5py writes and written back; lengths and descriptions are checked
// before any byte moves.
struct Particle {
    // The file written for this struct has the members in another order, energy before id, and
    // stores id in 64 bits. Members are matched by name and converted, so neither order nor width
    // has to agree.
    int32_t id;
    double energy;
    bool charged;
};

TEST_F(Cpp, ThreadsOfTheChunkEngine) {
    ASSERT_TRUE(zelk::set_threads(3).ok());
    EXPECT_EQ(3, zelk::threads());
    std::string printed;
    zelk::Status refused;
    // The refused value must not disturb the setting, so threads() is still 3 afterwards. The
    // library's explanation goes to stdout here, while the status only names the call and the
    // value.
    printed = capture_stdout([&] { refused = zelk::set_threads(-2); });
    EXPECT_EQ("zelkx_set_threads failed on -2 threads", refused.failure());
    EXPECT_EQ("zelkx/zelkx.cpp: zelkx_set_threads: -2 threads: give 0 (the default) to 256\n", printed);
    EXPECT_EQ(3, zelk::threads());
    // Back to the default, so that tests running later in the same process do not inherit three
    // threads.
    ASSERT_TRUE(zelk::set_threads(0).ok());
}

TEST_F(Cpp, TypedStructsComplexAndBool) {
    ASSERT_EQ(0, run_python("import h5py, numpy as np\n"
                            "with h5py.File('" + path + "', 'w') as f:\n"
                            "    f['particles'] = np.array([(1.5, 7, True), (-2.0, 8, False)],\n"
                            "                              dtype=[('energy', '>f8'), ('id', '<i8'), ('charged', '?')])\n"
                            "    f['z'] = np.array([1 + 2j, 3 - 4j], dtype='<c16')\n"
                            "    f['zf'] = np.array([0.5j], dtype='>c8')\n"
                            "    f['flags'] = np.array([True, False, True])\n"));
    IdCounts before = IdCounts::now();
    // The work runs in a lambda so that its output is captured and its handles are closed before
    // the counts are compared. An ASSERT that fails inside returns from the lambda only, and the
    // checks after it still run.
    std::string printed = capture_stdout([&] {
        // The second argument opens the file for writing, which the write_as() calls below need.
        auto file = zelk::File::open(path, true).value();
        const auto particle = zelk::compound<Particle>()
                                  .member("id", &Particle::id)
                                  .member("energy", &Particle::energy)
                                  .member("charged", &Particle::charged);
        auto particles = file.open_dataset("particles").value();
        std::vector<Particle> rows = zelk::read_as(particles, particle).value();
        ASSERT_EQ(2u, rows.size());
        EXPECT_EQ(7, rows[0].id);
        EXPECT_EQ(1.5, rows[0].energy);
        EXPECT_EQ(8, rows[1].id);
        EXPECT_TRUE(rows[0].charged);
        EXPECT_FALSE(rows[1].charged);
        rows[1].energy = 9.25;
        ASSERT_TRUE(zelk::write_as(particles, particle, rows).ok());
        EXPECT_EQ("a vector of 1 elements does not fit the extents of /particles (2 elements)",
                  zelk::write_as(particles, particle, std::vector<Particle>(1)).failure());
        // Start {1} and count {1} read the second row alone, whose id is 8.
        EXPECT_EQ(8, zelk::read_as(particles, particle, {1}, {1}).value().at(0).id);

        auto z = file.open_dataset("z").value();
        EXPECT_EQ((std::vector<std::complex<double>>{{1, 2}, {3, -4}}), zelk::read_as<std::complex<double>>(z).value());
        auto zf = file.open_dataset("zf").value();
        EXPECT_EQ((std::vector<std::complex<float>>{{0, 0.5f}}), zelk::read_as<std::complex<float>>(zf).value());
        ASSERT_TRUE(zelk::write_as(z, std::vector<std::complex<double>>{{-1, 0.5}, {0, 0}}).ok());
        auto flags = file.open_dataset("flags").value();
        // std::vector<bool> is usually packed into bits and offers no array of bool, so these
        // values cannot be transferred straight into the vector's storage.
        EXPECT_EQ((std::vector<bool>{true, false, true}), zelk::read_as<bool>(flags).value());
        ASSERT_TRUE(zelk::write_as(flags, std::vector<bool>{false, false, true}).ok());
        // h5py stores bool as an HDF5 enum and complex numbers as a compound, which explains the
        // two classes named in the message.
        EXPECT_EQ("zelkx_rd_as failed on /flags: zelkx/zelkx.cpp: zelkx_rd_as: the dataset /flags (enum) cannot be "
                  "converted to the memory type (compound)",
                  zelk::read_as<std::complex<float>>(flags).status().failure());
    });
    // The library's refusal is in the Status; no word about compound classes anywhere.
    EXPECT_EQ("", printed);
    EXPECT_EQ(before, IdCounts::now());
    // A second reader confirms the writes: only the second energy was changed, from -2.0 to 9.25,
    // and the complex numbers and flags are the new ones.
    EXPECT_EQ(0, run_python("import h5py\nf = h5py.File('" + path + "', 'r')\n"
                            "p = f['particles'][...]\nassert list(p['energy']) == [1.5, 9.25], p\n"
                            "assert list(f['z'][...]) == [-1 + 0.5j, 0j] and list(f['flags'][...]) == [False, False, True]\n"));
}

// Members of a nested compound by their path, as PyTables names the
// columns of a nested table ("pos/x"); a flat name that the file does not
// have is refused by the library instead of read as zero.
TEST_F(Cpp, NestedMembersByTheirPath) {
    ASSERT_EQ(0, run_python("import tables\n"
                            "class Pos(tables.IsDescription):\n"
                            "    x = tables.Float64Col(pos=0)\n"
                            "    y = tables.Float64Col(pos=1)\n"
                            "class Row(tables.IsDescription):\n"
                            "    id = tables.Int32Col(pos=0)\n"
                            "    pos = Pos()\n"
                            "with tables.open_file('" + path + "', 'w') as h:\n"
                            "    t = h.create_table('/', 'points', Row)\n"
                            "    for i in range(3):\n"
                            "        r = t.row\n"
                            "        r['id'] = i\n"
                            "        r['pos/x'] = i + 0.5\n"
                            "        r['pos/y'] = -i\n"
                            "        r.append()\n"
                            "    t.flush()\n"));
    struct Point {
        int32_t id;
        // Flat in memory although x and y lie inside pos in the file. The paths given to member()
        // make the connection, so the struct need not copy the nesting.
        double x, y;
    };
    IdCounts before = IdCounts::now();
    std::string printed = capture_stdout([&] {
        auto file = zelk::File::open(path, false).value();
        auto points = file.open_dataset("points").value();
        const auto nested = zelk::compound<Point>()
                                .member("id", &Point::id)
                                .member("pos/x", &Point::x)
                                .member("pos/y", &Point::y);
        ASSERT_TRUE(nested.ok());
        std::vector<Point> rows = zelk::read_as(points, nested).value();
        ASSERT_EQ(3u, rows.size());
        // Row i was written as id i, x equal to i + 0.5 and y equal to -i, so the last row holds
        // 2, 2.5 and -2.
        EXPECT_EQ(2, rows[2].id);
        EXPECT_EQ(2.5, rows[2].x);
        EXPECT_EQ(-2.0, rows[2].y);
        // Only y of the nested compound, alone.
        const auto only_y = zelk::compound<Point>().member("pos/y", &Point::y);
        // The description names y alone, so id and x of these rows do not come from the file and
        // only y is checked. Row 1 has y equal to -1.
        EXPECT_EQ(-1.0, zelk::read_as(points, only_y).value().at(1).y);
        const auto flat = zelk::compound<Point>().member("x", &Point::x);
        EXPECT_EQ("zelkx_rd_as failed on /points: zelkx/zelkx.cpp: zelkx_rd_as: the memory type's member x is not in "
                  "the dataset /points",
                  zelk::read_as(points, flat).status().failure());
        // An empty part of a path is no member at all.
        EXPECT_FALSE(zelk::compound<Point>().member("pos//x", &Point::x).ok());
    });
    EXPECT_EQ("", printed);
    EXPECT_EQ(before, IdCounts::now());
}

// PyTables string and array columns into char[N], T[N] and std::array
// members, and attributes of any stored type through typed reads.
TEST_F(Cpp, StringAndArrayMembersAndTypedAttributes) {
    ASSERT_EQ(0, run_python("import tables, numpy, h5py\n"
                            "class Row(tables.IsDescription):\n"
                            "    name = tables.StringCol(6, pos=0)\n"
                            "    counts = tables.Int16Col(shape=(3,), pos=1)\n"
                            "    where = tables.Float64Col(shape=(2,), pos=2)\n"
                            "with tables.open_file('" + path + "', 'w') as h:\n"
                            "    t = h.create_table('/', 'rows', Row)\n"
                            "    for i, n in enumerate([b'alpha', b'b', b'gamma6']):\n"
                            "        r = t.row\n"
                            "        r['name'] = n\n"
                            "        r['counts'] = [i, 10 * i, -i]\n"
                            "        r['where'] = [i + 0.25, -i]\n"
                            "        r.append()\n"
                            "    t.flush()\n"
                            "with h5py.File('" + path + "', 'a') as f:\n"
                            "    d = f['rows']\n"
                            "    d.attrs['scale'] = numpy.float32(0.5)\n"
                            "    d.attrs['limits'] = numpy.array([-3, 7], dtype='>i2')\n"
                            "    d.attrs['on'] = numpy.array([True, False])\n"
                            "    d.attrs['origin'] = numpy.array([(b'x', (1, 2, 3), (0.5, 1.5))], dtype=d.dtype)\n"));
    struct Row {
        // Six characters match the column width of 6 and leave no room for a closing zero when the
        // text fills the column.
        char name[6];
        int16_t counts[3];
        std::array<double, 2> where;
    };
    IdCounts before = IdCounts::now();
    std::string printed = capture_stdout([&] {
        auto file = zelk::File::open(path).value();
        auto rows = file.open_dataset("rows").value();
        const auto row = zelk::compound<Row>()
                             .member("name", &Row::name)
                             .member("counts", &Row::counts)
                             .member("where", &Row::where);
        ASSERT_TRUE(row.ok());
        std::vector<Row> read = zelk::read_as(rows, row).value();
        ASSERT_EQ(3u, read.size());
        // The length is bounded by strnlen because the array need not end in a zero. alpha has
        // five letters and stops at the padding, while gamma6 uses all six bytes and is built with
        // an explicit length.
        EXPECT_EQ("alpha", std::string(read[0].name, strnlen(read[0].name, 6)));
        EXPECT_EQ("gamma6", std::string(read[2].name, 6)) << "all six bytes, no closing zero";
        // The counts of row i are i, 10 * i and -i, which gives 2, 20 and -2 for row 2.
        EXPECT_EQ(20, read[2].counts[1]);
        EXPECT_EQ(-2, read[2].counts[2]);
        EXPECT_EQ(1.25, read[1].where[0]);
        EXPECT_EQ(-1.0, read[1].where[1]);
        // Attributes: converted by HDF5, or refused with the library's line.
        EXPECT_EQ(std::vector<double>{0.5}, zelk::read_attribute_as<double>(rows, "scale").value());
        EXPECT_EQ((std::vector<int64_t>{-3, 7}), zelk::read_attribute_as<int64_t>(rows, "limits").value());
        EXPECT_EQ((std::vector<bool>{true, false}), zelk::read_attribute_as<bool>(rows, "on").value());
        // The attribute was written with the table's own type, so the description made for the
        // rows fits it too. Its single element comes back as a vector of one.
        std::vector<Row> origin = zelk::read_attribute_as(rows, "origin", row).value();
        ASSERT_EQ(1u, origin.size());
        EXPECT_EQ('x', origin[0].name[0]);
        EXPECT_EQ(3, origin[0].counts[2]);
        EXPECT_EQ(1.5, origin[0].where[1]);
        EXPECT_EQ("zelkx_rd_attr_as failed on attribute origin of /rows: zelkx/zelkx.cpp: zelkx_rd_attr_as: the "
                  "attribute origin (compound) cannot be converted to the memory type (floating-point)",
                  zelk::read_attribute_as<double>(rows, "origin").status().failure());
        // A missing attribute is noticed while its type and extents are being looked up, before
        // any read, so the failure names zelkx_info and carries HDF5's reason.
        EXPECT_EQ("zelkx_info failed on attribute none of /rows (HDF5: can't locate attribute: 'none'; major: "
                  "Attribute; minor: Object not found)",
                  zelk::read_attribute_as<double>(rows, "none").status().failure());
    });
    EXPECT_EQ("", printed);
    EXPECT_EQ(before, IdCounts::now());
}

// Variable-length strings of an attribute read through a typed read are
// the caller's until zelkx_reclaim_attr releases them.
TEST_F(Cpp, VariableLengthAttributeMembersAreReclaimed) {
    ASSERT_EQ(0, run_python("import h5py, numpy\n"
                            "t = numpy.dtype([('id', 'i4'), ('label', h5py.string_dtype())])\n"
                            "with h5py.File('" + path + "', 'w') as f:\n"
                            "    f.attrs.create('tags', numpy.array([(1, 'one'), (2, 'two words')], dtype=t))\n"));
    struct Tag {
        int32_t id;
        // A pointer, because HDF5 allocates each variable-length string and stores its address
        // here. No destructor releases it, so the struct needs the explicit reclaim below.
        char *label;
    };
    IdCounts before = IdCounts::now();
    zelk_id file;
    ASSERT_EQ(0, zelk_openr(path.c_str(), 0, &file));
    // The size and offsets come from the compiler, so padding is included: with 8-byte pointers,
    // label starts at byte 8 and not directly after the 4 bytes of id.
    hid_t label = H5Tcopy(H5T_C_S1), tag = H5Tcreate(H5T_COMPOUND, sizeof(Tag));
    // The size and character set have to be set before H5Tinsert, which stores a copy of the
    // member type. Later changes to label would not reach tag.
    H5Tset_size(label, H5T_VARIABLE);
    H5Tset_cset(label, H5T_CSET_UTF8);  // h5py's strings are UTF-8; HDF5 converts no character set to another
    H5Tinsert(tag, "id", HOFFSET(Tag, id), H5T_NATIVE_INT32);
    H5Tinsert(tag, "label", HOFFSET(Tag, label), label);
    Tag tags[2] = {};
    ASSERT_EQ(0, zelkx_rd_attr_as(&file, "tags", tag, tags));
    EXPECT_STREQ("two words", tags[1].label);
    EXPECT_EQ(2, tags[1].id);
    EXPECT_EQ(0, zelkx_reclaim_attr(&file, "tags", tag, tags));  // the leak checker of the sanitizer tree sees the rest
    // A null name is refused with return value 1 and a line on stdout.
    EXPECT_EQ("zelkx/zelkx.cpp: zelkx_reclaim_attr: attr_name is a null pointer\n",
              capture_stdout([&] { EXPECT_EQ(1, zelkx_reclaim_attr(&file, nullptr, tag, tags)); }));
    // Raw identifiers have no owner that closes them, so both types and the file are released by
    // hand before the counts are compared.
    H5Tclose(tag);
    H5Tclose(label);
    EXPECT_EQ(0, zelk_close(&file));
    EXPECT_EQ(before, IdCounts::now());
}

// A string attribute from C++ that h5py reads as str (a variable-length
// UTF-8 string), and as bytes when fixed-length, as h5py does for its own.
TEST_F(Cpp, Utf8StringAttributesReadAsStrInH5py) {
    IdCounts before = IdCounts::now();
    {
        auto file = zelk::File::create(path).value();
        // The escapes are UTF-8 bytes: c3 a9 is an e with an acute accent, and e2 84 83 is the
        // degree Celsius sign. Spelled this way, the test does not depend on the encoding of the
        // source file.
        ASSERT_TRUE(zelk::write_string(file, "title", "Temp\xc3\xa9rature \xe2\x84\x83").ok());
        ASSERT_TRUE(zelk::write_string(file, "empty", "").ok());
        // Writes the name a second time with a shorter text. Success and the shorter value read
        // back show that an existing attribute is replaced, with nothing left of the old ending.
        ASSERT_TRUE(zelk::write_string(file, "title", "Temp\xc3\xa9rature").ok()) << "replaced";
        ASSERT_TRUE(zelk::write_text(file, "fixed", "plain", true).ok());
        EXPECT_EQ(std::vector<std::string>{"Temp\xc3\xa9rature"}, file.read_strings("title").value());
    }
    EXPECT_EQ(before, IdCounts::now());
    // The doubled backslash leaves the escape for Python to interpret, so the expected string is
    // built there and does not pass through the C++ source encoding.
    EXPECT_EQ(0, run_python("import h5py\nf = h5py.File('" + path + "', 'r')\n"
                            "assert f.attrs['title'] == 'Temp\\u00e9rature', repr(f.attrs['title'])\n"
                            "assert f.attrs['empty'] == '', repr(f.attrs['empty'])\n"
                            "assert f.attrs['fixed'] == b'plain', repr(f.attrs['fixed'])\n"));
}

// After close(), every operation is refused by the wrapper itself: no C
// function and no HDF5 call sees the released identifiers (HDF5 may have
// given their numbers to other objects since).
TEST_F(Cpp, ClosedHandlesAreRefusedByTheWrapper) {
    {
        // Builds the file in a scope of its own, so that it is complete and closed before being
        // opened again.
        auto file = zelk::File::create(path).value();
        auto ds = file.create_dataset("x", H5T_NATIVE_INT, {4}).value();
        ASSERT_TRUE(ds.write(std::vector<int>{1, 2, 3, 4}).ok());
    }
    // Opened for writing, so that the refused writes below cannot be explained by a read-only
    // file.
    auto file = zelk::File::open(path, true).value();
    auto ds = file.open_dataset("x").value();
    ASSERT_TRUE(ds.close().ok());
    ASSERT_TRUE(file.close().ok());
    // Counted after both handles are closed. An unchanged count at the end means that the refused
    // operations opened nothing they did not release.
    IdCounts before = IdCounts::now();
    std::vector<std::string> failures;
    std::string printed_err;
    std::string printed = capture_stdout([&] {
        printed_err = capture_stderr([&] {
            // One trace spans all the operations, members and free functions alike, and has to be
            // empty when it stops. Even a query that changes nothing would count as a call.
            fault::start_trace();
            failures.push_back(ds.read<int>().status().failure());
            failures.push_back(ds.write(std::vector<int>{0, 0, 0, 0}).failure());
            std::vector<int> one(1);
            failures.push_back(ds.read_slab<int>({0}, {1}, one).failure());
            failures.push_back(ds.attribute_names().status().failure());
            failures.push_back(ds.write_attribute("a", std::string("text")).failure());
            failures.push_back(file.open_dataset("x").status().failure());
            failures.push_back(file.members().status().failure());
            failures.push_back(zelk::read_as<int>(ds).status().failure());
            failures.push_back(zelk::write_text(file, "t", "text").failure());
            // This method returns a plain bool and has no status to carry a reason, so a closed
            // handle simply answers false.
            EXPECT_FALSE(ds.has_attribute("a"));
            EXPECT_TRUE(fault::stop_trace().empty()) << "the library was called";
        });
    });
    for (size_t i = 0; i < failures.size(); ++i) {
        // Positions 5, 6 and 8 are the calls made on the file, which is named by its path; the
        // others are on the dataset, named /x. Adding or moving a push_back above means adjusting
        // these numbers.
        const std::string &name = i == 5 || i == 6 || i == 8 ? path : std::string("/x");
        EXPECT_EQ(name + " is closed (close() was called, or it was moved from)", failures[i]) << i;
    }
    EXPECT_EQ("", printed);
    EXPECT_EQ("", printed_err);
    EXPECT_EQ(before, IdCounts::now());
    EXPECT_TRUE(ds.close().ok()) << "a second close does nothing";
}

}  // namespace
