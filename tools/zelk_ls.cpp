// zelk-ls: prints the tree of an HDF5 file through libzelk.
//
//   zelk-ls [--data] [--slab START:COUNT[,...]] [--details] [--json] [--max-depth N] FILE [PATH]
//   zelk-ls --help | --version
//
// FILE may be an http://, https:// or s3:// URL.  For each object below PATH
// (default the root group): its kind; for
// datasets the extents (maximum extents too when they differ) and the stored
// datatype in full, with --details also the layout (chunk shape and
// filters) and a fill value the writer set; for links their targets; for every attribute its datatype,
// shape and value.  --data prints the values of datasets, --slab one slab of
// each instead (one START:COUNT per dimension), --json the same content as one JSON
// document.  An object reached again through another hard link (or a cycle)
// is shown once and then referred to by its first path.
//
// Exit status: 0 when everything asked for was shown, 1 when something could
// not be read or described (each said once on standard error), 2 for usage
// errors.  The twenty functions answer what they cover; HDF5 is asked only
// for what they cannot (attribute names, datatype details, links, layout,
// object identity).
#include <cerrno>
#include <cstdarg>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_map>
#include <vector>

#include "tool_support.h"
#include "zelk.h"
#include "zelkx.h"

namespace {

constexpr const char *version = "1.0.0";
constexpr size_t shown_values = 8;  // of an attribute; datasets with --data show all

bool print_data = false, json = false, details = false;
int max_depth = -1;  // -1: no limit
int slab_rank = -1;
int slab_start[ZELK_MAX_RANK], slab_count[ZELK_MAX_RANK];
int problems = 0;
// Where the listing goes.  In --json mode the document gets standard output
// to itself, and the library's own diagnostics (which it prints on standard
// output) are sent to standard error instead.
FILE *out = stdout;

// ---- Text helpers -------------------------------------------------------------

std::string format(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char *fmt, ...) {
    char small[256];
    va_list args;
    va_start(args, fmt);
    int n = vsnprintf(small, sizeof small, fmt, args);
    va_end(args);
    if (n < static_cast<int>(sizeof small)) return small;
    std::string big(static_cast<size_t>(n) + 1, '\0');
    va_start(args, fmt);
    vsnprintf(&big[0], big.size(), fmt, args);
    va_end(args);
    big.resize(static_cast<size_t>(n));
    return big;
}

// A name as it can be shown on one line: control characters and backslashes escaped.
std::string escaped(const std::string &name) {
    std::string out;
    for (unsigned char c : name) {
        if (c == '\\') out += "\\\\";
        else if (c == '\n') out += "\\n";
        else if (c == '\t') out += "\\t";
        else if (c < 0x20 || c == 0x7f) out += format("\\x%02x", c);
        else out += static_cast<char>(c);
    }
    return out;
}

// A string value in text mode: in double quotes, escaped as names are and
// with its own double quotes escaped, so that it reads back unchanged.
std::string quoted(const std::string &text) {
    std::string out = "\"";
    for (char c : escaped(text)) {
        if (c == '"') out += "\\\"";
        else out += c;
    }
    return out + "\"";
}

// Length of the well-formed UTF-8 sequence at `p` (of `left` bytes), or 0.
size_t utf8_sequence(const unsigned char *p, size_t left) {
    unsigned char c = p[0];
    size_t length = c < 0x80 ? 1 : (c & 0xe0) == 0xc0 ? 2 : (c & 0xf0) == 0xe0 ? 3 : (c & 0xf8) == 0xf0 ? 4 : 0;
    if (length == 0 || length > left) return 0;
    unsigned long code = length == 1 ? c : c & (0x7f >> length);
    for (size_t i = 1; i < length; ++i) {
        if ((p[i] & 0xc0) != 0x80) return 0;
        code = code << 6 | (p[i] & 0x3f);
    }
    // Overlong forms, surrogates and code points beyond Unicode are not UTF-8.
    static const unsigned long smallest[5] = {0, 0, 0x80, 0x800, 0x10000};
    if (code < smallest[length] || (code >= 0xd800 && code <= 0xdfff) || code > 0x10ffff) return 0;
    return length;
}

// A JSON string.  Names and strings are bytes in HDF5: a byte that is not
// part of well-formed UTF-8 becomes the escape \udcHH (U+DC80 + the byte,
// Python's "surrogateescape"), so that the document is valid JSON and the
// bytes can be had back.
std::string json_string(const std::string &text) {
    std::string out = "\"";
    const unsigned char *p = reinterpret_cast<const unsigned char *>(text.data());
    for (size_t i = 0, n = text.size(); i < n;) {
        unsigned char c = p[i];
        size_t length = utf8_sequence(p + i, n - i);
        if (length == 0) out += format("\\udc%02x", c);
        else if (c == '"') out += "\\\"";
        else if (c == '\\') out += "\\\\";
        else if (c == '\n') out += "\\n";
        else if (c == '\t') out += "\\t";
        else if (c < 0x20 || c == 0x7f) out += format("\\u%04x", c);
        else out.append(text, i, length);
        i += length ? length : 1;
    }
    return out + "\"";
}

// A message about `where` on standard error; `counts`: something asked for
// could not be shown (exit status 1), otherwise a note.
void say(const std::string &where, const std::string &what, bool counts) {
    // What the library printed about this object comes first; in --json mode
    // that is standard output's buffer, which now leads to standard error.
    fflush(out);
    fflush(stdout);
    fprintf(stderr, "zelk-ls: %s: %s\n", where.c_str(), what.c_str());
    if (counts) ++problems;
}

void problem(const std::string &where, const std::string &what) { say(where, what, true); }

herr_t innermost_error(unsigned n, const H5E_error2_t *error, void *reason) {
    if (n == 0 && error->desc) *static_cast<std::string *>(reason) = error->desc;
    return 0;
}

// `what` with the most specific reason on HDF5's error stack of this thread,
// when the call that just failed left one (walking the stack does not clear it).
std::string with_reason(const std::string &what) {
    std::string reason;
    H5Ewalk2(H5E_DEFAULT, H5E_WALK_UPWARD, innermost_error, &reason);
    return reason.empty() ? what : what + " (HDF5: " + reason + ")";
}

std::string shape_text(const std::vector<hsize_t> &dims, bool unlimited_marks = false) {
    std::string out = "{";
    for (size_t i = 0; i < dims.size(); ++i) {
        if (i) out += ", ";
        out += unlimited_marks && dims[i] == H5S_UNLIMITED ? std::string("unlimited") : std::to_string(dims[i]);
    }
    return out + "}";
}

std::string shape_json(const std::vector<hsize_t> &dims) {
    std::string out = "[";
    for (size_t i = 0; i < dims.size(); ++i) {
        if (i) out += ", ";
        out += dims[i] == H5S_UNLIMITED ? std::string("null") : std::to_string(dims[i]);
    }
    return out + "]";
}

// ---- Datatypes --------------------------------------------------------------------

std::string order_text(hid_t type) {
    H5T_order_t order = H5Tget_order(type);
    return order == H5T_ORDER_LE ? "little-endian" : order == H5T_ORDER_BE ? "big-endian" : "";
}

// The stored datatype in full, as HDF5 can say it.
std::string describe_type(hid_t type) {
    H5T_class_t type_class = H5Tget_class(type);
    size_t size = H5Tget_size(type);
    switch (type_class) {
    case H5T_INTEGER:
        return format("%sint%zu %s", H5Tget_sign(type) == H5T_SGN_NONE ? "u" : "", size * 8, order_text(type).c_str());
    case H5T_FLOAT: {
        // x87's long double holds 80 bits in 16 bytes: named by its bits.
        size_t bits = H5Tget_precision(type);
        if (bits != 0 && bits < size * 8 && H5Tget_offset(type) == 0)
            return format("float%zu in %zu bytes %s", bits, size, order_text(type).c_str());
        return format("float%zu %s", size * 8, order_text(type).c_str());
    }
    case H5T_STRING: {
        H5T_cset_t cset = H5Tget_cset(type);
        const char *charset = cset == H5T_CSET_UTF8 ? "UTF-8" : "ASCII";
        if (H5Tis_variable_str(type) > 0) return format("variable-length string, %s", charset);
        H5T_str_t pad = H5Tget_strpad(type);
        const char *padding = pad == H5T_STR_NULLTERM ? "null-terminated" : pad == H5T_STR_NULLPAD ? "null-padded" : "space-padded";
        return format("string of %zu bytes, %s, %s", size, padding, charset);
    }
    case H5T_ENUM: {
        hid_t base = H5Tget_super(type);
        std::string out = "enum of " + describe_type(base) + " {";
        int members = H5Tget_nmembers(type);
        std::vector<unsigned char> value(H5Tget_size(type) > 8 ? H5Tget_size(type) : 8);
        for (int i = 0; i < members; ++i) {
            char *name = H5Tget_member_name(type, static_cast<unsigned>(i));
            long long shown = 0;
            if (H5Tget_member_value(type, static_cast<unsigned>(i), value.data()) >= 0 &&
                H5Tconvert(base, H5T_NATIVE_LLONG, 1, value.data(), nullptr, H5P_DEFAULT) >= 0)
                memcpy(&shown, value.data(), sizeof shown);
            out += format("%s%s = %lld", i ? ", " : "", name ? escaped(name).c_str() : "?", shown);
            if (name) H5free_memory(name);
        }
        H5Tclose(base);
        return out + "}";
    }
    case H5T_COMPOUND: {
        std::string out = format("compound of %zu bytes {", size);
        int members = H5Tget_nmembers(type);
        for (int i = 0; i < members; ++i) {
            char *name = H5Tget_member_name(type, static_cast<unsigned>(i));
            hid_t member = H5Tget_member_type(type, static_cast<unsigned>(i));
            out += format("%s%s: %s", i ? ", " : "", name ? escaped(name).c_str() : "?", describe_type(member).c_str());
            if (name) H5free_memory(name);
            H5Tclose(member);
        }
        return out + "}";
    }
    case H5T_ARRAY: {
        int rank = H5Tget_array_ndims(type);
        std::vector<hsize_t> dims(rank > 0 ? static_cast<size_t>(rank) : 0);
        if (rank > 0) H5Tget_array_dims2(type, dims.data());
        hid_t base = H5Tget_super(type);
        std::string out = "array " + shape_text(dims) + " of " + describe_type(base);
        H5Tclose(base);
        return out;
    }
    case H5T_VLEN: {
        hid_t base = H5Tget_super(type);
        std::string out = "variable-length sequence of " + describe_type(base);
        H5Tclose(base);
        return out;
    }
    case H5T_REFERENCE:
        return H5Tequal(type, H5T_STD_REF_DSETREG) > 0 ? "region reference" : "object reference";
    case H5T_OPAQUE: {
        char *tag = H5Tget_tag(type);
        bool tagged = tag && *tag;  // h5py's np.void has an empty tag
        std::string out = format("opaque of %zu bytes%s%s", size, tagged ? ", tag " : "", tagged ? escaped(tag).c_str() : "");
        if (tag) H5free_memory(tag);
        return out;
    }
    case H5T_BITFIELD:
        return format("bitfield of %zu bytes %s", size, order_text(type).c_str());
    case H5T_TIME:
        return format("time of %zu bytes", size);
    default:
        return "unknown datatype";
    }
}

// The shortest decimal form that reads back as the same value of its own
// width (`size` bytes: up to float, double, or long double).  NaN and the
// infinities are "nan", "inf" and "-inf" in text and, in JSON, which has no
// such numbers, the strings "NaN", "Infinity" and "-Infinity".
// Whether `text` reads back as `v` at its width.
bool reads_back(const std::string &text, long double v, size_t size) {
    const char *c = text.c_str();
    return size <= sizeof(float)    ? strtof(c, nullptr) == static_cast<float>(v)
           : size <= sizeof(double) ? strtod(c, nullptr) == static_cast<double>(v)
                                    : strtold(c, nullptr) == v;
}

std::string float_text(long double v, size_t size, bool as_json) {
    if (v != v) return as_json ? "\"NaN\"" : "nan";
    if (v - v != 0) return v > 0 ? (as_json ? "\"Infinity\"" : "inf") : (as_json ? "\"-Infinity\"" : "-inf");
    // The fewest significant digits (printf's %g picks the notation), then
    // the fewest decimals in plain notation: the shorter of the two, plain
    // when they tie (10 and 1000, not 1e+01 and 1e+03).
    std::string shortest;
    for (int digits = 1; digits <= 21; ++digits) {
        shortest = format("%.*Lg", digits, v);
        if (reads_back(shortest, v, size)) break;
    }
    if (shortest.find('e') == std::string::npos) return shortest;
    long double magnitude = v < 0 ? -v : v;
    if (magnitude >= 1e21L || magnitude < 1e-7L) return shortest;
    for (int decimals = 0; decimals <= 30; ++decimals) {
        std::string plain = format("%.*Lf", decimals, v);
        if (plain.size() > shortest.size()) break;
        if (reads_back(plain, v, size)) return plain;
    }
    return shortest;
}

// Values in native form, printed through a conversion to long long,
// unsigned long long or long double, so that every size (float16 and long
// double included) prints right and nothing is read past `buffer`.
std::string values_text(hid_t native, const void *buffer, size_t n, size_t limit, bool as_json) {
    H5T_class_t type_class = H5Tget_class(native);
    size_t element = H5Tget_size(native), shown = n < limit ? n : limit;
    std::string out;
    if (type_class == H5T_STRING) {
        bool variable = H5Tis_variable_str(native) > 0;
        // Space-padded strings (Fortran's) without their padding, as the
        // companion and h5py give them.
        bool space_padded = !variable && H5Tget_strpad(native) == H5T_STR_SPACEPAD;
        for (size_t i = 0; i < shown; ++i) {
            const char *p = static_cast<const char *>(buffer) + i * element;
            std::string text = variable ? std::string(*reinterpret_cast<char *const *>(p) ? *reinterpret_cast<char *const *>(p) : "")
                                        : std::string(p, strnlen(p, element));
            if (space_padded) text.erase(text.find_last_not_of(' ') + 1);
            out += (i ? ", " : "") + (as_json ? json_string(text) : quoted(text));
        }
    } else {
        hid_t wide = type_class == H5T_FLOAT ? H5T_NATIVE_LDOUBLE
                     : H5Tget_sign(native) == H5T_SGN_NONE ? H5T_NATIVE_ULLONG
                                                           : H5T_NATIVE_LLONG;
        size_t wide_size = H5Tget_size(wide);
        std::vector<unsigned char> converted((element > wide_size ? element : wide_size) * (shown ? shown : 1));
        memcpy(converted.data(), buffer, element * shown);
        if (H5Tconvert(native, wide, shown, converted.data(), nullptr, H5P_DEFAULT) < 0) return "(values not convertible)";
        for (size_t i = 0; i < shown; ++i) {
            const unsigned char *p = converted.data() + i * wide_size;
            if (i) out += ", ";
            if (type_class == H5T_FLOAT) {
                long double v;
                memcpy(&v, p, sizeof v);
                out += float_text(v, element, as_json);
            } else if (wide == H5T_NATIVE_ULLONG) {
                unsigned long long v;
                memcpy(&v, p, sizeof v);
                out += format("%llu", v);
            } else {
                long long v;
                memcpy(&v, p, sizeof v);
                out += format("%lld", v);
            }
        }
    }
    if (!as_json && n > shown) out += format(", ... (%zu values)", n);
    return out;
}

bool printable_class(int type_class) { return type_class == H5T_INTEGER || type_class == H5T_FLOAT || type_class == H5T_STRING; }

size_t count_of(const std::vector<hsize_t> &dims);

// Compounds, enums (h5py's bool among them) and fixed arrays of what can be
// shown, read through the companion's typed transfers in their native form;
// variable-length sequences and references are not shown.
bool structured_showable(hid_t type) {
    H5T_class_t type_class = H5Tget_class(type);
    if (printable_class(type_class) || type_class == H5T_ENUM || type_class == H5T_BITFIELD) return true;
    if (type_class == H5T_ARRAY) {
        hid_t base = H5Tget_super(type);
        bool ok = base >= 0 && structured_showable(base);
        if (base >= 0) H5Tclose(base);
        return ok;
    }
    if (type_class != H5T_COMPOUND) return false;
    int members = H5Tget_nmembers(type);
    bool ok = members >= 0;
    for (int i = 0; ok && i < members; ++i) {
        hid_t member = H5Tget_member_type(type, static_cast<unsigned>(i));
        ok = member >= 0 && structured_showable(member);
        if (member >= 0) H5Tclose(member);
    }
    return ok;
}

// One element of `native` at `p`: enum members by name, compounds as
// {name: value, ...} (JSON objects), arrays as [...].
std::string element_text(hid_t native, const unsigned char *p, bool as_json) {
    H5T_class_t type_class = H5Tget_class(native);
    if (printable_class(type_class)) return values_text(native, p, 1, 1, as_json);
    if (type_class == H5T_BITFIELD) {
        // The bits as an unsigned number (PyTables' BoolCol: 0 or 1).
        size_t size = H5Tget_size(native);
        bool big = H5Tget_order(native) == H5T_ORDER_BE;
        unsigned long long bits = 0;
        for (size_t b = 0; b < size && b < 8; ++b) bits |= static_cast<unsigned long long>(p[big ? size - 1 - b : b]) << (8 * b);
        return format("%llu", bits);
    }
    if (type_class == H5T_ENUM) {
        char name[256];
        if (H5Tenum_nameof(native, p, name, sizeof name) >= 0) return as_json ? json_string(name) : name;
        hid_t base = H5Tget_super(native);
        std::string value = base >= 0 ? values_text(base, p, 1, 1, as_json) : "?";
        if (base >= 0) H5Tclose(base);
        return value;  // a value that no member names
    }
    std::string out;
    if (type_class == H5T_ARRAY) {
        int rank = H5Tget_array_ndims(native);
        std::vector<hsize_t> dims(rank > 0 ? static_cast<size_t>(rank) : 0);
        if (rank > 0) H5Tget_array_dims2(native, dims.data());
        hid_t base = H5Tget_super(native);
        size_t n = count_of(dims), size = H5Tget_size(base);
        for (size_t i = 0; i < n; ++i) out += (i ? ", " : "") + element_text(base, p + i * size, as_json);
        H5Tclose(base);
        return "[" + out + "]";
    }
    int members = H5Tget_nmembers(native);
    for (int i = 0; i < members; ++i) {
        char *name = H5Tget_member_name(native, static_cast<unsigned>(i));
        hid_t member = H5Tget_member_type(native, static_cast<unsigned>(i));
        size_t offset = H5Tget_member_offset(native, static_cast<unsigned>(i));
        std::string shown_name = name ? std::string(name) : std::string("?");
        out += (i ? ", " : "") + (as_json ? json_string(shown_name) : escaped(shown_name)) + ": " +
               element_text(member, p + offset, as_json);
        if (name) H5free_memory(name);
        H5Tclose(member);
    }
    return "{" + out + "}";
}

std::string structured_text(hid_t native, const void *buffer, size_t n, size_t limit, bool as_json) {
    size_t size = H5Tget_size(native), shown = n < limit ? n : limit;
    std::string out;
    for (size_t i = 0; i < shown; ++i)
        out += (i ? ", " : "") + element_text(native, static_cast<const unsigned char *>(buffer) + i * size, as_json);
    if (!as_json && n > shown) out += format(", ... (%zu values)", n);
    return out;
}

// Why the values of a datatype are not shown.
const char *not_shown_note(int type_class) {
    return type_class == H5T_VLEN        ? "values of variable-length sequences are not shown"
           : type_class == H5T_REFERENCE ? "values of references are not shown"
           : type_class == H5T_OPAQUE    ? "values of opaque data are not shown"
                                         : "values of this datatype are not shown";
}

// ---- What is shown of one object ----------------------------------------------------

struct Attribute {
    std::string name, type, shape, values, note;
    std::vector<hsize_t> dims;
    bool null_space = false, has_values = false;
};

struct Object {
    std::string path, name, kind;
    std::string type, layout, fill, link_target, first_path, data, slab, note;
    bool has_data = false, has_slab = false;  // also when they hold no value
    std::vector<hsize_t> dims, maxdims;
    bool scalar = false, null_space = false, described = false;
    std::vector<Attribute> attributes;
};

std::vector<hsize_t> extents_of(hid_t space, std::vector<hsize_t> *maxdims, bool &scalar, bool &null_space) {
    std::vector<hsize_t> dims;
    H5S_class_t space_class = H5Sget_simple_extent_type(space);
    null_space = space_class == H5S_NULL;
    scalar = space_class == H5S_SCALAR;
    int rank = H5Sget_simple_extent_ndims(space);
    if (rank > 0) {
        dims.resize(static_cast<size_t>(rank));
        std::vector<hsize_t> max(static_cast<size_t>(rank));
        H5Sget_simple_extent_dims(space, dims.data(), max.data());
        if (maxdims) *maxdims = max;
    }
    return dims;
}

size_t count_of(const std::vector<hsize_t> &dims) {
    size_t n = 1;
    for (hsize_t d : dims) n *= static_cast<size_t>(d);
    return n;
}

// Objects shown on this walk that more than one hard link leads to, by file
// and token: a second link to one (or a cycle back to a group above) is
// shown as a reference.
struct Identity {
    unsigned long fileno;
    H5O_token_t token;
    bool operator==(const Identity &other) const {
        return fileno == other.fileno && memcmp(&token, &other.token, sizeof token) == 0;
    }
};
struct IdentityHash {
    size_t operator()(const Identity &id) const {
        // FNV-1a over the bytes: tokens are file addresses, mostly low bytes.
        uint64_t h = 1469598103934665603ull ^ id.fileno;
        for (unsigned char byte : id.token.__data) h = (h ^ byte) * 1099511628211ull;
        return static_cast<size_t>(h);
    }
};

struct Seen {
    std::unordered_map<Identity, std::string, IdentityHash> first_path;
    // True (with the first path in `o`) when the object was shown before;
    // otherwise it is remembered under `o.path`.  `has_attributes` says
    // whether the object has attributes at all.
    bool again(hid_t object, Object &o, bool &has_attributes) {
        H5O_info2_t info;
        if (H5Oget_info3(object, &info, H5O_INFO_BASIC | H5O_INFO_NUM_ATTRS) < 0) return false;
        has_attributes = info.num_attrs > 0;
        // An object with one hard link can be reached only through it.
        if (info.rc <= 1) return false;
        auto inserted = first_path.emplace(Identity{info.fileno, info.token}, o.path);
        if (!inserted.second) o.first_path = inserted.first->second;
        return !inserted.second;
    }
} seen;

void gather_attributes(zelk_id *where, const std::string &path, Object &o) {
    // The companion lists the names in one pass in native order and sorts
    // them: an ordered pass over dense attributes crashes HDF5 on some
    // malformed files.
    std::vector<std::string> names;
    hid_t object = where->kind == ZELK_KIND_DS ? where->ds_id : where->grp_id;
    int listed = 0;
    char **listed_names = nullptr;
    if (zelkx_attr_names(where, &listed, &listed_names) != 0) {
        problem(path, "attributes cannot be listed");
    } else {
        names.assign(listed_names, listed_names + listed);
        zelkx_free_strings(listed, listed_names, 1);
    }
    for (const std::string &name : names) {
        Attribute a;
        a.name = name;
        hid_t attr = H5Aopen(object, name.c_str(), H5P_DEFAULT);
        if (attr < 0) {
            problem(path + "@" + escaped(name), with_reason("cannot be opened"));
            o.attributes.push_back(a);
            continue;
        }
        hid_t type = H5Aget_type(attr), space = H5Aget_space(attr);
        a.type = describe_type(type);
        bool scalar = false;
        a.dims = extents_of(space, nullptr, scalar, a.null_space);
        a.shape = a.null_space ? "null" : scalar ? "scalar" : shape_text(a.dims);
        int type_class = H5Tget_class(type);
        hid_t structured = !a.null_space && !printable_class(type_class) && structured_showable(type)
                               ? H5Tget_native_type(type, H5T_DIR_ASCEND)
                               : H5I_INVALID_HID;
        if (structured >= 0) {
            size_t n = count_of(a.dims);
            std::vector<unsigned char> buffer((n ? n : 1) * H5Tget_size(structured));
            if (zelkx_rd_attr_as(where, name.c_str(), structured, buffer.data()) == 0) {
                a.values = structured_text(structured, buffer.data(), n, json ? n : shown_values, json);
                a.has_values = true;
                H5Treclaim(structured, space, H5P_DEFAULT, buffer.data());
            } else {
                problem(path + "@" + escaped(name), with_reason("cannot be read"));
            }
            H5Tclose(structured);
        }
        if (!a.null_space && !printable_class(type_class) && structured < 0) a.note = not_shown_note(type_class);
        H5Sclose(space);
        H5Tclose(type);
        H5Aclose(attr);
        if (!a.null_space && printable_class(type_class)) {
            int zclass, rank, dims[ZELK_MAX_RANK], size;
            hid_t native = H5I_INVALID_HID;
            if (zelk_info(where, name.c_str(), &zclass, &native, &rank, dims, &size) == 0) {
                size_t n = count_of(a.dims), element = H5Tget_size(native);
                // zelk_rd_attr adds a closing zero byte after fixed-length strings.
                std::vector<unsigned char> buffer(n * element + 1);
                if (zelk_rd_attr(where, name.c_str(), buffer.data()) == 0) {
                    a.values = values_text(native, buffer.data(), n, json ? n : shown_values, json);
                    a.has_values = true;
                    free_strings(native, n, buffer.data());
                } else {
                    problem(path + "@" + escaped(name), "cannot be read");
                }
            } else {
                problem(path + "@" + escaped(name), "cannot be described");
            }
            if (native >= 0) H5Tclose(native);
        }
        o.attributes.push_back(a);
    }
}

std::string filter_text(hid_t dcpl) {
    int n = H5Pget_nfilters(dcpl);
    std::string out;
    for (int i = 0; i < n; ++i) {
        unsigned flags = 0, values[8];
        size_t count = 8;
        char name[128] = "";
        H5Z_filter_t id = H5Pget_filter2(dcpl, static_cast<unsigned>(i), &flags, &count, values, sizeof name, name, nullptr);
        const char *known = id == H5Z_FILTER_DEFLATE ? "deflate" : id == H5Z_FILTER_SHUFFLE ? "shuffle"
                            : id == H5Z_FILTER_FLETCHER32 ? "fletcher32" : id == H5Z_FILTER_SZIP ? "szip"
                            : id == H5Z_FILTER_NBIT ? "nbit" : id == H5Z_FILTER_SCALEOFFSET ? "scaleoffset"
                            : id == 32000 ? "lzf" : id == 32001 ? "blosc" : id == 307 ? "bzip2"
                            : id == 32004 ? "lz4" : id == 32015 ? "zstd" : nullptr;
        out += format("%s%s (%d)", i ? ", " : "", known ? known : escaped(name).c_str(), static_cast<int>(id));
        if (id == H5Z_FILTER_DEFLATE && count > 0) out += format(" level %u", values[0]);
        if (H5Zfilter_avail(id) <= 0) out += " [not available]";
    }
    return out;
}

// Reads one set of values of `o`, the whole dataset or the slab asked for
// (`n` elements of `element` bytes), through `read`; shows them with `text`
// and then lets `release` free what the read allocated inside the buffer.
template <typename Read, typename Text, typename Release>
void read_values(Object &o, bool slab, size_t n, size_t element, Read read, Text text, Release release) {
    void *buffer = calloc(n ? n : 1, element);
    if (!buffer) {
        problem(o.path, format(slab ? "cannot allocate %zu bytes for the slab" : "cannot allocate %zu bytes for its values",
                               n * element));
    } else if (read(buffer) != 0) {
        problem(o.path, with_reason(slab ? "the slab cannot be read" : "the values cannot be read"));
    } else {
        (slab ? o.slab : o.data) = text(buffer, n);
        (slab ? o.has_slab : o.has_data) = true;
        release(buffer, n);
    }
    free(buffer);
}

// Opens and describes a dataset; one shown before gets only o.first_path.
void gather_dataset(zelk_id *parent, const std::string &name, Object &o) {
    zelk_id ds;
    if (zelk_set_ds(parent, name.c_str(), &ds) != 0) {
        problem(o.path, with_reason("the dataset cannot be opened"));
        return;
    }
    bool has_attributes = true;
    if (seen.again(ds.ds_id, o, has_attributes)) {
        if (zelk_close(&ds) != 0) problem(o.path, "the dataset cannot be released");
        return;
    }
    // The creation properties (layout, filters, fill value) cost a copy of
    // the property list for each dataset: only with --details.
    hid_t type = H5Dget_type(ds.ds_id), space = H5Dget_space(ds.ds_id);
    hid_t dcpl = details ? H5Dget_create_plist(ds.ds_id) : H5I_INVALID_HID;
    if (type >= 0 && space >= 0 && (dcpl >= 0 || !details)) {
        o.described = true;
        o.type = describe_type(type);
        o.dims = extents_of(space, &o.maxdims, o.scalar, o.null_space);
    } else {
        problem(o.path, "the dataset cannot be described");
    }
    if (o.described && details) {
        H5D_layout_t layout = H5Pget_layout(dcpl);
        if (layout == H5D_CHUNKED) {
            std::vector<hsize_t> chunk(o.dims.size() ? o.dims.size() : 1);
            int rank = H5Pget_chunk(dcpl, static_cast<int>(chunk.size()), chunk.data());
            chunk.resize(rank > 0 ? static_cast<size_t>(rank) : 0);
            o.layout = "chunked " + shape_text(chunk);
            std::string filters = filter_text(dcpl);
            if (!filters.empty()) o.layout += ", filters " + filters;
        } else {
            o.layout = layout == H5D_COMPACT ? "compact" : layout == H5D_VIRTUAL ? "virtual" : "contiguous";
            if (H5Pget_external_count(dcpl) > 0) o.layout += format(", %d external files", H5Pget_external_count(dcpl));
        }
        H5D_fill_value_t fill_state;
        if (H5Pfill_value_defined(dcpl, &fill_state) >= 0 && fill_state == H5D_FILL_VALUE_USER_DEFINED &&
            printable_class(H5Tget_class(type))) {
            hid_t native = H5Tget_native_type(type, H5T_DIR_ASCEND);
            std::vector<unsigned char> value(H5Tget_size(native) + 16);
            if (native >= 0 && H5Pget_fill_value(dcpl, native, value.data()) >= 0) {
                o.fill = values_text(native, value.data(), 1, 1, json);
                free_strings(native, 1, value.data());
            }
            if (native >= 0) H5Tclose(native);
        }
    }
    int type_class = type >= 0 ? H5Tget_class(type) : -1;
    bool structured = type >= 0 && !printable_class(type_class) && structured_showable(type);
    hid_t structured_native = structured ? H5Tget_native_type(type, H5T_DIR_ASCEND) : H5I_INVALID_HID;
    if (type >= 0) H5Tclose(type);
    if (dcpl >= 0) H5Pclose(dcpl);
    if (space >= 0) H5Sclose(space);

    // A slab asked for narrows --data to that slab: the whole is not read too.
    const bool whole = print_data && slab_rank < 0;
    bool wanted = (whole || slab_rank >= 0) && o.described && !o.null_space;
    if (wanted && !printable_class(type_class) && structured_native < 0) {
        o.note = not_shown_note(type_class);
        wanted = false;
    }
    // A null dataspace holds no elements: the data asked for is that, shown.
    if ((whole || slab_rank >= 0) && o.described && o.null_space) {
        o.has_data = whole;
        o.has_slab = slab_rank >= 0;
    }
    // The slab asked for, in the companion's 64-bit form too.
    size_t slab_n = 1;
    std::vector<int64_t> slab_start64, slab_count64;
    for (int i = 0; i < slab_rank; ++i) {
        slab_n *= static_cast<size_t>(slab_count[i]);
        slab_start64.push_back(slab_start[i]);
        slab_count64.push_back(slab_count[i]);
    }
    auto slab_fits = [&] {
        if (static_cast<size_t>(slab_rank) == o.dims.size()) return true;
        problem(o.path, format("a slab of this dataset needs %zu START:COUNT pairs", o.dims.size()));
        return false;
    };
    if (wanted && structured_native >= 0) {
        // Compound, enum and array values, through the companion's typed
        // reads; variable-length strings in compounds were allocated by HDF5.
        hid_t native = structured_native;
        auto text = [&](const void *buffer, size_t n) { return structured_text(native, buffer, n, n, json); };
        size_t element = H5Tget_size(native);
        if (whole)
            read_values(
                o, false, count_of(o.dims), element,
                [&](void *buffer) { return zelkx_rd_as(&ds, native, nullptr, nullptr, buffer); }, text,
                [&](void *buffer, size_t) { zelkx_reclaim(&ds, native, nullptr, buffer); });
        if (slab_rank >= 0 && slab_fits())
            read_values(
                o, true, slab_n, element,
                [&](void *buffer) { return zelkx_rd_as(&ds, native, slab_start64.data(), slab_count64.data(), buffer); },
                text, [&](void *buffer, size_t) { zelkx_reclaim(&ds, native, slab_count64.data(), buffer); });
        wanted = false;
    }
    if (structured_native >= 0) H5Tclose(structured_native);
    if (wanted) {
        int zclass, rank, dims[ZELK_MAX_RANK], size;
        hid_t native = H5I_INVALID_HID;
        if (zelk_info(&ds, nullptr, &zclass, &native, &rank, dims, &size) != 0) {
            problem(o.path, "the dataset cannot be described by the library");
        } else {
            auto text = [&](const void *buffer, size_t n) { return values_text(native, buffer, n, n, json); };
            size_t element = H5Tget_size(native);
            if (whole)
                read_values(
                    o, false, count_of(o.dims), element, [&](void *buffer) { return zelk_rd_ds(&ds, buffer); }, text,
                    [&](void *buffer, size_t n) { free_strings(native, n, buffer); });
            if (slab_rank >= 0 && slab_fits()) {
                if (zclass == H5T_STRING)
                    o.note = "slabs of strings are not read";
                else
                    read_values(
                        o, true, slab_n, element,
                        [&](void *buffer) { return zelk_rd_ds_slice(&ds, slab_start, slab_count, buffer); }, text,
                        [](void *, size_t) {});
            }
        }
        if (native >= 0) H5Tclose(native);
    }
    if (has_attributes) gather_attributes(&ds, o.path, o);
    if (zelk_close(&ds) != 0) problem(o.path, "the dataset cannot be released");
}

// ---- Output -------------------------------------------------------------------------------

bool first_json_object = true;

void emit_text(const Object &o, int indent) {
    std::string line = format("%*s%s: %s", indent, "", escaped(o.name).c_str(), o.kind.c_str());
    if (!o.first_path.empty()) line += ", already shown as " + escaped(o.first_path);
    if (!o.link_target.empty()) line += " -> " + escaped(o.link_target);
    if (o.kind == "dataset" && o.described) {
        line += ", " + (o.null_space ? std::string("null dataspace (no elements)") : o.scalar ? std::string("scalar") : shape_text(o.dims));
        line += ", " + o.type;
    }
    fprintf(out, "%s\n", line.c_str());
    std::string pad(static_cast<size_t>(indent) + 2, ' ');
    if (o.kind == "dataset" && o.described) {
        if (!o.null_space && !o.scalar && o.maxdims != o.dims) fprintf(out, "%smaximum extents: %s\n", pad.c_str(), shape_text(o.maxdims, true).c_str());
        if (!o.layout.empty()) fprintf(out, "%slayout: %s\n", pad.c_str(), o.layout.c_str());
        if (!o.fill.empty()) fprintf(out, "%sfill value: %s\n", pad.c_str(), o.fill.c_str());
    }
    if (o.has_data) fprintf(out, "%sdata: %s\n", pad.c_str(), o.data.empty() ? "(no elements)" : o.data.c_str());
    if (o.has_slab) fprintf(out, "%sslab: %s\n", pad.c_str(), o.slab.empty() ? "(no elements)" : o.slab.c_str());
    if (!o.note.empty()) fprintf(out, "%s(%s)\n", pad.c_str(), o.note.c_str());
    for (const Attribute &a : o.attributes) {
        std::string text = pad + "@" + escaped(a.name) + ": " + (a.type.empty() ? "(not described)" : a.type + ", " + a.shape);
        if (a.has_values) text += " = " + a.values;
        if (!a.note.empty()) text += " (" + a.note + ")";
        fprintf(out, "%s\n", text.c_str());
    }
}

void emit_json(const Object &o) {
    std::string text = first_json_object ? "\n    {" : ",\n    {";
    first_json_object = false;
    text += "\"path\": " + json_string(o.path) + ", \"kind\": " + json_string(o.kind);
    if (!o.first_path.empty()) text += ", \"same_as\": " + json_string(o.first_path);
    if (!o.link_target.empty()) text += ", \"target\": " + json_string(o.link_target);
    if (o.kind == "dataset" && o.described) {
        text += ", \"dataspace\": " + json_string(o.null_space ? "null" : o.scalar ? "scalar" : "simple");
        text += ", \"extents\": " + shape_json(o.dims) + ", \"maximum_extents\": " + shape_json(o.maxdims);
        text += ", \"type\": " + json_string(o.type);
        if (!o.layout.empty()) text += ", \"layout\": " + json_string(o.layout);
        if (!o.fill.empty()) text += ", \"fill_value\": " + o.fill;
    }
    if (o.has_data) text += ", \"data\": [" + o.data + "]";
    if (o.has_slab) text += ", \"slab\": [" + o.slab + "]";
    if (!o.note.empty()) text += ", \"not_shown\": " + json_string(o.note);
    if (!o.attributes.empty()) {
        text += ", \"attributes\": [";
        for (size_t i = 0; i < o.attributes.size(); ++i) {
            const Attribute &a = o.attributes[i];
            text += (i ? ", {" : "{") + std::string("\"name\": ") + json_string(a.name) + ", \"type\": " + json_string(a.type) +
                   ", \"dataspace\": " + json_string(a.null_space ? "null" : a.shape == "scalar" ? "scalar" : "simple") +
                   ", \"extents\": " + shape_json(a.dims);
            if (a.has_values) text += ", \"values\": [" + a.values + "]";
            if (!a.note.empty()) text += ", \"not_shown\": " + json_string(a.note);
            text += "}";
        }
        text += "]";
    }
    fputs((text + "}").c_str(), out);
}

void emit(const Object &o, int indent) {
    if (json) emit_json(o);
    else emit_text(o, indent);
}

// ---- The walk -------------------------------------------------------------------------------


std::string child_path(const std::string &parent, const std::string &name) { return parent == "/" ? "/" + name : parent + "/" + name; }

std::string link_target(hid_t group, const std::string &name, int type) {
    H5L_info2_t info;
    if (H5Lget_info2(group, name.c_str(), &info, H5P_DEFAULT) < 0 || info.u.val_size == 0) return "";
    std::vector<char> value(info.u.val_size + 1, '\0');
    if (H5Lget_val(group, name.c_str(), value.data(), info.u.val_size, H5P_DEFAULT) < 0) return "";
    if (type == H5G_LINK) return std::string(value.data());
    const char *file = nullptr, *object = nullptr;
    if (info.type == H5L_TYPE_EXTERNAL && H5Lunpack_elink_val(value.data(), info.u.val_size, nullptr, &file, &object) >= 0)
        return std::string(file) + ":" + object;
    return format("user-defined link of type %d", static_cast<int>(info.type));
}

void walk_group(zelk_id *group, const std::string &path, int indent, int depth);

void show_member(zelk_id *group, const std::string &parent_path, const std::string &name, int type, int indent, int depth) {
    Object o;
    o.name = name;
    o.path = child_path(parent_path, name);
    switch (type) {
    case H5G_GROUP: o.kind = "group"; break;
    case H5G_DATASET: o.kind = "dataset"; break;
    case H5G_TYPE: o.kind = "named datatype"; break;
    case H5G_LINK: o.kind = "soft link"; break;
    case H5G_UDLINK: o.kind = "external link"; break;
    default: o.kind = "unknown"; break;
    }
    if (type == H5G_LINK || type == H5G_UDLINK) {
        o.link_target = link_target(group->grp_id, name, type);
        if (o.link_target.empty()) problem(o.path, "the link's target cannot be read");
        emit(o, indent);
        return;
    }
    if (type == H5G_TYPE) {
        hid_t object = H5Oopen(group->grp_id, name.c_str(), H5P_DEFAULT);
        bool has_attributes;
        if (object >= 0 && !seen.again(object, o, has_attributes)) o.type = describe_type(object);
        if (object >= 0) H5Oclose(object);
    }
    if (type == H5G_DATASET) {
        gather_dataset(group, name, o);
        emit(o, indent);
    } else if (type == H5G_GROUP) {
        zelk_id sub;
        if (zelk_set_grp(group, name.c_str(), &sub) != 0) {
            problem(o.path, with_reason("the group cannot be opened"));
            emit(o, indent);
            return;
        }
        bool has_attributes = true;
        if (seen.again(sub.grp_id, o, has_attributes)) {
            emit(o, indent);
        } else {
            bool cut = max_depth >= 0 && depth + 1 > max_depth;
            if (cut) o.note = format("not walked: deeper than --max-depth %d", max_depth);
            else if (has_attributes) gather_attributes(&sub, o.path, o);
            emit(o, indent);
            if (!cut) walk_group(&sub, o.path, indent + 2, depth + 1);
        }
        if (zelk_close(&sub) != 0) problem(o.path, "the group cannot be released");
    } else {
        if (!o.type.empty()) o.kind += ", " + o.type;
        emit(o, indent);
    }
}

void walk_group(zelk_id *group, const std::string &path, int indent, int depth) {
    // The library's listing lasts until the next one: walk a copy.
    listing_copy members;
    if (copy_listing(group, &members) != 0) {
        problem(path, "the group cannot be listed");
        return;
    }
    for (int i = 0; i < members.n; ++i) show_member(group, path, members.names[i], members.types[i], indent, depth);
    free_listing(&members);
}

// HDF5's metadata cache doubles (by at most 4 MiB) when an epoch's hit rate
// falls below 0.9.  A walk reads each object's header a few times in a row and
// never again, so its hit rate stays near 0.88 at any size, and the cache
// would fill up to 32 MiB with headers that are not read again: searching
// and finally releasing them made the whole walk take a quarter to a half
// longer than with a small cache.  What a larger cache does help is metadata read again
// and again that does not fit, such as the index and heap of a large dense
// group visited in another order than it was written; the hit rate then
// falls to about 0.83.  So the cache grows only below 0.86, and then
// fourfold (at most 8 MiB an epoch).  The flash increase, which makes room
// for an entry larger than the cache (the name heap of a large group), and
// HDF5's limit of 32 MiB stay as they are.  Speed only: when the setting
// fails, the walk goes on with HDF5's.
void tune_metadata_cache(hid_t file) {
    H5AC_cache_config_t config;
    config.version = H5AC__CURR_CACHE_CONFIG_VERSION;
    if (H5Fget_mdc_config(file, &config) < 0) return;
    config.incr_mode = H5C_incr__threshold;
    config.lower_hr_threshold = 0.86;
    config.increment = 4.0;
    config.apply_max_increment = true;
    config.max_increment = 8 * 1024 * 1024;
    H5Fset_mdc_config(file, &config);
}

// What a writer leaves in the superblock of a file it has open (HDF5
// refuses an ordinary open then and points at h5clear).
const char *const writer_mark = "marked as open by a writer";

// Why an HDF5 file could not be opened, from the errors on HDF5's stack.
herr_t find_reason(unsigned, const H5E_error2_t *error, void *reason) {
    std::string &r = *static_cast<std::string *>(reason);
    // HDF5: "truncated file: eof = 121899, sblock->base_addr = 0, stored_eof = 127093".
    unsigned long long eof = 0, base = 0, stored = 0;
    if (error->min_num == H5E_TRUNCATED && error->desc &&
        sscanf(error->desc, "truncated file: eof = %llu, sblock->base_addr = %llu, stored_eof = %llu", &eof, &base,
               &stored) == 3 &&
        stored > eof)
        r = format("truncated: it has %llu bytes where HDF5 expects %llu; if a writer was stopped by a full disk, "
                   "`truncate -s %llu FILE` makes it open again, with what the writer had flushed before the disk "
                   "filled (zelkx_flush), and what it wrote afterwards may read as zeros; a copy cut short has lost "
                   "its end",
                   eof, base + stored, base + stored);
    else if (error->min_num == H5E_TRUNCATED) r = "truncated";
    else if (error->desc && strstr(error->desc, "h5clear")) r = writer_mark;
    else if (error->min_num == H5E_CANTLOCKFILE && r.empty()) r = "locked by another process (HDF5 file locking)";
    return 0;
}

// A file that a writer has marked as open: an SWMR writer that still runs,
// or any writer that ended without closing it (killed, crashed).  The file
// cannot tell which, so the note gives the file's age and what to do.
bool open_marked_file(const char *file_name, const struct stat &status, zelk_id &file) {
    long age = static_cast<long>(time(nullptr) - status.st_mtime);
    if (zelkx_openr_swmr(file_name, &file) == 0) {
        say(file_name, format("being written by an SWMR writer (last changed %ld s ago), or left by one that stopped; "
                              "shown as far as it was flushed; if no writer has it open, `h5clear -s -i %s` makes it an "
                              "ordinary file again", age, file_name),
            false);
        return true;
    }
    problem(file_name, format("an HDF5 file that a writer left marked as open (last changed %ld s ago): the writer is "
                              "still running or ended without closing it; if none runs, `h5clear -s -i %s` clears the "
                              "mark, and what the writer had flushed can then be read", age, file_name));
    return false;
}

int usage(FILE *to, int status) {
    fprintf(to,
            "usage: zelk-ls [--data] [--slab START:COUNT[,START:COUNT...]] [--details] [--json] [--max-depth N] FILE [PATH]\n"
            "       zelk-ls --help | --version\n"
            "Prints the objects below PATH (default /) of an HDF5 file: kinds, extents, datatypes,\n"
            "layout, link targets and attributes.  FILE may be an http://, https:// or s3:// URL\n"
            "(read-only; see docs/remote.md for the settings).\n"
            "  --data          print the values of every dataset\n"
            "  --slab S:C,...  print one slab of every dataset instead (a START:COUNT per dimension)\n"
            "  --details, -v   also the layout of datasets: chunk shape, filters, fill value\n"
            "  --json          one JSON document with the same content\n"
            "  --max-depth N   walk at most N levels of groups below PATH, and say where it cuts\n"
            "Exit status: 0 all shown, 1 something could not be read or described, 2 usage error.\n");
    return status;
}

// A usage error: what was wrong, the one-line usage and where the help is,
// on standard error; status 2.
int usage_error(const std::string &what) {
    fprintf(stderr,
            "zelk-ls: %s\n"
            "usage: zelk-ls [--data] [--slab START:COUNT[,START:COUNT...]] [--details] [--json] [--max-depth N] FILE [PATH]\n"
            "zelk-ls --help tells more\n",
            what.c_str());
    return 2;
}

bool parse_slab(const char *text) {
    slab_rank = 0;
    const char *p = text;
    while (*p) {
        char *end;
        if (slab_rank == ZELK_MAX_RANK) return false;
        long start = strtol(p, &end, 10);
        if (end == p || *end != ':') return false;
        p = end + 1;
        long count = strtol(p, &end, 10);
        if (end == p || start < 0 || count < 0 || start > 0x7fffffff || count > 0x7fffffff) return false;
        slab_start[slab_rank] = static_cast<int>(start);
        slab_count[slab_rank] = static_cast<int>(count);
        ++slab_rank;
        p = end;
        if (*p == ',') ++p;
        else if (*p) return false;
    }
    return slab_rank > 0;
}

}  // namespace

int main(int argc, char **argv) {
    const char *file_name = nullptr, *path = nullptr;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") return usage(stdout, 0);
        if (arg == "--version") {
            unsigned major = 0, minor = 0, release = 0;
            H5get_libversion(&major, &minor, &release);
            printf("zelk-ls %s (libzelk %s, HDF5 %u.%u.%u)\n", version, version, major, minor, release);
            return 0;
        }
        if (arg == "--data") print_data = true;
        else if (arg == "--details" || arg == "-v") details = true;
        else if (arg == "--json") json = true;
        else if (arg == "--slab" || arg.rfind("--slab=", 0) == 0) {
            const char *value = arg == "--slab" ? (++i < argc ? argv[i] : nullptr) : argv[i] + 7;
            if (!value) return usage_error("--slab needs START:COUNT pairs, one per dimension");
            if (!parse_slab(value))
                return usage_error(format("--slab needs START:COUNT pairs of numbers from 0, not \"%s\"", value));
        } else if (arg == "--max-depth" || arg.rfind("--max-depth=", 0) == 0) {
            const char *value = arg == "--max-depth" ? (++i < argc ? argv[i] : nullptr) : argv[i] + 12;
            char *end = nullptr;
            long depth = value ? strtol(value, &end, 10) : -1;
            if (!value) return usage_error("--max-depth needs a number of levels");
            if (!*value || *end || depth < 0 || depth > 1000000)
                return usage_error(format("--max-depth needs a number of levels from 0 to 1000000, not \"%s\"", value));
            max_depth = static_cast<int>(depth);
        } else if (arg.size() > 1 && arg[0] == '-') {
            return usage_error(format("unknown option \"%s\"", argv[i]));
        } else if (!file_name) {
            file_name = argv[i];
        } else if (!path) {
            path = argv[i];
        } else {
            return usage_error(format("one FILE and one PATH at most; \"%s\" is one too many", argv[i]));
        }
    }
    if (!file_name) return usage_error("no FILE given");

    // A file that cannot be listed at all: the reason on standard error and,
    // with --json, a document that says it, so that a JSON reader has one.
    auto json_error = [&](const std::string &reason) {
        if (json)
            printf("{\"file\": %s, \"error\": %s, \"objects\": []}\n", json_string(file_name).c_str(),
                   json_string(reason).c_str());
    };
    auto cannot_list = [&](const std::string &reason) {
        problem(file_name, reason);
        json_error(reason);
        return 1;
    };
    zelk_id file;
    bool remote = strncmp(file_name, "http://", 7) == 0 || strncmp(file_name, "https://", 8) == 0 ||
                  strncmp(file_name, "s3://", 5) == 0;
    if (remote) {
        // The library's one line (the URL and the reason) becomes the tool's.
        H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr);
        zelkx_quiet_begin();
        int opened = zelkx_openr_url(file_name, &file);
        char line[1024] = "";
        zelkx_messages(line, sizeof line);
        zelkx_quiet_end();
        if (opened != 0) {
            const char *reason = strstr(line, "zelkx_openr_url: ");
            reason = reason ? strstr(reason + 17, ": ") : nullptr;
            return cannot_list(reason ? reason + 2 : "cannot be opened");
        }
    }
    struct stat status;
    if (!remote && stat(file_name, &status) != 0) return cannot_list(strerror(errno));
    if (!remote && S_ISDIR(status.st_mode)) return cannot_list("a directory, not an HDF5 file");
    if (!remote && access(file_name, R_OK) != 0) return cannot_list(strerror(errno));
    // HDF5's own error stacks would land among the tool's messages.
    H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr);
    if (!remote && zelk_openr(file_name, 0, &file) != 0) {
        htri_t is_hdf5 = H5Fis_hdf5(file_name);
        if (is_hdf5 <= 0) {
            return cannot_list("not an HDF5 file");
        } else {
            std::string reason;
            hid_t again = H5Fopen(file_name, H5F_ACC_RDONLY, H5P_DEFAULT);
            if (again >= 0) H5Fclose(again);
            else H5Ewalk2(H5E_DEFAULT, H5E_WALK_DOWNWARD, find_reason, &reason);
            size_t placeholder = reason.find(" FILE`");
            if (placeholder != std::string::npos) reason.replace(placeholder + 1, 4, file_name);
            if (reason != writer_mark)
                return cannot_list("an HDF5 file that cannot be opened: " +
                                   (reason.empty() ? std::string("damaged or unreadable") : reason));
            if (!open_marked_file(file_name, status, file)) {
                json_error("an HDF5 file that a writer left marked as open");
                return 1;
            }
        }
        if (problems) return 1;
    }
    tune_metadata_cache(file.file_id);
    if (json) {
        int document = dup(1);
        FILE *stream = document >= 0 ? fdopen(document, "w") : nullptr;
        if (!stream) {
            fprintf(stderr, "zelk-ls: cannot set up the JSON output\n");
            return 1;
        }
        out = stream;
        fflush(stdout);
        dup2(2, 1);
        fprintf(out, "{\"file\": %s, \"objects\": [", json_string(file_name).c_str());
    }

    std::string start = path ? path : "/";
    while (start.size() > 1 && start.back() == '/') start.pop_back();
    if (start.empty() || start.find_first_not_of('/') == std::string::npos) {
        Object root;
        root.name = root.path = "/";
        root.kind = "group";
        bool has_attributes = true;
        seen.again(file.grp_id, root, has_attributes);
        if (has_attributes) gather_attributes(&file, "/", root);
        emit(root, 0);
        walk_group(&file, "/", 2, 0);
    } else {
        int exists = 0;
        // What the path names, asked of HDF5 first: the path query prints its
        // own message for a path through a dataset, and an attribute's path
        // (DATASET/ATTRIBUTE) names no object at all.  The object's holder
        // and its name in it.
        size_t last_slash = start.find_last_of('/');
        std::string holder_path = last_slash == std::string::npos || last_slash == 0 ? "/" : start.substr(0, last_slash);
        std::string last_name = last_slash == std::string::npos ? start : start.substr(last_slash + 1);
        bool is_object = H5Oexists_by_name(file.grp_id, start.c_str(), H5P_DEFAULT) > 0;
        if (!is_object && H5Oexists_by_name(file.grp_id, holder_path.c_str(), H5P_DEFAULT) > 0 &&
            H5Aexists_by_name(file.grp_id, holder_path.c_str(), last_name.c_str(), H5P_DEFAULT) > 0) {
            problem(start, format("an attribute of %s, not an object: `zelk-ls %s %s` shows it with the others",
                                  holder_path.c_str(), file_name, holder_path.c_str()));
        } else if (!is_object || zelk_inq_path(&file, start.c_str(), &exists) != 0 || !exists) {
            problem(start, format("no such object in %s", file_name));
        } else {
            zelk_id parent = file, opened;
            bool own = holder_path != "/" && zelk_set_grp(&file, holder_path.c_str(), &opened) == 0;
            if (own) parent = opened;
            int n = 0, *types = nullptr, type = -1;
            char **names = nullptr;
            if (zelk_grp_contents(&parent, &n, &names, &types) == 0)
                for (int i = 0; i < n; ++i)
                    if (last_name == names[i]) type = types[i];
            std::string parent_path = holder_path[0] == '/' ? holder_path : "/" + holder_path;
            show_member(&parent, parent_path, last_name, type, 0, 0);
            if (own) zelk_close(&opened);
        }
    }
    if (json) fprintf(out, "\n]}\n");
    if (zelk_close(&file) != 0) problem(file_name, "the file cannot be released");
    return problems ? 1 : 0;
}
