#include "runtime/matfile/matfile.h"

#include <fcntl.h>
#include <matio.h>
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

// --- writing ------------------------------------------------------------------------------------

// Level 5 element sizes are 32-bit; a larger array would be written with a wrapped size.
constexpr std::size_t kMaxElementBytes = 0xffffffffu - 4096;

MatVar created(matvar_t* var, const std::string& where) {
    if (var == nullptr) throw RuntimeError(where + " could not be prepared for writing");
    return MatVar(var);
}

MatVar toMatVar(const Value& v, const char* name, const std::string& where, int depth);

// Hands `element` to the container only when libmatio has really taken it: the setters return
// NULL both for success without an earlier element and for failure.
void attachCell(matvar_t& cell, std::size_t index, MatVar element, const std::string& where) {
    const int k = static_cast<int>(index);
    MatVar previous(Mat_VarSetCell(&cell, k, element.get()));
    if (Mat_VarGetCell(&cell, k) != element.get()) {
        throw RuntimeError(where + ": a cell could not be stored");
    }
    static_cast<void>(element.release());  // owned by the cell from here on
}

void attachField(matvar_t& record, std::size_t field, std::size_t index, MatVar element,
                 const std::string& where) {
    MatVar previous(Mat_VarSetStructFieldByIndex(&record, field, index, element.get()));
    if (Mat_VarGetStructFieldByIndex(&record, field, index) != element.get()) {
        throw RuntimeError(where + ": a field could not be stored");
    }
    static_cast<void>(element.release());  // owned by the struct from here on
}

MatVar toMatVar(const Value& v, const char* name, const std::string& where, int depth) {
    if (depth > level5::kMaxNesting) {
        throw RuntimeError(where + " nests cells and structs more than " +
                           std::to_string(level5::kMaxNesting) + " levels deep");
    }
    std::size_t dims[2] = {v.rows(), v.cols()};
    switch (v.kind()) {
        case ValueKind::Undefined: throw RuntimeError(where + " is undefined");
        case ValueKind::Double: {
            if (v.numel() > kMaxElementBytes / 8) throw RuntimeError(where + " is too large");
            // Borrowed (MAT_F_DONT_COPY_DATA): the values outlive the write, and results are
            // the bulk of a saved state.
            void* data = v.isEmpty() ? nullptr : const_cast<double*>(v.numbers().data());
            return created(Mat_VarCreate(name, MAT_C_DOUBLE, MAT_T_DOUBLE, 2, dims, data,
                                         MAT_F_DONT_COPY_DATA),
                           where);
        }
        case ValueKind::Char: {
            const CharElements elements = toElements(v);
            const std::string utf8 = encodeUtf8(elements.columnMajor);
            if (utf8.size() > kMaxElementBytes) throw RuntimeError(where + " is too large");
            dims[0] = elements.rows;
            dims[1] = elements.cols;
            // Copied: libmatio keeps its own copy of the UTF-8 bytes, whose length it counts
            // from the characters; that count must be ours.
            MatVar var = created(Mat_VarCreate(name, MAT_C_CHAR, MAT_T_UTF8, 2, dims,
                                               utf8.empty() ? nullptr
                                                            : const_cast<char*>(utf8.data()),
                                               0),
                                 where);
            if (var->nbytes != utf8.size()) throw RuntimeError(where + ": text not stored");
            return var;
        }
        case ValueKind::Cell: {
            if (v.numel() > INT_MAX) throw RuntimeError(where + " has too many cells");
            MatVar var = created(Mat_VarCreate(name, MAT_C_CELL, MAT_T_CELL, 2, dims, nullptr, 0),
                                 where);
            const auto elements = v.cells();
            for (std::size_t k = 0; k < elements.size(); ++k) {
                attachCell(*var, k, toMatVar(elements[k], nullptr, where, depth + 1), where);
            }
            return var;
        }
        case ValueKind::Struct: {
            const auto& fieldNames = v.fieldNames();
            if (fieldNames.empty() && v.numel() > level5::kMaxFieldlessRecords) {
                throw RuntimeError(where + " has " + std::to_string(v.numel()) +
                                   " records without fields, more than a file may hold");
            }
            std::vector<const char*> names;
            for (const auto& f : fieldNames) names.push_back(f.c_str());
            MatVar var = created(Mat_VarCreateStruct(name, 2, dims, names.data(),
                                                     static_cast<unsigned>(names.size())),
                                 where);
            for (std::size_t k = 0; k < v.numel() && !fieldNames.empty(); ++k) {
                const auto fields = v.fieldsOf(k + 1);
                for (std::size_t f = 0; f < fields.size(); ++f) {
                    attachField(*var, f, k, toMatVar(fields[f], nullptr, where, depth + 1),
                                where);
                }
            }
            return var;
        }
    }
    throw RuntimeError(where + " has an unknown class");
}

// Writes the prepared variables into the new file at `path` and reads it back.
void writeTo(const std::filesystem::path& path, const std::vector<MatVar>& prepared,
             const std::vector<std::string>& names) {
    {
        MatioLog log;
        MatFile mat(Mat_CreateVer(path.c_str(), nullptr, MAT_FT_MAT5));
        if (!mat || log.failed()) {
            throw RuntimeError("the MAT-file could not be created" + log.detail());
        }
        for (std::size_t i = 0; i < prepared.size(); ++i) {
            if (Mat_VarWrite(mat.get(), prepared[i].get(), MAT_COMPRESSION_NONE) != 0 ||
                log.failed()) {
                throw RuntimeError("variable '" + names[i] + "' could not be written" +
                                   log.detail());
            }
        }
        if (Mat_Close(mat.release()) != 0 || log.failed()) {
            throw RuntimeError("the file could not be completed" + log.detail());
        }
    }
    // The file must read back whole before it may replace anything.
    try {
        if (level5::check(path).names() != names) throw RuntimeError("");
    } catch (const RuntimeError&) {
        throw RuntimeError("the written file did not read back whole (the disk may be full)");
    }
}

void writeAll(const std::filesystem::path& file, const std::vector<Variable>& variables) {
    // Everything is prepared first: a value that cannot be written fails before any file exists.
    std::vector<MatVar> prepared;
    std::vector<std::string> names;
    for (const auto& [name, value] : variables) {
        if (name.empty() || name.find('\0') != std::string::npos) {
            throw RuntimeError("a variable has no valid name");
        }
        prepared.push_back(toMatVar(value, name.c_str(), "variable '" + name + "'", 0));
        names.push_back(name);
    }
    replaceFile(file, [&](int temporary) {
        writeTo("/proc/self/fd/" + std::to_string(temporary), prepared, names);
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

// Loads under a shared lock, so that no save rewrites the file meanwhile, and from the one
// descriptor the lock holds: whatever is renamed into the file's place during the load is never
// read. A file that a save left unfinished is refused as damaged, naming the complete copy of the
// new contents it kept.
Contents loadLocked(const std::filesystem::path& file, const level5::Wanted& wanted,
                    const Screen& screen, const level5::Memory& memory = {}) {
    const ReadLock lock(file);
    try {
        return Contents(level5::read(lock.fd(), file, wanted, screen, memory));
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
    return loadLocked(existingMatFile(file), level5::Wanted{{}, true}, {});
}

Contents load(const std::filesystem::path& file, const std::vector<std::string_view>& names,
              const Screen& screen, const level5::Memory& memory) {
    return loadLocked(existingMatFile(file), level5::Wanted{names, false}, screen, memory);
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
