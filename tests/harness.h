// Shared test support: standard-output capture at the file-descriptor level,
// open-identifier counts per HDF5 type, fault injection into the HDF5 calls
// that libzelk.so makes, and fixture files written with the HDF5 C API.
#pragma once

#include <array>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "zelk.h"

namespace harness {

// The library's source tag as its messages print it.
constexpr const char *tag = "zelk/zelk.cpp";

// Runs `body` with file descriptor 1 redirected; returns what was written.
std::string capture_stdout(const std::function<void()> &body);
// The same for file descriptor 2 (HDF5's error stack goes there).
std::string capture_stderr(const std::function<void()> &body);

// Identifiers the application holds, per type: files, groups, datasets,
// dataspaces, datatypes, attributes.
struct IdCounts {
    std::array<long, 6> n{};
    static IdCounts now();
    long total() const;
    bool operator==(const IdCounts &other) const { return n == other.n; }
    bool operator!=(const IdCounts &other) const { return n != other.n; }
    // `this` with `delta` more identifiers of one type.
    IdCounts plus(int type_index, long delta) const;
};
std::ostream &operator<<(std::ostream &out, const IdCounts &counts);
enum IdType { FILES = 0, GROUPS, DATASETS, DATASPACES, DATATYPES, ATTRIBUTES };

// Line number (1-based) of the occurrence-th line of the library's source
// containing `text`: messages carry the line of their printing statement.
int source_line(const std::string &text, int occurrence = 1);

// "zelk/zelk.cpp, 123" style prefixes made from the source.
std::string tag_line(const char *separator, const std::string &text, int occurrence = 1);

// A directory of its own for each test, removed afterwards.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    std::string path(const std::string &name) const { return dir_ + "/" + name; }
    const std::string &dir() const { return dir_; }

private:
    std::string dir_;
};

// Runs a script with Debian's python3 (which has h5py); returns system()'s status.
int run_python(const std::string &script);

// ---- Fixture files through the HDF5 C API (aborting the test on failure) ----
hid_t h5_create(const std::string &path);
hid_t h5_open(const std::string &path, unsigned flags = 0);  // H5F_ACC_RDONLY
void h5_close_file(hid_t file);
// Writes a dataset of `file_type` whose memory form is `mem_type`.
void h5_dataset(hid_t loc, const char *name, hid_t file_type, const std::vector<hsize_t> &dims, hid_t mem_type,
                const void *data, hid_t dcpl = H5P_DEFAULT);
void h5_attr(hid_t loc, const char *name, hid_t file_type, const std::vector<hsize_t> &dims, hid_t mem_type,
             const void *data);
void h5_group(hid_t loc, const char *name);
std::vector<hsize_t> h5_extent(hid_t loc, const char *dataset);

// A zelk_id filled with a byte pattern, to see which fields a call writes.
zelk_id poisoned_record(unsigned char pattern = 0x5a);
bool same_bytes(const zelk_id &a, const zelk_id &b);

// Installs a recording HDF5 error handler with client data for the
// lifetime of the object, and restores the previous one afterwards.
class ErrorHandlerProbe {
public:
    ErrorHandlerProbe();
    ~ErrorHandlerProbe();
    H5E_auto2_t func() const;
    void *client_data() const;
    // True when HDF5's default stack has exactly this probe's handler and data.
    bool installed() const;
    int calls = 0;

private:
    H5E_auto2_t saved_func_ = nullptr;
    void *saved_data_ = nullptr;
};

// The tests' own HTTP and S3 server (tests/remote/server.py) on
// 127.0.0.1, started with `options` over the files below `root`; it ends
// with stop() or the object.  Its own statistics: requests answered since
// the last reset().
class TestServer {
public:
    explicit TestServer(const std::string &root, std::vector<std::string> options = {});
    ~TestServer();
    TestServer(const TestServer &) = delete;
    TestServer &operator=(const TestServer &) = delete;
    void stop();
    std::string base(const char *scheme = "http") const;
    std::string url(const std::string &path) const { return base() + "/" + path; }
    long requests() const;
    void reset() const;

private:
    std::string get(const char *path) const;
    int pid_ = -1;
    int stdin_ = -1;
    int port_ = 0;
};

}  // namespace harness

// ---- Fault injection ----------------------------------------------------------------
// The test program defines every HDF5 function that libzelk.so imports and
// forwards to the real one.  Only calls made from libzelk.so are counted and
// can be made to fail; the test's own HDF5 calls pass through untouched.
namespace fault {

enum class Mode { transient, persistent };

// Fails the nth (1-based) call of `function` (or of any function when null)
// made from libzelk.so; persistent: that call and every later one.
void arm(const char *function, int nth = 1, Mode mode = Mode::transient);
void disarm();
// Like arm(), but the chosen call returns `value` (cast to its result type)
// instead of its usual failure value: a result no real file gives.
void arm_value(const char *function, long long value, int nth = 1);
bool has_value(long long &value);
// Number of calls made to fail since the last arm().
int injected();
// Names of the calls made to fail since the last arm(), in order; those
// of the chunk engine as "engine:NAME".
std::vector<std::string> injected_calls();
// Identifiers whose release was made to fail: HDF5 still holds them.
std::vector<hid_t> refused_releases();
void refused_release(hid_t id);
// Records the HDF5 functions libzelk.so calls, in order, until stop_trace().
void start_trace();
std::vector<std::string> stop_trace();
// The calls of the last trace that the chunk engine made, in order.
std::vector<std::string> engine_trace();
// Allocation failures (malloc, calloc) from libzelk.so; false where the build
// cannot interpose the allocator (sanitizers).
bool can_fail_allocations();

// Arms for the duration of a scope.
struct Armed {
    Armed(const char *function, int nth = 1, Mode mode = Mode::transient) { arm(function, nth, mode); }
    ~Armed() { disarm(); }
};

}  // namespace fault
