/*
 * Moves or fills an n-dimensional box inside dense row-major arrays by cutting it into contiguous
 * runs. Walk works out the strides, the starting offsets and the run length once, then calls a
 * lambda with the source and target offset of each run. The copy and the fill differ only in that
 * lambda, which copies, byte-swaps or fills one run. Walk counts in elements, and the lambdas
 * multiply by the element size to get bytes.
 */
#include "boxes.h"

#include <cstring>
#include <type_traits>

namespace zelk_chunks {

namespace {

inline uint16_t byte_swap(uint16_t v) { return __builtin_bswap16(v); }
inline uint32_t byte_swap(uint32_t v) { return __builtin_bswap32(v); }
inline uint64_t byte_swap(uint64_t v) { return __builtin_bswap64(v); }

template <typename Word>
void swap_words(unsigned char *to, const unsigned char *from, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        Word v;
        // Going through memcpy lets either pointer be unaligned for Word.
        memcpy(&v, from + sizeof v * i, sizeof v);
        v = byte_swap(v);
        memcpy(to + sizeof v * i, &v, sizeof v);
    }
}

void swap_elements(unsigned char *to, const unsigned char *from, size_t count, size_t element) {
    switch (element) {
        case 2:
            return swap_words<uint16_t>(to, from, count);
        case 4:
            return swap_words<uint32_t>(to, from, count);
        case 8:
            return swap_words<uint64_t>(to, from, count);
        default:
            // Reverses each element byte by byte, so the two ranges must not overlap: an element
            // reversed in place would read bytes already overwritten.
            for (size_t i = 0; i < count; ++i)
                for (size_t b = 0; b < element; ++b) to[i * element + b] = from[i * element + element - 1 - b];
    }
}

// The box as runs of contiguous elements: the innermost dimension, grown
// outwards while the dimension inside it is whole in both arrays, walked
// over the remaining outer dimensions.
struct Walk {
    int outer = 0;
    size_t run = 0;
    size_t from_stride[H5S_MAX_RANK], to_stride[H5S_MAX_RANK];
    size_t from_offset = 0, to_offset = 0;

    // Needs a rank from 1 to H5S_MAX_RANK, as the innermost stride is set without a test.
    Walk(int rank, const hsize_t *box, const hsize_t *from_dims, const hsize_t *from_at, const hsize_t *to_dims,
         const hsize_t *to_at) {
        from_stride[rank - 1] = to_stride[rank - 1] = 1;
        for (int d = rank - 2; d >= 0; --d) {
            from_stride[d] = from_stride[d + 1] * from_dims[d + 1];
            to_stride[d] = to_stride[d + 1] * to_dims[d + 1];
        }
        for (int d = 0; d < rank; ++d) {
            from_offset += from_at[d] * from_stride[d];
            to_offset += to_at[d] * to_stride[d];
        }
        int inner = rank - 1;
        // For a box of 2x3x4 from 5x3x4 into 2x6x4, the 4s match, so the run grows to 12; the 3
        // differs from 6, which stops it with outer at 1, leaving two runs.
        run = box[inner];
        while (inner > 0 && box[inner] == from_dims[inner] && box[inner] == to_dims[inner]) run *= box[--inner];
        outer = inner;
    }

    // Counts through the outer dimensions like an odometer, the last one fastest. The first move
    // comes before any test, so the box counts must be at least 1.
    template <typename Move>
    void each_run(const hsize_t *box, Move move) {
        hsize_t index[H5S_MAX_RANK] = {0};
        size_t from = from_offset, to = to_offset;
        for (;;) {
            move(from, to);
            int d = outer - 1;
            for (; d >= 0; --d) {
                from += from_stride[d];
                to += to_stride[d];
                if (++index[d] < box[d]) break;
                // Takes back the box[d] steps just made, so the next dimension out advances from
                // the start of this one.
                from -= from_stride[d] * box[d];
                to -= to_stride[d] * box[d];
                index[d] = 0;
            }
            if (d < 0) return;
        }
    }
};

}  // namespace

void copy_box(int rank, const hsize_t *box, const unsigned char *from, const hsize_t *from_dims,
              const hsize_t *from_at, unsigned char *to, const hsize_t *to_dims, const hsize_t *to_at,
              size_t element, bool swap) {
    Walk walk(rank, box, from_dims, from_at, to_dims, to_at);
    size_t run = walk.run, bytes = run * element;
    if (swap) {
        walk.each_run(box, [&](size_t f, size_t t) { swap_elements(to + t * element, from + f * element, run, element); });
        return;
    }
    // Short runs (a chunk thin in its fastest dimension) as copies of a
    // size the compiler knows: a call to memcpy would cost more than the copy.
    auto copy_runs = [&](auto size) {
        // An integral_constant converts to its value here, fixing the length at compile time; the
        // default case passes a plain size_t.
        walk.each_run(box, [&](size_t f, size_t t) { memcpy(to + t * element, from + f * element, size); });
    };
    switch (bytes) {
        case 4:
            return copy_runs(std::integral_constant<size_t, 4>());
        case 8:
            return copy_runs(std::integral_constant<size_t, 8>());
        case 16:
            return copy_runs(std::integral_constant<size_t, 16>());
        case 32:
            return copy_runs(std::integral_constant<size_t, 32>());
        default:
            return copy_runs(bytes);
    }
}

void fill_box(int rank, const hsize_t *box, unsigned char *to, const hsize_t *to_dims, const hsize_t *to_at,
              size_t element, const unsigned char *value) {
    // The target stands in for the source too, so run growth depends on its extents alone.
    Walk walk(rank, box, to_dims, to_at, to_dims, to_at);
    size_t run = walk.run;
    bool zero = true;
    // Tests bytes, not the numeric value: a floating-point negative zero has its sign bit set and
    // takes the element-by-element path.
    for (size_t b = 0; b < element && zero; ++b) zero = value[b] == 0;
    walk.each_run(box, [&](size_t, size_t t) {
        unsigned char *start = to + t * element;
        if (zero) {
            memset(start, 0, run * element);
            return;
        }
        for (size_t i = 0; i < run; ++i) memcpy(start + i * element, value, element);
    });
}

}  // namespace zelk_chunks
