#include "pool.h"

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>

namespace zelk_chunks {

std::atomic<bool> workers_abandoned{false};

namespace {

std::atomic<int> requested_threads{0};

// ZELK_THREADS as it was at the first transfer, or at the last
// set_thread_count(0): read once, not on every call (getenv walks the
// environment, a cost that a one-row slab call noticed).  0: not read yet;
// -1: unset or not a count.
std::atomic<int> environment_threads{0};

int threads_from_environment() {
    int known = environment_threads.load(std::memory_order_relaxed);
    if (known != 0) return known;
    int value = -1;
    if (const char *text = getenv("ZELK_THREADS")) {
        char *end = nullptr;
        long parsed = strtol(text, &end, 10);
        if (end != text && *end == '\0' && parsed > 0) value = parsed > max_threads ? max_threads : int(parsed);
    }
    environment_threads.store(value, std::memory_order_relaxed);
    return value;
}

int default_thread_count() {
    int from_environment = threads_from_environment();
    if (from_environment > 0) return from_environment;
    // The affinity mask, asked once: every transfer asks for the count.
    static const int available = [] {
        cpu_set_t cpus;
        CPU_ZERO(&cpus);
        int count = sched_getaffinity(0, sizeof cpus, &cpus) == 0 ? CPU_COUNT(&cpus) : 1;
        return count < 1 ? 1 : count;
    }();
    return available > max_default_threads ? max_default_threads : available;
}

// One job at a time: the engine lets one transfer use the workers.
struct Pool {
    pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t wake = PTHREAD_COND_INITIALIZER;
    pthread_cond_t finished = PTHREAD_COND_INITIALIZER;
    pthread_t threads[max_threads + 1];
    bool pending[max_threads + 1] = {false};
    int created = 0;  // workers 1 to created exist
    int running = 0;  // workers of the current job not yet done
    bool stopping = false;
    void (*body)(void *, int) = nullptr;
    void *context = nullptr;
};

Pool pool;

void *worker_main(void *argument) {
    int self = static_cast<int>(reinterpret_cast<intptr_t>(argument));
    pthread_mutex_lock(&pool.mutex);
    for (;;) {
        while (!pool.pending[self] && !pool.stopping) pthread_cond_wait(&pool.wake, &pool.mutex);
        if (!pool.pending[self]) break;
        pool.pending[self] = false;
        void (*body)(void *, int) = pool.body;
        void *context = pool.context;
        pthread_mutex_unlock(&pool.mutex);
        body(context, self);
        pthread_mutex_lock(&pool.mutex);
        if (--pool.running == 0) pthread_cond_signal(&pool.finished);
    }
    pthread_mutex_unlock(&pool.mutex);
    return nullptr;
}

// Before HDF5's own clean-up at exit (registered later, so run earlier)
// and when the library is unloaded: no idle worker outlives the process's
// use of the library.  Workers still serving another thread's transfer are
// not waited for (that thread may be waiting for HDF5's lock, held by the
// thread that exits from an error handler): they are left to the process's
// end, with their scratch memory.
void stop_workers() {
    pthread_mutex_lock(&pool.mutex);
    pool.stopping = true;
    int created = pool.created;
    bool busy = pool.running > 0;
    pthread_cond_broadcast(&pool.wake);
    pthread_mutex_unlock(&pool.mutex);
    if (busy) {
        workers_abandoned = true;
        return;
    }
    for (int i = 1; i <= created; ++i) pthread_join(pool.threads[i], nullptr);
    pthread_mutex_lock(&pool.mutex);
    pool.created = 0;
    pthread_mutex_unlock(&pool.mutex);
}

__attribute__((destructor)) void stop_workers_on_unload() { stop_workers(); }

// A child of fork has none of its parent's workers: it makes its own.
void forget_workers_in_child() {
    new (&pool) Pool();
}

void register_hooks_once() {
    static bool registered = false;
    if (registered) return;
    registered = true;
    atexit(stop_workers);
    pthread_atfork(nullptr, nullptr, forget_workers_in_child);
}

// Signals stay with the application's threads.  A worker decodes and
// copies in loops with small frames (the codecs keep their state on the
// heap): a stack of worker_stack_bytes, not the process's default 8 MiB.
bool create_worker(int index) {
    pthread_attr_t attributes;
    if (pthread_attr_init(&attributes) != 0) return false;
    bool sized = pthread_attr_setstacksize(&attributes, worker_stack_bytes) == 0;
    sigset_t all, previous;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &previous);
    void *argument = reinterpret_cast<void *>(intptr_t(index));
    bool made = sized && pthread_create(&pool.threads[index], &attributes, worker_main, argument) == 0;
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    pthread_attr_destroy(&attributes);
    return made;
}

// The address space the process uses now, from /proc/self/statm; 0 when
// it cannot be read.
uint64_t address_space_in_use() {
    int fd = ::open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    char text[128];
    ssize_t got = ::read(fd, text, sizeof text - 1);
    ::close(fd);
    if (got <= 0) return 0;
    text[got] = '\0';
    long page = sysconf(_SC_PAGESIZE);
    return strtoull(text, nullptr, 10) * uint64_t(page > 0 ? page : 4096);
}

// Under an address-space limit (RLIMIT_AS) a new worker takes its stack, a
// malloc arena of its own (glibc reserves 64 MiB a thread) and its scratch:
// new workers are made only while they take at most half of what is left,
// so that HDF5's path keeps the rest.
int affordable_new_workers(int wanted, size_t scratch_bytes) {
    struct rlimit limit;
    if (wanted <= 0 || getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return wanted;
    uint64_t used = address_space_in_use();
    if (used == 0 || used >= limit.rlim_cur) return 0;
    uint64_t per_worker = worker_stack_bytes + (uint64_t(64) << 20) + scratch_bytes;
    uint64_t affordable = (limit.rlim_cur - used) / 2 / per_worker;
    return affordable < uint64_t(wanted) ? int(affordable) : wanted;
}

}  // namespace

int thread_count() {
    int requested = requested_threads.load(std::memory_order_relaxed);
    return requested > 0 ? requested : default_thread_count();
}

void set_thread_count(int threads) {
    requested_threads.store(threads < 0 ? 0 : threads > max_threads ? max_threads : threads,
                            std::memory_order_relaxed);
    // The default again: ZELK_THREADS is read afresh.
    if (threads <= 0) environment_threads.store(0, std::memory_order_relaxed);
}

int start_workers(int workers, void (*body)(void *, int), void *context, size_t scratch_bytes) {
    if (workers > max_threads) workers = max_threads;
    pthread_mutex_lock(&pool.mutex);
    if (pool.stopping || workers <= 0) {
        pthread_mutex_unlock(&pool.mutex);
        return 0;
    }
    // One job at a time: a job started while another still runs would take
    // its workers and its count (the engine finishes a job before it starts
    // the next; this keeps a miss there from mixing two jobs).
    while (pool.running > 0) pthread_cond_wait(&pool.finished, &pool.mutex);
    register_hooks_once();
    int new_workers = affordable_new_workers(workers - pool.created, scratch_bytes);
    while (pool.created < workers && new_workers-- > 0 && create_worker(pool.created + 1)) ++pool.created;
    if (workers > pool.created) workers = pool.created;
    pool.body = body;
    pool.context = context;
    pool.running = workers;
    for (int i = 1; i <= workers; ++i) pool.pending[i] = true;
    pthread_cond_broadcast(&pool.wake);
    pthread_mutex_unlock(&pool.mutex);
    return workers;
}

void join_workers() {
    pthread_mutex_lock(&pool.mutex);
    while (pool.running > 0) pthread_cond_wait(&pool.finished, &pool.mutex);
    pthread_mutex_unlock(&pool.mutex);
}

}  // namespace zelk_chunks
