// loopback_test: serial port loopback diagnostic. LOOPBACK_DEVICE and LOOPBACK_PASSES are
// set by the build.
#include "loopback.h"

int main(int argc, char *argv[]) {
    return loopback_run(argc, argv, LOOPBACK_DEVICE, LOOPBACK_PASSES);
}
