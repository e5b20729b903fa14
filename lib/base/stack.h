// Threads with a stack of a chosen size. A std::thread gets the process's default stack, which
// glibc takes from the RLIMIT_STACK soft limit (1 MiB under `ulimit -s 1024`): too little for
// work whose recursion depth input decides, such as evaluating a deeply nested configuration.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

namespace zvk {

// The stack of the thread that runs a job: deep enough for the deepest input the configuration
// parsers accept, evaluated in a sanitizer build (whose frames are several times larger). It is
// reserved address space; only the pages that recursion reaches are ever backed by memory.
inline constexpr std::size_t kJobStackSize = std::size_t{64} << 20;

// Runs `fn` on a new thread with a stack of `stack_bytes` and returns when it has returned. When
// no such thread can be made (address space exhausted), `fn` runs on the calling thread; the
// stack guards of the parsers and evaluators still hold there.
void RunWithStack(std::size_t stack_bytes, const std::function<void()>& fn);

// True when less than a fixed reserve (256 KiB) of the calling thread's stack is left. Parsers,
// decoders and evaluators whose recursion depth input decides stop descending then, whatever their
// nesting count says: frames differ a lot between node kinds and builds (sanitizers make them
// larger), and a thread may have a far smaller stack than a job's.
bool StackNearlyExhausted();

// The frame address below which StackNearlyExhausted holds on the calling thread, or 0 when the
// thread's stack is not known (then it never holds).
std::uintptr_t StackReserveStart();

}  // namespace zvk
