// save_file FILE old|new: saves the sweep's contents to FILE; on failure writes the message to
// standard error and exits with 1. Run by tests that watch a save's system calls from outside.
#include <iostream>

#include "helpers/sweep_contents.h"

int main(int argc, char** argv) {
    if (argc != 3) return 2;
    try {
        qm::matfile::save(argv[1], qm::matfile::sweep::contents(argv[2]));
    } catch (const qm::RuntimeError& e) {
        std::cerr << e.what();
        return 1;
    }
    return 0;
}
