// Ending threads and killing processes. A killed process's memory, user stacks and page
// tables go at once; ring-0 stacks, live thread records and process records stay
// allocated: the thread that calls exit still runs on them until the next tick.
#include "proc/term.h"
#include "cpu.h"
#include "helpers/dynarr.h"
#include "mem/mem.h"
#include "proc/sched.h"
#include "res/manager.h"

// Takes the live record of thread id out of whichever queue holds it. Looking it up by
// ID needs no trust in a snapshot's stale state or QueueIdx.
static void Term_Unqueue(PID id) {
    Thread** queues[4] = {QueueWaiting, QueueHigh, QueueNormal, QueueLow};
    uint16_t* counts[4] = {&QueueWaitingPos, &QueueHighPos, &QueueNormalPos, &QueueLowPos};
    for (int q = 0; q < 4; q++) {
        for (uint16_t i = 0; i < *counts[q]; i++) {
            if (queues[q][i]->ID != id) continue;
            Sched_QueueRemove(queues[q], counts[q], i);
            return;
        }
    }
}

int Sched_EndThread(Thread* t) {
    PID id = t->ID;  // t may be the snapshot released below
    Array* threads = t->proc->threads;
    size_t idx = 0;
    while (idx < threads->size && static_cast<Thread*>(threads->elements[idx])->ID != id) idx++;
    if (idx == threads->size) return -1;

    bool enabled = Cpu_InterruptsEnabled();
    Cpu_DisableInterrupts();
    Term_Unqueue(id);
    Arr_Remove(threads, static_cast<uint32_t>(idx));
    if (enabled) Cpu_EnableInterrupts();
    return 0;
}

// Region 0 is the program image: its frames belong to the boot module, so only its pages
// and the record made for this process go. Later regions came from ualloc.
static void Term_ReleaseRegion(PCB* proc, size_t i) {
    ProcAlloc* region = static_cast<ProcAlloc*>(proc->allocs->elements[i]);
    if (i == 0)
        MemWCon_Unmap4KB(region->virt, proc->pid);
    else
        MemWCon_FreeAlloc(reinterpret_cast<void*>(region->virt), proc->pid);
    Arr_Remove(proc->allocs, static_cast<uint32_t>(i));
}

static void Term_Unlist(PID id) {
    for (size_t i = 0; i < procs->size; i++) {
        if (static_cast<PCB*>(procs->elements[i])->pid != id) continue;
        Arr_Remove(procs, static_cast<uint32_t>(i));
        return;
    }
}

// User stacks live in the process's own space; no thread of it runs in ring 3 again.
static void Term_FreeUserStacks(PCB* proc) {
    if (!proc->P3) return;
    for (size_t i = 0; i < proc->threads->size; i++) {
        Thread* snapshot = static_cast<Thread*>(proc->threads->elements[i]);
        Sched_FreeStack(proc, snapshot->stack.base - snapshot->stack.size, true);
    }
}

int Sched_KillProc(PCB* proc) {
    bool enabled = Cpu_InterruptsEnabled();
    Cpu_DisableInterrupts();
    int result = 0;
    Res_RemoveAllDescsFromPID(proc->pid);
    Term_FreeUserStacks(proc);
    for (size_t i = proc->threads->size; i-- > 0;) {
        if (Sched_EndThread(static_cast<Thread*>(proc->threads->elements[i])) != 0) {
            result = -1;
            break;
        }
    }
    if (result == 0) {
        for (size_t i = proc->allocs->size; i-- > 0;) Term_ReleaseRegion(proc, i);
        if (proc->P3) Mem_DestroySpace(proc->space);
        proc->space = &Mem_KernelSpace;
        Term_Unlist(proc->pid);
    }
    if (enabled) Cpu_EnableInterrupts();
    return result;
}
