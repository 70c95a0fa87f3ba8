// Handles, files, navigation and creation.
#include <sys/stat.h>

#include <cstring>
#include <fstream>

#include "harness.h"
#include "zelkx.h"

using namespace harness;

namespace {

class Handles : public ::testing::Test {
protected:
    // Must stay above file_path, whose initializer calls it; members are initialized in the order
    // they are declared.
    TempDir dir;
    std::string file_path = dir.path("f.h5");

    // A file with /a/b (groups) and /a/data (4 int32s), closed again.
    void make_fixture() {
        // Built through the harness's h5_ helpers, not through zelk_ calls, so tests of opening
        // and navigation don't depend on the library's own creation functions.
        hid_t file = h5_create(file_path);
        h5_group(file, "a");
        h5_group(file, "a/b");
        int values[4] = {1, 2, 3, 4};
        h5_dataset(file, "a/data", H5T_STD_I32LE, {4}, H5T_NATIVE_INT, values);
        h5_close_file(file);
    }
};

// Fields of `after` other than `allowed` must equal those of `before`.
void expect_only_fields_written(const zelk_id &before, const zelk_id &after, std::initializer_list<size_t> allowed) {
    struct Field {
        size_t offset, size;
        const char *name;
    };
    // A new member of zelk_id needs an entry here, or writes to it go unnoticed.
    const Field fields[] = {
        {offsetof(zelk_id, kind), sizeof(int32_t), "kind"},
        {offsetof(zelk_id, file_id), sizeof(hid_t), "file_id"},
        {offsetof(zelk_id, grp_id), sizeof(hid_t), "grp_id"},
        {offsetof(zelk_id, ds_id), sizeof(hid_t), "ds_id"},
        {offsetof(zelk_id, slab_init), sizeof(int32_t), "slab_init"},
        {offsetof(zelk_id, file_space), sizeof(hid_t), "file_space"},
        {offsetof(zelk_id, mem_space), sizeof(hid_t), "mem_space"},
        {offsetof(zelk_id, native_type), sizeof(hid_t), "native_type"},
        {offsetof(zelk_id, rank), sizeof(int32_t), "rank"},
        {offsetof(zelk_id, slab_count), sizeof(hsize_t) * ZELK_MAX_RANK, "slab_count"},
    };
    for (const Field &f : fields) {
        // The offset serves as the field's identity, which lets callers name a field with a plain
        // offsetof.
        if (std::find(allowed.begin(), allowed.end(), f.offset) != allowed.end()) continue;
        // Compares raw bytes, so even a write that changes part of slab_count counts as a change
        // to that field.
        EXPECT_EQ(0, memcmp(reinterpret_cast<const char *>(&before) + f.offset,
                            reinterpret_cast<const char *>(&after) + f.offset, f.size))
            << "field " << f.name << " was written";
    }
}

// ---- Object handle -------------------------------------------------------------

TEST_F(Handles, CloseRefusesUnknownKinds) {
    for (int32_t kind : {3, -1, 100, INT32_MIN}) {
        // Starting from a poisoned record and keeping a copy lets the last check show that a
        // refused close writes nothing.
        zelk_id id = poisoned_record();
        id.kind = kind;
        zelk_id before = id;
        // Starts at the success value, so a failure has to be reported by the call itself.
        int rc = 0;
        fault::start_trace();
        std::string out = capture_stdout([&] { rc = zelk_close(&id); });
        EXPECT_TRUE(fault::stop_trace().empty()) << "kind " << kind << " reached HDF5";
        EXPECT_EQ(1, rc);
        EXPECT_EQ(std::string(tag) + ": Unknown or un-initialized id\n", out);
        EXPECT_TRUE(same_bytes(before, id));
    }
}

TEST_F(Handles, ZeroFilledRecordIsReleasedAsAFileAndRefusedByHdf5) {
    zelk_id id;
    // With every byte zero, the kind selects the release of a file and both identifiers are 0,
    // which HDF5 doesn't accept. The flush is absent from the expected calls because the intent
    // query fails.
    memset(&id, 0, sizeof id);
    int rc = 0;
    fault::start_trace();
    std::string out = capture_stdout([&] { rc = zelk_close(&id); });
    // Every release step is attempted, each refused by HDF5; the failed file
    // release asks whether HDF5 kept the identifier (it has none).
    EXPECT_EQ((std::vector<std::string>{"H5Gclose", "H5Fget_intent", "H5Fclose", "H5Iis_valid"}), fault::stop_trace());
    EXPECT_EQ(1, rc);
    EXPECT_EQ("", out);
}

TEST_F(Handles, FileHandleReleasesRootGroupThenFileAndSecondCloseFails) {
    struct Case {
        int writable;
        std::vector<std::string> calls;
    } cases[] = {
        {1, {"H5Gclose", "H5Fget_intent", "H5Fflush", "H5Fclose"}},  // data on disk before the release
        {0, {"H5Gclose", "H5Fget_intent", "H5Fclose"}},
    };
    // The order of the cases matters: the writable one creates the file that the read-only one
    // then opens.
    for (const Case &c : cases) {
        IdCounts before = IdCounts::now();
        zelk_id file;
        if (c.writable)
            ASSERT_EQ(0, zelk_openw(file_path.c_str(), 1, &file));
        else
            ASSERT_EQ(0, zelk_openr(file_path.c_str(), 0, &file));
        // An open file handle costs two identifiers, the file and its root group.
        EXPECT_EQ(before.plus(FILES, 1).plus(GROUPS, 1), IdCounts::now());
        fault::start_trace();
        EXPECT_EQ(0, zelk_close(&file));
        EXPECT_EQ(c.calls, fault::stop_trace());
        EXPECT_EQ(before, IdCounts::now());
        // Since the kind stays, the second close takes the same path again with identifiers that
        // are already released. HDF5 refuses them, and the library returns 1 without printing a
        // line on standard output.
        EXPECT_EQ(ZELK_KIND_FILE, file.kind);  // the record is not cleared
        int rc = 0;
        std::string out = capture_stdout([&] { rc = zelk_close(&file); });
        EXPECT_EQ(1, rc);
        EXPECT_EQ("", out);
    }
}

// A failing step does not stop the others: the file is released even when
// its root group is not (a full disk ends this way), a failed file release
// is followed by a second one that drops what HDF5 kept, and a second close
// of the same record leaves nothing open.
TEST_F(Handles, FailedFileReleaseStepsReleaseEverythingElse) {
    struct Case {
        const char *function;
        // Turns the counts from before the open into those expected after the failed close. Only a
        // failed group release leaves something open.
        IdCounts (*left)(IdCounts);
    } cases[] = {
        {"H5Gclose", [](IdCounts c) { return c.plus(GROUPS, 1); }},
        {"H5Fget_intent", [](IdCounts c) { return c; }},
        {"H5Fflush", [](IdCounts c) { return c; }},
        {"H5Fclose", [](IdCounts c) { return c; }},
    };
    for (const Case &c : cases) {
        IdCounts before = IdCounts::now();
        zelk_id file;
        ASSERT_EQ(0, zelk_openw(file_path.c_str(), 1, &file));
        std::vector<std::string> calls;
        {
            // The fault covers just this block, and the trace is taken inside it, so the failed
            // call is listed too. For H5Fclose the second attempt must get through, since no
            // identifier may remain afterwards.
            fault::Armed armed(c.function);
            fault::start_trace();
            EXPECT_EQ(1, zelk_close(&file)) << c.function;
            calls = fault::stop_trace();
        }
        // Without the intent there is nothing to decide the flush by.
        std::vector<std::string> expected = {"H5Gclose", "H5Fget_intent", "H5Fflush", "H5Fclose"};
        // Index 2 is the flush. A file whose intent is unknown goes straight from the query to the
        // release.
        if (strcmp(c.function, "H5Fget_intent") == 0) expected.erase(expected.begin() + 2);
        // The repeated release comes after a question whether the identifier still exists, giving
        // five calls before the insertion below is considered: group, intent, flush, release,
        // question, and then a sixth, the second release.
        if (strcmp(c.function, "H5Fclose") == 0) expected.insert(expected.end(), {"H5Iis_valid", "H5Fclose"});
        // A failed flush: what other handles hold in the file goes first
        // (attributes, datasets, groups, named datatypes; here none).
        if (strcmp(c.function, "H5Fflush") == 0)
            expected.insert(expected.end() - 1, {"H5Fget_obj_ids", "H5Fget_obj_ids", "H5Fget_obj_ids", "H5Fget_obj_ids"});
        EXPECT_EQ(expected, calls) << c.function;
        EXPECT_EQ(c.left(before), IdCounts::now()) << c.function;
        // After a failed H5Gclose this second close does release the group, yet still returns 1
        // because the file is already gone. In the other cases both identifiers are refused.
        EXPECT_EQ(1, zelk_close(&file)) << c.function;  // what was released is refused
        EXPECT_EQ(before, IdCounts::now()) << c.function;
    }
}

TEST_F(Handles, GroupAndDatasetHandlesReleaseWhatTheyHold) {
    make_fixture();
    zelk_id file, group, ds;
    ASSERT_EQ(0, zelk_openr(file_path.c_str(), 0, &file));
    // Taken with the file already open, so the counts cover the group and the dataset alone.
    IdCounts before = IdCounts::now();
    ASSERT_EQ(0, zelk_set_grp(&file, "a", &group));
    // The name is looked up from the group, so "data" here is the dataset /a/data.
    ASSERT_EQ(0, zelk_set_ds(&group, "data", &ds));
    EXPECT_EQ(0, ds.slab_init);
    fault::start_trace();
    EXPECT_EQ(0, zelk_close(&ds));  // no slab state: the dataset alone
    EXPECT_EQ(std::vector<std::string>{"H5Dclose"}, fault::stop_trace());
    EXPECT_EQ(0, zelk_close(&group));
    EXPECT_EQ(before, IdCounts::now());
    EXPECT_EQ(0, zelk_close(&file));
}

TEST_F(Handles, FailedDatasetReleaseLeavesSlabFlagAlone) {
    make_fixture();
    zelk_id file, ds;
    ASSERT_EQ(0, zelk_openr(file_path.c_str(), 0, &file));
    ASSERT_EQ(0, zelk_set_ds(&file, "a/data", &ds));
    ds.slab_init = 0;
    {
        fault::Armed armed("H5Dclose");
        // The injected failure keeps the real H5Dclose from happening, so the dataset remains open
        // and the later close of the same record succeeds.
        EXPECT_EQ(1, zelk_close(&ds));
    }
    EXPECT_EQ(0, ds.slab_init);
    EXPECT_EQ(0, zelk_close(&ds));
    EXPECT_EQ(0, zelk_close(&file));
}

TEST_F(Handles, ReleasingOneCopyReleasesEveryCopy) {
    make_fixture();
    IdCounts before = IdCounts::now();
    zelk_id file, group;
    ASSERT_EQ(0, zelk_openr(file_path.c_str(), 0, &file));
    ASSERT_EQ(0, zelk_set_grp(&file, "a", &group));
    // A plain copy of the record repeats the identifiers and adds no reference in HDF5. Whichever
    // copy is closed first releases the group, and the other one is then refused.
    zelk_id copy = group;
    EXPECT_EQ(0, zelk_close(&copy));
    EXPECT_EQ(1, zelk_close(&group));
    EXPECT_EQ(0, zelk_close(&file));
    EXPECT_EQ(before, IdCounts::now());
}

// ---- File open and create -------------------------------------------------------------

TEST_F(Handles, OpenrWritesFileAndRootGroupThenKind) {
    make_fixture();
    // Option 0 opens for reading, option 1 for reading and writing.
    for (int option : {0, 1}) {
        IdCounts before = IdCounts::now();
        // The second record keeps the poison as it was, for comparison with what the call wrote.
        zelk_id out = poisoned_record(), poisoned = out;
        ASSERT_EQ(0, zelk_openr(file_path.c_str(), option, &out)) << "option " << option;
        EXPECT_EQ(ZELK_KIND_FILE, out.kind);
        expect_only_fields_written(poisoned, out, {offsetof(zelk_id, kind), offsetof(zelk_id, file_id), offsetof(zelk_id, grp_id)});
        unsigned intent = 0;
        ASSERT_GE(H5Fget_intent(out.file_id, &intent), 0);
        // H5F_ACC_RDONLY is 0, so after the masking the comparison comes down to whether the
        // read-write bit is set. Other bits HDF5 may report are left out.
        EXPECT_EQ(option == 0 ? H5F_ACC_RDONLY : H5F_ACC_RDWR, intent & (H5F_ACC_RDONLY | H5F_ACC_RDWR));
        char name[8] = "";
        H5Iget_name(out.grp_id, name, sizeof name);
        EXPECT_STREQ("/", name);
        EXPECT_EQ(before.plus(FILES, 1).plus(GROUPS, 1), IdCounts::now());
        EXPECT_EQ(0, zelk_close(&out));
        EXPECT_EQ(before, IdCounts::now());
    }
}

TEST_F(Handles, OpenrRefusesMissingAndForeignFilesSilently) {
    std::string text = dir.path("plain.txt");
    // The unnamed stream is destroyed at the end of the statement, so the text is on disk before
    // the file is opened.
    std::ofstream(text) << "this is not an HDF5 file, only text that is long enough to be probed\n";
    for (const std::string &path : {dir.path("missing.h5"), text}) {
        // Stands in for an error handler of the application. It must not be called during the
        // probe of the file, and must be in place again afterwards.
        ErrorHandlerProbe probe;
        IdCounts before = IdCounts::now();
        zelk_id out = poisoned_record(), poisoned = out;
        int rc = 0;
        std::string err;
        // The two captures are nested so that both streams are checked for the same single call.
        std::string out_text = capture_stdout([&] { err = capture_stderr([&] { rc = zelk_openr(path.c_str(), 0, &out); }); });
        EXPECT_EQ(1, rc) << path;
        EXPECT_EQ("", out_text);
        EXPECT_EQ("", err);
        EXPECT_EQ(0, probe.calls) << "HDF5 reported an error while printing was to be off";
        EXPECT_TRUE(probe.installed()) << "error handler not restored";
        EXPECT_TRUE(same_bytes(poisoned, out));
        EXPECT_EQ(before, IdCounts::now());
    }
}

TEST_F(Handles, OpenrKeepsPrintingSwitchedOffWhenTheApplicationHadIt) {
    H5E_auto2_t saved_func;
    void *saved_data;
    H5Eget_auto2(H5E_DEFAULT, &saved_func, &saved_data);
    // Plays an application that has switched the printing off. A library that simply restored the
    // default printer would switch it on again.
    H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr);
    zelk_id out;
    EXPECT_EQ(1, zelk_openr(dir.path("missing.h5").c_str(), 0, &out));
    // Neither variable starts as null, so the nulls found below must come from HDF5's answer.
    H5E_auto2_t func = reinterpret_cast<H5E_auto2_t>(1);
    void *data = &func;
    H5Eget_auto2(H5E_DEFAULT, &func, &data);
    EXPECT_EQ(nullptr, func);
    EXPECT_EQ(nullptr, data);
    // The setting outlives this test, so the original handler is put back for the others.
    H5Eset_auto2(H5E_DEFAULT, saved_func, saved_data);
}

TEST_F(Handles, OpenrRestoresTheDefaultPrinterExactly) {
    H5E_auto2_t func_before, func_after;
    void *data_before, *data_after;
    H5Eget_auto2(H5E_DEFAULT, &func_before, &data_before);
    zelk_id out;
    // The function and its data pointer are compared separately below, since a restored handler
    // with other data would not be the same setting.
    capture_stderr([&] { EXPECT_EQ(1, zelk_openr(dir.path("missing.h5").c_str(), 0, &out)); });
    H5Eget_auto2(H5E_DEFAULT, &func_after, &data_after);
    EXPECT_EQ(func_before, func_after);
    EXPECT_EQ(data_before, data_after);
}

TEST_F(Handles, OpenrForWritingAFileOpenReadOnlyFailsInOpen) {
    make_fixture();
    // Holding the file open for reading makes HDF5 refuse to open it for writing in the same
    // process. The file itself is valid, so the failure comes from H5Fopen and not from the silent
    // check that turns away missing and foreign files.
    hid_t reader = h5_open(file_path);
    IdCounts before = IdCounts::now();
    zelk_id out = poisoned_record(), poisoned = out;
    int rc = 0;
    std::string err, text;
    text = capture_stdout([&] { err = capture_stderr([&] { rc = zelk_openr(file_path.c_str(), 1, &out); }); });
    EXPECT_EQ(1, rc);
    EXPECT_EQ("", text);
    EXPECT_NE(std::string::npos, err.find("H5Fopen")) << "HDF5 prints by its own setting";
    // The negative result of H5Fopen is stored in the record even though the open failed; the kind
    // and the group stay as they were.
    EXPECT_LT(out.file_id, 0);
    expect_only_fields_written(poisoned, out, {offsetof(zelk_id, file_id)});
    EXPECT_EQ(before, IdCounts::now());
    h5_close_file(reader);
}

TEST_F(Handles, OpenwExclusiveAndTruncating) {
    make_fixture();
    zelk_id out = poisoned_record(), poisoned = out;
    int rc = 0;
    // Option 0 creates a file only where none exists, so the fixture must be refused. The captured
    // error text from HDF5 is dropped.
    std::string text = capture_stdout([&] { capture_stderr([&] { rc = zelk_openw(file_path.c_str(), 0, &out); }); });
    EXPECT_EQ(1, rc);
    EXPECT_EQ("", text);
    EXPECT_LT(out.file_id, 0);
    expect_only_fields_written(poisoned, out, {offsetof(zelk_id, file_id)});

    ASSERT_EQ(0, zelk_openw(file_path.c_str(), 1, &out));
    H5G_info_t info;
    // The fixture's group "a" was linked in the root group, so a count of zero shows that the old
    // contents are gone.
    ASSERT_GE(H5Gget_info(out.grp_id, &info), 0);
    EXPECT_EQ(0u, info.nlinks) << "truncation leaves an empty file";
    EXPECT_EQ(0, zelk_close(&out));

    std::string fresh = dir.path("fresh.h5");
    // Compared below with the poison taken at the start of the test, which relies on
    // poisoned_record giving the same bytes each time.
    zelk_id created = poisoned_record();
    ASSERT_EQ(0, zelk_openw(fresh.c_str(), 0, &created));
    expect_only_fields_written(poisoned, created, {offsetof(zelk_id, kind), offsetof(zelk_id, file_id), offsetof(zelk_id, grp_id)});
    EXPECT_EQ(0, zelk_close(&created));
}

TEST_F(Handles, BadOptionsAreRefusedAfterTheVersionCheck) {
    make_fixture();
    struct Case {
        // A function pointer lets one loop run both open functions through the same checks.
        int (*open)(const char *, int, zelk_id *);
        const char *message;
    } cases[] = {{zelk_openr, ": Inproper open option selected\n"}, {zelk_openw, ": Improper open option selected\n"}};
    for (const Case &c : cases) {
        // The accepted options are 0 and 1, so -1 and 2 are the nearest values outside the range.
        for (int option : {-1, 2, INT32_MIN}) {
            zelk_id out = poisoned_record(), poisoned = out;
            int rc = 0;
            fault::start_trace();
            std::string text = capture_stdout([&] { rc = c.open(file_path.c_str(), option, &out); });
            std::vector<std::string> calls = fault::stop_trace();
            EXPECT_EQ(1, rc);
            EXPECT_EQ(std::string(tag) + c.message, text);
            EXPECT_TRUE(same_bytes(poisoned, out));
            ASSERT_FALSE(calls.empty());
            EXPECT_EQ("H5check_version", calls.front());
            EXPECT_NE(std::find(calls.begin(), calls.end(), "H5open"), calls.end());
            // No file function may be reached. For zelk_openw this also means that a wrong option
            // can't truncate an existing file.
            for (const std::string &call : calls) EXPECT_TRUE(call == "H5check_version" || call == "H5open") << call;
        }
    }
}

TEST_F(Handles, FailedRootGroupOpenReleasesTheFile) {
    make_fixture();
    struct Case {
        const char *name;
        int (*open)(const char *, int, zelk_id *);
        int option;
    } cases[] = {{"openr", zelk_openr, 0}, {"openr rw", zelk_openr, 1}, {"openw", zelk_openw, 1}};
    for (const Case &c : cases) {
        IdCounts before = IdCounts::now();
        zelk_id out = poisoned_record(), poisoned = out;
        int rc;
        std::string text;
        {
            fault::Armed armed("H5Gopen1");
            text = capture_stdout([&] { rc = c.open(file_path.c_str(), c.option, &out); });
            // Exactly one injected failure proves that the fault was hit, and that the return of 1
            // doesn't have some other cause.
            EXPECT_EQ(1, fault::injected());
        }
        EXPECT_EQ(1, rc) << c.name;
        EXPECT_EQ("", text);
        // The record still shows the number of the file identifier, but the count below proves
        // that the file was released. The unchanged kind is what tells that this is no usable
        // handle.
        EXPECT_GE(out.file_id, 0);
        EXPECT_LT(out.grp_id, 0);
        EXPECT_EQ(poisoned.kind, out.kind);
        expect_only_fields_written(poisoned, out, {offsetof(zelk_id, file_id), offsetof(zelk_id, grp_id)});
        EXPECT_EQ(before, IdCounts::now()) << c.name;
    }
}

TEST_F(Handles, FailedOpenOrCreateLeavesKind) {
    make_fixture();
    struct Case {
        const char *function;
        // All three cases pass option 1, which means read-write for zelk_openr and truncate for
        // zelk_openw.
        int (*open)(const char *, int, zelk_id *);
    } cases[] = {{"H5Fopen", zelk_openr}, {"H5Fcreate", zelk_openw}, {"H5Fis_hdf5", zelk_openr}};
    for (const Case &c : cases) {
        IdCounts before = IdCounts::now();
        zelk_id out = poisoned_record(), poisoned = out;
        {
            fault::Armed armed(c.function);
            EXPECT_EQ(1, c.open(file_path.c_str(), 1, &out)) << c.function;
        }
        // The check for HDF5 format runs before the record is touched. The other two functions
        // deliver the file identifier, so their negative result ends up in file_id.
        if (strcmp(c.function, "H5Fis_hdf5") == 0)
            EXPECT_TRUE(same_bytes(poisoned, out));
        else
            expect_only_fields_written(poisoned, out, {offsetof(zelk_id, file_id)});
        EXPECT_EQ(before, IdCounts::now());
    }
}

// ---- Navigation and creation --------------------------------------------------------------

TEST_F(Handles, NamesResolveFromTheParentsGroupAndFromTheRoot) {
    make_fixture();
    zelk_id file, a, b, b2;
    ASSERT_EQ(0, zelk_openr(file_path.c_str(), 0, &file));
    // A path of several steps is resolved in one call, without a handle for the group in between.
    ASSERT_EQ(0, zelk_set_grp(&file, "a/b", &b));
    ASSERT_EQ(0, zelk_set_grp(&file, "a", &a));
    ASSERT_EQ(0, zelk_set_grp(&a, "/a/b", &b2));  // absolute: from the file's root
    char name[16];
    // Asks HDF5 for the full name, so the relative and the absolute lookup can be shown to reach
    // the same group.
    H5Iget_name(b.grp_id, name, sizeof name);
    EXPECT_STREQ("/a/b", name);
    H5Iget_name(b2.grp_id, name, sizeof name);
    EXPECT_STREQ("/a/b", name);
    for (zelk_id *h : {&b2, &a, &b, &file}) EXPECT_EQ(0, zelk_close(h));
}

TEST_F(Handles, OnlyTheTabledFieldsAreWritten) {
    make_fixture();
    zelk_id file;
    ASSERT_EQ(0, zelk_openw(dir.path("g.h5").c_str(), 1, &file));
    // A group record gets no file identifier: file_id keeps its poison, so code that is handed
    // such a record must work from grp_id.
    const size_t group_fields[] = {offsetof(zelk_id, kind), offsetof(zelk_id, grp_id)};
    zelk_id poisoned = poisoned_record();
    zelk_id group = poisoned;
    ASSERT_EQ(0, zelk_mk_grp(&file, "g", &group));
    EXPECT_EQ(ZELK_KIND_GRP, group.kind);
    expect_only_fields_written(poisoned, group, {group_fields[0], group_fields[1]});
    zelk_id reopened = poisoned;
    ASSERT_EQ(0, zelk_set_grp(&file, "g", &reopened));
    expect_only_fields_written(poisoned, reopened, {group_fields[0], group_fields[1]});
    int dims[2] = {2, 3};
    zelk_id ds = poisoned;
    ASSERT_EQ(0, zelk_mk_ds(&group, "d", H5T_STD_I16BE, 2, dims, &ds));
    EXPECT_EQ(ZELK_KIND_DS, ds.kind);
    // The flag has to be written as 0 and not left as poison, because zelk_close releases slab
    // state as well when there is some.
    EXPECT_EQ(0, ds.slab_init);
    expect_only_fields_written(poisoned, ds, {offsetof(zelk_id, kind), offsetof(zelk_id, ds_id), offsetof(zelk_id, slab_init)});
    zelk_id opened = poisoned;
    ASSERT_EQ(0, zelk_set_ds(&group, "d", &opened));
    expect_only_fields_written(poisoned, opened, {offsetof(zelk_id, kind), offsetof(zelk_id, ds_id), offsetof(zelk_id, slab_init)});
    for (zelk_id *h : {&opened, &ds, &reopened, &group, &file}) EXPECT_EQ(0, zelk_close(h));
}

TEST_F(Handles, DatasetParentsAreRefusedWithEachOperationsMessage) {
    make_fixture();
    zelk_id file, ds;
    // Opened for writing, so that the creating calls can't fail merely because the file is
    // read-only.
    ASSERT_EQ(0, zelk_openr(file_path.c_str(), 1, &file));
    ASSERT_EQ(0, zelk_set_ds(&file, "a/data", &ds));
    // Seven entries keep the rank 7 case within the array. That case also fixes the order of the
    // tests: the parent's kind is judged before the rank.
    int dims[7] = {1, 1, 1, 1, 1, 1, 1};
    struct Case {
        const char *what;
        std::function<int(zelk_id *)> call;
        const char *message;
    } cases[] = {
        {"set_grp", [&](zelk_id *out) { return zelk_set_grp(&ds, "x", out); }, ": Cannot set group under a dataset\n"},
        {"mk_grp", [&](zelk_id *out) { return zelk_mk_grp(&ds, "x", out); }, ": Cannot set group under a dataset\n"},
        {"set_ds", [&](zelk_id *out) { return zelk_set_ds(&ds, "x", out); }, ": Cannot set to a dataset under a dataset\n"},
        {"mk_ds", [&](zelk_id *out) { return zelk_mk_ds(&ds, "x", H5T_NATIVE_INT, 1, dims, out); },
         ": Cannot create a dataset under a dataset\n"},
        {"mk_ds rank 7", [&](zelk_id *out) { return zelk_mk_ds(&ds, "x", H5T_NATIVE_INT, 7, dims, out); },
         ": Cannot create a dataset under a dataset\n"},
        // dims is read after the kind test: a null one is not what is wrong.
        {"mk_ds, dims null", [&](zelk_id *out) { return zelk_mk_ds(&ds, "x", H5T_NATIVE_INT, 2, nullptr, out); },
         ": Cannot create a dataset under a dataset\n"},
    };
    for (const Case &c : cases) {
        IdCounts before = IdCounts::now();
        zelk_id out = poisoned_record(), poisoned = out;
        int rc = 0;
        std::string text = capture_stdout([&] { rc = c.call(&out); });
        EXPECT_EQ(1, rc) << c.what;
        EXPECT_EQ(std::string(tag) + c.message, text) << c.what;
        // A refusal on the parent's kind must come before any write to the output record.
        EXPECT_TRUE(same_bytes(poisoned, out)) << c.what;
        EXPECT_EQ(before, IdCounts::now()) << c.what;
    }
    EXPECT_EQ(0, zelk_close(&ds));
    EXPECT_EQ(0, zelk_close(&file));
}

TEST_F(Handles, CreatedDatasetsHaveFixedExtentsUpToRankSix) {
    zelk_id file;
    ASSERT_EQ(0, zelk_openw(file_path.c_str(), 1, &file));
    int dims[7] = {2, 3, 1, 2, 1, 2, 2};
    // The count is reused through the whole test, so every refused call further down is held to it
    // as well.
    IdCounts before = IdCounts::now();
    zelk_id ds6;
    ASSERT_EQ(0, zelk_mk_ds(&file, "six", H5T_IEEE_F64LE, 6, dims, &ds6));
    EXPECT_EQ(before.plus(DATASETS, 1), IdCounts::now()) << "the dataspace was released";
    EXPECT_EQ(0, zelk_close(&ds6));
    // The list holds twelve numbers, six extents and six maximum extents. Equal halves mean that
    // the dataset can't grow.
    std::vector<hsize_t> extent = h5_extent(file.grp_id, "six");
    EXPECT_EQ((std::vector<hsize_t>{2, 3, 1, 2, 1, 2, 2, 3, 1, 2, 1, 2}), extent) << "extents, then maximum extents";

    zelk_id out = poisoned_record(), poisoned = out;
    int rc = 0;
    std::string text = capture_stdout([&] { rc = zelk_mk_ds(&file, "seven", H5T_IEEE_F64LE, 7, dims, &out); });
    EXPECT_EQ(1, rc);
    EXPECT_EQ(std::string(tag) + ": The created dataset cannot currently exceed 6 dimensions\n", text);
    EXPECT_TRUE(same_bytes(poisoned, out));
    // A refused creation must leave no link in the file either.
    EXPECT_EQ(0, H5Lexists(file.grp_id, "seven", H5P_DEFAULT));
    EXPECT_EQ(before, IdCounts::now());

    // The rank is tested before dims is read, and dims is not read above
    // six: a null one gets the rank's message, as does any rank above six.
    const std::string too_many = std::string(tag) + ": The created dataset cannot currently exceed 6 dimensions\n";
    // The attribute cases need a real value pointer, so that the rank or the dims pointer is the
    // thing refused.
    int values[1] = {0};
    struct Case {
        const char *what;
        std::function<int()> call;
        // The rank 2 case is the counterpart to those above six: with an accepted rank, the null
        // dims pointer itself is reported.
        std::string printed;
    } cases[] = {
        {"zelk_mk_ds rank 7", [&] { return zelk_mk_ds(&file, "seven", H5T_IEEE_F64LE, 7, nullptr, &out); }, too_many},
        {"zelk_mk_ds rank 100", [&] { return zelk_mk_ds(&file, "many", H5T_IEEE_F64LE, 100, nullptr, &out); }, too_many},
        {"zelk_wr_attr rank 7", [&] { return zelk_wr_attr(&file, "a", H5T_NATIVE_INT, 7, nullptr, values); }, too_many},
        {"zelk_wr_attr_str rank 7", [&] { return zelk_wr_attr_str(&file, "s", 7, nullptr, 1, "x"); }, too_many},
        {"zelkx_wr_attr rank 7", [&] { return zelkx_wr_attr(&file, "a", H5T_NATIVE_INT, 7, nullptr, values); },
         "zelkx/zelkx.cpp: zelkx_wr_attr: the rank must be 0 to 6, not 7\n"},
        {"zelk_mk_ds rank 2", [&] { return zelk_mk_ds(&file, "two", H5T_IEEE_F64LE, 2, nullptr, &out); },
         std::string(tag) + ": zelk_mk_ds: dims is a null pointer\n"},
    };
    for (const Case &c : cases) {
        int rc = 0;
        std::string printed = capture_stdout([&] { rc = c.call(); });
        EXPECT_EQ(1, rc) << c.what;
        EXPECT_EQ(c.printed, printed) << c.what;
        EXPECT_TRUE(same_bytes(poisoned, out)) << c.what;
        EXPECT_EQ(before, IdCounts::now()) << c.what;
    }
    EXPECT_EQ(0, zelk_close(&file));
}

TEST_F(Handles, Hdf5RefusalsLeaveKindAndPrintNothingOfOurOwn) {
    make_fixture();
    zelk_id file;
    ASSERT_EQ(0, zelk_openr(file_path.c_str(), 1, &file));
    int negative[1] = {-1};
    int one[1] = {1};
    struct Case {
        const char *what;
        std::function<int(zelk_id *)> call;
        size_t field;  // the identifier field that holds HDF5's result; 0: none written
    } cases[] = {
        {"mk_grp existing", [&](zelk_id *out) { return zelk_mk_grp(&file, "a", out); }, offsetof(zelk_id, grp_id)},
        {"set_grp on a dataset", [&](zelk_id *out) { return zelk_set_grp(&file, "a/data", out); }, offsetof(zelk_id, grp_id)},
        {"set_grp missing", [&](zelk_id *out) { return zelk_set_grp(&file, "nothing", out); }, offsetof(zelk_id, grp_id)},
        {"set_ds on a group", [&](zelk_id *out) { return zelk_set_ds(&file, "a/b", out); }, offsetof(zelk_id, ds_id)},
        {"mk_ds existing", [&](zelk_id *out) { return zelk_mk_ds(&file, "a/data", H5T_NATIVE_INT, 1, one, out); },
         offsetof(zelk_id, ds_id)},
        {"mk_ds negative extent", [&](zelk_id *out) { return zelk_mk_ds(&file, "neg", H5T_NATIVE_INT, 1, negative, out); }, 0},
        {"mk_ds negative rank", [&](zelk_id *out) { return zelk_mk_ds(&file, "negr", H5T_NATIVE_INT, -1, nullptr, out); }, 0},
    };
    for (const Case &c : cases) {
        IdCounts before = IdCounts::now();
        zelk_id out = poisoned_record(), poisoned = out;
        int rc = 0;
        // HDF5 may print its own errors, which are captured and dropped; standard output, where
        // the library's messages go, has to stay empty.
        std::string text = capture_stdout([&] { capture_stderr([&] { rc = c.call(&out); }); });
        EXPECT_EQ(1, rc) << c.what;
        EXPECT_EQ("", text) << c.what;
        EXPECT_EQ(poisoned.kind, out.kind) << c.what;
        if (c.field) {
            hid_t held;
            // The field is known only by its offset, so its value is copied out as bytes. This
            // lets one check serve both grp_id and ds_id.
            memcpy(&held, reinterpret_cast<char *>(&out) + c.field, sizeof held);
            EXPECT_LT(held, 0) << c.what;
            expect_only_fields_written(poisoned, out, {c.field});
        } else {
            // The two cases without a field fail before a dataset is created, so there is no HDF5
            // result to store.
            EXPECT_TRUE(same_bytes(poisoned, out)) << c.what;
        }
        EXPECT_EQ(before, IdCounts::now()) << c.what;
    }
    EXPECT_EQ(0, zelk_close(&file));
}

TEST_F(Handles, RankZeroDatasetGetsHdf5sVerdict) {
    zelk_id file, ds;
    ASSERT_EQ(0, zelk_openw(file_path.c_str(), 1, &file));
    IdCounts before = IdCounts::now();
    int rc = 0;
    // Either outcome is accepted, since the decision is HDF5's. What the test insists on is that
    // no identifier is left over, whether the call succeeded or not.
    capture_stderr([&] { rc = zelk_mk_ds(&file, "scalar", H5T_NATIVE_INT, 0, nullptr, &ds); });
    // HDF5 1.14 makes a scalar dataspace of a simple one of rank 0.
    if (rc == 0) {
        EXPECT_EQ(before.plus(DATASETS, 1), IdCounts::now());
        EXPECT_EQ(0, zelk_close(&ds));
    }
    EXPECT_EQ(before, IdCounts::now());
    EXPECT_EQ(0, zelk_close(&file));
}

TEST_F(Handles, MkDsFailures) {
    zelk_id file;
    ASSERT_EQ(0, zelk_openw(file_path.c_str(), 1, &file));
    int dims[2] = {4, 5};
    {  // dataspace not created: out untouched
        IdCounts before = IdCounts::now();
        zelk_id out = poisoned_record(), poisoned = out;
        // The fault ends with the enclosing braces, so it can't reach the next case.
        fault::Armed armed("H5Screate_simple");
        EXPECT_EQ(1, zelk_mk_ds(&file, "a", H5T_NATIVE_INT, 2, dims, &out));
        EXPECT_TRUE(same_bytes(poisoned, out));
        EXPECT_EQ(before, IdCounts::now());
    }
    {  // creation refused: ds_id negative, dataspace released
        IdCounts before = IdCounts::now();
        zelk_id out = poisoned_record(), poisoned = out;
        // The dataspace exists by the time this fails, so equal counts show that the error path
        // releases it.
        fault::Armed armed("H5Dcreate1");
        EXPECT_EQ(1, zelk_mk_ds(&file, "b", H5T_NATIVE_INT, 2, dims, &out));
        EXPECT_LT(out.ds_id, 0);
        expect_only_fields_written(poisoned, out, {offsetof(zelk_id, ds_id)});
        EXPECT_EQ(before, IdCounts::now());
    }
    {  // final release fails: a complete handle all the same
        IdCounts before = IdCounts::now();
        zelk_id out = poisoned_record();
        int rc;
        {
            // The fault ends before the handle is closed below, so that close runs undisturbed.
            fault::Armed armed("H5Sclose");
            rc = zelk_mk_ds(&file, "c", H5T_NATIVE_INT, 2, dims, &out);
        }
        // Here 1 doesn't mean that there is no handle: the kind and the dataset are valid, and the
        // caller still has to close the record or the dataset stays open.
        EXPECT_EQ(1, rc);
        EXPECT_EQ(ZELK_KIND_DS, out.kind);
        EXPECT_EQ(0, out.slab_init);
        EXPECT_EQ(before.plus(DATASETS, 1).plus(DATASPACES, 1), IdCounts::now()) << "the handle, and the dataspace HDF5 kept";
        EXPECT_EQ(0, zelk_close(&out));
        // The dataset was created before the failing step and is not removed again.
        EXPECT_EQ(1, H5Lexists(file.grp_id, "c", H5P_DEFAULT));
    }
    EXPECT_EQ(0, zelk_close(&file));
}

TEST_F(Handles, TypeStaysTheCallers) {
    zelk_id file, ds;
    ASSERT_EQ(0, zelk_openw(file_path.c_str(), 1, &file));
    // A copy is needed because HDF5 doesn't let its predefined types be closed.
    hid_t type = H5Tcopy(H5T_STD_U8LE);
    int dims[1] = {3};
    ASSERT_EQ(0, zelk_mk_ds(&file, "d", type, 1, dims, &ds));
    // H5Tget_size returns 0 for an identifier that is no longer valid, so a size of at least 1
    // shows that zelk_mk_ds didn't close the type.
    EXPECT_GE(H5Tget_size(type), 1u) << "still open";
    // Releasing the type stays the caller's duty, and the dataset made with it can still be closed
    // afterwards.
    EXPECT_EQ(0, H5Tclose(type));
    EXPECT_EQ(0, zelk_close(&ds));
    EXPECT_EQ(0, zelk_close(&file));
}

}  // namespace
