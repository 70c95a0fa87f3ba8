// The read-only HDF5 file driver over ranged GETs, with a block cache for
// what HDF5 reads most often and in small pieces: its metadata.
#include <H5FDdevelop.h>
#include <hdf5.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>
#include <unordered_map>
#include <vector>

#include "http.h"
#include "remote.h"

namespace zelk_remote {
namespace {

constexpr const char *driver_name = "zelk-remote";
// Metadata blocks: 64 KiB (ZELK_REMOTE_BLOCK_KB) unless the file is paged
// (then its pages); the cache keeps up to 64 MiB of them
// (ZELK_REMOTE_CACHE_MB).  A run of misses in file order (an index walk)
// fetches more ahead at each step, up to 1 MiB a request.
constexpr size_t longest_fetch = 1u << 20;
// Requests at once: metadata batches (the nodes below an index node), and
// the chunk engine's batches of chunks.
constexpr int connections = 64;
constexpr int engine_connections = 32;

thread_local std::string failure;

struct Block {
    std::vector<unsigned char> bytes;  // shorter than the block size at the object's end
    uint64_t used = 0;
};

struct RemoteFile {
    H5FD_t base;  // first: what HDF5 holds
    Target target;
    uint64_t size = 0;
    haddr_t eoa = 0;
    size_t block = 0;
    size_t cache_bytes = 0;
    std::unordered_map<uint64_t, Block> blocks;
    uint64_t clock = 0;
    uint64_t next_in_order = UINT64_MAX;  // the block after the last miss's run
    uint64_t ahead = 0;                   // blocks fetched beyond a miss in file order
};

void fail_with(const std::string &reason) { failure = reason; }

// A failed read, on HDF5's error stack and for last_failure.
void report(RemoteFile &f, uint64_t offset, size_t size, const std::string &reason) {
    char where[96];
    snprintf(where, sizeof where, " bytes %llu-%llu", static_cast<unsigned long long>(offset),
             static_cast<unsigned long long>(offset + size - 1));
    fail_with(reason);
    H5Epush2(H5E_DEFAULT, __FILE__, "read", __LINE__, H5E_ERR_CLS, H5E_VFL, H5E_READERROR, "GET %s%s: %s",
             f.target.shown.c_str(), where, reason.c_str());
}

size_t cache_limit(const RemoteFile &f) { return std::max<size_t>(f.cache_bytes / f.block, 4); }

void keep(RemoteFile &f, uint64_t index, std::vector<unsigned char> &&bytes) {
    size_t limit = cache_limit(f);
    while (f.blocks.size() >= limit) {
        auto oldest = f.blocks.begin();
        for (auto it = f.blocks.begin(); it != f.blocks.end(); ++it)
            if (it->second.used < oldest->second.used) oldest = it;
        f.blocks.erase(oldest);
    }
    Block &b = f.blocks[index];
    b.bytes = std::move(bytes);
    b.used = ++f.clock;
}

bool fetch_direct(RemoteFile &f, uint64_t offset, size_t size, unsigned char *into) {
    Range range;
    range.offset = offset;
    range.size = size;
    range.into = into;
    std::string reason;
    uint64_t object_size = f.size;
    if (!fetch(f.target, &range, 1, connections, object_size, reason) || range.got != size) {
        report(f, offset, size, reason.empty() ? "the object is shorter than when it was opened" : reason);
        return false;
    }
    return true;
}

// Brings the blocks of the `count` ranges into the cache: the missing
// ones in runs of consecutive blocks, one request each, all at once.  A
// single range that misses right after the previous miss's run (HDF5
// reading on in file order) has more fetched ahead each time.  A failure
// is reported (for a read HDF5 asked for) or only returned (a guess).
bool load_ranges(RemoteFile &f, const uint64_t *offsets, const size_t *sizes, size_t count, bool reporting = true) {
    struct Run {
        uint64_t first, count;
    };
    std::vector<uint64_t> missing;
    for (size_t i = 0; i < count; ++i) {
        if (sizes[i] == 0 || offsets[i] >= f.size) continue;
        uint64_t end = std::min<uint64_t>(f.size, offsets[i] + sizes[i]);
        for (uint64_t b = offsets[i] / f.block; b <= (end - 1) / f.block; ++b)
            if (!f.blocks.count(b)) missing.push_back(b);
    }
    if (missing.empty()) return true;
    std::sort(missing.begin(), missing.end());
    missing.erase(std::unique(missing.begin(), missing.end()), missing.end());
    std::vector<Run> runs;
    for (uint64_t b : missing) {
        if (!runs.empty() && runs.back().first + runs.back().count == b &&
            (runs.back().count + 1) * f.block <= longest_fetch)
            ++runs.back().count;
        else runs.push_back({b, 1});
    }
    uint64_t end_block = (f.size + f.block - 1) / f.block;
    if (count == 1) {
        f.ahead = runs.front().first == f.next_in_order ? std::max<uint64_t>(1, f.ahead * 2) : 0;
        f.ahead = std::min<uint64_t>(f.ahead, std::min<uint64_t>(longest_fetch / f.block, cache_limit(f) / 2));
        Run &tail = runs.back();
        for (uint64_t extra = 0; extra < f.ahead; ++extra) {
            uint64_t b = tail.first + tail.count;
            if (b >= end_block || f.blocks.count(b) || (tail.count + 1) * f.block > longest_fetch) break;
            ++tail.count;
        }
        f.next_in_order = tail.first + tail.count;
    }
    std::vector<std::vector<unsigned char>> buffers(runs.size());
    std::vector<Range> ranges(runs.size());
    for (size_t i = 0; i < runs.size(); ++i) {
        uint64_t begin = runs[i].first * f.block;
        uint64_t end = std::min<uint64_t>(f.size, (runs[i].first + runs[i].count) * f.block);
        buffers[i].resize(size_t(end - begin));
        ranges[i].offset = begin;
        ranges[i].size = size_t(end - begin);
        ranges[i].into = buffers[i].data();
    }
    std::string reason;
    uint64_t object_size = f.size;
    if (!fetch(f.target, ranges.data(), ranges.size(), connections, object_size, reason)) {
        if (reporting) report(f, ranges[0].offset, ranges[0].size, reason);
        return false;
    }
    for (size_t i = 0; i < runs.size(); ++i) {
        if (ranges[i].got != ranges[i].size) {
            if (reporting) report(f, ranges[i].offset, ranges[i].size, "the object is shorter than when it was opened");
            return false;
        }
        for (uint64_t k = 0; k < runs[i].count; ++k) {
            size_t from = size_t(k * f.block), to = std::min(buffers[i].size(), size_t((k + 1) * f.block));
            keep(f, runs[i].first + k,
                 std::vector<unsigned char>(buffers[i].begin() + from, buffers[i].begin() + to));
        }
    }
    return true;
}

bool load_blocks(RemoteFile &f, uint64_t offset, size_t size) { return load_ranges(f, &offset, &size, 1); }

uint64_t little_endian(const unsigned char *p, int bytes) {
    uint64_t v = 0;
    for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}

// HDF5 walks a version 1 B-tree (a group's symbol table, a dataset's chunk
// index) one node at a time: when it reads an inner node, the nodes below
// it (all of one size, the size of this one) are fetched at once, so that
// the walk costs a round trip a level instead of one a node.  Only a guess
// of where to fetch: HDF5 reads and checks every node itself.
void read_ahead_below(RemoteFile &f, const unsigned char *node, size_t size) {
    if (size < 24 || memcmp(node, "TREE", 4) != 0 || node[5] == 0) return;
    unsigned type = node[4], entries = unsigned(little_endian(node + 6, 2));
    if (entries == 0 || type > 1) return;
    // The key's size: a group's is one length; a chunk index's depends on
    // the dataset's rank, which the node does not say: the first size whose
    // child addresses all lie inside the file and differ.
    for (size_t key = type == 0 ? 8 : 24; key <= (type == 0 ? 8 : 8 + 8 * 33); key += 8) {
        size_t last = 24 + key + size_t(entries - 1) * (key + 8);
        if (last + 8 > size) break;
        std::vector<uint64_t> children(entries);
        bool plausible = true;
        for (unsigned i = 0; i < entries && plausible; ++i) {
            children[i] = little_endian(node + 24 + key + size_t(i) * (key + 8), 8);
            plausible = children[i] > 0 && children[i] + size <= f.size && (i == 0 || children[i] != children[i - 1]);
        }
        if (!plausible) continue;
        std::vector<size_t> sizes(entries, size);
        // A guess: what fails here is the walk's own to meet and report.
        load_ranges(f, children.data(), sizes.data(), entries, false);
        return;
    }
}

// Copies [offset, offset + size) out of the cache; false when a block of
// it is not there (a read of more blocks than the cache holds).
bool copy_cached(RemoteFile &f, uint64_t offset, size_t size, unsigned char *into) {
    while (size > 0) {
        uint64_t index = offset / f.block;
        auto found = f.blocks.find(index);
        size_t within = size_t(offset - index * f.block);
        if (found == f.blocks.end() || within >= found->second.bytes.size()) return false;
        Block &b = found->second;
        b.used = ++f.clock;
        size_t take = std::min(size, b.bytes.size() - within);
        memcpy(into, b.bytes.data() + within, take);
        into += take;
        offset += take;
        size -= take;
    }
    return true;
}

// ---- The driver's callbacks ----

H5FD_t *open_file(const char *name, unsigned flags, hid_t, haddr_t maxaddr) {
    failure.clear();
    if (flags & (H5F_ACC_RDWR | H5F_ACC_CREAT | H5F_ACC_TRUNC | H5F_ACC_EXCL)) {
        fail_with("a URL opens read-only");
        return nullptr;
    }
    RemoteFile *f = new (std::nothrow) RemoteFile();
    if (!f) return nullptr;
    std::string reason;
    if (!resolve(name, f->target, reason)) {
        fail_with(reason);
        delete f;
        return nullptr;
    }
    f->target.shown = shown(name);
    f->block = f->target.settings.block_bytes;
    f->cache_bytes = f->target.settings.cache_bytes;
    // The first block tells the object's size as well (Content-Range).
    std::vector<unsigned char> first(f->block);
    Range range;
    range.size = first.size();
    range.into = first.data();
    uint64_t object_size = 0;
    if (!fetch(f->target, &range, 1, 1, object_size, reason)) {
        fail_with(reason);
        delete f;
        return nullptr;
    }
    if (object_size == 0 || object_size > maxaddr) {
        fail_with(object_size == 0 ? "the server did not say the object's size" : "the object is too large");
        delete f;
        return nullptr;
    }
    f->size = object_size;
    first.resize(range.got);
    keep(*f, 0, std::move(first));
    f->next_in_order = 1;
    return &f->base;
}

herr_t close_file(H5FD_t *file) {
    delete reinterpret_cast<RemoteFile *>(file);
    return 0;
}

int compare_files(const H5FD_t *a, const H5FD_t *b) {
    return reinterpret_cast<const RemoteFile *>(a)->target.url.compare(
        reinterpret_cast<const RemoteFile *>(b)->target.url);
}

herr_t query(const H5FD_t *, unsigned long *flags) {
    if (flags) *flags = H5FD_FEAT_ACCUMULATE_METADATA | H5FD_FEAT_DATA_SIEVE;
    return 0;
}

haddr_t get_eoa(const H5FD_t *file, H5FD_mem_t) { return reinterpret_cast<const RemoteFile *>(file)->eoa; }

herr_t set_eoa(H5FD_t *file, H5FD_mem_t, haddr_t addr) {
    reinterpret_cast<RemoteFile *>(file)->eoa = addr;
    return 0;
}

haddr_t get_eof(const H5FD_t *file, H5FD_mem_t) { return reinterpret_cast<const RemoteFile *>(file)->size; }

herr_t get_handle(H5FD_t *file, hid_t, void **handle) {
    *handle = file;
    return 0;
}

herr_t read(H5FD_t *file, H5FD_mem_t type, hid_t, haddr_t addr, size_t size, void *buffer) {
    RemoteFile &f = *reinterpret_cast<RemoteFile *>(file);
    unsigned char *into = static_cast<unsigned char *>(buffer);
    if (addr == HADDR_UNDEF || addr + size < addr) return -1;
    // Past the object's end reads as zeros, as from a local file.
    size_t inside = addr >= f.size ? 0 : size_t(std::min<uint64_t>(size, f.size - addr));
    memset(into + inside, 0, size - inside);
    if (inside == 0) return 0;
    if (copy_cached(f, addr, inside, into)) {
        // served from the cache
    } else if (type == H5FD_MEM_DRAW) {
        // Raw data is fetched as asked: it is read once, mostly in large pieces.
        return fetch_direct(f, addr, inside, into) ? 0 : -1;
    } else if ((addr + inside - 1) / f.block - addr / f.block + 1 > cache_limit(f)) {
        // More than the cache holds (a large heap): fetched as asked.
        return fetch_direct(f, addr, inside, into) ? 0 : -1;
    } else if (!load_blocks(f, addr, inside)) {
        return -1;
    } else if (!copy_cached(f, addr, inside, into) && !fetch_direct(f, addr, inside, into)) {
        return -1;
    }
    if (type == H5FD_MEM_BTREE) read_ahead_below(f, into, inside);
    return 0;
}

herr_t write(H5FD_t *file, H5FD_mem_t, hid_t, haddr_t, size_t, const void *) {
    RemoteFile &f = *reinterpret_cast<RemoteFile *>(file);
    H5Epush2(H5E_DEFAULT, __FILE__, "write", __LINE__, H5E_ERR_CLS, H5E_VFL, H5E_WRITEERROR,
             "%s: a URL opens read-only", f.target.shown.c_str());
    return -1;
}

H5FD_class_t make_class() {
    H5FD_class_t c;
    memset(&c, 0, sizeof c);
    c.version = H5FD_CLASS_VERSION;
    c.value = H5FD_class_value_t(620);
    c.name = driver_name;
    c.maxaddr = (haddr_t(1) << 62) - 1;
    c.fc_degree = H5F_CLOSE_WEAK;
    c.open = open_file;
    c.close = close_file;
    c.cmp = compare_files;
    c.query = query;
    c.get_eoa = get_eoa;
    c.set_eoa = set_eoa;
    c.get_eof = get_eof;
    c.get_handle = get_handle;
    c.read = read;
    c.write = write;
    for (H5FD_mem_t &m : c.fl_map) m = H5FD_MEM_DEFAULT;
    return c;
}

const H5FD_class_t remote_class = make_class();

}  // namespace

std::string shown(const char *url) {
    std::string text = url;
    size_t query_at = text.find('?');
    if (query_at != std::string::npos) text = text.substr(0, query_at) + "?...";
    size_t scheme = text.find("://");
    if (scheme != std::string::npos) {
        size_t authority_end = text.find('/', scheme + 3);
        size_t at = text.rfind('@', authority_end == std::string::npos ? std::string::npos : authority_end);
        if (at != std::string::npos && at > scheme) {
            size_t colon = text.find(':', scheme + 3);
            if (colon != std::string::npos && colon < at) text = text.substr(0, colon) + ":...@" + text.substr(at + 1);
        }
    }
    return text;
}

hid_t file_access() {
    htri_t registered = H5FDis_driver_registered_by_name(driver_name);
    if (registered < 0) return H5I_INVALID_HID;
    if (registered == 0) {
        // HDF5 keeps the driver until it closes; registered again after that.
        hid_t id = H5FDregister(&remote_class);
        if (id < 0) return H5I_INVALID_HID;
    }
    hid_t fapl = H5Pcreate(H5P_FILE_ACCESS);
    if (fapl < 0) return H5I_INVALID_HID;
    if (H5Pset_driver_by_name(fapl, driver_name, nullptr) < 0) {
        H5Pclose(fapl);
        return H5I_INVALID_HID;
    }
    return fapl;
}

bool adapt_to(hid_t file) {
    void *handle = nullptr;
    hid_t fcpl = H5Fget_create_plist(file);
    if (fcpl < 0) return false;
    H5F_fspace_strategy_t strategy = H5F_FSPACE_STRATEGY_FSM_AGGR;
    hbool_t persist = 0;
    hsize_t threshold = 0, page = 0;
    bool ok = H5Pget_file_space_strategy(fcpl, &strategy, &persist, &threshold) >= 0 &&
              H5Pget_file_space_page_size(fcpl, &page) >= 0;
    if (H5Pclose(fcpl) < 0 || !ok) return false;
    if (strategy != H5F_FSPACE_STRATEGY_PAGE || page == 0 || page > (64u << 20)) return true;
    if (H5Fget_vfd_handle(file, H5P_DEFAULT, &handle) < 0 || !handle) return false;
    // A paged file keeps its metadata together in pages: whole pages are
    // what to fetch, and the first one holds what an open reads next.
    RemoteFile &f = *static_cast<RemoteFile *>(handle);
    if (page == f.block) return true;
    f.blocks.clear();
    f.block = size_t(page);
    f.next_in_order = UINT64_MAX;
    f.ahead = 0;
    failure.clear();
    return load_blocks(f, 0, std::min<uint64_t>(f.size, page));
}

bool fetch_for_engine(void *file, const zelk_chunks::FetchRange *ranges, size_t count) {
    const RemoteFile &f = *static_cast<const RemoteFile *>(file);
    std::vector<Range> wanted(count);
    for (size_t i = 0; i < count; ++i) {
        if (ranges[i].offset > f.size || ranges[i].size > f.size - ranges[i].offset) return false;
        wanted[i].offset = ranges[i].offset;
        wanted[i].size = ranges[i].size;
        wanted[i].into = ranges[i].into;
    }
    uint64_t object_size = f.size;
    std::string reason;
    if (!fetch(f.target, wanted.data(), count, engine_connections, object_size, reason)) return false;
    for (const Range &r : wanted)
        if (r.got != r.size) return false;
    return true;
}

const std::string &last_failure() { return failure; }
void clear_failure() { failure.clear(); }

}  // namespace zelk_remote
