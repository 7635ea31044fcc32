// The scheduler: process and thread creation with their initial frames, and the C++ half
// of the timer tick. The queues are in queues.cpp.
#include "proc/sched.h"
#include "proc/pieces.h"
#include "proc/syscall.h"
#include "console.h"
#include "cpu.h"
#include "helpers/dynarr.h"
#include "mem/frames.h"
#include "mem/mem.h"
#include "mem/small.h"
#include "panic.h"
#include "printf.h"
#include "tables.h"
#include "trace.h"
#include "utils.h"

void Mod_EOI();

PID pid = 0;
PID tid = 0;
Thread* currThread = nullptr;
Array* procs = nullptr;
PCB* prevProc = nullptr;

extern "C" {
uint64_t Reg_RAX, Reg_RBX, Reg_RCX, Reg_RDX, Reg_RSI, Reg_RDI, Reg_R8, Reg_R9, Reg_R10, Reg_R11, Reg_R12, Reg_R13,
    Reg_R14, Reg_R15, Reg_RSP, Reg_RBP, Reg_FS, Reg_GS;
uint16_t Reg_Data = TABLES_KERNEL_DATA;
}

bool Sched_MayTakePages(const PCB* p, uint64_t pages) {
    uint64_t total = PagesStackElements;
    uint64_t free = Mem_FreeFrames();
    if (pages > free || free - pages < total / SCHED_FREE_PAGES_KEPT_DIVISOR) return false;
    return p->PagesHeld + pages <= total / SCHED_PROC_PAGE_SHARE_DIVISOR;
}

// The record and the snapshot are small objects; a page covers them and their share of
// the slab and record-pool pages they come from.
constexpr uint64_t SCHED_THREAD_RECORD_PAGES = 1;

uint64_t Sched_ThreadPages(uint64_t StackSize) {
    return Sched_StackBlockBytes(StackSize, true) / MEM_PAGE_SIZE + Mem_PageCount(SCHED_RING0_STACK_SIZE) +
           SCHED_THREAD_RECORD_PAGES;
}

// A user stack is the pages asked for above an unmapped guard page, so that a thread that
// runs past its stack faults. A kernel thread's block is twice its stack, the lower half
// unused.
uint64_t Sched_StackBlockBytes(uint64_t StackSize, bool P3) {
    return P3 ? SCHED_STACK_GUARD_BYTES + Mem_PageCount(StackSize) * MEM_PAGE_SIZE : 2 * StackSize;
}

static uint64_t Sched_StackBaseOffset(uint64_t StackSize, bool P3) {
    return P3 ? SCHED_STACK_GUARD_BYTES : StackSize;
}

uint64_t Sched_StackBlock(const Stack& stack, bool P3) {
    return stack.base - Sched_StackBaseOffset(stack.size, P3);
}

// ---- Processes and threads ----------------------------------------------------------

// An x87 error of a program is its own fault (#MF) at the instruction that meets it, not
// an interrupt line that would reach the kernel; and the x87 runs without a
// device-not-available fault, since every switch moves its registers.
static void Sched_SetupX87() {
    Cpu_WriteCR0((Cpu_ReadCR0() | CPU_CR0_NE | CPU_CR0_MP) & ~(CPU_CR0_EM | CPU_CR0_TS));
}

void Sched_Init() {
    Sched_SetupX87();
    procs = Arr_Init(SCHED_MAX_PROCS, sizeof(PCB));
    if (procs == nullptr) Panic_Fatal("No memory for the process list\n");
    SCall_Init();
}

void Sched_PushStack(Stack* s, uint64_t val) {
    s->rsp -= 8;
    *reinterpret_cast<uint64_t*>(s->rsp) = val;
}

// What a thread's ring decides: the selectors and flags its frames carry.
struct Sched_Ring {
    uint16_t code;
    uint16_t data;
    uint64_t rflags;
};
constexpr Sched_Ring SCHED_RING0 = {TABLES_KERNEL_CODE, TABLES_KERNEL_DATA, SCHED_KERNEL_RFLAGS};
constexpr Sched_Ring SCHED_RING3 = {TABLES_USER_CODE, TABLES_USER_DATA, SCHED_USER_RFLAGS};

static const Sched_Ring& Sched_RingOf(bool P3) {
    return P3 ? SCHED_RING3 : SCHED_RING0;
}

static bool Sched_IsUserThread(const Thread* t) {
    return t->DataReg == SCHED_RING3.data;
}

// Builds, below frameTop, the 21-word frame from which the first switch starts the thread
// with RSP at top.
static Stack Sched_InitialFrame(Stack stack, uint64_t frameTop, uint64_t top, uint64_t entry, const Sched_Ring& ring) {
    stack.rsp = frameTop;
    Sched_PushStack(&stack, ring.data);                       // SS
    Sched_PushStack(&stack, top);                             // RSP
    Sched_PushStack(&stack, ring.rflags);                     // RFLAGS
    Sched_PushStack(&stack, ring.code);                       // CS
    Sched_PushStack(&stack, entry);                           // RIP
    Sched_PushStack(&stack, ring.data);                       // FS
    Sched_PushStack(&stack, ring.data);                       // GS
    for (int i = 0; i < 14; i++) Sched_PushStack(&stack, 0);  // RAX..R15
    return stack;
}

// A user thread's stack lies in its process's own space (other processes have stacks at
// the same addresses), made in pieces, its guard page left unmapped; a kernel thread's in
// the kernel half.
static void* Sched_AllocStack(PCB* p, uint64_t StackSize, bool P3) {
    uint64_t bytes = Sched_StackBlockBytes(StackSize, P3);
    if (!P3) return Mem_Alloc(bytes, false, 0, 0);
    return Sched_MakeUserBlock(p, bytes, MEM_USER_SHARED_START, SCHED_STACK_GUARD_BYTES / MEM_PAGE_SIZE);
}

void Sched_FreeStack(PCB* p, uint64_t block, bool P3) {
    if (P3)
        Sched_DropUserBlock(p, block);
    else
        Mem_FreeAlloc(reinterpret_cast<void*>(block));
}

// Undoes the creation of a thread that has never run, however far it got: off the queue
// (if queued), its snapshot (if listed) out of the process's list, the stacks it holds
// and its record given back.
static void Sched_DropThread(Thread* t, bool listed) {
    Sched_Unqueue(t);
    Array* threads = t->proc->threads;
    if (listed && threads->size != 0) Arr_Remove(threads, static_cast<uint32_t>(threads->size - 1));
    if (t->KStackTop != 0) Mem_FreeAlloc(reinterpret_cast<void*>(t->KStackTop - SCHED_RING0_STACK_SIZE));
    bool P3 = Sched_IsUserThread(t);
    if (t->stack.base != 0) Sched_FreeStack(t->proc, Sched_StackBlock(t->stack, P3), P3);
    Mem_SmallFree(t);
}

static Thread* Sched_AbandonThread(Thread* t) {
    Sched_DropThread(t, false);
    return nullptr;
}

static bool Sched_MayCreateThread(const PCB* p, uint64_t StackSize, uint64_t entry, bool P3) {
    if (p == nullptr || StackSize < SCHED_MIN_STACK_SIZE || StackSize > SCHED_MAX_STACK_SIZE) return false;
    // The first resume of a ring-3 thread would fault in ring 0, on its IRETQ, for an
    // entry outside the lower half (a non-canonical one); such a thread is refused.
    if (P3 && entry >= MEM_LOW_HALF_END) return false;
    // Room in the queues for every thread: none ever finds its queue full. Checked again
    // once a user stack is made, since its pieces let the process's other threads create
    // threads meanwhile.
    size_t limit = P3 ? SCHED_PROC_MAX_THREADS : SCHED_MAX_THREADS;
    return Sched_QueuedThreads() < SCHED_QUEUE_SIZE && p->threads != nullptr && p->threads->size < limit;
}

Thread* Sched_CreateThread(PCB* p, uint64_t StackSize, uint64_t entry, bool P3) {
    if (!Sched_MayCreateThread(p, StackSize, entry, P3)) return nullptr;
    void* block = Sched_AllocStack(p, StackSize, P3);
    if (block == nullptr) return nullptr;
    Thread* t = Sched_CreateThreadOn(p, StackSize, entry, P3, block);
    if (t == nullptr) Sched_FreeStack(p, reinterpret_cast<uint64_t>(block), P3);
    return t;
}

// A thread whose creation failed gives back all but the stack block, which stays the
// caller's.
static Thread* Sched_AbandonThreadOn(Thread* t) {
    t->stack.base = 0;
    return Sched_AbandonThread(t);
}

Thread* Sched_CreateThreadOn(PCB* p, uint64_t StackSize, uint64_t entry, bool P3, void* block) {
    if (!Sched_MayCreateThread(p, StackSize, entry, P3)) return nullptr;
    const Sched_Ring& ring = Sched_RingOf(P3);

    // Everything that can fail comes before the thread is queued; each failure gives
    // back what was taken through the same path.
    Thread* t = static_cast<Thread*>(Mem_SmallAlloc(sizeof(Thread)));
    if (t == nullptr) return nullptr;
    memset(t, 0, sizeof(Thread));
    t->state = RUNNING;
    t->priority = NORMAL;
    t->proc = p;
    t->DataReg = ring.data;
    t->X87 = CPU_X87_CLEAN;
    t->stack.size = StackSize;
    t->stack.base = reinterpret_cast<uint64_t>(block) + Sched_StackBaseOffset(StackSize, P3);
    if (P3) {
        uint8_t* ring0 = static_cast<uint8_t*>(Mem_Alloc(SCHED_RING0_STACK_SIZE, false, 0, 0));
        if (ring0 == nullptr) return Sched_AbandonThreadOn(t);
        t->KStackTop = reinterpret_cast<uint64_t>(ring0 + SCHED_RING0_STACK_SIZE);
    }

    uint64_t top = (t->stack.base + StackSize) & ~static_cast<uint64_t>(15);
    // A user thread's stack is writable from ring 3, by every thread of its process, so
    // its first frame (whose CS and RFLAGS the resume trusts) goes on its ring-0 stack,
    // where its later ring-3 frames go too.
    uint64_t frameTop = P3 ? t->KStackTop : top;
    t->stack = Sched_InitialFrame(t->stack, frameTop, top, entry, ring);

    Sched_QueueAppend(Sched_RunQueueOf(NORMAL), t);
    t->ID = tid;
    if (!Arr_TryPush(p->threads, SCHED_MAX_THREADS, t)) return Sched_AbandonThreadOn(t);
    tid++;
    Trace_ThreadStart(t, entry);
    return t;
}

static void Sched_CopyName(char* dest, const char* name) {
    size_t i = 0;
    // Longer names are cut to fit the record.
    for (; name != nullptr && name[i] != 0 && i < SCHED_NAME_SIZE - 1; i++) dest[i] = name[i];
    for (; i < SCHED_NAME_SIZE; i++) dest[i] = 0;
}

// Gives back a list that never held anything of value: its copies, its table, its header.
static void Sched_FreeArray(Array* list) {
    if (list != nullptr) Arr_Free(list);
}

// A user process's lower half: its own tables, with region 0 (the image) mapped
// user-accessible and recorded in its context.
static bool Sched_BuildSpace(PCB* p, const ProcAlloc& region) {
    Mem_Space* space = Mem_CreateSpace(p->pid);
    if (space == nullptr) return false;
    if (Mem_Map4KB(region.phys, region.virt, region.size, PTE_WRITABLE | PTE_USER, p->pid, true, p->pid) == nullptr) {
        Mem_DestroySpace(space);
        return false;
    }
    p->space = space;
    return true;
}

// Undoes a creation that failed before any thread of the process was queued.
static void Sched_DropProc(PCB* p) {
    if (p->space != &Mem_KernelSpace) {
        MemWCon_Unmap4KB(static_cast<ProcAlloc*>(p->allocs->elements[0])->virt, p->pid);
        Mem_DestroySpace(p->space);
    }
    Sched_FreeArray(p->allocs);
    Sched_FreeArray(p->threads);
    Mem_SmallFree(p);
}

static PID Sched_AbandonProc(PCB* p) {
    Sched_DropProc(p);
    return SCHED_NO_PID;
}

PID Sched_CreateProc(const char* name, uint64_t StackSize, uint64_t phys, uint64_t virt, uint64_t size, uint64_t entry,
                     bool P3) {
    if (procs == nullptr || procs->size >= SCHED_MAX_PROCS) return SCHED_NO_PID;
    PCB* p = static_cast<PCB*>(Mem_SmallAlloc(sizeof(PCB)));
    if (p == nullptr) return SCHED_NO_PID;
    Sched_CopyName(p->name, name);
    p->pid = pid;
    p->P3 = P3;
    p->space = &Mem_KernelSpace;
    p->dead = nullptr;
    p->nextDead = nullptr;
    p->PagesHeld = 0;
    p->allocs = Arr_Init(SCHED_MAX_ALLOCS, sizeof(ProcAlloc));
    p->threads = Arr_Init(SCHED_MAX_THREADS, sizeof(Thread));
    ProcAlloc region = {phys, virt, size};
    if (p->allocs == nullptr || p->threads == nullptr || !Arr_TryPush(p->allocs, SCHED_MAX_ALLOCS, &region) ||
        (P3 && !Sched_BuildSpace(p, region)))
        return Sched_AbandonProc(p);
    Thread* first = Sched_CreateThread(p, StackSize, entry, P3);
    if (first == nullptr) return Sched_AbandonProc(p);
    if (!Arr_TryPush(procs, SCHED_MAX_PROCS, p)) {
        tid--;  // the thread never ran, so its number is free again
        Sched_DropThread(first, true);
        return Sched_AbandonProc(p);
    }
    Trace_ProcStart(p);
    return pid++;
}

PCB* Sched_PCBFromPID(PID id) {
    if (procs == nullptr) return nullptr;
    for (size_t i = 0; i < procs->size; i++) {
        PCB* p = static_cast<PCB*>(procs->elements[i]);
        if (p->pid == id) return p;
    }
    return nullptr;
}

// ---- Which memory is a process's, and which snapshot is a thread's ------------------

static size_t Sched_ListSize(const Array* list) {
    return list != nullptr ? list->size : 0;
}

// The whole pages that cover size bytes from `from`, as first and last byte; false for
// an empty region. Last bytes, so that a region at the top of the space cannot wrap.
static bool Sched_PagesOf(uint64_t from, uint64_t size, Sched_Span* span) {
    if (size == 0) return false;
    span->first = Mem_PageRoundDown(from);
    span->last = span->first + (Mem_PageCount(size) * MEM_PAGE_SIZE - 1);
    return true;
}

bool Sched_NextRegion(Sched_RegionWalk* walk, Sched_Span* span) {
    const PCB* proc = walk->proc;
    if (proc == nullptr) return false;
    size_t regions = Sched_ListSize(proc->allocs);
    size_t stacks = Sched_ListSize(proc->threads);
    while (walk->next < regions + stacks) {
        size_t i = walk->next++;
        bool nonEmpty;
        if (i < regions) {
            const ProcAlloc* region = static_cast<const ProcAlloc*>(proc->allocs->elements[i]);
            nonEmpty = Sched_PagesOf(region->virt, region->size, span);
        } else {
            const Thread* snapshot = static_cast<const Thread*>(proc->threads->elements[i - regions]);
            nonEmpty = Sched_PagesOf(snapshot->stack.base, snapshot->stack.size, span);
        }
        if (nonEmpty) return true;
    }
    return false;
}

bool Sched_IsMemMapped(PCB* proc, uint64_t addr) {
    Sched_RegionWalk walk = {proc, 0};
    Sched_Span span;
    while (Sched_NextRegion(&walk, &span))
        if (span.first <= addr && addr <= span.last) return true;
    return false;
}

Thread* Sched_SnapshotOf(const PCB* proc, PID id, size_t* index) {
    if (proc == nullptr) return nullptr;
    for (size_t i = 0; i < Sched_ListSize(proc->threads); i++) {
        Thread* snapshot = static_cast<Thread*>(proc->threads->elements[i]);
        if (snapshot->ID != id) continue;
        if (index != nullptr) *index = i;
        return snapshot;
    }
    return nullptr;
}

uint64_t Sched_CurrentThreadAddr() {
    return reinterpret_cast<uint64_t>(currThread);
}

// ---- The timer tick -----------------------------------------------------------------

// A process's tables stay built while it lives, so a switch only changes which lower half
// PML4 shows. A kernel thread needs none: whatever process was in stays in.
void Sched_SwitchAddressSpace(PCB*, PCB* to) {
    if (to->pid == 0) return;
    Mem_LoadSpace(to->space);
}

extern "C" {
bool Sched_CountTicksOnly = false;
}

// What every tick does, whether it switches or is only counted: the clock, the serial
// ring and the screen's batch, the due sleepers.
static void Sched_TickBase() {
    TickCount++;
    Console_Tick();
    Sched_WakeUpSleepingProcesses();
}

extern "C" void Sched_CountTick() {
    Sched_TickBase();
    Trace_WorkTick();
    Mod_EOI();
}

void Sched_ServiceTicks() {
    // Before the first tick the interrupt controller may not be set up; within a window
    // already open nothing more is needed.
    if (currThread == nullptr || Sched_CountTicksOnly || Cpu_InterruptsEnabled()) return;
    Sched_CountTicksOnly = true;
    Cpu_EnableInterrupts();  // STI: the pending tick, if any, is taken right after its RET
    Cpu_DisableInterrupts();
    Sched_CountTicksOnly = false;
}

void Mem_BetweenPieces() {
    Sched_ServiceTicks();
}

extern "C" bool Sched_TickSave() {
    Sched_TickBase();
    if (currThread == nullptr) return false;
    currThread->stack.rsp = Reg_RSP - SCHED_PUSHED_BYTES;
    currThread->stack.base = Reg_RBP;
    prevProc = currThread->proc;
    return true;
}

// Nothing runnable: wait with interrupts on. The next tick starts afresh on the handler
// stack and abandons this one; a key press returns here and halts again.
[[noreturn]] static void Sched_Idle() {
    Mod_EOI();
    Cpu_EnableInterrupts();
    for (;;) Cpu_Halt();
}

// Where the x87 registers go when no thread is current (before the first switch, and
// from the idle wait on): nothing reads them back.
static Cpu_X87State Sched_SpareX87;

// The x87 registers follow the thread: the leaving one's are kept in its record (before
// an idle wait too, which may end in any thread), the next one's loaded from its record.
// Nothing is done when the same thread goes on.
static void Sched_SwitchX87(Thread* from, Thread* to) {
    if (from == to) return;
    Cpu_X87State* save = from != nullptr ? &from->X87 : &Sched_SpareX87;
    Cpu_SwitchX87(save, to != nullptr ? &to->X87 : &CPU_X87_CLEAN);
}

// Makes the next runnable thread current: its process's space, its data segment, its
// x87 registers and its ring-0 stack. Idles when nothing is runnable.
static Thread* Sched_SwitchToNext() {
    Thread* prev = currThread;
    currThread = Sched_GetNextThread();
    Sched_SwitchX87(prev, currThread);
    if (currThread == nullptr) Sched_Idle();
    Trace_Switch(currThread);
    Sched_SwitchAddressSpace(prevProc, currThread->proc);
    Reg_Data = currThread->DataReg;
    // Ring-3 interrupts of this thread leave their frames on its own ring-0 stack.
    if (currThread->KStackTop != 0) tss.RSP0 = currThread->KStackTop;
    Sched_Reap();
    return currThread;
}

extern "C" Thread* Sched_TickSwitch() {
    Thread* next = Sched_SwitchToNext();
    Mod_EOI();
    return next;
}

extern "C" Thread* Sched_HandOver() {
    prevProc = currThread != nullptr ? currThread->proc : nullptr;
    return Sched_SwitchToNext();
}

extern "C" [[noreturn]] void Sched_Unreachable() {
    Panic_Fatal("Unreachable code reached\n");
}
