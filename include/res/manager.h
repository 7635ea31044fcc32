// The resource tree, the path parser and the table of open descriptors. Processes reach
// the kernel's devices by naming a resource (UI>Terminal) and holding a descriptor number.
#pragma once
#include <stddef.h>
#include <stdint.h>
#include "helpers/dynarrTypes.h"
#include "mem/defs.h"

typedef uint32_t ResDesc;
typedef void (*SendResDataFunc)(char c);

constexpr size_t RES_NAME_SIZE = 32;        // names hold at most 31 characters and a NUL
constexpr size_t RES_MAX_CHILDREN = 512;
constexpr size_t RES_MAX_DESCS = 8192;
constexpr ResDesc RES_NO_DESC = 0xFFFFFFFF;  // all numbers used up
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

struct Descriptor {
    Resource* Res;  // null for the reserved number PROC_NAME
    ResDesc Desc;
    PID Proc;       // owner; 0 means every process may use it
};

extern Resource RootRes;
extern Array* OpenDescs;  // Descriptor copies, in the order they were opened
extern uint8_t UsedDescs[RES_MAX_DESCS / 8];  // numbers ever handed out; never cleared

void Res_InitManager();
// Null when the name has 32 bytes or more (it would not fit), or when the parent's
// child list refuses the node.
Resource* Res_Add(Resource* parent, const char* name, void* data, void* input, unsigned int dataSize);
ResDesc Res_GetNewDesc();
// RES_NO_DESC, with nothing opened, when the numbers are used up or the table is full:
// two open descriptors never share a number.
ResDesc Res_AddDesc(Resource* res, PID proc);
Descriptor* Res_GetDescFromRD(ResDesc desc);
void Res_RemoveAllDescsFromPID(PID pid);
// 0 when the open descriptor numbered desc and owned by proc was closed, -1 if none is.
int Res_RemoveDesc(uint64_t desc, PID proc);
Resource* Res_ParsePath(const char* path);
