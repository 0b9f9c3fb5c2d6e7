#include "plug.h"

#include <algorithm>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/select.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

void put(int fd, const std::string &bytes) {
    if (!bytes.empty() && write(fd, bytes.data(), bytes.size()) < 0) {
        // The line is gone; the next read reports it.
    }
}

std::string echo_of(const PlugFaults &faults, int number, char byte) {
    if (faults.silent || number == faults.drop) {
        return "";
    }
    std::string echo(number == faults.doubled ? 2 : 1, byte);
    if (number == faults.corrupt) {
        echo[0] = static_cast<char>(~byte);
    }
    if (number == faults.noise) {
        for (int i = 0; i < faults.noise_bytes; i++) {
            echo += static_cast<char>(0x80 | (i & 0x7f));
        }
    }
    return echo;
}

// How long poll may wait: timeout_ms, or less if a held echo falls due before then.
int wait_ms(const Plug *plug, int timeout_ms) {
    if (plug->held.empty()) {
        return timeout_ms;
    }
    auto due = std::chrono::duration_cast<std::chrono::milliseconds>(plug->held.front().due -
                                                                     Clock::now());
    return due.count() < 0 ? 0 : std::min<int>(timeout_ms, static_cast<int>(due.count()) + 1);
}

void send_held_if_due(Plug *plug) {
    while (!plug->held.empty() && Clock::now() >= plug->held.front().due) {
        put(plug->master, plug->held.front().bytes);
        plug->held.pop_front();
    }
}

// Holds bytes back for delay_ms; a later echo never overtakes an earlier one.
void hold(Plug *plug, const std::string &bytes, int delay_ms) {
    Clock::time_point due = Clock::now() + std::chrono::milliseconds(delay_ms);
    if (!plug->held.empty()) {
        due = std::max(due, plug->held.back().due);
    }
    plug->held.push_back({due, bytes});
}

void hang_up(Plug *plug) {
    close(plug->master);
    plug->master = -1;
}

} // namespace

int plug_open_pty(int *master, int *slave, std::string *slave_path) {
    *master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (*master < 0) {
        return -1;
    }
    char name[128];
    bool named = grantpt(*master) == 0 && unlockpt(*master) == 0 &&
                 ptsname_r(*master, name, sizeof name) == 0;
    *slave = named ? open(name, O_RDWR | O_NOCTTY | O_CLOEXEC) : -1;
    if (*slave < 0) {
        close(*master);
        return -1;
    }
    *slave_path = name;
    return 0;
}

int plug_serve(Plug *plug, int timeout_ms) {
    if (plug->master < 0) {
        poll(nullptr, 0, timeout_ms);
        return -1;
    }
    struct pollfd ready = {plug->master, POLLIN, 0};
    int events = poll(&ready, 1, wait_ms(plug, timeout_ms));
    send_held_if_due(plug);
    if (events <= 0) {
        return 0;
    }
    char bytes[256];
    ssize_t got = read(plug->master, bytes, sizeof bytes);
    if (got <= 0) {
        return -1;
    }
    if (plug->faults.output_held) {
        return static_cast<int>(got);
    }
    if (plug->record != -1) {
        put(plug->record, std::string(bytes, static_cast<size_t>(got)));
    }
    if (plug->times != -1) {
        std::string line = std::to_string(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                              Clock::now().time_since_epoch())
                                              .count()) +
                           "\n";
        for (ssize_t i = 0; i < got; i++) {
            put(plug->times, line);
        }
    }
    std::string answer;
    for (ssize_t i = 0; i < got; i++) {
        plug->line += bytes[i];
        int number = static_cast<int>(plug->line.size());
        if (number == plug->faults.hangup) {
            hang_up(plug);
            return static_cast<int>(got);
        }
        std::string echo = echo_of(plug->faults, number, bytes[i]);
        if (number == plug->faults.late) {
            hold(plug, echo, plug->faults.late_ms);
        } else if (plug->faults.delay_ms > 0) {
            hold(plug, echo, plug->faults.delay_ms);
        } else {
            answer += echo;
        }
    }
    put(plug->master, answer);
    return static_cast<int>(got);
}

pid_t plug_start_reader(const Plug *plug) {
    pid_t reader = fork();
    if (reader != 0) {
        return reader;
    }
    close(plug->master); // the line must still hang up when the plug's end closes
    int port = plug->slave;
    for (;;) {
        fd_set readable;
        FD_ZERO(&readable);
        FD_SET(port, &readable);
        char bytes[256];
        if (select(port + 1, &readable, nullptr, nullptr, nullptr) > 0 &&
            read(port, bytes, sizeof bytes) <= 0) {
            _exit(0);
        }
    }
}
