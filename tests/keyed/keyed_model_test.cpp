// Seeded randomized test against an in-memory model: inserts, updates and
// removes in random order, then a full read-back by key 0 and by key 1.
#include <map>
#include <random>
#include <set>

#include "keyed_test_support.h"

using namespace keyed_test;

namespace {

// One storage layout under test: name becomes the instantiation's test-name suffix, blocked is
// passed to basicSchema, and compression overrides the schema's compression setting.
struct Variant {
    const char* name;
    bool blocked;
    tnl::keyed::Compression compression;
};

class KeyedModel : public ::testing::TestWithParam<Variant> {};

TEST_P(KeyedModel, RandomOperationsMatchTheModel) {
    tnl::keyed::KeyedSchema s = basicSchema(GetParam().blocked);
    s.compression = GetParam().compression;
    const std::string path = tempPath("model");
    ASSERT_EQ(tnl::keyed::createKeyedFile(path, s), 0);
    Env e;
    ZDFile* f = e.open(path);
    ASSERT_NE(f, nullptr);
    // A fixed seed makes the keys and operations the same on every run, so a failing step number
    // can be reproduced.
    std::mt19937 rng(20261216);
    std::map<std::string, std::string> model;
    char key[16];
    for (int step = 0; step < 4000; ++step) {
        // There are 1500 possible keys (k00000 to k01499) over 4000 steps, so puts often hit
        // existing keys and removes hit both present and absent ones. Each key is 6 bytes, shorter
        // than the 10-byte external key.
        std::snprintf(key, sizeof key, "k%05u", static_cast<unsigned>(rng() % 1500));
        // Values 0 to 5 (60%) write a record; 6 to 9 (40%) remove one.
        const int op = static_cast<int>(rng() % 10);
        if (op < 6) {
            // Field 1 is a number from 0 to 299 that key 1 indexes. It is followed by '|' and up
            // to 119 copies of 'a', 'b' or 'c', so record lengths vary.
            std::string alt = std::to_string(rng() % 300);
            std::string data =
                alt + "|" + std::string(rng() % 120, static_cast<char>('a' + rng() % 3));
            const bool exists = model.count(key) != 0;
            // Mode 3 is expected to succeed whether or not the key already exists. exists only
            // feeds the failure message.
            const int32_t r = put(f, key, data, 3);
            ASSERT_EQ(r, 0) << step << " err " << ZDK_geterrno(f) << " exists " << exists;
            model[key] = data;
        } else {
            const int32_t r = ZDK_remove(f, key, 6);
            // Removing an absent key must fail with -1 and error 3. Removing a present key must
            // succeed.
            if (model.erase(key)) {
                ASSERT_EQ(r, 0) << step << " err " << ZDK_geterrno(f);
            } else {
                ASSERT_EQ(r, -1);
                ASSERT_EQ(ZDK_geterrno(f), 3);
            }
        }
    }
    ZDK_close(f);
    // The file is reopened so that the read-back starts from a fresh open.
    f = e.open(path);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(ZDGetEnvMode(f, -4), static_cast<int64_t>(model.size()));
    // A null key of length -1 on key 0 is expected to place the cursor so that READ_NEXT returns
    // the lowest key first, matching std::map order.
    ZDK_seek(f, nullptr, -1, 1);
    for (const auto& [k, v] : model) {
        ASSERT_EQ(get(f, ZD_READ_NEXT), v) << k;
        // extOf strips the trailing NUL padding, so "k00042" compares equal to the model key.
        ASSERT_EQ(extOf(f), k);
    }
    EXPECT_EQ(get(f, ZD_READ_NEXT), "<err 4>");
    // Key 1: alternate key on field 1, equal values in record-address order.
    std::multiset<std::string> alts;
    for (const auto& [k, v] : model) {
        // Each value is padded with NULs to the 8-byte key 1 length before sorting. Byte order
        // then matches the index: "12\0…" sorts before "120\0…" because '\0' < '0'. Only field 1
        // is compared, so the order among equal values is not checked.
        std::string a = v.substr(0, v.find('|'));
        alts.insert(a.append(8 - a.size(), '\0'));
    }
    ZDK_seek(f, nullptr, -1, 2);
    size_t seen = 0;
    std::string previous;
    for (const std::string& a : alts) {
        const std::string d = get(f, ZD_READ_NEXT);
        // A read error would otherwise be sliced into a misleading field, so it is rejected first.
        ASSERT_NE(d.rfind("<err", 0), 0u) << seen;
        std::string got = d.substr(0, d.find('|'));
        got.append(8 - got.size(), '\0');
        ASSERT_EQ(got, a) << seen;
        ++seen;
    }
    EXPECT_EQ(get(f, ZD_READ_NEXT), "<err 4>");
    // Backwards by key 0.
    ZDK_seek(f, "zzzzzz", 6, 1);
    // "zzzzzz" sorts after every "k…" key, so each READ_PREVIOUS must walk the model from its
    // largest key downwards.
    for (auto it = model.rbegin(); it != model.rend(); ++it)
        ASSERT_EQ(get(f, ZD_READ_PREVIOUS), it->second);
    ZDK_close(f);
    std::remove(path.c_str());
}

// Every test runs once per layout, named for example
// Storage/KeyedModel.RandomOperationsMatchTheModel/BlockedZlib.
INSTANTIATE_TEST_SUITE_P(
    Storage, KeyedModel,
    ::testing::Values(Variant{"Direct", false, tnl::keyed::Compression::None},
                      Variant{"Blocked", true, tnl::keyed::Compression::None},
                      Variant{"BlockedRunLength", true, tnl::keyed::Compression::RunLength},
                      Variant{"BlockedZlib", true, tnl::keyed::Compression::Zlib}),
    [](const ::testing::TestParamInfo<Variant>& p) { return std::string(p.param.name); });

}  // namespace
