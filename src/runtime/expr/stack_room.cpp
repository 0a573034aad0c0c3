#include "runtime/expr/stack_room.h"

#include <pthread.h>

#include <string>

namespace qm::expr {

namespace stack_detail {

constinit thread_local State state;

namespace {

// What a thread is taken to have when the thread library cannot tell: less than any thread of
// this program is started with, counted from the first level.
constexpr std::uintptr_t kAssumedStack = std::uintptr_t{256} << 10;

// The bounds of the calling thread's stack as the thread library reports them: for the main
// thread, the stack limit of the process below the top of its stack; for another thread, the
// stack it was made with, without its guard pages. False when it reports none, or bounds that
// do not hold the caller's own frame.
bool reportedBounds(std::uintptr_t here, State& s) {
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) != 0) return false;
    void* address = nullptr;
    std::size_t size = 0;
    const bool got = pthread_attr_getstack(&attr, &address, &size) == 0;
    pthread_attr_destroy(&attr);
    const auto lowest = reinterpret_cast<std::uintptr_t>(address);
    if (!got || lowest == 0 || here < lowest || here - lowest > size) return false;
    s.lowest = lowest;
    s.size = size;
    return true;
}

}  // namespace

void learnBounds(std::uintptr_t here) {
    State& s = state;
    if (reportedBounds(here, s)) return;
    s.size = kAssumedStack;
    s.lowest = here > kAssumedStack ? here - kAssumedStack : 1;
}

void refuse() {
    throw NestedTooDeeply(
        "The text is nested too deeply: its parentheses, brackets and operations, with those of "
        "the texts it evaluates in turn (str2num, MyInline), would take more than the " +
        std::to_string(state.size >> 10) + " KiB of stack that this thread has.");
}

}  // namespace stack_detail

std::size_t stackLeft() {
    stack_detail::State& s = stack_detail::state;
    const auto here = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
    if (s.lowest == 0) stack_detail::learnBounds(here);
    return here > s.lowest ? here - s.lowest : 0;
}

}  // namespace qm::expr
