/* HDF5 filter plugin for Blosc (registered filter 32001), over Debian's
 * libblosc 1.x.  Parameters as the registered filter keeps them:
 * cd_values[0] the filter revision, [1] the Blosc format version, [2] the
 * element size, [3] the chunk size in bytes (set when the dataset is
 * created), then optionally [4] the compression level (default 5), [5]
 * shuffle (default 1) and [6] the compressor code.
 *
 * Decoding validates the Blosc header against the chunk's bytes before
 * anything is allocated, and bounds the decoded size by what the codecs
 * inside Blosc can produce; the context functions keep no global state, so
 * HDF5 and other threads may decode at once. */
#include <stdlib.h>

#include <H5PLextern.h>
#include <blosc.h>

#include "plugin_limits.h"

#define BLOSC_FILTER 32001
#define BLOSC_FILTER_REVISION 2 /* several compressors, since Blosc 1.3 */

static herr_t blosc_set_local(hid_t dcpl, hid_t type, hid_t space) {
    unsigned flags, values[8] = {0};
    size_t nelements = 8;
    hsize_t chunk[H5S_MAX_RANK];
    (void)space;
    if (H5Pget_filter_by_id2(dcpl, BLOSC_FILTER, &flags, &nelements, values, 0, NULL, NULL) < 0) return -1;
    if (nelements < 4) nelements = 4;
    values[0] = BLOSC_FILTER_REVISION;
    values[1] = BLOSC_VERSION_FORMAT;
    int rank = H5Pget_chunk(dcpl, H5S_MAX_RANK, chunk);
    if (rank < 0) return -1;
    size_t element = H5Tget_size(type);
    if (element == 0) return -1;
    /* The element size that shuffling sees: an array's base type. */
    size_t base = element;
    if (H5Tget_class(type) == H5T_ARRAY) {
        hid_t super = H5Tget_super(type);
        if (super < 0) return -1;
        base = H5Tget_size(super);
        H5Tclose(super);
    }
    values[2] = base > BLOSC_MAX_TYPESIZE ? 1 : (unsigned)base;
    uint64_t bytes = element;
    for (int i = 0; i < rank; ++i) bytes *= chunk[i];
    values[3] = (unsigned)bytes;
    return H5Pmodify_filter(dcpl, BLOSC_FILTER, flags, nelements, values);
}

static size_t blosc_decode(size_t nbytes, size_t *buf_size, void **buf) {
    size_t decoded = 0;
    if (blosc_cbuffer_validate(*buf, nbytes, &decoded) < 0)
        return ZELK_FILTER_FAIL("blosc", "header does not match the chunk");
    if (!zelk_plausible_size(decoded, nbytes, ZELK_BLOSC_MAX_RATIO, 0))
        return ZELK_FILTER_FAIL("blosc", "decoded size claimed by the chunk is implausible");
    void *out = malloc(decoded ? decoded : 1);
    if (!out) return ZELK_FILTER_FAIL("blosc", "out of memory");
    int status = blosc_decompress_ctx(*buf, out, decoded, 1);
    if (status < 0 || (size_t)status != decoded) {
        free(out);
        return ZELK_FILTER_FAIL("blosc", "corrupted chunk");
    }
    free(*buf);
    *buf = out;
    *buf_size = decoded ? decoded : 1;
    return decoded;
}

static size_t blosc_encode(size_t cd_nelmts, const unsigned cd_values[], size_t nbytes, size_t *buf_size,
                           void **buf) {
    if (cd_nelmts < 4) return ZELK_FILTER_FAIL("blosc", "fewer than 4 filter parameters");
    size_t element = cd_values[2] ? cd_values[2] : 1;
    int level = cd_nelmts >= 5 ? (int)cd_values[4] : 5;
    int shuffle = cd_nelmts >= 6 ? (int)cd_values[5] : 1;
    const char *compressor = BLOSC_BLOSCLZ_COMPNAME;
    if (cd_nelmts >= 7 && blosc_compcode_to_compname((int)cd_values[6], &compressor) < 0)
        return ZELK_FILTER_FAIL("blosc", "compressor not in this Blosc library");
    /* Output no larger than the input: when Blosc cannot fit it, the chunk
     * is stored unfiltered (the filter is optional). */
    void *out = malloc(nbytes ? nbytes : 1);
    if (!out) return ZELK_FILTER_FAIL("blosc", "out of memory");
    int written = blosc_compress_ctx(level, shuffle, element, nbytes, *buf, out, nbytes, compressor, 0, 1);
    if (written <= 0) {
        free(out);
        return written == 0 ? 0 : ZELK_FILTER_FAIL("blosc", "compression failed");
    }
    free(*buf);
    *buf = out;
    *buf_size = nbytes ? nbytes : 1;
    return (size_t)written;
}

static size_t blosc_filter(unsigned flags, size_t cd_nelmts, const unsigned cd_values[], size_t nbytes,
                           size_t *buf_size, void **buf) {
    if (flags & H5Z_FLAG_REVERSE) return blosc_decode(nbytes, buf_size, buf);
    return blosc_encode(cd_nelmts, cd_values, nbytes, buf_size, buf);
}

static const H5Z_class2_t blosc_class[1] = {{
    H5Z_CLASS_T_VERS, (H5Z_filter_t)BLOSC_FILTER, 1, 1, "HDF5 blosc filter", NULL, blosc_set_local,
    (H5Z_func_t)blosc_filter,
}};

H5PL_type_t H5PLget_plugin_type(void) { return H5PL_TYPE_FILTER; }
const void *H5PLget_plugin_info(void) { return blosc_class; }
