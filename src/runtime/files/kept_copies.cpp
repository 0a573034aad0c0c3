#include "runtime/files/kept_copies.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cerrno>
#include <cstdlib>
#include <random>
#include <string_view>
#include <system_error>

#include "runtime/files/checked_io.h"
#include "runtime/files/save_journal.h"
#include "runtime/value.h"

namespace qm::files {

namespace fs = std::filesystem;

namespace {

// Whether folders may be made for the user at `folder`, an absolute path: what exists of it (the
// folder, or else the nearest folder above it that exists) is the user's own, or a shared folder
// (sticky, which everyone may write) where every user makes their own. Root, whose privileges
// reach every folder, must not make folders of its own in another user's home (sudo that keeps
// HOME): that user could no longer use them. Where what exists is no folder, or cannot be looked
// at, making the folder fails and says why.
bool usersOwnPlace(const fs::path& folder) {
    constexpr mode_t kShared = S_ISVTX | S_IWOTH;
    for (fs::path at = folder;; at = at.parent_path()) {
        struct stat st {};
        if (::stat(at.c_str(), &st) == 0) {
            return !S_ISDIR(st.st_mode) || st.st_uid == ::geteuid() ||
                   (st.st_mode & kShared) == kShared;
        }
        if (errno != ENOENT || at == at.parent_path()) return true;
    }
}

// The base folder named by the environment variable `name`, where it is absolute (a relative one
// is ignored, as the convention says) and the user's own (usersOwnPlace); else empty.
fs::path usersFolderIn(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value != '/' || !usersOwnPlace(value)) return {};
    return value;
}

// The user's home: HOME where it is theirs, else the home folder of the user the program runs
// as, from the user database, where that is theirs.
fs::path homeFolder() {
    if (fs::path home = usersFolderIn("HOME"); !home.empty()) return home;
    const passwd* entry = ::getpwuid(::geteuid());
    if (entry != nullptr && entry->pw_dir != nullptr && *entry->pw_dir == '/' &&
        usersOwnPlace(entry->pw_dir)) {
        return entry->pw_dir;
    }
    return {};
}

// The folder and the folders above it that are missing, each made for the user alone, and its
// name in the folder above flushed to disk: a copy kept there must outlive a crash.
int makeFolders(const fs::path& folder) {
    fs::path at;
    for (const fs::path& part : folder) {
        const fs::path above = at;
        at /= part;
        if (::mkdir(at.c_str(), 0700) != 0) {
            if (errno != EEXIST) return errno;
            continue;
        }
        const int fd = ::open(above.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) continue;
        const int flushed = ::fsync(fd);
        const int error = errno;
        ::close(fd);
        if (flushed != 0 && error != EINVAL) return error;
    }
    return 0;
}

constexpr std::string_view kRecordPrefix = ".copy.";

constexpr std::string_view kMarkText = "MAT-file being saved: incomplete until its save finishes";
constexpr std::string_view kMarkCopy = "; its complete copy: *.";
constexpr std::size_t kTokenSize = 16;

}  // namespace

fs::path keptCopiesFolder() {
    // Another user's state folder (sudo that keeps the environment) is passed over like HOME.
    if (const fs::path state = usersFolderIn("XDG_STATE_HOME"); !state.empty()) {
        return state / "quillmere";
    }
    const fs::path home = homeFolder();
    return home.empty() ? fs::path() : home / ".local" / "state" / "quillmere";
}

fs::path existingKeptCopiesFolder() {
    const fs::path folder = keptCopiesFolder();
    struct stat st {};
    if (folder.empty() || ::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) ||
        st.st_uid != ::geteuid()) {
        return {};
    }
    return folder;
}

fs::path openKeptCopiesFolder() {
    const fs::path folder = keptCopiesFolder();
    if (folder.empty()) {
        throw RuntimeError("there is no folder for kept copies: the user has no home folder");
    }
    const auto refuse = [&](const std::string& why) {
        throw RuntimeError("the folder for kept copies '" + folder.string() + "' " + why);
    };
    if (const int error = makeFolders(folder); error != 0) {
        refuse("could not be made (" + reasonFor(error) + ")");
    }
    struct stat st {};
    if (::lstat(folder.c_str(), &st) != 0) refuse("could not be made (" + reasonFor(errno) + ")");
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) refuse("is not the user's own");
    if ((st.st_mode & 077) != 0 && ::chmod(folder.c_str(), st.st_mode & 07700) != 0) {
        refuse("could not be made the user's alone (" + reasonFor(errno) + ")");
    }
    // A folder that cannot be read cannot be flushed, so a copy's name there may not be on disk
    // when the file refers to it; nor can the saves that are to remove its copies find them.
    if (::faccessat(AT_FDCWD, folder.c_str(), R_OK, AT_EACCESS) != 0) {
        refuse("may not be read: " + reasonFor(errno));
    }
    return folder;
}

std::string randomToken() {
    std::array<unsigned char, kTokenSize / 2> bytes{};
    std::size_t got = 0;
    while (got < bytes.size()) {
        const ssize_t n = ::getrandom(bytes.data() + got, bytes.size() - got, 0);
        if (n > 0) {
            got += static_cast<std::size_t>(n);
        } else if (n < 0 && errno != EINTR) {
            // A system without the call: the library's source, which reads the same pool.
            std::random_device source;
            for (unsigned char& b : bytes) b = static_cast<unsigned char>(source());
            break;
        }
    }
    constexpr char kDigits[] = "0123456789abcdef";
    std::string token;
    for (const unsigned char b : bytes) {
        token += kDigits[b >> 4];
        token += kDigits[b & 15];
    }
    return token;
}

bool isToken(std::string_view text) {
    return text.size() == kTokenSize && std::all_of(text.begin(), text.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

SaveMark saveMark(const std::string& token) {
    SaveMark mark{};
    std::fill(mark.begin(), mark.end() - 4, ' ');
    std::string text(kMarkText);
    if (!token.empty()) text += std::string(kMarkCopy) + token + ".mat";
    std::copy(text.begin(), text.end(), mark.begin());
    return mark;
}

MarkRead readMark(const SaveMark& header) {
    const std::string_view text(header.data(), header.size());
    if (header == saveMark({})) return {true, {}};
    const std::size_t at = kMarkText.size() + kMarkCopy.size();
    const std::string_view token = text.substr(at, kTokenSize);
    if (isToken(token) && header == saveMark(std::string(token))) {
        return {true, std::string(token)};
    }
    return {};
}

MarkRead readMark(int fd) {
    SaveMark header{};
    try {
        if (readAt(fd, header.data(), header.size(), 0) != header.size()) return {};
    } catch (const RuntimeError&) {
        return {};
    }
    return readMark(header);
}

fs::path keptCopyPath(const fs::path& folder, const std::string& base, const std::string& token) {
    return folder / (base + "." + token + ".mat");
}

fs::path keptCopyFor(const std::string& token, const std::string& base) {
    const fs::path folder = existingKeptCopiesFolder();
    if (token.empty() || folder.empty()) return {};
    if (const fs::path named = keptCopyPath(folder, base, token); usersOwnFile(named)) {
        return named;
    }
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        if (tokenOfCopy(it->path().filename().string()) == token && usersOwnFile(it->path())) {
            return it->path();
        }
    }
    return {};
}

bool usersOwnFile(const fs::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid();
}

std::string_view tokenOfCopy(std::string_view name) {
    constexpr std::string_view kMat = ".mat";
    if (name.empty() || name.front() == '.' || !name.ends_with(kMat) ||
        name.size() < kTokenSize + kMat.size() + 2) {
        return {};
    }
    const std::string_view token = name.substr(name.size() - kMat.size() - kTokenSize, kTokenSize);
    const char before = name[name.size() - kMat.size() - kTokenSize - 1];
    return before == '.' && isToken(token) ? token : std::string_view();
}

std::string CopyRecord::name() const {
    return std::string(kRecordPrefix) + token + '.' + owner.key() + '.' +
           std::to_string(owner.device) + '.' + std::to_string(pathDigest);
}

bool CopyRecord::keptFor(const FileIdentity& identity, const fs::path& path) const {
    return owner.sameBirth(identity) &&
           (owner.device == identity.device || pathDigest == digestOf(path));
}

CopyRecord recordFor(const std::string& token, const FileIdentity& owner, const fs::path& path) {
    return {token, owner, digestOf(path)};
}

std::optional<CopyRecord> parseRecordName(std::string_view name) {
    if (!name.starts_with(kRecordPrefix)) return std::nullopt;
    std::vector<std::string_view> parts;
    for (std::string_view rest = name.substr(kRecordPrefix.size());;) {
        const std::size_t dot = rest.find('.');
        parts.push_back(rest.substr(0, dot));
        if (dot == std::string_view::npos) break;
        rest = rest.substr(dot + 1);
    }
    CopyRecord record;
    std::uint64_t inode = 0;
    std::uint64_t device = 0;
    const auto number = [](std::string_view text, std::uint64_t& value) {
        const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
        return !text.empty() && error == std::errc() && end == text.data() + text.size();
    };
    // <token>.<inode>-<kind><birth>.<device>.<digest>
    if (parts.size() != 4 || !isToken(parts[0])) return std::nullopt;
    const std::size_t dash = parts[1].find('-');
    if (dash == std::string_view::npos || dash + 1 >= parts[1].size()) return std::nullopt;
    const char kind = parts[1][dash + 1];
    if (!number(parts[1].substr(0, dash), inode) ||
        !number(parts[1].substr(dash + 2), record.owner.birth) || !number(parts[2], device) ||
        !number(parts[3], record.pathDigest) ||
        (kind != 'b' && kind != 'g' && kind != 'n')) {
        return std::nullopt;
    }
    record.token = std::string(parts[0]);
    record.owner.inode = static_cast<ino_t>(inode);
    record.owner.device = static_cast<dev_t>(device);
    record.owner.kind = static_cast<FileIdentity::Birth>(kind);
    return record;
}

std::uint64_t digestOf(const fs::path& path) {
    // FNV-1a: the same digest for the same path in every build, unlike std::hash.
    std::uint64_t digest = 14695981039346656037u;
    for (const unsigned char c : path.native()) {
        digest = (digest ^ c) * 1099511628211u;
    }
    return digest;
}

KeptCopiesListing KeptCopiesListing::read() {
    KeptCopiesListing listing;
    listing.folder_ = existingKeptCopiesFolder();
    DIR* folder = listing.folder_.empty() ? nullptr : ::opendir(listing.folder_.c_str());
    if (folder == nullptr) return listing;
    while (const dirent* entry = ::readdir(folder)) {
        const std::string_view name = entry->d_name;
        if (journalName(name)) {
            listing.journals_.emplace_back(name);
        } else if (name.starts_with(kRecordPrefix)) {
            listing.records_.emplace_back(name);
        } else if (!tokenOfCopy(name).empty()) {
            listing.copies_.emplace_back(name);
        }
    }
    ::closedir(folder);
    return listing;
}

std::vector<std::string> KeptCopiesListing::copiesOf(std::string_view token) const {
    std::vector<std::string> copies;
    for (const std::string& name : copies_) {
        if (tokenOfCopy(name) == token) copies.push_back(name);
    }
    return copies;
}

std::vector<CopyRecord> KeptCopiesListing::recordsOf(std::string_view token) const {
    std::vector<CopyRecord> records;
    for (const std::string& name : records_) {
        if (name.compare(kRecordPrefix.size(), token.size(), token) != 0) continue;
        std::optional<CopyRecord> record = parseRecordName(name);
        if (record && record->token == token) records.push_back(std::move(*record));
    }
    return records;
}

std::vector<CopyRecord> KeptCopiesListing::recordsFor(const FileIdentity& identity) const {
    // ".copy.<token>.<key>.": the key is looked for where it stands before anything is parsed.
    const std::string key = '.' + identity.key() + '.';
    std::vector<CopyRecord> records;
    for (const std::string& name : records_) {
        if (name.compare(kRecordPrefix.size() + kTokenSize, key.size(), key) != 0) continue;
        if (std::optional<CopyRecord> record = parseRecordName(name)) {
            records.push_back(std::move(*record));
        }
    }
    return records;
}

}  // namespace qm::files
