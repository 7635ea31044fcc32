// Shared by the benchmark programs: the time-stamp counter, medians, the report line and
// the recorder of the gaps in which a process did not run. Every figure goes to the serial
// line as one "BENCH" line of raw numbers; tools/bench.py turns them into ratios.
//
// Under TCG a store into a page that holds code throws that page's translations away, so
// everything a measuring loop writes lives in page-aligned records of its own (BENCH_PAGE).
#pragma once
#include "nimb.h"

#define BENCH_PAGE alignas(4096)

constexpr uint64_t BENCH_FOREVER = 1ULL << 40;  // ticks: a parked thread never wakes
// Ticks every program sleeps first, so that start-up and the kernel image's own
// measurement are over before any figure is taken.
constexpr uint64_t BENCH_SETTLE_TICKS = 400;

static inline uint64_t Bench_Tsc() {
    uint32_t low, high;
    asm volatile("rdtsc" : "=a"(low), "=d"(high));
    return (static_cast<uint64_t>(high) << 32) | low;
}

inline uint64_t Bench_Median(uint64_t* v, int n) {
    for (int i = 1; i < n; i++)
        for (int j = i; j > 0 && v[j] < v[j - 1]; j--) {
            uint64_t t = v[j];
            v[j] = v[j - 1];
            v[j - 1] = t;
        }
    return n == 0 ? 0 : v[n / 2];
}

// One report line: "BENCH " and the caller's text, on the serial line.
#define Bench_Report(...) printOn(SERIAL, "BENCH " __VA_ARGS__)

// Appends the numbers as a comma-separated list to text (NUL-terminated, at most size bytes).
inline void Bench_Join(char* text, uint64_t size, const uint64_t* v, int n) {
    uint64_t at = 0;
    text[0] = '\0';
    for (int i = 0; i < n && at + 24 < size; i++)
        at += static_cast<uint64_t>(format(text + at, size - at, i == 0 ? "%lu" : ",%lu", v[i]));
}

// A jump of the counter between two readings larger than this means the process was
// switched out (a reading takes a few tens of counts).
constexpr uint64_t BENCH_GAP_THRESHOLD = 300;

// Reads the counter in a tight loop and records up to count gaps (jumps over threshold):
// where each began (the last reading before it) and how long it was. Stops early at the
// deadline, which is only seen while this process runs. Returns the number recorded.
inline int Bench_RecordGaps(uint64_t* starts, uint64_t* gaps, int count, uint64_t deadline,
                            uint64_t threshold = BENCH_GAP_THRESHOLD) {
    int n = 0;
    uint64_t last = Bench_Tsc();
    while (n < count) {
        uint64_t now = Bench_Tsc();
        if (now - last > threshold) {
            starts[n] = last;
            gaps[n] = now - last;
            n++;
        }
        last = now;
        if (now > deadline) break;
    }
    return n;
}
