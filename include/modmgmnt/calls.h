// The kernel call table for boot modules, at MOD_CALLS_ADDR, and the small kernel
// calls that only modules use.
#pragma once
#include <stdint.h>
#include "module.h"

// The table's own page in the kernel image (page-aligned, one page).
extern uint8_t ModCallTablePage[];

// Maps the table's page writable at MOD_CALLS_ADDR for good and fills its slots.
void Mod_CallsInit();
// Fills the thirteen slots of a table.
void Mod_FillCalls(ModCalls* calls);

// The panic path for modules: the message is printed as text, never as a format.
[[noreturn]] void Panic(const char* m);
// The timer interrupt's tick count.
uint64_t GetTimerTicks();
uint64_t GetRSDPAddress();
