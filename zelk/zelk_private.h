// What libzelk shares with its companion library: the identifier guard, the
// error-printing switch and the library lock.  Not installed; callers never
// see it.
#pragma once

#include <link.h>
#include <pthread.h>

#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include <hdf5.h>

#include "chunks.h"
#include "zelk.h"

namespace zelk_private {

// The filter plugins that come with the library lie in "plugin" beside the
// HDF5 library that the process loaded, in the build tree and in an
// installed (or moved) prefix alike.
inline int find_hdf5_library(struct dl_phdr_info *info, size_t, void *data) {
    const char *name = info->dlpi_name;
    const char *base = name ? strrchr(name, '/') : nullptr;
    if (!base || strncmp(base + 1, "libhdf5.so", 10) != 0) return 0;
    *static_cast<const char **>(data) = name;
    return 1;
}

// Appends that directory to HDF5's plugin search path, so that the
// directories of HDF5_PLUGIN_PATH are still searched first, unless it is
// there already (both libraries register it).  True when nothing is left
// to do: registered, already there, or nothing to find it by.
inline bool find_and_register_plugin_directory() {
    const char *library = nullptr;
    dl_iterate_phdr(find_hdf5_library, &library);
    if (!library) return true;
    // The loader may have reached HDF5 through a path with "..", as a run
    // path from pkg-config gives: the directory is named canonically.
    char library_directory[PATH_MAX], directory[PATH_MAX + 8];
    int length = snprintf(directory, sizeof directory, "%.*s", static_cast<int>(strrchr(library, '/') - library), library);
    if (length < 0 || static_cast<size_t>(length) >= sizeof directory || !realpath(directory, library_directory))
        return true;
    snprintf(directory, sizeof directory, "%s/plugin", library_directory);
    unsigned entries = 0;
    if (H5PLsize(&entries) >= 0)
        for (unsigned i = 0; i < entries; ++i) {
            char entry[PATH_MAX + 8];
            if (H5PLget(i, entry, sizeof entry) > 0 && strcmp(entry, directory) == 0) return true;
        }
    return H5PLappend(directory) >= 0;
}

// Once per process and library, after HDF5 is initialised (called under
// the library's lock); tried again on the next call when HDF5 refused it.
inline void register_plugin_directory() {
    static bool done = false;
    if (!done) done = find_and_register_plugin_directory();
}

// A bound in MiB from the environment variable `name` (0 turns what it
// bounds off), else 64 MiB; in bytes.
inline size_t megabytes_from(const char *name) {
    const char *setting = getenv(name);
    char *end = nullptr;
    long mb = setting && *setting ? strtol(setting, &end, 10) : -1;
    if (mb < 0 || (end && *end)) mb = 64;
    return size_t(mb) << 20;
}

// The location of attribute and inquiry calls: a dataset handle's dataset,
// otherwise the handle's group.
inline hid_t object_of(const zelk_id *id) { return id->kind == ZELK_KIND_DS ? id->ds_id : id->grp_id; }

// A URL of the remote driver's (http, https, s3): read-only through
// zelkx_openr_url, never a local path.
inline bool is_url(const char *path) {
    return strncmp(path, "http://", 7) == 0 || strncmp(path, "https://", 8) == 0 || strncmp(path, "s3://", 5) == 0;
}

// Every message line of the libraries goes through here: to standard
// output as printf writes it, or into the calling thread's kept lines
// while a C++ or Fortran call has asked for them.
__attribute__((format(printf, 1, 2))) inline void say(const char *format, ...) {
    va_list arguments;
    va_start(arguments, format);
    if (!zelk_chunks::messages_kept()) {
        vprintf(format, arguments);
    } else {
        char line[1024];
        vsnprintf(line, sizeof line, format, arguments);
        zelk_chunks::keep_message(line);
    }
    va_end(arguments);
}

// A pointer argument that the caller must give, with its name as the
// interface documents it.
struct Required {
    const void *pointer;
    const char *name;
};

// A pointer that is required only when `needed` (dims for a rank above 0):
// stands in as present otherwise.
inline const void *required_if(bool needed, const void *pointer) {
    static const char present = 0;
    return needed ? pointer : &present;
}

// Refuses the first null among `arguments` with one line, "TAG: FUNCTION:
// NAME is a null pointer"; true when refused.  Buffers that HDF5 itself
// receives are left to HDF5, which refuses a null one where data must move.
inline bool refuse_null(const char *tag, const char *function, std::initializer_list<Required> arguments) {
    for (const Required &argument : arguments) {
        if (argument.pointer) continue;
        say("%s: %s: %s is a null pointer\n", tag, function, argument.name);
        return true;
    }
    return false;
}

// Owns one HDF5 identifier that the current call obtained for its own use.
// release() reports whether HDF5 accepted the release; a guard that still
// holds its identifier when it goes out of scope releases it then.
class Owned {
public:
    explicit Owned(herr_t (*close)(hid_t)) : close_(close) {}
    Owned(const Owned &) = delete;
    Owned &operator=(const Owned &) = delete;
    ~Owned() { release(); }

    Owned &operator=(hid_t id) {
        id_ = id;
        return *this;
    }
    hid_t get() const { return id_; }
    bool ok() const { return id_ >= 0; }
    // Hands the identifier to someone else (a handle record).
    hid_t take() {
        hid_t id = id_;
        id_ = H5I_INVALID_HID;
        return id;
    }
    bool release() {
        if (id_ < 0) return true;
        herr_t status = close_(take());
        return status >= 0;
    }

private:
    herr_t (*close_)(hid_t);
    hid_t id_ = H5I_INVALID_HID;
};

// Releases guards in the order given, all of them even when one fails.
template <typename... Guards>
bool release_in_order(Guards &...guards) {
    bool all = true;
    ((all = guards.release() && all), ...);
    return all;
}

// Switches HDF5's automatic error printing off for one probe and puts back
// exactly the handler and client data it found.  When the current setting
// cannot be read, printing is left alone: restoring a guess would change
// the application's setting for good.  With a thread-safe HDF5 the setting
// belongs to the calling thread, so other threads keep printing.
class QuietErrors {
public:
    QuietErrors() : saved_(H5Eget_auto2(H5E_DEFAULT, &func_, &client_data_) >= 0) {
        if (saved_) H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr);
    }
    QuietErrors(const QuietErrors &) = delete;
    QuietErrors &operator=(const QuietErrors &) = delete;
    ~QuietErrors() {
        if (saved_) H5Eset_auto2(H5E_DEFAULT, func_, client_data_);
    }

private:
    H5E_auto2_t func_ = nullptr;
    void *client_data_ = nullptr;
    bool saved_;
};

// One lock serialises the library's public calls: the handle records, the
// registry of open files and the error-printing switch are not re-entrant,
// and an HDF5 built without thread safety is not either.  Taken once at the
// entry of each public function; internal calls never take it again.  Each
// shared object that includes this header has a lock of its own (nothing
// beyond the twenty functions is exported from libzelk.so).
//
// The lock is recursive: HDF5 calls back into the application (an error
// handler, an iteration callback) while the library holds it, and such a
// callback may call the library again (close a handle, print a listing,
// call exit(), whose exit hook takes the lock too) without deadlocking on
// its own thread.  Other threads still wait.
inline pthread_mutex_t library_lock = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;

// Depth of the calling thread's hold on the lock: more than 0 while one of
// the library's calls is running on this thread.
inline thread_local int lock_depth = 0;

// fork() while another thread is inside one of the library's calls: the
// child would inherit the lock held by a thread it does not have.  The lock
// is taken before fork and released in the parent; in the child, where a
// recursive lock cannot be released by the new thread identity, it is made
// anew and held as deeply as the forking thread held it.  Each library
// registers these once, when it is loaded: the companion after the core, so
// that fork takes the companion's lock first, as its calls do.
inline void lock_before_fork() { pthread_mutex_lock(&library_lock); }
inline void unlock_after_fork() { pthread_mutex_unlock(&library_lock); }
inline void renew_lock_in_child() {
    static const pthread_mutex_t fresh = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;
    memcpy(&library_lock, &fresh, sizeof fresh);
    for (int i = 0; i < lock_depth; ++i) pthread_mutex_lock(&library_lock);
}
inline void register_fork_handlers() { pthread_atfork(lock_before_fork, unlock_after_fork, renew_lock_in_child); }

// The lock without waiting for another thread, for exit hooks: a thread
// inside a library call may be waiting for HDF5's lock, which the exiting
// thread holds when it exits from an error handler.  True when held.
inline bool lock_unless_busy() {
    if (pthread_mutex_trylock(&library_lock) != 0) return false;
    ++lock_depth;
    return true;
}
inline void unlock_after_exit_hook() {
    --lock_depth;
    pthread_mutex_unlock(&library_lock);
}

class Locked {
public:
    Locked() {
        pthread_mutex_lock(&library_lock);
        ++lock_depth;
    }
    ~Locked() {
        --lock_depth;
        pthread_mutex_unlock(&library_lock);
    }
    Locked(const Locked &) = delete;
    Locked &operator=(const Locked &) = delete;
};

}  // namespace zelk_private
