// Timing and reporting shared by the benchmarks.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <vector>

namespace bench {

using Clock = std::chrono::steady_clock;

inline double seconds(const std::function<void()> &body) {
    auto start = Clock::now();
    body();
    return std::chrono::duration<double>(Clock::now() - start).count();
}

inline double since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

inline double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : 0.5 * (v[v.size() / 2 - 1] + v[v.size() / 2]);
}

// Resident memory now (after resetting the peak, when `reset`), or the
// peak since the last reset, in KiB (Linux's VmRSS and VmHWM).
inline long resident_kib(bool reset) {
    if (reset) {
        FILE *clear = fopen("/proc/self/clear_refs", "w");
        if (clear) {
            fputs("5", clear);
            fclose(clear);
        }
    }
    FILE *status = fopen("/proc/self/status", "r");
    if (!status) return 0;
    char line[256];
    long kib = 0;
    const char *key = reset ? "VmRSS:" : "VmHWM:";
    while (fgets(line, sizeof line, status))
        if (strncmp(line, key, strlen(key)) == 0) kib = atol(line + strlen(key));
    fclose(status);
    return kib;
}

// Ends the run when a step the measurement depends on failed.
inline void check(bool ok, const char *what) {
    if (!ok) {
        fprintf(stderr, "benchmark: %s failed\n", what);
        exit(1);
    }
}

}  // namespace bench
