#include "runtime/files/save_journal.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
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

// Whether `path` names, not through a link, the file open at `fd`.
bool names(const fs::path& path, int fd) {
    struct stat open {};
    return stillNamed(path, fd, open);
}

// A record is a kind and its fields, each ended by a null character, which no path holds; a
// record cut short by the end of the journal is no record. The kinds:
//   T <folder device> <folder inode> 0 <path>   a temporary file is about to take the name
//   I <path> <inode> <birth kind> <birth>        the file that has the name, once it is made
//   K <token>                                   a copy of the token is about to be kept
// Earlier versions wrote T with an inode and no I, and "C" and "M" records of copies, all of which
// prove nothing of the files they name and are passed over.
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
        unsigned long long numbers[3] = {};
        if (kind == "T" && left >= 4) {
            if (!numberIn(fields[k + 1], numbers[0]) || !numberIn(fields[k + 2], numbers[1])) break;
            records.temporaries.push_back({fields[k + 4], static_cast<dev_t>(numbers[0]),
                                           static_cast<ino_t>(numbers[1]), {}});
            k += 5;
        } else if (kind == "I" && left >= 4) {
            const std::string& birth = fields[k + 3];
            if (!numberIn(fields[k + 2], numbers[0]) || !numberIn(fields[k + 4], numbers[1]) ||
                (birth != "b" && birth != "g")) {
                break;
            }
            for (JournalTemporary& temporary : records.temporaries) {
                if (temporary.path != fields[k + 1]) continue;
                temporary.identity.device = temporary.folderDevice;
                temporary.identity.inode = static_cast<ino_t>(numbers[0]);
                temporary.identity.kind = static_cast<FileIdentity::Birth>(birth[0]);
                temporary.identity.birth = numbers[1];
            }
            k += 5;
        } else if (kind == "K" && left >= 1 && isToken(fields[k + 1])) {
            records.copies.push_back(fields[k + 1]);
            k += 2;
        } else if ((kind == "C" && left >= 4) || (kind == "M" && left >= 1)) {
            k += kind == "C" ? 5 : 2;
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

bool journalName(std::string_view name) {
    return name.size() > kPrefix.size() + kSuffix.size() && name.starts_with(kPrefix) &&
           name.ends_with(kSuffix) &&
           isToken(name.substr(kPrefix.size(), name.size() - kPrefix.size() - kSuffix.size()));
}

SaveJournal::~SaveJournal() {
    if (state_ != State::Open) return;
    const bool copyLeft = std::any_of(copies_.begin(), copies_.end(), usersOwnFile);
    if (!copyLeft && names(path_, fd_.get())) ::unlink(path_.c_str());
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

// A record cut short is no record, and nothing follows it; what the journal holds can only claim
// less than the save did. It goes where it can.
void SaveJournal::abandon() {
    ::unlink(path_.c_str());
    state_ = State::Off;
    fd_ = Descriptor();
}

void SaveJournal::temporary(const fs::path& path, const FileIdentity& identity) {
    std::error_code ec;
    const fs::path absolute = fs::absolute(path, ec);
    struct stat folder {};
    if (ec || ::stat(absolute.parent_path().c_str(), &folder) != 0) return;
    append(field("T") + field(folder.st_dev) + field(folder.st_ino) + field(0) +
           field(absolute.native()));
    if (identity.birthKnown()) identified(absolute, identity);
}

void SaveJournal::identified(const fs::path& path, const FileIdentity& identity) {
    std::error_code ec;
    const fs::path absolute = fs::absolute(path, ec);
    if (ec || !identity.birthKnown()) return;
    append(field("I") + field(absolute.native()) + field(identity.inode) +
           field(std::string(1, static_cast<char>(identity.kind))) + field(identity.birth));
}

void SaveJournal::copy(const std::string& token, const fs::path& copy) {
    copies_.push_back(copy);
    append(field("K") + field(token));
}

void takeOverEndedSave(const fs::path& journal,
                       const std::function<void(const JournalRecords&)>& handle) {
    const Descriptor fd(::open(journal.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat held {};
    // Held by a save that runs, or already taken over by another.
    if (fd.get() < 0 || ::fstat(fd.get(), &held) != 0 || !S_ISREG(held.st_mode) ||
        held.st_uid != ::geteuid() || ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0 ||
        !names(journal, fd.get())) {
        return;
    }
    handle(parse(readAll(fd.get())));
    ::unlink(journal.c_str());
}

}  // namespace qm::files
