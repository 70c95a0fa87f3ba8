// The calling thread's half of the engine: it asks HDF5 what the dataset
// is, where its chunks lie and what fills the missing ones, and writes
// encoded chunks through H5Dwrite_chunk.  The workers get a plan of bytes
// and chunk coordinates, never an identifier.  Any doubt declines: the
// caller then takes HDF5's path for the whole transfer.
#include "chunks.h"

#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <type_traits>

#include "boxes.h"
#include "codecs.h"
#include "pool.h"
#include "zelk_private.h"

namespace zelk_chunks {

namespace {

using zelk_private::Owned;
using zelk_private::QuietErrors;
using zelk_private::release_in_order;
using zelk_private::megabytes_from;

constexpr int max_rank = H5S_MAX_RANK;
constexpr int max_filters = 32;  // H5Z_MAX_NFILTERS

// Where a chunk of the transfer lies in the file; addr is HADDR_UNDEF for
// a chunk that was never written.
struct Stored {
    haddr_t addr = HADDR_UNDEF;
    hsize_t size = 0;
    unsigned mask = 0;
};

// Where a file's bytes come from: HDF5's POSIX driver's descriptor, or a
// driver that fetches them (the remote one) through its registered call.
struct Window;
struct Source {
    int fd = -1;
    void *fetched = nullptr;  // that driver's file
    const Window *window = nullptr;  // bytes of it fetched already
};

// Runs of a fetched file's bytes, fetched together: each run's bytes lie
// packed in one buffer, the runs in file order.
struct Window {
    FetchRange *runs = nullptr;
    size_t run_count = 0;
    unsigned char *bytes = nullptr;
    Window() = default;
    Window(const Window &) = delete;
    Window &operator=(const Window &) = delete;
    ~Window() { clear(); }
    void clear() {
        free(runs);
        free(bytes);
        runs = nullptr;
        bytes = nullptr;
        run_count = 0;
    }
    // The bytes [at, at + size) when a run holds them all, else null.
    const unsigned char *find(haddr_t at, size_t size) const {
        size_t lo = 0, hi = run_count;
        while (lo < hi) {
            size_t mid = (lo + hi) / 2;
            if (runs[mid].offset + runs[mid].size <= at) lo = mid + 1;
            else hi = mid;
        }
        if (lo == run_count || runs[lo].offset > at || at + size > runs[lo].offset + runs[lo].size) return nullptr;
        return runs[lo].into + (at - runs[lo].offset);
    }
};

struct Plan {
    int rank = 0;
    hsize_t extent[max_rank], chunk[max_rank];
    hsize_t maximum[max_rank];  // the extents the dataset may grow to
    hsize_t box_start[max_rank], box_count[max_rank];
    hsize_t first[max_rank], cells[max_rank];  // the chunks the box touches, in chunk units
    size_t cell_count = 1;
    size_t element = 0, chunk_bytes = 0, capacity = 0;
    bool swap = false;
    Filter filters[max_filters];
    int filter_count = 0;
    unsigned char *fill = nullptr;  // one element: missing chunks (reads), chunk padding (writes)
    int fill_time = H5D_FILL_TIME_IFSET;
    Stored *stored = nullptr;       // per touched chunk, reads only
    Source source;
    // The walk of the chunk index: the last record's offset, and whether a
    // record was out of order, misaligned or outside the extent.
    hsize_t last_record[max_rank];
    bool any_record = false, index_doubtful = false;

    Plan() = default;
    Plan(const Plan &) = delete;
    Plan &operator=(const Plan &) = delete;
    ~Plan() {
        free(fill);
        free(stored);
    }

    // The chunk `cell` (row-major over the touched chunks): its first
    // element, and the part of it that the box holds.
    void locate(size_t cell, hsize_t *chunk_start, hsize_t *lo, hsize_t *size) const {
        for (int d = rank - 1; d >= 0; --d) {
            hsize_t index = first[d] + cell % cells[d];
            cell /= cells[d];
            chunk_start[d] = index * chunk[d];
            hsize_t end = chunk_start[d] + chunk[d], box_end = box_start[d] + box_count[d];
            lo[d] = chunk_start[d] > box_start[d] ? chunk_start[d] : box_start[d];
            size[d] = (end < box_end ? end : box_end) - lo[d];
        }
    }
    bool whole_chunk(const hsize_t *size) const {
        for (int d = 0; d < rank; ++d)
            if (size[d] != chunk[d]) return false;
        return true;
    }
    // A whole chunk whose elements lie in the caller's buffer as one run.
    bool contiguous_in_box(const hsize_t *size) const {
        if (!whole_chunk(size)) return false;
        for (int d = 1; d < rank; ++d)
            if (chunk[d] != box_count[d]) return false;
        return true;
    }
    size_t box_offset(const hsize_t *lo) const {
        size_t offset = 0;
        for (int d = 0; d < rank; ++d) offset = offset * box_count[d] + (lo[d] - box_start[d]);
        return offset * element;
    }
};

// ---- Scratch memory: per thread, kept from one transfer to the next ----

// Two buffers a thread, each an encoded chunk's capacity: the stored bytes
// arrive in one and every filter writes into the other.  Kept for the next
// transfer up to this size a buffer, released after a transfer of larger
// chunks.
constexpr size_t kept_scratch_bytes = size_t(2) << 20;

struct Scratch {
    Codecs codecs;
    unsigned char *buffer[2] = {nullptr, nullptr};
    size_t capacity = 0;
    ~Scratch() { release(); }
    bool reserve(size_t bytes) {
        if (capacity >= bytes) return true;
        release();
        buffer[0] = static_cast<unsigned char *>(malloc(bytes));
        buffer[1] = static_cast<unsigned char *>(malloc(bytes));
        capacity = buffer[0] && buffer[1] ? bytes : 0;
        return capacity != 0;
    }
    void release() {
        for (unsigned char *&b : buffer) {
            free(b);
            b = nullptr;
        }
        capacity = 0;
    }
};

Scratch *scratch[max_threads + 1];

// Released before HDF5 goes (both at exit): the codecs hold no identifier,
// but leak checkers see the memory go.
struct ScratchOwner {
    ~ScratchOwner() {
        if (workers_abandoned) return;
        for (Scratch *&s : scratch) {
            delete s;
            s = nullptr;
        }
    }
} scratch_owner;

Scratch *scratch_of(int thread, size_t bytes) {
    if (!scratch[thread]) scratch[thread] = new (std::nothrow) Scratch();
    Scratch *s = scratch[thread];
    return s && s->reserve(bytes) ? s : nullptr;
}

// After a transfer, when no worker runs.
void trim_scratch() {
    for (Scratch *s : scratch)
        if (s && s->capacity > kept_scratch_bytes) s->release();
}

// One transfer uses the engine at a time; another one meanwhile (the other
// library's lock, a second thread) takes HDF5's path.
pthread_mutex_t engine_mutex = PTHREAD_MUTEX_INITIALIZER;

class EngineLock {
public:
    // Waits for the engine when `wait`: rows held in the write buffer reach
    // the file before HDF5's path may see their dataset.
    explicit EngineLock(bool wait = false)
        : held_((wait ? pthread_mutex_lock(&engine_mutex) : pthread_mutex_trylock(&engine_mutex)) == 0) {}
    ~EngineLock() {
        if (held_) pthread_mutex_unlock(&engine_mutex);
    }
    bool held() const { return held_; }

private:
    bool held_;
};

// HDF5's report of a failure of the engine's that the caller must see (the
// specified H5Dwrite of held rows), kept from HDF5's automatic printing
// until the engine is unlocked: the program's error handler may call the
// library again, which would wait for the engine.
thread_local hid_t held_report = H5I_INVALID_HID;

void hold_report() {
    if (held_report == H5I_INVALID_HID) held_report = H5Eget_current_stack();
}

// Declared before the EngineLock of an entry point, so that it reports
// after the lock is gone: as HDF5 reports a failing call.
struct DeferredReport {
    DeferredReport() = default;
    DeferredReport(const DeferredReport &) = delete;
    DeferredReport &operator=(const DeferredReport &) = delete;
    ~DeferredReport() {
        if (held_report == H5I_INVALID_HID) return;
        hid_t stack = held_report;
        held_report = H5I_INVALID_HID;
        H5E_auto2_t print = nullptr;
        void *client_data = nullptr;
        if (H5Eget_auto2(H5E_DEFAULT, &print, &client_data) >= 0 && print && H5Eset_current_stack(stack) >= 0)
            print(H5E_DEFAULT, client_data);
        else
            H5Eclose_stack(stack);
    }
};

// ---- Planning, on the calling thread ----

bool plain_bytes(hid_t type) {
    H5T_class_t type_class = H5Tget_class(type);
    switch (type_class) {
        case H5T_INTEGER:
        case H5T_FLOAT:
        case H5T_BITFIELD:
            return true;
        case H5T_STRING:
            return H5Tis_variable_str(type) == 0;
        case H5T_COMPOUND:
        case H5T_ARRAY:
        case H5T_ENUM:
            return H5Tdetect_class(type, H5T_VLEN) == 0 && H5Tdetect_class(type, H5T_STRING) == 0 &&
                   H5Tdetect_class(type, H5T_REFERENCE) == 0;
        default:
            return false;
    }
}

// The memory datatype is the file's own (a plain copy) or differs from it
// in byte order alone (a swap).
bool plan_types(hid_t file_type, hid_t memory_type, Plan &plan) {
    plan.element = H5Tget_size(file_type);
    if (plan.element == 0 || H5Tget_size(memory_type) != plan.element) return false;
    htri_t same = H5Tequal(file_type, memory_type);
    if (same < 0) return false;
    if (same > 0) return plain_bytes(file_type);
    H5T_class_t type_class = H5Tget_class(file_type);
    if ((type_class != H5T_INTEGER && type_class != H5T_FLOAT) || H5Tget_class(memory_type) != type_class) return false;
    H5T_order_t order = H5Tget_order(memory_type);
    if (order != H5T_ORDER_LE && order != H5T_ORDER_BE) return false;
    Owned reordered(H5Tclose);
    reordered = H5Tcopy(file_type);
    if (!reordered.ok() || H5Tset_order(reordered.get(), order) < 0) return false;
    plan.swap = H5Tequal(reordered.get(), memory_type) > 0;
    return plan.swap && reordered.release();
}

bool plan_filters(hid_t dcpl, Plan &plan, bool writing) {
    int count = H5Pget_nfilters(dcpl);
    if (count < 0 || count > max_filters) return false;
    plan.filter_count = count;
    for (int i = 0; i < count; ++i) {
        Filter &filter = plan.filters[i];
        unsigned flags = 0;
        filter.parameter_count = sizeof filter.parameters / sizeof filter.parameters[0];
        size_t room = filter.parameter_count;
        H5Z_filter_t id = H5Pget_filter2(dcpl, unsigned(i), &flags, &filter.parameter_count, filter.parameters, 0,
                                         nullptr, nullptr);
        if (id < 0 || filter.parameter_count > room) return false;
        filter.id = int(id);
        if (!(writing ? can_encode(filter) : can_decode(filter))) return false;
        // What HDF5 itself cannot decode or encode (a plugin it does not
        // find) stays HDF5's failure.
        unsigned available = 0;
        if (H5Zfilter_avail(id) <= 0 || H5Zget_filter_info(id, &available) < 0) return false;
        if (!(available & (writing ? H5Z_FILTER_CONFIG_ENCODE_ENABLED : H5Z_FILTER_CONFIG_DECODE_ENABLED))) return false;
    }
    return true;
}

// The box and the chunks it touches; false for an empty box or one that
// HDF5 would refuse (outside the extent).
bool plan_box(const hsize_t *start, const hsize_t *count, Plan &plan) {
    plan.cell_count = 1;
    for (int d = 0; d < plan.rank; ++d) {
        plan.box_start[d] = start ? start[d] : 0;
        plan.box_count[d] = count ? count[d] : plan.extent[d];
        if (plan.box_count[d] == 0 || plan.box_start[d] > plan.extent[d] ||
            plan.box_count[d] > plan.extent[d] - plan.box_start[d])
            return false;
        plan.first[d] = plan.box_start[d] / plan.chunk[d];
        plan.cells[d] = (plan.box_start[d] + plan.box_count[d] - 1) / plan.chunk[d] - plan.first[d] + 1;
        plan.cell_count *= plan.cells[d];
    }
    // The engine's record of each chunk never costs more than the data
    // itself (a hostile file of a few bytes may claim millions of chunks).
    uint64_t box_bytes = plan.element;
    for (int d = 0; d < plan.rank; ++d) box_bytes *= plan.box_count[d];
    return plan.cell_count >= 2 && plan.cell_count * sizeof(Stored) <= box_bytes + (1u << 20);
}

// What the dataset's creation fixed and the engine needs: chunked, with
// chunks it may hold, a datatype it moves as bytes and filters it knows.
// The file's datatype goes to `file_type`.
bool plan_shape(hid_t ds, hid_t dcpl, hid_t memory_type, bool writing, Owned &file_type, Plan &plan) {
    if (H5Pget_layout(dcpl) != H5D_CHUNKED) return false;
    plan.rank = H5Pget_chunk(dcpl, max_rank, plan.chunk);
    if (plan.rank < 1 || plan.rank > max_rank) return false;
    // H5D_CHUNK_DONT_FILTER_PARTIAL_CHUNKS stores edge chunks unfiltered:
    // not modelled, so not taken.
    unsigned chunk_options = 0;
    if (H5Pget_chunk_opts(dcpl, &chunk_options) < 0 || chunk_options != 0) return false;
    file_type = H5Dget_type(ds);
    if (!file_type.ok() || !plan_types(file_type.get(), memory_type, plan)) return false;
    uint64_t chunk_bytes = plan.element;
    for (int d = 0; d < plan.rank; ++d) {
        if (plan.chunk[d] == 0) return false;
        chunk_bytes *= plan.chunk[d];
        if (chunk_bytes > max_chunk_bytes) return false;
    }
    plan.chunk_bytes = size_t(chunk_bytes);
    plan.capacity = encoded_capacity(plan.chunk_bytes);
    return plan_filters(dcpl, plan, writing);
}

// What every transfer of the engine needs to know of the dataset.
// The extent of `file_space` is the dataset's as planned: a handle's slab
// state made before another handle changed the extent is not.
bool same_extent(hid_t file_space, int rank, const hsize_t *dataset_extent) {
    if (file_space == H5S_ALL) return true;
    hsize_t extent[max_rank];
    if (H5Sget_simple_extent_type(file_space) != H5S_SIMPLE || H5Sget_simple_extent_ndims(file_space) != rank ||
        H5Sget_simple_extent_dims(file_space, extent, nullptr) != rank)
        return false;
    return memcmp(extent, dataset_extent, sizeof(hsize_t) * size_t(rank)) == 0;
}
bool same_extent(hid_t file_space, const Plan &plan) { return same_extent(file_space, plan.rank, plan.extent); }

// HDF5 1.14.6 walks and looks up an extensible array whose unlimited
// dimension is not the first at offsets of its own (H5Dchunk_iter reports
// chunks beyond the extent, H5Dget_chunk_info_by_coord finds other chunks
// or none), while H5Dread finds them right: such a dataset is not taken.
bool chunks_locatable(hid_t ds, const Plan &plan, const hsize_t *maximum) {
    bool later_unlimited = false;
    for (int d = 1; d < plan.rank; ++d) later_unlimited = later_unlimited || maximum[d] == H5S_UNLIMITED;
    if (maximum[0] == H5S_UNLIMITED || !later_unlimited) return true;
    H5D_chunk_index_t stored_index;
    if (H5Dget_chunk_index_type(ds, &stored_index) < 0) return false;
    int index = 0;  // copied, never loaded as the enumeration a file may not hold
    static_assert(sizeof index == sizeof stored_index, "H5D_chunk_index_t is an int");
    memcpy(&index, &stored_index, sizeof index);
    return index != H5D_CHUNK_IDX_EARRAY;
}

// The value HDF5 gives what no chunk holds: missing chunks as the
// caller reads them, the padding of edge chunks as the file keeps it.
bool plan_fill(hid_t dcpl, hid_t file_type, hid_t memory_type, bool writing, Plan &plan) {
    H5D_fill_value_t fill_status;
    H5D_fill_time_t stored_fill_time;
    if (H5Pfill_value_defined(dcpl, &fill_status) < 0 || H5Pget_fill_time(dcpl, &stored_fill_time) < 0)
        return false;
    // The fill time comes from the file's byte as it is: copied as an int
    // and checked, never loaded as the enumeration it may not be.
    static_assert(sizeof stored_fill_time == sizeof plan.fill_time, "H5D_fill_time_t is an int");
    memcpy(&plan.fill_time, &stored_fill_time, sizeof plan.fill_time);
    if (plan.fill_time != H5D_FILL_TIME_ALLOC && plan.fill_time != H5D_FILL_TIME_NEVER &&
        plan.fill_time != H5D_FILL_TIME_IFSET)
        return false;
    plan.fill = static_cast<unsigned char *>(calloc(1, plan.element));
    if (!plan.fill) return false;
    if (fill_status != H5D_FILL_VALUE_UNDEFINED) {
        if (H5Pget_fill_value(dcpl, writing ? file_type : memory_type, plan.fill) < 0) return false;
    } else if (!writing) {
        // HDF5 leaves the buffer alone under missing chunks here: declined
        // below if there is one.
        free(plan.fill);
        plan.fill = nullptr;
    }
    if (!writing && plan.fill_time == H5D_FILL_TIME_NEVER) {
        free(plan.fill);
        plan.fill = nullptr;
    }
    return true;
}

bool plan_dataset(hid_t ds, hid_t memory_type, hid_t file_space, const hsize_t *start, const hsize_t *count,
                  bool writing, Plan &plan) {
    Owned dcpl(H5Pclose), space(H5Sclose), file_type(H5Tclose);
    dcpl = H5Dget_create_plist(ds);
    if (!dcpl.ok() || !plan_shape(ds, dcpl.get(), memory_type, writing, file_type, plan)) return false;
    space = H5Dget_space(ds);
    if (!space.ok() || H5Sget_simple_extent_type(space.get()) != H5S_SIMPLE) return false;
    if (H5Sget_simple_extent_ndims(space.get()) != plan.rank) return false;
    if (H5Sget_simple_extent_dims(space.get(), plan.extent, plan.maximum) != plan.rank) return false;
    if (!same_extent(file_space, plan) || !plan_box(start, count, plan)) return false;
    if (!chunks_locatable(ds, plan, plan.maximum)) return false;

    if (!plan_fill(dcpl.get(), file_type.get(), memory_type, writing, plan)) return false;
    return dcpl.release() && space.release() && file_type.release();
}

// Files the engine plans for, by HDF5's serial number of the open file:
// those it must never plan for (MPI-IO), and what it learnt of the others
// the first time (the access properties are copied once per file, not on
// every transfer).  HDF5 numbers files afresh after H5close, so both lists
// are forgotten then.
struct KnownFile {
    unsigned long number = 0;
    bool direct = false;   // HDF5's POSIX driver with no page buffer
    bool fetched = false;  // the fetching driver with no page buffer
};
// The driver whose files' bytes the engine fetches, and how (see chunks.h).
std::atomic<hid_t> fetching_driver{H5I_INVALID_HID};
std::atomic<FetchBytes> fetch_bytes{nullptr};
pthread_mutex_t files_mutex = PTHREAD_MUTEX_INITIALIZER;
constexpr size_t max_excluded = 256;
unsigned long excluded_files[max_excluded];
size_t excluded_count = 0;
bool exclusions_lost = false;  // past max_excluded: no file is planned for
KnownFile known_files[16];
unsigned next_known = 0;

std::atomic<bool> forget_hook_registered{false};
// HDF5 closed down: the identifiers of the kept datasets are gone.
std::atomic<bool> kept_stale{false};
// HDF5 closed down: the identifiers of the datasets with rows held are
// gone, and the rows with them.
std::atomic<bool> held_stale{false};

void forget_files(void *) {
    kept_stale = true;
    held_stale = true;
    pthread_mutex_lock(&files_mutex);
    excluded_count = 0;
    exclusions_lost = false;
    for (KnownFile &k : known_files) k = KnownFile();
    pthread_mutex_unlock(&files_mutex);
    fetching_driver = H5I_INVALID_HID;  // registered anew once HDF5 knows it again
    forget_hook_registered = false;
}

// Not under files_mutex: HDF5 runs the hook under its own lock.
void register_forget_hook() {
    if (!forget_hook_registered.exchange(true) && H5atclose(forget_files, nullptr) < 0) forget_hook_registered = false;
}

bool is_excluded(unsigned long number) {
    pthread_mutex_lock(&files_mutex);
    bool excluded = exclusions_lost;
    for (size_t i = 0; i < excluded_count && !excluded; ++i) excluded = excluded_files[i] == number;
    pthread_mutex_unlock(&files_mutex);
    return excluded;
}

// Through HDF5's default POSIX driver with no page buffer: the engine may
// read its chunks with pread from the driver's descriptor.
bool learn_file(hid_t file, unsigned long number, KnownFile &known) {
    pthread_mutex_lock(&files_mutex);
    bool found = false;
    for (const KnownFile &k : known_files)
        if (k.number == number && k.number != 0) {
            known = k;
            found = true;
        }
    pthread_mutex_unlock(&files_mutex);
    if (found) return true;
    Owned fapl(H5Pclose);
    fapl = H5Fget_access_plist(file);
    if (!fapl.ok()) return false;
    known.number = number;
    size_t page_buffer = 0;
    hid_t driver = H5Pget_driver(fapl.get());
    bool unbuffered = H5Pget_page_buffer_size(fapl.get(), &page_buffer, nullptr, nullptr) >= 0 && page_buffer == 0;
    known.direct = driver == H5FD_SEC2 && unbuffered;
    known.fetched = driver >= 0 && driver == fetching_driver.load() && fetch_bytes.load() && unbuffered;
    if (!fapl.release()) return false;
    pthread_mutex_lock(&files_mutex);
    known_files[next_known++ % (sizeof known_files / sizeof known_files[0])] = known;
    pthread_mutex_unlock(&files_mutex);
    return true;
}

// Files the engine reads itself: known to be neither MPI-IO nor anything
// but HDF5's POSIX driver without a page buffer, not being written by SWMR,
// with what HDF5 still holds for the dataset written out first.  Asked
// before anything else of the dataset: nothing here is collective.
bool plan_file(hid_t ds, bool writing, Plan &plan) {
    Owned file(H5Fclose);
    file = H5Iget_file_id(ds);
    if (!file.ok()) return false;
    register_forget_hook();
    unsigned long number = 0;
    if (H5Fget_fileno(file.get(), &number) < 0 || is_excluded(number)) return false;
    unsigned intent = 0;
    if (H5Fget_intent(file.get(), &intent) < 0 || (intent & (H5F_ACC_SWMR_READ | H5F_ACC_SWMR_WRITE))) return false;
    KnownFile known;
    if (!learn_file(file.get(), number, known) || !(known.direct || (known.fetched && !writing))) return false;
    if (!writing) {
        // The POSIX driver's handle is its descriptor, whatever the list;
        // the fetching driver's is its file.
        void *handle = nullptr;
        if (H5Fget_vfd_handle(file.get(), H5P_DEFAULT, &handle) < 0 || !handle) return false;
        if (known.direct) plan.source.fd = *static_cast<int *>(handle);
        else plan.source.fetched = handle;
        if ((intent & H5F_ACC_RDWR) && H5Dflush(ds) < 0) return false;
    }
    return file.release();
}

// Every index HDF5 has lists its chunks in row-major order of their
// offsets, once each.  A record out of that order, repeated, off the chunk
// grid or outside the extent is a corrupted index, in which HDF5's own
// lookup may find other chunks than this walk: the engine then declines.
bool record_doubtful(Plan &plan, const hsize_t *offset) {
    int order = plan.any_record ? 0 : 1;
    for (int d = 0; d < plan.rank; ++d) {
        if (offset[d] % plan.chunk[d] != 0 || offset[d] >= plan.extent[d]) return true;
        if (order == 0 && offset[d] != plan.last_record[d]) order = offset[d] > plan.last_record[d] ? 1 : -1;
    }
    if (order <= 0) return true;
    memcpy(plan.last_record, offset, sizeof(hsize_t) * size_t(plan.rank));
    plan.any_record = true;
    return false;
}

int note_chunk(const hsize_t *offset, unsigned mask, haddr_t addr, hsize_t size, void *data) {
    Plan &plan = *static_cast<Plan *>(data);
    if (record_doubtful(plan, offset)) {
        plan.index_doubtful = true;
        return H5_ITER_STOP;
    }
    size_t cell = 0;
    for (int d = 0; d < plan.rank; ++d) {
        hsize_t index = offset[d] / plan.chunk[d];
        if (index < plan.first[d] || index - plan.first[d] >= plan.cells[d]) return H5_ITER_CONT;
        cell = cell * plan.cells[d] + (index - plan.first[d]);
    }
    plan.stored[cell] = Stored{addr, size, mask};
    return H5_ITER_CONT;
}

// Where each touched chunk lies: one walk of the chunk index.  (HDF5
// 1.14.6 answers H5Dget_chunk_info_by_coord by walking the whole index
// too, whatever its kind: a lookup per chunk would cost a walk per chunk.)
//
// H5Dwrite_chunk keeps a chunk's old filter mask where it rewrites the
// chunk in place, and remembers the old one for the next lookup even where
// it records the new one: the engine writes only chunks whose mask is and
// stays 0 (every filter applied), over chunks that are missing or whose
// mask is 0 too.
bool plan_chunks(hid_t ds, Plan &plan, bool writing) {
    plan.stored = static_cast<Stored *>(malloc(plan.cell_count * sizeof(Stored)));
    if (!plan.stored) return false;
    for (size_t i = 0; i < plan.cell_count; ++i) plan.stored[i] = Stored();
    if (H5Dchunk_iter(ds, H5P_DEFAULT, note_chunk, &plan) < 0 || plan.index_doubtful) return false;
    for (size_t i = 0; i < plan.cell_count; ++i) {
        const Stored &s = plan.stored[i];
        if (writing) {
            if (s.addr != HADDR_UNDEF && s.mask != 0) return false;
        } else if (s.addr == HADDR_UNDEF) {
            if (!plan.fill) return false;
        } else if (s.size == 0 || s.size > plan.capacity) {
            return false;
        }
    }
    return true;
}

// ---- Deciding quickly ----

// What the engine learnt of the datasets it saw last, so that a slab call
// it will not take (a row, a tile) asks HDF5 nothing.  Only a hint: a
// transfer the engine takes is planned from HDF5's answers again.  (An
// identifier names one dataset until HDF5 closes down and starts again;
// then a stale entry costs a wrong guess, not a wrong result.)
struct Shape {
    hid_t ds = H5I_INVALID_HID, memory = H5I_INVALID_HID;
    bool writing = false, eligible = false;
    int rank = 0;
    hsize_t chunk[max_rank];
    size_t chunk_elements = 0;
};
Shape shapes[16];
unsigned next_shape = 0;

// Only a contiguous dataset with its storage in the file has an address: it
// is told apart without a copy of its creation list or a look at its file.
bool stored_contiguously(hid_t ds) { return H5Dget_offset(ds) != HADDR_UNDEF; }

const Shape &shape_of(hid_t ds, hid_t memory_type, bool writing) {
    for (const Shape &s : shapes)
        if (s.ds == ds && s.memory == memory_type && s.writing == writing) return s;
    Shape &s = shapes[next_shape++ % (sizeof shapes / sizeof shapes[0])];
    Plan probe;
    {
        QuietErrors quiet;
        Owned dcpl(H5Pclose), file_type(H5Tclose);
        s.eligible = !stored_contiguously(ds);
        if (s.eligible) dcpl = H5Dget_create_plist(ds);
        s.eligible = s.eligible && dcpl.ok() && plan_shape(ds, dcpl.get(), memory_type, writing, file_type, probe) &&
                     release_in_order(dcpl, file_type);
    }
    s.ds = ds;
    s.memory = memory_type;
    s.writing = writing;
    s.rank = probe.rank;
    memcpy(s.chunk, probe.chunk, sizeof s.chunk);
    s.chunk_elements = probe.element ? probe.chunk_bytes / probe.element : 0;
    return s;
}

// A slab that takes a small part of each chunk it touches is better served
// by HDF5's chunk cache, which keeps the decoded chunks for the next slab;
// so is one within a single chunk.
bool slab_worth_it(const Shape &shape, const hsize_t *start, const hsize_t *count) {
    uint64_t cells = 1, selected = 1;
    for (int d = 0; d < shape.rank; ++d) {
        if (count[d] == 0) return false;
        cells *= (start[d] + count[d] - 1) / shape.chunk[d] - start[d] / shape.chunk[d] + 1;
        selected *= count[d];
    }
    return cells >= 2 && selected * 2 >= cells * shape.chunk_elements;
}

// Whether a slab takes every chunk it touches whole, but for chunks cut by
// the dataset's edge (unknown here, so a slab that ends off the chunk grid
// counts as cutting its chunks).
bool covers_its_chunks(const Shape &shape, const hsize_t *start, const hsize_t *count) {
    for (int d = 0; d < shape.rank; ++d)
        if (start[d] % shape.chunk[d] != 0 || count[d] % shape.chunk[d] != 0) return false;
    return true;
}

// A slab write the engine may take: it starts on a chunk boundary in every
// dimension and covers two chunks or more (whether its end is a boundary or
// the dataset's edge is settled once the extent is known).
bool slab_may_cover_chunks(const Shape &shape, const hsize_t *start, const hsize_t *count) {
    uint64_t cells = 1;
    for (int d = 0; d < shape.rank; ++d) {
        if (count[d] == 0 || start[d] % shape.chunk[d] != 0) return false;
        cells *= (count[d] + shape.chunk[d] - 1) / shape.chunk[d];
    }
    return cells >= 2;
}

// ---- Reading: the workers and the calling thread decode together ----

bool read_fully(const Source &source, unsigned char *to, size_t bytes, haddr_t at) {
    if (const unsigned char *here = source.window ? source.window->find(at, bytes) : nullptr) {
        memcpy(to, here, bytes);
        return true;
    }
    if (source.fetched) {
        FetchRange range{at, bytes, to};
        return fetch_bytes.load()(source.fetched, &range, 1);
    }
    while (bytes > 0) {
        ssize_t got = pread(source.fd, to, bytes, off_t(at));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        to += got;
        at += haddr_t(got);
        bytes -= size_t(got);
    }
    return true;
}

// Runs the pipeline over `bytes` bytes at `current` (one of the scratch
// buffers), each filter into the other buffer: backwards to decode, skipping the filters that `mask`
// says were skipped, or forwards to encode.  The result (its size in
// `bytes`), or null.
const unsigned char *run_filters(const Plan &plan, Scratch &s, const unsigned char *current, size_t &bytes,
                                 bool decoding, unsigned mask) {
    for (int step = 0; step < plan.filter_count; ++step) {
        int i = decoding ? plan.filter_count - 1 - step : step;
        if (mask & (1u << i)) continue;
        unsigned char *out = current == s.buffer[0] ? s.buffer[1] : s.buffer[0];
        bool in_place = false;
        size_t done = decoding ? s.codecs.decode(plan.filters[i], current, bytes, out, plan.capacity, &in_place)
                               : s.codecs.encode(plan.filters[i], current, bytes, out, plan.capacity, &in_place);
        if (done == codec_failed) return nullptr;
        if (!in_place) current = out;
        bytes = done;
    }
    return current;
}

// A chunk's stored bytes (in scratch buffer 0) decoded.  The chunk, or null.
const unsigned char *decode_chunk(const Plan &plan, const Stored &stored, Scratch &s) {
    size_t bytes = size_t(stored.size);
    const unsigned char *chunk = run_filters(plan, s, s.buffer[0], bytes, true, stored.mask);
    return chunk && bytes == plan.chunk_bytes ? chunk : nullptr;
}

struct ReadJob {
    const Plan *plan;
    unsigned char *data;
    const size_t *cells = nullptr;  // the cells to read, else all of them
    size_t cell_count = 0;
    std::atomic<size_t> next{0};
    std::atomic<bool> failed{false};
};

bool read_cell(const Plan &plan, size_t cell, unsigned char *data, Scratch &s) {
    hsize_t chunk_start[max_rank], lo[max_rank], size[max_rank], zero[max_rank] = {0}, inside[max_rank];
    plan.locate(cell, chunk_start, lo, size);
    for (int d = 0; d < plan.rank; ++d) zero[d] = lo[d] - plan.box_start[d];
    const Stored &stored = plan.stored[cell];
    if (stored.addr == HADDR_UNDEF) {
        fill_box(plan.rank, size, data, plan.box_count, zero, plan.element, plan.fill);
        return true;
    }
    bool unfiltered = true;
    for (int i = 0; i < plan.filter_count; ++i) unfiltered = unfiltered && (stored.mask & (1u << i));
    if (unfiltered && stored.size != plan.chunk_bytes) return false;
    if (unfiltered && !plan.swap && plan.contiguous_in_box(size))
        return read_fully(plan.source, data + plan.box_offset(lo), plan.chunk_bytes, stored.addr);
    if (!read_fully(plan.source, s.buffer[0], size_t(stored.size), stored.addr)) return false;
    const unsigned char *chunk = unfiltered ? s.buffer[0] : decode_chunk(plan, stored, s);
    if (!chunk) return false;
    for (int d = 0; d < plan.rank; ++d) inside[d] = lo[d] - chunk_start[d];
    copy_box(plan.rank, size, chunk, plan.chunk, inside, data, plan.box_count, zero, plan.element, plan.swap);
    return true;
}

void read_worker(void *context, int thread) {
    ReadJob &job = *static_cast<ReadJob *>(context);
    Scratch *s = scratch_of(thread, job.plan->capacity);
    if (!s) {
        // The others carry on; the calling thread never gives up its share.
        if (thread == 0) job.failed = true;
        return;
    }
    size_t count = job.cells ? job.cell_count : job.plan->cell_count;
    for (;;) {
        size_t i = job.next.fetch_add(1);
        if (i >= count || job.failed.load(std::memory_order_relaxed)) return;
        if (!read_cell(*job.plan, job.cells ? job.cells[i] : i, job.data, *s)) job.failed = true;
    }
}

// The share of the workers: enough cells for each to be worth waking.
// The workers worth waking for a read: one a chunk at most, and one for
// each 64 KiB of chunks at most (waking a thread costs more than decoding
// a small chunk); the calling thread decodes too.
// The threads whose buffers (`buffers` chunk capacities each) fit the
// scratch that 16 threads take with two buffers for chunks of 8 MiB: all
// of them up to that size, fewer above, at least the calling thread.
int threads_within_budget(const Plan &plan, int threads, size_t buffers) {
    static const size_t budget = size_t(max_default_threads) * 2 * encoded_capacity(full_speed_chunk_bytes);
    size_t affordable = budget / (buffers * plan.capacity);
    if (affordable < 1) affordable = 1;
    return size_t(threads) < affordable ? threads : int(affordable);
}

int workers_for(const Plan &plan, int threads) {
    threads = threads_within_budget(plan, threads, 2);
    size_t useful = plan.cell_count < size_t(threads) ? plan.cell_count : size_t(threads);
    size_t by_size = plan.cell_count * plan.chunk_bytes / (64 << 10) + 1;
    if (by_size < useful) useful = by_size;
    return int(useful) - 1;
}

// The cells of `plan` (`cells`, or all of them) read into `data` by the
// calling thread and the workers.
bool read_cells(const Plan &plan, unsigned char *data, int threads, const size_t *cells = nullptr, size_t count = 0) {
    ReadJob job;
    job.plan = &plan;
    job.data = data;
    job.cells = cells;
    job.cell_count = count;
    size_t touched = cells ? count : plan.cell_count;
    int workers = workers_for(plan, threads);
    if (size_t(workers) >= touched) workers = int(touched) - 1;
    int started = start_workers(workers < 0 ? 0 : workers, read_worker, &job, 2 * plan.capacity);
    read_worker(&job, 0);
    if (started > 0) join_workers();
    return !job.failed;
}

// A file whose bytes are fetched: the stored chunks a transfer reads come
// in windows of at most fetch_window_bytes, each fetched in few large
// requests at once (runs of chunks with gaps of less than fetch_gap_bytes
// between them, fetch_run_bytes at most), then decoded from memory by the
// workers.  Network round trips, not threads, are what such a read waits
// for.
constexpr size_t fetch_window_bytes = size_t(64) << 20;
constexpr size_t fetch_run_bytes = size_t(2) << 20;
constexpr haddr_t fetch_gap_bytes = 64 << 10;

// Sorts `cells` (all stored) into file order.
void sort_by_address(const Plan &plan, size_t *cells, size_t count) {
    std::sort(cells, cells + count, [&](size_t a, size_t b) { return plan.stored[a].addr < plan.stored[b].addr; });
}

// Fetches the stored bytes of the first of `cells` (in file order) into
// `w`: as many as one window holds, the gaps that runs take along
// counted.  How many, at least one; 0 when they could not be had, or the
// index has chunks that overlap (HDF5 then decides what such a file holds).
size_t fetch_cells(const Plan &plan, const size_t *cells, size_t count, Window &w) {
    w.clear();
    w.runs = static_cast<FetchRange *>(malloc((count + 1) * sizeof(FetchRange)));
    if (!w.runs) return 0;
    size_t total = 0, taken = 0;
    for (; taken < count; ++taken) {
        const Stored &c = plan.stored[cells[taken]];
        FetchRange *last = w.run_count ? &w.runs[w.run_count - 1] : nullptr;
        haddr_t last_end = last ? last->offset + last->size : 0;
        if (last && c.addr < last_end) return 0;
        bool joins = last && c.addr - last_end < fetch_gap_bytes && c.addr + c.size - last->offset <= fetch_run_bytes;
        size_t more = joins ? size_t(c.addr + c.size - last_end) : size_t(c.size);
        if (taken > 0 && total + more > fetch_window_bytes) break;
        total += more;
        if (joins) last->size = size_t(c.addr + c.size - last->offset);
        else w.runs[w.run_count++] = FetchRange{c.addr, size_t(c.size), nullptr};
    }
    w.bytes = static_cast<unsigned char *>(malloc(total ? total : 1));
    if (!w.bytes) return 0;
    size_t at = 0;
    for (size_t i = 0; i < w.run_count; ++i) {
        w.runs[i].into = w.bytes + at;
        at += w.runs[i].size;
    }
    return fetch_bytes.load()(plan.source.fetched, w.runs, w.run_count) ? taken : 0;
}

bool read_fetched(Plan &plan, unsigned char *data, int threads) {
    size_t *order = static_cast<size_t *>(malloc((plan.cell_count + 1) * sizeof(size_t)));
    if (!order) return false;
    // Chunks never written first (they need no bytes), then the stored
    // ones in file order.
    size_t n = 0;
    for (size_t i = 0; i < plan.cell_count; ++i)
        if (plan.stored[i].addr == HADDR_UNDEF) order[n++] = i;
    size_t missing = n;
    for (size_t i = 0; i < plan.cell_count; ++i)
        if (plan.stored[i].addr != HADDR_UNDEF) order[n++] = i;
    sort_by_address(plan, order + missing, n - missing);
    bool ok = missing == 0 || read_cells(plan, data, threads, order, missing);
    Window window;
    for (size_t at = missing; ok && at < n;) {
        size_t share = fetch_cells(plan, order + at, n - at, window);
        ok = share > 0;
        if (!ok) break;
        plan.source.window = &window;
        ok = read_cells(plan, data, threads, order + at, share);
        plan.source.window = nullptr;
        at += share;
    }
    free(order);
    return ok;
}

// ---- Decoded chunks kept for the slabs of read-only files ----
//
// A slab that takes small parts of the chunks it touches (a row, a column,
// a tile) is served from chunks that the workers decoded whole and that
// stay for the next slabs of the same dataset handle.  Only for files open
// read-only and not through SWMR: nothing in this process can change such
// a file's chunks (HDF5 refuses to open it for writing a second time), so
// a kept chunk is what HDF5 would decode now.  Each dataset keeps at most
// `kept_bytes` (the least recently used chunks go first); its chunks go
// when its handle closes (forget), when HDF5 closes down, and when the
// dataset is no longer among the last few read this way.

void release_pool_memory(void *memory, size_t bytes);

struct KeptDataset {
    hid_t ds = H5I_INVALID_HID;
    Plan *plan = nullptr;         // the whole dataset: grid, filters, fill, every chunk's place
    unsigned char **chunks = nullptr;  // decoded, per chunk of the grid (row-major); null: not kept
    uint64_t *used = nullptr;     // when each was last used
    // Room for the kept chunks, one slot a chunk, reused as chunks come and
    // go: memory the workers touch once (page faults of threads of one
    // process queue for the same lock) and that stays within the bound.
    unsigned char *pool = nullptr;
    size_t pool_bytes = 0;
    unsigned char **spare = nullptr;  // the free slots
    size_t spare_count = 0;
    uint64_t clock = 0;
    size_t held = 0;
    hsize_t grid[max_rank];       // chunks per dimension
    // The chunks the previous slab touched: a slab that moves on along the
    // last dimension decodes the rest of its chunk row ahead.
    hsize_t last_first[max_rank], last_end[max_rank];
    hsize_t last_start[max_rank], last_count[max_rank];  // the previous slab itself
    bool any_last = false, any_slab = false;
    // Columns of a 2-D dataset read one after another: the next columns, a
    // cache line of elements wide, over the rows of the column slab, copied
    // out of the kept chunks once (rows of them, row-major) and handed out a
    // column a call.  The chunks of a read-only file do not change: the
    // block holds what they hold for as long as the record lives.
    unsigned char *columns = nullptr;
    hsize_t columns_row = 0, columns_rows = 0, columns_first = 0, columns_width = 0;

    void release() {
        free(columns);
        free(chunks);
        free(used);
        release_pool_memory(pool, pool_bytes);
        free(spare);
        delete plan;
        *this = KeptDataset();
    }
    // A free slot for a chunk; make_room has made sure there is one.
    unsigned char *take_slot() { return spare_count ? spare[--spare_count] : nullptr; }
    void give_back(unsigned char *slot) { spare[spare_count++] = slot; }
};

KeptDataset kept[4];

void release_held_rows();

// At exit the workers are stopped first (or abandoned, still busy).
struct KeptOwner {
    ~KeptOwner();
} kept_owner;

// The bytes a dataset may keep: ZELK_SLAB_CACHE_MB.
size_t kept_bytes() {
    static const size_t bytes = megabytes_from("ZELK_SLAB_CACHE_MB");
    return bytes;
}

// The same dataset, read into a memory type that relates to its datatype
// as the kept plan's did (the same bytes, or swapped).  The identifier is
// the dataset's for as long as it is valid: HDF5 never hands out a released
// identifier again, and a record goes when its handle closes and when HDF5
// closes down.  The datatype is asked of HDF5 each time (a datatype the
// caller owns may change between calls), which a released identifier fails.
bool same_dataset(const KeptDataset &k, hid_t ds, hid_t memory_type) {
    Owned file_type(H5Tclose);
    file_type = H5Dget_type(ds);
    Plan probe;
    if (!file_type.ok() || !plan_types(file_type.get(), memory_type, probe) || !file_type.release()) return false;
    return probe.element == k.plan->element && probe.swap == k.plan->swap;
}

// Memory for a pool of kept chunks, in huge pages where it is large: the
// workers' first touches of small pages, at once, queue for the process's
// page-table lock (decoding into new memory ran at a quarter of the speed
// of decoding into the caller's buffer).  `bytes` becomes the size
// allocated; released with release_pool_memory.
//
// The last large pool released is not unmapped but handed to the kernel as
// freeable (MADV_FREE), and the next pool that fits in it takes it back:
// the kernel clears every new page it maps, and a program that opens one
// dataset after another spent more time there (up to 0.3 s of system time
// for a 64 MiB pool) than in a pass of 64-row bands itself.  Pages the
// kernel reclaims meanwhile come back cleared; the pool's slots are written
// before they are read, whatever they held.  Like `kept`, under the
// library lock.
constexpr size_t huge_page = size_t(2) << 20;
struct {
    void *memory = nullptr;
    size_t bytes = 0;
} pool_reserve;

void *pool_memory(size_t &bytes) {
    if (bytes < huge_page) return malloc(bytes);
    bytes = (bytes + huge_page - 1) / huge_page * huge_page;
    if (pool_reserve.memory && pool_reserve.bytes >= bytes) {
        void *memory = pool_reserve.memory;
        bytes = pool_reserve.bytes;
        pool_reserve = {};
        return memory;
    }
    void *memory = nullptr;
    if (posix_memalign(&memory, huge_page, bytes) != 0) return nullptr;
    madvise(memory, bytes, MADV_HUGEPAGE);  // advice only: small pages serve as well
    return memory;
}

void release_pool_memory(void *memory, size_t bytes) {
    if (!memory) return;
    if (bytes < huge_page || bytes < pool_reserve.bytes || madvise(memory, bytes, MADV_FREE) != 0) {
        free(memory);
        return;
    }
    free(pool_reserve.memory);
    pool_reserve.memory = memory;
    pool_reserve.bytes = bytes;
}

// A new record of `ds`, planned as a whole: nothing of it is decoded yet.
bool keep_dataset(KeptDataset &k, hid_t ds, hid_t memory_type, hid_t file_space) {
    Owned file(H5Fclose);
    file = H5Iget_file_id(ds);
    unsigned intent = 0;
    if (!file.ok() || H5Fget_intent(file.get(), &intent) < 0 || intent != H5F_ACC_RDONLY || !file.release()) return false;
    k.plan = new (std::nothrow) Plan();
    if (!k.plan) return false;
    if (!plan_file(ds, false, *k.plan) || !plan_dataset(ds, memory_type, file_space, nullptr, nullptr, false, *k.plan) ||
        !plan_chunks(ds, *k.plan, false))
        return false;
    k.chunks = static_cast<unsigned char **>(calloc(k.plan->cell_count, sizeof *k.chunks));
    k.used = static_cast<uint64_t *>(calloc(k.plan->cell_count, sizeof *k.used));
    if (!k.chunks || !k.used) return false;
    // As many slots as the bound holds (none of them touched yet).
    size_t slots = kept_bytes() / k.plan->chunk_bytes;
    if (slots > k.plan->cell_count) slots = k.plan->cell_count;
    if (slots == 0) return false;
    k.pool_bytes = slots * k.plan->chunk_bytes;
    k.pool = static_cast<unsigned char *>(pool_memory(k.pool_bytes));
    k.spare = static_cast<unsigned char **>(malloc(slots * sizeof *k.spare));
    if (!k.pool || !k.spare) return false;
    for (size_t i = slots; i > 0; --i) k.give_back(k.pool + (i - 1) * k.plan->chunk_bytes);
    for (int d = 0; d < k.plan->rank; ++d) k.grid[d] = k.plan->cells[d];
    k.ds = ds;
    return true;
}

struct DecodeJob {
    KeptDataset *kept;
    const size_t *cells;
    unsigned char **slots;  // where each cell is decoded to, taken by the calling thread
    size_t count;
    std::atomic<size_t> next{0};
    std::atomic<bool> failed{false};
    Source source;  // the plan's, with the cells' bytes fetched beforehand for a fetched file
    Window window;
};

// Before a decode job of a fetched file starts: its chunks' bytes come in
// one batch (the workers would otherwise wait for a round trip each).
bool fetch_for_job(DecodeJob &job) {
    const Plan &plan = *job.kept->plan;
    job.source = plan.source;
    job.window.clear();
    if (!plan.source.fetched) return true;
    size_t *sorted = static_cast<size_t *>(malloc((job.count + 1) * sizeof(size_t)));
    size_t n = 0;
    if (sorted)
        for (size_t i = 0; i < job.count; ++i)
            if (plan.stored[job.cells[i]].addr != HADDR_UNDEF) sorted[n++] = job.cells[i];
    bool ok = sorted != nullptr;
    if (ok) {
        sort_by_address(plan, sorted, n);
        // More than one window holds: the workers fetch the rest one by one.
        ok = n == 0 || fetch_cells(plan, sorted, n, job.window) > 0;
    }
    free(sorted);
    job.source.window = &job.window;
    return ok;
}

// One chunk of the grid decoded into its slot; kept once it is whole.
bool decode_into_kept(KeptDataset &k, const Source &source, size_t cell, unsigned char *chunk, Scratch &s) {
    const Plan &plan = *k.plan;
    const Stored &stored = plan.stored[cell];
    bool unfiltered = true;
    for (int i = 0; i < plan.filter_count; ++i) unfiltered = unfiltered && (stored.mask & (1u << i));
    bool done;
    if (unfiltered) {
        done = stored.size == plan.chunk_bytes && read_fully(source, chunk, plan.chunk_bytes, stored.addr);
    } else {
        const unsigned char *decoded = read_fully(source, s.buffer[0], size_t(stored.size), stored.addr)
                                           ? decode_chunk(plan, stored, s) : nullptr;
        done = decoded != nullptr;
        if (done) memcpy(chunk, decoded, plan.chunk_bytes);
    }
    if (!done) return false;
    k.chunks[cell] = chunk;
    return true;
}

void decode_worker(void *context, int thread) {
    DecodeJob &job = *static_cast<DecodeJob *>(context);
    Scratch *s = scratch_of(thread, job.kept->plan->capacity);
    if (!s) {
        if (thread == 0) job.failed = true;
        return;
    }
    for (;;) {
        size_t i = job.next.fetch_add(1);
        if (i >= job.count || job.failed.load(std::memory_order_relaxed)) return;
        if (!decode_into_kept(*job.kept, job.source, job.cells[i], job.slots[i], *s)) job.failed = true;
    }
}

// ---- Decoding ahead, between the caller's slabs ----
//
// When slabs move along a dimension (rows down the dataset, columns across
// it), the layer of chunks they reach next is decoded by the workers while
// the caller goes on with slabs of the chunks already kept.  One such job
// at a time.  Every use of the workers, every release of a kept dataset and
// every slab that needs a chunk of the job waits for it first (joins it);
// slabs of other kept chunks do not.  The workers write only the chunk
// pointers of the job's own cells; the counts of held bytes are the calling
// thread's, after the join.
struct Ahead {
    bool active = false;
    KeptDataset *kept = nullptr;
    hsize_t first[max_rank], end[max_rank];  // the chunks of the job, a box of the grid
    size_t *cells = nullptr;
    unsigned char **slots = nullptr;
    DecodeJob job;
};
Ahead ahead;

// A slot for each of `count` cells about to be decoded (make_room made
// room for them): a new array, the caller's to hand to settle_slots.
unsigned char **take_slots(KeptDataset &k, size_t count) {
    auto **slots = static_cast<unsigned char **>(malloc((count ? count : 1) * sizeof(unsigned char *)));
    if (!slots) return nullptr;
    for (size_t i = 0; i < count; ++i) slots[i] = k.take_slot();
    for (size_t i = 0; i < count; ++i)
        if (!slots[i]) {
            for (size_t j = 0; j < count; ++j)
                if (slots[j]) k.give_back(slots[j]);
            free(slots);
            return nullptr;
        }
    return slots;
}

// After the decoding: the chunks decoded are kept, the other slots free.
void settle_slots(KeptDataset &k, const size_t *cells, unsigned char **slots, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        if (k.chunks[cells[i]])
            k.held += k.plan->chunk_bytes;
        else
            k.give_back(slots[i]);
    }
    free(slots);
}

KeptOwner::~KeptOwner() {
    if (workers_abandoned) return;
    free(ahead.cells);
    free(ahead.slots);
    ahead.cells = nullptr;
    ahead.slots = nullptr;
    ahead.active = false;
    for (KeptDataset &k : kept) k.release();
    free(pool_reserve.memory);
    pool_reserve = {};
    release_held_rows();
}

void finish_ahead() {
    if (!ahead.active) return;
    join_workers();
    ahead.active = false;
    settle_slots(*ahead.kept, ahead.cells, ahead.slots, ahead.job.count);
    free(ahead.cells);
    ahead.job.window.clear();
    ahead.cells = nullptr;
    ahead.slots = nullptr;
    ahead.kept = nullptr;
    trim_scratch();
}

// Whether the job works on chunks of `k` within the box first .. end.
bool ahead_overlaps(const KeptDataset &k, const hsize_t *first, const hsize_t *end) {
    if (!ahead.active || ahead.kept != &k) return false;
    for (int d = 0; d < k.plan->rank; ++d)
        if (first[d] >= ahead.end[d] || ahead.first[d] >= end[d]) return false;
    return true;
}

// A child of fork has none of the workers: the job is gone, and what it
// may have half written with it.
void forget_ahead_in_child() {
    ahead.active = false;
    ahead.kept = nullptr;
    ahead.job.window.clear();
    free(ahead.cells);
    free(ahead.slots);
    ahead.cells = nullptr;
    ahead.slots = nullptr;
    kept_stale = true;
}

KeptDataset *kept_for(hid_t ds, hid_t memory_type, hid_t file_space) {
    if (kept_stale.exchange(false)) {
        finish_ahead();
        for (KeptDataset &k : kept) k.release();
    }
    KeptDataset *oldest = &kept[0];
    for (KeptDataset &k : kept) {
        if (k.ds == ds && k.plan) {
            if (same_dataset(k, ds, memory_type)) return &k;
            if (ahead.kept == &k) finish_ahead();
            k.release();  // the identifier names another dataset now, or another memory type is asked for
        }
        if (!k.plan || k.clock < oldest->clock) oldest = &k;
    }
    if (ahead.kept == oldest) finish_ahead();
    oldest->release();
    if (!keep_dataset(*oldest, ds, memory_type, file_space)) {
        oldest->release();
        return nullptr;
    }
    return oldest;
}

// The grid cell of chunk coordinates `at`.
size_t cell_of(const KeptDataset &k, const hsize_t *at) {
    size_t cell = 0;
    for (int d = 0; d < k.plan->rank; ++d) cell = cell * k.grid[d] + at[d];
    return cell;
}

// Walks the chunk coordinates of the box first[d] <= at[d] < end[d] in
// row-major order.
bool next_chunk(int rank, const hsize_t *first, const hsize_t *end, hsize_t *at) {
    for (int d = rank - 1; d >= 0; --d) {
        if (++at[d] < end[d]) return true;
        at[d] = first[d];
    }
    return false;
}

// The chunks of the box first .. end that are stored but not kept, in a
// new array (the caller's to free) and their count in `missing`; every
// chunk of the box counts as used now.  Null when memory ran out.
size_t *chunks_to_decode(KeptDataset &k, const hsize_t *first, const hsize_t *end, uint64_t now, size_t &missing) {
    const int rank = k.plan->rank;
    size_t candidates = 1;
    for (int d = 0; d < rank; ++d) candidates *= size_t(end[d] - first[d]);
    size_t *cells = static_cast<size_t *>(malloc(candidates * sizeof(size_t)));
    if (!cells) return nullptr;
    missing = 0;
    hsize_t at[max_rank];
    memcpy(at, first, sizeof(hsize_t) * size_t(rank));
    do {
        size_t cell = cell_of(k, at);
        k.used[cell] = now;
        if (!k.chunks[cell] && k.plan->stored[cell].addr != HADDR_UNDEF) cells[missing++] = cell;
    } while (next_chunk(rank, first, end, at));
    return cells;
}

// The least recently used chunks go (not those of this slab, used `now`)
// until `wanted` more bytes fit the bound: all of them found in one pass
// over the grid, not one pass each (a chunk row of 64 made room for 64
// times over 4,096 cells at every new chunk row of a tile pass).
bool make_room(KeptDataset &k, size_t wanted, uint64_t now) {
    const size_t bound = kept_bytes();
    const size_t chunk_bytes = k.plan->chunk_bytes;
    if (k.held + wanted <= bound) return true;
    size_t needed = (k.held + wanted - bound + chunk_bytes - 1) / chunk_bytes;
    size_t *victims = static_cast<size_t *>(malloc(k.plan->cell_count * sizeof(size_t)));
    if (!victims) return false;
    size_t count = 0;
    for (size_t i = 0; i < k.plan->cell_count; ++i)
        if (k.chunks[i] && k.used[i] < now) victims[count++] = i;
    auto older = [&](size_t a, size_t b) { return k.used[a] < k.used[b]; };
    if (count > needed) std::nth_element(victims, victims + needed, victims + count, older);
    size_t evicted = count < needed ? count : needed;
    for (size_t i = 0; i < evicted; ++i) {
        k.give_back(k.chunks[victims[i]]);
        k.chunks[victims[i]] = nullptr;
        k.held -= chunk_bytes;
    }
    free(victims);
    return k.held + wanted <= bound;
}

// After a slab that moved on along one dimension from the previous one
// (its start further along it, the same start and count in every other):
// the workers decode the next layer of chunks along it, unless a job runs.
void decode_ahead(KeptDataset &k, const hsize_t *start, const hsize_t *count, const hsize_t *first,
                  const hsize_t *end, uint64_t now, int threads) {
    const Plan &plan = *k.plan;
    const int rank = plan.rank;
    if (ahead.active || threads <= 1 || !k.any_slab) return;
    int along = -1;
    for (int d = 0; d < rank; ++d) {
        if (start[d] > k.last_start[d] && along < 0) {
            along = d;
        } else if (start[d] != k.last_start[d] || count[d] != k.last_count[d]) {
            return;
        }
    }
    if (along < 0) return;
    hsize_t layer_first[max_rank], layer_end[max_rank];
    size_t missing = 0;
    size_t *cells = nullptr;
    // The next layer along the dimension the slabs move in; for slabs
    // moving along the last dimension (tiles in reading order), whose chunk
    // row is decoded whole, the chunk row after theirs.
    for (int pass = 0; pass < 2 && missing < 2; ++pass) {
        int next = pass == 0 ? along : rank - 2;
        if (pass == 1 && (along != rank - 1 || rank < 2)) break;
        if (end[next] >= k.grid[next]) continue;
        memcpy(layer_first, first, sizeof(hsize_t) * size_t(rank));
        memcpy(layer_end, end, sizeof(hsize_t) * size_t(rank));
        layer_first[next] = end[next];
        // Slabs that take much of a chunk at each step (64-row bands of
        // 96-row chunks) reach the next layer before one layer is decoded:
        // two layers ahead for them.
        hsize_t depth = pass == 0 && count[next] * 2 >= plan.chunk[next] ? 2 : 1;
        layer_end[next] = end[next] + depth < k.grid[next] ? end[next] + depth : k.grid[next];
        if (pass == 1) {
            layer_first[rank - 1] = 0;
            layer_end[rank - 1] = k.grid[rank - 1];
        }
        size_t layer = 1;
        for (int d = 0; d < rank; ++d) layer *= size_t(layer_end[d] - layer_first[d]);
        if (layer * plan.chunk_bytes > kept_bytes() / 2) continue;
        free(cells);
        cells = chunks_to_decode(k, layer_first, layer_end, now, missing);
        if (!cells) return;
    }
    if (!cells) return;
    // A layer of one chunk (a tile's next) is not worth waking a worker
    // for: the next slab decodes it with the rest of its chunk row, on all
    // of them.
    unsigned char **slots = missing >= 2 && make_room(k, missing * plan.chunk_bytes, now) ? take_slots(k, missing) : nullptr;
    if (!slots) {
        free(cells);
        return;
    }
    ahead.job.kept = &k;
    ahead.job.cells = cells;
    ahead.job.slots = slots;
    ahead.job.count = missing;
    ahead.job.next = 0;
    ahead.job.failed = false;
    static bool fork_handled = false;
    if (!fork_handled) fork_handled = pthread_atfork(nullptr, nullptr, forget_ahead_in_child) == 0;
    int affordable = threads_within_budget(plan, threads, 2) - 1;
    int workers = missing < size_t(affordable) ? int(missing) : affordable;
    if (!fork_handled || workers < 1 || !fetch_for_job(ahead.job) ||
        start_workers(workers, decode_worker, &ahead.job, 2 * plan.capacity) <= 0) {
        ahead.job.window.clear();
        settle_slots(k, cells, slots, missing);
        free(cells);
        return;
    }
    ahead.active = true;
    ahead.kept = &k;
    ahead.cells = cells;
    ahead.slots = slots;
    memcpy(ahead.first, layer_first, sizeof ahead.first);
    memcpy(ahead.end, layer_end, sizeof ahead.end);
}

// Asks the processor for rows `row` .. `row + rows - 1` of a kept chunk
// (those within it), cache line by cache line.
void prefetch_rows(const Plan &plan, const unsigned char *chunk, hsize_t row, hsize_t rows) {
    if (row >= plan.chunk[0]) return;
    if (row + rows > plan.chunk[0]) rows = plan.chunk[0] - row;
    size_t row_bytes = plan.chunk_bytes / size_t(plan.chunk[0]);
    const unsigned char *from = chunk + size_t(row) * row_bytes, *to = from + size_t(rows) * row_bytes;
    for (; from < to; from += 64) __builtin_prefetch(from);
}

// The box `start`/`count` (within the kept chunks first..end of the grid)
// into `data`, which holds the box alone.
void copy_from_kept(const KeptDataset &k, const hsize_t *first, const hsize_t *end, const hsize_t *start,
                    const hsize_t *count, unsigned char *data, bool rows_onward) {
    const Plan &plan = *k.plan;
    const int rank = plan.rank;
    hsize_t at[max_rank];
    memcpy(at, first, sizeof at);
    do {
        hsize_t lo[max_rank], size[max_rank], inside[max_rank], zero[max_rank];
        for (int d = 0; d < rank; ++d) {
            hsize_t chunk_start = at[d] * plan.chunk[d], chunk_end = chunk_start + plan.chunk[d];
            hsize_t box_end = start[d] + count[d];
            lo[d] = chunk_start > start[d] ? chunk_start : start[d];
            size[d] = (chunk_end < box_end ? chunk_end : box_end) - lo[d];
            inside[d] = lo[d] - chunk_start;
            zero[d] = lo[d] - start[d];
        }
        size_t cell = cell_of(k, at);
        if (plan.stored[cell].addr == HADDR_UNDEF) {
            fill_box(rank, size, data, count, zero, plan.element, plan.fill);
        } else {
            copy_box(rank, size, k.chunks[cell], plan.chunk, inside, data, count, zero, plan.element, plan.swap);
            if (rows_onward) prefetch_rows(plan, k.chunks[cell], inside[0] + size[0], size[0]);
        }
    } while (next_chunk(rank, first, end, at));
}

constexpr size_t column_block_bytes = size_t(4) << 20;

// A column (2-D, count[1] == 1) handed out of the block of columns, which
// is made anew from the kept chunks when it does not hold this column over
// these rows.  False when no block fits (the caller copies the column).
bool column_from_block(KeptDataset &k, const hsize_t *first, const hsize_t *end, const hsize_t *start,
                       const hsize_t *count, unsigned char *data) {
    const Plan &plan = *k.plan;
    const size_t element = plan.element;
    bool held = k.columns && k.columns_row == start[0] && k.columns_rows == count[0] && start[1] >= k.columns_first &&
                start[1] < k.columns_first + k.columns_width;
    if (!held) {
        // From this column on, to the end of its chunk column at most: the
        // chunks are the slab's own, kept already.
        hsize_t width = element < 64 ? 64 / element : 1;
        hsize_t chunk_end = (start[1] / plan.chunk[1] + 1) * plan.chunk[1];
        if (chunk_end > plan.extent[1]) chunk_end = plan.extent[1];
        if (width > chunk_end - start[1]) width = chunk_end - start[1];
        if (width < 2 || count[0] * width * element > column_block_bytes) return false;
        if (!k.columns) k.columns = static_cast<unsigned char *>(malloc(column_block_bytes));
        if (!k.columns) return false;
        hsize_t wide[2] = {count[0], width};
        copy_from_kept(k, first, end, start, wide, k.columns, false);
        k.columns_row = start[0];
        k.columns_rows = count[0];
        k.columns_first = start[1];
        k.columns_width = width;
    }
    const size_t stride = size_t(k.columns_width) * element;
    const unsigned char *from = k.columns + size_t(start[1] - k.columns_first) * element;
    // Copies of a size the compiler knows: a call to memcpy for each
    // element would cost more than the copy.
    auto gather = [&](auto size) {
        for (hsize_t r = 0; r < count[0]; ++r) memcpy(data + size_t(r) * size, from + size_t(r) * stride, size);
    };
    switch (element) {
        case 1: gather(std::integral_constant<size_t, 1>()); break;
        case 2: gather(std::integral_constant<size_t, 2>()); break;
        case 4: gather(std::integral_constant<size_t, 4>()); break;
        case 8: gather(std::integral_constant<size_t, 8>()); break;
        default: gather(element);
    }
    return true;
}

// The slab start[d] .. start[d] + count[d] - 1 of a dataset of a
// read-only file, from kept chunks, decoding those it lacks on the
// workers.  False declines (nothing of the record is lost).
bool read_through_kept(hid_t ds, hid_t memory_type, hid_t file_space, const hsize_t *start, const hsize_t *count,
                       unsigned char *data, int threads) {
    if (kept_bytes() == 0) return false;
    KeptDataset *found = kept_for(ds, memory_type, file_space);
    if (!found) return false;
    KeptDataset &k = *found;
    const Plan &plan = *k.plan;
    const int rank = plan.rank;
    if (!same_extent(file_space, plan)) return false;
    hsize_t first[max_rank], end[max_rank];
    size_t touched = 1;
    for (int d = 0; d < rank; ++d) {
        if (count[d] == 0 || start[d] >= plan.extent[d] || count[d] > plan.extent[d] - start[d]) return false;
        first[d] = start[d] / plan.chunk[d];
        end[d] = (start[d] + count[d] - 1) / plan.chunk[d] + 1;
        touched *= size_t(end[d] - first[d]);
    }
    const size_t bound = kept_bytes();
    if (touched > bound / plan.chunk_bytes) return false;
    // Moving on along the last dimension within the same chunk rows: the
    // rest of those rows is decoded ahead, as far as half the bound allows.
    hsize_t ahead_end = end[rank - 1];
    bool onward = k.any_last && first[rank - 1] >= k.last_end[rank - 1] - 1 && first[rank - 1] > k.last_first[rank - 1];
    for (int d = 0; onward && d < rank - 1; ++d) onward = first[d] == k.last_first[d] && end[d] == k.last_end[d];
    if (onward) {
        size_t rows = touched / size_t(end[rank - 1] - first[rank - 1]);
        size_t room = bound / 2 / plan.chunk_bytes / rows;
        ahead_end = k.grid[rank - 1] < end[rank - 1] + room ? k.grid[rank - 1] : end[rank - 1] + room;
    }
    memcpy(k.last_first, first, sizeof(hsize_t) * size_t(rank));
    memcpy(k.last_end, end, sizeof(hsize_t) * size_t(rank));
    k.any_last = true;

    // The chunks to decode: the slab's that are not kept, then those ahead.
    const uint64_t now = ++k.clock;
    hsize_t decode_end[max_rank];
    memcpy(decode_end, end, sizeof decode_end);
    decode_end[rank - 1] = ahead_end;
    if (ahead_overlaps(k, first, decode_end)) finish_ahead();
    size_t missing = 0;
    size_t *cells = chunks_to_decode(k, first, decode_end, now, missing);
    if (!cells) return false;
    if (missing > 0) finish_ahead();  // the workers are wanted, and room may be made
    bool ok = make_room(k, missing * plan.chunk_bytes, now);
    unsigned char **slots = ok && missing > 0 ? take_slots(k, missing) : nullptr;
    if (ok && missing > 0 && !slots) ok = false;
    if (ok && missing > 0) {
        DecodeJob job;
        job.kept = &k;
        job.cells = cells;
        job.slots = slots;
        job.count = missing;
        size_t affordable = size_t(threads_within_budget(plan, threads, 2));
        size_t useful = missing < affordable ? missing : affordable;
        int started = 0;
        if (fetch_for_job(job)) {
            started = start_workers(int(useful) - 1, decode_worker, &job, 2 * plan.capacity);
            decode_worker(&job, 0);
        } else {
            job.failed = true;
        }
        if (started > 0) join_workers();
        trim_scratch();
        settle_slots(k, cells, slots, missing);
        ok = !job.failed;
    }
    free(cells);
    if (!ok) return false;

    // The slab from what is kept: a column from the block of columns (made
    // first where it does not hold this one), anything else chunk by chunk.
    // Rows read one block after another: the next block's part of each
    // chunk is fetched into the cache as this one is copied (the parts lie
    // a chunk apart, too far for the processor to guess).
    bool rows_onward = k.any_slab && start[0] == k.last_start[0] + k.last_count[0] && count[0] == k.last_count[0];
    for (int d = 1; rows_onward && d < rank; ++d) rows_onward = start[d] == k.last_start[d] && count[d] == k.last_count[d];
    if (!(rank == 2 && count[1] == 1 && count[0] > 1 && column_from_block(k, first, end, start, count, data)))
        copy_from_kept(k, first, end, start, count, data, rows_onward);
    decode_ahead(k, start, count, first, end, now, threads);
    memcpy(k.last_start, start, sizeof(hsize_t) * size_t(rank));
    memcpy(k.last_count, count, sizeof(hsize_t) * size_t(rank));
    k.any_slab = true;
    return true;
}

// ---- Contiguous datasets read whole: disjoint ranges on all threads ----
//
// HDF5 reads a contiguous dataset's bytes with one read; from the page
// cache several threads reading parts of it at once go about five times
// as fast here (26 against 5 GB/s).  Taken for a whole read whose memory
// type is the dataset's datatype or its byte swap, of a dataset whose
// storage is all allocated, of a file the engine reads itself.

constexpr size_t contiguous_part_bytes = size_t(4) << 20;  // each thread's share, at least
constexpr size_t contiguous_minimum_bytes = size_t(8) << 20;

struct ContiguousJob {
    Source source;
    haddr_t addr = 0;
    unsigned char *data = nullptr;
    size_t bytes = 0, part = 0, element = 0;
    bool swap = false;
    std::atomic<size_t> next{0};
    std::atomic<bool> failed{false};
};

void swap_elements(unsigned char *data, size_t bytes, size_t element) {
    for (size_t at = 0; at + element <= bytes; at += element)
        for (size_t i = 0, j = element - 1; i < j; ++i, --j) {
            unsigned char b = data[at + i];
            data[at + i] = data[at + j];
            data[at + j] = b;
        }
}

void contiguous_worker(void *context, int) {
    ContiguousJob &job = *static_cast<ContiguousJob *>(context);
    for (;;) {
        size_t part = job.next.fetch_add(1);
        size_t at = part * job.part;
        if (at >= job.bytes || job.failed.load(std::memory_order_relaxed)) return;
        size_t n = job.bytes - at < job.part ? job.bytes - at : job.part;
        if (!read_fully(job.source, job.data + at, n, job.addr + at)) {
            job.failed = true;
            return;
        }
        if (job.swap) swap_elements(job.data + at, n, job.element);
    }
}

bool read_contiguous(hid_t ds, haddr_t addr, hid_t memory_type, hid_t file_space, unsigned char *data, int threads) {
    Plan plan;
    Owned space(H5Sclose), file_type(H5Tclose);
    // The size first: a small dataset costs one question more, nothing else.
    hsize_t stored = H5Dget_storage_size(ds);
    if (stored < contiguous_minimum_bytes || !plan_file(ds, false, plan)) return false;
    file_type = H5Dget_type(ds);
    if (!file_type.ok() || !plan_types(file_type.get(), memory_type, plan)) return false;
    space = H5Dget_space(ds);
    if (!space.ok() || H5Sget_simple_extent_type(space.get()) != H5S_SIMPLE) return false;
    plan.rank = H5Sget_simple_extent_ndims(space.get());
    if (plan.rank < 1 || plan.rank > max_rank || H5Sget_simple_extent_dims(space.get(), plan.extent, nullptr) != plan.rank)
        return false;
    if (!same_extent(file_space, plan)) return false;
    uint64_t bytes = plan.element;
    for (int d = 0; d < plan.rank; ++d) bytes *= plan.extent[d];
    // All of it stored: a dataset never written reads as its fill value.
    if (stored != bytes) return false;
    if (!release_in_order(space, file_type)) return false;
    ContiguousJob job;
    job.source = plan.source;
    job.addr = addr;
    job.data = data;
    job.bytes = size_t(bytes);
    job.element = plan.element;
    job.swap = plan.swap;
    size_t parts = job.bytes / contiguous_part_bytes;
    if (parts > size_t(threads) * 4) parts = size_t(threads) * 4;
    if (parts < 1) parts = 1;
    job.part = (job.bytes / parts + plan.element - 1) / plan.element * plan.element;
    int wanted = int(parts < size_t(threads) ? parts : size_t(threads)) - 1;
    int started = start_workers(wanted, contiguous_worker, &job, 0);
    contiguous_worker(&job, 0);
    if (started > 0) join_workers();
    return !job.failed;
}

// ---- Writing: the workers encode, the calling thread writes in order ----

struct Slot {
    unsigned char *buffer = nullptr;
    const unsigned char *result = nullptr;
    size_t size = 0;
    bool ready = false;
};

struct WriteJob {
    const Plan *plan;
    const unsigned char *data;
    pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t room = PTHREAD_COND_INITIALIZER;     // workers wait for a free slot
    pthread_cond_t encoded = PTHREAD_COND_INITIALIZER;  // the calling thread waits for its next chunk
    size_t next = 0, written = 0, window = 0;
    Slot *slots = nullptr;
    bool failed = false;
};

// Gathers chunk `cell` from the caller's buffer (padding an edge chunk
// with the fill value) and runs the pipeline forwards.
bool encode_cell(const Plan &plan, size_t cell, const unsigned char *data, Slot &slot, Scratch &s) {
    hsize_t chunk_start[max_rank], lo[max_rank], size[max_rank], zero[max_rank] = {0}, inside[max_rank];
    plan.locate(cell, chunk_start, lo, size);
    for (int d = 0; d < plan.rank; ++d) {
        zero[d] = 0;
        inside[d] = lo[d] - plan.box_start[d];
    }
    if (plan.filter_count == 0 && !plan.swap && plan.contiguous_in_box(size)) {
        slot.result = data + plan.box_offset(lo);
        slot.size = plan.chunk_bytes;
        return true;
    }
    unsigned char *current = s.buffer[0];
    if (!plan.whole_chunk(size)) fill_box(plan.rank, plan.chunk, current, plan.chunk, zero, plan.element, plan.fill);
    copy_box(plan.rank, size, data, plan.box_count, inside, current, plan.chunk, zero, plan.element, plan.swap);
    size_t bytes = plan.chunk_bytes;
    // An optional filter that fails is skipped by HDF5, with the chunk's
    // mask saying so: HDF5's path writes such a chunk (see plan_chunks).
    const unsigned char *encoded = run_filters(plan, s, current, bytes, false, 0);
    if (!encoded) return false;
    // The encoded chunk waits in the slot for its turn; the scratch goes on
    // to the worker's next chunk.
    memcpy(slot.buffer, encoded, bytes);
    slot.result = slot.buffer;
    slot.size = bytes;
    return true;
}

// Stops every thread of a write: a chunk that could not be encoded or written.
void stop_write(WriteJob &job) {
    pthread_mutex_lock(&job.mutex);
    job.failed = true;
    pthread_cond_broadcast(&job.room);
    pthread_cond_broadcast(&job.encoded);
    pthread_mutex_unlock(&job.mutex);
}

void write_worker(void *context, int thread) {
    WriteJob &job = *static_cast<WriteJob *>(context);
    Scratch *s = scratch_of(thread, job.plan->capacity);
    pthread_mutex_lock(&job.mutex);
    for (;;) {
        while (!job.failed && job.next < job.plan->cell_count && job.next >= job.written + job.window)
            pthread_cond_wait(&job.room, &job.mutex);
        if (job.failed || job.next >= job.plan->cell_count) break;
        size_t cell = job.next++;
        pthread_mutex_unlock(&job.mutex);
        Slot &slot = job.slots[cell % job.window];
        if (!s || !encode_cell(*job.plan, cell, job.data, slot, *s)) {
            stop_write(job);
            return;
        }
        pthread_mutex_lock(&job.mutex);
        slot.ready = true;
        pthread_cond_signal(&job.encoded);
    }
    pthread_mutex_unlock(&job.mutex);
}

// The calling thread's part: each chunk to HDF5 as soon as it is encoded.
bool write_in_order(hid_t ds, WriteJob &job) {
    const Plan &plan = *job.plan;
    hsize_t chunk_start[max_rank], lo[max_rank], size[max_rank];
    for (size_t cell = 0; cell < plan.cell_count; ++cell) {
        Slot &slot = job.slots[cell % job.window];
        pthread_mutex_lock(&job.mutex);
        while (!slot.ready && !job.failed) pthread_cond_wait(&job.encoded, &job.mutex);
        bool failed = job.failed;
        pthread_mutex_unlock(&job.mutex);
        if (failed) return false;
        plan.locate(cell, chunk_start, lo, size);
        if (H5Dwrite_chunk(ds, H5P_DEFAULT, 0, chunk_start, slot.size, slot.result) < 0) return false;
        pthread_mutex_lock(&job.mutex);
        slot.ready = false;
        ++job.written;
        pthread_cond_signal(&job.room);
        pthread_mutex_unlock(&job.mutex);
    }
    return true;
}

// Uncompressed chunks that lie in the caller's buffer as they are stored:
// nothing for a worker to do, each goes straight from the buffer.
bool all_direct(const Plan &plan) {
    hsize_t chunk_start[max_rank], lo[max_rank], size[max_rank];
    if (plan.filter_count != 0 || plan.swap) return false;
    for (size_t cell = 0; cell < plan.cell_count; ++cell) {
        plan.locate(cell, chunk_start, lo, size);
        if (!plan.contiguous_in_box(size)) return false;
    }
    return true;
}

bool write_directly(hid_t ds, const Plan &plan, const unsigned char *data) {
    hsize_t chunk_start[max_rank], lo[max_rank], size[max_rank];
    for (size_t cell = 0; cell < plan.cell_count; ++cell) {
        plan.locate(cell, chunk_start, lo, size);
        if (H5Dwrite_chunk(ds, H5P_DEFAULT, 0, chunk_start, plan.chunk_bytes, data + plan.box_offset(lo)) < 0)
            return false;
    }
    return true;
}

// Whole chunks, or edge chunks that the engine pads as HDF5 would: with the
// fill value, which HDF5 does not write under H5D_FILL_TIME_NEVER (its
// padding is then not modelled).
// A slab write that ends inside chunks at an edge the dataset may still
// grow past (an append of less than a chunk row) is left to HDF5: its
// chunk cache keeps the chunk for the next append to complete, where the
// engine would write it padded for HDF5 to read back, decode and encode
// again.  A whole write writes edge chunks as they end.
bool whole_chunks_only(const Plan &plan, bool slab) {
    for (int d = 0; d < plan.rank; ++d) {
        hsize_t end = plan.box_start[d] + plan.box_count[d];
        if (plan.box_start[d] % plan.chunk[d] != 0) return false;
        if (end % plan.chunk[d] == 0) continue;
        if (end != plan.extent[d] || plan.fill_time == H5D_FILL_TIME_NEVER) return false;
        if (slab && plan.maximum[d] > plan.extent[d]) return false;
    }
    return true;
}

// The encoded chunks of a planned write: on the workers, written in order
// by the calling thread.  Uncompressed chunks that lie in `data` as stored
// go straight from it.  A job decoding ahead for a slab reader has the
// workers until it is finished (rows written out of the write buffer come
// here from reads, closes and appends as well as from writes).
bool encode_and_write(hid_t ds, const Plan &plan, const unsigned char *data, int threads) {
    if (all_direct(plan)) return write_directly(ds, plan, data);
    finish_ahead();
    WriteJob job;
    job.plan = &plan;
    job.data = data;
    threads = threads_within_budget(plan, threads, 2);
    int workers = threads - 1 < int(plan.cell_count) ? threads - 1 : int(plan.cell_count);
    if (workers < 1) workers = 1;
    // Two chunks a worker waiting for the calling thread: one slow chunk
    // holds up the others only that far.
    job.window = 2 * size_t(workers) + 2;
    job.slots = new (std::nothrow) Slot[job.window];
    bool ready = job.slots != nullptr;
    for (size_t i = 0; ready && i < job.window; ++i)
        ready = (job.slots[i].buffer = static_cast<unsigned char *>(malloc(plan.capacity))) != nullptr;
    bool written = false;
    if (ready) {
        int started = start_workers(workers, write_worker, &job, 2 * plan.capacity);
        if (started > 0) {
            written = write_in_order(ds, job);
            if (!written) stop_write(job);
            join_workers();
        }
    }
    for (size_t i = 0; job.slots && i < job.window; ++i) free(job.slots[i].buffer);
    delete[] job.slots;
    trim_scratch();
    return written;
}

// ---- Rows held ahead of their chunks: the write buffer ----
//
// A slab write of whole rows (all of every dimension but the first) into
// chunk rows that the file does not hold yet, an append or a dataset
// filled row by row, is copied into a buffer of the dataset handle's
// instead of going to HDF5, which would keep each partial chunk in its
// cache and encode it on one core when it leaves.  The buffer spans enough
// chunk rows to give every worker two chunks.  Its rows go out as whole
// chunks, encoded on the workers and written in order with
// H5Dwrite_chunk, when they are all written, and before anything else
// could see the dataset without them: a read of it or a write the buffer
// does not take (through either library, any handle of it), zelk_close of
// the handle or of its file, zelkx_flush, zelkx_refresh, the start of SWMR
// writing, and the exit hook.  The chunks are those HDF5's path writes:
// only chunk rows that rows were written into, rows never written holding
// the fill value, edge chunks padded with it.  What the engine cannot
// write so goes from the buffer through H5Dwrite, the specified call,
// whose failure (a full disk) the call that wrote the rows out reports.

struct HeldRows {
    hid_t ds = H5I_INVALID_HID;
    unsigned long file = 0;  // HDF5's number of the open file
    H5O_token_t token{};     // the dataset within it
    int rank = 0;
    hsize_t chunk[max_rank], extent[max_rank];  // extent: of every dimension but the first
    hsize_t maximum = 0;                        // the first dimension's
    size_t element = 0, row_bytes = 0;
    unsigned char *fill = nullptr;              // one element, as stored
    hid_t memory = H5I_INVALID_HID;             // the memory type seen last, and
    bool swap = false;                          // whether its bytes are the file's swapped
    bool native = false, native_swap = false;   // the same of the native form of the datatype
    unsigned char *rows = nullptr;              // `capacity` rows as stored, from `first` on
    unsigned char *written = nullptr;           // per row: written since the last write-out
    hsize_t capacity = 0, first = 0, written_count = 0;
    // No chunk is stored from row `unstored_from` on, when `unstored_known`:
    // learnt from one walk of the chunk index, kept up with what the buffer
    // writes, forgotten when anything else writes the dataset.
    hsize_t unstored_from = 0;
    bool unstored_known = false;
    uint64_t used = 0;

    void release();
};

HeldRows held_rows[4];
uint64_t held_clock = 0;
// Handles whose buffer holds rows: while there are any, every transfer
// waits for the engine instead of taking HDF5's path beside it.
std::atomic<int> pending_count{0};
// Buffers in use, holding rows or not: while there are any, every write
// waits for the engine, so that what the buffers know of the stored
// chunks follows every write (one that took HDF5's path beside a busy
// engine made a buffer write its fill value over rows HDF5 had stored).
std::atomic<int> buffer_count{0};

// The bytes of one handle's buffer: ZELK_WRITE_BUFFER_MB.
size_t buffer_bytes() {
    static const size_t bytes = megabytes_from("ZELK_WRITE_BUFFER_MB");
    return bytes;
}

void HeldRows::release() {
    if (ds != H5I_INVALID_HID) --buffer_count;
    free(fill);
    free(rows);
    free(written);
    *this = HeldRows();
}

void release_held_rows() {
    for (HeldRows &h : held_rows) h.release();
}

void forget_rows(HeldRows &h) {
    if (h.written_count > 0) --pending_count;
    h.release();
}

// Rows whose dataset is gone: HDF5 closed down, or its identifier was
// released behind the library's back (nothing is left to write them to).
void drop_stale_rows() {
    bool all = held_stale.exchange(false);
    for (HeldRows &h : held_rows)
        if (h.ds != H5I_INVALID_HID && (all || H5Iis_valid(h.ds) == 0)) forget_rows(h);
}

bool same_object(const HeldRows &h, unsigned long file, const H5O_token_t &token) {
    return h.ds != H5I_INVALID_HID && h.file == file && memcmp(&h.token, &token, sizeof token) == 0;
}

int note_highest_row(const hsize_t *offset, unsigned, haddr_t, hsize_t, void *data) {
    HeldRows &h = *static_cast<HeldRows *>(data);
    if (offset[0] + h.chunk[0] > h.unstored_from) h.unstored_from = offset[0] + h.chunk[0];
    return H5_ITER_CONT;
}

// Where the stored chunks end: one walk of the chunk index (HDF5 writes its
// cached chunks of the dataset out first).
bool learn_unstored(HeldRows &h) {
    h.unstored_from = 0;
    h.unstored_known = H5Dchunk_iter(h.ds, H5P_DEFAULT, note_highest_row, &h) >= 0;
    return h.unstored_known;
}

// Other handles' buffers of the dataset knew the file without what `h`
// has just written: they walk the index again before they hold rows.
void others_forget(const HeldRows &h) {
    for (HeldRows &other : held_rows)
        if (&other != &h && same_object(other, h.file, h.token)) other.unstored_known = false;
}

// Rows first .. first + rows - 1 of the dataset through H5Dwrite, from
// `data` in the file's datatype: HDF5's path, tried twice (the same bytes
// written again do no harm, and a failure that does not repeat loses
// nothing).  What HDF5 says of the second failure is reported once the
// engine is unlocked.
bool write_through_hdf5(const HeldRows &h, hsize_t first, hsize_t rows, const unsigned char *data) {
    hsize_t start[max_rank] = {first}, count[max_rank] = {rows};
    for (int d = 1; d < h.rank; ++d) {
        start[d] = 0;
        count[d] = h.extent[d];
    }
    Owned file_type(H5Tclose), file_space(H5Sclose), memory_space(H5Sclose);
    for (int attempt = 0; attempt < 2; ++attempt) {
        QuietErrors quiet;
        if (!file_type.ok()) file_type = H5Dget_type(h.ds);
        if (!memory_space.ok()) memory_space = H5Screate_simple(h.rank, count, nullptr);
        file_space = H5Dget_space(h.ds);
        if (file_type.ok() && memory_space.ok() && file_space.ok() &&
            H5Sselect_hyperslab(file_space.get(), H5S_SELECT_SET, start, nullptr, count, nullptr) >= 0 &&
            H5Dwrite(h.ds, file_type.get(), memory_space.get(), file_space.get(), H5P_DEFAULT, data) >= 0) {
            release_in_order(file_type, file_space, memory_space);
            return true;
        }
        if (attempt == 1) hold_report();
        file_space.release();
    }
    release_in_order(file_type, file_space, memory_space);
    return false;
}

// Rows `from` .. `to` of the buffer (whole chunk rows, cut at the
// extent), the rows never written among them filled: by the engine, else
// through H5Dwrite.
bool write_run(HeldRows &h, hsize_t from, hsize_t to, hsize_t extent0, int threads) {
    hsize_t start[max_rank] = {h.first + from}, count[max_rank] = {to - from};
    if (start[0] + count[0] > extent0) count[0] = extent0 - start[0];
    for (int d = 1; d < h.rank; ++d) {
        start[d] = 0;
        count[d] = h.extent[d];
    }
    for (hsize_t r = from; r < from + count[0]; ++r)
        if (!h.written[r])
            for (size_t at = 0; at < h.row_bytes; at += h.element) memcpy(h.rows + r * h.row_bytes + at, h.fill, h.element);
    const unsigned char *data = h.rows + from * h.row_bytes;
    {
        QuietErrors quiet;
        Owned file_type(H5Tclose);
        file_type = H5Dget_type(h.ds);
        Plan plan;
        if (file_type.ok() && plan_file(h.ds, true, plan) &&
            plan_dataset(h.ds, file_type.get(), H5S_ALL, start, count, true, plan) && whole_chunks_only(plan, false) &&
            plan_chunks(h.ds, plan, true) && encode_and_write(h.ds, plan, data, threads))
            return true;  // written: a release that fails is no failure of the rows
    }
    return write_through_hdf5(h, start[0], count[0], data);
}

bool chunk_row_written(const HeldRows &h, hsize_t from) {
    for (hsize_t r = from; r < from + h.chunk[0] && r < h.capacity; ++r)
        if (h.written[r]) return true;
    return false;
}

// Writes out the rows `h` holds below buffer row `limit` (a chunk row's
// first; all of them by default), in runs of chunk rows that rows were
// written into.  Afterwards it holds none there, whatever happened: a
// failure is the call's, and the rows are gone with it.
bool write_out(HeldRows &h, int threads, hsize_t limit = ~hsize_t(0)) {
    if (h.written_count == 0) return true;
    if (limit > h.capacity) limit = h.capacity;
    // The first dimension only grows while rows are held (the libraries
    // change no other extent): no held row lies past it.  Unknown, the
    // rows end at the last one written, which HDF5's path pads alike.
    hsize_t extent[max_rank];
    {
        QuietErrors quiet;
        Owned space(H5Sclose);
        space = H5Dget_space(h.ds);
        if (!space.ok() || H5Sget_simple_extent_dims(space.get(), extent, nullptr) != h.rank || !space.release()) {
            extent[0] = h.first;
            for (hsize_t r = 0; r < h.capacity; ++r)
                if (h.written[r]) extent[0] = h.first + r + 1;
        }
    }
    bool ok = true;
    for (hsize_t run = 0; ok && run < limit;) {
        hsize_t end = run;
        while (end < limit && h.first + end < extent[0] && chunk_row_written(h, end)) end += h.chunk[0];
        if (end > run) {
            ok = write_run(h, run, end, extent[0], threads);
            if (h.first + end > h.unstored_from) h.unstored_from = h.first + end;
            run = end;
        } else {
            run += h.chunk[0];
        }
    }
    for (hsize_t r = 0; r < limit; ++r)
        if (h.written[r]) {
            h.written[r] = 0;
            --h.written_count;
        }
    if (h.written_count == 0) --pending_count;
    others_forget(h);
    return ok;
}

// Rows past the end of the buffer (an append that does not divide it):
// the chunk rows before the one `row` falls in go out, and the buffer
// starts at that chunk row, keeping what it holds of it.
bool slide_to(HeldRows &h, hsize_t row, int threads) {
    hsize_t from = row - row % h.chunk[0] - h.first;  // buffer row of the new start
    if (!write_out(h, threads, from)) return false;
    if (h.written_count == 0) return true;
    memmove(h.rows, h.rows + from * h.row_bytes, size_t(h.capacity - from) * h.row_bytes);
    memmove(h.written, h.written + from, size_t(h.capacity - from));
    memset(h.written + (h.capacity - from), 0, size_t(from));
    h.first += from;
    return true;
}

// Writes out the rows held for the dataset that `ds` names, under any
// handle.  Before a write the buffer does not take (`writing`), what the
// buffers know of where its stored chunks end moves past the write's last
// row `written_end` (forgotten when that is 0, unknown): knowledge kept
// through writes that HDF5 takes, since each new walk of the index makes
// HDF5 write out its whole chunk cache first.
bool settle_dataset(hid_t ds, int threads, bool writing = false, hsize_t written_end = 0) {
    drop_stale_rows();
    bool any = false;
    for (const HeldRows &h : held_rows) any = any || (writing ? h.ds != H5I_INVALID_HID : h.written_count > 0);
    if (!any) return true;
    H5O_info2_t info;
    bool known;
    {
        QuietErrors quiet;
        known = H5Oget_info3(ds, &info, H5O_INFO_BASIC) >= 0;
    }
    bool ok = true;
    for (HeldRows &h : held_rows) {
        // An object HDF5 cannot name: every buffer counts as its own.
        bool same = h.ds != H5I_INVALID_HID && (h.ds == ds || !known || same_object(h, info.fileno, info.token));
        if (!same) continue;
        ok = write_out(h, threads) && ok;
        if (!writing) continue;
        hsize_t end = written_end + (h.chunk[0] - written_end % h.chunk[0]) % h.chunk[0];
        if (written_end == 0)
            h.unstored_known = false;
        else if (end > h.unstored_from)
            h.unstored_from = end;
    }
    return ok;
}

// A new buffer for `ds` (extent `extent`, maximum `maximum`, of the object
// `info`) with rows in `memory_type`: false when the engine would not
// write its chunks itself, or the write would fail on HDF5's path at the
// call (a file open read-only).
bool start_buffer(HeldRows &h, hid_t ds, hid_t memory_type, const hsize_t *extent, const hsize_t *maximum,
                  const H5O_info2_t &info, int threads) {
    Plan plan;
    Owned file(H5Fclose), dcpl(H5Pclose), file_type(H5Tclose);
    file = H5Iget_file_id(ds);
    unsigned intent = 0;
    if (!file.ok() || H5Fget_intent(file.get(), &intent) < 0 || !(intent & H5F_ACC_RDWR) || !file.release())
        return false;
    if (!plan_file(ds, true, plan)) return false;
    dcpl = H5Dget_create_plist(ds);
    if (!dcpl.ok() || !plan_shape(ds, dcpl.get(), memory_type, true, file_type, plan)) return false;
    if (!chunks_locatable(ds, plan, maximum)) return false;
    if (!plan_fill(dcpl.get(), file_type.get(), memory_type, true, plan) || plan.fill_time == H5D_FILL_TIME_NEVER)
        return false;
    // Chunks allocated as they are written: HDF5 allocates all chunks of
    // the extent at the first write under H5D_ALLOC_TIME_LATE (padding edge
    // chunks with zeros, not the fill value), and at creation under EARLY.
    H5D_alloc_time_t stored_alloc_time;
    int alloc_time = -1;
    if (H5Pget_alloc_time(dcpl.get(), &stored_alloc_time) < 0) return false;
    static_assert(sizeof stored_alloc_time == sizeof alloc_time, "H5D_alloc_time_t is an int");
    memcpy(&alloc_time, &stored_alloc_time, sizeof alloc_time);
    if (alloc_time != H5D_ALLOC_TIME_INCR) return false;
    // Appends come in the native form of the datatype.
    Owned native(H5Tclose);
    native = H5Tget_native_type(file_type.get(), H5T_DIR_ASCEND);
    Plan native_form;
    h.native = native.ok() && plan_types(file_type.get(), native.get(), native_form) &&
               native_form.element == plan.element;
    h.native_swap = native_form.swap;
    if (!release_in_order(dcpl, file_type, native)) return false;
    // A chunk row within the bound, or no buffer (the products are checked
    // against it as they grow: a file may claim any extent).
    const size_t bound = buffer_bytes();
    size_t chunks_a_row = 1, row_bytes = plan.element;
    for (int d = 1; d < plan.rank; ++d) {
        if (extent[d] == 0 || extent[d] > bound / row_bytes) return false;
        chunks_a_row *= size_t((extent[d] + plan.chunk[d] - 1) / plan.chunk[d]);
        row_bytes *= size_t(extent[d]);
    }
    if (plan.chunk[0] > bound / row_bytes) return false;
    // Enough chunk rows for two chunks a thread.
    size_t chunk_row_bytes = row_bytes * size_t(plan.chunk[0]);
    size_t affordable = bound / chunk_row_bytes;
    size_t wanted = (2 * size_t(threads) + chunks_a_row - 1) / chunks_a_row;
    size_t chunk_rows = wanted < affordable ? wanted : affordable;
    if (chunk_rows == 0) return false;
    h.capacity = hsize_t(chunk_rows) * plan.chunk[0];
    h.rows = static_cast<unsigned char *>(malloc(size_t(h.capacity) * row_bytes));
    h.written = static_cast<unsigned char *>(calloc(size_t(h.capacity), 1));
    if (!h.rows || !h.written) return false;
    h.fill = plan.fill;
    plan.fill = nullptr;
    h.ds = ds;
    ++buffer_count;
    h.file = info.fileno;
    h.token = info.token;
    h.rank = plan.rank;
    memcpy(h.chunk, plan.chunk, sizeof h.chunk);
    memcpy(h.extent, extent, sizeof h.extent);
    h.maximum = maximum[0];
    h.element = plan.element;
    h.row_bytes = row_bytes;
    h.memory = memory_type;
    h.swap = plan.swap;
    return true;
}

// Where a new buffer goes: a free one, else the least recently used one
// holding no rows; none while every buffer holds rows (the dataset then
// takes HDF5's path: taking a buffer from a dataset still being written
// would write its chunk rows out unfinished, again and again).
HeldRows *buffer_for_new() {
    HeldRows *chosen = nullptr;
    for (HeldRows &h : held_rows)
        if (h.ds == H5I_INVALID_HID) return &h;
    for (HeldRows &h : held_rows)
        if (h.written_count == 0 && (!chosen || h.used < chosen->used)) chosen = &h;
    if (chosen) chosen->release();
    return chosen;
}

// Rows of the same dataset held under other handles go out first: one
// buffer at a time holds rows of a dataset.
bool others_out(const HeldRows &own, int threads) {
    bool ok = true;
    for (HeldRows &h : held_rows)
        if (&h != &own && same_object(h, own.file, own.token)) ok = write_out(h, threads) && ok;
    return ok;
}

// Rows r0 .. r1 of the buffer's dataset (within its extent), as the memory
// type `h` knows, into the buffer.
Outcome copy_rows(HeldRows &h, hsize_t r0, hsize_t r1, const unsigned char *data, int threads) {
    if (!others_out(h, threads)) return Outcome::failed;
    h.used = ++held_clock;
    const hsize_t chunk0 = h.chunk[0];
    if (h.written_count > 0 && r0 >= h.first + h.chunk[0] && r0 < h.first + h.capacity && r1 > h.first + h.capacity &&
        !slide_to(h, r0, threads))
        return Outcome::failed;
    if (h.written_count > 0 && (r0 < h.first || r1 > h.first + h.capacity) && !write_out(h, threads))
        return Outcome::failed;
    // A new start: its chunk rows must be ones the file does not hold.  A
    // write that begins in a chunk row the file holds (the rest of one
    // whose rows went out for a read or a checkpoint) and runs on past it
    // has that part written through H5Dwrite at once and the rest held, so
    // that the stream is held again from the next chunk row on.
    hsize_t now_from = r0;
    if (h.written_count == 0) {
        h.first = r0 - r0 % chunk0;
        if (!h.unstored_known) {
            QuietErrors quiet;
            if (!learn_unstored(h)) return Outcome::declined;
        }
        if (h.first < h.unstored_from) {
            if (r1 <= h.unstored_from) return Outcome::declined;
            h.first = now_from = h.unstored_from;
        }
    }
    if (r1 > h.first + h.capacity) return Outcome::declined;
    if (now_from > r0) {
        // In the file's datatype, from the buffer's room for the rows: the
        // buffer holds nothing yet.
        size_t bytes = size_t(now_from - r0) * h.row_bytes;
        if (bytes > size_t(h.capacity) * h.row_bytes) return Outcome::declined;
        memcpy(h.rows, data, bytes);
        if (h.swap) swap_elements(h.rows, bytes, h.element);
        bool written = write_through_hdf5(h, r0, now_from - r0, h.rows);
        others_forget(h);
        if (!written) return Outcome::failed;
        data += bytes;
        r0 = now_from;
    }
    unsigned char *to = h.rows + (r0 - h.first) * h.row_bytes;
    size_t bytes = size_t(r1 - r0) * h.row_bytes;
    memcpy(to, data, bytes);
    if (h.swap) swap_elements(to, bytes, h.element);
    if (h.written_count == 0) ++pending_count;
    for (hsize_t r = r0 - h.first; r < r1 - h.first; ++r)
        if (!h.written[r]) {
            h.written[r] = 1;
            ++h.written_count;
        }
    // All rows written (up to a fixed maximum extent): out they go.
    hsize_t limit = h.first + h.capacity;
    if (h.maximum != H5S_UNLIMITED && h.maximum < limit) limit = h.maximum;
    if (h.written_count == limit - h.first) return write_out(h, threads) ? Outcome::moved : Outcome::failed;
    return Outcome::moved;
}

// The slab write start .. start + count of `ds` into its buffer, when it
// is whole rows into chunk rows the file does not hold.  Declined: a write
// the buffer does not take; the caller writes out what the dataset has
// held before it goes on.
Outcome hold_rows(hid_t ds, hid_t memory_type, hid_t file_space, const hsize_t *start, const hsize_t *count,
                  const unsigned char *data, int threads) {
    drop_stale_rows();
    if (buffer_bytes() == 0) return Outcome::declined;
    const Shape &shape = shape_of(ds, memory_type, true);
    if (!shape.eligible || count[0] == 0) return Outcome::declined;
    for (int d = 1; d < shape.rank; ++d)
        if (start[d] != 0) return Outcome::declined;
    // An identifier names one dataset for as long as HDF5 runs (HDF5 never
    // hands out a released one again).
    HeldRows *found = nullptr;
    for (HeldRows &h : held_rows)
        if (h.ds == ds) found = &h;
    // Whole chunk rows with nothing held go to the engine's own writes.
    if ((!found || found->written_count == 0) && start[0] % shape.chunk[0] == 0 && count[0] % shape.chunk[0] == 0)
        return Outcome::declined;

    QuietErrors quiet;
    hsize_t extent[max_rank], maximum[max_rank];
    {
        Owned space(H5Sclose);
        space = H5Dget_space(ds);
        if (!space.ok() || H5Sget_simple_extent_ndims(space.get()) != shape.rank ||
            H5Sget_simple_extent_dims(space.get(), extent, maximum) != shape.rank || !space.release())
            return Outcome::declined;
    }
    if (!same_extent(file_space, shape.rank, extent)) return Outcome::declined;
    if (start[0] >= extent[0] || count[0] > extent[0] - start[0]) return Outcome::declined;
    for (int d = 1; d < shape.rank; ++d)
        if (count[d] != extent[d]) return Outcome::declined;

    // Rows of another length than those held: what was held goes out first.
    if (found && memcmp(found->extent + 1, extent + 1, sizeof(hsize_t) * size_t(shape.rank - 1)) != 0) {
        bool written = write_out(*found, threads);
        found->release();
        if (!written) return Outcome::failed;
        found = nullptr;
    }
    if (!found) {
        H5O_info2_t info;
        if (H5Oget_info3(ds, &info, H5O_INFO_BASIC) < 0) return Outcome::declined;
        HeldRows *slot = buffer_for_new();
        if (!slot) return Outcome::declined;
        if (!start_buffer(*slot, ds, memory_type, extent, maximum, info, threads)) {
            slot->release();
            return Outcome::declined;
        }
        found = slot;
    } else if (memory_type != found->memory) {
        Owned file_type(H5Tclose);
        file_type = H5Dget_type(ds);
        Plan probe;
        if (!file_type.ok() || !plan_types(file_type.get(), memory_type, probe) || !file_type.release() ||
            probe.element != found->element)
            return Outcome::declined;
        found->memory = memory_type;
        found->swap = probe.swap;
    }
    return copy_rows(*found, start[0], start[0] + count[0], data, threads);
}

}  // namespace

void set_threads(int threads) { set_thread_count(threads); }

void register_fetching_driver(hid_t driver, FetchBytes fetch) {
    register_forget_hook();
    fetch_bytes = fetch;
    fetching_driver = driver;
}

void exclude_file(hid_t file) {
    unsigned long number = 0;
    {
        QuietErrors quiet;
        register_forget_hook();
        if (H5Fget_fileno(file, &number) < 0) number = 0;
    }
    pthread_mutex_lock(&files_mutex);
    if (number == 0 || excluded_count == max_excluded)
        exclusions_lost = true;
    else
        excluded_files[excluded_count++] = number;
    pthread_mutex_unlock(&files_mutex);
}
int threads() { return thread_count(); }

// Waits for a transfer only while rows are held (an exit hook may close
// handles while another thread's transfer waits for HDF5's lock, which the
// exiting thread holds): when the engine is busy, every kept dataset goes
// at its next transfer.
bool forget(hid_t ds) {
    DeferredReport report;
    EngineLock lock(pending_count > 0);
    if (!lock.held()) {
        kept_stale = true;
        return true;
    }
    finish_ahead();
    for (KeptDataset &k : kept)
        if (k.ds == ds && k.plan) k.release();
    drop_stale_rows();
    bool written = true;
    for (HeldRows &h : held_rows)
        if (h.ds == ds) {
            written = write_out(h, thread_count());
            h.release();
        }
    return written;
}

Outcome append(hid_t ds, int rank, const hsize_t *extent, hsize_t start, hsize_t count, const void *data) {
    DeferredReport report;
    if (pending_count == 0 || count == 0 || !data) return Outcome::declined;
    int threads = thread_count();
    EngineLock lock(true);
    if (!lock.held() || threads <= 1) return Outcome::declined;
    drop_stale_rows();
    for (HeldRows &h : held_rows) {
        if (h.ds != ds || h.written_count == 0 || !h.native || h.rank != rank ||
            memcmp(h.extent + 1, extent + 1, sizeof(hsize_t) * size_t(rank - 1)) != 0 || start + count > extent[0])
            continue;
        h.memory = H5I_INVALID_HID;
        h.swap = h.native_swap;
        return copy_rows(h, start, start + count, static_cast<const unsigned char *>(data), threads);
    }
    return Outcome::declined;
}

bool settle(hid_t object, bool whole_file) {
    DeferredReport report;
    // A file's buffers go even when they hold no rows (see below).
    if (pending_count == 0 && buffer_count == 0) return true;
    EngineLock lock(true);
    if (!lock.held()) return false;
    drop_stale_rows();
    const int threads = thread_count();
    H5I_type_t type;
    unsigned long number = 0;
    bool known;
    {
        QuietErrors quiet;
        type = H5Iget_type(object);
        if (type == H5I_DATASET && !whole_file) return settle_dataset(object, threads);
        Owned file(H5Fclose);
        file = H5Iget_file_id(object);
        known = file.ok() && H5Fget_fileno(file.get(), &number) >= 0 && file.release();
    }
    // An object of no known file: every held row goes.  The buffers go
    // too: a file flushed or closed may go on under SWMR, which they must
    // not see (new ones start from what the file is then).
    bool written = true;
    for (HeldRows &h : held_rows)
        if (h.ds != H5I_INVALID_HID && (!known || h.file == number)) {
            written = write_out(h, threads) && written;
            h.release();
        }
    return written;
}

void settle_at_exit() {
    DeferredReport report;
    EngineLock lock;
    if (!lock.held()) return;
    drop_stale_rows();
    for (HeldRows &h : held_rows) {
        write_out(h, thread_count());
        h.release();
    }
}

Outcome read(hid_t ds, hid_t memory_type, hid_t file_space, const hsize_t *start, const hsize_t *count, void *data) {
    DeferredReport report;
    int threads = thread_count();
    EngineLock lock(pending_count > 0);
    if (!lock.held()) return Outcome::declined;
    if (pending_count > 0 && !settle_dataset(ds, threads)) return Outcome::failed;
    if (threads <= 1 || !data) return Outcome::declined;
    // The hint serves slabs, which the engine mostly leaves to HDF5; a
    // whole transfer is planned once, from HDF5's answers, after the cheap
    // look that tells a contiguous dataset.
    if (start) {
        const Shape &shape = shape_of(ds, memory_type, false);
        if (!shape.eligible) return Outcome::declined;
        // Kept chunks for a slab that leaves parts of its chunks unread
        // (the next slab reads them): the file decides, read-only or not.
        if (!slab_worth_it(shape, start, count) || !covers_its_chunks(shape, start, count)) {
            QuietErrors quiet;
            if (read_through_kept(ds, memory_type, file_space, start, count, static_cast<unsigned char *>(data),
                                  threads))
                return Outcome::moved;
            if (!slab_worth_it(shape, start, count)) return Outcome::declined;
        }
    }
    finish_ahead();  // the workers are wanted
    if (!start) {
        QuietErrors quiet;
        haddr_t addr = H5Dget_offset(ds);  // defined for a contiguous dataset's storage alone
        if (addr != HADDR_UNDEF)
            return read_contiguous(ds, addr, memory_type, file_space, static_cast<unsigned char *>(data), threads)
                       ? Outcome::moved
                       : Outcome::declined;
    }
    Plan plan;
    {
        QuietErrors quiet;
        if (!plan_file(ds, false, plan) || !plan_dataset(ds, memory_type, file_space, start, count, false, plan) ||
            !plan_chunks(ds, plan, false))
            return Outcome::declined;
    }
    bool done = plan.source.fetched ? read_fetched(plan, static_cast<unsigned char *>(data), threads)
                                    : read_cells(plan, static_cast<unsigned char *>(data), threads);
    trim_scratch();
    return done ? Outcome::moved : Outcome::declined;
}

Outcome write(hid_t ds, hid_t memory_type, hid_t file_space, const hsize_t *start, const hsize_t *count,
              const void *data) {
    DeferredReport report;
    int threads = thread_count();
    EngineLock lock(pending_count > 0 || buffer_count > 0);
    if (!lock.held()) return Outcome::declined;
    // The rows this write reaches, for the buffers' knowledge of the file.
    const hsize_t written_end = start && count ? start[0] + count[0] : 0;
    if (threads <= 1 || !data)
        return settle_dataset(ds, threads, true, written_end) ? Outcome::declined : Outcome::failed;
    const auto *bytes = static_cast<const unsigned char *>(data);
    // Rows into chunk rows the file does not hold yet wait in the buffer;
    // any other write of a dataset with rows held writes them out first.
    if (start) {
        Outcome held = hold_rows(ds, memory_type, file_space, start, count, bytes, threads);
        if (held != Outcome::declined) return held;
    }
    if (!settle_dataset(ds, threads, true, written_end)) return Outcome::failed;
    if (start) {
        const Shape &shape = shape_of(ds, memory_type, true);
        if (!shape.eligible || !slab_may_cover_chunks(shape, start, count)) return Outcome::declined;
    }
    QuietErrors quiet;
    Plan plan;
    if ((!start && stored_contiguously(ds)) || !plan_file(ds, true, plan) ||
        !plan_dataset(ds, memory_type, file_space, start, count, true, plan) ||
        !whole_chunks_only(plan, start != nullptr) || !plan_chunks(ds, plan, true))
        return Outcome::declined;
    return encode_and_write(ds, plan, bytes, threads) ? Outcome::moved : Outcome::declined;
}

}  // namespace zelk_chunks
