// One system call made with a chosen stack pointer (callOnStack.S): the result in RAX.
#pragma once
#include <stdint.h>

extern "C" int64_t CallOnStack(uint64_t rsp, uint64_t number, uint64_t a, uint64_t b, uint64_t c);
