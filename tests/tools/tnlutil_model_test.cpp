// Randomized model test: files made by the creator and filled through
// "tnlutil load" and "tnlutil remove" in random order read back through
// "tnlutil dump" exactly as an in-memory map says, and pass "tnlutil check".
// The generator is seeded, so every run does the same operations.
#include <gtest/gtest.h>

#include <map>
#include <random>

#include "tnlutil_runner.h"

namespace tnl::test {
namespace {

// One parameterized case: a label for the test name, the schema passed to "tnlutil create", and
// the seed that fixes the whole operation sequence.
struct ModelCase {
    const char* name;
    const char* schema;
    uint32_t seed;
};

// All three layouts use a 10-byte external key and maxDataLength 120, which match keyText's length
// and randomData's cap.
const ModelCase kCases[] = {
    {"blocked_small_blocks",
     R"({"kind":"keyed","blockSize":1024,"storage":"blocked","externalKeyLength":10,
         "maxDataLength":120,"keys":[{"segments":[{"field":"external","length":10}]},
         {"segments":[{"field":1,"length":6}]},{"segments":[{"field":2,"length":3,"descending":true}]}]})",
     20261},
    {"direct",
     R"({"kind":"keyed","blockSize":1024,"storage":"direct","externalKeyLength":10,
         "maxDataLength":120,"keys":[{"segments":[{"field":"external","length":10}]},
         {"segments":[{"field":1,"length":6}]}]})",
     7},
    {"blocked_run_length",
     R"({"kind":"keyed","blockSize":2048,"storage":"blocked","compression":"rle",
         "externalKeyLength":10,"maxDataLength":120,
         "keys":[{"segments":[{"field":"external","length":10}]},
         {"segments":[{"field":1,"length":6}]}]})",
     99},
};

class Model : public ::testing::TestWithParam<ModelCase> {};

TEST_P(Model, RandomInsertsUpdatesRemovesMatchTheMap) {
    const ModelCase& c = GetParam();
    TempDir dir;
    const std::string file = dir.file("m.dat");
    ASSERT_EQ(runTool(dir, {"create", file, "--schema", dir.write("m.json", c.schema)}).status, 0);

    std::mt19937 rng(c.seed);
    // Gives a value from 0 to n-1 as a raw 32-bit draw modulo n, so n must be positive; every
    // helper draws from the one rng, so the order of calls decides the sequence.
    auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<uint32_t>(n)); };
    auto randomData = [&] {
        // Two fields and a tail; runs of equal bytes now and then for the
        // run-length coder; lengths from 8 up to the maximum.
        std::string d = "F" + std::to_string(pick(40)) + "\x8a" + std::to_string(pick(900));
        d.push_back('\x8a');
        const int tail = pick(100);
        const char fill = pick(2) ? 'z' : static_cast<char>('a' + pick(26));
        // Each tail byte is the fill byte three times in four, otherwise a random capital letter;
        // the loop stops at 120 bytes, the schema's maxDataLength.
        for (int i = 0; i < tail && d.size() < 120; ++i)
            d.push_back(pick(4) == 0 ? static_cast<char>('A' + pick(26)) : fill);
        return d;
    };
    // "R" plus nine zero-padded digits makes 10 characters, the externalKeyLength; for example 42
    // gives "R000000042".
    auto keyText = [&](int n) {
        char b[16];
        std::snprintf(b, sizeof b, "R%09d", n);
        return std::string(b);
    };

    std::map<std::string, std::string> model;
    for (int batch = 0; batch < 40; ++batch) {
        // Op 0 inserts new keys, 1 updates existing ones, 2 writes, 3 removes; op 3 on an empty
        // model takes the else branch and runs as "write".
        const int op = pick(4);
        const int count = 1 + pick(25);
        std::string input;
        if (op == 3 && !model.empty()) {
            // Remove existing records.
            std::vector<std::string> keys;
            for (const auto& kv : model) keys.push_back(kv.first);
            std::shuffle(keys.begin(), keys.end(), rng);
            for (int i = 0; i < count && i < static_cast<int>(keys.size()); ++i) {
                input += hexOf(keys[static_cast<size_t>(i)]) + "\n";
                // The model is erased in the same loop that builds the input, so it tracks exactly
                // the keys sent.
                model.erase(keys[static_cast<size_t>(i)]);
            }
            ToolResult r = runTool(dir, {"remove", file}, input);
            ASSERT_EQ(r.status, 0) << "batch " << batch << ": " << r.err;
        } else {
            const char* mode = op == 0 ? "insert" : op == 1 ? "update" : "write";
            for (int i = 0; i < count; ++i) {
                std::string key;
                if (op == 0) {
                    // Checking the model, which already holds earlier keys of this batch, keeps
                    // every key in an insert batch new.
                    do key = keyText(pick(100000));
                    while (model.count(key));
                } else if (op == 1) {
                    // An update batch on an empty model sends empty input.
                    if (model.empty()) break;
                    auto it = model.begin();
                    std::advance(it, pick(static_cast<int>(model.size())));
                    key = it->first;
                } else {
                    // One time in three a nonempty model gives key R000000000, so the same key
                    // comes back across write batches.
                    key = keyText(pick(3) == 0 && !model.empty() ? 0 : pick(100000));
                }
                const std::string data = randomData();
                // If a key repeats within one batch, the map keeps the later data, the same order
                // as the lines sent to load.
                model[key] = data;
                input += hexOf(key) + " " + hexOf(data) + "\n";
            }
            ToolResult r = runTool(dir, {"load", file, "--mode", mode}, input);
            ASSERT_EQ(r.status, 0) << "batch " << batch << " (" << mode << "): " << r.err;
        }
        // std::map iterates in ascending key order, and the keys are equal-length ASCII, so the
        // expected lines are each key plus data in hex, sorted by key.
        if (batch % 5 == 4 || batch == 39) {
            std::vector<std::string> expected;
            for (const auto& [k, d] : model) expected.push_back(hexOf(k + d));
            ToolResult d = runTool(dir, {"dump", file, "--format", "hex"});
            ASSERT_EQ(d.status, 0) << d.err;
            ASSERT_EQ(linesOf(d.out), expected) << "after batch " << batch;
            // The check runs only after the dump matched, so a failure points at structure rather
            // than content.
            ToolResult chk = runTool(dir, {"check", file});
            ASSERT_EQ(chk.status, 0) << "after batch " << batch << "\n" << chk.out;
        }
    }
}

// Names each instance after ModelCase::name, for example ".../direct".
INSTANTIATE_TEST_SUITE_P(Files, Model, ::testing::ValuesIn(kCases),
                         [](const auto& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace tnl::test
