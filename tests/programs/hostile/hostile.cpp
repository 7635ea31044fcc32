// Hostile calls: SYSCALL with a stack pointer that is not the caller's own stack, and
// kernel addresses as buffers. Each must fail with -1 and leave the kernel running.
#include "check.h"
#include "callOnStack.h"
#include "nimb.h"

constexpr uint64_t KERNEL_ADDR = 0xffffffff80000000;
constexpr uint64_t MAIN_STACK_SIZE = 0x4000;
static volatile uint64_t WorkerStackAddr = 0;

NIMB_THREAD Worker() {
    volatile char local = 0;
    WorkerStackAddr = reinterpret_cast<uint64_t>(&local) & ~0xFull;
    for (;;) sleep(1000);
}

// A put of no bytes: 0 when the call is made at all.
static int64_t PutOnStack(uint64_t rsp) {
    static const char byte = 'x';
    return CallOnStack(rsp, 0, TERM, reinterpret_cast<uint64_t>(&byte), 0);
}

int main() {
    put(PROC_NAME, "hostile", 7);
    addThread(0x1000, Worker);
    sleep(10);
    uint64_t base = Kit_MainStackBase;
    Check("RSP at a kernel address", PutOnStack(KERNEL_ADDR + 0x10000), -1);
    Check("RSP at the kernel's stacks", PutOnStack(0xffffffff80200000), -1);
    Check("RSP unmapped", PutOnStack(0x10), -1);
    Check("RSP 0", PutOnStack(0), -1);
    Check("RSP non-canonical", PutOnStack(0x8000000000000000), -1);
    Check("RSP in the program image", PutOnStack(0x1800), -1);
    Check("RSP in another thread's stack", PutOnStack(WorkerStackAddr), -1);
    Check("RSP at the bottom of its own stack", PutOnStack(base + 8), -1);
    Check("RSP above its own stack", PutOnStack(base + MAIN_STACK_SIZE + 16), -1);
    Check("RSP low in its own stack, with room", PutOnStack(base + 512), 0);
    Check("sleep with RSP at a kernel address", CallOnStack(KERNEL_ADDR, 4, 1, 0, 0), -1);
    Check("exit with RSP at a kernel address", CallOnStack(KERNEL_ADDR, 8, 9, 0, 0), -1);

    Check("put from a kernel address", put(TERM, reinterpret_cast<void*>(KERNEL_ADDR), 16), -1);
    Check("put from the direct map", put(TERM, reinterpret_cast<void*>(0xffff800000000000), 1), -1);
    Check("put of a kernel-sized length", put(TERM, "x", ~0ull), -1);
    Check("rename from a kernel address", put(PROC_NAME, reinterpret_cast<void*>(KERNEL_ADDR), 4), -1);
    int64_t kb = GetDesc("UI>Keyboard");
    Check("get into a kernel address", get(kb, reinterpret_cast<void*>(KERNEL_ADDR)), -1);
    Check("GetDesc from a kernel address", GetDesc(reinterpret_cast<const char*>(KERNEL_ADDR), 11), -1);
    Check("ufree of a kernel address", ufree(reinterpret_cast<void*>(KERNEL_ADDR)), -1);
    Check("addThread at a kernel address", addThread(0x1000, reinterpret_cast<ThreadEntry>(KERNEL_ADDR)), -1);
    Check("addThread at a non-canonical address", addThread(0x1000, reinterpret_cast<ThreadEntry>(0x8000000000000000)),
          -1);
    Check("the kernel still answers", put(SERIAL, "still here\n", 11), 0);
    printOn(SERIAL, "hostile: %d passed, %d failed\n", Check_Passed, Check_Failed);
    return Check_Failed;
}
