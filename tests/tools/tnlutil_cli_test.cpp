// tnlutil end to end: create from a schema, load, dump, update, remove,
// check; help texts, usage errors and library errors.
#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>

#include "engines/keyed/keyed_format.h"

#include "tnlutil_runner.h"

namespace tnl::test {
namespace {

// One RoundTrip parameter. name becomes the test-name suffix, and schema is written to
// schema.json. separator is the byte dataOf puts between fields; it must match the schema's own,
// which is '|' where the schema sets it and 0x8A otherwise.
struct SchemaCase {
    const char* name;
    const char* schema;
    char separator;
};

// Every case: external key of 10 bytes as key 0, one alternate key on field 1.
const SchemaCase kSchemas[] = {
    {"blocked",
     R"({"kind":"keyed","blockSize":1024,"storage":"blocked","externalKeyLength":10,
         "maxDataLength":100,"keys":[{"segments":[{"field":"external","length":10}]},
         {"segments":[{"field":1,"length":8}]}]})",
     '\x8a'},
    {"direct",
     R"({"kind":"keyed","blockSize":2048,"storage":"direct","externalKeyLength":10,
         "maxDataLength":100,"keys":[{"segments":[{"field":"external","length":10}]},
         {"segments":[{"field":1,"length":8}]}]})",
     '\x8a'},
    {"run_length",
     R"({"kind":"keyed","storage":"blocked","compression":"rle","externalKeyLength":10,
         "maxDataLength":100,"keys":[{"segments":[{"field":"external","length":10}]},
         {"segments":[{"field":1,"length":8,"options":["upper"]}]}]})",
     '\x8a'},
    {"zlib",
     R"({"kind":"keyed","storage":"blocked","compression":"zlib","externalKeyLength":10,
         "maxDataLength":100,"keys":[{"segments":[{"field":"external","length":10}]},
         {"segments":[{"field":1,"length":8}]}]})",
     '\x8a'},
    {"separator_unique",
     R"({"kind":"keyed","storage":"direct","separator":"|","externalKeyLength":10,
         "maxDataLength":100,"keys":[{"segments":[{"field":"external","length":10}]},
         {"unique":true,"segments":[{"field":2,"length":6}]}]})",
     '|'},
};

// Ten bytes, the schemas' external key length. Zero padding makes string order match numeric
// order, so std::map order is the file's key order; keyOf(37) = "K000000037".
std::string keyOf(int n) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "K%09d", n);
    return buf;
}

// Three fields. The first is an 8-byte name for the alternate key of length 8. The second is a
// 6-byte "U" number, distinct for each n, for the unique 6-byte key in separator_unique. The third
// is a version tag that updates change. Example n = 3, sep '|', version 1: 3 * 7919 % 1000 = 757
// gives "NAME0757|U00003|v1......", 24 bytes, within maxDataLength 100.
std::string dataOf(int n, char sep, int version) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "NAME%04d%cU%05d%cv%d......", (n * 7919) % 1000, sep, n, sep,
                  version);
    return buf;
}

// Runs the whole round trip once for each entry of kSchemas.
class RoundTrip : public ::testing::TestWithParam<SchemaCase> {};

TEST_P(RoundTrip, LoadDumpUpdateRemoveCheck) {
    TempDir dir;
    const SchemaCase& c = GetParam();
    const std::string file = dir.file("data.dat");
    const std::string schema = dir.write("schema.json", c.schema);
    ToolResult r = runTool(dir, {"create", file, "--schema", schema});
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(runTool(dir, {"check", file}).status, 0);

    // Models the file's contents. After each step the dump must list exactly these pairs, in map
    // order.
    std::map<std::string, std::string> model;
    std::string input;
    for (int n = 0; n < 120; ++n) {
        // 37 and 120 share no factor, so k visits each of 0..119 exactly once: 0, 37, 74, 111, 28,
        // and so on.
        const int k = (n * 37) % 120;  // not in key order
        model[keyOf(k)] = dataOf(k, c.separator, 1);
        input += hexOf(keyOf(k)) + " " + hexOf(dataOf(k, c.separator, 1)) + "\n";
    }
    // Insert mode succeeds because every key in this input is new.
    r = runTool(dir, {"load", file, "--mode", "insert"}, input);
    ASSERT_EQ(r.status, 0) << r.err;

    // Compares the dump with the model. It also requires check to report the model's record count
    // as sound.
    auto expectDump = [&] {
        std::vector<std::string> expected;
        for (const auto& [k, d] : model) expected.push_back(hexOf(k + d));
        ToolResult d = runTool(dir, {"dump", file, "--format", "hex"});
        ASSERT_EQ(d.status, 0) << d.err;
        EXPECT_EQ(linesOf(d.out), expected);
        ToolResult chk = runTool(dir, {"check", file});
        EXPECT_EQ(chk.status, 0) << chk.out << chk.err;
        EXPECT_NE(chk.out.find("sound, " + std::to_string(model.size()) + " records"),
                  std::string::npos)
            << chk.out;
    };
    expectDump();

    // Updates (upper-case hex this time) and removes.
    input.clear();
    // Every third key (0, 3, ..., 117, 40 keys) gets version 2. The hex is upper case to show that
    // load accepts either case.
    for (int k = 0; k < 120; k += 3) {
        model[keyOf(k)] = dataOf(k, c.separator, 2);
        std::string line = hexOf(keyOf(k)) + " " + hexOf(dataOf(k, c.separator, 2));
        for (auto& ch : line) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
        input += line + "\n";
    }
    r = runTool(dir, {"load", file, "--mode", "update"}, input);
    ASSERT_EQ(r.status, 0) << r.err;
    input.clear();
    // Removes keys 1, 5, 9, ..., 117 (30 keys), some of them just updated, such as 9 and 21,
    // leaving 90 records. The remove input is one hex key per line.
    for (int k = 1; k < 120; k += 4) {
        model.erase(keyOf(k));
        input += hexOf(keyOf(k)) + "\n";
    }
    r = runTool(dir, {"remove", file}, input);
    ASSERT_EQ(r.status, 0) << r.err;
    expectDump();

    // The alternate key's order: dump --key 1 lists the same records.
    ToolResult alt = runTool(dir, {"dump", file, "--key", "1", "--format", "hex"});
    ASSERT_EQ(alt.status, 0) << alt.err;
    EXPECT_EQ(linesOf(alt.out).size(), model.size());
}

// The lambda turns each case's name into the instance name.
INSTANTIATE_TEST_SUITE_P(Schemas, RoundTrip, ::testing::ValuesIn(kSchemas),
                         [](const auto& p) { return std::string(p.param.name); });

// Gives each test a fresh keyed file: a 4-byte external key, data up to 20 bytes, and a unique
// alternate key on the first 3 bytes of field 1.
class ToolFixture : public ::testing::Test {
  protected:
    void SetUp() override {
        file = dir.file("k.dat");
        const std::string schema =
            dir.write("k.json",
                      R"({"kind":"keyed","externalKeyLength":4,"maxDataLength":20,
                "keys":[{"segments":[{"field":"external","length":4}]},
                        {"unique":true,"segments":[{"field":1,"length":3}]}]})");
        ASSERT_EQ(runTool(dir, {"create", file, "--schema", schema}).status, 0);
    }
    TempDir dir;
    std::string file;
};

TEST_F(ToolFixture, LoadStopsAtFirstFailureAndKeepsEarlierRecords) {
    // Line 3 repeats key AAAA (insert refuses: 26); line 4 is never written.
    const std::string input =
        "41414141 616263\n\n42424242 646566\n41414141 676869\n43434343 6a6b6c\n";
    ToolResult r = runTool(dir, {"load", file, "--mode", "insert"}, input);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("line 4: error 26: "), std::string::npos) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    ToolResult d = runTool(dir, {"dump", file, "--format", "hex"});
    // Only the records before the failure remain, in key order.
    EXPECT_EQ(linesOf(d.out), (std::vector<std::string>{"41414141616263", "42424242646566"}));
}

TEST_F(ToolFixture, LibraryErrorsNameNumberAndMessage) {
    struct Case {
        std::vector<std::string> args;
        std::string input;
        std::string expected;
    };
    // Each case must fail with status 1 and exactly one standard-error line naming the input line
    // or file and the library error number.
    const std::vector<Case> cases = {
        // update of a missing record: 3
        {{"load", file, "--mode", "update"}, "5a5a5a5a 313233\n", "line 1: error 3: "},
        // a unique alternate key value given twice: 26
        {{"load", file}, "41414141 787878\n42424242 787878\n", "line 2: error 26: "},
        // data longer than the maximum data length: 13
        {{"load", file}, "44444444 " + hexOf(std::string(30, 'x')) + "\n", "line 1: error 13: "},
        // external key longer than the file's: 12
        {{"load", file}, "4545454545 313233\n", "line 1: error 12: "},
        // removing a key that is not there: 3
        {{"remove", file}, "51515151\n", "line 1: error 3: "},
        // a file that does not exist
        {{"dump", dir.file("missing.dat")}, "", "missing.dat: error "},
    };
    for (const auto& c : cases) {
        ToolResult r = runTool(dir, c.args, c.input);
        EXPECT_EQ(r.status, 1) << c.expected;
        EXPECT_NE(r.err.find(c.expected), std::string::npos) << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    }
}

TEST_F(ToolFixture, UsageErrorsAndHelp) {
    // Malformed commands, options, conditions and hex, and create without --schema: each must exit
    // with status 2, apart from the 1 used for runtime failures, and print a message.
    const std::vector<std::vector<std::string>> usage = {
        {"frobnicate", file},
        {"dump", file, "--format", "xml"},
        {"dump", file, "--key", "16"},
        {"dump", file, "--bogus"},
        {"load", file, "--mode", "append"},
        {"dump", file, "--where", "1 ~ x"},
        {"dump", file, "--where", "1 n= abc"},
        {"dump", file, "--where", "1 = 0xabc"},
        {"dump", file, "--from", "0xzz"},
        {"create", file},
    };
    for (const auto& args : usage) {
        ToolResult r = runTool(dir, args);
        EXPECT_EQ(r.status, 2) << args[0] << " " << r.err;
        EXPECT_FALSE(r.err.empty());
    }
    // Each command's --help must exit 0 and start with "usage: tnlutil <command>"; rfind from
    // position 0 tests that prefix.
    for (const char* command : {"info", "dump", "load", "remove", "create", "check"}) {
        ToolResult r = runTool(dir, {command, "--help"});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out.rfind(std::string("usage: tnlutil ") + command, 0), 0u) << r.out;
    }
    EXPECT_NE(runTool(dir, {"load", "--help"}).out.find("append"), std::string::npos);
}

TEST_F(ToolFixture, BadInputLinesAreReportedWithTheirNumber) {
    ToolResult r = runTool(dir, {"load", file}, "41414141 616263\n4141zz41 616263\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("line 2"), std::string::npos) << r.err;
    r = runTool(dir, {"load", file}, "41414141 61626\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("line 1"), std::string::npos) << r.err;
}

TEST_F(ToolFixture, InfoShowsHeaderAndKeys) {
    // The load's result is not checked here; the counts from info confirm it.
    runTool(dir, {"load", file}, "41414141 616263\n42424242 646566\n");
    ToolResult r = runTool(dir, {"info", file, "--json"});
    ASSERT_EQ(r.status, 0) << r.err;
    // Parsing with exceptions off yields a discarded value on bad JSON, so the ASSERT prints the
    // output instead of throwing.
    const auto j = nlohmann::json::parse(r.out, nullptr, false);
    ASSERT_FALSE(j.is_discarded()) << r.out;
    EXPECT_EQ(j["kind"], "keyed");
    EXPECT_EQ(j["recordCount"], 2);
    EXPECT_EQ(j["externalKeyLength"], 4);
    EXPECT_EQ(j["keys"][1]["unique"], true);
    r = runTool(dir, {"info", file});
    EXPECT_NE(r.out.find("key 1: length 7, unique"), std::string::npos) << r.out;
}

TEST_F(ToolFixture, DumpTextAndCsvSplitFields) {
    // Field separator 0x8A between "abc" and "d,e".
    runTool(dir, {"load", file}, "41414141 6162638a642c65\n");
    // Text format joins the key and the fields with " | "; CSV quotes the field that holds a
    // comma.
    EXPECT_EQ(runTool(dir, {"dump", file, "--format", "text"}).out, "AAAA | abc | d,e\n");
    EXPECT_EQ(runTool(dir, {"dump", file, "--format", "csv"}).out, "AAAA,abc,\"d,e\"\n");
}

TEST_F(ToolFixture, OutputThatCannotBeWrittenIsAFailure) {
    runTool(dir, {"load", file}, "41414141 616263\n");
    for (const char* command : {"dump", "info"}) {
        // Standard output goes to /dev/full, where every write fails. The failure must show in the
        // exit status and in a message.
        ToolResult r = runTool(dir, {command, file}, "", {"/dev/full"});
        EXPECT_EQ(r.status, 1) << command;
        EXPECT_NE(r.err.find("cannot write standard output"), std::string::npos) << r.err;
    }
}

// Long work shows progress on a terminal's standard error; the delay is set to
// 0 here so that a short run shows it.  Standard output stays clean, the line
// is cleared at the end, and an error line starts on a clean line.
TEST_F(ToolFixture, ProgressGoesToATerminalsStandardErrorOnly) {
    ::setenv("TNLUTIL_PROGRESS_DELAY_MS", "0", 1);
    // 50 records, K100..K149. The data values "100".."149" are distinct, which the unique key 1
    // requires.
    std::string input;
    for (int i = 100; i < 150; ++i)
        input += hexOf("K" + std::to_string(i)) + " " + hexOf(std::to_string(i)) + "\n";
    const ToolOutput terminal{"", true};
    ToolResult load = runTool(dir, {"load", file}, input, terminal);
    ToolResult dump = runTool(dir, {"dump", file, "--format", "hex"}, "", terminal);
    ToolResult check = runTool(dir, {"check", file}, "", terminal);
    ToolResult bad = runTool(dir, {"load", file}, input + "zz\n", terminal);
    ToolResult plain = runTool(dir, {"dump", file, "--format", "hex"});
    ::unsetenv("TNLUTIL_PROGRESS_DELAY_MS");

    ASSERT_EQ(load.status, 0) << load.err;
    EXPECT_NE(load.err.find("\rtnlutil load: "), std::string::npos) << load.err;
    // The last four bytes of standard error must be a carriage return plus ESC [K, which clears
    // the progress line.
    EXPECT_EQ(load.err.substr(load.err.size() - 4), "\r\x1b[K") << load.err;
    ASSERT_EQ(dump.status, 0);
    EXPECT_NE(dump.err.find("\rtnlutil dump: "), std::string::npos) << dump.err;
    EXPECT_EQ(linesOf(dump.out).size(), 50u);
    EXPECT_EQ(dump.out.find('\x1b'), std::string::npos);
    // Standard output must be byte for byte the same as in the plain run, with no escape
    // sequences.
    EXPECT_EQ(dump.out, plain.out);
    EXPECT_TRUE(plain.err.empty()) << plain.err;
    EXPECT_EQ(check.status, 0);
    EXPECT_NE(check.err.find("\rtnlutil check: "), std::string::npos) << check.err;
    EXPECT_EQ(bad.status, 1);
    // The error text must start after the clearing sequence, not run on inside a progress line.
    EXPECT_NE(bad.err.find("\r\x1b[Ktnlutil load: " + file + ": line 51: "), std::string::npos)
        << bad.err;
}

// A damaged index can send reading forward back to earlier keys; the library
// refuses that (error 11) and the dump stops with the error.
TEST(DamagedIndex, DumpStopsWhenTheKeyOrderGoesBack) {
    TempDir dir;
    const std::string file = dir.file("k.dat");
    const std::string schema = dir.write("k.json", R"({"kind":"keyed","blockSize":1024,
        "externalKeyLength":4,"maxDataLength":20,
        "keys":[{"segments":[{"field":"external","length":4}]}]})");
    ASSERT_EQ(runTool(dir, {"create", file, "--schema", schema}).status, 0);
    std::string input;
    // 300 records in 1024-byte blocks, enough that the root of key 0 is an inner node.
    for (int i = 100; i < 400; ++i) input += hexOf("K" + std::to_string(i)) + " 616263\n";
    ASSERT_EQ(runTool(dir, {"load", file}, input).status, 0);
    // Root of key 0 is an inner node; the first key of its second child
    // becomes lower than every key of the first child.
    std::string bytes = readWhole(file);
    const auto* p = reinterpret_cast<const uint8_t*>(bytes.data());
    // The root's address is read at header offset 40, and type 254 marks an index node, as in the
    // hand-built files of the checker tests.
    const uint32_t root = tnl::keyed::getU32(p + 40);
    ASSERT_EQ(p[root], 254);
    // Entries start 6 bytes into a node and take 9 bytes each: a 4-byte pointer, a length byte and
    // a 4-byte key. So this reads the second entry's pointer, which leads to the second child.
    const uint32_t second = tnl::keyed::getU32(p + root + 6 + 9);
    ASSERT_TRUE(second > 0 && second < bytes.size() && p[second] == 254);
    // The first byte of the second child's first key becomes 'A', lower than every "K" key in the
    // first child.
    bytes[second + 6 + 5] = 'A';
    const std::string damaged = dir.write("damaged.dat", bytes);

    ToolResult r = runTool(dir, {"dump", damaged, "--format", "hex"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("error 11: "), std::string::npos) << r.err;
    // Reading must stop before all 300 records.
    EXPECT_LT(linesOf(r.out).size(), 300u);
    r = runTool(dir, {"dump", damaged, "--where", "1 = abc"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("error 11: "), std::string::npos) << r.err;
    r = runTool(dir, {"check", damaged});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("out of order"), std::string::npos) << r.out;
}

TEST(Create, SchemaErrorsAreOneLine) {
    TempDir dir;
    // Each bad schema must give status 1 and one standard-error line containing the expected word.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"{", "bad JSON"},
        {R"({"kind":"keyed","blockSize":1000})", "blockSize"},
        {R"({"kind":"keyed","storage":"heap"})", "storage"},
        {R"({"kind":"keyed","keys":[{"segments":[{"field":1}]}]})", "length"},
        {R"({"kind":"keyed","colour":1})", "colour"},
        {R"({"kind":"indexed"})", "recordLength"},
        {R"({"kind":"keyed","keys":[{"segments":[{"field":1,"length":4,"options":["sideways"]}]}]})",
         "sideways"},
    };
    for (const auto& [schema, expected] : cases) {
        const std::string path = dir.write("s.json", schema);
        ToolResult r = runTool(dir, {"create", dir.file("x.dat"), "--schema", path});
        EXPECT_EQ(r.status, 1) << schema;
        EXPECT_NE(r.err.find(expected), std::string::npos) << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    }
    // An existing file is kept unless --force.
    const std::string ok = dir.write("ok.json", R"({"kind":"indexed","recordLength":10})");
    ASSERT_EQ(runTool(dir, {"create", dir.file("i.dat"), "--schema", ok}).status, 0);
    // A second create over the existing file fails with status 1; with --force it replaces the
    // file.
    EXPECT_EQ(runTool(dir, {"create", dir.file("i.dat"), "--schema", ok}).status, 1);
    EXPECT_EQ(runTool(dir, {"create", dir.file("i.dat"), "--schema", ok, "--force"}).status, 0);
}

TEST(Indexed, LoadAppendsAndReplacesByRecordNumber) {
    TempDir dir;
    const std::string file = dir.file("i.dat");
    const std::string schema = dir.write("i.json", R"({"kind":"indexed","recordLength":6})");
    ASSERT_EQ(runTool(dir, {"create", file, "--schema", schema}).status, 0);
    // Two appends, a replacement of record 0, a third append.
    ToolResult r = runTool(dir, {"load", file}, "- 616161\n- 626262\n0 414141\n- 636363\n");
    ASSERT_EQ(r.status, 0) << r.err;
    r = runTool(dir, {"dump", file, "--format", "hex"});
    // Each record is padded with zero bytes to recordLength 6, and its key is its 8-digit record
    // number. Record 0 holds the replacement "AAA".
    EXPECT_EQ(linesOf(r.out), (std::vector<std::string>{hexOf("00000000") + "414141000000",
                                                        hexOf("00000001") + "626262000000",
                                                        hexOf("00000002") + "636363000000"}));
    EXPECT_EQ(runTool(dir, {"check", file}).status, 0);
    // A record number beyond the record count: 4; not digits: refused.
    r = runTool(dir, {"load", file}, "7 313233\n");
    // Record 7 lies beyond the 3 records, which gives library error 4. "0x1" below fails because
    // it is not plain digits.
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("error 4: "), std::string::npos) << r.err;
    r = runTool(dir, {"load", file}, "0x1 313233\n");
    EXPECT_EQ(r.status, 1);
    r = runTool(dir, {"info", file});
    EXPECT_NE(r.out.find("recordCount: 3"), std::string::npos) << r.out;
    const auto j =
        nlohmann::json::parse(runTool(dir, {"info", file, "--json"}).out, nullptr, false);
    EXPECT_EQ(j["recordCount"], 3);
    EXPECT_EQ(j["recordLength"], 6);
    // A header that promises more records than the file holds.
    std::string bytes = readWhole(file);
    // The changed header byte makes the file claim 9 records; check must fail and report that
    // count.
    bytes[17] = 9;
    dir.write("short.dat", bytes);
    r = runTool(dir, {"check", dir.file("short.dat")});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("9 records"), std::string::npos) << r.out;
}

// The password comes from a file or the environment, never from an argument.
TEST(Password, FromAFileOrTheEnvironment) {
    TempDir dir;
    const std::string schema = dir.write("p.json", R"({"kind":"keyed","externalKeyLength":4,
        "maxDataLength":20,"password":"secret","protection":0})");
    const std::string file = dir.file("p.dat");
    ASSERT_EQ(runTool(dir, {"create", file, "--schema", schema}).status, 0);
    // Opening without a password fails with library error 31.
    ToolResult r = runTool(dir, {"info", file});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("error 31: "), std::string::npos) << r.err;
    // A password file ending in a newline is accepted.
    EXPECT_EQ(runTool(dir, {"info", file, "--password-file", dir.write("pw", "secret\n")}).status,
              0);
    r = runTool(dir, {"info", file, "--password-file", dir.file("missing")});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("cannot read the password file"), std::string::npos) << r.err;
    ::setenv("TNLUTIL_PASSWORD", "secret", 1);
    EXPECT_EQ(runTool(dir, {"dump", file}).status, 0);
    ::unsetenv("TNLUTIL_PASSWORD");
    // There is no --password option, so the run is a usage error with status 2.
    EXPECT_EQ(runTool(dir, {"info", file, "--password", "secret"}).status, 2) << "no such option";
}

}  // namespace
}  // namespace tnl::test
