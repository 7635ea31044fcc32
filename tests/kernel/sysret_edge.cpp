// Test image: two programs whose SYSCALL lies in the last two bytes of the lower half,
// so the address each would return to is the first one past it. One call returns
// directly (ufree of nothing), one after a hand-over (sleep). Each must end its own
// program with a general protection fault at that address, and nothing else: a pacer
// program beside them keeps its pace.
#include "cpu.h"
#include "ktest.h"
#include "mem/mem.h"
#include "printf.h"
#include "proc/sched.h"
#include "utils.h"

namespace {

constexpr uint64_t PAGE_AT = 0x7FFFFFFFF000;  // the last page of the lower half
constexpr uint64_t SYSCALL_AT = 0xFFE;        // its last two bytes

// mov $call, %edi; mov $arg, %esi; jmp to SYSCALL_AT.
constexpr uint64_t JUMP_END = 15;
constexpr uint32_t JUMP = SYSCALL_AT - JUMP_END;

bool StartEdge(const char* name, uint8_t call, uint8_t arg) {
    uint8_t* page = static_cast<uint8_t*>(Mem_Alloc(MEM_PAGE_SIZE, false, 0, 0));
    if (page == nullptr) return false;
    uint64_t phys = LastPhysAddr;
    const uint8_t code[JUMP_END] = {0xBF, call, 0, 0, 0, 0xBE, arg, 0, 0, 0, 0xE9, uint8_t(JUMP), uint8_t(JUMP >> 8),
                                    0,    0};
    memcpy(page, code, sizeof(code));
    page[SYSCALL_AT] = 0x0F;
    page[SYSCALL_AT + 1] = 0x05;
    return Sched_CreateProc(name, 0x4000, phys, PAGE_AT, MEM_PAGE_SIZE, PAGE_AT, true) != SCHED_NO_PID;
}

}  // namespace

void KTest_Hook(KTest_Stage stage) {
    if (stage != KTest_Stage::BEFORE_IDLE) return;
    constexpr uint8_t CALL_UFREE = 2, CALL_SLEEP = 4;
    if (!StartEdge("edgeufree", CALL_UFREE, 0) || !StartEdge("edgesleep", CALL_SLEEP, 1)) {
        printf_("sysret_edge: set-up failed\n");
        KTest_Exit(2);
    }
}
