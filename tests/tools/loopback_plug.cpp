// loopback_plug: a virtual loopback plug. Makes LINK a symbolic link to a new pseudo-terminal
// and echoes every byte written to it, optionally with faults. With a COMMAND it runs that
// command, serves until it exits and exits with its status; without one it serves until
// SIGINT, SIGTERM or SIGHUP. --times records when each byte arrived. --hold-output takes every
// byte the port sends and puts none on the line, as a UART does whose output another program
// has suspended: the sends succeed and nothing comes back.
// --steal starts a second reader of the port beside the command, as another program would be.
#include "plug.h"

#include <fcntl.h>
#include <getopt.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

volatile sig_atomic_t stop_requested = 0;

void request_stop(int /*signal*/) { stop_requested = 1; }

int usage() {
    fprintf(stderr, "usage: loopback_plug [--silent] [--drop N] [--corrupt N] [--double N]\n"
                    "                     [--noise N] [--late N] [--delay MS] [--hangup N]\n"
                    "                     [--steal] [--hold-output] [--record FILE]\n"
                    "                     [--times FILE]\n"
                    "                     LINK [COMMAND [ARG...]]\n");
    return 2;
}

// Points link at target, replacing an older symbolic link but nothing else.
int make_link(const char *target, const char *link) {
    struct stat old;
    if (lstat(link, &old) == 0 && S_ISLNK(old.st_mode)) {
        unlink(link);
    }
    return symlink(target, link);
}

// A fault's byte number or time: a whole number from 1, or 0 (a usage error) for anything else.
int positive_number(const char *text) {
    char *end = nullptr;
    long number = strtol(text, &end, 10);
    return *text && *end == '\0' && number > 0 && number <= 1000000 ? static_cast<int>(number) : 0;
}

// The fault that option sets to a byte number, or nullptr if it sets none.
int *byte_fault(PlugFaults *faults, int option) {
    switch (option) {
    case 'd':
        return &faults->drop;
    case 'c':
        return &faults->corrupt;
    case '2':
        return &faults->doubled;
    case 'n':
        return &faults->noise;
    case 'l':
        return &faults->late;
    case 'h':
        return &faults->hangup;
    default:
        return nullptr;
    }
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
    static const struct option options[] = {{"silent", no_argument, nullptr, 's'},
                                            {"drop", required_argument, nullptr, 'd'},
                                            {"corrupt", required_argument, nullptr, 'c'},
                                            {"double", required_argument, nullptr, '2'},
                                            {"noise", required_argument, nullptr, 'n'},
                                            {"late", required_argument, nullptr, 'l'},
                                            {"hangup", required_argument, nullptr, 'h'},
                                            {"steal", no_argument, nullptr, 't'},
                                            {"delay", required_argument, nullptr, 'D'},
                                            {"hold-output", no_argument, nullptr, 'o'},
                                            {"record", required_argument, nullptr, 'r'},
                                            {"times", required_argument, nullptr, 'T'},
                                            {nullptr, 0, nullptr, 0}};
    Plug plug;
    const char *record_path = nullptr;
    const char *times_path = nullptr;
    bool steal = false;
    int option;
    while ((option = getopt_long(argc, argv, "+", options, nullptr)) != -1) {
        if (int *fault = byte_fault(&plug.faults, option)) {
            *fault = positive_number(optarg);
            if (*fault == 0) {
                return usage();
            }
            continue;
        }
        switch (option) {
        case 's':
            plug.faults.silent = true;
            break;
        case 't':
            steal = true;
            break;
        case 'D':
            plug.faults.delay_ms = positive_number(optarg);
            if (plug.faults.delay_ms == 0 || plug.faults.delay_ms > 60000) {
                return usage();
            }
            break;
        case 'o':
            plug.faults.output_held = true;
            break;
        case 'r':
            record_path = optarg;
            break;
        case 'T':
            times_path = optarg;
            break;
        default:
            return usage();
        }
    }
    if (optind >= argc) {
        return usage();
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

    pid_t reader = steal ? plug_start_reader(&plug) : 0;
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
