// libzelkx: the companion library.  It works on libzelk's records, opens
// datasets through zelk_set_ds (so that their chunk cache fits) and shares
// the identifier guard, the error-printing switch and the lock with it.
// Nothing here throws, and only the zelkx_ functions are exported.
#include "zelkx.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include <H5DSpublic.h>

#include "chunks.h"
#include "remote.h"
#include "zelk_private.h"

#define ZELKX_API extern "C" __attribute__((visibility("default")))

namespace {

using zelk_private::Locked;
using zelk_private::object_of;
using zelk_private::Owned;
using zelk_private::QuietErrors;
using zelk_private::refuse_null;
using zelk_private::required_if;
using zelk_private::say;
using zelk_private::release_in_order;

const char *const tag = __FILE__;

// The companion's lock across fork (see zelk_private.h).
__attribute__((constructor)) void register_fork_handlers() { zelk_private::register_fork_handlers(); }

// ---- Small helpers ------------------------------------------------------------

bool refuse_dataset_parent(const zelk_id *parent, const char *function) {
    if (parent->kind != ZELK_KIND_DS) return false;
    say("%s: %s: a file or group handle is needed, not a dataset\n", tag, function);
    return true;
}

bool refuse_non_dataset(const zelk_id *id, const char *function) {
    if (id->kind == ZELK_KIND_DS) return false;
    say("%s: %s: a dataset handle is needed\n", tag, function);
    return true;
}

bool refuse_rank(int rank, const char *function) {
    if (rank >= 1 && rank <= ZELK_MAX_RANK) return false;
    say("%s: %s: the rank must be 1 to %d, not %d\n", tag, function, ZELK_MAX_RANK, rank);
    return true;
}

// 64-bit extents at the interface; negative ones are refused, except
// ZELKX_UNLIMITED where a maximum extent is meant.
bool to_hsize(int rank, const int64_t *in, hsize_t *out, bool unlimited_allowed, const char *function, const char *what) {
    for (int i = 0; i < rank; ++i) {
        if (unlimited_allowed && in[i] == ZELKX_UNLIMITED) {
            out[i] = H5S_UNLIMITED;
        } else if (in[i] < 0) {
            say("%s: %s: %s %d is negative (%lld)\n", tag, function, what, i, static_cast<long long>(in[i]));
            return false;
        } else {
            out[i] = static_cast<hsize_t>(in[i]);
        }
    }
    return true;
}

// The automatic chunk grows with the dataset, as h5py's does: a 64th of the
// dataset's bytes, at least 8 KiB and at most 1 MiB (reached at 64 MiB, so
// that 8192 x 8192 float32 still gets 32 x 8192).  An unlimited dimension
// counts as at least 1024 long, so a dataset that is to grow from nothing
// starts with small chunks instead of 1 MiB ones.  Whole rows of the fastest
// dimensions first: a writer that goes row by row then fills one band of
// chunks at a time.
constexpr double min_automatic_chunk = 8 << 10, max_automatic_chunk = 1 << 20;

void automatic_chunk(int rank, const hsize_t *dims, const hsize_t *maxdims, size_t element, hsize_t *chunk) {
    hsize_t extent[ZELK_MAX_RANK];
    double bytes = static_cast<double>(element);  // element: nonzero, checked by the caller
    for (int i = 0; i < rank; ++i) {
        extent[i] = dims[i] ? dims[i] : maxdims[i];  // an empty dimension as long as it may grow
        if (maxdims[i] == H5S_UNLIMITED && (dims[i] < 1024)) extent[i] = 1024;
        if (extent[i] == 0) extent[i] = 1;
        bytes *= static_cast<double>(extent[i]);
    }
    double target = bytes / 64;
    if (target < min_automatic_chunk) target = min_automatic_chunk;
    if (target > max_automatic_chunk) target = max_automatic_chunk;
    hsize_t room = static_cast<hsize_t>(target) / element;
    if (room == 0) room = 1;
    for (int i = rank - 1; i >= 0; --i) {
        chunk[i] = extent[i] < room ? extent[i] : room;
        room /= chunk[i];
        if (room == 0) room = 1;
    }
}

// The dataset-creation properties of `layout` for a dataset of `type`.
hid_t creation_properties(int rank, const hsize_t *dims, const hsize_t *maxdims, hid_t type,
                          const zelkx_layout *layout, const char *function) {
    Owned dcpl(H5Pclose);
    dcpl = H5Pcreate(H5P_DATASET_CREATE);
    if (!dcpl.ok()) return H5I_INVALID_HID;
    hsize_t chunk[ZELK_MAX_RANK];
    if (layout && layout->chunk) {
        for (int i = 0; i < rank; ++i) {
            if (layout->chunk[i] <= 0) {
                say("%s: %s: chunk extent %d must be positive, not %lld\n", tag, function, i,
                       static_cast<long long>(layout->chunk[i]));
                return H5I_INVALID_HID;
            }
            chunk[i] = static_cast<hsize_t>(layout->chunk[i]);
        }
    } else {
        size_t element = H5Tget_size(type);
        if (element == 0) return H5I_INVALID_HID;
        automatic_chunk(rank, dims, maxdims, element, chunk);
    }
    if (H5Pset_chunk(dcpl.get(), rank, chunk) < 0) return H5I_INVALID_HID;
    if (layout && layout->shuffle && H5Pset_shuffle(dcpl.get()) < 0) return H5I_INVALID_HID;
    if (layout && layout->deflate) {
        if (layout->deflate < 0 || layout->deflate > 9) {
            say("%s: %s: the deflate level must be 1 to 9, not %d\n", tag, function, layout->deflate);
            return H5I_INVALID_HID;
        }
        if (H5Pset_deflate(dcpl.get(), static_cast<unsigned>(layout->deflate)) < 0) return H5I_INVALID_HID;
    }
    if (layout && layout->filter) {
        if (H5Zfilter_avail(static_cast<H5Z_filter_t>(layout->filter)) <= 0) {
            say("%s: %s: filter %u is not available\n", tag, function, layout->filter);
            return H5I_INVALID_HID;
        }
        // Optional, as H5Pset_deflate and H5Pset_szip set theirs: a chunk the
        // filter cannot shrink (blosc and lzf refuse noise) is stored as it
        // is, with its mask saying so, where a mandatory filter loses it.
        if (H5Pset_filter(dcpl.get(), static_cast<H5Z_filter_t>(layout->filter), H5Z_FLAG_OPTIONAL, layout->n_values,
                          layout->values) < 0)
            return H5I_INVALID_HID;
    }
    return dcpl.take();
}

// Creates the dataset and opens it again through zelk_set_ds, which sizes
// its chunk cache; `out` is filled only by that open.
int create_dataset(zelk_id *parent, const char *name, hid_t type, int rank, const int64_t *dims, const int64_t *maxdims,
                   const zelkx_layout *layout, zelk_id *out, const char *function, Owned *own_type = nullptr) {
    if (refuse_dataset_parent(parent, function) || refuse_rank(rank, function)) return 1;
    hsize_t extent[ZELK_MAX_RANK], maximum[ZELK_MAX_RANK];
    if (!to_hsize(rank, dims, extent, false, function, "extent")) return 1;
    if (!to_hsize(rank, maxdims ? maxdims : dims, maximum, maxdims != nullptr, function, "maximum extent")) return 1;
    Owned space(H5Sclose), dcpl(H5Pclose), ds(H5Dclose);
    space = H5Screate_simple(rank, extent, maximum);
    if (!space.ok()) return 1;
    dcpl = creation_properties(rank, extent, maximum, type, layout, function);
    if (!dcpl.ok()) return 1;
    ds = H5Dcreate2(parent->grp_id, name, type, space.get(), H5P_DEFAULT, dcpl.get(), H5P_DEFAULT);
    if (!ds.ok()) return 1;
    // Everything of the call's own is released before the handle is made.
    bool released = release_in_order(ds, dcpl, space);
    if (own_type && !own_type->release()) released = false;
    if (!released) return 1;
    return zelk_set_ds(parent, name, out);
}

// Rank and extents of a dataspace, within ZELK_MAX_RANK.
int extents_of(hid_t space, hsize_t *dims, hsize_t *maxdims, const char *function) {
    int rank = H5Sget_simple_extent_dims(space, nullptr, nullptr);
    if (rank < 0) return -1;
    if (rank > ZELK_MAX_RANK) {
        say("%s: %s: the rank %d is above %d\n", tag, function, rank, ZELK_MAX_RANK);
        return -1;
    }
    if (rank > 0 && H5Sget_simple_extent_dims(space, dims, maxdims) < 0) return -1;
    return rank;
}

// Makes `out` the file handle of `file`, just opened or created through the
// access list `fapl`, with its root group; releases the file again when
// that fails.  `out` is filled only on success.
int file_record(hid_t file, Owned &fapl, zelk_id *out) {
    if (file < 0) return 1;
    hid_t root = H5Gopen2(file, "/", H5P_DEFAULT);
    if (root < 0 || !fapl.release()) {
        if (root >= 0) H5Gclose(root);
        H5Fclose(file);
        return 1;
    }
    out->file_id = file;
    out->grp_id = root;
    out->kind = ZELK_KIND_FILE;
    return 0;
}

// Under SWMR writing, what a write added reaches readers once the dataset
// is flushed; other files are left to HDF5's own schedule.
bool publish_for_readers(hid_t ds) {
    hid_t file = H5Iget_file_id(ds);
    if (file < 0) return false;
    unsigned intent = 0;
    herr_t got = H5Fget_intent(file, &intent);
    if (H5Fclose(file) < 0 || got < 0) return false;
    return !(intent & H5F_ACC_SWMR_WRITE) || H5Dflush(ds) >= 0;
}

// The slab state of the core functions holds the file dataspace of the
// extent it was made for: after the extent changed (an append, a refresh),
// it is replaced by the dataset's current one.
bool refresh_slab_space(zelk_id *ds) {
    if (ds->slab_init != 1) return true;
    hid_t refreshed = H5Dget_space(ds->ds_id);
    if (refreshed < 0 || H5Sclose(ds->file_space) < 0) {
        if (refreshed >= 0) H5Sclose(refreshed);
        return false;
    }
    ds->file_space = refreshed;
    return true;
}

#ifdef ZELKX_PARALLEL
// Datasets whose slabs move collectively, by identifier.
hid_t *collective = nullptr;
size_t collective_count = 0;

bool is_collective(hid_t ds) {
    for (size_t i = 0; i < collective_count; ++i)
        if (collective[i] == ds) return true;
    return false;
}
#endif

// The transfer properties of a dataset's slabs: HDF5's default, or a list
// for collective MPI-IO.
hid_t transfer_properties(hid_t ds) {
#ifdef ZELKX_PARALLEL
    if (is_collective(ds)) {
        Owned dxpl(H5Pclose);
        dxpl = H5Pcreate(H5P_DATASET_XFER);
        if (!dxpl.ok() || H5Pset_dxpl_mpio(dxpl.get(), H5FD_MPIO_COLLECTIVE) < 0) return H5I_INVALID_HID;
        return dxpl.take();
    }
#else
    (void)ds;
#endif
    return H5P_DEFAULT;
}

// One slab of `ds` in `memory_type` (the native datatype when that is
// negative), moved by H5Dread or H5Dwrite.
int move_slab(zelk_id *ds, const int64_t *start, const int64_t *count, void *data, hid_t memory_type, bool write,
              const char *function) {
    Owned file_space(H5Sclose), mem_space(H5Sclose), stored(H5Tclose), native(H5Tclose);
    file_space = H5Dget_space(ds->ds_id);
    if (!file_space.ok()) return 1;
    hsize_t dims[ZELK_MAX_RANK], offset[ZELK_MAX_RANK], extent[ZELK_MAX_RANK];
    int rank = extents_of(file_space.get(), dims, nullptr, function);
    if (rank < 0) return 1;
    if (start || count) {
        if (!start || !count) {
            say("%s: %s: give both start and count, or neither\n", tag, function);
            return 1;
        }
        if (!to_hsize(rank, start, offset, false, function, "start") ||
            !to_hsize(rank, count, extent, false, function, "count"))
            return 1;
        if (rank > 0 && H5Sselect_hyperslab(file_space.get(), H5S_SELECT_SET, offset, nullptr, extent, nullptr) < 0)
            return 1;
        mem_space = H5Screate_simple(rank, extent, nullptr);
    } else {
        mem_space = H5Scopy(file_space.get());
    }
    if (!mem_space.ok()) return 1;
    if (memory_type < 0) {
        stored = H5Dget_type(ds->ds_id);
        if (!stored.ok()) return 1;
        native = H5Tget_native_type(stored.get(), H5T_DIR_ASCEND);
        if (!native.ok()) return 1;
        memory_type = native.get();
    }
    hid_t dxpl = transfer_properties(ds->ds_id);
    if (dxpl < 0) return 1;
    // The chunk engine first (not for MPI-IO's collective transfers); HDF5's
    // path for whatever it declines.
    const hsize_t *box_start = start || count ? offset : nullptr, *box_count = start || count ? extent : nullptr;
    zelk_chunks::Outcome engine =
        dxpl == H5P_DEFAULT && rank > 0
            ? zelk_chunks::transfer(write, ds->ds_id, memory_type, file_space.get(), box_start, box_count, data)
            : zelk_chunks::Outcome::declined;
    herr_t status = engine == zelk_chunks::Outcome::failed  ? -1
                    : engine == zelk_chunks::Outcome::moved ? 0
                    : write ? H5Dwrite(ds->ds_id, memory_type, mem_space.get(), file_space.get(), dxpl, data)
                            : H5Dread(ds->ds_id, memory_type, mem_space.get(), file_space.get(), dxpl, data);
    bool released = release_in_order(file_space, mem_space, stored, native);
    if (dxpl != H5P_DEFAULT && H5Pclose(dxpl) < 0) released = false;
    if (status >= 0 && write && !publish_for_readers(ds->ds_id)) status = -1;
    return status >= 0 && released ? 0 : 1;
}

// Elements of a slab, or of the whole dataset when count is null.
bool element_count(zelk_id *ds, const int64_t *count, size_t &n, const char *function) {
    Owned space(H5Sclose);
    space = H5Dget_space(ds->ds_id);
    if (!space.ok()) return false;
    hsize_t dims[ZELK_MAX_RANK];
    int rank = extents_of(space.get(), dims, nullptr, function);
    if (rank < 0) return false;
    n = 1;
    for (int i = 0; i < rank; ++i) n *= static_cast<size_t>(count ? count[i] : static_cast<int64_t>(dims[i]));
    return space.release();
}

// The string datatype of a string dataset, for reading and writing it.
hid_t string_type_of(zelk_id *ds, const char *function) {
    Owned stored(H5Tclose);
    stored = H5Dget_type(ds->ds_id);
    if (!stored.ok()) return H5I_INVALID_HID;
    H5T_class_t type_class = H5Tget_class(stored.get());
    if (type_class == H5T_NO_CLASS) return H5I_INVALID_HID;
    if (type_class != H5T_STRING) {
        say("%s: %s: the dataset does not hold strings\n", tag, function);
        return H5I_INVALID_HID;
    }
    return stored.take();
}

// What both string transfers learn first: the string datatype, whether it
// is variable-length, and how many strings the slab holds.
bool prepare_strings(zelk_id *ds, const int64_t *count, const char *function, Owned &type, bool &variable, size_t &n) {
    if (refuse_non_dataset(ds, function)) return false;
    type = string_type_of(ds, function);
    if (!type.ok()) return false;
    htri_t is_variable = H5Tis_variable_str(type.get());
    variable = is_variable > 0;
    return is_variable >= 0 && element_count(ds, count, n, function);
}

char *copy_text(const char *text, size_t length) {
    char *copy = static_cast<char *>(malloc(length + 1));
    if (!copy) return nullptr;
    memcpy(copy, text, length);
    copy[length] = '\0';
    return copy;
}

// Writes the attribute `name` of `object` through `write`, which creates
// and writes an attribute of the name it is given.  An attribute that is
// already there is replaced only once the new one is written: the new value
// goes under a name of its own first, then the old attribute is deleted and
// the new one renamed, so that a value HDF5 refuses (one larger than an
// object header holds, a failing write) leaves the old attribute as it was.
template <typename Write>
int write_replacing(hid_t object, const char *name, const char *function, Write write) {
    htri_t exists = H5Aexists(object, name);
    if (exists < 0) return 1;
    if (!exists) return write(name);
    size_t length = strlen(name) + 40;
    char *temporary = static_cast<char *>(malloc(length));
    if (!temporary) {
        say("%s: %s: out of memory for the name of %s\n", tag, function, name);
        return 1;
    }
    int result = 1;
    for (unsigned n = 0;; ++n) {
        snprintf(temporary, length, ".zelkx-replacing-%u-%s", n, name);
        htri_t taken = H5Aexists(object, temporary);
        if (taken < 0) break;
        if (taken) continue;
        if (write(temporary) != 0) {
            // A created attribute whose value could not be written goes again.
            QuietErrors quiet;
            if (H5Aexists(object, temporary) > 0) H5Adelete(object, temporary);
        } else if (H5Adelete(object, name) < 0) {
            H5Adelete(object, temporary);
        } else {
            result = H5Arename(object, temporary, name) < 0 ? 1 : 0;
        }
        break;
    }
    free(temporary);
    return result;
}

}  // namespace

// ==== Datasets ===================================================================

ZELKX_API int zelkx_mk_ds(zelk_id *parent, const char *name, hid_t type, int rank, const int64_t *dims,
                          const int64_t *maxdims, const zelkx_layout *layout, zelk_id *out) {
    Locked lock;
    if (refuse_null(tag, "zelkx_mk_ds", {{parent, "parent"}, {name, "name"}, {dims, "dims"}, {out, "out"}})) return 1;
    return create_dataset(parent, name, type, rank, dims, maxdims, layout, out, "zelkx_mk_ds");
}

ZELKX_API int zelkx_append(zelk_id *ds, const int64_t *count, const void *data) {
    Locked lock;
    if (refuse_null(tag, "zelkx_append", {{ds, "ds"}, {count, "count"}})) return 1;
    const char *function = "zelkx_append";
    if (refuse_non_dataset(ds, function)) return 1;
    hsize_t dims[ZELK_MAX_RANK], grown[ZELK_MAX_RANK];
    int64_t start[ZELK_MAX_RANK];
    int rank;
    {
        Owned space(H5Sclose);
        space = H5Dget_space(ds->ds_id);
        if (!space.ok()) return 1;
        rank = extents_of(space.get(), dims, nullptr, function);
        if (rank < 1) {
            if (rank == 0) say("%s: %s: a scalar dataset cannot grow\n", tag, function);
            return 1;
        }
        if (count[0] < 0) {
            say("%s: %s: count 0 is negative (%lld)\n", tag, function, static_cast<long long>(count[0]));
            return 1;
        }
        for (int i = 1; i < rank; ++i)
            if (count[i] != static_cast<int64_t>(dims[i])) {
                say("%s: %s: count %d is %lld, the extent is %llu: appended slabs span every other dimension\n",
                       tag, function, i, static_cast<long long>(count[i]), static_cast<unsigned long long>(dims[i]));
                return 1;
            }
        for (int i = 0; i < rank; ++i) {
            grown[i] = dims[i] + (i == 0 ? static_cast<hsize_t>(count[0]) : 0);
            start[i] = i == 0 ? static_cast<int64_t>(dims[0]) : 0;
        }
        if (!space.release()) return 1;
    }
    if (H5Dset_extent(ds->ds_id, grown) < 0) return 1;
    if (!refresh_slab_space(ds)) return 1;
    // The chunk engine holding this stream's rows takes them as they are.
    int held = zelk_chunks::call_result(
        zelk_chunks::append(ds->ds_id, rank, grown, dims[0], static_cast<hsize_t>(count[0]), data));
    if (held >= 0) return held;
    return move_slab(ds, start, count, const_cast<void *>(data), H5I_INVALID_HID, true, function);
}

ZELKX_API int zelkx_rd_slab(zelk_id *ds, const int64_t *start, const int64_t *count, void *data) {
    Locked lock;
    if (refuse_null(tag, "zelkx_rd_slab", {{ds, "ds"}})) return 1;
    if (refuse_non_dataset(ds, "zelkx_rd_slab")) return 1;
    if (!start || !count) {
        say("%s: zelkx_rd_slab: start and count are needed\n", tag);
        return 1;
    }
    return move_slab(ds, start, count, data, H5I_INVALID_HID, false, "zelkx_rd_slab");
}

ZELKX_API int zelkx_wr_slab(zelk_id *ds, const int64_t *start, const int64_t *count, const void *data) {
    Locked lock;
    if (refuse_null(tag, "zelkx_wr_slab", {{ds, "ds"}})) return 1;
    if (refuse_non_dataset(ds, "zelkx_wr_slab")) return 1;
    if (!start || !count) {
        say("%s: zelkx_wr_slab: start and count are needed\n", tag);
        return 1;
    }
    return move_slab(ds, start, count, const_cast<void *>(data), H5I_INVALID_HID, true, "zelkx_wr_slab");
}

ZELKX_API int zelkx_info(zelk_id *id, const char *attr_name, int *type_class, hid_t *native_type, int *rank,
                         int64_t *dims, int64_t *maxdims) {
    Locked lock;
    if (refuse_null(tag, "zelkx_info", {{id, "id"}, {type_class, "type_class"}, {native_type, "native_type"},
                                        {rank, "rank"}, {dims, "dims"}}))
        return 1;
    const char *function = "zelkx_info";
    Owned attr(H5Aclose), space(H5Sclose), stored(H5Tclose);
    if (attr_name) {
        attr = H5Aopen(object_of(id), attr_name, H5P_DEFAULT);
        if (!attr.ok()) return 1;
        space = H5Aget_space(attr.get());
        stored = H5Aget_type(attr.get());
    } else if (id->kind == ZELK_KIND_DS) {
        space = H5Dget_space(id->ds_id);
        stored = H5Dget_type(id->ds_id);
    } else {
        say("%s: %s: a dataset handle or an attribute name is needed\n", tag, function);
        return 1;
    }
    int result = [&]() -> int {
        if (!space.ok() || !stored.ok()) return 1;
        H5S_class_t space_class = H5Sget_simple_extent_type(space.get());
        if (space_class == H5S_NO_CLASS) return 1;
        hsize_t extent[ZELK_MAX_RANK], maximum[ZELK_MAX_RANK];
        int r = 0;
        if (space_class != H5S_NULL && (r = extents_of(space.get(), extent, maximum, function)) < 0) return 1;
        if (space_class == H5S_NULL) r = ZELKX_NULL_SPACE;
        hid_t native = H5Tget_native_type(stored.get(), H5T_DIR_ASCEND);
        if (native < 0) return 1;
        *native_type = native;
        *type_class = H5Tget_class(stored.get());
        if (*type_class == H5T_NO_CLASS) return 1;
        *rank = r;
        for (int i = 0; i < r; ++i) {
            dims[i] = static_cast<int64_t>(extent[i]);
            if (maxdims) maxdims[i] = maximum[i] == H5S_UNLIMITED ? ZELKX_UNLIMITED : static_cast<int64_t>(maximum[i]);
        }
        return 0;
    }();
    if (!release_in_order(space, stored, attr)) result = 1;
    return result;
}

// ---- String datasets ----

ZELKX_API int zelkx_mk_ds_str(zelk_id *parent, const char *name, int rank, const int64_t *dims, const int64_t *maxdims,
                              size_t length, int utf8, const zelkx_layout *layout, zelk_id *out) {
    Locked lock;
    if (refuse_null(tag, "zelkx_mk_ds_str", {{parent, "parent"}, {name, "name"}, {dims, "dims"}, {out, "out"}}))
        return 1;
    Owned type(H5Tclose);
    type = H5Tcopy(H5T_C_S1);
    if (!type.ok()) return 1;
    if (H5Tset_size(type.get(), length ? length : H5T_VARIABLE) < 0) return 1;
    if (length && H5Tset_strpad(type.get(), H5T_STR_NULLPAD) < 0) return 1;
    if (utf8 && H5Tset_cset(type.get(), H5T_CSET_UTF8) < 0) return 1;
    return create_dataset(parent, name, type.get(), rank, dims, maxdims, layout, out, "zelkx_mk_ds_str", &type);
}

ZELKX_API int zelkx_wr_str(zelk_id *ds, const int64_t *start, const int64_t *count, const char *const *strings) {
    Locked lock;
    if (refuse_null(tag, "zelkx_wr_str", {{ds, "ds"}, {strings, "strings"}})) return 1;
    const char *function = "zelkx_wr_str";
    Owned type(H5Tclose);
    bool variable = false;
    size_t n = 0;
    if (!prepare_strings(ds, count, function, type, variable, n)) return 1;
    if (variable) {
        int result = move_slab(ds, start, count, const_cast<char **>(strings), type.get(), true, function);
        return type.release() ? result : 1;
    }
    // Fixed length: each string cut or padded with zeros to the length.
    size_t length = H5Tget_size(type.get());
    if (length == 0) return 1;
    char *bytes = static_cast<char *>(calloc(n ? n : 1, length ? length : 1));
    if (!bytes) {
        say("%s: %s: out of memory for %zu strings\n", tag, function, n);
        return 1;
    }
    for (size_t i = 0; i < n; ++i) strncpy(bytes + i * length, strings[i] ? strings[i] : "", length);
    int result = move_slab(ds, start, count, bytes, type.get(), true, function);
    free(bytes);
    return type.release() ? result : 1;
}

ZELKX_API int zelkx_rd_str(zelk_id *ds, const int64_t *start, const int64_t *count, char **strings) {
    Locked lock;
    if (refuse_null(tag, "zelkx_rd_str", {{ds, "ds"}, {strings, "strings"}})) return 1;
    const char *function = "zelkx_rd_str";
    Owned type(H5Tclose);
    bool variable = false;
    size_t n = 0;
    if (!prepare_strings(ds, count, function, type, variable, n)) return 1;
    size_t length = variable ? sizeof(char *) : H5Tget_size(type.get());
    if (length == 0) return 1;
    // Fixed strings padded with spaces (Fortran's way) are read without the
    // padding, as h5py reads them; null padding ends at the first zero byte.
    H5T_str_t padding = variable ? H5T_STR_NULLTERM : H5Tget_strpad(type.get());
    if (padding == H5T_STR_ERROR) return 1;
    char *bytes = static_cast<char *>(calloc(n ? n : 1, length ? length : 1));
    if (!bytes) {
        say("%s: %s: out of memory for %zu strings\n", tag, function, n);
        return 1;
    }
    int result = move_slab(ds, start, count, bytes, type.get(), false, function);
    // Copies the caller owns, freed with the C library; what HDF5 allocated
    // for variable-length strings goes back to HDF5.
    for (size_t i = 0; i < n; ++i) {
        char *text = variable ? reinterpret_cast<char **>(bytes)[i] : bytes + i * length;
        if (result == 0) {
            size_t used = text ? (variable ? strlen(text) : strnlen(text, length)) : 0;
            if (padding == H5T_STR_SPACEPAD)
                while (used > 0 && text[used - 1] == ' ') --used;
            strings[i] = copy_text(text ? text : "", used);
            if (!strings[i]) {
                zelkx_free_strings(static_cast<int>(i), strings, 0);
                say("%s: %s: out of memory for %zu strings\n", tag, function, n);
                result = 1;
            }
        }
        if (variable && text) H5free_memory(text);
    }
    free(bytes);
    if (!type.release() && result == 0) {
        zelkx_free_strings(static_cast<int>(n), strings, 0);
        result = 1;
    }
    return result;
}

// ==== HDF5's reasons =====================================================================

namespace {

// The calling thread's watch: the application's handler it stands in front
// of, and the innermost error of the first HDF5 call that failed since the
// text was last taken.
struct ErrorWatch {
    bool on = false;
    H5E_auto2_t next = nullptr;
    void *next_data = nullptr;
    char text[512] = "";
    // Inside zelkx_quiet_begin/end: how deep, and what to put back.
    int quiet_depth = 0;
    bool was_on = false;
    bool messages_were_kept = false;
};
thread_local ErrorWatch error_watch;

std::atomic<bool> print_inside_quiet_calls{false};

herr_t keep_innermost(unsigned n, const H5E_error2_t *error, void *data) {
    if (n != 0) return 0;
    char major[128] = "", minor[128] = "";
    H5Eget_msg(error->maj_num, nullptr, major, sizeof major);
    H5Eget_msg(error->min_num, nullptr, minor, sizeof minor);
    auto *watch = static_cast<ErrorWatch *>(data);
    snprintf(watch->text, sizeof watch->text, "%s; major: %s; minor: %s", error->desc ? error->desc : "", major, minor);
    return 0;
}

herr_t watch_then_print(hid_t stack, void *data) {
    auto *watch = static_cast<ErrorWatch *>(data);
    if (!watch->text[0]) H5Ewalk2(stack, H5E_WALK_UPWARD, keep_innermost, watch);
    if (watch->quiet_depth > 0 && !print_inside_quiet_calls.load(std::memory_order_relaxed)) return 0;
    return watch->next ? watch->next(stack, watch->next_data) : 0;
}

}  // namespace

namespace {

// `ours_for_sure`: nothing else can have set a handler since ours (the end
// of a quiet scope), so it goes even when the current one cannot be read.
int watch_errors(ErrorWatch &watch, bool on, bool ours_for_sure = false) {
    if (on && !watch.on) {
        if (H5Eget_auto2(H5E_DEFAULT, &watch.next, &watch.next_data) < 0) return 1;
        if (H5Eset_auto2(H5E_DEFAULT, watch_then_print, &watch) < 0) return 1;
        watch.on = true;
        watch.text[0] = '\0';
    } else if (!on && watch.on) {
        // A handler the application set meanwhile stays: only ours goes.
        H5E_auto2_t current = nullptr;
        void *current_data = nullptr;
        bool read = H5Eget_auto2(H5E_DEFAULT, &current, &current_data) >= 0;
        if (!read && !ours_for_sure) return 1;
        bool ours = ours_for_sure || (current == watch_then_print && current_data == &watch);
        if (ours && H5Eset_auto2(H5E_DEFAULT, watch.next, watch.next_data) < 0) return 1;
        watch.on = false;
        if (!read) return 1;
    }
    return 0;
}

}  // namespace

ZELKX_API int zelkx_watch_errors(int on) {
    Locked lock;
    return watch_errors(error_watch, on != 0);
}

ZELKX_API int zelkx_quiet_begin(void) {
    Locked lock;
    ErrorWatch &watch = error_watch;
    if (watch.quiet_depth++ > 0) return 0;
    watch.messages_were_kept = zelk_chunks::keep_messages(true);
    watch.was_on = watch.on;
    watch.text[0] = '\0';  // a reason from before is not this call's
    return watch_errors(watch, true);
}

ZELKX_API int zelkx_quiet_end(void) {
    Locked lock;
    ErrorWatch &watch = error_watch;
    if (watch.quiet_depth == 0 || --watch.quiet_depth > 0) return 0;
    zelk_chunks::keep_messages(watch.messages_were_kept);
    if (!watch.messages_were_kept) zelk_chunks::take_messages(nullptr, 0);
    watch.text[0] = '\0';
    return watch.was_on ? 0 : watch_errors(watch, false, true);
}

ZELKX_API size_t zelkx_messages(char *text, size_t size) {
    Locked lock;
    char kept[4096];
    zelk_chunks::take_messages(kept, sizeof kept);
    // Lines joined by "; ", the last one's end dropped.
    std::string_view rest(kept);
    char joined[sizeof kept * 2] = "";
    size_t length = 0;
    while (!rest.empty()) {
        size_t end = rest.find('\n');
        std::string_view line = rest.substr(0, end);
        length += snprintf(joined + length, sizeof joined - length, "%s%.*s", length ? "; " : "",
                           static_cast<int>(line.size()), line.data());
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    }
    if (text && size > 0) snprintf(text, size, "%s", joined);
    return length;
}

ZELKX_API void zelkx_print_errors(int on) { print_inside_quiet_calls.store(on != 0, std::memory_order_relaxed); }

ZELKX_API size_t zelkx_error_text(char *text, size_t size) {
    Locked lock;
    ErrorWatch &watch = error_watch;
    size_t length = strlen(watch.text);
    if (text && size > 0) snprintf(text, size, "%s", watch.text);
    watch.text[0] = '\0';
    return length;
}

// ==== Typed transfers ===================================================================

namespace {

const char *class_name(hid_t type) {
    switch (H5Tget_class(type)) {
    case H5T_INTEGER: return "integer";
    case H5T_FLOAT: return "floating-point";
    case H5T_STRING: return "string";
    case H5T_COMPOUND: return "compound";
    case H5T_ENUM: return "enum";
    case H5T_ARRAY: return "array";
    case H5T_VLEN: return "variable-length";
    case H5T_BITFIELD: return "bitfield";
    case H5T_OPAQUE: return "opaque";
    case H5T_REFERENCE: return "reference";
    case H5T_TIME: return "time";
    default: return "unknown";
    }
}

bool refuse_non_type(hid_t type, const char *function) {
    H5I_type_t kind;
    {
        QuietErrors quiet;
        kind = H5Iget_type(type);
    }
    if (kind == H5I_DATATYPE) return false;
    say("%s: %s: the memory type is not a datatype\n", tag, function);
    return true;
}

// The name of `object` for a message: the attribute's name, or the
// dataset's path.
struct ObjectName {
    char text[512] = "";
    const char *kind;
    ObjectName(hid_t object, bool is_attribute, const char *name) : kind(is_attribute ? "attribute" : "dataset") {
        if (is_attribute)
            snprintf(text, sizeof text, "%s", name);
        else if (H5Iget_name(object, text, sizeof text) <= 0)
            strcpy(text, "(unnamed)");
    }
};

// A member name of a compound, as HDF5 allocated it; release() reports
// whether HDF5 took it back.
struct MemberName {
    char *text;
    MemberName(hid_t type, unsigned i) : text(H5Tget_member_name(type, i)) {}
    ~MemberName() { release(); }
    bool release() {
        char *held = text;
        text = nullptr;
        return !held || H5free_memory(held) >= 0;
    }
    MemberName(const MemberName &) = delete;
    MemberName &operator=(const MemberName &) = delete;
};

// The index of the member `name` of a compound: -1 when it has none, -2
// when HDF5 failed (H5Tget_member_index gives -1 for both).
int member_index(hid_t compound, const char *name) {
    int members = H5Tget_nmembers(compound);
    if (members < 0) return -2;
    for (int i = 0; i < members; ++i) {
        MemberName candidate(compound, unsigned(i));
        if (!candidate.text) return -2;
        bool same = strcmp(candidate.text, name) == 0;
        if (!candidate.release()) return -2;
        if (same) return i;
    }
    return -1;
}

// The compound inside a type, into `compound`: itself, or the base of an
// array of compounds.  1 when there is one, 0 when there is none, -1 when
// HDF5 failed to tell.
int compound_within(hid_t type, Owned &compound) {
    H5T_class_t type_class = H5Tget_class(type);
    if (type_class == H5T_NO_CLASS) return -1;
    if (type_class == H5T_COMPOUND) {
        compound = H5Tcopy(type);
        return compound.ok() ? 1 : -1;
    }
    if (type_class != H5T_ARRAY) return 0;
    compound = H5Tget_super(type);
    if (!compound.ok()) return -1;
    H5T_class_t base_class = H5Tget_class(compound.get());
    if (base_class == H5T_COMPOUND) return 1;
    return compound.release() && base_class != H5T_NO_CLASS ? 0 : -1;
}

// Walks the members of the memory compound `memory` against the stored
// compound `stored`, nested compounds by their path ("pos/x"): the first
// member the stored compound lacks (which HDF5 would leave untouched on a
// read and not write at all), or the first common member that HDF5 cannot
// convert in the transfer's direction, with both its types' classes.  1
// when something was found, 0 when nothing was, -1 when HDF5 failed.
struct MemberProblem {
    char path[512] = "";
    bool missing = false;
    const char *stored_class = "", *memory_class = "";
};

int member_problem(hid_t stored, hid_t memory, bool write, const char *prefix, MemberProblem &problem) {
    int members = H5Tget_nmembers(memory);
    if (members < 0) return -1;
    for (int i = 0; i < members; ++i) {
        MemberName name(memory, unsigned(i));
        if (!name.text) return -1;
        char path[512];
        snprintf(path, sizeof path, "%s%s", prefix, name.text);
        int index = member_index(stored, name.text);
        if (index == -2 || !name.release()) return -1;
        if (index < 0) {
            snprintf(problem.path, sizeof problem.path, "%s", path);
            problem.missing = true;
            return 1;
        }
        Owned memory_member(H5Tclose), stored_member(H5Tclose), memory_inner(H5Tclose), stored_inner(H5Tclose);
        memory_member = H5Tget_member_type(memory, unsigned(i));
        stored_member = H5Tget_member_type(stored, unsigned(index));
        if (!memory_member.ok() || !stored_member.ok()) return -1;
        int memory_nested = compound_within(memory_member.get(), memory_inner);
        int stored_nested = compound_within(stored_member.get(), stored_inner);
        if (memory_nested < 0 || stored_nested < 0) return -1;
        if (memory_nested && stored_nested) {
            char nested[sizeof path + 1];
            snprintf(nested, sizeof nested, "%s/", path);
            int found = member_problem(stored_inner.get(), memory_inner.get(), write, nested, problem);
            if (!release_in_order(memory_member, stored_member, memory_inner, stored_inner)) return -1;
            if (found != 0) return found;
            continue;
        }
        H5T_cdata_t *cdata = nullptr;
        H5T_conv_t found;
        {
            QuietErrors quiet;
            found = write ? H5Tfind(memory_member.get(), stored_member.get(), &cdata)
                          : H5Tfind(stored_member.get(), memory_member.get(), &cdata);
        }
        if (!found) {
            snprintf(problem.path, sizeof problem.path, "%s", path);
            problem.stored_class = class_name(stored_member.get());
            problem.memory_class = class_name(memory_member.get());
            return release_in_order(memory_member, stored_member) ? 1 : -1;
        }
        if (!release_in_order(memory_member, stored_member)) return -1;
    }
    return 0;
}

// Whether HDF5 converts between `stored`, the stored type of `object` (a
// dataset, or the attribute `name`), and the caller's memory type, in the
// direction of the transfer, member by member for compounds; when it does
// not, one line names the object, and the member where one is the cause.
bool convertible(hid_t object, bool is_attribute, const char *name, hid_t stored, hid_t memory, bool write,
                 const char *function) {
    Owned stored_compound(H5Tclose), memory_compound(H5Tclose);
    MemberProblem problem;
    int stored_has = compound_within(stored, stored_compound);
    int memory_has = compound_within(memory, memory_compound);
    if (stored_has < 0 || memory_has < 0) return false;
    int members = stored_has && memory_has
                      ? member_problem(stored_compound.get(), memory_compound.get(), write, "", problem)
                      : 0;
    if (members < 0) return false;
    bool member_found = members > 0;
    H5T_conv_t path = nullptr;
    if (!member_found) {
        H5T_cdata_t *cdata = nullptr;
        QuietErrors quiet;
        path = write ? H5Tfind(memory, stored, &cdata) : H5Tfind(stored, memory, &cdata);
    }
    if (path) return release_in_order(stored_compound, memory_compound);
    ObjectName shown(object, is_attribute, name);
    if (member_found && problem.missing)
        say("%s: %s: the memory type's member %s is not in the %s %s\n", tag, function, problem.path, shown.kind,
               shown.text);
    else if (member_found && write)
        say("%s: %s: the memory type's member %s (%s) cannot be converted to that of the %s %s (%s)\n", tag,
               function, problem.path, problem.memory_class, shown.kind, shown.text, problem.stored_class);
    else if (member_found)
        say("%s: %s: the member %s of the %s %s (%s) cannot be converted to the memory type's (%s)\n", tag, function,
               problem.path, shown.kind, shown.text, problem.stored_class, problem.memory_class);
    else if (write)
        say("%s: %s: the memory type (%s) cannot be converted to the %s %s (%s)\n", tag, function, class_name(memory),
               shown.kind, shown.text, class_name(stored));
    else
        say("%s: %s: the %s %s (%s) cannot be converted to the memory type (%s)\n", tag, function, shown.kind,
               shown.text, class_name(stored), class_name(memory));
    return false;
}

// A null dataspace holds no element: a typed transfer refuses it by name,
// as the core's transfers do.
bool refuse_null_dataspace(hid_t object, bool is_attribute, const char *name, const char *function) {
    Owned space(H5Sclose);
    space = is_attribute ? H5Aget_space(object) : H5Dget_space(object);
    if (!space.ok()) return true;
    H5S_class_t space_class = H5Sget_simple_extent_type(space.get());
    if (!space.release() || space_class == H5S_NO_CLASS) return true;
    if (space_class != H5S_NULL) return false;
    ObjectName shown(object, is_attribute, name);
    say("%s: %s: the %s %s has a null dataspace and holds no elements\n", tag, function, shown.kind, shown.text);
    return true;
}

// ---- Bitfields as integers and bool ----
//
// HDF5 converts a bitfield to no other class, and PyTables stores its
// BoolCol as an 8-bit bitfield.  For a typed read of stored data that holds
// bitfields, a conversion of the library's own is registered for the
// transfer alone: a bitfield's bits are the value of an unsigned integer at
// least as wide, of a signed integer wider (no bit lands in the sign), or
// of an enum whose two members are 0 and 1 (zelkx_bool_type, h5py's bool),
// where any other value fails the read.  Whole bytes only: a bitfield with
// an offset or a precision short of its size is not converted.

struct BitLayout {
    size_t size = 0;
    bool big_endian = false;
};

// An integer or bitfield of whole bytes, up to 8, in either byte order.
bool whole_bytes(hid_t type, BitLayout &layout) {
    layout.size = H5Tget_size(type);
    H5T_order_t order = H5Tget_order(type);
    if (layout.size == 0 || layout.size > 8 || (order != H5T_ORDER_LE && order != H5T_ORDER_BE)) return false;
    layout.big_endian = order == H5T_ORDER_BE;
    return H5Tget_offset(type) == 0 && H5Tget_precision(type) == 8 * layout.size;
}

// The destination of a bitfield: true when the conversion may be made.
bool takes_bits(hid_t destination, const BitLayout &source, BitLayout &layout, bool &is_bool) {
    H5T_class_t destination_class = H5Tget_class(destination);
    is_bool = destination_class == H5T_ENUM;
    if (destination_class == H5T_INTEGER) {
        if (!whole_bytes(destination, layout)) return false;
        H5T_sign_t sign = H5Tget_sign(destination);
        return (sign == H5T_SGN_NONE && layout.size >= source.size) || (sign == H5T_SGN_2 && layout.size > source.size);
    }
    if (!is_bool || H5Tget_nmembers(destination) != 2) return false;
    Owned base(H5Tclose);
    base = H5Tget_super(destination);
    if (!base.ok() || !whole_bytes(base.get(), layout)) return false;
    // The members' values as the enum stores them, in native order.
    bool seen[2] = {false, false};
    for (unsigned i = 0; i < 2; ++i) {
        unsigned char value[8] = {0};
        if (H5Tget_member_value(destination, i, value) < 0) return false;
        uint64_t v = 0;
        for (size_t k = layout.size; k-- > 0;) v = v << 8 | value[k];  // native: little-endian here
        if (v > 1) return false;
        seen[v] = true;
    }
    return seen[0] && seen[1] && base.release();
}

herr_t convert_bitfield(hid_t source, hid_t destination, H5T_cdata_t *cdata, size_t n, size_t stride, size_t,
                        void *buffer, void *, hid_t) {
    BitLayout from, to;
    bool is_bool = false;
    switch (cdata->command) {
    case H5T_CONV_INIT:
        cdata->need_bkg = H5T_BKG_NO;
        return whole_bytes(source, from) && takes_bits(destination, from, to, is_bool) ? 0 : -1;
    case H5T_CONV_FREE:
        return 0;
    case H5T_CONV_CONV:
        break;
    default:
        return -1;
    }
    if (!whole_bytes(source, from) || !takes_bits(destination, from, to, is_bool)) return -1;
    auto *bytes = static_cast<unsigned char *>(buffer);
    // In place: a wider destination is filled from the last element back.
    size_t from_step = stride ? stride : from.size, to_step = stride ? stride : to.size;
    for (size_t k = 0; k < n; ++k) {
        size_t i = to.size > from.size && !stride ? n - 1 - k : k;
        const unsigned char *in = bytes + i * from_step;
        uint64_t value = 0;
        for (size_t b = 0; b < from.size; ++b)
            value = from.big_endian ? value << 8 | in[b] : value | uint64_t(in[b]) << (8 * b);
        if (is_bool && value > 1) return -1;
        unsigned char *out = bytes + i * to_step;
        for (size_t b = 0; b < to.size; ++b) {
            unsigned char byte = static_cast<unsigned char>(value >> (8 * b));
            out[to.big_endian ? to.size - 1 - b : b] = byte;
        }
    }
    return 0;
}

// Registers the conversions for the lifetime of a typed read of stored
// data with bitfields.
class BitfieldConversions {
public:
    BitfieldConversions() = default;
    ~BitfieldConversions() { release(); }
    BitfieldConversions(const BitfieldConversions &) = delete;
    BitfieldConversions &operator=(const BitfieldConversions &) = delete;
    // For a read of `stored` (nothing for a write, or without bitfields);
    // false when HDF5 refused.  The enum given for the bool conversion only
    // names its class: soft conversions are matched by class.
    bool register_for(hid_t stored, bool write) {
        if (write) return true;
        htri_t has = H5Tdetect_class(stored, H5T_BITFIELD);
        if (has <= 0) return has == 0;
        Owned bool_like(H5Tclose);
        bool_like = H5Tenum_create(H5T_NATIVE_UINT8);
        if (!bool_like.ok()) return false;
        registered_integer_ =
            H5Tregister(H5T_PERS_SOFT, integer_name, H5T_NATIVE_B8, H5T_NATIVE_UINT8, convert_bitfield) >= 0;
        registered_enum_ = registered_integer_ &&
                           H5Tregister(H5T_PERS_SOFT, enum_name, H5T_NATIVE_B8, bool_like.get(), convert_bitfield) >= 0;
        return bool_like.release() && registered_enum_;
    }
    // Unregisters; true when HDF5 took both back.  Any source and
    // destination: the paths HDF5 made for other sizes and orders go too.
    bool release() {
        bool released = true;
        if (registered_enum_)
            released = H5Tunregister(H5T_PERS_SOFT, enum_name, H5I_INVALID_HID, H5I_INVALID_HID, convert_bitfield) >= 0;
        if (registered_integer_)
            released =
                H5Tunregister(H5T_PERS_SOFT, integer_name, H5I_INVALID_HID, H5I_INVALID_HID, convert_bitfield) >= 0 &&
                released;
        registered_enum_ = registered_integer_ = false;
        return released;
    }

private:
    // Under H5T_NAMELEN (32): HDF5 keeps a name cut to that, and an
    // unregistration by a longer name matches nothing.
    static constexpr const char *integer_name = "zelkx bitfield to integer";
    static constexpr const char *enum_name = "zelkx bitfield to bool";
    bool registered_integer_ = false, registered_enum_ = false;
};

// What a typed transfer of `object` (a dataset, or the attribute `name`)
// settles before any byte moves, reads and writes alike: a null dataspace is
// refused, the bitfield conversions are registered for a read, and HDF5 must
// convert between the stored type and `memory`.
bool ready_to_convert(hid_t object, bool is_attribute, const char *name, hid_t memory, bool write,
                      const char *function, BitfieldConversions &bitfields) {
    if (refuse_null_dataspace(object, is_attribute, name, function)) return false;
    Owned stored(H5Tclose);
    stored = is_attribute ? H5Aget_type(object) : H5Dget_type(object);
    if (!stored.ok() || !bitfields.register_for(stored.get(), write)) return false;
    return convertible(object, is_attribute, name, stored.get(), memory, write, function) && stored.release();
}

// Writes into an enum are exact or refused.  HDF5 converts enums to
// numbers but not numbers to enums, and it copies (or converts) the values
// of an enum memory type without asking whether each is a member.  So the
// values are checked first: integers must each be the value of a member of
// the stored enum (they are then written as that member, through the
// enum's native form), and the values of an enum memory type must each be
// one of its own members.  Nothing is written otherwise.
class EnumWrite {
public:
    EnumWrite() = default;
    EnumWrite(const EnumWrite &) = delete;
    EnumWrite &operator=(const EnumWrite &) = delete;
    ~EnumWrite() { free(buffer_); }

    // 1: the write goes ahead with memory() and data(); 0: refused
    // (printed) or HDF5 failed.
    int prepare(hid_t object, bool is_attribute, const char *name, hid_t stored, hid_t memory, const void *data,
                size_t n, const char *function) {
        memory_ = memory;
        data_ = data;
        H5T_class_t stored_class = H5Tget_class(stored), memory_class = H5Tget_class(memory);
        if (stored_class == H5T_NO_CLASS || memory_class == H5T_NO_CLASS) return 0;
        if (stored_class != H5T_ENUM || (memory_class != H5T_ENUM && memory_class != H5T_INTEGER)) return 1;
        const bool from_integers = memory_class == H5T_INTEGER;
        Owned values_of(H5Tclose);
        values_of = H5Tget_native_type(from_integers ? stored : memory, H5T_DIR_ASCEND);
        if (!values_of.ok()) return 0;
        // Every value as a 64-bit integer: those given, and the members'.
        H5T_sign_t sign = from_integers ? H5Tget_sign(memory) : H5T_SGN_2;
        if (sign == H5T_SGN_ERROR) return 0;
        bool wide_unsigned = sign == H5T_SGN_NONE && H5Tget_size(memory) >= 8;
        hid_t wide = wide_unsigned ? H5T_NATIVE_UINT64 : H5T_NATIVE_INT64;
        size_t given_size = H5Tget_size(memory);
        if (given_size == 0) return 0;
        int64_t *values = as_wide(memory, given_size, data, n, wide, function);
        if (!values) return 0;
        int members = H5Tget_nmembers(values_of.get());
        size_t member_size = H5Tget_size(values_of.get());
        // The members' values side by side, then all converted at once.
        unsigned char *raw = members > 0 && member_size > 0
                                 ? static_cast<unsigned char *>(malloc(size_t(members) * member_size)) : nullptr;
        bool listed = members >= 0 && (members == 0 || raw);
        if (members > 0 && !raw) say("%s: %s: out of memory for %d enum members\n", tag, function, members);
        for (int i = 0; listed && i < members; ++i)
            listed = H5Tget_member_value(values_of.get(), unsigned(i), raw + size_t(i) * member_size) >= 0;
        int64_t *member_values = listed ? as_wide(values_of.get(), member_size, raw, size_t(members), H5T_NATIVE_INT64,
                                                  function)
                                        : nullptr;
        free(raw);
        if (!member_values) {
            free(values);
            return 0;
        }
        std::sort(member_values, member_values + members);
        for (size_t k = 0; k < n; ++k) {
            // A uint64 above INT64_MAX is no member: the members are int64 here.
            bool member = (!wide_unsigned || values[k] >= 0) &&
                          std::binary_search(member_values, member_values + members, values[k]);
            if (!member) {
                ObjectName shown(object, is_attribute, name);
                if (wide_unsigned)
                    say("%s: %s: value %llu (element %zu) is no member of the enum of the %s %s\n", tag, function,
                        static_cast<unsigned long long>(values[k]), k, shown.kind, shown.text);
                else
                    say("%s: %s: value %lld (element %zu) is no member of the enum of the %s %s\n", tag, function,
                        static_cast<long long>(values[k]), k, shown.kind, shown.text);
                free(member_values);
                free(values);
                return 0;
            }
        }
        free(member_values);
        if (!from_integers) {
            free(values);
            return values_of.release() ? 1 : 0;
        }
        // The members' values in the native form of the stored enum, whose
        // bytes are those of its base integer (HDF5 converts no number to an enum).
        buffer_ = values;
        Owned base(H5Tclose);
        base = H5Tget_super(values_of.get());
        if (!base.ok() || (n > 0 && H5Tconvert(wide, base.get(), n, buffer_, nullptr, H5P_DEFAULT) < 0) ||
            !base.release())
            return 0;
        native_ = values_of.take();
        memory_ = native_.get();
        data_ = buffer_;
        return 1;
    }
    hid_t memory() const { return memory_; }
    void *data() const { return const_cast<void *>(data_); }
    bool release() { return native_.release(); }

private:
    // `n` values of `type` (each `size` bytes) as 64-bit integers of
    // `wide`, in a buffer of the caller's (free); null when HDF5 failed or
    // memory ran out (said).
    static int64_t *as_wide(hid_t type, size_t size, const void *data, size_t n, hid_t wide, const char *function) {
        size_t each = size > sizeof(int64_t) ? size : sizeof(int64_t);
        auto *values = static_cast<int64_t *>(malloc(n * each + 1));
        if (!values) {
            say("%s: %s: out of memory for %zu values\n", tag, function, n);
            return nullptr;
        }
        memcpy(values, data, n * size);
        if (n > 0 && H5Tconvert(type, wide, n, values, nullptr, H5P_DEFAULT) < 0) {
            free(values);
            return nullptr;
        }
        return values;
    }

    Owned native_{H5Tclose};
    hid_t memory_ = H5I_INVALID_HID;
    const void *data_ = nullptr;
    int64_t *buffer_ = nullptr;
};

// The elements a transfer moves, those of the slab or all of them: 1 told,
// 0 when the arguments do not tell (the transfer refuses them itself), -1
// when HDF5 failed.
int elements_moved(hid_t dataset, const int64_t *start, const int64_t *count, size_t &n) {
    if (!start != !count) return 0;
    Owned space(H5Sclose);
    space = H5Dget_space(dataset);
    if (!space.ok()) return -1;
    if (!start) {
        hssize_t points = H5Sget_simple_extent_npoints(space.get());
        n = points < 0 ? 0 : size_t(points);
        return points >= 0 && space.release() ? 1 : -1;
    }
    int rank = H5Sget_simple_extent_ndims(space.get());
    if (rank < 0 || !space.release()) return -1;
    n = 1;
    for (int i = 0; i < rank; ++i) {
        if (count[i] < 0) return 0;
        n *= size_t(count[i]);
    }
    return 1;
}

int typed_transfer(zelk_id *ds, hid_t memory, const int64_t *start, const int64_t *count, void *data, bool write,
                   const char *function) {
    if (refuse_null(tag, function, {{ds, "ds"}}) || refuse_non_dataset(ds, function)) return 1;
    if (refuse_non_type(memory, function)) return 1;
    EnumWrite enums;
    if (write) {
        Owned stored(H5Tclose);
        stored = H5Dget_type(ds->ds_id);
        H5T_class_t stored_class = stored.ok() ? H5Tget_class(stored.get()) : H5T_NO_CLASS;
        if (stored_class == H5T_NO_CLASS) return 1;
        if (stored_class == H5T_ENUM) {
            size_t n = 0;
            int told = elements_moved(ds->ds_id, start, count, n);
            if (told < 0) return 1;
            if (told > 0 && !enums.prepare(ds->ds_id, false, nullptr, stored.get(), memory, data, n, function)) return 1;
        }
        if (!stored.release()) return 1;
        if (enums.memory() >= 0) {
            memory = enums.memory();
            data = enums.data();
        }
    }
    BitfieldConversions bitfields;
    if (!ready_to_convert(ds->ds_id, false, nullptr, memory, write, function, bitfields)) return 1;
    int result = move_slab(ds, start, count, data, memory, write, function);
    bool released = enums.release();
    return bitfields.release() && released ? result : 1;
}

int typed_attribute(zelk_id *id, const char *attr_name, hid_t memory, void *data, bool write, const char *function) {
    if (refuse_null(tag, function, {{id, "id"}, {attr_name, "attr_name"}})) return 1;
    if (refuse_non_type(memory, function)) return 1;
    if (write) {
        // Writing changes an existing attribute's value; creating one is zelkx_wr_attr's.
        htri_t exists = H5Aexists(object_of(id), attr_name);
        if (exists < 0) return 1;
        if (!exists) {
            say("%s: %s: no attribute %s\n", tag, function, attr_name);
            return 1;
        }
    }
    Owned attr(H5Aclose);
    attr = H5Aopen(object_of(id), attr_name, H5P_DEFAULT);
    if (!attr.ok()) return 1;
    EnumWrite enums;
    if (write) {
        Owned stored(H5Tclose), space(H5Sclose);
        stored = H5Aget_type(attr.get());
        space = H5Aget_space(attr.get());
        hssize_t n = space.ok() ? H5Sget_simple_extent_npoints(space.get()) : -1;
        if (!stored.ok() || n < 0) return 1;
        if (!enums.prepare(attr.get(), true, attr_name, stored.get(), memory, data, size_t(n), function)) return 1;
        if (!release_in_order(stored, space)) return 1;
        memory = enums.memory();
        data = enums.data();
    }
    BitfieldConversions bitfields;
    if (!ready_to_convert(attr.get(), true, attr_name, memory, write, function, bitfields)) return 1;
    herr_t status = write ? H5Awrite(attr.get(), memory, data) : H5Aread(attr.get(), memory, data);
    bool released = bitfields.release() && enums.release();
    return attr.release() && released && status >= 0 ? 0 : 1;
}

// The stored type of the member at `path` ("pos/x") of `compound`, into
// `leaf`: 1 found, 0 not there (a part missing, or not a compound), -1 when
// HDF5 failed.
int member_at(hid_t compound, const char *path, Owned &leaf) {
    Owned level(H5Tclose);
    level = H5Tcopy(compound);
    if (!level.ok()) return -1;
    for (const char *part = path;;) {
        const char *slash = strchr(part, '/');
        size_t length = slash ? size_t(slash - part) : strlen(part);
        char name[512];
        if (length == 0 || length >= sizeof name) return 0;
        memcpy(name, part, length);
        name[length] = '\0';
        H5T_class_t level_class = H5Tget_class(level.get());
        if (level_class == H5T_NO_CLASS) return -1;
        if (level_class != H5T_COMPOUND) return 0;
        int index = member_index(level.get(), name);
        if (index == -2) return -1;
        if (index < 0) return 0;
        Owned member(H5Tclose);
        member = H5Tget_member_type(level.get(), unsigned(index));
        if (!member.ok() || !level.release()) return -1;
        level = member.take();
        if (!slash) break;
        part = slash + 1;
    }
    leaf = level.take();
    return 1;
}

// The memory compound that names only the member at `path`, nested as the
// path says, with `member` (not released) as its type.
hid_t compound_of_one(const char *path, hid_t member) {
    const char *slash = strchr(path, '/');
    Owned inner(H5Tclose), outer(H5Tclose);
    inner = slash ? compound_of_one(slash + 1, member) : H5Tcopy(member);
    if (!inner.ok()) return H5I_INVALID_HID;
    std::string name(path, slash ? size_t(slash - path) : strlen(path));
    outer = H5Tcreate(H5T_COMPOUND, H5Tget_size(inner.get()));
    if (!outer.ok() || H5Tinsert(outer.get(), name.c_str(), 0, inner.get()) < 0) return H5I_INVALID_HID;
    return inner.release() ? outer.take() : H5I_INVALID_HID;
}

}  // namespace

ZELKX_API int zelkx_rd_member(zelk_id *ds, const char *member, hid_t mem_type, const int64_t *start,
                              const int64_t *count, size_t n, void *data) {
    Locked lock;
    const char *function = "zelkx_rd_member";
    if (refuse_null(tag, function, {{ds, "ds"}, {member, "member"}}) || refuse_non_dataset(ds, function) ||
        refuse_non_type(mem_type, function))
        return 1;
    Owned stored(H5Tclose), leaf(H5Tclose), element(H5Tclose), memory(H5Tclose);
    stored = H5Dget_type(ds->ds_id);
    if (!stored.ok()) return 1;
    int found = member_at(stored.get(), member, leaf);
    if (found < 0) return 1;
    // An array member read as its elements: the memory type takes its shape.
    size_t per_element = 1;
    H5T_class_t leaf_class = found ? H5Tget_class(leaf.get()) : H5T_NO_CLASS;
    H5T_class_t memory_class = H5Tget_class(mem_type);
    if (memory_class == H5T_NO_CLASS || (found && leaf_class == H5T_NO_CLASS)) return 1;
    if (leaf_class == H5T_ARRAY && memory_class != H5T_ARRAY) {
        int rank = H5Tget_array_ndims(leaf.get());
        hsize_t shape[H5S_MAX_RANK];
        if (rank < 0 || H5Tget_array_dims2(leaf.get(), shape) < 0) return 1;
        for (int i = 0; i < rank; ++i) per_element *= static_cast<size_t>(shape[i]);
        element = H5Tarray_create2(mem_type, unsigned(rank), shape);
    } else {
        element = H5Tcopy(mem_type);
    }
    if (!element.ok()) return 1;
    memory = compound_of_one(member, element.get());
    if (!memory.ok()) return 1;
    // The buffer must hold what the read writes: the member's values of
    // every element of the slab (a slab the arguments do not tell is
    // refused by the transfer itself).
    size_t elements = 0;
    int told = elements_moved(ds->ds_id, start, count, elements);
    if (told < 0) return 1;
    if (found && told > 0 && n != elements * per_element) {
        say("%s: %s: the buffer holds %zu values; the member %s of %zu elements has %zu\n", tag, function, n, member,
            elements, elements * per_element);
        return 1;
    }
    int result = typed_transfer(ds, memory.get(), start, count, data, false, function);
    return release_in_order(memory, element, leaf, stored) ? result : 1;
}

ZELKX_API hid_t zelkx_complex_type(size_t part_size) {
    Locked lock;
    if (part_size != sizeof(float) && part_size != sizeof(double)) {
        say("%s: zelkx_complex_type: the parts are 4 or 8 bytes, not %zu\n", tag, part_size);
        return H5I_INVALID_HID;
    }
    Owned type(H5Tclose);
    type = H5Tcreate(H5T_COMPOUND, 2 * part_size);
    hid_t part = part_size == sizeof(float) ? H5T_NATIVE_FLOAT : H5T_NATIVE_DOUBLE;
    if (!type.ok() || H5Tinsert(type.get(), "r", 0, part) < 0 || H5Tinsert(type.get(), "i", part_size, part) < 0)
        return H5I_INVALID_HID;
    return type.take();
}

ZELKX_API hid_t zelkx_bool_type(void) {
    Locked lock;
    Owned type(H5Tclose);
    type = H5Tenum_create(H5T_NATIVE_INT8);
    const int8_t no = 0, yes = 1;
    if (!type.ok() || H5Tenum_insert(type.get(), "FALSE", &no) < 0 || H5Tenum_insert(type.get(), "TRUE", &yes) < 0)
        return H5I_INVALID_HID;
    return type.take();
}

ZELKX_API int zelkx_rd_as(zelk_id *ds, hid_t mem_type, const int64_t *start, const int64_t *count, void *data) {
    Locked lock;
    return typed_transfer(ds, mem_type, start, count, data, false, "zelkx_rd_as");
}

ZELKX_API int zelkx_wr_as(zelk_id *ds, hid_t mem_type, const int64_t *start, const int64_t *count, const void *data) {
    Locked lock;
    return typed_transfer(ds, mem_type, start, count, const_cast<void *>(data), true, "zelkx_wr_as");
}

ZELKX_API int zelkx_reclaim(zelk_id *ds, hid_t mem_type, const int64_t *count, void *data) {
    Locked lock;
    const char *function = "zelkx_reclaim";
    if (refuse_null(tag, function, {{ds, "ds"}}) || refuse_non_dataset(ds, function)) return 1;
    if (refuse_non_type(mem_type, function)) return 1;
    Owned space(H5Sclose);
    space = H5Dget_space(ds->ds_id);
    if (!space.ok()) return 1;
    if (count) {
        hsize_t dims[ZELK_MAX_RANK], extent[ZELK_MAX_RANK];
        int rank = extents_of(space.get(), dims, nullptr, function);
        if (rank < 0 || !to_hsize(rank, count, extent, false, function, "count")) return 1;
        if (!space.release()) return 1;
        space = H5Screate_simple(rank, extent, nullptr);
        if (!space.ok()) return 1;
    }
    herr_t status = H5Treclaim(mem_type, space.get(), H5P_DEFAULT, data);
    return space.release() && status >= 0 ? 0 : 1;
}

ZELKX_API int zelkx_reclaim_attr(zelk_id *id, const char *attr_name, hid_t mem_type, void *data) {
    Locked lock;
    const char *function = "zelkx_reclaim_attr";
    if (refuse_null(tag, function, {{id, "id"}, {attr_name, "attr_name"}}) || refuse_non_type(mem_type, function))
        return 1;
    Owned attr(H5Aclose), space(H5Sclose);
    attr = H5Aopen(object_of(id), attr_name, H5P_DEFAULT);
    if (!attr.ok()) return 1;
    space = H5Aget_space(attr.get());
    if (!space.ok()) return 1;
    herr_t status = H5Treclaim(mem_type, space.get(), H5P_DEFAULT, data);
    return release_in_order(space, attr) && status >= 0 ? 0 : 1;
}

ZELKX_API int zelkx_rd_attr_as(zelk_id *id, const char *attr_name, hid_t mem_type, void *data) {
    Locked lock;
    return typed_attribute(id, attr_name, mem_type, data, false, "zelkx_rd_attr_as");
}

ZELKX_API int zelkx_wr_attr_as(zelk_id *id, const char *attr_name, hid_t mem_type, const void *data) {
    Locked lock;
    return typed_attribute(id, attr_name, mem_type, const_cast<void *>(data), true, "zelkx_wr_attr_as");
}

// ==== Named datatypes ===================================================================

ZELKX_API int zelkx_commit_type(zelk_id *parent, const char *name, hid_t type, hid_t *committed) {
    Locked lock;
    const char *function = "zelkx_commit_type";
    if (committed) *committed = H5I_INVALID_HID;
    if (refuse_null(tag, function, {{parent, "parent"}, {name, "name"}, {committed, "committed"}}) ||
        refuse_dataset_parent(parent, function) || refuse_non_type(type, function))
        return 1;
    // A copy is committed: the caller's type stays theirs and transient.
    Owned copy(H5Tclose);
    copy = H5Tcopy(type);
    if (!copy.ok()) return 1;
    if (H5Tcommit2(parent->grp_id, name, copy.get(), H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT) < 0) return 1;
    *committed = copy.take();
    return 0;
}

// ==== Attributes ===================================================================

namespace {

struct NameList {
    char **names;
    int n, capacity;
    bool failed;
};

herr_t add_name(hid_t, const char *name, const H5A_info_t *, void *data) {
    auto *list = static_cast<NameList *>(data);
    if (list->n == list->capacity) {
        int capacity = list->capacity ? 2 * list->capacity : 8;
        auto *grown = static_cast<char **>(realloc(list->names, static_cast<size_t>(capacity) * sizeof(char *)));
        if (!grown) {
            list->failed = true;
            return 1;
        }
        list->names = grown;
        list->capacity = capacity;
    }
    list->names[list->n] = copy_text(name, strlen(name));
    if (!list->names[list->n]) {
        list->failed = true;
        return 1;
    }
    ++list->n;
    return 0;
}

// Increasing bytes, the order of HDF5's name index.
int by_name(const void *a, const void *b) {
    return strcmp(*static_cast<char *const *>(a), *static_cast<char *const *>(b));
}

}  // namespace

ZELKX_API int zelkx_attr_names(zelk_id *id, int *n, char ***names) {
    Locked lock;
    if (refuse_null(tag, "zelkx_attr_names", {{id, "id"}, {n, "n"}, {names, "names"}})) return 1;
    NameList list = {nullptr, 0, 0, false};
    hsize_t position = 0;
    // One pass in HDF5's native order, sorted here: an ordered pass over
    // dense attribute storage makes HDF5 build and release a table that
    // malformed files leave partly uninitialised, as for group listings.
    herr_t status = H5Aiterate2(object_of(id), H5_INDEX_NAME, H5_ITER_NATIVE, &position, add_name, &list);
    if (list.failed) say("%s: zelkx_attr_names: out of memory for the names\n", tag);
    if (status < 0 || list.failed) {
        zelkx_free_strings(list.n, list.names, 1);
        return 1;
    }
    if (list.n > 1) qsort(list.names, static_cast<size_t>(list.n), sizeof *list.names, by_name);
    *n = list.n;
    *names = list.names;
    return 0;
}

ZELKX_API void zelkx_free_strings(int n, char **strings, int free_array) {
    if (!strings) return;
    for (int i = 0; i < n; ++i) free(strings[i]);
    if (free_array) free(strings);
}

namespace {

// The memory form of a compound for zelkx_wr_attr: the caller's own layout
// (its member offsets and size, packed or padded), each member in the native
// form of its type, nested compounds alike.  The native form of the whole
// (what zelk_wr_attr takes) would move the members of a packed type to
// aligned offsets and read the caller's bytes from the wrong places.
hid_t compound_in_own_layout(hid_t type) {
    Owned layout(H5Tclose);
    size_t size = H5Tget_size(type);
    int members = H5Tget_nmembers(type);
    if (size == 0 || members < 0) return H5I_INVALID_HID;
    layout = H5Tcreate(H5T_COMPOUND, size);
    if (!layout.ok()) return H5I_INVALID_HID;
    for (int i = 0; i < members; ++i) {
        MemberName name(type, unsigned(i));
        Owned member(H5Tclose), memory(H5Tclose);
        member = H5Tget_member_type(type, unsigned(i));
        if (!name.text || !member.ok()) return H5I_INVALID_HID;
        H5T_class_t member_class = H5Tget_class(member.get());
        if (member_class == H5T_NO_CLASS) return H5I_INVALID_HID;
        memory = member_class == H5T_COMPOUND ? compound_in_own_layout(member.get())
                                              : H5Tget_native_type(member.get(), H5T_DIR_ASCEND);
        if (!memory.ok()) return H5I_INVALID_HID;
        // A member whose native form is wider than its stored form cannot
        // sit at the caller's offset.
        size_t offset = H5Tget_member_offset(type, unsigned(i));
        if (H5Tget_size(memory.get()) != H5Tget_size(member.get())) {
            say("%s: zelkx_wr_attr: the member %s has no native form of its size\n", tag, name.text);
            return H5I_INVALID_HID;
        }
        if (H5Tinsert(layout.get(), name.text, offset, memory.get()) < 0) return H5I_INVALID_HID;
        if (!name.release() || !release_in_order(member, memory)) return H5I_INVALID_HID;
    }
    return layout.take();
}

int write_compound_attribute(zelk_id *id, const char *name, hid_t type, int rank, const int64_t *dims,
                             const void *data) {
    Owned space(H5Sclose), attr(H5Aclose), memory(H5Tclose);
    int result = [&]() -> int {
        hsize_t extent[ZELK_MAX_RANK] = {0};
        for (int i = 0; i < rank; ++i) extent[i] = static_cast<hsize_t>(dims[i]);
        space = rank == 0 ? H5Screate(H5S_SCALAR) : H5Screate_simple(rank, extent, extent);
        if (!space.ok()) return 1;
        memory = compound_in_own_layout(type);
        if (!memory.ok()) return 1;
        attr = H5Acreate2(object_of(id), name, type, space.get(), H5P_DEFAULT, H5P_DEFAULT);
        if (!attr.ok()) return 1;
        return H5Awrite(attr.get(), memory.get(), data) < 0 ? 1 : 0;
    }();
    if (!release_in_order(attr, space, memory)) result = 1;
    return result;
}

}  // namespace

ZELKX_API int zelkx_wr_attr(zelk_id *id, const char *attr_name, hid_t type, int rank, const int64_t *dims,
                            const void *data) {
    Locked lock;
    if (refuse_null(tag, "zelkx_wr_attr", {{id, "id"}, {attr_name, "attr_name"}})) return 1;
    int narrow[ZELK_MAX_RANK] = {0};
    if (rank < 0 || rank > ZELK_MAX_RANK) {
        say("%s: zelkx_wr_attr: the rank must be 0 to %d, not %d\n", tag, ZELK_MAX_RANK, rank);
        return 1;
    }
    if (refuse_null(tag, "zelkx_wr_attr", {{required_if(rank > 0, dims), "dims"}})) return 1;
    for (int i = 0; i < rank; ++i) {
        if (dims[i] < 0 || dims[i] > INT_MAX) {
            say("%s: zelkx_wr_attr: extent %d of an attribute must be 0 to %d, not %lld\n", tag, i, INT_MAX,
                   static_cast<long long>(dims[i]));
            return 1;
        }
        narrow[i] = static_cast<int>(dims[i]);
    }
    H5T_class_t type_class = H5Tget_class(type);
    if (type_class == H5T_NO_CLASS) return 1;
    if (type_class != H5T_COMPOUND)
        return write_replacing(object_of(id), attr_name, "zelkx_wr_attr", [&](const char *name) {
            return zelk_wr_attr(id, name, type, rank, narrow, data);
        });
    return write_replacing(object_of(id), attr_name, "zelkx_wr_attr",
                           [&](const char *name) { return write_compound_attribute(id, name, type, rank, dims, data); });
}

namespace {

// A scalar string attribute: fixed-length (the text's bytes, at least one)
// or variable-length, replacing one of the same name.
int write_text_attribute(zelk_id *id, const char *attr_name, const char *text, bool utf8, bool variable,
                         const char *function) {
    if (refuse_null(tag, function, {{id, "id"}, {attr_name, "attr_name"}, {text, "text"}})) return 1;
    // HDF5 refuses strings of size 0: the empty string is one zero byte.
    size_t length = strlen(text);
    Owned type(H5Tclose), space(H5Sclose);
    int result = [&]() -> int {
        type = H5Tcopy(H5T_C_S1);
        if (!type.ok()) return 1;
        if (H5Tset_size(type.get(), variable ? H5T_VARIABLE : length ? length : 1) < 0) return 1;
        if (H5Tset_strpad(type.get(), H5T_STR_NULLTERM) < 0) return 1;
        if (utf8 && H5Tset_cset(type.get(), H5T_CSET_UTF8) < 0) return 1;
        space = H5Screate(H5S_SCALAR);
        if (!space.ok()) return 1;
        return write_replacing(object_of(id), attr_name, function, [&](const char *name) {
            Owned attr(H5Aclose);
            attr = H5Acreate2(object_of(id), name, type.get(), space.get(), H5P_DEFAULT, H5P_DEFAULT);
            if (!attr.ok()) return 1;
            const void *data = variable ? static_cast<const void *>(&text) : length ? text : "";
            int written = H5Awrite(attr.get(), type.get(), data) < 0 ? 1 : 0;
            return attr.release() ? written : 1;
        });
    }();
    if (!release_in_order(space, type)) result = 1;
    return result;
}

}  // namespace

ZELKX_API int zelkx_wr_attr_text(zelk_id *id, const char *attr_name, const char *text, int utf8) {
    Locked lock;
    return write_text_attribute(id, attr_name, text, utf8 != 0, false, "zelkx_wr_attr_text");
}

ZELKX_API int zelkx_wr_attr_vstr(zelk_id *id, const char *attr_name, const char *text) {
    Locked lock;
    return write_text_attribute(id, attr_name, text, true, true, "zelkx_wr_attr_vstr");
}

ZELKX_API int zelkx_del_attr(zelk_id *id, const char *attr_name) {
    Locked lock;
    if (refuse_null(tag, "zelkx_del_attr", {{id, "id"}, {attr_name, "attr_name"}})) return 1;
    htri_t exists = H5Aexists(object_of(id), attr_name);
    if (exists < 0) return 1;
    if (!exists) {
        say("%s: zelkx_del_attr: no attribute %s\n", tag, attr_name);
        return 1;
    }
    return H5Adelete(object_of(id), attr_name) < 0 ? 1 : 0;
}

// ==== Dimension scales ==================================================================

ZELKX_API int zelkx_make_scale(zelk_id *ds, const char *dim_name) {
    Locked lock;
    const char *function = "zelkx_make_scale";
    if (refuse_null(tag, function, {{ds, "ds"}, {dim_name, "dim_name"}}) || refuse_non_dataset(ds, function)) return 1;
    return H5DSset_scale(ds->ds_id, dim_name) < 0 ? 1 : 0;
}

ZELKX_API int zelkx_attach_scale(zelk_id *ds, zelk_id *scale, int dim) {
    Locked lock;
    const char *function = "zelkx_attach_scale";
    if (refuse_null(tag, function, {{ds, "ds"}, {scale, "scale"}}) || refuse_non_dataset(ds, function) ||
        refuse_non_dataset(scale, function))
        return 1;
    Owned space(H5Sclose);
    space = H5Dget_space(ds->ds_id);
    if (!space.ok()) return 1;
    hsize_t dims[ZELK_MAX_RANK];
    int rank = extents_of(space.get(), dims, nullptr, function);
    if (rank < 0 || !space.release()) return 1;
    if (dim < 0 || dim >= rank) {
        say("%s: %s: dimension %d is outside 0 to %d of the dataset\n", tag, function, dim, rank - 1);
        return 1;
    }
    return H5DSattach_scale(ds->ds_id, scale->ds_id, static_cast<unsigned>(dim)) < 0 ? 1 : 0;
}

// ==== Checkpoints =====================================================================

ZELKX_API int zelkx_flush(zelk_id *handle) {
    Locked lock;
    if (refuse_null(tag, "zelkx_flush", {{handle, "handle"}})) return 1;
    hid_t object = handle->kind == ZELK_KIND_FILE ? handle->file_id : object_of(handle);
    // Rows the chunk engine holds for any dataset of the file go first: a
    // checkpoint through one dataset's handle is the whole file's.
    bool settled = zelk_chunks::settle(object, true);
    return H5Fflush(object, H5F_SCOPE_GLOBAL) < 0 || !settled ? 1 : 0;
}

// ==== Threads =========================================================================

ZELKX_API int zelkx_set_threads(int threads) {
    if (threads < 0 || threads > zelk_chunks::max_threads) {
        say("%s: zelkx_set_threads: %d threads: give 0 (the default) to %d\n", tag, threads,
               zelk_chunks::max_threads);
        return 1;
    }
    zelk_chunks::set_threads(threads);
    return 0;
}

ZELKX_API int zelkx_threads(void) { return zelk_chunks::threads(); }

// ==== What a path is =====================================================================

ZELKX_API int zelkx_file_kind(const char *path) {
    Locked lock;
    if (refuse_null(tag, "zelkx_file_kind", {{path, "path"}})) return -1;
    struct stat status;
    if (stat(path, &status) != 0) return errno == EACCES ? ZELKX_UNREADABLE : ZELKX_NO_FILE;
    if (S_ISDIR(status.st_mode)) return ZELKX_DIRECTORY;
    if (access(path, R_OK) != 0) return ZELKX_UNREADABLE;
    htri_t is_hdf5;
    {
        QuietErrors quiet;
        is_hdf5 = H5Fis_hdf5(path);
    }
    return is_hdf5 > 0 ? ZELKX_HDF5_FILE : ZELKX_NOT_HDF5;
}

// ==== Files still being written (SWMR) ===================================================

namespace {

// SWMR needs the file format of HDF5 1.10 (version 3 superblock, the chunk
// indexes of 1.10); no newer one, so that readers with HDF5 1.10 (Debian's
// h5py among them) still open the file.
hid_t swmr_file_access() {
    Owned fapl(H5Pclose);
    fapl = H5Pcreate(H5P_FILE_ACCESS);
    if (!fapl.ok() || H5Pset_libver_bounds(fapl.get(), H5F_LIBVER_V110, H5F_LIBVER_V110) < 0) return H5I_INVALID_HID;
    return fapl.take();
}

}  // namespace

ZELKX_API int zelkx_openw_swmr(const char *path, zelk_id *out) {
    Locked lock;
    if (refuse_null(tag, "zelkx_openw_swmr", {{path, "path"}, {out, "out"}})) return 1;
    zelk_private::register_plugin_directory();
    Owned fapl(H5Pclose);
    fapl = swmr_file_access();
    if (!fapl.ok()) return 1;
    return file_record(H5Fcreate(path, H5F_ACC_TRUNC, H5P_DEFAULT, fapl.get()), fapl, out);
}

ZELKX_API int zelkx_start_swmr(zelk_id *file) {
    Locked lock;
    if (refuse_null(tag, "zelkx_start_swmr", {{file, "file"}})) return 1;
    if (file->kind != ZELK_KIND_FILE) {
        say("%s: zelkx_start_swmr: a file handle is needed\n", tag);
        return 1;
    }
    // Rows the chunk engine holds go out before readers may look.
    if (!zelk_chunks::settle(file->file_id)) return 1;
    return H5Fstart_swmr_write(file->file_id) < 0 ? 1 : 0;
}

ZELKX_API int zelkx_openr_swmr(const char *path, zelk_id *out) {
    Locked lock;
    if (refuse_null(tag, "zelkx_openr_swmr", {{path, "path"}, {out, "out"}})) return 1;
    zelk_private::register_plugin_directory();
    Owned no_list(H5Pclose);
    return file_record(H5Fopen(path, H5F_ACC_RDONLY | H5F_ACC_SWMR_READ, H5P_DEFAULT), no_list, out);
}

namespace {

// The chunk cache of `access` (the dataset's access properties before a
// refresh) again: when the refresh left another one, the dataset is closed
// and opened anew by its path with `access` (an open of a dataset that is
// still open shares its cache), and the handle takes the new identifier.
bool keep_access_properties(zelk_id *ds, hid_t access) {
    size_t slots = 0, bytes = 0, now_slots = 0, now_bytes = 0;
    double w0 = 0, now_w0 = 0;
    Owned current(H5Pclose);
    current = H5Dget_access_plist(ds->ds_id);
    if (!current.ok() || H5Pget_chunk_cache(access, &slots, &bytes, &w0) < 0 ||
        H5Pget_chunk_cache(current.get(), &now_slots, &now_bytes, &now_w0) < 0)
        return false;
    if (slots == now_slots && bytes == now_bytes && w0 == now_w0) return current.release();
    ssize_t length = H5Iget_name(ds->ds_id, nullptr, 0);
    if (length <= 0) return false;
    char *path = static_cast<char *>(malloc(size_t(length) + 1));
    Owned file(H5Fclose);
    file = H5Iget_file_id(ds->ds_id);
    bool named = path && file.ok() && H5Iget_name(ds->ds_id, path, size_t(length) + 1) == length;
    if (named && H5Dclose(ds->ds_id) >= 0) {
        // On failure the record holds HDF5's negative result: refused from then on.
        ds->ds_id = H5Dopen2(file.get(), path, access);
        named = ds->ds_id >= 0;
    } else {
        named = false;
    }
    free(path);
    return release_in_order(current, file) && named;
}

}  // namespace

ZELKX_API int zelkx_refresh(zelk_id *ds) {
    Locked lock;
    if (refuse_null(tag, "zelkx_refresh", {{ds, "ds"}}) || refuse_non_dataset(ds, "zelkx_refresh")) return 1;
    // H5Drefresh reopens the dataset with HDF5's default access properties,
    // dropping the chunk cache that zelk_set_ds sized: the dataset is then
    // opened again with the properties it had.
    if (!zelk_chunks::settle(ds->ds_id)) return 1;
    Owned access(H5Pclose);
    access = H5Dget_access_plist(ds->ds_id);
    if (!access.ok() || H5Drefresh(ds->ds_id) < 0) return 1;
    if (!keep_access_properties(ds, access.get())) return 1;
    bool refreshed = refresh_slab_space(ds);
    return access.release() && refreshed ? 0 : 1;
}

// ==== Files on web servers and object stores ===========================================

namespace {

herr_t keep_innermost_description(unsigned n, const H5E_error2_t *error, void *data) {
    if (n == 0 && error->desc) *static_cast<std::string *>(data) = error->desc;
    return 0;
}

// Why an open through the remote driver failed: the driver's reason (the
// request that failed), else what HDF5 found wrong with the bytes.
std::string open_failure() {
    if (!zelk_remote::last_failure().empty()) return zelk_remote::last_failure();
    std::string innermost;
    H5Ewalk2(H5E_DEFAULT, H5E_WALK_UPWARD, keep_innermost_description, &innermost);
    return innermost.empty() ? "HDF5 cannot open it" : "not a readable HDF5 file (" + innermost + ")";
}

}  // namespace

ZELKX_API int zelkx_openr_url(const char *url, zelk_id *out) {
    Locked lock;
    if (refuse_null(tag, "zelkx_openr_url", {{url, "url"}, {out, "out"}})) return 1;
    std::string shown = zelk_remote::shown(url);
    if (!zelk_private::is_url(url)) {
        say("%s: zelkx_openr_url: %s: not an http://, https:// or s3:// URL\n", tag, shown.c_str());
        return 1;
    }
    zelk_private::register_plugin_directory();
    Owned fapl(H5Pclose);
    fapl = zelk_remote::file_access();
    if (!fapl.ok()) {
        say("%s: zelkx_openr_url: %s: HDF5 refused the remote file driver\n", tag, shown.c_str());
        return 1;
    }
    // The chunk engine fetches the file's chunks on its workers.
    hid_t driver = H5Pget_driver(fapl.get());
    if (driver >= 0) zelk_chunks::register_fetching_driver(driver, zelk_remote::fetch_for_engine);
    zelk_remote::clear_failure();
    hid_t file;
    std::string reason;
    {
        // The reason goes into the one line below, not onto the HDF5 stack's print.
        QuietErrors quiet;
        file = H5Fopen(url, H5F_ACC_RDONLY, fapl.get());
        if (file < 0) reason = open_failure();
        else if (!zelk_remote::adapt_to(file)) reason = open_failure();
    }
    if (!reason.empty()) {
        if (file >= 0) H5Fclose(file);
        say("%s: zelkx_openr_url: %s: %s\n", tag, shown.c_str(), reason.c_str());
        return 1;
    }
    if (!fapl.release()) {
        H5Fclose(file);
        say("%s: zelkx_openr_url: %s: HDF5 refused to release the file access list\n", tag, shown.c_str());
        return 1;
    }
    Owned released(H5Pclose);
    if (file_record(file, released, out) != 0) {
        say("%s: zelkx_openr_url: %s: HDF5 cannot open the root group\n", tag, shown.c_str());
        return 1;
    }
    return 0;
}

// ==== Fast path query ===================================================================

namespace {

// One element of a path and what follows it.
const char *next_element(const char *path, size_t &length) {
    while (*path == '/') ++path;
    length = strcspn(path, "/");
    return path;
}

}  // namespace

ZELKX_API int zelkx_exists(zelk_id *id, const char *path, int *exists) {
    Locked lock;
    const char *function = "zelkx_exists";
    if (refuse_null(tag, function, {{id, "id"}, {path, "path"}, {exists, "exists"}})) return 1;
    if (refuse_dataset_parent(id, function)) return 1;
    // Element by element from the handle's group, each looked up in the
    // group before it (H5Lexists); every element but the last must be a
    // hard link to a group, as zelk_inq_path's listing requires.
    size_t length = 0;
    const char *element = next_element(path, length);
    char *name = static_cast<char *>(malloc(strlen(path) + 1));
    if (!name) {
        say("%s: %s: out of memory for a path of %zu characters\n", tag, function, strlen(path));
        return 1;
    }
    hid_t current = id->grp_id;
    Owned opened(H5Oclose);
    int result = 0, found = 1;
    while (length > 0) {
        memcpy(name, element, length);
        name[length] = '\0';
        const char *rest = next_element(element + length, length);
        bool last = length == 0;
        // "." and ".." name the group itself or nothing for HDF5; no link has them as names.
        if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0) {
            found = 0;
            break;
        }
        // Before the last element the link's type is needed anyway: one
        // lookup gives it, and only a failed one asks whether the link is there.
        H5L_info2_t link;
        herr_t looked_up = -1;
        if (!last) {
            QuietErrors quiet;
            looked_up = H5Lget_info2(current, name, &link, H5P_DEFAULT);
        }
        if (looked_up < 0) {
            htri_t present = H5Lexists(current, name, H5P_DEFAULT);
            if (present < 0 || (present > 0 && !last)) {
                result = 1;
                break;
            }
            if (!present) {
                found = 0;
                break;
            }
        }
        if (last) break;
        // By the link's token: no second lookup of the name.
        hid_t object = link.type == H5L_TYPE_HARD ? H5Oopen_by_token(current, link.u.token) : H5I_INVALID_HID;
        if (link.type == H5L_TYPE_HARD && object < 0) {
            result = 1;
            break;
        }
        if (object < 0 || H5Iget_type(object) != H5I_GROUP) {
            if (object >= 0) H5Oclose(object);
            say("%s: %s: %s in %s is not a group\n", tag, function, name, path);
            result = 1;
            break;
        }
        if (!opened.release()) {
            H5Oclose(object);
            result = 1;
            break;
        }
        opened = object;
        current = object;
        element = rest;
    }
    free(name);
    if (!opened.release()) result = 1;
    if (result == 0) *exists = found;
    return result;
}

// ==== Groups ===========================================================================

ZELKX_API int zelkx_mk_grp_path(zelk_id *parent, const char *path, zelk_id *out) {
    Locked lock;
    if (refuse_null(tag, "zelkx_mk_grp_path", {{parent, "parent"}, {path, "path"}, {out, "out"}})) return 1;
    if (refuse_dataset_parent(parent, "zelkx_mk_grp_path")) return 1;
    hid_t group;
    {
        // An existing group is opened as it is, as `mkdir -p` would.
        QuietErrors quiet;
        group = H5Gopen2(parent->grp_id, path, H5P_DEFAULT);
    }
    if (group < 0) {
        Owned lcpl(H5Pclose);
        lcpl = H5Pcreate(H5P_LINK_CREATE);
        if (!lcpl.ok() || H5Pset_create_intermediate_group(lcpl.get(), 1) < 0) return 1;
        group = H5Gcreate2(parent->grp_id, path, lcpl.get(), H5P_DEFAULT, H5P_DEFAULT);
        if (group < 0) return 1;
        if (!lcpl.release()) {
            H5Gclose(group);
            return 1;
        }
    }
    out->grp_id = group;
    out->kind = ZELK_KIND_GRP;
    return 0;
}

// ==== Many processes on one file ===========================================================

#ifdef ZELKX_PARALLEL

namespace {

int open_mpi(const char *path, unsigned flags, bool create, MPI_Comm comm, MPI_Info info, zelk_id *out) {
    Owned fapl(H5Pclose);
    fapl = H5Pcreate(H5P_FILE_ACCESS);
    if (!fapl.ok() || H5Pset_fapl_mpio(fapl.get(), comm, info) < 0) return 1;
    if (file_record(create ? H5Fcreate(path, flags, H5P_DEFAULT, fapl.get()) : H5Fopen(path, flags, fapl.get()), fapl,
                    out) != 0)
        return 1;
    // The engine asks an MPI-IO file nothing: copying its access properties
    // is collective, and transfers are not.
    zelk_chunks::exclude_file(out->file_id);
    return 0;
}

}  // namespace

ZELKX_API int zelkx_openr_mpi(const char *path, int option, MPI_Comm comm, MPI_Info info, zelk_id *out) {
    Locked lock;
    if (refuse_null(tag, "zelkx_openr_mpi", {{path, "path"}, {out, "out"}})) return 1;
    if (static_cast<unsigned>(option) > 1) {
        say("%s: zelkx_openr_mpi: the option must be 0 (read-only) or 1 (read-write), not %d\n", tag, option);
        return 1;
    }
    return open_mpi(path, option ? H5F_ACC_RDWR : H5F_ACC_RDONLY, false, comm, info, out);
}

ZELKX_API int zelkx_openw_mpi(const char *path, int option, MPI_Comm comm, MPI_Info info, zelk_id *out) {
    Locked lock;
    if (refuse_null(tag, "zelkx_openw_mpi", {{path, "path"}, {out, "out"}})) return 1;
    if (static_cast<unsigned>(option) > 1) {
        say("%s: zelkx_openw_mpi: the option must be 0 (exclusive) or 1 (truncate), not %d\n", tag, option);
        return 1;
    }
    return open_mpi(path, option ? H5F_ACC_TRUNC : H5F_ACC_EXCL, true, comm, info, out);
}

ZELKX_API int zelkx_set_transfer(zelk_id *ds, int mode) {
    Locked lock;
    if (refuse_null(tag, "zelkx_set_transfer", {{ds, "ds"}})) return 1;
    if (refuse_non_dataset(ds, "zelkx_set_transfer")) return 1;
    if (mode != ZELKX_INDEPENDENT && mode != ZELKX_COLLECTIVE) {
        say("%s: zelkx_set_transfer: the mode must be ZELKX_INDEPENDENT or ZELKX_COLLECTIVE, not %d\n", tag, mode);
        return 1;
    }
    for (size_t i = 0; i < collective_count; ++i)
        if (collective[i] == ds->ds_id) collective[i] = collective[--collective_count];
    if (mode == ZELKX_INDEPENDENT) return 0;
    auto *grown = static_cast<hid_t *>(realloc(collective, (collective_count + 1) * sizeof(hid_t)));
    if (!grown) {
        say("%s: zelkx_set_transfer: out of memory\n", tag);
        return 1;
    }
    collective = grown;
    collective[collective_count++] = ds->ds_id;
    return 0;
}

#endif
