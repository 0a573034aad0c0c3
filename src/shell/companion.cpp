/*
 * Chooses which companion window-data file is read and keeps saves off the program's own copies.
 * Both jobs build the path of the program's own file from World::programDir and compare paths with
 * sameFile, so different spellings of one path count as one file. An empty programDir switches off
 * both the fallback and the refusal.
 */
#include "shell/companion.h"

#include <algorithm>
#include <array>
#include <string>
#include <system_error>

#include "runtime/matfile/matfile.h"

namespace qm::shell {

namespace {

namespace fs = std::filesystem;

// Each companion file, and what the program builds from it.
struct Companion {
    std::string_view bareName;
    std::string_view builds;
};
constexpr std::array<Companion, 2> kCompanions = {{
    {"quillmere", "its main window at every start"},
    {"SaveLoad_Fig", "its Save and Load dialog"},
}};

bool sameFile(const fs::path& a, const fs::path& b) {
    std::error_code ec;
    if (fs::equivalent(a, b, ec)) return true;
    // A file that does not exist yet has no identity: compare where the paths lead.
    const fs::path ca = fs::weakly_canonical(fs::absolute(a, ec), ec);
    // A path that cannot be resolved counts as different from the other.
    if (ec) return false;
    const fs::path cb = fs::weakly_canonical(fs::absolute(b, ec), ec);
    return !ec && ca == cb;
}

bool holdsAny(const matfile::Contents& contents, const std::vector<std::string_view>& names) {
    return std::any_of(names.begin(), names.end(),
                       [&](std::string_view name) { return contents.has(name); });
}

}  // namespace

matfile::Contents loadCompanion(const World& world, std::string_view bareName,
                                const std::vector<std::string_view>& variables) {
    const fs::path found = matfile::companionFile(bareName, world.programDir);
    const fs::path own = world.programDir / (std::string(bareName) + ".mat");
    std::error_code ec;
    // With no second file to turn to, the load runs outside the try, so its error reaches the
    // caller.
    if (world.programDir.empty() || !fs::is_regular_file(own, ec) || sameFile(found, own)) {
        return matfile::load(found, variables);
    }
    try {
        matfile::Contents contents = matfile::load(found, variables);
        // One variable is enough to accept the file; with none, control leaves the try and reaches
        // the load below.
        if (holdsAny(contents, variables)) return contents;
    } catch (const RuntimeError&) {
        // Not a companion file the program can read: its own serves instead.
    }
    return matfile::load(own, variables);
}

void refuseOwnCompanionFile(const World& world, const fs::path& file) {
    if (world.programDir.empty()) return;
    // The extension comes before the comparison: a save to "quillmere" is compared as
    // "quillmere.mat".
    const fs::path written = matfile::withMatExtension(file);
    for (const Companion& companion : kCompanions) {
        const fs::path own = world.programDir / (std::string(companion.bareName) + ".mat");
        if (sameFile(written, own)) {
            throw RuntimeError("Unable to write file '" + written.string() +
                               "': it is the program's own window-data file, from which it "
                               "builds " + std::string(companion.builds) +
                               "; save under another name or in another folder.");
        }
    }
}

}  // namespace qm::shell
