// Moving rectangular boxes of elements between dense row-major arrays: a
// decoded chunk and the caller's buffer.  Byte work only, for the workers.
#pragma once

#include <cstddef>
#include <cstdint>

#include <hdf5.h>

namespace zelk_chunks {

// Copies a box of `box` elements in each dimension from `from_at` in the
// dense array `from` (extent `from_dims`) to `to_at` in `to` (extent
// `to_dims`), swapping the bytes of each element when the orders differ.
void copy_box(int rank, const hsize_t *box, const unsigned char *from, const hsize_t *from_dims,
              const hsize_t *from_at, unsigned char *to, const hsize_t *to_dims, const hsize_t *to_at,
              size_t element, bool swap);

// Fills the box of `to` with copies of one element.
void fill_box(int rank, const hsize_t *box, unsigned char *to, const hsize_t *to_dims, const hsize_t *to_at,
              size_t element, const unsigned char *value);

}  // namespace zelk_chunks
