// System calls: the SYSCALL set-up, the dispatcher, the checks on what a caller hands the
// kernel, and the nine handlers. The entry routine is in syscall.S.
#include "proc/syscall.h"
#include "console.h"
#include "helpers/dynarr.h"
#include "mem/mem.h"
#include "printf.h"
#include "proc/pieces.h"
#include "proc/sched.h"
#include "proc/term.h"
#include "res/manager.h"
#include "serial.h"
#include "terminal.h"
#include "trace.h"
#include "utils.h"

extern "C" {
uint64_t rsp = 0;
bool TriggerSwitch = false;
uint64_t SCall_UserRSP = 0;
}

// Written in the order of the numbers: the compiler refuses a designator out of order or
// one that skips a number, and the count below catches a call left out at the end. A slot
// left empty would be a null pointer called in ring 0.
constexpr SCall_HandlerFunc Handlers[] = {
    [CALL_PUT] = put,     [CALL_UALLOC] = ualloc,    [CALL_UFREE] = ufree, [CALL_ADD_THREAD] = addThread,
    [CALL_SLEEP] = sleep, [CALL_GET_DESC] = GetDesc, [CALL_GET] = get,     [CALL_REM_DESC] = RemDesc,
    [CALL_EXIT] = exit,
};

static_assert(sizeof(Handlers) / sizeof(Handlers[0]) == SCALL_COUNT);

static void SCall_WriteMSR(uint32_t msr, uint64_t value) {
    wrmsr(msr, static_cast<uint32_t>(value), static_cast<uint32_t>(value >> 32));
}

void SCall_Init() {
    SCall_WriteMSR(SCALL_MSR_STAR, SCALL_STAR);
    SCall_WriteMSR(SCALL_MSR_LSTAR, reinterpret_cast<uint64_t>(&SCall_Entry));
    SCall_WriteMSR(SCALL_MSR_CSTAR, reinterpret_cast<uint64_t>(&SCall_Entry));
    SCall_WriteMSR(SCALL_MSR_FMASK, SCALL_FMASK);
    uint32_t lo, hi;
    rdmsr(SCALL_MSR_EFER, &lo, &hi);
    wrmsr(SCALL_MSR_EFER, lo | SCALL_EFER_SCE, hi);
}

extern "C" int64_t SCall_Handler(CallRegs* args) {
    uint64_t number = args->rdi;
    if (number < SCALL_COUNT) return Handlers[number](args);
    char* text = static_cast<char*>(Mem_Alloc(64, false, 0, 0));
    if (text != nullptr) {
        sprintf_(text, "Unknown syscall number (%u)", static_cast<uint32_t>(number));
        Log(LOG_WARNING, text);
        Mem_FreeAlloc(text);
    }
    return -1;
}

constexpr uint64_t SCALL_GENERAL_PROTECTION = 13;

extern "C" [[noreturn]] void SCall_EndAtBadReturn(uint64_t rip) {
    Sched_EndFaultingProcess(SCALL_GENERAL_PROTECTION, 0, rip, 0);
}

// ---- What a caller may hand the kernel ----------------------------------------------

// The snapshot of the running thread in its process's list: it keeps the stack's base
// and size as created (the live record's base holds a saved RBP).
static Thread* SCall_OwnSnapshot() {
    if (currThread == nullptr) return nullptr;
    return Sched_SnapshotOf(currThread->proc, currThread->ID);
}

extern "C" bool SCall_UserStackValid(uint64_t userRsp) {
    Thread* own = SCall_OwnSnapshot();
    if (own == nullptr || currThread->KStackTop == 0) return false;
    uint64_t base = own->stack.base;
    if (userRsp < base || userRsp - base > own->stack.size) return false;
    return userRsp - base >= SCALL_STACK_ROOM;
}

bool SCall_BufferValid(PCB* proc, uint64_t addr, uint64_t length) {
    if (proc == nullptr) return false;
    uint64_t last = addr;
    if (length != 0) {
        if (length - 1 > UINT64_MAX - addr) return false;
        last = addr + (length - 1);
    }
    // The whole buffer lies in one span: the caller's spans need not be next to each other.
    Sched_RegionWalk walk = {proc, 0};
    Sched_Span span;
    while (Sched_NextRegion(&walk, &span))
        if (span.first <= addr && last <= span.last) return true;
    return false;
}

// The descriptor numbered by the low 32 bits of number, if it has a resource and the
// caller may use it.
static Descriptor* SCall_UsableDesc(PCB* caller, uint64_t number) {
    Descriptor* desc = Res_GetDescFromRD(static_cast<ResDesc>(number));
    if (desc == nullptr || desc->Res == nullptr) return nullptr;
    if (desc->Proc != 0 && desc->Proc != caller->pid) return nullptr;
    return desc;
}

static PCB* SCall_Caller() {
    return currThread->proc;
}

// ---- The handlers ---------------------------------------------------------------------

// The slice of a put that runs with interrupts off; bounded so that no tick is lost.
constexpr uint64_t SCALL_PUT_SLICE = 128;
constexpr uint64_t SCALL_SYSCALL_BYTES = 2;  // 0F 05

// Where the caller's put resumes: its own earlier slices of this buffer, or the start.
// The count is taken, not left: any way out but the next slice's restart starts afresh.
static uint64_t SCall_PutResume(uint64_t buffer, uint64_t length) {
    Thread* t = currThread;
    uint64_t done = t->PutBuffer == buffer && t->PutDone < length ? t->PutDone : 0;
    t->PutBuffer = buffer;
    t->PutDone = 0;
    return done;
}

// The serial line is behind (a slow UART): the call sleeps until the next tick, which
// drains the ring, and then runs again from its SYSCALL with its progress kept. The last
// runnable thread does not sleep; it only gives other threads their turn and tries again.
static int64_t SCall_PutWait(CallRegs* args, uint64_t done) {
    currThread->PutDone = done;
    args->rcx -= SCALL_SYSCALL_BYTES;
    Sched_SleepThread(currThread, 1);
    TriggerSwitch = true;
    return 0;
}

static uint64_t SCall_SerialPrefixLength(const PCB* caller) {
    return strlen("\e[0;36m[") + strlen(caller->name) + strlen("]\e[0m: ");
}

// The terminal and the serial line take a slice in one call; a module's sink a byte at a time.
static void SCall_SendSlice(SendResDataFunc sink, const char* bytes, uint64_t count) {
    if (sink == &PutChar) {
        PutChars(bytes, count);
    } else if (sink == &Serial_SendChar) {
        Serial_SendBytes(bytes, count);
    } else {
        for (uint64_t i = 0; i < count; i++) sink(bytes[i]);
    }
}

// Writes one slice. When more remains, the call returns to its own SYSCALL instruction
// with the registers as they were, so it runs again after the tick has had its chance.
// Every byte a sink takes goes to the serial line: a slice goes only once the ring has
// room for all of it, below a lower limit for the later slices of a long put, so that
// other programs' lines still find room beside it.
static int64_t SCall_PutSlice(CallRegs* args, uint64_t selector, SendResDataFunc sink, const char* bytes,
                              uint64_t length, uint64_t done) {
    uint64_t end = length - done > SCALL_PUT_SLICE ? done + SCALL_PUT_SLICE : length;
    bool prefix = selector == SERIAL && done == 0;
    uint64_t serialBytes = end - done + (prefix ? SCall_SerialPrefixLength(SCall_Caller()) : 0);
    bool canRestart = args->rcx >= SCALL_SYSCALL_BYTES;
    if (canRestart && serialBytes != 0 &&
        !Serial_HasRoom(serialBytes, done == 0 ? SERIAL_PUT_LIMIT : SERIAL_LONG_PUT_LIMIT))
        return SCall_PutWait(args, done);
    if (prefix) {
        Serial_SendStr("\e[0;36m[");
        Serial_SendStr(SCall_Caller()->name);
        Serial_SendStr("]\e[0m: ");
    }
    // The screen scrolls on paper during the call, and for following calls until the tick
    // brings the framebuffer up to date (see Console_BeginBatch).
    Console_BeginBatch();
    SCall_SendSlice(sink, bytes + done, end - done);
    if (end < length && canRestart) {
        currThread->PutDone = end;
        Trace_PutPiece(end, length);
        args->rcx -= SCALL_SYSCALL_BYTES;
    }
    return 0;
}

int64_t put(CallRegs* args) {
    PCB* caller = SCall_Caller();
    uint64_t selector = args->rsi;
    const char* bytes = reinterpret_cast<const char*>(args->rdx);
    uint64_t length = args->r10;
    uint64_t done = SCall_PutResume(args->rdx, length);
    if (!SCall_BufferValid(caller, args->rdx, length)) return -1;
    if (selector == PROC_NAME) {
        if (length > SCALL_NAME_MAX) return -1;
        memset(caller->name, 0, SCHED_NAME_SIZE);
        memcpy(caller->name, bytes, length);
        Trace_Name(caller);
        return 0;
    }
    Descriptor* desc = SCall_UsableDesc(caller, selector);
    if (desc == nullptr) return -1;
    if (desc->Res->Properties & RES_PROP_NO_WRITE) return -2;
    SendResDataFunc sink = Res_Sink(desc->Res);
    if (sink == nullptr) return 0;
    return SCall_PutSlice(args, selector, sink, bytes, length, done);
}

// A large block or stack is made and freed in pieces, other threads running in between
// (proc/pieces.h). The pages are charged to the caller before the first piece and the
// block is listed after the last, so that the caller's other threads see the call as one
// step: they cannot take the share it holds, nor use or free the block before it is whole.
int64_t ualloc(CallRegs* args) {
    PCB* caller = SCall_Caller();
    uint64_t pages = Mem_PageCount(args->rsi);
    if (!Sched_MayTakePages(caller, pages)) return 0;
    caller->PagesHeld += pages;
    void* block = Sched_MakeUserBlock(caller, args->rsi, MEM_USER_START, 0);
    ProcAlloc region = {LastPhysAddr, reinterpret_cast<uint64_t>(block), args->rsi};
    if (block == nullptr || !Arr_TryPush(caller->allocs, SCHED_MAX_ALLOCS, &region)) {
        // Unlisted memory would never be mapped again, nor freed: give it back.
        if (block != nullptr) Sched_DropUserBlock(caller, region.virt);
        caller->PagesHeld -= pages;
        return 0;
    }
    return static_cast<int64_t>(region.virt);
}

int64_t ufree(CallRegs* args) {
    PCB* caller = SCall_Caller();
    Array* allocs = caller->allocs;
    bool found = false;
    // Region 0 is the program image: it is not the caller's to free.
    for (size_t i = 1; i < allocs->size;) {
        ProcAlloc* region = static_cast<ProcAlloc*>(allocs->elements[i]);
        if (region->virt == args->rsi) {
            uint64_t pages = Mem_PageCount(region->size);
            caller->PagesHeld -= pages < caller->PagesHeld ? pages : caller->PagesHeld;
            Arr_Remove(allocs, static_cast<uint32_t>(i));
            found = true;
        } else {
            i++;
        }
    }
    if (!found) return -1;
    Sched_DropUserBlock(caller, args->rsi);
    return 0;
}

int64_t addThread(CallRegs* args) {
    PCB* caller = SCall_Caller();
    uint64_t stackSize = args->rsi;
    if (stackSize > SCHED_MAX_STACK_SIZE) return -1;  // before its pages are counted: no overflow
    uint64_t pages = Sched_ThreadPages(stackSize);
    if (!Sched_MayTakePages(caller, pages)) return -1;
    caller->PagesHeld += pages;
    if (Sched_CreateThread(caller, stackSize, args->rdx, true) != nullptr) return 0;
    caller->PagesHeld -= pages;
    return -1;
}

int64_t sleep(CallRegs* args) {
    // Even a refused sleep gives up the processor once. No ticks to wait: the thread stays
    // runnable and the next one in turn runs now.
    TriggerSwitch = true;
    Trace_Yield();
    if (args->rsi == 0) return 0;
    return Sched_SleepThread(currThread, args->rsi);
}

int64_t GetDesc(CallRegs* args) {
    PCB* caller = SCall_Caller();
    uint32_t length = static_cast<uint32_t>(args->rdx);
    if (length > SCALL_PATH_MAX) return -1;
    if (!SCall_BufferValid(caller, args->rsi, length)) return -1;
    char path[SCALL_PATH_MAX + 1];
    memcpy(path, reinterpret_cast<const void*>(args->rsi), length);
    path[length] = '\0';
    Resource* res = Res_ParsePath(path);
    if (res == nullptr) return -2;
    ResDesc number = Res_AddDesc(res, caller->pid);
    if (number == RES_NO_DESC) return -1;
    return number;
}

int64_t get(CallRegs* args) {
    PCB* caller = SCall_Caller();
    Descriptor* desc = SCall_UsableDesc(caller, args->rsi);
    if (desc == nullptr) return -1;
    Resource* res = desc->Res;
    if (!SCall_BufferValid(caller, args->rdx, res->DatSize)) return -1;
    if (res->Input != nullptr) memcpy(reinterpret_cast<void*>(args->rdx), res->Input, res->DatSize);
    return 0;
}

int64_t RemDesc(CallRegs* args) {
    return Res_RemoveDesc(args->rsi, SCall_Caller()->pid);
}

int64_t exit(CallRegs* args) {
    PCB* caller = SCall_Caller();
    char line[SCALL_EXIT_LINE_SIZE];
    snprintf_(line, sizeof(line), "Process \"%s\" exited with code %lu", caller->name, args->rsi);
    Log(LOG_INFO, line);
    Trace_Exit(args->rsi);
    if (Sched_KillProc(caller) != 0) return -1;
    TriggerSwitch = true;
    return 0;
}
