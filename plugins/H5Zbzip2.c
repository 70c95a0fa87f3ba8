/* HDF5 filter plugin for bzip2 (registered filter 307), over Debian's
 * libbz2.  Each chunk is one bzip2 stream; cd_values[0], when given, is the
 * block size in units of 100 kB (1 to 9, default 9).
 *
 * The decoded size is not stored, so decoding grows its buffer as the
 * stream yields data, never beyond what HDF5 can hold as a chunk, and fails
 * on a stream that ends early or stops making progress. */
#include <bzlib.h>
#include <stdlib.h>

#include <H5PLextern.h>

#include "plugin_limits.h"

#define BZIP2_FILTER 307

static size_t bzip2_decode(size_t nbytes, size_t *buf_size, void **buf) {
    size_t capacity = nbytes * 3 + 1; /* bzip2 averages about 3:1 */
    if (capacity > ZELK_MAX_CHUNK_BYTES) capacity = ZELK_MAX_CHUNK_BYTES;
    char *out = malloc(capacity);
    if (!out) return ZELK_FILTER_FAIL("bzip2", "out of memory");
    bz_stream stream = {0};
    if (BZ2_bzDecompressInit(&stream, 0, 0) != BZ_OK) {
        free(out);
        return ZELK_FILTER_FAIL("bzip2", "decoder could not start");
    }
    stream.next_in = *buf;
    stream.avail_in = nbytes > UINT32_MAX ? UINT32_MAX : (unsigned)nbytes;
    size_t produced = 0;
    const char *reason = NULL;
    for (;;) {
        stream.next_out = out + produced;
        stream.avail_out = capacity - produced > UINT32_MAX ? UINT32_MAX : (unsigned)(capacity - produced);
        unsigned before_in = stream.avail_in, before_out = stream.avail_out;
        int status = BZ2_bzDecompress(&stream);
        produced += before_out - stream.avail_out;
        if (status == BZ_STREAM_END) break;
        if (status != BZ_OK) {
            reason = "corrupted stream";
            break;
        }
        /* Room left but nothing more to read, or no progress at all: the
         * stream was cut short. */
        if (stream.avail_out > 0 &&
            (stream.avail_in == 0 || (before_in == stream.avail_in && before_out == stream.avail_out))) {
            reason = "stream ends early";
            break;
        }
        if (produced == capacity) {
            if (capacity >= ZELK_MAX_CHUNK_BYTES) {
                reason = "decodes to more than a chunk can hold";
                break;
            }
            size_t grown = capacity * 2 > ZELK_MAX_CHUNK_BYTES ? ZELK_MAX_CHUNK_BYTES : capacity * 2;
            char *bigger = realloc(out, grown);
            if (!bigger) {
                reason = "out of memory";
                break;
            }
            out = bigger;
            capacity = grown;
        }
    }
    BZ2_bzDecompressEnd(&stream);
    if (reason) {
        free(out);
        return ZELK_FILTER_FAIL("bzip2", reason);
    }
    free(*buf);
    *buf = out;
    *buf_size = capacity;
    return produced;
}

static size_t bzip2_encode(size_t cd_nelmts, const unsigned cd_values[], size_t nbytes, size_t *buf_size,
                           void **buf) {
    int block = 9;
    if (cd_nelmts > 0) {
        if (cd_values[0] < 1 || cd_values[0] > 9) return ZELK_FILTER_FAIL("bzip2", "block size must be 1 to 9");
        block = (int)cd_values[0];
    }
    if (nbytes > ZELK_MAX_CHUNK_BYTES - 600 - nbytes / 100) return ZELK_FILTER_FAIL("bzip2", "chunk too large");
    unsigned capacity = (unsigned)(nbytes + nbytes / 100 + 600); /* the worst case, as bzip2 documents it */
    char *out = malloc(capacity);
    if (!out) return ZELK_FILTER_FAIL("bzip2", "out of memory");
    unsigned written = capacity;
    if (BZ2_bzBuffToBuffCompress(out, &written, *buf, (unsigned)nbytes, block, 0, 0) != BZ_OK) {
        free(out);
        return ZELK_FILTER_FAIL("bzip2", "compression failed");
    }
    free(*buf);
    *buf = out;
    *buf_size = capacity;
    return written;
}

static size_t bzip2_filter(unsigned flags, size_t cd_nelmts, const unsigned cd_values[], size_t nbytes,
                           size_t *buf_size, void **buf) {
    if (flags & H5Z_FLAG_REVERSE) return bzip2_decode(nbytes, buf_size, buf);
    return bzip2_encode(cd_nelmts, cd_values, nbytes, buf_size, buf);
}

static const H5Z_class2_t bzip2_class[1] = {{
    H5Z_CLASS_T_VERS, (H5Z_filter_t)BZIP2_FILTER, 1, 1, "HDF5 bzip2 filter", NULL, NULL, (H5Z_func_t)bzip2_filter,
}};

H5PL_type_t H5PLget_plugin_type(void) { return H5PL_TYPE_FILTER; }
const void *H5PLget_plugin_info(void) { return bzip2_class; }
