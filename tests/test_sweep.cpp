// Every call fails once: for each scenario, the calls libzelk.so makes are
// recorded, then the scenario is rerun with the Nth call failing, transiently
// (that call only) and persistently (that call and every later one), for
// N = 1, 2, ... until a run injects nothing.  Each trial checks the result,
// the open identifiers, the fields of out records, the printed text and
// HDF5's error printing, and is listed in a table on standard error.
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <set>
#include <sstream>

#include "harness.h"
#include "zelkx.h"

using namespace harness;

namespace {

// Closes whatever `id` still designates, whatever its type.
void close_if_open(hid_t id) {
    // Blank records hold -1 and an already closed identifier is no longer valid, so both are
    // skipped here. That is what lets callers hand over whole records, and the same identifier
    // twice, without first checking what is still open.
    if (id <= 0 || H5Iis_valid(id) <= 0) return;
    // HDF5 has a separate close call for each kind of object, so the kind is asked of the
    // identifier itself and not inferred from the record field it came from. Kinds without a case,
    // such as property lists, are left as they are.
    switch (H5Iget_type(id)) {
    case H5I_FILE: H5Fclose(id); break;
    case H5I_GROUP: H5Gclose(id); break;
    case H5I_DATASET: H5Dclose(id); break;
    case H5I_DATASPACE: H5Sclose(id); break;
    case H5I_DATATYPE: H5Tclose(id); break;
    case H5I_ATTR: H5Aclose(id); break;
    default: break;
    }
}

// Works straight from the identifiers instead of calling zelk_close, so clean-up does not depend
// on the library under test. The dataset, its spaces and its type go before the file. The fields
// keep their old numbers, so the record must not be used again afterwards.
void release_record(const zelk_id &id) {
    for (hid_t held : {id.ds_id, id.file_space, id.mem_space, id.native_type, id.file_id, id.grp_id}) close_if_open(held);
}

// Every identifier -1 and kind -1: nothing to release by mistake.
zelk_id blank() { return poisoned_record(0xff); }

// What one trial has to work with: a fixture file and records.
struct World {
    // The first is the path of a copy of the master file, which the scenario is free to change.
    // The second is a path where nothing exists yet, for scenarios that create a file.
    std::string fixture, scratch;
    // Records that a scenario does not use stay blank, so release_record can be run over all four
    // after every run, whichever of them were opened.
    zelk_id file = blank(), group = blank(), ds = blank(), out = blank();
    // Holds either the type an info call hands back or a memory type that a setup builds. Both
    // belong to the test, which closes whatever is here once the body has run.
    hid_t native = -1;
    int type_class = 0, rank = 0, dims[6] = {0}, size = 0, exists = -1, n_obj = 0, *types = nullptr;
    char **names = nullptr;
    // Zero-filled, and both source and target of the transfers. It has to hold the largest one:
    // the whole of g/grid takes 6 * 8 * 4 = 192 bytes. The parenthesised size is needed because
    // braces would be read as a list of elements.
    std::vector<char> buffer = std::vector<char>(4096);
};

// The table in scenarios() fills these members by position, so their order matters: a new member
// belongs at the end with a default, or existing entries would shift. run_trial reads everything
// but the two functions as the rules for judging a failed run.
struct Scenario {
    const char *name;
    std::function<void(World &)> setup;  // not traced, not failed
    // Returns 0 for success and 1 for failure, the two values run_trial compares with; another
    // non-zero value would be reported as a wrong result.
    std::function<int(World &)> body;
    std::set<std::string> ignorable;     // calls whose failure the Part leaves untested
    std::vector<std::string> allowed;    // lines it may print under failure
    // When set, a body that returns 1 must leave `out.kind` as it was before the call.
    bool fills_out = false;              // `out` is a record it fills
    bool final_release_completes = false;  // zelk_mk_ds: a failing last release still gives a handle
    // When set, `ignorable` holds only for calls after the first call of this
    // name (the companion library's own calls share names with the sizing
    // of the chunk cache in the zelk_set_ds it ends with).
    const char *ignorable_after = nullptr;
};

// Also best effort, with no effect on the result: the plugin directory
// (registered once per process); in the open functions, the growth of the
// registry of open files (only the release at exit is lost).
constexpr const char *xtag = "zelkx/zelkx.cpp";

// Holds for all scenarios: a run in which nothing but these calls failed is expected to return 0.
// A name added here therefore stops the sweep from demanding an error for that call everywhere.
const std::set<std::string> untested = {"H5check_version", "H5open",  "H5Eget_auto2", "H5Eset_auto2",
                                        "H5PLappend",      "H5PLsize", "H5PLget"};
// Sizing the chunk cache at open is best effort too: when a step fails the
// dataset keeps HDF5's default cache.  Only the reopen itself can fail the open.
const std::set<std::string> cache_sizing = {"H5Dget_offset", "H5Dget_create_plist", "H5Pget_layout", "H5Pget_chunk", "H5Dget_space",
                                            "H5Sget_simple_extent_dims", "H5Dget_type", "H5Tget_size", "H5Tclose",
                                            "H5Sclose", "H5Pclose", "H5Pcreate", "H5Pset_chunk_cache", "H5Dclose"};

// What a typed transfer may say when a step of its conversion check fails:
// the name or a class may then be unknown.
std::vector<std::string> typed_refusals(const char *function, const std::string &object, bool write) {
    // Lines are compared whole, so the prefix and the function name have to match the printed text
    // exactly.
    std::string t = std::string(xtag) + ": " + function + ": ";
    std::vector<std::string> lines = {t + "the memory type is not a datatype"};
    // The rfind with position 0 tests for a prefix. A dataset's name has to be looked up and that
    // step may be the one that fails, so a second spelling is allowed. An attribute keeps the name
    // it was given, which merely puts its lines in the list twice.
    std::string unnamed = object.rfind("the dataset", 0) == 0 ? "the dataset (unnamed)" : object;
    // Takes the full product, 2 names * 5 stored classes * 4 memory classes = 40 lines, because
    // either class query may be the failing call. Combinations that never get printed do no harm:
    // the list says what may appear, not what must.
    for (const std::string &name : {object, unnamed})
        for (const char *stored : {"integer", "floating-point", "compound", "bitfield", "unknown"})
            for (const char *memory : {"integer", "floating-point", "compound", "unknown"})
                lines.push_back(write ? t + "the memory type (" + memory + ") cannot be converted to " + name +
                                            " (" + stored + ")"
                                      : t + name + " (" + stored + ") cannot be converted to the memory type (" + memory +
                                            ")");
    return lines;
}

// A fatal assertion returns from the function it stands in, which must be void. When the open
// fails here the caller carries on with a blank `file`, and its next library call has to cope with
// that. Scenarios that modify the fixture pass option 1, those that read pass 0.
void open_fixture_as(World &w, int option) { ASSERT_EQ(0, zelk_openr(w.fixture.c_str(), option, &w.file)); }
void open_grid_as(World &w, int option) {
    open_fixture_as(w, option);
    ASSERT_EQ(0, zelk_set_ds(&w.file, "g/grid", &w.ds));
}
void open_fixture(World &w) { open_fixture_as(w, 0); }
void open_grid(World &w) { open_grid_as(w, 0); }

// All selections lie inside the 6 x 8 grid: {1, 2} + {2, 4} ends at {3, 6}, and {3, 0} + {1, 8}
// ends at {4, 8}. The two counts both select 8 elements but differ in shape, so the rebuild
// scenario changes the shape without changing the number of elements.
int start_a[2] = {1, 2}, start_b[2] = {3, 0}, count_a[2] = {2, 4}, count_b[2] = {1, 8};
int mk_dims[2] = {3, 5};
int three[1] = {3};

// Builds the table on each call. The message texts come first because several entries share them.
// An entry gives name, setup, body, ignorable calls and allowed lines, then the optional flags; a
// null setup means the body starts from blank records.
std::vector<Scenario> scenarios() {
    // The member counts are tied to make_fixture. The 9 is what it puts in g: inner, grid,
    // chunked, series, words, vwords, records, pairs and flags. The root and g/inner have 1 member
    // each. Adding an object to g means changing that line too, or the out-of-memory trial reports
    // unexpected text.
    std::string listing_lines[] = {tag_line(", ", "- H5Gget_objname_by_idx 1 failed") + " - H5Gget_objname_by_idx 1 failed",
                                   tag_line(", ", "- H5Gget_objname_by_idx failed") + " - H5Gget_objname_by_idx failed",
                                   tag_line(", ", "- H5Gget_objinfo failed") + " - H5Gget_objinfo failed",
                                   tag_line(", ", "out of memory for a listing") + " - out of memory for a listing of 3 members",
                                   tag_line(", ", "out of memory for a listing") + " - out of memory for a listing of 2 members",
                                   tag_line(", ", "out of memory for a listing") + " - out of memory for a listing of 1 members",
                                   tag_line(", ", "out of memory for a listing") + " - out of memory for a listing of 9 members"};
    std::vector<std::string> listing(std::begin(listing_lines), std::end(listing_lines));
    // The path query may print the listing messages as well as its own, so it starts from a copy
    // of them.
    std::vector<std::string> query = listing;
    for (int k = 1; k <= 2; ++k) query.push_back(tag_line(", ", "zelk_inq_path problem, exiting", k) + ": zelk_inq_path problem, exiting");
    // The numbers follow from the path queried below: "g/inner/deep" has 12 characters and, on the
    // next line, 3 elements.
    query.push_back(tag_line(", ", "out of memory for a path") + ", E: zelk_inq_path, out of memory for a path of 12 characters");
    query.push_back(tag_line(", ", "out of memory for %d path elements") + ", E: zelk_inq_path, out of memory for 3 path elements");
    // A grab opens, reads and closes in one call, and each step has a message of its own. The name
    // has to be the one passed to the call, since it appears in the text.
    auto grab_lines = [](const char *name) {
        std::vector<std::string> lines;
        for (const char *step : {"open", "read", "close"})
            lines.push_back(tag_line(":", std::string("failed to ") + step + " the %s dataset") + " - failed to " + step + " the " + name + " dataset");
        return lines;
    };
    // One message printed over two lines, so it takes two entries. The space at the end of the
    // first is part of the text and must stay for the comparison to match.
    std::vector<std::string> warning = {std::string(tag) + ": Currently, classes beyond STRING, INTEGER, and FLOAT ",
                                        "may not be fully characterized here"};
    return {
        {"zelk_close file", open_fixture, [](World &w) { return zelk_close(&w.file); }, {}, {}},
        {"zelk_close dataset with slab state",
         [](World &w) {
             // The slice read leaves its spaces and type in the record, so the close under test
             // has more to release than after a plain open. As part of the setup it is not traced
             // and cannot be made to fail.
             open_grid(w);
             ASSERT_EQ(0, zelk_rd_ds_slice(&w.ds, start_a, count_a, w.buffer.data()));
         },
         [](World &w) { return zelk_close(&w.ds); }, {}, {}},
        {"zelk_openr", nullptr, [](World &w) { return zelk_openr(w.fixture.c_str(), 0, &w.out); }, {"realloc"}, {}, true},
        {"zelk_openw", nullptr, [](World &w) { return zelk_openw(w.scratch.c_str(), 1, &w.out); }, {"realloc"}, {}, true},
        {"zelk_set_grp", open_fixture, [](World &w) { return zelk_set_grp(&w.file, "g", &w.out); }, {}, {}, true},
        {"zelk_set_ds", open_fixture, [](World &w) { return zelk_set_ds(&w.file, "g/grid", &w.out); }, cache_sizing, {}, true},
        {"zelk_set_ds chunked", open_fixture, [](World &w) { return zelk_set_ds(&w.file, "g/chunked", &w.out); },
         cache_sizing, {}, true},
        {"zelk_mk_grp", [](World &w) { open_fixture_as(w, 1); }, [](World &w) { return zelk_mk_grp(&w.file, "new", &w.out); }, {}, {}, true},
        {"zelk_mk_ds", [](World &w) { open_fixture_as(w, 1); },
         [](World &w) { return zelk_mk_ds(&w.file, "new", H5T_STD_I32BE, 2, mk_dims, &w.out); }, {}, {}, true, true},
        {"zelk_rd_ds", open_grid, [](World &w) { return zelk_rd_ds(&w.ds, w.buffer.data()); }, {}, {}},
        {"zelk_wr_ds", [](World &w) { open_grid_as(w, 1); }, [](World &w) { return zelk_wr_ds(&w.ds, w.buffer.data()); }, {}, {}},
        {"zelk_rd_ds_slice set-up", open_grid,
         [](World &w) { return zelk_rd_ds_slice(&w.ds, start_a, count_a, w.buffer.data()); }, {}, {}},
        {"zelk_wr_ds_slice set-up", [](World &w) { open_grid_as(w, 1); },
         [](World &w) { return zelk_wr_ds_slice(&w.ds, start_a, count_a, w.buffer.data()); }, {}, {}},
        {"zelk_rd_ds_slice reuse",
         [](World &w) {
             // The first read uses count_a, and the body repeats that count at another start, so
             // the state kept from here can serve again. The next scenario changes the count as
             // well, which forces new state.
             open_grid(w);
             ASSERT_EQ(0, zelk_rd_ds_slice(&w.ds, start_a, count_a, w.buffer.data()));
         },
         [](World &w) { return zelk_rd_ds_slice(&w.ds, start_b, count_a, w.buffer.data()); }, {}, {}},
        {"zelk_rd_ds_slice rebuild",
         [](World &w) {
             open_grid(w);
             ASSERT_EQ(0, zelk_rd_ds_slice(&w.ds, start_a, count_a, w.buffer.data()));
         },
         [](World &w) { return zelk_rd_ds_slice(&w.ds, start_b, count_b, w.buffer.data()); }, {}, {}},
        {"zelk_grab_ds", open_fixture, [](World &w) { return zelk_grab_ds(&w.file, "g/grid", w.buffer.data()); }, {},
         grab_lines("g/grid")},
        {"zelk_grab_ds_slice", open_fixture,
         [](World &w) { return zelk_grab_ds_slice(&w.file, "g/grid", start_a, count_a, w.buffer.data()); }, {},
         grab_lines("g/grid")},
        {"zelk_rd_attr numeric", open_grid, [](World &w) { return zelk_rd_attr(&w.ds, "scale", w.buffer.data()); }, {}, {}},
        {"zelk_rd_attr string", open_grid, [](World &w) { return zelk_rd_attr(&w.ds, "units", w.buffer.data()); },
         {"H5Aget_storage_size"}, {}},
        {"zelk_rd_attr variable-length string", open_grid,
         [](World &w) {
             // The string is the caller's once its pointer is written, also
             // when a later release fails.
             char *text = nullptr;
             // The pointer is cleared first so that, after a failed call, a non-null value can
             // only mean that the read stored a string. Going through memcpy avoids treating a
             // char buffer as a pointer object.
             memcpy(w.buffer.data(), &text, sizeof text);
             int rc = zelk_rd_attr(&w.ds, "note", w.buffer.data());
             memcpy(&text, w.buffer.data(), sizeof text);
             if (text) H5free_memory(text);
             return rc;
         },
         {}, {}},
        {"zelk_wr_attr", [](World &w) { open_grid_as(w, 1); },
         [](World &w) { return zelk_wr_attr(&w.ds, "new", H5T_STD_I16BE, 1, three, w.buffer.data()); }, {}, {}},
        {"zelk_wr_attr_str", [](World &w) { open_fixture_as(w, 1); },
         [](World &w) { return zelk_wr_attr_str(&w.file, "new", 1, three, 4, "abcdefghijkl"); }, {}, {}},
        {"zelk_info dataset", open_grid,
         [](World &w) { return zelk_info(&w.ds, nullptr, &w.type_class, &w.native, &w.rank, w.dims, &w.size); }, {}, {}},
        {"zelk_info enum attribute", open_grid,
         [](World &w) { return zelk_info(&w.ds, "colour", &w.type_class, &w.native, &w.rank, w.dims, &w.size); }, {},
         warning},
        {"zelk_attr_exist", open_grid, [](World &w) { return zelk_attr_exist(&w.ds, "scale"); }, {"H5Aclose"}, {}},
        {"zelk_grp_contents", open_fixture,
         [](World &w) { return zelk_grp_contents(&w.file, &w.n_obj, &w.names, &w.types); }, {}, listing},
        {"zelk_inq_path three elements", open_fixture, [](World &w) { return zelk_inq_path(&w.file, "g/inner/deep", &w.exists); },
         {"H5Gclose"}, query},
        // The companion library.
        {"zelkx_mk_ds lzf, shuffle, deflate", [](World &w) { open_fixture_as(w, 1); },
         [](World &w) {
             // The allowed message names filter 32000, the value in this layout, so the two change
             // together. The cache calls are ignorable only after H5Dopen1: the same calls made
             // earlier build the dataset, and their failure must fail the creation.
             int64_t dims[2] = {40, 30}, chunk[2] = {10, 30};
             zelkx_layout layout = {chunk, 2, 1, 32000, 0, nullptr};
             return zelkx_mk_ds(&w.file, "made", H5T_NATIVE_FLOAT, 2, dims, nullptr, &layout, &w.out);
         },
         cache_sizing, {std::string(xtag) + ": zelkx_mk_ds: filter 32000 is not available"}, true, false, "H5Dopen1"},
        {"zelkx_mk_ds_str automatic chunks", [](World &w) { open_fixture_as(w, 1); },
         [](World &w) {
             int64_t dims[1] = {12};
             return zelkx_mk_ds_str(&w.file, "names", 1, dims, nullptr, 0, 1, nullptr, &w.out);
         },
         cache_sizing, {}, true, false, "H5Dopen1"},
        {"zelkx_append with slab state",
         [](World &w) {
             // g/series starts with 2 rows of 4. Reading one row gives the record slab state that
             // describes this extent, and the append in the body then adds 3 rows to a dataset
             // whose record already holds such state.
             open_fixture_as(w, 1);
             ASSERT_EQ(0, zelk_set_ds(&w.file, "g/series", &w.ds));
             int start[2] = {0, 0}, count[2] = {1, 4};
             ASSERT_EQ(0, zelk_rd_ds_slice(&w.ds, start, count, w.buffer.data()));
         },
         [](World &w) {
             int64_t count[2] = {3, 4};
             return zelkx_append(&w.ds, count, w.buffer.data());
         },
         {}, {}},
        {"zelkx_rd_slab", open_grid,
         [](World &w) {
             int64_t start[2] = {1, 2}, count[2] = {3, 4};
             return zelkx_rd_slab(&w.ds, start, count, w.buffer.data());
         },
         {}, {}},
        {"zelkx_wr_slab", [](World &w) { open_grid_as(w, 1); },
         [](World &w) {
             int64_t start[2] = {1, 2}, count[2] = {3, 4};
             return zelkx_wr_slab(&w.ds, start, count, w.buffer.data());
         },
         {}, {}},
        {"zelkx_info", [](World &w) { open_fixture(w); ASSERT_EQ(0, zelk_set_ds(&w.file, "g/series", &w.ds)); },
         [](World &w) {
             int64_t dims[6], maxdims[6];
             return zelkx_info(&w.ds, nullptr, &w.type_class, &w.native, &w.rank, dims, maxdims);
         },
         {}, {}},
        {"zelkx_wr_str fixed", [](World &w) { open_fixture_as(w, 1); ASSERT_EQ(0, zelk_set_ds(&w.file, "g/words", &w.ds)); },
         [](World &w) {
             // Three strings for the three elements of g/words, the longest of them filling its 5
             // characters exactly. The count also appears in the allowed out-of-memory line.
             const char *words[3] = {"one", "two", "three"};
             return zelkx_wr_str(&w.ds, nullptr, nullptr, words);
         },
         {}, {std::string(xtag) + ": zelkx_wr_str: out of memory for 3 strings"}},
        {"zelkx_rd_str variable", [](World &w) { open_fixture(w); ASSERT_EQ(0, zelk_set_ds(&w.file, "g/vwords", &w.ds)); },
         [](World &w) {
             // Strings are released only after success. The last argument is 0 here, where the
             // array is on the stack; the attribute names below come in an array the call made,
             // and are released with 1.
             char *words[2] = {nullptr, nullptr};
             int rc = zelkx_rd_str(&w.ds, nullptr, nullptr, words);
             if (rc == 0) zelkx_free_strings(2, words, 0);
             return rc;
         },
         {"H5free_memory"}, {std::string(xtag) + ": zelkx_rd_str: out of memory for 2 strings"}},
        {"zelkx_attr_names", open_grid,
         [](World &w) {
             int n = 0;
             char **names = nullptr;
             int rc = zelkx_attr_names(&w.ds, &n, &names);
             if (rc == 0) zelkx_free_strings(n, names, 1);
             return rc;
         },
         {}, {std::string(xtag) + ": zelkx_attr_names: out of memory for the names"}},
        {"zelkx_wr_attr replacing", [](World &w) { open_grid_as(w, 1); },
         [](World &w) {
             // The fixture already has `scale`, stored big-endian, so this call has to replace an
             // attribute and not merely create one. The entries for `units` below do the same with
             // strings.
             double half = 0.5;
             return zelkx_wr_attr(&w.ds, "scale", H5T_IEEE_F64LE, 0, nullptr, &half);
         },
         {}, {std::string(xtag) + ": zelkx_wr_attr: out of memory for the name of scale"}},
        {"zelkx_wr_attr_vstr replacing", [](World &w) { open_grid_as(w, 1); },
         [](World &w) { return zelkx_wr_attr_vstr(&w.ds, "units", "K"); }, {},
         {std::string(xtag) + ": zelkx_wr_attr_vstr: out of memory for the name of units"}},
        {"zelkx_wr_attr_text replacing", [](World &w) { open_grid_as(w, 1); },
         [](World &w) { return zelkx_wr_attr_text(&w.ds, "units", "", 1); }, {},
         {std::string(xtag) + ": zelkx_wr_attr_text: out of memory for the name of units"}},
        {"zelkx_del_attr", [](World &w) { open_grid_as(w, 1); }, [](World &w) { return zelkx_del_attr(&w.ds, "note"); },
         {}, {std::string(xtag) + ": zelkx_del_attr: no attribute note"}},
        {"zelkx_mk_grp_path", [](World &w) { open_fixture_as(w, 1); },
         [](World &w) { return zelkx_mk_grp_path(&w.file, "g/new/deeper", &w.out); },
         {"H5Gopen2"}, {}, true},
        {"zelkx_openw_swmr", nullptr, [](World &w) { return zelkx_openw_swmr(w.scratch.c_str(), &w.out); }, {}, {}, true},
        {"zelkx_start_swmr", [](World &w) { ASSERT_EQ(0, zelkx_openw_swmr(w.scratch.c_str(), &w.file)); },
         [](World &w) { return zelkx_start_swmr(&w.file); }, {}, {}},
        {"zelkx_openr_swmr",
         [](World &w) {
             ASSERT_EQ(0, zelkx_openw_swmr(w.scratch.c_str(), &w.out));
             ASSERT_EQ(0, zelk_close(&w.out));
             // run_trial remembers `out.kind` after the setup and compares it after a failure.
             // Without this reset the record would still carry what the creating open wrote, and a
             // wrongly written kind could go unnoticed.
             w.out = blank();
         },
         [](World &w) { return zelkx_openr_swmr(w.scratch.c_str(), &w.out); }, {}, {}, true},
        {"zelkx_refresh with slab state",
         [](World &w) {
             open_grid(w);
             ASSERT_EQ(0, zelk_rd_ds_slice(&w.ds, start_a, count_a, w.buffer.data()));
         },
         [](World &w) { return zelkx_refresh(&w.ds); }, {}, {}},
        {"zelkx_flush", [](World &w) { open_grid_as(w, 1); }, [](World &w) { return zelkx_flush(&w.ds); }, {}, {}},
        {"zelkx_rd_as", open_grid,
         [](World &w) { return zelkx_rd_as(&w.ds, H5T_NATIVE_INT, nullptr, nullptr, w.buffer.data()); }, {},
         typed_refusals("zelkx_rd_as", "the dataset /g/grid", false)},
        {"zelkx_wr_as", [](World &w) { open_grid_as(w, 1); },
         [](World &w) { return zelkx_wr_as(&w.ds, H5T_NATIVE_INT, nullptr, nullptr, w.buffer.data()); }, {},
         typed_refusals("zelkx_wr_as", "the dataset /g/grid", true)},
        // By members, a nested one among them: the walk of the members
        // fails as any other call.
        {"zelkx_rd_as compound", [](World &w) {
             open_fixture(w);
             ASSERT_EQ(0, zelk_set_ds(&w.file, "g/records", &w.ds));
             // The memory type names only pos/y and w, in 8 bytes, while the stored record has 16
             // with id and pos/x besides. Members must therefore be matched by name, at both
             // levels, and not by offset.
             hid_t inner = H5Tcreate(H5T_COMPOUND, 4);
             H5Tinsert(inner, "y", 0, H5T_NATIVE_INT);
             w.native = H5Tcreate(H5T_COMPOUND, 8);
             H5Tinsert(w.native, "pos", 0, inner);
             H5Tinsert(w.native, "w", 4, H5T_NATIVE_FLOAT);
             // H5Tinsert copies the member type, so the inner one can be closed at once. The outer
             // one stays in `native` for the body and is closed after the trial.
             H5Tclose(inner);
         },
         [](World &w) { return zelkx_rd_as(&w.ds, w.native, nullptr, nullptr, w.buffer.data()); }, {},
         [] {
             // H5Tfind failing is HDF5's word that it has no conversion.
             std::vector<std::string> lines = typed_refusals("zelkx_rd_as", "the dataset /g/records", false);
             // Both names are needed for the reason given in typed_refusals: looking up the
             // dataset's name may itself be the call that fails.
             for (const char *name : {"the dataset /g/records", "the dataset (unnamed)"}) {
                 std::string t = std::string(xtag) + ": zelkx_rd_as: the member ";
                 lines.push_back(t + "pos/y of " + name + " (integer) cannot be converted to the memory type's (integer)");
                 lines.push_back(t + "w of " + name + " (floating-point) cannot be converted to the memory type's "
                                 "(floating-point)");
             }
             return lines;
         }()},
        // One column, nested: the walk to it and the type built for it fail as any other call.
        {"zelkx_rd_member", [](World &w) {
             open_fixture(w);
             ASSERT_EQ(0, zelk_set_ds(&w.file, "g/records", &w.ds));
         },
         [](World &w) { return zelkx_rd_member(&w.ds, "pos/y", H5T_NATIVE_DOUBLE, nullptr, nullptr, 3, w.buffer.data()); },
         {},
         [] {
             std::vector<std::string> lines = typed_refusals("zelkx_rd_member", "the dataset /g/records", false);
             for (const char *name : {"the dataset /g/records", "the dataset (unnamed)"}) {
                 std::string t = std::string(xtag) + ": zelkx_rd_member: ";
                 lines.push_back(t + "the member pos/y of " + name + " (integer) cannot be converted to the memory "
                                 "type's (floating-point)");
                 // Finding a member can fail at either level of pos/y, so the nested path and its
                 // parent each have a line.
                 lines.push_back(t + "the memory type's member pos/y is not in " + name);
                 lines.push_back(t + "the memory type's member pos is not in " + name);
             }
             return lines;
         }()},
        {"zelkx_rd_member array", [](World &w) {
             open_fixture(w);
             ASSERT_EQ(0, zelk_set_ds(&w.file, "g/pairs", &w.ds));
         },
         [](World &w) { return zelkx_rd_member(&w.ds, "pair", H5T_NATIVE_INT, nullptr, nullptr, 6, w.buffer.data()); },
         {},
         [] {
             std::vector<std::string> lines = typed_refusals("zelkx_rd_member", "the dataset /g/pairs", false);
             for (const char *name : {"the dataset /g/pairs", "the dataset (unnamed)"}) {
                 std::string t = std::string(xtag) + ": zelkx_rd_member: ";
                 lines.push_back(t + "the member pair of " + name + " (array) cannot be converted to the memory "
                                 "type's (array)");
                 lines.push_back(t + "the memory type's member pair is not in " + name);
             }
             // The body asks for 6 values, 3 rows of 2 shorts. This line is the message in which
             // the count came out as 3, one value for each row.
             lines.push_back(std::string(xtag) + ": zelkx_rd_member: the buffer holds 6 values; the member pair of 3 "
                             "elements has 3");
             return lines;
         }()},
        // The conversion registered for the read and taken back after it.
        {"zelkx_rd_as bitfield", [](World &w) {
             open_fixture(w);
             ASSERT_EQ(0, zelk_set_ds(&w.file, "g/flags", &w.ds));
         },
         [](World &w) { return zelkx_rd_as(&w.ds, H5T_NATIVE_UINT16, nullptr, nullptr, w.buffer.data()); }, {},
         typed_refusals("zelkx_rd_as", "the dataset /g/flags", false)},
        {"zelkx_rd_attr_as", open_grid,
         [](World &w) { return zelkx_rd_attr_as(&w.ds, "scale", H5T_NATIVE_DOUBLE, w.buffer.data()); }, {},
         typed_refusals("zelkx_rd_attr_as", "the attribute scale", false)},
        {"zelkx_commit_type", [](World &w) { open_grid_as(w, 1); },
         [](World &w) {
             // Starts invalid so that the close below runs only when the call handed over an
             // identifier. It is closed even when the call reported failure, as it would otherwise
             // be counted as left open, and a close that fails turns the result into 1.
             hid_t committed = H5I_INVALID_HID;
             int result = zelkx_commit_type(&w.file, "Cell", H5T_NATIVE_INT, &committed);
             if (committed >= 0 && H5Tclose(committed) < 0) result = 1;
             return result;
         },
         {}, {std::string(xtag) + ": zelkx_commit_type: the memory type is not a datatype"}},
        {"zelkx_reclaim_attr", open_grid,
         [](World &w) { return zelkx_reclaim_attr(&w.ds, "scale", H5T_NATIVE_DOUBLE, w.buffer.data()); }, {},
         {std::string(xtag) + ": zelkx_reclaim_attr: the memory type is not a datatype"}},
        // The quiet scope of the C++ and Fortran interfaces: whatever fails
        // in it, the error printing afterwards is the program's again.
        {"zelkx_quiet_begin", nullptr,
         [](World &) {
             (void)zelkx_quiet_begin();
             (void)zelkx_quiet_end();
             // The results are dropped, so the trial can pass only while the calls made inside are
             // ones listed in `untested`. What this scenario is really for is run_trial's
             // comparison of the error printing before and after.
             return 0;
         },
         {}, {}},
        // Integers into an enum: each value checked against the members, then written as the enum.
        {"zelkx_wr_attr_as enum from an integer", [](World &w) { open_grid_as(w, 1); },
         [](World &w) {
             // The fixture's enum has a single member, red, with the value 0, so this value is
             // accepted. One value and one member are also the counts in the allowed out-of-memory
             // lines.
             int8_t red = 0;
             return zelkx_wr_attr_as(&w.ds, "colour", H5T_NATIVE_INT8, &red);
         },
         {},
         [] {
             std::vector<std::string> lines = typed_refusals("zelkx_wr_attr_as", "the attribute colour", true);
             std::string t = std::string(xtag) + ": zelkx_wr_attr_as: ";
             lines.push_back(t + "out of memory for 1 values");
             lines.push_back(t + "out of memory for 1 enum members");
             lines.push_back(t + "the memory type (enum) cannot be converted to the attribute colour (enum)");
             return lines;
         }()},
        {"zelkx_wr_attr_as", [](World &w) { open_grid_as(w, 1); },
         [](World &w) { return zelkx_wr_attr_as(&w.ds, "scale", H5T_NATIVE_DOUBLE, w.buffer.data()); }, {},
         typed_refusals("zelkx_wr_attr_as", "the attribute scale", true)},
        {"zelkx_exists", open_fixture, [](World &w) { return zelkx_exists(&w.file, "g/inner/deep", &w.exists); }, {},
         {std::string(xtag) + ": zelkx_exists: out of memory for a path of 12 characters",
          std::string(xtag) + ": zelkx_exists: g in g/inner/deep is not a group",
          std::string(xtag) + ": zelkx_exists: inner in g/inner/deep is not a group"}},
        {"zelkx_make_scale", [](World &w) { open_grid_as(w, 1); }, [](World &w) { return zelkx_make_scale(&w.ds, "rows"); },
         {}, {}},
        {"zelkx_attach_scale",
         [](World &w) {
             // The scale's length of 6 matches the first dimension of g/grid, the one the body
             // attaches it to. `out` is an input here, so the entry leaves fills_out unset.
             open_grid_as(w, 1);
             int64_t six[1] = {6};
             ASSERT_EQ(0, zelkx_mk_ds(&w.file, "rows", H5T_NATIVE_INT, 1, six, nullptr, nullptr, &w.out));
             ASSERT_EQ(0, zelkx_make_scale(&w.out, "rows"));
         },
         [](World &w) { return zelkx_attach_scale(&w.ds, &w.out, 0); }, {}, {}},
        {"zelkx_complex_type", nullptr,
         [](World &) {
             // A negative identifier is the failure to report. Otherwise the type belongs to the
             // caller, and closing it here keeps the identifier counts level.
             hid_t t = zelkx_complex_type(8);
             return t < 0 ? 1 : H5Tclose(t) < 0;
         },
         {}, {}},
        {"zelkx_bool_type", nullptr,
         [](World &) {
             hid_t t = zelkx_bool_type();
             return t < 0 ? 1 : H5Tclose(t) < 0;
         },
         {}, {}},
        {"zelkx_reclaim", open_grid,
         [](World &w) { return zelkx_reclaim(&w.ds, H5T_NATIVE_INT, nullptr, w.buffer.data()); }, {},
         {std::string(xtag) + ": zelkx_reclaim: the memory type is not a datatype"}},
    };
}

// Runs once; trials work on copies of its file, so one scenario's changes cannot reach another.
// The names, extents and string lengths here are repeated in the calls and allowed lines of
// scenarios() and have to change together with them.
void make_fixture(const std::string &path) {
    hid_t f = h5_create(path);
    h5_group(f, "g");
    h5_group(f, "g/inner");
    h5_group(f, "g/inner/deep");
    std::vector<int> grid(6 * 8, 3);
    h5_dataset(f, "g/grid", H5T_STD_I32BE, {6, 8}, H5T_NATIVE_INT, grid.data());
    // Chunked and large enough for a chunk cache beyond HDF5's default; no
    // chunk is written, so the file stays small.
    hid_t dcpl = H5Pcreate(H5P_DATASET_CREATE);
    // 4096 / 128 = 32 chunks side by side, each 128 * 128 * 4 = 65,536 bytes, make a chunk row of
    // 2 MiB, above HDF5's default cache of 1 MiB.
    hsize_t chunk[2] = {128, 128};
    H5Pset_chunk(dcpl, 2, chunk);
    h5_dataset(f, "g/chunked", H5T_STD_I32LE, {4096, 4096}, H5T_NATIVE_INT, nullptr, dcpl);
    H5Pclose(dcpl);
    // A dataset that can grow, and string datasets, for the companion library.
    hsize_t series_dims[2] = {2, 4}, series_max[2] = {H5S_UNLIMITED, 4}, series_chunk[2] = {2, 4};
    hid_t series_space = H5Screate_simple(2, series_dims, series_max);
    hid_t series_dcpl = H5Pcreate(H5P_DATASET_CREATE);
    H5Pset_chunk(series_dcpl, 2, series_chunk);
    // Created and closed in one expression because no data is written; reads of it return fill
    // values. The chunked layout is required for a dataset with an unlimited dimension.
    H5Dclose(H5Dcreate2(f, "g/series", H5T_NATIVE_INT, series_space, H5P_DEFAULT, series_dcpl, H5P_DEFAULT));
    H5Pclose(series_dcpl);
    H5Sclose(series_space);
    hid_t fixed = H5Tcopy(H5T_C_S1);
    // The 15 characters below are three strings of 5 laid end to end, with no terminators between
    // them.
    H5Tset_size(fixed, 5);
    h5_dataset(f, "g/words", fixed, {3}, fixed, "aaaaabbbbbccccc");
    // Changing the copied type again is harmless to g/words, whose datatype was stored when it was
    // created.
    H5Tset_size(fixed, H5T_VARIABLE);
    const char *vwords[2] = {"first", "second"};
    h5_dataset(f, "g/vwords", fixed, {2}, fixed, vwords);
    H5Tclose(fixed);
    // A compound with a nested compound, for typed transfers by member.
    hid_t inner = H5Tcreate(H5T_COMPOUND, 8);
    H5Tinsert(inner, "x", 0, H5T_NATIVE_INT);
    H5Tinsert(inner, "y", 4, H5T_NATIVE_INT);
    // Offsets without gaps: id at 0, pos at 4 with its x at 4 and y at 8, w at 12, 16 bytes in
    // all. The buffer of 16 * 3 bytes below depends on that size.
    hid_t record = H5Tcreate(H5T_COMPOUND, 16);
    H5Tinsert(record, "id", 0, H5T_NATIVE_INT);
    H5Tinsert(record, "pos", 4, inner);
    H5Tinsert(record, "w", 12, H5T_NATIVE_FLOAT);
    std::vector<char> records(16 * 3, 0);
    h5_dataset(f, "g/records", record, {3}, record, records.data());
    // A table with an array column, read column by column.
    hsize_t two[1] = {2};
    // Two shorts fill the 4 bytes of the row type, so the flat array of 6 shorts is three rows:
    // {1, 2}, {3, 4}, {5, 6}.
    hid_t pair = H5Tarray_create2(H5T_NATIVE_SHORT, 1, two);
    hid_t row = H5Tcreate(H5T_COMPOUND, 4);
    H5Tinsert(row, "pair", 0, pair);
    short pairs[6] = {1, 2, 3, 4, 5, 6};
    h5_dataset(f, "g/pairs", row, {3}, row, pairs);
    H5Tclose(row);
    H5Tclose(pair);
    H5Tclose(record);
    H5Tclose(inner);
    // A bitfield, read through the companion's conversion of its own.
    unsigned char flags[4] = {0, 1, 1, 0};
    h5_dataset(f, "g/flags", H5T_STD_B8LE, {4}, H5T_NATIVE_B8, flags);
    hid_t ds = H5Dopen2(f, "g/grid", H5P_DEFAULT);
    double scale = 0.5;
    h5_attr(ds, "scale", H5T_IEEE_F64BE, {}, H5T_NATIVE_DOUBLE, &scale);
    hid_t str = H5Tcopy(H5T_C_S1);
    H5Tset_size(str, 6);
    h5_attr(ds, "units", str, {}, str, "metres");
    H5Tset_size(str, H5T_VARIABLE);
    // For a variable-length string HDF5 expects the address of the pointer, hence &note below,
    // whereas the fixed-length `units` passes the characters themselves.
    const char *note = "a note";
    h5_attr(ds, "note", str, {}, str, &note);
    H5Tclose(str);
    hid_t colour = H5Tenum_create(H5T_NATIVE_INT);
    int red = 0;
    H5Tenum_insert(colour, "red", &red);
    h5_attr(ds, "colour", colour, {}, colour, &red);
    H5Tclose(colour);
    H5Dclose(ds);
    h5_close_file(f);
}

// A newline at the end adds no empty line and empty text gives no lines, so a silent run yields
// nothing to check. A blank line in the middle is kept, and counts as printed text.
std::vector<std::string> lines_of(const std::string &text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// One row of the table. An empty `problems` means the trial passed; `call` is the first call that
// was made to fail, also when later ones failed with it.
struct Trial {
    std::string scenario, mode, call, problems;
    int nth = 0, result = 0;
};

// Runs one trial; returns false when nothing was injected (the sweep is over).
bool run_trial(const Scenario &s, const std::string &fixture_master, TempDir &dir, int nth, fault::Mode mode,
               std::vector<Trial> &table, const std::vector<std::string> &trace) {
    // Numbers the files across all scenarios and modes, so a trial never meets a file of an
    // earlier one, even if that one were still open in HDF5.
    static int serial = 0;
    World w;
    w.fixture = dir.path("fixture" + std::to_string(++serial) + ".h5");
    w.scratch = dir.path("scratch" + std::to_string(serial) + ".h5");
    std::filesystem::copy_file(fixture_master, w.fixture);
    H5E_auto2_t func_before;
    void *data_before;
    H5Eget_auto2(H5E_DEFAULT, &func_before, &data_before);
    // Counted before the setup, so what the setup opens has to be released as well before the
    // counts are compared at the end.
    IdCounts baseline = IdCounts::now();
    if (s.setup) s.setup(w);
    // Taken after the setup, since a setup may use `out` for its own purposes.
    zelk_id out_before = w.out;
    int result = 0;
    std::string printed;
    // Armed round the body alone: the setup before it and the checks after it need HDF5 calls that
    // work.
    fault::arm(nullptr, nth, mode);
    // Text on standard error is swallowed and not judged; what reaches standard output is kept for
    // the comparison with the allowed lines.
    printed = capture_stdout([&] { capture_stderr([&] { result = s.body(w); }); });
    fault::disarm();
    std::vector<std::string> injected = fault::injected_calls();
    // N was beyond the last call the body makes. A body with 12 calls thus gives trials 1 to 12
    // and stops at 13, which is cleaned up and adds no row.
    if (injected.empty()) {
        for (zelk_id *r : {&w.out, &w.ds, &w.group, &w.file}) release_record(*r);
        close_if_open(w.native);
        return false;
    }
    Trial trial;
    trial.scenario = s.name;
    trial.mode = mode == fault::Mode::transient ? "once" : "from";
    trial.nth = nth;
    trial.call = injected.front();
    trial.result = result;
    std::ostringstream problems;

    // The position just past the anchor call, counted from 1 as N is. With the anchor at index 11
    // of the trace, this becomes 12: N = 12 fails the anchor itself and is not past it, N = 13 is.
    // Without an anchor it stays 0, and every N is past it. An anchor missing from the trace puts
    // the position beyond all calls, so nothing is ignorable.
    size_t anchor = 0;
    if (s.ignorable_after)
        anchor = static_cast<size_t>(std::find(trace.begin(), trace.end(), s.ignorable_after) - trace.begin()) + 1;
    bool past_anchor = static_cast<size_t>(nth) > anchor;
    // In the persistent mode many calls fail in one run, and a single one that is not exempt is
    // enough to demand an error.
    bool any_tested = false;
    // A failure inside the chunk engine ends in HDF5's path, which succeeds.
    for (const std::string &call : injected)
        if (call.rfind("engine:", 0) != 0 && !untested.count(call) && !(s.ignorable.count(call) && past_anchor))
            any_tested = true;
    int expected = any_tested ? 1 : 0;
    if (result != expected) problems << "result " << result << ", expected " << expected << "; ";

    // If the call that sets the error printing was itself made to fail, the library had no way to
    // put the old setting back, so a difference proves nothing.
    bool restore_failed = std::find(injected.begin(), injected.end(), "H5Eset_auto2") != injected.end() ||
                          std::find(injected.begin(), injected.end(), "engine:H5Eset_auto2") != injected.end();
    H5E_auto2_t func_after;
    void *data_after;
    H5Eget_auto2(H5E_DEFAULT, &func_after, &data_after);
    if (!restore_failed && (func_after != func_before || data_after != data_before)) problems << "error printing changed; ";
    // Put back whatever happened, so that one trial's damage is not reported again by those that
    // follow.
    H5Eset_auto2(H5E_DEFAULT, func_before, data_before);

    if (s.fills_out && result == 1 && w.out.kind != out_before.kind) {
        // The exemption is narrow: one injected failure, on the last call of the undisturbed
        // trace, and that call an H5Sclose. By then the record is complete, so a written kind is
        // right although the result is 1.
        bool only_final_release = s.final_release_completes && injected.size() == 1 && trace.back() == "H5Sclose" &&
                                  trial.call == "H5Sclose" && nth == static_cast<int>(trace.size());
        if (!only_final_release) problems << "kind written on failure; ";
    }
    // Allowed lines are optional; only text outside the list is a problem.
    for (const std::string &line : lines_of(printed))
        if (std::find(s.allowed.begin(), s.allowed.end(), line) == s.allowed.end()) problems << "printed \"" << line << "\"; ";

    // What the caller legitimately holds afterwards, then what HDF5 was not
    // let release: with those gone, nothing else may be open.
    for (zelk_id *r : {&w.out, &w.ds, &w.group, &w.file}) release_record(*r);
    close_if_open(w.native);
    // A release that was made to fail never reached HDF5, so its identifier is still open through
    // no fault of the library. Any already closed above are skipped by the validity test. What
    // remains beyond the baseline has been lost by the library.
    for (hid_t refused : fault::refused_releases()) close_if_open(refused);
    IdCounts after = IdCounts::now();
    if (after != baseline) problems << "identifiers " << baseline << " before, " << after << " after; ";
    trial.problems = problems.str();
    table.push_back(trial);
    return true;
}

TEST(Sweep, EveryCallFailsOnce) {
    TempDir dir;
    std::string master = dir.path("master.h5");
    make_fixture(master);
    // Findings are gathered here and reported after the sweep, so one bad trial does not hide the
    // others.
    std::vector<Trial> table;
    size_t scenario_count = 0;
    for (const Scenario &s : scenarios()) {
        ++scenario_count;
        // Record the calls of an undisturbed run.
        World w;
        w.fixture = dir.path("trace.h5");
        w.scratch = dir.path("trace-scratch.h5");
        // These two paths are the same for all scenarios, so the previous files must go first:
        // copy_file refuses to overwrite, and the scratch file must not exist yet.
        std::filesystem::remove(w.fixture);
        std::filesystem::remove(w.scratch);
        std::filesystem::copy_file(master, w.fixture);
        if (s.setup) s.setup(w);
        // Started after the setup, as the arming in run_trial is, so position N in this trace is
        // the call that trial N makes fail.
        fault::start_trace();
        int rc = 0;
        std::string out = capture_stdout([&] { rc = s.body(w); });
        std::vector<std::string> trace = fault::stop_trace();
        for (zelk_id *r : {&w.out, &w.ds, &w.group, &w.file}) release_record(*r);
        close_if_open(w.native);
        // A scenario that fails by itself would make the trials meaningless, and one that makes no
        // calls would pass with no trial at all. Both stop the test.
        ASSERT_EQ(0, rc) << s.name << " fails undisturbed";
        ASSERT_FALSE(trace.empty()) << s.name;
        // run_trial returning false ends the inner loop. The limit of 1000 turns a scenario whose
        // calls never run out, as a retry under lasting failure might, into a failed test instead
        // of an endless one.
        for (fault::Mode mode : {fault::Mode::transient, fault::Mode::persistent})
            for (int nth = 1; run_trial(s, master, dir, nth, mode, table, trace); ++nth) ASSERT_LT(nth, 1000);
    }
    // The table: one row a trial.
    size_t failures = 0;
    fprintf(stderr, "%-38s %-4s %3s %-26s %6s  %s\n", "scenario", "mode", "N", "failing call", "result", "verdict");
    for (const Trial &t : table) {
        fprintf(stderr, "%-38s %-4s %3d %-26s %6d  %s\n", t.scenario.c_str(), t.mode.c_str(), t.nth, t.call.c_str(),
                t.result, t.problems.empty() ? "ok" : t.problems.c_str());
        if (!t.problems.empty()) {
            ++failures;
            // Does not stop the loop, so the whole table is printed and each failed trial is also
            // reported by name.
            ADD_FAILURE() << t.scenario << ", call " << t.nth << " (" << t.call << ") failing " << t.mode << ": " << t.problems;
        }
    }
    fprintf(stderr, "sweep: %zu scenarios, %zu trials, %zu with findings\n", scenario_count, table.size(), failures);
}

}  // namespace
