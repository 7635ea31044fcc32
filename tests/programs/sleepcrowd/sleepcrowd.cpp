// A crowd whose threads all sleep (../crowd/crowd.h).
#include "../crowd/crowd.h"

int main() {
    Crowd_Run("sleepcrowd", false);
}
