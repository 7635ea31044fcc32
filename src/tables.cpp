// The CPU tables: flat segments with one TSS, 256 interrupt gates, the fault report that
// every processor exception ends in, and the PS/2 keyboard and mouse handlers.
#include "tables.h"
#include "cpu.h"
#include "kinit.h"
#include "modmgmnt/management.h"
#include "panic.h"
#include "printf.h"
#include "proc/sched.h"
#include "proc/term.h"
#include "utils.h"

Tables_GDTEntry GDT[TABLES_GDT_ENTRIES];
Tables_XR GDTR;
Tables_TSS64 tss;
Tables_Gate IDT[TABLES_IDT_GATES];
Tables_XR IDTR;

void (*const ISRTable[TABLES_EXCEPTIONS])() = {
    Tables_ISR0,  Tables_ISR1,  Tables_ISR2,  Tables_ISR3,  Tables_ISR4,  Tables_ISR5,  Tables_ISR6,  Tables_ISR7,
    Tables_ISR8,  Tables_ISR9,  Tables_ISR10, Tables_ISR11, Tables_ISR12, Tables_ISR13, Tables_ISR14, Tables_ISR15,
    Tables_ISR16, Tables_ISR17, Tables_ISR18, Tables_ISR19, Tables_ISR20, Tables_ISR21, Tables_ISR22, Tables_ISR23,
    Tables_ISR24, Tables_ISR25, Tables_ISR26, Tables_ISR27, Tables_ISR28, Tables_ISR29, Tables_ISR30, Tables_ISR31,
};

bool CapsLock, LeftShift, RightShift;
Tables_Key Tables_LastKBDKey;
extern "C" {
uint64_t PrevRsp, PrevRbp;
}

// ---- GDT and TSS -------------------------------------------------------------------

constexpr uint32_t FLAT_LIMIT = 0xFFFFF;
constexpr uint8_t FLAT_FLAGS = 0xA0;  // 4 KiB granularity, 64-bit code
constexpr uint8_t ACCESS_KERNEL_CODE = 0x9A;
constexpr uint8_t ACCESS_KERNEL_DATA = 0x92;
constexpr uint8_t ACCESS_USER_DATA = 0xF2;
constexpr uint8_t ACCESS_USER_CODE = 0xFA;
constexpr uint8_t ACCESS_TSS_AVAILABLE = 0x89;
// A selector's slot in the GDT: its index bits (the low three are RPL and table).
static constexpr int SlotOf(uint16_t selector) {
    return selector >> 3;
}
constexpr int TSS_SLOT = SlotOf(TABLES_TSS_SELECTOR);

void Tables_EncodeGDTEntry(int index, uint32_t base, uint32_t limit, uint8_t access, uint8_t granularity) {
    Tables_GDTEntry& entry = GDT[index];
    entry.BaseLow = base & 0xFFFF;
    entry.BaseMiddle = (base >> 16) & 0xFF;
    entry.BaseHigh = (base >> 24) & 0xFF;
    entry.LimitLow = limit & 0xFFFF;
    entry.Granularity = ((limit >> 16) & 0x0F) | (granularity & 0xF0);
    entry.Access = access;
}

static void Tables_EncodeTSSDescriptor() {
    static_assert(sizeof(Tables_SystemSegDesc) == 2 * sizeof(Tables_GDTEntry));
    uint64_t base = reinterpret_cast<uint64_t>(&tss);
    uint32_t limit = sizeof(Tables_TSS64) - 1;
    Tables_SystemSegDesc desc;
    desc.Limit1 = limit & 0xFFFF;
    desc.Base1 = base & 0xFFFF;
    desc.Base2 = (base >> 16) & 0xFF;
    desc.Access = ACCESS_TSS_AVAILABLE;
    desc.FlagsLimit2 = (limit >> 16) & 0x0F;
    desc.Base3 = (base >> 24) & 0xFF;
    desc.Base4 = base >> 32;
    desc.Reserved = 0;
    memcpy(&GDT[TSS_SLOT], &desc, sizeof(desc));
}

void Tables_SetupGDT() {
    // Slot 3 stays null: the SYSRET base selector names it, and nothing may load it.
    memset(&GDT[0], 0, sizeof(GDT[0]));
    memset(&GDT[SlotOf(TABLES_SYSRET_BASE)], 0, sizeof(GDT[0]));
    Tables_EncodeGDTEntry(SlotOf(TABLES_KERNEL_CODE), 0, FLAT_LIMIT, ACCESS_KERNEL_CODE, FLAT_FLAGS);
    Tables_EncodeGDTEntry(SlotOf(TABLES_KERNEL_DATA), 0, FLAT_LIMIT, ACCESS_KERNEL_DATA, FLAT_FLAGS);
    Tables_EncodeGDTEntry(SlotOf(TABLES_USER_DATA), 0, FLAT_LIMIT, ACCESS_USER_DATA, FLAT_FLAGS);
    Tables_EncodeGDTEntry(SlotOf(TABLES_USER_CODE), 0, FLAT_LIMIT, ACCESS_USER_CODE, FLAT_FLAGS);

    memset(&tss, 0, sizeof(tss));
    // Ring 3 runs with I/O privilege 0, so every IN, OUT, INS and OUTS it executes asks
    // the permission bitmap. A bitmap base past the segment's limit means no bitmap at
    // all: every port, 0 to 0xFFFF, is refused and the instruction faults.
    tss.IOMapBase = TABLES_NO_IO_BITMAP;
    Tables_EncodeTSSDescriptor();
    // Ring-3 interrupts enter here until the scheduler switches to a user thread; from then
    // on each user thread has a ring-0 stack of its own, which the scheduler puts in RSP0
    // at every switch.
    tss.RSP0 = reinterpret_cast<uint64_t>(&InitialKStack[2048]);

    GDTR.Size = sizeof(GDT) - 1;
    GDTR.Base = reinterpret_cast<uint64_t>(&GDT[0]);
    Tables_LoadGDT(&GDTR);
}

// ---- IDT ---------------------------------------------------------------------------

void Tables_EncodeGate(uint8_t Index, uint64_t Base, uint16_t SegmentSelector, uint8_t IST, uint8_t TypeAttributes) {
    Tables_Gate& gate = IDT[Index];
    gate.Offset1 = Base & 0xFFFF;
    gate.Offset2 = (Base >> 16) & 0xFFFF;
    gate.Offset3 = Base >> 32;
    gate.SegmentSelector = SegmentSelector;
    gate.IST = IST & 7;
    gate.TypeAttributes = TypeAttributes;
    gate.Zero = 0;
}

void Tables_ReSetGate(uint8_t Index, uint64_t Base, uint16_t SegmentSelector, uint8_t IST, uint8_t TypeAttributes) {
    Tables_EncodeGate(Index, Base, SegmentSelector, IST, TypeAttributes);
    Tables_LoadIDT(&IDTR);
}

static void Tables_SetInterruptGate(uint8_t vector, void (*entry)()) {
    Tables_EncodeGate(vector, reinterpret_cast<uint64_t>(entry), TABLES_KERNEL_CODE, 0, TABLES_INTERRUPT_GATE);
}

void Tables_SetupIDT() {
    IDTR.Size = sizeof(IDT) - 1;
    IDTR.Base = reinterpret_cast<uint64_t>(&IDT[0]);
    // Exceptions enter with interrupts off too: no tick may run another thread between
    // the fault and its report, whose CR2 (the address of a page fault) and current
    // thread must still be the faulting one's.
    for (int n = 0; n < TABLES_EXCEPTIONS; n++) Tables_SetInterruptGate(n, ISRTable[n]);
    for (int n = TABLES_EXCEPTIONS; n < TABLES_IDT_GATES; n++) Tables_SetInterruptGate(n, Tables_UnknownIntEntry);
    Tables_SetInterruptGate(TABLES_TIMER_VECTOR, Tables_TimerISR);
    Tables_SetInterruptGate(TABLES_KEYBOARD_VECTOR, Tables_KBDEntry);
    Tables_SetInterruptGate(TABLES_MOUSE_VECTOR, Tables_MouseEntry);
    Tables_LoadIDT(&IDTR);
}

void Tables_Setup() {
    Cpu_DisableInterrupts();
    Tables_SetupIDT();
    Tables_SetupGDT();
}

// ---- Faults and stray interrupts ---------------------------------------------------

constexpr uint64_t DEBUG_VECTOR = 1;

// A debug exception stops the machine where it is, without a report, for inspection.
[[noreturn]] static void Tables_DebugHalt() {
    Cpu_DisableInterrupts();
    Log(LOG_WARNING, "Debug!");
    printf_("The system is now halted. Feel free to inspect the memory, system state, etc\n");
    halt();
}

// Exceptions that push an error code before the return frame.
static bool Tables_HasErrorCode(uint64_t vector) {
    switch (vector) {
    case 8:
    case 10:
    case 11:
    case 12:
    case 13:
    case 14:
    case 17:
    case 21:
    case 29:
    case 30: return true;
    default: return false;
    }
}

// NMI, double fault and machine check say something about the machine, not the program
// that happened to run.
static bool Tables_IsProgramFault(uint64_t vector) {
    return vector != 2 && vector != 8 && vector != 18;
}

extern "C" [[noreturn]] void Tables_FaultHandler(uint64_t IntNum, InterruptFrame* frame) {
    const uint64_t* words = reinterpret_cast<const uint64_t*>(frame);
    uint64_t first = Tables_HasErrorCode(IntNum) ? 1 : 0;  // where RIP is
    if ((words[first + 1] & 3) == 3 && Tables_IsProgramFault(IntNum))
        Sched_EndFaultingProcess(IntNum, first ? words[0] : 0, words[first], Cpu_ReadCR2());
    if (IntNum == DEBUG_VECTOR) Tables_DebugHalt();
    Log(LOG_ERROR, "CPU Fault");
    Panic_Print();  // the path written out: CR2 is read once the banner is out
    uint64_t cr2 = Cpu_ReadCR2();
    // "?\?" is two question marks, written so that no compiler reads a trigraph.
    printf_(
        "Interrupt number: %lu\nInterrupt frame:\n"
        "    1 (IP):    0x%lX\n"
        "    2 (CS):    0x%lX\n"
        "    3 (Flags): 0x%lX\n"
        "    4 (SP):    0x%lX\n"
        "    5 (SS):    0x%lX\n"
        "    6 (?\?):    0x%lX\n"
        "    ^ Optional\n"
        "    CR2: 0x%lX\n"
        "    Current thread: 0x%lX\n",
        IntNum, frame->ip, frame->cs, frame->flags, frame->sp, frame->ss, frame->last, cr2, Sched_CurrentThreadAddr());
    Panic_Halt();
}

extern "C" void Tables_UnknownInt(InterruptFrame*) {
    Log(LOG_WARNING, "Unknown interrupt");
}

// ---- PS/2 keyboard and mouse -------------------------------------------------------

constexpr uint16_t PS2_DATA = 0x60;
constexpr uint16_t PS2_STATUS = 0x64;
constexpr uint8_t PS2_OUTPUT_FULL = 0x01;
constexpr uint16_t IO_DELAY_PORT = 0x00;

constexpr uint8_t SC_LEFT_SHIFT = 0x2A;
constexpr uint8_t SC_RIGHT_SHIFT = 0x36;
constexpr uint8_t SC_CAPS_LOCK = 0x3A;
constexpr uint8_t SC_RELEASE = 0x80;  // set on releases and on prefix bytes
constexpr int SC_LAST_IN_TABLE = 0x3A;

// UK layout, scan code set 1. The character for scan code s is at s + 1; index 0 is
// unused. Modifiers hold 0. The shifted 3 is the pound sign of the console font (0x9C).
constexpr char tableLowerUK[60] =
    "\0  "                 // (unused), 0x00, Esc
    "1234567890-=\b "      // 0x02-0x0F
    "qwertyuiop[]\n "      // 0x10-0x1D
    "asdfghjkl;'`"         // 0x1E-0x29
    "\0#zxcvbnm,./\0   ";  // 0x2A-0x39; the terminator is Caps Lock (0x3A)
constexpr char tableUpperUK[60] =
    "\0  "
    "!\"\x9C"
    "$%^&*()_+\b "
    "QWERTYUIOP{}\n "
    "ASDFGHJKL:@ "
    "\0~ZXCVBNM<>?\0   ";
static_assert(tableLowerUK[0x39 + 1] == ' ' && tableLowerUK[0x35 + 1] == '/' && tableLowerUK[0x3A + 1] == 0);
static_assert(tableUpperUK[0x39 + 1] == ' ' && tableUpperUK[0x35 + 1] == '?' && tableUpperUK[0x3A + 1] == 0);

char ScancodeToChar(const int scancode, bool upperCase) {
    if (scancode < 0 || scancode > SC_LAST_IN_TABLE) return 0;
    return upperCase ? tableUpperUK[scancode + 1] : tableLowerUK[scancode + 1];
}

void Tables_KBDScancode(uint8_t code) {
    switch (code) {
    case SC_LEFT_SHIFT: LeftShift = true; return;
    case SC_LEFT_SHIFT | SC_RELEASE: LeftShift = false; return;
    case SC_RIGHT_SHIFT: RightShift = true; return;
    case SC_RIGHT_SHIFT | SC_RELEASE: RightShift = false; return;
    case SC_CAPS_LOCK: CapsLock = !CapsLock; return;
    }
    // Releases and prefix bytes, and keys beyond the tables (F keys, keypad, arrows),
    // leave the last key as it is.
    if ((code & SC_RELEASE) || code > SC_LAST_IN_TABLE) return;
    bool upperCase = LeftShift || RightShift || CapsLock;
    // The character first: a reader takes a new generation as a new character.
    Tables_LastKBDKey.c = ScancodeToChar(code, upperCase);
    Tables_LastKBDKey.Gen = Tables_LastKBDKey.Gen + 1;
}

extern "C" void Tables_KBDHandler(InterruptFrame*) {
    Tables_KBDScancode(IO_Inb(PS2_DATA));
    Mod_EOI();
}

extern "C" void Tables_MouseIRQ(InterruptFrame*) {
    Log(LOG_INFO, "Got mouse IRQ, shouldn't happen? Your PS/2 controller might be buggy.");
    uint8_t status = IO_Inb(PS2_STATUS);
    while (status & PS2_OUTPUT_FULL) {
        IO_Inb(PS2_DATA);
        status = IO_Inb(PS2_STATUS);
        IO_Inb(IO_DELAY_PORT);
    }
    Mod_EOI();
}
