// The trace ring: records wrap and the overwritten ones are counted; a switch says why the
// thread before left; a call's record holds its entry time, its length and its result;
// a process name spans as many records as it needs.
#define NIMB_TRACE
#include "trace.h"
#include <gtest/gtest.h>
#include <cstring>
#include "proc/sched.h"
#include "proc/syscall.h"

uint64_t TickCount = 0;
Thread* currThread = nullptr;
static uint64_t FakeTsc = 0;
extern "C" uint64_t Trace_ReadTSC() {
    return FakeTsc;
}

namespace {

struct TraceTest : ::testing::Test {
    PCB procA{}, procB{};
    Thread a{}, b{};
    void SetUp() override {
        procA.pid = 3;
        procB.pid = 4;
        a.proc = &procA;
        a.ID = 10;
        b.proc = &procB;
        b.ID = 11;
        currThread = nullptr;
        Trace_Switch(&a);  // a known running thread; nothing pending
    }
    static uint64_t Written() { return TraceHeader.written; }
    static const TraceRecord& Slot(uint64_t n) { return TraceRing.slots[n % TRACE_CAPACITY]; }
    static const TraceRecord& Newest() { return Slot(Written() - 1); }
};

TEST_F(TraceTest, FullRingOverwritesTheOldestAndCountsThem) {
    uint64_t start = Written();
    for (uint64_t i = 0; i < TRACE_CAPACITY + 5; i++) Trace_Exit(start + i);
    EXPECT_EQ(Written(), start + TRACE_CAPACITY + 5);
    EXPECT_EQ(0, memcmp(TraceHeader.magic, TRACE_MAGIC, sizeof(TRACE_MAGIC)));
    EXPECT_EQ(TraceHeader.capacity, TRACE_CAPACITY);
    EXPECT_EQ(TraceHeader.recordSize, sizeof(TraceRecord));
    // Everything written before this test and the first five of it are gone.
    EXPECT_EQ(TraceHeader.dropped, start + 5);
    for (uint64_t n = Written() - TRACE_CAPACITY; n < Written(); n++) {
        const TraceRecord& r = Slot(n);
        ASSERT_EQ(r.what.kind, TRACE_EXIT);
        ASSERT_EQ(r.value, n) << "slot " << n % TRACE_CAPACITY;
        ASSERT_EQ(r.who.pid, 3u);
        ASSERT_EQ(r.who.thread, 10u);
    }
}

TEST_F(TraceTest, SwitchSaysWhyTheThreadBeforeLeft) {
    struct Step {
        void (*decide)(TraceTest&);  // what the running thread did before the switch
        bool toB;                    // the switch brings in b (else a)
        bool recorded;
        TraceWhy why;
    };
    const Step steps[] = {
        {[](TraceTest& t) { Trace_Sleep(&t.a, 5); }, true, true, TRACE_WHY_SLEEP},
        {[](TraceTest&) {}, true, false, TRACE_WHY_TICK},                         // b goes on
        {[](TraceTest&) { Trace_Yield(); }, true, true, TRACE_WHY_YIELD},         // b yields to itself
        {[](TraceTest& t) { Trace_Sleep(&t.a, 3); }, false, true, TRACE_WHY_TICK},  // a's sleep, not b's
        // a exits and gives back what it held in pieces: the ticks between them are ticks,
        // and a leaves for good, for its exit, once its process is gone.
        {[](TraceTest&) { Trace_Exit(0); }, true, true, TRACE_WHY_TICK},
        {[](TraceTest&) {}, false, true, TRACE_WHY_TICK},
        {[](TraceTest& t) { Trace_ProcEnd(t.a.proc); }, true, true, TRACE_WHY_EXIT},
        {[](TraceTest& t) {
             Trace_Fault(13, 0x1234, 0);
             Trace_ProcEnd(t.b.proc);
         },
         false, true, TRACE_WHY_FAULT},
        {[](TraceTest&) {}, true, true, TRACE_WHY_TICK},
    };
    const Thread* running = &a;
    for (const Step& step : steps) {
        step.decide(*this);
        uint64_t before = Written();
        const Thread* to = step.toB ? &b : &a;
        Trace_Switch(to);
        ASSERT_EQ(Written(), before + (step.recorded ? 1 : 0)) << int(step.why);
        if (!step.recorded) continue;
        const TraceRecord& r = Newest();
        EXPECT_EQ(r.what.kind, TRACE_SWITCH);
        EXPECT_EQ(r.what.detail, step.why);
        EXPECT_EQ(r.who.pid, to->proc->pid);
        EXPECT_EQ(r.who.thread, to->ID);
        EXPECT_EQ(r.value, uint64_t(running->proc->pid) << 32 | running->ID);
        running = to;
    }
}

TEST_F(TraceTest, CallRecordHoldsEntryLengthAndResult) {
    CallRegs regs{};
    struct Case {
        uint64_t number;
        int64_t result;
        uint64_t entry, leave;  // the counter at both ends
        uint8_t detail;
    };
    const Case cases[] = {
        {4, 0, 1000, 1250, 4},
        {1, -1, 0x1FFFFFF00, 0x200000010, 1},  // the counter's low half wraps during the call
        {0x1234, -1, 5, 6, TRACE_CALL_OTHER},
    };
    for (const Case& c : cases) {
        regs.rdi = c.number;
        TickCount = 7;
        FakeTsc = c.leave;
        TickCount = 9;
        // The entry routine keeps the counter's low half for the leave.
        EXPECT_EQ(Trace_CallLeave(c.result, &regs, static_cast<uint32_t>(c.entry)), c.result);
        const TraceRecord& r = Newest();
        EXPECT_EQ(r.what.kind, TRACE_CALL);
        EXPECT_EQ(r.tsc, c.entry);
        EXPECT_EQ(r.value2, c.leave - c.entry);
        EXPECT_EQ(r.what.detail, c.detail);
        EXPECT_EQ(static_cast<int64_t>(r.value), c.result);
        EXPECT_EQ(r.who.thread, 10u);
    }
}

TEST_F(TraceTest, NameTakesOneRecordPerSixteenBytes) {
    for (const char* name : {"echo", "exactly-16-bytes", "a-name-of-twenty-nine-bytes.."}) {
        PCB p{};
        p.pid = 9;
        strncpy(p.name, name, SCHED_NAME_SIZE - 1);
        uint64_t before = Written();
        Trace_Name(&p);
        size_t len = strlen(name);
        uint64_t parts = len > TRACE_NAME_BYTES ? 2 : 1;
        ASSERT_EQ(Written(), before + parts) << name;
        char joined[2 * TRACE_NAME_BYTES + 1] = {};
        for (uint64_t i = 0; i < parts; i++) {
            const TraceRecord& r = Slot(before + i);
            EXPECT_EQ(r.what.kind, TRACE_NAME);
            EXPECT_EQ(r.what.detail, i);
            EXPECT_EQ(r.who.pid, 9u);
            memcpy(joined + i * TRACE_NAME_BYTES, &r.value, TRACE_NAME_BYTES);
        }
        EXPECT_STREQ(joined, name);
    }
}

}  // namespace
