// Test image: a program takes a descriptor, a ualloc block and a second thread, then exits.
// A kernel thread notes what the process holds while it runs and, once it has gone,
// checks the kernel's own records: no process, no descriptor, no queued thread, no
// allocation record of its context and no page left mapped at its image or block.
#include "cpu.h"
#include "helpers/dynarr.h"
#include "kinit.h"
#include "ktest.h"
#include "mem/mapper.h"
#include "mem/records.h"
#include "printf.h"
#include "proc/sched.h"
#include "res/manager.h"
#include "sched_timer.h"

namespace {

constexpr size_t MAX_WATCHED_THREADS = 4;
constexpr uint64_t GIVE_UP_TICK = 30000;

struct Holdings {
    PID pid;
    uint64_t imageVirt, blockVirt, blockSize;
    PID threadIDs[MAX_WATCHED_THREADS];
    size_t threadCount;
};

uint64_t Now() {
    return *static_cast<volatile uint64_t*>(&TickCount);
}

bool OwnsDescriptor(PID owner) {
    for (size_t i = 0; i < OpenDescs->size; i++)
        if (static_cast<Descriptor*>(OpenDescs->elements[i])->Proc == owner) return true;
    return false;
}

// The user process once it holds a descriptor, a second region and two threads.
bool Capture(Holdings* h) {
    for (size_t i = 0; i < procs->size; i++) {
        PCB* p = static_cast<PCB*>(procs->elements[i]);
        if (p->pid == 0 || p->allocs->size < 2 || p->threads->size < 2 || !OwnsDescriptor(p->pid)) continue;
        h->pid = p->pid;
        h->imageVirt = static_cast<ProcAlloc*>(p->allocs->elements[0])->virt;
        h->blockVirt = static_cast<ProcAlloc*>(p->allocs->elements[1])->virt;
        h->blockSize = static_cast<ProcAlloc*>(p->allocs->elements[1])->size;
        h->threadCount = 0;
        for (size_t t = 0; t < p->threads->size && t < MAX_WATCHED_THREADS; t++)
            h->threadIDs[h->threadCount++] = static_cast<Thread*>(p->threads->elements[t])->ID;
        return true;
    }
    return false;
}

bool Queued(const Holdings& h) {
    for (size_t t = 0; t < h.threadCount; t++)
        if (Sched_FindQueued(h.threadIDs[t]) != nullptr) return true;
    return false;
}

size_t RecordsOfContext(PID context) {
    size_t n = 0;
    Mem_RecordWalk walk;
    for (Mem_Allocation* rec = Mem_WalkFirst(&walk); rec != nullptr; rec = Mem_WalkNext(&walk))
        if (rec->AllocContext == context) n++;
    return n;
}

// Unmapping succeeds on a mapped page, so -1 for every page means none is left.
bool Unmapped(uint64_t virt, uint64_t size) {
    for (uint64_t off = 0; off < size; off += 0x1000)
        if (Mem_UnmapFrame(virt + off) != -1) return false;
    return true;
}

bool Report(const char* what, bool ok) {
    printf_("exit_state: %s: %s\n", what, ok ? "ok" : "FAILED");
    return ok;
}

[[noreturn]] void Finish(bool ok) {
    printf_("exit_state: %s\n", ok ? "all gone" : "something left");
    KTest_Exit(ok ? 0 : 1);
    halt();
}

[[noreturn]] void Reporter() {
    Holdings h = {};
    bool captured = false;
    while (!captured) {
        if (Now() > GIVE_UP_TICK) Finish(Report("program took its holdings", false));
        Cpu_Halt();
        Cpu_DisableInterrupts();
        captured = Capture(&h);
        // Printed in one piece: the program writes to the serial line too.
        if (captured)
            printf_("exit_state: PID %u holds a descriptor, %u threads and %lu bytes at 0x%lX\n", h.pid,
                    static_cast<unsigned>(h.threadCount), h.blockSize, h.blockVirt);
        Cpu_EnableInterrupts();
    }
    while (Sched_PCBFromPID(h.pid) != nullptr) {
        if (Now() > GIVE_UP_TICK) Finish(Report("process ended", false));
        Cpu_Halt();
    }
    Cpu_DisableInterrupts();
    bool ok = Report("no descriptor", !OwnsDescriptor(h.pid));
    ok &= Report("no thread queued", !Queued(h));
    ok &= Report("no allocation record", RecordsOfContext(h.pid) == 0);
    ok &= Report("image unmapped", Unmapped(h.imageVirt, 0x1000));
    ok &= Report("block unmapped", Unmapped(h.blockVirt, h.blockSize));
    Cpu_EnableInterrupts();
    // The rest of the system keeps its turns.
    uint64_t until = Now() + 200;
    while (Now() < until) Cpu_Halt();
    printf_("exit_state: still running\n");
    Finish(ok);
}

}  // namespace

void KTest_Hook(KTest_Stage stage) {
    if (stage != KTest_Stage::BEFORE_IDLE) return;
    PCB* kernel = Sched_PCBFromPID(0);
    if (kernel == nullptr ||
        Sched_CreateThread(kernel, 0x1000, reinterpret_cast<uint64_t>(Reporter), false) == nullptr) {
        printf_("exit_state: set-up failed\n");
        KTest_Exit(2);
    }
    SchedTest_StartTimer();
}
