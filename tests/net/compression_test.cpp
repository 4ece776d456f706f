// Run-length packing against hand-built item sequences, bounded unpacking of
// damaged input, and the zlib binding with and without the library.
#include "net/compression.h"

#include <gtest/gtest.h>

#include <vector>

namespace tnl::net {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes packed(const Bytes& in, size_t capacity) {
    // One extra byte holds the 0xEE sentinel just past capacity, which catches any write beyond
    // it.
    Bytes out(capacity + 1, 0xEE);
    int64_t r = runLengthPack(in.data(), in.size(), out.data(), capacity);
    EXPECT_EQ(out[capacity], 0xEE) << "wrote past the capacity";
    // A failed pack returns an empty vector, which no successful case produces.
    if (r < 0) return {};
    out.resize(static_cast<size_t>(r));
    return out;
}

Bytes repeated(size_t n, uint8_t v) {
    return Bytes(n, v);
}

Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}

struct PackCase {
    const char* name;
    Bytes input;
    Bytes items;
};

TEST(RunLengthPack, ProducesTheDocumentedItems) {
    const PackCase cases[] = {
        {"run then trailing literal", {'A', 'A', 'A', 'B'}, {131, 'A', 1, 'B'}},
        {"400 zeros", repeated(400, 0), {240, 255, 162, 0}},
        {"300 equal bytes", repeated(300, 'x'), {239, 'x', 239, 'x', 206, 'x'}},
        {"40 zeros", repeated(40, 0), {0xA8, 0x00}},
        {"200 zeros", repeated(200, 0), {0xF0, 89}},
        {"111 zeros is one repeat", repeated(111, 0), {239, 0}},
        {"112 zeros is one zero run", repeated(112, 0), {240, 1}},
        {"367 zeros", repeated(367, 0), {240, 255, 129, 0}},
        {"222 spaces", repeated(222, ' '), {239, ' ', 239, ' '}},
        {"literal then run",
         concat({{'a', 'b', 'c', 'd'}, repeated(5, ' ')}),
         {4, 'a', 'b', 'c', 'd', 133, ' '}},
        {"last two bytes one by one",
         {'a', 'b', 'c', 'd', 'e'},
         {3, 'a', 'b', 'c', 1, 'd', 1, 'e'}},
    };
    for (const PackCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Twice the input size is enough room for every case.
        EXPECT_EQ(packed(c.input, c.input.size() * 2), c.items);
        Bytes back(c.input.size());
        // Each item list must also unpack to exactly the input.
        EXPECT_EQ(runLengthUnpack(c.items.data(), c.items.size(), back.data(), back.size()),
                  static_cast<int64_t>(c.input.size()));
        EXPECT_EQ(back, c.input);
    }
}

TEST(RunLengthPack, LiteralItemsHoldAtMost127Bytes) {
    Bytes in(300);
    // Neighbouring bytes always differ, so there are no runs. 300 bytes split into literals of
    // 127, 127 and 46, with the second count at offset 1 + 127 = 128.
    for (size_t i = 0; i < in.size(); ++i) in[i] = static_cast<uint8_t>(i * 7 + 1);
    Bytes out(in.size() * 2);
    int64_t r = runLengthPack(in.data(), in.size(), out.data(), out.size());
    ASSERT_GT(r, 0);
    EXPECT_EQ(out[0], 127);
    EXPECT_EQ(out[128], 127);
    Bytes back(in.size());
    ASSERT_EQ(runLengthUnpack(out.data(), static_cast<size_t>(r), back.data(), back.size()), 300);
    EXPECT_EQ(back, in);
}

TEST(RunLengthPack, FailsWhenTheOutputWouldNotFit) {
    Bytes in{'A', 'B'};
    uint8_t out[3] = {0, 0, 0xEE};
    // Two bytes of room cannot hold the packed items for "AB". The sentinel in out[2] must stay
    // intact.
    EXPECT_LT(runLengthPack(in.data(), in.size(), out, 2), 0);
    EXPECT_EQ(out[2], 0xEE);
    Bytes big(1000);
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i);
    // 1000 distinct neighbours need a count byte per literal on top of the data, so they exceed a
    // capacity equal to the input.
    EXPECT_TRUE(packed(big, big.size()).empty());
}

TEST(RunLengthUnpack, RefusesDamagedInput) {
    struct Case {
        const char* name;
        Bytes items;
        size_t capacity;
    };
    const Case cases[] = {
        {"control byte 250", {250, 1, 2}, 100},
        {"control byte 241", {241, 0}, 100},
        {"literal runs past input", {5, 'a', 'b'}, 100},
        {"repeat without its byte", {140}, 100},
        {"zero run without its count", {240}, 100},
        {"repeat past the limit", {140, 'x'}, 11},
        {"zero run past the limit", {240, 0}, 110},
        {"literal past the limit", {3, 'a', 'b', 'c'}, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes out(c.capacity + 1, 0xEE);
        // Refusal must come before any byte is written at or past the limit.
        EXPECT_LT(runLengthUnpack(c.items.data(), c.items.size(), out.data(), c.capacity), 0);
        EXPECT_EQ(out[c.capacity], 0xEE);
    }
}

TEST(Zlib, RoundTripsWhenLoadedAndFailsCleanlyWhenMissing) {
    // Passing nullptr returns the binding to its untried state with the default library.
    testing::resetZlib(nullptr);
    ASSERT_TRUE(load_zlib());
    Bytes in(5000, 'q');
    Bytes out(in.size());
    int64_t n = pack(out.data(), out.size(), in.data(), in.size(), kMethodZlib);
    ASSERT_GT(n, 0);
    Bytes back(in.size());
    EXPECT_EQ(unpack(back.data(), back.size(), out.data(), static_cast<size_t>(n), kMethodZlib),
              5000);
    EXPECT_EQ(back, in);
    // Too small an output area fails instead of overrunning it.
    Bytes small(10);
    EXPECT_EQ(zlibUncompress(out.data(), static_cast<size_t>(n), small.data(), small.size()),
              kZlibFailed);
    // Plain 'q' bytes are not a zlib stream, so they fail too.
    EXPECT_EQ(zlibUncompress(in.data(), 100, back.data(), back.size()), kZlibFailed);

    // A library that cannot be found makes loading fail, and both directions then return
    // kZlibFailed instead of crashing.
    testing::resetZlib("libdoes-not-exist-tnl.so.9");
    EXPECT_FALSE(load_zlib());
    EXPECT_FALSE(zlibAvailable());
    EXPECT_EQ(pack(out.data(), out.size(), in.data(), in.size(), kMethodZlib), kZlibFailed);
    EXPECT_EQ(unpack(back.data(), back.size(), out.data(), 10, kMethodZlib), kZlibFailed);
    // The default is restored and loaded again for the tests that follow.
    testing::resetZlib(nullptr);
    EXPECT_TRUE(load_zlib());
}

TEST(Zlib, FirstUseLoadsTheLibrary) {
    testing::resetZlib(nullptr);  // nothing tried yet
    EXPECT_FALSE(zlibAvailable());
    Bytes in(3000, 'r');
    Bytes out(in.size());
    // No load_zlib call comes first, so pack itself must load the library.
    int64_t n = pack(out.data(), out.size(), in.data(), in.size(), kMethodZlib);
    EXPECT_GT(n, 0);
    EXPECT_TRUE(zlibAvailable());
}

}  // namespace
}  // namespace tnl::net
