// C++17 interface to the companion library libzelkx (zelkx.h), in the style
// of zelk.hpp: chunked and growing datasets, string datasets, text
// attributes, attribute removal, group paths.  Link libzelkx (zelk::zelkx).
#pragma once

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
    return Status::check(zelkx_wr_attr_text(object.raw(), name.c_str(), text.c_str(), utf8 ? 1 : 0), "zelkx_wr_attr_text",
                         "attribute " + name + " of " + object.name());
}

inline Status remove_attribute(Object &object, const std::string &name) {
    return Status::check(zelkx_del_attr(object.raw(), name.c_str()), "zelkx_del_attr",
                         "attribute " + name + " of " + object.name());
}

// Opens `path`, creating it and its missing parents.
inline Result<Group> make_group_path(Group &parent, const std::string &path) {
    zelk_id out;
    std::string full = detail::Adopt::child(parent, path);
    if (zelkx_mk_grp_path(parent.raw(), path.c_str(), &out) != 0) return Status::failed("zelkx_mk_grp_path failed on " + full);
    return detail::Adopt::group(out, full);
}

}  // namespace zelk
