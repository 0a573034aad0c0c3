// Another program that holds a lock on a file: a child process that opens it for reading only,
// as a user who may only read it where the test may change users, and keeps the lock until it
// is ended.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

namespace qm::testing {

class FileHolder {
public:
    // `operation`: LOCK_SH or LOCK_EX.
    FileHolder(const std::filesystem::path& file, int operation) {
        constexpr uid_t kNobody = 65534;
        int ready[2];
        if (::pipe(ready) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(ready[0]);
            if (::geteuid() == 0 && (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0)) {
                ::_exit(3);
            }
            const int fd = ::open(file.c_str(), O_RDONLY);
            if (fd < 0 || ::flock(fd, operation) != 0) ::_exit(4);
            static_cast<void>(::write(ready[1], "x", 1));
            for (;;) ::pause();
        }
        ::close(ready[1]);
        char x;
        held_ = pid_ > 0 && ::read(ready[0], &x, 1) == 1;
        ::close(ready[0]);
    }
    ~FileHolder() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    FileHolder(const FileHolder&) = delete;
    FileHolder& operator=(const FileHolder&) = delete;

    bool held() const { return held_; }

private:
    pid_t pid_ = -1;
    bool held_ = false;
};

}  // namespace qm::testing
