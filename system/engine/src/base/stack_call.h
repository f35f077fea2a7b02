// A download thread's call into the network stack. Frames the stack emits on
// that thread meanwhile are held, and the thread's after-call step sends them
// once the call has returned: the stack's core lock is then let go, so the
// port write does not hold up the other threads that wait for that lock.
#pragma once

class StackCall {
public:
    StackCall();
    ~StackCall();  // runs the thread's after-call step (when one is set)
    StackCall(const StackCall&) = delete;
    StackCall& operator=(const StackCall&) = delete;
};

// The calling thread is inside a StackCall.
bool stack_call_active();
// The calling thread's after-call step (none: nothing is held).
void stack_call_set_after(void (*step)(void* context), void* context);
