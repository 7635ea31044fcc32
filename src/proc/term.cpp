// Ending threads and killing processes. A killed process stops at once for everyone
// else: its threads are off the queues, its descriptors are closed. Its memory, user
// stacks and page tables are then given back in pieces by the thread that asked (exit, or
// the thread that faulted), which stays queued until the last piece, so other threads run
// in between; it leaves the process list with that piece. So do its lists and its other
// threads' ring-0 stacks and records. The asking thread's own ring-0 stack and record, and
// the process record, wait on the dead list (that thread still runs on them) and are given
// back once another thread is current.
#include "proc/term.h"
#include "cpu.h"
#include "helpers/dynarr.h"
#include "mem/mem.h"
#include "mem/small.h"
#include "proc/pieces.h"
#include "proc/sched.h"
#include "printf.h"
#include "res/manager.h"
#include "trace.h"
#include "utils.h"

// Takes the live record of thread id out of whichever queue holds it. Looking it up by
// ID needs no trust in a snapshot's stale state or QueueIdx.
static Thread* Term_Unqueue(PID id) {
    Thread* live = Sched_FindQueued(id);
    if (live != nullptr) Sched_Unqueue(live);
    return live;
}

static PCB* DeadProcs = nullptr;
constexpr size_t TERM_LINE_SIZE = 160;
constexpr uint64_t TERM_PAGE_FAULT = 14;

int Sched_EndThread(Thread* t) {
    PID id = t->ID;  // t may be the snapshot released below
    PCB* proc = t->proc;
    size_t idx;
    if (Sched_SnapshotOf(proc, id, &idx) == nullptr) return -1;

    Cpu_InterruptsOff guard;
    Thread* live = Term_Unqueue(id);
    Trace_ThreadEnd(proc, id);
    if (live != nullptr) {
        live->nextDead = proc->dead;
        proc->dead = live;
    }
    Arr_Remove(proc->threads, static_cast<uint32_t>(idx));
    return 0;
}

// Region 0 is the program image: its frames belong to the boot module, so only its pages
// and the record made for this process go. Later regions came from ualloc.
static void Term_ReleaseRegion(PCB* proc, size_t i) {
    ProcAlloc* region = static_cast<ProcAlloc*>(proc->allocs->elements[i]);
    if (i == 0)
        MemWCon_Unmap4KB(region->virt, proc->pid);
    else
        Sched_DropUserBlock(proc, region->virt);
    Arr_Remove(proc->allocs, static_cast<uint32_t>(i));
}

static void Term_Unlist(PID id) {
    for (size_t i = 0; i < procs->size; i++) {
        if (static_cast<PCB*>(procs->elements[i])->pid != id) continue;
        Arr_Remove(procs, static_cast<uint32_t>(i));
        return;
    }
}

// A stopped thread's ring-0 stack and live record. The stack's pages go back to the page
// stack in one step that moves the entries of everything allocated after it: on a large
// machine a good part of a tick.
static void Term_FreeDeadThread(Thread* t) {
    if (t->KStackTop != 0) Mem_FreeAlloc(reinterpret_cast<void*>(t->KStackTop - SCHED_RING0_STACK_SIZE));
    Mem_SmallFree(t);
}

// The stopped threads' ring-0 stacks and records, a piece each: none of them runs again,
// and none is the running thread (it is not on the dead list yet).
static void Term_FreeStoppedThreads(PCB* proc) {
    while (proc->dead != nullptr) {
        Thread* t = proc->dead;
        proc->dead = t->nextDead;
        Term_FreeDeadThread(t);
        Sched_LetOthersRun();
    }
}

// An emptied list of proc's, already taken from it (a missing list reads as empty), given
// back as a piece of its own: its header is a kernel page, like a ring-0 stack.
static void Term_FreeList(Array* list) {
    Arr_Free(list);
    Sched_LetOthersRun();
}

// Takes every thread of proc but `keep` off the queues. A block that one of them was
// still making or freeing (it was switched out between two pieces) joins the regions.
static void Term_StopThreads(PCB* proc, const Thread* keep) {
    for (size_t i = 0; i < proc->threads->size; i++) {
        Thread* snapshot = static_cast<Thread*>(proc->threads->elements[i]);
        if (keep != nullptr && snapshot->ID == keep->ID) continue;
        Thread* live = Term_Unqueue(snapshot->ID);
        if (live == nullptr) continue;
        live->nextDead = proc->dead;
        proc->dead = live;
        if (live->WorkBlock == 0) continue;
        ProcAlloc block = {0, live->WorkBlock, 0};
        live->WorkBlock = 0;
        if (proc->allocs->size < SCHED_MAX_ALLOCS) Arr_Push(proc->allocs, &block);
    }
}

// User stacks live in the process's own space; no thread of it runs in ring 3 again.
static void Term_FreeUserStacks(PCB* proc) {
    if (!proc->P3) return;
    for (size_t i = 0; i < proc->threads->size; i++) {
        Thread* snapshot = static_cast<Thread*>(proc->threads->elements[i]);
        Sched_FreeStack(proc, Sched_StackBlock(snapshot->stack, true), true);
        Sched_LetOthersRun();
    }
}

int Sched_KillProc(PCB* proc) {
    Cpu_InterruptsOff guard;
    // The first step, for everyone at once: no thread of proc runs again in ring 3, its
    // descriptors are closed.
    Thread* self = currThread != nullptr && currThread->proc == proc ? currThread : nullptr;
    Res_RemoveAllDescsFromPID(proc->pid);
    Term_StopThreads(proc, self);
    // Then what it holds, a piece at a time.
    Term_FreeUserStacks(proc);
    for (size_t i = proc->allocs->size; i-- > 0;) {
        Term_ReleaseRegion(proc, i);
        Sched_LetOthersRun();
    }
    Array* allocs = proc->allocs;
    proc->allocs = nullptr;
    Term_FreeList(allocs);
    Term_FreeStoppedThreads(proc);
    for (size_t i = proc->threads->size; i-- > 0;) {
        Thread* snapshot = static_cast<Thread*>(proc->threads->elements[i]);
        if (self != nullptr && snapshot->ID == self->ID) continue;
        if (Sched_EndThread(snapshot) != 0) return -1;
    }
    // What is left of proc's kernel memory when it leaves the process list is the running
    // thread's ring-0 stack and record, and the process record: the reap's share, in the
    // switch, where no other thread can run, is one free that moves the page stack.
    Array* threads = proc->threads;
    proc->threads = nullptr;
    Term_FreeList(threads);
    if (self != nullptr) {
        Term_Unqueue(self->ID);
        Trace_ThreadEnd(proc, self->ID);
        self->nextDead = proc->dead;
        proc->dead = self;
    }
    if (proc->P3) Mem_DestroySpace(proc->space);
    proc->space = &Mem_KernelSpace;
    // Listed to the end, so that whoever no longer finds it finds nothing of it left.
    Trace_ProcEnd(proc);
    Term_Unlist(proc->pid);
    proc->nextDead = DeadProcs;
    DeadProcs = proc;
    return 0;
}

// A page fault in the guard page below the running thread's stack: the thread ran past it.
static bool Term_RanPastStack(const PCB* proc, uint64_t vector, uint64_t cr2) {
    const Thread* own = Sched_SnapshotOf(proc, currThread->ID);
    if (vector != TERM_PAGE_FAULT || own == nullptr || !proc->P3) return false;
    uint64_t guard = Sched_StackBlock(own->stack, true);
    return cr2 >= guard && cr2 - guard < SCHED_STACK_GUARD_BYTES;
}

[[noreturn]] void Sched_EndFaultingProcess(uint64_t vector, uint64_t errorCode, uint64_t rip, uint64_t cr2) {
    Cpu_DisableInterrupts();
    PCB* proc = currThread->proc;
    Trace_Fault(vector, rip, cr2);
    char line[TERM_LINE_SIZE];
    int n = snprintf_(line, sizeof(line), "Process \"%s\" faulted: vector %lu, error code 0x%lX, RIP 0x%lX", proc->name,
                      vector, errorCode, rip);
    if (vector == TERM_PAGE_FAULT && n > 0 && static_cast<size_t>(n) < sizeof(line))
        snprintf_(line + n, sizeof(line) - n, ", CR2 0x%lX", cr2);
    Log(LOG_ERROR, line);
    if (Term_RanPastStack(proc, vector, cr2)) {
        snprintf_(line, sizeof(line), "Process \"%s\": stack overflow in thread %u (the guard page below its stack)",
                  proc->name, currThread->ID);
        Log(LOG_ERROR, line);
    }
    snprintf_(line, sizeof(line), "Process \"%s\" exited with code %lu", proc->name, TERM_FAULT_EXIT_BASE + vector);
    Log(LOG_INFO, line);
    Sched_KillProc(proc);
    Sched_ResumeNext();
}

static void Term_Release(PCB* proc) {
    while (proc->dead != nullptr) {
        Thread* t = proc->dead;
        proc->dead = t->nextDead;
        Term_FreeDeadThread(t);
    }
    if (prevProc == proc) prevProc = nullptr;
    Mem_SmallFree(proc);
}

void Sched_Reap() {
    PCB* kept = nullptr;
    while (DeadProcs != nullptr) {
        PCB* proc = DeadProcs;
        DeadProcs = proc->nextDead;
        if (currThread != nullptr && currThread->proc == proc) {
            proc->nextDead = kept;  // one of its threads still runs: next time
            kept = proc;
        } else {
            Term_Release(proc);
        }
    }
    DeadProcs = kept;
}
