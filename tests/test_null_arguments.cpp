// Careless callers: a null pointer for any argument that must be given is
// refused by every function of both libraries with one line naming the
// function and the argument, result 1, nothing left open and nothing
// written.  Buffers that HDF5 receives itself are HDF5's to refuse.
#include <functional>

#include "harness.h"
#include "zelkx.h"

using namespace harness;

namespace {

// A table of calls drives the first test: a row names a function and one argument, and its lambda
// passes null there and usable values wherever the function needs them. The loop opens the file
// and dataset afresh for a row, makes the call, and compares the result, the printed line, the
// open identifiers and the bytes of both records with what they were before. The second test
// spoils the rank kept in a dataset record instead, and expects both slice calls to refuse it.
// xtag begins the lines of the zelkx functions, as the harness's tag begins those of the zelk
// ones.
constexpr const char *xtag = "zelkx/zelkx.cpp";

// Holds something valid for the arguments a row is not about, so that the null one is all there is
// to refuse. The test opens file and ds before the call. group is never opened and serves only as
// a place for results. A new Fixture is made for each row, so nothing that one call writes can
// reach the next.
struct Fixture {
    zelk_id file{}, group{}, ds{};
    // Sixteen ints hold the whole of the 4 by 4 dataset "d", so a whole read that was wrongly let
    // through would still stay inside the array.
    int ints[16] = {0};
    // start and count select the 2 by 2 corner, 4 of the 16 values. dims is both the shape given
    // to the creating calls and the place where zelk_info puts its answer, and two entries suit
    // the rank 2 of "d".
    int start[2] = {0, 0}, count[2] = {2, 2}, dims[2] = {4, 4};
    // The same values in 64 bits, because the zelkx functions take their extents as int64_t.
    int64_t start64[2] = {0, 0}, count64[2] = {2, 2}, dims64[2] = {4, 4};
    int type_class = 0, rank = 0, size = 0, exists = 0, n = 0;
    hid_t native = H5I_INVALID_HID;
    char **names = nullptr;
    int *types = nullptr;
    // The array is a valid pointer although its four entries are null, so the zelkx_wr_str and
    // zelkx_rd_str rows for "ds" have only the handle to be refused for.
    char *strings[4] = {nullptr};
    char text[64] = "";
};

// One row of the table. The two names are not labels: they are pasted into the expected message,
// so they must be spelled exactly as the library prints them.
struct Case {
    const char *function;
    const char *argument;
    // Takes the Fixture as a parameter rather than capturing one, because the table is built
    // before any Fixture exists. It returns the library's own result code.
    std::function<int(Fixture &)> call;
    // Chooses the file name that begins the expected line: xtag when true, tag when false. The
    // zelk rows leave it out, so a new zelkx row must set it.
    bool companion = false;
};

// Builds the table. The path is used by the rows that need a real file name while the out pointer
// is null. Those that would create a file add ".new" or ".swmr" to it, so a call that wrongly went
// ahead could not touch the file the test holds open and opens again for the next row.
std::vector<Case> cases(const std::string &path) {
    // The lambdas copy this string into themselves. They run after this function has returned,
    // when a reference to it would dangle.
    std::string file_path = path;
    // Some rows pass more than one null, and the message must still name the argument under test.
    // The zelkx_info row for "id" also leaves the attribute name and the last pointer null, and
    // the "str" row of zelk_wr_attr_str has null dims with rank 0, where no dimensions are needed.
    // A function that gains a required argument needs a new row here, since nothing else makes the
    // test look at it.
    return {
        {"zelk_close", "id", [](Fixture &) { return zelk_close(nullptr); }},
        {"zelk_openr", "path", [](Fixture &f) { return zelk_openr(nullptr, 0, &f.file); }},
        {"zelk_openr", "out", [file_path](Fixture &) { return zelk_openr(file_path.c_str(), 0, nullptr); }},
        {"zelk_openw", "path", [](Fixture &f) { return zelk_openw(nullptr, 1, &f.file); }},
        {"zelk_openw", "out", [file_path](Fixture &) { return zelk_openw((file_path + ".new").c_str(), 1, nullptr); }},
        {"zelk_set_grp", "parent", [](Fixture &f) { return zelk_set_grp(nullptr, "g", &f.group); }},
        {"zelk_set_grp", "name", [](Fixture &f) { return zelk_set_grp(&f.file, nullptr, &f.group); }},
        {"zelk_set_grp", "out", [](Fixture &f) { return zelk_set_grp(&f.file, "g", nullptr); }},
        {"zelk_set_ds", "parent", [](Fixture &f) { return zelk_set_ds(nullptr, "d", &f.ds); }},
        {"zelk_set_ds", "name", [](Fixture &f) { return zelk_set_ds(&f.file, nullptr, &f.ds); }},
        {"zelk_set_ds", "out", [](Fixture &f) { return zelk_set_ds(&f.file, "d", nullptr); }},
        {"zelk_mk_grp", "parent", [](Fixture &f) { return zelk_mk_grp(nullptr, "h", &f.group); }},
        {"zelk_mk_grp", "name", [](Fixture &f) { return zelk_mk_grp(&f.file, nullptr, &f.group); }},
        {"zelk_mk_grp", "out", [](Fixture &f) { return zelk_mk_grp(&f.file, "h", nullptr); }},
        {"zelk_mk_ds", "parent", [](Fixture &f) { return zelk_mk_ds(nullptr, "e", H5T_NATIVE_INT, 2, f.dims, &f.ds); }},
        {"zelk_mk_ds", "name", [](Fixture &f) { return zelk_mk_ds(&f.file, nullptr, H5T_NATIVE_INT, 2, f.dims, &f.ds); }},
        {"zelk_mk_ds", "dims", [](Fixture &f) { return zelk_mk_ds(&f.file, "e", H5T_NATIVE_INT, 2, nullptr, &f.ds); }},
        {"zelk_mk_ds", "out", [](Fixture &f) { return zelk_mk_ds(&f.file, "e", H5T_NATIVE_INT, 2, f.dims, nullptr); }},
        {"zelk_rd_ds", "id", [](Fixture &f) { return zelk_rd_ds(nullptr, f.ints); }},
        {"zelk_wr_ds", "id", [](Fixture &f) { return zelk_wr_ds(nullptr, f.ints); }},
        {"zelk_grab_ds", "parent", [](Fixture &f) { return zelk_grab_ds(nullptr, "d", f.ints); }},
        {"zelk_grab_ds", "name", [](Fixture &f) { return zelk_grab_ds(&f.file, nullptr, f.ints); }},
        {"zelk_rd_ds_slice", "id", [](Fixture &f) { return zelk_rd_ds_slice(nullptr, f.start, f.count, f.ints); }},
        {"zelk_rd_ds_slice", "start", [](Fixture &f) { return zelk_rd_ds_slice(&f.ds, nullptr, f.count, f.ints); }},
        {"zelk_rd_ds_slice", "count", [](Fixture &f) { return zelk_rd_ds_slice(&f.ds, f.start, nullptr, f.ints); }},
        {"zelk_wr_ds_slice", "id", [](Fixture &f) { return zelk_wr_ds_slice(nullptr, f.start, f.count, f.ints); }},
        {"zelk_wr_ds_slice", "start", [](Fixture &f) { return zelk_wr_ds_slice(&f.ds, nullptr, f.count, f.ints); }},
        {"zelk_wr_ds_slice", "count", [](Fixture &f) { return zelk_wr_ds_slice(&f.ds, f.start, nullptr, f.ints); }},
        {"zelk_grab_ds_slice", "parent",
         [](Fixture &f) { return zelk_grab_ds_slice(nullptr, "d", f.start, f.count, f.ints); }},
        {"zelk_grab_ds_slice", "name",
         [](Fixture &f) { return zelk_grab_ds_slice(&f.file, nullptr, f.start, f.count, f.ints); }},
        {"zelk_grab_ds_slice", "start",
         [](Fixture &f) { return zelk_grab_ds_slice(&f.file, "d", nullptr, f.count, f.ints); }},
        {"zelk_grab_ds_slice", "count",
         [](Fixture &f) { return zelk_grab_ds_slice(&f.file, "d", f.start, nullptr, f.ints); }},
        {"zelk_rd_attr", "id", [](Fixture &f) { return zelk_rd_attr(nullptr, "a", f.ints); }},
        {"zelk_rd_attr", "attr_name", [](Fixture &f) { return zelk_rd_attr(&f.ds, nullptr, f.ints); }},
        {"zelk_wr_attr", "id", [](Fixture &f) { return zelk_wr_attr(nullptr, "b", H5T_NATIVE_INT, 2, f.dims, f.ints); }},
        {"zelk_wr_attr", "attr_name",
         [](Fixture &f) { return zelk_wr_attr(&f.ds, nullptr, H5T_NATIVE_INT, 2, f.dims, f.ints); }},
        {"zelk_wr_attr", "dims", [](Fixture &f) { return zelk_wr_attr(&f.ds, "b", H5T_NATIVE_INT, 2, nullptr, f.ints); }},
        {"zelk_wr_attr_str", "id", [](Fixture &f) { return zelk_wr_attr_str(nullptr, "s", 1, f.dims, 2, "abcd"); }},
        {"zelk_wr_attr_str", "attr_name", [](Fixture &f) { return zelk_wr_attr_str(&f.ds, nullptr, 1, f.dims, 2, "abcd"); }},
        {"zelk_wr_attr_str", "dims", [](Fixture &f) { return zelk_wr_attr_str(&f.ds, "s", 1, nullptr, 2, "abcd"); }},
        {"zelk_wr_attr_str", "str", [](Fixture &f) { return zelk_wr_attr_str(&f.ds, "s", 0, nullptr, 0, nullptr); }},
        {"zelk_info", "id",
         [](Fixture &f) { return zelk_info(nullptr, nullptr, &f.type_class, &f.native, &f.rank, f.dims, &f.size); }},
        {"zelk_info", "type_class",
         [](Fixture &f) { return zelk_info(&f.ds, nullptr, nullptr, &f.native, &f.rank, f.dims, &f.size); }},
        {"zelk_info", "native_type",
         [](Fixture &f) { return zelk_info(&f.ds, nullptr, &f.type_class, nullptr, &f.rank, f.dims, &f.size); }},
        {"zelk_info", "rank",
         [](Fixture &f) { return zelk_info(&f.ds, nullptr, &f.type_class, &f.native, nullptr, f.dims, &f.size); }},
        {"zelk_info", "dims",
         [](Fixture &f) { return zelk_info(&f.ds, nullptr, &f.type_class, &f.native, &f.rank, nullptr, &f.size); }},
        {"zelk_info", "size",
         [](Fixture &f) { return zelk_info(&f.ds, nullptr, &f.type_class, &f.native, &f.rank, f.dims, nullptr); }},
        {"zelk_attr_exist", "id", [](Fixture &) { return zelk_attr_exist(nullptr, "a"); }},
        {"zelk_attr_exist", "attr_name", [](Fixture &f) { return zelk_attr_exist(&f.ds, nullptr); }},
        {"zelk_grp_contents", "id", [](Fixture &f) { return zelk_grp_contents(nullptr, &f.n, &f.names, &f.types); }},
        {"zelk_grp_contents", "n_obj", [](Fixture &f) { return zelk_grp_contents(&f.file, nullptr, &f.names, &f.types); }},
        {"zelk_grp_contents", "names", [](Fixture &f) { return zelk_grp_contents(&f.file, &f.n, nullptr, &f.types); }},
        {"zelk_grp_contents", "types", [](Fixture &f) { return zelk_grp_contents(&f.file, &f.n, &f.names, nullptr); }},
        {"zelk_inq_path", "id", [](Fixture &f) { return zelk_inq_path(nullptr, "g", &f.exists); }},
        {"zelk_inq_path", "path", [](Fixture &f) { return zelk_inq_path(&f.file, nullptr, &f.exists); }},
        {"zelk_inq_path", "exists", [](Fixture &f) { return zelk_inq_path(&f.file, "g", nullptr); }},

        {"zelkx_mk_ds", "parent",
         [](Fixture &f) { return zelkx_mk_ds(nullptr, "e", H5T_NATIVE_INT, 2, f.dims64, nullptr, nullptr, &f.ds); }, true},
        {"zelkx_mk_ds", "name",
         [](Fixture &f) { return zelkx_mk_ds(&f.file, nullptr, H5T_NATIVE_INT, 2, f.dims64, nullptr, nullptr, &f.ds); },
         true},
        {"zelkx_mk_ds", "dims",
         [](Fixture &f) { return zelkx_mk_ds(&f.file, "e", H5T_NATIVE_INT, 2, nullptr, nullptr, nullptr, &f.ds); }, true},
        {"zelkx_mk_ds", "out",
         [](Fixture &f) { return zelkx_mk_ds(&f.file, "e", H5T_NATIVE_INT, 2, f.dims64, nullptr, nullptr, nullptr); },
         true},
        {"zelkx_append", "ds", [](Fixture &f) { return zelkx_append(nullptr, f.count64, f.ints); }, true},
        {"zelkx_append", "count", [](Fixture &f) { return zelkx_append(&f.ds, nullptr, f.ints); }, true},
        {"zelkx_rd_slab", "ds", [](Fixture &f) { return zelkx_rd_slab(nullptr, f.start64, f.count64, f.ints); }, true},
        {"zelkx_wr_slab", "ds", [](Fixture &f) { return zelkx_wr_slab(nullptr, f.start64, f.count64, f.ints); }, true},
        {"zelkx_info", "id",
         [](Fixture &f) { return zelkx_info(nullptr, nullptr, &f.type_class, &f.native, &f.rank, f.dims64, nullptr); },
         true},
        {"zelkx_info", "type_class",
         [](Fixture &f) { return zelkx_info(&f.ds, nullptr, nullptr, &f.native, &f.rank, f.dims64, nullptr); }, true},
        {"zelkx_info", "native_type",
         [](Fixture &f) { return zelkx_info(&f.ds, nullptr, &f.type_class, nullptr, &f.rank, f.dims64, nullptr); }, true},
        {"zelkx_info", "rank",
         [](Fixture &f) { return zelkx_info(&f.ds, nullptr, &f.type_class, &f.native, nullptr, f.dims64, nullptr); },
         true},
        {"zelkx_info", "dims",
         [](Fixture &f) { return zelkx_info(&f.ds, nullptr, &f.type_class, &f.native, &f.rank, nullptr, nullptr); },
         true},
        {"zelkx_mk_ds_str", "parent",
         [](Fixture &f) { return zelkx_mk_ds_str(nullptr, "t", 1, f.dims64, nullptr, 8, 0, nullptr, &f.ds); }, true},
        {"zelkx_mk_ds_str", "name",
         [](Fixture &f) { return zelkx_mk_ds_str(&f.file, nullptr, 1, f.dims64, nullptr, 8, 0, nullptr, &f.ds); }, true},
        {"zelkx_mk_ds_str", "dims",
         [](Fixture &f) { return zelkx_mk_ds_str(&f.file, "t", 1, nullptr, nullptr, 8, 0, nullptr, &f.ds); }, true},
        {"zelkx_mk_ds_str", "out",
         [](Fixture &f) { return zelkx_mk_ds_str(&f.file, "t", 1, f.dims64, nullptr, 8, 0, nullptr, nullptr); }, true},
        {"zelkx_wr_str", "ds", [](Fixture &f) { return zelkx_wr_str(nullptr, nullptr, nullptr, f.strings); }, true},
        {"zelkx_wr_str", "strings", [](Fixture &f) { return zelkx_wr_str(&f.ds, nullptr, nullptr, nullptr); }, true},
        {"zelkx_rd_str", "ds", [](Fixture &f) { return zelkx_rd_str(nullptr, nullptr, nullptr, f.strings); }, true},
        {"zelkx_rd_str", "strings", [](Fixture &f) { return zelkx_rd_str(&f.ds, nullptr, nullptr, nullptr); }, true},
        {"zelkx_attr_names", "id", [](Fixture &f) { return zelkx_attr_names(nullptr, &f.n, &f.names); }, true},
        {"zelkx_attr_names", "n", [](Fixture &f) { return zelkx_attr_names(&f.ds, nullptr, &f.names); }, true},
        {"zelkx_attr_names", "names", [](Fixture &f) { return zelkx_attr_names(&f.ds, &f.n, nullptr); }, true},
        {"zelkx_wr_attr", "id",
         [](Fixture &f) { return zelkx_wr_attr(nullptr, "b", H5T_NATIVE_INT, 2, f.dims64, f.ints); }, true},
        {"zelkx_wr_attr", "attr_name",
         [](Fixture &f) { return zelkx_wr_attr(&f.ds, nullptr, H5T_NATIVE_INT, 2, f.dims64, f.ints); }, true},
        {"zelkx_wr_attr", "dims", [](Fixture &f) { return zelkx_wr_attr(&f.ds, "b", H5T_NATIVE_INT, 2, nullptr, f.ints); },
         true},
        {"zelkx_wr_attr_text", "id", [](Fixture &) { return zelkx_wr_attr_text(nullptr, "t", "x", 0); }, true},
        {"zelkx_wr_attr_text", "attr_name", [](Fixture &f) { return zelkx_wr_attr_text(&f.ds, nullptr, "x", 0); }, true},
        {"zelkx_wr_attr_text", "text", [](Fixture &f) { return zelkx_wr_attr_text(&f.ds, "t", nullptr, 0); }, true},
        {"zelkx_del_attr", "id", [](Fixture &) { return zelkx_del_attr(nullptr, "a"); }, true},
        {"zelkx_del_attr", "attr_name", [](Fixture &f) { return zelkx_del_attr(&f.ds, nullptr); }, true},
        {"zelkx_mk_grp_path", "parent", [](Fixture &f) { return zelkx_mk_grp_path(nullptr, "p/q", &f.group); }, true},
        {"zelkx_mk_grp_path", "path", [](Fixture &f) { return zelkx_mk_grp_path(&f.file, nullptr, &f.group); }, true},
        {"zelkx_mk_grp_path", "out", [](Fixture &f) { return zelkx_mk_grp_path(&f.file, "p/q", nullptr); }, true},
        {"zelkx_flush", "handle", [](Fixture &) { return zelkx_flush(nullptr); }, true},
        {"zelkx_openw_swmr", "path", [](Fixture &f) { return zelkx_openw_swmr(nullptr, &f.group); }, true},
        {"zelkx_openw_swmr", "out",
         [file_path](Fixture &) { return zelkx_openw_swmr((file_path + ".swmr").c_str(), nullptr); }, true},
        {"zelkx_start_swmr", "file", [](Fixture &) { return zelkx_start_swmr(nullptr); }, true},
        {"zelkx_openr_swmr", "path", [](Fixture &f) { return zelkx_openr_swmr(nullptr, &f.group); }, true},
        {"zelkx_openr_swmr", "out", [file_path](Fixture &) { return zelkx_openr_swmr(file_path.c_str(), nullptr); }, true},
        {"zelkx_refresh", "ds", [](Fixture &) { return zelkx_refresh(nullptr); }, true},
        {"zelkx_rd_as", "ds", [](Fixture &f) { return zelkx_rd_as(nullptr, H5T_NATIVE_INT, nullptr, nullptr, f.ints); }, true},
        {"zelkx_wr_as", "ds", [](Fixture &f) { return zelkx_wr_as(nullptr, H5T_NATIVE_INT, nullptr, nullptr, f.ints); }, true},
        {"zelkx_reclaim", "ds", [](Fixture &f) { return zelkx_reclaim(nullptr, H5T_NATIVE_INT, nullptr, f.ints); }, true},
        {"zelkx_wr_attr_vstr", "id", [](Fixture &) { return zelkx_wr_attr_vstr(nullptr, "a", "t"); }, true},
        {"zelkx_wr_attr_vstr", "attr_name", [](Fixture &f) { return zelkx_wr_attr_vstr(&f.ds, nullptr, "t"); }, true},
        {"zelkx_wr_attr_vstr", "text", [](Fixture &f) { return zelkx_wr_attr_vstr(&f.ds, "a", nullptr); }, true},
        {"zelkx_rd_member", "ds",
         [](Fixture &f) { return zelkx_rd_member(nullptr, "m", H5T_NATIVE_INT, nullptr, nullptr, 1, f.ints); }, true},
        {"zelkx_rd_member", "member",
         [](Fixture &f) { return zelkx_rd_member(&f.ds, nullptr, H5T_NATIVE_INT, nullptr, nullptr, 1, f.ints); }, true},
        {"zelkx_reclaim_attr", "id", [](Fixture &f) { return zelkx_reclaim_attr(nullptr, "a", H5T_NATIVE_INT, f.ints); },
         true},
        {"zelkx_reclaim_attr", "attr_name",
         [](Fixture &f) { return zelkx_reclaim_attr(&f.ds, nullptr, H5T_NATIVE_INT, f.ints); }, true},
        {"zelkx_rd_attr_as", "id", [](Fixture &f) { return zelkx_rd_attr_as(nullptr, "a", H5T_NATIVE_INT, f.ints); }, true},
        {"zelkx_rd_attr_as", "attr_name", [](Fixture &f) { return zelkx_rd_attr_as(&f.ds, nullptr, H5T_NATIVE_INT, f.ints); },
         true},
        {"zelkx_wr_attr_as", "id", [](Fixture &f) { return zelkx_wr_attr_as(nullptr, "a", H5T_NATIVE_INT, f.ints); }, true},
        {"zelkx_wr_attr_as", "attr_name", [](Fixture &f) { return zelkx_wr_attr_as(&f.ds, nullptr, H5T_NATIVE_INT, f.ints); },
         true},
        {"zelkx_make_scale", "ds", [](Fixture &) { return zelkx_make_scale(nullptr, "x"); }, true},
        {"zelkx_make_scale", "dim_name", [](Fixture &f) { return zelkx_make_scale(&f.ds, nullptr); }, true},
        {"zelkx_attach_scale", "ds", [](Fixture &f) { return zelkx_attach_scale(nullptr, &f.ds, 0); }, true},
        {"zelkx_attach_scale", "scale", [](Fixture &f) { return zelkx_attach_scale(&f.ds, nullptr, 0); }, true},
        {"zelkx_exists", "id", [](Fixture &f) { return zelkx_exists(nullptr, "g", &f.exists); }, true},
        {"zelkx_exists", "path", [](Fixture &f) { return zelkx_exists(&f.file, nullptr, &f.exists); }, true},
        {"zelkx_exists", "exists", [](Fixture &f) { return zelkx_exists(&f.file, "g", nullptr); }, true},
    };
}

// Makes one small file, then takes the rows one at a time: open, snapshot, call, compare, close.
// The comparisons are EXPECTs, so a row that fails still closes its handles and lets the later
// rows run. A failed open is an ASSERT, because without handles the row means nothing.
TEST(NullArguments, EveryFunctionRefusesThemByName) {
    TempDir dir;
    std::string path = dir.path("null.h5");
    {
        // The file is made without the functions under test, and the identifiers are closed inside
        // this block, so they cannot show up in the counts taken later.
        hid_t f = h5_create(path);
        h5_group(f, "g");
        int values[16] = {0};
        h5_dataset(f, "d", H5T_STD_I32LE, {4, 4}, H5T_NATIVE_INT, values);
        hid_t ds = H5Dopen2(f, "d", H5P_DEFAULT);
        // The rows that read attributes name "a" on this dataset, so it must exist for the null to
        // be the only reason to fail.
        h5_attr(ds, "a", H5T_STD_I32LE, {1}, H5T_NATIVE_INT, values);
        H5Dclose(ds);
        h5_close_file(f);
    }
    for (const Case &c : cases(path)) {
        Fixture f;
        // Opening again for each row means that a call which damaged its handle spoils only its
        // own row.
        ASSERT_EQ(0, zelk_openr(path.c_str(), 1, &f.file));
        ASSERT_EQ(0, zelk_set_ds(&f.file, "d", &f.ds));
        // Taken after both opens, so the identifiers of the file and the dataset belong to the
        // baseline. The comparison must therefore come before the two closes below.
        IdCounts before = IdCounts::now();
        // The records of a refused call are the caller's: unchanged.
        zelk_id file_before = f.file, ds_before = f.ds;
        // Starts at 0, so a call that never ran could not pass for a refusal.
        int rc = 0;
        // Only the call itself runs under the capture. The text is compared whole, so an extra
        // line fails the row just as a missing one does.
        std::string out = capture_stdout([&] { rc = c.call(f); });
        EXPECT_EQ(1, rc) << c.function << " " << c.argument;
        // For the zelkx_flush row this expects "zelkx/zelkx.cpp: zelkx_flush: handle is a null
        // pointer" and a line end. The zelk_close row gives "zelk_close: id is a null pointer"
        // after the harness's tag.
        EXPECT_EQ(std::string(c.companion ? xtag : tag) + ": " + c.function + ": " + c.argument + " is a null pointer\n",
                  out);
        EXPECT_EQ(before, IdCounts::now()) << c.function << " " << c.argument;
        // Matters most where the out argument is a live record. The zelk_openr row for "path"
        // passes the open file's own record as out, and clearing it before the refusal would lose
        // the handle.
        EXPECT_TRUE(same_bytes(file_before, f.file) && same_bytes(ds_before, f.ds)) << c.function << " " << c.argument;
        // These closes are checks as well: after the refusal both records must still work. The
        // dataset goes before the file that holds it.
        EXPECT_EQ(0, zelk_close(&f.ds));
        EXPECT_EQ(0, zelk_close(&f.file));
    }
}

// A record whose slab state holds a rank outside 0..6 (stale, or copied over
// by the caller) would index the six-element arrays beyond their end.
TEST(NullArguments, SlabStateWithAnImpossibleRankIsRefused) {
    // The test reaches into the record and overwrites its rank field, which no library call is
    // asked to do here. Only the check at the start of a slice stands between that number and the
    // arrays.
    TempDir dir;
    std::string path = dir.path("rank.h5");
    {
        hid_t f = h5_create(path);
        int values[16] = {0};
        h5_dataset(f, "d", H5T_STD_I32LE, {4, 4}, H5T_NATIVE_INT, values);
        h5_close_file(f);
    }
    zelk_id file, ds;
    ASSERT_EQ(0, zelk_openr(path.c_str(), 1, &file));
    ASSERT_EQ(0, zelk_set_ds(&file, "d", &ds));
    int start[2] = {0, 0}, count[2] = {2, 2}, values[4] = {0};
    // A good read first shows that the handle, start and count are in order, so the refusals that
    // follow can only come from the rank.
    ASSERT_EQ(0, zelk_rd_ds_slice(&ds, start, count, values));
    // One value just under the range, one just over it, and one far beyond. A test for "greater
    // than 6" alone would let -1 through, and a test for negatives alone would miss 7.
    for (int rank : {-1, 7, 1 << 30}) {
        ds.rank = rank;
        // The two functions can share this list only because they have the same signature. If one
        // of them changed, the type of the loop variable could no longer be deduced and the test
        // would not compile.
        for (auto transfer : {zelk_rd_ds_slice, zelk_wr_ds_slice}) {
            IdCounts before = IdCounts::now();
            int rc = 0;
            std::string out = capture_stdout([&] { rc = transfer(&ds, start, count, values); });
            EXPECT_EQ(1, rc) << rank;
            // The line carries the offending number, for example "holds rank 7, outside 0 to 6",
            // and does not name the function, so reading and writing expect the same text.
            EXPECT_EQ(std::string(tag) + ": the slab state of the dataset handle holds rank " + std::to_string(rank) +
                          ", outside 0 to 6\n",
                      out);
            // The refusal must come before a dataspace or any other identifier is made, or must
            // close what it made.
            EXPECT_EQ(before, IdCounts::now());
        }
    }
    // Putting the true rank back must be enough to make the handle work again, which shows that
    // the six refusals (three ranks, two directions) changed nothing else in it.
    ds.rank = 2;
    EXPECT_EQ(0, zelk_rd_ds_slice(&ds, start, count, values));
    EXPECT_EQ(0, zelk_close(&ds));
    EXPECT_EQ(0, zelk_close(&file));
}

}  // namespace
