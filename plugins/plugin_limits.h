/* What every filter plugin of ours checks before it trusts a size that the
 * stored data claims: a corrupted or hostile chunk must end in HDF5's filter
 * failure, never in a huge allocation or a read past the chunk. */
#ifndef ZELK_PLUGIN_LIMITS_H
#define ZELK_PLUGIN_LIMITS_H

#include <stddef.h>
#include <stdint.h>

#include <hdf5.h>

/* HDF5 stores a chunk's size in 32 bits: no chunk, encoded or decoded, is larger. */
#define ZELK_MAX_CHUNK_BYTES ((uint64_t)0xFFFFFFFFu)

/* The most that each codec makes of one stored byte, with the reasons, and
 * so the most a chunk may claim to decode to.  The library's chunk engine
 * decodes with the same bounds (one answer on either path). */
#define ZELK_LZ4_MAX_RATIO 256     /* an LZ4 sequence of a few bytes copies at most about 255 bytes a byte */
#define ZELK_LZF_MAX_RATIO 128     /* a three-byte LZF back reference copies at most 264 bytes: 88 a byte */
#define ZELK_ZSTD_MAX_RATIO 65536  /* a zstd run block of 4 bytes stands for up to 128 KiB: 32768 a byte, twice */
#define ZELK_BLOSC_MAX_RATIO 65536 /* the most any compressor inside Blosc (zstd's run blocks) gets from a byte */

/* A decoded size `claimed` that a codec whose output is at most `max_ratio`
 * times its input (plus `slack` bytes of framing) can produce from `input`
 * bytes, and that HDF5 can hold as a chunk. */
static inline int zelk_plausible_size(uint64_t claimed, size_t input, uint64_t max_ratio, uint64_t slack) {
    return claimed <= ZELK_MAX_CHUNK_BYTES && claimed <= (uint64_t)input * max_ratio + slack;
}

/* Puts the reason on HDF5's error stack (shown with the filter failure that
 * follows) and returns 0, the filter's failure value. */
#define ZELK_FILTER_FAIL(codec, reason)                                                                    \
    (H5Epush2(H5E_DEFAULT, __FILE__, codec, __LINE__, H5E_ERR_CLS, H5E_PLINE, H5E_READERROR, "%s: %s", codec, \
              reason),                                                                                      \
     (size_t)0)

static inline uint32_t zelk_load_be32(const unsigned char *p) {
    return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | (uint32_t)p[3];
}

static inline void zelk_store_be32(unsigned char *p, uint32_t v) {
    p[0] = (unsigned char)(v >> 24);
    p[1] = (unsigned char)(v >> 16);
    p[2] = (unsigned char)(v >> 8);
    p[3] = (unsigned char)v;
}

#endif
