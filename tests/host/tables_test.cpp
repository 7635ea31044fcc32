// The GDT, TSS and IDT as the processor will read them, and the fault report's text.
#include <gtest/gtest.h>
#include <string.h>
#include "fakes/tables_env.h"
#include "kinit.h"
#include "panic.h"
#include "proc/sched.h"
#include "tables.h"

namespace {

// Copies the eight bytes out with memcpy, which reads the packed slot as one integer without an
// aliasing cast. The index counts 8-byte slots, so the TSS descriptor, being 16 bytes long, is
// read as entries 6 and 7.
uint64_t RawEntry(int index) {
    uint64_t raw;
    memcpy(&raw, &GDT[index], sizeof(raw));
    return raw;
}

uint64_t Address(void (*entry)()) {
    return reinterpret_cast<uint64_t>(entry);
}

// Joins the three pieces of a gate's handler address: bits 0 to 15, 16 to 31 and 32 to 63. Each
// piece is widened before its shift, or the upper bits would be lost. For 0xFFFFFFFF80123456 the
// pieces are 0x3456, 0x8012 and 0xFFFFFFFF.
uint64_t GateTarget(int vector) {
    const Tables_Gate& g = IDT[vector];
    return uint64_t(g.Offset1) | uint64_t(g.Offset2) << 16 | uint64_t(g.Offset3) << 32;
}

// The tables are globals that outlive a test, so each test starts by resetting them along with the
// fakes' records.
class TablesTest : public ::testing::Test {
protected:
    void SetUp() override {
        FakeReset();
        memset(GDT, 0xCC, sizeof(GDT));  // set-up must clear what it does not fill
        memset(&tss, 0xCC, sizeof(tss));
        memset(IDT, 0, sizeof(IDT));
        GDTR = {};
        IDTR = {};
    }
};

TEST_F(TablesTest, GDTHoldsFlatSegmentsWithSlotThreeNull) {
    Tables_SetupGDT();
    // The well-known flat 64-bit descriptors: limit 0xFFFFF, flags 0xA, base 0.
    EXPECT_EQ(RawEntry(0), 0u);
    // From the low end: limit bits 0 to 15 (0xFFFF), 24 bits of base (0), the access byte 0x9A
    // (present, ring 0, code), the limit's top nibble 0xF, the flags 0xA, then the last base byte.
    // The user entries differ only in privilege level 3: 0xFA and 0xF2.
    EXPECT_EQ(RawEntry(1), 0x00AF9A000000FFFFull);  // kernel code 0x08
    EXPECT_EQ(RawEntry(2), 0x00AF92000000FFFFull);  // kernel data 0x10
    EXPECT_EQ(RawEntry(3), 0u);                     // SYSRET base 0x1B points here
    // SYSRET takes SS from its base plus 8 and CS from its base plus 16: 0x1B + 8 = 0x23 and 0x1B
    // + 16 = 0x2B. User data must therefore come right before user code; swapping slots 4 and 5
    // would break the return to ring 3.
    EXPECT_EQ(RawEntry(4), 0x00AFF2000000FFFFull);  // user data 0x23
    EXPECT_EQ(RawEntry(5), 0x00AFFA000000FFFFull);  // user code 0x2B
}

TEST_F(TablesTest, TSSDescriptorCoversTheTSSAndRSP0IsTheRingZeroStackTop) {
    Tables_SetupGDT();
    uint64_t base = reinterpret_cast<uint64_t>(&tss);
    // Limit 103 is the 104-byte TSS less one. Base bits 0 to 23 go to bits 16 to 39, the access
    // byte 0x89 (present, available 64-bit TSS) to bits 40 to 47, and base bits 24 to 31 to the
    // top byte. The upper half of the base fills the next slot.
    uint64_t low = 103 | (base & 0xFFFFFF) << 16 | 0x89ull << 40 | ((base >> 24) & 0xFF) << 56;
    EXPECT_EQ(RawEntry(6), low);
    EXPECT_EQ(RawEntry(7), base >> 32);

    // The stack grows down, so its top is the address just past the array's last byte.
    uint64_t stackTop = reinterpret_cast<uint64_t>(InitialKStack) + sizeof(InitialKStack);
    EXPECT_EQ(tss.RSP0, stackTop);
    EXPECT_EQ(Fake.rsp0AtLGDT, stackTop);  // already in place when the TSS is loaded
    // Nothing else in the TSS is set but the I/O-map base, which lies past the limit (103):
    // no bitmap, so ring 3 (I/O privilege 0) may use no port at all.
    Tables_TSS64 expected{};
    expected.RSP0 = stackTop;
    expected.IOMapBase = 104;
    // Comparing all bytes also catches a field that set-up forgot, since it would still hold the
    // 0xCC fill.
    EXPECT_EQ(memcmp(&tss, &expected, sizeof(tss)), 0);
    EXPECT_GT(tss.IOMapBase, RawEntry(6) & 0xFFFF);

    // The register holds the table's size in bytes less one: 8 slots of 8 bytes give 63.
    EXPECT_EQ(Fake.lastGDTR.Size, 63);
    EXPECT_EQ(Fake.lastGDTR.Base, reinterpret_cast<uint64_t>(GDT));
}

TEST_F(TablesTest, GDTEntryEncodingSplitsBaseAndLimitAndIgnoresLowFlagNibble) {
    // The base 0x12345678 is scattered as 0x5678, 0x34 and 0x12, and the limit 0xABCDE as 0xBCDE
    // and 0xA. Of the flags 0xCF only the high nibble 0xC is kept; the limit's 0xA takes the place
    // of the low one, giving the byte 0xCA.
    Tables_EncodeGDTEntry(3, 0x12345678, 0xABCDE, 0x9A, 0xCF);
    EXPECT_EQ(RawEntry(3), 0x12CA9A345678BCDEull);
    // Limit bits above 19 do not spill into the flags.
    Tables_EncodeGDTEntry(3, 0, 0xFFFFFFFF, 0x92, 0x00);
    // With flags 0, bits 48 to 55 read 0x0F: the limit's top nibble alone.
    EXPECT_EQ(RawEntry(3), 0x000F92000000FFFFull);
}

TEST_F(TablesTest, GateEncodingSplitsTheAddressAndMasksIST) {
    Tables_EncodeGate(0x90, 0x1122334455667788ull, 0x08, 0xFF, 0x8E);
    uint8_t raw[16];
    memcpy(raw, &IDT[0x90], sizeof(raw));
    // In memory order: address 0x7788, selector 0x0008, IST, type 0x8E, address 0x5566, address
    // 0x11223344, and four zero bytes. The IST field has three bits, so 0xFF is stored as 0x07.
    const uint8_t expected[16] = {0x88, 0x77, 0x08, 0x00, 0x07, 0x8E, 0x66, 0x55,
                                  0x44, 0x33, 0x22, 0x11, 0x00, 0x00, 0x00, 0x00};
    EXPECT_EQ(memcmp(raw, expected, sizeof(raw)), 0);
    EXPECT_TRUE(Fake.transcript.empty());  // encoding alone does not reload the IDT
}

TEST_F(TablesTest, IDTSendsExceptionsToStubsAndEverythingElseToInterruptGates) {
    Tables_SetupIDT();
    for (int v = 0; v < 256; v++) {
        SCOPED_TRACE(v);
        const Tables_Gate& g = IDT[v];
        EXPECT_EQ(g.SegmentSelector, 0x08);
        EXPECT_EQ(g.IST, 0);
        EXPECT_EQ(g.Zero, 0u);
        uint64_t want;
        if (v < 32)
            want = Address(ISRTable[v]);
        else if (v == 0x20)
            want = Address(Tables_TimerISR);
        else if (v == 0x21)
            want = Address(Tables_KBDEntry);
        else if (v == 0x2C)
            want = Address(Tables_MouseEntry);
        else
            want = Address(Tables_UnknownIntEntry);
        EXPECT_EQ(GateTarget(v), want);
        // Interrupt gates everywhere: a fault's report (CR2, the current thread) is taken
        // before any tick can run another thread.
        EXPECT_EQ(g.TypeAttributes, 0x8E);
    }
    // The loop compares gates with ISRTable itself, so a table in the wrong order would pass it.
    // These three entries tie the table to the stubs by name.
    EXPECT_EQ(Address(ISRTable[0]), Address(Tables_ISR0));
    EXPECT_EQ(Address(ISRTable[14]), Address(Tables_ISR14));
    EXPECT_EQ(Address(ISRTable[31]), Address(Tables_ISR31));
    EXPECT_EQ(Fake.transcript, std::vector<std::string>{"lidt"});
    // 256 gates of 16 bytes are 4096 bytes, less one.
    EXPECT_EQ(Fake.lastIDTR.Size, 0xFFF);
    EXPECT_EQ(Fake.lastIDTR.Base, reinterpret_cast<uint64_t>(IDT));
}

TEST_F(TablesTest, ReSetGateIsLiveAtOnce) {
    Tables_SetupIDT();
    // Drops the record of the first load, so the lidt expected below can only come from the gate's
    // own change.
    Fake.transcript.clear();
    Tables_ReSetGate(0x40, 0xFFFFFFFF80123456ull, 0x08, 0, 0x8E);
    EXPECT_EQ(GateTarget(0x40), 0xFFFFFFFF80123456ull);
    EXPECT_EQ(IDT[0x40].TypeAttributes, 0x8E);
    EXPECT_EQ(Fake.transcript, std::vector<std::string>{"lidt"});
    EXPECT_EQ(GateTarget(0x41), Address(Tables_UnknownIntEntry));  // neighbours untouched
}

// The gates name selector 0x08, which is looked up in whatever GDT is loaded. An interrupt between
// the two loads would pair new gates with the old GDT, so interrupts must be off first.
TEST_F(TablesTest, SetupDisablesInterruptsThenLoadsIDTThenGDT) {
    Tables_Setup();
    EXPECT_EQ(Fake.transcript, (std::vector<std::string>{"cli", "lidt", "lgdt"}));
}

// The name becomes part of the test's name, so it may hold only letters, digits and underscores
// and must be unique.
struct FaultCase {
    const char* name;
    uint64_t vector;
    InterruptFrame frame;
    uint64_t cr2;
    uint64_t thread;
    const char* report;
};

const FaultCase kFaults[] = {
    {"DivideByZeroShowsRIPOnLineOne",
     0,
     {0xFFFFFFFF80001234ull, 0x08, 0x10246, 0xFFFFFFFF80010FD8ull, 0x10, 0xDEADBEEF},
     0,
     0,
     "Interrupt number: 0\nInterrupt frame:\n"
     "    1 (IP):    0xFFFFFFFF80001234\n"
     "    2 (CS):    0x8\n"
     "    3 (Flags): 0x10246\n"
     "    4 (SP):    0xFFFFFFFF80010FD8\n"
     "    5 (SS):    0x10\n"
     "    6 (?\?):    0xDEADBEEF\n"
     "    ^ Optional\n"
     "    CR2: 0x0\n"
     "    Current thread: 0x0\n"},
    {"PageFaultShowsErrorCodeFirstAndTheAddressInCR2",
     14,
     {0x2, 0xFFFFFFFF80005678ull, 0x08, 0x86, 0xFFFFFFFF80010F00ull, 0x10},
     0x7FF000001000ull,
     0xFFFF800000123000ull,
     "Interrupt number: 14\nInterrupt frame:\n"
     "    1 (IP):    0x2\n"
     "    2 (CS):    0xFFFFFFFF80005678\n"
     "    3 (Flags): 0x8\n"
     "    4 (SP):    0x86\n"
     "    5 (SS):    0xFFFFFFFF80010F00\n"
     "    6 (?\?):    0x10\n"
     "    ^ Optional\n"
     "    CR2: 0x7FF000001000\n"
     "    Current thread: 0xFFFF800000123000\n"},
};

class FaultReportTest : public TablesTest, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(FaultReportTest, ReportGoesThroughThePanicPath) {
    const FaultCase& c = GetParam();
    Fake.cr2 = c.cr2;
    Fake.currentThread = c.thread;
    // The parameter is const and the handler takes a pointer to a mutable frame, so it gets a
    // copy.
    InterruptFrame frame = c.frame;
    try {
        Tables_FaultHandler(c.vector, &frame);
        FAIL() << "the fault report returned";
    } catch (const FakePanic& p) {
        EXPECT_EQ(p.message, c.report);
    }
    std::vector<std::string> expected = {"log 3 CPU Fault", std::string("printf ") + FAKE_PANIC_MARKER,
                                         std::string("printf ") + c.report};
    EXPECT_EQ(Fake.transcript, expected);
}

INSTANTIATE_TEST_SUITE_P(Faults, FaultReportTest, ::testing::ValuesIn(kFaults),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(TablesTest, DebugExceptionHaltsQuietlyWithInterruptsOff) {
    // An all-zero frame has CS 0, whose low two bits mean ring 0, so this counts as the kernel's
    // own debug exception and not a program's.
    InterruptFrame frame{};
    EXPECT_THROW(Tables_FaultHandler(1, &frame), FakeHalted);
    std::vector<std::string> expected = {
        "cli", "log 2 Debug!", "printf The system is now halted. Feel free to inspect the memory, system state, etc\n",
        "halt"};
    EXPECT_EQ(Fake.transcript, expected);
    EXPECT_FALSE(InPanic);
}

// A fault whose frame comes from ring 3 ends that process, whatever the vector, debug
// exceptions (a trap flag left set) included; the machine's own exceptions still panic.
TEST_F(TablesTest, ProgramFaultsEndTheirProcessAlone) {
    struct Case {
        uint64_t vector;
        InterruptFrame frame;
        const char* expected;
    } cases[] = {
        {14, {0x4, 0x1234, 0x2B, 0x202, 0x7000, 0x23}, "end process: vector 14 error 0x4 rip 0x1234 cr2 0xDEAD000"},
        {13, {0x102, 0x1010, 0x2B, 0x202, 0x7000, 0x23}, "end process: vector 13 error 0x102 rip 0x1010 cr2 0xDEAD000"},
        {6, {0x1008, 0x2B, 0x202, 0x7000, 0x23, 0}, "end process: vector 6 error 0x0 rip 0x1008 cr2 0xDEAD000"},
        {1, {0x1004, 0x2B, 0x302, 0x7000, 0x23, 0}, "end process: vector 1 error 0x0 rip 0x1004 cr2 0xDEAD000"},
    };
    for (const Case& c : cases) {
        Fake.transcript.clear();
        Fake.cr2 = 0xDEAD000;
        InterruptFrame frame = c.frame;
        EXPECT_THROW(Tables_FaultHandler(c.vector, &frame), FakeHalted);
        EXPECT_EQ(Fake.transcript, std::vector<std::string>{c.expected}) << c.vector;
        EXPECT_FALSE(InPanic);
    }
    Fake.transcript.clear();
    // The frame comes from ring 3, yet a non-maskable interrupt is raised by the machine, so it
    // must panic and not end the process.
    InterruptFrame nmi = {0x1008, 0x2B, 0x202, 0x7000, 0x23, 0};
    EXPECT_THROW(Tables_FaultHandler(2, &nmi), FakePanic);
    // Stops the test here if nothing was logged, since the next line reads the first element.
    ASSERT_FALSE(Fake.transcript.empty());
    EXPECT_EQ(Fake.transcript[0], "log 3 CPU Fault");
}

// Unlike the fault handler, this one returns, so the interrupted code can go on.
TEST_F(TablesTest, UnknownInterruptOnlyWarns) {
    InterruptFrame frame{};
    Tables_UnknownInt(&frame);
    EXPECT_EQ(Fake.transcript, std::vector<std::string>{"log 2 Unknown interrupt"});
    EXPECT_EQ(Fake.eoiCount, 0);  // nobody claimed the vector, so nobody is acknowledged
}

}  // namespace
