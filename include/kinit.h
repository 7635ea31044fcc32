// Kernel entry and start-up: the boot protocol requests, the two fixed stacks and the
// boot-loader data that start-up copies before the loader's page tables go away.
#pragma once
#include <stdint.h>
#include "asmDefs.h"
#include "limine.h"

extern volatile uint64_t limine_base_revision[3];
extern volatile limine_framebuffer_request framebuffer_request;
extern volatile limine_executable_address_request KernelEntry;
extern volatile limine_memmap_request MemMap;
extern volatile limine_module_request ModRequest;
extern volatile limine_efi_system_table_request EFISysTableReq;
extern volatile limine_firmware_type_request FirmwareType;

constexpr uint64_t KINIT_MAX_MODULES = 10;
// Handler stack, directly below InitialKStack. Its deepest user is a fault report taken
// inside a system call handler: the entry frame, the handler's locals, printf_'s engine
// with its 32-byte number buffer and the console path below it. 32 KiB leaves ample room.
constexpr uint64_t KINIT_HANDLER_STACK_SIZE = ASM_HANDLER_STACK_SIZE;

// The ring-0 stack: its top is the TSS's RSP0. The handler stack's top is its lowest address.
extern uint64_t InitialKStack[2048];
extern uint64_t EFISysTableAddr;  // 1 while there is no EFI system table
extern uint64_t ModCount;
extern limine_file Modules[KINIT_MAX_MODULES];
extern uint64_t KernelPhysAddr;
extern uint64_t KernelVirtAddr;

extern "C" [[noreturn]] void KInit_Entry();
[[noreturn]] void KInit_ThreadEntry();
[[noreturn]] void halt();
