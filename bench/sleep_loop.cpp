// sleep_loop N: N of the run's pauses (LOOPBACK_PAUSE_MS) and nothing else, the floor for the
// CPU a pass costs.
#include <stdlib.h>
#include <unistd.h>

int main(int argc, char *argv[]) {
    int passes = argc > 1 ? atoi(argv[1]) : 0;
    for (int pass = 0; pass < passes; pass++) {
        usleep(LOOPBACK_PAUSE_MS * 1000);
    }
    return 0;
}
