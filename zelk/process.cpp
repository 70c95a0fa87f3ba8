// The process around libzelk's functions: the registry of the files the
// library opened (released by an exit hook before HDF5's own clean-up), the
// library lock across fork, and the plugin directory at the first open.
#include "process.h"

#include <cstdlib>

#include "chunks.h"
#include "zelk_private.h"

// Exit hooks are registered against this library's own handle, so that they
// run before HDF5's (registered earlier) and also when the library is unloaded.
extern "C" int __cxa_atexit(void (*function)(void *), void *argument, void *dso_handle);
extern "C" void *__dso_handle;

namespace zelk_process {

namespace {

// Files opened through the library, with their root groups.  A program that
// returns from main with files still open would otherwise leave them to
// HDF5's own clean-up at exit, which crashes in HDF5 1.14 for some sequences
// of opens; the exit hook releases them first.
struct OpenFile {
    hid_t file, group;
};
OpenFile *open_files = nullptr;
size_t open_file_count = 0, open_file_capacity = 0;

}  // namespace

void remember_file(hid_t file, hid_t group) {
    if (open_file_count == open_file_capacity) {
        size_t capacity = open_file_capacity ? 2 * open_file_capacity : 16;
        auto *grown = static_cast<OpenFile *>(realloc(open_files, capacity * sizeof(OpenFile)));
        if (!grown) return;  // only the safety net at exit is lost
        open_files = grown;
        open_file_capacity = capacity;
    }
    open_files[open_file_count++] = {file, group};
}

void forget_file(hid_t file) {
    for (size_t i = 0; i < open_file_count; ++i)
        if (open_files[i].file == file) {
            open_files[i] = open_files[--open_file_count];
            return;
        }
}

// Every object identifier still open in `file` (whoever opened it):
// attributes first, which hold their objects open, then datasets, groups
// and named datatypes, each with its own release call, which drops the
// identifier even when the release fails (a full disk); H5Idec_ref would
// keep a dataset whose flush failed, and HDF5's file release then crashes
// on it.  In batches, until a batch releases nothing.
void release_objects_of(hid_t file) {
    struct ObjectType {
        unsigned type;
        herr_t (*release)(hid_t);
    };
    const ObjectType types[] = {
        {H5F_OBJ_ATTR, H5Aclose}, {H5F_OBJ_DATASET, H5Dclose}, {H5F_OBJ_GROUP, H5Gclose}, {H5F_OBJ_DATATYPE, H5Tclose}};
    for (const ObjectType &object : types) {
        for (bool released_any = true; released_any;) {
            hid_t batch[64];
            ssize_t found = H5Fget_obj_ids(file, object.type, sizeof batch / sizeof batch[0], batch);
            released_any = false;
            for (ssize_t i = 0; i < found; ++i) {
                bool released = object.release(batch[i]) >= 0 || H5Iis_valid(batch[i]) <= 0;
                released_any = released || released_any;
            }
        }
    }
}

namespace {

// Runs before HDF5's own clean-up.  The lock is recursive, so an exit()
// from a callback inside one of the library's calls on this thread does not
// wait for itself.  Another thread's call is never waited for: it may be
// waiting for HDF5's lock, held by this thread when it exits from an error
// handler; HDF5's own clean-up then closes the files.
void release_files_at_exit(void *) {
    if (!zelk_private::lock_unless_busy()) return;
    // Rows the chunk engine holds reach their files before they are released.
    zelk_chunks::settle_at_exit();
    for (size_t i = 0; i < open_file_count; ++i) {
        if (H5Iis_valid(open_files[i].file) > 0) release_objects_of(open_files[i].file);
        if (H5Iis_valid(open_files[i].group) > 0) H5Gclose(open_files[i].group);
        if (H5Iis_valid(open_files[i].file) > 0) H5Fclose(open_files[i].file);
    }
    free(open_files);
    open_files = nullptr;
    open_file_count = open_file_capacity = 0;
    zelk_private::unlock_after_exit_hook();
}

__attribute__((constructor)) void register_fork_handlers() { zelk_private::register_fork_handlers(); }

}  // namespace

// Once per process, after HDF5 is initialised: the exit hook (which then
// runs before HDF5's own clean-up) and the plugin directory.
void prepare_process() {
    static bool hook_registered = false;
    if (!hook_registered) hook_registered = __cxa_atexit(release_files_at_exit, nullptr, &__dso_handle) == 0;
    zelk_private::register_plugin_directory();
}

}  // namespace zelk_process
