// Small-object allocator: kernel objects of up to MEM_SMALL_MAX bytes (list elements,
// descriptors, array headers and tables, snapshots) share 4 KiB kernel pages by size
// class, with no allocation record per object. Larger requests fall through to whole
// pages from Mem_Alloc. Everything handed out is cleared to zero.
#pragma once
#include <stddef.h>
#include <stdint.h>

constexpr size_t MEM_SMALL_MAX = 2016;  // the largest class: two objects per page
constexpr size_t MEM_SMALL_CLASSES = 14;
constexpr size_t MEM_SMALL_HEADER = 64;  // each slab page starts with its header

// Null for 0 bytes and when no kernel page can be had. Small objects are 16-byte aligned
// and never page-aligned; larger ones are whole pages (Mem_Alloc, kernel half).
void* Mem_SmallAlloc(size_t size);
// Gives an object back; null is ignored, and so is a pointer into a page that is no slab
// or that does not start an object.
void Mem_SmallFree(void* obj);

// Bytes an object of that size really takes (its class size, or whole pages).
size_t Mem_SmallClassSize(size_t size);
uint64_t Mem_SmallLiveObjects();  // handed out and not given back, page-sized ones included
uint64_t Mem_SmallSlabPages();    // slab pages held, empty spares included
// Forgets every slab without giving pages back: for a start on fresh memory when the
// pages underneath went away wholesale (host tests).
void Mem_SmallReset();
