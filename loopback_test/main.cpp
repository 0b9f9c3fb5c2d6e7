// loopback_test: serial port loopback diagnostic. LOOPBACK_DEVICE and LOOPBACK_PASSES are
// set by the build.
#include "loopback.h"

int main(int argc, char *argv[]) {
    // The exit status is the low 8 bits of what main returns: loopback_run's -1 (the port could
    // not be opened) becomes 255, its -2 (not passed) 254.
    return loopback_run(argc, argv, LOOPBACK_DEVICE, LOOPBACK_PASSES);
}
