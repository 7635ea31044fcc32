// Memory above 4 GiB, which the loader's identity map does not reach: copies into it go
// through a 1 GiB window just above the identity-mapped 4 GiB.
#pragma once
#include <stdint.h>

// Copies n bytes from src (below 4 GiB) to the physical address dest, which may lie anywhere.
void Loader_CopyToPhys(uint64_t dest, uint64_t src, uint64_t n);
