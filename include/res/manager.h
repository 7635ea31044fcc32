// The resource tree, the path parser and the table of open descriptors. Processes reach
// the kernel's devices by naming a resource (UI>Terminal) and holding a descriptor number.
#pragma once
#include <stddef.h>
#include <stdint.h>
#include "helpers/dynarrTypes.h"
#include "mem/defs.h"

typedef uint32_t ResDesc;
typedef void (*SendResDataFunc)(char c);

constexpr size_t RES_NAME_SIZE = 32;  // names hold at most 31 characters and a NUL
constexpr size_t RES_MAX_CHILDREN = 512;
// Descriptor numbers 0 to RES_MAX_DESCS-1, open at once over all processes; one process
// holds at most RES_MAX_DESCS_PER_PROC of them, so at least four processes must be
// greedy together before another one is refused. Each open descriptor costs about
// 48 bytes of kernel memory (its 32-byte copy, its slot in the list, its number's entry),
// well under a megabyte for a process at its limit.
constexpr size_t RES_MAX_DESCS = 65536;
constexpr size_t RES_MAX_DESCS_PER_PROC = 16384;
constexpr ResDesc RES_NO_DESC = 0xFFFFFFFF;  // no number left, or the owner is at its limit
constexpr uint8_t RES_PROP_NO_WRITE = 2;     // writes are refused

// The numbers every process holds from start-up on (owner 0).
enum Res_PreOpened : ResDesc {
    TERM = 0,
    SERIAL = 1,
    PROC_NAME = 2,  // no resource: selects the caller's process name in put
};

struct Resource {
    char Name[RES_NAME_SIZE];
    uint8_t NameLength;
    ResDesc Desc;        // always 0
    void* Data;          // SendResDataFunc for an output resource, else null
    void* Input;         // bytes a read copies out, else null
    uint8_t Properties;  // RES_PROP_* bits
    uint32_t DatSize;    // bytes a read copies from Input
    Resource* Parent;    // null for the root
    Array* Child;        // Resource copies
};

// The byte sink that Data holds, or null for a resource that takes no output.
SendResDataFunc Res_Sink(const Resource* res);

struct Descriptor {
    Resource* Res;  // null for the reserved number PROC_NAME
    ResDesc Desc;
    PID Proc;       // owner; 0 means every process may use it
    uint32_t Slot;  // index of this copy in OpenDescs
};

extern Resource RootRes;
// The open descriptors, as Descriptor copies in no particular order (a removal moves the
// last one into the freed slot).
extern Array* OpenDescs;
// Numbers in use: bit n%64 of word n/64 is set while number n is held by an open
// descriptor (or was taken by Res_GetNewDesc). Closing a descriptor clears its bit.
extern uint64_t UsedDescs[RES_MAX_DESCS / 64];

void Res_InitManager();
// Null when the name has 32 bytes or more (it would not fit), or when the parent's
// child list refuses the node.
Resource* Res_Add(Resource* parent, const char* name, void* data, void* input, unsigned int dataSize);
// Takes a free number: the first one after the number handed out last, wrapping round
// at RES_MAX_DESCS, so a closed number comes back only after all others have had their
// turn. RES_NO_DESC when every number is in use.
ResDesc Res_GetNewDesc();
// RES_NO_DESC, with nothing opened, when the numbers are used up, when proc already holds
// RES_MAX_DESCS_PER_PROC descriptors, or when memory runs out: two open descriptors never
// share a number.
ResDesc Res_AddDesc(Resource* res, PID proc);
// The open descriptor with that number, or null; constant time.
Descriptor* Res_GetDescFromRD(ResDesc desc);
void Res_RemoveAllDescsFromPID(PID pid);
// 0 when the open descriptor numbered desc and owned by proc was closed, -1 if none is.
// Its number is free again.
int Res_RemoveDesc(uint64_t desc, PID proc);
// Descriptors open for pid.
uint32_t Res_DescsHeldBy(PID pid);
Resource* Res_ParsePath(const char* path);
