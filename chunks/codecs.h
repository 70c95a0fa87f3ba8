// The filters the chunk engine decodes and encodes itself, in the stored
// formats that HDF5 and the library's filter plugins use.  Nothing here
// calls HDF5: workers run it on bytes.
#pragma once

#include <cstddef>
#include <cstdint>

struct libdeflate_compressor;
struct libdeflate_decompressor;

namespace zelk_chunks {

// HDF5's identifiers of the filters the engine knows.
enum FilterId : int {
    filter_deflate = 1,
    filter_shuffle = 2,
    filter_fletcher32 = 3,
    filter_szip = 4,
    filter_bzip2 = 307,
    filter_lzf = 32000,
    filter_blosc = 32001,
    filter_lz4 = 32004,
    filter_zstd = 32015,
};

// One filter of a dataset's pipeline, as HDF5 reports it after the
// dataset's creation (its parameters already set for the datatype).
struct Filter {
    int id = 0;
    size_t parameter_count = 0;
    unsigned parameters[16] = {0};
};

bool can_decode(const Filter &filter);
bool can_encode(const Filter &filter);

// A decoding or encoding that could not be done: the data is not what the
// filter's format says, or it does not fit.
constexpr size_t codec_failed = SIZE_MAX;

// The codec state of one worker, made when first needed and kept for the
// worker's later chunks.
class Codecs {
public:
    Codecs() = default;
    Codecs(const Codecs &) = delete;
    Codecs &operator=(const Codecs &) = delete;
    ~Codecs();

    // Undoes one filter: `in` (n bytes) into `out` (capacity bytes), or in
    // place for the checksum, whose decoded bytes are the first ones of
    // `in`.  Returns the decoded size, or codec_failed.  *in_place tells
    // which buffer holds the result.
    size_t decode(const Filter &filter, const unsigned char *in, size_t n, unsigned char *out, size_t capacity,
                  bool *in_place);
    // Applies one filter; as decode.  codec_failed where HDF5's filter
    // fails too (no room to compress into, for example), so that an
    // optional filter can be skipped as HDF5 skips it.
    size_t encode(const Filter &filter, const unsigned char *in, size_t n, unsigned char *out, size_t capacity,
                  bool *in_place);

private:
    libdeflate_decompressor *inflater_ = nullptr;
    libdeflate_compressor *deflater_ = nullptr;
    int deflater_level_ = -1;
    void *zstd_decoder_ = nullptr;
    void *zstd_encoder_ = nullptr;
};

// The most bytes an encoded chunk of `chunk_bytes` may take in the engine's
// buffers, whatever the filters: what no codec of ours grows beyond.
size_t encoded_capacity(size_t chunk_bytes);

}  // namespace zelk_chunks
