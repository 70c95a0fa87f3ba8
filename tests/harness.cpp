/*
 * Gives tests the means to build HDF5 fixtures and to observe effects that a return value does not
 * show: text written to stdout or stderr, HDF5 identifiers left open, a changed error handler,
 * requests reaching a child HTTP server. Output capture and the handler probe alter process-wide
 * state and put back what they found, so their uses must nest rather than overlap. Helpers that
 * write fixtures record a non-fatal test failure and carry on, whereas failing to set up a capture
 * file, a temporary directory or the server aborts the process.
 */
#include "harness.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

extern char **environ;

namespace harness {

namespace {

// Redirects at descriptor level, so output that bypasses the stdio stream, including that of child
// processes, is caught too. The first flush sends text buffered earlier to its old destination;
// the flush after the body must come before the descriptor is restored, or the tail of the output
// would miss the capture.
std::string capture_fd(int fd, FILE *stream, const std::function<void()> &body) {
    fflush(stream);
    char name[] = "/tmp/zelk-capture-XXXXXX";
    int sink = mkstemp(name);
    if (sink < 0) abort();
    // The nameless file lives on until its last descriptor closes, so no cleanup is needed later.
    unlink(name);
    int saved = dup(fd);
    dup2(sink, fd);
    body();
    fflush(stream);
    dup2(saved, fd);
    close(saved);
    std::string text;
    // The duplicated descriptor shares its offset with the sink, which therefore stands at the end
    // of the written text.
    lseek(sink, 0, SEEK_SET);
    char buffer[4096];
    ssize_t got;
    while ((got = read(sink, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<size_t>(got));
    close(sink);
    return text;
}

// Returning 0 tells H5Iiterate to go on to the next identifier; a positive value would end the
// count early.
herr_t count_one(hid_t, void *data) {
    ++*static_cast<long *>(data);
    return 0;
}

}  // namespace

std::string capture_stdout(const std::function<void()> &body) { return capture_fd(1, stdout, body); }
std::string capture_stderr(const std::function<void()> &body) { return capture_fd(2, stderr, body); }

IdCounts IdCounts::now() {
    // This order fixes the meaning of each slot: the type index given to plus() and the labels in
    // operator<< rely on it.
    static const H5I_type_t types[6] = {H5I_FILE, H5I_GROUP, H5I_DATASET, H5I_DATASPACE, H5I_DATATYPE, H5I_ATTR};
    IdCounts counts;
    for (int i = 0; i < 6; ++i) {
        long n = 0;
        // A failed iteration is stored as -1, which total() adds in like any other value.
        if (H5Iiterate(types[i], count_one, &n) < 0) n = -1;
        counts.n[static_cast<size_t>(i)] = n;
    }
    return counts;
}

long IdCounts::total() const {
    long sum = 0;
    for (long v : n) sum += v;
    return sum;
}

IdCounts IdCounts::plus(int type_index, long delta) const {
    IdCounts copy = *this;
    copy.n[static_cast<size_t>(type_index)] += delta;
    return copy;
}

std::ostream &operator<<(std::ostream &out, const IdCounts &c) {
    return out << "{files " << c.n[0] << ", groups " << c.n[1] << ", datasets " << c.n[2] << ", dataspaces "
               << c.n[3] << ", datatypes " << c.n[4] << ", attributes " << c.n[5] << "}";
}

int source_line(const std::string &text, int occurrence) {
    std::ifstream source(ZELK_SOURCE_FILE);
    std::string line;
    int number = 0, seen = 0;
    while (std::getline(source, line)) {
        ++number;
        if (line.find(text) != std::string::npos && ++seen == occurrence) return number;
    }
    ADD_FAILURE() << "no line " << occurrence << " with \"" << text << "\" in " << ZELK_SOURCE_FILE;
    return -1;
}

std::string tag_line(const char *separator, const std::string &text, int occurrence) {
    return std::string(tag) + separator + std::to_string(source_line(text, occurrence));
}

// The script must end in a newline, since the shell recognises the closing PYEOF only on a line of
// its own. Quoting the delimiter keeps the shell from expanding $ or backquotes in the script. The
// result is the wait status from system(), so on Linux an exit code of 1 comes back as 256.
int run_python(const std::string &script) {
    return system((std::string(ZELK_PYTHON) + " - <<'PYEOF'\n" + script + "PYEOF\n").c_str());
}

TempDir::TempDir() {
    char pattern[] = "/tmp/zelk-test-XXXXXX";
    if (!mkdtemp(pattern)) abort();
    dir_ = pattern;
}

TempDir::~TempDir() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
}

hid_t h5_create(const std::string &path) {
    hid_t file = H5Fcreate(path.c_str(), H5F_ACC_TRUNC, H5P_DEFAULT, H5P_DEFAULT);
    if (file < 0) ADD_FAILURE() << "cannot create " << path;
    return file;
}

hid_t h5_open(const std::string &path, unsigned flags) {
    hid_t file = H5Fopen(path.c_str(), flags, H5P_DEFAULT);
    if (file < 0) ADD_FAILURE() << "cannot open " << path;
    return file;
}

void h5_close_file(hid_t file) {
    if (H5Fclose(file) < 0) ADD_FAILURE() << "cannot close fixture file";
}

// Empty dims make a scalar dataset, unlike {0}, which makes a one-dimensional one without
// elements. A null data pointer creates the dataset without writing to it.
void h5_dataset(hid_t loc, const char *name, hid_t file_type, const std::vector<hsize_t> &dims, hid_t mem_type,
                const void *data, hid_t dcpl) {
    hid_t space = dims.empty() ? H5Screate(H5S_SCALAR)
                               : H5Screate_simple(static_cast<int>(dims.size()), dims.data(), nullptr);
    hid_t ds = H5Dcreate2(loc, name, file_type, space, H5P_DEFAULT, dcpl, H5P_DEFAULT);
    if (ds < 0 || (data && H5Dwrite(ds, mem_type, H5S_ALL, H5S_ALL, H5P_DEFAULT, data) < 0))
        ADD_FAILURE() << "cannot write fixture dataset " << name;
    H5Dclose(ds);
    H5Sclose(space);
}

void h5_attr(hid_t loc, const char *name, hid_t file_type, const std::vector<hsize_t> &dims, hid_t mem_type,
             const void *data) {
    hid_t space = dims.empty() ? H5Screate(H5S_SCALAR)
                               : H5Screate_simple(static_cast<int>(dims.size()), dims.data(), nullptr);
    hid_t attr = H5Acreate2(loc, name, file_type, space, H5P_DEFAULT, H5P_DEFAULT);
    if (attr < 0 || (data && H5Awrite(attr, mem_type, data) < 0)) ADD_FAILURE() << "cannot write fixture attribute " << name;
    H5Aclose(attr);
    H5Sclose(space);
}

void h5_group(hid_t loc, const char *name) {
    hid_t group = H5Gcreate2(loc, name, H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT);
    if (group < 0) ADD_FAILURE() << "cannot create fixture group " << name;
    H5Gclose(group);
}

// Returns the current extents followed by the maximum ones, so the length is twice the rank: a 3
// by 4 dataset with an unlimited first dimension gives {3, 4, H5S_UNLIMITED, 4}. A scalar gives an
// empty vector.
std::vector<hsize_t> h5_extent(hid_t loc, const char *dataset) {
    hid_t ds = H5Dopen2(loc, dataset, H5P_DEFAULT);
    hid_t space = H5Dget_space(ds);
    int rank = H5Sget_simple_extent_ndims(space);
    std::vector<hsize_t> dims(static_cast<size_t>(rank > 0 ? rank : 0)), maxdims(dims.size());
    H5Sget_simple_extent_dims(space, dims.data(), maxdims.data());
    H5Sclose(space);
    H5Dclose(ds);
    dims.insert(dims.end(), maxdims.begin(), maxdims.end());
    return dims;
}

// Fills the record with a known pattern, so that a later same_bytes() against an equally filled
// record shows whether a call wrote to it.
zelk_id poisoned_record(unsigned char pattern) {
    zelk_id id;
    memset(&id, pattern, sizeof id);
    return id;
}

bool same_bytes(const zelk_id &a, const zelk_id &b) { return memcmp(&a, &b, sizeof a) == 0; }

namespace {
herr_t probe_handler(hid_t, void *data) {
    ++static_cast<ErrorHandlerProbe *>(data)->calls;
    return 0;
}
}  // namespace

// HDF5 keeps this object's address as client data, so the probe must stay in place while
// installed. Nested probes have to end in reverse order for each to restore the right handler.
ErrorHandlerProbe::ErrorHandlerProbe() {
    H5Eget_auto2(H5E_DEFAULT, &saved_func_, &saved_data_);
    H5Eset_auto2(H5E_DEFAULT, probe_handler, this);
}

ErrorHandlerProbe::~ErrorHandlerProbe() { H5Eset_auto2(H5E_DEFAULT, saved_func_, saved_data_); }

H5E_auto2_t ErrorHandlerProbe::func() const { return probe_handler; }
void *ErrorHandlerProbe::client_data() const { return const_cast<ErrorHandlerProbe *>(this); }

bool ErrorHandlerProbe::installed() const {
    H5E_auto2_t func = nullptr;
    void *data = nullptr;
    H5Eget_auto2(H5E_DEFAULT, &func, &data);
    // Both parts are compared because every probe shares the same handler function; only the
    // client data tells them apart.
    return func == probe_handler && data == this;
}


TestServer::TestServer(const std::string &root, std::vector<std::string> options) {
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) abort();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    // Without this the child would hold the write end of its own stdin and never see end of file
    // there.
    posix_spawn_file_actions_addclose(&actions, in[1]);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    std::vector<std::string> words = {ZELK_PYTHON, ZELK_REMOTE_SERVER, root};
    words.insert(words.end(), options.begin(), options.end());
    std::vector<char *> argv;
    // The pointers refer into the strings of words, which must not change again before the spawn.
    for (std::string &w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) abort();
    pid_ = pid;
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    close(out[1]);
    stdin_ = in[1];
    // Keeps programs started later from inheriting the write end, which would hold the server's
    // stdin open after stop() closes it here.
    fcntl(stdin_, F_SETFD, FD_CLOEXEC);
    char line[32] = "";
    FILE *from = fdopen(out[0], "r");
    // Blocks until the server prints its first line, which is read as the port number.
    if (!from || !fgets(line, sizeof line, from)) abort();
    fclose(from);
    port_ = atoi(line);
}

TestServer::~TestServer() { stop(); }

// Closing the pipe is the only signal the child gets, and waitpid then blocks until it exits.
// Resetting pid_ makes a second call, such as the destructor's after an explicit stop, do nothing.
void TestServer::stop() {
    if (pid_ <= 0) return;
    close(stdin_);
    int status = 0;
    waitpid(pid_t(pid_), &status, 0);
    pid_ = -1;
}

std::string TestServer::base(const char *scheme) const {
    return std::string(scheme) + "://127.0.0.1:" + std::to_string(port_);
}

// One GET over a socket of its own, the body as text.
std::string TestServer::get(const char *path) const {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(uint16_t(port_));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string text;
    if (s >= 0 && connect(s, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0) {
        std::string request = std::string("GET ") + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
        if (send(s, request.data(), request.size(), MSG_NOSIGNAL) == ssize_t(request.size())) {
            char buffer[4096];
            // The request asks for the connection to be closed, so reading until recv returns 0
            // collects the whole reply.
            for (ssize_t got; (got = recv(s, buffer, sizeof buffer, 0)) > 0;) text.append(buffer, size_t(got));
        }
    }
    if (s >= 0) close(s);
    // The body starts after the first blank line. The status code is not examined, and a failed
    // connection or incomplete header gives an empty string.
    size_t body = text.find("\r\n\r\n");
    return body == std::string::npos ? std::string() : text.substr(body + 4);
}

// Takes the number after the first colon of the reply, so a body of {"n": 7} would give 7; without
// a colon the result is -1.
long TestServer::requests() const {
    std::string text = get("/_stats");
    size_t colon = text.find(':');
    return colon == std::string::npos ? -1 : atol(text.c_str() + colon + 1);
}

void TestServer::reset() const { get("/_reset"); }

}  // namespace harness
