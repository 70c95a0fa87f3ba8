#include "boxes.h"

#include <cstring>

namespace zelk_chunks {

namespace {

void swap_elements(unsigned char *to, const unsigned char *from, size_t count, size_t element) {
    switch (element) {
        case 2:
            for (size_t i = 0; i < count; ++i) {
                uint16_t v;
                memcpy(&v, from + 2 * i, 2);
                v = __builtin_bswap16(v);
                memcpy(to + 2 * i, &v, 2);
            }
            break;
        case 4:
            for (size_t i = 0; i < count; ++i) {
                uint32_t v;
                memcpy(&v, from + 4 * i, 4);
                v = __builtin_bswap32(v);
                memcpy(to + 4 * i, &v, 4);
            }
            break;
        case 8:
            for (size_t i = 0; i < count; ++i) {
                uint64_t v;
                memcpy(&v, from + 8 * i, 8);
                v = __builtin_bswap64(v);
                memcpy(to + 8 * i, &v, 8);
            }
            break;
        default:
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
        run = box[inner];
        while (inner > 0 && box[inner] == from_dims[inner] && box[inner] == to_dims[inner]) run *= box[--inner];
        outer = inner;
    }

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
    size_t run = walk.run;
    walk.each_run(box, [&](size_t f, size_t t) {
        if (swap)
            swap_elements(to + t * element, from + f * element, run, element);
        else
            memcpy(to + t * element, from + f * element, run * element);
    });
}

void fill_box(int rank, const hsize_t *box, unsigned char *to, const hsize_t *to_dims, const hsize_t *to_at,
              size_t element, const unsigned char *value) {
    Walk walk(rank, box, to_dims, to_at, to_dims, to_at);
    size_t run = walk.run;
    bool zero = true;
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
