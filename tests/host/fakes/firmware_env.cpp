/*
 * Backs simulated physical memory with one memory file mapped twice, and turns the kernel's map
 * and unmap calls into page protection changes on the second view. Each mapping adds a FakeWindow
 * record and raises a user count on every 4 KiB page it covers; unmapping lowers the counts, and a
 * page at zero becomes inaccessible again. Misuse of the mapper is collected as text for the test
 * to inspect. Serial, PutChar and printf_ output share one string, which preserves their relative
 * order.
 */
#include "fakes/firmware_env.h"
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <fcntl.h>
#include <linux/falloc.h>
#include <sys/mman.h>
#include <unistd.h>
#include <map>
#include "fakes/fake_printf.h"
#include "console.h"
#include "helpers/dynarr.h"
#include "kinit.h"
#include "mem/mapper.h"
#include "mem/valloc.h"
#include "modmgmnt/management.h"
#include "panic.h"
#include "printf.h"
#include "serial.h"
#include "tables.h"
#include "utils.h"

extern uint64_t TickCount;

std::string FakeOut;
std::vector<FakeWindow> FakeWindows;
std::vector<std::string> FakeMapErrors;
std::vector<std::string> FakePorts;

static int PhysFd = -1;
static uint8_t* PhysRW = nullptr;       // always writable
static uint8_t* PhysWindows = nullptr;  // only the pages of live windows are readable
// Live windows per 4 KiB page, keyed by physical address; windows may share a page, so it closes
// only when the last one goes.
static std::map<uint64_t, int> PageUsers;

// Runs once, on first use. Both views are MAP_SHARED on the same file, so bytes written through
// PhysRW show up in PhysWindows, and MAP_NORESERVE avoids reserving 4 GiB up front.
static void FakeEnv_Open() {
    if (PhysFd >= 0) return;
    PhysFd = memfd_create("nimb-phys", 0);
    if (PhysFd < 0 || ftruncate(PhysFd, FAKE_PHYS_SIZE) != 0) abort();
    PhysRW = static_cast<uint8_t*>(
        mmap(nullptr, FAKE_PHYS_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_NORESERVE, PhysFd, 0));
    PhysWindows =
        static_cast<uint8_t*>(mmap(nullptr, FAKE_PHYS_SIZE, PROT_NONE, MAP_SHARED | MAP_NORESERVE, PhysFd, 0));
    if (PhysRW == MAP_FAILED || PhysWindows == MAP_FAILED) abort();
}

uint8_t* FakePhys_Mem() {
    FakeEnv_Open();
    return PhysRW;
}

void FakePhys_PutBytes(uint64_t phys, const void* bytes, uint64_t n) {
    memcpy(FakePhys_Mem() + phys, bytes, n);
}

void FakePhys_Fill(uint64_t phys, uint8_t value, uint64_t n) {
    memset(FakePhys_Mem() + phys, value, n);
}

static void FakeEnv_Protect(uint64_t page, int users, uint64_t flags) {
    // Writable windows are executable too, as module images are in the kernel.
    int prot = users == 0 ? PROT_NONE : (flags & 2) ? PROT_READ | PROT_WRITE | PROT_EXEC : PROT_READ;
    if (mprotect(PhysWindows + page, 0x1000, prot) != 0) abort();
}

void FakeEnv_Reset() {
    FakeEnv_Open();
    // Punch the whole file back to zeros and close every window.
    if (fallocate(PhysFd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, 0, FAKE_PHYS_SIZE) != 0) abort();
    // Only pages in this map were ever opened, so closing them covers the whole view. It must
    // happen before the map is cleared, and pointers from earlier mappings fault afterwards.
    for (auto& [page, users] : PageUsers) FakeEnv_Protect(page, 0, 0);
    PageUsers.clear();
    FakeOut.clear();
    FakePrintf_Output.clear();
    FakeWindows.clear();
    FakeMapErrors.clear();
    FakePorts.clear();
    RSDPAddr = 0;
    EoiPort = 0;
    EoiVal = 0;
    EoiType = 0;
    for (bool& done : AlreadyDone) done = false;
    EFISysTableAddr = 1;
    ModCount = 0;
    memset(Modules, 0, sizeof(Modules));
    TickCount = 0;
}

// Valid only for pointers into the window view, as Mem_Map and Mem_Map4KB return; a pointer from
// FakePhys_Mem belongs to the other view and gives a meaningless result.
uint64_t FakePhys_AddressOf(const volatile void* p) {
    return static_cast<uint64_t>(reinterpret_cast<const volatile uint8_t*>(p) - PhysWindows);
}

// Lists the windows not yet unmapped, in the order they were made, so an empty result means every
// mapping was undone.
std::vector<std::string> FakeEnv_LiveWindows() {
    std::vector<std::string> live;
    for (const FakeWindow& w : FakeWindows) {
        if (!w.live) continue;
        char text[96];
        snprintf(text, sizeof(text), "virt 0x%lx, 0x%lx bytes", w.virt, w.size);
        live.push_back(text);
    }
    return live;
}

// The limits are inclusive: 0x200000 bytes still use 4 KiB pages, and one byte more moves to 2 MiB
// pages.
uint64_t Mem_ClosestPageSize(uint64_t size) {
    if (size <= 0x200000) return 0x1000;
    if (size <= 0x40000000) return 0x200000;
    return 0x40000000;
}

static void* FakeEnv_Map(uint64_t phys, uint64_t virt, uint64_t size, uint64_t flags, PID pid, bool save,
                         uint64_t Context, bool fourKB) {
    char text[160];
    uint64_t pageSize = fourKB ? 0x1000 : Mem_ClosestPageSize(size);
    uint64_t physPage = phys & ~(pageSize - 1);
    // Counts from the start of the first page, so an unaligned range covers its tail too: 0x10
    // bytes at 0x1FF8 give physPage 0x1000 and two 4 KiB pages.
    uint64_t pages = (phys + size - physPage + pageSize - 1) / pageSize;
    if (size == 0 || (virt & 0xFFF) != 0 || pid != 0 || !save || Context != 0 || phys + size > FAKE_PHYS_SIZE) {
        snprintf(text, sizeof(text), "bad map of 0x%lx bytes at 0x%lx to 0x%lx (pid %u, save %d, context %lu)", size,
                 phys, virt, pid, save, Context);
        FakeMapErrors.push_back(text);
        // Other misuse is recorded but still mapped, so the code under test can run on; an empty
        // range or one past the end of memory has nothing to map.
        if (size == 0 || phys + size > FAKE_PHYS_SIZE) return nullptr;
    }
    // Overlap is judged on whole pages of each window's own page size, not on the sizes passed,
    // since a large page occupies its full virtual range.
    uint64_t virtStart = virt & ~(pageSize - 1), virtEnd = virtStart + pages * pageSize;
    for (const FakeWindow& w : FakeWindows) {
        uint64_t wStart = w.virt & ~(w.pageSize - 1), wEnd = wStart + w.pages * w.pageSize;
        if (w.live && virtStart < wEnd && wStart < virtEnd) {
            snprintf(text, sizeof(text), "map at 0x%lx (0x%lx bytes) overlaps the live window at 0x%lx", virt, size,
                     w.virt);
            FakeMapErrors.push_back(text);
        }
    }
    FakeWindows.push_back({physPage, virt, size, pages, pageSize, flags, fourKB, true});
    // Protection is set in 4 KiB steps whatever the window's page size. On a page that is already
    // open, the newest mapping's flags win.
    for (uint64_t p = physPage; p < physPage + pages * pageSize; p += 0x1000) FakeEnv_Protect(p, ++PageUsers[p], flags);
    // Points at the start of the first page, not at phys itself; the offset within the page is
    // left for the caller to add.
    return PhysWindows + physPage;
}

void* Mem_Map(uint64_t phys, uint64_t virt, uint64_t size, uint64_t flags, PID pid, bool save, uint64_t Context) {
    return FakeEnv_Map(phys, virt, size, flags, pid, save, Context, false);
}

void* Mem_Map4KB(uint64_t phys, uint64_t virt, uint64_t size, uint64_t flags, PID pid, bool save, uint64_t Context) {
    return FakeEnv_Map(phys, virt, size, flags, pid, save, Context, true);
}

void Mem_ShareLowPage(uint64_t, uint64_t, uint64_t) {}

int Mem_Unmap(uint64_t virt) {
    for (FakeWindow& w : FakeWindows) {
        // The address must equal the one passed when mapping; one inside the window does not
        // match. The record stays in FakeWindows with live false, keeping the history of mappings.
        if (!w.live || w.virt != virt) continue;
        w.live = false;
        for (uint64_t p = w.phys; p < w.phys + w.pages * w.pageSize; p += 0x1000) {
            int users = --PageUsers[p];
            // The count does not remember the flags of the windows that remain, so a page still in
            // use is reopened with write access.
            FakeEnv_Protect(p, users, users ? 2 : 0);
        }
        return 0;
    }
    return -1;
}

// Output: Log goes to the serial line, printf_ to PutChar; both land in FakeOut in order.
bool Serial_OK = true;
void Serial_SendStr(const char* s) {
    FakeOut += s;
}
void Console_PutStr(const char*) {}
void PutChar(char c) {
    FakeOut += c;
}
// Replaces the weak default in fake_printf.cpp, which puts printf_ text in order with the serial
// lines.
void FakePrintf_Route(const char* text) {
    FakeOut += text;
}

void IO_Outb(uint16_t port, uint8_t value) {
    char text[48];
    snprintf(text, sizeof(text), "out 0x%x 0x%x", port, value);
    FakePorts.push_back(text);
}
void wrmsr(uint32_t msr, uint32_t lo, uint32_t hi) {
    char text[64];
    snprintf(text, sizeof(text), "wrmsr 0x%x 0x%x 0x%x", msr, lo, hi);
    FakePorts.push_back(text);
}

// The list: element copies in blocks of their own, as the kernel's does. Kernel lists
// are never freed; keeping every block reachable keeps the leak checker quiet.
static std::vector<void*>* ListBlocks = new std::vector<void*>;  // outlives the leak check
static void* ListBlock(size_t size) {
    ListBlocks->push_back(malloc(size));
    return ListBlocks->back();
}

Array* Arr_Init(size_t capacity, size_t size) {
    Array* arr = static_cast<Array*>(ListBlock(sizeof(Array)));
    arr->size = 0;
    arr->capacity = capacity;
    arr->elemSize = size;
    // Holds pointers, not elements; a slot has no defined value until Arr_Push fills it, so only
    // the first size slots may be read.
    arr->elements = static_cast<void**>(ListBlock(capacity * sizeof(void*)));
    return arr;
}
void Arr_Push(Array* arr, const void* obj) {
    if (arr->size >= arr->capacity) abort();  // the kernel must never push into a full list
    // The list gets its own copy of elemSize bytes, so the caller may reuse or drop obj after the
    // push.
    void* copy = ListBlock(arr->elemSize);
    memcpy(copy, obj, arr->elemSize);
    arr->elements[arr->size++] = copy;
}

// Kernel globals and calls that the code under test names.
uint64_t EFISysTableAddr = 1;
uint64_t ModCount = 0;
limine_file Modules[KINIT_MAX_MODULES];
uint64_t TickCount = 0;  // the timer's, in the kernel
uint64_t MapperMemPhys = 0x800000;
uint64_t KernelPhysAddr = 0;
uint64_t KernelVirtAddr = 0;
uint64_t LastPhysAddr = 0;
bool DontSaveFree = false;
limine_framebuffer* FrameBuffer = nullptr;
void Console_PlotPixel(uint64_t, uint64_t, uint32_t) {}
void Tables_ReSetGate(uint8_t, uint64_t, uint16_t, uint8_t, uint8_t) {}
