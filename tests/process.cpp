#include "process.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <signal.h>
#include <sstream>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

std::string test_dir(const std::string &part) {
    // Named after the test (ctest runs each in a process of its own): Suite.Name, with the
    // parameter's name after a '.' in place of each '/'.
    std::string name = "no_test";
    if (const testing::TestInfo *test = testing::UnitTest::GetInstance()->current_test_info()) {
        name = std::string(test->test_suite_name()) + "." + test->name();
    }
    for (char &c : name) {
        c = c == '/' ? '.' : c;
    }
    mkdir(LOOPBACK_TEST_RUNS, 0777);
    std::string dir = std::string(LOOPBACK_TEST_RUNS) + "/" + name;
    mkdir(dir.c_str(), 0777);
    if (!part.empty()) {
        dir += "/" + part;
        mkdir(dir.c_str(), 0777);
    }
    return dir;
}

std::string test_link(const std::string &dir) { return dir + "/" + kNode; }

std::string test_record(const std::string &dir) { return test_link(dir) + ".line"; }

std::vector<std::string> command(const char *program, const std::vector<std::string> &args) {
    std::vector<std::string> argv = {LOOPBACK_EMULATOR};
    argv.push_back(program);
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

namespace {

pid_t start(const std::vector<std::string> &argv, int out, const std::string &dir) {
    // Made before the fork: the child of a test that runs programs from several threads only
    // calls what is safe after a fork.
    std::vector<char *> args;
    for (const std::string &arg : argv) {
        args.push_back(const_cast<char *>(arg.c_str()));
    }
    args.push_back(nullptr);
    pid_t child = fork();
    if (child == 0) {
        setpgid(0, 0);
        dup2(out, STDOUT_FILENO);
        if (chdir(dir.c_str()) != 0) {
            _exit(127);
        }
        closefrom(3); // the program starts with the standard three only
        execv(args[0], args.data());
        _exit(127);
    }
    setpgid(child, child);
    return child;
}

double seconds_of(const struct timeval &time) { return time.tv_sec + time.tv_usec / 1e6; }

} // namespace

Outcome run(const std::vector<std::string> &argv, int signal_after_ms, int signal, int limit_s,
            const std::string &dir) {
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe";
        return {};
    }
    auto started = std::chrono::steady_clock::now();
    pid_t child = start(argv, out[1], dir);
    close(out[1]);
    auto elapsed_ms = [&] {
        return std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::steady_clock::now() - started)
            .count();
    };
    Outcome outcome;
    bool signalled = false;
    struct pollfd ready = {out[0], POLLIN, 0};
    for (;;) {
        if (signal_after_ms && !signalled && elapsed_ms() >= signal_after_ms) {
            kill(-child, signal);
            signalled = true;
        }
        if (elapsed_ms() > limit_s * 1000) {
            kill(-child, SIGKILL);
            ADD_FAILURE() << argv[0] << " still ran after " << limit_s << " s";
            break;
        }
        if (poll(&ready, 1, 10) > 0) {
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
    struct rusage usage = {};
    wait4(child, &status, 0, &usage);
    outcome.seconds = elapsed_ms() / 1000.0;
    outcome.cpu_seconds = seconds_of(usage.ru_utime) + seconds_of(usage.ru_stime);
    outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return outcome;
}

Outcome run_plugged(const char *program, const PlugFaults &faults,
                    const std::vector<std::string> &args, int signal_after_ms, int signal) {
    return run_plugged(faults, command(program, args), signal_after_ms, signal);
}

Outcome run_plugged(const PlugFaults &faults, const std::vector<std::string> &command_line,
                    int signal_after_ms, int signal) {
    const std::string dir = test_dir();
    return run_plugged_at(dir, test_link(dir), faults, command_line, signal_after_ms, signal,
                          kRunLimitS);
}

Outcome run_plugged_at(const std::string &dir, const std::string &link, const PlugFaults &faults,
                       const std::vector<std::string> &command_line, int signal_after_ms,
                       int signal, int limit_s) {
    std::vector<std::string> plug_args = plug_arguments(faults);
    plug_args.insert(plug_args.end(), {"--record", test_record(dir), link});
    plug_args.insert(plug_args.end(), command_line.begin(), command_line.end());
    return run(command(LOOPBACK_PLUG, plug_args), signal_after_ms, signal, limit_s, dir);
}

std::string line_carried(const std::string &dir) {
    std::ifstream file(test_record(dir), std::ios::binary);
    std::stringstream bytes;
    bytes << file.rdbuf();
    return bytes.str();
}
