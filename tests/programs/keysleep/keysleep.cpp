// Short sleeps while keys are typed. Each sleep waits, halted, for the tick that switches
// the thread out; a key press that ended the wait early would send the thread back to
// user mode still asleep in the kernel's eyes, and its next sleep would be refused.
#include "nimb.h"

constexpr int ROUNDS = 4000;

int main() {
    put(PROC_NAME, "keysleep", 8);
    printOn(SERIAL, "keysleep: sleeping\n");
    int refused = 0;
    for (int i = 0; i < ROUNDS; i++)
        if (sleep(0) != 0) refused++;
    printOn(SERIAL, "keysleep: %d of %d sleeps refused\n", refused, ROUNDS);
    return 0;
}
