// The companion's fast path query and typed reads, side by side with what
// a program would write by hand:
// - zelkx_exists against one H5Lexists per path element (each on the path
//   so far) and against zelk_inq_path, on groups of 10 and of 10,000 members;
// - zelkx_rd_as of a compound of numeric members against H5Dread with the
//   same memory type;
// - 128 column reads of a 4096 x 1024 float32 deflate dataset read by an
//   SWMR reader, before and after zelkx_refresh (which must keep the chunk
//   cache that zelk_set_ds sized).
//
// Usage: bench_companion DIR [rounds]
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench_common.h"
#include "zelkx.h"

namespace {

using namespace bench;

// Nested groups a/b/c (or L1/L2/L3), each with `members` more members.
void nested(hid_t file, const char *const names[3], int members) {
    std::string path;
    for (int level = 0; level < 3; ++level) {
        // The path grows to "a", "a/b", "a/b/c". Each parent is created one pass before its child,
        // which is needed because H5Gcreate2 with default properties does not create intermediate
        // groups.
        path += (level ? "/" : "") + std::string(names[level]);
        hid_t group = H5Gcreate2(file, path.c_str(), H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT);
        check(group >= 0, "H5Gcreate2");
        char member[32];
        for (int i = 0; i < members; ++i) {
            // Six digits with leading zeros make the last member m000009 in a group of 10 and
            // m009999 in a group of 10,000. The queries in main spell out these names, so the
            // format and the counts must change together with them.
            snprintf(member, sizeof member, "m%06d", i);
            H5Gclose(H5Gcreate2(group, member, H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT));
        }
        H5Gclose(group);
    }
}

// The compiler may pad between these members, so the compound types take their offsets from
// HOFFSET and their size from sizeof(Record). With an 8-byte aligned double a record is 24 bytes,
// and the 4 << 20 records fill 96 MiB.
struct Record {
    int32_t id;
    double value;
    float weight;
};

}  // namespace

int main(int argc, char **argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: %s DIR [rounds]\n", argv[0]);
        return 2;
    }
    std::string dir = argv[1];
    int rounds = argc > 2 ? atoi(argv[2]) : 7;
    std::string path = dir + "/companion.h5";
    const char *small_names[3] = {"a", "b", "c"}, *big_names[3] = {"L1", "L2", "L3"};
    const size_t records = 4 << 20;
    {
        hid_t file = H5Fcreate(path.c_str(), H5F_ACC_TRUNC, H5P_DEFAULT, H5P_DEFAULT);
        nested(file, small_names, 10);
        nested(file, big_names, 10000);
        hid_t type = H5Tcreate(H5T_COMPOUND, sizeof(Record));
        H5Tinsert(type, "id", HOFFSET(Record, id), H5T_NATIVE_INT32);
        H5Tinsert(type, "value", HOFFSET(Record, value), H5T_NATIVE_DOUBLE);
        H5Tinsert(type, "weight", HOFFSET(Record, weight), H5T_NATIVE_FLOAT);
        std::vector<Record> data(records);
        for (size_t i = 0; i < records; ++i) data[i] = {static_cast<int32_t>(i), i * 0.5, i * 0.25f};
        hsize_t n = records;
        hid_t space = H5Screate_simple(1, &n, nullptr);
        // The type stored in the file is the memory type itself, padding included, so the later
        // reads with an identical type need no member conversion.
        hid_t ds = H5Dcreate2(file, "records", type, space, H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT);
        check(H5Dwrite(ds, type, H5S_ALL, H5S_ALL, H5P_DEFAULT, data.data()) >= 0, "H5Dwrite");
        H5Dclose(ds);
        H5Sclose(space);
        H5Tclose(type);
        H5Fclose(file);
    }
    zelk_id file;
    check(zelk_openr(path.c_str(), 0, &file) == 0, "zelk_openr");

    struct Query {
        // H5Lexists fails rather than answering "no" when an intermediate group is absent, so a
        // careful caller tests every prefix in turn. One hand-written query is therefore four
        // calls here, and its time covers all four.
        const char *label, *path, *prefixes[4];
        int repeats;
    } queries[] = {
        {"groups of 10", "a/b/c/m000009", {"a", "a/b", "a/b/c", "a/b/c/m000009"}, 20000},
        {"groups of 10,000", "L1/L2/L3/m009999", {"L1", "L1/L2", "L1/L2/L3", "L1/L2/L3/m009999"}, 20000},
    };
    printf("path queries, medians of %d rounds (microseconds a query)\n", rounds);
    printf("  %-18s %12s %12s %14s %10s\n", "path", "H5Lexists", "zelkx_exists", "zelk_inq_path", "ratio");
    for (const Query &q : queries) {
        std::vector<double> by_hand, fast, listed;
        int exists = 0;
        // The zelk_inq_path loop runs a thousandth of the repeats, 20 instead of 20000, and at
        // least one. Each loop divides by its own count, so the three figures remain times per
        // query.
        int listed_repeats = q.repeats / 1000 > 0 ? q.repeats / 1000 : 1;
        for (int round = 0; round < rounds; ++round) {
            by_hand.push_back(seconds([&] {
                // Only a positive result counts as found: zero means no such link and a negative
                // value an error, and both end the run.
                for (int r = 0; r < q.repeats; ++r)
                    for (const char *prefix : q.prefixes) check(H5Lexists(file.grp_id, prefix, H5P_DEFAULT) > 0, "H5Lexists");
            }) / q.repeats);
            fast.push_back(seconds([&] {
                for (int r = 0; r < q.repeats; ++r) check(zelkx_exists(&file, q.path, &exists) == 0 && exists, "zelkx_exists");
            }) / q.repeats);
            listed.push_back(seconds([&] {
                for (int r = 0; r < listed_repeats; ++r)
                    check(zelk_inq_path(&file, q.path, &exists) == 0 && exists, "zelk_inq_path");
            }) / listed_repeats);
        }
        printf("  %-18s %12.2f %12.2f %14.1f %10.2f  (zelkx_exists / H5Lexists, goal <= 1.5)\n", q.label,
               median(by_hand) * 1e6, median(fast) * 1e6, median(listed) * 1e6, median(fast) / median(by_hand));
    }

    zelk_id ds;
    check(zelk_set_ds(&file, "records", &ds) == 0, "zelk_set_ds");
    // The memory type has to repeat the member names used when the file was written, since HDF5
    // matches compound members by name and not by position.
    hid_t type = H5Tcreate(H5T_COMPOUND, sizeof(Record));
    H5Tinsert(type, "id", HOFFSET(Record, id), H5T_NATIVE_INT32);
    H5Tinsert(type, "value", HOFFSET(Record, value), H5T_NATIVE_DOUBLE);
    H5Tinsert(type, "weight", HOFFSET(Record, weight), H5T_NATIVE_FLOAT);
    std::vector<Record> back(records);
    std::vector<double> by_hand, typed;
    for (int round = 0; round < rounds; ++round) {
        by_hand.push_back(seconds([&] {
            hid_t raw = H5Dopen2(file.grp_id, "records", H5P_DEFAULT);
            check(H5Dread(raw, type, H5S_ALL, H5S_ALL, H5P_DEFAULT, back.data()) >= 0, "H5Dread");
            H5Dclose(raw);
        }));
        typed.push_back(seconds([&] { check(zelkx_rd_as(&ds, type, nullptr, nullptr, back.data()) == 0, "zelkx_rd_as"); }));
    }
    check(back[records - 1].id == static_cast<int32_t>(records - 1), "the values read");
    printf("typed read of %zu records {int32, double, float} (%zu MiB), medians of %d rounds (seconds)\n", records,
           records * sizeof(Record) >> 20, rounds);
    printf("  H5Dread, same memory type %8.4f\n", median(by_hand));
    printf("  zelkx_rd_as               %8.4f   ratio %.3f (goal <= 1.05)\n", median(typed), median(typed) / median(by_hand));
    H5Tclose(type);
    zelk_close(&ds);
    zelk_close(&file);

    // Columns through an SWMR reader's handle, before and after a refresh.
    std::string grid_path = dir + "/columns.h5";
    {
        hid_t fapl = H5Pcreate(H5P_FILE_ACCESS);
        // SWMR access needs the file format introduced with HDF5 1.10. With default bounds the
        // file could get an older superblock, and opening it as an SWMR reader would fail.
        H5Pset_libver_bounds(fapl, H5F_LIBVER_V110, H5F_LIBVER_V110);
        hid_t f = H5Fcreate(grid_path.c_str(), H5F_ACC_TRUNC, H5P_DEFAULT, fapl);
        // A column crosses 4096 / 64 = 64 chunks of 16 KiB, 1 MiB in all. The 128 columns lie in
        // two columns of chunks, so a cache that holds 64 chunks inflates 128 of them, while one
        // that keeps none between calls inflates 128 x 64 = 8192. This is what makes the timing
        // sensitive to the cache size.
        hsize_t dims[2] = {4096, 1024}, maxdims[2] = {H5S_UNLIMITED, 1024}, chunk[2] = {64, 64};
        hid_t space = H5Screate_simple(2, dims, maxdims), dcpl = H5Pcreate(H5P_DATASET_CREATE);
        H5Pset_chunk(dcpl, 2, chunk);
        H5Pset_deflate(dcpl, 1);
        std::vector<float> values(4096 * 1024);
        for (size_t i = 0; i < values.size(); ++i) values[i] = static_cast<float>(i % 1000);
        hid_t d = H5Dcreate2(f, "grid", H5T_IEEE_F32LE, space, H5P_DEFAULT, dcpl, H5P_DEFAULT);
        check(H5Dwrite(d, H5T_NATIVE_FLOAT, H5S_ALL, H5S_ALL, H5P_DEFAULT, values.data()) >= 0, "H5Dwrite");
        H5Dclose(d);
        H5Pclose(dcpl);
        H5Sclose(space);
        H5Pclose(fapl);
        H5Fclose(f);
    }
    zelk_id reader, grid;
    // The grid must already be open before the rounds start, because each round begins by closing
    // it.
    check(zelkx_openr_swmr(grid_path.c_str(), &reader) == 0 && zelk_set_ds(&reader, "grid", &grid) == 0, "open");
    std::vector<float> column(4096);
    auto columns = [&] {
        return seconds([&] {
            for (int c = 0; c < 128; ++c) {
                int start[2] = {0, c}, count[2] = {4096, 1};
                check(zelk_rd_ds_slice(&grid, start, count, column.data()) == 0, "zelk_rd_ds_slice");
            }
        });
    };
    std::vector<double> before, after;
    for (int round = 0; round < rounds; ++round) {
        // Reopening gives each round a newly opened dataset for the first timing. The second
        // timing uses the same handle after the refresh, so a refresh that lost the cache setting
        // would show up as a ratio well above 1.
        check(zelk_close(&grid) == 0 && zelk_set_ds(&reader, "grid", &grid) == 0, "reopen");
        before.push_back(columns());
        check(zelkx_refresh(&grid) == 0, "zelkx_refresh");
        after.push_back(columns());
    }
    printf("128 column reads of a 4096 x 1024 float32 deflate dataset, SWMR reader, medians of %d rounds (seconds)\n",
           rounds);
    printf("  after zelk_set_ds     %8.4f\n", median(before));
    printf("  after zelkx_refresh   %8.4f   ratio %.2f (goal <= 1.1: the refresh keeps the chunk cache)\n", median(after),
           median(after) / median(before));
    zelk_close(&grid);
    zelk_close(&reader);
    return 0;
}
