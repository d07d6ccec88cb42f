// The SHA-1 and SHA-256 drivers on the virtual board: known answers, splits,
// padding boundaries, context handling, the 64-bit length and the register
// traffic of one block.
#include <gtest/gtest.h>

#include <optional>

#include "hash.h"
#include "rcc.h"
#include "sha_common.h"
#include "trelvan/sim/harness.h"

using namespace sha_test;
using trelvan::sim::Harness;
using trelvan::sim::HashEngine;
using trelvan::sim::Rcc;
using trelvan::sim::SimError;

namespace {

// Absolute, as the trace records addresses. Rcc::kAhbEnr, which the traffic test hands to the
// model's own write(), is the offset inside the block.
constexpr uint32_t kAhbEnr = 0x40021028;
constexpr uint32_t kHashBase = HashEngine::kBase;
constexpr uint32_t kDataIn = kHashBase + 0x0, kMidData = kHashBase + 0x4, kCtrl = kHashBase + 0x8,
                   kDataOut = kHashBase + 0xC;

class ShaBoard {
public:
    Harness h{TRELVAN_FW_DIR "/tests/firmware/sha_test/sha_test.elf"};

    // Every call must leave the engine unclocked and the engine model content.
    uint32_t call(const std::string& fn, std::initializer_list<uint32_t> args) {
        uint32_t r = h.call(fn, args);
        EXPECT_FALSE(h.board().find<Rcc>()->ahb_clock(HashEngine::kClockBit)) << fn << " left the engine clock on";
        for (const auto& f : h.trace().flags()) ADD_FAILURE() << fn << ": " << f.block << ": " << f.message;
        // Cleared so that a flag is reported once, against the call that raised it. It also means
        // blocks() returns 0 right after this wrapper.
        h.trace().clear();
        return r;
    }

    // A buffer holding `bytes` at an address `offset` past a word boundary.
    uint32_t put(const Bytes& bytes, uint32_t offset = 0) {
        // The offset is part of the size, and the extra byte keeps the request above zero for an
        // empty message. A 20-byte digest at offset 3 takes 24 bytes and ends one byte before the
        // end of the allocation.
        uint32_t a = h.alloc(uint32_t(bytes.size()) + offset + 1, 4) + offset;
        h.write(a, bytes);
        return a;
    }

    uint32_t new_context(const Algo& a) {
        // The 0xA5 fill stands for uninitialised memory: a field that Init forgets keeps a wrong
        // value instead of a lucky zero.
        uint32_t ctx = put(Bytes(a.ctx_size(), 0xA5));
        call(a.fn("Init"), {ctx});
        return ctx;
    }

    void update(const Algo& a, uint32_t ctx, const Bytes& m, uint32_t offset = 0) {
        call(a.fn("Update"), {ctx, put(m, offset), uint32_t(m.size())});
    }

    Bytes final(const Algo& a, uint32_t ctx, uint32_t offset = 0) {
        // Prefilled with 0xEE, so digest bytes that Final fails to write do not pass for zeros.
        // Note the argument order: Final takes the digest first, while Hash takes it last.
        uint32_t d = put(Bytes(a.digest_len, 0xEE), offset);
        call(a.fn("Final"), {d, ctx});
        return h.read(d, a.digest_len);
    }

    Bytes one_shot(const Algo& a, const Bytes& m, uint32_t in_offset = 0, uint32_t out_offset = 0) {
        uint32_t in = put(m, in_offset);
        uint32_t d = put(Bytes(a.digest_len, 0xEE), out_offset);
        call(a.fn("Hash"), {in, uint32_t(m.size()), d});
        return h.read(d, a.digest_len);
    }

    // Update calls of the sizes in `chunks`, repeated until the message is used up.
    Bytes streamed(const Algo& a, const Bytes& m, const std::vector<size_t>& chunks) {
        uint32_t ctx = new_context(a);
        // The chunks share one buffer that is overwritten before the next call, so a driver that
        // kept a pointer to earlier input instead of copying the tail would give a wrong digest.
        uint32_t buf = h.alloc(uint32_t(m.size()) + 1, 4);
        for (size_t off = 0, i = 0; off < m.size(); ++i) {
            // The sizes are used cyclically and the last one is clipped: 200 bytes with {7, 120,
            // 3} become 7, 120, 3, 7 and 63. An empty message makes no Update call and goes
            // straight from Init to Final. At least one size must be above zero, or the loop does
            // not end.
            size_t n = std::min(chunks[i % chunks.size()], m.size() - off);
            h.write(buf, Bytes(m.begin() + off, m.begin() + off + n));
            call(a.fn("Update"), {ctx, buf, uint32_t(n)});
            off += n;
        }
        return final(a, ctx);
    }

    // Blocks the engine ran since the trace was last cleared.
    size_t blocks(const Algo& a) {
        // A block writes the select value to CTRL once and 0 at its end, so counting the select
        // writes counts blocks. The trace must be enabled.
        return h.trace().filter([&](const auto& x) { return x.write && x.addr == kCtrl && x.value == a.select; }).size();
    }
};

const Algo* const kAlgos[] = {&kSha1, &kSha256};
auto algo_name = [](const auto& info) { return info.param->name; };

// ---- Known answers (FIPS 180-4 examples) ----

struct Known {
    const char* name;
    Bytes message;
    const char* sha1;
    const char* sha256;
};
// GoogleTest finds this by argument-dependent lookup and prints the case name instead of the raw
// struct.
void PrintTo(const Known& k, std::ostream* os) { *os << k.name; }

const std::string k448 = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";

const Known kKnown[] = {
    {"abc", text("abc"), "a9993e364706816aba3e25717850c26c9cd0d89d",
     "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    {"Empty", {}, "da39a3ee5e6b4b0d3255bfef95601890afd80709",
     "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
    {"TwoBlock448Bits", text(k448), "84983e441c3bd26ebaae4aa1f95129e5e54670f1",
     "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
};

class KnownAnswer : public ::testing::TestWithParam<std::tuple<const Algo*, Known>> {};

TEST_P(KnownAnswer, OneShotAndStreaming) {
    const auto& [algo, k] = GetParam();
    Bytes expected = hex(algo->words == 5 ? k.sha1 : k.sha256);
    // Checks the table against nettle before the board is involved, so a typing error in a digest
    // is not blamed on the driver.
    ASSERT_EQ(algo->reference(k.message), expected);
    ShaBoard b;
    EXPECT_EQ(b.one_shot(*algo, k.message), expected);
    EXPECT_EQ(b.streamed(*algo, k.message, {1, 2, 5}), expected);
}

// GoogleTest accepts only letters, digits and underscores in these suffixes, so the name fields of
// the case tables must keep to them.
INSTANTIATE_TEST_SUITE_P(Fips, KnownAnswer, ::testing::Combine(::testing::ValuesIn(kAlgos), ::testing::ValuesIn(kKnown)),
                         [](const auto& info) {
                             return std::get<0>(info.param)->name + "_" + std::get<1>(info.param).name;
                         });

class Driver : public ::testing::TestWithParam<const Algo*> {};

TEST_P(Driver, OneMillionA) {
    // 1 000 000 bytes do not fit the board's memory at once: 1000 updates of
    // 1000 bytes, so most blocks straddle two calls.
    const Algo& a = *GetParam();
    Bytes expected = hex(a.words == 5 ? "34aa973cd4c4daa4f61eeb2bdbad27316534016f"
                                      : "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
    ASSERT_EQ(a.reference(Bytes(1'000'000, 'a')), expected);
    ShaBoard b;
    // The message is 15,625 whole blocks plus one of padding. At 96 accesses a block for SHA-1 and
    // 150 for SHA-256, a recorded trace would grow to millions of entries.
    b.h.trace().enabled = false;
    uint32_t ctx = b.new_context(a);
    uint32_t chunk = b.put(Bytes(1000, 'a'));
    for (int i = 0; i < 1000; ++i) b.call(a.fn("Update"), {ctx, chunk, 1000});
    EXPECT_EQ(b.final(a, ctx), expected);
}

// ---- Any split gives the one-shot digest ----

struct Split {
    const char* name;
    std::vector<size_t> chunks;
};
void PrintTo(const Split& s, std::ostream* os) { *os << s.name; }

// 200 bytes are three blocks and 8 bytes over, so each split also leaves a tail for Final. {63, 1}
// completes the buffer with a single byte; {7, 120, 3} has an update that fills a partly used
// buffer and runs on past it.
const Split kSplits[] = {
    {"ByteByByte", {1}},       {"63Then1", {63, 1}},          {"64Then64", {64, 64}},
    {"OneCall", {200}},        {"1Then63Then64", {1, 63, 64}}, {"OddSizes", {7, 120, 3}},
};

class Splits : public ::testing::TestWithParam<std::tuple<const Algo*, Split>> {};

TEST_P(Splits, GiveTheOneShotDigest) {
    const auto& [algo, split] = GetParam();
    Bytes m = pattern(200, 3);
    ShaBoard b;
    Bytes one = b.one_shot(*algo, m);
    EXPECT_EQ(one, algo->reference(m));
    EXPECT_EQ(b.streamed(*algo, m, split.chunks), one);
}

INSTANTIATE_TEST_SUITE_P(Cases, Splits, ::testing::Combine(::testing::ValuesIn(kAlgos), ::testing::ValuesIn(kSplits)),
                         [](const auto& info) {
                             return std::get<0>(info.param)->name + "_" + std::get<1>(info.param).name;
                         });

// ---- Padding: where the final blocks fall ----

TEST_P(Driver, PaddingTakesOneOrTwoFinalBlocks) {
    const Algo& a = *GetParam();
    // Padding needs 9 bytes: 0x80 and the 64-bit length. After 55 bytes it just fits (55 + 9 =
    // 64); after 56 it spills into a second block. 119 and 120 are the same two cases behind one
    // whole block, which Update has already transformed.
    struct { size_t len; size_t total, in_final; } cases[] = {{55, 1, 1}, {56, 2, 2}, {64, 2, 1}, {119, 2, 1}, {120, 3, 2}};
    ShaBoard b;
    for (const auto& c : cases) {
        Bytes m = pattern(c.len, uint32_t(c.len));
        uint32_t ctx = b.new_context(a);
        uint32_t in = b.put(m);
        b.h.trace().clear();
        b.h.call(a.fn("Update"), {ctx, in, uint32_t(m.size())});
        // Must be read before the next clear, which starts the count for Final.
        size_t in_update = b.blocks(a);
        b.h.trace().clear();
        uint32_t d = b.put(Bytes(a.digest_len));
        b.h.call(a.fn("Final"), {d, ctx});
        EXPECT_EQ(b.blocks(a), c.in_final) << c.len << " bytes";
        EXPECT_EQ(in_update + b.blocks(a), c.total) << c.len << " bytes";
        EXPECT_EQ(b.h.read(d, a.digest_len), a.reference(m)) << c.len << " bytes";
    }
}

// ---- Context handling ----

TEST_P(Driver, EmptyUpdateChangesNothing) {
    const Algo& a = *GetParam();
    ShaBoard b;
    uint32_t ctx = b.new_context(a);
    // The lengths add up on one context: it holds 0, then 10, then 74 bytes when the empty update
    // arrives. The message rebuilt below is therefore pattern(10) followed by pattern(64).
    for (size_t before : {0, 10, 64}) {
        if (before) b.update(a, ctx, pattern(before));
        Bytes snapshot = b.h.read(ctx, a.ctx_size());
        uint32_t in = b.put(pattern(8, 9));
        b.h.trace().clear();
        b.h.call(a.fn("Update"), {ctx, in, 0});
        EXPECT_EQ(b.h.read(ctx, a.ctx_size()), snapshot) << "after " << before << " bytes";
        EXPECT_TRUE(b.h.trace().accesses().empty()) << "after " << before << " bytes";
    }
    Bytes m = pattern(10);
    Bytes m64 = pattern(64);
    m.insert(m.end(), m64.begin(), m64.end());
    EXPECT_EQ(b.final(a, ctx), a.reference(m));
}

TEST_P(Driver, FinalZeroesTheWholeContextAndNothingPastIt) {
    const Algo& a = *GetParam();
    ShaBoard b;
    // Eight guard bytes follow the context, to catch a clear that runs too far.
    uint32_t ctx = b.put(Bytes(a.ctx_size() + 8, 0xA5));
    b.call(a.fn("Init"), {ctx});
    b.update(a, ctx, pattern(100));
    Bytes d = b.final(a, ctx);
    EXPECT_EQ(d, a.reference(pattern(100)));
    EXPECT_EQ(b.h.read(ctx, a.ctx_size()), Bytes(a.ctx_size(), 0));
    EXPECT_EQ(b.h.read(ctx + a.ctx_size(), 8), Bytes(8, 0xA5));
}

TEST_P(Driver, CompleteBlocksAreTransformedWhereTheyLie) {
    // Three whole blocks from an empty buffer: the first fills the buffer (the
    // head of the update), the other two are transformed from the input and
    // never copied, so the buffer still holds the first block.
    const Algo& a = *GetParam();
    ShaBoard b;
    uint32_t ctx = b.new_context(a);
    Bytes m = pattern(192);
    b.h.trace().clear();
    b.h.call(a.fn("Update"), {ctx, b.put(m), 192});
    EXPECT_EQ(b.blocks(a), 3u);
    EXPECT_EQ(b.h.read(ctx + a.buffer_offset(), 64), Bytes(m.begin(), m.begin() + 64));
    // The bit count is stored high word first: 192 bytes are 1536 bits, all in the second word.
    EXPECT_EQ(b.h.read32(ctx + a.count_offset()), 0u);
    EXPECT_EQ(b.h.read32(ctx + a.count_offset() + 4), 192u * 8);
    EXPECT_EQ(b.final(a, ctx), a.reference(pattern(192)));
}

TEST_P(Driver, InputAndDigestAtOddAddresses) {
    const Algo& a = *GetParam();
    Bytes m = pattern(150, 5);
    for (uint32_t off : {1u, 3u}) {
        ShaBoard b;
        EXPECT_EQ(b.one_shot(a, m, off, off), a.reference(m)) << "offset " << off;
        // Streaming: a head into the buffer, one whole block in place from an
        // odd address, a tail; the digest goes between guard bytes.
        uint32_t ctx = b.new_context(a);
        b.update(a, ctx, Bytes(m.begin(), m.begin() + 10), off);
        // Of these 140 bytes, 54 complete the buffered block, 64 are transformed in place and 22
        // remain. The in-place block starts at offset 55 or 57 from a word boundary, odd in both
        // runs.
        b.update(a, ctx, Bytes(m.begin() + 10, m.end()), off);
        uint32_t d = b.put(Bytes(a.digest_len + 2, 0xEE), off);
        b.call(a.fn("Final"), {d + 1, ctx});
        Bytes got = b.h.read(d, a.digest_len + 2);
        EXPECT_EQ(got.front(), 0xEE);
        EXPECT_EQ(got.back(), 0xEE);
        EXPECT_EQ(Bytes(got.begin() + 1, got.end() - 1), a.reference(m)) << "offset " << off;
    }
}

INSTANTIATE_TEST_SUITE_P(Algos, Driver, ::testing::ValuesIn(kAlgos), algo_name);

TEST(Interleaved, Sha1AndSha256AlternateBlockByBlock) {
    ShaBoard b;
    Bytes m1 = pattern(5 * 64 + 10, 1), m2 = pattern(5 * 64 + 50, 2);
    uint32_t c1 = b.new_context(kSha1), c2 = b.new_context(kSha256);
    b.h.trace().clear();
    // Both messages have their sixth and last piece at offset 320, so bounding the loop by m1
    // covers m2 too. Those pieces, 10 and 50 bytes, stay in the buffers, which is why five blocks
    // of each algorithm are expected below.
    for (size_t off = 0; off < m1.size(); off += 64) {
        auto piece = [&](const Bytes& m) { return Bytes(m.begin() + off, m.begin() + std::min(off + 64, m.size())); };
        b.h.call("HAL_SHA1_Update", {c1, b.put(piece(m1)), uint32_t(piece(m1).size())});
        b.h.call("HAL_SHA256_Update", {c2, b.put(piece(m2)), uint32_t(piece(m2).size())});
    }
    std::vector<uint32_t> selects;
    // The zero written to CTRL at the end of a block is skipped; what remains is the order in
    // which the algorithms were selected.
    for (const auto& x : b.h.trace().writes_to(kCtrl))
        if (x.value) selects.push_back(x.value);
    EXPECT_EQ(selects, (std::vector<uint32_t>{2, 4, 2, 4, 2, 4, 2, 4, 2, 4}));
    EXPECT_EQ(b.final(kSha1, c1), nettle_sha1(m1));
    EXPECT_EQ(b.final(kSha256, c2), nettle_sha256(m2));
}

// ---- The 64-bit bit count ----

struct Count {
    const char* name;
    uint32_t high, low;  // count[0], count[1] before the update
    uint32_t len;
};
void PrintTo(const Count& c, std::ostream* os) { *os << c.name; }

// Lengths of 2^29 bytes and more: the run stops at the first block transform,
// after the count was updated, since the board holds no 512 MB message.
const Count kCounts[] = {
    {"LowWordWraps", 0, 0xFFFFFE00, 64},
    {"LowWordWrapsFromHalfBlock", 7, 0xFFFFFF00, 40},
    {"LengthOf2To29Bytes", 0, 0, 0x20000000},
    {"LengthOf2To29BytesAndWrap", 0, 0xFFFFFF00, 0x20000040},
    {"LargestLength", 3, 0x100, 0xFFFFFFFF},
};

class BitCount : public ::testing::TestWithParam<std::tuple<const Algo*, Count>> {};

TEST_P(BitCount, CarriesIntoTheHighWord) {
    const auto& [algo, c] = GetParam();
    const Algo& a = *algo;
    ShaBoard b;
    uint32_t ctx = b.new_context(a);
    b.h.write32(ctx + a.count_offset(), c.high);
    b.h.write32(ctx + a.count_offset() + 4, c.low);
    // 64 real bytes are enough whatever length is claimed, since completing the first block takes
    // no more than that.
    uint32_t in = b.put(pattern(64));
    // Bit 0 of a function symbol marks Thumb code and is not part of the address that the program
    // counter shows.
    uint32_t transform = b.h.sym(a.transform()) & ~1u;
    b.h.board().stop_at(transform);
    EXPECT_THROW(b.h.call(a.fn("Update"), {ctx, in, c.len}), SimError);
    b.h.board().clear_stop_at();
    // A fault would raise SimError as well; the program counter tells the intended stop from one.
    ASSERT_EQ(b.h.board().pc(), transform) << "the update did not reach its first block";
    // The length in bits can need 35 bits, so its top three bits belong in the high word, besides
    // the carry. For LengthOf2To29BytesAndWrap, 0x20000040 bytes are 0x1_00000200 bits; added to
    // 0xFFFFFF00 this gives 0x2_00000100, so high 2 and low 0x100.
    uint64_t expected = ((uint64_t(c.high) << 32 | c.low) + (uint64_t(c.len) << 3));
    EXPECT_EQ(b.h.read32(ctx + a.count_offset()), uint32_t(expected >> 32));
    EXPECT_EQ(b.h.read32(ctx + a.count_offset() + 4), uint32_t(expected));
}

INSTANTIATE_TEST_SUITE_P(Cases, BitCount, ::testing::Combine(::testing::ValuesIn(kAlgos), ::testing::ValuesIn(kCounts)),
                         [](const auto& info) {
                             return std::get<0>(info.param)->name + "_" + std::get<1>(info.param).name;
                         });

// ---- Register traffic of one block ----

TEST_P(Driver, BlockTrafficOnTheEngine) {
    const Algo& a = *GetParam();
    ShaBoard b;
    std::vector<uint32_t> state(a.words);
    // Distinct words, starting at 0x20202020, so that chaining words written in the wrong order
    // show up.
    for (unsigned i = 0; i < a.words; ++i) state[i] = 0x11111111u * (i + 1) + 0x0F0F0F0F;
    Bytes state_bytes;
    // Little-endian, as the core loads words from memory.
    for (uint32_t w : state)
        for (int s = 0; s < 32; s += 8) state_bytes.push_back(uint8_t(w >> s));
    uint32_t st = b.put(state_bytes);
    Bytes block = pattern(64, 11);
    // The odd address makes the transform assemble its words from single bytes; the engine must
    // still receive the same values.
    uint32_t blk = b.put(block, 1);
    // Other clock bits must survive the read-modify-writes.
    const uint32_t others = (1u << 25) | (1u << 10) | (1u << 5);
    b.h.board().find<Rcc>()->write(Rcc::kAhbEnr, 4, others);
    b.h.trace().clear();
    b.h.call(a.transform(), {st, blk});
    EXPECT_TRUE(b.h.trace().flags().empty());

    // A want without a value checks address and direction only. It serves the DATAOUT reads, whose
    // results are checked afterwards through the chaining words.
    struct Want { uint32_t addr; bool write; std::optional<uint32_t> value; };
    // The order matters: the clock comes on before the first engine access and goes off after the
    // last. The list has 96 accesses for SHA-1 and 150 for SHA-256, which writes a round constant
    // after each schedule word.
    std::vector<Want> want = {{kAhbEnr, false, others}, {kAhbEnr, true, others | HashEngine::kClockBit},
                              {kCtrl, true, a.select}};
    for (uint32_t s : state) want.push_back({kMidData, true, s});
    for (uint32_t w : datain_words(a, block.data())) want.push_back({kDataIn, true, w});
    for (unsigned i = 0; i < a.words; ++i) want.push_back({kDataOut, false, std::nullopt});
    want.push_back({kCtrl, true, 0});
    want.push_back({kAhbEnr, false, others | HashEngine::kClockBit});
    want.push_back({kAhbEnr, true, others});

    const auto& got = b.h.trace().accesses();
    // Has to be an ASSERT, because the loop below indexes both lists by the same i.
    ASSERT_EQ(got.size(), want.size());
    std::vector<uint32_t> result;
    for (size_t i = 0; i < want.size(); ++i) {
        SCOPED_TRACE("access " + std::to_string(i));
        EXPECT_EQ(got[i].addr, want[i].addr);
        EXPECT_EQ(got[i].write, want[i].write);
        EXPECT_EQ(got[i].size, 4);
        if (want[i].value) {
            EXPECT_EQ(got[i].value, *want[i].value);
        }
        if (got[i].addr == kDataOut) result.push_back(got[i].value);
    }
    // Feed-forward in software: the chaining words plus what the engine returned.
    for (unsigned i = 0; i < a.words; ++i) EXPECT_EQ(b.h.read32(st + 4 * i), state[i] + result[i]) << i;
}

// ---- f_BCD ----

TEST(FBcd, HostSha1CompressionWithItGivesTheDigest) {
    // A software SHA-1 whose rounds take f_t + K_t from the board's f_BCD.
    ShaBoard b;
    b.h.trace().clear();  // the reset path's own accesses (FPU enable) are not f_BCD's
    for (const Bytes& msg : {text("abc"), text(k448)}) {
        Bytes m = msg;
        // Taken before padding is appended, since the length field counts the message alone.
        uint64_t bits = uint64_t(m.size()) * 8;
        m.push_back(0x80);
        while (m.size() % 64 != 56) m.push_back(0);
        for (int i = 7; i >= 0; --i) m.push_back(uint8_t(bits >> (8 * i)));
        uint32_t h[5] = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0};
        for (size_t off = 0; off < m.size(); off += 64) {
            // SHA-1 makes one DATAIN write per round, so this is the plain 80-word schedule,
            // without constants.
            auto w = datain_words(kSha1, &m[off]);
            uint32_t v[5];
            std::copy(h, h + 5, v);
            for (uint32_t t = 0; t < 80; ++t) {
                // The result already includes K_t, so the sum below adds no constant.
                uint32_t fk = b.h.call("f_BCD", {t, v[1], v[2], v[3]});
                uint32_t tmp = rotl(v[0], 5) + fk + v[4] + w[t];
                // Runs from the last variable to the first, so that each old value is read before
                // it is overwritten.
                v[4] = v[3], v[3] = v[2], v[2] = rotl(v[1], 30), v[1] = v[0], v[0] = tmp;
            }
            for (int i = 0; i < 5; ++i) h[i] += v[i];
        }
        Bytes d;
        for (uint32_t x : h)
            for (int s = 24; s >= 0; s -= 8) d.push_back(uint8_t(x >> s));
        EXPECT_EQ(d, nettle_sha1(msg));
    }
    // The trace was last cleared before the first message, so this covers the 240 calls for the
    // three blocks of both messages.
    EXPECT_TRUE(b.h.trace().accesses().empty()) << "f_BCD touched the hardware";
}

}  // namespace
