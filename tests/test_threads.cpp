// Calls from several threads at once: each thread creates, writes by slab,
// lists, queries paths and reads back a file of its own, and all of them read
// one shared file, while their listings stay their own.  Run in the plain and
// sanitizer builds, and under ThreadSanitizer in a build of its own.
#include <pthread.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"
#include "zelkx.h"

using namespace harness;

namespace {

constexpr int threads = 6, rounds = 4, rows = 64, columns = 96;

struct Outcome {
    std::string failure;  // empty when every step succeeded
};

void fail(Outcome &o, const std::string &what) {
    if (o.failure.empty()) o.failure = what;
}

// `work(t, outcome)` on `threads` threads at once; each must end with its
// outcome clean, and no identifier may stay open.
void on_every_thread(const std::function<void(int, Outcome &)> &work) {
    IdCounts before = IdCounts::now();
    std::vector<Outcome> outcomes(threads);
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) pool.emplace_back(work, t, std::ref(outcomes[t]));
    for (std::thread &t : pool) t.join();
    for (size_t i = 0; i < outcomes.size(); ++i) EXPECT_EQ("", outcomes[i].failure) << "thread " << i;
    EXPECT_EQ(before, IdCounts::now());
}

void own_file_work(const std::string &path, int seed, Outcome &o) {
    for (int round = 0; round < rounds; ++round) {
        zelk_id file, group, ds;
        int dims[2] = {rows, columns};
        if (zelk_openw(path.c_str(), 1, &file)) return fail(o, "openw");
        if (zelk_mk_grp(&file, "g", &group) || zelk_mk_ds(&group, "d", H5T_NATIVE_INT, 2, dims, &ds))
            return fail(o, "create");
        std::vector<int> row(columns);
        for (int r = 0; r < rows; ++r) {
            for (int c = 0; c < columns; ++c) row[c] = seed * 100000 + r * columns + c;
            int start[2] = {r, 0}, count[2] = {1, columns};
            if (zelk_wr_ds_slice(&ds, start, count, row.data())) return fail(o, "write slab");
        }
        int value = seed;
        if (zelk_wr_attr(&ds, "seed", H5T_NATIVE_INT, 0, nullptr, &value)) return fail(o, "attribute");
        if (zelk_close(&ds) || zelk_close(&group)) return fail(o, "close");

        // This thread's listing must survive other threads' listings.
        int n = 0, *types = nullptr, exists = -1;
        char **names = nullptr;
        if (zelk_grp_contents(&file, &n, &names, &types) || n != 1 || strcmp(names[0], "g") != 0)
            return fail(o, "listing");
        std::this_thread::yield();
        if (strcmp(names[0], "g") != 0 || types[0] != H5G_GROUP) return fail(o, "listing changed under the thread");
        if (zelk_inq_path(&file, "g/d", &exists) || exists != 1) return fail(o, "path query");
        if (zelk_inq_path(&file, "g/missing", &exists) || exists != 0) return fail(o, "missing path");
        if (zelk_close(&file)) return fail(o, "close file");

        if (zelk_openr(path.c_str(), 0, &file)) return fail(o, "openr");
        std::vector<int> back(rows * columns);
        if (zelk_grab_ds(&file, "g/d", back.data())) return fail(o, "grab");
        for (int i = 0; i < rows * columns; ++i)
            if (back[i] != seed * 100000 + i) return fail(o, "values");
        if (zelk_set_ds(&file, "g/d", &ds) || zelk_rd_attr(&ds, "seed", &value) || value != seed)
            return fail(o, "attribute back");
        int type_class = 0, rank = 0, info_dims[6], size = 0;
        hid_t native = -1;
        if (zelk_info(&ds, nullptr, &type_class, &native, &rank, info_dims, &size) || rank != 2) return fail(o, "info");
        H5Tclose(native);
        if (zelk_close(&ds) || zelk_close(&file)) return fail(o, "close after reading");
    }
}

void shared_file_work(const std::string &path, int seed, Outcome &o) {
    zelk_id file, ds;
    if (zelk_openr(path.c_str(), 0, &file) || zelk_set_ds(&file, "shared", &ds)) return fail(o, "open shared");
    std::vector<int> row(columns);
    for (int round = 0; round < rounds; ++round)
        for (int r = seed % rows; r < rows; r += 3) {
            int start[2] = {r, 0}, count[2] = {1, columns};
            if (zelk_rd_ds_slice(&ds, start, count, row.data())) return fail(o, "read shared slab");
            for (int c = 0; c < columns; ++c)
                if (row[c] != r * columns + c) return fail(o, "shared values");
        }
    if (zelk_close(&ds) || zelk_close(&file)) return fail(o, "close shared");
}

TEST(Threads, EachThreadWorksOnItsOwnFileAndAllReadOneShared) {
    TempDir dir;
    std::string shared = dir.path("shared.h5");
    {
        hid_t f = h5_create(shared);
        std::vector<int> values(rows * columns);
        for (int i = 0; i < rows * columns; ++i) values[i] = i;
        h5_dataset(f, "shared", H5T_NATIVE_INT, {rows, columns}, H5T_NATIVE_INT, values.data());
        h5_close_file(f);
    }
    IdCounts before = IdCounts::now();
    std::vector<Outcome> outcomes(2 * threads);
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
        pool.emplace_back(own_file_work, dir.path("own" + std::to_string(t) + ".h5"), t + 1, std::ref(outcomes[t]));
        pool.emplace_back(shared_file_work, shared, t, std::ref(outcomes[threads + t]));
    }
    for (std::thread &t : pool) t.join();
    for (size_t i = 0; i < outcomes.size(); ++i) EXPECT_EQ("", outcomes[i].failure) << "thread " << i;
    EXPECT_EQ(before, IdCounts::now());
}

// A single-threaded program still has one listing: the next listing in the
// same thread replaces it; another thread's does not.
TEST(Threads, ListingsBelongToTheirThread) {
    TempDir dir;
    std::string path = dir.path("l.h5");
    hid_t f = h5_create(path);
    h5_group(f, "a");
    h5_group(f, "b");
    h5_group(f, "b/inner");
    h5_close_file(f);
    zelk_id file, b;
    ASSERT_EQ(0, zelk_openr(path.c_str(), 0, &file));
    ASSERT_EQ(0, zelk_set_grp(&file, "b", &b));
    int n = 0, *types = nullptr;
    char **names = nullptr;
    ASSERT_EQ(0, zelk_grp_contents(&file, &n, &names, &types));
    ASSERT_EQ(2, n);
    std::thread other([&] {
        int m = 0, *t = nullptr;
        char **listed = nullptr;
        for (int i = 0; i < 50; ++i) EXPECT_EQ(0, zelk_grp_contents(&b, &m, &listed, &t));
        EXPECT_EQ(1, m);
        EXPECT_STREQ("inner", listed[0]);
    });
    other.join();
    EXPECT_STREQ("a", names[0]);  // still this thread's listing
    EXPECT_STREQ("b", names[1]);
    EXPECT_EQ(0, zelk_close(&b));
    EXPECT_EQ(0, zelk_close(&file));
}

}  // namespace

namespace {

// A side x side float32 dataset "grid" in 32 x 32 chunks, shuffled and
// deflated (and checksummed), whose values repeat every `period`.
std::vector<float> compressed_grid(const std::string &path, int side, int period, bool fletcher) {
    std::vector<float> values(size_t(side) * size_t(side));
    for (size_t i = 0; i < values.size(); ++i) values[i] = static_cast<float>(i % size_t(period)) * 0.5f;
    hid_t f = h5_create(path), dcpl = H5Pcreate(H5P_DATASET_CREATE);
    hsize_t chunk[2] = {32, 32};
    H5Pset_chunk(dcpl, 2, chunk);
    H5Pset_shuffle(dcpl);
    H5Pset_deflate(dcpl, 4);
    if (fletcher) H5Pset_fletcher32(dcpl);
    h5_dataset(f, "grid", H5T_NATIVE_FLOAT, {hsize_t(side), hsize_t(side)}, H5T_NATIVE_FLOAT, values.data(), dcpl);
    H5Pclose(dcpl);
    h5_close_file(f);
    return values;
}

// The chunk engine under load: threads read compressed datasets whole, by
// bands and write new ones at once, so that one transfer at a time has the
// workers and the others take HDF5's path, and a child of fork reads with
// workers of its own.
TEST(Threads, CompressedTransfersShareTheWorkers) {
    TempDir dir;
    std::string path = dir.path("compressed.h5");
    constexpr int side = 256;
    std::vector<float> values = compressed_grid(path, side, 1013, true);
    on_every_thread([&](int t, Outcome &o) {
        for (int round = 0; round < rounds; ++round) {
            zelk_id file, ds;
            std::vector<float> back(side * side, -1);
            if (zelk_openr(path.c_str(), 0, &file) || zelk_set_ds(&file, "grid", &ds)) return fail(o, "open");
            if (zelk_rd_ds(&ds, back.data()) || back != values) return fail(o, "whole read");
            int start[2] = {64 * (t % 3), 0}, count[2] = {96, side};
            if (zelk_rd_ds_slice(&ds, start, count, back.data())) return fail(o, "band read");
            if (memcmp(back.data(), &values[start[0] * side], sizeof(float) * 96 * side) != 0)
                return fail(o, "band values");
            if (zelk_close(&ds) || zelk_close(&file)) return fail(o, "close");
            // A dataset of this thread's own, written whole.
            std::string own = dir.path("own" + std::to_string(t) + ".h5");
            int dims[2] = {side, side};
            if (zelk_openw(own.c_str(), 1, &file) || zelk_mk_ds(&file, "copy", H5T_NATIVE_FLOAT, 2, dims, &ds) ||
                zelk_wr_ds(&ds, values.data()) || zelk_close(&ds) || zelk_close(&file))
                return fail(o, "write");
        }
    });
}

// Rows and columns of a read-only file from the engine's kept chunks, in
// several threads at once: one thread's chunks decoded ahead while another
// takes the workers (which waits for that job first), handles closed while
// a job runs.
// Rows from `first_row` on every `row_step`-th, then columns below
// `column_end` every `column_step`-th, of a side x side float dataset
// checked against `values`: what went wrong, or "".
std::string rows_then_columns(zelk_id &ds, const std::vector<float> &values, int side, int first_row, int row_step,
                              int column_end, int column_step) {
    std::vector<float> line(side, -1);
    for (int r = first_row; r < side; r += row_step) {
        int start[2] = {r, 0}, count[2] = {1, side};
        if (zelk_rd_ds_slice(&ds, start, count, line.data())) return "row read";
        if (memcmp(line.data(), &values[size_t(r) * side], sizeof(float) * side) != 0) return "row values";
    }
    for (int c = 0; c < column_end; c += column_step) {
        int start[2] = {0, c}, count[2] = {side, 1};
        if (zelk_rd_ds_slice(&ds, start, count, line.data())) return "column read";
        for (int r = 0; r < side; ++r)
            if (line[size_t(r)] != values[size_t(r) * side + size_t(c)]) return "column values";
    }
    return "";
}

TEST(Threads, KeptChunksOfReadOnlyFilesAcrossThreads) {
    TempDir dir;
    std::string path = dir.path("rows.h5");
    constexpr int side = 256;
    std::vector<float> values = compressed_grid(path, side, 2039, false);
    on_every_thread([&](int t, Outcome &o) {
        for (int round = 0; round < rounds; ++round) {
            zelk_id file, ds;
            if (zelk_openr(path.c_str(), 0, &file) || zelk_set_ds(&file, "grid", &ds)) return fail(o, "open");
            // Columns left half way: the job ahead still runs at the close.
            std::string failure = rows_then_columns(ds, values, side, 0, 1 + t, side / 2, 1);
            if (!failure.empty()) return fail(o, failure);
            if (zelk_close(&ds) || zelk_close(&file)) return fail(o, "close");
        }
    });
}

// The same over HTTP: files opened by URL on every thread, whole reads
// fetched in windows on the workers, rows and columns from kept chunks
// fetched a chunk row at a time, and the driver's block cache beneath.
TEST(Threads, FilesOpenedByUrlAcrossThreads) {
    TempDir dir;
    std::string path = dir.path("rows.h5");
    constexpr int side = 256;
    std::vector<float> values = compressed_grid(path, side, 2039, false);
    TestServer server(dir.dir());
    const std::string url = server.url("files/rows.h5");
    for (const char *name : {"http_proxy", "https_proxy", "all_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY"})
        unsetenv(name);
    on_every_thread([&](int t, Outcome &o) {
        for (int round = 0; round < 2; ++round) {
            zelk_id file, ds;
            if (zelkx_openr_url(url.c_str(), &file) || zelk_set_ds(&file, "grid", &ds)) return fail(o, "open");
            std::vector<float> whole(size_t(side) * side, -1);
            if (zelk_rd_ds(&ds, whole.data()) || whole != values) return fail(o, "whole read");
            std::string failure = rows_then_columns(ds, values, side, t, 5 + t, side, 7 + t);
            if (!failure.empty()) return fail(o, failure);
            if (zelk_close(&ds) || zelk_close(&file)) return fail(o, "close");
        }
    });
}

// One thread appends rows through the companion library (whose lock is
// its own) while others read the same dataset through the core library on
// handles of their own: the rows the write buffer holds go out before each
// read, so a reader never sees a row unwritten (the fill value 0; every
// appended value is positive) below the block that may be on its way (an
// append grows the extent before it writes, on HDF5's path too).
TEST(Threads, HeldRowsAreWrittenBeforeReadsOnOtherThreads) {
    TempDir dir;
    std::string path = dir.path("appended.h5");
    constexpr int width = 48, total = 3000;
    zelk_id file, ds;
    int64_t dims[2] = {0, width}, maxdims[2] = {ZELKX_UNLIMITED, width}, chunk[2] = {64, width};
    zelkx_layout layout = {chunk, 4, 1, 0, 0, nullptr};
    ASSERT_EQ(0, zelk_openw(path.c_str(), 1, &file));
    ASSERT_EQ(0, zelkx_mk_ds(&file, "rows", H5T_NATIVE_INT, 2, dims, maxdims, &layout, &ds));
    IdCounts before = IdCounts::now();
    std::atomic<bool> done{false};
    std::vector<Outcome> outcomes(4);
    std::vector<std::thread> pool;
    pool.emplace_back([&] {
        std::vector<int> block(7 * width);
        for (int first = 0; first < total; first += 7) {
            for (size_t i = 0; i < block.size(); ++i) block[i] = first * width + int(i) + 1;
            int64_t count[2] = {7, width};
            if (zelkx_append(&ds, count, block.data())) return fail(outcomes[0], "append");
        }
        done = true;
    });
    for (int t = 1; t < 4; ++t)
        pool.emplace_back([&, t] {
            Outcome &o = outcomes[size_t(t)];
            zelk_id reader;
            if (zelk_set_ds(&file, "rows", &reader)) return fail(o, "open");
            std::vector<int> rows;
            while (!done) {
                int type_class = 0, rank = 0, extent[ZELK_MAX_RANK] = {0}, size = 0;
                hid_t native = H5I_INVALID_HID;
                if (zelk_info(&reader, nullptr, &type_class, &native, &rank, extent, &size)) return fail(o, "info");
                H5Tclose(native);
                int appended = extent[0] - 7;
                if (appended <= 0) continue;
                int take = appended < 20 ? appended : 20;
                int start[2] = {appended - take, 0}, count[2] = {take, width};
                rows.assign(size_t(take) * width, -1);
                // A new extent: the handle's slab state is made again.
                zelk_id fresh;
                if (zelk_set_ds(&file, "rows", &fresh)) return fail(o, "open for the slab");
                int read = zelk_rd_ds_slice(&fresh, start, count, rows.data());
                if (zelk_close(&fresh) || read) return fail(o, "read");
                for (size_t i = 0; i < rows.size(); ++i)
                    if (rows[i] != start[0] * width + int(i) + 1) return fail(o, "row " + std::to_string(start[0] + int(i) / width) + " of " + std::to_string(start[0]) + ".." + std::to_string(start[0] + take) + " extent " + std::to_string(extent[0]) + " holds " + std::to_string(rows[i]) + " not " + std::to_string(start[0] * width + int(i) + 1));
            }
            if (zelk_close(&reader)) fail(o, "close");
        });
    for (std::thread &t : pool) t.join();
    for (size_t i = 0; i < outcomes.size(); ++i) EXPECT_EQ("", outcomes[i].failure) << "thread " << i;
    EXPECT_EQ(before, IdCounts::now());
    ASSERT_EQ(0, zelk_close(&ds));
    ASSERT_EQ(0, zelk_close(&file));
    hid_t f = h5_open(path);
    hid_t d = H5Dopen2(f, "rows", H5P_DEFAULT);
    std::vector<int> all(size_t(3003) * width);
    EXPECT_GE(H5Dread(d, H5T_NATIVE_INT, H5S_ALL, H5S_ALL, H5P_DEFAULT, all.data()), 0);
    H5Dclose(d);
    h5_close_file(f);
    for (size_t i = 0; i < all.size(); ++i) ASSERT_EQ(int(i) + 1, all[i]) << "row " << i / width;
}

// The processing loop, under ThreadSanitizer too: rows read from one file
// (the next chunk row decoded ahead on the workers meanwhile) and rows
// appended to another, whose complete buffers are encoded on the same
// workers; each job waits for the other, and both files hold what they
// should.
TEST(Threads, ReadingAheadAndWritingOutShareTheWorkers) {
    TempDir dir;
    std::string input = dir.path("input.h5"), output = dir.path("output.h5");
    constexpr int side = 512;
    std::vector<float> values = compressed_grid(input, side, 7919, false);
    zelk_id in, grid, out, rows;
    ASSERT_EQ(0, zelkx_set_threads(4));
    ASSERT_EQ(0, zelk_openr(input.c_str(), 0, &in));
    ASSERT_EQ(0, zelk_set_ds(&in, "grid", &grid));
    ASSERT_EQ(0, zelk_openw(output.c_str(), 1, &out));
    int64_t dims[2] = {0, side}, maxdims[2] = {ZELKX_UNLIMITED, side}, chunk[2] = {16, side};
    zelkx_layout layout = {chunk, 4, 1, 0, 0, nullptr};
    ASSERT_EQ(0, zelkx_mk_ds(&out, "rows", H5T_NATIVE_INT, 2, dims, maxdims, &layout, &rows));
    std::vector<float> line(side);
    std::vector<int> appended(side);
    for (int r = 0; r < side; ++r) {
        int start[2] = {r, 0}, count[2] = {1, side};
        ASSERT_EQ(0, zelk_rd_ds_slice(&grid, start, count, line.data())) << r;
        ASSERT_EQ(0, memcmp(line.data(), &values[size_t(r) * side], sizeof(float) * side)) << r;
        for (int c = 0; c < side; ++c) appended[size_t(c)] = r * side + c;
        int64_t one[2] = {1, side};
        ASSERT_EQ(0, zelkx_append(&rows, one, appended.data())) << r;
    }
    ASSERT_EQ(0, zelk_close(&grid));
    ASSERT_EQ(0, zelk_close(&in));
    ASSERT_EQ(0, zelk_close(&rows));
    ASSERT_EQ(0, zelk_close(&out));
    zelkx_set_threads(0);
    hid_t f = h5_open(output), d = H5Dopen2(f, "rows", H5P_DEFAULT);
    std::vector<int> all(size_t(side) * side);
    EXPECT_GE(H5Dread(d, H5T_NATIVE_INT, H5S_ALL, H5S_ALL, H5P_DEFAULT, all.data()), 0);
    H5Dclose(d);
    h5_close_file(f);
    for (size_t i = 0; i < all.size(); ++i) ASSERT_EQ(int(i), all[i]) << i;
}

}  // namespace
