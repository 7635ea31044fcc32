// Ending threads and killing processes: off the queues, out of the lists, and the
// process's descriptors, memory and image mapping given back.
#pragma once
#include "proc/schedTypes.h"

// t may be the snapshot from the process's thread list; the live record is found in the
// queues by its ID. 0 when ended, -1 (nothing changed) when the ID is not in the list.
int Sched_EndThread(Thread* t);
// 0 when done, -1 when ending one of its threads failed (the process is then partly
// torn down). Leaves the interrupt flag as it found it.
int Sched_KillProc(PCB* proc);
// Exit code of a process ended by a processor exception: this plus the vector.
constexpr uint64_t TERM_FAULT_EXIT_BASE = 128;
// A processor exception in ring 3: logs which process faulted and how, ends it as exit
// would, and switches to the next thread.
[[noreturn]] void Sched_EndFaultingProcess(uint64_t vector, uint64_t errorCode, uint64_t rip, uint64_t cr2);
