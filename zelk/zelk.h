/*
 * libzelk: handle-based reading and writing of HDF5 files.
 *
 * Every function returns 0 on success and 1 on failure (zelk_attr_exist:
 * 0 when the attribute exists, 1 when it does not).  Failures the library
 * detects itself print one short diagnostic to standard output; failures of
 * HDF5 calls are reported by HDF5's own error printing, as the application set it.
 * A null pointer where none is documented is refused that way too.
 *
 * Handles: the caller allocates every zelk_id and passes its address.  A
 * record becomes a handle only when a filling function (zelk_openr, zelk_openw,
 * zelk_set_grp, zelk_set_ds, zelk_mk_grp, zelk_mk_ds) succeeds on it; it holds
 * its own HDF5 identifiers until zelk_close.  Filling a record never releases
 * what it held before.  Handles are independent of their parents and may be
 * closed in any order.  Calls may come from several threads: the library
 * serialises them, and each thread has its own group listing; one handle must
 * not be used by two threads at once.
 */
#ifndef ZELK_H
#define ZELK_H

#include <stdint.h>

#include <hdf5.h>

#ifdef __cplusplus
extern "C" {
#endif

#define ZELK_KIND_FILE 0 /* an open file and its root group "/" */
#define ZELK_KIND_GRP 1  /* an open group */
#define ZELK_KIND_DS 2   /* an open dataset, with optional slab state */

/* No dataset or attribute of higher rank is read, written, created or described. */
#define ZELK_MAX_RANK 6

typedef struct zelk_id {
    int32_t kind;    /* ZELK_KIND_FILE, ZELK_KIND_GRP or ZELK_KIND_DS */
    hid_t file_id;   /* file handles: the file */
    hid_t grp_id;    /* file handles: the root group; group handles: the group */
    hid_t ds_id;     /* dataset handles: the dataset */
    int32_t slab_init; /* dataset handles: 1 while the slab state below is held */
    /* Slab state, kept between slab transfers and released by zelk_close. */
    hid_t file_space;
    hid_t mem_space;
    hid_t native_type;
    int32_t rank;
    hsize_t slab_count[ZELK_MAX_RANK];
} zelk_id;

/* ---- Handles and files ------------------------------------------------- */

/* Releases the HDF5 objects of a handle: a root group, then its file (flushed
 * first when opened for writing), a group, or a dataset and then its slab
 * state.  Every step is attempted even when an earlier one fails.  The record
 * keeps its kind and identifiers (only slab_init is reset); closing it twice
 * is refused by HDF5.  Returns 1 when any release step fails or kind is unknown. */
int zelk_close(zelk_id *id);

/* Opens the existing HDF5 file `path` into the file handle `out`.
 * option 0: read-only; 1: read-write.  A missing or non-HDF5 file gives 1
 * silently, with HDF5's error printing left exactly as it was. */
int zelk_openr(const char *path, int option, zelk_id *out);

/* Creates the HDF5 file `path` into the file handle `out`.
 * option 0: fail if the file exists; 1: truncate an existing file. */
int zelk_openw(const char *path, int option, zelk_id *out);

/* Opens (set) or creates (mk) the group or dataset `name`, resolved by HDF5
 * relative to the group of the file or group handle `parent`, into `out`.
 * A dataset handle as parent is refused with a message.  On an HDF5 failure
 * the identifier field of `out` may hold HDF5's negative result. */
int zelk_set_grp(zelk_id *parent, const char *name, zelk_id *out);
int zelk_set_ds(zelk_id *parent, const char *name, zelk_id *out);
int zelk_mk_grp(zelk_id *parent, const char *name, zelk_id *out);

/* Creates a fixed-size dataset of stored datatype `type` (the caller's; not
 * released) with `rank` (at most ZELK_MAX_RANK) extents `dims`.  When only the
 * final release of its dataspace fails, returns 1 with `out` a complete handle. */
int zelk_mk_ds(zelk_id *parent, const char *name, hid_t type, int rank, int *dims, zelk_id *out);

/* ---- Dataset transfer ---------------------------------------------------- */
/* Buffers hold elements of the dataset's native datatype (zelk_info) in
 * row-major order.  Integer and float datasets move both ways; fixed-length
 * string datasets are read whole, as HDF5 delivers them. */

int zelk_rd_ds(zelk_id *id, void *data);
int zelk_wr_ds(zelk_id *id, void *data);
/* Opens the dataset `name` below `parent`, reads it whole and releases it. */
int zelk_grab_ds(zelk_id *parent, const char *name, void *data);

/* Slab transfers: `start` and `count` hold one element per dimension of the
 * dataset; `data` holds count[0] * ... * count[rank-1] elements.  The first
 * call sets up state in the handle that later calls reuse; a call with the
 * same count as the last one creates no HDF5 object. */
int zelk_rd_ds_slice(zelk_id *id, int *start, int *count, void *data);
int zelk_wr_ds_slice(zelk_id *id, int *start, int *count, void *data);
/* Opens the dataset `name` below `parent`, reads one slab and releases it. */
int zelk_grab_ds_slice(zelk_id *parent, const char *name, int *start, int *count, void *data);

/* ---- Attributes ------------------------------------------------------------ */
/* The location is the dataset of a dataset handle, else the handle's group
 * (a file handle's root group). */

/* Reads an integer, float or string attribute in native form.  A fixed-length
 * string attribute is followed by one zero byte at offset storage size, so
 * `buf` needs storage size + 1 bytes.  A variable-length string attribute
 * delivers one char * per element, which the caller frees with H5free_memory;
 * like zelk_info's native datatype, the strings are the caller's once written,
 * also when a release after the read fails (null the pointers beforehand to
 * tell). */
int zelk_rd_attr(zelk_id *id, const char *attr_name, void *buf);

/* Creates attribute `attr_name` stored as `type` (the caller's; not released),
 * scalar for rank 0 (dims may be null), and writes `data`, given in the native
 * form of `type`.  An existing name is refused by HDF5. */
int zelk_wr_attr(zelk_id *id, const char *attr_name, hid_t type, int rank, int *dims, const void *data);

/* Creates a fixed-length, NUL-terminated string attribute with elements of
 * `len` bytes taken end to end from `str`.  For rank 0 a `len` below 1 means
 * strlen(str); for other ranks a negative `len` is refused. */
int zelk_wr_attr_str(zelk_id *id, const char *attr_name, int rank, int *dims, int len, const char *str);

/* ---- Inquiry ----------------------------------------------------------------- */

/* Describes the attribute `attr_name` of the handle's object, or (attr_name
 * null, dataset handles only) the dataset itself: class of the stored
 * datatype, a new native datatype (the caller's from the moment it is
 * written, also on failure; close it with H5Tclose), rank, up to six extents
 * and the stored element size.  Out-parameters are written as their values
 * become known; extents or sizes beyond the int range are refused. */
int zelk_info(zelk_id *id, const char *attr_name, int *type_class, hid_t *native_type, int *rank, int *dims,
              int *size);

/* 0 when the handle's object has an attribute `attr_name`, 1 otherwise.
 * Prints nothing and leaves HDF5's error printing as it was. */
int zelk_attr_exist(zelk_id *id, const char *attr_name);

/* ---- Group inspection ---------------------------------------------------------- */

/* Lists the members of a file or group handle's group in increasing byte
 * order of name, with each member's object type (H5G_obj_t, links not
 * followed).  *names and *types point into a listing owned by the library:
 * do not free them; they stay valid until the next listing (the next call
 * here that is not refused, or a zelk_inq_path that lists a group). */
int zelk_grp_contents(zelk_id *id, int *n_obj, char ***names, int **types);

/* Sets *exists to 1 when every slash-separated element of `path` exists below
 * the handle's group (each but the last a group), 0 when one is missing.
 * Returns 1, *exists untouched, on failure.  Replaces the listing. */
int zelk_inq_path(zelk_id *id, const char *path, int *exists);

#ifdef __cplusplus
}
#endif

#endif /* ZELK_H */
