#include "layer_hooks.h"

#include <stdarg.h>
#include <sys/ioctl.h>
#include <sys/select.h>

namespace {

std::function<void()> pending;
std::function<int()> output_queue;

} // namespace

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
