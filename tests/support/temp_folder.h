// A fresh folder for one test, removed afterwards; optionally the working directory while it
// lives (the companion window-data files are looked up there first).
#pragma once

#include <unistd.h>

#include <filesystem>
#include <string>
#include <system_error>

namespace qm::testing {

class TempFolder {
public:
    enum class Enter { No, Yes };

    explicit TempFolder(const std::string& name, Enter enter = Enter::No)
        : folder_(std::filesystem::temp_directory_path() /
                  ("qm_" + name + "_" + std::to_string(::getpid()))) {
        std::filesystem::remove_all(folder_);
        std::filesystem::create_directories(folder_);
        if (enter == Enter::Yes) {
            previous_ = std::filesystem::current_path();
            std::filesystem::current_path(folder_);
        }
    }
    ~TempFolder() {
        std::error_code ignored;
        if (!previous_.empty()) std::filesystem::current_path(previous_, ignored);
        std::filesystem::remove_all(folder_, ignored);
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    const std::filesystem::path& path() const { return folder_; }

private:
    std::filesystem::path folder_;
    std::filesystem::path previous_;
};

}  // namespace qm::testing
