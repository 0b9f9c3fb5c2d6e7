/*
 * Stands in for select, ioctl, the sleeps, tcgetattr, tcsetattr, read and close, under the
 * linker's --wrap names, so that a test can make them fail, answer falsely or be recorded. A hook
 * object's constructor sets state at namespace scope and its destructor switches that off; the
 * __wrap_ functions look at this state on each call and otherwise go on to __real_. The state is
 * one per process, so two live objects of the same class share it, and the end of either switches
 * off both. Where a hook has several values, the one that arms it is stored last.
 */
#include "layer_hooks.h"

#include <algorithm>
#include <atomic>
#include <errno.h>
#include <mutex>
#include <stdarg.h>
#include <sys/ioctl.h>
#include <sys/select.h>
#include <termios.h>
#include <thread>
#include <time.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

std::function<void()> pending;
std::function<int()> output_queue;
// The errno value that refused sleeps give; 0 lets sleeps through.
std::atomic<int> sleep_error{0};

// Guards the two variables below, since waits may be recorded on one thread and read on another.
std::mutex waits_lock;
bool recording_waits = false;
std::vector<AskedWait> asked_waits;

std::atomic<TerminalCall> failing_call{TerminalCall::none};
std::atomic<int> calls_until_failure{0};

std::atomic<bool> babbling{false};
std::thread::id babbling_thread;

std::atomic<bool> one_byte_reads{false};
std::thread::id one_byte_thread;

std::atomic<int> empty_reads_left{0};
std::atomic<int> empty_reads_made{0};
// Not atomic: it is written before empty_reads_left arms the hook, and only the thread that armed
// it gets as far as using it.
int empty_read_error = 0;
std::thread::id empty_read_thread;

std::atomic<int> hold_closes_s{0};
std::atomic<int> closes_held{0};
std::atomic<int> holds_timed_out{0};

// Returns -1 with errno set if sleeps are refused, else 0.
int refused_sleep() {
    // Read once, so that the value tested is the value put in errno even if the hook ends in
    // between.
    int error = sleep_error;
    if (error == 0) {
        return 0;
    }
    errno = error;
    return -1;
}

// Returns whether this call of call is the one that fails (counting it).
bool fails_now(TerminalCall call) {
    if (failing_call != call) {
        return false;
    }
    // Only calls of the armed kind count down. With nth 2 the first call leaves 1 and goes
    // through, and the second reaches 0 and fails.
    if (--calls_until_failure != 0) {
        return false;
    }
    // Disarms itself, so one FailingCall gives one failure and later calls work again.
    failing_call = TerminalCall::none;
    return true;
}

// Whether fd is a terminal that babbles for this thread.
bool babbles(int fd) {
    return babbling && std::this_thread::get_id() == babbling_thread && isatty(fd);
}

// Whether this read of fd returns 0 (counting it).
bool reads_empty(int fd) {
    // The check and the decrement below need no single atomic step, because just one thread passes
    // the id test.
    if (empty_reads_left <= 0 || std::this_thread::get_id() != empty_read_thread || !isatty(fd)) {
        return false;
    }
    empty_reads_left--;
    empty_reads_made++;
    return true;
}

// Whether this thread reads fd one byte at a time.
bool reads_one_byte(int fd) {
    return one_byte_reads && std::this_thread::get_id() == one_byte_thread && isatty(fd);
}

// For a babbling thread's select for input on terminals: those terminals, ready at once;
// returns how many, or 0 when the select is not one.
int babbling_ready(int count, fd_set *readable, fd_set *writable, fd_set *failed) {
    if (readable == nullptr) {
        return 0;
    }
    // Collected apart from readable, which must reach the real select unchanged when no terminal
    // babbles.
    fd_set terminals;
    FD_ZERO(&terminals);
    int ready = 0;
    for (int fd = 0; fd < count; fd++) {
        if (FD_ISSET(fd, readable) && babbles(fd)) {
            FD_SET(fd, &terminals);
            ready++;
        }
    }
    // Other descriptors are dropped from the answer: with a pipe 3 and a babbling terminal 5 in
    // readable, only 5 stays set and the result is 1.
    if (ready > 0) {
        *readable = terminals;
        if (writable != nullptr) {
            FD_ZERO(writable);
        }
        if (failed != nullptr) {
            FD_ZERO(failed);
        }
    }
    return ready;
}

void record_wait(std::chrono::microseconds limit) {
    std::lock_guard<std::mutex> guard(waits_lock);
    if (recording_waits) {
        asked_waits.push_back({Clock::now(), limit});
    }
}

} // namespace

extern "C" int __real_select(int count, fd_set *readable, fd_set *writable, fd_set *failed,
                             struct timeval *limit);

RecordedWaits::RecordedWaits() {
    std::lock_guard<std::mutex> guard(waits_lock);
    asked_waits.clear();
    recording_waits = true;
}

RecordedWaits::~RecordedWaits() {
    std::lock_guard<std::mutex> guard(waits_lock);
    recording_waits = false;
}

// Gives a copy made under the lock, so callers can walk it while other threads go on recording.
std::vector<AskedWait> RecordedWaits::waits() const {
    std::lock_guard<std::mutex> guard(waits_lock);
    return asked_waits;
}

// Uses the end each wait asked for, not when it really ended: one asked 0.2 s after start with a
// limit of 300000 us gives 0.5. Gives 0 if nothing was recorded.
double RecordedWaits::last_end_s(Clock::time_point start) const {
    double last = 0;
    for (const AskedWait &wait : waits()) {
        last =
            std::max(last, std::chrono::duration<double>(wait.asked + wait.limit - start).count());
    }
    return last;
}

int RecordedWaits::count(std::chrono::microseconds limit) const {
    std::vector<AskedWait> all = waits();
    return static_cast<int>(std::count_if(
        all.begin(), all.end(), [limit](const AskedWait &wait) { return wait.limit == limit; }));
}

RefusedSleeps::RefusedSleeps(int error) { sleep_error = error; }

RefusedSleeps::~RefusedSleeps() { sleep_error = 0; }

// The count is stored before the call that arms it; the other way round, another thread could
// count down from a stale number.
FailingCall::FailingCall(TerminalCall call, int nth) {
    calls_until_failure = nth;
    failing_call = call;
}

FailingCall::~FailingCall() { failing_call = TerminalCall::none; }

BabblingTerminals::BabblingTerminals() {
    babbling_thread = std::this_thread::get_id();
    babbling = true;
}

BabblingTerminals::~BabblingTerminals() { babbling = false; }

OneByteReads::OneByteReads() {
    one_byte_thread = std::this_thread::get_id();
    one_byte_reads = true;
}

OneByteReads::~OneByteReads() { one_byte_reads = false; }

// The count goes last because a positive one arms the hook.
EmptyReads::EmptyReads(int count, int error) {
    empty_read_thread = std::this_thread::get_id();
    empty_read_error = error;
    empty_reads_made = 0;
    empty_reads_left = count;
}

EmptyReads::~EmptyReads() { empty_reads_left = 0; }

int EmptyReads::made() const { return empty_reads_made; }

HeldCloses::HeldCloses(int hold_s) {
    closes_held = 0;
    holds_timed_out = 0;
    hold_closes_s = hold_s;
}

HeldCloses::~HeldCloses() { hold_closes_s = 0; }

int HeldCloses::held() const { return closes_held; }

// Also true when no close was held, so it means something only together with held().
bool HeldCloses::ended_by_signal() const { return holds_timed_out == 0; }

// Replaces an action that has not run yet; an empty one cancels it.
void after_next_ready_select(std::function<void()> action) { pending = std::move(action); }

void fake_output_queue(std::function<int()> queued) { output_queue = std::move(queued); }

extern "C" int __wrap_select(int count, fd_set *readable, fd_set *writable, fd_set *failed,
                             struct timeval *limit) {
    // Recorded before the wait, as Linux's select may overwrite limit with the time left. A null
    // limit waits without end and leaves no record.
    if (limit != nullptr) {
        record_wait(std::chrono::seconds(limit->tv_sec) +
                    std::chrono::microseconds(limit->tv_usec));
    }
    int ready = babbling_ready(count, readable, writable, failed);
    if (ready == 0) {
        ready = __real_select(count, readable, writable, failed, limit);
    }
    // A timeout or an error leaves the action pending. It is moved out and cleared before it runs,
    // so it may call select or set a new action without running itself again.
    if (ready > 0 && pending) {
        std::function<void()> action = std::move(pending);
        pending = nullptr;
        action();
    }
    return ready;
}

extern "C" int __real_ioctl(int fd, unsigned long request, void *argument);

extern "C" int __wrap_ioctl(int fd, unsigned long request, ...) {
    va_list arguments;
    va_start(arguments, request);
    void *argument = va_arg(arguments, void *);
    va_end(arguments);
    // Applies to every descriptor, not just terminals, and on any thread.
    if (request == TIOCOUTQ && output_queue) {
        *static_cast<int *>(argument) = output_queue();
        return 0;
    }
    return __real_ioctl(fd, request, argument);
}

extern "C" int __real_usleep(useconds_t us);

extern "C" int __wrap_usleep(useconds_t us) {
    // A refused sleep returns before record_wait, so it does not show among the recorded waits.
    if (refused_sleep() != 0) {
        return -1;
    }
    record_wait(std::chrono::microseconds(us));
    return __real_usleep(us);
}

extern "C" int __real_nanosleep(const struct timespec *length, struct timespec *left);

extern "C" int __wrap_nanosleep(const struct timespec *length, struct timespec *left) {
    return refused_sleep() != 0 ? -1 : __real_nanosleep(length, left);
}

extern "C" int __real_clock_nanosleep(clockid_t clock, int flags, const struct timespec *length,
                                      struct timespec *left);

// Returns its error rather than setting errno, as clock_nanosleep does.
extern "C" int __wrap_clock_nanosleep(clockid_t clock, int flags, const struct timespec *length,
                                      struct timespec *left) {
    return refused_sleep() != 0 ? errno : __real_clock_nanosleep(clock, flags, length, left);
}

extern "C" int __real_tcgetattr(int fd, struct termios *settings);

extern "C" int __wrap_tcgetattr(int fd, struct termios *settings) {
    // The real call comes first, so only calls that succeed are counted, and settings is filled in
    // even when failure is reported.
    int got = __real_tcgetattr(fd, settings);
    if (got == 0 && fails_now(TerminalCall::tcgetattr)) {
        errno = EIO;
        return -1;
    }
    return got;
}

extern "C" int __real_tcsetattr(int fd, int when, const struct termios *settings);

extern "C" int __wrap_tcsetattr(int fd, int when, const struct termios *settings) {
    // Fails before the real call, so the terminal keeps its old settings.
    if (fails_now(TerminalCall::tcsetattr)) {
        errno = EIO;
        return -1;
    }
    return __real_tcsetattr(fd, when, settings);
}

extern "C" ssize_t __real_read(int fd, void *buffer, size_t length);

extern "C" ssize_t __wrap_read(int fd, void *buffer, size_t length) {
    // Takes nothing from the line: waiting bytes stay for a later read. Tested first, so it wins
    // over babbling.
    if (reads_empty(fd)) {
        errno = empty_read_error;
        return 0;
    }
    // Shortens a babbling read too, as length is cut before that branch.
    if (reads_one_byte(fd) && length > 1) {
        length = 1;
    }
    if (!babbles(fd)) {
        return __real_read(fd, buffer, length);
    }
    auto *bytes = static_cast<unsigned char *>(buffer);
    for (size_t i = 0; i < length; i++) {
        // Gives 0x80 to 0xFF over and over: index 127 is 0xFF and index 128 is 0x80 again. The top
        // bit is set in each, so none is an ASCII character.
        bytes[i] = static_cast<unsigned char>(0x80 | (i & 0x7f));
    }
    return static_cast<ssize_t>(length);
}

extern "C" int __real_close(int fd);

// A held close waits in select with no descriptors, which only a signal or its time ends.
extern "C" int __wrap_close(int fd) {
    int hold_s = hold_closes_s;
    if (hold_s > 0 && isatty(fd)) {
        closes_held++;
        struct timeval limit = {hold_s, 0};
        // Calls the real select, so the hold is neither recorded as a wait nor able to set off the
        // pending action. 0 means the time ran out; a signal gives -1. The descriptor is closed
        // afterwards in both cases.
        if (__real_select(0, nullptr, nullptr, nullptr, &limit) == 0) {
            holds_timed_out++;
        }
    }
    return __real_close(fd);
}
