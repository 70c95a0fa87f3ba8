// Interposers over every HDF5 function that libzelk.so imports.  The
// executable is linked with its symbols exported, so libzelk.so binds to these
// definitions; each forwards to the real function unless it was armed to fail.
#include <dlfcn.h>
#include <pthread.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <H5FDdevelop.h>
#include <cstdarg>
#include <cstdio>

#include "harness.h"

namespace fault {
namespace {

// One record for the whole process, with two switches that work apart from each other: nth != 0
// means failures are armed, and tracing means calls are being listed. Either or both may be on.
// There is no lock; should_fail changes the counters and lists on the owner thread alone.
struct State {
    // The pointer is kept, not the text, so the string given to arm must stay alive while the
    // failure is armed.
    const char *only = nullptr;  // null: any function
    // Counted from 1 over the matching calls, so 1 fails the first of them.
    int nth = 0;                 // 0: disarmed
    Mode mode = Mode::transient;
    // Matching calls since the last arm, including those let through. Calls that `only` filters
    // out don't advance it.
    int seen = 0;
    int injected = 0;
    // Cleared by each arm and set again by arm_value, so a chosen value never carries over into a
    // later plain failure.
    bool has_value = false;      // the failing call returns `value` instead of its failure value
    long long value = 0;
    bool tracing = false;
    std::vector<std::string> trace;
    std::vector<std::string> engine_trace;  // the chunk engine's part of the last trace
    // This list and the next one outlive disarm and are emptied by the next arm, so a test can
    // switch the failure off first and then look at what was hit.
    std::vector<std::string> injected_calls;
    std::vector<hid_t> refused_releases;
    // Calls from another thread are neither counted, traced nor failed, so the tested operation
    // must run on the thread that called arm or start_trace last.
    pthread_t owner{};  // the thread that armed or started the trace
};

// A local static is built on first use. Interposed functions, malloc among them, can be called
// before this file's own globals are initialised, and a plain global might not exist yet at that
// point.
State &state() {
    static State s;
    return s;
}

// Gives the load address of the shared object that holds `function`, which is what dladdr reports
// for any code address inside the same object. RTLD_NOLOAD finds the library only if it is already
// loaded, so a misspelt or unlinked library name ends in abort instead of bringing in a second
// copy whose address no caller would match.
const void *base_of(const char *library, const char *function) {
    void *handle = dlopen(library, RTLD_LAZY | RTLD_NOLOAD);
    void *symbol = handle ? dlsym(handle, function) : nullptr;
    Dl_info info{};
    if (!symbol || !dladdr(symbol, &info)) abort();
    return static_cast<const void *>(info.dli_fbase);
}

// The static keeps the address after the first call, so later comparisons cost no dlopen or dlsym.
const void *zelk_base() {
    static const void *base = base_of(ZELK_LIBRARY_NAME, "zelk_close");
    return base;
}

// The companion library's calls count as the library's too.
const void *zelkx_base() {
    // Any function that the companion library defines would do here; just the base address of its
    // object is used.
    static const void *base = base_of(ZELKX_LIBRARY_NAME, "zelkx_append");
    return base;
}
// And so do the chunk engine's, which both libraries make through it.
const void *chunks_base() {
    // This function has C++ linkage, so dlsym needs its mangled name. If its name, namespace or
    // parameters change, the lookup fails and the program aborts at start-up.
    static const void *base = base_of(ZELK_CHUNKS_LIBRARY_NAME, "_ZN11zelk_chunks7threadsEv");
    return base;
}

// Looked up while nothing is armed, so that the allocator interposers never
// reach the dynamic linker from inside an allocation.
const void *const eager_base = zelk_base();
// The call matters more than the stored pointer: it fills the static inside zelkx_base, which
// from_zelk reads later, possibly from within malloc.
const void *const eager_companion_base = zelkx_base();
const void *const eager_chunks_base = chunks_base();

// `caller` is a return address, so it lies in the code that made the call. An address that belongs
// to no loaded object makes dladdr return 0 and counts as not the engine.
bool from_engine(const void *caller) {
    Dl_info info{};
    return dladdr(caller, &info) && info.dli_fbase == chunks_base();
}
// Sorts calls by the object they come from. A test that calls H5Dopen2 itself, or HDF5 calling one
// of its own functions, has another base address and goes straight to the real function. The
// engine is included, so whatever from_engine accepts is accepted here too.
bool from_zelk(const void *caller) {
    Dl_info info{};
    return dladdr(caller, &info) && (info.dli_fbase == zelk_base() || info.dli_fbase == zelkx_base() || info.dli_fbase == chunks_base());
}

}  // namespace

// RTLD_NEXT searches the objects loaded after this executable, so it skips the interposer of the
// same name and finds the real definition. A plain lookup would return the interposer, which would
// then call itself without end. Callers keep the result in a static, so each name is looked up
// once.
void *real_symbol(const char *name) {
    void *symbol = dlsym(RTLD_NEXT, name);
    if (!symbol) abort();
    return symbol;
}

// Asked by each interposer at every call. It filters by switch, thread and calling library, then
// lists the call if tracing, then counts it if armed. A true result only tells the interposer to
// fail; returning the failure value is left to the interposer.
bool should_fail(const char *function, const void *caller) {
    State &s = state();
    // The cheap test comes first because with the allocator interposed every malloc in the process
    // passes here. It also lets calls through during start-up, before the base addresses are
    // known.
    if (s.nth == 0 && !s.tracing) return false;
    // The chunk engine's worker threads (which only allocate) are left
    // alone: what the sweep counts must not depend on their scheduling.
    if (!pthread_equal(pthread_self(), s.owner)) return false;
    // This test also stops recursion. Growing the lists below allocates, which enters malloc and
    // should_fail again, but that allocation is requested from outside the three libraries and is
    // turned away here.
    if (!from_zelk(caller)) return false;
    // Listed before the arming test, so a trace holds calls that `only` would skip and calls about
    // to fail. With `only` null, the calls traced are the same ones that `seen` counts, so a trace
    // of 12 entries means nth from 1 to 12 can hit something.
    if (s.tracing) {
        s.trace.emplace_back(function);
        if (from_engine(caller)) s.engine_trace.emplace_back(function);
    }
    // nth is 0 here when only tracing is on. Names are compared by content, so `only` has to be
    // spelt exactly as the interposed function, or as malloc, calloc or realloc.
    if (s.nth == 0 || (s.only && strcmp(s.only, function) != 0)) return false;
    ++s.seen;
    // With nth = 2, the first matching call gives seen = 1 and passes, and the second fails. The
    // third, with seen = 3, passes in transient mode because 3 == 2 is false, and fails in the
    // other mode because 3 >= 2.
    bool fail = s.mode == Mode::transient ? s.seen == s.nth : s.seen >= s.nth;
    if (fail) {
        // If this is still 0 after the tested operation, nth was larger than the number of
        // matching calls, which is how a loop over nth can tell that it has reached the end.
        ++s.injected;
        // The chunk engine's calls are marked: a failure there sends the
        // transfer to HDF5's path instead of failing it.
        s.injected_calls.emplace_back(from_engine(caller) ? std::string("engine:") + function : std::string(function));
    }
    return fail;
}

// Called by the release interposers after should_fail has said yes. The real close was not run, so
// the identifier is still open in HDF5 and the test can close it afterwards.
void refused_release(hid_t id) { state().refused_releases.push_back(id); }
std::vector<std::string> injected_calls() { return state().injected_calls; }
std::vector<hid_t> refused_releases() { return state().refused_releases; }

// Makes one call return `value` without running the real function. For example,
// arm_value("H5Sget_simple_extent_ndims", 40, 1) makes the first such call from the library report
// 40 dimensions. arm has to come first, since it clears has_value.
void arm_value(const char *function, long long value, int nth) {
    arm(function, nth, Mode::transient);
    state().has_value = true;
    state().value = value;
}

// `value` is written in both cases but means something only when the result is true. Asking does
// not use up the setting.
bool has_value(long long &value) {
    value = state().value;
    return state().has_value;
}

// Starts a new experiment: the counts and records of the previous one are dropped, and the calling
// thread becomes the owner. Null `function` matches any interposed function, and nth = 0 leaves
// everything disarmed. A running trace goes on untouched.
void arm(const char *function, int nth, Mode mode) {
    State &s = state();
    s.has_value = false;
    s.only = function;
    s.nth = nth;
    s.mode = mode;
    s.seen = 0;
    s.injected = 0;
    s.injected_calls.clear();
    s.refused_releases.clear();
    s.owner = pthread_self();
}

// Resets nth alone, so the count, the injected calls and the refused releases can still be read.
// Tracing, if on, continues.
void disarm() { state().nth = 0; }
int injected() { return state().injected; }

// Takes over ownership from an earlier arm as well, so any armed failure now applies to this
// thread. nth is left as it is, which allows a trace of a run with a failure in it.
void start_trace() {
    state().owner = pthread_self();
    state().trace.clear();
    state().engine_trace.clear();
    state().tracing = true;
}

// A copy, which stays available after stop_trace until the next start_trace clears it.
std::vector<std::string> engine_trace() { return state().engine_trace; }

// Hands the list over instead of copying it, so it can be collected once per start_trace. The
// engine's part is left in place for engine_trace.
std::vector<std::string> stop_trace() {
    state().tracing = false;
    return std::move(state().trace);
}

#if defined(__SANITIZE_ADDRESS__) || !ZELK_INTERPOSE_ALLOCATOR
// Tests ask this before arming malloc, calloc or realloc; where it is false those interposers are
// not compiled and nothing would ever fail. The condition must remain the exact opposite of the
// one around them at the end.
bool can_fail_allocations() { return false; }
#else
bool can_fail_allocations() { return true; }
#endif

}  // namespace fault

// Defines one interposer. `params` and `args` carry their own parentheses, so their commas don't
// split the macro's arguments. #name is the text that arm's function name is compared with. The
// return address has to be taken in the interposer itself, since inside a helper it would point
// back into this executable. `value` is set by has_value before the conditional reads it.
#define ZELK_INTERPOSE(ret, name, failure, params, args)                                  \
    extern "C" ret name params {                                                           \
        using function_type = ret(*) params;                                               \
        static auto real = reinterpret_cast<function_type>(fault::real_symbol(#name));     \
        if (fault::should_fail(#name, __builtin_return_address(0))) {                      \
            long long value;                                                               \
            return fault::has_value(value) ? static_cast<ret>(value) : (failure);          \
        }                                                                                  \
        return real args;                                                                  \
    }

// A member's name, allocated by HDF5: failing gives null.
extern "C" char *H5Tget_member_name(hid_t type, unsigned index) {
    static auto real = reinterpret_cast<char *(*)(hid_t, unsigned)>(fault::real_symbol("H5Tget_member_name"));
    // Written out by hand because the macro's static_cast from long long to a pointer does not
    // compile. A value set by arm_value is therefore ignored, and the result is null.
    if (fault::should_fail("H5Tget_member_name", __builtin_return_address(0))) return nullptr;
    return real(type, index);
}

// Releases that are made to fail record the identifier HDF5 still holds.
#define ZELK_INTERPOSE_RELEASE(name)                                                      \
    extern "C" herr_t name(hid_t id) {                                                     \
        static auto real = reinterpret_cast<herr_t (*)(hid_t)>(fault::real_symbol(#name)); \
        if (fault::should_fail(#name, __builtin_return_address(0))) {                      \
            fault::refused_release(id);                                                    \
            return -1;                                                                     \
        }                                                                                  \
        return real(id);                                                                   \
    }

// From here on, each entry must repeat the signature in HDF5's headers. The failure is -1 for
// identifiers and statuses, 0 for sizes and HADDR_UNDEF for addresses, while H5Fis_hdf5 answers 0,
// meaning "not an HDF5 file". The release form ignores arm_value and always fails with -1.
ZELK_INTERPOSE_RELEASE(H5Aclose)
ZELK_INTERPOSE(hid_t, H5Acreate2, -1, (hid_t l, const char *n, hid_t t, hid_t s, hid_t c, hid_t a), (l, n, t, s, c, a))
ZELK_INTERPOSE(herr_t, H5Adelete, -1, (hid_t l, const char *n), (l, n))
ZELK_INTERPOSE(htri_t, H5Aexists, -1, (hid_t l, const char *n), (l, n))
ZELK_INTERPOSE(herr_t, H5Arename, -1, (hid_t l, const char *o, const char *n), (l, o, n))
ZELK_INTERPOSE(herr_t, H5Aiterate2, -1, (hid_t l, H5_index_t i, H5_iter_order_t o, hsize_t *x, H5A_operator2_t op, void *d),
               (l, i, o, x, op, d))
ZELK_INTERPOSE(hid_t, H5Aopen, -1, (hid_t l, const char *n, hid_t a), (l, n, a))
ZELK_INTERPOSE(hid_t, H5Acreate1, -1, (hid_t l, const char *n, hid_t t, hid_t s, hid_t p), (l, n, t, s, p))
ZELK_INTERPOSE(hid_t, H5Aget_space, -1, (hid_t a), (a))
ZELK_INTERPOSE(hsize_t, H5Aget_storage_size, 0, (hid_t a), (a))
ZELK_INTERPOSE(hid_t, H5Aget_type, -1, (hid_t a), (a))
ZELK_INTERPOSE(hid_t, H5Aopen_name, -1, (hid_t l, const char *n), (l, n))
ZELK_INTERPOSE(herr_t, H5Aread, -1, (hid_t a, hid_t t, void *b), (a, t, b))
ZELK_INTERPOSE(herr_t, H5Awrite, -1, (hid_t a, hid_t t, const void *b), (a, t, b))
ZELK_INTERPOSE_RELEASE(H5Dclose)
ZELK_INTERPOSE(hid_t, H5Dcreate2, -1, (hid_t l, const char *n, hid_t t, hid_t s, hid_t lc, hid_t dc, hid_t da),
               (l, n, t, s, lc, dc, da))
ZELK_INTERPOSE(herr_t, H5Dset_extent, -1, (hid_t d, const hsize_t s[]), (d, s))
ZELK_INTERPOSE(hid_t, H5Dcreate1, -1, (hid_t l, const char *n, hid_t t, hid_t s, hid_t p), (l, n, t, s, p))
ZELK_INTERPOSE(hid_t, H5Dget_create_plist, -1, (hid_t d), (d))
ZELK_INTERPOSE(haddr_t, H5Dget_offset, HADDR_UNDEF, (hid_t d), (d))
ZELK_INTERPOSE(hsize_t, H5Dget_storage_size, 0, (hid_t d), (d))
ZELK_INTERPOSE(hid_t, H5Dget_space, -1, (hid_t d), (d))
ZELK_INTERPOSE(hid_t, H5Dget_type, -1, (hid_t d), (d))
ZELK_INTERPOSE(hid_t, H5Dopen1, -1, (hid_t l, const char *n), (l, n))
ZELK_INTERPOSE(hid_t, H5Dopen2, -1, (hid_t l, const char *n, hid_t a), (l, n, a))
ZELK_INTERPOSE(herr_t, H5Dread, -1, (hid_t d, hid_t t, hid_t m, hid_t f, hid_t x, void *b), (d, t, m, f, x, b))
ZELK_INTERPOSE(herr_t, H5Dwrite, -1, (hid_t d, hid_t t, hid_t m, hid_t f, hid_t x, const void *b), (d, t, m, f, x, b))
ZELK_INTERPOSE(herr_t, H5Eget_auto2, -1, (hid_t e, H5E_auto2_t *f, void **c), (e, f, c))
ZELK_INTERPOSE(herr_t, H5Eset_auto2, -1, (hid_t e, H5E_auto2_t f, void *c), (e, f, c))
ZELK_INTERPOSE(hid_t, H5Eget_current_stack, -1, (void), ())
ZELK_INTERPOSE(herr_t, H5Eset_current_stack, -1, (hid_t e), (e))
ZELK_INTERPOSE(herr_t, H5Eclose_stack, -1, (hid_t e), (e))
ZELK_INTERPOSE_RELEASE(H5Fclose)
ZELK_INTERPOSE(hid_t, H5Fcreate, -1, (const char *n, unsigned fl, hid_t c, hid_t a), (n, fl, c, a))
ZELK_INTERPOSE(herr_t, H5Fflush, -1, (hid_t f, H5F_scope_t s), (f, s))
ZELK_INTERPOSE(herr_t, H5Fget_intent, -1, (hid_t f, unsigned *i), (f, i))
ZELK_INTERPOSE(herr_t, H5Fget_fileno, -1, (hid_t f, unsigned long *n), (f, n))
ZELK_INTERPOSE(ssize_t, H5Fget_obj_ids, -1, (hid_t f, unsigned t, size_t m, hid_t *o), (f, t, m, o))
ZELK_INTERPOSE(htri_t, H5Fis_hdf5, 0, (const char *n), (n))
ZELK_INTERPOSE(hid_t, H5Fopen, -1, (const char *n, unsigned fl, hid_t a), (n, fl, a))
ZELK_INTERPOSE_RELEASE(H5Gclose)
ZELK_INTERPOSE(hid_t, H5Gcreate2, -1, (hid_t l, const char *n, hid_t lc, hid_t gc, hid_t ga), (l, n, lc, gc, ga))
ZELK_INTERPOSE(hid_t, H5Gopen2, -1, (hid_t l, const char *n, hid_t a), (l, n, a))
ZELK_INTERPOSE(hid_t, H5Gcreate1, -1, (hid_t l, const char *n, size_t h), (l, n, h))
// Armed with a value, the group info succeeds but reports that many members.
extern "C" herr_t H5Gget_info(hid_t loc, H5G_info_t *info) {
    static auto real = reinterpret_cast<herr_t (*)(hid_t, H5G_info_t *)>(fault::real_symbol("H5Gget_info"));
    // Reversed compared with the macro: the ordinary path leaves first, and what follows handles
    // an armed call.
    if (!fault::should_fail("H5Gget_info", __builtin_return_address(0))) return real(loc, info);
    long long members;
    if (!fault::has_value(members)) return -1;
    // The real call runs first so that the other fields are filled in, and then the count is
    // replaced. A group of 3 members armed with 5000000000 reports that many, more than an int can
    // hold, without a file of that size.
    herr_t status = real(loc, info);
    info->nlinks = static_cast<hsize_t>(members);
    return status;
}
ZELK_INTERPOSE(herr_t, H5Gget_objinfo, -1, (hid_t l, const char *n, hbool_t f, H5G_stat_t *s), (l, n, f, s))
ZELK_INTERPOSE(hid_t, H5Gopen1, -1, (hid_t l, const char *n), (l, n))
ZELK_INTERPOSE(ssize_t, H5Iget_name, -1, (hid_t o, char *n, size_t s), (o, n, s))
ZELK_INTERPOSE(htri_t, H5Iis_valid, -1, (hid_t i), (i))
ZELK_INTERPOSE(herr_t, H5Literate2, -1,
               (hid_t g, H5_index_t i, H5_iter_order_t o, hsize_t *x, H5L_iterate2_t op, void *d), (g, i, o, x, op, d))
ZELK_INTERPOSE(hid_t, H5Iget_file_id, -1, (hid_t i), (i))
ZELK_INTERPOSE(herr_t, H5Dflush, -1, (hid_t d), (d))
ZELK_INTERPOSE(herr_t, H5Drefresh, -1, (hid_t d), (d))
ZELK_INTERPOSE(herr_t, H5Pset_libver_bounds, -1, (hid_t p, H5F_libver_t l, H5F_libver_t h), (p, l, h))
ZELK_INTERPOSE(herr_t, H5Fstart_swmr_write, -1, (hid_t f), (f))
// A pointer result: no chosen value, only the failure.
extern "C" H5T_conv_t H5Tfind(hid_t s, hid_t d, H5T_cdata_t **c) {
    static auto real = reinterpret_cast<H5T_conv_t (*)(hid_t, hid_t, H5T_cdata_t **)>(fault::real_symbol("H5Tfind"));
    // As with the member name, null is the failure even if a value was armed, because the result
    // is a function pointer.
    if (fault::should_fail("H5Tfind", __builtin_return_address(0))) return nullptr;
    return real(s, d, c);
}
// Where a result is an enumeration, the failure is that type's own error member, such as H5I_BADID
// or H5T_STR_ERROR. arm_value can still choose another member by its number, since the macro casts
// it.
ZELK_INTERPOSE(herr_t, H5Treclaim, -1, (hid_t t, hid_t s, hid_t p, void *b), (t, s, p, b))
ZELK_INTERPOSE(H5I_type_t, H5Iget_type, H5I_BADID, (hid_t i), (i))
ZELK_INTERPOSE(H5T_str_t, H5Tget_strpad, H5T_STR_ERROR, (hid_t t), (t))
ZELK_INTERPOSE(htri_t, H5Lexists, -1, (hid_t l, const char *n, hid_t p), (l, n, p))
ZELK_INTERPOSE(herr_t, H5Lget_info2, -1, (hid_t l, const char *n, H5L_info2_t *i, hid_t p), (l, n, i, p))
ZELK_INTERPOSE(hid_t, H5Oopen, -1, (hid_t l, const char *n, hid_t p), (l, n, p))
ZELK_INTERPOSE(herr_t, H5DSset_scale, -1, (hid_t d, const char *n), (d, n))
ZELK_INTERPOSE(herr_t, H5DSattach_scale, -1, (hid_t d, hid_t s, unsigned i), (d, s, i))
ZELK_INTERPOSE(hid_t, H5Tcreate, -1, (H5T_class_t c, size_t s), (c, s))
ZELK_INTERPOSE(herr_t, H5Tinsert, -1, (hid_t t, const char *n, size_t o, hid_t m), (t, n, o, m))
ZELK_INTERPOSE(hid_t, H5Tenum_create, -1, (hid_t b), (b))
ZELK_INTERPOSE(herr_t, H5Tenum_insert, -1, (hid_t t, const char *n, const void *v), (t, n, v))
ZELK_INTERPOSE(ssize_t, H5Eget_msg, -1, (hid_t m, H5E_type_t *t, char *b, size_t s), (m, t, b, s))
ZELK_INTERPOSE(herr_t, H5Ewalk2, -1, (hid_t s, H5E_direction_t d, H5E_walk2_t f, void *c), (s, d, f, c))
// Variadic: the message is formatted here and handed on whole.
extern "C" herr_t H5Epush2(hid_t stack, const char *file, const char *function, unsigned line, hid_t class_id,
                           hid_t major, hid_t minor, const char *format, ...) {
    using function_type = herr_t (*)(hid_t, const char *, const char *, unsigned, hid_t, hid_t, hid_t, const char *, ...);
    // The pointer type has to be variadic like the real function; calling a variadic function
    // through a fixed-parameter type is undefined.
    static auto real = reinterpret_cast<function_type>(fault::real_symbol("H5Epush2"));
    // Decided before va_start, so this early return has no va_end to match.
    if (fault::should_fail("H5Epush2", __builtin_return_address(0))) return -1;
    char message[1024];
    va_list arguments;
    va_start(arguments, format);
    // Cuts a longer message at 1023 characters and ends it with a null. The arguments can't be
    // passed on as they are, because H5Epush2 takes them only as "..." and not as a va_list.
    vsnprintf(message, sizeof message, format, arguments);
    va_end(arguments);
    // The finished text goes in as an argument of "%s". Used as the format itself, a message
    // containing "50% done" would be read as having a conversion with no argument.
    return real(stack, file, function, line, class_id, major, minor, "%s", message);
}
// The real function is looked up at an entry's first call, not at start-up, so an entry that the
// loaded HDF5 doesn't export does no harm until it is called, when real_symbol aborts.
ZELK_INTERPOSE(htri_t, H5FDis_driver_registered_by_name, -1, (const char *n), (n))
ZELK_INTERPOSE(hid_t, H5FDregister, -1, (const H5FD_class_t *c), (c))
ZELK_INTERPOSE(herr_t, H5Pset_driver_by_name, -1, (hid_t p, const char *n, const char *c), (p, n, c))
ZELK_INTERPOSE(herr_t, H5Pget_file_space_strategy, -1, (hid_t p, H5F_fspace_strategy_t *s, hbool_t *k, hsize_t *t),
               (p, s, k, t))
ZELK_INTERPOSE(herr_t, H5Pget_file_space_page_size, -1, (hid_t p, hsize_t *s), (p, s))
ZELK_INTERPOSE(herr_t, H5PLappend, -1, (const char *p), (p))
ZELK_INTERPOSE(herr_t, H5PLsize, -1, (unsigned *n), (n))
// The chunk engine's calls.
ZELK_INTERPOSE(herr_t, H5Dchunk_iter, -1, (hid_t d, hid_t x, H5D_chunk_iter_op_t op, void *c), (d, x, op, c))
ZELK_INTERPOSE(herr_t, H5Dget_chunk_info_by_coord, -1, (hid_t d, const hsize_t *o, unsigned *m, haddr_t *a, hsize_t *s),
               (d, o, m, a, s))
ZELK_INTERPOSE(herr_t, H5Dwrite_chunk, -1, (hid_t d, hid_t x, uint32_t f, const hsize_t *o, size_t n, const void *b),
               (d, x, f, o, n, b))
ZELK_INTERPOSE(hid_t, H5FD_sec2_init, -1, (void), ())
ZELK_INTERPOSE(hid_t, H5FDperform_init, -1, (H5FD_init_t op), (op))
ZELK_INTERPOSE(hid_t, H5Fget_access_plist, -1, (hid_t f), (f))
ZELK_INTERPOSE(hid_t, H5Fget_create_plist, -1, (hid_t f), (f))
ZELK_INTERPOSE(herr_t, H5Fget_vfd_handle, -1, (hid_t f, hid_t p, void **h), (f, p, h))
ZELK_INTERPOSE(herr_t, H5Pfill_value_defined, -1, (hid_t p, H5D_fill_value_t *s), (p, s))
ZELK_INTERPOSE(hid_t, H5Pget_driver, -1, (hid_t p), (p))
ZELK_INTERPOSE(herr_t, H5Pget_fill_time, -1, (hid_t p, H5D_fill_time_t *t), (p, t))
ZELK_INTERPOSE(herr_t, H5Pget_alloc_time, -1, (hid_t p, H5D_alloc_time_t *t), (p, t))
ZELK_INTERPOSE(herr_t, H5Pget_fill_value, -1, (hid_t p, hid_t t, void *v), (p, t, v))
ZELK_INTERPOSE(H5Z_filter_t, H5Pget_filter2, -1,
               (hid_t p, unsigned i, unsigned *f, size_t *n, unsigned *v, size_t l, char *s, unsigned *c),
               (p, i, f, n, v, l, s, c))
ZELK_INTERPOSE(int, H5Pget_nfilters, -1, (hid_t p), (p))
ZELK_INTERPOSE(herr_t, H5Pget_chunk_opts, -1, (hid_t p, unsigned *o), (p, o))
ZELK_INTERPOSE(herr_t, H5Dget_chunk_index_type, -1, (hid_t d, H5D_chunk_index_t *i), (d, i))
ZELK_INTERPOSE(int, H5Tget_nmembers, -1, (hid_t t), (t))
ZELK_INTERPOSE(hid_t, H5Oopen_by_token, -1, (hid_t l, H5O_token_t t), (l, t))
ZELK_INTERPOSE(hid_t, H5Tget_super, -1, (hid_t t), (t))
ZELK_INTERPOSE(hid_t, H5Tget_member_type, -1, (hid_t t, unsigned i), (t, i))
ZELK_INTERPOSE(hid_t, H5Tarray_create2, -1, (hid_t b, unsigned r, const hsize_t *d), (b, r, d))
ZELK_INTERPOSE(herr_t, H5Oget_info3, -1, (hid_t o, H5O_info2_t *i, unsigned f), (o, i, f))
ZELK_INTERPOSE(herr_t, H5Tconvert, -1, (hid_t s, hid_t d, size_t n, void *b, void *g, hid_t p), (s, d, n, b, g, p))
ZELK_INTERPOSE(int, H5Tget_array_ndims, -1, (hid_t t), (t))
ZELK_INTERPOSE(int, H5Tget_array_dims2, -1, (hid_t t, hsize_t *d), (t, d))
ZELK_INTERPOSE(hid_t, H5Dget_access_plist, -1, (hid_t d), (d))
ZELK_INTERPOSE(herr_t, H5Pget_chunk_cache, -1, (hid_t p, size_t *s, size_t *b, double *w), (p, s, b, w))
ZELK_INTERPOSE(herr_t, H5atclose, -1, (H5_atclose_func_t f, void *c), (f, c))
ZELK_INTERPOSE(herr_t, H5Pget_page_buffer_size, -1, (hid_t p, size_t *b, unsigned *m, unsigned *r), (p, b, m, r))
ZELK_INTERPOSE(int, H5Sget_simple_extent_ndims, -1, (hid_t s), (s))
ZELK_INTERPOSE(hssize_t, H5Sget_simple_extent_npoints, -1, (hid_t s), (s))
ZELK_INTERPOSE(htri_t, H5Tdetect_class, -1, (hid_t t, H5T_class_t c), (t, c))
ZELK_INTERPOSE(herr_t, H5Tregister, -1, (H5T_pers_t p, const char *n, hid_t s, hid_t d, H5T_conv_t f), (p, n, s, d, f))
ZELK_INTERPOSE(herr_t, H5Tunregister, -1, (H5T_pers_t p, const char *n, hid_t s, hid_t d, H5T_conv_t f), (p, n, s, d, f))
ZELK_INTERPOSE(herr_t, H5Tget_member_value, -1, (hid_t t, unsigned i, void *v), (t, i, v))
ZELK_INTERPOSE(int, H5Tget_offset, -1, (hid_t t), (t))
ZELK_INTERPOSE(size_t, H5Tget_member_offset, 0, (hid_t t, unsigned i), (t, i))
ZELK_INTERPOSE(size_t, H5Tget_precision, 0, (hid_t t), (t))
ZELK_INTERPOSE(H5T_sign_t, H5Tget_sign, H5T_SGN_ERROR, (hid_t t), (t))
ZELK_INTERPOSE(htri_t, H5Tequal, -1, (hid_t a, hid_t b), (a, b))
ZELK_INTERPOSE(H5T_order_t, H5Tget_order, H5T_ORDER_ERROR, (hid_t t), (t))
ZELK_INTERPOSE(herr_t, H5Tset_order, -1, (hid_t t, H5T_order_t o), (t, o))
ZELK_INTERPOSE(htri_t, H5Zfilter_avail, -1, (H5Z_filter_t f), (f))
ZELK_INTERPOSE(herr_t, H5Zget_filter_info, -1, (H5Z_filter_t f, unsigned *c), (f, c))
ZELK_INTERPOSE(ssize_t, H5PLget, -1, (unsigned i, char *p, size_t s), (i, p, s))
ZELK_INTERPOSE_RELEASE(H5Pclose)
ZELK_INTERPOSE(hid_t, H5Pcreate, -1, (hid_t c), (c))
ZELK_INTERPOSE(int, H5Pget_chunk, -1, (hid_t p, int m, hsize_t d[]), (p, m, d))
ZELK_INTERPOSE(H5D_layout_t, H5Pget_layout, H5D_LAYOUT_ERROR, (hid_t p), (p))
ZELK_INTERPOSE(herr_t, H5Pset_chunk, -1, (hid_t p, int r, const hsize_t d[]), (p, r, d))
ZELK_INTERPOSE(herr_t, H5Pset_create_intermediate_group, -1, (hid_t p, unsigned c), (p, c))
ZELK_INTERPOSE(herr_t, H5Pset_deflate, -1, (hid_t p, unsigned l), (p, l))
ZELK_INTERPOSE(herr_t, H5Pset_filter, -1, (hid_t p, H5Z_filter_t f, unsigned fl, size_t n, const unsigned v[]), (p, f, fl, n, v))
ZELK_INTERPOSE(herr_t, H5Pset_shuffle, -1, (hid_t p), (p))
ZELK_INTERPOSE(herr_t, H5Pset_chunk_cache, -1, (hid_t p, size_t s, size_t b, double w), (p, s, b, w))
ZELK_INTERPOSE_RELEASE(H5Sclose)
ZELK_INTERPOSE(hid_t, H5Scopy, -1, (hid_t s), (s))
ZELK_INTERPOSE(hid_t, H5Screate, -1, (H5S_class_t t), (t))
ZELK_INTERPOSE(hid_t, H5Screate_simple, -1, (int r, const hsize_t d[], const hsize_t m[]), (r, d, m))
ZELK_INTERPOSE(int, H5Sget_simple_extent_dims, -1, (hid_t s, hsize_t d[], hsize_t m[]), (s, d, m))
ZELK_INTERPOSE(H5S_class_t, H5Sget_simple_extent_type, H5S_NO_CLASS, (hid_t s), (s))
ZELK_INTERPOSE(herr_t, H5Sselect_hyperslab, -1,
               (hid_t s, H5S_seloper_t o, const hsize_t st[], const hsize_t sr[], const hsize_t c[], const hsize_t b[]),
               (s, o, st, sr, c, b))
ZELK_INTERPOSE_RELEASE(H5Oclose)
ZELK_INTERPOSE_RELEASE(H5Tclose)
ZELK_INTERPOSE(hid_t, H5Tcopy, -1, (hid_t t), (t))
ZELK_INTERPOSE(herr_t, H5Tcommit2, -1, (hid_t l, const char *n, hid_t t, hid_t lc, hid_t tc, hid_t ta), (l, n, t, lc, tc, ta))
ZELK_INTERPOSE(H5T_class_t, H5Tget_class, H5T_NO_CLASS, (hid_t t), (t))
ZELK_INTERPOSE(hid_t, H5Tget_native_type, -1, (hid_t t, H5T_direction_t d), (t, d))
ZELK_INTERPOSE(size_t, H5Tget_size, 0, (hid_t t), (t))
ZELK_INTERPOSE(htri_t, H5Tis_variable_str, -1, (hid_t t), (t))
ZELK_INTERPOSE(herr_t, H5Tset_cset, -1, (hid_t t, H5T_cset_t c), (t, c))
ZELK_INTERPOSE(herr_t, H5Tset_size, -1, (hid_t t, size_t s), (t, s))
ZELK_INTERPOSE(herr_t, H5Tset_strpad, -1, (hid_t t, H5T_str_t p), (t, p))
// A release made to fail still releases: HDF5's free cannot keep the memory,
// and the leak checker would otherwise report what the injection left.
extern "C" herr_t H5free_memory(void *memory) {
    static auto real = reinterpret_cast<herr_t (*)(void *)>(fault::real_symbol("H5free_memory"));
    // The answer is kept instead of returned at once, so the call is counted and listed as usual
    // while the memory is still freed below.
    bool fail = fault::should_fail("H5free_memory", __builtin_return_address(0));
    herr_t status = real(memory);
    // -1 here does not mean the memory is still there: a caller that tried again would free it
    // twice. A value set by arm_value has no effect.
    return fail ? -1 : status;
}
// HDF5's headers call these two from macros: constants such as H5T_NATIVE_INT expand to an H5open
// call first, so library code that merely names one makes a call that is counted and traced here.
ZELK_INTERPOSE(herr_t, H5check_version, -1, (unsigned a, unsigned b, unsigned c), (a, b, c))
ZELK_INTERPOSE(herr_t, H5open, -1, (void), ())

#if !defined(__SANITIZE_ADDRESS__) && ZELK_INTERPOSE_ALLOCATOR
// glibc's own entry points serve every caller that is not being failed.
extern "C" void *__libc_malloc(size_t);
extern "C" void *__libc_calloc(size_t, size_t);
// Goes to glibc's entry point instead of real_symbol, since dlsym may itself allocate and would
// come back here before the real address was known. The blocks come from glibc's usual heap, so
// free needs no interposer.
extern "C" void *malloc(size_t size) {
    if (fault::should_fail("malloc", __builtin_return_address(0))) return nullptr;
    return __libc_malloc(size);
}
// Counted under its own name, so a failure armed for "malloc" leaves calloc alone; a null name in
// arm covers both.
extern "C" void *calloc(size_t count, size_t size) {
    if (fault::should_fail("calloc", __builtin_return_address(0))) return nullptr;
    return __libc_calloc(count, size);
}
extern "C" void *__libc_realloc(void *, size_t);
extern "C" void *realloc(void *old, size_t size) {
    // The old block is neither freed nor moved on this path, as C requires of a failed realloc, so
    // the caller still owns `old` and must free it.
    if (fault::should_fail("realloc", __builtin_return_address(0))) return nullptr;
    return __libc_realloc(old, size);
}
#endif
