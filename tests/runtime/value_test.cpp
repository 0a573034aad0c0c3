#include "runtime/value.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <fstream>
#include <memory>
#include <span>
#include <vector>
#include <sstream>
#include <string>

namespace qm {
namespace {

TEST(Value, DefaultIsUndefinedAndEmpty) {
    Value v;
    EXPECT_TRUE(v.isUndefined());
    EXPECT_TRUE(v.isEmpty());
    EXPECT_THROW(v.numbers(), RuntimeError);
    EXPECT_EQ(v.text(), "");
}

TEST(Value, MatrixIsColumnMajorWithOneBasedSubscripts) {
    const Value m = Value::matrix(2, 3, {1, 2, 3, 4, 5, 6});
    EXPECT_EQ(m.number(1, 1), 1);
    EXPECT_EQ(m.number(2, 1), 2);
    EXPECT_EQ(m.number(1, 2), 3);
    EXPECT_EQ(m.number(2, 3), 6);
    EXPECT_EQ(m.number(5), 5);
}

TEST(Value, BadSubscriptsAreRuntimeErrors) {
    Value m = Value::zeros(2, 2);
    EXPECT_THROW(m.number(0), RuntimeError);
    EXPECT_THROW(m.number(5), RuntimeError);
    EXPECT_THROW(m.number(3, 1), RuntimeError);
    EXPECT_THROW(m.setNumber(1, 3, 1.0), RuntimeError);
    EXPECT_THROW(Value::matrix(2, 2, {1, 2, 3}), RuntimeError);
    EXPECT_THROW(m.cellAt(1), RuntimeError);
    EXPECT_THROW(m.text(), RuntimeError);
    EXPECT_THROW(m.scalarValue(), RuntimeError);
}

TEST(Value, HugeShapesFailAsRuntimeErrors) {
    EXPECT_THROW(Value::zeros(1ull << 40, 1ull << 40), RuntimeError);
    EXPECT_THROW(Value::zeros(1ull << 36, 1), RuntimeError);
}

TEST(Value, TextsAndEmptyText) {
    EXPECT_EQ(Value::text("IDLE").text(), "IDLE");
    EXPECT_EQ(Value::text("IDLE").cols(), 4u);
    const Value e = Value::text("");
    EXPECT_TRUE(e.isChar());
    EXPECT_EQ(e.rows(), 0u);
    EXPECT_EQ(e.cols(), 0u);
    EXPECT_THROW(Value::charMatrix(2, 2, "abcd").text(), RuntimeError);
}

TEST(Value, CopiesShareStorageUntilWritten) {
    Value big = Value::zeros(1000, 1000);
    Value state = Value::cellRow({Value::text("IDLE"), big});
    Value copy = state;
    EXPECT_EQ(copy.storageId(), state.storageId());
    EXPECT_EQ(copy.cellAt(2).storageId(), big.storageId());

    copy.setCell(1, Value::text("ACTIVE"));
    EXPECT_NE(copy.storageId(), state.storageId());
    EXPECT_EQ(state.cellAt(1).text(), "IDLE");
    EXPECT_EQ(copy.cellAt(1).text(), "ACTIVE");
    // The large element is still shared after the cell itself was cloned.
    EXPECT_EQ(copy.cellAt(2).storageId(), big.storageId());

    Value m = big;
    m.setNumber(1, 7.0);
    EXPECT_EQ(big.number(1), 0.0);
    EXPECT_EQ(m.number(1), 7.0);
}

// Matrices whose numbers lie side by side in one block keep it alive, read their own numbers,
// are written in place while they are not shared, and are copied once they are.
TEST(Value, MatricesInOneBlockKeepItAndCopyWhenShared) {
    auto block = std::make_shared<std::vector<double>>(std::vector<double>{1, 2, 3, 4, 5, 6});
    const std::span<double> numbers(*block);
    Value first = Value::matrixIn(2, 1, block, numbers.first(2));
    Value second = Value::matrixIn(2, 2, block, numbers.subspan(2));
    EXPECT_THROW(Value::matrixIn(3, 1, block, numbers.first(2)), RuntimeError);
    const std::weak_ptr<std::vector<double>> kept = block;
    block.reset();
    ASSERT_FALSE(kept.expired());
    EXPECT_EQ(second.number(2, 2), 6.0);
    EXPECT_EQ(second, Value::matrix(2, 2, {3, 4, 5, 6}));

    first.setNumber(1, 10.0);  // its own: written where it lies
    EXPECT_EQ(first.numbers().data(), numbers.data());
    EXPECT_EQ(numbers[0], 10.0);
    EXPECT_EQ(second.number(1), 3.0);

    const Value shared = second;
    second.setNumber(1, 30.0);  // shared: copied first
    EXPECT_NE(second.numbers().data(), numbers.data() + 2);
    EXPECT_EQ(shared.number(1), 3.0);
    EXPECT_EQ(second.number(1), 30.0);
    EXPECT_EQ(second.number(4), 6.0);

    first = Value();
    EXPECT_FALSE(kept.expired());  // `shared` still lies in it
}

// The flags of the memory mapping that holds `address`, as /proc/self/smaps lists them
// ("rd wr mr ..."); empty where the system does not list them.
std::string mappingFlags(const void* address) {
    std::ifstream smaps("/proc/self/smaps");
    const auto at = reinterpret_cast<std::uintptr_t>(address);
    bool inside = false;
    for (std::string line; std::getline(smaps, line);) {
        std::uintptr_t begin = 0;
        std::uintptr_t end = 0;
        char dash = 0;
        std::istringstream head(line);
        if (head >> std::hex >> begin >> dash >> end && dash == '-') {
            inside = begin <= at && at < end;
        } else if (inside && line.rfind("VmFlags:", 0) == 0) {
            return line.substr(8);
        }
    }
    return {};
}

// Large arrays ask for huge pages, which make their first touch several times faster; small ones
// leave the memory they share with other objects alone. Both hold the numbers they are given.
TEST(Value, LargeArraysAskForHugePages) {
    const std::size_t large = std::size_t{8} << 20;  // 64 MiB of doubles
    std::vector<double> numbers = reserveNumbers(large);
    EXPECT_TRUE(numbers.empty());
    ASSERT_GE(numbers.capacity(), large);
    const double* middle = numbers.data() + large / 2;
    const std::string flags = mappingFlags(middle);
    if (!flags.empty()) {
        EXPECT_NE(flags.find(" hg"), std::string::npos) << flags;
    }
    numbers.resize(large, 2.5);
    Value big = Value::matrix(large / 8, 8, std::move(numbers));
    EXPECT_EQ(big.number(large), 2.5);
    // A written copy of a shared large array is a large array as well.
    Value copy = big;
    copy.setNumber(1, 7);
    EXPECT_EQ(big.number(1), 2.5);
    EXPECT_EQ(copy.number(large), 2.5);
    const std::string copyFlags = mappingFlags(copy.numbers().data() + large / 2);
    if (!copyFlags.empty()) {
        EXPECT_NE(copyFlags.find(" hg"), std::string::npos) << copyFlags;
    }
    const Value zeros = Value::zeros(large, 1);
    EXPECT_EQ(zeros.number(large), 0.0);

    const std::vector<double> small = reserveNumbers(1000);
    EXPECT_GE(small.capacity(), 1000u);
    EXPECT_THROW(reserveNumbers(std::size_t{1} << 62), RuntimeError);
}

TEST(Value, StructRecordsKeepFieldOrderAndResize) {
    Value records = Value::structArray({"uo", "g", "m", "b", "c", "w", "gam"}, 1, 1);
    records.setField(1, "g", Value::text("x/2"));
    records.resizeRow(3);
    EXPECT_EQ(records.cols(), 3u);
    EXPECT_EQ(records.field(1, "g").text(), "x/2");
    EXPECT_TRUE(records.field(3, "gam").isDouble());
    EXPECT_TRUE(records.field(3, "gam").isEmpty());
    EXPECT_EQ(records.fieldNames().front(), "uo");
    EXPECT_THROW(records.field(4, "g"), RuntimeError);
    EXPECT_THROW(records.field(1, "nope"), RuntimeError);
    records.resizeRow(2);
    EXPECT_EQ(records.cols(), 2u);
    EXPECT_EQ(records.fieldsOf(2).size(), 7u);
}

TEST(Value, EqualityComparesClassShapeAndElements) {
    EXPECT_EQ(Value::row({1, 2}), Value::matrix(1, 2, {1, 2}));
    EXPECT_FALSE(Value::row({1, 2}) == Value::column({1, 2}));
    EXPECT_FALSE(Value::text("1") == Value::scalar(1));
    EXPECT_FALSE(Value::scalar(NAN) == Value::scalar(NAN));
    EXPECT_EQ(Value::textCell({"a", "b"}), Value::textCell({"a", "b"}));
}

}  // namespace
}  // namespace qm
