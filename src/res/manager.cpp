// The resource tree, the path parser and the open descriptors with their number allocator.
#include "res/manager.h"
#include "console.h"
#include "helpers/dynarr.h"
#include "printf.h"
#include "serial.h"
#include "tables.h"
#include "utils.h"

Resource RootRes;
Array* OpenDescs = nullptr;
uint8_t UsedDescs[RES_MAX_DESCS / 8];

// Pushes a copy and tells whether the list took it (full, or out of memory, refuses).
static bool Res_PushCopy(Array* list, size_t limit, const void* obj) {
    if (list == nullptr || list->size >= limit) return false;
    size_t before = list->size;
    Arr_Push(list, obj);
    return list->size == before + 1;
}

void Res_InitManager() {
    RootRes.Desc = 0;
    RootRes.Child = Arr_Init(RES_MAX_CHILDREN, sizeof(Resource));
    Resource* ui = Res_Add(&RootRes, "UI", nullptr, nullptr, 0);
    SendResDataFunc toTerminal = &PutChar;
    SendResDataFunc toSerial = &Serial_SendChar;
    Resource* terminal = Res_Add(ui, "Terminal", reinterpret_cast<void*>(toTerminal), nullptr, 1);
    Resource* serial = Res_Add(ui, "Serial", reinterpret_cast<void*>(toSerial), nullptr, 1);
    Res_Add(ui, "Keyboard", nullptr, &Tables_LastKBDKey, sizeof(Tables_Key));
    OpenDescs = Arr_Init(RES_MAX_DESCS, sizeof(Descriptor));
    Res_AddDesc(terminal, 0);  // TERM
    Res_AddDesc(serial, 0);    // SERIAL
    Res_AddDesc(nullptr, 0);   // PROC_NAME
}

Resource* Res_Add(Resource* parent, const char* name, void* data, void* input, unsigned int dataSize) {
    if (parent == nullptr || name == nullptr) return nullptr;
    size_t length = strlen(name);
    if (length >= RES_NAME_SIZE) return nullptr;
    Resource res;
    memset(&res, 0, sizeof(res));
    memcpy(res.Name, name, length);
    res.NameLength = static_cast<uint8_t>(length);
    res.Data = data;
    res.Input = input;
    res.DatSize = dataSize;
    res.Parent = parent;
    res.Child = Arr_Init(RES_MAX_CHILDREN, sizeof(Resource));
    if (!Res_PushCopy(parent->Child, RES_MAX_CHILDREN, &res)) return nullptr;
    return static_cast<Resource*>(parent->Child->elements[parent->Child->size - 1]);
}

ResDesc Res_GetNewDesc() {
    for (uint32_t byte = 0; byte < sizeof(UsedDescs); byte++) {
        if (UsedDescs[byte] == 0xFF) continue;
        for (uint32_t bit = 0; bit < 8; bit++) {
            if (UsedDescs[byte] & (1u << bit)) continue;
            UsedDescs[byte] |= static_cast<uint8_t>(1u << bit);
            return byte * 8 + bit;
        }
    }
    return RES_NO_DESC;
}

ResDesc Res_AddDesc(Resource* res, PID proc) {
    if (OpenDescs == nullptr || OpenDescs->size >= RES_MAX_DESCS) return RES_NO_DESC;
    ResDesc number = Res_GetNewDesc();
    if (number == RES_NO_DESC) return RES_NO_DESC;
    Descriptor desc = {res, number, proc};
    // A number the table could not take stays marked: it is never handed out twice.
    if (!Res_PushCopy(OpenDescs, RES_MAX_DESCS, &desc)) return RES_NO_DESC;
    return number;
}

static Descriptor* Res_DescAt(size_t i) {
    return static_cast<Descriptor*>(OpenDescs->elements[i]);
}

Descriptor* Res_GetDescFromRD(ResDesc desc) {
    if (OpenDescs == nullptr) return nullptr;
    for (size_t i = 0; i < OpenDescs->size; i++)
        if (Res_DescAt(i)->Desc == desc) return Res_DescAt(i);
    return nullptr;
}

void Res_RemoveAllDescsFromPID(PID pid) {
    if (OpenDescs == nullptr) return;
    for (size_t i = OpenDescs->size; i-- > 0;)
        if (Res_DescAt(i)->Proc == pid) Arr_Remove(OpenDescs, static_cast<uint32_t>(i));
}

int Res_RemoveDesc(uint64_t desc, PID proc) {
    if (OpenDescs == nullptr) return -1;
    for (size_t i = 0; i < OpenDescs->size; i++) {
        Descriptor* d = Res_DescAt(i);
        if (d->Desc == desc && d->Proc == proc) {
            Arr_Remove(OpenDescs, static_cast<uint32_t>(i));
            return 0;
        }
    }
    return -1;
}

// The child of parent whose name is exactly the length bytes at name; null if none.
static Resource* Res_FindChild(Resource* parent, const char* name, size_t length) {
    Array* children = parent->Child;
    if (children == nullptr) return nullptr;
    for (size_t i = 0; i < children->size; i++) {
        Resource* child = static_cast<Resource*>(children->elements[i]);
        if (child->NameLength == length && memcmp(child->Name, name, length) == 0) return child;
    }
    return nullptr;
}

Resource* Res_ParsePath(const char* path) {
    if (path == nullptr) return nullptr;
    Resource* current = &RootRes;
    size_t start = 0;  // first character of the current component
    for (size_t pos = 0;; pos++) {
        char c = path[pos];
        if (c == '>' || c == '\0') {
            // An empty component names nothing, even beside a child with an empty name.
            if (pos == start) return nullptr;
            current = Res_FindChild(current, path + start, pos - start);
            if (current == nullptr || c == '\0') return current;
            start = pos + 1;
        } else if (c == '<') {
            if (current->Parent != nullptr) current = current->Parent;
            start = pos + 1;
        } else if (c == '!') {
            current = &RootRes;
            start = pos + 1;
        } else if (c == '{') {
            size_t close = pos;
            while (path[close] != '}') {
                if (path[close] == '\0') return nullptr;
                close++;
            }
            int length = static_cast<int>(close - (start + 1));
            printf_("Token included: \"%.*s\"\n", length, path + start + 1);
            // The closing brace begins the next component.
            start = close;
            pos = close;
        }
    }
}
