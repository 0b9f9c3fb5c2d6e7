// Fixtures for running loopback_test as a process: behind the loopback_plug tool on the device
// link that the tests' builds open, or alone. Each test runs its programs in a directory of its
// own, where its link is: the tests' builds open the relative node kNode, so that tests can run
// side by side.
#ifndef TESTS_PROCESS_H
#define TESTS_PROCESS_H

#include "plug.h"
#include "programs.h"

#include <string>
#include <vector>

// The device node the tests' builds of loopback_test open, relative to their working directory.
inline constexpr const char *kNode = LOOPBACK_TEST_NODE;

// The running test's own directory, or its subdirectory part (made if need be): where run()
// starts its programs, unless told otherwise.
std::string test_dir(const std::string &part = "");
// The link in dir that the tests' builds open there: the plug's, or one a test makes.
std::string test_link(const std::string &dir = test_dir());
// Where the plug records in dir what the line carried.
std::string test_record(const std::string &dir = test_dir());

// A build of loopback_test that opens kNode: its file and the passes of its run.
struct Build {
    const char *file;
    int passes;
};
inline constexpr Build kDefaultRun = {LOOPBACK_TEST_DEFAULT_RUN, LOOPBACK_DEFAULT_PASSES};
inline constexpr Build kShortRun = {LOOPBACK_TEST_SHORT, LOOPBACK_SHORT_PASSES};
inline constexpr Build kLongRun = {LOOPBACK_TEST_LONG, LOOPBACK_LONG_PASSES};
// The README's program behind the plug: this build's loopback_test (its passes, LOOPBACK_PASSES,
// 0 for the endless build) built to open LOOPBACK_TEST_LINK, the link in the build directory.
inline constexpr Build kPlugDemo = {LOOPBACK_TEST_PTY, LOOPBACK_PASSES};

struct Outcome {
    std::string out;        // standard output
    int status = -1;        // exit status, or 128 + the signal that ended it
    double seconds = 0;     // from start to end
    double cpu_seconds = 0; // user and system time of the process and its children
};

// The command line that runs program with args (under the emulator in a cross build).
std::vector<std::string> command(const char *program, const std::vector<std::string> &args);

// The longest a run of the tests' builds may take: the longest build's passes, each waiting out
// its send limit, the pause and the echo wait, and the close's limit, on a loaded machine
// (tests/lib/facts.cmake).
inline constexpr int kRunLimitS = LOOPBACK_RUN_LIMIT_S;

// Runs argv in a process group of its own, in test_dir(), with standard output captured. After
// signal_after_ms (if not 0) the group gets signal; after limit_s it is killed and the test
// fails.
Outcome run(const std::vector<std::string> &argv, int signal_after_ms = 0, int signal = 0,
            int limit_s = kRunLimitS, const std::string &dir = test_dir());

// Runs program with args behind loopback_plug with faults on test_link(), recording the line.
Outcome run_plugged(const char *program, const PlugFaults &faults,
                    const std::vector<std::string> &args, int signal_after_ms = 0, int signal = 0);

// The same for a command line of this machine's (such as a shell that runs the program).
Outcome run_plugged(const PlugFaults &faults, const std::vector<std::string> &command_line,
                    int signal_after_ms = 0, int signal = 0);

// The same in dir (test_record(dir) the record) with the plug's link at link, and a limit of
// limit_s.
Outcome run_plugged_at(const std::string &dir, const std::string &link, const PlugFaults &faults,
                       const std::vector<std::string> &command_line, int signal_after_ms,
                       int signal, int limit_s);

// The bytes the line carried in the last run_plugged in dir.
std::string line_carried(const std::string &dir = test_dir());

#endif
