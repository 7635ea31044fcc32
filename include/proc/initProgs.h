// The initial program loader: every boot module that starts with the executable header
// becomes a user process.
#pragma once
#include <stdint.h>

constexpr uint64_t IPROGS_IMAGE_VIRT = 0x1000;  // where every program image runs
constexpr uint64_t IPROGS_STACK_SIZE = 0x4000;
// Largest image the loader starts; a larger program module is skipped with a warning.
constexpr uint64_t IPROGS_MAX_IMAGE_SIZE = 0x1000000;
constexpr uint64_t IPROGS_HHDM_BASE = 0xffff800000000000;  // loader direct map: module address - this = physical

// The image's first 18 bytes.
struct __attribute__((packed)) FeHeader {
    char magic[10];  // "NIMBEXEC1" and a NUL
    uint64_t entry;  // absolute address of the first thread's first instruction
};
static_assert(sizeof(FeHeader) == 18);

// Called once by the first kernel thread with interrupts enabled; returns with them enabled.
void IProgs_Exec();
// One module: its physical address, size and place in the module list. True when it was
// started as a process.
bool IProgs_StartModule(uint64_t phys, uint64_t size, uint64_t index);
