// Short waits by spinning, for threads that hand work to each other within microseconds, where
// a sleep and a wake-up would cost more than the wait.
#pragma once

#include <chrono>

namespace qm::engine {

// Tells the core that this thread spins, so that a sibling hyperthread runs meanwhile.
inline void relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

// Spins for at most `limit` until done() holds, looking at the clock only every few rounds;
// returns whether it holds.
template <class Done>
bool spinUntil(Done done, std::chrono::nanoseconds limit) {
    constexpr int kRoundsPerLook = 16;
    if (done()) return true;
    const auto start = std::chrono::steady_clock::now();
    do {
        for (int round = 0; round < kRoundsPerLook; ++round) {
            relax();
            if (done()) return true;
        }
    } while (std::chrono::steady_clock::now() - start < limit);
    return false;
}

}  // namespace qm::engine
