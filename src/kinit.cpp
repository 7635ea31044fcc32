// Start-up: the boot protocol requests, the fixed stacks and the order in which the
// kernel's subsystems come up.
#include "kinit.h"
#include "console.h"
#include "cpu.h"
#include "ktest.h"
#include "mem/mem.h"
#include "modmgmnt/management.h"
#include "panic.h"
#include "printf.h"
#include "proc/initProgs.h"
#include "res/manager.h"
#include "proc/sched.h"
#include "serial.h"
#include "tables.h"
#include "trace.h"
#include "utils.h"

// Eight-byte alignment keeps the records back to back, as loaders scan them word by word.
#define REQUEST(part) __attribute__((used, aligned(8), section(".limine_requests." part)))

REQUEST("0_start") static volatile uint64_t limine_requests_start_marker[4] = LIMINE_REQUESTS_START_MARKER;
REQUEST("1_base_revision") volatile uint64_t limine_base_revision[3] = LIMINE_BASE_REVISION(3);
REQUEST("2_framebuffer")
volatile limine_framebuffer_request framebuffer_request = {LIMINE_FRAMEBUFFER_REQUEST, 0, nullptr};
REQUEST("3_executable_address")
volatile limine_executable_address_request KernelEntry = {LIMINE_EXECUTABLE_ADDRESS_REQUEST, 3, nullptr};
REQUEST("4_memmap") volatile limine_memmap_request MemMap = {LIMINE_MEMMAP_REQUEST, 3, nullptr};
REQUEST("5_modules") volatile limine_module_request ModRequest = {LIMINE_MODULE_REQUEST, 3, nullptr, 0, nullptr};
REQUEST("6_efi_system_table")
volatile limine_efi_system_table_request EFISysTableReq = {LIMINE_EFI_SYSTEM_TABLE_REQUEST, 3, nullptr};
REQUEST("7_firmware_type")
volatile limine_firmware_type_request FirmwareType = {LIMINE_FIRMWARE_TYPE_REQUEST, 3, nullptr};
REQUEST("8_end") static volatile uint64_t limine_requests_end_marker[2] = LIMINE_REQUESTS_END_MARKER;

__attribute__((used, section(".bss.kstack_0_handler"),
               aligned(4096))) static uint8_t HandlerStack[KINIT_HANDLER_STACK_SIZE];
__attribute__((section(".bss.kstack_1_initial"), aligned(4096))) uint64_t InitialKStack[2048];

uint64_t EFISysTableAddr = 1;
uint64_t ModCount = 0;
limine_file Modules[KINIT_MAX_MODULES];
uint64_t KernelPhysAddr = 0;
uint64_t KernelVirtAddr = 0;

[[noreturn]] void halt() {
    for (;;) Cpu_Halt();
}

// Test images replace this hook; the shipped kernel does nothing at these points.
__attribute__((weak)) void KTest_Hook(KTest_Stage) {}

void KTest_Exit(unsigned char code) {
    IO_Outb(0xF4, code);
}

// A response that start-up cannot do without is missing: say which, then stop.
[[noreturn]] static void KInit_MissingResponse(const char* what) {
    Panic_Fatal("The boot loader gave no %s response\n", what);
}

static void KInit_CopyEFISystemTable() {
    limine_firmware_type_response* firmware = FirmwareType.response;
    if (firmware == nullptr || firmware->firmware_type != LIMINE_FIRMWARE_TYPE_UEFI64) return;
    limine_efi_system_table_response* table = EFISysTableReq.response;
    if (table == nullptr) {
        Log(LOG_WARNING, "64-bit UEFI without an EFI system table response");
        return;
    }
    // Loaders of base revision 2 hand over a direct-map pointer, later ones the physical
    // address. A physical address never reaches the direct map's base, so the two forms
    // cannot be confused. (The direct map begins where the kernel's high half does.)
    uint64_t address = table->address;
    if (address >= MEM_KERNEL_HALF_START) address += MEM_HHDM_TO_PHYS;
    EFISysTableAddr = address;
}

static void KInit_CopyModules() {
    limine_module_response* response = ModRequest.response;
    if (response == nullptr) return;
    uint64_t count = response->module_count;
    if (count > KINIT_MAX_MODULES) {
        Log(LOG_WARNING, "Too many boot modules");
        printf_("Using the first %lu of %lu boot modules, %lu dropped\n", KINIT_MAX_MODULES, count,
                count - KINIT_MAX_MODULES);
        count = KINIT_MAX_MODULES;
    }
    for (uint64_t i = 0; i < count; i++) memcpy(&Modules[i], response->modules[i], sizeof(limine_file));
    ModCount = count;
}

extern "C" [[noreturn]] void KInit_Start() {
    // Without the protocol we asked for, or without a screen, there is no one to tell.
    if (limine_base_revision[2] != 0) halt();
    limine_framebuffer_response* fb = framebuffer_request.response;
    if (fb == nullptr || fb->framebuffer_count == 0) halt();

    Console_Init();
    Console_PutStr("\e[0;33mBuild from " __DATE__ "/" __TIME__ "\e[0m\n");
    Serial_Setup();
    Log(LOG_INFO, "Starting Nimb");
    KTest_Hook(KTest_Stage::AFTER_SERIAL);

    Tables_Setup();
    KTest_Hook(KTest_Stage::AFTER_TABLES);

    KInit_CopyEFISystemTable();
    KInit_CopyModules();
    if (MemMap.response == nullptr) KInit_MissingResponse("memory map");
    if (KernelEntry.response == nullptr) KInit_MissingResponse("executable address");
    Mem_Setup(MemMap.response);
    KTest_Hook(KTest_Stage::AFTER_MEMORY);

    Res_InitManager();
    Mod_Init();
    Sched_Init();
    // The kernel process, PID 0: its first thread, thread 0, takes over from the boot
    // path. Its one region is the kernel image.
    if (Sched_CreateProc("Nimb", 0x1000, KernelPhysAddr, KernelVirtAddr, 0x200000,
                         reinterpret_cast<uint64_t>(KInit_ThreadEntry), false) != 0)
        Panic_Fatal("Cannot create the kernel process\n");

    KTest_Hook(KTest_Stage::BEFORE_IDLE);
    // The boot path ends here for good: thread 0 starts now rather than at the first tick.
    Sched_ResumeNext();
}

[[noreturn]] void KInit_ThreadEntry() {
    Log(LOG_INFO, "Reached KInit_ThreadEntry()");
    Cpu_DisableInterrupts();
    Thread* cursor = Sched_CreateThread(currThread->proc, 0x1000, reinterpret_cast<uint64_t>(Console_Cursor), false);
    Cpu_EnableInterrupts();
    if (cursor == nullptr) Log(LOG_WARNING, "No cursor thread");
    IProgs_Exec();
    // Always runnable, but from here on it only waits for interrupts, so it runs only
    // when no other thread can; the programs start at once, not at the next tick.
    Sched_Thread0Idles = true;
    Cpu_DisableInterrupts();
    Trace_Yield();
    Sched_Yield();
    halt();
}
