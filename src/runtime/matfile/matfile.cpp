#include "runtime/matfile/matfile.h"

#include <fcntl.h>
#include <matio.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <system_error>

#include "runtime/matfile/chartext.h"
#include "runtime/matfile/level5.h"
#include "runtime/matfile/replace.h"
#include "runtime/matfile/writer.h"

namespace qm::matfile {

// --- Contents -----------------------------------------------------------------------------------

bool Contents::has(std::string_view name) const {
    return std::any_of(variables_.begin(), variables_.end(),
                       [&](const Variable& v) { return v.first == name; });
}

const Value& Contents::get(std::string_view name) const {
    // A later variable of the same name replaces an earlier one, as loading assigns in order.
    const auto it = std::find_if(variables_.rbegin(), variables_.rend(),
                                 [&](const Variable& v) { return v.first == name; });
    if (it == variables_.rend()) {
        throw RuntimeError("Undefined function or variable '" + std::string(name) + "'.");
    }
    return it->second;
}

namespace {

// --- libmatio handles ---------------------------------------------------------------------------

struct MatFileCloser {
    void operator()(mat_t* mat) const { Mat_Close(mat); }
};
using MatFile = std::unique_ptr<mat_t, MatFileCloser>;

struct MatVarFreer {
    void operator()(matvar_t* var) const { Mat_VarFree(var); }
};
using MatVar = std::unique_ptr<matvar_t, MatVarFreer>;

// libmatio reports a truncated or inconsistent file only through its log, and still returns
// partly filled variables. The handler keeps the first warning or error of the current
// operation so that the operation can fail with it.
thread_local std::string* currentLog = nullptr;

void onMatioLog(int level, char* message) noexcept {
    constexpr int kFailures =
        MATIO_LOG_LEVEL_ERROR | MATIO_LOG_LEVEL_CRITICAL | MATIO_LOG_LEVEL_WARNING;
    if ((level & kFailures) == 0 || currentLog == nullptr || !currentLog->empty()) return;
    try {
        *currentLog = message != nullptr && *message != '\0' ? message : "unspecified failure";
    } catch (...) {
        // Out of memory while noting a failure: the operation's own checks still fail it.
    }
}

class MatioLog {
public:
    MatioLog() : previous_(currentLog) {
        static std::once_flag installed;
        std::call_once(installed, [] { Mat_LogInitFunc("quillmere", onMatioLog); });
        currentLog = &message_;
    }
    ~MatioLog() { currentLog = previous_; }
    MatioLog(const MatioLog&) = delete;
    MatioLog& operator=(const MatioLog&) = delete;

    bool failed() const { return !message_.empty(); }
    std::string detail() const { return failed() ? " (" + message_ + ")" : ""; }
    // "Couldn't allocate memory for the data", "Error allocating memory for dims", "Mat_VarRead5:
    // Allocation of data pointer failed": memory ran out, whatever the file holds.
    bool ranOutOfMemory() const {
        return message_.find("llocat") != std::string::npos;
    }

private:
    std::string message_;
    std::string* previous_;
};

[[noreturn]] void damaged(const std::string& detail) {
    throw RuntimeError("the file is damaged (" + detail + ")");
}

// --- reading ------------------------------------------------------------------------------------

struct Shape {
    std::size_t rows = 0;
    std::size_t cols = 0;
    std::size_t numel = 0;
};

Shape shapeOf(const matvar_t& var, const std::string& where) {
    if (var.rank < 2 || var.dims == nullptr) damaged(where + " has no dimensions");
    Shape s{var.dims[0], var.dims[1], 0};
    for (int k = 2; k < var.rank; ++k) {
        if (var.dims[k] != 1) damaged(where + " is not two-dimensional");
    }
    if (s.cols != 0 && s.rows > SIZE_MAX / s.cols) damaged(where + " has too many elements");
    s.numel = s.rows * s.cols;
    return s;
}

// The stored data of a variable, checked to hold `count` items of `size` bytes.
const void* dataOf(const matvar_t& var, std::size_t count, std::size_t size,
                   const std::string& where) {
    if (count == 0) return nullptr;
    if (var.data == nullptr || var.nbytes / size < count) damaged(where + " lacks its data");
    return var.data;
}

template <class T>
Value numbersAs(const matvar_t& var, const Shape& s, const std::string& where) {
    const auto* data = static_cast<const T*>(dataOf(var, s.numel, sizeof(T), where));
    std::vector<double> numbers(s.numel);
    for (std::size_t i = 0; i < s.numel; ++i) numbers[i] = static_cast<double>(data[i]);
    return Value::matrix(s.rows, s.cols, std::move(numbers));
}

// Logical, integer and single arrays come back as doubles: the run-time holds no other numbers.
Value numbers(const matvar_t& var, const Shape& s, const std::string& where) {
    if (var.isComplex) throw RuntimeError(where + " holds complex numbers, which cannot be read");
    switch (var.class_type) {
        case MAT_C_DOUBLE: return numbersAs<double>(var, s, where);
        case MAT_C_SINGLE: return numbersAs<float>(var, s, where);
        case MAT_C_INT8: return numbersAs<std::int8_t>(var, s, where);
        case MAT_C_UINT8: return numbersAs<std::uint8_t>(var, s, where);
        case MAT_C_INT16: return numbersAs<std::int16_t>(var, s, where);
        case MAT_C_UINT16: return numbersAs<std::uint16_t>(var, s, where);
        case MAT_C_INT32: return numbersAs<std::int32_t>(var, s, where);
        case MAT_C_UINT32: return numbersAs<std::uint32_t>(var, s, where);
        case MAT_C_INT64: return numbersAs<std::int64_t>(var, s, where);
        case MAT_C_UINT64: return numbersAs<std::uint64_t>(var, s, where);
        default: damaged(where + " has an unknown numeric class");
    }
}

Value characters(const matvar_t& var, const Shape& s, const std::string& where) {
    std::vector<char32_t> elements;
    switch (var.data_type) {
        case MAT_T_UINT16:
        case MAT_T_UTF16: {
            const auto* units =
                static_cast<const std::uint16_t*>(dataOf(var, s.numel, 2, where));
            elements.assign(units, units + s.numel);
            break;
        }
        case MAT_T_UINT8:
        case MAT_T_INT8: {
            const auto* bytes = static_cast<const unsigned char*>(dataOf(var, s.numel, 1, where));
            elements.assign(bytes, bytes + s.numel);
            break;
        }
        case MAT_T_UTF8: {
            // libmatio counts a character as a code point, MATLAB as a UTF-16 code unit.
            const auto* bytes = static_cast<const char*>(dataOf(var, var.nbytes, 1, where));
            elements = decodeUtf8(std::string_view(bytes, var.nbytes));
            if (elements.size() != s.numel) elements = toUtf16Units(elements);
            if (elements.size() != s.numel) damaged(where + " has text of the wrong length");
            break;
        }
        default: damaged(where + " stores characters of an unknown type");
    }
    return fromElements(s.rows, s.cols, elements);
}

Value toValue(matvar_t& var, const std::string& where, int depth);

Value cells(matvar_t& var, const Shape& s, const std::string& where, int depth) {
    if (s.numel > INT_MAX) damaged(where + " has too many cells");
    Value out = Value::cell(s.rows, s.cols);
    for (std::size_t k = 0; k < s.numel; ++k) {
        matvar_t* element = Mat_VarGetCell(&var, static_cast<int>(k));
        if (element == nullptr) damaged(where + " lacks a cell");
        out.setCell(k + 1, toValue(*element, where, depth + 1));
    }
    return out;
}

Value structs(matvar_t& var, const Shape& s, const std::string& where, int depth) {
    const unsigned fieldCount = Mat_VarGetNumberOfFields(&var);
    char* const* names = Mat_VarGetStructFieldnames(&var);
    if (fieldCount > 0 && names == nullptr) damaged(where + " lacks its field names");
    std::vector<std::string> fieldNames;
    for (unsigned f = 0; f < fieldCount; ++f) {
        if (names[f] == nullptr) damaged(where + " lacks a field name");
        fieldNames.emplace_back(names[f]);
    }
    Value out = Value::structArray(fieldNames, s.rows, s.cols);
    for (std::size_t k = 0; k < s.numel && fieldCount > 0; ++k) {
        for (unsigned f = 0; f < fieldCount; ++f) {
            matvar_t* field = Mat_VarGetStructFieldByIndex(&var, f, k);
            if (field == nullptr) damaged(where + " lacks field '" + fieldNames[f] + "'");
            out.setField(k + 1, fieldNames[f], toValue(*field, where, depth + 1));
        }
    }
    return out;
}

Value toValue(matvar_t& var, const std::string& where, int depth) {
    if (depth > level5::kMaxNesting) damaged(where + " is nested too deeply");
    // An element stored with no bytes at all (MATLAB writes [] in cells so).
    if (var.class_type == MAT_C_EMPTY) return Value::empty();
    const Shape s = shapeOf(var, where);
    switch (var.class_type) {
        case MAT_C_CHAR: return characters(var, s, where);
        case MAT_C_CELL: return cells(var, s, where, depth);
        case MAT_C_STRUCT: return structs(var, s, where, depth);
        case MAT_C_SPARSE:
            throw RuntimeError(where + " holds a sparse array, which cannot be read");
        case MAT_C_OBJECT:
        case MAT_C_OPAQUE: throw RuntimeError(where + " holds an object, which cannot be read");
        case MAT_C_FUNCTION:
            throw RuntimeError(where + " holds a function handle, which cannot be read");
        default: return numbers(var, s, where);
    }
}

// Reads the variables `names`, which `file` holds in this order and nothing else but libmatio's
// subsystem data. Memory that runs out in libmatio is a bad_alloc, as it is in our own code.
std::vector<Variable> readAll(const std::filesystem::path& file,
                              const std::vector<std::string>& names) {
    MatioLog log;
    const auto failed = [&](const char* what) {
        if (log.ranOutOfMemory()) throw std::bad_alloc();
        damaged(what + log.detail());
    };
    MatFile mat(Mat_Open(file.c_str(), MAT_ACC_RDONLY));
    if (!mat || log.failed()) failed("the MAT-file library could not open it");
    if (Mat_GetVersion(mat.get()) != MAT_FT_MAT5) {
        damaged("the MAT-file library does not read it as a Level 5 file");
    }

    std::vector<Variable> variables;
    while (true) {
        MatVar var(Mat_VarReadNext(mat.get()));
        if (log.failed()) failed("the MAT-file library failed to read it");
        if (!var) break;
        if (var->name == nullptr || *var->name == '\0') continue;  // libmatio's subsystem data
        const std::size_t index = variables.size();
        if (index >= names.size() || names[index] != var->name) {
            damaged("variable '" + std::string(var->name) + "' was not expected there");
        }
        Value value = toValue(*var, "variable '" + names[index] + "'", 0);
        variables.emplace_back(names[index], std::move(value));
    }
    if (variables.size() != names.size()) {
        damaged("the MAT-file library did not read every variable");
    }
    return variables;
}

// A file descriptor, closed when it goes.
class Descriptor {
public:
    explicit Descriptor(int fd, const char* what) : fd_(fd) {
        if (fd_ < 0) throw RuntimeError(std::string(what) + ": " + std::strerror(errno));
    }
    ~Descriptor() { ::close(fd_); }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

// Reads the variables to be read. libmatio reads the file itself when it holds nothing else;
// otherwise it reads a copy in memory that holds only them, in forms it reads, so that it never
// sees a variable that was not walked.
std::vector<Variable> readChosen(const std::filesystem::path& file,
                                 const level5::FileSummary& summary) {
    std::vector<std::string> names;
    bool whole = true;
    for (const level5::VariableSummary& v : summary.variables) {
        if (v.read) names.push_back(v.name);
        whole = whole && v.read && !v.rewrite;
    }
    if (whole) return readAll(file, names);
    const Descriptor copy(::memfd_create("quillmere-load", MFD_CLOEXEC | MFD_ALLOW_SEALING),
                          "it could not be copied");
    level5::writeReadable(file, summary, copy.get());
    return readAll("/proc/self/fd/" + std::to_string(copy.get()), names);
}

// --- writing ------------------------------------------------------------------------------------

// The file is read back through a descriptor of its own where the system gives one, so that
// nothing the writing descriptor holds stands in for what the file holds.
void checkWritten(const Level5Image& image, int fd) {
    const int reopened =
        ::open(("/proc/self/fd/" + std::to_string(fd)).c_str(), O_RDONLY | O_CLOEXEC);
    try {
        image.check(reopened >= 0 ? reopened : fd);
    } catch (...) {
        if (reopened >= 0) ::close(reopened);
        throw;
    }
    if (reopened >= 0) ::close(reopened);
}

void writeAll(const std::filesystem::path& file, const std::vector<Variable>& variables) {
    // Laid out first: a value that cannot be written fails before any file exists.
    const Level5Image image(variables);
    replaceFile(file, [&](int temporary) {
        image.writeTo(temporary);
        checkWritten(image, temporary);
    });
}

}  // namespace

void save(const std::filesystem::path& file, const std::vector<Variable>& variables) {
    const std::filesystem::path named = withMatExtension(file);
    try {
        writeAll(named, variables);
    } catch (const RuntimeError& e) {
        throw RuntimeError("Unable to write file '" + named.string() + "': " + e.what() + ".");
    } catch (const std::bad_alloc&) {
        throw RuntimeError("Unable to write file '" + named.string() + "': out of memory.");
    }
}

namespace {

// Reads the variables that `wants` names; of two with one name only the later is read, as
// loading assigns in order. The others are passed over by their headers. A variable to be read
// of a class the run-time does not hold is refused.
Contents loadWanted(const std::filesystem::path& file, const level5::Wants& wants,
                    const Screen& screen, const level5::Memory& memory) {
    const level5::FileSummary summary = level5::check(
        file, [&](std::string_view name) { return !name.empty() && wants(name); }, screen,
        memory);
    const std::string prefix = "Unable to read file '" + file.string() + "': ";
    for (const level5::VariableSummary& v : summary.variables) {
        if (v.read && !v.refusal.empty()) throw RuntimeError(prefix + v.refusal + ".");
    }
    try {
        return Contents(readChosen(file, summary));
    } catch (const RuntimeError& e) {
        throw RuntimeError(prefix + e.what() + ".");
    } catch (const std::bad_alloc&) {
        throw RuntimeError(prefix + std::string(level5::kNoMemory) + ".");
    }
}

// Loads under a shared lock, so that no save rewrites the file meanwhile. A file that a save
// left unfinished is refused as damaged, naming the complete copy of the new contents it kept.
Contents loadLocked(const std::filesystem::path& file, const level5::Wants& wants,
                    const Screen& screen, const level5::Memory& memory = {}) {
    const ReadLock lock(file);
    try {
        return loadWanted(file, wants, screen, memory);
    } catch (const RuntimeError& e) {
        const UnfinishedSave unfinished = unfinishedSave(file);
        const std::string kept = "'" + unfinished.keptCopy.string() + "'";
        if (unfinished.marked) {
            throw RuntimeError("Unable to read file '" + file.string() + "': the file is damaged "
                               "(a save to it did not finish)" +
                               (unfinished.keptCopy.empty()
                                    ? std::string()
                                    : "; its complete new contents are kept in " + kept) +
                               ".");
        }
        if (unfinished.keptCopy.empty()) throw;
        std::string message = e.what();
        if (!message.empty() && message.back() == '.') message.pop_back();
        throw RuntimeError(message + "; the complete new contents of a save to it that did not "
                           "finish are kept in " + kept + ".");
    }
}

}  // namespace

Contents load(const std::filesystem::path& file) {
    return loadLocked(existingMatFile(file), [](std::string_view) { return true; }, {});
}

Contents load(const std::filesystem::path& file, const std::vector<std::string_view>& names,
              const Screen& screen, const level5::Memory& memory) {
    return loadLocked(
        existingMatFile(file),
        [&](std::string_view name) {
            return std::find(names.begin(), names.end(), name) != names.end();
        },
        screen, memory);
}

std::filesystem::path companionFile(std::string_view bareName,
                                    const std::filesystem::path& programDir) {
    const std::filesystem::path name(std::string(bareName) + ".mat");
    std::error_code ec;
    if (std::filesystem::is_regular_file(name, ec)) return name;
    const std::filesystem::path beside = programDir / name;
    if (!programDir.empty() && std::filesystem::is_regular_file(beside, ec)) return beside;
    return name;
}

}  // namespace qm::matfile
