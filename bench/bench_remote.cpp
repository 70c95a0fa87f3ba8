// Files over HTTP, side by side in one run against the benchmark's own
// file server (remote_server, every request answered DELAY ms late):
//
//   the library        zelkx_openr_url, then zelk_rd_ds of the whole dataset
//   one request a read the same through HDF5's path alone (ZELK_THREADS=1):
//                      what a driver without the engine does, one request a
//                      chunk (HDF5's ros3 is not in the pinned build); timed on
//                      a band of 1/16 of the rows and scaled by 16
//   bare fetcher       the chunk table through the library's driver, then the
//                      chunks' byte ranges (merged where less than 64 KiB
//                      apart, 2 MiB at most) on 32 connections at once with
//                      libcurl, inflated with libdeflate on all threads
//
//   bench_remote DIR REMOTE_SERVER DELAY_MS [ROWS [H5REPACK]]
//
// The dataset: ROWS x 8192 float32 (default 8192: 256 MiB), gzip 4 and
// shuffle, 128 x 128 chunks, written by the library.  Also: requests and
// bytes of the open, of a listing of a tree of 200 datasets with 3 attributes
// each (also in a file paged by h5repack, when given), and of a 512 x 512
// slab.
#include <curl/curl.h>
#include <fcntl.h>
#include <libdeflate.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "bench_common.h"
#include "zelk.h"
#include "zelkx.h"

// Handed to posix_spawn so that the server inherits this process's environment.
extern char **environ;

using namespace bench;

namespace {

constexpr hsize_t columns = 8192, edge = 128;

// Owns the server process and the write end of its standard input. The constructor starts the
// child and learns its port; the destructor ends it and waits for it.
struct Server {
    pid_t pid = -1;
    int input = -1;
    int port = 0;
    Server(const std::string &program, const std::string &root, int delay) {
        // in carries from this process to the child's standard input, out from the child's
        // standard output back here.
        int in[2], out[2];
        check(pipe(in) == 0 && pipe(out) == 0, "pipe");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        // The child must not keep the write end of its own input: while it held one, closing ours
        // would not give it an end of input.
        posix_spawn_file_actions_addclose(&actions, in[1]);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        // A named string, because argv needs a writable pointer that stays valid through the
        // spawn.
        std::string delay_text = std::to_string(delay);
        char *argv[] = {const_cast<char *>(program.c_str()), const_cast<char *>(root.c_str()), delay_text.data(), nullptr};
        // posix_spawn does not search PATH, so the program has to be given as a path.
        check(posix_spawn(&pid, argv[0], &actions, nullptr, argv, environ) == 0, "remote_server");
        close(in[0]);
        // With our copy of the write end closed, fgets below sees end of file if the child exits
        // without printing, instead of waiting forever.
        close(out[1]);
        input = in[1];
        char line[32] = "";
        FILE *from = fdopen(out[0], "r");
        // Blocks until the child has printed its first line, the port number, so url() is usable
        // as soon as the constructor returns.
        check(from && fgets(line, sizeof line, from), "remote_server's port");
        fclose(from);
        port = atoi(line);
    }
    ~Server() {
        // The closed pipe is the only notice to stop that the child gets from here, so this must
        // come before waitpid, which blocks until the child has ended.
        close(input);
        waitpid(pid, nullptr, 0);
    }
    std::string url(const std::string &name) const { return "http://127.0.0.1:" + std::to_string(port) + "/" + name; }
    // Write callback for libcurl: it may be called several times for one reply, so it appends.
    // Returning anything but size * count would make libcurl abort the transfer.
    static size_t keep(char *data, size_t size, size_t count, void *text) {
        static_cast<std::string *>(text)->append(data, size * count);
        return size * count;
    }
    // Requests and bytes since the last call.
    void counts(long &requests, long &bytes) const {
        // Reads the counters, then resets them. Callers therefore call it once before a
        // measurement, to drop what came earlier, and once after it.
        std::string text;
        CURL *curl = curl_easy_init();
        curl_easy_setopt(curl, CURLOPT_URL, url("_stats").c_str());
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, keep);
        curl_easy_setopt(curl, CURLOPT_WRITEDATA, &text);
        curl_easy_perform(curl);
        // The handle keeps its write callback, so this reply is appended to text as well. sscanf
        // parses from the front, where the counters are.
        curl_easy_setopt(curl, CURLOPT_URL, url("_reset").c_str());
        curl_easy_perform(curl);
        curl_easy_cleanup(curl);
        sscanf(text.c_str(), "{\"requests\": %ld, \"bytes\": %ld}", &requests, &bytes);
    }
};

// Declared ahead because make_files uses it before its definition.
void write_tree(zelk_id *file);

void make_files(const std::string &dir, hsize_t rows) {
    std::vector<float> grid(rows * columns);
    // Values of a measurement: a smooth field plus noise in the low bits,
    // about as compressible as real data (gzip keeps some 60 %).
    uint64_t state = 12345;
    for (size_t i = 0; i < grid.size(); ++i) {
        // A linear congruential generator that relies on unsigned wrap-around at 2^64. The fixed
        // seed gives the same data in every run.
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        // The top 12 bits give 0 to 4095, so the noise runs from -20.48 to 20.47 on a sine rounded
        // to whole numbers between -100 and 100.
        grid[i] = std::round(100.0f * std::sin(float(i % 100003) * 0.001f)) + float(int(state >> 52) - 2048) * 0.01f;
    }
    zelk_id file, ds;
    int64_t dims[2] = {int64_t(rows), int64_t(columns)}, chunk[2] = {edge, edge};
    zelkx_layout layout{chunk, 4, 1, 0, 0, nullptr};
    check(zelk_openw((dir + "/data.h5").c_str(), 1, &file) == 0, "zelk_openw");
    check(zelkx_mk_ds(&file, "grid", H5T_NATIVE_FLOAT, 2, dims, nullptr, &layout, &ds) == 0, "zelkx_mk_ds");
    check(zelk_wr_ds(&ds, grid.data()) == 0, "zelk_wr_ds");
    check(zelk_close(&ds) == 0, "zelk_close");
    write_tree(&file);
    check(zelk_close(&file) == 0, "zelk_close");
    // The tree alone, to be paged.
    check(zelk_openw((dir + "/tree.h5").c_str(), 1, &file) == 0, "zelk_openw");
    write_tree(&file);
    check(zelk_close(&file) == 0, "zelk_close");
}

// The time and requests of opening `url` and listing its tree.
void list_tree(const Server &server, const std::string &url, const char *what) {
    long requests = 0, bytes = 0;
    zelk_id file, ds;
    // Clears what earlier steps left in the counters, so the next call reports the open alone.
    server.counts(requests, bytes);
    double open_time = seconds([&] { check(zelkx_openr_url(url.c_str(), &file) == 0, "zelkx_openr_url"); });
    server.counts(requests, bytes);
    printf("  open, %-30s %8.3f s  %5ld requests (goal at most 2)\n", (std::string(what) + ":").c_str(), open_time,
           requests);
    double list_time = seconds([&] {
        // The group count and the attribute names must match those in write_tree; the datasets are
        // found through the listing.
        for (int g = 0; g < 20; ++g) {
            zelk_id group;
            int n = 0, *types = nullptr;
            char **names = nullptr;
            check(zelk_set_grp(&file, ("group" + std::to_string(g)).c_str(), &group) == 0, "zelk_set_grp");
            check(zelk_grp_contents(&group, &n, &names, &types) == 0, "zelk_grp_contents");
            for (int i = 0; i < n; ++i) {
                int value = 0;
                check(zelk_set_ds(&group, names[i], &ds) == 0, "zelk_set_ds");
                for (const char *a : {"units", "scale", "offset"}) check(zelk_rd_attr(&ds, a, &value) == 0, "zelk_rd_attr");
                check(zelk_close(&ds) == 0, "zelk_close");
            }
            check(zelk_close(&group) == 0, "zelk_close");
        }
    });
    server.counts(requests, bytes);
    // 20 groups and 200 datasets make the 220 objects, and 200 x 3 the 600 attributes. The goal is
    // chosen by comparing the label, so the caller's "paged file" has to stay spelled the same.
    printf("  then listing 220 objects, 600 attributes: %7.3f s  %5ld requests (goal %s)\n", list_time, requests,
           std::string(what) == "paged file" ? "0" : "at most 10");
    check(zelk_close(&file) == 0, "zelk_close");
}

// Writes the tree that list_tree walks. It goes into data.h5 beside the grid and alone into
// tree.h5.
void write_tree(zelk_id *file) {
    zelk_id ds;
    // 200 small datasets with 3 attributes each, in 20 groups.
    for (int g = 0; g < 20; ++g) {
        zelk_id group;
        check(zelk_mk_grp(file, ("group" + std::to_string(g)).c_str(), &group) == 0, "zelk_mk_grp");
        for (int d = 0; d < 10; ++d) {
            int n = 16;
            std::vector<int> values(16, d);
            check(zelk_mk_ds(&group, ("d" + std::to_string(d)).c_str(), H5T_NATIVE_INT, 1, &n, &ds) == 0, "zelk_mk_ds");
            check(zelk_wr_ds(&ds, values.data()) == 0, "zelk_wr_ds");
            int one = 1;
            for (const char *a : {"units", "scale", "offset"})
                check(zelk_wr_attr(&ds, a, H5T_NATIVE_INT, 1, &one, &d) == 0, "zelk_wr_attr");
            check(zelk_close(&ds) == 0, "zelk_close");
        }
        check(zelk_close(&group) == 0, "zelk_close");
    }
}

// Opens and closes the file inside the timed part, so the requests for metadata count too. out
// must hold at least band * columns values, which come from the first rows.
double library_read(const std::string &url, hsize_t rows, hsize_t band, std::vector<float> &out) {
    return seconds([&] {
        zelk_id file, ds;
        check(zelkx_openr_url(url.c_str(), &file) == 0, "zelkx_openr_url");
        check(zelk_set_ds(&file, "grid", &ds) == 0, "zelk_set_ds");
        if (band == rows) {
            check(zelk_rd_ds(&ds, out.data()) == 0, "zelk_rd_ds");
        } else {
            int start[2] = {0, 0}, count[2] = {int(band), int(columns)};
            check(zelk_rd_ds_slice(&ds, start, count, out.data()) == 0, "zelk_rd_ds_slice");
        }
        check(zelk_close(&ds) == 0 && zelk_close(&file) == 0, "zelk_close");
    });
}

// Place of one stored chunk: row and column count elements in the dataset, addr and size count
// bytes in the file, as compressed.
struct RawChunk {
    hsize_t row, column;
    haddr_t addr;
    hsize_t size;
};

// Callback of H5Dchunk_iter, which returning 0 keeps going. The unnamed argument is the chunk's
// filter mask, ignored because bare_read undoes both filters on all chunks.
int note(const hsize_t *offset, unsigned, haddr_t addr, hsize_t size, void *data) {
    static_cast<std::vector<RawChunk> *>(data)->push_back({offset[0], offset[1], addr, size});
    return 0;
}

// One byte range to fetch, covering one or more chunks and the gaps between them. into points into
// a buffer shared by all runs, and got counts the bytes received so far.
struct Run {
    haddr_t offset;
    size_t size;
    unsigned char *into;
    size_t got;
};

size_t into_run(char *data, size_t size, size_t count, void *user) {
    Run &r = *static_cast<Run *>(user);
    size_t n = size * count;
    // More bytes than asked for, as when a server ignores the range and sends the whole file,
    // would overrun this run's part of the buffer. Returning 0 makes libcurl abort the transfer,
    // and the size check in bare_read then fails.
    if (r.got + n > r.size) return 0;
    memcpy(r.into + r.got, data, n);
    r.got += n;
    return n;
}

double bare_read(const std::string &url, int threads, std::vector<float> &out) {
    return seconds([&] {
        zelk_id file;
        check(zelkx_openr_url(url.c_str(), &file) == 0, "zelkx_openr_url");
        hid_t ds = H5Dopen2(file.file_id, "grid", H5P_DEFAULT);
        std::vector<RawChunk> chunks;
        check(H5Dchunk_iter(ds, H5P_DEFAULT, note, &chunks) >= 0, "H5Dchunk_iter");
        H5Dclose(ds);
        check(zelk_close(&file) == 0, "zelk_close");
        // The merging below needs address order: it keeps the gaps from going negative, which
        // would wrap in unsigned arithmetic. It also leaves the runs sorted by offset for the
        // binary search in work.
        std::sort(chunks.begin(), chunks.end(), [](const RawChunk &a, const RawChunk &b) { return a.addr < b.addr; });
        std::vector<Run> runs;
        size_t total = 0;
        for (const RawChunk &c : chunks) {
            // Extends the last run over a small gap. With a run of 500 bytes at 1000 and a chunk
            // of 300 at 2000, the gap is 500, the run grows to 1300 bytes and total by 800. The
            // second condition caps the run, gaps included, at 2 MiB.
            if (!runs.empty() && c.addr - (runs.back().offset + runs.back().size) < 65536 &&
                c.addr + c.size - runs.back().offset <= (2u << 20)) {
                total += c.addr + c.size - (runs.back().offset + runs.back().size);
                runs.back().size = c.addr + c.size - runs.back().offset;
            } else {
                runs.push_back({c.addr, size_t(c.size), nullptr, 0});
                total += c.size;
            }
        }
        std::vector<unsigned char> bytes(total);
        // Lays the runs end to end. The pointers can be set only now, when the buffer has its
        // final size and will not move.
        for (size_t i = 0, at = 0; i < runs.size(); at += runs[i].size, ++i) runs[i].into = bytes.data() + at;
        CURLM *multi = curl_multi_init();
        // All transfers are added at once; libcurl queues those beyond 32 connections.
        curl_multi_setopt(multi, CURLMOPT_MAX_TOTAL_CONNECTIONS, 32L);
        std::vector<CURL *> easies;
        // By reference, because the callback gets the address of r. The vector must not be resized
        // until the transfers are over.
        for (Run &r : runs) {
            CURL *e = curl_easy_init();
            char range[64];
            // HTTP ranges include their last byte, hence the - 1: 1300 bytes at 1000 are asked for
            // as 1000-2299.
            snprintf(range, sizeof range, "%llu-%llu", (unsigned long long)r.offset,
                     (unsigned long long)(r.offset + r.size - 1));
            curl_easy_setopt(e, CURLOPT_URL, url.c_str());
            curl_easy_setopt(e, CURLOPT_RANGE, range);
            curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, into_run);
            curl_easy_setopt(e, CURLOPT_WRITEDATA, &r);
            curl_multi_add_handle(multi, e);
            easies.push_back(e);
        }
        int running = 1;
        while (running) {
            curl_multi_perform(multi, &running);
            // curl_multi_perform does not wait, so this sleeps until a connection has something to
            // do, one second at most, instead of spinning.
            if (running) curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
        }
        for (CURL *e : easies) {
            curl_multi_remove_handle(multi, e);
            curl_easy_cleanup(e);
        }
        curl_multi_cleanup(multi);
        // Transfer results are not looked at one by one; a failed or short transfer shows here as
        // missing bytes, before anything is inflated.
        for (const Run &r : runs) check(r.got == r.size, "a run's bytes");
        const size_t chunk_bytes = edge * edge * 4;
        // Hands out chunk indices: each increment gives a different one, so no chunk is done twice
        // and no lock is needed.
        std::atomic<size_t> next{0};
        auto work = [&] {
            // The output buffer and the decompressor are per thread, since neither can serve two
            // chunks at once.
            std::vector<unsigned char> inflated(chunk_bytes);
            libdeflate_decompressor *d = libdeflate_alloc_decompressor();
            size_t run = 0;
            for (size_t i; (i = next++) < chunks.size();) {
                const RawChunk &c = chunks[i];
                // upper_bound finds the first run that starts after the chunk, and the one before
                // it holds the chunk. With runs at 1000 and 90000, a chunk at 2000 gives 1 - 1 = 0
                // and lies 1000 bytes into that run.
                run = size_t(std::upper_bound(runs.begin(), runs.end(), c.addr,
                                              [](haddr_t a, const Run &r) { return a < r.offset; }) - runs.begin()) - 1;
                const unsigned char *raw = runs[run].into + (c.addr - runs[run].offset);
                // With a null pointer for the actual size, libdeflate succeeds only if the output
                // fills exactly chunk_bytes, 128 * 128 * 4 = 65536.
                check(libdeflate_zlib_decompress(d, raw, c.size, inflated.data(), chunk_bytes, nullptr) ==
                          LIBDEFLATE_SUCCESS, "inflate");
                size_t elements = chunk_bytes / 4;
                for (hsize_t r = 0; r < edge; ++r) {
                    // Chunks cover separate parts of out, so the threads write without locking.
                    // Full 128 x 128 chunks are copied, so the number of rows must be a multiple
                    // of 128.
                    float *row = &out[(c.row + r) * columns + c.column];
                    unsigned char *to = reinterpret_cast<unsigned char *>(row);
                    // Undoes the shuffle filter, which stores the first bytes of all elements,
                    // then all second bytes, and so on. Byte 3 of the element at row 2, column 5
                    // is at 3 * 16384 + 2 * 128 + 5 = 49413.
                    for (hsize_t x = 0; x < edge; ++x)
                        for (int b = 0; b < 4; ++b) to[x * 4 + b] = inflated[b * elements + r * edge + x];
                }
            }
            libdeflate_free_decompressor(d);
        };
        std::vector<std::thread> pool;
        // Starts at 1 because the calling thread works too: 8 threads means 7 started here.
        for (int t = 1; t < threads; ++t) pool.emplace_back(work);
        work();
        for (std::thread &t : pool) t.join();
    });
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 4) {
        fprintf(stderr, "usage: bench_remote DIR REMOTE_SERVER DELAY_MS [ROWS [H5REPACK]]\n");
        return 2;
    }
    const std::string dir = argv[1];
    const int delay = atoi(argv[3]);
    const hsize_t rows = argc > 4 ? hsize_t(atol(argv[4])) : 8192;
    const std::string h5repack = argc > 5 ? argv[5] : "";
    make_files(dir, rows);
    // The reference: the local file through HDF5's path.
    std::vector<float> reference(rows * columns), out(rows * columns);
    hsize_t stored = 0;
    {
        zelk_id file, ds;
        check(zelk_openr((dir + "/data.h5").c_str(), 0, &file) == 0 && zelk_set_ds(&file, "grid", &ds) == 0, "open");
        // Compressed size of the grid, the base for the ratio of bytes fetched at the end.
        stored = H5Dget_storage_size(ds.ds_id);
        check(zelk_rd_ds(&ds, reference.data()) == 0 && zelk_close(&ds) == 0 && zelk_close(&file) == 0, "read");
    }
    // Started once make_files is done, and destroyed when main returns, after the remote handles
    // are closed.
    Server server(argv[2], dir, delay);
    const std::string url = server.url("files/data.h5");
    long requests = 0, bytes = 0;
    // Kept so that the setting can be restored after the run with one thread.
    int threads = zelkx_threads();
    printf("remote reads, %llu x %llu float32 (%.0f MiB), gzip 4 + shuffle, 128 x 128 chunks, %d ms a request, %d threads\n",
           (unsigned long long)rows, (unsigned long long)columns, rows * columns * 4.0 / (1 << 20), delay, threads);

    server.counts(requests, bytes);
    double library = library_read(url, rows, rows, out);
    server.counts(requests, bytes);
    check(out == reference, "the library's bytes");
    printf("  library, whole read:                %8.3f s  %5ld requests  %7.1f MiB\n", library, requests, bytes / 1048576.0);
    // Saved because the next call of counts overwrites bytes.
    long library_bytes = bytes;

    // Clears the library's result, so the comparison after the bare fetcher cannot pass on values
    // left from it.
    std::fill(out.begin(), out.end(), 0.0f);
    double bare = bare_read(url, threads, out);
    server.counts(requests, bytes);
    check(out == reference, "the bare fetcher's bytes");
    printf("  bare fetcher, whole read:           %8.3f s  %5ld requests  %7.1f MiB\n", bare, requests, bytes / 1048576.0);

    zelkx_set_threads(1);
    hsize_t band = rows / 16;
    // The time of opening the file is scaled by 16 as well. With 8192 rows the band is 512 rows, 4
    // x 64 = 256 chunks.
    double single = library_read(url, rows, band, out) * 16;
    server.counts(requests, bytes);
    check(std::equal(out.begin(), out.begin() + band * columns, reference.begin()), "the single requests' bytes");
    printf("  one request a read (1/16, x16):     %8.3f s  %5ld requests x16\n", single, requests);
    zelkx_set_threads(threads);

    printf("  library / bare fetcher: %.2f (goal at most 1.3); one request a read / library: %.1fx (goal 30x)\n",
           library / bare, single / library);
    printf("  bytes fetched by the library / the dataset's stored bytes: %.3f (goal at most 1.1 plus metadata blocks)\n",
           double(library_bytes) / double(stored));

    // Open and listing, then a slab.
    list_tree(server, url, "plain file");
    if (!h5repack.empty()) {
        // Rewrites the tree with paged file space in pages of 4 MiB. The result lands in the
        // directory the server was started on, so it can be fetched at once.
        check(system((h5repack + " -S PAGE -G 4194304 " + dir + "/tree.h5 " + dir + "/paged.h5").c_str()) == 0, "h5repack");
        list_tree(server, server.url("files/paged.h5"), "paged file");
    }
    zelk_id file, ds;
    check(zelkx_openr_url(url.c_str(), &file) == 0, "zelkx_openr_url");
    check(zelk_set_ds(&file, "grid", &ds) == 0, "zelk_set_ds");
    // Drops the requests of opening the file and the dataset, so the count below is the slab's
    // alone.
    server.counts(requests, bytes);
    // The slab starts at row 1024 where it fits and at row 0 otherwise: 1400 rows give 1024 + 512
    // = 1536, too far, so 0. Fewer than 512 rows cannot hold it. Both starts lie on chunk borders,
    // so it covers 4 x 4 chunks.
    int start[2] = {1024 % int(rows), 1024}, count[2] = {512, 512};
    if (start[0] + 512 > int(rows)) start[0] = 0;
    double slab = seconds([&] { check(zelk_rd_ds_slice(&ds, start, count, out.data()) == 0, "zelk_rd_ds_slice"); });
    server.counts(requests, bytes);
    printf("  512 x 512 slab:                     %8.3f s  %5ld requests (goal at most 3 round trips)\n", slab, requests);
    check(zelk_close(&ds) == 0 && zelk_close(&file) == 0, "zelk_close");
    return 0;
}
