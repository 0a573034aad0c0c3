// Texts nested through the texts they evaluate in turn are bounded by the stack that their
// thread has left, not by a count: refused with a message where the stack would run out, on the
// main thread and on threads with small stacks, and evaluated where it does not.
#include "runtime/expr/stack_room.h"

#include <gtest/gtest.h>

#include <sys/mman.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <sstream>
#include <string>
#include <utility>

#include "runtime/expr/evaluator.h"
#include "runtime/expr/parser.h"
#include "support/nested_texts.h"

namespace qm {
namespace {

using qm::testing::onStackOf;
using qm::testing::str2numChain;

constexpr std::size_t kSmallStack = std::size_t{256} << 10;
constexpr std::size_t kLargeStack = std::size_t{8} << 20;

const char* const kTooDeep = "The text is nested too deeply: its parentheses, brackets and "
                             "operations, with those of the texts it evaluates in turn";

class StackRoom : public ::testing::Test {
protected:
    // "value N" for a text that evaluates to a number, the message of its RuntimeError else.
    std::string outcome(const std::string& text) const {
        try {
            return "value " + num2str(evaluator.evaluate(text, Reach::Formula).scalarValue());
        } catch (const RuntimeError& e) {
            return e.what();
        }
    }
    std::string outcomeOnStackOf(std::size_t bytes, const std::string& text) const {
        return onStackOf<std::string>(bytes, [&] { return outcome(text); });
    }
    static bool refusedForTheStack(const std::string& outcome) {
        return outcome.rfind(kTooDeep, 0) == 0;
    }

    std::ostringstream out;
    Evaluator evaluator{{}, out};
};

// Forty-one str2num calls, each on a text that spells the next one, every text near the
// parser's bound of nesting: they took the stack of the main thread and crashed. Now each
// thread refuses them before its stack runs out; a thread whose stack is the main thread's
// size refuses them too, and the main thread evaluates them or refuses them, as its stack limit
// allows.
TEST_F(StackRoom, TheChainOfFortyOneStr2numIsRefusedNotACrash) {
    const std::string chain = str2numChain(41);
    EXPECT_LT(chain.size(), 3000u);
    const std::string onMain = outcome(chain);
    EXPECT_TRUE(onMain == "value 1" || refusedForTheStack(onMain)) << onMain;
    for (const std::size_t stack : {kSmallStack, kLargeStack}) {
        SCOPED_TRACE(stack);
        EXPECT_TRUE(refusedForTheStack(outcomeOnStackOf(stack, chain)));
        // str2num gives [] for a text it cannot convert, this one included.
        EXPECT_TRUE(onStackOf<bool>(stack, [&] { return evaluator.str2num(chain).isEmpty(); }));
    }
}

// What the stack allows is evaluated: a chain whose texts are shallow on the small stack, the
// deep chain on a stack large enough for it. A refusal gives back all the stack it measured,
// so that the next text on the same thread has the whole stack again.
TEST_F(StackRoom, WhatTheStackAllowsIsEvaluated) {
    EXPECT_EQ(outcomeOnStackOf(kSmallStack, str2numChain(6, 20, 2)), "value 1");
    EXPECT_EQ(outcomeOnStackOf(std::size_t{1} << 30, str2numChain(41)), "value 1");
    const auto [refused, then] =
        onStackOf<std::pair<std::string, std::string>>(kSmallStack, [&] {
            std::string first = outcome(str2numChain(41));
            return std::pair{first, outcome(str2numChain(6, 20, 2))};
        });
    EXPECT_TRUE(refusedForTheStack(refused)) << refused;
    EXPECT_EQ(then, "value 1");
}

// A single text within the parser's bounds can be too deep for a small stack by itself, in
// the parser (brackets) or in the evaluator (a tall tree of ranges). A tree as tall as the
// parser allows is freed without recursion, on a stack far too small for one frame a level.
TEST_F(StackRoom, OneTextOnAStackTooSmallForIt) {
    const std::string brackets = std::string(199, '[') + "1" + std::string(199, ']');
    std::string ranges = "1";
    for (int k = 0; k < 990; ++k) ranges += ":1:1";
    for (const std::string& text : {brackets, ranges}) {
        SCOPED_TRACE(text.substr(0, 10));
        EXPECT_EQ(outcome(text), "value 1");
        EXPECT_TRUE(refusedForTheStack(outcomeOnStackOf(std::size_t{128} << 10, text)));
    }
    EXPECT_EQ(onStackOf<int>(std::size_t{32} << 10, [&] { return expr::parse(ranges)->height; }),
              991);
}

// The room kept for what runs below the last level (an operation, the BLAS, an error thrown
// through the evaluator, a call through an entry point) is measured: a whole evaluation of
// flat texts that do these, on a stack painted beforehand, touches less than half of it below
// the frame it started from.
TEST_F(StackRoom, TheRoomKeptForOperationsIsMeasured) {
    FunctionTable program;
    FunctionEntry one;
    one.name = "one";
    one.declaredOutputs = 1;
    one.reach = Reach::Formula;
    one.body = [](const Args&, int) { return Outputs{Value::scalar(1)}; };
    program.add(one);
    const Evaluator withTable({&program}, out);
    const char* const texts[] = {
        "sum(sum(ones(300)*ones(300)))", "num2str((1:1000)/3)", "length(num2str(pi, 15))",
        "sum(mod(1e300*ones(1,100),1e-300))", "sum(sin(1e10*(1:100)))", "cumsum(1:1000)",
        "max([3 1 2])", "str2num('1:10')", "one()+1", "[1 2; 3 4]'", "strcmp('a','a')",
        "ones(2)+ones(3)", "nosuchname(1)", "1+", "one(2)", "'abc'*[1 2]", "x",
    };
    constexpr std::size_t kStack = std::size_t{1} << 20;
    void* stack = mmap(nullptr, kStack, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(stack, MAP_FAILED);
    auto* bytes = static_cast<unsigned char*>(stack);
    std::memset(bytes, 0xa5, kStack);
    struct Job {
        const Evaluator* evaluator;
        const char* const* texts;
        std::size_t count;
        unsigned char* start;  // the frame the evaluations start from
    } job{&withTable, texts, std::size(texts), nullptr};
    pthread_attr_t attr;
    ASSERT_EQ(pthread_attr_init(&attr), 0);
    ASSERT_EQ(pthread_attr_setstack(&attr, stack, kStack), 0);
    pthread_t thread;
    ASSERT_EQ(pthread_create(
                  &thread, &attr,
                  [](void* p) -> void* {
                      Job& j = *static_cast<Job*>(p);
                      j.start = static_cast<unsigned char*>(__builtin_frame_address(0));
                      for (std::size_t k = 0; k < j.count; ++k) {
                          try {
                              j.evaluator->evaluate(j.texts[k], Reach::Formula);
                          } catch (const RuntimeError&) {
                          }
                      }
                      return nullptr;
                  },
                  &job),
              0);
    ASSERT_EQ(pthread_join(thread, nullptr), 0);
    pthread_attr_destroy(&attr);
    const unsigned char* deepest =
        std::find_if(bytes, bytes + kStack, [](unsigned char b) { return b != 0xa5; });
    const auto used = static_cast<std::size_t>(job.start - deepest);
    munmap(stack, kStack);
    EXPECT_LT(used, expr::kLeafRoom / 2) << used << " bytes";
    RecordProperty("stack_bytes", std::to_string(used));
}

}  // namespace
}  // namespace qm
