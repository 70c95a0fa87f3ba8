// C++ interface to libzelk, header-only over the C functions of zelk.h.
//
// Handles are move-only owners that release their HDF5 objects once, when
// they are destroyed or closed.  Every operation is one or a few of the C
// calls and adds no behaviour of its own; a failure comes back as a Status
// (or a Result holding no value) that names the call that failed.  The
// diagnostics of the C library still go to standard output.
#pragma once

#include <cstring>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "zelk.h"

namespace zelk {

// Success, or the name of the library call that reported failure.
class Status {
public:
    Status() = default;
    static Status failed(std::string call) { return Status(std::move(call)); }
    static Status check(int result, const char *call) { return result == 0 ? Status() : failed(call); }
    bool ok() const { return failure_.empty(); }
    explicit operator bool() const { return ok(); }
    const std::string &failure() const { return failure_; }

private:
    explicit Status(std::string call) : failure_(std::move(call)) {}
    std::string failure_;
};

// A value, or the failure that kept it from being made.
template <typename T>
class Result {
public:
    Result(T value) : value_(std::move(value)) {}
    Result(Status status) : status_(std::move(status)) {}
    bool ok() const { return value_.has_value(); }
    explicit operator bool() const { return ok(); }
    T &operator*() { return *value_; }
    const T &operator*() const { return *value_; }
    T *operator->() { return &*value_; }
    const T *operator->() const { return &*value_; }
    const Status &status() const { return status_; }

private:
    std::optional<T> value_;
    Status status_;
};

// The native datatype zelk_info hands out, released once.
class NativeType {
public:
    explicit NativeType(hid_t id = H5I_INVALID_HID) : id_(id) {}
    NativeType(NativeType &&other) noexcept : id_(std::exchange(other.id_, H5I_INVALID_HID)) {}
    NativeType &operator=(NativeType &&other) noexcept {
        if (this != &other) {
            reset();
            id_ = std::exchange(other.id_, H5I_INVALID_HID);
        }
        return *this;
    }
    NativeType(const NativeType &) = delete;
    NativeType &operator=(const NativeType &) = delete;
    ~NativeType() { reset(); }
    hid_t id() const { return id_; }

private:
    void reset() {
        if (id_ >= 0) H5Tclose(id_);
        id_ = H5I_INVALID_HID;
    }
    hid_t id_;
};

// What zelk_info reports about a dataset or an attribute.
struct Info {
    int type_class = H5T_NO_CLASS;  // of the stored datatype
    NativeType native;              // the memory datatype of reads
    std::vector<int> dims;          // one extent per dimension; empty for a scalar
    int size = 0;                   // bytes of one stored element
    size_t elements() const {
        size_t n = 1;
        for (int d : dims) n *= static_cast<size_t>(d);
        return n;
    }
};

struct Member {
    std::string name;
    int type;  // H5G_GROUP, H5G_DATASET, H5G_TYPE, H5G_LINK or H5G_UDLINK
};

namespace detail {

// The class a C++ element type must have in the native form.
template <typename T>
constexpr int class_of() {
    return std::is_floating_point<T>::value ? H5T_FLOAT : H5T_INTEGER;
}

template <typename T>
Status matches(const Info &info) {
    static_assert(std::is_arithmetic<T>::value, "elements are integers or floating-point numbers");
    if (info.type_class != class_of<T>() || H5Tget_size(info.native.id()) != sizeof(T))
        return Status::failed("element type does not match the native datatype");
    return Status();
}

}  // namespace detail

// Common to all handles: the record, its release and the attributes.
class Object {
public:
    Object(Object &&other) noexcept : id_(other.id_), owned_(std::exchange(other.owned_, false)) {}
    Object &operator=(Object &&other) noexcept {
        if (this != &other) {
            close();
            id_ = other.id_;
            owned_ = std::exchange(other.owned_, false);
        }
        return *this;
    }
    Object(const Object &) = delete;
    Object &operator=(const Object &) = delete;
    ~Object() { close(); }

    // Releases the handle now; later calls and the destructor do nothing.
    Status close() {
        if (!owned_) return Status();
        owned_ = false;
        return Status::check(zelk_close(&id_), "zelk_close");
    }
    bool is_open() const { return owned_; }
    zelk_id *raw() { return &id_; }

    bool has_attribute(const std::string &name) { return zelk_attr_exist(&id_, name.c_str()) == 0; }

    Result<Info> attribute_info(const std::string &name) { return describe(name.c_str()); }

    // Numeric attribute: `values` in the native form of `stored`; dims empty for a scalar.
    template <typename T>
    Status write_attribute(const std::string &name, hid_t stored, const std::vector<T> &values,
                           std::vector<int> dims = {}) {
        if (dims.empty() && values.size() != 1) dims = {static_cast<int>(values.size())};
        return Status::check(zelk_wr_attr(&id_, name.c_str(), stored, static_cast<int>(dims.size()),
                                          dims.empty() ? nullptr : dims.data(), values.data()),
                             "zelk_wr_attr");
    }

    // A fixed-length string attribute holding `text` (without a closing zero).
    Status write_attribute(const std::string &name, const std::string &text) {
        return Status::check(zelk_wr_attr_str(&id_, name.c_str(), 0, nullptr, static_cast<int>(text.size()), text.c_str()),
                             "zelk_wr_attr_str");
    }

    // Fixed-length strings of `length` bytes each.
    Status write_attribute(const std::string &name, const std::vector<std::string> &texts, int length) {
        std::string bytes;
        for (const std::string &t : texts) bytes += t.substr(0, static_cast<size_t>(length)) + std::string(static_cast<size_t>(length) - std::min(t.size(), static_cast<size_t>(length)), '\0');
        int dims[1] = {static_cast<int>(texts.size())};
        return Status::check(zelk_wr_attr_str(&id_, name.c_str(), 1, dims, length, bytes.data()), "zelk_wr_attr_str");
    }

    template <typename T>
    Result<std::vector<T>> read_attribute(const std::string &name) {
        Result<Info> info = describe(name.c_str());
        if (!info) return info.status();
        if (Status s = detail::matches<T>(*info); !s) return s;
        std::vector<T> values(info->elements());
        if (zelk_rd_attr(&id_, name.c_str(), values.data()) != 0) return Status::failed("zelk_rd_attr");
        return values;
    }

    // A string attribute, fixed- or variable-length: one string per element.
    Result<std::vector<std::string>> read_strings(const std::string &name) {
        Result<Info> info = describe(name.c_str());
        if (!info) return info.status();
        if (info->type_class != H5T_STRING) return Status::failed("not a string attribute");
        size_t n = info->elements(), size = static_cast<size_t>(info->size);
        std::vector<std::string> texts;
        if (H5Tis_variable_str(info->native.id()) > 0) {
            std::vector<char *> pointers(n, nullptr);
            int result = zelk_rd_attr(&id_, name.c_str(), pointers.data());
            for (char *p : pointers) {
                if (result == 0) texts.emplace_back(p ? p : "");
                if (p) H5free_memory(p);
            }
            if (result != 0) return Status::failed("zelk_rd_attr");
            return texts;
        }
        std::vector<char> bytes(n * size + 1);
        if (zelk_rd_attr(&id_, name.c_str(), bytes.data()) != 0) return Status::failed("zelk_rd_attr");
        for (size_t i = 0; i < n; ++i) texts.emplace_back(&bytes[i * size], strnlen(&bytes[i * size], size));
        return texts;
    }

protected:
    Object() = default;
    explicit Object(const zelk_id &id) : id_(id), owned_(true) {}

    Result<Info> describe(const char *attribute) {
        Info info;
        int rank = 0, dims[ZELK_MAX_RANK] = {0};
        hid_t native = H5I_INVALID_HID;
        int result = zelk_info(&id_, attribute, &info.type_class, &native, &rank, dims, &info.size);
        if (native >= 0) info.native = NativeType(native);  // ours whatever the result
        if (result != 0) return Status::failed("zelk_info");
        info.dims.assign(dims, dims + rank);
        return info;
    }

    zelk_id id_{};
    bool owned_ = false;
};

class Dataset : public Object {
public:
    Result<Info> info() { return describe(nullptr); }

    // The whole dataset, sized from its extents.
    template <typename T>
    Result<std::vector<T>> read() {
        Result<Info> described = info();
        if (!described) return described.status();
        if (Status s = detail::matches<T>(*described); !s) return s;
        std::vector<T> values(described->elements());
        if (zelk_rd_ds(&id_, values.data()) != 0) return Status::failed("zelk_rd_ds");
        return values;
    }

    template <typename T>
    Status write(const std::vector<T> &values) {
        return Status::check(zelk_wr_ds(&id_, const_cast<T *>(values.data())), "zelk_wr_ds");
    }

    // One slab: `start` and `count` hold one element per dimension; the
    // handle keeps its slab state between calls.
    template <typename T>
    Status read_slab(std::vector<int> start, std::vector<int> count, std::vector<T> &values) {
        size_t n = 1;
        for (int c : count) n *= static_cast<size_t>(c);
        values.resize(n);
        return Status::check(zelk_rd_ds_slice(&id_, start.data(), count.data(), values.data()), "zelk_rd_ds_slice");
    }

    template <typename T>
    Status write_slab(std::vector<int> start, std::vector<int> count, const std::vector<T> &values) {
        return Status::check(zelk_wr_ds_slice(&id_, start.data(), count.data(), const_cast<T *>(values.data())),
                             "zelk_wr_ds_slice");
    }

private:
    friend class Group;
    explicit Dataset(const zelk_id &id) : Object(id) {}
};

class Group : public Object {
public:
    Result<Group> open_group(const std::string &name) {
        zelk_id out;
        if (zelk_set_grp(&id_, name.c_str(), &out) != 0) return Status::failed("zelk_set_grp");
        return Group(out);
    }
    Result<Group> create_group(const std::string &name) {
        zelk_id out;
        if (zelk_mk_grp(&id_, name.c_str(), &out) != 0) return Status::failed("zelk_mk_grp");
        return Group(out);
    }
    Result<Dataset> open_dataset(const std::string &name) {
        zelk_id out;
        if (zelk_set_ds(&id_, name.c_str(), &out) != 0) return Status::failed("zelk_set_ds");
        return Dataset(out);
    }
    // A fixed-size dataset stored as `stored` (the caller's datatype).
    Result<Dataset> create_dataset(const std::string &name, hid_t stored, std::vector<int> dims) {
        zelk_id out;
        out.kind = -1;
        int result = zelk_mk_ds(&id_, name.c_str(), stored, static_cast<int>(dims.size()), dims.data(), &out);
        if (result != 0) {
            if (out.kind == ZELK_KIND_DS) zelk_close(&out);  // made, but its last release failed
            return Status::failed("zelk_mk_ds");
        }
        return Dataset(out);
    }

    // The members in increasing byte order of name, copied out of the library's listing.
    Result<std::vector<Member>> members() {
        int n = 0, *types = nullptr;
        char **names = nullptr;
        if (zelk_grp_contents(&id_, &n, &names, &types) != 0) return Status::failed("zelk_grp_contents");
        std::vector<Member> listed;
        for (int i = 0; i < n; ++i) listed.push_back({names[i], types[i]});
        return listed;
    }

    // Whether every slash-separated element of `path` exists (each but the last a group).
    Result<bool> exists(const std::string &path) {
        int found = 0;
        if (zelk_inq_path(&id_, path.c_str(), &found) != 0) return Status::failed("zelk_inq_path");
        return found == 1;
    }

    template <typename T>
    Result<std::vector<T>> grab(const std::string &name) {
        Result<Dataset> ds = open_dataset(name);
        if (!ds) return ds.status();
        return ds->read<T>();
    }

protected:
    Group() = default;
    explicit Group(const zelk_id &id) : Object(id) {}
};

class File : public Group {
public:
    static Result<File> open(const std::string &path, bool writable = false) {
        zelk_id out;
        if (zelk_openr(path.c_str(), writable ? 1 : 0, &out) != 0) return Status::failed("zelk_openr");
        return File(out);
    }
    // A new file; `replace` truncates an existing one instead of failing.
    static Result<File> create(const std::string &path, bool replace = false) {
        zelk_id out;
        if (zelk_openw(path.c_str(), replace ? 1 : 0, &out) != 0) return Status::failed("zelk_openw");
        return File(out);
    }

private:
    explicit File(const zelk_id &id) : Group(id) {}
};

}  // namespace zelk
