#include "runtime/files/save_journal.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <string_view>
#include <system_error>

#include "runtime/files/kept_copies.h"
#include "runtime/value.h"

namespace qm::files {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kPrefix = ".save.";
constexpr std::string_view kSuffix = ".journal";

// A journal holds a few records; one that is longer than this is read no further.
constexpr std::size_t kLongestJournal = 1 << 20;

// Names made for journals: recorded journals are opened by no other name.
bool journalName(std::string_view name) {
    return name.size() > kPrefix.size() + kSuffix.size() && name.starts_with(kPrefix) &&
           name.ends_with(kSuffix) &&
           isToken(name.substr(kPrefix.size(), name.size() - kPrefix.size() - kSuffix.size()));
}

// Whether `path` names, not through a link, the file open at `fd`.
bool names(const fs::path& path, int fd) {
    struct stat open {};
    return stillNamed(path, fd, open);
}

// A record is a kind and its fields, each ended by a null character, which no path holds; a
// record cut short by the end of the journal is no record.
std::string field(std::string_view text) { return std::string(text) + '\0'; }
std::string field(unsigned long long number) { return field(std::to_string(number)); }

bool numberIn(const std::string& text, unsigned long long& value) {
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    return !text.empty() && error == std::errc() && end == text.data() + text.size();
}

JournalRecords parse(const std::string& text) {
    std::vector<std::string> fields;
    for (std::size_t at = 0;;) {
        const std::size_t end = text.find('\0', at);
        if (end == std::string::npos) break;
        fields.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    JournalRecords records;
    for (std::size_t k = 0; k < fields.size();) {
        const std::string& kind = fields[k];
        const std::size_t left = fields.size() - k - 1;
        if (kind == "T" && left >= 4) {
            unsigned long long device = 0;
            unsigned long long folder = 0;
            unsigned long long inode = 0;
            if (!numberIn(fields[k + 1], device) || !numberIn(fields[k + 2], folder) ||
                !numberIn(fields[k + 3], inode)) {
                break;
            }
            records.temporaries.push_back({fields[k + 4], static_cast<dev_t>(device),
                                           static_cast<ino_t>(folder),
                                           static_cast<ino_t>(inode)});
            k += 5;
        } else if (kind == "C" && left >= 4) {
            records.copies.push_back(
                {fields[k + 1], fields[k + 3], fields[k + 4], fields[k + 2] == "1"});
            k += 5;
        } else if (kind == "M" && left >= 1) {
            for (JournalCopy& copy : records.copies) {
                if (copy.token == fields[k + 1]) copy.marked = true;
            }
            k += 2;
        } else {
            break;  // cut short, or not written by a save
        }
    }
    return records;
}

std::string readAll(int fd) {
    std::string text(kLongestJournal, '\0');
    try {
        text.resize(readAt(fd, text.data(), text.size(), 0));
    } catch (const RuntimeError&) {
        text.clear();
    }
    return text;
}

}  // namespace

SaveJournal::~SaveJournal() {
    if (state_ == State::Off || state_ == State::Unopened) return;
    const bool copyLeft = std::any_of(copies_.begin(), copies_.end(), usersOwnFile);
    if ((!copyLeft || state_ == State::Stuck) && names(path_, fd_.get())) ::unlink(path_.c_str());
}

bool SaveJournal::open() {
    if (state_ == State::Unopened) {
        state_ = State::Off;
        fs::path folder;
        try {
            folder = openKeptCopiesFolder();
        } catch (const RuntimeError&) {
            return false;  // no folder for it: what a killed save leaves then stays
        }
        for (int attempt = 0; attempt < 10; ++attempt) {
            const fs::path path =
                folder / (std::string(kPrefix) + randomToken() + std::string(kSuffix));
            Descriptor fd(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                                 0600));
            if (fd.get() < 0) {
                if (errno == EEXIST) continue;
                return false;
            }
            // Until it is locked, a save that looks for ended ones may take it over and remove
            // it: then it is made again. Where the file system keeps no locks, there is none.
            if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
                if (errno == EWOULDBLOCK) continue;
                ::unlink(path.c_str());
                return false;
            }
            if (names(path, fd.get())) {
                fd_ = std::move(fd);
                path_ = path;
                state_ = State::Open;
                break;
            }
        }
    }
    return state_ == State::Open;
}

void SaveJournal::append(const std::string& record) {
    if (!open()) return;
    std::size_t done = 0;
    while (done < record.size()) {
        const ssize_t n = ::write(fd_.get(), record.data() + done, record.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return abandon();
        done += static_cast<std::size_t>(n);
    }
}

void SaveJournal::abandon() {
    if (::unlink(path_.c_str()) == 0 || errno == ENOENT) {
        state_ = State::Off;
        fd_ = Descriptor();
    } else {
        state_ = State::Stuck;
    }
}

void SaveJournal::temporary(const fs::path& path, ino_t inode) {
    std::error_code ec;
    const fs::path absolute = fs::absolute(path, ec);
    struct stat folder {};
    if (ec || ::stat(absolute.parent_path().c_str(), &folder) != 0) return;
    append(field("T") + field(folder.st_dev) + field(folder.st_ino) + field(inode) +
           field(absolute.native()));
}

void SaveJournal::copy(const JournalCopy& copy) {
    std::error_code ec;
    const fs::path file = fs::absolute(copy.file, ec);
    if (ec) return;
    copies_.push_back(copy.copy);
    append(field("C") + field(copy.token) + field(copy.marked ? "1" : "0") +
           field(copy.copy.native()) + field(file.native()));
}

int SaveJournal::marking(const std::string& token) {
    if (state_ == State::Open) append(field("M") + field(token));
    if (state_ != State::Stuck) return 0;
    abandon();  // once more
    return state_ == State::Stuck ? EIO : 0;
}

void takeOverEndedSaves(const std::function<void(const JournalRecords&)>& handle) {
    const fs::path folder = existingKeptCopiesFolder();
    if (folder.empty()) return;
    std::vector<fs::path> journals;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        if (journalName(it->path().filename().native())) journals.push_back(it->path());
    }
    for (const fs::path& journal : journals) {
        const Descriptor fd(
            ::open(journal.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        struct stat held {};
        // Held by a save that runs, or already taken over by another.
        if (fd.get() < 0 || ::fstat(fd.get(), &held) != 0 || !S_ISREG(held.st_mode) ||
            held.st_uid != ::geteuid() || ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0 ||
            !names(journal, fd.get())) {
            continue;
        }
        handle(parse(readAll(fd.get())));
        ::unlink(journal.c_str());
    }
}

}  // namespace qm::files
