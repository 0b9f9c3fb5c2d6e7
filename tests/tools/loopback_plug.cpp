// loopback_plug: a virtual loopback plug. Makes LINK a symbolic link to a new pseudo-terminal
// and echoes every byte written to it, optionally with faults (plug_options(), in plug.cpp,
// lists them; usage() prints them). With a COMMAND it runs that command, serves until it exits and
// exits with its status; without one it serves until SIGINT, SIGTERM or SIGHUP. --record keeps
// what the line carried, --times when each byte arrived.
#include "plug.h"

#include <algorithm>
#include <fcntl.h>
#include <getopt.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

volatile sig_atomic_t stop_requested = 0;

void request_stop(int /*signal*/) { stop_requested = 1; }

// Prints the usage to out (stderr for a command line that is wrong, stdout for --help) and
// returns status, the plug's exit status.
int usage(FILE *out, int status) {
    fprintf(out, "usage: loopback_plug [FAULT...] [--record FILE] [--times FILE] LINK "
                 "[COMMAND [ARG...]]\n"
                 "FAULTs (bytes count from 1 in the order they arrive):\n");
    for (const PlugOption &option : plug_options()) {
        std::string synopsis = std::string("--") + option.name;
        if (option.argument) {
            synopsis += std::string(" ") + option.argument;
        }
        fprintf(out, "  %-15s %s\n", synopsis.c_str(), option.help.c_str());
    }
    fprintf(out, "  %-15s %s\n", "--record FILE", "write every byte the line carried to FILE");
    fprintf(out, "  %-15s %s\n", "--times FILE",
            "write when each byte arrived to FILE (a line each, CLOCK_MONOTONIC in ns)");
    fprintf(out, "  %-15s %s\n", "--help", "print this and exit");
    return status;
}

// Points link at target, replacing an older symbolic link but nothing else.
int make_link(const char *target, const char *link) {
    struct stat old;
    if (lstat(link, &old) == 0 && S_ISLNK(old.st_mode)) {
        unlink(link);
    }
    return symlink(target, link);
}

// Sets the fault of option, with its argument if it takes one: a whole number from 1 to the
// option's largest. Returns false for any other argument.
bool set_fault(PlugFaults *faults, const PlugOption &option, const char *argument) {
    if (option.flag) {
        faults->*option.flag = true;
        return true;
    }
    char *end = nullptr;
    long number = strtol(argument, &end, 10);
    bool valid = *argument && *end == '\0' && number > 0 && number <= option.largest;
    faults->*option.number = valid ? static_cast<int>(number) : 0;
    return valid;
}

// getopt_long's table: plug_options() (returned as 'f'), then --record ('r'), --times ('T') and
// --help ('h').
std::vector<struct option> getopt_options() {
    const std::vector<PlugOption> &faults = plug_options();
    std::vector<struct option> options(faults.size());
    std::transform(faults.begin(), faults.end(), options.begin(), [](const PlugOption &fault) {
        return option{fault.name, fault.argument ? required_argument : no_argument, nullptr, 'f'};
    });
    options.push_back({"record", required_argument, nullptr, 'r'});
    options.push_back({"times", required_argument, nullptr, 'T'});
    options.push_back({"help", no_argument, nullptr, 'h'});
    options.push_back({nullptr, 0, nullptr, 0});
    return options;
}

// Opens path for writing, emptied; returns the descriptor, or -1 after saying why.
int create(const char *path) {
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        perror(path);
    }
    return fd;
}

int exit_status_of(int status) {
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

} // namespace

int main(int argc, char *argv[]) {
    const std::vector<struct option> options = getopt_options();
    Plug plug;
    const char *record_path = nullptr;
    const char *times_path = nullptr;
    int option;
    int index = 0;
    while ((option = getopt_long(argc, argv, "+", options.data(), &index)) != -1) {
        switch (option) {
        case 'f':
            if (!set_fault(&plug.faults, plug_options()[static_cast<size_t>(index)], optarg)) {
                return usage(stderr, 2);
            }
            break;
        case 'r':
            record_path = optarg;
            break;
        case 'T':
            times_path = optarg;
            break;
        case 'h':
            return usage(stdout, 0);
        default:
            return usage(stderr, 2);
        }
    }
    if (optind >= argc) {
        return usage(stderr, 2);
    }
    const char *link = argv[optind];
    char **command = argv + optind + 1;

    if ((record_path && (plug.record = create(record_path)) < 0) ||
        (times_path && (plug.times = create(times_path)) < 0)) {
        return 1;
    }
    signal(SIGINT, request_stop);
    signal(SIGTERM, request_stop);
    signal(SIGHUP, request_stop);
    // The link comes last: once it is there, the plug is ready.
    std::string slave_path;
    if (plug_open_pty(&plug.master, &plug.slave, &slave_path) != 0 ||
        make_link(slave_path.c_str(), link) != 0) {
        perror("loopback_plug: pseudo-terminal");
        return 1;
    }

    pid_t reader = plug.faults.second_reader ? plug_start_reader(&plug) : 0;
    if (reader < 0) {
        perror("loopback_plug: second reader");
        return 1;
    }
    pid_t child = 0;
    if (*command) {
        child = fork();
        if (child == 0) {
            execvp(command[0], command);
            perror(command[0]);
            _exit(127);
        }
    }
    int status = 0;
    while (child >= 0) {
        plug_serve(&plug, 50);
        if (child > 0 && waitpid(child, &status, WNOHANG) == child) {
            break;
        }
        if (stop_requested) {
            if (child > 0) {
                kill(child, SIGTERM);
                waitpid(child, &status, 0);
            }
            break;
        }
    }
    unlink(link);
    if (reader > 0) {
        kill(reader, SIGKILL);
        waitpid(reader, nullptr, 0);
    }
    if (child < 0) {
        perror("loopback_plug: fork");
        return 1;
    }
    return child > 0 ? exit_status_of(status) : 0;
}
