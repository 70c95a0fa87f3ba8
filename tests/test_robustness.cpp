// What survives faults: processes that end with files open, a full disk or
// a kill; null dataspaces; dense groups; the chunk cache of chunked datasets.
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <numeric>
#include <random>

#include <sstream>

#include "harness.h"
#include "zelkx.h"

using namespace harness;

namespace {

struct ChildResult {
    int status;
    std::string out;
};

// Runs child_scenarios with its standard output in a pipe; with
// `kill_after`, sends SIGKILL `delay_ms` after that text has arrived.
// `environment`: variables set (a null value: unset) in the child.
ChildResult run_child(const char *scenario, const std::string &file, const char *kill_after = nullptr,
                      int delay_ms = 0,
                      const std::vector<std::pair<const char *, const char *>> &environment = {}) {
    int fds[2];
    EXPECT_EQ(0, pipe(fds));
    pid_t pid = fork();
    if (pid == 0) {
        for (const auto &[name, value] : environment)
            if (value ? setenv(name, value, 1) : unsetenv(name)) _exit(126);
        dup2(fds[1], 1);
        close(fds[0]);
        execl(ZELK_CHILD_SCENARIOS, ZELK_CHILD_SCENARIOS, scenario, file.c_str(), static_cast<char *>(nullptr));
        _exit(127);
    }
    close(fds[1]);
    std::string out;
    char buffer[256];
    for (ssize_t n; (n = read(fds[0], buffer, sizeof buffer)) > 0;) {
        out.append(buffer, static_cast<size_t>(n));
        if (kill_after && out.find(kill_after) != std::string::npos) {
            usleep(static_cast<useconds_t>(delay_ms) * 1000);
            kill(pid, SIGKILL);
            kill_after = nullptr;
        }
    }
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    return {status, out};
}

// The settings that turn the library's caches and buffer off, each read
// once per process (so each case is a process of its own): what the
// calls of appends, an open and a row-by-row read show of them.
TEST(Processes, EachMemorySettingTurnsItsOwnCacheOff) {
    TempDir dir;
    const char *on = "appends: H5Dwrite 0, H5Dwrite_chunk 4; open: H5Pset_chunk_cache 1, cache 8388608 bytes; ";
    struct Case {
        const char *name, *value;
        std::string expected;
    } cases[] = {
        {"ZELK_SLAB_CACHE_MB", nullptr, std::string(on) + "rows: H5Dread 0\n"},
        {"ZELK_SLAB_CACHE_MB", "0", std::string(on) + "rows: H5Dread 256\n"},  // every row HDF5's
        {"ZELK_WRITE_BUFFER_MB", "0",
         "appends: H5Dwrite 32, H5Dwrite_chunk 0; open: H5Pset_chunk_cache 1, cache 8388608 bytes; rows: H5Dread 0\n"},
        {"ZELK_CHUNK_CACHE_MB", "0",
         "appends: H5Dwrite 0, H5Dwrite_chunk 4; open: H5Pset_chunk_cache 0, cache 1048576 bytes; rows: H5Dread 0\n"},
        // Twice the row of chunks (4 MiB) is more: the bound.
        {"ZELK_CHUNK_CACHE_MB", "3",
         "appends: H5Dwrite 0, H5Dwrite_chunk 4; open: H5Pset_chunk_cache 1, cache 3145728 bytes; rows: H5Dread 0\n"},
        // No more than HDF5's own: HDF5's own, untouched.
        {"ZELK_CHUNK_CACHE_MB", "1",
         "appends: H5Dwrite 0, H5Dwrite_chunk 4; open: H5Pset_chunk_cache 0, cache 1048576 bytes; rows: H5Dread 0\n"},
    };
    for (const Case &c : cases) {
        std::vector<std::pair<const char *, const char *>> environment = {
            {"ZELK_THREADS", "4"}, {"ZELK_SLAB_CACHE_MB", nullptr}, {"ZELK_WRITE_BUFFER_MB", nullptr},
            {"ZELK_CHUNK_CACHE_MB", nullptr}, {c.name, c.value}};
        ChildResult r = run_child("switches", dir.path("switches.h5"), nullptr, 0, environment);
        EXPECT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0) << c.name << " " << r.status;
        EXPECT_EQ(c.expected, r.out) << c.name << "=" << (c.value ? c.value : "(unset)");
    }
}

// A band beyond the cache's bound still gets the bound: columns of a block
// of rows come back to the block's chunks while they are cached.  Chunks of
// 16 whole rows, a column crossing all 128 of them (8 MiB) under a bound of
// 4 MiB: each chunk is decoded once (a cache left at HDF5's default, or
// sized only for the one-chunk row band, decoded 32 chunks a column).
TEST(Processes, ColumnsOfARowBlockDecodeEachChunkOnceUnderTheBound) {
    TempDir dir;
    ChildResult r = run_child("tall-slabs", dir.path("tall.h5"), nullptr, 0, {{"ZELK_CHUNK_CACHE_MB", "4"}});
    EXPECT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0) << r.status;
    EXPECT_EQ("decodes 128\n", r.out);
}

std::vector<int> read_ints(const std::string &path, const char *name) {
    hid_t f = h5_open(path);
    std::vector<int> values(h5_extent(f, name).at(0));
    hid_t ds = H5Dopen2(f, name, H5P_DEFAULT);
    EXPECT_GE(H5Dread(ds, H5T_NATIVE_INT, H5S_ALL, H5S_ALL, H5P_DEFAULT, values.data()), 0);
    H5Dclose(ds);
    h5_close_file(f);
    return values;
}

// The chunk engine's workers stop before the exit hook and HDF5's own
// clean-up: a program that used them and returns from main with its file
// open ends normally with a complete file.
TEST(Processes, EndingAfterTheChunkEnginesWorkersKeepsTheData) {
    TempDir dir;
    std::string path = dir.path("engine-exit.h5");
    ChildResult r = run_child("engine-exit", path);
    ASSERT_TRUE(WIFEXITED(r.status)) << "signal " << WTERMSIG(r.status);
    EXPECT_EQ(0, WEXITSTATUS(r.status));
    EXPECT_EQ("read back\n", r.out);
    std::vector<int> values = read_ints(path, "x");
    ASSERT_EQ(640u * 256u, values.size());
    for (size_t i = 0; i < values.size(); i += 997) EXPECT_EQ(static_cast<int>(i), values[i]);
}

// Rows that the chunk engine's write buffer still holds when main returns
// reach the file through the exit hook; rows that cannot be written fail
// the release that writes them.  HDF5's path alone (ZELK_THREADS=1, whose
// chunk cache holds the rows) ends the same way.
TEST(Processes, HeldRowsReachTheFileAtExitOrFailTheirRelease) {
    TempDir dir;
    for (const char *threads : {"1", ""}) {
        std::string label = *threads ? "ZELK_THREADS=1" : "all threads";
        if (*threads)
            setenv("ZELK_THREADS", threads, 1);
        else
            unsetenv("ZELK_THREADS");
        std::string path = dir.path("held-at-exit" + std::string(threads) + ".h5");
        ChildResult r = run_child("append-exit", path);
        ASSERT_TRUE(WIFEXITED(r.status)) << label << ": signal " << WTERMSIG(r.status);
        EXPECT_EQ(0, WEXITSTATUS(r.status)) << label;
        EXPECT_EQ("appended 1001\n", r.out) << label;
        hid_t f = h5_open(path);
        ASSERT_EQ((std::vector<hsize_t>{1001, 256, H5S_UNLIMITED, 256}), h5_extent(f, "rows")) << label;
        std::vector<int> values(1001 * 256);
        hid_t ds = H5Dopen2(f, "rows", H5P_DEFAULT);
        EXPECT_GE(H5Dread(ds, H5T_NATIVE_INT, H5S_ALL, H5S_ALL, H5P_DEFAULT, values.data()), 0);
        H5Dclose(ds);
        h5_close_file(f);
        for (size_t i = 0; i < values.size(); ++i) ASSERT_EQ(static_cast<int>(i), values[i]) << label << " at " << i;

        r = run_child("append-full-close", dir.path("held-full" + std::string(threads) + ".h5"));
        ASSERT_TRUE(WIFEXITED(r.status)) << label << ": signal " << WTERMSIG(r.status);
        EXPECT_EQ(0, WEXITSTATUS(r.status)) << label;
        EXPECT_EQ("appends failed 0, releases 1 1\n", r.out) << label;
    }
    unsetenv("ZELK_THREADS");
}

TEST(Processes, EndingWithFilesOpenFullDisksAndKillsKeepTheData) {
    TempDir dir;
    {
        // A file created, another creation failing, the first opened three
        // more times, and main returns: HDF5's exit clean-up used to crash.
        std::string path = dir.path("left-open.h5");
        ChildResult r = run_child("exit-open", path);
        ASSERT_TRUE(WIFEXITED(r.status)) << "signal " << WTERMSIG(r.status);
        EXPECT_EQ(0, WEXITSTATUS(r.status));
        std::vector<int> values = read_ints(path, "x");
        ASSERT_EQ(64u, values.size());
        for (int i = 0; i < 64; ++i) EXPECT_EQ(3 * i, values[i]);
    }
    {
        // Every failure reported and no crash at exit.  HDF5 keeps the file
        // identifier when the file's release fails (its final flush cannot
        // be written); the second release that zelk_close makes drops it, and
        // closing the record again is refused instead of reaching the freed file.
        ChildResult r = run_child("full-disk", dir.path("full.h5"));
        ASSERT_TRUE(WIFEXITED(r.status)) << "signal " << WTERMSIG(r.status);
        EXPECT_EQ(0, WEXITSTATUS(r.status));
        EXPECT_EQ("dataset release 1, file release 1, file identifiers left 0, others 0, second file release 1\n", r.out);
    }
    {
        // A full disk and main returning with a group, a dataset and an
        // attribute open: the exit hook releases them before their file.
        ChildResult r = run_child("full-disk-exit", dir.path("full-exit.h5"));
        ASSERT_TRUE(WIFEXITED(r.status)) << "signal " << WTERMSIG(r.status);
        EXPECT_EQ(0, WEXITSTATUS(r.status));
    }
    {
        // Closed file handle, dataset handle still open, then SIGKILL: the
        // file was flushed when its handle was closed.
        std::string path = dir.path("killed.h5");
        ChildResult r = run_child("kill-after-close", path);
        ASSERT_TRUE(WIFSIGNALED(r.status));
        EXPECT_EQ(SIGKILL, WTERMSIG(r.status));
        std::vector<int> values = read_ints(path, "kept");
        ASSERT_EQ(64u, values.size());
        for (int i = 0; i < 64; ++i) EXPECT_EQ(7 * i + 1, values[i]);
    }
}

// A full disk after a checkpoint: the file no longer opens ("truncated
// file"), as HDF5 wrote its superblock for data that never reached the
// disk; zelk-ls says how to repair it, and after that truncate the file
// opens with every row of the checkpoint.
TEST(Processes, AFullDiskAfterACheckpointIsRepairedByTruncate) {
    TempDir dir;
    for (int round = 0; round < 20; ++round) {
        std::string path = dir.path("full" + std::to_string(round) + ".h5");
        ChildResult r = run_child("append-flush-full", path);
        ASSERT_TRUE(WIFEXITED(r.status)) << "signal " << WTERMSIG(r.status);
        ASSERT_EQ(0, WEXITSTATUS(r.status)) << r.out;
        EXPECT_EQ("checkpoint 5000, appended 1 more, releases 1 1\n", r.out);
        zelk_id file;
        int opened = 0;
        capture_stderr([&] { opened = zelk_openr(path.c_str(), 0, &file); });
        ASSERT_EQ(1, opened) << "the file opens as it is";
        // zelk-ls names the size to extend the file to.
        std::string command = std::string(ZELK_LS) + " " + path + " 2>&1";
        FILE *ls = popen(command.c_str(), "r");
        ASSERT_NE(nullptr, ls);
        std::string said;
        char buffer[512];
        for (size_t n; (n = fread(buffer, 1, sizeof buffer, ls)) > 0;) said.append(buffer, n);
        EXPECT_EQ(1, WEXITSTATUS(pclose(ls)));
        size_t at = said.find("`truncate -s ");
        ASSERT_NE(std::string::npos, at) << said;
        unsigned long long size = std::stoull(said.substr(at + 13));
        EXPECT_NE(std::string::npos, said.find("truncate -s " + std::to_string(size) + " " + path + "`")) << said;
        ASSERT_EQ(0, truncate(path.c_str(), static_cast<off_t>(size)));
        ASSERT_EQ(0, zelk_openr(path.c_str(), 0, &file)) << "after the truncate";
        std::vector<int> rows(5000 * 256, -1);
        int start[2] = {0, 0}, count[2] = {5000, 256};
        zelk_id ds;
        ASSERT_EQ(0, zelk_set_ds(&file, "rows", &ds));
        ASSERT_EQ(0, zelk_rd_ds_slice(&ds, start, count, rows.data()));
        for (int i = 0; i < 5000 * 256; ++i) ASSERT_EQ(i, rows[size_t(i)]) << "round " << round;
        EXPECT_EQ(0, zelk_close(&ds));
        EXPECT_EQ(0, zelk_close(&file));
    }
}

// A checkpoint: a writer killed after zelkx_flush and before its next write
// leaves a file that HDF5, h5py and the library open with every row.
TEST(Processes, KilledAfterAFlushKeepsEveryRow) {
    TempDir dir;
    std::string path = dir.path("checkpoint.h5");
    ChildResult r = run_child("append-flush", path, "flushed 5000\n");
    ASSERT_TRUE(WIFSIGNALED(r.status));
    EXPECT_EQ(SIGKILL, WTERMSIG(r.status));
    EXPECT_EQ("flushed 5000\n", r.out);
    zelk_id file, ds;
    ASSERT_EQ(0, zelk_openr(path.c_str(), 0, &file));
    ASSERT_EQ(0, zelk_set_ds(&file, "rows", &ds));
    std::vector<int> rows(5000 * 256);
    ASSERT_EQ(0, zelk_rd_ds(&ds, rows.data()));
    for (size_t i = 0; i < rows.size(); ++i) ASSERT_EQ(static_cast<int>(i), rows[i]) << i;
    EXPECT_EQ(0, zelk_close(&ds));
    EXPECT_EQ(0, zelk_close(&file));
    EXPECT_EQ(0, run_python("import h5py, numpy as np\nf = h5py.File('" + path +
                            "', 'r')\nd = f['rows'][...]\nassert d.shape == (5000, 256), d.shape\n"
                            "assert (d.ravel() == np.arange(5000 * 256)).all()\n"));
}

// HDF5 calls the application's error handler while the library holds its
// lock; a handler that calls the library again, or exit() (whose hook takes
// the lock too), must not deadlock on its own thread.  The children end
// themselves with SIGALRM after 20 s, which is how a deadlock would show.
TEST(Processes, ErrorHandlersMayCallTheLibraryAgain) {
    TempDir dir;
    struct Case {
        const char *scenario;
        int status;
        std::string out;
    } cases[] = {
        {"reenter", 0,
         "handler: 1 members, first x\nhandler: dataset release 0\nmissing dataset: 1\nfile release: 0\n"},
        {"exit-in-handler", 3, ""},
    };
    for (const Case &c : cases) {
        std::string path = dir.path(std::string(c.scenario) + ".h5");
        ChildResult r = run_child(c.scenario, path);
        ASSERT_TRUE(WIFEXITED(r.status)) << c.scenario << ": signal " << WTERMSIG(r.status);
        EXPECT_EQ(c.status, WEXITSTATUS(r.status)) << c.scenario;
        EXPECT_EQ(c.out, r.out) << c.scenario;
        std::vector<int> values = read_ints(path, "x");  // the exit hook left a complete file
        ASSERT_EQ(64u, values.size()) << c.scenario;
        EXPECT_EQ(63, values[63]) << c.scenario;
    }
}

// An error handler calls exit() inside a companion call while a second
// thread is inside a core call that waits for HDF5's lock (held by the
// exiting thread): the exit hooks of both libraries and of the chunk engine
// wait for nobody, and the process ends with the status it asked for.  A
// hang ends the child with SIGALRM after 20 s.
TEST(Processes, ExitNeverWaitsForAnotherThread) {
    TempDir dir;
    for (const char *scenario : {"exit-busy-read", "exit-busy-write", "exit-busy-append", "exit-busy-engine-read",
                                 "exit-busy-engine-write"}) {
        for (int round = 0; round < 3; ++round) {
            ChildResult r = run_child(scenario, dir.path(std::string(scenario) + std::to_string(round) + ".h5"));
            ASSERT_TRUE(WIFEXITED(r.status)) << scenario << ": signal " << WTERMSIG(r.status);
            EXPECT_EQ(3, WEXITSTATUS(r.status)) << scenario;
        }
    }
    // A failed file release (a full disk) with 200 group handles of the file
    // still open when main returns: the process ends normally.
    ChildResult r = run_child("full-disk-groups-exit", dir.path("groups.h5"));
    ASSERT_TRUE(WIFEXITED(r.status)) << "signal " << WTERMSIG(r.status);
    EXPECT_EQ(0, WEXITSTATUS(r.status));
}

// fork() while eight threads transfer through both libraries (the engine
// on): every child reads a file of its own and ends; none inherits a lock
// held by a thread it does not have.
TEST(Processes, ForkWhileOtherThreadsTransfer) {
#if defined(__SANITIZE_ADDRESS__)
    // GCC 12's AddressSanitizer does not lock its allocator around fork: a
    // child forked while another thread allocates may hang inside malloc,
    // whatever the library does.  The plain tree runs this test.
    GTEST_SKIP() << "the sanitizer's allocator is not fork-safe";
#endif
    TempDir dir;
    ChildResult r = run_child("fork-busy", dir.path("fork.h5"));
    ASSERT_TRUE(WIFEXITED(r.status)) << "signal " << WTERMSIG(r.status);
    EXPECT_EQ(0, WEXITSTATUS(r.status));
    EXPECT_EQ("children hung 0, failed 0\n", r.out);
}

// Under an address-space limit, a whole read that HDF5's path alone gets
// through gets through with the engine's 15 threads too: workers have small
// stacks and are made only while they leave half the room to HDF5's path
// (before, idle workers' 8 MiB stacks and malloc arenas made the read fail
// at limits where HDF5's path succeeded).
TEST(Processes, AnAddressSpaceLimitThatHdf5MeetsTheEngineMeetsToo) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizers reserve more address space than any limit allows";
#endif
    TempDir dir;
    ChildResult r = run_child("address-limit", dir.path("limit.h5"));
    ASSERT_TRUE(WIFEXITED(r.status)) << "signal " << WTERMSIG(r.status);
    ASSERT_EQ(0, WEXITSTATUS(r.status)) << r.out;
    std::istringstream lines(r.out);
    int margins = 0, alone_succeeded = 0;
    for (std::string line; std::getline(lines, line);) {
        int margin = 0, alone = -1, engine = -1;
        ASSERT_EQ(3, sscanf(line.c_str(), "%d MiB: alone %d, engine %d", &margin, &alone, &engine)) << line;
        ++margins;
        if (alone != 0) continue;
        ++alone_succeeded;
        EXPECT_EQ(0, engine) << line;
    }
    EXPECT_EQ(11, margins) << r.out;
    EXPECT_GT(alone_succeeded, 0) << r.out;
}

// A null dataspace has rank 0 like a scalar but no element: every transfer
// refuses it by name, and nothing stays open.
TEST(NullDataspaces, EveryTransferRefusesThem) {
    TempDir dir;
    std::string path = dir.path("null.h5");
    hid_t f = h5_create(path);
    hid_t null_space = H5Screate(H5S_NULL);
    hid_t ds = H5Dcreate2(f, "empty", H5T_NATIVE_INT, null_space, H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT);
    hid_t attr = H5Acreate2(ds, "nothing", H5T_NATIVE_DOUBLE, null_space, H5P_DEFAULT, H5P_DEFAULT);
    H5Aclose(attr);
    H5Dclose(ds);
    H5Sclose(null_space);
    h5_close_file(f);

    zelk_id file;
    ASSERT_EQ(0, zelk_openr(path.c_str(), 1, &file));
    const std::string dataset_line = std::string(tag) + ": the dataset /empty has a null dataspace and holds no elements\n";
    const std::string read_line = tag_line(":", "failed to read the %s dataset") + " - failed to read the empty dataset\n";
    int start[1] = {0}, count[1] = {1};
    struct Case {
        const char *operation;
        std::function<int(zelk_id &, zelk_id &, int *)> call;
        std::string printed;
    } cases[] = {
        {"zelk_rd_ds", [](zelk_id &, zelk_id &d, int *b) { return zelk_rd_ds(&d, b); }, dataset_line},
        {"zelk_wr_ds", [](zelk_id &, zelk_id &d, int *b) { return zelk_wr_ds(&d, b); }, dataset_line},
        {"zelk_rd_ds_slice", [&](zelk_id &, zelk_id &d, int *b) { return zelk_rd_ds_slice(&d, start, count, b); }, dataset_line},
        {"zelk_wr_ds_slice", [&](zelk_id &, zelk_id &d, int *b) { return zelk_wr_ds_slice(&d, start, count, b); }, dataset_line},
        {"zelk_grab_ds", [](zelk_id &p, zelk_id &, int *b) { return zelk_grab_ds(&p, "empty", b); }, dataset_line + read_line},
        {"zelk_grab_ds_slice", [&](zelk_id &p, zelk_id &, int *b) { return zelk_grab_ds_slice(&p, "empty", start, count, b); },
         dataset_line + read_line},
        {"zelk_rd_attr", [](zelk_id &, zelk_id &d, int *b) { return zelk_rd_attr(&d, "nothing", b); },
         std::string(tag) + ": the attribute nothing has a null dataspace and holds no elements\n"},
    };
    for (const Case &c : cases) {
        zelk_id empty;
        ASSERT_EQ(0, zelk_set_ds(&file, "empty", &empty));
        IdCounts before = IdCounts::now();
        int buffer[2] = {-7, -7};
        int rc = 0;
        std::string out = capture_stdout([&] { rc = c.call(file, empty, buffer); });
        EXPECT_EQ(1, rc) << c.operation;
        EXPECT_EQ(c.printed, out) << c.operation;
        EXPECT_EQ(-7, buffer[0]) << c.operation;
        EXPECT_EQ(0, empty.slab_init) << c.operation;
        EXPECT_EQ(before, IdCounts::now()) << c.operation;
        EXPECT_EQ(0, zelk_close(&empty));
    }
    // Described as the specification says: rank 0.
    zelk_id empty;
    ASSERT_EQ(0, zelk_set_ds(&file, "empty", &empty));
    int type_class = -9, rank = -9, dims[6] = {0}, size = 0;
    hid_t native = -1;
    EXPECT_EQ(0, zelk_info(&empty, nullptr, &type_class, &native, &rank, dims, &size));
    EXPECT_EQ(0, rank);
    EXPECT_EQ(H5T_INTEGER, type_class);
    H5Tclose(native);
    EXPECT_EQ(0, zelk_close(&empty));
    EXPECT_EQ(0, zelk_close(&file));
}

// Dense groups (link storage in a fractal heap) are listed in one native-order
// pass and sorted here: the same increasing byte order as the name index.
TEST(Listing, DenseGroupsAreListedInByteOrder) {
    TempDir dir;
    std::string path = dir.path("dense.h5");
    hid_t f = h5_create(path);
    hid_t gcpl = H5Pcreate(H5P_GROUP_CREATE);
    H5Pset_link_phase_change(gcpl, 0, 0);  // dense from the first link
    hid_t g = H5Gcreate2(f, "dense", H5P_DEFAULT, gcpl, H5P_DEFAULT);
    std::vector<std::string> names;
    for (int i = 0; i < 300; ++i) names.push_back((i % 3 ? "m" : "M") + std::to_string(i * 7919 % 1000) + "_" + std::to_string(i));
    names.push_back("\xc3\xa9t\xc3\xa9");  // bytes above 0x7f sort last
    names.push_back("_");
    std::vector<std::string> creation = names;
    std::shuffle(creation.begin(), creation.end(), std::mt19937(7));
    for (const std::string &name : creation) h5_group(g, name.c_str());
    H5Gclose(g);
    H5Pclose(gcpl);
    h5_close_file(f);

    zelk_id file, group;
    ASSERT_EQ(0, zelk_openr(path.c_str(), 0, &file));
    ASSERT_EQ(0, zelk_set_grp(&file, "dense", &group));
    int n = 0, *types = nullptr;
    char **listed = nullptr;
    ASSERT_EQ(0, zelk_grp_contents(&group, &n, &listed, &types));
    std::sort(names.begin(), names.end());  // std::string compares bytes as unsigned char
    ASSERT_EQ(static_cast<int>(names.size()), n);
    for (int i = 0; i < n; ++i) {
        EXPECT_EQ(names[i], listed[i]) << i;
        EXPECT_EQ(H5G_GROUP, types[i]) << i;
    }
    EXPECT_EQ(0, zelk_close(&group));
    EXPECT_EQ(0, zelk_close(&file));
}

size_t chunk_cache_of(const zelk_id &ds, size_t *slots_out = nullptr) {
    hid_t dapl = H5Dget_access_plist(ds.ds_id);
    size_t slots = 0, bytes = 0;
    double w0 = 0;
    EXPECT_GE(H5Pget_chunk_cache(dapl, &slots, &bytes, &w0), 0);
    H5Pclose(dapl);
    if (slots_out) *slots_out = slots;
    return bytes;
}

// A valid 1,400-byte file can claim chunks of one byte: a cache of ten
// slots a fitting chunk would be 671 million slots (5.4 GB, allocated at
// the open).  The slots are bounded, and the open fits in an address space
// of 1 GiB (checked in a child; AddressSanitizer reserves far more).
TEST(ChunkCache, TinyChunksClaimNoHugeSlotTable) {
    TempDir dir;
    std::string path = dir.path("tiny-chunks.h5");
    hid_t f = h5_create(path);
    hid_t dcpl = H5Pcreate(H5P_DATASET_CREATE);
    hsize_t chunk[2] = {1, 1};
    H5Pset_chunk(dcpl, 2, chunk);
    h5_dataset(f, "tiny", H5T_NATIVE_UINT8, {2, 67108864}, H5T_NATIVE_UINT8, nullptr, dcpl);
    H5Pclose(dcpl);
    h5_close_file(f);

    zelk_id file, ds;
    ASSERT_EQ(0, zelk_openr(path.c_str(), 0, &file));
    ASSERT_EQ(0, zelk_set_ds(&file, "tiny", &ds));
    size_t slots = 0;
    EXPECT_EQ(size_t{64} << 20, chunk_cache_of(ds, &slots));
    EXPECT_EQ(100003u, slots);  // the first prime from the bound of 100,000
    EXPECT_EQ(0, zelk_close(&ds));
    EXPECT_EQ(0, zelk_close(&file));
#if !defined(__SANITIZE_ADDRESS__)
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        struct rlimit limit = {size_t{1} << 30, size_t{1} << 30};
        zelk_id child_file, child_ds;
        if (setrlimit(RLIMIT_AS, &limit) != 0) _exit(2);
        if (zelk_openr(path.c_str(), 0, &child_file) != 0) _exit(3);
        if (zelk_set_ds(&child_file, "tiny", &child_ds) != 0) _exit(4);
        _exit(zelk_close(&child_ds) || zelk_close(&child_file) ? 5 : 0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(0, WEXITSTATUS(status));
#endif
}

// A dataset made empty to be appended to (as zelkx_mk_ds makes it with 0
// rows): the dimension that grows counts one chunk, so its appends get the
// cache of a chunk row (8 chunks of 256 KiB) instead of HDF5's 1 MiB, where
// every append of a part of a chunk row read the row back and decoded it.
TEST(ChunkCache, AnEmptyGrowingDatasetGetsTheCacheOfItsChunkRow) {
    TempDir dir;
    std::string path = dir.path("growing.h5");
    zelk_id file, ds;
    ASSERT_EQ(0, zelk_openw(path.c_str(), 0, &file));
    int64_t dims[2] = {0, 8192}, maxdims[2] = {ZELKX_UNLIMITED, 8192}, chunk[2] = {64, 1024};
    zelkx_layout layout = {chunk, 4, 1, 0, 0, nullptr};
    ASSERT_EQ(0, zelkx_mk_ds(&file, "rows", H5T_NATIVE_FLOAT, 2, dims, maxdims, &layout, &ds));
    EXPECT_EQ(size_t{2} << 20, chunk_cache_of(ds));
    EXPECT_EQ(0, zelk_close(&ds));
    EXPECT_EQ(0, zelk_close(&file));
}

// The cache holds the largest band one chunk thick, twice (slabs that
// straddle a chunk boundary), within 64 MiB and the dataset's own size.
TEST(ChunkCache, FitsTheBandAndStaysWithinTheBound) {
    TempDir dir;
    std::string path = dir.path("chunked.h5");
    struct Case {
        const char *name;
        std::vector<hsize_t> dims, chunk;  // no chunk: contiguous
        size_t element;
        size_t expected;
    } cases[] = {
        {"contiguous", {4096, 4096}, {}, 4, size_t{1} << 20},
        {"rows of 128 x 128 chunks", {8192, 8192}, {128, 128}, 4, 128 * 65536},
        {"tall: the column band", {100000, 100}, {100, 100}, 4, 1000 * 40000},
        {"band beyond the bound", {65536, 65536}, {64, 64}, 8, size_t{64} << 20},
        // The column band (all 256 chunks of 1 MiB) is beyond the bound: the bound.
        {"wide chunks", {8192, 8192}, {32, 8192}, 4, size_t{64} << 20},
        {"small: HDF5's default", {200, 200}, {50, 50}, 4, size_t{1} << 20},
        {"whole dataset below the band", {2, 300000}, {1, 1000}, 4, 2 * 300000 * 4},
    };
    hid_t f = h5_create(path);
    for (const Case &c : cases) {
        hid_t dcpl = H5Pcreate(H5P_DATASET_CREATE);
        if (!c.chunk.empty()) H5Pset_chunk(dcpl, static_cast<int>(c.chunk.size()), c.chunk.data());
        h5_dataset(f, c.name, c.element == 8 ? H5T_NATIVE_DOUBLE : H5T_NATIVE_FLOAT, c.dims, H5T_NATIVE_FLOAT, nullptr,
                   dcpl);
        H5Pclose(dcpl);
    }
    h5_close_file(f);
    zelk_id file;
    ASSERT_EQ(0, zelk_openr(path.c_str(), 0, &file));
    for (const Case &c : cases) {
        IdCounts before = IdCounts::now();
        zelk_id ds;
        ASSERT_EQ(0, zelk_set_ds(&file, c.name, &ds)) << c.name;
        EXPECT_EQ(before.plus(DATASETS, 1), IdCounts::now()) << c.name;
        EXPECT_EQ(c.expected, chunk_cache_of(ds)) << c.name;
        EXPECT_EQ(0, zelk_close(&ds));
    }
    EXPECT_EQ(0, zelk_close(&file));
}

// A filter of the test's own that passes the bytes through and counts its
// decodes: the engine declines it, so its chunks go through HDF5's cache.
int counted_decodes = 0;
size_t count_decodes(unsigned flags, size_t, const unsigned[], size_t bytes, size_t *, void **) {
    if (flags & H5Z_FLAG_REVERSE) ++counted_decodes;
    return bytes;
}
const H5Z_class2_t counting_filter = {H5Z_CLASS_T_VERS, 300, 1, 1, "counting", nullptr, nullptr, count_decodes};

// Tiles read in order decode each chunk once, also where they straddle
// chunk rows (a cache of one band pushed out the chunks a straddling tile
// row had still to reach, and decoded them twice).
TEST(ChunkCache, TilesInOrderDecodeEachChunkOnce) {
    ASSERT_GE(H5Zregister(&counting_filter), 0);
    TempDir dir;
    std::string path = dir.path("tiles.h5");
    const hsize_t rows = 1024, columns = 4096;  // 128 x 128 chunks: a band of 2 MiB
    std::vector<float> values(rows * columns);
    for (size_t i = 0; i < values.size(); ++i) values[i] = static_cast<float>(i);
    hid_t f = h5_create(path);
    hid_t dcpl = H5Pcreate(H5P_DATASET_CREATE);
    hsize_t chunk[2] = {128, 128};
    H5Pset_chunk(dcpl, 2, chunk);
    ASSERT_GE(H5Pset_filter(dcpl, 300, H5Z_FLAG_MANDATORY, 0, nullptr), 0);
    h5_dataset(f, "grid", H5T_NATIVE_FLOAT, {rows, columns}, H5T_NATIVE_FLOAT, values.data(), dcpl);
    H5Pclose(dcpl);
    h5_close_file(f);
    for (int side : {64, 96, 100, 200}) {
        zelk_id file, ds;
        ASSERT_EQ(0, zelk_openr(path.c_str(), 0, &file));
        ASSERT_EQ(0, zelk_set_ds(&file, "grid", &ds));
        std::vector<float> tile(size_t(side) * side);
        counted_decodes = 0;
        int last_row = 0, last_column = 0;
        for (int r = 0; r + side <= static_cast<int>(rows); r += side)
            for (int c = 0; c + side <= static_cast<int>(columns); c += side) {
                int start[2] = {r, c}, count[2] = {side, side};
                ASSERT_EQ(0, zelk_rd_ds_slice(&ds, start, count, tile.data()));
                ASSERT_EQ(values[size_t(r + side - 1) * columns + c + 1], tile[size_t(side - 1) * side + 1]);
                last_row = r + side - 1;
                last_column = std::max(last_column, c + side - 1);
            }
        int touched = (last_row / 128 + 1) * (last_column / 128 + 1);
        EXPECT_EQ(touched, counted_decodes) << side << " x " << side << " tiles";
        EXPECT_EQ(0, zelk_close(&ds));
        EXPECT_EQ(0, zelk_close(&file));
    }
}

// A pattern whose band is beyond the bound still reads every value right.
TEST(ChunkCache, PatternsBeyondTheBoundReadCorrectly) {
    TempDir dir;
    std::string path = dir.path("wide.h5");
    const hsize_t planes = 2, rows = 2048, columns = 4608;  // 72 MiB of float32: the band is the whole dataset
    hid_t f = h5_create(path);
    hid_t dcpl = H5Pcreate(H5P_DATASET_CREATE);
    hsize_t chunk[3] = {1, 32, 64};
    H5Pset_chunk(dcpl, 3, chunk);
    H5Pset_deflate(dcpl, 1);
    std::vector<float> values(planes * rows * columns);
    for (size_t i = 0; i < values.size(); ++i) values[i] = static_cast<float>(i % 1000003);
    h5_dataset(f, "wide", H5T_NATIVE_FLOAT, {planes, rows, columns}, H5T_NATIVE_FLOAT, values.data(), dcpl);
    H5Pclose(dcpl);
    h5_close_file(f);

    zelk_id file, ds;
    ASSERT_EQ(0, zelk_openr(path.c_str(), 0, &file));
    ASSERT_EQ(0, zelk_set_ds(&file, "wide", &ds));
    EXPECT_EQ(size_t{64} << 20, chunk_cache_of(ds));
    // Columns across both planes, moving along the fastest dimension.
    std::vector<float> column(planes * rows);
    for (int x = 0; x < static_cast<int>(columns); x += 577) {
        int start[3] = {0, 0, x}, count[3] = {static_cast<int>(planes), static_cast<int>(rows), 1};
        ASSERT_EQ(0, zelk_rd_ds_slice(&ds, start, count, column.data()));
        for (hsize_t p = 0; p < planes; ++p)
            for (hsize_t y = 0; y < rows; y += 97)
                ASSERT_EQ(values[(p * rows + y) * columns + x], column[p * rows + y]) << x << " " << y;
    }
    EXPECT_EQ(0, zelk_close(&ds));
    EXPECT_EQ(0, zelk_close(&file));
}

}  // namespace
