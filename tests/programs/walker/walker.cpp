// A pacer that ends: one line every 250 ticks, 24 times, then exits with 0.
#define PACER_ROUNDS 24
#define PACER_NAME "walker"
#include "../pacer/pacer.cpp"
