// Group listing and path query.
#include <malloc.h>

#include <cstring>

#include "harness.h"

using namespace harness;

namespace {

using Calls = std::vector<std::string>;

// Starting values double as markers: n stays at -99 and rc at -1 until the library writes them, so
// a test can tell an untouched output from a written one. The two pointers refer to memory held by
// the library. Nothing here frees them, and a later listing may release what they point at.
struct Listing {
    int rc = -1;
    int n = -99;
    char **names = nullptr;
    int *types = nullptr;
    std::string out;
    // Copies the names into strings, so the result can still be compared after the library has
    // dropped the arrays. Call it only after a successful listing: a failed one can leave n above
    // 0 with null arrays. With n at 0 or at its -99 start the loop does not run and the result is
    // empty.
    std::vector<std::pair<std::string, int>> members() const {
        std::vector<std::pair<std::string, int>> m;
        for (int i = 0; i < n; ++i) m.emplace_back(names[i], types[i]);
        return m;
    }
};

Listing list(zelk_id *id) {
    Listing l;
    // The outer capture keeps what goes to stdout for comparison, while the inner one swallows
    // stderr and its text is dropped, so l.out holds stdout alone.
    l.out = capture_stdout([&] { capture_stderr([&] { l.rc = zelk_grp_contents(id, &l.n, &l.names, &l.types); }); });
    return l;
}

using Members = std::vector<std::pair<std::string, int>>;

class Groups : public ::testing::Test {
protected:
    TempDir dir;
    std::string path = dir.path("l.h5");
    std::string other_path = dir.path("other.h5");
    zelk_id file{};

    void SetUp() override {
        hid_t other = h5_create(other_path);
        h5_group(other, "target");
        h5_close_file(other);
        // Groups made the way the library makes them (the original format).
        zelk_id f, g;
        ASSERT_EQ(0, zelk_openw(path.c_str(), 1, &f));
        // Created as d, a, B so that creation order differs from byte order, which is B (66), a
        // (97), d (100).
        for (const char *name : {"d", "a", "B"}) {
            ASSERT_EQ(0, zelk_mk_grp(&f, name, &g));
            ASSERT_EQ(0, zelk_close(&g));
        }
        // Parents come first: a exists before a/b, and a/b before a/b/c and a/data.
        ASSERT_EQ(0, zelk_mk_grp(&f, "a/b", &g));
        ASSERT_EQ(0, zelk_close(&g));
        ASSERT_EQ(0, zelk_mk_grp(&f, "a/b/c", &g));
        ASSERT_EQ(0, zelk_close(&g));
        ASSERT_EQ(0, zelk_mk_grp(&f, "empty", &g));
        ASSERT_EQ(0, zelk_close(&g));
        zelk_id ds;
        int one[1] = {1};
        ASSERT_EQ(0, zelk_mk_ds(&f, "a/data", H5T_NATIVE_INT, 1, one, &ds));
        ASSERT_EQ(0, zelk_close(&ds));
        hid_t root = f.grp_id;
        // Soft and external links store their target as text and do not resolve it on creation,
        // which is why /nowhere is accepted. Together with the committed type and the dataset
        // below, they give d five members of four different kinds.
        H5Lcreate_soft("/a", root, "d/to_a", H5P_DEFAULT, H5P_DEFAULT);
        H5Lcreate_soft("/nowhere", root, "d/dangling", H5P_DEFAULT, H5P_DEFAULT);
        H5Lcreate_external(other_path.c_str(), "/target", root, "d/external", H5P_DEFAULT, H5P_DEFAULT);
        hid_t type = H5Tcopy(H5T_NATIVE_INT);
        H5Tcommit2(root, "d/named_type", type, H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT);
        // Closes only the handle; the committed type stays in the file as d/named_type.
        H5Tclose(type);
        ASSERT_EQ(0, zelk_mk_ds(&f, "d/values", H5T_NATIVE_INT, 1, one, &ds));
        ASSERT_EQ(0, zelk_close(&ds));
        ASSERT_EQ(0, zelk_close(&f));
        // Reopened after the writing handle is closed, so the tests work on what reached the file
        // rather than on the creating session.
        ASSERT_EQ(0, zelk_openr(path.c_str(), 0, &file));
    }
    void TearDown() override { EXPECT_EQ(0, zelk_close(&file)); }

    // The caller owns the returned handle and must close it. The check is EXPECT because ASSERT
    // needs a function returning void.
    zelk_id group(const char *name) {
        zelk_id g;
        EXPECT_EQ(0, zelk_set_grp(&file, name, &g));
        return g;
    }
};

// ---- Listing ------------------------------------------------------------------------

TEST_F(Groups, RootListsInByteOrderWhateverTheCreationOrder) {
    // Taken before the call and compared after it, so an HDF5 id left open by the listing shows up
    // as a difference. Later tests use the same pair of counts, on failing calls too.
    IdCounts before = IdCounts::now();
    Listing l = list(&file);
    EXPECT_EQ(0, l.rc);
    EXPECT_EQ("", l.out);
    EXPECT_EQ((Members{{"B", H5G_GROUP}, {"a", H5G_GROUP}, {"d", H5G_GROUP}, {"empty", H5G_GROUP}}), l.members());
    EXPECT_EQ(before, IdCounts::now());
}

TEST_F(Groups, EveryKindOfMemberWithLinksNotFollowed) {
    zelk_id d = group("d");
    Listing l = list(&d);
    EXPECT_EQ(0, l.rc);
    // The type describes the link itself and not its target: to_a leads to a group yet is
    // H5G_LINK, and dangling is listed although its target does not exist.
    EXPECT_EQ((Members{{"dangling", H5G_LINK}, {"external", H5G_UDLINK}, {"named_type", H5G_TYPE},
                       {"to_a", H5G_LINK}, {"values", H5G_DATASET}}),
              l.members());
    EXPECT_EQ(0, zelk_close(&d));
}

TEST_F(Groups, EmptyGroupsGetArraysAndRepeatedListingsDoNotGrow) {
    zelk_id empty = group("empty");
    Listing l = list(&empty);
    EXPECT_EQ(0, l.rc);
    EXPECT_EQ(0, l.n);
    // An empty group still succeeds with non-null arrays, so a null pointer is not the sign of an
    // empty listing.
    EXPECT_NE(nullptr, l.names);
    EXPECT_NE(nullptr, l.types);
    // These first 100 listings let one-off allocations settle before the baseline is read. The
    // 2000 that follow may add 4096 bytes in total, about 2 bytes each, so losing even one small
    // block per listing would go over.
    for (int i = 0; i < 100; ++i) list(&empty);
    size_t before = mallinfo2().uordblks;
    for (int i = 0; i < 2000; ++i) ASSERT_EQ(0, list(&empty).rc);
    EXPECT_LE(mallinfo2().uordblks, before + 4096) << "listings accumulate memory";
    EXPECT_EQ(0, zelk_close(&empty));
}

TEST_F(Groups, LongNamesAreListedWhole) {
    // The name is 704 characters long, and its distinct ending would be missing if a fixed-size
    // buffer had cut it.
    std::string long_name(700, 'x');
    long_name += "-end";
    std::string rw = dir.path("long.h5");
    zelk_id f, g;
    ASSERT_EQ(0, zelk_openw(rw.c_str(), 1, &f));
    ASSERT_EQ(0, zelk_mk_grp(&f, long_name.c_str(), &g));
    ASSERT_EQ(0, zelk_close(&g));
    Listing l = list(&f);
    ASSERT_EQ(0, l.rc);
    ASSERT_EQ(1, l.n);
    EXPECT_EQ(long_name, l.names[0]);
    int exists = -1;
    ASSERT_EQ(0, zelk_inq_path(&f, long_name.c_str(), &exists));
    EXPECT_EQ(1, exists);
    EXPECT_EQ(0, zelk_close(&f));
}

TEST_F(Groups, NewFormatGroupsListInByteOrderToo) {
    // Many links in the newest format: HDF5 keeps them in dense storage,
    // indexed by a hash of the name.
    std::string newer = dir.path("dense.h5");
    hid_t fapl = H5Pcreate(H5P_FILE_ACCESS);
    H5Pset_libver_bounds(fapl, H5F_LIBVER_LATEST, H5F_LIBVER_LATEST);
    hid_t f = H5Fcreate(newer.c_str(), H5F_ACC_TRUNC, H5P_DEFAULT, fapl);
    H5Pclose(fapl);
    std::vector<std::string> expected;
    for (int i = 199; i >= 0; --i) {
        // Multiplying by 7919 and keeping the last three digits scatters the names, and every
        // third one starts with a capital. For example, i = 199 gives 1575881 and so m881, while i
        // = 198 gives 1567962 and so M962.
        std::string name = (i % 3 ? "m" : "M") + std::to_string(i * 7919 % 1000);
        if (H5Lexists(f, name.c_str(), H5P_DEFAULT) > 0) continue;
        h5_group(f, name.c_str());
        expected.push_back(name);
    }
    h5_close_file(f);
    // std::string compares by byte value without regard to locale, so M names sort before m names,
    // the order the listing must match.
    std::sort(expected.begin(), expected.end());
    zelk_id handle;
    ASSERT_EQ(0, zelk_openr(newer.c_str(), 0, &handle));
    Listing l = list(&handle);
    ASSERT_EQ(0, l.rc);
    std::vector<std::string> names(l.names, l.names + l.n);
    EXPECT_EQ(expected, names);
    EXPECT_EQ(0, zelk_close(&handle));
}

// Member counts that disagree with what one pass over the group finds, and
// one that int cannot carry; no real file gives them.
TEST_F(Groups, CountsThatDoNotMatchTheGroupAreRefused) {
    std::string fetch = tag_line(", ", "- H5Gget_objname_by_idx 1 failed") + " - H5Gget_objname_by_idx 1 failed\n";
    // The first count is 2147483648 + 3, above the largest int, 2147483647, and is refused before
    // n is written, so n stays at -99. Counts of 2 and 10 fit, so they reach n before the pass
    // over the 4 real members shows the mismatch.
    struct Case {
        long long members;  // what H5Gget_info reports for the root's 4
        std::string message;
        int n;              // *n_obj afterwards
    } cases[] = {
        {(1ll << 31) + 3, tag_line(", ", "too large to list") + " - a group of 2147483651 members is too large to list\n", -99},
        {2, fetch, 2},
        {10, fetch, 10},
    };
    for (const Case &c : cases) {
        // A good listing comes first, so the failing call starts with an earlier result in place.
        // The fault is armed only afterwards and therefore hits the second listing.
        ASSERT_EQ(0, list(&file).rc);
        IdCounts before = IdCounts::now();
        fault::arm_value("H5Gget_info", c.members);
        Listing l = list(&file);
        EXPECT_EQ(1, fault::injected());
        fault::disarm();
        EXPECT_EQ(1, l.rc) << c.members;
        EXPECT_EQ(c.message, l.out) << c.members;
        EXPECT_EQ(c.n, l.n) << c.members;
        EXPECT_EQ(nullptr, l.names);
        EXPECT_EQ(before, IdCounts::now());
        ASSERT_EQ(4, list(&file).n) << "the next listing starts clean";
    }
}

TEST_F(Groups, DatasetHandleIsRefusedAndTheEarlierListingStays) {
    Listing first = list(&file);
    ASSERT_EQ(0, first.rc);
    // Copied now, so that the later comparison sets the library's memory against independent
    // strings and not against itself.
    Members members = first.members();
    zelk_id a = group("a"), ds;
    ASSERT_EQ(0, zelk_set_ds(&a, "data", &ds));
    int n = -5;
    // The addresses 1 and 2 are markers that are compared and never dereferenced. A refused call
    // must leave all three outputs as they were, which null starting values could not show for a
    // call that writes null.
    char **names = reinterpret_cast<char **>(1);
    int *types = reinterpret_cast<int *>(2);
    int rc = 0;
    std::string out = capture_stdout([&] { rc = zelk_grp_contents(&ds, &n, &names, &types); });
    EXPECT_EQ(1, rc);
    EXPECT_EQ(tag_line(", ", "Error: A dataset cannot be the input id") + ": Error: A dataset cannot be the input id\n", out);
    EXPECT_EQ(-5, n);
    EXPECT_EQ(reinterpret_cast<char **>(1), names);
    EXPECT_EQ(reinterpret_cast<int *>(2), types);
    EXPECT_EQ(members, first.members()) << "the earlier listing is still readable";
    EXPECT_EQ(0, zelk_close(&ds));
    EXPECT_EQ(0, zelk_close(&a));
}

TEST_F(Groups, TwoListingsInARowHoldOnlyTheSecond) {
    zelk_id a = group("a");
    ASSERT_EQ(0, list(&file).rc);
    Listing second = list(&a);
    ASSERT_EQ(0, second.rc);
    // The root has 4 members and a has 2, so entries left over from the first listing would make
    // the result too long.
    EXPECT_EQ((Members{{"b", H5G_GROUP}, {"data", H5G_DATASET}}), second.members());
    EXPECT_EQ(0, zelk_close(&a));
}

TEST_F(Groups, FailedListingsDiscardThePreviousOne) {
    // A listing large enough to be seen in the allocator's figures.
    std::string big = dir.path("big.h5");
    hid_t f = h5_create(big);
    // Each name is at least 251 characters, so the 400 names alone take more than 100000 bytes.
    for (int i = 0; i < 400; ++i) h5_group(f, (std::to_string(i) + std::string(250, 'n')).c_str());
    h5_close_file(f);
    zelk_id big_file;
    ASSERT_EQ(0, zelk_openr(big.c_str(), 0, &big_file));
    zelk_id a = group("a");
    // The struct keeps its old id after the close, which makes the later listing of a fail before
    // any count is known; n therefore stays at -99.
    ASSERT_EQ(0, zelk_close(&a));  // its grp_id is no longer open
    ASSERT_EQ(400, list(&big_file).n);
    // Read while the big listing is still held. After the failed call, memory in use must have
    // dropped by more than 400 * 250 = 100000 bytes, so releasing only the pointer arrays would
    // not be enough.
    size_t held = mallinfo2().uordblks;
    IdCounts before = IdCounts::now();
    Listing failed = list(&a);
    EXPECT_EQ(1, failed.rc);
    EXPECT_EQ("", failed.out);
    EXPECT_EQ(-99, failed.n);
    EXPECT_EQ(nullptr, failed.names);
    if (fault::can_fail_allocations())
        EXPECT_LT(mallinfo2().uordblks + 400 * 250, held) << "the previous listing was not released";
    EXPECT_EQ(before, IdCounts::now());
    EXPECT_EQ(0, zelk_close(&big_file));
}

TEST_F(Groups, FailedListingsAreReportedAndReleasedByTheNext) {
    std::string objinfo = tag_line(", ", "- H5Gget_objinfo failed") + " - H5Gget_objinfo failed\n";
    std::string fetch = tag_line(", ", "- H5Gget_objname_by_idx 1 failed") + " - H5Gget_objname_by_idx 1 failed\n";
    std::string copy = tag_line(", ", "- H5Gget_objname_by_idx failed") + " - H5Gget_objname_by_idx failed\n";
    std::string arrays = tag_line(", ", "out of memory for a listing") + " - out of memory for a listing of 5 members\n";
    // The cases stop a listing of d at different depths: at the count, at either of the two
    // arrays, at the first or fourth malloc for a name, and at the lookup of a name or its type.
    // Only the H5Gget_info failure comes before the count of 5 is written.
    struct Case {
        const char *function;
        int nth;
        std::string message;
        bool allocation;  // needs the allocator interposed
    } cases[] = {
        {"H5Gget_objinfo", 1, objinfo, false}, {"H5Gget_objinfo", 3, objinfo, false}, {"H5Literate2", 1, fetch, false},
        {"H5Gget_info", 1, "", false},         {"calloc", 1, arrays, true},           {"calloc", 2, arrays, true},
        {"malloc", 1, copy, true},             {"malloc", 4, copy, true},
    };
    zelk_id d = group("d");
    for (const Case &c : cases) {
        if (c.allocation && !fault::can_fail_allocations()) continue;  // not under AddressSanitizer
        IdCounts before = IdCounts::now();
        Listing failed;
        {
            // The inner block limits the life of armed, so the follow-up listing runs after it is
            // gone. The result is declared outside so that it can be checked afterwards.
            fault::Armed armed(c.function, c.nth);
            failed = list(&d);
            EXPECT_EQ(1, fault::injected()) << c.function << " " << c.nth;
        }
        EXPECT_EQ(1, failed.rc) << c.function;
        EXPECT_EQ(c.message, failed.out) << c.function;
        EXPECT_EQ(strcmp(c.function, "H5Gget_info") == 0 ? -99 : 5, failed.n) << "the count is written as soon as known";
        EXPECT_EQ(nullptr, failed.names);
        EXPECT_EQ(nullptr, failed.types);
        EXPECT_EQ(before, IdCounts::now());
        Listing next = list(&d);
        ASSERT_EQ(0, next.rc);
        EXPECT_EQ(5, next.n);
        // values is last in byte order, so finding it at index 4 shows that the listing after a
        // failure is complete.
        EXPECT_STREQ("values", next.names[4]);
    }
    EXPECT_EQ(0, zelk_close(&d));
}

// ---- Path query ---------------------------------------------------------------------------

struct Query {
    // An answer is 0 or 1, so -7 in exists means that the query never wrote one.
    int rc = -1;
    int exists = -7;
    std::string out;
};

Query query(zelk_id *id, const std::string &path) {
    Query q;
    q.out = capture_stdout([&] { capture_stderr([&] { q.rc = zelk_inq_path(id, path.c_str(), &q.exists); }); });
    return q;
}

TEST_F(Groups, PathAnswers) {
    zelk_id a = group("a");
    // Paths start at the handle's group even with a leading slash: from a, /b/c is found and /a/b
    // is not. Repeated and trailing slashes add no elements, case matters, and "." is looked up
    // like any other name. A link as last element counts as existing even when its target does
    // not.
    struct Case {
        zelk_id *from;
        const char *path;
        int exists;
    } cases[] = {
        {&file, "a", 1},          {&file, "a/b/c", 1},     {&file, "/a/b/c", 1},      {&file, "a/b/c/", 1},
        {&file, "a//b///c", 1},   {&file, "a/data", 1},    {&file, "d/named_type", 1}, {&file, "d/to_a", 1},
        {&file, "d/dangling", 1}, {&file, "d/external", 1}, {&file, "missing", 0},     {&file, "a/b/missing", 0},
        {&file, "a/missing/c", 0}, {&file, "A", 0},        {&file, "a/B", 0},          {&file, ".", 0},
        {&a, "b/c", 1},           {&a, "/b/c", 1},         {&a, "/a/b", 0},            {&a, "data", 1},
    };
    for (const Case &c : cases) {
        IdCounts before = IdCounts::now();
        Query q = query(c.from, c.path);
        // A missing element, in the middle or at the end, is a normal answer: the call succeeds,
        // sets exists to 0 and prints nothing.
        EXPECT_EQ(0, q.rc) << c.path;
        EXPECT_EQ(c.exists, q.exists) << c.path;
        EXPECT_EQ("", q.out) << c.path;
        EXPECT_EQ(before, IdCounts::now()) << c.path;
    }
    EXPECT_EQ(0, zelk_close(&a));
}

TEST_F(Groups, PathsWithoutElementsListNothing) {
    Listing earlier = list(&file);
    ASSERT_EQ(0, earlier.rc);
    Members members = earlier.members();
    for (const char *path : {"", "/", "////"}) {
        fault::start_trace();
        Query q = query(&file, path);
        // rfind with position 0 returns 0 only when the name starts with H5, so the loop fails on
        // any traced HDF5 call. A path with no elements must be answered with 1 without reaching
        // the library or replacing the current listing.
        for (const std::string &call : fault::stop_trace())
            EXPECT_NE(0u, call.rfind("H5", 0)) << "'" << path << "' reached " << call;
        EXPECT_EQ(0, q.rc);
        EXPECT_EQ(1, q.exists);
        EXPECT_EQ(members, earlier.members()) << "the listing cache changed";
    }
}

TEST_F(Groups, NonGroupsBeforeTheLastElementAreReported) {
    // Links are not followed here either: b does exist under the target of to_a, yet the walk
    // stops at to_a. Unlike a missing element, which answers 0, this is an error that leaves
    // exists alone.
    struct Case {
        const char *path;
        const char *element;
    } cases[] = {{"a/data/x", "data"}, {"/d/to_a/b", "to_a"}, {"d/external/x", "external"}, {"d/named_type/x", "named_type"}};
    for (const Case &c : cases) {
        IdCounts before = IdCounts::now();
        Query q = query(&file, c.path);
        EXPECT_EQ(1, q.rc);
        EXPECT_EQ(-7, q.exists);
        // The doubled backslash passes tag_line a backslash and an n, as the message is spelled in
        // source, whereas the printed text ends in a real newline.
        EXPECT_EQ(tag_line(", ", "E: zelk_inq_path\\n") + ", E: zelk_inq_path\n" +
                      "    non-group found before the last element in the path\n" + "    path: " + c.path + "\n" +
                      "    non-group element: " + c.element + "\n",
                  q.out);
        EXPECT_EQ(before, IdCounts::now()) << c.path;
    }
}

TEST_F(Groups, DatasetHandleIsRefusedByTheQuery) {
    Listing earlier = list(&file);
    Members members = earlier.members();
    zelk_id ds;
    ASSERT_EQ(0, zelk_set_ds(&file, "a/data", &ds));
    Query q = query(&ds, "a");
    EXPECT_EQ(1, q.rc);
    EXPECT_EQ(-7, q.exists);
    EXPECT_EQ(tag_line(", ", "a dataset cannot be the input id") + ", E: zelk_inq_path, a dataset cannot be the input id\n", q.out);
    EXPECT_EQ(members, earlier.members());
    EXPECT_EQ(0, zelk_close(&ds));
}

TEST_F(Groups, QueryFailuresCloseWhatTheWalkOpened) {
    std::string after_listing = tag_line(", ", "zelk_inq_path problem, exiting", 1) + ": zelk_inq_path problem, exiting\n";
    std::string after_open = tag_line(", ", "zelk_inq_path problem, exiting", 2) + ": zelk_inq_path problem, exiting\n";
    std::string objinfo = tag_line(", ", "- H5Gget_objinfo failed") + " - H5Gget_objinfo failed\n";
    // The walk of a/b/c lists the root, a and b, and opens a and b, so failing the third
    // H5Gget_info or the second H5Gopen1 happens with a group already open. The root has 4
    // members; at one H5Gget_objinfo call per member, the fifth call falls in the listing of a.
    struct Case {
        const char *function;
        int nth;
        std::string message;
    } cases[] = {
        {"H5Gopen1", 1, after_open},  {"H5Gopen1", 2, after_open},      {"H5Gget_info", 1, after_listing},
        {"H5Gget_info", 3, after_listing}, {"H5Gget_objinfo", 5, objinfo + after_listing},
    };
    for (const Case &c : cases) {
        IdCounts before = IdCounts::now();
        Query q;
        {
            fault::Armed armed(c.function, c.nth);
            q = query(&file, "a/b/c");
            EXPECT_EQ(1, fault::injected()) << c.function;
        }
        EXPECT_EQ(1, q.rc) << c.function << " " << c.nth;
        EXPECT_EQ(-7, q.exists);
        EXPECT_EQ(c.message, q.out) << c.function << " " << c.nth;
        // Checks that groups opened before the failure were closed on the error path as well.
        EXPECT_EQ(before, IdCounts::now()) << c.function << " " << c.nth;
    }
}

TEST_F(Groups, WalkedGroupsAreClosedInTheOrderOpened) {
    fault::start_trace();
    Query q = query(&file, "a/b/c");
    Calls calls = fault::stop_trace();
    EXPECT_EQ(1, q.exists);
    Calls opens_and_closes;
    for (const std::string &call : calls)
        if (call == "H5Gopen1" || call == "H5Gclose") opens_and_closes.push_back(call);
    // Three elements need two opens, because c is only looked up in the listing of b. Both closes
    // come after both opens, so a stays open while b is being walked.
    EXPECT_EQ((Calls{"H5Gopen1", "H5Gopen1", "H5Gclose", "H5Gclose"}), opens_and_closes);
}

TEST_F(Groups, CallersTokeniserSequenceSurvivesAQuery) {
    // A writable array is needed because strtok puts terminators into it. strtok also keeps its
    // position in hidden shared state, so a query that split its path with strtok would make the
    // next call continue in the wrong string instead of returning "two".
    char text[] = "one,two,three";
    char *first = strtok(text, ",");
    ASSERT_STREQ("one", first);
    Query q = query(&file, "a/b/c");
    EXPECT_EQ(1, q.exists);
    EXPECT_STREQ("two", strtok(nullptr, ","));
    EXPECT_STREQ("three", strtok(nullptr, ","));
}

TEST_F(Groups, LongPaths) {
    // Leading slashes add length without adding elements, so the first three paths still name a or
    // a/b, the third at 20003 characters. The last is 9002 characters long and ends in a name that
    // does not exist, which must be a plain 0 and not an error.
    struct Case {
        std::string path;
        int exists;
    } cases[] = {
        {std::string(4094, '/') + "a", 1},                     // exactly 4095 characters
        {std::string(4095, '/') + "a", 1},                     // 4096
        {std::string(20000, '/') + "a/b", 1},
        {"a/" + std::string(9000, 'z'), 0},
    };
    for (const Case &c : cases) {
        IdCounts before = IdCounts::now();
        Query q = query(&file, c.path);
        EXPECT_EQ(0, q.rc) << c.path.size();
        EXPECT_EQ(c.exists, q.exists) << c.path.size();
        EXPECT_EQ("", q.out);
        EXPECT_EQ(before, IdCounts::now());
    }
}

TEST_F(Groups, QueryAllocationFailures) {
    if (!fault::can_fail_allocations()) GTEST_SKIP() << "the allocator cannot be interposed under AddressSanitizer";
    // The first malloc is for the path, 5 characters in a/b/c, and the second for its 3 elements.
    // Both come before the walk has an answer, so exists keeps its -7.
    struct Case {
        int nth;
        std::string message;
    } cases[] = {
        {1, tag_line(", ", "out of memory for a path") + ", E: zelk_inq_path, out of memory for a path of 5 characters\n"},
        {2, tag_line(", ", "out of memory for %d path elements") + ", E: zelk_inq_path, out of memory for 3 path elements\n"},
    };
    for (const Case &c : cases) {
        IdCounts before = IdCounts::now();
        Query q;
        {
            fault::Armed armed("malloc", c.nth);
            q = query(&file, "a/b/c");
        }
        EXPECT_EQ(1, q.rc);
        EXPECT_EQ(-7, q.exists);
        EXPECT_EQ(c.message, q.out);
        EXPECT_EQ(before, IdCounts::now());
    }
}

}  // namespace
