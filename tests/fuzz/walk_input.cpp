// The fuzz target: a byte buffer written to a file of its own, opened with
// zelk_openr and walked through both libraries as a careful caller would
// (listings, groups, datasets, attributes, whole and slab reads, strings,
// path queries), every handle closed again.  Built for libFuzzer in the fuzz
// tree and, with replay_main.cpp, for replaying saved inputs in every tree.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "zelk.h"
#include "zelkx.h"

namespace {

// Budgets that keep one input cheap whatever the file claims.
constexpr int max_depth = 4;
constexpr int max_members = 64;
constexpr size_t max_read_bytes = size_t{1} << 20;

std::string &input_file() {
    static std::string path;
    return path;
}

void remove_input_file() { unlink(input_file().c_str()); }

const char *input_path() {
    static const char *path = [] {
        const char *dir = getenv("TMPDIR");
        std::string name = std::string(dir && *dir ? dir : "/tmp") + "/zelk-fuzz-XXXXXX";
        std::vector<char> buffer(name.begin(), name.end());
        buffer.push_back('\0');
        int fd = mkstemp(buffer.data());
        if (fd < 0) abort();
        close(fd);
        // The library's one-line diagnostics and HDF5's error stacks would
        // drown the fuzzer's own output.
        if (!freopen("/dev/null", "w", stdout)) abort();
        H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr);
        // The name's string exists before the exit hook is registered, so
        // that it is destroyed after the hook has removed the file.
        std::string &kept = input_file();
        kept = buffer.data();
        atexit(remove_input_file);
        return kept.c_str();
    }();
    return path;
}

bool write_input(const char *path, const uint8_t *data, size_t size) {
    int fd = open(path, O_WRONLY | O_TRUNC);
    if (fd < 0) return false;
    size_t done = 0;
    while (done < size) {
        ssize_t n = write(fd, data + done, size - done);
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    close(fd);
    return done == size;
}

// Bytes of `rank` extents of `element` bytes each, or 0 beyond the budget.
size_t budgeted_bytes(int rank, const int64_t *dims, size_t element) {
    size_t n = element;
    for (int i = 0; i < rank; ++i) {
        if (dims[i] < 0 || (dims[i] > 0 && n > max_read_bytes / static_cast<size_t>(dims[i]))) return 0;
        n *= static_cast<size_t>(dims[i]);
    }
    return n <= max_read_bytes ? n : 0;
}

bool readable_class(int type_class) { return type_class == H5T_INTEGER || type_class == H5T_FLOAT || type_class == H5T_STRING; }

void read_attributes(zelk_id *object) {
    int n = 0;
    char **names = nullptr;
    if (zelkx_attr_names(object, &n, &names) != 0) return;
    for (int i = 0; i < n && i < max_members; ++i) {
        zelk_attr_exist(object, names[i]);
        int type_class = -1, rank = 0, size = 0, dims[ZELK_MAX_RANK] = {0};
        hid_t native = H5I_INVALID_HID;
        if (zelk_info(object, names[i], &type_class, &native, &rank, dims, &size) == 0 && readable_class(type_class)) {
            int64_t wide[ZELK_MAX_RANK];
            for (int d = 0; d < rank; ++d) wide[d] = dims[d];
            bool variable = type_class == H5T_STRING && H5Tis_variable_str(native) > 0;
            size_t element = variable ? sizeof(char *) : static_cast<size_t>(size);
            size_t bytes = budgeted_bytes(rank, wide, element);
            if (bytes > 0) {
                std::vector<char> buffer(bytes + 1, 0);  // fixed strings get a zero byte after them
                if (zelk_rd_attr(object, names[i], buffer.data()) == 0 && variable) {
                    char **strings = reinterpret_cast<char **>(buffer.data());
                    for (size_t k = 0; k < bytes / sizeof(char *); ++k) H5free_memory(strings[k]);
                }
            }
        }
        if (native >= 0) H5Tclose(native);
    }
    zelkx_free_strings(n, names, 1);
}

void read_dataset(zelk_id *ds) {
    int type_class = -1, rank = 0, size = 0, small_dims[ZELK_MAX_RANK] = {0};
    hid_t native = H5I_INVALID_HID;
    zelk_info(ds, nullptr, &type_class, &native, &rank, small_dims, &size);
    if (native >= 0) H5Tclose(native);
    int64_t dims[ZELK_MAX_RANK] = {0}, maxdims[ZELK_MAX_RANK] = {0};
    native = H5I_INVALID_HID;
    if (zelkx_info(ds, nullptr, &type_class, &native, &rank, dims, maxdims) != 0) {
        if (native >= 0) H5Tclose(native);
        return;
    }
    size_t element = native >= 0 ? H5Tget_size(native) : 0;
    if (native >= 0) H5Tclose(native);
    if (type_class == H5T_STRING) {
        size_t elements = budgeted_bytes(rank, dims, 1);
        if (elements > 0 && elements <= 4096) {
            std::vector<char *> strings(elements, nullptr);
            if (zelkx_rd_str(ds, nullptr, nullptr, strings.data()) == 0)
                zelkx_free_strings(static_cast<int>(elements), strings.data(), 0);
        }
    }
    if (type_class != H5T_INTEGER && type_class != H5T_FLOAT) return;
    size_t bytes = element ? budgeted_bytes(rank, dims, element) : 0;
    if (bytes > 0) {
        std::vector<char> whole(bytes);
        zelk_rd_ds(ds, whole.data());
    }
    // One element at each corner of the first two dimensions, by both slab calls.
    if (rank < 1 || element == 0) return;
    std::vector<char> one(element);
    int start[ZELK_MAX_RANK] = {0}, count[ZELK_MAX_RANK];
    int64_t start64[ZELK_MAX_RANK] = {0}, count64[ZELK_MAX_RANK];
    for (int i = 0; i < rank; ++i) count[i] = 1, count64[i] = 1;
    for (int corner = 0; corner < 2; ++corner) {
        if (corner == 1)
            for (int i = 0; i < rank && i < 2; ++i) {
                start64[i] = dims[i] > 0 ? dims[i] - 1 : 0;
                start[i] = static_cast<int>(start64[i] > INT32_MAX ? INT32_MAX : start64[i]);
            }
        zelk_rd_ds_slice(ds, start, count, one.data());
        zelkx_rd_slab(ds, start64, count64, one.data());
    }
}

void walk_group(zelk_id *group, int depth) {
    read_attributes(group);
    int n = 0;
    char **listed = nullptr;
    int *listed_types = nullptr;
    if (zelk_grp_contents(group, &n, &listed, &listed_types) != 0) return;
    // The listing is replaced by the next one: copies for the walk below.
    std::vector<std::string> names;
    std::vector<int> types;
    for (int i = 0; i < n && i < max_members; ++i) {
        names.emplace_back(listed[i]);
        types.push_back(listed_types[i]);
    }
    for (size_t i = 0; i < names.size(); ++i) {
        const char *name = names[i].c_str();
        int exists = 0;
        zelk_inq_path(group, name, &exists);
        zelk_id child;
        if (types[i] == H5G_GROUP && depth < max_depth && zelk_set_grp(group, name, &child) == 0) {
            walk_group(&child, depth + 1);
            zelk_close(&child);
        } else if (types[i] == H5G_DATASET && zelk_set_ds(group, name, &child) == 0) {
            read_attributes(&child);
            read_dataset(&child);
            zelk_close(&child);
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const char *path = input_path();
    if (!write_input(path, data, size)) return 0;
    zelk_id file;
    if (zelk_openr(path, 0, &file) != 0) return 0;
    walk_group(&file, 0);
    zelk_close(&file);
    // Whatever failed on the way, every identifier is released again.
    if (H5Fget_obj_count(H5F_OBJ_ALL, H5F_OBJ_ALL) != 0) {
        fprintf(stderr, "walk_input: identifiers left open after the walk\n");
        abort();
    }
    return 0;
}
