// libzelk: the twenty functions and the group listing cache.
//
// Sections follow the public header: handles and files, dataset transfer,
// attributes, inquiry, group inspection.  Nothing here throws (the library is
// built without exceptions) and nothing but the zelk_ functions is exported.

#include "zelk.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#define ZELK_API extern "C" __attribute__((visibility("default")))

namespace {

// Our own source path as the compiler recorded it: it begins most diagnostics.
const char *const tag = __FILE__;

// ---- Small helpers ------------------------------------------------------------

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
// the application's setting for good.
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

// The location of attribute and inquiry calls: a dataset handle's dataset,
// otherwise the handle's group.
hid_t object_of(const zelk_id *id) { return id->kind == ZELK_KIND_DS ? id->ds_id : id->grp_id; }

bool is_numeric(H5T_class_t type_class) { return type_class == H5T_INTEGER || type_class == H5T_FLOAT; }

}  // namespace

// ==== Handles and files ============================================================

ZELK_API int zelk_close(zelk_id *id) {
    switch (id->kind) {
    case ZELK_KIND_FILE:
        // The file goes first; its root group only once the file was released.
        if (H5Fclose(id->file_id) < 0) return 1;
        return H5Gclose(id->grp_id) < 0 ? 1 : 0;
    case ZELK_KIND_GRP:
        return H5Gclose(id->grp_id) < 0 ? 1 : 0;
    case ZELK_KIND_DS:
        if (H5Dclose(id->ds_id) < 0) return 1;
        if (id->slab_init != 1) return 0;
        if (H5Sclose(id->file_space) < 0 || H5Sclose(id->mem_space) < 0 || H5Tclose(id->native_type) < 0) return 1;
        id->slab_init = 0;
        return 0;
    default:
        printf("%s: Unknown or un-initialized id\n", tag);
        return 1;
    }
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
    out->kind = ZELK_KIND_FILE;
    return 0;
}

}  // namespace

ZELK_API int zelk_openr(const char *path, int option, zelk_id *out) {
    // Evaluating HDF5's flag constants checks the HDF5 version and initialises
    // the library, on every call.
    const unsigned flags[2] = {H5F_ACC_RDONLY, H5F_ACC_RDWR};
    if (static_cast<unsigned>(option) > 1) {
        printf("%s: Inproper open option selected\n", tag);
        return 1;
    }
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
    const unsigned flags[2] = {H5F_ACC_EXCL, H5F_ACC_TRUNC};
    if (static_cast<unsigned>(option) > 1) {
        printf("%s: Improper open option selected\n", tag);
        return 1;
    }
    out->file_id = H5Fcreate(path, flags[option], H5P_DEFAULT, H5P_DEFAULT);
    if (out->file_id < 0) return 1;
    return open_root(out);
}

// ---- Navigation and creation ----

ZELK_API int zelk_set_grp(zelk_id *parent, const char *name, zelk_id *out) {
    if (parent->kind == ZELK_KIND_DS) {
        printf("%s: Cannot set group under a dataset\n", tag);
        return 1;
    }
    out->grp_id = H5Gopen1(parent->grp_id, name);
    if (out->grp_id < 0) return 1;
    out->kind = ZELK_KIND_GRP;
    return 0;
}

ZELK_API int zelk_set_ds(zelk_id *parent, const char *name, zelk_id *out) {
    if (parent->kind == ZELK_KIND_DS) {
        printf("%s: Cannot set to a dataset under a dataset\n", tag);
        return 1;
    }
    out->ds_id = H5Dopen1(parent->grp_id, name);
    if (out->ds_id < 0) return 1;
    out->kind = ZELK_KIND_DS;
    out->slab_init = 0;
    return 0;
}

ZELK_API int zelk_mk_grp(zelk_id *parent, const char *name, zelk_id *out) {
    if (parent->kind == ZELK_KIND_DS) {
        printf("%s: Cannot set group under a dataset\n", tag);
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
    printf("%s: The created dataset cannot currently exceed %d dimensions\n", tag, ZELK_MAX_RANK);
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
    if (parent->kind == ZELK_KIND_DS) {
        printf("%s: Cannot create a dataset under a dataset\n", tag);
        return 1;
    }
    if (rank_too_high_for_creation(rank)) return 1;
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
    printf("%s: A dataset id must be passed in for this routine\n", tag);
    return true;
}

// Rank of a dataset's dataspace within ZELK_MAX_RANK; -1 (after the rank
// message where that is the cause) otherwise.
int dataset_rank(hid_t space) {
    int rank = extent_rank(space);
    if (rank < 0) return -1;
    if (rank > ZELK_MAX_RANK) {
        printf("%s: # dimensions of dataset is > software maximum of %d\n", tag, ZELK_MAX_RANK);
        return -1;
    }
    return rank;
}

// What every transfer learns first: the dataset's dataspace (rank checked),
// its stored datatype with the class, and the native datatype.  Returns the
// rank, or -1 when a step failed.
int open_transfer_types(hid_t ds, Owned &space, Owned &stored, Owned &native, H5T_class_t &type_class) {
    space = H5Dget_space(ds);
    if (!space.ok()) return -1;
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
                puts("Unable to handle the class for dataset");
                return 1;
            }
            status = H5Dread(id->ds_id, native.get(), H5S_ALL, H5S_ALL, H5P_DEFAULT, data);
        } else {
            if (!is_numeric(type_class)) {
                puts("Unable to handle the current class for dataset");
                return 1;
            }
            status = H5Dwrite(id->ds_id, native.get(), H5S_ALL, H5S_ALL, H5P_DEFAULT, data);
        }
        return status < 0 ? 1 : 0;
    }();
    if (!release_in_order(space, stored, native)) result = 1;
    return result;
}

// Releases a record that the caller never sees, in zelk_close's order.
// Nobody could retry a release later, so every step is attempted even when
// an earlier one fails.
int close_local(zelk_id *local) {
    bool released = H5Dclose(local->ds_id) >= 0;
    if (local->slab_init == 1) {
        released = H5Sclose(local->file_space) >= 0 && released;
        released = H5Sclose(local->mem_space) >= 0 && released;
        released = H5Tclose(local->native_type) >= 0 && released;
        local->slab_init = 0;
    }
    return released ? 0 : 1;
}

// Opens `name` into a record of the call's own, reads through `read` and
// releases the record, with the grab messages for each step that fails.
template <typename Read>
int grab(zelk_id *parent, const char *name, Read read) {
    zelk_id local;
    if (zelk_set_ds(parent, name, &local) != 0) {
        printf("%s:%d - failed to open the %s dataset\n", tag, __LINE__, name);
        return 1;
    }
    if (read(&local) != 0) {
        printf("%s:%d - failed to read the %s dataset\n", tag, __LINE__, name);
        close_local(&local);
        return 1;
    }
    if (close_local(&local) != 0) {
        printf("%s:%d - failed to close the %s dataset\n", tag, __LINE__, name);
        return 1;
    }
    return 0;
}

}  // namespace

ZELK_API int zelk_rd_ds(zelk_id *id, void *data) { return whole_transfer(id, data, Direction::read); }

ZELK_API int zelk_wr_ds(zelk_id *id, void *data) { return whole_transfer(id, data, Direction::write); }

ZELK_API int zelk_grab_ds(zelk_id *parent, const char *name, void *data) {
    return grab(parent, name, [data](zelk_id *local) { return zelk_rd_ds(local, data); });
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
        puts("Unable to handle the class for dataset");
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
        hsize_t widened[ZELK_MAX_RANK] = {0};
        widen(id->rank, count, widened);
        if (memcmp(widened, id->slab_count, sizeof(hsize_t) * id->rank) != 0 && slab_rebuild(id, widened) != 0)
            return 1;
    }
    hsize_t offset[ZELK_MAX_RANK] = {0};
    widen(id->rank, start, offset);
    // Unit stride and block: HDF5 takes null for both.
    if (H5Sselect_hyperslab(id->file_space, H5S_SELECT_SET, offset, nullptr, id->slab_count, nullptr) < 0) return 1;
    herr_t status = direction == Direction::read
                        ? H5Dread(id->ds_id, id->native_type, id->mem_space, id->file_space, H5P_DEFAULT, data)
                        : H5Dwrite(id->ds_id, id->native_type, id->mem_space, id->file_space, H5P_DEFAULT, data);
    return status < 0 ? 1 : 0;
}

}  // namespace

ZELK_API int zelk_rd_ds_slice(zelk_id *id, int *start, int *count, void *data) {
    return slab_transfer(id, start, count, data, Direction::read);
}

ZELK_API int zelk_wr_ds_slice(zelk_id *id, int *start, int *count, void *data) {
    return slab_transfer(id, start, count, data, Direction::write);
}

ZELK_API int zelk_grab_ds_slice(zelk_id *parent, const char *name, int *start, int *count, void *data) {
    return grab(parent, name, [=](zelk_id *local) { return zelk_rd_ds_slice(local, start, count, data); });
}

// ==== Attributes ============================================================================

namespace {

// Where the dataset itself is described there is no attribute name to print.
const char *name_or_dataset(const char *attr_name) { return attr_name ? attr_name : "(the dataset itself)"; }

bool attribute_rank_too_high(int rank, const char *attr_name) {
    if (rank <= ZELK_MAX_RANK) return false;
    printf("%s: # dimensions of attribute: %s is > software maximum of %d\n", tag, name_or_dataset(attr_name),
           ZELK_MAX_RANK);
    return true;
}

// Scalar for rank 0, otherwise fixed-size simple (negative ranks go to HDF5 unchanged).
hid_t attribute_space(int rank, const int *dims) { return rank == 0 ? H5Screate(H5S_SCALAR) : fixed_space(rank, dims); }

}  // namespace

ZELK_API int zelk_rd_attr(zelk_id *id, const char *attr_name, void *buf) {
    Owned attr(H5Aclose), space(H5Sclose), stored(H5Tclose), native(H5Tclose);
    int result = [&]() -> int {
        attr = H5Aopen_name(object_of(id), attr_name);
        if (!attr.ok()) return 1;
        space = H5Aget_space(attr.get());
        if (!space.ok()) return 1;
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
            printf("Unable to handle the class for attribute: %s\n", attr_name);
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
    if (rank_too_high_for_creation(rank)) return 1;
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
    if (rank_too_high_for_creation(rank)) return 1;
    // A negative size would reach HDF5 as H5T_VARIABLE, and the caller's bytes
    // would then be taken for string pointers.
    if (rank != 0 && len < 0) {
        printf("%s: A string attribute cannot have a negative length (%d)\n", tag, len);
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
            printf("%s: no attribute entered for group information query\n", tag);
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
                printf("%s: extent %d of %s is %llu, beyond the int range of this interface\n", tag, i,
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
            printf("%s: element size of %s is %zu bytes, beyond the int range of this interface\n", tag,
                   name_or_dataset(attr_name), element_size);
            return 1;
        }
        *size = static_cast<int>(element_size);

        if (is_numeric(stored_class) || stored_class == H5T_STRING) return 0;
        if (stored_class >= H5T_TIME && stored_class <= H5T_ARRAY) {
            printf("%s: Currently, classes beyond STRING, INTEGER, and FLOAT \n", tag);
            printf("may not be fully characterized here\n");
            return 0;
        }
        printf("%s: Unable to handle the class for attribute: %s\n", tag, name_or_dataset(attr_name));
        return 1;
    }();
    if (!release_in_order(space, stored, attr)) result = 1;
    return result;
}

ZELK_API int zelk_attr_exist(zelk_id *id, const char *attr_name) {
    QuietErrors quiet;
    hid_t attr = H5Aopen_name(object_of(id), attr_name);
    if (attr < 0) return 1;
    H5Aclose(attr);
    return 0;
}

// ==== Group inspection ======================================================================

namespace {

// The last listing, owned by the library and handed out by pointer.
char **lo_names = nullptr;
int *ltypes = nullptr;
int ln_obj = 0;

void release_listing() {
    free(ltypes);
    if (lo_names)
        for (int i = 0; i < ln_obj; ++i) free(lo_names[i]);
    free(lo_names);
    lo_names = nullptr;
    ltypes = nullptr;
    ln_obj = 0;
}

// One ordered pass over a group fills the listing: each member's name is
// copied and its type taken from a status lookup that does not follow links.
// A failure stops the pass (positive result, so HDF5 reports nothing) and is
// named in `failure`.
enum class ListingFailure { none, too_many, no_memory, status };

struct ListingPass {
    hid_t group;
    int filled;
    ListingFailure failure;
};

herr_t list_member(hid_t, const char *name, const H5L_info2_t *, void *data) {
    auto *pass = static_cast<ListingPass *>(data);
    if (pass->filled >= ln_obj) {  // more members than the group's count said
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
    lo_names[pass->filled] = copy;
    H5G_stat_t stat;
    if (H5Gget_objinfo(pass->group, copy, 0, &stat) < 0) {
        pass->failure = ListingFailure::status;
        return 1;
    }
    ltypes[pass->filled++] = stat.type;
    return 0;
}

}  // namespace

ZELK_API int zelk_grp_contents(zelk_id *id, int *n_obj, char ***names, int **types) {
    if (id->kind == ZELK_KIND_DS) {
        printf("%s, %d: Error: A dataset cannot be the input id\n", tag, __LINE__);
        return 1;
    }
    release_listing();
    H5G_info_t info;
    if (H5Gget_info(id->grp_id, &info) < 0) return 1;
    if (info.nlinks > static_cast<hsize_t>(INT_MAX)) {
        printf("%s, %d - a group of %llu members is too large to list\n", tag, __LINE__,
               static_cast<unsigned long long>(info.nlinks));
        return 1;
    }
    int count = static_cast<int>(info.nlinks);
    *n_obj = count;
    ln_obj = count;
    // At least one slot each, so that an empty group still gets two arrays.
    size_t slots = count > 0 ? static_cast<size_t>(count) : 1;
    lo_names = static_cast<char **>(calloc(slots, sizeof *lo_names));
    ltypes = static_cast<int *>(calloc(slots, sizeof *ltypes));
    if (!lo_names || !ltypes) {
        printf("%s, %d - out of memory for a listing of %d members\n", tag, __LINE__, count);
        return 1;
    }

    // One pass in increasing name order: a by-index lookup of every member
    // would walk the group from its start each time.
    ListingPass pass = {id->grp_id, 0, ListingFailure::none};
    hsize_t position = 0;
    herr_t status = H5Literate2(id->grp_id, H5_INDEX_NAME, H5_ITER_INC, &position, list_member, &pass);
    if (pass.failure == ListingFailure::no_memory) {
        printf("%s, %d - H5Gget_objname_by_idx failed\n", tag, __LINE__);
        return 1;
    }
    if (pass.failure == ListingFailure::status) {
        printf("%s, %d - H5Gget_objinfo failed\n", tag, __LINE__);
        return 1;
    }
    if (status < 0 || pass.failure == ListingFailure::too_many || pass.filled != count) {
        printf("%s, %d - H5Gget_objname_by_idx 1 failed\n", tag, __LINE__);
        return 1;
    }
    *names = lo_names;
    *types = ltypes;
    return 0;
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
            printf("%s, %d, E: zelk_inq_path, tokens exhausted unexpectedly\n", tag, __LINE__);
            return 1;
        }
        int n_obj = 0;
        char **names = nullptr;
        int *types = nullptr;
        if (zelk_grp_contents(&current, &n_obj, &names, &types) != 0) {
            printf("%s, %d: zelk_inq_path problem, exiting\n", tag, __LINE__);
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
            printf("%s, %d, E: zelk_inq_path\n", tag, __LINE__);
            puts("    non-group found before the last element in the path");
            printf("    path: %s\n", walk.path);
            printf("    non-group element: %s\n", names[found]);
            return 1;
        }
        if (zelk_set_grp(&current, element, &walk.records[k]) != 0) {
            printf("%s, %d: zelk_inq_path problem, exiting\n", tag, __LINE__);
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
    if (id->kind == ZELK_KIND_DS) {
        printf("%s, %d, E: zelk_inq_path, a dataset cannot be the input id\n", tag, __LINE__);
        return 1;
    }
    // A copy of the path's own length: paths of any length are walked, and the
    // tokeniser keeps its position in the call, not in process-wide state.
    size_t length = strlen(path);
    PathWalk walk = {path, static_cast<char *>(malloc(length + 1)), 0, nullptr, 0};
    if (!walk.copy) {
        printf("%s, %d, E: zelk_inq_path, out of memory for a path of %zu characters\n", tag, __LINE__, length);
        return 1;
    }
    memcpy(walk.copy, path, length + 1);
    walk.elements = count_elements(walk.copy);
    if (walk.elements > 1) {
        walk.records = static_cast<zelk_id *>(malloc(sizeof(zelk_id) * static_cast<size_t>(walk.elements - 1)));
        if (!walk.records) {
            printf("%s, %d, E: zelk_inq_path, out of memory for %d path elements\n", tag, __LINE__, walk.elements);
            free(walk.copy);
            return 1;
        }
    }
    memcpy(walk.copy, path, length + 1);
    int result = walk_path(walk, *id, exists);
    for (int k = 0; k < walk.opened; ++k) zelk_close(&walk.records[k]);
    free(walk.records);
    free(walk.copy);
    return result;
}
