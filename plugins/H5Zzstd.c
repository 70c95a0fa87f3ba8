/* HDF5 filter plugin for Zstandard (registered filter 32015), over Debian's
 * libzstd.  Each chunk is one zstd frame; cd_values[0], when given, is the
 * compression level.  This is the format hdf5plugin and h5py users write.
 * The decoded size that the frame header claims is allocated only when
 * zstd can produce it from the chunk's bytes. */
#include <stdlib.h>

#include <H5PLextern.h>
#include <zstd.h>

#include "plugin_limits.h"

#define ZSTD_FILTER 32015

static size_t zstd_filter(unsigned flags, size_t cd_nelmts, const unsigned cd_values[], size_t nbytes,
                          size_t *buf_size, void **buf) {
    size_t out_size, written;
    void *out;
    if (flags & H5Z_FLAG_REVERSE) {
        unsigned long long content = ZSTD_getFrameContentSize(*buf, nbytes);
        if (content == ZSTD_CONTENTSIZE_ERROR) return ZELK_FILTER_FAIL("zstd", "not a zstd frame");
        if (content == ZSTD_CONTENTSIZE_UNKNOWN) return ZELK_FILTER_FAIL("zstd", "frame without its decoded size");
        if (!zelk_plausible_size(content, nbytes, ZELK_ZSTD_MAX_RATIO, 0))
            return ZELK_FILTER_FAIL("zstd", "decoded size claimed by the frame is implausible");
        out_size = (size_t)content;
        out = malloc(out_size ? out_size : 1);
        if (!out) return 0;
        written = ZSTD_decompress(out, out_size, *buf, nbytes);
    } else {
        int level = cd_nelmts > 0 ? (int)cd_values[0] : 0;
        out_size = ZSTD_compressBound(nbytes);
        out = malloc(out_size);
        if (!out) return 0;
        written = ZSTD_compress(out, out_size, *buf, nbytes, level);
    }
    if (ZSTD_isError(written)) {
        free(out);
        return ZELK_FILTER_FAIL("zstd", ZSTD_getErrorName(written));
    }
    free(*buf);
    *buf = out;
    *buf_size = out_size;
    return written;
}

static const H5Z_class2_t zstd_class[1] = {{
    H5Z_CLASS_T_VERS, (H5Z_filter_t)ZSTD_FILTER, 1, 1, "Zstandard compression: http://www.zstd.net", NULL, NULL,
    (H5Z_func_t)zstd_filter,
}};

H5PL_type_t H5PLget_plugin_type(void) { return H5PL_TYPE_FILTER; }
const void *H5PLget_plugin_info(void) { return zstd_class; }
