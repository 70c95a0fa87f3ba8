// libzelk: the twenty functions and the group listing cache.
//
// Sections follow the public header: handles and files, dataset transfer,
// attributes, inquiry, group inspection.  Nothing here throws (the library is
// built without exceptions) and nothing but the zelk_ functions is exported.
// Each public function takes the library lock once and calls the unlocked
// implementations of the others; beyond the specification the library sizes
// chunk caches and keeps a listing per thread.  The process around the
// functions (the registry of open files, the exit hook, fork, the plugin
// directory) is process.cpp's.

#include "zelk.h"

#include <pthread.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "chunks.h"
#include "process.h"
#include "zelk_private.h"

#define ZELK_API extern "C" __attribute__((visibility("default")))

namespace {

using zelk_private::Locked;
using zelk_private::object_of;
using zelk_private::Owned;
using zelk_private::QuietErrors;
using zelk_private::refuse_null;
using zelk_private::required_if;
using zelk_private::say;
using zelk_private::release_in_order;
using zelk_private::megabytes_from;
using zelk_process::forget_file;
using zelk_process::prepare_process;
using zelk_process::release_objects_of;
using zelk_process::remember_file;

// Our own source path as the compiler recorded it: it begins most diagnostics.
const char *const tag = __FILE__;

// ---- Small helpers ------------------------------------------------------------

// Dimension arrays cross the interface as int; HDF5 takes hsize_t.  Each
// element is sign-extended, so a negative extent becomes a huge one that HDF5
// judges.  Nothing is read for a rank of 0 or below.
void widen(int rank, const int *in, hsize_t out[ZELK_MAX_RANK]) {
    for (int i = 0; i < rank && i < ZELK_MAX_RANK; ++i) out[i] = static_cast<hsize_t>(static_cast<int64_t>(in[i]));
}

// Rank and extents of a dataspace.  HDF5 writes one extent per dimension, up
// to H5S_MAX_RANK of them, so the storage handed to it holds that many; where
// only the rank is wanted, no storage is handed over at all.
struct Extent {
    int rank;
    hsize_t dims[H5S_MAX_RANK];
    hsize_t maxdims[H5S_MAX_RANK];
};

int extent_rank(hid_t space) { return H5Sget_simple_extent_dims(space, nullptr, nullptr); }

void extent_of(hid_t space, Extent &extent) { extent.rank = H5Sget_simple_extent_dims(space, extent.dims, extent.maxdims); }

bool is_numeric(H5T_class_t type_class) { return type_class == H5T_INTEGER || type_class == H5T_FLOAT; }

}  // namespace

// ==== Handles and files ============================================================

namespace {

// H5F_ACC_RDWR's value: the constant itself would run HDF5's version check
// and initialisation again on every release.
constexpr unsigned read_write_intent = 0x0001u;

int close_handle(zelk_id *id) {
    bool released = true;
    switch (id->kind) {
    case ZELK_KIND_FILE: {
        // The root group goes first: a file whose release fails would
        // otherwise keep it open for good, and HDF5's clean-up at exit
        // crashes on such a group.  A file opened for writing is flushed, so
        // that its data are on disk even while other handles keep it open.
        released = H5Gclose(id->grp_id) >= 0;
        // Rows the chunk engine holds for datasets of the file go to HDF5 first.
        if (!zelk_chunks::settle(id->file_id)) released = false;
        unsigned intent = 0;
        bool flush_failed = false;
        if (H5Fget_intent(id->file_id, &intent) < 0)
            released = false;
        else if ((intent & read_write_intent) && H5Fflush(id->file_id, H5F_SCOPE_LOCAL) < 0)
            flush_failed = true;
        if (flush_failed) released = false;
        // After a failed file release (a final flush that cannot be written)
        // HDF5 keeps the identifier, whose file is already gone: a second
        // release drops it, so that nothing stays open and a repeated close
        // is refused by HDF5 instead of reaching the freed file.
        forget_file(id->file_id);
        // A file whose flush failed (a full disk) fails its release too, and
        // HDF5 then tears the file down under the objects that other handles
        // still hold in it: their release, or HDF5's own clean-up at exit,
        // would crash on them.  They are released first, and their records
        // are refused by HDF5 from then on.
        if (flush_failed) release_objects_of(id->file_id);
        if (H5Fclose(id->file_id) >= 0) return released ? 0 : 1;
        if (H5Iis_valid(id->file_id) > 0) H5Fclose(id->file_id);
        return 1;
    }
    case ZELK_KIND_GRP:
        return H5Gclose(id->grp_id) < 0 ? 1 : 0;
    case ZELK_KIND_DS:
        // HDF5 drops a dataset identifier even when its release fails, so
        // the slab state is released whatever happened to the dataset.
        released = zelk_chunks::forget(id->ds_id);
        released = H5Dclose(id->ds_id) >= 0 && released;
        if (id->slab_init == 1) {
            released = H5Sclose(id->file_space) >= 0 && released;
            released = H5Sclose(id->mem_space) >= 0 && released;
            released = H5Tclose(id->native_type) >= 0 && released;
            id->slab_init = 0;
        }
        return released ? 0 : 1;
    default:
        say("%s: Unknown or un-initialized id\n", tag);
        return 1;
    }
}

}  // namespace

ZELK_API int zelk_close(zelk_id *id) {
    Locked lock;
    if (refuse_null(tag, "zelk_close", {{id, "id"}})) return 1;
    return close_handle(id);
}

namespace {

// Opens the root group of a file just opened or created into `out`; releases
// the file again when that fails.
int open_root(zelk_id *out) {
    out->grp_id = H5Gopen1(out->file_id, "/");
    if (out->grp_id < 0) {
        H5Fclose(out->file_id);
        return 1;
    }
    remember_file(out->file_id, out->grp_id);
    out->kind = ZELK_KIND_FILE;
    return 0;
}

}  // namespace

ZELK_API int zelk_openr(const char *path, int option, zelk_id *out) {
    Locked lock;
    if (refuse_null(tag, "zelk_openr", {{path, "path"}, {out, "out"}})) return 1;
    // Evaluating HDF5's flag constants checks the HDF5 version and initialises
    // the library, on every call.
    const unsigned flags[2] = {H5F_ACC_RDONLY, H5F_ACC_RDWR};
    if (static_cast<unsigned>(option) > 1) {
        say("%s: Inproper open option selected\n", tag);
        return 1;
    }
    if (zelk_private::is_url(path)) {
        say("%s: zelk_openr: a URL opens through zelkx_openr_url\n", tag);
        return 1;
    }
    prepare_process();
    htri_t is_hdf5;
    {
        QuietErrors quiet;
        is_hdf5 = H5Fis_hdf5(path);
    }
    if (is_hdf5 <= 0) return 1;
    out->file_id = H5Fopen(path, flags[option], H5P_DEFAULT);
    if (out->file_id < 0) return 1;
    return open_root(out);
}

ZELK_API int zelk_openw(const char *path, int option, zelk_id *out) {
    Locked lock;
    if (refuse_null(tag, "zelk_openw", {{path, "path"}, {out, "out"}})) return 1;
    const unsigned flags[2] = {H5F_ACC_EXCL, H5F_ACC_TRUNC};
    if (static_cast<unsigned>(option) > 1) {
        say("%s: Improper open option selected\n", tag);
        return 1;
    }
    if (zelk_private::is_url(path)) {
        say("%s: zelk_openw: a URL cannot be written; zelkx_openr_url opens it read-only\n", tag);
        return 1;
    }
    prepare_process();
    out->file_id = H5Fcreate(path, flags[option], H5P_DEFAULT, H5P_DEFAULT);
    if (out->file_id < 0) return 1;
    return open_root(out);
}

// ---- Navigation and creation ----

namespace {

int set_group(zelk_id *parent, const char *name, zelk_id *out) {
    if (parent->kind == ZELK_KIND_DS) {
        say("%s: Cannot set group under a dataset\n", tag);
        return 1;
    }
    out->grp_id = H5Gopen1(parent->grp_id, name);
    if (out->grp_id < 0) return 1;
    out->kind = ZELK_KIND_GRP;
    return 0;
}

// HDF5's chunk cache holds 1 MiB unless told otherwise: a row of a dataset
// whose chunks are 128 x 128 floats touches 64 chunks of 64 KiB, so with the
// default every row read decompresses them all again.  The cache of a chunked
// dataset is therefore sized for the band that slab-by-slab access moves
// along: one chunk thick in any one dimension and the whole extent in the
// others (the largest such band, twice).  That covers rows, columns and
// tiles read in order.  Slabs that straddle two bands need both: tiles of
// 96 x 96 over 128 x 128 chunks, read in order with one band's cache,
// decoded the chunks they reach back into twice (0.32 s a pass against
// 0.17 s), as each new chunk pushed out one still to be read.
constexpr size_t default_chunk_cache = size_t{1} << 20;
// Upper limit per dataset: decompressed chunks are held until the handle is
// closed, and a program may keep many handles open.  ZELK_CHUNK_CACHE_MB
// sets it (64 MiB by default); 0 leaves every dataset HDF5's default cache,
// and zelk_set_ds then makes no call beyond its H5Dopen1.
size_t chunk_cache_bound() {
    static const size_t bytes = megabytes_from("ZELK_CHUNK_CACHE_MB");
    return bytes;
}
// Upper limit of the cache's hash slots: HDF5 allocates them all when the
// dataset is opened (8 bytes each), and each holds at most one chunk.
constexpr size_t max_chunk_cache_slots = 100000;

size_t next_prime(size_t n) {
    for (;; ++n) {
        bool prime = n > 1;
        for (size_t d = 2; prime && d * d <= n; ++d) prime = n % d != 0;
        if (prime) return n;
    }
}

// The cache in bytes that a chunked dataset should have (0: keep HDF5's).
size_t chunk_cache_bytes(hid_t ds, size_t &chunk_bytes) {
    const double bound = static_cast<double>(chunk_cache_bound());
    if (bound <= static_cast<double>(default_chunk_cache)) return 0;
    // Only a contiguous dataset with its storage in the file has an address:
    // it needs no look at the creation properties (a copy of the whole list).
    if (H5Dget_offset(ds) != HADDR_UNDEF) return 0;
    Owned dcpl(H5Pclose), space(H5Sclose), type(H5Tclose);
    dcpl = H5Dget_create_plist(ds);
    if (!dcpl.ok() || H5Pget_layout(dcpl.get()) != H5D_CHUNKED) return 0;
    hsize_t chunk[H5S_MAX_RANK];
    int rank = H5Pget_chunk(dcpl.get(), H5S_MAX_RANK, chunk);
    space = H5Dget_space(ds);
    if (rank <= 0 || !space.ok()) return 0;
    Extent extent;
    extent_of(space.get(), extent);
    type = H5Dget_type(ds);
    if (extent.rank != rank || !type.ok()) return 0;
    size_t element = H5Tget_size(type.get());
    if (element == 0) return 0;
    // Chunks along each dimension, and in the whole dataset (saturating).
    double chunks_along[H5S_MAX_RANK], all_chunks = 1;
    for (int i = 0; i < rank; ++i) {
        // A dimension that may still grow counts at least one chunk: a
        // dataset made empty to be appended to gets the cache of its chunk
        // row, not HDF5's default for the whole stream.
        hsize_t along = extent.dims[i];
        if (along < chunk[i] && extent.maxdims[i] > along) along = chunk[i];
        if (chunk[i] == 0 || along == 0) return 0;
        chunks_along[i] = static_cast<double>((along + chunk[i] - 1) / chunk[i]);
        all_chunks *= chunks_along[i];
    }
    double chunk_size = static_cast<double>(element);
    for (int i = 0; i < rank; ++i) chunk_size *= static_cast<double>(chunk[i]);
    // A band larger than the bound still gets the bound: slabs that take
    // part of it (columns of a block of rows, over chunks that span whole
    // rows) come back to its chunks while they are cached.  A whole transfer
    // through such a cache fills it (whole writes of 1 MiB chunks at one
    // thread ran at 0.74x HDF5's default cache, which ZELK_CHUNK_CACHE_MB=0
    // restores).
    double band = 0;
    for (int d = 0; d < rank; ++d) {
        double chunks = all_chunks / chunks_along[d] * (chunks_along[d] > 1 ? 2 : 1);
        if (chunks > band) band = chunks;
    }
    double wanted = band * chunk_size, whole = all_chunks * chunk_size;
    if (wanted > whole) wanted = whole;
    if (wanted > bound) wanted = bound;
    if (wanted <= static_cast<double>(default_chunk_cache)) return 0;
    chunk_bytes = static_cast<size_t>(chunk_size);  // at least one byte: every factor is positive
    return static_cast<size_t>(wanted);
}

// A dataset just opened by `name` below `location`, reopened with a chunk
// cache that fits it (HDF5 sets the cache when a dataset is first opened, so
// the first identifier is released before the second open).  Returns the
// identifier to keep: `ds` itself when the cache stays as it is, including
// when a step of the sizing fails; negative only when the reopen fails.
hid_t with_fitting_chunk_cache(hid_t location, const char *name, hid_t ds) {
    size_t chunk_bytes = 0;
    size_t bytes = chunk_cache_bytes(ds, chunk_bytes);
    if (bytes == 0) return ds;
    Owned dapl(H5Pclose);
    dapl = H5Pcreate(H5P_DATASET_ACCESS);
    if (!dapl.ok()) return ds;
    // About ten slots a chunk that fits, prime, as HDF5 advises; HDF5
    // allocates every slot at the open, and a file may claim chunks of one
    // byte, so the count is bounded (a slot holds at most one chunk).
    size_t fitting = bytes / chunk_bytes;
    size_t slots = next_prime(fitting > max_chunk_cache_slots / 10 ? max_chunk_cache_slots : fitting * 10 + 521);
    if (H5Pset_chunk_cache(dapl.get(), slots, bytes, H5D_CHUNK_CACHE_W0_DEFAULT) < 0) return ds;
    if (H5Dclose(ds) < 0) return ds;
    return H5Dopen2(location, name, dapl.get());
}

// `fit_cache`: size the chunk cache for slab access (the one-call grabs,
// which read once, leave it alone).
int set_dataset(zelk_id *parent, const char *name, zelk_id *out, bool fit_cache) {
    if (parent->kind == ZELK_KIND_DS) {
        say("%s: Cannot set to a dataset under a dataset\n", tag);
        return 1;
    }
    out->ds_id = H5Dopen1(parent->grp_id, name);
    if (out->ds_id < 0) return 1;
    if (fit_cache) {
        out->ds_id = with_fitting_chunk_cache(parent->grp_id, name, out->ds_id);
        if (out->ds_id < 0) return 1;
    }
    out->kind = ZELK_KIND_DS;
    out->slab_init = 0;
    return 0;
}

}  // namespace

ZELK_API int zelk_set_grp(zelk_id *parent, const char *name, zelk_id *out) {
    Locked lock;
    if (refuse_null(tag, "zelk_set_grp", {{parent, "parent"}, {name, "name"}, {out, "out"}})) return 1;
    return set_group(parent, name, out);
}

ZELK_API int zelk_set_ds(zelk_id *parent, const char *name, zelk_id *out) {
    Locked lock;
    if (refuse_null(tag, "zelk_set_ds", {{parent, "parent"}, {name, "name"}, {out, "out"}})) return 1;
    return set_dataset(parent, name, out, true);
}

ZELK_API int zelk_mk_grp(zelk_id *parent, const char *name, zelk_id *out) {
    Locked lock;
    if (refuse_null(tag, "zelk_mk_grp", {{parent, "parent"}, {name, "name"}, {out, "out"}})) return 1;
    if (parent->kind == ZELK_KIND_DS) {
        say("%s: Cannot set group under a dataset\n", tag);
        return 1;
    }
    out->grp_id = H5Gcreate1(parent->grp_id, name, 0);
    if (out->grp_id < 0) return 1;
    out->kind = ZELK_KIND_GRP;
    return 0;
}

namespace {

bool rank_too_high_for_creation(int rank) {
    if (rank <= ZELK_MAX_RANK) return false;
    say("%s: The created dataset cannot currently exceed %d dimensions\n", tag, ZELK_MAX_RANK);
    return true;
}

// A fixed-size simple dataspace: the extents are also the maximum extents.
hid_t fixed_space(int rank, const int *dims) {
    hsize_t extent[ZELK_MAX_RANK] = {0};
    widen(rank, dims, extent);
    return H5Screate_simple(rank, extent, extent);
}

}  // namespace

ZELK_API int zelk_mk_ds(zelk_id *parent, const char *name, hid_t type, int rank, int *dims, zelk_id *out) {
    Locked lock;
    if (refuse_null(tag, "zelk_mk_ds", {{parent, "parent"}, {name, "name"}, {out, "out"}})) return 1;
    if (parent->kind == ZELK_KIND_DS) {
        say("%s: Cannot create a dataset under a dataset\n", tag);
        return 1;
    }
    if (rank_too_high_for_creation(rank)) return 1;
    // dims is read only here, and not at all for a rank that has no extents.
    if (refuse_null(tag, "zelk_mk_ds", {{required_if(rank > 0, dims), "dims"}})) return 1;
    Owned space(H5Sclose);
    space = fixed_space(rank, dims);
    if (!space.ok()) return 1;
    out->ds_id = H5Dcreate1(parent->grp_id, name, type, space.get(), H5P_DEFAULT);
    if (out->ds_id < 0) return 1;
    out->kind = ZELK_KIND_DS;
    out->slab_init = 0;
    // The handle is complete even when this last release fails.
    return space.release() ? 0 : 1;
}

// ==== Dataset transfer ================================================================

namespace {

bool refuse_non_dataset(const zelk_id *id) {
    if (id->kind == ZELK_KIND_DS) return false;
    say("%s: A dataset id must be passed in for this routine\n", tag);
    return true;
}

// Rank of a dataset's dataspace within ZELK_MAX_RANK; -1 (after the rank
// message where that is the cause) otherwise.
int dataset_rank(hid_t space) {
    int rank = extent_rank(space);
    if (rank < 0) return -1;
    if (rank > ZELK_MAX_RANK) {
        say("%s: # dimensions of dataset is > software maximum of %d\n", tag, ZELK_MAX_RANK);
        return -1;
    }
    return rank;
}

// A null dataspace has rank 0 like a scalar but no element at all: a
// transfer would move nothing and report success, leaving the caller's
// buffer as it was.  Refused with the object's name; true when refused or
// when the class of the dataspace cannot be learnt.
bool refuse_null_space(hid_t space, hid_t object, const char *attr_name) {
    H5S_class_t space_class = H5Sget_simple_extent_type(space);
    if (space_class == H5S_NO_CLASS) return true;
    if (space_class != H5S_NULL) return false;
    if (attr_name) {
        say("%s: the attribute %s has a null dataspace and holds no elements\n", tag, attr_name);
    } else {
        char name[512] = "";
        if (H5Iget_name(object, name, sizeof name) <= 0) strcpy(name, "(unnamed)");
        say("%s: the dataset %s has a null dataspace and holds no elements\n", tag, name);
    }
    return true;
}

// What every transfer learns first: the dataset's dataspace (null refused,
// rank checked), its stored datatype with the class, and the native
// datatype.  Returns the rank, or -1 when a step failed.
int open_transfer_types(hid_t ds, Owned &space, Owned &stored, Owned &native, H5T_class_t &type_class) {
    space = H5Dget_space(ds);
    if (!space.ok()) return -1;
    if (refuse_null_space(space.get(), ds, nullptr)) return -1;
    int rank = dataset_rank(space.get());
    if (rank < 0) return -1;
    stored = H5Dget_type(ds);
    if (!stored.ok()) return -1;
    type_class = H5Tget_class(stored.get());
    if (type_class == H5T_NO_CLASS) return -1;
    native = H5Tget_native_type(stored.get(), H5T_DIR_ASCEND);
    return native.ok() ? rank : -1;
}

enum class Direction { read, write };

// Whole-dataset transfer; reading also accepts fixed-length strings.
int whole_transfer(zelk_id *id, void *data, Direction direction) {
    if (refuse_non_dataset(id)) return 1;
    Owned space(H5Sclose), stored(H5Tclose), native(H5Tclose);
    int result = [&]() -> int {
        H5T_class_t type_class;
        if (open_transfer_types(id->ds_id, space, stored, native, type_class) < 0) return 1;
        herr_t status;
        if (direction == Direction::read) {
            if (!is_numeric(type_class) && type_class != H5T_STRING) {
                say("Unable to handle the class for dataset\n");
                return 1;
            }
            int moved = zelk_chunks::call_result(zelk_chunks::read(id->ds_id, native.get(), H5S_ALL, nullptr, nullptr, data));
            if (moved >= 0) return moved;
            status = H5Dread(id->ds_id, native.get(), H5S_ALL, H5S_ALL, H5P_DEFAULT, data);
        } else {
            if (!is_numeric(type_class)) {
                say("Unable to handle the current class for dataset\n");
                return 1;
            }
            int moved = zelk_chunks::call_result(zelk_chunks::write(id->ds_id, native.get(), H5S_ALL, nullptr, nullptr, data));
            if (moved >= 0) return moved;
            status = H5Dwrite(id->ds_id, native.get(), H5S_ALL, H5S_ALL, H5P_DEFAULT, data);
        }
        return status < 0 ? 1 : 0;
    }();
    if (!release_in_order(space, stored, native)) result = 1;
    return result;
}

// Opens `name` into a record of the call's own, reads through `read` and
// releases the record, with the grab messages for each step that fails.
template <typename Read>
int grab(zelk_id *parent, const char *name, Read read) {
    zelk_id local;
    if (set_dataset(parent, name, &local, false) != 0) {
        say("%s:%d - failed to open the %s dataset\n", tag, __LINE__, name);
        return 1;
    }
    if (read(&local) != 0) {
        say("%s:%d - failed to read the %s dataset\n", tag, __LINE__, name);
        close_handle(&local);
        return 1;
    }
    if (close_handle(&local) != 0) {
        say("%s:%d - failed to close the %s dataset\n", tag, __LINE__, name);
        return 1;
    }
    return 0;
}

}  // namespace

ZELK_API int zelk_rd_ds(zelk_id *id, void *data) {
    Locked lock;
    if (refuse_null(tag, "zelk_rd_ds", {{id, "id"}})) return 1;
    return whole_transfer(id, data, Direction::read);
}

ZELK_API int zelk_wr_ds(zelk_id *id, void *data) {
    Locked lock;
    if (refuse_null(tag, "zelk_wr_ds", {{id, "id"}})) return 1;
    return whole_transfer(id, data, Direction::write);
}

ZELK_API int zelk_grab_ds(zelk_id *parent, const char *name, void *data) {
    Locked lock;
    if (refuse_null(tag, "zelk_grab_ds", {{parent, "parent"}, {name, "name"}})) return 1;
    return grab(parent, name, [data](zelk_id *local) { return whole_transfer(local, data, Direction::read); });
}

// ---- Slab transfer ----

namespace {

// A memory dataspace of exactly `count`, wholly selected.
hid_t whole_memory_space(int rank, const hsize_t count[ZELK_MAX_RANK]) {
    Owned space(H5Sclose);
    space = H5Screate_simple(rank, count, count);
    if (!space.ok()) return H5I_INVALID_HID;
    const hsize_t origin[ZELK_MAX_RANK] = {0};
    if (H5Sselect_hyperslab(space.get(), H5S_SELECT_SET, origin, nullptr, count, nullptr) < 0) return H5I_INVALID_HID;
    return space.take();
}

// First slab call on a handle: file dataspace, native datatype and a memory
// dataspace for `count`, kept in the handle.  On failure nothing stays open
// and slab_init stays 0.
int slab_setup(zelk_id *id, const int *count) {
    Owned file_space(H5Sclose), stored(H5Tclose), native(H5Tclose), mem_space(H5Sclose);
    H5T_class_t type_class;
    int rank = open_transfer_types(id->ds_id, file_space, stored, native, type_class);
    if (rank < 0) return 1;
    if (!stored.release()) return 1;
    if (!is_numeric(type_class)) {
        say("Unable to handle the class for dataset\n");
        return 1;
    }
    hsize_t widened[ZELK_MAX_RANK] = {0};
    widen(rank, count, widened);
    mem_space = whole_memory_space(rank, widened);
    if (!mem_space.ok()) return 1;
    id->rank = rank;
    memcpy(id->slab_count, widened, sizeof widened);
    id->file_space = file_space.take();
    id->native_type = native.take();
    id->mem_space = mem_space.take();
    id->slab_init = 1;
    return 0;
}

// A count that differs from the one the memory dataspace was built for.  A
// rebuild that cannot make the new dataspace drops the whole slab state, so
// the next call sets up afresh and zelk_close releases nothing twice.
int slab_rebuild(zelk_id *id, const hsize_t count[ZELK_MAX_RANK]) {
    if (H5Sclose(id->mem_space) < 0) return 1;
    memcpy(id->slab_count, count, sizeof id->slab_count);
    id->mem_space = whole_memory_space(id->rank, id->slab_count);
    if (id->mem_space >= 0) return 0;
    H5Sclose(id->file_space);
    H5Tclose(id->native_type);
    id->slab_init = 0;
    return 1;
}

int slab_transfer(zelk_id *id, int *start, int *count, void *data, Direction direction) {
    if (refuse_non_dataset(id)) return 1;
    if (id->slab_init == 0) {
        if (slab_setup(id, count) != 0) return 1;
    } else {
        // A stale or copied-over record: its rank indexes six-element arrays.
        if (id->rank < 0 || id->rank > ZELK_MAX_RANK) {
            say("%s: the slab state of the dataset handle holds rank %d, outside 0 to %d\n", tag,
                   static_cast<int>(id->rank), ZELK_MAX_RANK);
            return 1;
        }
        hsize_t widened[ZELK_MAX_RANK] = {0};
        widen(id->rank, count, widened);
        if (memcmp(widened, id->slab_count, sizeof(hsize_t) * id->rank) != 0 && slab_rebuild(id, widened) != 0)
            return 1;
    }
    hsize_t offset[ZELK_MAX_RANK] = {0};
    widen(id->rank, start, offset);
    // Unit stride and block: HDF5 takes null for both.
    if (H5Sselect_hyperslab(id->file_space, H5S_SELECT_SET, offset, nullptr, id->slab_count, nullptr) < 0) return 1;
    // The chunk engine takes slab reads of many chunks and slab writes of
    // whole chunks; the selection above stays made, as every slab call
    // makes it.
    int moved = zelk_chunks::call_result(zelk_chunks::transfer(direction == Direction::write, id->ds_id,
                                                               id->native_type, id->file_space, offset,
                                                               id->slab_count, data));
    if (moved >= 0) return moved;
    herr_t status = direction == Direction::read
                        ? H5Dread(id->ds_id, id->native_type, id->mem_space, id->file_space, H5P_DEFAULT, data)
                        : H5Dwrite(id->ds_id, id->native_type, id->mem_space, id->file_space, H5P_DEFAULT, data);
    return status < 0 ? 1 : 0;
}

}  // namespace

ZELK_API int zelk_rd_ds_slice(zelk_id *id, int *start, int *count, void *data) {
    Locked lock;
    if (refuse_null(tag, "zelk_rd_ds_slice", {{id, "id"}, {start, "start"}, {count, "count"}})) return 1;
    return slab_transfer(id, start, count, data, Direction::read);
}

ZELK_API int zelk_wr_ds_slice(zelk_id *id, int *start, int *count, void *data) {
    Locked lock;
    if (refuse_null(tag, "zelk_wr_ds_slice", {{id, "id"}, {start, "start"}, {count, "count"}})) return 1;
    return slab_transfer(id, start, count, data, Direction::write);
}

ZELK_API int zelk_grab_ds_slice(zelk_id *parent, const char *name, int *start, int *count, void *data) {
    Locked lock;
    if (refuse_null(tag, "zelk_grab_ds_slice", {{parent, "parent"}, {name, "name"}, {start, "start"}, {count, "count"}}))
        return 1;
    return grab(parent, name, [=](zelk_id *local) { return slab_transfer(local, start, count, data, Direction::read); });
}

// ==== Attributes ============================================================================

namespace {

// Where the dataset itself is described there is no attribute name to print.
const char *name_or_dataset(const char *attr_name) { return attr_name ? attr_name : "(the dataset itself)"; }

bool attribute_rank_too_high(int rank, const char *attr_name) {
    if (rank <= ZELK_MAX_RANK) return false;
    say("%s: # dimensions of attribute: %s is > software maximum of %d\n", tag, name_or_dataset(attr_name),
           ZELK_MAX_RANK);
    return true;
}

// Scalar for rank 0, otherwise fixed-size simple (negative ranks go to HDF5 unchanged).
hid_t attribute_space(int rank, const int *dims) { return rank == 0 ? H5Screate(H5S_SCALAR) : fixed_space(rank, dims); }

}  // namespace

ZELK_API int zelk_rd_attr(zelk_id *id, const char *attr_name, void *buf) {
    Locked lock;
    if (refuse_null(tag, "zelk_rd_attr", {{id, "id"}, {attr_name, "attr_name"}})) return 1;
    Owned attr(H5Aclose), space(H5Sclose), stored(H5Tclose), native(H5Tclose);
    int result = [&]() -> int {
        attr = H5Aopen_name(object_of(id), attr_name);
        if (!attr.ok()) return 1;
        space = H5Aget_space(attr.get());
        if (!space.ok()) return 1;
        if (refuse_null_space(space.get(), attr.get(), attr_name)) return 1;
        int rank = extent_rank(space.get());
        if (rank < 0 || attribute_rank_too_high(rank, attr_name)) return 1;
        stored = H5Aget_type(attr.get());
        if (!stored.ok()) return 1;
        H5T_class_t type_class = H5Tget_class(stored.get());
        if (type_class == H5T_NO_CLASS) return 1;
        native = H5Tget_native_type(stored.get(), H5T_DIR_ASCEND);
        if (!native.ok()) return 1;
        if (is_numeric(type_class)) return H5Aread(attr.get(), native.get(), buf) < 0 ? 1 : 0;
        if (type_class != H5T_STRING) {
            say("Unable to handle the class for attribute: %s\n", attr_name);
            return 1;
        }
        // Variable-length strings arrive as one char * per element (the
        // caller's to free); only fixed-length ones get a closing zero byte.
        htri_t variable = H5Tis_variable_str(stored.get());
        if (variable < 0) return 1;
        if (H5Aread(attr.get(), native.get(), buf) < 0) return 1;
        if (!variable) static_cast<char *>(buf)[H5Aget_storage_size(attr.get())] = '\0';
        return 0;
    }();
    if (!release_in_order(space, attr, stored, native)) result = 1;
    return result;
}

ZELK_API int zelk_wr_attr(zelk_id *id, const char *attr_name, hid_t type, int rank, int *dims, const void *data) {
    Locked lock;
    if (refuse_null(tag, "zelk_wr_attr", {{id, "id"}, {attr_name, "attr_name"}})) return 1;
    if (rank_too_high_for_creation(rank)) return 1;
    if (refuse_null(tag, "zelk_wr_attr", {{required_if(rank > 0, dims), "dims"}})) return 1;
    Owned attr(H5Aclose), space(H5Sclose), native(H5Tclose);
    int result = [&]() -> int {
        space = attribute_space(rank, dims);
        if (!space.ok()) return 1;
        attr = H5Acreate1(object_of(id), attr_name, type, space.get(), H5P_DEFAULT);
        if (!attr.ok()) return 1;
        native = H5Tget_native_type(type, H5T_DIR_ASCEND);
        if (!native.ok()) return 1;
        return H5Awrite(attr.get(), native.get(), data) < 0 ? 1 : 0;
    }();
    if (!release_in_order(attr, space, native)) result = 1;
    return result;
}

ZELK_API int zelk_wr_attr_str(zelk_id *id, const char *attr_name, int rank, int *dims, int len, const char *str) {
    Locked lock;
    if (refuse_null(tag, "zelk_wr_attr_str", {{id, "id"}, {attr_name, "attr_name"}})) return 1;
    if (rank_too_high_for_creation(rank)) return 1;
    if (refuse_null(tag, "zelk_wr_attr_str", {{required_if(rank > 0, dims), "dims"}, {str, "str"}})) return 1;
    // A negative size would reach HDF5 as H5T_VARIABLE, and the caller's bytes
    // would then be taken for string pointers.
    if (rank != 0 && len < 0) {
        say("%s: A string attribute cannot have a negative length (%d)\n", tag, len);
        return 1;
    }
    Owned attr(H5Aclose), space(H5Sclose), string_type(H5Tclose);
    int result = [&]() -> int {
        space = attribute_space(rank, dims);
        if (!space.ok()) return 1;
        size_t size = rank != 0 ? static_cast<size_t>(len) : len >= 1 ? static_cast<size_t>(len) : strlen(str);
        string_type = H5Tcopy(H5T_C_S1);
        if (!string_type.ok()) return 1;
        if (H5Tset_size(string_type.get(), size) < 0) return 1;
        if (H5Tset_strpad(string_type.get(), H5T_STR_NULLTERM) < 0) return 1;
        attr = H5Acreate1(object_of(id), attr_name, string_type.get(), space.get(), H5P_DEFAULT);
        if (!attr.ok()) return 1;
        return H5Awrite(attr.get(), string_type.get(), str) < 0 ? 1 : 0;
    }();
    if (!release_in_order(attr, space, string_type)) result = 1;
    return result;
}

// ==== Inquiry ================================================================================

ZELK_API int zelk_info(zelk_id *id, const char *attr_name, int *type_class, hid_t *native_type, int *rank, int *dims,
                       int *size) {
    Locked lock;
    if (refuse_null(tag, "zelk_info", {{id, "id"}, {type_class, "type_class"}, {native_type, "native_type"},
                                       {rank, "rank"}, {dims, "dims"}, {size, "size"}}))
        return 1;
    Owned attr(H5Aclose), space(H5Sclose), stored(H5Tclose);
    int result = [&]() -> int {
        if (attr_name) {
            attr = H5Aopen_name(object_of(id), attr_name);
            if (!attr.ok()) return 1;
            space = H5Aget_space(attr.get());
            if (!space.ok()) return 1;
            stored = H5Aget_type(attr.get());
        } else if (id->kind == ZELK_KIND_DS) {
            space = H5Dget_space(id->ds_id);
            if (!space.ok()) return 1;
            stored = H5Dget_type(id->ds_id);
        } else {
            say("%s: no attribute entered for group information query\n", tag);
            return 1;
        }
        if (!stored.ok()) return 1;

        Extent extent;
        extent_of(space.get(), extent);
        *rank = extent.rank;
        if (extent.rank < 0 || attribute_rank_too_high(extent.rank, attr_name)) return 1;
        // A caller sizes its buffers from these: an extent that int cannot
        // carry is refused rather than reported truncated.
        for (int i = 0; i < extent.rank; ++i) {
            if (extent.dims[i] > static_cast<hsize_t>(INT_MAX)) {
                say("%s: extent %d of %s is %llu, beyond the int range of this interface\n", tag, i,
                       name_or_dataset(attr_name), static_cast<unsigned long long>(extent.dims[i]));
                return 1;
            }
        }
        for (int i = 0; i < extent.rank; ++i) dims[i] = static_cast<int>(extent.dims[i]);

        *native_type = H5Tget_native_type(stored.get(), H5T_DIR_ASCEND);
        if (*native_type < 0) return 1;
        H5T_class_t stored_class = H5Tget_class(stored.get());
        *type_class = stored_class;
        if (stored_class == H5T_NO_CLASS) return 1;
        size_t element_size = H5Tget_size(stored.get());
        if (element_size == 0) return 1;
        if (element_size > static_cast<size_t>(INT_MAX)) {
            say("%s: element size of %s is %zu bytes, beyond the int range of this interface\n", tag,
                   name_or_dataset(attr_name), element_size);
            return 1;
        }
        *size = static_cast<int>(element_size);

        if (is_numeric(stored_class) || stored_class == H5T_STRING) return 0;
        if (stored_class >= H5T_TIME && stored_class <= H5T_ARRAY) {
            say("%s: Currently, classes beyond STRING, INTEGER, and FLOAT \n", tag);
            say("may not be fully characterized here\n");
            return 0;
        }
        say("%s: Unable to handle the class for attribute: %s\n", tag, name_or_dataset(attr_name));
        return 1;
    }();
    if (!release_in_order(space, stored, attr)) result = 1;
    return result;
}

ZELK_API int zelk_attr_exist(zelk_id *id, const char *attr_name) {
    Locked lock;
    if (refuse_null(tag, "zelk_attr_exist", {{id, "id"}, {attr_name, "attr_name"}})) return 1;
    QuietErrors quiet;
    hid_t attr = H5Aopen_name(object_of(id), attr_name);
    if (attr < 0) return 1;
    H5Aclose(attr);
    return 0;
}

// ==== Group inspection ======================================================================

namespace {

// The last listing, owned by the library and handed out by pointer.  Each
// thread has its own, so that one thread's listing never frees the names that
// another is still reading; a single-threaded program sees one listing.
struct Listing {
    char **lo_names;
    int *ltypes;
    int ln_obj;
};
thread_local Listing listing;

void release_listing(Listing &l) {
    free(l.ltypes);
    if (l.lo_names)
        for (int i = 0; i < l.ln_obj; ++i) free(l.lo_names[i]);
    free(l.lo_names);
    l = Listing{};
}

// A thread's listing is released when the thread ends (the main thread's
// stays reachable until the process ends, as a process-wide one would).
pthread_key_t listing_key;
pthread_once_t listing_key_once = PTHREAD_ONCE_INIT;
void release_thread_listing(void *l) { release_listing(*static_cast<Listing *>(l)); }
void create_listing_key() { pthread_key_create(&listing_key, release_thread_listing); }
void watch_thread_listing() {
    pthread_once(&listing_key_once, create_listing_key);
    if (!pthread_getspecific(listing_key)) pthread_setspecific(listing_key, &listing);
}

// One pass over a group in HDF5's native order copies the names: a by-index
// lookup of every member would walk the group from its start each time, and
// an ordered pass over a dense group makes HDF5 build and sort a table of
// all its links, whose release frees uninitialised pointers on malformed
// files.  Each type is taken during the pass from a status lookup that does
// not follow links; names and types are then sorted here into the name
// index's order (increasing bytes).  A failure stops the pass (positive
// result, so HDF5 reports nothing) and is named in `failure`.
enum class ListingFailure { none, too_many, no_memory, status };

struct ListingPass {
    hid_t group;
    int filled;
    ListingFailure failure;
};

herr_t list_member(hid_t, const char *name, const H5L_info2_t *, void *data) {
    auto *pass = static_cast<ListingPass *>(data);
    if (pass->filled >= listing.ln_obj) {  // more members than the group's count said
        pass->failure = ListingFailure::too_many;
        return 1;
    }
    size_t length = strlen(name);
    char *copy = static_cast<char *>(malloc(length + 1));
    if (!copy) {
        pass->failure = ListingFailure::no_memory;
        return 1;
    }
    memcpy(copy, name, length + 1);
    listing.lo_names[pass->filled] = copy;
    H5G_stat_t stat;
    if (H5Gget_objinfo(pass->group, copy, 0, &stat) < 0) {
        pass->failure = ListingFailure::status;
        return 1;
    }
    listing.ltypes[pass->filled++] = stat.type;
    return 0;
}

// Heap sort of the names by increasing bytes, carrying each type along:
// in place, so sorting needs no memory that could fail to come.
void swap_members(Listing &l, int a, int b) {
    char *name = l.lo_names[a];
    l.lo_names[a] = l.lo_names[b];
    l.lo_names[b] = name;
    int type = l.ltypes[a];
    l.ltypes[a] = l.ltypes[b];
    l.ltypes[b] = type;
}

void sift_down(Listing &l, int root, int end) {
    for (int child; (child = 2 * root + 1) < end; root = child) {
        if (child + 1 < end && strcmp(l.lo_names[child], l.lo_names[child + 1]) < 0) ++child;
        if (strcmp(l.lo_names[root], l.lo_names[child]) >= 0) return;
        swap_members(l, root, child);
    }
}

void sort_by_name(Listing &l) {
    for (int i = l.ln_obj / 2 - 1; i >= 0; --i) sift_down(l, i, l.ln_obj);
    for (int end = l.ln_obj - 1; end > 0; --end) {
        swap_members(l, 0, end);
        sift_down(l, 0, end);
    }
}

int list_group(zelk_id *id, int *n_obj, char ***names, int **types) {
    if (id->kind == ZELK_KIND_DS) {
        say("%s, %d: Error: A dataset cannot be the input id\n", tag, __LINE__);
        return 1;
    }
    watch_thread_listing();
    Listing &l = listing;
    release_listing(l);
    H5G_info_t info;
    if (H5Gget_info(id->grp_id, &info) < 0) return 1;
    if (info.nlinks > static_cast<hsize_t>(INT_MAX)) {
        say("%s, %d - a group of %llu members is too large to list\n", tag, __LINE__,
               static_cast<unsigned long long>(info.nlinks));
        return 1;
    }
    int count = static_cast<int>(info.nlinks);
    *n_obj = count;
    l.ln_obj = count;
    // At least one slot each, so that an empty group still gets two arrays.
    size_t slots = count > 0 ? static_cast<size_t>(count) : 1;
    l.lo_names = static_cast<char **>(calloc(slots, sizeof *l.lo_names));
    l.ltypes = static_cast<int *>(calloc(slots, sizeof *l.ltypes));
    if (!l.lo_names || !l.ltypes) {
        say("%s, %d - out of memory for a listing of %d members\n", tag, __LINE__, count);
        return 1;
    }

    // An empty group has nothing to visit: walking its index would only
    // read it from the file again.
    ListingPass pass = {id->grp_id, 0, ListingFailure::none};
    hsize_t position = 0;
    herr_t status = count == 0 ? 0 : H5Literate2(id->grp_id, H5_INDEX_NAME, H5_ITER_NATIVE, &position, list_member, &pass);
    if (pass.failure == ListingFailure::no_memory) {
        say("%s, %d - H5Gget_objname_by_idx failed\n", tag, __LINE__);
        return 1;
    }
    if (pass.failure == ListingFailure::status) {
        say("%s, %d - H5Gget_objinfo failed\n", tag, __LINE__);
        return 1;
    }
    if (status < 0 || pass.failure == ListingFailure::too_many || pass.filled != count) {
        say("%s, %d - H5Gget_objname_by_idx 1 failed\n", tag, __LINE__);
        return 1;
    }
    sort_by_name(l);
    *names = l.lo_names;
    *types = l.ltypes;
    return 0;
}

}  // namespace

ZELK_API int zelk_grp_contents(zelk_id *id, int *n_obj, char ***names, int **types) {
    Locked lock;
    if (refuse_null(tag, "zelk_grp_contents", {{id, "id"}, {n_obj, "n_obj"}, {names, "names"}, {types, "types"}}))
        return 1;
    return list_group(id, n_obj, names, types);
}

// ---- Path query ----

namespace {

struct PathWalk {
    const char *path;
    char *copy;          // the call's own copy, cut up by the tokeniser
    int elements;        // non-empty elements between slashes
    zelk_id *records;    // one per element before the last
    int opened;          // groups opened so far, in records[0 .. opened-1]
};

int count_elements(char *copy) {
    int total = 0;
    char *position = nullptr;
    for (char *token = strtok_r(copy, "/", &position); token; token = strtok_r(nullptr, "/", &position)) ++total;
    return total;
}

int walk_path(PathWalk &walk, zelk_id current, int *exists) {
    char *position = nullptr;
    for (int k = 0; k < walk.elements; ++k) {
        char *element = strtok_r(k == 0 ? walk.copy : nullptr, "/", &position);
        if (!element) {
            say("%s, %d, E: zelk_inq_path, tokens exhausted unexpectedly\n", tag, __LINE__);
            return 1;
        }
        int n_obj = 0;
        char **names = nullptr;
        int *types = nullptr;
        if (list_group(&current, &n_obj, &names, &types) != 0) {
            say("%s, %d: zelk_inq_path problem, exiting\n", tag, __LINE__);
            return 1;
        }
        int found = -1;
        for (int i = 0; i < n_obj && found < 0; ++i)
            if (strcmp(names[i], element) == 0) found = i;
        if (found < 0) {
            *exists = 0;
            return 0;
        }
        if (k == walk.elements - 1) break;
        // Links count as non-groups: the listing does not follow them.
        if (types[found] != H5G_GROUP) {
            say("%s, %d, E: zelk_inq_path\n", tag, __LINE__);
            say("    non-group found before the last element in the path\n");
            say("    path: %s\n", walk.path);
            say("    non-group element: %s\n", names[found]);
            return 1;
        }
        if (set_group(&current, element, &walk.records[k]) != 0) {
            say("%s, %d: zelk_inq_path problem, exiting\n", tag, __LINE__);
            return 1;
        }
        ++walk.opened;
        current = walk.records[k];
    }
    *exists = 1;
    return 0;
}

}  // namespace

ZELK_API int zelk_inq_path(zelk_id *id, const char *path, int *exists) {
    Locked lock;
    if (refuse_null(tag, "zelk_inq_path", {{id, "id"}, {path, "path"}, {exists, "exists"}})) return 1;
    if (id->kind == ZELK_KIND_DS) {
        say("%s, %d, E: zelk_inq_path, a dataset cannot be the input id\n", tag, __LINE__);
        return 1;
    }
    // A copy of the path's own length: paths of any length are walked, and the
    // tokeniser keeps its position in the call, not in process-wide state.
    size_t length = strlen(path);
    PathWalk walk = {path, static_cast<char *>(malloc(length + 1)), 0, nullptr, 0};
    if (!walk.copy) {
        say("%s, %d, E: zelk_inq_path, out of memory for a path of %zu characters\n", tag, __LINE__, length);
        return 1;
    }
    memcpy(walk.copy, path, length + 1);
    walk.elements = count_elements(walk.copy);
    if (walk.elements > 1) {
        walk.records = static_cast<zelk_id *>(malloc(sizeof(zelk_id) * static_cast<size_t>(walk.elements - 1)));
        if (!walk.records) {
            say("%s, %d, E: zelk_inq_path, out of memory for %d path elements\n", tag, __LINE__, walk.elements);
            free(walk.copy);
            return 1;
        }
    }
    memcpy(walk.copy, path, length + 1);
    int result = walk_path(walk, *id, exists);
    for (int k = 0; k < walk.opened; ++k) close_handle(&walk.records[k]);
    free(walk.records);
    free(walk.copy);
    return result;
}
