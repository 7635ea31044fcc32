#pragma once
#include <stdint.h>
struct Thread;
// Called for every Sched_SleepThread; its result is the call's. Null: sleeps succeed.
extern int (*FakeSleep_OnSleep)(Thread* t, uint64_t ticks);
// Calls of Sched_Yield so far, and whether any came with interrupts on (it must not).
extern int FakeSleep_Yields;
extern bool FakeSleep_YieldedWithInterruptsOn;
