// Each decoder accepts exactly what HDF5's filter (or the library's plugin)
// accepts, and refuses where it refuses, so that a chunk decodes to the
// same bytes on either path; where the two might differ the decoder fails,
// and the transfer goes to HDF5, whose report is the one the caller sees.
#include "codecs.h"

#include <bzlib.h>
#include <libdeflate.h>
#include <lz4.h>
#include <lzf.h>
extern "C" {
#include <szlib.h>
}
#include <zstd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <blosc.h>

// The bounds the library's filter plugins check, shared with them.
#include "plugin_limits.h"

namespace zelk_chunks {

namespace {

// Builds the value by shifts, so neither the host's byte order nor the alignment of `p` matters:
// bytes 01 02 00 00 give 0x201, or 513.
uint32_t load_le32(const unsigned char *p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
void store_le32(unsigned char *p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}


// HDF5's Fletcher-32, byte for byte (16-bit big-endian words, reduced every
// 360 words).
uint32_t fletcher32(const unsigned char *data, size_t length) {
    // Counts whole words only; the byte left over by an odd length is added after the loop.
    size_t words = length / 2;
    uint32_t sum1 = 0, sum2 = 0;
    while (words) {
        // 360 words is as far as sum2 can run in 32 bits: a block of 0xffff words adds at most
        // 65535 * (360 * 361 / 2) = 4,258,464,300, which stays under 2^32 even with what the
        // earlier folds left in both sums.
        size_t block = words > 360 ? 360 : words;
        words -= block;
        do {
            sum1 += uint32_t(data[0]) << 8 | data[1];
            data += 2;
            sum2 += sum1;
        } while (--block);
        // Folding the high half into the low one keeps the sum's value modulo 65535, since 65536
        // leaves a remainder of 1: 0x12345 becomes 0x2346.
        sum1 = (sum1 & 0xffff) + (sum1 >> 16);
        sum2 = (sum2 & 0xffff) + (sum2 >> 16);
    }
    // The odd last byte counts as the high half of a word whose low half is zero: 0xab adds
    // 0xab00.
    if (length % 2) {
        sum1 += uint32_t(*data) << 8;
        sum2 += sum1;
        sum1 = (sum1 & 0xffff) + (sum1 >> 16);
        sum2 = (sum2 & 0xffff) + (sum2 >> 16);
    }
    // One fold can leave a carry in bit 16 (0x1ffff folds to 0x10000), so each sum is folded once
    // more; otherwise sum1 would spill into sum2's half of the result and sum2 would lose its top
    // bit.
    sum1 = (sum1 & 0xffff) + (sum1 >> 16);
    sum2 = (sum2 & 0xffff) + (sum2 >> 16);
    return sum2 << 16 | sum1;
}

// Shuffles elements of 2, 4 or 8 bytes a word at a time (about four times
// as fast as byte by byte); false for other sizes, or a big-endian host.
template <typename Word>
void shuffle_words_of(const unsigned char *in, unsigned char *out, size_t elements, bool reverse) {
    constexpr size_t size = sizeof(Word);
    // `in` holds one plane of `elements` bytes per byte position, so byte b of element i sits at b
    // * elements + i. Two 2-byte elements stored as 01 03 02 04 come back as 01 02 03 04.
    if (reverse) {
        for (size_t i = 0; i < elements; ++i) {
            Word v = 0;
            for (size_t b = 0; b < size; ++b) v |= Word(in[b * elements + i]) << (8 * b);
            // Goes through memcpy because `out` need not be aligned for Word. The shifts number
            // bytes from the least significant, which matches memory order only on a little-endian
            // host.
            memcpy(out + i * size, &v, size);
        }
    } else {
        for (size_t i = 0; i < elements; ++i) {
            Word v;
            memcpy(&v, in + i * size, size);
            for (size_t b = 0; b < size; ++b) out[b * elements + i] = static_cast<unsigned char>(v >> (8 * b));
        }
    }
}

#if defined(__SSE2__)
// The reverse shuffle (decoding) 16 elements at a time: byte planes
// interleaved by SSE2's unpack steps, bytes into pairs, pairs into words,
// words into doubles.  The elements left over go through the word loop.
size_t unshuffle_sse2(const unsigned char *in, unsigned char *out, size_t elements, size_t size) {
    const size_t blocks = elements / 16;
    // Loads 16 bytes of one byte plane. The planes are `elements` bytes apart, and block * 16 + 16
    // never passes `elements`, so a load stays within its plane.
    auto plane = [&](size_t byte, size_t block) {
        return _mm_loadu_si128(reinterpret_cast<const __m128i *>(in + byte * elements + block * 16));
    };
    auto store = [&](size_t at, __m128i v) { _mm_storeu_si128(reinterpret_cast<__m128i *>(out + at), v); };
    for (size_t k = 0; k < blocks; ++k) {
        // Each block writes 16 whole elements: 32, 64 or 128 output bytes for sizes 2, 4 and 8.
        size_t base = k * 16 * size;
        if (size == 2) {
            __m128i b0 = plane(0, k), b1 = plane(1, k);
            // The low unpack alternates the first eight bytes of both planes, giving elements 0 to
            // 7 in order; the high unpack gives elements 8 to 15.
            store(base, _mm_unpacklo_epi8(b0, b1));
            store(base + 16, _mm_unpackhi_epi8(b0, b1));
        } else if (size == 4) {
            __m128i b0 = plane(0, k), b1 = plane(1, k), b2 = plane(2, k), b3 = plane(3, k);
            // lo01 pairs bytes 0 and 1 of elements 0 to 7, hi01 those of elements 8 to 15; lo23
            // and hi23 do the same for bytes 2 and 3.
            __m128i lo01 = _mm_unpacklo_epi8(b0, b1), hi01 = _mm_unpackhi_epi8(b0, b1);
            __m128i lo23 = _mm_unpacklo_epi8(b2, b3), hi23 = _mm_unpackhi_epi8(b2, b3);
            // Joining the pairs 16 bits at a time completes four elements a store, so the lo
            // halves must be written before the hi halves to keep element order.
            store(base, _mm_unpacklo_epi16(lo01, lo23));
            store(base + 16, _mm_unpackhi_epi16(lo01, lo23));
            store(base + 32, _mm_unpacklo_epi16(hi01, hi23));
            store(base + 48, _mm_unpackhi_epi16(hi01, hi23));
        } else {
            // Index 0 of each pair array covers elements 0 to 7 of the block, index 1 elements 8
            // to 15.
            __m128i p01[2], p23[2], p45[2], p67[2];
            __m128i b[8];
            for (size_t j = 0; j < 8; ++j) b[j] = plane(j, k);
            p01[0] = _mm_unpacklo_epi8(b[0], b[1]), p01[1] = _mm_unpackhi_epi8(b[0], b[1]);
            p23[0] = _mm_unpacklo_epi8(b[2], b[3]), p23[1] = _mm_unpackhi_epi8(b[2], b[3]);
            p45[0] = _mm_unpacklo_epi8(b[4], b[5]), p45[1] = _mm_unpackhi_epi8(b[4], b[5]);
            p67[0] = _mm_unpacklo_epi8(b[6], b[7]), p67[1] = _mm_unpackhi_epi8(b[6], b[7]);
            for (size_t h = 0; h < 2; ++h) {
                // Elements 8h .. 8h + 7: bytes 0-3 and 4-7 as words, then joined.
                __m128i w0123_lo = _mm_unpacklo_epi16(p01[h], p23[h]), w0123_hi = _mm_unpackhi_epi16(p01[h], p23[h]);
                __m128i w4567_lo = _mm_unpacklo_epi16(p45[h], p67[h]), w4567_hi = _mm_unpackhi_epi16(p45[h], p67[h]);
                size_t at = base + h * 64;
                // Each store completes two 8-byte elements: bytes 0-3 come from the first operand
                // and bytes 4-7 from the second, so swapping the operands would exchange the
                // halves of every element.
                store(at, _mm_unpacklo_epi32(w0123_lo, w4567_lo));
                store(at + 16, _mm_unpackhi_epi32(w0123_lo, w4567_lo));
                store(at + 32, _mm_unpacklo_epi32(w0123_hi, w4567_hi));
                store(at + 48, _mm_unpackhi_epi32(w0123_hi, w4567_hi));
            }
        }
    }
    // The number of elements done, from which the caller's tail loop starts: 100 elements give 96,
    // leaving 4.
    return blocks * 16;
}
#endif

// The elements from `first` on, a word at a time.
template <typename Word>
void unshuffle_tail(const unsigned char *in, unsigned char *out, size_t elements, size_t first) {
    constexpr size_t size = sizeof(Word);
    // The planes are still indexed with the full `elements`, not the number left, because they
    // span the whole chunk. When `first` equals `elements` nothing is done.
    for (size_t i = first; i < elements; ++i) {
        Word v = 0;
        for (size_t b = 0; b < size; ++b) v |= Word(in[b * elements + i]) << (8 * b);
        memcpy(out + i * size, &v, size);
    }
}

// Handles whole elements only; the caller copies the bytes after the last one. A false return
// means that `out` has not been touched and the caller must do the work bytewise.
bool shuffle_words(const unsigned char *in, unsigned char *out, size_t elements, size_t size, bool reverse) {
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ && defined(__SSE2__)
    if (reverse && (size == 2 || size == 4 || size == 8)) {
        size_t done = unshuffle_sse2(in, out, elements, size);
        if (size == 2) unshuffle_tail<uint16_t>(in, out, elements, done);
        if (size == 4) unshuffle_tail<uint32_t>(in, out, elements, done);
        if (size == 8) unshuffle_tail<uint64_t>(in, out, elements, done);
        return true;
    }
#endif
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    // Where the SSE2 branch is compiled in, decoding has already returned for these sizes, so the
    // switch then serves encoding; without SSE2 it serves both directions.
    switch (size) {
        case 2:
            shuffle_words_of<uint16_t>(in, out, elements, reverse);
            return true;
        case 4:
            shuffle_words_of<uint32_t>(in, out, elements, reverse);
            return true;
        case 8:
            shuffle_words_of<uint64_t>(in, out, elements, reverse);
            return true;
    }
#endif
    (void)in, (void)out, (void)elements, (void)reverse;
    return false;
}

// HDF5's shuffle: byte j of every element together; a tail of fewer bytes
// than an element stays where it is.  Elements of one byte, or a single
// element, are left as they are.
size_t shuffle(const Filter &filter, const unsigned char *in, size_t n, unsigned char *out, size_t capacity,
               bool reverse, bool *in_place) {
    // The single parameter is the element size, and it is divided by next, so zero is refused
    // here.
    if (filter.parameter_count != 1 || filter.parameters[0] == 0) return codec_failed;
    size_t size = filter.parameters[0], elements = n / size;
    // Shuffling would change nothing, so the input itself is the result: `out` stays unwritten and
    // its capacity is not asked about.
    if (size <= 1 || elements <= 1) {
        *in_place = true;
        return n;
    }
    if (n > capacity) return codec_failed;
    if (shuffle_words(in, out, elements, size, reverse)) {
        // The tail that fills no element: with n = 11 and size = 4, two elements are shuffled and
        // the last 3 bytes are copied to the same offset.
        memcpy(out + elements * size, in + elements * size, n - elements * size);
        return n;
    }
    // Any other element size, or any size on a big-endian host, moves one plane at a time; single
    // bytes have no byte order to respect.
    for (size_t byte = 0; byte < size; ++byte) {
        if (reverse) {
            const unsigned char *from = in + byte * elements;
            for (size_t i = 0; i < elements; ++i) out[i * size + byte] = from[i];
        } else {
            unsigned char *to = out + byte * elements;
            for (size_t i = 0; i < elements; ++i) to[i] = in[i * size + byte];
        }
    }
    memcpy(out + elements * size, in + elements * size, n - elements * size);
    return n;
}

// Parameters that libaec divides by and sizes its blocks with: what HDF5
// writes for any datatype (blocks of 8, 16 or 32 pixels, at most 4096 blocks
// a scanline, up to 32 bits a pixel, or 64).  libaec takes others from a
// corrupted file to a division by zero: those stay HDF5's.
bool plausible_szip(const Filter &filter) {
    // Reads parameters by position, so the caller must have checked that there are four.
    unsigned block = filter.parameters[1], bits = filter.parameters[2], scanline = filter.parameters[3];
    // The block test comes first and bounds the product: 32 * 4096 is 131072, far from overflowing
    // an unsigned.
    return (block == 8 || block == 16 || block == 32) && ((bits >= 1 && bits <= 32) || bits == 64) &&
           scanline >= block && scanline <= block * 4096;
}

// The registered LZ4 format: 8-byte decoded size, 4-byte block size, then
// per block its 4-byte stored size and the block (as it is when LZ4 saved
// nothing), all big-endian.
constexpr size_t lz4_header = 12;
// Walks the blocks with `read` and `write`, checking each stored size against both the input left
// and the block's decoded size before using it.
size_t lz4_decode(const unsigned char *in, size_t n, unsigned char *out, size_t capacity) {
    if (n < lz4_header) return codec_failed;
    const unsigned char *end = in + n, *read = in + lz4_header;
    uint64_t decoded = uint64_t(zelk_load_be32(in)) << 32 | zelk_load_be32(in + 4);
    uint64_t block = zelk_load_be32(in + 8);
    // The decoded size is only the file's claim, so it is tested before anything is written; every
    // later write stays within `decoded`, hence within `capacity`.
    if (!zelk_plausible_size(decoded, n, ZELK_LZ4_MAX_RATIO, 0) || decoded > capacity) return codec_failed;
    if (block > decoded) block = decoded;
    // A zero block size would never advance the loop below.
    if (decoded > 0 && block == 0) return codec_failed;
    unsigned char *write = out;
    for (uint64_t done = 0; done < decoded; done += block, write += block) {
        // Shortens the last block, and `done` then advances by the shortened size to end exactly
        // at `decoded`: 10 bytes in blocks of 4 go 4, 4, 2.
        if (decoded - done < block) block = decoded - done;
        if (end - read < 4) return codec_failed;
        uint32_t stored = zelk_load_be32(read);
        read += 4;
        // Compares with the bytes left instead of forming read + stored, which could point beyond
        // the buffer.
        if (size_t(end - read) < stored || stored > block) return codec_failed;
        // A stored size equal to the decoded size marks a block kept raw; lz4_encode keeps to the
        // same rule.
        if (stored == block) {
            memcpy(write, read, block);
        } else if (LZ4_decompress_safe(reinterpret_cast<const char *>(read), reinterpret_cast<char *>(write),
                                       int(stored), int(block)) != int(block)) {
            return codec_failed;
        }
        read += stored;
    }
    return size_t(decoded);
}

size_t lz4_encode(const Filter &filter, const unsigned char *in, size_t n, unsigned char *out, size_t capacity) {
    // LZ4 takes its sizes as int.
    if (n > INT32_MAX) return codec_failed;
    // A missing or zero parameter means blocks of 1 GiB; the block is then cut to n, and that
    // smaller size is what the header records.
    size_t block = filter.parameter_count > 0 && filter.parameters[0] > 0 ? filter.parameters[0] : size_t(1) << 30;
    if (block > n) block = n;
    // Rounds up: n = 10 with blocks of 4 gives 3. For empty input `block` is 0 too, so the test on
    // n also avoids a division by zero.
    size_t blocks = n ? (n - 1) / block + 1 : 0;
    // Reserves the worst case for every block beforehand, which is why the loop can hand LZ4 its
    // full bound without looking at `capacity` again. Very small blocks can ask for more than
    // there is, and fail here.
    if (capacity < lz4_header + blocks * (4 + size_t(LZ4_compressBound(int(block))))) return codec_failed;
    zelk_store_be32(out, uint32_t(uint64_t(n) >> 32));
    zelk_store_be32(out + 4, uint32_t(n));
    zelk_store_be32(out + 8, uint32_t(block));
    unsigned char *write = out + lz4_header;
    for (size_t done = 0; done < n; done += block) {
        if (n - done < block) block = n - done;
        int stored = LZ4_compress_default(reinterpret_cast<const char *>(in + done), reinterpret_cast<char *>(write + 4),
                                          int(block), LZ4_compressBound(int(block)));
        if (stored <= 0) return codec_failed;
        // A result of exactly `block` bytes must be replaced by the raw bytes as well, because the
        // decoder takes that size to mean an uncompressed block.
        if (size_t(stored) >= block) {
            stored = int(block);
            memcpy(write + 4, in + done, block);
        }
        zelk_store_be32(write, uint32_t(stored));
        write += 4 + size_t(stored);
    }
    return size_t(write - out);
}

}  // namespace

// Looks at the identifier alone; parameters that a decoder depends on are checked in
// Codecs::decode.
bool can_decode(const Filter &filter) {
    switch (filter.id) {
        case filter_deflate:
        case filter_shuffle:
        case filter_fletcher32:
        case filter_szip:
        case filter_bzip2:
        case filter_lzf:
        case filter_blosc:
        case filter_lz4:
        case filter_zstd:
            return true;
        default:
            return false;
    }
}

// Also guards the parameters that Codecs::encode reads without checking their count: the deflate
// level and Blosc's element size. Szip and bzip2 are decoded only.
bool can_encode(const Filter &filter) {
    switch (filter.id) {
        case filter_deflate:
            return filter.parameter_count == 1 && filter.parameters[0] <= 9;
        case filter_shuffle:
        case filter_fletcher32:
        case filter_lz4:
        case filter_zstd:
        case filter_lzf:
            return true;
        case filter_blosc:
            return filter.parameter_count >= 4;
        default:
            return false;
    }
}

// For a chunk of 1 MiB this is 1,048,576 + 65,536 + 4,096 = 1,118,208 bytes. The encoders still
// compare their own needs with the capacity they are given.
size_t encoded_capacity(size_t chunk_bytes) { return chunk_bytes + chunk_bytes / 16 + 4096; }

// Contexts never needed are still null, which these release functions accept.
Codecs::~Codecs() {
    libdeflate_free_decompressor(inflater_);
    libdeflate_free_compressor(deflater_);
    ZSTD_freeDCtx(static_cast<ZSTD_DCtx *>(zstd_decoder_));
    ZSTD_freeCCtx(static_cast<ZSTD_CCtx *>(zstd_encoder_));
}

size_t Codecs::decode(const Filter &filter, const unsigned char *in, size_t n, unsigned char *out, size_t capacity,
                      bool *in_place) {
    *in_place = false;
    switch (filter.id) {
        case filter_shuffle:
            return shuffle(filter, in, n, out, capacity, true, in_place);
        case filter_fletcher32: {
            if (n < 4) return codec_failed;
            // The checksum is the last four bytes, little-endian, and covers everything before
            // them.
            uint32_t stored = load_le32(in + n - 4), computed = fletcher32(in, n - 4);
            // Files from HDF5 before 1.6.3 hold the checksum with the bytes
            // of each half swapped; HDF5 accepts both.
            uint32_t reversed = (computed & 0x00ff00ffu) << 8 | (computed & 0xff00ff00u) >> 8;
            // A computed 0x11223344 has the reversed form 0x22114433; either one passes.
            if (stored != computed && stored != reversed) return codec_failed;
            *in_place = true;
            return n - 4;
        }
        case filter_deflate: {
            // If allocation fails the pointer stays null, so a later chunk tries again.
            if (!inflater_ && !(inflater_ = libdeflate_alloc_decompressor())) return codec_failed;
            // Asking for the produced size lets the stream end short of `capacity`; without it
            // libdeflate would insist on filling the buffer exactly.
            size_t used = 0, produced = 0;
            // zlib stops at the end of the stream: bytes after it are ignored.
            if (libdeflate_zlib_decompress_ex(inflater_, in, n, out, capacity, &used, &produced) != LIBDEFLATE_SUCCESS)
                return codec_failed;
            return produced;
        }
        case filter_szip: {
            if (filter.parameter_count != 4 || n < 4 || !plausible_szip(filter)) return codec_failed;
            // The szip stream follows a 4-byte little-endian decoded size.
            uint32_t claimed = load_le32(in);
            // Limits the claim by the input's length, in 64 bits so that the product cannot wrap:
            // 100 stream bytes allow at most 6,619,136.
            if (uint64_t(claimed) > uint64_t(n - 4) * 65536 + 65536 || claimed > capacity) return codec_failed;
            SZ_com_t parameters;
            parameters.options_mask = int(filter.parameters[0]);
            parameters.pixels_per_block = int(filter.parameters[1]);
            parameters.bits_per_pixel = int(filter.parameters[2]);
            parameters.pixels_per_scanline = int(filter.parameters[3]);
            // Room on the way in, size on the way out: the library is offered only what the header
            // claims.
            size_t produced = claimed;
            if (SZ_BufftoBuffDecompress(out, &produced, in + 4, n - 4, &parameters) != SZ_OK) return codec_failed;
            return produced;
        }
        case filter_bzip2: {
            if (n > UINT_MAX) return codec_failed;
            // bzip2 counts in unsigned, so a larger buffer is offered as UINT_MAX bytes.
            unsigned produced = capacity > UINT_MAX ? UINT_MAX : unsigned(capacity);
            if (BZ2_bzBuffToBuffDecompress(reinterpret_cast<char *>(out), &produced,
                                           const_cast<char *>(reinterpret_cast<const char *>(in)), unsigned(n), 0,
                                           0) != BZ_OK)
                return codec_failed;
            return produced;
        }
        case filter_lzf: {
            // LZF data carries no decoded size, so the output room is limited by the input's
            // length as well as by `capacity`.
            uint64_t most = uint64_t(n) * ZELK_LZF_MAX_RATIO + 64;
            size_t room = most < capacity ? size_t(most) : capacity;
            if (n > UINT_MAX || room > UINT_MAX) return codec_failed;
            unsigned produced = lzf_decompress(in, unsigned(n), out, unsigned(room));
            // Zero is how LZF reports an error, so an empty result counts as a failure too.
            return produced == 0 ? codec_failed : produced;
        }
        case filter_blosc: {
            size_t decoded = 0;
            if (blosc_cbuffer_validate(in, n, &decoded) < 0 ||
                !zelk_plausible_size(decoded, n, ZELK_BLOSC_MAX_RATIO, 0) || decoded > capacity)
                return codec_failed;
            // One thread and no global Blosc state, since several workers may be decoding at once.
            int produced = blosc_decompress_ctx(in, out, decoded, 1);
            return produced < 0 || size_t(produced) != decoded ? codec_failed : decoded;
        }
        case filter_lz4:
            return lz4_decode(in, n, out, capacity);
        case filter_zstd: {
            // The frame must state its content size; that size, once checked, is the only room the
            // decompressor gets.
            unsigned long long content = ZSTD_getFrameContentSize(in, n);
            if (content == ZSTD_CONTENTSIZE_ERROR || content == ZSTD_CONTENTSIZE_UNKNOWN ||
                !zelk_plausible_size(content, n, ZELK_ZSTD_MAX_RATIO, 0) || content > capacity)
                return codec_failed;
            if (!zstd_decoder_ && !(zstd_decoder_ = ZSTD_createDCtx())) return codec_failed;
            size_t produced = ZSTD_decompressDCtx(static_cast<ZSTD_DCtx *>(zstd_decoder_), out, size_t(content), in, n);
            return ZSTD_isError(produced) ? codec_failed : produced;
        }
        default:
            return codec_failed;
    }
}

size_t Codecs::encode(const Filter &filter, const unsigned char *in, size_t n, unsigned char *out, size_t capacity,
                      bool *in_place) {
    *in_place = false;
    switch (filter.id) {
        case filter_shuffle:
            return shuffle(filter, in, n, out, capacity, false, in_place);
        case filter_fletcher32:
            // The output is the data plus four checksum bytes; encoding copies into `out`, whereas
            // decoding works in place.
            if (n + 4 > capacity) return codec_failed;
            memcpy(out, in, n);
            store_le32(out + n, fletcher32(in, n));
            return n + 4;
        case filter_deflate: {
            int level = int(filter.parameters[0]);
            // libdeflate fixes the level when a compressor is allocated, so the kept one serves
            // only while the level stays the same.
            if (deflater_level_ != level) {
                libdeflate_free_compressor(deflater_);
                // Cleared before allocating: if that fails, the level matches no valid request and
                // the next call allocates again instead of using a null compressor.
                deflater_level_ = -1;
                if (!(deflater_ = libdeflate_alloc_compressor(level))) return codec_failed;
                deflater_level_ = level;
            }
            // As HDF5 gives zlib room for what does not shrink.
            if (capacity < libdeflate_zlib_compress_bound(deflater_, n)) return codec_failed;
            size_t produced = libdeflate_zlib_compress(deflater_, in, n, out, capacity);
            return produced == 0 ? codec_failed : produced;
        }
        case filter_lz4:
            return lz4_encode(filter, in, n, out, capacity);
        case filter_zstd: {
            // Level 0 asks zstd for its default level.
            int level = filter.parameter_count > 0 ? int(filter.parameters[0]) : 0;
            if (!zstd_encoder_ && !(zstd_encoder_ = ZSTD_createCCtx())) return codec_failed;
            if (capacity < ZSTD_compressBound(n)) return codec_failed;
            size_t produced = ZSTD_compressCCtx(static_cast<ZSTD_CCtx *>(zstd_encoder_), out, capacity, in, n, level);
            return ZSTD_isError(produced) ? codec_failed : produced;
        }
        case filter_lzf: {
            if (n > UINT_MAX || n > capacity) return codec_failed;
            // The output limit is the input's own size, so a chunk that LZF cannot fit in n bytes
            // returns 0 and fails.
            unsigned produced = lzf_compress(in, unsigned(n), out, unsigned(n));
            return produced == 0 ? codec_failed : produced;
        }
        case filter_blosc: {
            // Parameters 2, 4, 5 and 6 are element size, level, shuffle mode and compressor; the
            // last three are optional, defaulting to 5, byte shuffle and BloscLZ.
            size_t element = filter.parameters[2] ? filter.parameters[2] : 1;
            int level = filter.parameter_count >= 5 ? int(filter.parameters[4]) : 5;
            int shuffle_mode = filter.parameter_count >= 6 ? int(filter.parameters[5]) : 1;
            const char *compressor = BLOSC_BLOSCLZ_COMPNAME;
            // A compressor code that this Blosc build does not support is refused instead of being
            // replaced by the default.
            if (filter.parameter_count >= 7 && blosc_compcode_to_compname(int(filter.parameters[6]), &compressor) < 0)
                return codec_failed;
            if (n > capacity) return codec_failed;
            // Blosc also gets only n bytes of room, and a result of 0 means that the chunk did not
            // fit.
            int produced = blosc_compress_ctx(level, shuffle_mode, element, n, in, out, n, compressor, 0, 1);
            return produced <= 0 ? codec_failed : size_t(produced);
        }
        default:
            return codec_failed;
    }
}

}  // namespace zelk_chunks
