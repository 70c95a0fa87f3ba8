// The chunk engine's worker threads.  They run byte work only: decoding,
// encoding and copying chunks.  None of them ever calls HDF5 or takes the
// library's lock; the calling thread keeps both.
#pragma once

#include <atomic>

#include "chunks.h"

namespace zelk_chunks {

// The threads a transfer may use, counting the calling thread: what
// set_threads asked for, else ZELK_THREADS (read at the first transfer and
// again after set_thread_count(0)), else the CPUs the process may run on
// (its affinity mask), at most max_default_threads.  1 means no worker
// threads at all.
int thread_count();
void set_thread_count(int threads);  // 0: the default again
constexpr int max_default_threads = 16;

// Runs body(context, worker) on `workers` worker threads at once, worker
// being 1 to `workers`, while the calling thread goes on; join_workers() waits for
// all of them.  Workers are made on first need and kept.  Returns the
// number of workers that run the body, fewer than asked (even 0) when the
// system refuses threads; the caller does their share itself.
// `scratch_bytes` is what each worker allocates for the job: under an
// address-space limit, fewer workers are made (see pool.cpp).
int start_workers(int workers, void (*body)(void *context, int worker), void *context, size_t scratch_bytes);

// Set at exit when workers were still busy and were left running: their
// scratch memory must then stay.
extern std::atomic<bool> workers_abandoned;

// A worker's stack.
constexpr size_t worker_stack_bytes = size_t(512) << 10;
void join_workers();

}  // namespace zelk_chunks
