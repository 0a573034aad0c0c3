// Random texts that evaluate texts inside one another through every call that evaluates a text:
// str2num and MyInline in a formula, and in a command also My_Eval, through its test evaluation
// and through its failure command. Each level's text has random nesting of its own around the
// call inside it: parentheses or brackets, signs, transposes and a tall range, within or just
// beyond the parser's bounds. On the main thread and on threads with small stacks, the only
// outcome besides a value is a RuntimeError: many are refused for the stack, many evaluate.
// Seeded, so a failing text can be reproduced.
#include <gtest/gtest.h>

#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "formula/toolkit.h"
#include "support/nested_texts.h"

namespace qm::formula {
namespace {

using qm::testing::codes;
using qm::testing::onStackOf;
using qm::testing::rangeTail;
using qm::testing::spelledText;

const std::string kTooDeep = "The text is nested too deeply: its parentheses";

// The ways a text evaluates the text inside it, and the context in which that text runs.
enum class Call { Str2num, MyInline, MyEvalTest, MyEvalFailure };

bool inFormula(Call c) { return c != Call::MyEvalFailure; }

// The call of `spelled`, an expression whose value is the text inside.
std::string called(Call c, const std::string& spelled) {
    switch (c) {
        case Call::Str2num: return "str2num(" + spelled + ")";
        case Call::MyInline: return "MyInline(" + spelled + ",[],[],[],[])";
        case Call::MyEvalTest: return "My_Eval(" + spelled + ",'',[],[],[])";
        case Call::MyEvalFailure: return "My_Eval('(', " + spelled + ",[],[],[])";
    }
    return "";
}

struct Nested {
    std::string text;
    bool command = false;  // the outermost text runs as a command
};

// A text of 1 to `most` levels. Each level's call is one its own context reaches (My_Eval only
// in a command); the text it evaluates is the level inside, wrapped in up to 195 parentheses or
// brackets, 30 signs, a range of up to 1,990 links and 20 transposes. A `deep` text has at
// least a quarter of `most` levels, each within the parser's bounds and near them: 150 to 190
// parentheses, up to 5 signs, a range of 1,700 to 1,940 links and up to 10 transposes.
Nested randomNested(std::mt19937& random, int most, bool deep) {
    const auto within = [&](int low, int high) {
        return std::uniform_int_distribution<int>(low, high)(random);
    };
    const auto upTo = [&](int n) { return within(0, n); };
    const int levels = within(deep ? most / 4 : 1, most);
    // From the outside in: each call, and so the context of the text inside it.
    std::vector<Call> calls;
    bool command = upTo(2) == 0;
    const bool outerCommand = command;
    for (int k = 0; k < levels; ++k) {
        const Call c = static_cast<Call>(upTo(command ? 3 : 1));
        calls.push_back(c);
        command = !inFormula(c);
    }
    std::string text = upTo(9) == 0 ? "nosuchname" : "1";
    for (int k = levels - 1; k >= 0; --k) {
        const int around = deep ? within(150, 190) : upTo(4) == 0 ? 0 : upTo(195);
        const int links = deep ? within(1700, 1940) : upTo(1990) / (upTo(2) + 1);
        const char open = deep || upTo(1) == 0 ? '(' : '[';
        const char close = open == '(' ? ')' : ']';
        const std::string before = codes(open, around) + " " + codes('-', upTo(deep ? 5 : 30));
        const std::string after = rangeTail(links) + " " + codes('\'', upTo(deep ? 10 : 20)) +
                                  " " + codes(close, around);
        text = called(calls[static_cast<std::size_t>(k)], spelledText(text, before, after));
    }
    return {text, outerCommand};
}

class NestingFuzz : public ::testing::Test {
protected:
    NestingFuzz() : evaluator({&program}, out) {
        for (FunctionEntry& e : toolkitEntries(evaluator)) program.add(std::move(e));
    }

    struct Tally {
        int values = 0;
        int refusedForTheStack = 0;
        int otherErrors = 0;
        std::vector<std::string> faults;  // anything but a value or a RuntimeError
    };

    // Every text evaluated as its context says, and through str2num too.
    Tally run(int count, unsigned seed, int most, bool deep) const {
        std::mt19937 random(seed);
        Tally t;
        for (int i = 0; i < count; ++i) {
            const Nested n = randomNested(random, most, deep);
            try {
                if (n.command) {
                    evaluator.execute(n.text, Reach::Command);
                } else {
                    evaluator.evaluate(n.text, Reach::Formula);
                    if (i % 2 == 0) evaluator.str2num(n.text);
                }
                ++t.values;
            } catch (const RuntimeError& e) {
                ++(std::string(e.what()).rfind(kTooDeep, 0) == 0 ? t.refusedForTheStack
                                                                  : t.otherErrors);
            } catch (const std::exception& e) {
                t.faults.push_back(n.text.substr(0, 200) + ": " + e.what());
            }
        }
        return t;
    }

    std::ostringstream out;
    FunctionTable program;
    Evaluator evaluator;
};

// The main thread's stack is reached by deep texts only: every level of them takes a few
// hundred KiB.
TEST_F(NestingFuzz, OnlyValuesAndRuntimeErrorsOnEveryStack) {
    const struct {
        const char* thread;
        std::size_t stack;  // 0: the main thread
        int texts;
        int most;  // levels
        bool deep;
    } cases[] = {
        {"main, deep", 0, 12, 80, true},
        {"main", 0, 30, 50, false},
        {"256 KiB", std::size_t{256} << 10, 100, 50, false},
        {"128 KiB", std::size_t{128} << 10, 100, 50, false},
    };
    unsigned seed = 2024;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.thread);
        const auto tally = [&] { return run(c.texts, ++seed, c.most, c.deep); };
        const Tally t = c.stack == 0 ? tally() : onStackOf<Tally>(c.stack, tally);
        EXPECT_TRUE(t.faults.empty()) << t.faults.front();
        if (c.deep || c.stack != 0) {
            EXPECT_GT(t.refusedForTheStack, c.texts / 10);
        }
        if (!c.deep) {
            EXPECT_GT(t.values, c.texts / 10);
        }
        RecordProperty(std::string(c.thread) + ": values / refused for the stack / other errors",
                       std::to_string(t.values) + " / " + std::to_string(t.refusedForTheStack) +
                           " / " + std::to_string(t.otherErrors));
    }
    EXPECT_EQ(out.str(), "");
}

}  // namespace
}  // namespace qm::formula
