/*
 * Nested StackCalls only count depth per thread; the after-call step runs once, when the outermost
 * one is destroyed, with the context set alongside it.
 */
#include "base/stack_call.h"

namespace {
thread_local int t_depth = 0;
thread_local void (*t_after)(void*) = nullptr;
thread_local void* t_context = nullptr;
}  // namespace

StackCall::StackCall() { ++t_depth; }

StackCall::~StackCall() {
    if (--t_depth == 0 && t_after) t_after(t_context);
}

bool stack_call_active() { return t_depth > 0 && t_after; }

void stack_call_set_after(void (*step)(void* context), void* context) {
    t_after = step;
    t_context = context;
}
