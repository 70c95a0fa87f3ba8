/* HDF5 filter plugin for LZ4 (registered filter 32004), over Debian's liblz4.
 * The stored format is the registered one: an 8-byte big-endian decoded
 * size, a 4-byte big-endian block size, then per block a 4-byte big-endian
 * encoded size and the block, stored as it is when compressing saved
 * nothing.  cd_values[0], when given and nonzero, is the block size.
 *
 * Decoding trusts nothing the chunk claims: the decoded size must be one
 * that LZ4 can produce from the chunk's bytes, every block size must lie
 * within the chunk, and blocks are decoded with LZ4's bounds-checked decoder. */
#include <stdlib.h>
#include <string.h>

#include <H5PLextern.h>
#include <lz4.h>

#include "plugin_limits.h"

#define LZ4_FILTER 32004
#define LZ4_DEFAULT_BLOCK (1u << 30) /* LZ4 blocks must stay below 1.9 GiB */
#define LZ4_HEADER 12

static size_t lz4_decode(size_t nbytes, size_t *buf_size, void **buf) {
    const unsigned char *in = *buf, *end = in + nbytes;
    if (nbytes < LZ4_HEADER) return ZELK_FILTER_FAIL("lz4", "chunk shorter than its header");
    uint64_t decoded = (uint64_t)zelk_load_be32(in) << 32 | zelk_load_be32(in + 4);
    uint64_t block = zelk_load_be32(in + 8);
    if (!zelk_plausible_size(decoded, nbytes, ZELK_LZ4_MAX_RATIO, 0))
        return ZELK_FILTER_FAIL("lz4", "decoded size claimed by the chunk is implausible");
    if (block > decoded) block = decoded;
    if (decoded > 0 && block == 0) return ZELK_FILTER_FAIL("lz4", "block size of 0");
    unsigned char *out = malloc(decoded ? (size_t)decoded : 1), *write = out;
    if (!out) return ZELK_FILTER_FAIL("lz4", "out of memory");
    const unsigned char *read = in + LZ4_HEADER;
    for (uint64_t done = 0; done < decoded; done += block, write += block) {
        if (decoded - done < block) block = decoded - done;
        if (end - read < 4) goto corrupt;
        uint32_t stored = zelk_load_be32(read);
        read += 4;
        if ((size_t)(end - read) < stored) goto corrupt;
        if (stored == block) {
            memcpy(write, read, block);
        } else if (stored > block ||
                   LZ4_decompress_safe((const char *)read, (char *)write, (int)stored, (int)block) != (int)block) {
            goto corrupt;
        }
        read += stored;
    }
    free(*buf);
    *buf = out;
    *buf_size = decoded ? (size_t)decoded : 1;
    return (size_t)decoded;
corrupt:
    free(out);
    return ZELK_FILTER_FAIL("lz4", "corrupted block");
}

static size_t lz4_encode(size_t cd_nelmts, const unsigned cd_values[], size_t nbytes, size_t *buf_size, void **buf) {
    if (nbytes > INT32_MAX) return ZELK_FILTER_FAIL("lz4", "chunk of 2 GiB or more");
    size_t block = cd_nelmts > 0 && cd_values[0] > 0 ? cd_values[0] : LZ4_DEFAULT_BLOCK;
    if (block > nbytes) block = nbytes;
    size_t blocks = nbytes ? (nbytes - 1) / block + 1 : 0;
    size_t capacity = LZ4_HEADER + blocks * (4 + (size_t)LZ4_compressBound((int)block));
    unsigned char *out = malloc(capacity), *write = out + LZ4_HEADER;
    if (!out) return ZELK_FILTER_FAIL("lz4", "out of memory");
    zelk_store_be32(out, (uint32_t)((uint64_t)nbytes >> 32));
    zelk_store_be32(out + 4, (uint32_t)nbytes);
    zelk_store_be32(out + 8, (uint32_t)block);
    const char *read = *buf;
    for (size_t done = 0; done < nbytes; done += block, read += block) {
        if (nbytes - done < block) block = nbytes - done;
        int stored = LZ4_compress_default(read, (char *)write + 4, (int)block, LZ4_compressBound((int)block));
        if (stored <= 0) {
            free(out);
            return ZELK_FILTER_FAIL("lz4", "compression failed");
        }
        if ((size_t)stored >= block) { /* nothing saved: the block as it is */
            stored = (int)block;
            memcpy(write + 4, read, block);
        }
        zelk_store_be32(write, (uint32_t)stored);
        write += 4 + (size_t)stored;
    }
    free(*buf);
    *buf = out;
    *buf_size = capacity;
    return (size_t)(write - out);
}

static size_t lz4_filter(unsigned flags, size_t cd_nelmts, const unsigned cd_values[], size_t nbytes,
                         size_t *buf_size, void **buf) {
    if (flags & H5Z_FLAG_REVERSE) return lz4_decode(nbytes, buf_size, buf);
    return lz4_encode(cd_nelmts, cd_values, nbytes, buf_size, buf);
}

static const H5Z_class2_t lz4_class[1] = {{
    H5Z_CLASS_T_VERS, (H5Z_filter_t)LZ4_FILTER, 1, 1, "HDF5 lz4 filter", NULL, NULL, (H5Z_func_t)lz4_filter,
}};

H5PL_type_t H5PLget_plugin_type(void) { return H5PL_TYPE_FILTER; }
const void *H5PLget_plugin_info(void) { return lz4_class; }
