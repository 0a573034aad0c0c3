// Runs a check in a child process whose address space may grow only a little beyond what it
// uses when the check begins: work that must need little memory, or memory that runs out.
// AddressSanitizer reserves terabytes of address space up front, so there is no such limit
// under it (kAddressSpaceLimits is false).
#pragma once

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <exception>
#include <fstream>
#include <functional>
#include <string>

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
    int pipe[2];
    if (::pipe(pipe) != 0) return "no pipe";
    const pid_t child = ::fork();
    if (child < 0) return "no child process";
    if (child == 0) {
        ::close(pipe[0]);
        std::string result;
        const rlim_t limit = addressSpaceInUse() + headroom;
        const rlimit rl{limit, limit};
        if (::setrlimit(RLIMIT_AS, &rl) != 0) {
            result = "the limit could not be set";
        } else {
            try {
                result = check();
            } catch (const std::exception& e) {
                result = std::string("threw: ") + e.what();
            } catch (...) {
                result = "threw";
            }
        }
        const ssize_t ignored = ::write(pipe[1], result.data(), result.size());
        static_cast<void>(ignored);
        ::_exit(0);
    }
    ::close(pipe[1]);
    std::string result;
    char buffer[4096];
    for (ssize_t n; (n = ::read(pipe[0], buffer, sizeof buffer)) > 0;) result.append(buffer, n);
    ::close(pipe[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    if (!WIFEXITED(status)) {
        return "the child ended by signal " + std::to_string(WTERMSIG(status)) + " " + result;
    }
    return result;
}

}  // namespace qm::testing
