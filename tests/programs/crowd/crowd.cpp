// A crowd whose threads all spin (crowd.h).
#include "crowd.h"

int main() {
    Crowd_Run("crowd", true);
}
