// One condition against one record: operators, text and numeric comparison,
// the empty-field rule, clamping to the field and the record.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "filter/condition.h"

namespace {

using tnl::ConditionResult;

constexpr char kSep = static_cast<char>(0x8A);

// A stored condition whose value lives in `storage`.
struct Cond {
    std::string storage;
    tnl::RestrictEntry e;
    Cond(int32_t field, int32_t opFlags, std::string value, int32_t maxLength = 100,
         int32_t offset = 0, int32_t decimals = 0, double number = 0)
        : storage(std::move(value)) {
        storage.resize(std::max<size_t>(storage.size(), 32) + 1, '\0');
        e.field = field;
        e.offset = offset;
        e.maxLength = maxLength;
        e.opFlags = opFlags;
        e.decimals = decimals;
        e.valueLength = static_cast<int32_t>(std::strlen(storage.c_str()));
        e.valueCapacity = static_cast<int32_t>(storage.size());
        e.value = storage.data();
        e.number = number;
    }
};

// Evaluates on a heap copy of exactly the record's bytes, so that any read
// past the record is caught by the address sanitizer.
ConditionResult eval(const Cond& c, const std::string& record, int32_t externalKey = 3,
                     int32_t separator = 0x8A) {
    std::vector<uint8_t> bytes(record.begin(), record.end());
    return tnl::evaluateCondition(c.e, bytes.empty() ? nullptr : bytes.data(), bytes.size(),
                                  {separator, externalKey});
}

// Key "K01", then fields F1..F3.
std::string rec(const std::string& f1, const std::string& f2, const std::string& f3) {
    return "K01" + f1 + kSep + f2 + kSep + f3;
}

struct OpCase {
    int32_t op;
    const char* field;
    const char* value;
    bool passes;
};

TEST(Condition, TextOperatorsCompareTheValueLengthAndBreakTiesByLength) {
    const OpCase cases[] = {
        {0, "ANY", "ZZZ", true},   {1, "ABC", "ABC", true},  {1, "ABCD", "ABC", true},
        {1, "ABD", "ABC", false},  {1, "AB", "ABC", false},  {2, "ABD", "ABC", true},
        {2, "ABCD", "ABC", false}, {3, "ABB", "ABC", true},  {3, "ABC", "ABC", true},
        {3, "ABD", "ABC", false},  {4, "ABB", "ABC", true},  {4, "ABC", "ABC", false},
        {4, "AB", "ABC", true},    {5, "ABC", "ABC", true},  {5, "ABB", "ABC", false},
        {6, "ABCD", "ABC", true},  {6, "ABC", "ABC", false}, {6, "ABD", "ABC", true},
        {6, "AB", "ABC", false},
    };
    for (const auto& c : cases) {
        Cond cond(2, c.op, c.value);
        EXPECT_EQ(eval(cond, rec("x", c.field, "y")),
                  c.passes ? ConditionResult::Pass : ConditionResult::Fail)
            << "op " << c.op << " field " << c.field << " value " << c.value;
    }
}

TEST(Condition, OperatorOutsideZeroToSixIsRefused) {
    for (int32_t op : {7, 8, 0x7FFF, 7 | 0x8000}) {
        Cond cond(1, op, "5", 100, 0, 0, 5);
        EXPECT_EQ(eval(cond, rec("5", "B", "C")), ConditionResult::BadOperator) << op;
    }
}

TEST(Condition, FieldThenComparisonThenOperator) {
    // A missing field is found before the operator is looked at, and a
    // numeric field that does not parse fails the record even for operator 0
    // (always) or an unknown operator.
    const std::string r = rec("5x", "B", "C");
    EXPECT_EQ(eval(Cond(7, 7, "A"), r), ConditionResult::MissingField);
    EXPECT_EQ(eval(Cond(1, 0 | tnl::kConditionNumeric, "5", 100, 0, 0, 5), r),
              ConditionResult::Fail);
    EXPECT_EQ(eval(Cond(1, 7 | tnl::kConditionNumeric, "5", 100, 0, 0, 5), r),
              ConditionResult::Fail);
    EXPECT_EQ(eval(Cond(2, 0 | tnl::kConditionNumeric, "5", 100, 0, 0, 5), rec("1", "", "")),
              ConditionResult::Pass);  // an empty field compares, it does not parse
}

TEST(Condition, NumericFieldPaddedWithZeroBytes) {
    // The last field of a fixed-length record runs into the zero padding.
    const std::string r = "00000001" + std::string("A") + kSep + "1250" + std::string(6, '\0');
    EXPECT_EQ(eval(Cond(2, 1 | tnl::kConditionNumeric, "12.5", 100, 0, 2, 12.5), r, 8),
              ConditionResult::Pass);
}

TEST(Condition, NumericComparisonUsesImpliedDecimals) {
    struct Case {
        const char* field;
        int32_t decimals;
        int32_t op;
        double value;
        bool passes;
    };
    const Case cases[] = {
        {"12345", 2, 1, 123.45, true},  {"12345", 2, 6, 123.44, true},
        {"12345", 2, 4, 123.45, false}, {"12345", 0, 1, 12345, true},
        {"-1,000.5", 0, 4, 0, true},    {" 7 ", 1, 1, 0.7, true},
        {"0", 3, 1, 0, true},           {"100.00", 0, 6, 100, false},  // no length tie-break
        {"100.00", 0, 5, 100, true},    {"99", 0, 2, 100, true},
    };
    for (const auto& c : cases) {
        Cond cond(1, c.op | tnl::kConditionNumeric, "x", 100, 0, c.decimals, c.value);
        EXPECT_EQ(eval(cond, rec(c.field, "", "")),
                  c.passes ? ConditionResult::Pass : ConditionResult::Fail)
            << c.field << " op " << c.op;
    }
}

TEST(Condition, NumbersThatDoNotParseFailTheRecord) {
    Cond field(1, 1 | tnl::kConditionNumeric, "5", 100, 0, 0, 5);
    EXPECT_EQ(eval(field, rec("5x", "", "")), ConditionResult::Fail);
    Cond value(1, 2 | tnl::kConditionNumeric, "abc", 100, 0, 0,
               std::numeric_limits<double>::quiet_NaN());
    EXPECT_EQ(eval(value, rec("5", "", "")), ConditionResult::Fail);
}

TEST(Condition, EmptyFieldComparesLowerUnlessTheZeroRuleApplies) {
    const std::string r = rec("A", "", "C");
    EXPECT_EQ(eval(Cond(2, 4, "0"), r), ConditionResult::Pass);  // lower than anything
    EXPECT_EQ(eval(Cond(2, 1, "000"), r), ConditionResult::Fail);
    const int32_t zero = tnl::kConditionZeroMatchesEmpty;
    EXPECT_EQ(eval(Cond(2, 1 | zero, "000"), r), ConditionResult::Pass);
    EXPECT_EQ(eval(Cond(2, 2 | zero, "000"), r), ConditionResult::Fail);
    EXPECT_EQ(eval(Cond(2, 4 | zero, "000"), r), ConditionResult::Fail);
    EXPECT_EQ(eval(Cond(2, 1 | zero, "010"), r), ConditionResult::Fail);
    // Numeric conditions follow the same rule: an empty field is zero only
    // with the flag.
    EXPECT_EQ(eval(Cond(2, 1 | zero | tnl::kConditionNumeric, "0"), r), ConditionResult::Pass);
    EXPECT_EQ(eval(Cond(2, 5 | tnl::kConditionNumeric, "0", 100, 0, 0, 0), r),
              ConditionResult::Fail);
}

TEST(Condition, FieldsAreCountedAfterTheExternalKey) {
    const std::string r = rec("F1", "F2", "F3");
    EXPECT_EQ(eval(Cond(1, 1, "F1"), r), ConditionResult::Pass);
    EXPECT_EQ(eval(Cond(3, 1, "F3"), r), ConditionResult::Pass);
    EXPECT_EQ(eval(Cond(0, 1, "F1"), r), ConditionResult::Pass);  // counts as field 1
    EXPECT_EQ(eval(Cond(4, 0, "x"), r), ConditionResult::MissingField);
    // Another separator byte.
    EXPECT_EQ(eval(Cond(2, 1, "F2"), "K01F1|F2|F3", 3, '|'), ConditionResult::Pass);
    // Typed fields have no separator: field 1 is all the data, field 2 missing.
    EXPECT_EQ(eval(Cond(1, 1, "F1"), r, 3, -1), ConditionResult::Pass);
    EXPECT_EQ(eval(Cond(2, 1, "F2"), r, 3, -1), ConditionResult::MissingField);
}

TEST(Condition, OffsetAndLengthAreClampedToTheFieldAndTheRecord) {
    const std::string r = rec("ABCDEF", "XY", "Z");
    EXPECT_EQ(eval(Cond(1, 1, "CD", 2, 2), r), ConditionResult::Pass);
    // Maximum length 3 takes "ABC"; a value of 4 bytes is compared with 3.
    EXPECT_EQ(eval(Cond(1, 1, "ABCD", 3), r), ConditionResult::Fail);
    EXPECT_EQ(eval(Cond(1, 6, "AB", 3), r), ConditionResult::Pass);
    // An offset beyond the field leaves it empty instead of reaching into the
    // next field; a negative offset counts as 0.
    EXPECT_EQ(eval(Cond(1, 1, "XY", 100, 7), r), ConditionResult::Fail);
    EXPECT_EQ(eval(Cond(1, 4, "A", 100, 7), r), ConditionResult::Pass);  // empty is lower
    EXPECT_EQ(eval(Cond(1, 1, "AB", 100, -5), r), ConditionResult::Pass);
    // A value longer than the last field never reads past the record.
    EXPECT_EQ(eval(Cond(3, 1, "ZZZZZZZZZZ"), r), ConditionResult::Fail);
    // A record shorter than its external key has an empty field 1.
    EXPECT_EQ(eval(Cond(1, 1, "A"), "K"), ConditionResult::Fail);
    EXPECT_EQ(eval(Cond(1, 1, "A"), ""), ConditionResult::Fail);
    EXPECT_EQ(eval(Cond(2, 1, "A"), ""), ConditionResult::MissingField);
}

}  // namespace
