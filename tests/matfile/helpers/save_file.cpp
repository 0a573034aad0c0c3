// save_file FILE old|new [named]: saves the sweep's contents to FILE; on failure writes the
// message to standard error and exits with 1. With "named", its temporary files have a name from
// the start, as where the file system makes no unnamed ones. Run by tests that watch a save from
// outside, or that must know the process that saves before it starts.
#include <cerrno>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "helpers/sweep_contents.h"
#include "runtime/files/replace.h"
#include "runtime/matfile/writer.h"

int main(int argc, char** argv) {
    if (argc != 3 && !(argc == 4 && std::string(argv[3]) == "named")) return 2;
    try {
        if (argc == 3) {
            qm::matfile::save(argv[1], qm::matfile::sweep::contents(argv[2]));
        } else {
            // The image refers to the values, which must outlive it.
            const std::vector<qm::matfile::Variable> contents = qm::matfile::sweep::contents(argv[2]);
            const qm::matfile::Level5Image image(contents);
            qm::files::replaceFile(
                argv[1], [&](int fd) { image.writeTo(fd); },
                [](std::string_view step) {
                    return step == "open unnamed temporary" ? EOPNOTSUPP : 0;
                });
        }
    } catch (const qm::RuntimeError& e) {
        std::cerr << e.what();
        return 1;
    }
    return 0;
}
