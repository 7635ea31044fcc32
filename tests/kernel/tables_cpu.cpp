// The CPU tables as the processor sees them once they are installed: the segment
// registers, the table registers, the busy TSS, a gate replaced at run time, and the
// keyboard entry both on and off the handler stack. Each check prints one line; the exit
// status carries the number of failures.
#include <stdint.h>
#include "kinit.h"
#include "ktest.h"
#include "printf.h"
#include "tables.h"
#include "utils.h"

static int Failures;

static void Check(const char* name, bool ok, uint64_t seen) {
    if (!ok) Failures++;
    printf_("check %s: %s (0x%lX)\n", name, ok ? "ok" : "FAILED", seen);
}

#define SEGMENT(reg)                                                                                                   \
    [] {                                                                                                               \
        uint16_t v;                                                                                                    \
        asm volatile("movw %%" #reg ", %0" : "=r"(v));                                                                 \
        return v;                                                                                                      \
    }()

static void CheckSegments() {
    Check("cs", SEGMENT(cs) == 0x08, SEGMENT(cs));
    Check("ds", SEGMENT(ds) == 0x10, SEGMENT(ds));
    Check("es", SEGMENT(es) == 0x10, SEGMENT(es));
    Check("fs", SEGMENT(fs) == 0x10, SEGMENT(fs));
    Check("gs", SEGMENT(gs) == 0x10, SEGMENT(gs));
    Check("ss", SEGMENT(ss) == 0x10, SEGMENT(ss));
    uint16_t tr;
    asm volatile("str %0" : "=r"(tr));
    Check("tr", tr == 0x30, tr);
    // LTR marks the descriptor busy: type 9 becomes 11.
    Check("tss busy", (GDT[6].Access & 0x0F) == 0xB, GDT[6].Access);
    // No permission bitmap inside the loaded TSS: ring 3 may use no port.
    uint32_t limit = GDT[6].LimitLow | uint32_t(GDT[6].Granularity & 0x0F) << 16;
    Check("io map past tss limit", tss.IOMapBase > limit, uint64_t(tss.IOMapBase) << 32 | limit);
}

static void CheckTableRegisters() {
    Tables_XR gdtr, idtr;
    asm volatile("sgdt %0" : "=m"(gdtr));
    asm volatile("sidt %0" : "=m"(idtr));
    Check("gdtr limit", gdtr.Size == 63, gdtr.Size);
    Check("gdtr base", gdtr.Base == reinterpret_cast<uint64_t>(GDT), gdtr.Base);
    Check("idtr limit", idtr.Size == 0xFFF, idtr.Size);
    Check("idtr base", idtr.Base == reinterpret_cast<uint64_t>(IDT), idtr.Base);
    Check("rsp0", tss.RSP0 == reinterpret_cast<uint64_t>(&InitialKStack[2048]), tss.RSP0);
}

// A replacement handler for vector 0x40 that only counts.
extern "C" {
uint64_t Gate40Hits;
void Gate40Handler();
}
asm(".text\n"
    "Gate40Handler:\n"
    "    incq Gate40Hits(%rip)\n"
    "    iretq\n");

static void CheckReSetGate() {
    Tables_ReSetGate(0x40, reinterpret_cast<uint64_t>(Gate40Handler), 0x08, 0, 0x8E);
    asm volatile("int $0x40" ::: "memory");
    Check("gate 0x40 replaced", Gate40Hits == 1, Gate40Hits);
}

// Puts one byte in the PS/2 controller's output buffer, as if the keyboard had sent it.
static bool Ps2_Inject(uint8_t code) {
    for (int i = 0; i < 100000 && (IO_Inb(0x64) & 2); i++) {}
    IO_Outb(0x64, 0xD2);
    for (int i = 0; i < 100000 && (IO_Inb(0x64) & 2); i++) {}
    IO_Outb(0x60, code);
    for (int i = 0; i < 100000; i++)
        if (IO_Inb(0x64) & 1) return true;
    return false;
}

// Raises the keyboard vector with known values in every scratch register; returns how
// many of them came back different.
static int RaiseKeyboard() {
    uint64_t rax = 0x1111, rcx = 0x2222, rdx = 0x3333, rsi = 0x4444, rdi = 0x5555;
    register uint64_t r8 asm("r8") = 0x8888;
    register uint64_t r11 asm("r11") = 0xBBBB;
    asm volatile("int $0x21"
                 : "+a"(rax), "+c"(rcx), "+d"(rdx), "+S"(rsi), "+D"(rdi), "+r"(r8), "+r"(r11)
                 :
                 : "r9", "r10", "memory", "cc");
    return (rax != 0x1111) + (rcx != 0x2222) + (rdx != 0x3333) + (rsi != 0x4444) + (rdi != 0x5555) + (r8 != 0x8888) +
           (r11 != 0xBBBB);
}

// The handler stack lies below InitialKStack, outside the array the compiler knows of.
static volatile uint64_t* HandlerStackTopWords() {
    uint64_t* top = InitialKStack;
    asm("" : "+r"(top));
    return top;
}
constexpr long WATCHED_WORDS = 64;

// Start-up runs on the handler stack, so a key now must not start over at its top,
// where start-up's own frames are. Watched: the callers' words up to the top.
[[gnu::noinline]] static void CheckKeyboardOnHandlerStack() {
    volatile uint64_t* HandlerStackTop = HandlerStackTopWords();
    uint64_t* callers = static_cast<uint64_t*>(__builtin_frame_address(0)) + 1;  // from our return address
    long watched = HandlerStackTop - callers;
    if (watched > WATCHED_WORDS) watched = WATCHED_WORDS;
    uint64_t saved[WATCHED_WORDS];
    for (long i = 0; i < watched; i++) saved[i] = HandlerStackTop[-1 - i];
    bool injected = Ps2_Inject(0x1E);
    int changed = RaiseKeyboard();
    int clobbered = 0;
    for (long i = 0; i < watched; i++) clobbered += saved[i] != HandlerStackTop[-1 - i];
    Check("ps2 byte injected", injected, 0);
    Check("key a", Tables_LastKBDKey.c == 'a' && Tables_LastKBDKey.Gen == 1,
          uint64_t(uint8_t(Tables_LastKBDKey.c)) | uint64_t(Tables_LastKBDKey.Gen) << 8);
    Check("registers kept (on handler stack)", changed == 0, changed);
    Check("handler stack top untouched", watched > 0 && clobbered == 0, uint64_t(watched) << 32 | clobbered);
}

alignas(16) static uint64_t OwnStack[1024];

// Off the handler stack (as in any thread), the keyboard moves to the handler stack's
// top; its first push there is the interrupted RAX.
[[noreturn]] static void CheckKeyboardOffHandlerStack() {
    Ps2_Inject(0x2A);  // left Shift
    RaiseKeyboard();
    Ps2_Inject(0x10);  // q
    int changed = RaiseKeyboard();
    uint64_t prev = PrevRsp;
    volatile uint64_t* HandlerStackTop = HandlerStackTopWords();
    Check("key Q", Tables_LastKBDKey.c == 'Q' && Tables_LastKBDKey.Gen == 2,
          uint64_t(uint8_t(Tables_LastKBDKey.c)) | uint64_t(Tables_LastKBDKey.Gen) << 8);
    Check("registers kept (own stack)", changed == 0, changed);
    Check("interrupted stack remembered",
          prev >= reinterpret_cast<uint64_t>(OwnStack) && prev < reinterpret_cast<uint64_t>(OwnStack + 1024), prev);
    Check("ran on the handler stack top", HandlerStackTop[-1] == 0x1111, HandlerStackTop[-1]);
    printf_("tables checks done, %d failed\n", Failures);
    KTest_Exit(Failures);
    for (;;) asm volatile("cli; hlt");
}

void KTest_Hook(KTest_Stage stage) {
    if (stage != KTest_Stage::AFTER_TABLES) return;
    CheckSegments();
    CheckTableRegisters();
    CheckReSetGate();
    CheckKeyboardOnHandlerStack();
    // What follows overwrites the top of the handler stack, so it never returns.
    asm volatile(
        "movq %0, %%rsp\n"
        "call *%1\n" ::"r"(OwnStack + 1024),
        "r"(CheckKeyboardOffHandlerStack));
    __builtin_unreachable();
}
