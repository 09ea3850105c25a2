/*
 * Checks SeededRng and its free helpers against reference outputs read from a JSON file in the
 * test data directory, then checks properties that need no reference. vectors() parses the file
 * once and keeps it in function statics. list, u64 and u64s pull arrays and exact uint64 values
 * out of it, and for_each_seed runs one check per seed entry with the seed named in any failure.
 * Each vector case builds a fresh generator from the seed, so its draws start from the initial
 * state. Most cases also compare words_used, which fixes how many 32-bit words a call consumed,
 * not just the values it returned. The later tests compare paths that must agree: bounded_u64(1)
 * against raw 64-bit draws, shuffle_index against the bounded draw of matching width, and shuffles
 * of 16-bit against 64-bit elements.
 */
#include "data/seeded_rng.h"

#include <gtest/gtest.h>
#include <simdjson.h>

#include <cstdint>
#include <numeric>
#include <string>
#include <vector>

namespace kestrune {
namespace {

using simdjson::dom::array;
using simdjson::dom::element;

// Reference outputs of the generator. All numbers are read as exact uint64:
// several (seeds, bounds, mixed seeds) exceed what a double holds.
const element& vectors() {
    // simdjson dom elements point into buffers the parser owns, so the parser must live as long as
    // root; both are statics, built on the first call and reused by every later test.
    static simdjson::dom::parser parser;
    // KESTRUNE_TEST_DATA_DIR must be defined when this file is compiled; the file path is built
    // from it.
    static const element root = parser.load(std::string(KESTRUNE_TEST_DATA_DIR) + "/seeded_rng.json");
    return root;
}

// A missing key or a value that is not an array comes back as a simdjson error in the conversion,
// not as an empty array, so a malformed vector file fails the test instead of skipping checks.
array list(const element& object, const char* key) { return object[key].get_array(); }

// get_uint64 reads the integer exactly; a negative or fractional value is an error rather than a
// rounded number.
std::uint64_t u64(const element& object, const char* key) { return object[key].get_uint64(); }

// Widening every expected array to uint64 lets one EXPECT_EQ compare it with generator output of
// any width after that output is copied into a uint64 vector.
std::vector<std::uint64_t> u64s(const element& object, const char* key) {
    std::vector<std::uint64_t> out;
    for (element value : list(object, key)) out.push_back(value.get_uint64());
    return out;
}

// The identity permutation that shuffle cases start from, e.g. n = 4 gives {0, 1, 2, 3}, so a
// result lists which original position ended where.
std::vector<std::uint64_t> iota_u64(std::size_t n) {
    std::vector<std::uint64_t> values(n);
    std::iota(values.begin(), values.end(), std::uint64_t{0});
    return values;
}

// Runs `check(entry, rng-seed)` once per seed entry of the vectors.
template <class Check>
void for_each_seed(Check check) {
    const array seeds = list(vectors(), "seeds");
    // ASSERT_GT returns from for_each_seed on failure, so an empty seed list fails the test
    // instead of passing with no checks run.
    ASSERT_GT(seeds.size(), 0u);
    for (element entry : seeds) {
        const std::uint64_t seed = u64(entry, "seed");
        SCOPED_TRACE("seed " + std::to_string(seed));
        check(entry, seed);
    }
}

TEST(SeededRngVectors, ExpandsSeedToKey) {
    for_each_seed([](const element& entry, std::uint64_t seed) {
        // The key is copied into a uint64 vector, so any key element type that widens to uint64
        // compares directly with the vector.
        const auto key = SeededRng::expand_seed(seed);
        EXPECT_EQ(std::vector<std::uint64_t>(key.begin(), key.end()), u64s(entry, "key"));
    });
}

TEST(SeededRngVectors, RawWordsAndPairs) {
    for_each_seed([](const element& entry, std::uint64_t seed) {
        const auto expected_u32 = u64s(entry, "u32");
        // Separate generators for the two sequences, so both the u32 list and the u64 list start
        // from the first word of the seed.
        SeededRng words = SeededRng::from_seed(seed);
        std::vector<std::uint64_t> got_u32;
        for (std::size_t i = 0; i < expected_u32.size(); ++i) got_u32.push_back(words.next_u32());
        EXPECT_EQ(got_u32, expected_u32);

        const auto expected_u64 = u64s(entry, "u64");
        SeededRng pairs = SeededRng::from_seed(seed);
        std::vector<std::uint64_t> got_u64;
        for (std::size_t i = 0; i < expected_u64.size(); ++i) got_u64.push_back(pairs.next_u64());
        EXPECT_EQ(got_u64, expected_u64);
        // words_used counts 32-bit words; each next_u64 takes two, so n pairs must leave exactly
        // 2n.
        EXPECT_EQ(pairs.words_used(), 2 * expected_u64.size());
    });
}

TEST(SeededRngVectors, U64StraddlesRefill) {
    for_each_seed([](const element& entry, std::uint64_t seed) {
        SeededRng rng = SeededRng::from_seed(seed);
        // 63 single words put the first pair across the refill boundary named in the test; 63 + 3
        // × 2 = 69 below shows a straddling pair still costs exactly two words, with none skipped
        // or reread.
        for (int i = 0; i < 63; ++i) rng.next_u32();
        std::vector<std::uint64_t> got;
        for (int i = 0; i < 3; ++i) got.push_back(rng.next_u64());
        EXPECT_EQ(got, u64s(entry, "u64_after_63_u32"));
        EXPECT_EQ(rng.words_used(), 69u);
    });
}

TEST(SeededRngVectors, BoundedDraws) {
    for_each_seed([](const element& entry, std::uint64_t seed) {
        for (element c : list(entry, "bounded_u64")) {
            const std::uint64_t n = u64(c, "n");
            SCOPED_TRACE("bounded_u64 n " + std::to_string(n));
            SeededRng rng = SeededRng::from_seed(seed);
            std::vector<std::uint64_t> draws;
            // Eight draws from a fresh generator per bound; words_used then also pins how many
            // draws were rejected and redrawn, which varies with seed and n.
            for (int i = 0; i < 8; ++i) draws.push_back(rng.bounded_u64(n));
            EXPECT_EQ(draws, u64s(c, "draws"));
            EXPECT_EQ(rng.words_used(), u64(c, "words_used"));
        }
        for (element c : list(entry, "bounded_u32")) {
            const std::uint64_t n = u64(c, "n");
            SCOPED_TRACE("bounded_u32 n " + std::to_string(n));
            SeededRng rng = SeededRng::from_seed(seed);
            std::vector<std::uint64_t> draws;
            // n is stored as uint64 and narrowed here, so bounded_u32 cases in the vectors must
            // hold values below 2^32.
            for (int i = 0; i < 8; ++i) draws.push_back(rng.bounded_u32(static_cast<std::uint32_t>(n)));
            EXPECT_EQ(draws, u64s(c, "draws"));
            EXPECT_EQ(rng.words_used(), u64(c, "words_used"));
        }
    });
}

TEST(SeededRngVectors, ShuffleAndFeatureSubsets) {
    for_each_seed([](const element& entry, std::uint64_t seed) {
        for (element c : list(entry, "shuffle")) {
            const std::uint64_t n = u64(c, "n");
            SCOPED_TRACE("shuffle n " + std::to_string(n));
            SeededRng rng = SeededRng::from_seed(seed);
            auto values = iota_u64(n);
            rng.shuffle(values);
            EXPECT_EQ(values, u64s(c, "result"));
            EXPECT_EQ(rng.words_used(), u64(c, "words_used"));
        }
        for (element c : list(entry, "sample_feature_subset")) {
            const std::uint64_t n = u64(c, "n");
            const std::uint64_t k = u64(c, "k");
            SCOPED_TRACE("subset n " + std::to_string(n) + " k " + std::to_string(k));
            // sample_feature_subset takes the seed itself, not a generator, so only its result is
            // checked and no word count is visible.
            const auto subset = sample_feature_subset(n, k, seed);
            EXPECT_EQ(std::vector<std::uint64_t>(subset.begin(), subset.end()), u64s(c, "result"));
        }
    });
}

TEST(SeededRngVectors, CanaryShuffles) {
    constexpr std::uint64_t kCanarySeedBase = 0xA11CE5EEDULL;
    for (element c : list(vectors(), "canary")) {
        const std::uint64_t copy = u64(c, "copy");
        const std::uint64_t rows = u64(c, "rows");
        const std::uint64_t feature = u64(c, "feature");
        SCOPED_TRACE("copy " + std::to_string(copy) + " rows " + std::to_string(rows) + " feature " +
                     std::to_string(feature));
        // copy is moved to bits 32 and up, rows to bits 16 and up, feature stays low, and all are
        // XORed into the base; e.g. copy 1, rows 2, feature 3 gives base ^ 0x100000000 ^ 0x20000 ^
        // 3. The stored seed pins this formula.
        const std::uint64_t seed = kCanarySeedBase ^ (copy << 32) ^ (rows << 16) ^ feature;
        EXPECT_EQ(seed, u64(c, "seed"));

        // 8-bit elements, as a canary of a U8 column shuffles them.
        std::vector<std::uint8_t> column(rows);
        // Values cycle 0 to 6, so equal values repeat; rows = 10 gives 0,1,2,3,4,5,6,0,1,2 before
        // the shuffle.
        for (std::size_t i = 0; i < rows; ++i) column[i] = static_cast<std::uint8_t>(i % 7);
        SeededRng rng = SeededRng::from_seed(seed);
        rng.shuffle(column);
        EXPECT_EQ(std::vector<std::uint64_t>(column.begin(), column.end()), u64s(c, "shuffled"));
    }
}

TEST(SeededRngVectors, IndexMixing) {
    for (element c : list(vectors(), "index_mixing")) {
        const std::uint64_t base = u64(c, "base");
        const std::uint64_t index = u64(c, "index");
        SCOPED_TRACE("base " + std::to_string(base) + " index " + std::to_string(index));
        // Both named rotations are checked against the vector columns stored as rotate_17 and
        // rotate_11 for the same base and index.
        EXPECT_EQ(mix_index_seed(index, base, kEnsembleMemberRotation), u64(c, "rotate_17"));
        EXPECT_EQ(mix_index_seed(index, base, kTreeLevelRotation), u64(c, "rotate_11"));
    }
}

// The first count words of a fresh generator for seed.
std::vector<std::uint32_t> first_words(std::uint64_t seed, std::size_t count) {
    SeededRng rng = SeededRng::from_seed(seed);
    std::vector<std::uint32_t> words(count);
    for (auto& w : words) w = rng.next_u32();
    return words;
}

TEST(SeededRng, SameSeedRepeatsAndOneBitChangesEverything) {
    // 300 words cover several refills, so the counter update is exercised too.
    constexpr std::uint64_t seed = 0x0123456789ABCDEFULL;
    const auto reference = first_words(seed, 300);
    // A second, independently built generator must reproduce the reference word for word.
    EXPECT_EQ(first_words(seed, 300), reference);
    for (int bit : {0, 31, 32, 63}) {
        SCOPED_TRACE("flipped bit " + std::to_string(bit));
        // Bits at both ends of each 32-bit half of the seed; at most one of the 300 words may
        // match the reference at the same position by chance.
        const auto other = first_words(seed ^ (std::uint64_t{1} << bit), 300);
        std::size_t equal = 0;
        // The bool adds 0 or 1, counting positions where the two sequences agree.
        for (std::size_t i = 0; i < other.size(); ++i) equal += other[i] == reference[i];
        EXPECT_LE(equal, 1u);
    }
}

TEST(SeededRng, BoundedU64OfOneStillDrawsAndShiftsLaterDraws) {
    // bounded_u64(1) accepts a 64-bit draw exactly when its top bit is clear
    // (zone 2^63 - 1): the words it consumes are those up to the first such draw.
    for (std::uint64_t seed : {0ULL, 7ULL, 0xFFFFFFFFFFFFFFFFULL}) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        SeededRng raw = SeededRng::from_seed(seed);
        // attempts counts 64-bit draws up to and including the first with a clear top bit; e.g.
        // set then clear gives 2, so bounded_u64(1) must consume 4 words.
        std::uint64_t attempts = 1;
        while (raw.next_u64() >> 63) ++attempts;
        // The word right after the accepted draw, which bounded_u64(1) must leave next in line.
        const std::uint32_t following = raw.next_u32();

        SeededRng rng = SeededRng::from_seed(seed);
        EXPECT_EQ(rng.bounded_u64(1), 0u);
        EXPECT_EQ(rng.words_used(), 2 * attempts);
        EXPECT_EQ(rng.next_u32(), following);
    }
}

TEST(SeededRng, ShuffleIndexSwitchesToWideDrawsPastU32) {
    // Position i draws from [0, i]; i + 1 = 2^32 no longer fits in 32 bits.
    struct Case {
        std::uint64_t i;
        bool wide;
    };
    // Both sides of the switch: i = 2^32 − 2 needs bound 2^32 − 1, still 32-bit; i = 2^32 − 1
    // needs 2^32, which is not; 2^40 is far past it.
    for (const Case c : {Case{0xFFFFFFFEULL, false}, Case{0xFFFFFFFFULL, true}, Case{1ULL << 40, true}}) {
        SCOPED_TRACE("i " + std::to_string(c.i));
        for (std::uint64_t seed : {0ULL, 1ULL, 42ULL}) {
            SeededRng expected = SeededRng::from_seed(seed);
            // The reference index comes from the bounded call of the expected width on an
            // identical generator; shuffle_index must match both the index and the words consumed.
            const std::uint64_t j = c.wide ? expected.bounded_u64(c.i + 1)
                                           : expected.bounded_u32(static_cast<std::uint32_t>(c.i + 1));
            SeededRng rng = SeededRng::from_seed(seed);
            EXPECT_EQ(rng.shuffle_index(c.i), j);
            EXPECT_EQ(rng.words_used(), expected.words_used());
        }
    }
}

TEST(SeededRng, ShuffleDrawsDoNotDependOnElementWidth) {
    constexpr std::size_t n = 1000;
    constexpr std::uint64_t seed = 99;
    std::vector<std::uint64_t> wide = iota_u64(n);
    std::vector<std::uint16_t> narrow(n);
    std::iota(narrow.begin(), narrow.end(), std::uint16_t{0});
    SeededRng a = SeededRng::from_seed(seed);
    SeededRng b = SeededRng::from_seed(seed);
    a.shuffle(wide);
    // 999 fits in 16 bits, so both shuffles hold the same values; equal permutations and word
    // counts show each draw depends on position only.
    b.shuffle(std::span<std::uint16_t>(narrow));
    EXPECT_EQ(std::vector<std::uint64_t>(narrow.begin(), narrow.end()), wide);
    EXPECT_EQ(a.words_used(), b.words_used());
}

TEST(SeededRng, FeatureSubsetEdges) {
    struct Case {
        std::size_t n, k;
        std::vector<std::size_t> expected;
    };
    // Zero n gives an empty subset whatever k is, including k larger than n; zero k gives an empty
    // subset; n = k = 1 can only give {0}.
    const std::vector<Case> cases = {
        {0, 0, {}},
        {0, 3, {}},
        {1, 1, {0}},
        {5, 0, {}},
        {1, 0, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("n " + std::to_string(c.n) + " k " + std::to_string(c.k));
        EXPECT_EQ(sample_feature_subset(c.n, c.k, 5), c.expected);
    }
}

}  // namespace
}  // namespace kestrune
