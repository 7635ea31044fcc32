// The panic path: Panic_Print(), the caller's details through printf_, Panic_Halt().
#pragma once

extern bool InPanic;

void Panic_Print();
[[noreturn]] void Panic_Halt();
