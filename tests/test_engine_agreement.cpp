// The chunk engine against HDF5's own path, over what changes which bytes
// HDF5 stores or reads: every scenario below runs twice, once with the
// engine (four threads) and once with ZELK_THREADS=1 (HDF5's path alone),
// on files made alike, and the two transcripts must agree call by call:
// results, printed messages, values read, and at the end the stored chunks
// (H5Dread_chunk: bytes and filter masks) and the dataset as HDF5 reads it.
// Inputs that once misled the engine get HDF5's answer too.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "harness.h"
#include "zelkx.h"

using namespace harness;

namespace {

using Bytes = std::vector<unsigned char>;

struct FilterStep {
    H5Z_filter_t id;
    std::vector<unsigned> values;
};

// A dataset's creation and the file around it.
struct Properties {
    std::string name;
    std::vector<FilterStep> filters;
    unsigned filter_flags = H5Z_FLAG_MANDATORY;
    unsigned chunk_options = 0;
    H5D_fill_time_t fill_time = H5D_FILL_TIME_IFSET;
    bool user_fill = false;
    H5D_alloc_time_t alloc_time = H5D_ALLOC_TIME_DEFAULT;
    hid_t type = H5T_STD_I32LE;
    std::vector<hsize_t> dims{40, 50}, chunk{16, 16};
    bool latest_format = false;  // the 1.10 chunk indexes, else v1 B-trees
    // Which dimensions may grow: bit 0 the first, bit 1 the second.  With the
    // 1.10 format, both give a v2 B-tree, one an extensible array, none a
    // fixed array.
    unsigned unlimited = 3;
    bool user_block = false;
    bool holes = false;      // a part written by HDF5 before the library
    bool random = false;     // data no compressor shrinks
};

// What a run saw, entry by entry.
struct Transcript {
    std::vector<std::string> entries;
    int engine_transfers = 0;
    int reads_without_hdf5 = 0;  // successful reads that HDF5's path did not move (kept chunks among them)
    int held_writes = 0;         // successful writes with no write call: rows held in the engine's buffer
    void add(const std::string &what, int result, const std::string &printed, const Bytes *data = nullptr) {
        std::ostringstream line;
        line << what << ": " << result << " [" << printed << "]";
        if (data) {
            line << " ";
            for (unsigned char b : *data) line << std::hex << int(b) << ',';
        }
        entries.push_back(line.str());
    }
};

size_t elements_of(const std::vector<hsize_t> &dims) {
    size_t n = 1;
    for (hsize_t d : dims) n *= d;
    return n;
}

// The values written by the library: 32-bit or 64-bit native elements.
Bytes pattern(const Properties &p, size_t elements, int seed) {
    size_t element = H5Tget_size(p.type);
    Bytes data(elements * element);
    std::mt19937 random(seed);
    for (size_t i = 0; i < elements; ++i) {
        long long v = p.random ? static_cast<long long>(random()) : static_cast<long long>(i / 3 + seed * 1000);
        if (element == 8) {
            double d = static_cast<double>(v) / 7.0;
            memcpy(&data[i * 8], &d, 8);
        } else {
            int32_t x = static_cast<int32_t>(v);
            memcpy(&data[i * 4], &x, 4);
        }
    }
    return data;
}

hid_t creation_list(const Properties &p) {
    hid_t dcpl = H5Pcreate(H5P_DATASET_CREATE);
    EXPECT_GE(H5Pset_chunk(dcpl, static_cast<int>(p.chunk.size()), p.chunk.data()), 0);
    for (const FilterStep &f : p.filters)
        EXPECT_GE(H5Pset_filter(dcpl, f.id, p.filter_flags, f.values.size(), f.values.data()), 0) << p.name;
    if (p.chunk_options) EXPECT_GE(H5Pset_chunk_opts(dcpl, p.chunk_options), 0);
    EXPECT_GE(H5Pset_fill_time(dcpl, p.fill_time), 0);
    if (p.user_fill) {
        int32_t nine = 9;
        EXPECT_GE(H5Pset_fill_value(dcpl, H5T_NATIVE_INT32, &nine), 0);
    }
    if (p.alloc_time != H5D_ALLOC_TIME_DEFAULT) EXPECT_GE(H5Pset_alloc_time(dcpl, p.alloc_time), 0);
    return dcpl;
}

void make_file(const Properties &p, const std::string &path) {
    hid_t fcpl = H5Pcreate(H5P_FILE_CREATE), fapl = H5Pcreate(H5P_FILE_ACCESS);
    if (p.user_block) H5Pset_userblock(fcpl, 512);
    if (p.latest_format) H5Pset_libver_bounds(fapl, H5F_LIBVER_V110, H5F_LIBVER_LATEST);
    hid_t file = H5Fcreate(path.c_str(), H5F_ACC_TRUNC, fcpl, fapl);
    ASSERT_GE(file, 0) << p.name;
    std::vector<hsize_t> maximum = p.dims;
    for (size_t d = 0; d < maximum.size(); ++d)
        if (p.unlimited & (1u << d)) maximum[d] = H5S_UNLIMITED;
    hid_t space = H5Screate_simple(static_cast<int>(p.dims.size()), p.dims.data(), maximum.data());
    hid_t dcpl = creation_list(p);
    hid_t ds = H5Dcreate2(file, "d", p.type, space, H5P_DEFAULT, dcpl, H5P_DEFAULT);
    ASSERT_GE(ds, 0) << p.name;
    if (p.holes) {
        // One chunk's worth at the origin, written by HDF5 itself.
        hsize_t start[2] = {0, 0}, count[2] = {p.chunk[0], p.chunk[1]};
        hid_t memory = H5Screate_simple(2, count, nullptr);
        H5Sselect_hyperslab(space, H5S_SELECT_SET, start, nullptr, count, nullptr);
        hid_t native = H5Tget_native_type(p.type, H5T_DIR_ASCEND);
        Bytes part = pattern(p, elements_of({count[0], count[1]}), 5);
        EXPECT_GE(H5Dwrite(ds, native, memory, space, H5P_DEFAULT, part.data()), 0);
        H5Tclose(native);
        H5Sclose(memory);
    }
    H5Dclose(ds);
    H5Pclose(dcpl);
    H5Sclose(space);
    H5Pclose(fcpl);
    H5Pclose(fapl);
    H5Fclose(file);
}

// A compressor's output differs from encoder to encoder (the engine
// deflates with libdeflate, HDF5 with zlib): its chunks are compared by
// filter mask and by what they decode to, other chunks byte for byte.
bool compresses(const Properties &p) {
    for (const FilterStep &f : p.filters)
        if (f.id != H5Z_FILTER_SHUFFLE && f.id != H5Z_FILTER_FLETCHER32) return true;
    return false;
}

// The stored chunks and the dataset as HDF5 reads it, by the test's own calls.
void add_stored(const Properties &p, const std::string &path, Transcript &t, const char *name = "d") {
    hid_t file = h5_open(path);
    hid_t ds = H5Dopen2(file, name, H5P_DEFAULT);
    hid_t space = H5Dget_space(ds);
    // Chunk by chunk over the grid, looked up by coordinate: HDF5's walk of
    // an extensible array over the second dimension reports offsets of its
    // own (H5Dget_chunk_info by index too), its lookup does not.
    hsize_t extent[2] = {0, 0};
    H5Sget_simple_extent_dims(space, extent, nullptr);
    for (hsize_t row = 0; row < extent[0]; row += p.chunk[0])
        for (hsize_t col = 0; col < extent[1]; col += p.chunk[1]) {
            hsize_t offset[2] = {row, col}, size = 0;
            unsigned mask = 0;
            haddr_t addr = HADDR_UNDEF;
            if (H5Dget_chunk_info_by_coord(ds, offset, &mask, &addr, &size) < 0 || addr == HADDR_UNDEF) continue;
            // The size as H5Dread_chunk's own lookup finds it.
            if (H5Dget_chunk_storage_size(ds, offset, &size) < 0) continue;
            Bytes bytes(size);
            uint32_t read_mask = 0;
            herr_t status = H5Dread_chunk(ds, H5P_DEFAULT, offset, &read_mask, bytes.data());
            mask = read_mask;
            std::ostringstream what;
            what << "chunk " << offset[0] << "," << offset[1] << " mask " << mask;
            bool as_stored = !compresses(p) || mask == (1u << p.filters.size()) - 1;
            t.add(what.str(), status < 0 ? 1 : 0, "", as_stored ? &bytes : nullptr);
        }
    hid_t stored = H5Dget_type(ds), native = H5Tget_native_type(stored, H5T_DIR_ASCEND);
    Bytes all(static_cast<size_t>(H5Sget_simple_extent_npoints(space)) * H5Tget_size(native), 0xa5);
    herr_t status;
    std::string printed = capture_stderr([&] { status = H5Dread(ds, native, H5S_ALL, H5S_ALL, H5P_DEFAULT, all.data()); });
    t.add("H5Dread", status < 0 ? 1 : 0, "", &all);
    H5Tclose(native);
    H5Tclose(stored);
    H5Sclose(space);
    H5Dclose(ds);
    h5_close_file(file);
}

// One library call, its result and what it printed; whether the engine took
// it is told by the trace of the run with threads.
template <typename Call>
void step(Transcript &t, const std::string &what, Call call, const Bytes *data = nullptr) {
    int result = -1;
    fault::start_trace();
    std::string printed = capture_stdout([&] { capture_stderr([&] { result = call(); }); });
    std::vector<std::string> calls = fault::stop_trace();
    // Taken by the engine: it planned chunks and HDF5's path moved nothing.
    bool planned = false, hdf5_path = false;
    for (const std::string &c : calls) {
        planned = planned || c == "H5Dchunk_iter" || c == "H5Dwrite_chunk" || c == "H5Dget_chunk_info_by_coord";
        hdf5_path = hdf5_path || c == "H5Dread" || c == "H5Dwrite";
    }
    if (planned && !hdf5_path) ++t.engine_transfers;
    if (data && result == 0 && !hdf5_path) ++t.reads_without_hdf5;
    bool wrote = std::find(calls.begin(), calls.end(), "H5Dwrite_chunk") != calls.end() || hdf5_path;
    if (!data && result == 0 && !wrote) ++t.held_writes;
    t.add(what, result, printed, data);
}

// The file open read-only, where the engine serves small slabs from the
// chunks it decoded whole and keeps: rows in order, columns in order,
// tiles in reading order, bands that cut chunk rows, scattered single elements, rows and columns
// alternating, a second memory type (big-endian) on the same handle, and
// a second handle of the same dataset.
void read_only_patterns(const Properties &p, const std::string &path, Transcript &t) {
    zelk_id file, ds, other;
    // `path` may be a URL: the engine then fetches what it reads.
    EXPECT_EQ(0, path.find("://") != std::string::npos ? zelkx_openr_url(path.c_str(), &file)
                                                        : zelk_openr(path.c_str(), 0, &file));
    EXPECT_EQ(0, zelk_set_ds(&file, "d", &ds));
    EXPECT_EQ(0, zelk_set_ds(&file, "d", &other));
    int type_class = 0, rank = 0, dims[ZELK_MAX_RANK] = {0}, size = 0;
    hid_t native = H5I_INVALID_HID;
    EXPECT_EQ(0, zelk_info(&ds, nullptr, &type_class, &native, &rank, dims, &size));
    size_t element = H5Tget_size(native);
    H5Tclose(native);
    const int rows = dims[0], cols = dims[1];
    const int chunk_rows = static_cast<int>(p.chunk[0]), chunk_cols = static_cast<int>(p.chunk[1]);
    auto read = [&](zelk_id *handle, const std::string &what, int r, int c, int nr, int nc) {
        int start[2] = {r, c}, count[2] = {nr, nc};
        Bytes slab(size_t(nr) * size_t(nc) * element, 0xa5);
        step(t, what, [&] { return zelk_rd_ds_slice(handle, start, count, slab.data()); }, &slab);
    };
    auto read_x = [&](const std::string &what, int r, int c, int nr, int nc) {
        int64_t start[2] = {r, c}, count[2] = {nr, nc};
        Bytes slab(size_t(nr) * size_t(nc) * element, 0xa5);
        step(t, what, [&] { return zelkx_rd_slab(&ds, start, count, slab.data()); }, &slab);
    };
    for (int r = 0; r < rows && r < 3 * chunk_rows; ++r) read(&ds, "row " + std::to_string(r), r, 0, 1, cols);
    for (int c = 0; c < cols && c < 2 * chunk_cols; ++c) read_x("column " + std::to_string(c), 0, c, rows, 1);
    int tile_rows = chunk_rows > 1 ? chunk_rows / 2 : 1, tile_cols = chunk_cols > 1 ? chunk_cols / 2 : 1;
    for (int r = 0; r + tile_rows <= rows && r < 2 * chunk_rows; r += tile_rows)
        for (int c = 0; c + tile_cols <= cols; c += tile_cols)
            read(&ds, "tile " + std::to_string(r) + "," + std::to_string(c), r, c, tile_rows, tile_cols);
    // Bands that cut their chunk rows (64 rows over 96-row chunks, say).
    int band = chunk_rows * 2 / 3 + 1;
    for (int r = 0; r + band <= rows && r < 3 * chunk_rows; r += band)
        read_x("band " + std::to_string(r), r, 0, band, cols);
    unsigned seed = 7;
    for (int i = 0; i < 24; ++i) {
        seed = seed * 1103515245u + 12345u;
        int r = int((seed >> 8) % unsigned(rows)), c = int((seed >> 16) % unsigned(cols));
        read(&other, "element " + std::to_string(r) + "," + std::to_string(c), r, c, 1, 1);
    }
    for (int i = 0; i < 6 && i < rows && i < cols; ++i) {
        read(&ds, "alternating row " + std::to_string(rows - 1 - i), rows - 1 - i, 0, 1, cols);
        read_x("alternating column " + std::to_string(cols - 1 - i), 0, cols - 1 - i, rows, 1);
    }
    // The same slabs in another byte order, through the typed read.
    bool is_float = H5Tget_class(p.type) == H5T_FLOAT, wide = H5Tget_size(p.type) == 8;
    hid_t swapped = H5Tcopy(is_float ? (wide ? H5T_IEEE_F64BE : H5T_IEEE_F32BE) : (wide ? H5T_STD_I64BE : H5T_STD_I32BE));
    for (int r = 0; r < rows && r < chunk_rows + 2; ++r) {
        int64_t start[2] = {r, 0}, count[2] = {1, cols};
        Bytes slab(size_t(cols) * element, 0xa5);
        step(t, "big-endian row " + std::to_string(r),
             [&] { return zelkx_rd_as(&ds, swapped, start, count, slab.data()); }, &slab);
    }
    H5Tclose(swapped);
    t.add("read-only dataset closes", zelk_close(&ds) | zelk_close(&other), "");
    t.add("read-only file closes", zelk_close(&file), "");
}

// Rows written into chunk rows the file does not hold yet, which the
// engine keeps in its write buffer until their chunk rows are complete or
// something else looks at the dataset: appends of blocks of changing
// sizes with reads between them, two handles appending in turn, fixed
// datasets filled row by row (one row written twice, one never) through
// one handle and through two with reads between, rows left incomplete at
// the close.  Each dataset has the scenario's creation properties.
void write_buffer_patterns(const Properties &p, const std::string &path, Transcript &t) {
    const hsize_t cols = p.dims[1], chunk_rows = p.chunk[0];
    hid_t file = H5Fopen(path.c_str(), H5F_ACC_RDWR, H5P_DEFAULT);
    hid_t dcpl = creation_list(p);
    const char *names[] = {"appended", "two handles", "filled", "filled by two"};
    for (const char *name : names) {
        bool fixed = strncmp(name, "filled", 6) == 0;
        // A fixed extent holds its chunk (chunks wider than the dataset: the
        // second dimension may grow).
        hsize_t dims[2] = {fixed ? 3 * chunk_rows + 5 : 0, cols};
        hsize_t maximum[2] = {fixed ? dims[0] : H5S_UNLIMITED, cols >= p.chunk[1] ? cols : H5S_UNLIMITED};
        hid_t space = H5Screate_simple(2, dims, maximum);
        hid_t ds = H5Dcreate2(file, name, p.type, space, H5P_DEFAULT, dcpl, H5P_DEFAULT);
        EXPECT_GE(ds, 0) << p.name << " " << name;
        H5Dclose(ds);
        H5Sclose(space);
    }
    H5Pclose(dcpl);
    H5Fclose(file);

    zelk_id handle, appended, second;
    EXPECT_EQ(0, zelk_openr(path.c_str(), 1, &handle));
    EXPECT_EQ(0, zelk_set_ds(&handle, "appended", &appended));
    size_t element = H5Tget_size(p.type);
    const hsize_t blocks[] = {1, 3, chunk_rows, 2 * chunk_rows + 1, 5, 1, chunk_rows - 1 ? chunk_rows - 1 : 1};
    hsize_t total = 0;
    int seed = 20;
    for (hsize_t rows : blocks) {
        int64_t count[2] = {int64_t(rows), int64_t(cols)};
        Bytes block = pattern(p, size_t(rows * cols), ++seed);
        step(t, "append of " + std::to_string(rows), [&] { return zelkx_append(&appended, count, block.data()); });
        total += rows;
        if (rows == 5) {
            int64_t start[2] = {int64_t(total - 2), 0}, last[2] = {2, int64_t(cols)};
            Bytes back(size_t(2 * cols) * element, 0xa5);
            step(t, "read of the last rows appended", [&] { return zelkx_rd_slab(&appended, start, last, back.data()); },
                 &back);
        }
    }
    EXPECT_EQ(0, zelk_set_ds(&handle, "two handles", &second));
    zelk_id other;
    EXPECT_EQ(0, zelk_set_ds(&handle, "two handles", &other));
    for (int i = 0; i < 6; ++i) {
        int64_t count[2] = {int64_t(i % 3 + 1), int64_t(cols)};
        Bytes block = pattern(p, size_t(count[0]) * cols, ++seed);
        step(t, "append through handle " + std::to_string(i % 2),
             [&] { return zelkx_append(i % 2 ? &other : &second, count, block.data()); });
    }
    Bytes whole(size_t(12 * cols) * element, 0xa5);
    step(t, "whole read through the other handle", [&] { return zelk_rd_ds(&other, whole.data()); }, &whole);
    t.add("two handles close", zelk_close(&second) | zelk_close(&other), "");

    // The fixed datasets row by row: one through a single handle; the other
    // with every third row through a second handle, and every seventh row
    // read back through it.
    zelk_id filled, shared, shared_too;
    EXPECT_EQ(0, zelk_set_ds(&handle, "filled", &filled));
    EXPECT_EQ(0, zelk_set_ds(&handle, "filled by two", &shared));
    EXPECT_EQ(0, zelk_set_ds(&handle, "filled by two", &shared_too));
    const int fixed_rows = int(3 * chunk_rows + 5);
    for (int r = 0; r < fixed_rows; ++r) {
        int row = r == 4 ? 2 : r;  // row 2 twice, row 4 never
        int start[2] = {row, 0}, count[2] = {1, int(cols)};
        Bytes one = pattern(p, cols, 100 + r);
        step(t, "row " + std::to_string(row) + " of the fixed dataset",
             [&] { return zelk_wr_ds_slice(&filled, start, count, one.data()); });
        step(t, "row " + std::to_string(row) + " of the dataset of two handles",
             [&] { return zelk_wr_ds_slice(r % 3 == 2 ? &shared_too : &shared, start, count, one.data()); });
        if (r % 7 == 6) {
            Bytes back(size_t(cols) * element, 0xa5);
            step(t, "row " + std::to_string(row) + " read back",
                 [&] { return zelk_rd_ds_slice(&shared_too, start, count, back.data()); }, &back);
        }
    }
    t.add("fixed datasets close", zelk_close(&shared) | zelk_close(&shared_too), "");
    t.add("appended and filled close", zelk_close(&appended) | zelk_close(&filled), "");
    t.add("file of the written rows closes", zelk_close(&handle), "");
    for (const char *name : names) add_stored(p, path, t, name);
}

// The scenario: whole and slab transfers through both libraries, writes
// then reads, and an extent changed through a second handle between slab
// calls of one dataset handle.
Transcript run(const Properties &p, const std::string &path) {
    Transcript t;
    make_file(p, path);
    size_t element = H5Tget_size(p.type);
    size_t all = elements_of(p.dims);
    zelk_id file, ds;
    EXPECT_EQ(0, zelk_openr(path.c_str(), 1, &file));
    EXPECT_EQ(0, zelk_set_ds(&file, "d", &ds));
    Bytes whole(all * element, 0xa5);
    step(t, "read before writing", [&] { return zelk_rd_ds(&ds, whole.data()); }, &whole);
    Bytes first = pattern(p, all, 1);
    step(t, "whole write", [&] { return zelk_wr_ds(&ds, first.data()); });
    whole.assign(whole.size(), 0xa5);
    step(t, "whole read", [&] { return zelk_rd_ds(&ds, whole.data()); }, &whole);

    // Slab writes of whole chunks (and of the edge), then reads of bands,
    // rows and tiles.
    int rows = static_cast<int>(p.dims[0]), cols = static_cast<int>(p.dims[1]);
    int chunk_rows = static_cast<int>(p.chunk[0]), chunk_cols = static_cast<int>(p.chunk[1]);
    {
        int start[2] = {0, 0}, count[2] = {2 * chunk_rows, cols};
        Bytes block = pattern(p, size_t(count[0]) * size_t(count[1]), 2);
        step(t, "slab write of whole chunk rows", [&] { return zelk_wr_ds_slice(&ds, start, count, block.data()); });
    }
    {
        int start[2] = {chunk_rows, 0}, count[2] = {rows - chunk_rows, cols};
        Bytes block = pattern(p, size_t(count[0]) * size_t(count[1]), 3);
        step(t, "slab write to the edge", [&] { return zelk_wr_ds_slice(&ds, start, count, block.data()); });
    }
    struct Box {
        const char *what;
        int start[2], count[2];
    };
    const Box boxes[] = {
        {"band", {0, 0}, {2 * chunk_rows, cols}},
        {"band to the edge", {chunk_rows, 0}, {rows - chunk_rows, cols}},
        {"row", {1, 0}, {1, cols}},
        {"tile", {chunk_rows, chunk_cols}, {chunk_rows, chunk_cols}},
        {"misaligned block", {1, 1}, {rows - 2, cols - 2}},
    };
    for (const Box &b : boxes) {
        int start[2] = {b.start[0], b.start[1]}, count[2] = {b.count[0], b.count[1]};
        Bytes slab(size_t(count[0]) * size_t(count[1]) * element, 0xa5);
        step(t, std::string("core slab read: ") + b.what,
             [&] { return zelk_rd_ds_slice(&ds, start, count, slab.data()); }, &slab);
        int64_t s64[2] = {start[0], start[1]}, c64[2] = {count[0], count[1]};
        slab.assign(slab.size(), 0xa5);
        step(t, std::string("companion slab read: ") + b.what,
             [&] { return zelkx_rd_slab(&ds, s64, c64, slab.data()); }, &slab);
    }

    // Another handle grows the extent: this handle's slab state keeps the
    // extent it was made for, so a band beyond it is refused, whatever its
    // size; a new handle sees the new extent and writes and reads it whole.
    // The first dimension grows where it may, else the second.
    int grows = p.unlimited & 1 ? 0 : p.unlimited & 2 ? 1 : -1;
    if (grows >= 0) {
        hid_t second = H5Fopen(path.c_str(), H5F_ACC_RDWR, H5P_DEFAULT);
        hid_t grown = H5Dopen2(second, "d", H5P_DEFAULT);
        hsize_t larger[2] = {p.dims[0], p.dims[1]};
        larger[grows] += p.chunk[size_t(grows)] * 2;
        EXPECT_GE(H5Dset_extent(grown, larger), 0) << p.name;
        H5Dclose(grown);
        H5Fclose(second);
        int start[2] = {grows == 0 ? rows : 0, grows == 1 ? cols : 0};
        int count[2] = {grows == 0 ? 2 * chunk_rows : rows, grows == 1 ? 2 * chunk_cols : cols};
        Bytes slab(size_t(count[0]) * size_t(count[1]) * element, 0xa5);
        step(t, "core slab read beyond the handle's extent",
             [&] { return zelk_rd_ds_slice(&ds, start, count, slab.data()); }, &slab);
        Bytes fresh = pattern(p, size_t(count[0]) * size_t(count[1]), 4);
        step(t, "core slab write beyond the handle's extent",
             [&] { return zelk_wr_ds_slice(&ds, start, count, fresh.data()); });
        zelk_id again;
        EXPECT_EQ(0, zelk_set_ds(&file, "d", &again));
        size_t grown_all = size_t(larger[0]) * size_t(larger[1]);
        Bytes grown_data(grown_all * element, 0xa5);
        step(t, "whole read after growing", [&] { return zelk_rd_ds(&again, grown_data.data()); }, &grown_data);
        Bytes second_pattern = pattern(p, grown_all, 6);
        step(t, "whole write after growing", [&] { return zelk_wr_ds(&again, second_pattern.data()); });
        EXPECT_EQ(0, zelk_close(&again));
    }
    t.add("dataset close", zelk_close(&ds), "");
    t.add("file close", zelk_close(&file), "");
    // The padding of the edge chunks shows once the extent grows again.
    if (grows >= 0) {
        hid_t handle = H5Fopen(path.c_str(), H5F_ACC_RDWR, H5P_DEFAULT);
        hid_t d = H5Dopen2(handle, "d", H5P_DEFAULT);
        hsize_t wider[2] = {p.dims[0], p.dims[1]};
        for (size_t dim = 0; dim < 2; ++dim)
            if (p.unlimited & (1u << dim)) wider[dim] += (dim == size_t(grows) ? p.chunk[dim] * 2 : 0) + 3;
        EXPECT_GE(H5Dset_extent(d, wider), 0);
        H5Dclose(d);
        H5Fclose(handle);
    }
    read_only_patterns(p, path, t);
    add_stored(p, path, t);
    write_buffer_patterns(p, path, t);
    return t;
}

std::vector<Properties> sweep_table() {
    const std::vector<std::pair<std::string, std::vector<FilterStep>>> pipelines = {
        {"none", {}},
        {"shuffle", {{H5Z_FILTER_SHUFFLE, {}}}},
        {"deflate", {{H5Z_FILTER_DEFLATE, {4}}}},
        {"shuffle+deflate+fletcher32", {{H5Z_FILTER_SHUFFLE, {}}, {H5Z_FILTER_DEFLATE, {6}}, {H5Z_FILTER_FLETCHER32, {}}}},
        {"fletcher32", {{H5Z_FILTER_FLETCHER32, {}}}},
        {"szip", {{H5Z_FILTER_SZIP, {H5_SZIP_NN_OPTION_MASK, 8}}}},
        {"lzf", {{32000, {}}}},
        {"zstd", {{32015, {3}}}},
        {"blosc", {{32001, {0, 0, 0, 0, 5, 1, 0}}}},
        {"bzip2", {{307, {9}}}},
        {"lz4", {{32004, {0}}}},
    };
    std::vector<Properties> table;
    for (const auto &[pipeline, steps] : pipelines) {
        for (unsigned flags : {unsigned(H5Z_FLAG_MANDATORY), unsigned(H5Z_FLAG_OPTIONAL)}) {
            if (steps.empty() && flags == H5Z_FLAG_OPTIONAL) continue;
            for (bool random : {false, true}) {
                // szip, lzf and blosc fail on a chunk that does not shrink: as
                // a mandatory filter HDF5 then loses the chunk (its close
                // reports it), and which chunks are lost depends on when
                // HDF5's cache is flushed, not on the engine.
                bool refuses_noise = pipeline == "szip" || pipeline == "lzf" || pipeline == "blosc";
                if (random && refuses_noise && flags == H5Z_FLAG_MANDATORY) continue;
                for (unsigned options : {0u, unsigned(H5D_CHUNK_DONT_FILTER_PARTIAL_CHUNKS)}) {
                    if (options && steps.empty()) continue;
                    Properties p;
                    p.filters = steps;
                    p.filter_flags = flags;
                    p.random = random;
                    p.chunk_options = options;
                    p.latest_format = options != 0;
                    p.name = pipeline + (flags == H5Z_FLAG_OPTIONAL ? " optional" : "") + (random ? " random" : "") +
                             (options ? " partial chunks unfiltered" : "");
                    table.push_back(p);
                }
            }
        }
    }
    // Fill values and times, allocation times, byte orders, edges, holes,
    // user block and chunk indexes, over deflate and no filter.
    for (bool deflate : {false, true}) {
        std::string base = deflate ? "deflate" : "none";
        auto add = [&](const std::string &what, auto change) {
            Properties p;
            if (deflate) p.filters = {{H5Z_FILTER_DEFLATE, {1}}};
            p.name = base + ", " + what;
            change(p);
            table.push_back(p);
        };
        for (H5D_fill_time_t time : {H5D_FILL_TIME_IFSET, H5D_FILL_TIME_ALLOC, H5D_FILL_TIME_NEVER})
            for (bool user : {false, true})
                for (H5D_alloc_time_t alloc : {H5D_ALLOC_TIME_DEFAULT, H5D_ALLOC_TIME_EARLY, H5D_ALLOC_TIME_LATE}) {
                    std::ostringstream what;
                    what << "fill time " << time << (user ? " fill 9" : "") << " alloc " << alloc;
                    add(what.str(), [&](Properties &p) {
                        p.fill_time = time;
                        p.user_fill = user;
                        p.alloc_time = alloc;
                        p.holes = true;
                    });
                }
        add("big-endian int32", [](Properties &p) { p.type = H5T_STD_I32BE; });
        add("big-endian float64", [](Properties &p) { p.type = H5T_IEEE_F64BE; });
        add("whole chunks only", [](Properties &p) { p.dims = {32, 48}; });
        add("chunks wider than the dataset", [](Properties &p) { p.chunk = {16, 64}; });
        add("holes", [](Properties &p) { p.holes = true; });
        add("user block", [](Properties &p) { p.user_block = true; });
        add("1.10 chunk indexes", [](Properties &p) { p.latest_format = true; });
        // An extensible array over the first dimension and over the second
        // (where HDF5's walk of the index gives offsets of its own, beyond
        // the extent), a fixed array.
        for (unsigned unlimited : {1u, 2u, 0u})
            add("1.10 chunk indexes, unlimited " + std::to_string(unlimited), [=](Properties &p) {
                p.latest_format = true;
                p.unlimited = unlimited;
            });
        add("v1 B-tree, second dimension unlimited", [](Properties &p) { p.unlimited = 2; });
        add("1.10 chunk indexes, holes, fill 9", [](Properties &p) {
            p.latest_format = true;
            p.holes = true;
            p.user_fill = true;
        });
    }
    return table;
}

class EngineAgreement : public ::testing::Test {
protected:
    void SetUp() override {
        // The library registers its plugin directory on its first open: the
        // test's own dataset creations need the plugins too.
        zelk_id probe;
        ASSERT_EQ(0, zelk_openw(dir.path("probe.h5").c_str(), 1, &probe));
        ASSERT_EQ(0, zelk_close(&probe));
    }
    void TearDown() override { zelkx_set_threads(0); }
    TempDir dir;
};

TEST_F(EngineAgreement, EveryScenarioGivesWhatHdf5sPathGives) {
    int scenarios = 0, engine_scenarios = 0, kept_scenarios = 0, held_scenarios = 0;
    for (const Properties &p : sweep_table()) {
        ASSERT_EQ(0, zelkx_set_threads(1));
        Transcript alone = run(p, dir.path("alone.h5"));
        ASSERT_EQ(0, alone.engine_transfers) << p.name;
        ASSERT_EQ(0, zelkx_set_threads(4));
        Transcript engine = run(p, dir.path("engine.h5"));
        ++scenarios;
        if (engine.engine_transfers > 0) ++engine_scenarios;
        // Rows, columns, tiles and elements of the read-only file from kept chunks.
        if (engine.reads_without_hdf5 > alone.reads_without_hdf5 + 40) ++kept_scenarios;
        // Rows held in the write buffer: writes that made no write call.
        if (engine.held_writes > 20) ++held_scenarios;
        if (alone.entries.size() != engine.entries.size()) {
            for (const std::string &e : alone.entries) printf("alone:  %.100s\n", e.c_str());
            for (const std::string &e : engine.entries) printf("engine: %.100s\n", e.c_str());
        }
        ASSERT_EQ(alone.entries.size(), engine.entries.size()) << p.name;
        for (size_t i = 0; i < alone.entries.size() && !HasFailure(); ++i)
            EXPECT_EQ(alone.entries[i], engine.entries[i]) << p.name << ", step " << i;
        if (HasFailure()) break;
    }
    // The sweep proves something only where the engine took transfers.
    EXPECT_GT(engine_scenarios * 2, scenarios);
    EXPECT_GT(kept_scenarios * 2, scenarios) << kept_scenarios << " of " << scenarios;
    EXPECT_GT(held_scenarios * 3, scenarios) << held_scenarios << " of " << scenarios;
}

// Files read by URL over the whole table: the engine fetching (whole
// transfers in windows of merged runs, kept chunks a chunk row at a time)
// against HDF5's path alone on the local file.  The file holds the first
// two chunk rows (written by HDF5's path) and, where the scenario has
// holes, chunks never written.
TEST_F(EngineAgreement, FilesReadByUrlGiveWhatHdf5sPathGives) {
    TestServer server(dir.dir());
    for (const char *name : {"http_proxy", "https_proxy", "all_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY"})
        unsetenv(name);
    const std::string path = dir.path("served.h5"), url = server.url("files/served.h5");
    int fetched_scenarios = 0, scenarios = 0;
    for (const Properties &p : sweep_table()) {
        ASSERT_EQ(0, zelkx_set_threads(1));
        make_file(p, path);
        {
            zelk_id file, ds;
            ASSERT_EQ(0, zelk_openr(path.c_str(), 1, &file));
            ASSERT_EQ(0, zelk_set_ds(&file, "d", &ds));
            int start[2] = {0, 0}, count[2] = {int(std::min<hsize_t>(2 * p.chunk[0], p.dims[0])), int(p.dims[1])};
            Bytes rows = pattern(p, size_t(count[0]) * size_t(count[1]), 8);
            EXPECT_EQ(0, zelk_wr_ds_slice(&ds, start, count, rows.data())) << p.name;
            EXPECT_EQ(0, zelk_close(&ds) | zelk_close(&file));
        }
        auto reads = [&](const std::string &where) {
            Transcript t;
            zelk_id file, ds;
            EXPECT_EQ(0, where.find("://") != std::string::npos ? zelkx_openr_url(where.c_str(), &file)
                                                                 : zelk_openr(where.c_str(), 0, &file));
            EXPECT_EQ(0, zelk_set_ds(&file, "d", &ds));
            Bytes whole(elements_of(p.dims) * H5Tget_size(p.type), 0xa5);
            step(t, "whole read", [&] { return zelk_rd_ds(&ds, whole.data()); }, &whole);
            t.add("closes", zelk_close(&ds) | zelk_close(&file), "");
            read_only_patterns(p, where, t);
            return t;
        };
        Transcript alone = reads(path);
        ASSERT_EQ(0, zelkx_set_threads(4));
        Transcript fetched = reads(url);
        ++scenarios;
        if (fetched.reads_without_hdf5 > alone.reads_without_hdf5 + 40) ++fetched_scenarios;
        ASSERT_EQ(alone.entries.size(), fetched.entries.size()) << p.name;
        for (size_t i = 0; i < alone.entries.size() && !HasFailure(); ++i)
            EXPECT_EQ(alone.entries[i], fetched.entries[i]) << p.name << ", step " << i;
        if (HasFailure()) break;
    }
    // The engine fetched for most scenarios, not only declined.
    EXPECT_GT(fetched_scenarios * 2, scenarios) << fetched_scenarios << " of " << scenarios;
}

// Files that once made the engine answer otherwise than HDF5: HDF5's answer
// with the engine on, and the engine declines them.
TEST_F(EngineAgreement, InputsThatMisledTheEngineGetHdf5sAnswer) {
    struct Input {
        const char *file, *dataset;
        bool opens;
    };
    const Input inputs[] = {
        {"partial-chunks-unfiltered.h5", "shuf", true},   {"partial-chunks-unfiltered.h5", "gzip", true},
        {"partial-chunks-unfiltered.h5", "shufgzip", true}, {"partial-chunks-unfiltered.h5", "fl32", true},
        {"btree-keys-swapped.h5", "d", true},             {"btree-key-repeated.h5", "d", true},
        {"btree-key-off-the-chunk-grid.h5", "d", true},   {"btree-key-outside-the-extent.h5", "d", true},             {"fill-value-shorter-than-type.h5", "e", true},
        {"fill-time-invalid-1.h5", "d", true},
        {"fill-time-invalid-2.h5", "d", true},            {"fill-time-invalid-3.h5", "d", true},
        {"fill-time-invalid-4.h5", "d", true},            {"chunk-rank-differs.h5", "d", false},
    };
    for (const Input &input : inputs) {
        std::string path = std::string(ZELK_TEST_DATA) + "/" + input.file, what = std::string(input.file) + ":" + input.dataset;
        Transcript seen[2];
        for (int threads : {1, 4}) {
            ASSERT_EQ(0, zelkx_set_threads(threads));
            Transcript &t = seen[threads == 1 ? 0 : 1];
            zelk_id file, ds;
            ASSERT_EQ(0, zelk_openr(path.c_str(), 0, &file)) << what;
            int opened = -1;
            capture_stderr([&] { opened = zelk_set_ds(&file, input.dataset, &ds); });
            EXPECT_EQ(input.opens ? 0 : 1, opened) << what;
            if (opened == 0) {
                int type_class = -1, rank = 0, dims[ZELK_MAX_RANK] = {0}, size = 0;
                hid_t native = H5I_INVALID_HID;
                ASSERT_EQ(0, zelk_info(&ds, nullptr, &type_class, &native, &rank, dims, &size)) << what;
                H5Tclose(native);
                size_t n = size_t(size);
                for (int d = 0; d < rank; ++d) n *= size_t(dims[d]);
                Bytes data(n, 0xa5);
                step(t, "whole read", [&] { return zelk_rd_ds(&ds, data.data()); }, &data);
                int start[ZELK_MAX_RANK] = {0}, count[ZELK_MAX_RANK];
                for (int d = 0; d < rank; ++d) count[d] = dims[d];
                data.assign(n, 0xa5);
                step(t, "slab read", [&] { return zelk_rd_ds_slice(&ds, start, count, data.data()); }, &data);
                EXPECT_EQ(0, zelk_close(&ds));
            }
            EXPECT_EQ(0, zelk_close(&file));
        }
        EXPECT_EQ(seen[0].entries, seen[1].entries) << what;
        EXPECT_EQ(0, seen[1].engine_transfers) << what << ": the engine took a transfer";
    }
}

// A v1 B-tree chunk index whose records were corrupted in each way the
// engine's walk of the index checks: HDF5's lookup (H5Dread) and the walk
// (H5Dchunk_iter) then disagree on which chunk lies where, and the engine
// must decline, so that both paths give HDF5's answer.
struct IndexMutation {
    const char *what;
    // Changes the offsets of the keys (one per chunk, in order) in place.
    void (*mutate)(std::vector<uint64_t *> &offsets, uint64_t chunk, uint64_t extent);
};

void write_le64(unsigned char *at, uint64_t v) {
    for (int i = 0; i < 8; ++i) at[i] = static_cast<unsigned char>(v >> (8 * i));
}
uint64_t read_le64(const unsigned char *at) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = v << 8 | at[i];
    return v;
}

// The file of 1000 int64 in chunks of 96 (one leaf of 11 records), with
// the first dimension's offset of each key mutated.
Bytes mutated_index_file(const std::string &path, const IndexMutation &mutation) {
    {
        hid_t file = h5_create(path);
        hsize_t dims[1] = {1000}, chunk[1] = {96};
        hid_t space = H5Screate_simple(1, dims, nullptr), dcpl = H5Pcreate(H5P_DATASET_CREATE);
        H5Pset_chunk(dcpl, 1, chunk);
        std::vector<int64_t> values(1000);
        for (int i = 0; i < 1000; ++i) values[size_t(i)] = i * 7 + 1;
        hid_t ds = H5Dcreate2(file, "d", H5T_STD_I64LE, space, H5P_DEFAULT, dcpl, H5P_DEFAULT);
        EXPECT_GE(H5Dwrite(ds, H5T_NATIVE_INT64, H5S_ALL, H5S_ALL, H5P_DEFAULT, values.data()), 0);
        H5Dclose(ds);
        H5Pclose(dcpl);
        H5Sclose(space);
        h5_close_file(file);
    }
    FILE *f = fopen(path.c_str(), "rb");
    Bytes bytes;
    for (int c; (c = fgetc(f)) != EOF;) bytes.push_back(static_cast<unsigned char>(c));
    fclose(f);
    // "TREE", node type 1 (raw data chunks), level 0, entries, two sibling
    // addresses; then key, child, key, ... with a key of the chunk's size
    // (4 bytes), filter mask (4) and offsets (8 each, rank + 1 of them).
    size_t node = 0;
    for (size_t i = 0; i + 8 < bytes.size() && !node; ++i)
        if (memcmp(&bytes[i], "TREE", 4) == 0 && bytes[i + 4] == 1 && bytes[i + 5] == 0) node = i;
    EXPECT_NE(0u, node);
    unsigned entries = bytes[node + 6] | bytes[node + 7] << 8;
    EXPECT_EQ(11u, entries);
    const size_t key_bytes = 8 + 8 * 2, record = key_bytes + 8, first_key = node + 8 + 16;
    std::vector<uint64_t> offsets(entries);
    std::vector<uint64_t *> pointers;
    for (unsigned i = 0; i < entries; ++i) offsets[i] = read_le64(&bytes[first_key + i * record + 8]);
    for (uint64_t &o : offsets) pointers.push_back(&o);
    mutation.mutate(pointers, 96, 1000);
    for (unsigned i = 0; i < entries; ++i) write_le64(&bytes[first_key + i * record + 8], offsets[i]);
    f = fopen(path.c_str(), "wb");
    fwrite(bytes.data(), 1, bytes.size(), f);
    fclose(f);
    return bytes;
}

TEST_F(EngineAgreement, CorruptedChunkIndexesGetHdf5sAnswer) {
    const IndexMutation mutations[] = {
        {"two keys swapped", [](std::vector<uint64_t *> &o, uint64_t, uint64_t) { std::swap(*o[3], *o[4]); }},
        {"a key repeated", [](std::vector<uint64_t *> &o, uint64_t, uint64_t) { *o[4] = *o[3]; }},
        {"a key off the chunk grid", [](std::vector<uint64_t *> &o, uint64_t, uint64_t) { *o[4] += 1; }},
        {"a key outside the extent",
         [](std::vector<uint64_t *> &o, uint64_t chunk, uint64_t extent) { *o[o.size() - 1] = extent + 4 * chunk; }},
    };
    for (const IndexMutation &m : mutations) {
        std::string path = dir.path(std::string(m.what) + ".h5");
        mutated_index_file(path, m);
        Transcript seen[2];
        for (int threads : {1, 4}) {
            ASSERT_EQ(0, zelkx_set_threads(threads));
            Transcript &t = seen[threads == 1 ? 0 : 1];
            zelk_id file, ds;
            ASSERT_EQ(0, zelk_openr(path.c_str(), 0, &file)) << m.what;
            ASSERT_EQ(0, zelk_set_ds(&file, "d", &ds)) << m.what;
            Bytes data(8000, 0xa5);
            step(t, "whole read", [&] { return zelk_rd_ds(&ds, data.data()); }, &data);
            int start[1] = {96}, count[1] = {800};
            data.assign(6400, 0xa5);
            step(t, "slab read", [&] { return zelk_rd_ds_slice(&ds, start, count, data.data()); }, &data);
            int64_t s64[1] = {0}, c64[1] = {1000};
            data.assign(8000, 0xa5);
            step(t, "companion read", [&] { return zelkx_rd_slab(&ds, s64, c64, data.data()); }, &data);
            EXPECT_EQ(0, zelk_close(&ds));
            EXPECT_EQ(0, zelk_close(&file));
        }
        EXPECT_EQ(seen[0].entries, seen[1].entries) << m.what;
        EXPECT_EQ(0, seen[1].engine_transfers) << m.what << ": the engine took a transfer";
    }
    // The uncorrupted file goes through the engine.
    zelkx_set_threads(4);
    std::string path = dir.path("intact.h5");
    mutated_index_file(path, {"intact", [](std::vector<uint64_t *> &, uint64_t, uint64_t) {}});
    Transcript t;
    zelk_id file, ds;
    ASSERT_EQ(0, zelk_openr(path.c_str(), 0, &file));
    ASSERT_EQ(0, zelk_set_ds(&file, "d", &ds));
    Bytes data(8000);
    step(t, "whole read", [&] { return zelk_rd_ds(&ds, data.data()); });
    EXPECT_EQ(1, t.engine_transfers);
    EXPECT_EQ(0, zelk_close(&ds));
    EXPECT_EQ(0, zelk_close(&file));
}

// An extensible array over the second dimension (1.10 format, only that
// dimension unlimited): HDF5 1.14.6 walks it and looks its chunks up at
// offsets of its own, so the engine, which locates chunks by both, read other
// chunks or fill values, silently.  It declines such datasets: small boxes
// (chunks looked up one by one), bands and whole reads give HDF5's values.
TEST_F(EngineAgreement, ExtensibleArraysOverALaterDimensionGetHdf5sAnswer) {
    std::string path = dir.path("later.h5");
    {
        hid_t fapl = H5Pcreate(H5P_FILE_ACCESS);
        H5Pset_libver_bounds(fapl, H5F_LIBVER_V110, H5F_LIBVER_LATEST);
        hid_t file = H5Fcreate(path.c_str(), H5F_ACC_TRUNC, H5P_DEFAULT, fapl);
        hsize_t dims[3] = {16, 64, 24}, maximum[3] = {16, H5S_UNLIMITED, 24}, chunk[3] = {8, 8, 8};
        hid_t space = H5Screate_simple(3, dims, maximum), dcpl = H5Pcreate(H5P_DATASET_CREATE);
        H5Pset_chunk(dcpl, 3, chunk);
        H5Pset_deflate(dcpl, 1);
        std::vector<int32_t> values(16 * 64 * 24);
        for (size_t i = 0; i < values.size(); ++i) values[i] = int32_t(i);
        hid_t ds = H5Dcreate2(file, "d", H5T_STD_I32LE, space, H5P_DEFAULT, dcpl, H5P_DEFAULT);
        ASSERT_GE(H5Dwrite(ds, H5T_NATIVE_INT32, H5S_ALL, H5S_ALL, H5P_DEFAULT, values.data()), 0);
        H5D_chunk_index_t index;
        ASSERT_GE(H5Dget_chunk_index_type(ds, &index), 0);
        ASSERT_EQ(H5D_CHUNK_IDX_EARRAY, index);
        H5Dclose(ds);
        H5Pclose(dcpl);
        H5Sclose(space);
        H5Fclose(file);
        H5Pclose(fapl);
    }
    struct Box {
        const char *what;
        int start[3], count[3];
    } boxes[] = {
        {"two chunks of 48", {0, 8, 0}, {8, 16, 8}},
        {"a band", {0, 16, 0}, {16, 16, 24}},
        {"everything", {0, 0, 0}, {16, 64, 24}},
    };
    Transcript seen[2];
    for (int threads : {1, 4}) {
        ASSERT_EQ(0, zelkx_set_threads(threads));
        Transcript &t = seen[threads == 1 ? 0 : 1];
        zelk_id file, ds;
        ASSERT_EQ(0, zelk_openr(path.c_str(), 0, &file));
        ASSERT_EQ(0, zelk_set_ds(&file, "d", &ds));
        for (const Box &b : boxes) {
            int start[3] = {b.start[0], b.start[1], b.start[2]}, count[3] = {b.count[0], b.count[1], b.count[2]};
            int64_t s64[3] = {start[0], start[1], start[2]}, c64[3] = {count[0], count[1], count[2]};
            Bytes data(size_t(count[0]) * size_t(count[1]) * size_t(count[2]) * 4, 0xa5);
            step(t, std::string("companion: ") + b.what, [&] { return zelkx_rd_slab(&ds, s64, c64, data.data()); }, &data);
        }
        Bytes whole(16 * 64 * 24 * 4, 0xa5);
        step(t, "whole", [&] { return zelk_rd_ds(&ds, whole.data()); }, &whole);
        EXPECT_EQ(0, zelk_close(&ds));
        EXPECT_EQ(0, zelk_close(&file));
    }
    EXPECT_EQ(seen[0].entries, seen[1].entries);
    EXPECT_EQ(0, seen[1].engine_transfers);
}

}  // namespace
