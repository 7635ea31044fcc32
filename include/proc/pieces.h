// Work whose cost grows with its arguments (making and freeing a process's blocks and
// stacks, tearing a killed process down) runs in pieces, and between two pieces the tick
// may switch to another thread: a system call runs on its thread's own ring-0 stack, so a
// tick taken there is saved and resumed like one taken in a kernel thread.
#pragma once
#include <stdint.h>
#include "proc/schedTypes.h"

// Called between two pieces, with interrupts off and nothing half done: a pending tick is
// taken here and may switch to other threads. Only a user thread (in a system call or
// ending its process, on its ring-0 stack) is switched out; any other caller only has
// its ticks counted.
void Sched_LetOthersRun();
// A block of p's memory in p's context, searched from `start`, cleared and mapped in
// pieces; its first `unmapped` pages are left unmapped (a stack's guard page). Nothing of
// it is visible to the process's lists until the caller adds it; a killed process gives
// back a block that one of its threads was still making (Thread.WorkBlock). Null when
// memory is short, with nothing kept.
void* Sched_MakeUserBlock(PCB* p, uint64_t bytes, uint64_t start, uint64_t unmapped);
// Unmaps one of p's blocks in pieces, then gives its pages back: they are reusable only
// once the whole block is unmapped.
void Sched_DropUserBlock(PCB* p, uint64_t addr);
