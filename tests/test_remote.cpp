// Files read over HTTP and from S3-compatible stores, against a server of
// the test's own (tests/remote/server.py) on 127.0.0.1: every read-side call
// answers as on the local file, through every way of reaching the object;
// every failure (of the network, the server, the object, the settings, and
// of HDF5 by injection) ends in one line and result 1 with nothing left
// open; S3 requests carry the signature the server computes on its own.

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "harness.h"
#include "zelkx.h"
#include "zelkx.hpp"

using namespace harness;

namespace {

// Sets environment variables for a scope and puts back what was there.
class Environment {
public:
    // Saves and clears each listed variable, then sets the caller's values, so settings of the
    // machine cannot steer a test. A variable that is not in the list is not put back afterwards,
    // so a new setting must be added here before a test uses it. Tests may also start with an
    // empty list and call setenv themselves: the destructor restores those names too, as long as
    // they are listed.
    Environment(std::initializer_list<std::pair<const char *, const char *>> values) {
        for (const char *name : {"AWS_ACCESS_KEY_ID", "AWS_SECRET_ACCESS_KEY", "AWS_SESSION_TOKEN", "AWS_REGION",
                                 "AWS_DEFAULT_REGION", "AWS_PROFILE", "AWS_SHARED_CREDENTIALS_FILE", "AWS_ENDPOINT_URL",
                                 "AWS_ENDPOINT_URL_S3", "AWS_MAX_ATTEMPTS", "ZELK_CA_FILE", "ZELK_HTTP_TIMEOUT", "HOME",
                                 "ZELK_REMOTE_BLOCK_KB", "ZELK_REMOTE_CACHE_MB",
                                 // The server is local: no proxy of the machine's in between.
                                 "http_proxy", "https_proxy", "all_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY"}) {
            // The value is copied into a string before unsetenv, because the pointer from getenv
            // need not stay valid after the environment changes.
            const char *was = getenv(name);
            saved_.push_back({name, was ? std::string(was) : std::string(), was != nullptr});
            unsetenv(name);
        }
        // No credentials file of the machine's.
        setenv("HOME", "/nonexistent", 1);
        // Comes last, so a caller's own HOME would win over the one set above.
        for (auto &v : values) setenv(v.first, v.second, 1);
    }
    // A variable that was not set is removed again rather than left empty, since a program can
    // tell the two apart.
    ~Environment() {
        for (auto &s : saved_) {
            if (s.set) setenv(s.name.c_str(), s.value.c_str(), 1);
            else unsetenv(s.name.c_str());
        }
    }

private:
    struct Saved {
        std::string name, value;
        // Tells a variable that was empty from one that did not exist; value is an empty string in
        // both cases.
        bool set;
    };
    std::vector<Saved> saved_;
};

// HDF5's own printing of its error stack to standard error, whatever an
// earlier test left, for the scope.
class PrintedErrors {
public:
    // Remembers the current handler and its data, then installs H5Eprint2 on stderr. The tests
    // that look for HDF5's reasons with capture_stderr depend on it, for with printing turned off
    // there would be nothing to capture. The cast is needed because H5Eprint2 takes a FILE pointer
    // where the handler type has a void pointer.
    PrintedErrors() {
        H5Eget_auto2(H5E_DEFAULT, &func_, &data_);
        H5Eset_auto2(H5E_DEFAULT, reinterpret_cast<H5E_auto2_t>(H5Eprint2), stderr);
    }
    ~PrintedErrors() { H5Eset_auto2(H5E_DEFAULT, func_, data_); }

private:
    H5E_auto2_t func_ = nullptr;
    void *data_ = nullptr;
};

// ---- Every read-side call over a file, as text ----

uint64_t fnv(const void *data, size_t size) {
    uint64_t h = 1469598103934665603ull;
    // FNV-1a style: each byte is mixed in by xor before the multiplication, which wraps modulo
    // 2^64 as unsigned arithmetic does. The order of the bytes matters, so two swapped values
    // change the result. The hashes are only compared with others made by this function, never
    // with a fixed number.
    for (size_t i = 0; i < size; ++i) h = (h ^ static_cast<const unsigned char *>(data)[i]) * 1099511628211ull;
    return h;
}

// Adds to the transcript, for each attribute of a file, group or dataset, what the calls return
// and what they deliver. Nothing is asserted here: a failure becomes part of the text and shows up
// as a difference from the transcript of the local file.
void read_attributes(zelk_id *id, std::ostream &t) {
    int n = 0;
    char **names = nullptr;
    t << " attr_names " << zelkx_attr_names(id, &n, &names) << " " << n;
    for (int i = 0; i < n; ++i) {
        // The starting values are printed even when zelk_info fails, so they must be fixed.
        // Uninitialised ones would make two transcripts differ for no reason.
        int type_class = -1, rank = -1, dims[ZELK_MAX_RANK] = {0}, size = 0;
        hid_t native = -1;
        int r = zelk_info(id, names[i], &type_class, &native, &rank, dims, &size);
        t << "\n   @" << names[i] << " info " << r << " class " << type_class << " rank " << rank << " size " << size
          << " exist " << zelk_attr_exist(id, names[i]);
        // Without the info there is no element size to make a buffer from, and no native type to
        // close.
        if (r != 0) continue;
        // Starts at 1, so a scalar attribute, with no dimensions to multiply, counts as one
        // element.
        size_t elements = 1;
        for (int d = 0; d < rank; ++d) elements *= size_t(dims[d]);
        size_t element = H5Tget_size(native);
        bool variable = H5Tis_variable_str(native) > 0;
        // The spare byte keeps the buffer from being empty when a dimension is 0, where data()
        // could be null.
        std::vector<unsigned char> buffer(elements * element + 1);
        t << " rd " << zelk_rd_attr(id, names[i], buffer.data());
        if (variable) {
            // The buffer holds pointers here, and their addresses change from run to run, so the
            // text behind them is recorded instead. Each string was allocated by HDF5 and is given
            // back once printed.
            char **strings = reinterpret_cast<char **>(buffer.data());
            for (size_t e = 0; e < elements; ++e) {
                t << " \"" << (strings[e] ? strings[e] : "(null)") << "\"";
                H5free_memory(strings[e]);
            }
        } else if (type_class != H5T_VLEN) {
            // Values of class H5T_VLEN do not come this way: their buffer holds lengths and
            // addresses, and a hash of those would never repeat.
            t << " #" << fnv(buffer.data(), elements * element);
        }
        H5Tclose(native);
    }
    zelkx_free_strings(n, names, 1);
}

// Reads one dataset by several routes: whole, by name through the parent, as a slab of the later
// half, the same slab by name, and single rows with 64-bit extents. Some routes record a hash and
// others whether they agree with the whole read, so a transcript shows both wrong values and
// routes that contradict each other. The parent and the name are parameters because the grab calls
// need them.
void read_dataset(zelk_id *parent, const char *name, std::ostream &t) {
    zelk_id ds;
    int r = zelk_set_ds(parent, name, &ds);
    t << " set_ds " << r;
    if (r != 0) return;
    int type_class = -1, rank = -1, dims[ZELK_MAX_RANK] = {0}, size = 0;
    hid_t native = -1;
    r = zelk_info(&ds, nullptr, &type_class, &native, &rank, dims, &size);
    t << " info " << r << " class " << type_class << " rank " << rank << " size " << size << " dims";
    for (int d = 0; d < rank; ++d) t << " " << dims[d];
    int64_t dims64[ZELK_MAX_RANK], maxdims[ZELK_MAX_RANK];
    hid_t native64 = -1;
    int rank64 = 0, class64 = 0;
    // Asked in addition to zelk_info because it also reports the maximum dimensions. It hands out
    // a second native type, which has to be closed separately.
    t << " zelkx_info " << zelkx_info(&ds, nullptr, &class64, &native64, &rank64, dims64, maxdims);
    for (int d = 0; d < rank64; ++d) t << " " << maxdims[d];
    if (native64 >= 0) H5Tclose(native64);
    if (r == 0) {
        size_t elements = 1;
        for (int d = 0; d < rank; ++d) elements *= size_t(dims[d]);
        size_t element = H5Tget_size(native);
        if (type_class == H5T_STRING && H5Tis_variable_str(native) > 0) {
            // Null start and count ask for the whole dataset, so there must be one pointer for
            // each element.
            std::vector<char *> strings(elements);
            int got = zelkx_rd_str(&ds, nullptr, nullptr, strings.data());
            t << " rd_str " << got;
            if (got == 0) {
                for (char *s : strings) {
                    size_t length = strlen(s);
                    // Keeps the transcript readable: "long_text" holds a string of 3 << 20 =
                    // 3145728 characters, which is recorded as its length and hash.
                    if (length <= 64) t << " \"" << s << "\"";
                    else t << " <" << length << " bytes #" << fnv(s, length) << ">";
                }
                // The strings came from the library but the array of pointers is the vector's own,
                // hence 0 as the last argument, unlike the 1 passed for the array of attribute
                // names.
                zelkx_free_strings(int(elements), strings.data(), 0);
            }
        } else if (type_class != H5T_VLEN) {
            std::vector<unsigned char> whole(elements * element + 1);
            // The read happens before the hash is taken, although both stand in one statement:
            // since C++17 the operands of << are evaluated from left to right. The other lines
            // here that read and then compare in one statement rest on the same rule.
            t << " rd_ds " << zelk_rd_ds(&ds, whole.data()) << " #" << fnv(whole.data(), elements * element);
            std::vector<unsigned char> grabbed(whole.size());
            // The whole buffers are compared, spare byte included, so a read that wrote one byte
            // too many in only one of them is noticed.
            t << " grab " << zelk_grab_ds(parent, name, grabbed.data()) << " " << (grabbed == whole);
            if (rank >= 1 && dims[0] >= 2) {
                // Slabs: the later half of the first dimension, and rows one by one.
                int start[ZELK_MAX_RANK] = {0}, count[ZELK_MAX_RANK];
                for (int d = 0; d < rank; ++d) count[d] = dims[d];
                // For "counts", 30 by 100 values of 8 bytes, this gives start 15 and count 15. The
                // slab is compared with the whole read from byte 15 * 100 * 8 = 12000 on, for
                // another 12000. With an odd length such as the 7 of "small", start is 3 and count
                // is 4, so the slab always runs to the end.
                start[0] = dims[0] / 2;
                count[0] = dims[0] - start[0];
                std::vector<unsigned char> slab(elements * element + 1);
                t << " slice " << zelk_rd_ds_slice(&ds, start, count, slab.data()) << " "
                  << (memcmp(slab.data(), whole.data() + size_t(start[0]) * (elements / dims[0]) * element,
                             size_t(count[0]) * (elements / dims[0]) * element) == 0);
                t << " grab_slice " << zelk_grab_ds_slice(parent, name, start, count, slab.data());
                int64_t start64[ZELK_MAX_RANK] = {0}, count64[ZELK_MAX_RANK];
                for (int d = 0; d < rank; ++d) count64[d] = dims[d];
                count64[0] = 1;
                uint64_t rows = 0;
                // Takes about eight rows spread over the dataset. With 30 rows the step is 30 / 7
                // = 4 and rows 0, 4, up to 28 are read. Below seven rows the division gives 0, and
                // without the max the loop would never end.
                for (int64_t row = 0; row < dims[0]; row += std::max(1, dims[0] / 7)) {
                    start64[0] = row;
                    int got = zelkx_rd_slab(&ds, start64, count64, slab.data());
                    // Multiplying by 31 makes the order of the rows count. A failed read adds a
                    // fixed 7 instead of a hash of whatever the buffer still held from the row
                    // before.
                    rows = rows * 31 + (got == 0 ? fnv(slab.data(), (elements / dims[0]) * element) : 7);
                }
                t << " rows #" << rows;
            }
        }
        H5Tclose(native);
    }
    read_attributes(&ds, t);
    t << " close " << zelk_close(&ds);
}

// Walks a group and the groups below it, writing as it goes. path is only for the transcript and
// for measuring depth; members are reached through their parent's handle. The members' names come
// before the attributes, and both before the descent, so the text has the same order for the same
// file.
void read_group(zelk_id *group, const std::string &path, std::ostream &t) {
    int n = 0, *types = nullptr;
    char **names = nullptr;
    int r = zelk_grp_contents(group, &n, &names, &types);
    t << path << ": contents " << r << " " << n;
    if (r != 0) return;
    std::vector<std::pair<std::string, int>> members;
    // Copied out before the recursion, so the walk does not depend on what nested
    // zelk_grp_contents calls do with the arrays it got.
    for (int i = 0; i < n; ++i) members.push_back({names[i], types[i]});
    read_attributes(group, t);
    t << "\n";
    for (auto &[name, type] : members) {
        // Both start at -1, an answer neither call should give, so one that returned without
        // writing its result would be visible in the text.
        int exists = -1, fast = -1;
        t << " " << name << " type " << type << " inq " << zelk_inq_path(group, name.c_str(), &exists) << exists
          << " exists " << zelkx_exists(group, name.c_str(), &fast) << fast;
        // The root's path has one slash and each level adds one, so groups down to six levels
        // below the root are opened and their own subgroups are only named.
        if (type == H5G_GROUP && std::count(path.begin(), path.end(), '/') > 6) {
            // Deep enough: a group that holds itself (a hard-link cycle) is walked a few times only.
            t << " deeper\n";
        } else if (type == H5G_GROUP) {
            zelk_id child;
            int got = zelk_set_grp(group, name.c_str(), &child);
            t << " set_grp " << got << "\n";
            if (got == 0) {
                read_group(&child, path + name + "/", t);
                // The child is closed after its whole subtree has been walked, and the result of
                // the close is recorded too.
                t << " close " << zelk_close(&child) << "\n";
            }
        } else if (type == H5G_DATASET) {
            read_dataset(group, name.c_str(), t);
            t << "\n";
        } else {
            // Links and other members are recorded by type and existence only, and are not
            // followed.
            t << "\n";
        }
    }
}

// The transcript of everything the libraries read of `where` (a path or a
// URL), with what they printed; the identifiers left open are counted too.
std::string read_everything(const std::string &where) {
    std::ostringstream t;
    // Taken before the open and compared after the close, outside the capture, so a handle, type
    // or dataspace forgotten anywhere in the walk is found.
    IdCounts before = IdCounts::now();
    std::string printed = capture_stdout([&] {
        zelk_id file;
        // The same function serves both sides of the comparison: "://" selects zelkx_openr_url,
        // anything else zelk_openr. The path or URL itself is never written to the transcript,
        // otherwise the two could not be equal.
        int r = where.find("://") != std::string::npos ? zelkx_openr_url(where.c_str(), &file) : zelk_openr(where.c_str(), 0, &file);
        t << "open " << r << "\n";
        if (r != 0) return;
        read_group(&file, "/", t);
        t << "close " << zelk_close(&file) << "\n";
    });
    IdCounts after = IdCounts::now();
    // Written only when the counts differ, so two transcripts without leaks stay identical.
    if (after != before) t << "identifiers left open: " << after << " against " << before << "\n";
    // Whatever was printed along the way is appended, so a stray message fails the comparison even
    // when all the values are right.
    return t.str() + "printed:\n" + printed;
}

// ---- Fixtures ----

class Remote : public ::testing::Test {
protected:
    // Runs once for all the tests of this class, since making the files and starting the server is
    // slow work to repeat. The tree holds compressed chunks, contiguous big-endian numbers,
    // variable-length strings, a dataset that can grow, and forty small datasets with attributes.
    // The damaged files are derived from it: one cut to half its length, one of plain text, one
    // empty. An ASSERT that fails leaves server_ null.
    static void SetUpTestSuite() {
        root_ = new TempDir();
        const std::string dir = root_->dir();
        ASSERT_EQ(0, run_python("import h5py, numpy as np\n"
                                "dir = '" + dir + "'\n"
                                "with h5py.File(dir + '/tree.h5', 'w') as f:\n"
                                "    f.attrs['title'] = 'remote test file'\n"
                                "    f.attrs['version'] = np.array([1, 2, 3], dtype='i4')\n"
                                "    f.create_dataset('image', data=(np.arange(512*512, dtype='f4') % 1013).reshape(512, 512),\n"
                                "                     chunks=(64, 64), compression='gzip', shuffle=True)\n"
                                "    f.create_dataset('noise', data=np.random.default_rng(5).integers(0, 256, (2048, 1024), 'u1'),\n"
                                "                     chunks=(256, 1024), compression='gzip', compression_opts=1)\n"
                                "    f.create_dataset('counts', data=np.arange(3000, dtype='>i8').reshape(30, 100))\n"
                                "    f.create_dataset('small', data=np.arange(7, dtype='u2'))\n"
                                "    f.create_dataset('names', data=['alpha', 'beta', 'gamma'], dtype=h5py.string_dtype())\n"
                                "    f.create_dataset('long_text', data=['y' * (3 << 20), 'z'], dtype=h5py.string_dtype())\n"
                                "    f.create_dataset('log', data=np.arange(40, dtype='f8').reshape(10, 4), maxshape=(None, 4),\n"
                                "                     chunks=(4, 4))\n"
                                "    g = f.create_group('run/step')\n"
                                "    g.attrs['units'] = np.bytes_('kelvin')\n"
                                "    g.attrs['scale'] = 0.5\n"
                                "    for i in range(40):\n"
                                "        d = g.create_dataset('d%02d' % i, data=np.arange(i + 1, dtype='i4'))\n"
                                "        d.attrs['index'] = i\n"
                                "    f['link'] = h5py.SoftLink('/run/step/d03')\n"
                                "import shutil\n"
                                "data = open(dir + '/tree.h5', 'rb').read()\n"
                                "open(dir + '/cut.h5', 'wb').write(data[:len(data) // 2])\n"
                                "open(dir + '/text.h5', 'wb').write(b'not an HDF5 file\\n' * 100)\n"
                                "open(dir + '/empty.h5', 'wb').close()\n"
                                "import os\n"
                                "os.makedirs(dir + '/odd key', exist_ok=True)\n"
                                "shutil.copy(dir + '/tree.h5', dir + '/odd key/tree+1 (copy)~.h5')\n"));
        // Makes a copy with paged file space and pages of 4194304 bytes, 4 MiB, which gathers the
        // metadata. MetadataComesInFewRequests relies on all it needs being in the first page.
        ASSERT_EQ(0, system((std::string(ZELK_H5REPACK) + " -S PAGE -G 4194304 " + dir + "/tree.h5 " + dir +
                             "/paged.h5").c_str()));
        // The server is given the same key pair that the signed cases put into the environment, so
        // it can compute the signature for itself. It serves the directory as it stands, and some
        // tests add files there later.
        server_ = new TestServer(dir, {"--key", key, "--secret", secret});
    }
    // The server stops before the directory it serves is removed.
    static void TearDownTestSuite() {
        delete server_;
        delete root_;
    }
    static std::string local(const char *name) { return root_->path(name); }
    static TempDir *root_;
    static TestServer *server_;
    static constexpr const char *key = "AKIDEXAMPLE";
    static constexpr const char *secret = "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY";
};

TempDir *Remote::root_ = nullptr;
TestServer *Remote::server_ = nullptr;

// The local file's transcript with `url` for its path: what every way
// of reaching it must give.
std::string expected_for(const std::string &local_path) { return read_everything(local_path); }

TEST_F(Remote, EveryReadSideCallAnswersAsOnTheLocalFile) {
    const std::string expected = expected_for(local("tree.h5"));
    // Checked on the local side too: if both sides left the same identifiers open, the transcripts
    // would match and hide it.
    ASSERT_EQ(std::string::npos, expected.find("identifiers left open")) << expected;
    const std::string endpoint = server_->base();
    const std::string credentials = root_->path("credentials");
    // The default profile holds a pair that the server does not accept, so the profile case passes
    // only if AWS_PROFILE really selects the second entry.
    std::ofstream(credentials) << "[default]\naws_access_key_id = nobody\naws_secret_access_key = wrong\n\n"
                               << "[tests]\naws_access_key_id = " << key << "\naws_secret_access_key = " << secret
                               << "\n";
    struct Case {
        const char *name;
        std::string url;
        // The values are owned strings, because several are put together on the spot and would not
        // outlive the initialiser as bare pointers.
        std::vector<std::pair<const char *, std::string>> environment;
    };
    // Different ways to the same content, so one expected text serves them all, the paged copy
    // included. The small cache has room for 1 MiB / 256 KiB = 4 blocks, less than the 2 MiB of
    // "noise", so blocks must be dropped and fetched again. One endpoint ends in a slash and one
    // is given through AWS_ENDPOINT_URL_S3, and neither may change the outcome.
    const std::vector<Case> cases = {
        {"http", server_->url("files/tree.h5"), {}},
        {"http, after a redirect", server_->url("fault/redirect/tree.h5"), {}},
        {"http, a 500 answered once, then retried", server_->url("fault/500once/tree.h5"), {}},
        {"http, a connection reset once, then retried", server_->url("fault/resetonce/tree.h5"), {}},
        {"paged file", server_->url("files/paged.h5"), {}},
        {"small blocks", server_->url("files/tree.h5"), {{"ZELK_REMOTE_BLOCK_KB", "4"}}},
        {"a cache of four blocks of 256 KiB", server_->url("files/tree.h5"),
         {{"ZELK_REMOTE_BLOCK_KB", "256"}, {"ZELK_REMOTE_CACHE_MB", "1"}}},
        {"s3, public bucket, anonymous", "s3://public/tree.h5", {{"AWS_ENDPOINT_URL", endpoint}}},
        {"s3, signed with keys from the environment", "s3://private/tree.h5",
         {{"AWS_ENDPOINT_URL", endpoint + "/"}, {"AWS_ACCESS_KEY_ID", key}, {"AWS_SECRET_ACCESS_KEY", secret},
          {"AWS_REGION", "eu-central-1"}}},
        {"s3, signed with a session token", "s3://private/tree.h5",
         {{"AWS_ENDPOINT_URL", endpoint}, {"AWS_ACCESS_KEY_ID", key}, {"AWS_SECRET_ACCESS_KEY", secret},
          {"AWS_SESSION_TOKEN", "FQoGZXIvYXdzEXAMPLE//token+with/odd=characters"}}},
        {"s3, signed, a key with spaces, a plus and brackets", "s3://private/odd key/tree+1 (copy)~.h5",
         {{"AWS_ENDPOINT_URL", endpoint}, {"AWS_ACCESS_KEY_ID", key}, {"AWS_SECRET_ACCESS_KEY", secret}}},
        {"s3, signed with a profile of a credentials file", "s3://private/tree.h5",
         {{"AWS_ENDPOINT_URL_S3", endpoint}, {"AWS_SHARED_CREDENTIALS_FILE", credentials}, {"AWS_PROFILE", "tests"}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Clears the settings first; the loop then sets this case's own, and the destructor undoes
        // both before the next case starts.
        Environment env({});
        for (auto &[name, value] : c.environment) setenv(name, value.c_str(), 1);
        EXPECT_EQ(expected, read_everything(c.url));
    }
    // The chunk engine's fetches (windows of runs, kept chunk rows) and
    // HDF5's path through the driver alone give the same.
    int threads = zelkx_threads();
    for (int n : {1, 2, 4}) {
        SCOPED_TRACE(n);
        Environment env({});
        zelkx_set_threads(n);
        EXPECT_EQ(expected, read_everything(server_->url("files/tree.h5")));
    }
    // The thread count belongs to no handle and would carry over into later tests.
    zelkx_set_threads(threads);
}

// The engine takes remote reads itself (HDF5's H5Dread is not called) and
// gets the local file's values: a whole read in runs of up to 2 MiB (the
// 2 MiB of "noise" take two), and columns from kept chunks whose chunk
// column comes in one batch of runs a chunk row apart.
TEST_F(Remote, TheEngineFetchesWholeReadsAndChunkColumns) {
    Environment env({});
    int threads = zelkx_threads();
    ASSERT_EQ(0, zelkx_set_threads(4));
    zelk_id local_file, remote_file;
    ASSERT_EQ(0, zelk_openr(local("tree.h5").c_str(), 0, &local_file));
    ASSERT_EQ(0, zelkx_openr_url(server_->url("files/tree.h5").c_str(), &remote_file));
    // Opens the dataset, reads it whole or as a slab (a null start means whole) and tells through
    // hdf5_read whether H5Dread was called on the way. The handle is closed each time, so no
    // chunks kept with it can help the next read.
    auto read = [](zelk_id *file, const char *name, const int64_t *start, const int64_t *count, size_t bytes,
                   bool &hdf5_read) {
        zelk_id ds;
        // Filled with 0xa5 rather than zeros, so that bytes one side failed to write do not look
        // like data.
        std::vector<unsigned char> data(bytes, 0xa5);
        EXPECT_EQ(0, zelk_set_ds(file, name, &ds));
        // The trace begins after the dataset is open and ends before the close, so it holds only
        // the calls of the read.
        fault::start_trace();
        EXPECT_EQ(0, start ? zelkx_rd_slab(&ds, start, count, data.data()) : zelk_rd_ds(&ds, data.data()));
        std::vector<std::string> calls = fault::stop_trace();
        hdf5_read = std::find(calls.begin(), calls.end(), "H5Dread") != calls.end();
        EXPECT_EQ(0, zelk_close(&ds));
        return data;
    };
    bool local_hdf5 = false, remote_hdf5 = false;
    // The dataset has 2048 by 1024 elements of one byte, so the buffer size is also its element
    // count.
    EXPECT_EQ(read(&local_file, "noise", nullptr, nullptr, 2048 * 1024, local_hdf5),
              read(&remote_file, "noise", nullptr, nullptr, 2048 * 1024, remote_hdf5));
    EXPECT_FALSE(remote_hdf5);
    // Columns one after another on one handle: the first decodes the chunk
    // column, the next ones are served from it.
    std::vector<float> local_columns;
    // The local file must come first: its columns are the expectation that the remote pass is
    // compared with.
    for (const zelk_id *file : {&local_file, &remote_file}) {
        zelk_id ds;
        ASSERT_EQ(0, zelk_set_ds(const_cast<zelk_id *>(file), "image", &ds));
        std::vector<float> column(512);
        int hdf5_reads = 0;
        std::vector<float> all;
        // Takes 14 columns, 0, 37, 74 up to 481. The chunks are 64 wide, so 0 and 37 lie in one
        // chunk column and 74 and 111 in the next, which makes some reads need new chunks and
        // others find them at hand.
        for (int64_t c = 0; c < 512; c += 37) {
            // One value from each of the 512 rows, which crosses 512 / 64 = 8 chunks from top to
            // bottom.
            int64_t start[2] = {0, c}, count[2] = {512, 1};
            fault::start_trace();
            EXPECT_EQ(0, zelkx_rd_slab(&ds, start, count, column.data()));
            std::vector<std::string> calls = fault::stop_trace();
            hdf5_reads += std::find(calls.begin(), calls.end(), "H5Dread") != calls.end();
            all.insert(all.end(), column.begin(), column.end());
        }
        // No column may have gone through H5Dread, on the local file any more than on the remote
        // one.
        EXPECT_EQ(0, hdf5_reads) << (file == &local_file ? "local" : "remote");
        EXPECT_EQ(0, zelk_close(&ds));
        if (file == &local_file) local_columns = all;
        else EXPECT_EQ(local_columns, all);
    }
    EXPECT_EQ(0, zelk_close(&remote_file));
    EXPECT_EQ(0, zelk_close(&local_file));
    zelkx_set_threads(threads);
}

// Files of other writers: HDF5's own test files (where the source tree is
// at hand), PyTables and netCDF-4; every call answers as on the local copy.
TEST_F(Remote, FilesOfOtherWritersAnswerAsLocally) {
    Environment env({});
    // Holds only the files that are really there, so the comparison at the end never meets a
    // missing one.
    std::vector<std::string> names;
    for (const char *name : {"tall.h5", "tattr.h5", "tgroup.h5", "tcompound.h5", "tvldtypes1.h5", "tstr.h5",
                             "tarray1.h5", "tnullspace.h5", "thlink.h5", "tslink.h5", "tbigdims.h5"}) {
        std::string from = std::string(ZELK_HDF5_TEST_FILES) + "/" + name;
        // A missing test file is passed over without failing. The PyTables and netCDF files are
        // made here and must succeed.
        if (access(from.c_str(), R_OK) != 0) continue;
        // Copied into the directory the server serves, so that the local and the remote read see
        // the same bytes.
        std::ifstream in(from, std::ios::binary);
        std::ofstream(root_->path(name), std::ios::binary) << in.rdbuf();
        names.push_back(name);
    }
    ASSERT_EQ(0, run_python("import tables, numpy as np\n"
                            "with tables.open_file('" + root_->path("pytables.h5") + "', 'w') as f:\n"
                            "    g = f.create_group('/', 'run')\n"
                            "    t = f.create_table(g, 'readings', {'time': tables.Float64Col(), 'n': tables.Int32Col()},\n"
                            "                       filters=tables.Filters(complevel=5, complib='zlib'))\n"
                            "    t.append([(i * 0.5, i) for i in range(3000)])\n"
                            "    f.create_carray(g, 'grid', obj=np.arange(40000, dtype='f4').reshape(200, 200),\n"
                            "                    filters=tables.Filters(complevel=1, shuffle=True))\n"));
    names.push_back("pytables.h5");
    const std::string cdl = root_->path("model.cdl");
    // The 900 values fill 3 times by 300 positions. time is an unlimited dimension, which netCDF-4
    // stores as an HDF5 dataset that can grow. The values repeat every 97, out of step with the
    // rows, so that swapped rows would show.
    std::ofstream(cdl) << "netcdf model {\ndimensions:\n  time = UNLIMITED ;\n  x = 300 ;\nvariables:\n"
                          "  float temp(time, x) ;\n    temp:units = \"K\" ;\n  int time(time) ;\n"
                          "data:\n  time = 1, 2, 3 ;\n  temp = " << [] {
                              std::string v;
                              for (int i = 0; i < 900; ++i) v += (i ? ", " : "") + std::to_string(i % 97);
                              return v;
                          }() << " ;\n}\n";
    // ncgen turns the text into a netCDF-4 file, which is an HDF5 file inside. The test needs the
    // program on the search path.
    ASSERT_EQ(0, system(("ncgen -k nc4 -o " + root_->path("model.nc") + " " + cdl).c_str()));
    names.push_back("model.nc");
    for (const std::string &name : names) {
        SCOPED_TRACE(name);
        EXPECT_EQ(read_everything(root_->path(name)), read_everything(server_->url("files/" + name)));
    }
}

// One line "zelkx/zelkx.cpp: zelkx_openr_url: URL: REASON"; `reason` is the
// reason's start where it names times or addresses that vary.
TEST_F(Remote, FailuresEndInOneLineAndLeaveNothingOpen) {
    const std::string endpoint = server_->base();
    // One way to fail: the URL, the settings it needs, and what must follow the URL in the
    // message.
    struct Case {
        const char *name;
        std::string url;
        std::vector<std::pair<const char *, std::string>> environment;
        std::string reason;
        // Set to false where the rest of the line depends on the system or on sizes. Then only the
        // start is compared, and the number of lines is checked separately.
        bool whole = true;  // the reason is the whole rest of the line
    };
    // Covers the network, the server's answers, the object's content and the settings. The count
    // of attempts appears only where there was more than one: the 500 case ends in "(after 3
    // attempts)" by default and has no such ending with AWS_MAX_ATTEMPTS=1. The slow case allows
    // one attempt of one second, so it does not wait through retries. The 416 answer to an empty
    // object has to be reported as emptiness, since no byte range of it exists.
    const std::vector<Case> cases = {
        {"connection refused", "http://127.0.0.1:1/tree.h5", {}, "Failed to connect to 127.0.0.1 port 1", false},
        {"not found", server_->url("files/none.h5"), {},
         "HTTP 404 Not Found: NoSuchKey: The specified key does not exist."},
        {"forbidden", server_->url("fault/403/tree.h5"), {}, "HTTP 403 Forbidden: AccessDenied: Access Denied"},
        {"500 at every try", server_->url("fault/500/tree.h5"), {},
         "HTTP 500 Internal Server Error: InternalError: We encountered an internal error. Please try again. (after 3 "
         "attempts)"},
        {"500 with one try allowed", server_->url("fault/500/tree.h5"), {{"AWS_MAX_ATTEMPTS", "1"}},
         "HTTP 500 Internal Server Error: InternalError: We encountered an internal error. Please try again."},
        {"reset mid-body at every try", server_->url("fault/reset/tree.h5"), {},
         "Recv failure: Connection reset by peer (after 3 attempts)"},
        {"slow server past the timeout", server_->url("fault/slow/tree.h5"),
         {{"ZELK_HTTP_TIMEOUT", "1"}, {"AWS_MAX_ATTEMPTS", "1"}}, "no answer or progress for 1 s (ZELK_HTTP_TIMEOUT)"},
        {"Range ignored", server_->url("fault/norange/tree.h5"), {},
         "the server ignores Range requests (it answered a ranged GET with the whole object)"},
        {"truncated object", server_->url("files/cut.h5"), {}, "not a readable HDF5 file (truncated file: eof = ",
         false},
        {"not an HDF5 file", server_->url("files/text.h5"), {},
         "not a readable HDF5 file (file signature not found)"},
        {"empty object", server_->url("files/empty.h5"), {},
         "the object is empty (HTTP 416 Requested Range Not Satisfiable)"},
        {"wrong secret", "s3://private/tree.h5",
         {{"AWS_ENDPOINT_URL", endpoint}, {"AWS_ACCESS_KEY_ID", key}, {"AWS_SECRET_ACCESS_KEY", "not the secret"}},
         "HTTP 403 Forbidden: SignatureDoesNotMatch: the signature does not match"},
        {"anonymous on a private bucket", "s3://private/tree.h5", {{"AWS_ENDPOINT_URL", endpoint}},
         "HTTP 403 Forbidden: SignatureDoesNotMatch: no AWS4-HMAC-SHA256 Authorization header"},
        {"no such bucket", "s3://elsewhere/tree.h5", {{"AWS_ENDPOINT_URL", endpoint}},
         "HTTP 404 Not Found: NoSuchBucket: The specified bucket does not exist"},
        {"profile missing", "s3://private/tree.h5",
         {{"AWS_ENDPOINT_URL", endpoint}, {"AWS_PROFILE", "nobody"}, {"AWS_SHARED_CREDENTIALS_FILE", "/nonexistent/c"}},
         "the profile \"nobody\" is not in /nonexistent/c"},
        {"half the keys", "s3://private/tree.h5", {{"AWS_ENDPOINT_URL", endpoint}, {"AWS_ACCESS_KEY_ID", key}},
         "AWS_SECRET_ACCESS_KEY is not set, but AWS_ACCESS_KEY_ID is"},
        {"endpoint not a URL", "s3://private/tree.h5", {{"AWS_ENDPOINT_URL", "127.0.0.1:9000"}},
         "AWS_ENDPOINT_URL=127.0.0.1:9000 is not an http:// or https:// URL"},
        {"s3 URL without a key", "s3://bucket", {}, "an s3:// URL needs a bucket and a key (s3://BUCKET/KEY)"},
        {"timeout not a number", server_->url("files/tree.h5"), {{"ZELK_HTTP_TIMEOUT", "soon"}},
         "ZELK_HTTP_TIMEOUT=soon is not a number of seconds from 1 to 86400"},
        {"not a URL", "ftp://127.0.0.1/tree.h5", {}, "not an http://, https:// or s3:// URL"},
        {"block size out of range", server_->url("files/tree.h5"), {{"ZELK_REMOTE_BLOCK_KB", "2"}},
         "ZELK_REMOTE_BLOCK_KB=2 is not a number of KiB from 4 to 16384"},
        {"secrets kept out of the message", server_->url("files/none.h5?X-Amz-Signature=secret"), {},
         "HTTP 404 Not Found: NoSuchKey: The specified key does not exist."},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Environment env({});
        for (auto &[name, value] : c.environment) setenv(name, value.c_str(), 1);
        // The record starts with known contents, so the comparison below can tell whether a failed
        // open wrote to it.
        zelk_id out = poisoned_record();
        const zelk_id untouched = out;
        IdCounts before = IdCounts::now();
        // Neither 0 nor 1, so a result that was never assigned cannot pass.
        int result = -1;
        std::string printed = capture_stdout([&] { result = zelkx_openr_url(c.url.c_str(), &out); });
        EXPECT_EQ(1, result);
        EXPECT_TRUE(same_bytes(untouched, out));
        EXPECT_EQ(before, IdCounts::now());
        // The query may carry a signature, so messages must cut it:
        // "none.h5?X-Amz-Signature=secret" is shown as "none.h5?...". Without a question mark,
        // find returns npos and substr keeps the whole URL.
        std::string shown = c.url.substr(0, c.url.find('?')) + (c.url.find('?') != std::string::npos ? "?..." : "");
        std::string prefix = "zelkx/zelkx.cpp: zelkx_openr_url: " + shown + ": ";
        if (c.whole) {
            EXPECT_EQ(prefix + c.reason + "\n", printed);
        } else {
            EXPECT_EQ(prefix + c.reason, printed.substr(0, prefix.size() + c.reason.size()));
            // The comparison of the start would not notice further lines, so they are counted.
            EXPECT_EQ(1, std::count(printed.begin(), printed.end(), '\n')) << printed;
        }
    }
}

TEST_F(Remote, TrustsTheCertificatesOfTheCaFile) {
    TempDir dir;
    const std::string cert = dir.path("cert.pem"), pem_key = dir.path("key.pem");
    // A self-signed certificate made for this run. The URL addresses the server by number, so the
    // address must stand in the certificate as an IP alternative name, or the host check would
    // fail even with the certificate trusted.
    ASSERT_EQ(0, system(("openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 -addext "
                         "subjectAltName=IP:127.0.0.1 -keyout " + pem_key + " -out " + cert + " 2>/dev/null")
                            .c_str()));
    // A second server over the same files, because the shared one speaks plain HTTP.
    TestServer tls(root_->dir(), {"--tls", cert, pem_key});
    const std::string url = tls.base("https") + "/files/tree.h5";
    const std::string expected = expected_for(local("tree.h5"));
    {
        // Naming the certificate itself as the CA file is enough, since it is its own issuer.
        Environment env({{"ZELK_CA_FILE", cert.c_str()}});
        EXPECT_EQ(expected, read_everything(url));
    }
    {
        // Without the CA file the same URL must be refused, which shows that the success above
        // came from the setting and not from a skipped check. One attempt keeps the failure short.
        Environment env({{"AWS_MAX_ATTEMPTS", "1"}});
        zelk_id out;
        std::string printed = capture_stdout([&] { EXPECT_EQ(1, zelkx_openr_url(url.c_str(), &out)); });
        EXPECT_NE(std::string::npos, printed.find("zelkx_openr_url: " + url + ": SSL certificate problem")) << printed;
    }
}

TEST_F(Remote, ReadsThatFailAfterTheOpenReturnOneAndNameTheRequest) {
    // A server of this test's own, because it is stopped halfway and the shared one must go on
    // serving the other tests.
    TestServer own(root_->dir());
    Environment env({{"AWS_MAX_ATTEMPTS", "2"}});
    // The failure comes out of an HDF5 read, and its reason travels on HDF5's error stack. Only
    // with printing turned on does it reach stderr, where the test looks for it.
    PrintedErrors printed;
    const std::string url = own.url("files/tree.h5");
    IdCounts before = IdCounts::now();
    zelk_id file, ds;
    ASSERT_EQ(0, zelkx_openr_url(url.c_str(), &file));
    ASSERT_EQ(0, zelk_set_ds(&file, "noise", &ds));
    // Stopped after the file and the dataset are open, so the first thing to need the network is
    // the read of the 2 MiB.
    own.stop();
    std::vector<unsigned char> noise(2048 * 1024);
    int result = -1;
    std::string errors = capture_stderr([&] { result = zelk_rd_ds(&ds, noise.data()); });
    EXPECT_EQ(1, result);
    EXPECT_NE(std::string::npos, errors.find("GET " + url + " bytes ")) << errors;
    EXPECT_NE(std::string::npos, errors.find("Failed to connect to 127.0.0.1 port")) << errors;
    // Follows from the AWS_MAX_ATTEMPTS=2 set above, and shows that reads are retried like the
    // open.
    EXPECT_NE(std::string::npos, errors.find("(after 2 attempts)")) << errors;
    // Closing must succeed without the server, and all identifiers must be gone afterwards.
    EXPECT_EQ(0, zelk_close(&ds));
    EXPECT_EQ(0, zelk_close(&file));
    EXPECT_EQ(before, IdCounts::now());
}

// An object replaced after the open by one of another size: the read
// that meets it fails and says so, rather than mixing the two.
TEST_F(Remote, AnObjectThatChangedSinceTheOpenIsRefused) {
    Environment env({{"AWS_MAX_ATTEMPTS", "1"}});
    PrintedErrors printed;
    // A copy under its own name, because the test alters it and the other tests still need tree.h5
    // as it was.
    const std::string path = root_->path("changing.h5");
    {
        std::ifstream in(local("tree.h5"), std::ios::binary);
        std::ofstream(path, std::ios::binary) << in.rdbuf();
    }
    IdCounts before = IdCounts::now();
    zelk_id file, ds;
    ASSERT_EQ(0, zelkx_openr_url(server_->url("files/changing.h5").c_str(), &file));
    ASSERT_EQ(0, zelk_set_ds(&file, "noise", &ds));
    // Only adds 4096 bytes at the end, so everything HDF5 would read is still where it was. The
    // refusal must come from noticing the new size, not from meeting bad data. The temporary
    // stream is closed at the end of this statement, before the read begins.
    std::ofstream(path, std::ios::binary | std::ios::app) << std::string(4096, 'x');
    std::vector<unsigned char> noise(2048 * 1024);
    int result = -1;
    std::string errors = capture_stderr([&] { result = zelk_rd_ds(&ds, noise.data()); });
    EXPECT_EQ(1, result);
    EXPECT_NE(std::string::npos, errors.find("the object changed since it was opened (")) << errors;
    EXPECT_EQ(0, zelk_close(&ds));
    EXPECT_EQ(0, zelk_close(&file));
    EXPECT_EQ(before, IdCounts::now());
}

TEST_F(Remote, WritesAreRefused) {
    Environment env({});
    PrintedErrors printed_errors;
    zelk_id file, ds, group;
    ASSERT_EQ(0, zelkx_openr_url(server_->url("files/tree.h5").c_str(), &file));
    ASSERT_EQ(0, zelk_set_ds(&file, "small", &ds));
    // Seven values, the size of "small", so the write has nothing wrong with it except the file.
    std::vector<uint16_t> values(7, 1);
    // HDF5 refuses them as on a local file opened read-only, and says why.
    for (const std::function<int()> &write : std::vector<std::function<int()>>{
             [&] { return zelk_wr_ds(&ds, values.data()); }, [&] { return zelk_mk_grp(&file, "new", &group); },
             [&] { return zelkx_wr_attr_vstr(&file, "note", "text"); }}) {
        // The reason is printed by HDF5 and not by the library, so it is looked for on stderr,
        // inside a longer error stack.
        int result = -1;
        std::string errors = capture_stderr([&] { result = write(); });
        EXPECT_EQ(1, result);
        EXPECT_NE(std::string::npos, errors.find("no write intent on file")) << errors;
    }
    std::string printed;
    EXPECT_EQ(0, zelk_close(&ds));
    EXPECT_EQ(0, zelk_close(&file));
    zelk_id out = poisoned_record();
    const zelk_id untouched = out;
    // Both values of the option must give the same refusal, so the check for a URL may not depend
    // on it.
    for (int option : {0, 1}) {
        printed = capture_stdout([&] { EXPECT_EQ(1, zelk_openw(server_->url("files/new.h5").c_str(), option, &out)); });
        EXPECT_EQ("zelk/zelk.cpp: zelk_openw: a URL cannot be written; zelkx_openr_url opens it read-only\n", printed);
        printed = capture_stdout([&] { EXPECT_EQ(1, zelk_openr(server_->url("files/tree.h5").c_str(), option, &out)); });
        EXPECT_EQ("zelk/zelk.cpp: zelk_openr: a URL opens through zelkx_openr_url\n", printed);
    }
    // Stands after the loop and covers all four calls, two options on two functions: none may have
    // written to the record.
    EXPECT_TRUE(same_bytes(untouched, out));
}

// The requests an open and a walk of the tree take: the object's metadata
// comes in blocks, and a paged file's in its first page.
TEST_F(Remote, MetadataComesInFewRequests) {
    Environment env({});
    for (const char *name : {"tree.h5", "paged.h5"}) {
        SCOPED_TRACE(name);
        // Starts the count again, so at_open holds the requests of this open alone.
        server_->reset();
        zelk_id file;
        ASSERT_EQ(0, zelkx_openr_url(server_->url(std::string("files/") + name).c_str(), &file));
        long at_open = server_->requests();
        // Leaves room for one request beyond the first, and serves as the base for the limits at
        // the end.
        EXPECT_LE(at_open, 2);
        std::ostringstream ignored;
        int n = 0, *types = nullptr;
        char **names = nullptr;
        zelk_id group;
        ASSERT_EQ(0, zelk_set_grp(&file, "run/step", &group));
        ASSERT_EQ(0, zelk_grp_contents(&group, &n, &names, &types));
        std::vector<std::string> members(names, names + n);
        // Forty datasets, each opened, described and asked for its attribute. With a request for
        // each, the count would pass the limit of ten more many times over, so the limit holds
        // only if blocks are shared.
        for (const std::string &member : members) {
            zelk_id ds;
            int type_class, rank, dims[ZELK_MAX_RANK], size;
            hid_t native = -1;
            ASSERT_EQ(0, zelk_set_ds(&group, member.c_str(), &ds));
            EXPECT_EQ(0, zelk_info(&ds, nullptr, &type_class, &native, &rank, dims, &size));
            H5Tclose(native);
            // The text is thrown away; the call is made for the reads it causes.
            read_attributes(&ds, ignored);
            EXPECT_EQ(0, zelk_close(&ds));
        }
        read_attributes(&group, ignored);
        EXPECT_EQ(0, zelk_close(&group));
        // A paged file's metadata came with its first page; a plain file's
        // in few blocks.
        if (std::string(name) == "paged.h5") EXPECT_EQ(at_open, server_->requests());
        else EXPECT_LE(server_->requests(), at_open + 10);
        EXPECT_EQ(0, zelk_close(&file));
    }
}

// Every HDF5 call of the open fails once in turn: result 1 with one line,
// or 0 with a handle that reads, and nothing left open either way.
TEST_F(Remote, EveryCallOfTheOpenMayFail) {
    Environment env({});
    const std::string url = server_->url("files/tree.h5");
    // There is no fixed number of calls to go through. The loop ends at the first pass in which
    // nothing was injected: if the open makes 30 calls, passes 1 to 30 each fail one of them and
    // pass 31 runs undisturbed.
    for (int nth = 1;; ++nth) {
        SCOPED_TRACE(nth);
        zelk_id out = poisoned_record();
        const zelk_id untouched = out;
        IdCounts before = IdCounts::now();
        int result = -1;
        fault::arm(nullptr, nth);
        std::string printed = capture_stdout([&] { result = zelkx_openr_url(url.c_str(), &out); });
        // Both reports are fetched before disarm, and the injection ends before the checks below
        // make library calls of their own.
        int injected = fault::injected();
        std::vector<std::string> calls = fault::injected_calls();
        fault::disarm();
        // Adds the name of the HDF5 call that failed to any message from this pass, as the number
        // alone says little.
        SCOPED_TRACE(calls.empty() ? "none" : calls.back());
        // An open may survive a failed call it can do without. It then has to return a handle that
        // works, not just a zero, so a group is looked up through it.
        if (result == 0) {
            int exists = 0;
            EXPECT_EQ(0, zelk_inq_path(&out, "run/step", &exists));
            EXPECT_EQ(1, exists);
            EXPECT_EQ(0, zelk_close(&out));
        } else {
            EXPECT_EQ(1, result);
            EXPECT_TRUE(same_bytes(untouched, out));
            // Found at position 0: the line must begin with this text, whatever the reason after
            // it.
            EXPECT_EQ(0u, printed.find("zelkx/zelkx.cpp: zelkx_openr_url: " + url + ": ")) << printed;
            EXPECT_EQ(1, std::count(printed.begin(), printed.end(), '\n')) << printed;
        }
        EXPECT_EQ(before, IdCounts::now());
        // Comes after the checks, so the undisturbed pass is tested like the others.
        if (injected == 0) break;
    }
}

// The C++ form: a File on success, the library's line in the Status on
// failure, nothing printed either way.
TEST_F(Remote, TheCppFormOpensAndReports) {
    Environment env({});
    // Everything runs inside the capture, so the last line of the test can show that neither the
    // success nor the failure printed anything. An ASSERT in here leaves only the lambda.
    std::string printed = capture_stdout([&] {
        zelk::Result<zelk::File> file = zelk::open_url(server_->url("files/tree.h5"));
        ASSERT_TRUE(file.ok()) << file.status().failure();
        zelk::Result<zelk::File> missing = zelk::open_url(server_->url("files/none.h5?X-Amz-Signature=secret"));
        ASSERT_FALSE(missing.ok());
        // The Status text is the C function's line with "zelkx_openr_url failed: " in front and
        // without its line end. The query is cut here too, so the signature does not leak through
        // this route either.
        EXPECT_EQ("zelkx_openr_url failed: zelkx/zelkx.cpp: zelkx_openr_url: " + server_->url("files/none.h5") +
                      "?...: HTTP 404 Not Found: NoSuchKey: The specified key does not exist.",
                  missing.status().failure());
    });
    EXPECT_EQ("", printed);
}

}  // namespace
