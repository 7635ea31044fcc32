// The hostile-call generator with a longer run and a seed of its own, for the soak suites.
#define FUZZ_CALLS 1000000
#define FUZZ_SEED 0x13198A2E03707344ull
#define FUZZ_NAME "fuzz"
#include "../fuzz/fuzz.cpp"
