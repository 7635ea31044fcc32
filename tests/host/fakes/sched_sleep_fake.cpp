// Stand-in for the scheduler as text output sees it: the running thread and a sleep that
// lets a test look at the screen each time the cursor thread goes to sleep.
#include "fakes/sched_sleep_fake.h"
#include "cpu.h"
#include "proc/sched.h"

Thread* currThread = nullptr;
int (*FakeSleep_OnSleep)(Thread* t, uint64_t ticks) = nullptr;

int Sched_SleepThread(Thread* t, uint64_t ticks) {
    return FakeSleep_OnSleep != nullptr ? FakeSleep_OnSleep(t, ticks) : 0;
}

int FakeSleep_Yields = 0;
bool FakeSleep_YieldedWithInterruptsOn = false;

// The thread gives up the processor: here it is back at once, as after one halt of the
// fake processor, with interrupts on.
void Sched_Yield() {
    FakeSleep_Yields++;
    FakeSleep_YieldedWithInterruptsOn |= Cpu_InterruptsEnabled();
    Cpu_EnableInterrupts();
    Cpu_Halt();
}
