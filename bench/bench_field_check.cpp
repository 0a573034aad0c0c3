// What one check of a typed formula costs when the formula works on whole arrays: the field's
// callback (Store_Parameters) on the growth rate field of the main window, headless, from Enter
// to the stored text or the red dialog. Target: no check holds the window for much more than a
// second. The parts apart show where the time goes.
//
//   BM_FieldCheck/<text>       the whole check of the growth rate field with that text
//   BM_WholeFormula/<text>     the whole check of a field with a short text whose operations,
//                              each within its own bound, add up: many of them, many
//                              arguments, many rows of [ ] or of str2num, isnumber of a long
//                              text. peak_MiB is the most memory the check held.
//   BM_WorkAtBound/<kind>      texts whose work reaches the bound on one evaluation
//                              (kMaxEvaluationWork) by one kind of work each, and are accepted:
//                              what the bound lets a check take in time and memory
//   BM_LargeValue/<field>      the whole check of a number field, or of a formula without
//                              variables, whose text makes as large a value as an evaluation
//                              may: ones(1,2^25)*0.5, (1:33554432). peak_MiB as above.
//   BM_IsnumberOfLongText/<shape>  isnumber of a text of 2^25 characters that are not ASCII,
//                              as one row or as one column, through its entry (no budget)
//   BM_Evaluate/<text>         the text evaluated alone, as the check evaluates it
//   BM_ProductOfMadeOperands/n n x n times n x n on operands made once (the BLAS alone)
//   BM_ProductsOnThreads/n/threads:T  the same on T threads at once, each with operands of its
//                              own, as the workers of a run make them: products_per_s counts
//                              the products of all the threads together, and should be T times
//                              that of one thread (while T CPUs are free)
//   BM_Num2strRow/n            num2str of a 1 x n row of numbers that are not whole, and of
//   BM_Num2strRowOf16Digits/n  one whose every element takes 16 significant digits
//   BM_OperationAtLimit/<op>   one operation on arrays of as many elements as one operation of
//                              a formula may make, on operands made once
//
// With --products-of-this-kernel FILE it writes instead the bits of a few products of positive
// operands to FILE and prints the BLAS's description (which names the kernel it picked); with
// --compare-products A B, how two such files differ (bench/product_kernels.sh).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <span>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/program.h"
#include "runtime/expr/budget.h"
#include "runtime/expr/builtins.h"
#include "runtime/expr/evaluator.h"
#include "runtime/expr/matrix_product.h"
#include "runtime/expr/operations.h"
#include "runtime/world.h"

namespace {

using qm::Value;

// The texts: a product well inside the bound, one at the bound, one twelve times beyond it
// (refused before it starts), and num2str of the largest array it writes.
const char* const kProduct2000 = "sum(sum(ones(2000)*ones(2000)))";
const char* const kProductAtBound = "sum(sum(ones(1000,10000)*ones(10000,1000)))";
const char* const kProduct5000 = "sum(sum(ones(5000)*ones(5000)))";
const char* const kNum2strLargest = "length(num2str((1:2097152)/3))";

class MainWindow {
public:
    MainWindow() : world_(out_, frontEnd_) {
        world_.programDir = std::filesystem::read_symlink("/proc/self/exe").parent_path();
        qm::app::registerFunctionTable(world_);
        window_ = world_.program.call("quillmere", {}, 1).at(0).scalarValue();
        world_.program.call("Default", {}, 0);
    }

    // The user types the text into a field (the growth rate field unless another is named)
    // and presses Enter.
    void type(const std::string& text, const char* field = "EditText_growth_rate") {
        const qm::graphics::Handle h = control(field);
        world_.graphics.setFromUser(h, "String", Value::text(text));
        world_.graphics.dispatchCallback(h);
    }
    // Closes the red dialogs that a rejected text opened.
    void closeDialogs() {
        for (qm::graphics::Handle f : world_.graphics.figures()) {
            if (f != window_) world_.graphics.close(f);
        }
    }
    qm::World& world() { return world_; }
    std::string statusBar() {
        return world_.graphics.get(control("StaticText_status_bar"), "String").text();
    }

private:
    qm::graphics::Handle control(const char* tag) {
        return world_.graphics.findobj(window_, "Tag", Value::text(tag)).at(0);
    }

    std::ostringstream out_;
    qm::graphics::HeadlessFrontEnd frontEnd_;
    qm::World world_;
    qm::graphics::Handle window_ = 0;
};

// Memory freed a moment ago is cheaper to touch again than memory the system has not lent this
// process for a while, as the memory of a formula typed into a field usually is: the large
// operations wait three seconds first, with the clock stopped.
void restBetweenLargeOperations(benchmark::State& state) {
    state.PauseTiming();
    std::this_thread::sleep_for(std::chrono::seconds(3));
    state.ResumeTiming();
}

void BM_FieldCheck(benchmark::State& state, const char* text) {
    MainWindow window;
    for (auto _ : state) {
        restBetweenLargeOperations(state);
        window.type(text);
        state.PauseTiming();
        state.SetLabel(window.statusBar().empty() ? "accepted" : "rejected");
        window.closeDialogs();
        state.ResumeTiming();
    }
}
BENCHMARK_CAPTURE(BM_FieldCheck, product_2000, kProduct2000)
    ->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK_CAPTURE(BM_FieldCheck, product_at_bound, kProductAtBound)
    ->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK_CAPTURE(BM_FieldCheck, product_5000, kProduct5000)
    ->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK_CAPTURE(BM_FieldCheck, num2str_largest, kNum2strLargest)
    ->Unit(benchmark::kMillisecond)->Iterations(3);

// The most memory the process has held since the last reset, in MiB: writing 5 to clear_refs
// starts the count again from what it holds now.
void resetPeakMemory() { std::ofstream("/proc/self/clear_refs") << "5"; }
double peakMiB() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024;  // kB
    }
    return 0;
}

std::string repeated(const std::string& part, int times, const std::string& between) {
    std::string text;
    for (int k = 0; k < times; ++k) text += (k == 0 ? "" : between) + part;
    return text;
}

std::string nestedMax(int depth) {
    std::string text = "1:2^25";
    for (int k = 0; k < depth; ++k) text = "max(1:2^25," + text + ")";
    return text;
}

// The check of one text in a field, with its time, its peak memory and its outcome.
void checkField(benchmark::State& state, const std::string& text, const char* field) {
    MainWindow window;
    for (auto _ : state) {
        restBetweenLargeOperations(state);
        state.PauseTiming();
        resetPeakMemory();
        state.ResumeTiming();
        window.type(text, field);
        state.PauseTiming();
        state.counters["peak_MiB"] = peakMiB();
        state.SetLabel(window.statusBar().empty() ? "accepted" : "rejected");
        window.closeDialogs();
        state.ResumeTiming();
    }
    state.counters["characters"] = static_cast<double>(text.size());
}

// Short texts whose every operation is within its own bound, typed by a user bent on freezing
// the window: sines of the largest range added 16 times (191 characters), maxima nested 6 deep,
// pi with 28 such arguments, [ ] of 6 such rows, str2num of a text of 16 and of 8000 such rows
// (the latter would ask for 2 TB if every row were kept), and the digits of a text of 2^25 rows,
// and of one row, of a character that is not ASCII, in the Maximum Time field. Each is refused
// or accepted within 0.9 s and 540 MiB; before the whole evaluation was bounded they took up to
// 16 s and 7.2 GiB (pi, 11 s here and 62 s on a loaded machine), and str2num of 8000 rows under
// an address-space limit of 3 GB was accepted when the memory ran out.
void BM_WholeFormula(benchmark::State& state, std::string text, const char* field) {
    checkField(state, text, field);
}
#define QM_WHOLE(name, text, field)                                                \
    BENCHMARK_CAPTURE(BM_WholeFormula, name, text, field)->Unit(benchmark::kMillisecond) \
        ->Iterations(1)
const char* const kGrowth = "EditText_growth_rate";
QM_WHOLE(sines_16, repeated("sin(1:2^25)", 16, "+"), kGrowth);
QM_WHOLE(nested_max_6, nestedMax(6), kGrowth);
QM_WHOLE(pi_28_arguments, "pi(" + repeated("1:2^25", 28, ",") + ")", kGrowth);
QM_WHOLE(rows_6, "[" + repeated("1:2^25", 6, ";") + "]", kGrowth);
QM_WHOLE(str2num_16_rows, std::string("str2num(['' ones(16,1)*'1:2^25'])"), kGrowth);
QM_WHOLE(str2num_8000_rows, std::string("str2num(['' ones(8000,1)*'1:2^25'])"), kGrowth);
QM_WHOLE(str2num_8000_rows_maximum_time, std::string("str2num(['' ones(8000,1)*'1:2^25'])"),
         "EditText_maximum_time");
QM_WHOLE(isnumber_rows, std::string("sum(isnumber(['' 200+zeros(2^25,1)]))"),
         "EditText_maximum_time");
QM_WHOLE(isnumber_row, std::string("sum(isnumber(['' 200+zeros(1,2^25)]))"),
         "EditText_maximum_time");
#undef QM_WHOLE

// Each text takes, by one kind of work, as much of the bound as whole terms of it fill, with
// what its reading and its small operations take besides: cheap elements (ones), elements of
// slow functions (sines, powers, remainders), matrix products, remainders of numbers far beyond
// their divisors, sines of numbers too large to reduce quickly, texts read (str2num of texts of
// 50,000 rows), num2str, and isnumber.
std::string termsWithin(const std::string& term, double unitsPerTerm) {
    return repeated(term, static_cast<int>(qm::expr::kMaxEvaluationWork / unitsPerTerm), "+");
}
const double kLargest = static_cast<double>(qm::expr::kMaxArrayElements);
// In the Maximum Time field, where a text whose number is positive is accepted: texts with
// names that are no built-ins, such as isnumber, are formulas with variables in the formula
// fields.
void BM_WorkAtBound(benchmark::State& state, std::string text) {
    checkField(state, text, "EditText_maximum_time");
}
#define QM_AT_BOUND(name, text) \
    BENCHMARK_CAPTURE(BM_WorkAtBound, name, text)->Unit(benchmark::kMillisecond)->Iterations(1)
QM_AT_BOUND(elements, termsWithin("sum(ones(1,2^25))", kLargest + 1));
QM_AT_BOUND(elements_held, std::string("sum(ones(1,2^25)+1)"));
QM_AT_BOUND(sines, termsWithin("sum(sin(1:23000000))", 3 * 23e6 + 1));
QM_AT_BOUND(powers, termsWithin("sum((1:23000000).^2.5)", 3 * 23e6 + 1));
QM_AT_BOUND(remainders, termsWithin("sum(mod(1:23000000,3))", 3 * 23e6 + 1));
QM_AT_BOUND(products, termsWithin("sum(sum(ones(1000,10000)*ones(10000,1000)))",
                                  2e7 + 1e6 + 1e10 / qm::expr::kMultiplyAddsPerUnit + 1001));
QM_AT_BOUND(remainders_far_apart,
            termsWithin("sum(mod(1e300*ones(1,980000),1e-300))", 36 * 980000 + 1));
QM_AT_BOUND(far_angles, termsWithin("abs(sum(sin(1e10*ones(1,2^21))))", 8 * 2097152 + 2));
QM_AT_BOUND(texts_read,
            termsWithin("sum(str2num(['' 49+10*mod(0:99998,2)]))", 3.8e6));
QM_AT_BOUND(num2str, termsWithin("length(num2str((1:2^21)/3))", 4.9e7));
QM_AT_BOUND(isnumber, termsWithin("sum(isnumber(['' 49+zeros(1,2^23)]))", 4 * 8388608 + 1));
QM_AT_BOUND(isnumber_rows, termsWithin("sum(isnumber(['' 200+zeros(2^23,1)])==0)",
                                       6 * 8388608 + 1));
#undef QM_AT_BOUND

// The number fields and the formulas without variables judge their values where they are held,
// counting each pass on the budget of the evaluation that made the value. Before, they copied
// the value outside the budget; best of nine runs here, with the load average at 9 to 44, for
// probability, maximum time, size intervals and initial density: 0.80, 1.02, 0.75 and 0.45 s,
// 529 MiB each. Now 0.36, 0.36, 0.37 and 0.12 s (0.8 s at most under that load), 529 MiB for
// the number fields (the product and its operand, within the budget) and 273 MiB for the
// initial density: a value of 2^25 halves cannot be made and judged within the budget and is
// refused before its pass, (1:33554432) is judged in one pass, without a copy, and accepted.
void BM_LargeValue(benchmark::State& state, std::string text, const char* field) {
    checkField(state, text, field);
}
#define QM_LARGE(name, text, field)                                                \
    BENCHMARK_CAPTURE(BM_LargeValue, name, text, field)->Unit(benchmark::kMillisecond) \
        ->Iterations(1)->Repetitions(3)
QM_LARGE(probability, std::string("ones(1,2^25)*0.5"), "EditText_Probability");
QM_LARGE(maximum_time, std::string("ones(1,2^25)*0.5"), "EditText_maximum_time");
QM_LARGE(size_intervals, std::string("ones(1,2^25)*0.5"), "EditText_number_of_x_intervals");
QM_LARGE(initial_density, std::string("(1:33554432)"), "EditText_uo");
#undef QM_LARGE

// isnumber reads every row once to count its characters and once to find its digits; it took
// 44 s and 2 GiB for the column when it made a text and a vector of every row.
void BM_IsnumberOfLongText(benchmark::State& state, std::size_t rows) {
    MainWindow window;
    const std::size_t n = std::size_t{1} << 25;
    const Value text = Value::charMatrix(rows, n / rows, std::string(n, '\xc8'));
    for (auto _ : state) {
        restBetweenLargeOperations(state);
        state.PauseTiming();
        resetPeakMemory();
        state.ResumeTiming();
        benchmark::DoNotOptimize(window.world().program.call("isnumber", {text}, 1));
        state.PauseTiming();
        state.counters["peak_MiB"] = peakMiB();
        state.ResumeTiming();
    }
}
BENCHMARK_CAPTURE(BM_IsnumberOfLongText, row, 1)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK_CAPTURE(BM_IsnumberOfLongText, column, std::size_t{1} << 25)
    ->Unit(benchmark::kMillisecond)->Iterations(2);

void BM_Evaluate(benchmark::State& state, const char* text, bool large = false) {
    std::ostringstream out;
    const qm::Evaluator evaluator({}, out);
    for (auto _ : state) {
        if (large) restBetweenLargeOperations(state);
        try {
            benchmark::DoNotOptimize(evaluator.evaluate(text, qm::Reach::Formula));
        } catch (const qm::RuntimeError&) {
        }
    }
}
BENCHMARK_CAPTURE(BM_Evaluate, ones_2000, "ones(2000)")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Evaluate, ones_5000, "ones(5000)", true)->Unit(benchmark::kMillisecond)
    ->Iterations(3);
BENCHMARK_CAPTURE(BM_Evaluate, product_2000, kProduct2000, true)->Unit(benchmark::kMillisecond)
    ->Iterations(3);
BENCHMARK_CAPTURE(BM_Evaluate, product_5000, kProduct5000, true)->Unit(benchmark::kMillisecond)
    ->Iterations(3);
// The longest texts num2str writes: 110000 whole numbers of 301 digits, 33.3 million characters
// with the blanks, just within its bound.
BENCHMARK_CAPTURE(BM_Evaluate, num2str_longest, "length(num2str(1e300*ones(1,110000)))")
    ->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_ProductOfMadeOperands(benchmark::State& state) {
    const auto n = static_cast<std::size_t>(state.range(0));
    std::vector<double> numbers(n * n);
    for (std::size_t k = 0; k < numbers.size(); ++k) numbers[k] = 1.0 / static_cast<double>(k + 1);
    const Value a = Value::matrix(n, n, numbers);
    for (auto _ : state) {
        benchmark::DoNotOptimize(qm::expr::binaryOp(qm::expr::BinaryOp::MatMul, a, a));
    }
    const double work = qm::expr::productWork(n, n, n);
    state.counters["madd_per_s"] =
        benchmark::Counter(work, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_ProductOfMadeOperands)->Arg(500)->Arg(1000)->Arg(2000)->Unit(benchmark::kMillisecond);

// 1200 x 1200 is the product of the costly growth rate x+0*sum(sum(ones(1200)*(x*ones(1200)))),
// 300 x 300 one that takes a millisecond, 8 x 8 one that takes about as long as the way into
// the BLAS and out of it.
void BM_ProductsOnThreads(benchmark::State& state) {
    const auto n = static_cast<std::size_t>(state.range(0));
    std::vector<double> numbers(n * n);
    for (std::size_t k = 0; k < numbers.size(); ++k) {
        numbers[k] = 1.0 / static_cast<double>(k + 1 + state.thread_index());
    }
    const Value a = Value::matrix(n, n, numbers);
    for (auto _ : state) {
        benchmark::DoNotOptimize(qm::expr::binaryOp(qm::expr::BinaryOp::MatMul, a, a));
    }
    // Summed over the threads and divided by their summed times: the average then gives the
    // products of all of them per second of the wall clock.
    state.counters["products_per_s"] = benchmark::Counter(
        1, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kAvgThreads);
}
BENCHMARK(BM_ProductsOnThreads)->Arg(8)->Arg(300)->Arg(1200)->ThreadRange(1, 8)->UseRealTime()
    ->MinTime(2)->Unit(benchmark::kMillisecond);

// The single operations of a formula on arrays of the largest size it may make, each on operands
// made once outside the timing: what one step of an evaluation can hold the window for. The
// square operands are the largest square within kMaxArrayElements.
struct LargeOperands {
    std::size_t side = 0;
    Value square;     // side x side numbers, not whole, some of them negative
    Value leftHalf;   // side x side/2 of them, twice
    Value chars;      // a character matrix of side x side letters
    Value halfChars;  // side/2 x side of them, twice
    // As many numbers as square, the first 2^21 of them (as many as sin, cos and tan take in
    // one operation) beyond 1e8 in size, the others up to 3.4e7.
    Value someFarAngles;
    Value farAngles;  // as many numbers, all beyond 1e8
    // 2^21 numbers near 1e300, 32 steps of long division each by 1e-300: the most steps that
    // mod and rem take in one operation.
    Value farBeyondTheirDivisor;
    LargeOperands() {
        side = static_cast<std::size_t>(std::sqrt(static_cast<double>(qm::expr::kMaxArrayElements)));
        square = Value::zeros(side, side);
        const std::span<double> n = square.mutableNumbers();
        for (std::size_t k = 0; k < n.size(); ++k) n[k] = static_cast<double>(k % 1000) / 7 - 50;
        leftHalf = Value::zeros(side, side / 2);
        std::string letters(side * side, 'a');
        for (std::size_t k = 0; k < letters.size(); ++k) letters[k] = static_cast<char>('a' + k % 26);
        chars = Value::charMatrix(side, side, letters);
        letters.resize(side / 2 * side);
        halfChars = Value::charMatrix(side / 2, side, std::move(letters));
        std::vector<double> angles(side * side);
        std::vector<double> far(std::size_t{1} << 21);
        for (std::size_t k = 0; k < angles.size(); ++k) {
            angles[k] = static_cast<double>(k + 1) * (k < far.size() ? 1e10 : 1);
        }
        for (std::size_t k = 0; k < far.size(); ++k) far[k] = 1e300 + static_cast<double>(k) * 1e284;
        someFarAngles = Value::row(angles);
        for (double& a : angles) a = a < 1e8 ? a * 1e10 : a;
        farAngles = Value::row(std::move(angles));
        farBeyondTheirDivisor = Value::row(std::move(far));
    }
};

const LargeOperands& largeOperands() {
    static const LargeOperands operands;
    return operands;
}

using LargeOperation = Value (*)(const LargeOperands&);

Value call(const char* name, std::vector<Value> args) {
    return qm::expr::callBuiltin(name, args, 1).at(0);
}
Value sideValue(const LargeOperands& o) { return Value::scalar(static_cast<double>(o.side)); }
// What an operation that is refused gives: nothing.
template <class Operation>
Value refused(Operation operation) {
    try {
        operation();
    } catch (const qm::RuntimeError&) {
    }
    return {};
}

void BM_OperationAtLimit(benchmark::State& state, LargeOperation operation) {
    const LargeOperands& operands = largeOperands();
    for (auto _ : state) {
        restBetweenLargeOperations(state);
        Value result = operation(operands);
        benchmark::DoNotOptimize(result);
    }
    state.counters["elements"] = static_cast<double>(operands.side * operands.side);
}

using qm::expr::BinaryOp;
using qm::expr::UnaryOp;
#define QM_AT_LIMIT(name, body)                                                            \
    BENCHMARK_CAPTURE(BM_OperationAtLimit, name, [](const LargeOperands& o) -> Value { body; }) \
        ->Unit(benchmark::kMillisecond)->Iterations(2)
QM_AT_LIMIT(ones, return call("ones", {sideValue(o)}));
QM_AT_LIMIT(zeros, return call("zeros", {sideValue(o)}));
QM_AT_LIMIT(colon, return qm::expr::colonRange(1, 1, static_cast<double>(o.side * o.side)));
QM_AT_LIMIT(horzcat, return qm::expr::horzcat(std::vector<Value>{o.leftHalf, o.leftHalf}));
QM_AT_LIMIT(vertcat_chars, return qm::expr::vertcat(std::vector<Value>{o.halfChars, o.halfChars}));
QM_AT_LIMIT(transpose, return qm::expr::unaryOp(UnaryOp::Transpose, o.square));
QM_AT_LIMIT(transpose_chars, return qm::expr::unaryOp(UnaryOp::Transpose, o.chars));
QM_AT_LIMIT(minus, return qm::expr::unaryOp(UnaryOp::Minus, o.square));
QM_AT_LIMIT(not, return qm::expr::unaryOp(UnaryOp::Not, o.square));
QM_AT_LIMIT(plus, return qm::expr::binaryOp(BinaryOp::Add, o.square, o.square));
QM_AT_LIMIT(greater, return qm::expr::binaryOp(BinaryOp::Greater, o.square, Value::scalar(0)));
QM_AT_LIMIT(and, return qm::expr::binaryOp(BinaryOp::And, o.square, o.square));
QM_AT_LIMIT(power, return qm::expr::binaryOp(BinaryOp::ElemPow, o.square, Value::scalar(2.5)));
QM_AT_LIMIT(plus_chars, return qm::expr::binaryOp(BinaryOp::Add, o.chars, Value::scalar(1)));
QM_AT_LIMIT(exp, return call("exp", {o.square}));
QM_AT_LIMIT(mod, return call("mod", {o.square, Value::scalar(3)}));
QM_AT_LIMIT(sin, return call("sin", {o.square}));
QM_AT_LIMIT(sin_some_far, return call("sin", {o.someFarAngles}));
QM_AT_LIMIT(mod_far_apart, return call("mod", {o.farBeyondTheirDivisor, Value::scalar(1e-300)}));
// Refused after counting: the remainders by 1e-300 take 16 steps each, sines of numbers beyond
// 1e8 take long to reduce.
QM_AT_LIMIT(rem_refused, return refused([&] { call("rem", {o.square, Value::scalar(1e-300)}); }));
QM_AT_LIMIT(sin_refused, return refused([&] { call("sin", {o.farAngles}); }));
QM_AT_LIMIT(max_of_two, return call("max", {o.square, o.square}));
QM_AT_LIMIT(sum, return call("sum", {o.square}));
QM_AT_LIMIT(sum_rows, return call("sum", {o.square, Value::scalar(2)}));
QM_AT_LIMIT(any_rows, return call("any", {o.square, Value::scalar(2)}));
QM_AT_LIMIT(all, return call("all", {o.square}));
QM_AT_LIMIT(cumsum, return call("cumsum", {o.square}));
QM_AT_LIMIT(cumsum_rows, return call("cumsum", {o.square, Value::scalar(2)}));
QM_AT_LIMIT(isletter, return call("isletter", {o.chars}));
QM_AT_LIMIT(str2num_chars, return call("str2num", {o.chars}));
#undef QM_AT_LIMIT

// A row of thirds, with 5 significant digits each ("0.33333"), or with 16 ("0.3333333333333333",
// the most the default form writes) when its first element is 1e15 + 0.5.
void num2strRow(benchmark::State& state, bool widest) {
    const auto n = static_cast<std::size_t>(state.range(0));
    std::vector<double> numbers(n);
    for (std::size_t k = 0; k < n; ++k) numbers[k] = static_cast<double>(k + 1) / 3;
    if (widest) numbers[0] = 1e15 + 0.5;
    const std::vector<Value> args{Value::row(std::move(numbers))};
    for (auto _ : state) benchmark::DoNotOptimize(qm::expr::callBuiltin("num2str", args, 1));
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
void BM_Num2strRow(benchmark::State& state) { num2strRow(state, false); }
void BM_Num2strRowOf16Digits(benchmark::State& state) { num2strRow(state, true); }
BENCHMARK(BM_Num2strRow)->RangeMultiplier(2)->Range(1 << 19, 1 << 21)
    ->Unit(benchmark::kMillisecond);
// 2^21 of them would be 42 million characters: refused.
BENCHMARK(BM_Num2strRowOf16Digits)->RangeMultiplier(2)->Range(1 << 19, 1 << 20)
    ->Unit(benchmark::kMillisecond);

// The products whose bits the kernels are compared by: squares of every size class of the
// kernels and a long dot product, of numbers in (0, 1].
constexpr std::size_t kKernelShapes[][3] = {{8, 8, 8},          {64, 64, 64},
                                            {300, 300, 300},    {1000, 1000, 1000},
                                            {2000, 2000, 2000}, {1, 20000, 1}};

int writeProducts(const char* path) {
    std::mt19937_64 random(7);
    std::uniform_real_distribution<double> unit(0, 1);
    const auto operand = [&](std::size_t rows, std::size_t cols) {
        std::vector<double> v(rows * cols);
        for (double& x : v) x = 1 - unit(random);
        return Value::matrix(rows, cols, std::move(v));
    };
    std::ofstream out(path, std::ios::binary);
    for (const auto& s : kKernelShapes) {
        const Value c = qm::expr::binaryOp(qm::expr::BinaryOp::MatMul, operand(s[0], s[1]),
                                           operand(s[1], s[2]));
        out.write(reinterpret_cast<const char*>(c.numbers().data()),
                  static_cast<std::streamsize>(c.numel() * sizeof(double)));
    }
    std::cout << qm::expr::blasFacts().config << "\n";
    return out ? 0 : 1;
}

std::vector<double> readProducts(const char* path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<double> v;
    for (double x; in.read(reinterpret_cast<char*>(&x), sizeof x);) v.push_back(x);
    return v;
}

// For each product, the elements that differ and the largest difference relative to the
// element.
int compareProducts(const char* pathA, const char* pathB) {
    const std::vector<double> a = readProducts(pathA);
    const std::vector<double> b = readProducts(pathB);
    std::size_t all = 0;
    for (const auto& s : kKernelShapes) all += s[0] * s[2];
    if (a.size() != all || b.size() != all) {
        std::cout << "the files do not hold the products\n";
        return 1;
    }
    std::size_t first = 0;
    for (const auto& s : kKernelShapes) {
        std::size_t differing = 0;
        double largest = 0;
        for (std::size_t k = first; k < first + s[0] * s[2]; ++k) {
            if (a[k] == b[k]) continue;
            ++differing;
            largest = std::max(largest, std::abs(a[k] - b[k]) / std::abs(a[k]));
        }
        char part[96];
        std::snprintf(part, sizeof part, "  %zux%zux%zu: %zu, %.2g", s[0], s[1], s[2],
                      differing, largest);
        std::cout << part;
        first += s[0] * s[2];
    }
    std::cout << "\n";
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::string_view(argv[1]) == "--products-of-this-kernel") {
        return writeProducts(argv[2]);
    }
    if (argc == 4 && std::string_view(argv[1]) == "--compare-products") {
        return compareProducts(argv[2], argv[3]);
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
