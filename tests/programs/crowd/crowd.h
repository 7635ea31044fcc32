// A crowd takes every thread its process may hold, addThread refusing the next, and keeps
// them all busy or all asleep. Two crowds hold the per-process limit twice over; whatever
// they hold, the programs beside them must keep their sleeps and their turns.
#pragma once
#include "nimb.h"

constexpr uint64_t CROWD_FOREVER = 1ULL << 40;  // ticks
// Busy members first sleep this long, so that the rest are made while the processor is
// still free, then all spin at about the same time.
constexpr uint64_t CROWD_START_TICKS = 3000;
constexpr uint64_t CROWD_STACK = 0x1000;

static volatile bool CrowdSpins;

NIMB_THREAD Crowd_Member() {
    if (!CrowdSpins) {
        for (;;) sleep(CROWD_FOREVER);
    }
    sleep(CROWD_START_TICKS);
    for (;;) {}
}

[[noreturn]] inline void Crowd_Run(const char* name, bool spins) {
    put(PROC_NAME, name, strlen(name));
    CrowdSpins = spins;
    int started = 0;
    while (addThread(CROWD_STACK, Crowd_Member) == 0) started++;
    printOn(SERIAL, "%s: %d threads started\n", name, started);
    if (!spins) {
        for (;;) sleep(CROWD_FOREVER);
    }
    for (;;) {}
}
