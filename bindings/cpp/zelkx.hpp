// C++17 interface to the companion library libzelkx (zelkx.h), in the style
// of zelk.hpp: chunked and growing datasets, string datasets, text
// attributes, attribute removal, group paths, typed data (structs described
// by their members, complex numbers, bool).  Link libzelkx (zelk::zelkx).
#pragma once

#include <algorithm>
#include <array>
#include <climits>
#include <complex>
#include <cstdint>
#include <string>
#include <vector>
#include <type_traits>

#include "zelk.hpp"
#include "zelkx.h"

namespace zelk {

constexpr int64_t unlimited = ZELKX_UNLIMITED;

// How a new dataset is stored; empty chunk: automatic (about 1 MiB).
struct Layout {
    std::vector<int64_t> chunk;
    int deflate = 0;
    bool shuffle = false;
    unsigned filter = 0;
    std::vector<unsigned> values;
};

namespace detail {

struct Adopt {
    static Dataset dataset(const zelk_id &id, std::string name) { return Dataset(id, std::move(name)); }
    static Group group(const zelk_id &id, std::string name) { return Group(id, std::move(name)); }
    static File file(const zelk_id &id, std::string name) { return File(id, std::move(name)); }
    static std::string child(Group &parent, const std::string &name) { return parent.child_name(name); }
};

inline zelkx_layout c_layout(const Layout &layout) {
    return {layout.chunk.empty() ? nullptr : layout.chunk.data(), layout.deflate, layout.shuffle ? 1 : 0, layout.filter,
            layout.values.size(), layout.values.empty() ? nullptr : layout.values.data()};
}

// Elements of a slab of `count`, or of the whole dataset when it is empty.
inline Result<size_t> slab_elements(Dataset &ds, const std::vector<int64_t> &count) {
    if (count.empty()) {
        Result<Info> info = ds.info();
        if (!info) return info.status();
        return info->elements();
    }
    size_t n = 1;
    for (int64_t c : count) n *= c < 0 ? 0 : static_cast<size_t>(c);
    return n;
}

}  // namespace detail

// A chunked dataset; maxdims empty: fixed at dims (zelk::unlimited for none).
inline Result<Dataset> create_chunked(Group &parent, const std::string &name, hid_t stored, std::vector<int64_t> dims,
                                      std::vector<int64_t> maxdims = {}, const Layout &layout = {}) {
    if (Status closed = parent.refuse_if_closed(); !closed) return closed;
    detail::Quiet quiet;
    zelk_id out;
    zelkx_layout c = detail::c_layout(layout);
    std::string path = detail::Adopt::child(parent, name);
    if (!maxdims.empty() && maxdims.size() != dims.size())
        return Status::failed("maximum extents of " + path + " need one element per dimension");
    if (zelkx_mk_ds(parent.raw(), name.c_str(), stored, static_cast<int>(dims.size()), dims.data(),
                    maxdims.empty() ? nullptr : maxdims.data(), &c, &out) != 0)
        return Status::failed("zelkx_mk_ds failed on " + path);
    return detail::Adopt::dataset(out, path);
}

// A string dataset: fixed-length of `length` bytes, or variable-length (0).
inline Result<Dataset> create_strings(Group &parent, const std::string &name, std::vector<int64_t> dims,
                                      std::vector<int64_t> maxdims = {}, size_t length = 0, bool utf8 = true,
                                      const Layout &layout = {}) {
    if (Status closed = parent.refuse_if_closed(); !closed) return closed;
    detail::Quiet quiet;
    zelk_id out;
    zelkx_layout c = detail::c_layout(layout);
    std::string path = detail::Adopt::child(parent, name);
    if (zelkx_mk_ds_str(parent.raw(), name.c_str(), static_cast<int>(dims.size()), dims.data(),
                        maxdims.empty() ? nullptr : maxdims.data(), length, utf8 ? 1 : 0, &c, &out) != 0)
        return Status::failed("zelkx_mk_ds_str failed on " + path);
    return detail::Adopt::dataset(out, path);
}

// Appends `values` (exactly the slab `count`) to the end of the first dimension.
template <typename T>
Status append(Dataset &ds, std::vector<int64_t> count, const std::vector<T> &values) {
    if (Status closed = ds.refuse_if_closed(); !closed) return closed;
    detail::Quiet quiet;
    Result<Info> info = ds.info();
    if (!info) return info.status();
    if (Status s = detail::matches<T>(*info, ds.name()); !s) return s;
    if (count.size() != info->dims.size())
        return Status::failed("an appended slab of " + ds.name() + " needs " + std::to_string(info->dims.size()) + " counts");
    size_t n = 1;
    for (int64_t c : count) n *= c < 0 ? 0 : static_cast<size_t>(c);
    if (Status s = detail::length_fits(values.size(), n, ds.name(), "the appended slab"); !s) return s;
    return Status::check(zelkx_append(ds.raw(), count.data(), values.data()), "zelkx_append", ds.name());
}

// Writes strings, the whole dataset (start and count empty) or a slab.
inline Status write_strings(Dataset &ds, const std::vector<std::string> &texts, std::vector<int64_t> start = {},
                            std::vector<int64_t> count = {}) {
    if (Status closed = ds.refuse_if_closed(); !closed) return closed;
    detail::Quiet quiet;
    std::vector<const char *> pointers;
    for (const std::string &t : texts) pointers.push_back(t.c_str());
    Result<size_t> elements = detail::slab_elements(ds, count);
    if (!elements) return elements.status();
    size_t n = *elements;
    if (Status s = detail::length_fits(texts.size(), n, ds.name(), count.empty() ? "the extents" : "the slab"); !s) return s;
    return Status::check(zelkx_wr_str(ds.raw(), start.empty() ? nullptr : start.data(), count.empty() ? nullptr : count.data(),
                                      pointers.data()),
                         "zelkx_wr_str", ds.name());
}

// Reads strings of a slab (start and count given) or of the whole dataset.
inline Result<std::vector<std::string>> read_strings(Dataset &ds, std::vector<int64_t> start = {},
                                                     std::vector<int64_t> count = {}) {
    if (Status closed = ds.refuse_if_closed(); !closed) return closed;
    detail::Quiet quiet;
    Result<size_t> elements = detail::slab_elements(ds, count);
    if (!elements) return elements.status();
    size_t n = *elements;
    std::vector<char *> raw(n, nullptr);
    if (zelkx_rd_str(ds.raw(), start.empty() ? nullptr : start.data(), count.empty() ? nullptr : count.data(), raw.data()) != 0)
        return Status::failed("zelkx_rd_str failed on " + ds.name());
    std::vector<std::string> texts(raw.begin(), raw.end());
    zelkx_free_strings(static_cast<int>(n), raw.data(), 0);
    return texts;
}

// A text attribute, replacing one of the same name; "" is allowed.
inline Status write_text(Object &object, const std::string &name, const std::string &text, bool utf8 = false) {
    if (Status closed = object.refuse_if_closed(); !closed) return closed;
    detail::Quiet quiet;
    return Status::check(zelkx_wr_attr_text(object.raw(), name.c_str(), text.c_str(), utf8 ? 1 : 0), "zelkx_wr_attr_text",
                         "attribute " + name + " of " + object.name());
}

// A variable-length UTF-8 string attribute, replacing one of the same name:
// what h5py writes for a str and reads back as str.
inline Status write_string(Object &object, const std::string &name, const std::string &text) {
    if (Status closed = object.refuse_if_closed(); !closed) return closed;
    detail::Quiet quiet;
    return Status::check(zelkx_wr_attr_vstr(object.raw(), name.c_str(), text.c_str()), "zelkx_wr_attr_vstr",
                         "attribute " + name + " of " + object.name());
}

inline Status remove_attribute(Object &object, const std::string &name) {
    if (Status closed = object.refuse_if_closed(); !closed) return closed;
    detail::Quiet quiet;
    return Status::check(zelkx_del_attr(object.raw(), name.c_str()), "zelkx_del_attr",
                         "attribute " + name + " of " + object.name());
}

// The threads of later transfers of chunked datasets, counting the calling
// thread: 0 the default, 1 none (HDF5's path).  See the README.
inline Status set_threads(int threads) {
    return Status::check(zelkx_set_threads(threads), "zelkx_set_threads", std::to_string(threads) + " threads");
}
inline int threads() { return zelkx_threads(); }

// Opens `path`, creating it and its missing parents.
inline Result<Group> make_group_path(Group &parent, const std::string &path) {
    if (Status closed = parent.refuse_if_closed(); !closed) return closed;
    detail::Quiet quiet;
    zelk_id out;
    std::string full = detail::Adopt::child(parent, path);
    if (zelkx_mk_grp_path(parent.raw(), path.c_str(), &out) != 0) return Status::failed("zelkx_mk_grp_path failed on " + full);
    return detail::Adopt::group(out, full);
}

// Writes out everything written so far to the file of `object`, so that a
// process killed afterwards leaves a file that opens with all of it.
inline Status flush(Object &object) {
    if (Status closed = object.refuse_if_closed(); !closed) return closed;
    detail::Quiet quiet;
    return Status::check(zelkx_flush(object.raw()), "zelkx_flush", object.name());
}

// ---- Files still being written (SWMR) ----------------------------------------------
//
// One process writes while others read the file as it grows: the writer
// makes the file with create_swmr, creates its groups, datasets and
// attributes, calls start_swmr and from then on only writes data (append
// makes it visible to readers before it returns); readers open it with
// open_swmr and call refresh on a dataset to see what was added since.

inline Result<File> create_swmr(const std::string &path) {
    detail::Quiet quiet;
    zelk_id out;
    if (zelkx_openw_swmr(path.c_str(), &out) != 0) return Status::failed("zelkx_openw_swmr failed on " + path);
    return detail::Adopt::file(out, path);
}

inline Status start_swmr(File &file) {
    if (Status closed = file.refuse_if_closed(); !closed) return closed;
    detail::Quiet quiet;
    return Status::check(zelkx_start_swmr(file.raw()), "zelkx_start_swmr", file.name());
}

inline Result<File> open_swmr(const std::string &path) {
    detail::Quiet quiet;
    zelk_id out;
    if (zelkx_openr_swmr(path.c_str(), &out) != 0)
        return Status::failed("zelkx_openr_swmr failed on " + path + detail::what_path_is(path));
    return detail::Adopt::file(out, path);
}

// ---- Files on web servers and object stores ---------------------------------------
//
// Opens an http://, https:// or s3:// URL read-only (see docs/remote.md for
// the settings: credentials, region, endpoint, CA file, timeout).  The
// file's name in later messages is the URL without its query (where a
// presigned URL keeps its secret).
inline Result<File> open_url(const std::string &url) {
    detail::Quiet quiet;
    zelk_id out;
    if (zelkx_openr_url(url.c_str(), &out) != 0) return Status::failed("zelkx_openr_url failed");
    return detail::Adopt::file(out, url.substr(0, url.find('?')));
}

// Brings the dataset's extent up to date with what the writer has flushed.
inline Status refresh(Dataset &ds) {
    if (Status closed = ds.refuse_if_closed(); !closed) return closed;
    detail::Quiet quiet;
    return Status::check(zelkx_refresh(ds.raw()), "zelkx_refresh", ds.name());
}

// ---- Typed data: structs, complex numbers, bool ----------------------------------
//
// The memory type of a struct is described once by its members; HDF5 then
// converts from and to what the file stores, field by field by name:
//
//     struct Particle { int32_t id; double energy; };
//     const auto particle = zelk::compound<Particle>().member("id", &Particle::id)
//                                                     .member("energy", &Particle::energy);
//     zelk::Result<std::vector<Particle>> rows = zelk::read_as(ds, particle);
//
// Members may be arithmetic, bool, std::complex<float|double>, char[N] (a
// fixed-length string of N bytes) or arrays of these (T[N], std::array).  A member
// of a nested compound is named by its path, "pos/x" (as PyTables names the
// columns of a nested table): the members that share "pos" form a nested
// compound "pos" spanning their fields in the struct, which must lie next to
// each other there.  std::complex and bool also stand alone
// (read_as<std::complex<double>>(ds)): as h5py stores them, a compound of
// "r" and "i" and an enum of int8 (FALSE, TRUE).

namespace detail {

inline hid_t copied(hid_t type) { return H5Tcopy(type); }

template <typename T>
struct is_complex : std::false_type {};
template <typename F>
struct is_complex<std::complex<F>> : std::true_type {};
template <typename T>
struct is_std_array : std::false_type {};
template <typename E, size_t N>
struct is_std_array<std::array<E, N>> : std::true_type {};
template <typename T>
struct array_value {
    using type = void;
};
template <typename E, size_t N>
struct array_value<std::array<E, N>> {
    using type = E;
};

// A new HDF5 memory type for an element of type T (the caller's to close).
template <typename T>
hid_t memory_type() {
    static_assert(sizeof(bool) == 1, "bool is stored as one byte");
    if constexpr (std::is_same_v<T, bool>) {
        return zelkx_bool_type();
    } else if constexpr (is_complex<T>::value) {
        static_assert(std::is_same_v<T, std::complex<float>> || std::is_same_v<T, std::complex<double>>,
                      "complex numbers of float or double");
        return zelkx_complex_type(sizeof(typename T::value_type));
    } else if constexpr (std::is_array_v<T> && std::rank_v<T> == 1 && std::is_same_v<std::remove_extent_t<T>, char>) {
        // char[N]: a fixed-length string of N bytes, padded with zeros
        // (h5py's "S" and PyTables' StringCol), read whole into the field.
        hid_t text = H5Tcopy(H5T_C_S1);
        if (text >= 0 && (H5Tset_size(text, sizeof(T)) < 0 || H5Tset_strpad(text, H5T_STR_NULLPAD) < 0)) {
            H5Tclose(text);
            return H5I_INVALID_HID;
        }
        return text;
    } else if constexpr (std::is_array_v<T> || is_std_array<T>::value) {
        // An array member, T[N] or std::array<T, N>, of any element above.
        using Element = std::conditional_t<std::is_array_v<T>, std::remove_extent_t<T>, typename array_value<T>::type>;
        hsize_t extent[1] = {sizeof(T) / sizeof(Element)};
        NativeType element(memory_type<Element>());
        return element.id() < 0 ? H5I_INVALID_HID : H5Tarray_create2(element.id(), 1, extent);
    } else if constexpr (std::is_floating_point_v<T>) {
        return copied(sizeof(T) == sizeof(float) ? H5T_NATIVE_FLOAT
                      : sizeof(T) == sizeof(double) ? H5T_NATIVE_DOUBLE
                                                    : H5T_NATIVE_LDOUBLE);
    } else {
        static_assert(std::is_integral_v<T>, "members are arithmetic, bool, complex, char[N] or arrays of them");
        constexpr bool s = std::is_signed_v<T>;
        switch (sizeof(T)) {
        case 1: return copied(s ? H5T_NATIVE_INT8 : H5T_NATIVE_UINT8);
        case 2: return copied(s ? H5T_NATIVE_INT16 : H5T_NATIVE_UINT16);
        case 4: return copied(s ? H5T_NATIVE_INT32 : H5T_NATIVE_UINT32);
        default: return copied(s ? H5T_NATIVE_INT64 : H5T_NATIVE_UINT64);
        }
    }
}

}  // namespace detail

// A struct's memory type, described member by member; owns its HDF5 type,
// which is made when it is first used.
template <typename T>
class Compound {
    static_assert(std::is_trivially_copyable_v<T> && std::is_default_constructible_v<T>,
                  "described structs are plain data");

public:
    Compound() = default;
    template <typename M>
    Compound &&member(const char *name, M T::*field) && {
        add(name, field);
        return std::move(*this);
    }
    template <typename M>
    Compound &member(const char *name, M T::*field) & {
        add(name, field);
        return *this;
    }
    hid_t id() const {
        build();
        return type_.id();
    }
    // False when a member could not be described (HDF5 refused it, or the
    // members of one nested path overlap others).
    bool ok() const {
        build();
        return type_.id() >= 0 && ok_;
    }

private:
    struct Member {
        std::vector<std::string> path;  // "pos/x": {"pos", "x"}
        size_t offset, size;
        NativeType type;
    };

    template <typename M>
    void add(const char *name, M T::*field) {
        T probe{};
        size_t offset = static_cast<size_t>(reinterpret_cast<const char *>(&(probe.*field)) -
                                            reinterpret_cast<const char *>(&probe));
        Member m{{}, offset, sizeof(M), NativeType(detail::memory_type<M>())};
        std::string text = name ? name : "";
        for (size_t from = 0;;) {
            size_t slash = text.find('/', from);
            m.path.push_back(text.substr(from, slash == std::string::npos ? std::string::npos : slash - from));
            if (slash == std::string::npos) break;
            from = slash + 1;
        }
        for (const std::string &part : m.path) ok_ = ok_ && !part.empty();
        ok_ = ok_ && m.type.id() >= 0;
        members_.push_back(std::move(m));
        type_ = NativeType();  // made again with the new member
        built_ = false;
    }

    // The compound of `chosen` (members whose paths agree up to `depth`),
    // `size` bytes from `base` in the struct.
    NativeType level(const std::vector<const Member *> &chosen, size_t depth, size_t base, size_t size) const {
        NativeType compound(H5Tcreate(H5T_COMPOUND, size));
        bool made = compound.id() >= 0;
        std::vector<std::string> done;
        for (size_t i = 0; made && i < chosen.size(); ++i) {
            const Member &m = *chosen[i];
            const std::string &name = m.path[depth];
            if (std::find(done.begin(), done.end(), name) != done.end()) continue;
            done.push_back(name);
            if (m.path.size() == depth + 1) {
                made = H5Tinsert(compound.id(), name.c_str(), m.offset - base, m.type.id()) >= 0;
                continue;
            }
            std::vector<const Member *> nested;
            size_t low = SIZE_MAX, high = 0;
            for (const Member *other : chosen)
                if (other->path.size() > depth + 1 && other->path[depth] == name) {
                    nested.push_back(other);
                    low = std::min(low, other->offset);
                    high = std::max(high, other->offset + other->size);
                }
            NativeType inner = nested.empty() ? NativeType() : level(nested, depth + 1, low, high - low);
            made = inner.id() >= 0 && H5Tinsert(compound.id(), name.c_str(), low - base, inner.id()) >= 0;
        }
        return made ? std::move(compound) : NativeType();
    }

    void build() const {
        if (built_) return;
        built_ = true;
        if (!ok_) return;  // a member HDF5 would refuse: nothing to make
        detail::Quiet quiet;
        std::vector<const Member *> all;
        for (const Member &m : members_) all.push_back(&m);
        type_ = level(all, 0, 0, sizeof(T));
    }

    std::vector<Member> members_;
    mutable NativeType type_;
    mutable bool built_ = false;
    bool ok_ = true;
};

template <typename T>
Compound<T> compound() {
    return Compound<T>();
}

namespace detail {

// Elements of a slab of `count`, or of the whole dataset, of any class
// (zelkx_info: the core's description warns about compound classes).
inline Result<size_t> typed_elements(Dataset &ds, const std::vector<int64_t> &count) {
    if (Status closed = ds.refuse_if_closed(); !closed) return closed;
    if (!count.empty()) return slab_elements(ds, count);
    int type_class = 0, rank = 0;
    hid_t native = H5I_INVALID_HID;
    int64_t dims[ZELK_MAX_RANK] = {0};
    int rc = zelkx_info(ds.raw(), nullptr, &type_class, &native, &rank, dims, nullptr);
    NativeType owned(native);
    if (rc != 0) return Status::failed("zelkx_info failed on " + ds.name());
    size_t n = rank == ZELKX_NULL_SPACE ? 0 : 1;  // a null dataspace has no element, a scalar one
    for (int i = 0; i < rank; ++i) n *= static_cast<size_t>(dims[i]);
    return n;
}

inline Status typed_slab(Dataset &ds, const std::vector<int64_t> &start, const std::vector<int64_t> &count, size_t have,
                  const char *what) {
    if (start.size() != count.size())
        return Status::failed(std::string(what) + " of " + ds.name() + " needs as many starts as counts");
    Result<size_t> elements = typed_elements(ds, count);
    if (!elements) return elements.status();
    return length_fits(have, *elements, ds.name(), count.empty() ? "the extents" : "the slab");
}

inline const int64_t *or_null(const std::vector<int64_t> &v) { return v.empty() ? nullptr : v.data(); }

}  // namespace detail

namespace detail {

// A typed read or write through the memory type `type`, once the element
// count fits the extents or the slab.
template <typename E>
Result<std::vector<E>> read_through(Dataset &ds, hid_t type, const std::vector<int64_t> &start,
                                    const std::vector<int64_t> &count) {
    if (Status closed = ds.refuse_if_closed(); !closed) return closed;
    detail::Quiet quiet;
    Result<size_t> elements = typed_elements(ds, count);
    if (!elements) return elements.status();
    std::vector<E> values(*elements);
    if (Status s = typed_slab(ds, start, count, values.size(), "a typed read"); !s) return s;
    if (zelkx_rd_as(ds.raw(), type, or_null(start), or_null(count), values.data()) != 0)
        return Status::failed("zelkx_rd_as failed on " + ds.name());
    return values;
}

inline Status write_through(Dataset &ds, hid_t type, const void *data, size_t n, const std::vector<int64_t> &start,
                            const std::vector<int64_t> &count) {
    if (Status closed = ds.refuse_if_closed(); !closed) return closed;
    detail::Quiet quiet;
    if (Status s = typed_slab(ds, start, count, n, "a typed write"); !s) return s;
    return Status::check(zelkx_wr_as(ds.raw(), type, or_null(start), or_null(count), data), "zelkx_wr_as", ds.name());
}

inline Status refused_description(const std::string &object) {
    return Status::failed("the memory type described for " + object + " was refused by HDF5");
}

// A whole attribute of `object` through the memory type `type`.
template <typename E>
Result<std::vector<E>> read_attribute_through(Object &object, const std::string &name, hid_t type) {
    if (Status closed = object.refuse_if_closed(); !closed) return closed;
    detail::Quiet quiet;
    const std::string shown = "attribute " + name + " of " + object.name();
    int type_class = 0, rank = 0;
    hid_t native = H5I_INVALID_HID;
    int64_t dims[ZELK_MAX_RANK] = {0};
    int described = zelkx_info(object.raw(), name.c_str(), &type_class, &native, &rank, dims, nullptr);
    NativeType owned(native);
    if (described != 0) return Status::failed("zelkx_info failed on " + shown);
    size_t n = rank == ZELKX_NULL_SPACE ? 0 : 1;
    for (int i = 0; i < rank; ++i) n *= static_cast<size_t>(dims[i]);
    std::vector<E> values(n);
    if (zelkx_rd_attr_as(object.raw(), name.c_str(), type, values.data()) != 0)
        return Status::failed("zelkx_rd_attr_as failed on " + shown);
    return values;
}

}  // namespace detail

// A whole attribute of any stored type that HDF5 converts to T (arithmetic,
// bool, std::complex, char[N], arrays), one element per attribute element.
template <typename T>
Result<std::vector<T>> read_attribute_as(Object &object, const std::string &name) {
    NativeType type(detail::memory_type<T>());
    if (type.id() < 0) return detail::refused_description("attribute " + name + " of " + object.name());
    if constexpr (std::is_same_v<T, bool>) {
        Result<std::vector<uint8_t>> bytes = detail::read_attribute_through<uint8_t>(object, name, type.id());
        if (!bytes) return bytes.status();
        return std::vector<bool>(bytes->begin(), bytes->end());
    } else {
        return detail::read_attribute_through<T>(object, name, type.id());
    }
}

// A compound attribute, field by field as `type` describes its members.
template <typename T>
Result<std::vector<T>> read_attribute_as(Object &object, const std::string &name, const Compound<T> &type) {
    if (!type.ok()) return detail::refused_description("attribute " + name + " of " + object.name());
    return detail::read_attribute_through<T>(object, name, type.id());
}

namespace detail {

}  // namespace detail

// Reads the whole dataset (start and count empty) or a slab through the
// memory type of `type`; the element count is checked before any byte moves,
// and a conversion HDF5 does not have is refused by the library.
template <typename T>
Result<std::vector<T>> read_as(Dataset &ds, const Compound<T> &type, std::vector<int64_t> start = {},
                               std::vector<int64_t> count = {}) {
    if (!type.ok()) return detail::refused_description(ds.name());
    return detail::read_through<T>(ds, type.id(), start, count);
}

template <typename T>
Status write_as(Dataset &ds, const Compound<T> &type, const std::vector<T> &values, std::vector<int64_t> start = {},
                std::vector<int64_t> count = {}) {
    if (!type.ok()) return detail::refused_description(ds.name());
    return detail::write_through(ds, type.id(), values.data(), values.size(), start, count);
}

// std::complex<float|double> and bool as h5py stores them (and any
// arithmetic type, converted by HDF5).  std::vector<bool> holds bits: its
// elements go through a byte each.
template <typename T>
Result<std::vector<T>> read_as(Dataset &ds, std::vector<int64_t> start = {}, std::vector<int64_t> count = {}) {
    NativeType type(detail::memory_type<T>());
    if constexpr (std::is_same_v<T, bool>) {
        Result<std::vector<uint8_t>> bytes = detail::read_through<uint8_t>(ds, type.id(), start, count);
        if (!bytes) return bytes.status();
        return std::vector<bool>(bytes->begin(), bytes->end());
    } else {
        return detail::read_through<T>(ds, type.id(), start, count);
    }
}

template <typename T>
Status write_as(Dataset &ds, const std::vector<T> &values, std::vector<int64_t> start = {}, std::vector<int64_t> count = {}) {
    NativeType type(detail::memory_type<T>());
    if constexpr (std::is_same_v<T, bool>) {
        std::vector<uint8_t> bytes(values.begin(), values.end());
        return detail::write_through(ds, type.id(), bytes.data(), bytes.size(), start, count);
    } else {
        return detail::write_through(ds, type.id(), values.data(), values.size(), start, count);
    }
}

}  // namespace zelk
