// The run queues and the sleepers: which thread runs next, and when a sleeping thread
// becomes runnable again. Everything here changes only with interrupts off; the tick
// rotates the run queues and wakes sleepers on every tick.
#pragma once
#include <stddef.h>
#include <stdint.h>
#include "proc/schedTypes.h"

// Every queue holds every thread that can live at once: the threads the loaded programs
// may hold, each up to its limit, and the kernel's own. Creation refuses a thread beyond
// it, so no append, wake-up or sleep ever finds a queue full, whatever the processes hold.
constexpr uint16_t SCHED_QUEUE_SIZE = 11264;

// A run queue is a ring: its head (the next to run) sits at slot `head`, the others follow
// in turn, wrapping at the end, so that a rotation moves no thread. A queued thread's
// QueueIdx is its slot; slots that hold no thread are null.
extern Thread* QueueHigh[SCHED_QUEUE_SIZE];
extern Thread* QueueNormal[SCHED_QUEUE_SIZE];
extern Thread* QueueLow[SCHED_QUEUE_SIZE];
extern uint16_t QueueHighPos, QueueNormalPos, QueueLowPos;     // threads in each
extern uint16_t QueueHighHead, QueueNormalHead, QueueLowHead;  // slot of each head

// The sleepers, a binary heap ordered by wake-up tick: slot 0 is due first, and each
// slot's two children (2i+1, 2i+2) are due no earlier. Of sleepers due in the same tick,
// the one that went to sleep last comes first. A sleeper's QueueIdx is its slot.
extern Thread* QueueWaiting[SCHED_QUEUE_SIZE];
extern uint16_t QueueWaitingPos;
extern uint64_t SchedSleeps;  // sleeps so far: each sleeper's SleepOrder
extern uint64_t TickCount;

// One run queue: its slots, its count and the slot of its head.
struct Sched_Queue {
    Thread** slots;
    uint16_t* count;
    uint16_t* head;
};
constexpr size_t SCHED_RUN_QUEUES = 3;
// The run queues indexed by Priority, served in that order.
inline constexpr Sched_Queue SchedQueues[SCHED_RUN_QUEUES] = {
    {QueueHigh, &QueueHighPos, &QueueHighHead},
    {QueueNormal, &QueueNormalPos, &QueueNormalHead},
    {QueueLow, &QueueLowPos, &QueueLowHead},
};
static_assert(HIGH == 0 && NORMAL == 1 && LOW == 2, "SchedQueues is indexed by Priority");

// The interfaces of the tick, the sleep call and the cursor.
Thread* Sched_GetNextThread();
int Sched_SleepThread(Thread* t, uint64_t ticks);
void Sched_WakeUpSleepingProcesses();

// Set by thread 0 when its start-up work is done: from then on it runs only when no
// other thread is runnable.
extern bool Sched_Thread0Idles;

// Empties every queue and puts every head at slot 0.
void Sched_ResetQueues();
// A priority outside the enum is served as NORMAL.
const Sched_Queue& Sched_RunQueueOf(Priority priority);
// The thread at place i of q (0 is the head), for i below its count.
Thread* Sched_QueueAt(const Sched_Queue& q, uint16_t i);
// 0 when appended at the tail, -1 when the queue is full.
int Sched_QueueAppend(const Sched_Queue& q, Thread* t);
// Takes out the thread at that slot, the others keeping their order; nothing for a slot
// that holds no thread of q.
void Sched_QueueRemove(const Sched_Queue& q, uint16_t slot);
// All threads in the queues: runnable and sleeping.
uint32_t Sched_QueuedThreads();
// The live record of thread id in whichever queue holds it; null if none does.
Thread* Sched_FindQueued(PID id);
// Takes t out of whichever queue holds it; nothing if none does.
void Sched_Unqueue(Thread* t);
// The steps of a sleep once its checks have passed: t leaves its run queue (it must be
// there) and waits until TickCount reaches TickCount + ticks (wrapping).
void Sched_PutToSleep(Thread* t, uint64_t ticks);
