// The trace ring: records wrap and the overwritten ones are counted; a switch says why the
// thread before left; a call's record, written by the system call entry's own routine,
// holds its end, its entry's counter, its number and its result; a process name spans as
// many records as it needs.
#define NIMB_TRACE
#include "trace.h"
#include <gtest/gtest.h>
#include <cstring>
#include "proc/sched.h"
#include "proc/syscall.h"

uint64_t TickCount = 0;
Thread* currThread = nullptr;
static uint64_t FakeTsc = 0;
uint64_t Trace_ReadTSC() {
    return FakeTsc;
}

namespace {

TraceKind KindOf(const TraceRecord& r) {
    return static_cast<TraceKind>(r.what & 0xFF);
}
uint8_t DetailOf(const TraceRecord& r) {
    return static_cast<uint8_t>(r.what >> 8);
}
uint32_t ArgOf(const TraceRecord& r) {
    return static_cast<uint32_t>(r.what >> 32);
}
uint32_t PidOf(const TraceRecord& r) {
    return static_cast<uint32_t>(r.who);
}
uint32_t ThreadOf(const TraceRecord& r) {
    return static_cast<uint32_t>(r.who >> 32);
}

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
    static uint64_t Written() {
        return TraceHeader.written;
    }
    static const TraceRecord& Slot(uint64_t n) {
        return TraceRing.slots[n % TRACE_CAPACITY];
    }
    static const TraceRecord& Newest() {
        return Slot(Written() - 1);
    }
};

TEST_F(TraceTest, FullRingOverwritesTheOldestAndCountsThem) {
    uint64_t start = Written();
    for (uint64_t i = 0; i < TRACE_CAPACITY + 5; i++) Trace_Exit(start + i);
    EXPECT_EQ(Written(), start + TRACE_CAPACITY + 5);
    EXPECT_EQ(0, memcmp(TraceHeader.magic, TRACE_MAGIC, sizeof(TRACE_MAGIC)));
    EXPECT_EQ(TraceHeader.capacity, TRACE_CAPACITY);
    EXPECT_EQ(TraceHeader.recordSize, sizeof(TraceRecord));
    // Everything written before this test and the first five of it are gone: the oldest
    // held is the sixth.
    EXPECT_EQ(Slot(Written() - TRACE_CAPACITY).value, start + 5);
    for (uint64_t n = Written() - TRACE_CAPACITY; n < Written(); n++) {
        const TraceRecord& r = Slot(n);
        ASSERT_EQ(KindOf(r), TRACE_EXIT);
        ASSERT_EQ(r.value, n) << "slot " << n % TRACE_CAPACITY;
        ASSERT_EQ(PidOf(r), 3u);
        ASSERT_EQ(ThreadOf(r), 10u);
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
        {[](TraceTest&) {}, true, false, TRACE_WHY_TICK},                           // b goes on
        {[](TraceTest&) { Trace_Yield(); }, true, true, TRACE_WHY_YIELD},           // b yields to itself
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
        EXPECT_EQ(KindOf(r), TRACE_SWITCH);
        EXPECT_EQ(DetailOf(r), step.why);
        EXPECT_EQ(PidOf(r), to->proc->pid);
        EXPECT_EQ(ThreadOf(r), to->ID);
        EXPECT_EQ(r.value, Trace_Who(running->proc->pid, running->ID));
        running = to;
    }
}

// The entry's call-record routine (trace_call.S), with its registers: the result in RAX,
// the saved registers at RBX, the entry's counter in R12. It stores below RSP's red zone.
int64_t CallRecord(int64_t result, const CallRegs* regs, uint32_t entry) {
    register uint64_t r12 asm("r12") = entry;
    asm volatile("leaq -128(%%rsp), %%rsp\n\tcall TraceTest_CallRecord\n\tleaq 128(%%rsp), %%rsp"
                 : "+a"(result)
                 : "b"(regs), "r"(r12)
                 : "rcx", "rdx", "memory", "cc");
    return result;
}

TEST_F(TraceTest, CallRecordHoldsEndEntryNumberAndResult) {
    CallRegs regs{};
    struct Case {
        uint64_t number;
        int64_t result;
        uint32_t entry;  // the counter's low half at the call's entry
    };
    const Case cases[] = {{4, 0, 1000}, {1, -1, 0xFFFFFF00}, {0x123456789, -2, 5}};
    for (const Case& c : cases) {
        regs.rdi = c.number;
        regs.rsi = ~c.number;
        TickCount = 9 + c.number;
        uint64_t before = Written(), earliest = __builtin_ia32_rdtsc();
        EXPECT_EQ(CallRecord(c.result, &regs, c.entry), c.result);
        uint64_t latest = __builtin_ia32_rdtsc();
        ASSERT_EQ(Written(), before + 1);
        const TraceRecord& r = Newest();
        EXPECT_EQ(KindOf(r), TRACE_CALL);
        EXPECT_EQ(DetailOf(r), 0);
        EXPECT_EQ(ArgOf(r), c.entry);
        EXPECT_GE(r.tsc, earliest);  // the counter at the end, both halves
        EXPECT_LE(r.tsc, latest);
        EXPECT_EQ(r.tick, 9 + c.number);
        EXPECT_EQ(r.value2, c.number);
        EXPECT_EQ(static_cast<int64_t>(r.value), c.result);
        EXPECT_EQ(PidOf(r), 3u);
        EXPECT_EQ(ThreadOf(r), 10u);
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
            EXPECT_EQ(KindOf(r), TRACE_NAME);
            EXPECT_EQ(DetailOf(r), i);
            EXPECT_EQ(PidOf(r), 9u);
            memcpy(joined + i * TRACE_NAME_BYTES, &r.value, TRACE_NAME_BYTES);
        }
        EXPECT_STREQ(joined, name);
    }
}

}  // namespace
