// loopback_test as a process: exact standard output and exit status, against the
// loopback_plug tool on a pseudo-terminal linked at LOOPBACK_TEST_LINK.
#include "fixtures.h"
#include "programs.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <signal.h>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

const char *const kLink = LOOPBACK_TEST_LINK;
const char *const kRecord = LOOPBACK_TEST_LINK ".line";

struct Outcome {
    std::string out;
    int status = -1; // exit status, or 128 + the signal that ended it
};

// The command line that runs program with args (under the emulator in a cross build).
std::vector<std::string> command(const char *program, const std::vector<std::string> &args) {
    std::vector<std::string> argv = {LOOPBACK_EMULATOR};
    argv.push_back(program);
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

// Runs argv in a process group of its own with standard output captured. After stop_after_ms
// (if not 0) the group gets SIGTERM; after limit_s it is killed and the test fails.
Outcome run(const std::vector<std::string> &argv, int stop_after_ms = 0, int limit_s = 30) {
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe";
        return {};
    }
    pid_t child = fork();
    if (child == 0) {
        setpgid(0, 0);
        dup2(out[1], STDOUT_FILENO);
        std::vector<char *> args;
        for (const std::string &arg : argv) {
            args.push_back(const_cast<char *>(arg.c_str()));
        }
        args.push_back(nullptr);
        execv(args[0], args.data());
        _exit(127);
    }
    close(out[1]);
    setpgid(child, child);
    auto start = std::chrono::steady_clock::now();
    auto elapsed_ms = [&] {
        return std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::steady_clock::now() - start)
            .count();
    };
    Outcome outcome;
    bool stopped = false;
    struct pollfd ready = {out[0], POLLIN, 0};
    for (;;) {
        if (stop_after_ms && !stopped && elapsed_ms() >= stop_after_ms) {
            kill(-child, SIGTERM);
            stopped = true;
        }
        if (elapsed_ms() > limit_s * 1000) {
            kill(-child, SIGKILL);
            ADD_FAILURE() << argv[0] << " still ran after " << limit_s << " s";
            break;
        }
        if (poll(&ready, 1, 20) > 0) {
            char bytes[4096];
            ssize_t n = read(out[0], bytes, sizeof bytes);
            if (n <= 0) {
                break;
            }
            outcome.out.append(bytes, static_cast<size_t>(n));
        }
    }
    close(out[0]);
    int status = 0;
    waitpid(child, &status, 0);
    outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return outcome;
}

// Runs the pty build of loopback_test with args behind the plug with plug_options.
Outcome run_plugged(const std::vector<std::string> &plug_options,
                    const std::vector<std::string> &args, int stop_after_ms = 0,
                    const char *program = LOOPBACK_TEST_PTY) {
    std::vector<std::string> plug_args = {"--record", kRecord};
    plug_args.insert(plug_args.end(), plug_options.begin(), plug_options.end());
    plug_args.push_back(kLink);
    std::vector<std::string> program_command = command(program, args);
    plug_args.insert(plug_args.end(), program_command.begin(), program_command.end());
    return run(command(LOOPBACK_PLUG, plug_args), stop_after_ms);
}

std::string line_carried() {
    std::ifstream file(kRecord, std::ios::binary);
    std::stringstream bytes;
    bytes << file.rdbuf();
    return bytes.str();
}

const int kPasses = 40;

struct Case {
    const char *name;
    std::vector<std::string> plug_options;
    std::vector<std::string> args;
    std::string out;
    int status;
};

const Case kCases[] = {
    {"log_clean_echo", {}, {"-l"}, verbose_log(kPasses, false, 0), 0},
    {"status_clean_echo", {}, {"-s"}, "0", 0},
    {"log_no_echo", {"--silent"}, {"-l"}, verbose_log(kPasses, false, kPasses), 254},
    {"status_no_echo", {"--silent"}, {"-s"}, "1", 254},
    {"log_one_byte_corrupted", {"--corrupt", "7"}, {"-l"}, verbose_log(kPasses, false, 1), 254},
    {"status_one_byte_corrupted", {"--corrupt", "7"}, {"-s"}, "1", 254},
    {"no_arguments", {}, {}, "", 0},
    {"upper_case_L", {}, {"-L"}, "", 0},
    {"double_dash", {}, {"--l"}, "", 0},
    {"trailing_space", {}, {"-l "}, "", 0},
    {"status_as_second_argument", {}, {"", "-s"}, "", 0},
    {"silent_run_still_fails", {"--silent"}, {"-x"}, "", 254},
};

void PrintTo(const Case &c, std::ostream *os) { *os << c.name; }

class Program : public testing::TestWithParam<Case> {};

TEST_P(Program, PrintsExactlyAndExitsWithTheVerdict) {
    const Case &c = GetParam();
    Outcome outcome = run_plugged(c.plug_options, c.args);
    EXPECT_EQ(outcome.out, c.out);
    EXPECT_EQ(outcome.status, c.status);
    EXPECT_EQ(line_carried(), pattern(kPasses)) << "each byte of the pattern once, in order";
}

INSTANTIATE_TEST_SUITE_P(Runs, Program, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Case> &info) { return info.param.name; });

TEST(Program, MissingDeviceEndsWithStatus255) {
    unlink(kLink);
    Outcome logged = run(command(LOOPBACK_TEST_PTY, {"-l"}));
    EXPECT_EQ(logged.out, std::string("\r\nSerial Port Loopback Test.Failed open serial port: '") +
                              kLink + "'");
    EXPECT_EQ(logged.status, 255);
    Outcome quiet = run(command(LOOPBACK_TEST_PTY, {}));
    EXPECT_EQ(quiet.out, "");
    EXPECT_EQ(quiet.status, 255);
}

TEST(Program, DefaultBuildOpensTtySC0) {
    struct stat node;
    if (lstat("/dev/ttySC0", &node) == 0) {
        GTEST_SKIP() << "this machine has a /dev/ttySC0; the failure path cannot be shown";
    }
    Outcome outcome = run(command(LOOPBACK_TEST_DEFAULT, {"-l"}));
    EXPECT_EQ(outcome.out, "\r\nSerial Port Loopback Test.Failed open serial port: '/dev/ttySC0'");
    EXPECT_EQ(outcome.status, 255);
}

TEST(Program, EndlessBuildTransmitsWithoutReadingBack) {
    // No echo: an endless build never reads back, so it cannot tell and keeps sending.
    Outcome outcome = run_plugged({"--silent"}, {"-l"}, 1500, LOOPBACK_TEST_ENDLESS);
    EXPECT_EQ(outcome.status, 128 + SIGTERM);
    std::string line = line_carried();
    EXPECT_GE(line.size(), 8u);
    EXPECT_EQ(line, pattern(static_cast<int>(line.size())));
    EXPECT_EQ(outcome.out.rfind("\r\nSerial Port Loopback Test.\r\nSend char'A'...", 0), 0u);
    EXPECT_EQ(outcome.out.find("Test is"), std::string::npos);
    EXPECT_NE(outcome.out.find("\r\nSend char'D'...\r\nErrors 0\r\nSend char'A'..."),
              std::string::npos);
}

} // namespace
