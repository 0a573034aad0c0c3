// Another program that holds a lock on a file: a child process that keeps the lock until it is
// ended. A whole-file lock (flock) is taken through a descriptor open for reading only, as a user
// who may only read the file where the test may change users; a record lock as the test's user,
// through a descriptor open for writing where the lock is exclusive, as record locks need.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

namespace qm::testing {

// How the other program locks the file.
enum class LockKind {
    Whole,     // flock
    Process,   // fcntl F_SETLK, a record lock of the process
    Lockf,     // lockf, the same exclusive record lock by another call
    OpenFile,  // fcntl F_OFD_SETLK, a record lock of the open file
};

class FileHolder {
public:
    // `operation`: LOCK_SH or LOCK_EX (lockf has only the exclusive kind).
    FileHolder(const std::filesystem::path& file, int operation, LockKind kind = LockKind::Whole) {
        constexpr uid_t kNobody = 65534;
        int ready[2];
        if (::pipe(ready) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(ready[0]);
            const bool writes = kind != LockKind::Whole && operation == LOCK_EX;
            if (kind == LockKind::Whole && ::geteuid() == 0 &&
                (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0)) {
                ::_exit(3);
            }
            const int fd = ::open(file.c_str(), writes ? O_RDWR : O_RDONLY);
            if (fd < 0 || !lock(fd, operation, kind)) ::_exit(4);
            static_cast<void>(::write(ready[1], "x", 1));
            for (;;) ::pause();
        }
        ::close(ready[1]);
        char x;
        held_ = pid_ > 0 && ::read(ready[0], &x, 1) == 1;
        ::close(ready[0]);
    }
    ~FileHolder() { release(); }
    FileHolder(const FileHolder&) = delete;
    FileHolder& operator=(const FileHolder&) = delete;

    bool held() const { return held_; }

    // Ends the other program, which lets go of its lock.
    void release() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
        held_ = false;
    }

private:
    static bool lock(int fd, int operation, LockKind kind) {
        if (kind == LockKind::Whole) return ::flock(fd, operation) == 0;
        if (kind == LockKind::Lockf) return operation == LOCK_EX && ::lockf(fd, F_LOCK, 0) == 0;
        struct flock record {};
        record.l_type = operation == LOCK_EX ? F_WRLCK : F_RDLCK;
        record.l_whence = SEEK_SET;
        return ::fcntl(fd, kind == LockKind::Process ? F_SETLK : F_OFD_SETLK, &record) == 0;
    }

    pid_t pid_ = -1;
    bool held_ = false;
};

}  // namespace qm::testing
