/*
 * libzelkx: what the twenty functions of libzelk cannot do, on the same
 * zelk_id records: chunked and compressed datasets, datasets that grow,
 * string datasets, 64-bit extents and offsets, attribute names, replacing and
 * deleting attributes, group paths with their parents.
 *
 * Every function returns 0 on success and 1 on failure.  Failures the
 * library detects itself print one line to standard output beginning with
 * "zelkx/zelkx.cpp: " and the function's name; failures of HDF5 calls are
 * reported by HDF5's own error printing, as the application set it; a null
 * pointer where none is documented is refused with a line too.  Records
 * filled here are ordinary libzelk handles: release them with zelk_close.
 * Calls may come from several threads; one handle must not be used by two
 * threads at once.
 */
#ifndef ZELKX_H
#define ZELKX_H

#include <stddef.h>
#include <stdint.h>

#include "zelk.h"
#include "zelkx_config.h" /* ZELKX_PARALLEL in the parallel variant */

#ifdef ZELKX_PARALLEL
#include <mpi.h>
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* A maximum extent that has no limit. */
#define ZELKX_UNLIMITED (-1)

/* How a new dataset is stored.  A null layout, or one of all zeros, gives
 * an automatic chunk shape and no filter. */
typedef struct zelkx_layout {
    const int64_t *chunk; /* chunk extents, one per dimension; null: automatic (a 64th of the
                             dataset, 8 KiB to 1 MiB, an unlimited dimension counted as at least
                             1024 long; whole rows of the fastest dimensions first) */
    int deflate;          /* deflate (gzip) level 1 to 9; 0: none */
    int shuffle;          /* nonzero: shuffle the bytes of elements before compressing */
    unsigned filter;      /* another filter by number, applied after deflate: szip 4, bzip2 307,
                             lzf 32000, blosc 32001, lz4 32004, zstd 32015, ...; 0: none.  Set
                             optional, as HDF5 sets deflate: a chunk it cannot shrink is stored
                             as it is */
    size_t n_values;      /* the filter's parameters */
    const unsigned *values;
} zelkx_layout;

/* ---- Datasets -------------------------------------------------------------- */

/* Creates a chunked dataset `name` below the file or group handle `parent`,
 * stored as `type` (the caller's; not released), of `rank` dimensions with
 * extents `dims` and maximum extents `maxdims` (null: the extents;
 * ZELKX_UNLIMITED: no limit), and fills `out` as a dataset handle whose chunk
 * cache fits the dataset.  `layout` may be null. */
int zelkx_mk_ds(zelk_id *parent, const char *name, hid_t type, int rank, const int64_t *dims,
                const int64_t *maxdims, const zelkx_layout *layout, zelk_id *out);

/* Appends a slab to the end of the first dimension: the extent grows by
 * count[0], and count[1..] must equal the other extents.  `data` holds the
 * slab in the dataset's native form.  The handle's slab state is kept valid
 * for zelk_rd_ds_slice and zelk_wr_ds_slice. */
int zelkx_append(zelk_id *ds, const int64_t *count, const void *data);

/* Reads or writes a slab with 64-bit starts and counts (one per dimension),
 * in the dataset's native form. */
int zelkx_rd_slab(zelk_id *ds, const int64_t *start, const int64_t *count, void *data);
int zelkx_wr_slab(zelk_id *ds, const int64_t *start, const int64_t *count, const void *data);

/* Describes a dataset (attr_name null) or an attribute with 64-bit extents:
 * the stored class, the native datatype (the caller's: H5Tclose it), the
 * rank, the extents and the maximum extents (ZELKX_UNLIMITED for none; may
 * be null).  dims and maxdims need room for ZELK_MAX_RANK elements.  The
 * rank is ZELKX_NULL_SPACE for a null dataspace (no elements, no extents;
 * h5py's Empty), 0 for a scalar (one element). */
#define ZELKX_NULL_SPACE (-1)
int zelkx_info(zelk_id *id, const char *attr_name, int *type_class, hid_t *native_type, int *rank, int64_t *dims,
               int64_t *maxdims);

/* ---- String datasets --------------------------------------------------------- */

/* Creates a dataset of strings: fixed-length of `length` bytes each (null
 * padded), or variable-length when `length` is 0; UTF-8 when `utf8` is
 * nonzero, else ASCII.  Otherwise as zelkx_mk_ds. */
int zelkx_mk_ds_str(zelk_id *parent, const char *name, int rank, const int64_t *dims, const int64_t *maxdims,
                    size_t length, int utf8, const zelkx_layout *layout, zelk_id *out);

/* Writes or reads the strings of a slab (start and count null: the whole
 * dataset), one NUL-terminated string per element in row-major order.
 * Fixed-length strings longer than the length are cut.  The strings read are
 * the caller's: release them with zelkx_free_strings. */
int zelkx_wr_str(zelk_id *ds, const int64_t *start, const int64_t *count, const char *const *strings);
int zelkx_rd_str(zelk_id *ds, const int64_t *start, const int64_t *count, char **strings);

/* ---- HDF5's reasons ----------------------------------------------------------------
 *
 * After zelkx_watch_errors(1), a handler stands in front of the calling
 * thread's HDF5 error handler: it keeps the innermost error (description,
 * major, minor) of the first HDF5 call that fails, from the library or
 * from the program, and hands the stack on to the handler that was set, so
 * that HDF5 prints as the program had it.  zelkx_watch_errors(0) puts that
 * handler back (one the program set meanwhile stays). */
int zelkx_watch_errors(int on);

/* Copies the kept text into `text` (at most size - 1 bytes and a zero byte;
 * text may be null) and forgets it: "" when nothing failed since the last
 * call, or when nothing is watched.  Returns the whole text's length. */
size_t zelkx_error_text(char *text, size_t size);

/* For interfaces that report failures in their own terms (the C++ header
 * and the Fortran modules): from zelkx_quiet_begin() to zelkx_quiet_end()
 * on the calling thread (nested pairs count as the outermost one), HDF5's
 * errors are watched as after zelkx_watch_errors(1) but not printed, and
 * the one-line messages of both libraries are kept instead of printed.
 * zelkx_messages copies the lines kept, joined by "; " (at most size - 1
 * bytes and a zero byte; text may be null), forgets them and returns their
 * whole length; zelkx_error_text gives HDF5's reason.  What is kept when
 * the outermost pair ends is dropped.  zelkx_print_errors(1) lets HDF5
 * print its stack inside such calls too, in every thread; 0 (the default)
 * keeps them quiet.  Begin and end return 0, or 1 when HDF5 refused to
 * change its error handler (the lines are kept anyway). */
int zelkx_quiet_begin(void);
int zelkx_quiet_end(void);
size_t zelkx_messages(char *text, size_t size);
void zelkx_print_errors(int on);

/* ---- Typed transfers -------------------------------------------------------------
 *
 * Datasets and attributes in a memory type of the caller's (not released
 * here), which HDF5 converts from or to the stored type: a compound read
 * field by field (the memory type names the members it wants), an enum as
 * an enum of the caller's (members matched by name) or as its integer base,
 * h5py's bool (an enum of int8) as an integer, complex numbers (h5py's
 * compound of "r" and "i") into a two-member struct, array members, and
 * variable-length members (hvl_t, or char * for strings).  A conversion
 * HDF5 does not have is refused before any byte moves, with one line naming
 * the object and both type classes. */

/* New memory types (the caller's: H5Tclose) for what h5py stores: complex
 * numbers, a compound of "r" and "i" each a native float of `part_size`
 * bytes (4 or 8; C's float complex and double complex, C++'s std::complex,
 * Fortran's complex); and bool, an enum of int8 with FALSE 0 and TRUE 1.
 * Negative on failure. */
hid_t zelkx_complex_type(size_t part_size);
hid_t zelkx_bool_type(void);

/* Reads or writes the whole dataset (start and count null) or one slab. */
int zelkx_rd_as(zelk_id *ds, hid_t mem_type, const int64_t *start, const int64_t *count, void *data);
int zelkx_wr_as(zelk_id *ds, hid_t mem_type, const int64_t *start, const int64_t *count, const void *data);

/* Reads one member of a compound dataset, a column of a table, for the
 * whole dataset (start and count null) or one slab: `member` names it, by
 * its path for a member of a nested compound ("pos/x"); `data` receives one
 * value of `mem_type` for each element, HDF5 converting (a fixed-length
 * string type of the column's size for a string column).  An array member
 * is read as its values in row-major order, each of `mem_type`, when
 * `mem_type` is not an array type itself.  `n` is how many values of
 * `mem_type` `data` holds: refused, with one line, unless it is what the
 * read writes. */
int zelkx_rd_member(zelk_id *ds, const char *member, hid_t mem_type, const int64_t *start, const int64_t *count,
                    size_t n, void *data);

/* Releases what a read of variable-length data allocated in `data`: the
 * elements of a slab of `count` (null: the whole dataset), as zelkx_rd_as
 * read them with `mem_type` (H5Treclaim). */
int zelkx_reclaim(zelk_id *ds, hid_t mem_type, const int64_t *count, void *data);

/* The same for a whole attribute that zelkx_rd_attr_as read with `mem_type`. */
int zelkx_reclaim_attr(zelk_id *id, const char *attr_name, hid_t mem_type, void *data);

/* Reads a whole attribute, or writes the whole value of an existing one
 * (refused when there is none: zelkx_wr_attr creates attributes of any type,
 * compound, enum and array included). */
int zelkx_rd_attr_as(zelk_id *id, const char *attr_name, hid_t mem_type, void *data);
int zelkx_wr_attr_as(zelk_id *id, const char *attr_name, hid_t mem_type, const void *data);

/* ---- Named datatypes ------------------------------------------------------------
 *
 * Commits a copy of `type` as the named datatype `name` below the file or
 * group handle `parent`, and gives the committed datatype in `*committed`
 * (the caller's: H5Tclose; H5I_INVALID_HID on failure).  Datasets and
 * attributes created with it (zelk_mk_ds, zelkx_mk_ds, zelk_wr_attr,
 * zelkx_wr_attr) refer to the named type instead of holding a copy: netCDF-4
 * readers (ncdump, netCDF4-python) show compound and enum variables and
 * attributes only when their types are named so, and (in a group that does
 * not track creation order, as zelk_openw's files) only when the type's name
 * sorts before the variable's: netCDF-C reads a group's members in the byte
 * order of their names and hides a variable whose type comes later ("Sky"
 * before "skies"; "sky_t" after). */
int zelkx_commit_type(zelk_id *parent, const char *name, hid_t type, hid_t *committed);

/* ---- Attributes ------------------------------------------------------------------ */

/* The names of the attributes of a file, group or dataset handle, in
 * increasing byte order: `*names` is an array of `*n` strings, the caller's
 * until zelkx_free_strings(*n, *names) releases the strings and the array. */
int zelkx_attr_names(zelk_id *id, int *n, char ***names);

/* Releases `n` strings and, for an array from zelkx_attr_names, the array
 * (for zelkx_rd_str the caller owns the array: pass free_array 0). */
void zelkx_free_strings(int n, char **strings, int free_array);

/* Writes a numeric attribute as zelk_wr_attr does, replacing one of the
 * same name; rank 0 is a scalar.  For a compound `type` the data are in the
 * layout `type` describes (its member offsets and size, packed or not), each
 * member in the native form of its type: a packed type takes packed data. */
int zelkx_wr_attr(zelk_id *id, const char *attr_name, hid_t type, int rank, const int64_t *dims, const void *data);

/* Writes `text` as a fixed-length string attribute, replacing one of the
 * same name; the empty string is allowed; UTF-8 when `utf8` is nonzero. */
int zelkx_wr_attr_text(zelk_id *id, const char *attr_name, const char *text, int utf8);

/* Writes `text` as a variable-length UTF-8 string attribute, replacing one
 * of the same name: h5py's own form of a str, which h5py reads as str (it
 * reads fixed-length strings, ASCII or UTF-8, as bytes). */
int zelkx_wr_attr_vstr(zelk_id *id, const char *attr_name, const char *text);

/* Deletes an attribute. */
int zelkx_del_attr(zelk_id *id, const char *attr_name);

/* ---- Dimension scales ---------------------------------------------------------------
 * Through HDF5's dimension scale interface (H5DS), so that netCDF-4 readers
 * (ncdump, netCDF4-python) and h5py see named, shared dimensions. */

/* Makes the dataset of `ds` a dimension scale named `dim_name` (netCDF-4
 * names the dimension after the scale dataset). */
int zelkx_make_scale(zelk_id *ds, const char *dim_name);

/* Attaches the dimension scale `scale` to dimension `dim` (0-based, slowest
 * first) of the dataset `ds`; both in one file opened for writing. */
int zelkx_attach_scale(zelk_id *ds, zelk_id *scale, int dim);

/* ---- Checkpoints ------------------------------------------------------------------- */

/* Writes out everything written so far to the file of `handle` (a file,
 * group or dataset handle): data, metadata and the file's size, so that a
 * process killed after this call and before its next write leaves a file
 * that opens with all of it.  Without it, a crash loses what HDF5 still held
 * in memory and may leave a file that does not open (see the README). */
int zelkx_flush(zelk_id *handle);

/* ---- Threads ---------------------------------------------------------------------
 *
 * Whole and slab transfers of chunked datasets decode and encode their
 * chunks on worker threads of the library's own (see the README's section
 * on threads and memory).  zelkx_set_threads sets how many threads later
 * transfers use, counting the calling thread: 0 restores the default
 * (ZELK_THREADS from the environment, else the CPUs the process may run on,
 * at most 16); 1 uses no worker threads at all, every transfer taking
 * HDF5's own path.  Result 0; 1 for a negative count or one above 256.
 * zelkx_threads returns the count that later transfers use. */
int zelkx_set_threads(int threads);
int zelkx_threads(void);

/* ---- What a path is ------------------------------------------------------------------ */

/* What `path` names, to tell why zelk_openr refused it: ZELKX_HDF5_FILE
 * (an HDF5 file, which may still fail to open), ZELKX_NO_FILE (nothing
 * there), ZELKX_UNREADABLE (there, but this process may not read it),
 * ZELKX_DIRECTORY, ZELKX_NOT_HDF5 (a readable file that is not HDF5).  -1
 * for a null path.  Prints nothing; HDF5's error printing is left off for
 * its probe, as zelk_openr leaves it. */
#define ZELKX_HDF5_FILE 0
#define ZELKX_NO_FILE 1
#define ZELKX_UNREADABLE 2
#define ZELKX_DIRECTORY 3
#define ZELKX_NOT_HDF5 4
int zelkx_file_kind(const char *path);

/* ---- Files still being written (SWMR) ----------------------------------------------
 *
 * One process writes while others read the same file as it grows
 * (single-writer, multiple-reader).  The writer creates the file with
 * zelkx_openw_swmr (truncating one that exists), creates its groups,
 * datasets and attributes, and calls zelkx_start_swmr; from then on it only
 * writes data.  zelkx_append, zelkx_wr_slab and zelkx_wr_str flush what
 * readers need (H5Dflush) before they return; what the core functions write
 * reaches readers with the next of those, zelkx_flush or zelk_close.
 * Readers open with zelkx_openr_swmr and call zelkx_refresh on a dataset
 * handle to see what has been added since. */

/* Creates `path` in the file format SWMR needs (HDF5 1.10's), into the file
 * handle `out`. */
int zelkx_openw_swmr(const char *path, zelk_id *out);

/* Switches the file of the file handle `file` to SWMR writing; its datasets
 * must exist: no object or attribute can be created afterwards. */
int zelkx_start_swmr(zelk_id *file);

/* Opens `path` for SWMR reading (read-only) into the file handle `out`. */
int zelkx_openr_swmr(const char *path, zelk_id *out);

/* Brings a dataset handle up to date with what the writer has flushed: its
 * extent, and the slab state of the core functions, so that zelk_rd_ds_slice,
 * zelkx_rd_slab and zelkx_info see the new extent. */
int zelkx_refresh(zelk_id *ds);

/* ---- Files on web servers and object stores ----------------------------------------
 *
 * Opens `url` read-only into the file handle `out`: http://HOST/PATH and
 * https://HOST/PATH as given, s3://BUCKET/KEY on Amazon S3 or, with
 * AWS_ENDPOINT_URL set, on an S3-compatible store (path-style).  Requests to
 * S3 are signed with the credentials of AWS_ACCESS_KEY_ID,
 * AWS_SECRET_ACCESS_KEY (and AWS_SESSION_TOKEN), else of the profile
 * AWS_PROFILE (default "default") of ~/.aws/credentials, else go
 * anonymous; AWS_REGION names the region.  ZELK_CA_FILE names the CA
 * certificates to trust, ZELK_HTTP_TIMEOUT the seconds a request may go
 * without progress (30), AWS_MAX_ATTEMPTS the tries of a request that fails
 * for a passing reason (3).  Every read-side call then works on the handle as
 * on a local file; writes are refused.  Result 1 with one line naming the
 * URL and the reason; `out` is filled only on success.  See docs/remote.md. */
int zelkx_openr_url(const char *url, zelk_id *out);

/* ---- Fast path query ---------------------------------------------------------------- */

/* The answer of zelk_inq_path, at about the cost of one H5Lexists per path
 * element and without listing any group: *exists is 1 when every
 * slash-separated element of `path` exists below the handle's group (each
 * but the last a hard link to a group), 0 when one is missing.  An element
 * before the last that is not a group (a dataset, a soft or external link)
 * is refused with one line and result 1, *exists untouched, where
 * zelk_inq_path prints four; the listing is left as it was. */
int zelkx_exists(zelk_id *id, const char *path, int *exists);

/* ---- Groups ---------------------------------------------------------------------- */

/* Opens the group `path` below `parent` into `out`, creating it and every
 * missing group on the way. */
int zelkx_mk_grp_path(zelk_id *parent, const char *path, zelk_id *out);

#ifdef ZELKX_PARALLEL
/* ---- Many processes on one file (the parallel variant) -------------------------
 *
 * Opens or creates a file with the MPI-IO driver on `comm` and `info`; every
 * process of `comm` calls these with the same arguments.  Options as
 * zelk_openr (0 read-only, 1 read-write) and zelk_openw (0 exclusive, 1
 * truncate).  As parallel HDF5 requires, every call that changes the file's
 * structure is collective: all processes call zelk_mk_grp, zelk_mk_ds,
 * zelkx_mk_ds, zelkx_mk_ds_str, zelkx_mk_grp_path, zelk_set_grp, zelk_set_ds,
 * zelk_wr_attr and the other attribute writers, zelkx_append, and zelk_close
 * of every handle of the file, with the same arguments and in the same order.
 * Slab transfers may be made by each process on its own (independent, the
 * default) or by all together (collective, see zelkx_set_transfer). */
int zelkx_openr_mpi(const char *path, int option, MPI_Comm comm, MPI_Info info, zelk_id *out);
int zelkx_openw_mpi(const char *path, int option, MPI_Comm comm, MPI_Info info, zelk_id *out);

#define ZELKX_INDEPENDENT 0
#define ZELKX_COLLECTIVE 1

/* Sets how zelkx_rd_slab, zelkx_wr_slab and zelkx_append move the data of
 * this dataset handle: ZELKX_INDEPENDENT or ZELKX_COLLECTIVE (every process
 * then calls them together, each with its own slab, possibly empty).  The
 * twenty functions always transfer independently. */
int zelkx_set_transfer(zelk_id *ds, int mode);
#endif

#ifdef __cplusplus
}
#endif

#endif
