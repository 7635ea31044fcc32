// Looks for another program's stack below its own: reads downward from the lowest address
// of its own stack, and overwrites stackkeeper's pattern where it finds it. With private
// stacks the first read outside its own memory faults and ends this program.
#include "nimb.h"

constexpr uint64_t SCAN_BYTES = 0x40000;

static volatile uint32_t High = 0x5AFE57AC, Low = 0xC0DE0000;

int main() {
    put(PROC_NAME, "stackprober", 11);
    sleep(20);  // the keeper lays out its pattern meanwhile
    uint64_t wanted = (static_cast<uint64_t>(High) << 32) | Low;
    uint64_t base = Kit_MainStackBase;
    printOn(SERIAL, "stackprober: own stack from 0x%lX, reading below it\n", base);
    for (uint64_t addr = base - 8; addr >= base - SCAN_BYTES; addr -= 8) {
        volatile uint64_t* word = reinterpret_cast<volatile uint64_t*>(addr);
        if (*word != wanted) continue;
        *word = 0xdeadbeef;
        printOn(SERIAL, "stackprober: found the pattern at 0x%lX and overwrote it\n", addr);
        return 0;
    }
    printOn(SERIAL, "stackprober: nothing found\n");
    return 0;
}
