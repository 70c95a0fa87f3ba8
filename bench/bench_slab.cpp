// Block-by-block transfer of a 2-D float32 dataset: libzelk's slab calls
// against hand-written HDF5 (dataspaces made once; made for every block) and,
// for the contiguous file, pread of the same bytes.  Every variant runs in
// each round, side by side; the figures are medians over the rounds.
//
// Usage: bench_slab DIR [MiB] [rounds]
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "bench_common.h"
#include "zelk.h"

namespace {

using namespace bench;
// Creates a contiguous and a deflated chunked dataset in turn and times moving each one whole, in
// blocks of 1, 16 and 256 rows, through several access paths. The pass functions reopen the file
// named by g_path, which main sets before it builds each file, and return the seconds of their
// block loop; main turns these into MiB/s and prints medians. Reads come before writes, because
// the write passes replace the generated values. The contiguous file then also serves the
// single-element rate and resident-memory measurements. Every pass relies on the row count being a
// multiple of its block size.
constexpr hsize_t columns = 4096;

// Takes the second field of statm, the resident pages, and converts it to KiB: with 4096-byte
// pages, 300 pages give 300 * 4 = 1200. The result is 0 when the file cannot be opened or parsed.
long resident_kib() {
    long pages = 0, resident = 0;
    FILE *f = fopen("/proc/self/statm", "r");
    if (f) {
        if (fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
        fclose(f);
    }
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// The chunked flag decides the file name and the creation properties, and also which extra
// measurements run, since pread, the single-element calls and the memory check are for the
// contiguous file.
struct Layout {
    const char *name;
    bool chunked;
};

void make_file(const std::string &path, hsize_t rows, bool chunked) {
    hid_t file = H5Fcreate(path.c_str(), H5F_ACC_TRUNC, H5P_DEFAULT, H5P_DEFAULT);
    hsize_t dims[2] = {rows, columns};
    hid_t space = H5Screate_simple(2, dims, nullptr);
    hid_t dcpl = H5Pcreate(H5P_DATASET_CREATE);
    if (chunked) {
        // A chunk is 16 full rows, 256 KiB before compression. A 1-row block therefore touches a
        // sixteenth of a chunk, a 16-row block exactly one, and a 256-row block sixteen.
        hsize_t chunk[2] = {16, columns};
        H5Pset_chunk(dcpl, 2, chunk);
        H5Pset_deflate(dcpl, 1);
    } else {
        // Reserves the file space when the dataset is created, so the contiguous data has its
        // address before the first write.
        H5Pset_alloc_time(dcpl, H5D_ALLOC_TIME_EARLY);
    }
    hid_t ds = H5Dcreate2(file, "data", H5T_IEEE_F32LE, space, H5P_DEFAULT, dcpl, H5P_DEFAULT);
    std::vector<float> block(16 * columns);
    hsize_t count[2] = {16, columns};
    hid_t mem = H5Screate_simple(2, count, nullptr);
    // Steps by whole chunks, so each chunk is written once. The count is fixed at 16 rows, which
    // needs rows to be a multiple of 16.
    for (hsize_t r = 0; r < rows; r += 16) {
        // Values run through 0 to 976 by element index, all exact in a float: row 16, column 0 is
        // element 65536 and holds 77.
        for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<float>((r * columns + i) % 977);
        hsize_t start[2] = {r, 0};
        H5Sselect_hyperslab(space, H5S_SELECT_SET, start, nullptr, count, nullptr);
        check(H5Dwrite(ds, H5T_NATIVE_FLOAT, mem, space, H5P_DEFAULT, block.data()) >= 0, "writing the input");
    }
    H5Sclose(mem);
    H5Dclose(ds);
    H5Pclose(dcpl);
    H5Sclose(space);
    H5Fclose(file);
}

// Each pass moves the whole dataset in blocks of `block_rows` and returns the
// seconds its block loop took (opening and closing are not timed).


}  // namespace

// Shared by all passes; main assigns it before make_file, and nothing changes it while a pass
// runs.
static std::string g_path;

namespace {

// The buffer must hold block_rows * columns floats and is reused for every block, so a read pass
// leaves only the last block in it. The count is never shortened at the end, hence the need for
// rows to divide evenly by block_rows.
__attribute__((noinline)) double zelk_pass(hsize_t rows, hsize_t block_rows, std::vector<float> &buffer, bool write) {
    zelk_id file, ds;
    check(zelk_openr(g_path.c_str(), write ? 1 : 0, &file) == 0, "zelk_openr");
    check(zelk_set_ds(&file, "data", &ds) == 0, "zelk_set_ds");
    auto start_time = Clock::now();
    for (hsize_t r = 0; r < rows; r += block_rows) {
        int start[2] = {static_cast<int>(r), 0};
        int count[2] = {static_cast<int>(block_rows), static_cast<int>(columns)};
        int rc = write ? zelk_wr_ds_slice(&ds, start, count, buffer.data())
                       : zelk_rd_ds_slice(&ds, start, count, buffer.data());
        check(rc == 0, "zelk slab transfer");
    }
    double elapsed = since(start_time);
    // The dataset handle is released before the file it came from.
    check(zelk_close(&ds) == 0 && zelk_close(&file) == 0, "zelk_close");
    return elapsed;
}

// Both hand-written variants share this body, so they differ only in whether the dataspaces are
// remade inside the loop. Creating and releasing the dataspaces lies within the timed stretch,
// while opening and closing the file and dataset lies outside it.
double hdf5_pass(bool spaces_per_block, hsize_t rows, hsize_t block_rows, std::vector<float> &buffer, bool write) {
    hid_t file = H5Fopen(g_path.c_str(), write ? H5F_ACC_RDWR : H5F_ACC_RDONLY, H5P_DEFAULT);
    hid_t ds = H5Dopen2(file, "data", H5P_DEFAULT);
    hsize_t count[2] = {block_rows, columns};
    auto start_time = Clock::now();
    hid_t file_space = H5Dget_space(ds), mem_space = H5Screate_simple(2, count, nullptr);
    for (hsize_t r = 0; r < rows; r += block_rows) {
        hsize_t start[2] = {r, 0};
        // Closes the previous pair before making the next, so one pair is open at a time. The pair
        // made before the loop is dropped at the first block: 32 blocks make 33 pairs.
        if (spaces_per_block) {
            H5Sclose(file_space);
            H5Sclose(mem_space);
            file_space = H5Dget_space(ds);
            mem_space = H5Screate_simple(2, count, nullptr);
        }
        // H5S_SELECT_SET replaces the previous selection, which is what lets one file dataspace
        // serve every block. The memory dataspace stays fully selected and matches the block's
        // shape.
        H5Sselect_hyperslab(file_space, H5S_SELECT_SET, start, nullptr, count, nullptr);
        herr_t status = write ? H5Dwrite(ds, H5T_NATIVE_FLOAT, mem_space, file_space, H5P_DEFAULT, buffer.data())
                              : H5Dread(ds, H5T_NATIVE_FLOAT, mem_space, file_space, H5P_DEFAULT, buffer.data());
        check(status >= 0, "HDF5 transfer");
    }
    H5Sclose(mem_space);
    H5Sclose(file_space);
    double elapsed = since(start_time);
    H5Dclose(ds);
    H5Fclose(file);
    return elapsed;
}

// Named per variant, so that an instruction count (valgrind --tool=callgrind
// --toggle-collect='*hdf5_once_pass*') can take each one alone.
__attribute__((noinline)) double hdf5_once_pass(hsize_t rows, hsize_t block_rows, std::vector<float> &buffer, bool write) {
    return hdf5_pass(false, rows, block_rows, buffer, write);
}
__attribute__((noinline)) double hdf5_per_block_pass(hsize_t rows, hsize_t block_rows, std::vector<float> &buffer,
                                                     bool write) {
    return hdf5_pass(true, rows, block_rows, buffer, write);
}

// HDF5 is used only to find where the data starts; the offset is a plain number and outlives the
// closed handles. This works only for contiguous storage, where row r lies r * columns * 4 bytes
// after the start: row 256 is 4 MiB in. A short read counts as a failure.
double pread_pass(hsize_t rows, hsize_t block_rows, std::vector<float> &buffer) {
    hid_t file = H5Fopen(g_path.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT);
    hid_t ds = H5Dopen2(file, "data", H5P_DEFAULT);
    haddr_t offset = H5Dget_offset(ds);
    H5Dclose(ds);
    H5Fclose(file);
    check(offset != HADDR_UNDEF, "H5Dget_offset");
    int fd = open(g_path.c_str(), O_RDONLY);
    size_t bytes = block_rows * columns * sizeof(float);
    auto start_time = Clock::now();
    for (hsize_t r = 0; r < rows; r += block_rows)
        check(pread(fd, buffer.data(), bytes, static_cast<off_t>(offset + r * columns * sizeof(float))) ==
                  static_cast<ssize_t>(bytes),
              "pread");
    double elapsed = since(start_time);
    close(fd);
    return elapsed;
}

// Calls per second of 1-element slab reads: zelk against dataspaces made once.
void single_element_calls(hsize_t rows, int calls, int rounds) {
    std::vector<double> zelk_rate, hdf5_rate;
    float value;
    for (int round = 0; round < rounds; ++round) {
        zelk_id file, ds;
        check(zelk_openr(g_path.c_str(), 0, &file) == 0 && zelk_set_ds(&file, "data", &ds) == 0, "open");
        int count[2] = {1, 1};
        zelk_rate.push_back(calls / seconds([&] {
                                for (int i = 0; i < calls; ++i) {
                                    // Row and column advance together, each wrapping at its own
                                    // extent: with 8192 rows, call 5000 reads row 5000, column
                                    // 904. The HDF5 loop below uses the same sequence, so both
                                    // sides read the same elements.
                                    int start[2] = {static_cast<int>(i % rows), static_cast<int>(i % columns)};
                                    check(zelk_rd_ds_slice(&ds, start, count, &value) == 0, "1-element read");
                                }
                            }));
        zelk_close(&ds);
        zelk_close(&file);

        hid_t f = H5Fopen(g_path.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT), d = H5Dopen2(f, "data", H5P_DEFAULT);
        hsize_t one[2] = {1, 1};
        // Made before the clock starts, so the loop pays only for selecting and reading.
        hid_t fs = H5Dget_space(d), ms = H5Screate_simple(2, one, nullptr);
        hdf5_rate.push_back(calls / seconds([&] {
                                for (int i = 0; i < calls; ++i) {
                                    hsize_t start[2] = {i % rows, i % columns};
                                    H5Sselect_hyperslab(fs, H5S_SELECT_SET, start, nullptr, one, nullptr);
                                    check(H5Dread(d, H5T_NATIVE_FLOAT, ms, fs, H5P_DEFAULT, &value) >= 0, "read");
                                }
                            }));
        H5Sclose(ms);
        H5Sclose(fs);
        H5Dclose(d);
        H5Fclose(f);
    }
    printf("1-element slabs: zelk %.0f calls/s, HDF5 with dataspaces made once %.0f calls/s, ratio %.3f\n",
           median(zelk_rate), median(hdf5_rate), median(zelk_rate) / median(hdf5_rate));
}

// Samples resident memory around two equal loops on one open handle. A one-time allocation raises
// only one difference, while a loss per call raises both: 100 bytes a call would add about 9766
// KiB in each loop.
void memory_flat(hsize_t rows) {
    zelk_id file, ds;
    check(zelk_openr(g_path.c_str(), 0, &file) == 0 && zelk_set_ds(&file, "data", &ds) == 0, "open");
    float row[8];
    int count[2] = {1, 8}, start[2] = {0, 0};
    // Lets first-use allocations happen before the baseline is taken.
    for (int i = 0; i < 1000; ++i) zelk_rd_ds_slice(&ds, start, count, row);  // warm up
    // Two loops of 100,000 calls: growth would show in the second as well.
    long before = resident_kib(), middle = 0;
    for (int loop = 0; loop < 2; ++loop) {
        for (int i = 0; i < 100000; ++i) {
            start[0] = static_cast<int>(i % rows);
            check(zelk_rd_ds_slice(&ds, start, count, row) == 0, "read");
        }
        if (loop == 0) middle = resident_kib();
    }
    // Sampled before the handles close, so all three figures include what the open handles hold.
    long after = resident_kib();
    zelk_close(&ds);
    zelk_close(&file);
    printf("resident memory: %ld KiB, after 100,000 slab calls %ld KiB (%+ld), after 100,000 more %ld KiB (%+ld)\n",
           before, middle, middle - before, after, after - middle);
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: %s DIR [MiB] [rounds]\n", argv[0]);
        return 2;
    }
    std::string dir = argv[1];
    hsize_t mib = argc > 2 ? strtoull(argv[2], nullptr, 10) : 128;
    int rounds = argc > 3 ? atoi(argv[3]) : 9;
    // Rounds down to a multiple of 256, the largest block, which 1 and 16 divide too; no pass then
    // meets a partial block. 128 MiB at 16 KiB a row gives 8192 rows, 5 MiB gives 320 and so 256,
    // and anything smaller is raised to 256.
    hsize_t rows = std::max<hsize_t>(256, mib * 1024 * 1024 / (columns * sizeof(float)) / 256 * 256);
    printf("dataset: %llu x %llu float32 (%.0f MiB), %d rounds, medians\n", static_cast<unsigned long long>(rows),
           static_cast<unsigned long long>(columns), rows * columns * 4.0 / (1 << 20), rounds);

    const Layout layouts[] = {{"contiguous", false}, {"chunked 16 rows, deflate 1", true}};
    const hsize_t blocks[] = {1, 16, 256};
    double mib_total = rows * columns * 4.0 / (1 << 20);
    for (const Layout &layout : layouts) {
        g_path = dir + (layout.chunked ? "/bench-chunked.h5" : "/bench-contiguous.h5");
        make_file(g_path, rows, layout.chunked);
        // Reading goes first, while the file still holds the pattern from make_file; the write
        // passes overwrite it with 1.5.
        for (bool write : {false, true}) {
            printf("\n%s, %s (MiB/s; ratio = zelk / HDF5 with dataspaces made once)\n", layout.name,
                   write ? "write" : "read");
            printf("%-8s %12s %14s %16s %10s %10s\n", "rows", "zelk", "HDF5 once", "HDF5 per block", "pread", "ratio");
            for (hsize_t block : blocks) {
                std::vector<float> buffer(block * columns, 1.5f);
                std::vector<double> z, once, per_block, raw;
                // The variants take turns in a rotating order, so none always runs first.
                std::vector<std::pair<std::vector<double> *, std::function<double()>>> runs = {
                    {&z, [&] { return zelk_pass(rows, block, buffer, write); }},
                    {&once, [&] { return hdf5_once_pass(rows, block, buffer, write); }},
                    {&per_block, [&] { return hdf5_per_block_pass(rows, block, buffer, write); }},
                };
                // Added before the rounds start, since the number of runs sets the rotation. The
                // other combinations leave raw empty and print a dash.
                if (!layout.chunked && !write) runs.push_back({&raw, [&] { return pread_pass(rows, block, buffer); }});
                for (int round = 0; round < rounds; ++round)
                    for (size_t k = 0; k < runs.size(); ++k) {
                        // With three runs, round 0 goes 0, 1, 2 and round 1 goes 1, 2, 0. The
                        // lambdas hold references to block and buffer, so they must be called
                        // within this iteration.
                        auto &run = runs[(k + static_cast<size_t>(round)) % runs.size()];
                        run.first->push_back(mib_total / run.second());
                    }
                char raw_text[32] = "-";
                if (!raw.empty()) snprintf(raw_text, sizeof raw_text, "%.0f", median(raw));
                printf("%-8llu %12.0f %14.0f %16.0f %10s %10.3f\n", static_cast<unsigned long long>(block), median(z),
                       median(once), median(per_block), raw_text, median(z) / median(once));
                // Makes each row appear as soon as it is measured, also when the output is piped.
                fflush(stdout);
            }
        }
        if (!layout.chunked) {
            printf("\n");
            single_element_calls(rows, 100000, rounds);
            memory_flat(rows);
        }
        // Removes the file before the next layout is built, so only one dataset occupies the disk
        // at a time.
        unlink(g_path.c_str());
    }
    return 0;
}
