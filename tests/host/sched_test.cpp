// The scheduler's logic: queues, sleeping and waking, creation with the initial frames,
// the memory test of system calls, and the tick's save, selection and remapping.
#include <gtest/gtest.h>
#include <string.h>
#include <algorithm>
#include <deque>
#include <random>
#include <vector>
#include "fakes/fake_cpu.h"
#include "fakes/sched_env.h"
#include "helpers/dynarr.h"
#include "proc/sched.h"
#include "tables.h"

namespace {

class SchedTest : public ::testing::Test {
protected:
    void SetUp() override {
        FakeSched_Reset();
        FakeCpu_Reset();
        Sched_ResetQueues();
        pid = tid = 0;
        currThread = nullptr;
        prevProc = nullptr;
        TickCount = 0;
        Reg_Data = 0x10;
        Sched_Thread0Idles = false;
        Sched_Init();
        kernel =
            Sched_PCBFromPID(Sched_CreateProc("Nimb", 0x1000, 0x200000, 0xffffffff80000000, 0x200000, 0x1234, false));
        ASSERT_NE(kernel, nullptr);
        thread0 = Sched_QueueAt(Normal(), 0);
    }
    void TearDown() override {
        FakeSched_Reset();
    }

    // A bare record for queue tests; the scheduler never allocates these.
    Thread* Bare(PID id, Priority prio = NORMAL) {
        bare.push_back(Thread{});
        Thread* t = &bare.back();
        t->ID = id;
        t->priority = prio;
        t->state = RUNNING;
        return t;
    }
    void Queue(Thread* t) {
        ASSERT_EQ(Sched_QueueAppend(Sched_RunQueueOf(t->priority), t), 0);
    }
    static const Sched_Queue& Normal() {
        return Sched_RunQueueOf(NORMAL);
    }
    // A run queue from its head, each thread found at the slot its QueueIdx names.
    static std::vector<Thread*> Contents(const Sched_Queue& q) {
        std::vector<Thread*> out;
        for (uint16_t i = 0; i < *q.count; i++) {
            Thread* t = Sched_QueueAt(q, i);
            EXPECT_EQ(q.slots[t->QueueIdx], t) << "place " << i;
            out.push_back(t);
        }
        return out;
    }
    // The sleepers in the order they will wake, each found at its slot and no earlier
    // than its parent in the heap.
    static std::vector<Thread*> Sleepers() {
        std::vector<Thread*> out(QueueWaiting, QueueWaiting + QueueWaitingPos);
        for (uint16_t i = 0; i < QueueWaitingPos; i++) {
            EXPECT_EQ(QueueWaiting[i]->QueueIdx, i) << "slot " << i;
            if (i > 0) {
                EXPECT_LE(QueueWaiting[(i - 1) / 2]->WakeUpTick, QueueWaiting[i]->WakeUpTick) << "slot " << i;
            }
        }
        std::stable_sort(out.begin(), out.end(), [](const Thread* a, const Thread* b) {
            return a->WakeUpTick != b->WakeUpTick ? a->WakeUpTick < b->WakeUpTick : a->SleepOrder > b->SleepOrder;
        });
        return out;
    }
    // One timer tick as the entry routine runs it, with the interrupted frame at frameAddr.
    Thread* Tick(uint64_t frameAddr = 0x5000, uint64_t rbp = 0x4800) {
        Reg_RSP = frameAddr;
        Reg_RBP = rbp;
        Sched_TickSave();
        return Sched_TickSwitch();
    }

    PCB* kernel = nullptr;
    Thread* thread0 = nullptr;
    // A deque leaves its elements in place when it grows at the end. The queues hold raw pointers
    // to these records, which a growing vector would leave dangling.
    std::deque<Thread> bare;
};

// ---- Queues --------------------------------------------------------------------------

TEST_F(SchedTest, RotationWalksTheQueueInOrderAndRenumbers) {
    Sched_ResetQueues();  // drop thread 0; plain records only
    Thread *a = Bare(1), *b = Bare(2), *c = Bare(3);
    Queue(a), Queue(b), Queue(c);
    EXPECT_EQ(Sched_GetNextThread(), a);
    EXPECT_EQ(Contents(Normal()), (std::vector<Thread*>{b, c, a}));
    EXPECT_EQ(Sched_GetNextThread(), b);
    EXPECT_EQ(Sched_GetNextThread(), c);
    EXPECT_EQ(Sched_GetNextThread(), a);
    EXPECT_EQ(Contents(Normal()), (std::vector<Thread*>{b, c, a}));
}

TEST_F(SchedTest, EmptyQueuesGiveNullAndALoneThreadRunsEveryTime) {
    Sched_ResetQueues();
    EXPECT_EQ(Sched_GetNextThread(), nullptr);
    Thread* a = Bare(1);
    Queue(a);
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(Sched_GetNextThread(), a);
        EXPECT_EQ(a->QueueIdx, 0);
    }
}

TEST_F(SchedTest, HigherQueuesStarveLowerOnes) {
    Thread *high = Bare(1, HIGH), *low = Bare(2, LOW);
    Queue(high), Queue(low);
    for (int i = 0; i < 4; i++) EXPECT_EQ(Sched_GetNextThread(), high);
    Sched_Unqueue(high);
    EXPECT_EQ(Sched_GetNextThread(), thread0);
    Sched_Unqueue(thread0);
    EXPECT_EQ(Sched_GetNextThread(), low);
}

TEST_F(SchedTest, RemovalFromTheMiddleClosesTheGap) {
    Sched_ResetQueues();
    Thread *a = Bare(1), *b = Bare(2), *c = Bare(3);
    Queue(a), Queue(b), Queue(c);
    Sched_QueueRemove(Normal(), b->QueueIdx);
    EXPECT_EQ(Contents(Normal()), (std::vector<Thread*>{a, c}));
    EXPECT_EQ(QueueNormal[2], nullptr);
    Sched_QueueRemove(Normal(), 2);  // past the end: nothing
    EXPECT_EQ(QueueNormalPos, 2);
    Sched_QueueRemove(Normal(), SCHED_QUEUE_SIZE);  // no slot at all
    EXPECT_EQ(QueueNormalPos, 2);
}

// A full ring rotates, and a removal on either side of the wrap keeps the others' order.
TEST_F(SchedTest, AFullRingRotatesAndClosesGapsAcrossItsEnd) {
    Sched_ResetQueues();
    std::deque<Thread*> expected;
    for (uint16_t i = 0; i < SCHED_QUEUE_SIZE; i++) {
        Queue(Bare(i + 1));
        expected.push_back(&bare.back());
    }
    EXPECT_EQ(Sched_QueueAppend(Normal(), Bare(0)), -1);
    for (int i = 0; i < 5; i++) {
        EXPECT_EQ(Sched_GetNextThread(), expected.front());
        expected.push_back(expected.front());
        expected.pop_front();
    }
    // The head is at slot 5 now: place 2 goes (near the head), then one near the tail
    // that lies past the array's end (slot 2), then the running thread at the tail.
    for (size_t place : {size_t{2}, size_t{SCHED_QUEUE_SIZE - 4}, size_t{SCHED_QUEUE_SIZE - 3}}) {
        Sched_QueueRemove(Normal(), expected[place]->QueueIdx);
        expected.erase(expected.begin() + static_cast<long>(place));
        ASSERT_EQ(Contents(Normal()), std::vector<Thread*>(expected.begin(), expected.end())) << place;
    }
    for (int i = 0; i < 3; i++) {
        Queue(Bare(0));
        expected.push_back(&bare.back());
    }
    EXPECT_EQ(Contents(Normal()), std::vector<Thread*>(expected.begin(), expected.end()));
    EXPECT_EQ(Sched_QueueAppend(Normal(), Bare(0)), -1);
}

TEST_F(SchedTest, AFullQueueRefusesAnAppend) {
    QueueNormalPos = SCHED_QUEUE_SIZE;
    Thread* a = Bare(1);
    EXPECT_EQ(Sched_QueueAppend(Normal(), a), -1);
    EXPECT_EQ(QueueNormalPos, SCHED_QUEUE_SIZE);
}

// ---- Sleeping and waking ----------------------------------------------------------------

TEST_F(SchedTest, SleepRefusalsChangeNoQueue) {
    Thread* a = Bare(1);
    struct Case {
        const char* what;
        Thread* t;
        bool withOther;  // a second runnable thread besides t
        uint16_t sleepers;
    } cases[] = {
        {"thread 0", thread0, true, 0},
        {"only runnable thread", a, false, 0},
        {"waiting queue full", a, true, SCHED_QUEUE_SIZE},
    };
    for (const Case& c : cases) {
        Sched_ResetQueues();
        Queue(c.t);
        if (c.withOther) Queue(c.t == thread0 ? a : thread0);
        QueueWaitingPos = c.sleepers;
        uint16_t before = QueueNormalPos;
        FakeCpu_InterruptsOn = true;
        EXPECT_EQ(Sched_SleepThread(c.t, 5), -1) << c.what;
        EXPECT_EQ(QueueNormalPos, before) << c.what;
        EXPECT_EQ(QueueWaitingPos, c.sleepers) << c.what;
        EXPECT_EQ(c.t->state, RUNNING) << c.what;
        EXPECT_TRUE(FakeCpu_InterruptsOn) << c.what;
    }
}

TEST_F(SchedTest, SleepTakesTheThreadOutOfTheMiddleAndKeepsTheInterruptFlag) {
    Thread *b = Bare(2), *c = Bare(3);
    Queue(b), Queue(c);  // [thread 0, b, c]
    TickCount = 10;
    for (bool enabled : {false, true}) {
        FakeCpu_InterruptsOn = enabled;
        Thread* t = enabled ? c : b;
        EXPECT_EQ(Sched_SleepThread(t, 1), 0);
        EXPECT_EQ(FakeCpu_InterruptsOn, enabled);
        EXPECT_EQ(t->state, SLEEPING);
        EXPECT_EQ(t->WakeUpTick, 11u);
    }
    EXPECT_EQ(Contents(Normal()), (std::vector<Thread*>{thread0}));
    EXPECT_EQ(QueueNormal[1], nullptr);
    EXPECT_EQ(Sleepers(), (std::vector<Thread*>{c, b}));  // due together: the later first
    // Asleep already: a second call must not remove whatever sits at its waiting slot.
    Thread* d = Bare(4);
    Queue(d);
    EXPECT_EQ(Sched_SleepThread(b, 1), -1);
    EXPECT_EQ(Sched_SleepThread(c, 1), -1);
    EXPECT_EQ(Contents(Normal()), (std::vector<Thread*>{thread0, d}));
    EXPECT_EQ(Sleepers(), (std::vector<Thread*>{c, b}));
}

TEST_F(SchedTest, SleepersWakeInTheTickThatReachesTheirWakeUpTick) {
    struct Case {
        uint64_t start, ticks, wakesAtTick;
    } cases[] = {
        {10, 1, 11},
        {10, 0, 11},  // runnable again after the next tick
        {7, 400, 407},
        {UINT64_MAX - 5, 10, UINT64_MAX - 4},  // the wake-up tick wrapped: due next tick
    };
    for (const Case& c : cases) {
        SetUp();
        Thread* a = Bare(1);
        Queue(a);
        TickCount = c.start;
        ASSERT_EQ(Sched_SleepThread(a, c.ticks), 0);
        while (TickCount + 1 != c.wakesAtTick) {
            TickCount++;
            Sched_WakeUpSleepingProcesses();
            ASSERT_EQ(a->state, SLEEPING) << "start " << c.start << " woke early at " << TickCount;
        }
        TickCount++;
        Sched_WakeUpSleepingProcesses();
        EXPECT_EQ(a->state, RUNNING) << "start " << c.start;
        EXPECT_EQ(Contents(Normal()), (std::vector<Thread*>{thread0, a}));
        EXPECT_EQ(QueueWaitingPos, 0);
    }
}

TEST_F(SchedTest, SleepersDueTogetherWakeLastSleptFirst) {
    Thread *a = Bare(1), *b = Bare(2), *c = Bare(3);
    Queue(a), Queue(b), Queue(c);
    ASSERT_EQ(Sched_SleepThread(a, 5), 0);
    ASSERT_EQ(Sched_SleepThread(c, 9), 0);  // between a and b, not yet due
    ASSERT_EQ(Sched_SleepThread(b, 5), 0);
    TickCount = 5;
    Sched_WakeUpSleepingProcesses();
    EXPECT_EQ(Contents(Normal()), (std::vector<Thread*>{thread0, b, a}));
    EXPECT_EQ(Sleepers(), (std::vector<Thread*>{c}));
}

// Sleepers in any order, some ended while asleep: each wakes in the tick that reaches its
// wake-up tick, those due together the last to sleep first, and a tick with nobody due
// leaves every queue as it was.
TEST_F(SchedTest, SleepersWakeOldestDueFirst) {
    std::mt19937 random(18);
    std::vector<Thread*> sleepers;
    for (PID id = 1; id <= 300; id++) {
        Thread* t = Bare(id);
        Queue(t);
        TickCount = random() % 50;  // they go to sleep at different ticks
        ASSERT_EQ(Sched_SleepThread(t, random() % 40), 0);
        if (id % 7 == 0) Sched_Unqueue(sleepers.empty() ? t : sleepers[random() % sleepers.size()]);
        sleepers.push_back(t);
    }
    std::vector<Thread*> expected = Sleepers();
    ASSERT_FALSE(expected.empty());
    std::vector<Thread*> woken;
    for (TickCount = 0; TickCount < 100; TickCount++) {
        std::vector<Thread*> before = Sleepers();
        uint16_t queued = QueueNormalPos;
        Sched_WakeUpSleepingProcesses();
        for (uint16_t i = queued; i < QueueNormalPos; i++) {
            Thread* t = Sched_QueueAt(Normal(), i);
            EXPECT_EQ(t->WakeUpTick, TickCount) << "thread " << t->ID << " at tick " << TickCount;
            EXPECT_EQ(t->state, RUNNING);
            woken.push_back(t);
        }
        if (QueueNormalPos == queued) {
            EXPECT_EQ(Sleepers(), before) << "tick " << TickCount;
        }
    }
    EXPECT_EQ(woken, expected);
    EXPECT_EQ(QueueWaitingPos, 0);
}

// Every thread the queues can hold, all but thread 0 asleep at once: no sleep is refused,
// all wake in one tick, and only then is a further thread refused at creation.
TEST_F(SchedTest, TheQueuesHoldEveryThreadAsleepOrAwake) {
    std::vector<Thread*> all;
    while (Sched_QueuedThreads() < SCHED_QUEUE_SIZE) {
        Thread* t = Bare(static_cast<PID>(all.size() + 1));
        Queue(t);
        all.push_back(t);
    }
    EXPECT_EQ(Sched_CreateThread(kernel, 0x1000, 0x1, false), nullptr);
    TickCount = 1;
    for (Thread* t : all) ASSERT_EQ(Sched_SleepThread(t, 5 + t->ID % 3), 0) << t->ID;
    EXPECT_EQ(QueueWaitingPos, SCHED_QUEUE_SIZE - 1);
    EXPECT_EQ(Sched_CreateThread(kernel, 0x1000, 0x1, false), nullptr);  // asleep, still counted
    TickCount = 8;
    Sched_WakeUpSleepingProcesses();
    EXPECT_EQ(QueueWaitingPos, 0);
    EXPECT_EQ(QueueNormalPos, SCHED_QUEUE_SIZE);
    for (Thread* t : all) EXPECT_EQ(t->state, RUNNING);
    Sched_Unqueue(all.back());
    EXPECT_NE(Sched_CreateThread(kernel, 0x1000, 0x1, false), nullptr);  // room for one again
}

TEST_F(SchedTest, AFullRunQueueKeepsTheSleeperWaitingUntilThereIsRoom) {
    Thread* a = Bare(1);
    Queue(a);
    ASSERT_EQ(Sched_SleepThread(a, 1), 0);
    uint16_t real = QueueNormalPos;
    QueueNormalPos = SCHED_QUEUE_SIZE;
    TickCount = 3;
    Sched_WakeUpSleepingProcesses();
    EXPECT_EQ(a->state, SLEEPING);
    EXPECT_EQ(QueueWaitingPos, 1);
    QueueNormalPos = real;
    Sched_WakeUpSleepingProcesses();
    EXPECT_EQ(a->state, RUNNING);
    EXPECT_EQ(Sched_QueueAt(Normal(), real), a);
}

// ---- Creation ---------------------------------------------------------------------------

uint64_t Word(const Thread* t, int i) {
    return reinterpret_cast<const uint64_t*>(t->stack.rsp)[i];
}

TEST_F(SchedTest, InitialFramesOfKernelAndUserThreads) {
    struct Case {
        bool P3;
        uint64_t stackSize, data, code, flags;
    } cases[] = {
        {false, 0x1000, 0x10, 0x08, 0x202},
        {true, 0x4000, 0x23, 0x2B, 0x202},
        {true, 0x1800, 0x23, 0x2B, 0x202},  // not a page multiple
    };
    for (const Case& c : cases) {
        PID before = tid;
        Thread* t = Sched_CreateThread(kernel, c.stackSize, 0xABCD, c.P3);
        ASSERT_NE(t, nullptr);
        EXPECT_EQ(t->ID, before);
        EXPECT_EQ(t->DataReg, c.data);
        EXPECT_EQ(t->state, RUNNING);
        EXPECT_EQ(t->priority, NORMAL);
        EXPECT_EQ(t->proc, kernel);
        EXPECT_EQ(t->stack.size, c.stackSize);
        // A user stack is the whole pages asked for above one guard page; a kernel
        // thread's block is twice its stack, the stack in the upper half.
        uint64_t below = c.P3 ? 0x1000 : c.stackSize;
        uint64_t bytes = c.P3 ? 0x1000 + Mem_PageRoundUp(c.stackSize) : 2 * c.stackSize;
        uint64_t block = t->stack.base - below;
        EXPECT_EQ(Sched_StackBlock(t->stack, c.P3), block);
        ASSERT_TRUE(FakeAlloc_Live.count(reinterpret_cast<void*>(block)));
        EXPECT_EQ(FakeAlloc_Live[reinterpret_cast<void*>(block)].size, bytes);
        EXPECT_EQ(FakeAlloc_Live[reinterpret_cast<void*>(block)].P3, c.P3);
        uint64_t top = (t->stack.base + c.stackSize) & ~15ull;
        // A user thread's first frame lies on its ring-0 stack, out of reach of ring 3.
        uint64_t frameTop = c.P3 ? t->KStackTop : top;
        EXPECT_EQ(t->stack.rsp, frameTop - 168);
        for (int i = 0; i < 14; i++) EXPECT_EQ(Word(t, i), 0u) << "word " << i;
        uint64_t expected[] = {c.data, c.data, 0xABCD, c.code, c.flags, top, c.data};
        for (int i = 14; i < 21; i++) EXPECT_EQ(Word(t, i), expected[i - 14]) << "word " << i;
        // The snapshot is the finished record.
        Thread* snap = static_cast<Thread*>(kernel->threads->elements[kernel->threads->size - 1]);
        EXPECT_EQ(memcmp(snap, t, sizeof(Thread)), 0);
        EXPECT_EQ(QueueNormal[t->QueueIdx], t);
        // A user thread has a ring-0 stack of its own; a kernel thread none.
        if (c.P3) {
            void* ring0 = reinterpret_cast<void*>(t->KStackTop - SCHED_RING0_STACK_SIZE);
            ASSERT_TRUE(FakeAlloc_Live.count(ring0));
            EXPECT_FALSE(FakeAlloc_Live[ring0].P3);
        } else {
            EXPECT_EQ(t->KStackTop, 0u);
        }
    }
}

TEST_F(SchedTest, ProcessesAndThreadsAreNumberedApart) {
    EXPECT_EQ(kernel->pid, 0u);
    EXPECT_STREQ(kernel->name, "Nimb");
    EXPECT_EQ(thread0->ID, 0u);
    EXPECT_EQ(thread0->stack.size, 0x1000u);
    // Thread IDs run on across processes: the kernel has 0 and 1, so the first thread of process 1
    // gets ID 2.
    Thread* cursor = Sched_CreateThread(kernel, 0x1000, 0x1, false);
    EXPECT_EQ(cursor->ID, 1u);
    PID user = Sched_CreateProc("Initial process", 0x4000, 0x300000, 0x1000, 0x2800, 0x1010, true);
    EXPECT_EQ(user, 1u);
    PCB* p = Sched_PCBFromPID(user);
    ASSERT_NE(p, nullptr);
    EXPECT_TRUE(p->P3);
    Thread* first = static_cast<Thread*>(p->threads->elements[0]);
    EXPECT_EQ(first->ID, 2u);
    ProcAlloc* image = static_cast<ProcAlloc*>(p->allocs->elements[0]);
    EXPECT_EQ(image->phys, 0x300000u);
    EXPECT_EQ(image->virt, 0x1000u);
    EXPECT_EQ(image->size, 0x2800u);
    EXPECT_EQ(Sched_PCBFromPID(2), nullptr);
    EXPECT_EQ(Sched_PCBFromPID(SCHED_NO_PID), nullptr);
}

TEST_F(SchedTest, LongNamesAreCut) {
    // The name is cut to 29 characters, which leaves room for the terminating NUL that strlen
    // depends on.
    PID id = Sched_CreateProc("a name that is far longer than the record holds", 0x1000, 0, 0, 0x1000, 0, false);
    PCB* p = Sched_PCBFromPID(id);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(strlen(p->name), 29u);
    EXPECT_EQ(strncmp(p->name, "a name that is far longer tha", 29), 0);
}

// Every allocation of a creation in turn fails: nothing is queued, no number is used up,
// and nothing stays allocated.
TEST_F(SchedTest, CreationFailsCleanlyWhenMemoryRunsOut) {
    for (bool P3 : {false, true}) {
        // Fails allocation 0, then 1, and so on, until a creation gets through because failAt has
        // passed its last allocation. failAt then equals the number of allocations made, so the
        // check for more than 4 asks that at least five were each made to fail.
        for (int failAt = 0;; failAt++) {
            size_t live = FakeAlloc_Live.size();
            uint16_t queued = QueueNormalPos;
            PID nextTid = tid, nextPid = pid;
            size_t procCount = procs->size;
            // The allocator compares its running call count with FailAt, so the count has to start
            // at 0 again in each round.
            FakeAlloc_Calls = 0;
            FakeAlloc_FailAt = failAt;
            PID id = Sched_CreateProc("p", 0x2000, 0x400000, 0x1000, 0x1000, 0x1000, P3);
            FakeAlloc_FailAt = -1;
            if (id != SCHED_NO_PID) {
                EXPECT_GT(failAt, 4) << "every allocation was tried";
                break;
            }
            EXPECT_EQ(QueueNormalPos, queued) << "fail at " << failAt;
            EXPECT_EQ(tid, nextTid);
            EXPECT_EQ(pid, nextPid);
            EXPECT_EQ(procs->size, procCount);
            EXPECT_EQ(FakeAlloc_Live.size(), live) << "fail at " << failAt;
        }
        // The same walk for adding a thread to a process that already exists, where the process's
        // own thread list must also keep its size.
        for (int failAt = 0;; failAt++) {
            size_t live = FakeAlloc_Live.size(), threads = kernel->threads->size;
            uint16_t queued = QueueNormalPos;
            FakeAlloc_Calls = 0;
            FakeAlloc_FailAt = failAt;
            Thread* t = Sched_CreateThread(kernel, 0x1000, 0x1, P3);
            FakeAlloc_FailAt = -1;
            if (t != nullptr) break;
            EXPECT_EQ(QueueNormalPos, queued);
            EXPECT_EQ(kernel->threads->size, threads);
            EXPECT_EQ(FakeAlloc_Live.size(), live) << "fail at " << failAt;
        }
    }
}

TEST_F(SchedTest, CreationRefusesAtTheLimits) {
    uint16_t queued = QueueNormalPos;
    EXPECT_EQ(Sched_CreateThread(kernel, SCHED_MIN_STACK_SIZE - 1, 0x1, false), nullptr);
    EXPECT_EQ(Sched_CreateThread(kernel, 0, 0x1, true), nullptr);
    // This size is 2^63, and doubling it for the block would wrap to 0. The refusal has to come
    // before the multiplication.
    EXPECT_EQ(Sched_CreateThread(kernel, UINT64_MAX / 2 + 1, 0x1, true), nullptr);
    EXPECT_EQ(Sched_CreateThread(nullptr, 0x1000, 0x1, true), nullptr);
    QueueNormalPos = SCHED_QUEUE_SIZE;
    EXPECT_EQ(Sched_CreateThread(kernel, 0x1000, 0x1, false), nullptr);
    EXPECT_EQ(Sched_CreateProc("full", 0x1000, 0, 0x1000, 0x1000, 0x1, true), SCHED_NO_PID);
    QueueNormalPos = queued;
    size_t realSize = procs->size;
    // Only the list's size is raised, with no elements behind it, so it must be put back before
    // anything walks the list.
    procs->size = SCHED_MAX_PROCS;
    EXPECT_EQ(Sched_CreateProc("many", 0x1000, 0, 0x1000, 0x1000, 0x1, true), SCHED_NO_PID);
    procs->size = realSize;
    EXPECT_EQ(QueueNormalPos, queued);
    // The kernel took PID 0 and the refused creations took none, so the next number is still 1.
    EXPECT_EQ(pid, 1u);
}

// ---- Sched_IsMemMapped -------------------------------------------------------------------

TEST_F(SchedTest, IsMemMappedAtRegionAndStackEdges) {
    PID id = Sched_CreateProc("user", 0x2000, 0x500000, 0x10000, 0x1800, 0x10000, true);
    PCB* p = Sched_PCBFromPID(id);
    ASSERT_NE(p, nullptr);
    Thread* snap = static_cast<Thread*>(p->threads->elements[0]);
    uint64_t base = snap->stack.base;
    struct Case {
        uint64_t addr;
        bool mapped;
    } cases[] = {
        {0x10000, true},        {0x11FFF, true},  // first byte, last byte of the second page
        {0x12000, false},       {0xFFFF, false},  // third page, byte below the region
        {base, true},           {base + 0x1FFF, true},
        {base + 0x2000, false}, {base - 1, false},  // the block's unused lower half
    };
    for (const Case& c : cases) EXPECT_EQ(Sched_IsMemMapped(p, c.addr), c.mapped) << std::hex << c.addr;
    // Another process's memory is not the caller's.
    EXPECT_FALSE(Sched_IsMemMapped(kernel, 0x10000));
    EXPECT_FALSE(Sched_IsMemMapped(kernel, base));
}

// ---- The tick ------------------------------------------------------------------------------

TEST_F(SchedTest, FirstTickStartsThreadZeroWithoutSavingAnything) {
    uint64_t rsp = thread0->stack.rsp, base = thread0->stack.base;
    // Stands for an interrupted user context. No thread is current yet, so the save must store it
    // nowhere, and the selected kernel thread's 0x10 must replace it.
    Reg_Data = 0x23;
    Thread* next = Tick();
    EXPECT_EQ(next, thread0);
    EXPECT_EQ(currThread, thread0);
    EXPECT_EQ(thread0->stack.rsp, rsp);
    EXPECT_EQ(thread0->stack.base, base);
    EXPECT_EQ(Word(thread0, 16), 0x1234u);
    EXPECT_EQ(prevProc, nullptr);
    EXPECT_EQ(Reg_Data, 0x10);
    EXPECT_EQ(TickCount, 1u);
    EXPECT_EQ(FakeSched_EOIs, 1);
    EXPECT_TRUE(FakeSched_MapCalls.empty());
}

TEST_F(SchedTest, TickSavesTheInterruptedContextAndCountsEveryTick) {
    Tick();
    for (int i = 0; i < 3; i++) Tick(0x9000 + i * 0x100, 0x8800 + i);  // alone: selected again
    // The last frame was at 0x9000 + 2 * 0x100 = 0x9200. The 16 words saved below it, 14 registers
    // and two selectors, take 128 bytes, the same layout as a new thread's first frame.
    EXPECT_EQ(thread0->stack.rsp, 0x9200u - 128);
    // After its first save a live record's stack.base holds the interrupted RBP and no longer the
    // start of the stack. Code that needs the stack's bounds has to use the snapshot in the
    // process's list.
    EXPECT_EQ(thread0->stack.base, 0x8802u);
    EXPECT_EQ(prevProc, thread0->proc);
    EXPECT_EQ(prevProc->pid, 0u);
    EXPECT_EQ(TickCount, 4u);
    EXPECT_EQ(FakeSched_EOIs, 4);
}

TEST_F(SchedTest, KernelThreadsAlternateWithoutRemapping) {
    Thread* cursor = Sched_CreateThread(kernel, 0x1000, 0x2, false);
    std::vector<Thread*> order;
    for (int i = 0; i < 4; i++) order.push_back(Tick());
    EXPECT_EQ(order, (std::vector<Thread*>{thread0, cursor, thread0, cursor}));
    EXPECT_TRUE(FakeSched_MapCalls.empty());
}

// A process's tables stay built: entering it loads its space in one step, a kernel
// thread leaves it in, and only another process takes it out.
// Once thread 0 only idles, it runs only when nothing else can; the others keep their
// rotation, and a sleeper that wakes gets its turn before thread 0 again.
TEST_F(SchedTest, ThreadZeroRunsLast) {
    Sched_Thread0Idles = true;
    Thread* a = Sched_CreateThread(kernel, 0x1000, 0x2, false);
    Thread* b = Sched_CreateThread(kernel, 0x1000, 0x3, false);
    std::vector<Thread*> order;
    for (int i = 0; i < 4; i++) order.push_back(Tick());
    EXPECT_EQ(order, (std::vector<Thread*>{a, b, a, b}));
    // Four ticks have passed, so both are due at tick 5. The second may sleep as well, because
    // thread 0 is still queued and counts as another runnable thread.
    ASSERT_EQ(Sched_SleepThread(a, 1), 0);
    ASSERT_EQ(Sched_SleepThread(b, 1), 0);
    Thread* next = Tick();  // both woken in this tick: one of them runs, not thread 0
    EXPECT_TRUE(next == a || next == b);
    ASSERT_EQ(Sched_SleepThread(a, 5), 0);
    ASSERT_EQ(Sched_SleepThread(b, 5), 0);
    EXPECT_EQ(Tick(), thread0);  // nobody else is runnable
}

TEST_F(SchedTest, AUserProcessIsLoadedInOneStep) {
    PID id = Sched_CreateProc("user", 0x2000, 0x500000, 0x1000, 0x1800, 0x1000, true);
    PCB* user = Sched_PCBFromPID(id);
    Thread* userThread = Sched_QueueAt(Normal(), 1);
    EXPECT_EQ(user->space, FakeSched_SpaceOf(id));
    // The image is mapped once, at creation, user-accessible and recorded in its context.
    ASSERT_EQ(FakeSched_MapCalls.size(), 1u);
    const FakeSched_MapCall& image = FakeSched_MapCalls[0];
    EXPECT_TRUE(image.map && image.save);
    EXPECT_EQ(image.phys, 0x500000u);
    EXPECT_EQ(image.virt, 0x1000u);
    EXPECT_EQ(image.size, 0x1800u);
    EXPECT_EQ(image.flags, 6u);
    EXPECT_EQ(image.context, id);
    FakeSched_MapCalls.clear();
    ASSERT_EQ(Tick(), thread0);
    EXPECT_TRUE(FakeSched_Loads.empty());

    ASSERT_EQ(Tick(), userThread);
    ASSERT_EQ(FakeSched_Loads.size(), 1u);
    EXPECT_EQ(FakeSched_Loads[0], user->space);
    EXPECT_TRUE(FakeSched_MapCalls.empty());  // nothing mapped page by page
    EXPECT_EQ(tss.RSP0, userThread->KStackTop);
    EXPECT_EQ(Reg_Data, 0x23);

    Thread* second = Sched_CreateThread(user, 0x1000, 0x1100, true);
    ASSERT_EQ(Tick(), thread0);  // user -> kernel: the process stays in
    ASSERT_EQ(Tick(), userThread);
    ASSERT_EQ(Tick(), second);
    EXPECT_EQ(FakeSched_Loads.size(), 1u);
    // Each user thread's ring-3 frames go to its own ring-0 stack.
    EXPECT_EQ(tss.RSP0, second->KStackTop);
    EXPECT_NE(second->KStackTop, userThread->KStackTop);

    PID otherId = Sched_CreateProc("other", 0x2000, 0x600000, 0x1000, 0x1000, 0x1000, true);
    Thread* other = Sched_QueueAt(Normal(), QueueNormalPos - 1);
    while (Tick() != other) {}
    ASSERT_EQ(FakeSched_Loads.size(), 2u);
    EXPECT_EQ(FakeSched_Loads[1], FakeSched_SpaceOf(otherId));
}

TEST_F(SchedTest, ASleeperDueInThisTickCanRunInThisTick) {
    Thread* cursor = Sched_CreateThread(kernel, 0x1000, 0x2, false);
    ASSERT_EQ(Tick(), thread0);
    ASSERT_EQ(Tick(), cursor);
    ASSERT_EQ(Sched_SleepThread(cursor, 2), 0);  // WakeUpTick 4
    EXPECT_EQ(Tick(), thread0);                  // tick 3
    EXPECT_EQ(Tick(), thread0);                  // tick 4: woken, queued behind thread 0
    EXPECT_EQ(Tick(), cursor);
    // Waking comes before selection: a sleeper alone in a higher queue runs at once.
    Thread* high = Bare(7, HIGH);
    // Bare leaves proc null, but the tick works with the process of the thread it runs, so a
    // record that goes through a tick needs one.
    high->proc = kernel;
    Queue(high);
    ASSERT_EQ(Sched_SleepThread(high, 1), 0);
    EXPECT_EQ(Tick(), high);
}

TEST_F(SchedTest, NothingRunnableIdlesWithInterruptsOnAfterAcknowledging) {
    Sched_ResetQueues();
    FakeCpu_InterruptsOn = false;
    EXPECT_THROW(Tick(), FakeCpu_Halted);
    EXPECT_EQ(TickCount, 1u);  // an idle tick counts too
    EXPECT_EQ(FakeSched_EOIs, 1);
    EXPECT_TRUE(FakeCpu_InterruptsOn);
    EXPECT_EQ(currThread, nullptr);
}

// The x87 registers follow their thread: a switch keeps the leaving thread's in its own
// record and loads the next one's; a thread that goes on moves nothing; an idle wait
// keeps the last thread's too, since it may end in any thread.
TEST_F(SchedTest, X87RegistersFollowTheirThread) {
    Thread* other = Sched_CreateThread(kernel, 0x1000, 0x2, false);
    for (Thread* t : {thread0, other}) {
        EXPECT_EQ(t->X87.Control & 0xFFFF, 0x037Fu);  // as FNINIT leaves it: all masked
        EXPECT_EQ(t->X87.Tags & 0xFFFF, 0xFFFFu);     // every register empty
        EXPECT_EQ(memcmp(&t->X87, &CPU_X87_CLEAN, sizeof(Cpu_X87State)), 0);
    }
    auto last = [] { return FakeCpu_X87Switches.back(); };
    Tick();
    ASSERT_EQ(FakeCpu_X87Switches.size(), 1u);
    EXPECT_TRUE(last().save != &thread0->X87 && last().save != &other->X87);  // nobody's
    EXPECT_EQ(last().load, &thread0->X87);
    Tick();
    ASSERT_EQ(FakeCpu_X87Switches.size(), 2u);
    EXPECT_EQ(last().save, &thread0->X87);
    EXPECT_EQ(last().load, &other->X87);
    ASSERT_EQ(Sched_SleepThread(other, 50), 0);
    Tick();
    Tick();  // thread 0 alone goes on: nothing moves
    ASSERT_EQ(FakeCpu_X87Switches.size(), 3u);
    EXPECT_EQ(last().save, &other->X87);
    EXPECT_EQ(last().load, &thread0->X87);
    QueueNormalPos = 0;
    EXPECT_THROW(Tick(), FakeCpu_Halted);
    ASSERT_EQ(FakeCpu_X87Switches.size(), 4u);
    EXPECT_EQ(last().save, &thread0->X87);
}

// Start-up leaves the x87 usable without a fault (EM, TS clear) and its errors reported
// as faults of the instruction (NE, with MP); the other bits of CR0 stay.
TEST_F(SchedTest, InitSetsTheX87ControlBits) {
    EXPECT_EQ(FakeCpu_CR0, 0x80010011u | 0x22);
    FakeCpu_CR0 = 0x8005001Du;  // EM and TS set, as a loader might leave them
    Sched_Init();
    EXPECT_EQ(FakeCpu_CR0, 0x80050033u);
}

TEST_F(SchedTest, FaultReportSeesTheRunningThread) {
    // With no current thread the address is 0 rather than a read through a null pointer.
    EXPECT_EQ(Sched_CurrentThreadAddr(), 0u);
    Tick();
    EXPECT_EQ(Sched_CurrentThreadAddr(), reinterpret_cast<uint64_t>(thread0));
}

}  // namespace
