// Runs a check in a child process whose address space may grow only a little beyond what it
// uses when the check begins: work that must need little memory, or memory that runs out.
// AddressSanitizer reserves terabytes of address space up front, so there is no such limit
// under it (kAddressSpaceLimits is false).
#pragma once

#include <sys/resource.h>
#include <unistd.h>

#include <cstddef>
#include <exception>
#include <fstream>
#include <functional>
#include <string>

#include "support/child_process.h"

#if defined(__SANITIZE_ADDRESS__)
#define QM_NO_ADDRESS_SPACE_LIMITS 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QM_NO_ADDRESS_SPACE_LIMITS 1
#endif
#endif

namespace qm::testing {

#ifdef QM_NO_ADDRESS_SPACE_LIMITS
inline constexpr bool kAddressSpaceLimits = false;
#else
inline constexpr bool kAddressSpaceLimits = true;
#endif

inline std::size_t addressSpaceInUse() {
    std::ifstream statm("/proc/self/statm");
    std::size_t pages = 0;
    statm >> pages;
    return pages * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

// What `check` returns in the child (empty for success), or how the child ended otherwise.
inline std::string inLimitedAddressSpace(std::size_t headroom,
                                         const std::function<std::string()>& check) {
    const ChildResult child = inChildProcess([&]() -> std::string {
        const rlim_t limit = addressSpaceInUse() + headroom;
        const rlimit rl{limit, limit};
        if (::setrlimit(RLIMIT_AS, &rl) != 0) return "the limit could not be set";
        try {
            return check();
        } catch (const std::exception& e) {
            return std::string("threw: ") + e.what();
        } catch (...) {
            return "threw";
        }
    });
    if (!child.started) return "no child process";
    if (child.signal != 0) {
        return "the child ended by signal " + std::to_string(child.signal) + " " + child.answer;
    }
    return child.answer;
}

}  // namespace qm::testing
