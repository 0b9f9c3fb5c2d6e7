// Another program on the port, at the worst moment: an action that runs right after the next
// select of the code under test reports readiness, before that code reads or writes. Programs
// that link select_hook.cpp link with -Wl,--wrap=select, so the layer's select comes here.
#ifndef TESTS_SELECT_HOOK_H
#define TESTS_SELECT_HOOK_H

#include <functional>

// Runs action once, after the next select that reports a ready descriptor.
void after_next_ready_select(std::function<void()> action);

#endif
