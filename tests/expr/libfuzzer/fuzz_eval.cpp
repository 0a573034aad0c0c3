// libFuzzer entry for the evaluator (not part of the CMake build; clang only):
//   clang++ -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -Isrc \
//       tests/expr/libfuzzer/fuzz_eval.cpp src/runtime/expr/*.cpp src/runtime/value.cpp \
//       src/runtime/functions.cpp -o /tmp/fuzz_eval
//   /tmp/fuzz_eval -max_len=256 -max_total_time=60
// Any exception other than RuntimeError, any crash and any sanitizer report is a finding.
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string_view>

#include "runtime/expr/evaluator.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    std::ostringstream out;
    const qm::Evaluator evaluator({}, out);
    try {
        evaluator.evaluate(text, qm::Reach::Formula);
    } catch (const qm::RuntimeError&) {
    }
    try {
        evaluator.execute(text, qm::Reach::Command);
    } catch (const qm::RuntimeError&) {
    }
    evaluator.str2num(text);
    qm::symvar(text);
    return 0;
}
