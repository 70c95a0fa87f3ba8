// Files still being written: a writer process appends under SWMR while this
// process reads as the rows arrive, h5py (swmr=True) reads during the run,
// and a writer killed part-way leaves every row it had flushed.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "harness.h"
#include "zelkx.h"

using namespace harness;

namespace {

// A child_scenarios writer whose standard output is read line by line.
class Writer {
public:
    Writer(const char *scenario, const std::string &file) {
        int fds[2];
        EXPECT_EQ(0, pipe(fds));
        pid_ = fork();
        if (pid_ == 0) {
            dup2(fds[1], 1);
            close(fds[0]);
            execl(ZELK_CHILD_SCENARIOS, ZELK_CHILD_SCENARIOS, scenario, file.c_str(), static_cast<char *>(nullptr));
            _exit(127);
        }
        close(fds[1]);
        out_ = fdopen(fds[0], "r");
    }
    ~Writer() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            wait();
        }
        if (out_) fclose(out_);
    }
    // The next line, without its newline; empty at the end.
    std::string line() {
        char buffer[128];
        if (!out_ || !fgets(buffer, sizeof buffer, out_)) return "";
        std::string text = buffer;
        if (!text.empty() && text.back() == '\n') text.pop_back();
        return text;
    }
    // The rows of an "appended N" line, or -1.
    static long appended(const std::string &text) {
        long n = -1;
        return sscanf(text.c_str(), "appended %ld", &n) == 1 ? n : -1;
    }
    int wait() {
        int status = 0;
        if (pid_ > 0) waitpid(pid_, &status, 0);
        pid_ = -1;
        return status;
    }
    void kill_now() {
        kill(pid_, SIGKILL);
    }

private:
    pid_t pid_ = -1;
    FILE *out_ = nullptr;
};

// Rows [from, to) of a 256-wide dataset whose row r holds r * 256 + column.
void expect_rows(zelk_id &ds, int from, int to) {
    if (to <= from) return;
    std::vector<int> rows(static_cast<size_t>(to - from) * 256);
    int start[2] = {from, 0}, count[2] = {to - from, 256};
    ASSERT_EQ(0, zelk_rd_ds_slice(&ds, start, count, rows.data())) << from << ".." << to;
    for (size_t i = 0; i < rows.size(); ++i)
        ASSERT_EQ(static_cast<int>(from * 256 + i), rows[i]) << "row " << from + static_cast<int>(i / 256);
}

int64_t extent_of(zelk_id &ds) {
    int type_class = 0, rank = 0;
    hid_t native = H5I_INVALID_HID;
    int64_t dims[ZELK_MAX_RANK] = {0}, maxdims[ZELK_MAX_RANK] = {0};
    EXPECT_EQ(0, zelkx_info(&ds, nullptr, &type_class, &native, &rank, dims, maxdims));
    if (native >= 0) H5Tclose(native);
    EXPECT_EQ(2, rank);
    EXPECT_EQ(ZELKX_UNLIMITED, maxdims[0]);
    return dims[0];
}

// h5py's view: at least `at_least` rows, and the first `at_least` right.
std::string h5py_check(const std::string &path, long at_least, bool swmr) {
    std::string n = std::to_string(at_least);
    return "import h5py, numpy as np\n"
           "f = h5py.File('" + path + "', 'r', swmr=" + (swmr ? "True" : "False") + ")\n"
           "d = f['rows']\n"
           "assert d.shape[0] >= " + n + ", d.shape\n"
           "assert (d[:" + n + "].ravel() == np.arange(" + n + " * 256)).all()\n";
}

TEST(Swmr, ReadersSeeRowsAsTheyArrive) {
    TempDir dir;
    std::string path = dir.path("growing.h5");
    Writer writer("swmr-writer", path);
    ASSERT_EQ("started", writer.line());
    IdCounts before = IdCounts::now();
    zelk_id file, ds;
    ASSERT_EQ(0, zelkx_openr_swmr(path.c_str(), &file));
    ASSERT_EQ(0, zelk_set_ds(&file, "rows", &ds));
    int seen = 0, refreshes = 0;
    bool h5py_ran = false;
    for (std::string text = writer.line(); !text.empty(); text = writer.line()) {
        long appended = Writer::appended(text);
        ASSERT_GT(appended, 0) << text;
        ASSERT_EQ(0, zelkx_refresh(&ds));
        ++refreshes;
        int64_t extent = extent_of(ds);
        ASSERT_GE(extent, appended);  // the writer may be ahead of what it said
        // The core's slab calls reach the new rows through the refreshed state.
        expect_rows(ds, seen, static_cast<int>(extent));
        seen = static_cast<int>(extent);
        if (!h5py_ran && appended >= 2000) {
            EXPECT_EQ(0, run_python(h5py_check(path, appended, true)));
            h5py_ran = true;
        }
    }
    int status = writer.wait();
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(0, WEXITSTATUS(status));
    ASSERT_EQ(0, zelkx_refresh(&ds));
    EXPECT_EQ(4000, extent_of(ds));
    expect_rows(ds, seen, 4000);
    EXPECT_TRUE(h5py_ran);
    EXPECT_EQ(40, refreshes);
    EXPECT_EQ(0, zelk_close(&ds));
    EXPECT_EQ(0, zelk_close(&file));
    EXPECT_EQ(before, IdCounts::now());
}

// A refresh keeps the chunk cache that zelk_set_ds sized for slab access
// (HDF5's H5Drefresh alone reopens the dataset with its 1 MiB default).
TEST(Swmr, RefreshKeepsTheChunkCache) {
    TempDir dir;
    std::string path = dir.path("cache.h5");
    {
        hid_t fapl = H5Pcreate(H5P_FILE_ACCESS);
        H5Pset_libver_bounds(fapl, H5F_LIBVER_V110, H5F_LIBVER_V110);
        hid_t f = H5Fcreate(path.c_str(), H5F_ACC_TRUNC, H5P_DEFAULT, fapl);
        hsize_t dims[2] = {4096, 1024}, maxdims[2] = {H5S_UNLIMITED, 1024}, chunk[2] = {64, 64};
        hid_t space = H5Screate_simple(2, dims, maxdims), dcpl = H5Pcreate(H5P_DATASET_CREATE);
        H5Pset_chunk(dcpl, 2, chunk);
        H5Pset_deflate(dcpl, 1);
        hid_t d = H5Dcreate2(f, "grid", H5T_IEEE_F32LE, space, H5P_DEFAULT, dcpl, H5P_DEFAULT);
        H5Dclose(d);
        H5Pclose(dcpl);
        H5Sclose(space);
        H5Pclose(fapl);
        H5Fclose(f);
    }
    auto cache_of = [](const zelk_id &ds) {
        hid_t access = H5Dget_access_plist(ds.ds_id);
        size_t slots = 0, bytes = 0;
        double w0 = 0;
        EXPECT_GE(H5Pget_chunk_cache(access, &slots, &bytes, &w0), 0);
        H5Pclose(access);
        return std::make_pair(slots, bytes);
    };
    IdCounts before = IdCounts::now();
    zelk_id file, ds;
    ASSERT_EQ(0, zelkx_openr_swmr(path.c_str(), &file));
    ASSERT_EQ(0, zelk_set_ds(&file, "grid", &ds));
    auto sized = cache_of(ds);
    EXPECT_EQ(size_t(2) << 20, sized.second);  // the column band (64 chunks of 16 KiB), twice
    int start[2] = {0, 0}, count[2] = {16, 1024};
    std::vector<float> rows(16 * 1024);
    ASSERT_EQ(0, zelk_rd_ds_slice(&ds, start, count, rows.data()));
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(0, zelkx_refresh(&ds));
        EXPECT_EQ(sized, cache_of(ds)) << "refresh " << i;
        ASSERT_EQ(0, zelk_rd_ds_slice(&ds, start, count, rows.data()));
    }
    EXPECT_EQ(0, zelk_close(&ds));
    EXPECT_EQ(0, zelk_close(&file));
    EXPECT_EQ(before, IdCounts::now());
}

// SIGKILL part-way: the file still says that a writer has it, so an
// ordinary open is refused (as HDF5 refuses it); SWMR reading opens it with
// every row the writer had flushed, and after HDF5's `h5clear -s -i` it opens
// as any file, in h5py too (-i moves the end-of-allocation mark past the
// data the writer flushed, which HDF5 1.10 needs).
TEST(Swmr, AKilledWriterLeavesEveryFlushedRow) {
    TempDir dir;
    std::string path = dir.path("killed.h5");
    long last = 0;
    {
        Writer writer("swmr-forever", path);
        ASSERT_EQ("started", writer.line());
        while (last < 3000) {
            std::string text = writer.line();
            ASSERT_FALSE(text.empty());
            last = Writer::appended(text);
        }
        writer.kill_now();
        int status = writer.wait();
        ASSERT_TRUE(WIFSIGNALED(status));
    }
    IdCounts before = IdCounts::now();
    zelk_id file, ds;
    H5E_auto2_t func;
    void *client;
    H5Eget_auto2(H5E_DEFAULT, &func, &client);
    H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr);
    EXPECT_EQ(1, zelk_openr(path.c_str(), 0, &file));
    H5Eset_auto2(H5E_DEFAULT, func, client);
    EXPECT_EQ(before, IdCounts::now());
    for (int pass = 0; pass < 2; ++pass) {
        if (pass == 0)
            ASSERT_EQ(0, zelkx_openr_swmr(path.c_str(), &file));
        else
            ASSERT_EQ(0, zelk_openr(path.c_str(), 0, &file));
        ASSERT_EQ(0, zelk_set_ds(&file, "rows", &ds));
        int64_t extent = extent_of(ds);
        EXPECT_GE(extent, last);
        expect_rows(ds, 0, static_cast<int>(last));
        EXPECT_EQ(0, zelk_close(&ds));
        EXPECT_EQ(0, zelk_close(&file));
        if (pass == 0) {
            std::string clear = std::string(ZELK_H5CLEAR) + " -s -i " + path + " 2>&1";
            ASSERT_EQ(0, system(clear.c_str())) << clear;
        }
    }
    EXPECT_EQ(0, run_python(h5py_check(path, last, false)));
    EXPECT_EQ(before, IdCounts::now());
}

}  // namespace
