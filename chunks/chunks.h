// The chunk engine: whole-dataset and slab transfers of chunked datasets,
// with the chunks decoded and encoded on worker threads.  libzelk and
// libzelkx ask it first and take HDF5's path (H5Dread, H5Dwrite) whenever
// it answers false: it declined, or something went wrong inside it.  An
// answer of false leaves nothing open and HDF5's error printing as it was;
// the caller's buffer may hold part of the data, which HDF5's path then
// writes again.  Private to the two libraries: not installed.
#pragma once

#include <hdf5.h>

// Seen by the two libraries alone (the version script of the engine).
#define ZELK_CHUNKS_API __attribute__((visibility("default")))

namespace zelk_chunks {

// What a transfer asked of the engine came to.
enum class Outcome {
    declined,  // nothing moved: the caller takes HDF5's path
    moved,     // the whole box moved (a write: or is held in the write buffer)
    failed,    // rows held for the dataset could not be written out; HDF5's
               // path printed why, and the call fails without moving its box
};

// Moves the box start[i] .. start[i] + count[i] - 1 of `dataset` (all of
// it when start and count are null) between the file and `data`, a dense
// row-major array of the box in `memory_type`.  `file_space` is the file
// dataspace that HDF5's path would be given (H5S_ALL for the dataset's
// own): the engine declines unless its extent is the dataset's current
// one, so a box outside it gets HDF5's answer.  Called on the calling
// thread under the library's lock.  Rows of the dataset held in the write
// buffer are written out before anything else reads or writes it.
ZELK_CHUNKS_API Outcome read(hid_t dataset, hid_t memory_type, hid_t file_space, const hsize_t *start,
                             const hsize_t *count, void *data);
ZELK_CHUNKS_API Outcome write(hid_t dataset, hid_t memory_type, hid_t file_space, const hsize_t *start,
                              const hsize_t *count, const void *data);

// What a library call returns after the engine's outcome: 0 (moved), 1
// (failed), or -1 when it declined and HDF5's path is to be taken.
inline int call_result(Outcome outcome) {
    return outcome == Outcome::moved ? 0 : outcome == Outcome::failed ? 1 : -1;
}

// Either of the two, by direction.
inline Outcome transfer(bool writing, hid_t dataset, hid_t memory_type, hid_t file_space, const hsize_t *start,
                        const hsize_t *count, void *data) {
    return writing ? write(dataset, memory_type, file_space, start, count, data)
                   : read(dataset, memory_type, file_space, start, count, data);
}

// zelkx_append's `count` rows from row `start` on, in the native form of
// the dataset's datatype, the extent (of rank `rank`) grown to `extent`:
// held when the write buffer holds rows of this handle already, asking
// HDF5 nothing (the first rows of a stream go through write()).
ZELK_CHUNKS_API Outcome append(hid_t dataset, int rank, const hsize_t *extent, hsize_t start, hsize_t count,
                               const void *data);

// Writes out the rows that the write buffer holds for `object` (a dataset:
// for every handle of it; a file or a group, or any object when
// `whole_file`: for every dataset of its file), so that HDF5 holds
// everything written.  False when they could not be written (HDF5's path
// printed why).  Asks HDF5 nothing while no buffer is in use.
ZELK_CHUNKS_API bool settle(hid_t object, bool whole_file = false);

// Writes out every held row of every dataset, unless another thread is
// inside the engine: for the exit hook, before the files are released.
ZELK_CHUNKS_API void settle_at_exit();

// A file the engine must never plan for (one opened through MPI-IO, whose
// access properties HDF5 copies collectively): its transfers take HDF5's
// path before the engine asks HDF5 anything of the file.
ZELK_CHUNKS_API void exclude_file(hid_t file);

// The dataset `ds` is about to be closed: the rows the write buffer holds
// for this handle are written out, and what the engine keeps of it
// (decoded chunks for slab reads, the buffer) goes.  False when the rows
// could not be written (HDF5's path printed why).
ZELK_CHUNKS_API bool forget(hid_t ds);

// A file driver whose files the engine reads by asking it for their bytes
// (the remote driver): `fetch` fills each of `count` ranges of the file
// whose driver handle (H5Fget_vfd_handle) is `file`, as many at once as it
// can, from any thread and without calling HDF5; false when one could not
// be had (the transfer then takes HDF5's path, which reports why).
// Registered again whenever HDF5 gives the driver a new identifier.
struct FetchRange {
    uint64_t offset;
    size_t size;
    unsigned char *into;
};
using FetchBytes = bool (*)(void *file, const FetchRange *ranges, size_t count);
ZELK_CHUNKS_API void register_fetching_driver(hid_t driver, FetchBytes fetch);

// The threads of later transfers, counting the calling thread: 0 for the
// default (ZELK_THREADS, else the CPUs the process may use, up to 16), 1
// for none at all (HDF5's path for every transfer), at most max_threads.
constexpr int max_threads = 256;
ZELK_CHUNKS_API void set_threads(int threads);
ZELK_CHUNKS_API int threads();

// The largest chunk the engine decodes or encodes: a dataset whose chunks
// are larger takes HDF5's path.  Chunks above `full_speed_chunk_bytes`
// (8 MiB, netCDF's and users' large chunkings) run on fewer threads, so
// that the scratch of one transfer stays what 16 threads take for chunks
// of 8 MiB.
constexpr size_t max_chunk_bytes = size_t(64) << 20;
constexpr size_t full_speed_chunk_bytes = size_t(8) << 20;

// The libraries' messages on the calling thread: printed to standard
// output, or kept from keep_messages(true) until keep_messages(false)
// (which returns the setting it replaces).  take_messages copies the kept
// lines into `text` (at most size - 1 bytes and a zero byte), forgets them
// and returns their whole length.
ZELK_CHUNKS_API bool messages_kept();
ZELK_CHUNKS_API void keep_message(const char *line);
ZELK_CHUNKS_API bool keep_messages(bool on);
ZELK_CHUNKS_API size_t take_messages(char *text, size_t size);

}  // namespace zelk_chunks
