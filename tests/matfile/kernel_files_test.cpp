// The kernel's own files (proc, sysfs, cgroup and the like) look like regular files, but writing
// one sets something of the system: a save refuses them before it writes anything, and a load
// refuses them too, whatever link leads there.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "level5_builder.h"
#include "matfile_fixture.h"
#include "runtime/matfile/matfile.h"
#include "support/child_process.h"

namespace qm::matfile {
namespace {

namespace fs = std::filesystem;

const std::vector<Variable> kNew = {{"param", Value::text("new")}};

// A file of the kernel's control groups that nobody may write, where one is mounted.
fs::path readOnlyControlGroupFile() {
    std::ifstream mounts("/proc/self/mounts");
    std::string device, folder, type;
    for (std::string rest; mounts >> device >> folder >> type && std::getline(mounts, rest);) {
        if (type != "cgroup" && type != "cgroup2") continue;
        for (const char* name : {"cgroup.controllers", "cgroup.sane_behavior", "cgroup.stat"}) {
            struct stat st {};
            const fs::path file = fs::path(folder) / name;
            if (::stat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0222) == 0) {
                return file;
            }
        }
    }
    return {};
}

using KernelFiles = MatFileTest;

// A link named like a data file that leads to a file of the kernel: saved to, and loaded, in a
// process of its own (the files are its own, and a save that wrote them would change it).
TEST_F(KernelFiles, AreRefusedBeforeAnythingIsWrittenAndAreNotLoaded) {
    struct Target {
        const char* name;
        fs::path file;
    };
    std::vector<Target> targets = {
        {"the process's name (proc)", "/proc/self/comm"},
        {"the process's standing with the out-of-memory killer (proc)", "/proc/self/oom_score_adj"},
        {"the process's memory (proc)", "/proc/self/mem"},
        {"a new file in a folder of the process (proc)", "/proc/self/made-by-a-save.mat"},
        {"a setting of the kernel that nobody may write (sysfs)",
         "/sys/kernel/mm/transparent_hugepage/hpage_pmd_size"},
    };
    if (const fs::path group = readOnlyControlGroupFile(); !group.empty()) {
        targets.push_back({"a file of the control groups that nobody may write", group});
    } else {
        RecordProperty("cgroup", "no control groups are mounted here");
    }
    const std::string kernel = "it is a file of the system's kernel, not a data file; nothing "
                               "was changed.";
    for (const Target& target : targets) {
        SCOPED_TRACE(target.name);
        const bool exists = fs::exists(target.file);
        if (!exists && target.file.filename() != "made-by-a-save.mat") continue;
        const fs::path link = path("x.mat");
        fs::remove(link);
        fs::create_symlink(target.file, link);
        const qm::testing::ChildResult child = qm::testing::inChildProcess([&]() -> std::string {
            std::string before;
            std::ifstream(target.file) >> before;
            std::string problems;
            const std::string saved = outcome([&] { save(link, kNew); });
            if (saved != "Unable to write file '" + link.string() + "': " + kernel) {
                problems += "save: " + saved + "\n";
            }
            std::string after;
            std::ifstream(target.file) >> after;
            if (after != before) problems += "the file changed: " + after + "\n";
            if (fs::exists("/proc/self/made-by-a-save.mat")) problems += "a file was made\n";
            const std::string loaded = outcome([&] { load(link); });
            if (exists && loaded != "Unable to read file '" + link.string() + "': " + kernel) {
                problems += "load: " + loaded + "\n";
            }
            return problems;
        });
        EXPECT_EQ(child.signal, 0);
        EXPECT_EQ(child.answer, "");
        EXPECT_TRUE(fs::is_symlink(link));
        for (const auto& entry : fs::directory_iterator(dir())) {
            EXPECT_EQ(entry.path(), link) << "left behind";
        }
    }
}

}  // namespace
}  // namespace qm::matfile
