// The panic path: a recognisable report on screen, then a halt for good.
#include "panic.h"
#include "console.h"
#include "cpu.h"
#include "serial.h"
#include "utils.h"

bool InPanic = false;

void Panic_Print() {
    if (InPanic) {
        // A fault while the report is printing: say so once and stop, no recursion.
        Cpu_DisableInterrupts();
        Serial_Flush();
        Log(LOG_CRITICAL, "Double panic!");
        Console_PutStr("Error handler generating errors, giving up (let's just die)");
        Panic_Halt();
    }
    // Nothing else runs from here on: no tick switches to a thread that would print into
    // the middle of the report.
    Cpu_DisableInterrupts();
    Serial_Flush();  // what was queued first, and from here on every byte at once
    InPanic = true;
    Log(LOG_CRITICAL, "Kernel panic!");
    Serial_SendStr("Check screen output for more info.\n");
    Console_PutStr(
        "\033[0;31m\n!! PANIC !!\nShh... It crashed\n"
        "Time to reflect on your life choices and what led to this moment\n");
    // The caller's details follow in white on blue.
    Console_PutStr("\033[0;44m\033[0;37mAdditional info:\n");
}

void Panic_Halt() {
    Cpu_DisableInterrupts();
    Serial_Flush();       // no tick drains the serial ring any more
    for (;;) Cpu_Halt();  // woken by an NMI or the like: halt again
}
