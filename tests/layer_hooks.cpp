#include "layer_hooks.h"

#include <atomic>
#include <errno.h>
#include <stdarg.h>
#include <sys/ioctl.h>
#include <sys/select.h>
#include <time.h>
#include <unistd.h>

namespace {

std::function<void()> pending;
std::function<int()> output_queue;
std::atomic<int> sleep_error{0};

// Returns -1 with errno set if sleeps are refused, else 0.
int refused_sleep() {
    int error = sleep_error;
    if (error == 0) {
        return 0;
    }
    errno = error;
    return -1;
}

} // namespace

RefusedSleeps::RefusedSleeps(int error) { sleep_error = error; }

RefusedSleeps::~RefusedSleeps() { sleep_error = 0; }

void after_next_ready_select(std::function<void()> action) { pending = std::move(action); }

void fake_output_queue(std::function<int()> queued) { output_queue = std::move(queued); }

extern "C" int __real_select(int count, fd_set *readable, fd_set *writable, fd_set *failed,
                             struct timeval *limit);

extern "C" int __wrap_select(int count, fd_set *readable, fd_set *writable, fd_set *failed,
                             struct timeval *limit) {
    int ready = __real_select(count, readable, writable, failed, limit);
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
    if (request == TIOCOUTQ && output_queue) {
        *static_cast<int *>(argument) = output_queue();
        return 0;
    }
    return __real_ioctl(fd, request, argument);
}

extern "C" int __real_usleep(useconds_t us);

extern "C" int __wrap_usleep(useconds_t us) {
    return refused_sleep() != 0 ? -1 : __real_usleep(us);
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
