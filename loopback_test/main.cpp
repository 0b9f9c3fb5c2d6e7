// loopback_test: serial port loopback diagnostic. LOOPBACK_DEVICE and LOOPBACK_PASSES are
// set by the build.
#include "loopback.h"

int main(int argc, char *argv[]) {
    // The exit status is the low 8 bits of loopback_run's loopback_result: 0, 255 or 254.
    return loopback_run(argc, argv, LOOPBACK_DEVICE, LOOPBACK_PASSES);
}
