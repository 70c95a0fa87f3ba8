// C++17 interface to libzelk, header-only over the C functions of zelk.h.
//
// Handles are move-only owners that release their HDF5 objects once, when
// they are destroyed or closed.  Every operation is one or a few of the C
// calls plus, where the twenty functions cannot answer, HDF5 queries (element
// sign, attribute names).  Typed reads and writes check the element type
// (class, size and sign) against the object's native datatype and the
// vector's length against the extents or the slab's count before any byte
// moves.  A failure comes back as a Status (or a Result holding no value)
// that names the call, the object and what did not fit, with the C
// library's message lines and HDF5's own reason: neither the C library nor
// HDF5 prints anything for it (print_hdf5_errors(true) lets HDF5 print).
// The header needs the companion library (zelkx.h, -lzelkx).
#pragma once

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "zelk.h"
#include "zelkx.h"

namespace zelk {

namespace detail {

// For the length of one operation (nested ones count as the outermost), on
// this thread: HDF5 prints no error stack (zelk::print_hdf5_errors(true)
// lets it) and the C libraries' message lines are kept, so that a failure
// carries both in its Status and nothing reaches standard output.
class Quiet {
public:
    Quiet() {
        (void)zelkx_quiet_begin();
        ++depth();
    }
    ~Quiet() {
        --depth();
        (void)zelkx_quiet_end();
    }
    Quiet(const Quiet &) = delete;
    Quiet &operator=(const Quiet &) = delete;

    // What was kept since the operation began (taken: a later failure
    // of the same operation does not repeat it): the C libraries' lines,
    // then HDF5's innermost error in parentheses.
    static std::string reason() {
        std::string text;
        if (depth() == 0) return text;  // not this interface's to take
        char buffer[2048];
        if (zelkx_messages(buffer, sizeof buffer) > 0) text = buffer;
        if (zelkx_error_text(buffer, sizeof buffer) > 0) text += (text.empty() ? "(HDF5: " : " (HDF5: ") + std::string(buffer) + ")";
        return text;
    }

private:
    static int &depth() {
        static thread_local int operations = 0;
        return operations;
    }
};

}  // namespace detail

// HDF5's error stack, printed as the program set HDF5's error printing,
// also for the failures of this interface, which it reports itself: off by
// default, for every thread.
inline void print_hdf5_errors(bool on) { zelkx_print_errors(on ? 1 : 0); }

// Success, or what failed: the call, the object and the reason, with
// HDF5's own reason when an HDF5 call failed under it.
class [[nodiscard]] Status {
public:
    Status() = default;
    static Status failed(std::string what) {
        std::string reason = detail::Quiet::reason();
        if (reason.empty()) return Status(std::move(what));
        return Status(what + (reason[0] == '(' ? " " : ": ") + reason);
    }
    static Status check(int result, const char *call, const std::string &object) {
        return result == 0 ? Status() : failed(std::string(call) + " failed on " + object);
    }
    bool ok() const { return failure_.empty(); }
    explicit operator bool() const { return ok(); }
    const std::string &failure() const { return failure_; }

private:
    explicit Status(std::string what) : failure_(std::move(what)) {}
    std::string failure_;
};

// Thrown by Result::value() when there is no value (aborts instead in code
// built without exceptions).
class Error : public std::runtime_error {
public:
    explicit Error(const std::string &what) : std::runtime_error(what) {}
};

// A value, or the failure that kept it from being made.  value() is the
// checked accessor; operator* and -> are for code that tested ok() first.
template <typename T>
class [[nodiscard]] Result {
public:
    Result(T value) : value_(std::move(value)) {}
    Result(Status status) : status_(std::move(status)) {}
    bool ok() const { return value_.has_value(); }
    explicit operator bool() const { return ok(); }
    T &value() & {
        require();
        return *value_;
    }
    const T &value() const & {
        require();
        return *value_;
    }
    // From a temporary result, the value itself (moved out), not a
    // reference into the temporary: `for (auto &x : f().value())` and
    // `auto &&v = f().value()` would otherwise dangle.
    T value() && {
        require();
        return std::move(*value_);
    }
    T &operator*() { return *value_; }
    const T &operator*() const { return *value_; }
    T *operator->() { return &*value_; }
    const T *operator->() const { return &*value_; }
    const Status &status() const { return status_; }

private:
    void require() const {
        if (value_) return;
#if defined(__cpp_exceptions)
        throw Error(status_.failure());
#else
        fprintf(stderr, "zelk: value() of a failed result: %s\n", status_.failure().c_str());
        abort();
#endif
    }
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
    bool is_signed = false;         // integers: whether the native datatype is signed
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

struct Adopt;  // makes handles from records filled elsewhere (zelkx.hpp)

// What a C++ element type is in HDF5's terms.
struct Element {
    int type_class;
    size_t size;
    bool is_signed;
};

template <typename T>
constexpr Element element_of() {
    static_assert(std::is_arithmetic<T>::value && !std::is_same<T, bool>::value,
                  "elements are integers or floating-point numbers");
    return {std::is_floating_point<T>::value ? H5T_FLOAT : H5T_INTEGER, sizeof(T),
            std::is_integral<T>::value && std::is_signed<T>::value};
}

inline std::string describe(int type_class, size_t size, bool is_signed) {
    std::string kind = type_class == H5T_FLOAT     ? "floating-point"
                       : type_class == H5T_INTEGER ? (is_signed ? "signed integer" : "unsigned integer")
                       : type_class == H5T_STRING  ? "string"
                                                   : "class " + std::to_string(type_class);
    return kind + " of " + std::to_string(size) + " bytes";
}

// The element type must be the native datatype exactly: HDF5 would
// otherwise convert, or the buffer would be the wrong size.
template <typename T>
Status matches(int type_class, size_t native_size, bool is_signed, const std::string &object) {
    constexpr Element e = element_of<T>();
    bool same = type_class == e.type_class && native_size == e.size &&
                (e.type_class != H5T_INTEGER || is_signed == e.is_signed);
    if (same) return Status();
    return Status::failed("element type " + describe(e.type_class, e.size, e.is_signed) + " does not match " + object +
                          ", whose native datatype is " + describe(type_class, native_size, is_signed));
}

template <typename T>
Status matches(const Info &info, const std::string &object) {
    return matches<T>(info.type_class, H5Tget_size(info.native.id()), info.is_signed, object);
}

inline Status length_fits(size_t have, size_t need, const std::string &object, const char *what) {
    if (have == need) return Status();
    return Status::failed("a vector of " + std::to_string(have) + " elements does not fit " + what + " of " + object +
                          " (" + std::to_string(need) + " elements)");
}

inline herr_t collect_attribute_name(hid_t, const char *name, const H5A_info_t *, void *names) {
    static_cast<std::vector<std::string> *>(names)->emplace_back(name);
    return 0;
}

}  // namespace detail

namespace detail {

// Why zelk_openr may have refused `path`, as the companion tells it: ": no
// such file", ": not readable", ": a directory", ": not an HDF5 file", or
// nothing for an HDF5 file (whose reason HDF5 gives).
inline std::string what_path_is(const std::string &path) {
    switch (zelkx_file_kind(path.c_str())) {
    case ZELKX_NO_FILE: return ": no such file";
    case ZELKX_UNREADABLE: return ": not readable";
    case ZELKX_DIRECTORY: return ": a directory";
    case ZELKX_NOT_HDF5: return ": not an HDF5 file";
    default: return "";
    }
}

}  // namespace detail

// Common to all handles: the record, its release and the attributes.
class Object {
public:
    Object(Object &&other) noexcept
        : id_(other.id_), owned_(std::exchange(other.owned_, false)), name_(std::move(other.name_)) {}
    Object &operator=(Object &&other) noexcept {
        if (this != &other) {
            (void)close();
            id_ = other.id_;
            owned_ = std::exchange(other.owned_, false);
            name_ = std::move(other.name_);
        }
        return *this;
    }
    Object(const Object &) = delete;
    Object &operator=(const Object &) = delete;
    ~Object() { (void)close(); }

    // Releases the handle now; later calls and the destructor do nothing.
    Status close() {
        if (!owned_) return Status();  // moved from, or closed: nothing to quiet
        detail::Quiet quiet;
        owned_ = false;
        return Status::check(zelk_close(&id_), "zelk_close", name_);
    }
    bool is_open() const { return owned_; }
    // A closed handle's identifiers are gone, and HDF5 may since have given
    // their numbers to other objects: every operation refuses it first.
    Status refuse_if_closed() const {
        return owned_ ? Status() : Status::failed(name_ + " is closed (close() was called, or it was moved from)");
    }
    // The record, for the C functions; its identifiers are released once
    // the handle is closed, and the wrapper's own operations refuse it then.
    zelk_id *raw() { return &id_; }
    // The path it was opened by (a file: the file's path).
    const std::string &name() const { return name_; }

    bool has_attribute(const std::string &name) { return owned_ && zelk_attr_exist(&id_, name.c_str()) == 0; }

    Result<Info> attribute_info(const std::string &name) { return describe(name.c_str()); }

    // The attributes' names in increasing byte order (an HDF5 query: the
    // twenty functions have no attribute listing).
    Result<std::vector<std::string>> attribute_names() {
        if (Status closed = refuse_if_closed(); !closed) return closed;
        detail::Quiet quiet;
        std::vector<std::string> names;
        hsize_t position = 0;
        hid_t object = id_.kind == ZELK_KIND_DS ? id_.ds_id : id_.grp_id;
        if (H5Aiterate2(object, H5_INDEX_NAME, H5_ITER_INC, &position, detail::collect_attribute_name, &names) < 0)
            return Status::failed("H5Aiterate2 failed on " + name_);
        return names;
    }

    // Numeric attribute: `values` in the native form of `stored`; dims empty
    // for a scalar.  `stored` must be the native form of T (class, size, sign).
    template <typename T>
    Status write_attribute(const std::string &name, hid_t stored, const std::vector<T> &values,
                           std::vector<int> dims = {}) {
        if (dims.empty() && values.size() != 1) dims = {static_cast<int>(values.size())};
        Status fits = stored_fits<T>(stored, attribute_name(name));
        if (!fits) return fits;
        size_t n = 1;
        for (int d : dims) n *= d < 0 ? 0 : static_cast<size_t>(d);
        if (Status s = detail::length_fits(values.size(), n, attribute_name(name), "the extents"); !s) return s;
        return Status::check(zelk_wr_attr(&id_, name.c_str(), stored, static_cast<int>(dims.size()),
                                          dims.empty() ? nullptr : dims.data(), values.data()),
                             "zelk_wr_attr", attribute_name(name));
    }

    // A fixed-length string attribute holding `text` (without a closing zero).
    Status write_attribute(const std::string &name, const std::string &text) {
        if (Status closed = refuse_if_closed(); !closed) return closed;
        detail::Quiet quiet;
        return Status::check(zelk_wr_attr_str(&id_, name.c_str(), 0, nullptr, static_cast<int>(text.size()), text.c_str()),
                             "zelk_wr_attr_str", attribute_name(name));
    }

    // Fixed-length strings of `length` bytes each.
    Status write_attribute(const std::string &name, const std::vector<std::string> &texts, int length) {
        if (Status closed = refuse_if_closed(); !closed) return closed;
        detail::Quiet quiet;
        std::string bytes;
        for (const std::string &t : texts) bytes += t.substr(0, static_cast<size_t>(length)) + std::string(static_cast<size_t>(length) - std::min(t.size(), static_cast<size_t>(length)), '\0');
        int dims[1] = {static_cast<int>(texts.size())};
        return Status::check(zelk_wr_attr_str(&id_, name.c_str(), 1, dims, length, bytes.data()), "zelk_wr_attr_str",
                             attribute_name(name));
    }

    template <typename T>
    Result<std::vector<T>> read_attribute(const std::string &name) {
        if (Status closed = refuse_if_closed(); !closed) return closed;
        detail::Quiet quiet;
        Result<Info> info = describe(name.c_str());
        if (!info) return info.status();
        if (Status s = detail::matches<T>(*info, attribute_name(name)); !s) return s;
        std::vector<T> values(info->elements());
        if (zelk_rd_attr(&id_, name.c_str(), values.data()) != 0)
            return Status::failed("zelk_rd_attr failed on " + attribute_name(name));
        return values;
    }

    // A string attribute, fixed- or variable-length: one string per element.
    Result<std::vector<std::string>> read_strings(const std::string &name) {
        if (Status closed = refuse_if_closed(); !closed) return closed;
        detail::Quiet quiet;
        Result<Info> info = describe(name.c_str());
        if (!info) return info.status();
        return read_texts(*info, attribute_name(name), [&](void *buffer) { return zelk_rd_attr(&id_, name.c_str(), buffer); },
                          "zelk_rd_attr", true);
    }

protected:
    Object() = default;
    Object(const zelk_id &id, std::string name) : id_(id), owned_(true), name_(std::move(name)) {}


    std::string attribute_name(const std::string &attribute) const { return "attribute " + attribute + " of " + name_; }
    std::string child_name(const std::string &child) const {
        if (id_.kind == ZELK_KIND_FILE || child.rfind('/', 0) == 0) return child.rfind('/', 0) == 0 ? child : "/" + child;
        return name_ + "/" + child;
    }

    Result<Info> describe(const char *attribute) {
        if (Status closed = refuse_if_closed(); !closed) return closed;
        detail::Quiet quiet;
        Info info;
        int rank = 0, dims[ZELK_MAX_RANK] = {0};
        hid_t native = H5I_INVALID_HID;
        int result = zelk_info(&id_, attribute, &info.type_class, &native, &rank, dims, &info.size);
        if (native >= 0) info.native = NativeType(native);  // ours whatever the result
        if (result != 0)
            return Status::failed(std::string("zelk_info failed on ") + (attribute ? attribute_name(attribute) : name_));
        info.dims.assign(dims, dims + rank);
        info.is_signed = info.type_class == H5T_INTEGER && H5Tget_sign(info.native.id()) == H5T_SGN_2;
        return info;
    }

    // A stored datatype whose native form is T.
    template <typename T>
    static Status stored_fits(hid_t stored, const std::string &object) {
        Info probe;
        probe.type_class = H5Tget_class(stored);
        probe.native = NativeType(H5Tget_native_type(stored, H5T_DIR_ASCEND));
        if (probe.native.id() < 0) return Status::failed("the datatype given for " + object + " has no native form");
        probe.is_signed = probe.type_class == H5T_INTEGER && H5Tget_sign(probe.native.id()) == H5T_SGN_2;
        return detail::matches<T>(probe, object);
    }

    // Strings of a dataset or attribute read through `read`: variable-length
    // ones come as pointers the caller frees, fixed-length ones as bytes
    // (attributes get one closing zero byte more, datasets none).
    template <typename Read>
    static Result<std::vector<std::string>> read_texts(const Info &info, const std::string &object, Read read,
                                                       const char *call, bool closing_zero) {
        if (info.type_class != H5T_STRING) return Status::failed(object + " does not hold strings");
        size_t n = info.elements(), size = static_cast<size_t>(info.size);
        std::vector<std::string> texts;
        if (H5Tis_variable_str(info.native.id()) > 0) {
            std::vector<char *> pointers(n, nullptr);
            int result = read(pointers.data());
            for (char *p : pointers) {
                if (result == 0) texts.emplace_back(p ? p : "");
                if (p) H5free_memory(p);
            }
            if (result != 0) return Status::failed(std::string(call) + " failed on " + object);
            return texts;
        }
        std::vector<char> bytes(n * size + (closing_zero ? 1 : 0));
        if (read(bytes.data()) != 0) return Status::failed(std::string(call) + " failed on " + object);
        for (size_t i = 0; i < n; ++i) texts.emplace_back(&bytes[i * size], strnlen(&bytes[i * size], size));
        return texts;
    }

    zelk_id id_{};
    bool owned_ = false;
    std::string name_;
};

class Dataset : public Object {
public:
    using Object::read_strings;  // of an attribute, by name

    Result<Info> info() { return describe(nullptr); }

    // The whole dataset, sized from its extents.
    template <typename T>
    Result<std::vector<T>> read() {
        if (Status closed = refuse_if_closed(); !closed) return closed;
        detail::Quiet quiet;
        Result<Info> described = info();
        if (!described) return described.status();
        if (Status s = detail::matches<T>(*described, name_); !s) return s;
        std::vector<T> values(described->elements());
        if (zelk_rd_ds(&id_, values.data()) != 0) return Status::failed("zelk_rd_ds failed on " + name_);
        return values;
    }

    // The whole dataset from `values`, which must hold every element.
    template <typename T>
    Status write(const std::vector<T> &values) {
        if (Status closed = refuse_if_closed(); !closed) return closed;
        detail::Quiet quiet;
        Result<Info> described = info();
        if (!described) return described.status();
        if (Status s = detail::matches<T>(*described, name_); !s) return s;
        if (Status s = detail::length_fits(values.size(), described->elements(), name_, "the extents"); !s) return s;
        return Status::check(zelk_wr_ds(&id_, const_cast<T *>(values.data())), "zelk_wr_ds", name_);
    }

    // A string dataset, fixed- or variable-length, read whole.
    Result<std::vector<std::string>> read_strings() {
        if (Status closed = refuse_if_closed(); !closed) return closed;
        detail::Quiet quiet;
        Result<Info> described = info();
        if (!described) return described.status();
        return read_texts(*described, name_, [&](void *buffer) { return zelk_rd_ds(&id_, buffer); }, "zelk_rd_ds", false);
    }

    // One slab: `start` and `count` hold one element per dimension; the
    // handle keeps its slab state between calls.  `values` is resized to the
    // slab.
    template <typename T>
    Status read_slab(std::vector<int> start, std::vector<int> count, std::vector<T> &values) {
        if (Status closed = refuse_if_closed(); !closed) return closed;
        detail::Quiet quiet;
        size_t n = 0;
        if (Status s = slab_fits<T>(start, count, n); !s) return s;
        values.resize(n);
        return Status::check(zelk_rd_ds_slice(&id_, start.data(), count.data(), values.data()), "zelk_rd_ds_slice", name_);
    }

    // `values` must hold exactly the slab's elements.
    template <typename T>
    Status write_slab(std::vector<int> start, std::vector<int> count, const std::vector<T> &values) {
        if (Status closed = refuse_if_closed(); !closed) return closed;
        detail::Quiet quiet;
        size_t n = 0;
        if (Status s = slab_fits<T>(start, count, n); !s) return s;
        if (Status s = detail::length_fits(values.size(), n, name_, "the slab"); !s) return s;
        return Status::check(zelk_wr_ds_slice(&id_, start.data(), count.data(), const_cast<T *>(values.data())),
                             "zelk_wr_ds_slice", name_);
    }

private:
    friend class Group;
    friend struct detail::Adopt;
    Dataset(const zelk_id &id, std::string name) : Object(id, std::move(name)) {}

    // The rank and element type, learnt once: they cannot change.
    struct Layout {
        int type_class;
        int rank;
        size_t size;
        bool is_signed;
    };
    std::optional<Layout> layout_;

    template <typename T>
    Status slab_fits(const std::vector<int> &start, const std::vector<int> &count, size_t &elements) {
        if (!layout_) {
            Result<Info> described = info();
            if (!described) return described.status();
            layout_ = Layout{described->type_class, static_cast<int>(described->dims.size()),
                             H5Tget_size(described->native.id()), described->is_signed};
        }
        if (Status s = detail::matches<T>(layout_->type_class, layout_->size, layout_->is_signed, name_); !s) return s;
        size_t rank = static_cast<size_t>(layout_->rank);
        if (start.size() != rank || count.size() != rank)
            return Status::failed("a slab of " + name_ + " needs " + std::to_string(rank) +
                                  " starts and counts, got " + std::to_string(start.size()) + " and " +
                                  std::to_string(count.size()));
        elements = 1;
        for (int c : count) {
            if (c < 0) return Status::failed("a slab of " + name_ + " has a negative count");
            elements *= static_cast<size_t>(c);
        }
        return Status();
    }
};

class Group : public Object {
public:
    Result<Group> open_group(const std::string &name) {
        if (Status closed = refuse_if_closed(); !closed) return closed;
        detail::Quiet quiet;
        zelk_id out;
        if (zelk_set_grp(&id_, name.c_str(), &out) != 0) return Status::failed("zelk_set_grp failed on " + child_name(name));
        return Group(out, child_name(name));
    }
    Result<Group> create_group(const std::string &name) {
        if (Status closed = refuse_if_closed(); !closed) return closed;
        detail::Quiet quiet;
        zelk_id out;
        if (zelk_mk_grp(&id_, name.c_str(), &out) != 0) return Status::failed("zelk_mk_grp failed on " + child_name(name));
        return Group(out, child_name(name));
    }
    Result<Dataset> open_dataset(const std::string &name) {
        if (Status closed = refuse_if_closed(); !closed) return closed;
        detail::Quiet quiet;
        zelk_id out;
        if (zelk_set_ds(&id_, name.c_str(), &out) != 0) return Status::failed("zelk_set_ds failed on " + child_name(name));
        return Dataset(out, child_name(name));
    }
    // A fixed-size dataset stored as `stored` (the caller's datatype).
    Result<Dataset> create_dataset(const std::string &name, hid_t stored, std::vector<int> dims) {
        if (Status closed = refuse_if_closed(); !closed) return closed;
        detail::Quiet quiet;
        zelk_id out;
        out.kind = -1;
        int result = zelk_mk_ds(&id_, name.c_str(), stored, static_cast<int>(dims.size()), dims.data(), &out);
        if (result != 0) {
            if (out.kind == ZELK_KIND_DS) zelk_close(&out);  // made, but its last release failed
            return Status::failed("zelk_mk_ds failed on " + child_name(name));
        }
        return Dataset(out, child_name(name));
    }

    // The members in increasing byte order of name, copied out of the library's listing.
    Result<std::vector<Member>> members() {
        if (Status closed = refuse_if_closed(); !closed) return closed;
        detail::Quiet quiet;
        int n = 0, *types = nullptr;
        char **names = nullptr;
        if (zelk_grp_contents(&id_, &n, &names, &types) != 0) return Status::failed("zelk_grp_contents failed on " + name_);
        std::vector<Member> listed;
        for (int i = 0; i < n; ++i) listed.push_back({names[i], types[i]});
        return listed;
    }

    // Whether every slash-separated element of `path` exists (each but the last a group).
    Result<bool> exists(const std::string &path) {
        if (Status closed = refuse_if_closed(); !closed) return closed;
        detail::Quiet quiet;
        int found = 0;
        if (zelk_inq_path(&id_, path.c_str(), &found) != 0)
            return Status::failed("zelk_inq_path failed on " + path + " below " + name_);
        return found == 1;
    }

    template <typename T>
    Result<std::vector<T>> grab(const std::string &name) {
        detail::Quiet quiet;
        Result<Dataset> ds = open_dataset(name);
        if (!ds) return ds.status();
        return ds->read<T>();
    }

protected:
    friend struct detail::Adopt;
    Group() = default;
    Group(const zelk_id &id, std::string name) : Object(id, std::move(name)) {}
};

class File : public Group {
public:
    static Result<File> open(const std::string &path, bool writable = false) {
        detail::Quiet quiet;
        zelk_id out;
        if (zelk_openr(path.c_str(), writable ? 1 : 0, &out) != 0)
            return Status::failed("zelk_openr failed on " + path + detail::what_path_is(path));
        return File(out, path);
    }
    // A new file; `replace` truncates an existing one instead of failing.
    static Result<File> create(const std::string &path, bool replace = false) {
        detail::Quiet quiet;
        zelk_id out;
        if (zelk_openw(path.c_str(), replace ? 1 : 0, &out) != 0) return Status::failed("zelk_openw failed on " + path);
        return File(out, path);
    }

private:
    friend struct detail::Adopt;
    File(const zelk_id &id, std::string name) : Group(id, std::move(name)) {}
};

}  // namespace zelk
