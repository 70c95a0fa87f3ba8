/* HDF5 filter plugin for h5py's LZF filter (filter 32000), over Debian's
 * liblzf.  The stored format is h5py's: each chunk is one raw LZF block, and
 * cd_values[2] holds the uncompressed chunk size when the writer recorded it.
 * Decoding never allocates more than LZF can produce from the chunk's bytes,
 * whatever the recorded size says. */
#include <errno.h>
#include <stdlib.h>

#include <H5PLextern.h>
#include <lzf.h>

#include "plugin_limits.h"

#define LZF_FILTER 32000
#define LZF_FILTER_VERSION 4

static herr_t lzf_set_local(hid_t dcpl, hid_t type, hid_t space) {
    unsigned flags;
    size_t nelements = 8;
    unsigned values[8] = {0};
    hsize_t chunk[H5S_MAX_RANK];
    (void)space;
    if (H5Pget_filter_by_id2(dcpl, LZF_FILTER, &flags, &nelements, values, 0, NULL, NULL) < 0) return -1;
    if (nelements < 3) nelements = 3;
    values[1] = LZF_FILTER_VERSION;
    int rank = H5Pget_chunk(dcpl, H5S_MAX_RANK, chunk);
    if (rank < 0) return -1;
    size_t size = H5Tget_size(type);
    if (size == 0) return -1;
    for (int i = 0; i < rank; ++i) size *= chunk[i];
    values[2] = (unsigned)size;
    return H5Pmodify_filter(dcpl, LZF_FILTER, flags, nelements, values);
}

static size_t lzf_filter(unsigned flags, size_t cd_nelmts, const unsigned cd_values[], size_t nbytes,
                         size_t *buf_size, void **buf) {
    size_t out_size;
    void *out = NULL;
    unsigned status = 0;
    if (!(flags & H5Z_FLAG_REVERSE)) {
        out_size = nbytes;
        out = malloc(out_size);
        if (!out) return 0;
        status = lzf_compress(*buf, (unsigned)nbytes, out, (unsigned)out_size);
    } else {
        uint64_t most = (uint64_t)nbytes * ZELK_LZF_MAX_RATIO + 64;
        if (most > ZELK_MAX_CHUNK_BYTES) most = ZELK_MAX_CHUNK_BYTES;
        out_size = cd_nelmts >= 3 && cd_values[2] != 0 ? cd_values[2] : *buf_size;
        if (out_size == 0) out_size = 1;
        if (out_size > most) out_size = (size_t)most;
        for (;;) {
            out = malloc(out_size);
            if (!out) return ZELK_FILTER_FAIL("lzf", "out of memory");
            errno = 0;
            status = lzf_decompress(*buf, (unsigned)nbytes, out, (unsigned)out_size);
            if (status != 0 || errno != E2BIG || out_size >= most) break;
            free(out);
            out = NULL;
            /* The recorded size did not suffice: grow, within what LZF can produce. */
            out_size = out_size + *buf_size > most ? (size_t)most : out_size + *buf_size;
        }
        if (status == 0) {
            free(out);
            return ZELK_FILTER_FAIL("lzf", "corrupted chunk");
        }
    }
    if (status == 0) {
        free(out);
        return 0;  /* no room to compress into: stored unfiltered (h5py's filter is optional) */
    }
    free(*buf);
    *buf = out;
    *buf_size = out_size;
    return status;
}

static const H5Z_class2_t lzf_class[1] = {{
    H5Z_CLASS_T_VERS, (H5Z_filter_t)LZF_FILTER, 1, 1, "lzf", NULL, lzf_set_local, (H5Z_func_t)lzf_filter,
}};

H5PL_type_t H5PLget_plugin_type(void) { return H5PL_TYPE_FILTER; }
const void *H5PLget_plugin_info(void) { return lzf_class; }
