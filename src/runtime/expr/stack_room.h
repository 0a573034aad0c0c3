// The stack a text may still nest into on the calling thread.
//
// The parser bounds the nesting of one text (parser.h), but a text can evaluate texts in turn
// (str2num, MyInline, a failure command), each nested up to those bounds, and threads differ in
// their stacks: the main thread has megabytes, a thread of a pool may have a few hundred KiB,
// and a build with AddressSanitizer takes several times the stack for every frame. No count of
// levels fits them all. So every step that recurses for a text (a construct the parser opens, a
// level of the tree the evaluator walks, an evaluation started inside another) is a StackLevel,
// which measures what is left of its own thread's stack, from its frame down to the lowest
// address the thread library reports for that thread, and refuses the text when less is left
// than the room kept:
// - kLeafRoom for what runs below the last level without recursing (an operation, the matrix
//   product of the BLAS, throwing the refusal itself), and
// - kStepsAhead times the largest step between two levels that this thread has taken so far,
//   measured as the distance between their frames, so that the room grows with the frames of
//   the build and of the path the text takes (the texts str2num evaluates take the longest).
#pragma once

#include <cstddef>
#include <cstdint>

#include "runtime/expr/lexer.h"

namespace qm::expr {

// The room kept for what does not recurse. Measured (tests/expr/stack_room_test): a whole
// evaluation of a flat text, with an operation, an error thrown through the evaluator or a call
// through an entry point, takes 2 to 6 KiB of stack, and one with a matrix product 32 KiB (the
// BLAS, whatever the sizes), 36 KiB with AddressSanitizer; this keeps well over twice that.
constexpr std::size_t kLeafRoom = std::size_t{96} << 10;
// Levels whose steps the room keeps besides, so that a step longer than any this thread has
// measured yet still fits.
constexpr std::size_t kStepsAhead = 4;

// Recursion for a text would leave the thread's stack too little room.
class NestedTooDeeply : public LimitError {
public:
    using LimitError::LimitError;
};

namespace stack_detail {
struct State {
    std::uintptr_t lowest = 0;  // lowest address the stack may reach; 0 until first asked
    std::uintptr_t size = 0;    // the whole stack of the thread, for the message
    std::uintptr_t level = 0;   // frame of the innermost level open; 0 when none is
    std::uintptr_t step = 0;    // largest step between two levels measured on this thread
};
extern constinit thread_local State state;
// Asks the thread library for the bounds of this thread's stack.
void learnBounds(std::uintptr_t here);
[[noreturn]] void refuse();
}  // namespace stack_detail

// One level of recursion for a text, for as long as it lives: NestedTooDeeply when the stack
// left below the caller's frame is less than the room kept.
class StackLevel {
public:
    [[gnu::always_inline]] StackLevel() {
        stack_detail::State& s = stack_detail::state;
        const auto here = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
        if (s.level > here && s.level - here > s.step) s.step = s.level - here;
        if (s.lowest == 0) stack_detail::learnBounds(here);
        if (here < s.lowest || here - s.lowest < kLeafRoom + kStepsAhead * s.step) {
            stack_detail::refuse();
        }
        outer_ = s.level;
        s.level = here;
    }
    ~StackLevel() { stack_detail::state.level = outer_; }
    StackLevel(const StackLevel&) = delete;
    StackLevel& operator=(const StackLevel&) = delete;

private:
    std::uintptr_t outer_ = 0;
};

// Bytes of stack left below the caller's frame on this thread, down to the lowest address the
// stack may reach.
std::size_t stackLeft();

}  // namespace qm::expr
