// Saves of one file at the same time take their turns, and a load meanwhile reads one whole file:
// after two saves at once the file holds one of them whole, in place and by rename, round after
// round, and every load on the way gives a complete file.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "matfile_fixture.h"
#include "runtime/matfile/matfile.h"

namespace qm::matfile {
namespace {

namespace fs = std::filesystem;

constexpr int kRounds = 40;

// 1 MB of `fill`, named by `who`.
std::vector<Variable> contentsOf(const std::string& who, double fill) {
    return {{"param", Value::cellRow({Value::text(who),
                                      Value::matrix(400, 320, std::vector<double>(128000, fill))})},
            {"CONT", Value::scalar(fill)}};
}

// A child process that waits at the pipe `gate` until the parent closes it, then runs `body` and
// exits with what it returns.
pid_t startAtGate(const int gate[2], const std::function<int()>& body) {
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(gate[1]);
        char ignored;
        static_cast<void>(::read(gate[0], &ignored, 1));
        ::_exit(body());
    }
    return child;
}

int exitCode(pid_t child) {
    int status = 0;
    if (::waitpid(child, &status, 0) != child) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
}

class ConcurrentSaves : public MatFileTest {
protected:
    // One round: two saves at once and a load after another while they run; what went wrong.
    std::string round(int r, const fs::path& file) {
        const std::vector<Variable> before = load(file).variables();
        const std::vector<Variable> first = contentsOf("first " + std::to_string(r), 2 * r + 1);
        const std::vector<Variable> second = contentsOf("second " + std::to_string(r), 2 * r + 2);
        int gate[2];
        if (::pipe(gate) != 0) return "no pipe";
        const auto saving = [&](const std::vector<Variable>& contents) {
            return [&file, &contents] {
                try {
                    save(file, contents);
                    return 0;
                } catch (const RuntimeError&) {
                    return 1;
                }
            };
        };
        const pid_t a = startAtGate(gate, saving(first));
        const pid_t b = startAtGate(gate, saving(second));
        // Loads until both saves have ended (and been reaped), then once more.
        const pid_t reader = startAtGate(gate, [&] {
            for (bool last = false;; last = ::kill(a, 0) != 0 && ::kill(b, 0) != 0) {
                try {
                    const std::vector<Variable> got = load(file).variables();
                    if (got != before && got != first && got != second) return 2;
                } catch (const RuntimeError&) {
                    return 3;
                }
                if (last) return 0;
            }
        });
        ::close(gate[0]);
        ::close(gate[1]);
        std::string problems;
        if (exitCode(a) != 0 || exitCode(b) != 0) problems += "a save failed; ";
        const int read = exitCode(reader);
        if (read == 2) problems += "a load read a mix; ";
        if (read == 3) problems += "a load failed; ";
        if (read != 0 && read != 2 && read != 3) problems += "the load ended otherwise; ";
        const std::vector<Variable> after = load(file).variables();
        if (after != first && after != second) problems += "the file holds neither save; ";
        for (const auto& e : fs::directory_iterator(dir())) {
            const fs::path name = e.path().filename();
            if (name != "data.mat" && name != "link.mat") {
                problems += "left " + name.string() + "; ";
            }
        }
        return problems.empty() ? "" : "round " + std::to_string(r) + ": " + problems + "\n";
    }
};

TEST_F(ConcurrentSaves, TwoSavesAtOnceLeaveOneCompleteFileAndLoadsReadWholeFiles) {
    for (const bool inPlace : {true, false}) {
        SCOPED_TRACE(inPlace ? "in place" : "by rename");
        fs::remove_all(dir());
        fs::create_directories(dir());
        const fs::path file = path("data.mat");
        save(file, contentsOf("old", 0));
        if (inPlace) fs::create_hard_link(file, path("link.mat"));
        std::string problems;
        for (int r = 0; r < kRounds; ++r) problems += round(r, file);
        EXPECT_EQ(problems, "");
        if (inPlace) {
            EXPECT_EQ(fs::hard_link_count(file), 2u);
        }
    }
}

}  // namespace
}  // namespace qm::matfile
