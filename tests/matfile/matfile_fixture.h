// A fresh folder per test, removed afterwards.
#pragma once

#include <gtest/gtest.h>

#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "runtime/matfile/matfile.h"
#include "runtime/value.h"

namespace qm {

// Readable failures: class, shape and contents, nested values in braces.
inline void PrintTo(const Value& v, std::ostream* os) {
    *os << describeShape(v);
    if (v.isDouble() && v.numel() <= 12) {
        for (double d : v.numbers()) *os << ' ' << d;
    } else if (v.isChar()) {
        *os << " '" << std::string(v.chars().begin(), v.chars().end()) << "'";
    } else if (v.isCell()) {
        *os << " {";
        for (const Value& e : v.cells()) PrintTo(e, os), *os << ';';
        *os << '}';
    } else if (v.isStruct()) {
        for (std::size_t k = 1; k <= v.numel(); ++k) {
            *os << " (";
            for (const auto& f : v.fieldNames())
                *os << f << '=', PrintTo(v.field(k, f), os), *os << ';';
            *os << ')';
        }
    }
}

}  // namespace qm

namespace qm::matfile {

// The message of the error that `load` fails with, or "(loaded)".
inline std::string loadError(const std::function<void()>& load) {
    try {
        load();
    } catch (const RuntimeError& e) {
        return e.what();
    }
    return "(loaded)";
}

// What `act` ends with: "done", or the message of its error.
inline std::string outcome(const std::function<void()>& act) {
    try {
        act();
        return "done";
    } catch (const RuntimeError& e) {
        return e.what();
    }
}

// The path that a message names after "kept in '", or empty.
inline std::filesystem::path keptCopyIn(const std::string& message) {
    const std::string marker = "kept in '";
    const std::size_t at = message.find(marker);
    if (at == std::string::npos) return {};
    const std::size_t from = at + marker.size();
    const std::size_t to = message.find('\'', from);
    return to == std::string::npos ? std::filesystem::path()
                                   : std::filesystem::path(message.substr(from, to - from));
}

// Whether `file` loads as exactly these variables.
inline bool holds(const std::filesystem::path& file, const std::vector<Variable>& variables) {
    try {
        return load(file).variables() == variables;
    } catch (const RuntimeError&) {
        return false;
    }
}

class MatFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        // Parameterised tests have "/" in their names: one folder all the same.
        std::string name = std::string(info->test_suite_name()) + "_" + info->name();
        std::replace(name.begin(), name.end(), '/', '_');
        dir_ = std::filesystem::temp_directory_path() /
               ("qm_matfile_" + std::to_string(::getpid()) + "_" + name);
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_);
        // Copies that saves keep go to a folder of the test's own, beside its folder.
        std::filesystem::remove_all(stateHome());
        ::setenv("XDG_STATE_HOME", stateHome().c_str(), 1);
    }
    void TearDown() override {
        std::error_code ec;
        std::filesystem::permissions(dir_, std::filesystem::perms::owner_all, ec);
        std::filesystem::remove_all(dir_, ec);
        std::filesystem::remove_all(stateHome(), ec);
    }
    std::filesystem::path path(const std::string& name) const { return dir_ / name; }
    std::filesystem::path stateHome() const { return dir_.string() + "-state"; }
    // Where saves of this test keep their copies.
    std::filesystem::path keptCopies() const { return stateHome() / "quillmere"; }
    const std::filesystem::path& dir() const { return dir_; }

private:
    std::filesystem::path dir_;
};

}  // namespace qm::matfile
