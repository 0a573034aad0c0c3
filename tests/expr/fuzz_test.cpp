// Random texts through every entry of the evaluator: the only failure allowed is a RuntimeError,
// and str2num never fails. Seeded, so a failing text can be reproduced.
#include <gtest/gtest.h>

#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "runtime/expr/evaluator.h"

namespace qm {
namespace {

// Small numbers only: the loop must stay fast, and the size limits are tested elsewhere.
const std::vector<std::string> kPieces = {
    "0", "1", "2", "10", ".5", "1e2", "1e-3", "NaN", "Inf", "pi", "x", "P1", "abc",
    "+", "-", "*", "/", "\\", "^", ".*", "./", ".^", "'", ".'", "<", "<=", ">", ">=", "==",
    "~=", "~", "&", "|", "&&", "||", ":", "(", ")", "[", "]", ",", ";", " ", "  ", "\n",
    "exp(", "ones(", "zeros(", "max(", "sum(", "size(", "str2num('", "num2str(", "strcmp(",
    "mod(", "'a'", "''", "isletter(", "twice(", "cmd(", "e", "E", "=", "\"", "#", "%",
};

// A random expression of the grammar, so that many texts get past the parser.
std::string randomExpression(std::mt19937& random, int depth) {
    static const char* const kLeaves[] = {"0", "1", "2", "10", ".5", "1e2", "1e-3", "NaN",
                                          "Inf", "pi", "x", "'ab'", "''", "[]", "eps"};
    // The minus appears in three spacings because blanks matter inside brackets: " -" can start a
    // new element where " - " subtracts.
    static const char* const kBinary[] = {"+", "-", "*", "/", "\\", "^", ".*", "./", ".^",
                                          "<", "<=", ">", "==", "~=", "&", "|", "&&", "||",
                                          ":", " - ", " -"};
    // Calls get one or two random inputs whatever the function takes, so wrong counts and wrong
    // kinds come up as often as valid calls do by chance.
    static const char* const kCalls[] = {"exp", "ones", "zeros", "max", "sum", "size", "mod",
                                         "num2str", "str2num", "strcmp", "isletter", "twice",
                                         "cmd", "round", "cumsum", "length"};
    std::uniform_int_distribution<int> choice(0, 9);
    auto pick = [&](const auto& list) {
        // The bounds of the distribution are inclusive, hence the - 1.
        std::uniform_int_distribution<std::size_t> i(0, std::size(list) - 1);
        return std::string(list[i(random)]);
    };
    // This ends the recursion. The widest branch makes three parts per level, so a depth of 4
    // gives at most 3^4 = 81 leaves.
    if (depth <= 0) return pick(kLeaves);
    // Of the ten equally likely numbers, 0 and 1 give a leaf, 2 to 6 one form each, and 7 to 9 a
    // binary operation, which keeps operators the most frequent form.
    switch (choice(random)) {
        case 0: case 1: return pick(kLeaves);
        case 2: return "-" + randomExpression(random, depth - 1);
        case 3: return "(" + randomExpression(random, depth - 1) + ")'";
        case 4: return pick(kCalls) + "(" + randomExpression(random, depth - 1) + ")";
        case 5:
            return pick(kCalls) + "(" + randomExpression(random, depth - 1) + ", " +
                   randomExpression(random, depth - 1) + ")";
        case 6:
            return "[" + randomExpression(random, depth - 1) + " " +
                   randomExpression(random, depth - 1) + "; " +
                   randomExpression(random, depth - 1) + "]";
        default:
            return randomExpression(random, depth - 1) + pick(kBinary) +
                   randomExpression(random, depth - 1);
    }
}

// A grammatical text, or a broken one: pieces and raw bytes inserted, characters deleted.
std::string randomText(std::mt19937& random) {
    std::uniform_int_distribution<int> percent(0, 99);
    std::uniform_int_distribution<int> byte(0, 255);
    std::uniform_int_distribution<std::size_t> piece(0, kPieces.size() - 1);
    std::string text = randomExpression(random, 4);
    // Half of the texts are picked for damage, and a quarter of those draw 0 edits, so about 62%
    // stay grammatical. The others get one to three edits.
    const int damage = percent(random) < 50 ? percent(random) % 4 : 0;
    for (int d = 0; d < damage; ++d) {
        // Rebuilt for each edit because the length changes. The upper bound is the length itself,
        // so a piece can also be added at the end.
        std::uniform_int_distribution<std::size_t> at(0, text.size());
        const std::size_t i = at(random);
        switch (percent(random) % 3) {
            case 0: text.insert(i, kPieces[piece(random)]); break;
            // Covers all byte values, including zero and those above 127, so the text must be
            // handled by its length and not as a zero-terminated string.
            case 1: text.insert(i, 1, static_cast<char>(byte(random))); break;
            // At the end position there is nothing to delete, and this edit is skipped.
            default: if (i < text.size()) text.erase(i, 1); break;
        }
    }
    return text;
}

TEST(Fuzz, RandomTextsFailOnlyWithRuntimeErrors) {
    std::ostringstream out;
    FunctionTable program;
    FunctionEntry twice;
    twice.name = "twice";
    twice.declaredInputs = 1;
    twice.declaredOutputs = 1;
    twice.reach = Reach::Formula;
    twice.body = [](const Args& a, int) {
        // The input can be an array, a text or empty here, so reading it as a single number may
        // fail; that failure has to be a RuntimeError like the others.
        return Outputs{Value::scalar(2 * a[0].scalarValue("the input of twice"))};
    };
    program.add(twice);
    FunctionEntry cmd;
    cmd.name = "cmd";
    cmd.declaredInputs = -1;
    cmd.declaredOutputs = 0;
    // Does nothing and returns nothing, so random statements can call it freely, and its use as an
    // operand exercises the missing-value error.
    cmd.body = [](const Args&, int) { return Outputs{}; };
    program.add(cmd);
    const Evaluator evaluator({&program}, out);

    // The fixed seed makes each run go through the same sequence of texts, and the failure
    // messages print the text itself.
    std::mt19937 random(12345);
    int evaluated = 0;
    for (int i = 0; i < 30'000; ++i) {
        const std::string text = randomText(random);
        try {
            evaluator.evaluate(text, Reach::Formula);
            // Reached only if evaluate returned, so this counts the texts that gave a value.
            ++evaluated;
        } catch (const RuntimeError&) {
        } catch (const std::exception& e) {
            ADD_FAILURE() << "evaluate(\"" << text << "\") threw " << e.what();
        }
        try {
            // The same text again as a statement, in the context that also reaches command
            // entries.
            evaluator.execute(text, Reach::Command);
        } catch (const RuntimeError&) {
        } catch (const std::exception& e) {
            ADD_FAILURE() << "execute(\"" << text << "\") threw " << e.what();
        }
        EXPECT_NO_THROW(evaluator.str2num(text)) << text;
        EXPECT_NO_THROW(symvar(text)) << text;
    }
    // The generator must reach past the parser often enough to test the evaluation too.
    EXPECT_GT(evaluated, 5'000);
    // Neither evaluating nor executing may print, whatever the text.
    EXPECT_EQ(out.str(), "");
}

}  // namespace
}  // namespace qm
