// The run queues and the sleepers. A run queue is a ring, so a rotation moves no thread;
// the sleepers are a heap by wake-up tick, so a tick looks only at the one due first.
// A tick with nobody due, and a selection, cost the same however many threads wait.
#include "proc/queues.h"
#include "cpu.h"
#include "trace.h"
#include "utils.h"

Thread* QueueHigh[SCHED_QUEUE_SIZE];
Thread* QueueNormal[SCHED_QUEUE_SIZE];
Thread* QueueLow[SCHED_QUEUE_SIZE];
Thread* QueueWaiting[SCHED_QUEUE_SIZE];
uint16_t QueueHighPos = 0, QueueNormalPos = 0, QueueLowPos = 0, QueueWaitingPos = 0;
uint16_t QueueHighHead = 0, QueueNormalHead = 0, QueueLowHead = 0;
uint64_t SchedSleeps = 0;
uint64_t TickCount = 0;
bool Sched_Thread0Idles = false;

void Sched_ResetQueues() {
    for (const Sched_Queue& q : SchedQueues) {
        memset(q.slots, 0, sizeof(QueueNormal));
        *q.count = 0;
        *q.head = 0;
    }
    memset(QueueWaiting, 0, sizeof(QueueWaiting));
    QueueWaitingPos = 0;
}

// ---- Run queues ------------------------------------------------------------------------

const Sched_Queue& Sched_RunQueueOf(Priority priority) {
    return SchedQueues[priority < SCHED_RUN_QUEUES ? priority : NORMAL];
}

static uint16_t Sched_SlotAt(const Sched_Queue& q, uint32_t place) {
    uint32_t slot = *q.head + place;
    return static_cast<uint16_t>(slot >= SCHED_QUEUE_SIZE ? slot - SCHED_QUEUE_SIZE : slot);
}

// How far behind the head a slot lies; the count or more for a slot holding no thread.
static uint32_t Sched_PlaceOf(const Sched_Queue& q, uint16_t slot) {
    return slot >= *q.head ? slot - *q.head : slot + SCHED_QUEUE_SIZE - *q.head;
}

static bool Sched_Holds(const Sched_Queue& q, uint16_t slot) {
    return slot < SCHED_QUEUE_SIZE && Sched_PlaceOf(q, slot) < *q.count;
}

Thread* Sched_QueueAt(const Sched_Queue& q, uint16_t i) {
    return q.slots[Sched_SlotAt(q, i)];
}

static void Sched_Place(const Sched_Queue& q, uint32_t place, Thread* t) {
    uint16_t slot = Sched_SlotAt(q, place);
    q.slots[slot] = t;
    t->QueueIdx = slot;
}

int Sched_QueueAppend(const Sched_Queue& q, Thread* t) {
    if (*q.count >= SCHED_QUEUE_SIZE) return -1;
    Sched_Place(q, *q.count, t);
    *q.count = *q.count + 1;
    return 0;
}

void Sched_QueueRemove(const Sched_Queue& q, uint16_t slot) {
    if (!Sched_Holds(q, slot)) return;
    uint32_t place = Sched_PlaceOf(q, slot), n = *q.count;
    // The shorter side closes the gap: the running thread, at the tail, leaves at once.
    if (place < n - 1 - place) {
        for (uint32_t i = place; i > 0; i--) Sched_Place(q, i, Sched_QueueAt(q, static_cast<uint16_t>(i - 1)));
        uint16_t oldHead = *q.head;
        *q.head = Sched_SlotAt(q, 1);
        q.slots[oldHead] = nullptr;
    } else {
        for (uint32_t i = place; i + 1 < n; i++) Sched_Place(q, i, Sched_QueueAt(q, static_cast<uint16_t>(i + 1)));
        q.slots[Sched_SlotAt(q, n - 1)] = nullptr;
    }
    *q.count = static_cast<uint16_t>(n - 1);
    if (n == 1) *q.head = 0;
}

static bool Sched_InRunQueue(const Thread* t) {
    const Sched_Queue& q = Sched_RunQueueOf(t->priority);
    return Sched_Holds(q, t->QueueIdx) && q.slots[t->QueueIdx] == t;
}

// Thread 0, once its start-up work is done, only waits for interrupts: it runs when no
// other thread can.
static bool Sched_IsIdleThread(const Thread* t) {
    return Sched_Thread0Idles && t->ID == 0 && t->proc != nullptr && t->proc->pid == 0;
}

// The head runs next and becomes the tail; no other thread moves. A lone thread stays.
static Thread* Sched_Rotate(const Sched_Queue& q) {
    Thread* selected = q.slots[*q.head];
    uint32_t n = *q.count;
    if (n == 1) return selected;
    uint16_t oldHead = *q.head;
    *q.head = Sched_SlotAt(q, 1);
    q.slots[oldHead] = nullptr;
    Sched_Place(q, n - 1, selected);  // the old head's slot again when the ring is full
    return selected;
}

Thread* Sched_GetNextThread() {
    Thread* idle = nullptr;
    for (const Sched_Queue& q : SchedQueues) {
        uint16_t n = *q.count;
        if (n == 0) continue;
        Thread* selected = Sched_Rotate(q);
        if (!Sched_IsIdleThread(selected)) return selected;
        idle = selected;
        // Thread 0 steps aside for the next thread of its queue, which keeps its turn.
        if (n > 1) return Sched_Rotate(q);
    }
    return idle;
}

static uint32_t Sched_RunnableCount() {
    uint32_t runnable = 0;
    for (const Sched_Queue& q : SchedQueues) runnable += *q.count;
    return runnable;
}

uint32_t Sched_QueuedThreads() {
    return Sched_RunnableCount() + QueueWaitingPos;
}

// ---- Sleepers ---------------------------------------------------------------------------

// Whether sleeper a is due before b: an earlier wake-up tick, or the same one and a went
// to sleep later. A wake-up tick that wrapped is small, so it comes first, and is due.
static bool Sched_WakesBefore(const Thread* a, const Thread* b) {
    if (a->WakeUpTick != b->WakeUpTick) return a->WakeUpTick < b->WakeUpTick;
    return a->SleepOrder > b->SleepOrder;
}

static void Sched_HeapPlace(uint32_t slot, Thread* t) {
    QueueWaiting[slot] = t;
    t->QueueIdx = static_cast<uint16_t>(slot);
}

static void Sched_SiftUp(uint32_t slot) {
    Thread* t = QueueWaiting[slot];
    while (slot > 0) {
        uint32_t parent = (slot - 1) / 2;
        if (!Sched_WakesBefore(t, QueueWaiting[parent])) break;
        Sched_HeapPlace(slot, QueueWaiting[parent]);
        slot = parent;
    }
    Sched_HeapPlace(slot, t);
}

static void Sched_SiftDown(uint32_t slot) {
    Thread* t = QueueWaiting[slot];
    uint32_t n = QueueWaitingPos;
    for (;;) {
        uint32_t child = 2 * slot + 1;
        if (child >= n) break;
        if (child + 1 < n && Sched_WakesBefore(QueueWaiting[child + 1], QueueWaiting[child])) child++;
        if (!Sched_WakesBefore(QueueWaiting[child], t)) break;
        Sched_HeapPlace(slot, QueueWaiting[child]);
        slot = child;
    }
    Sched_HeapPlace(slot, t);
}

static void Sched_SleeperPush(Thread* t) {
    uint32_t slot = QueueWaitingPos;
    QueueWaitingPos = static_cast<uint16_t>(slot + 1);
    Sched_HeapPlace(slot, t);
    Sched_SiftUp(slot);
}

// The last sleeper fills the slot and moves up or down to its place.
static void Sched_SleeperRemove(uint16_t slot) {
    if (slot >= QueueWaitingPos) return;
    uint16_t last = static_cast<uint16_t>(QueueWaitingPos - 1);
    Thread* moved = QueueWaiting[last];
    QueueWaiting[last] = nullptr;
    QueueWaitingPos = last;
    if (slot == last) return;
    Sched_HeapPlace(slot, moved);
    Sched_SiftUp(slot);
    Sched_SiftDown(moved->QueueIdx);
}

void Sched_PutToSleep(Thread* t, uint64_t ticks) {
    Sched_QueueRemove(Sched_RunQueueOf(t->priority), t->QueueIdx);
    t->state = SLEEPING;
    t->WakeUpTick = TickCount + ticks;  // wraps; a wrapped tick is already due
    t->SleepOrder = SchedSleeps++;
    Sched_SleeperPush(t);
}

int Sched_SleepThread(Thread* t, uint64_t ticks) {
    Cpu_InterruptsOff guard;
    // Thread 0 and the last runnable thread keep the processor busy; they never sleep.
    if (QueueWaitingPos >= SCHED_QUEUE_SIZE || t->ID == 0 || Sched_RunnableCount() <= 1 || t->state != RUNNING ||
        !Sched_InRunQueue(t))
        return -1;
    Sched_PutToSleep(t, ticks);
    Trace_Sleep(t, ticks);
    return 0;
}

void Sched_WakeUpSleepingProcesses() {
    while (QueueWaitingPos > 0) {
        Thread* t = QueueWaiting[0];
        bool sleeping = t->state == SLEEPING;
        if (sleeping && TickCount < t->WakeUpTick) return;  // nobody after it is due either
        const Sched_Queue& q = Sched_RunQueueOf(t->priority);
        // Creation keeps room for every thread; should a run queue be full, the sleeper
        // waits at the top for a later tick, and none due after it overtakes it.
        if (sleeping && *q.count >= SCHED_QUEUE_SIZE) return;
        Sched_SleeperRemove(0);
        if (!sleeping) continue;  // not asleep: it has no place among the sleepers
        t->state = RUNNING;
        Trace_Wake(t);
        Sched_QueueAppend(q, t);
    }
}

// ---- Any queue -----------------------------------------------------------------------------

Thread* Sched_FindQueued(PID id) {
    for (const Sched_Queue& q : SchedQueues)
        for (uint16_t i = 0; i < *q.count; i++)
            if (Sched_QueueAt(q, i)->ID == id) return Sched_QueueAt(q, i);
    for (uint16_t i = 0; i < QueueWaitingPos; i++)
        if (QueueWaiting[i]->ID == id) return QueueWaiting[i];
    return nullptr;
}

void Sched_Unqueue(Thread* t) {
    if (t->QueueIdx < QueueWaitingPos && QueueWaiting[t->QueueIdx] == t)
        Sched_SleeperRemove(t->QueueIdx);
    else if (Sched_InRunQueue(t))
        Sched_QueueRemove(Sched_RunQueueOf(t->priority), t->QueueIdx);
}
