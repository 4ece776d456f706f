// The filtered dump (ZDK_read_FIRST) against classic keyed and indexed files:
// conditions, numeric comparisons, start key and upper bound.
#include <gtest/gtest.h>

#include <functional>

#include "tnlutil_runner.h"

namespace tnl::test {
namespace {

// One record as the test models it. The load input and the expected dump lines are both built from
// it. The rows vector must be in the file's key order, because expectedLines keeps the vector's
// order.
struct Row {
    std::string key;     // external key (keyed) or 8-digit record number (indexed)
    std::string colour;  // field 1
    int amount;          // field 2
};

// Each colour is exactly five bytes, with dots padding the shorter ones. So field 1 fills the
// 5-byte segment of key 1 in the keyed schema, and with the separator and three digits it makes
// the 9-byte indexed record.
const char* kColours[] = {"red..", "green", "blue."};

// Record data is the colour, the 0x8A field separator, then the amount zero-padded to three
// digits: Row{"A000","red..",5} gives "red..\x8a005". Equal-width amounts keep string comparison
// of field 2 in step with its numeric value.
std::string dataOf(const Row& r) {
    char amount[8];
    std::snprintf(amount, sizeof amount, "%03d", r.amount);
    return r.colour + "\x8a" + amount;
}

// Pairs the --where arguments given to dump with a predicate that makes the same selection on the
// Row model. args[1] is the condition text used in failure messages.
struct Query {
    std::vector<std::string> args;
    std::function<bool(const Row&)> selects;
};

// The second query splits its condition across three arguments, which must read like one string.
// The fourth gives its operand in hex form. The sixth expects "1 = red" to select colour "red..",
// and both of its --where options must hold.
std::vector<Query> queries() {
    return {
        {{"--where", "1 = green"}, [](const Row& r) { return r.colour == "green"; }},
        {{"--where", "1", "!=", "green"}, [](const Row& r) { return r.colour != "green"; }},
        {{"--where", "2 n>= 500"}, [](const Row& r) { return r.amount >= 500; }},
        {{"--where", "2 n< 0x313030"}, [](const Row& r) { return r.amount < 100; }},
        // Implied decimals: the field 250 reads as 2.50.
        {{"--where", "2:0:3:2 n> 2.5"}, [](const Row& r) { return r.amount > 250; }},
        {{"--where", "1 = red", "--where", "2 n<= 300"},
         [](const Row& r) { return r.colour == "red.." && r.amount <= 300; }},
        {{"--where", "1 > blue."}, [](const Row& r) { return r.colour > "blue."; }},
    };
}

// Builds the expected lines in row order, each the hex of the key followed by the data, which is
// the form dump --format hex writes.
std::vector<std::string> expectedLines(const std::vector<Row>& rows,
                                       const std::function<bool(const Row&)>& selects) {
    std::vector<std::string> out;
    for (const auto& r : rows)
        if (selects(r)) out.push_back(hexOf(r.key + dataOf(r)));
    return out;
}

TEST(FilteredDump, KeyedFile) {
    TempDir dir;
    const std::string file = dir.file("k.dat");
    ASSERT_EQ(runTool(dir, {"create", file, "--schema",
                            dir.write("k.json", R"({"kind":"keyed","externalKeyLength":4,
                                "maxDataLength":40,"keys":[{"segments":[{"field":"external","length":4}]},
                                {"segments":[{"field":1,"length":5}]}]})")})
                  .status,
              0);
    std::vector<Row> rows;
    std::string input;
    // Keys run A000..A009, then B000..F009: the letter comes from i / 10 and the digit from i %
    // 10, so vector order is key order. Example i = 13: key "B003", colour index 91 % 3 = 1 gives
    // "green", amount 1781 % 1000 = 781.
    for (int i = 0; i < 60; ++i) {
        Row r{std::string(1, static_cast<char>('A' + i / 10)) + "00" + std::to_string(i % 10),
              kColours[(i * 7) % 3], (i * 137) % 1000};
        rows.push_back(r);
        input += hexOf(r.key) + " " + hexOf(dataOf(r)) + "\n";
    }
    ASSERT_EQ(runTool(dir, {"load", file}, input).status, 0);

    // Every query reads the same loaded file; the ASSERT stops the test at the first run that
    // fails.
    for (const auto& q : queries()) {
        std::vector<std::string> args = {"dump", file, "--format", "hex"};
        args.insert(args.end(), q.args.begin(), q.args.end());
        ToolResult r = runTool(dir, args);
        ASSERT_EQ(r.status, 0) << q.args[1] << ": " << r.err;
        EXPECT_EQ(linesOf(r.out), expectedLines(rows, q.selects)) << q.args[1];
    }
    // Start key and one-letter upper bound: keys from B003 up to those beginning with C.
    ToolResult r = runTool(dir, {"dump", file, "--format", "hex", "--from", "B003", "--to", "C"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(linesOf(r.out),
              expectedLines(rows, [](const Row& x) { return x.key >= "B003" && x.key[0] <= 'C'; }));
    // A start key that does not exist begins at the next higher key; hex form.
    r = runTool(dir, {"dump", file, "--format", "hex", "--from", "0x4230303335", "--to", "B",
                      "--where", "1 = red"});
    // No record has the hex start key, so the expected predicate uses strictly greater. --to B
    // keeps only keys beginning with B, and the condition keeps only the red ones.
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(linesOf(r.out), expectedLines(rows, [](const Row& x) {
                  return x.key > "B0035" && x.key[0] <= 'B' && x.colour == "red..";
              }));
    // A condition on a field the records lack ends the read with an error.
    r = runTool(dir, {"dump", file, "--where", "5 = x"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("error 0"), std::string::npos) << r.err;
}

TEST(FilteredDump, IndexedFile) {
    TempDir dir;
    const std::string file = dir.file("i.dat");
    ASSERT_EQ(runTool(dir, {"create", file, "--schema",
                            dir.write("i.json", R"({"kind":"indexed","recordLength":9})")})
                  .status,
              0);
    std::vector<Row> rows;
    std::string input;
    // Record numbers 0..39 are written as eight digits, the form dump shows for indexed keys. A "-
    // " line in the load input appends, so record i lands at number i.
    for (int i = 0; i < 40; ++i) {
        char number[16];
        std::snprintf(number, sizeof number, "%08d", i);
        Row r{number, kColours[(i * 5) % 3], (i * 211) % 1000};
        rows.push_back(r);
        input += "- " + hexOf(dataOf(r)) + "\n";
    }
    ASSERT_EQ(runTool(dir, {"load", file}, input).status, 0);
    for (const auto& q : queries()) {
        std::vector<std::string> args = {"dump", file, "--format", "hex"};
        args.insert(args.end(), q.args.begin(), q.args.end());
        ToolResult r = runTool(dir, args);
        ASSERT_EQ(r.status, 0) << q.args[1] << ": " << r.err;
        EXPECT_EQ(linesOf(r.out), expectedLines(rows, q.selects)) << q.args[1];
    }
    // Start at record 12, up to record 00000029.
    ToolResult r = runTool(dir, {"dump", file, "--format", "hex", "--from", "12", "--to",
                                 "00000029", "--where", "2 n> 300"});
    // The unpadded start "12" is expected to act as record 00000012, and the bound is inclusive.
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(linesOf(r.out), expectedLines(rows, [](const Row& x) {
                  return x.key >= "00000012" && x.key <= "00000029" && x.amount > 300;
              }));
}

}  // namespace
}  // namespace tnl::test
