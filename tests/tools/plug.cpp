#include "plug.h"

#include <algorithm>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/select.h>
#include <unistd.h>
#include <utility>

namespace {

using Clock = std::chrono::steady_clock;

// A late echo misses its pass's read-back, which gives up after the pause and the echo wait
// (the build's LOOPBACK_PAUSE_MS and LOOPBACK_ECHO_WAIT_MS), and comes half a pause after that:
// during the next pass's pause, so that the next read-back finds it beside its own echo.
const int kLateMs = LOOPBACK_PAUSE_MS + LOOPBACK_ECHO_WAIT_MS + LOOPBACK_PAUSE_MS / 2;
const int kNoiseBytes = 1000;  // a burst of noise, longer than three reads of the read-back
const int kLastByte = 1000000; // the highest byte number a fault takes
const int kLongestDelayMs = 60000;

void put(int fd, const std::string &bytes) {
    if (!bytes.empty() && write(fd, bytes.data(), bytes.size()) < 0) {
        // The line is gone; the next read reports it.
    }
}

// Faults on the same byte combine: silent and drop win outright, corrupt inverts only the first
// copy of a doubled byte, and noise follows the copies. With doubled and corrupt both 5, a fifth
// byte of 0x41 gives 0xBE 0x41. A fault left at 0 never matches, because numbers start at 1.
std::string echo_of(const PlugFaults &faults, int number, char byte) {
    if (faults.silent || number == faults.drop) {
        return "";
    }
    std::string echo(number == faults.doubled ? 2 : 1, byte);
    if (number == faults.corrupt) {
        echo[0] = static_cast<char>(~byte);
    }
    if (number == faults.noise) {
        for (int i = 0; i < kNoiseBytes; i++) {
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
    // The cast cuts off part of a millisecond, so one is added back below: with 2.7 ms left it
    // gives 2 and poll may wait 3, rather than waking just before the echo is due.
    auto due = std::chrono::duration_cast<std::chrono::milliseconds>(plug->held.front().due -
                                                                     Clock::now());
    return due.count() < 0 ? 0 : std::min<int>(timeout_ms, static_cast<int>(due.count()) + 1);
}

void send_held_if_due(Plug *plug) {
    // Looking only at the front is enough because hold() keeps the due times in ascending order.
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

// Whether the far end babbles now: from the babble byte on.
bool babbling(const Plug *plug) {
    // The test against 0 is needed because any line length is >= 0, which would make a fault that
    // is off babble at once.
    return plug->faults.babble != 0 && static_cast<int>(plug->line.size()) >= plug->faults.babble;
}

// Fills the line with noise as far as it takes it now, without waiting for room.
void babble(Plug *plug) {
    std::string noise(256, '\0');
    for (size_t i = 0; i < noise.size(); i++) {
        noise[i] = static_cast<char>(0x80 | (i & 0x7f));
    }
    // Without O_NONBLOCK the loop below would block in write once the terminal's buffer is full;
    // with it, write fails then and the loop ends. The flag stays set on the master afterwards.
    fcntl(plug->master, F_SETFL, fcntl(plug->master, F_GETFL) | O_NONBLOCK);
    while (write(plug->master, noise.data(), noise.size()) > 0) {
    }
}

void hang_up(Plug *plug) {
    close(plug->master);
    // The -1 is what makes later plug_serve calls report the line as gone, so echoes still held
    // are never sent.
    plug->master = -1;
}

// Rows of plug_options(): a fault that a switch turns on, and one at byte N.
PlugOption switch_row(const char *name, bool PlugFaults::*flag, std::string help) {
    return {.name = name, .flag = flag, .help = std::move(help)};
}

PlugOption byte_row(const char *name, int PlugFaults::*number, std::string help) {
    return {.name = name,
            .argument = "N",
            .number = number,
            .largest = kLastByte,
            .help = std::move(help)};
}

} // namespace

// The table is built on the first call and then shared. loopback_plug uses getopt_long's index
// directly as a row number here, so its own options must stay behind these rows.
const std::vector<PlugOption> &plug_options() {
    static const std::vector<PlugOption> options = {
        switch_row("silent", &PlugFaults::silent, "no echo at all (an open line)"),
        byte_row("drop", &PlugFaults::drop, "byte N gets no echo"),
        byte_row("corrupt", &PlugFaults::corrupt, "byte N comes back with every bit inverted"),
        byte_row("double", &PlugFaults::doubled, "byte N comes back twice"),
        byte_row("noise", &PlugFaults::noise,
                 "byte N's echo is followed by " + std::to_string(kNoiseBytes) + " bytes of noise"),
        byte_row("late", &PlugFaults::late,
                 "byte N's echo comes " + std::to_string(kLateMs) +
                     " ms late, after its pass's read-back"),
        byte_row("hangup", &PlugFaults::hangup,
                 "the far end closes when byte N arrives, as when a cable is pulled"),
        byte_row("babble", &PlugFaults::babble,
                 "from byte N on the far end sends noise without a pause (a babbling line)"),
        {.name = "delay",
         .argument = "MS",
         .number = &PlugFaults::delay_ms,
         .largest = kLongestDelayMs,
         .help = "every echo comes MS late"},
        switch_row("steal", &PlugFaults::second_reader,
                   "a second reader of the port: a process that waits with select, then reads"),
        switch_row("hold-output", &PlugFaults::output_held,
                   "the port takes every byte, none reaches the line (output suspended)"),
    };
    return options;
}

std::vector<std::string> plug_arguments(const PlugFaults &faults) {
    std::vector<std::string> arguments;
    for (const PlugOption &option : plug_options()) {
        const std::string name = std::string("--") + option.name;
        // Each row sets either flag or number and leaves the other null, so the pointer is tested
        // before it is applied. Faults with silent on and drop at 3 give --silent, --drop, 3, in
        // table order.
        if (option.flag && faults.*option.flag) {
            arguments.push_back(name);
        } else if (option.number && faults.*option.number != 0) {
            arguments.insert(arguments.end(), {name, std::to_string(faults.*option.number)});
        }
    }
    return arguments;
}

int plug_open_pty(int *master, int *slave, std::string *slave_path) {
    *master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (*master < 0) {
        return -1;
    }
    char name[128];
    // The slave can be opened only after grantpt and unlockpt have succeeded, and name is filled
    // only if the whole chain holds.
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
        // Sleeps out the timeout so that a caller's loop does not spin after a hang-up.
        poll(nullptr, 0, timeout_ms);
        return -1;
    }
    // POLLOUT is asked for only while babbling; an idle terminal is nearly always writable, and
    // poll would otherwise return at once each time.
    const short room = babbling(plug) ? POLLOUT : 0;
    struct pollfd ready = {plug->master, static_cast<short>(POLLIN | room), 0};
    int events = poll(&ready, 1, wait_ms(plug, timeout_ms));
    // Comes before the early return below, since poll timing out is the usual sign that a held
    // echo has fallen due.
    send_held_if_due(plug);
    if (events > 0 && (ready.revents & POLLOUT)) {
        babble(plug);
    }
    // A timeout or a signal that interrupts poll counts as no bytes. A hang-up or error event
    // passes on to read, whose result decides whether the line is gone.
    if (events <= 0 || (ready.revents & ~POLLOUT) == 0) {
        return 0;
    }
    char bytes[256];
    ssize_t got = read(plug->master, bytes, sizeof bytes);
    if (got <= 0) {
        return -1;
    }
    // Bytes dropped here are neither recorded, timed nor added to line, so they do not advance the
    // byte numbers, yet the caller still gets their count.
    if (plug->faults.output_held) {
        return static_cast<int>(got);
    }
    if (plug->record != -1) {
        put(plug->record, std::string(bytes, static_cast<size_t>(got)));
    }
    if (plug->times != -1) {
        // The clock is read once per read(), so bytes that arrive together share a time: a read of
        // four writes four equal lines.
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
        // Taken after the append, so the first byte is number 1.
        int number = static_cast<int>(plug->line.size());
        if (number == plug->faults.hangup) {
            hang_up(plug);
            // Returns at once because the master is closed: echoes gathered in answer are not
            // sent, and the rest of this read is not added to line.
            return static_cast<int>(got);
        }
        std::string echo = echo_of(plug->faults, number, bytes[i]);
        // Late is tested before delay_ms, so the late byte waits kLateMs instead of the general
        // delay, not on top of it. With no delay set, the bytes after it are echoed at once while
        // its echo is still held.
        if (number == plug->faults.late) {
            hold(plug, echo, kLateMs);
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
    // The parent returns here with the child's id or with -1; the child goes on into the loop and
    // never returns to the caller.
    if (reader != 0) {
        return reader;
    }
    close(plug->master); // the line must still hang up when the plug's end closes
    int port = plug->slave;
    for (;;) {
        fd_set readable;
        // select overwrites the set with its result, so it is rebuilt on each round.
        FD_ZERO(&readable);
        FD_SET(port, &readable);
        char bytes[256];
        if (select(port + 1, &readable, nullptr, nullptr, nullptr) > 0 &&
            read(port, bytes, sizeof bytes) <= 0) {
            // End of file or a read error ends the process. _exit skips the exit handlers and
            // stdio buffers copied from the parent by fork.
            _exit(0);
        }
    }
}
