// The sequence matching of row hashes: the fixed cases of its rule set (the popular rule, the
// tie-break, the extension of blocks), and a randomised comparison with a plain cubic
// implementation of the same rules.

#include "core/compare_matcher.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <sstream>
#include <stop_token>
#include <string>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "util/cancel.hpp"

namespace vexa::core::compare {
namespace {

using Seq = std::vector<std::uint64_t>;

// Writes each opcode as its tag and four bounds, so a whole script is compared as one string and a
// failure shows it in full. An empty script gives an empty string.
std::string text(const std::vector<Opcode>& ops) {
    std::ostringstream out;
    for (const Opcode& op : ops)
        out << "(" << op_tag_text(op.tag) << " " << op.i1 << " " << op.i2 << " " << op.j1 << " "
            << op.j2 << ")";
    return out.str();
}

Seq repeat(std::uint64_t value, std::size_t count) { return Seq(count, value); }
Seq concat(Seq a, const Seq& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

constexpr std::uint64_t x = 7, y = 8, z = 9;

TEST(SequenceMatcher, FixedCases) {
    struct Case {
        const char* name;
        Seq a;
        Seq b;
        std::string opcodes;
    };
    // An element is popular when b has at least 200 elements and holds it more than size / 100 + 1
    // times. With y and 299 copies of x the limit is 4, so x cannot start a match, and y at the
    // front of b blocks the extension from (0, 0). With 198 copies b has 199 elements, and the
    // rule does not apply. In the last case z matches at (1, 250), and the step backwards takes in
    // one x, which gives the block (0, 249) of size 2.
    const std::vector<Case> cases = {
        {"both empty", {}, {}, ""},
        {"insert only", {}, {1, 2, 3}, "(insert 0 0 0 3)"},
        {"delete only", {1, 2, 3}, {}, "(delete 0 3 0 0)"},
        {"equal", {1, 2, 3, 4}, {1, 2, 3, 4}, "(equal 0 4 0 4)"},
        {"replace", {1, 2, 3, 4}, {1, 9, 3, 4}, "(equal 0 1 0 1)(replace 1 2 1 2)(equal 2 4 2 4)"},
        {"delete inside", {1, 2, 3}, {1, 3}, "(equal 0 1 0 1)(delete 1 2 1 1)(equal 2 3 1 2)"},
        {"tie-break: earliest in a", {1, 2, 9, 1, 2}, {1, 2}, "(equal 0 2 0 2)(delete 2 5 2 2)"},
        {"300 copies against y and 299 copies: popular", repeat(x, 300),
         concat({y}, repeat(x, 299)), "(replace 0 300 0 300)"},
        {"199 copies: 200 elements, limit 3", repeat(x, 300), concat({y}, repeat(x, 199)),
         "(replace 0 300 0 200)"},
        {"198 copies: nothing popular", repeat(x, 300), concat({y}, repeat(x, 198)),
         "(insert 0 0 0 1)(equal 0 198 1 199)(delete 198 300 199 199)"},
        {"300 against 300: the forward extension", repeat(x, 300), repeat(x, 300),
         "(equal 0 300 0 300)"},
        {"a popular element taken in by the backward extension",
         {x, z},
         concat(repeat(x, 250), {z}),
         "(insert 0 0 0 249)(equal 0 2 249 251)"},
    };
    for (const Case& c : cases) {
        const SequenceMatcher matcher(c.a, c.b);
        EXPECT_EQ(text(matcher.get_opcodes()), c.opcodes) << c.name;
        // Asked again, the same list.
        EXPECT_EQ(text(matcher.get_opcodes()), c.opcodes) << c.name;
    }
}

// The same rules written as plainly as possible: every start pair tried, runs counted over
// elements that the index holds, then extended by direct comparison; ranges split recursively.
class CubicMatcher {
  public:
    CubicMatcher(const Seq& a, const Seq& b) : a_(a), b_(b) {
        std::unordered_map<std::uint64_t, std::size_t> counts;
        for (const std::uint64_t e : b) ++counts[e];
        // Only b is counted; how often an element occurs in a plays no part. For 260 elements the
        // limit is 260 / 100 + 1 = 3, so four copies make an element popular.
        for (const auto& [e, n] : counts) {
            if (b.size() >= 200 && n > b.size() / 100 + 1) popular_[e] = true;
        }
    }

    std::vector<Opcode> opcodes() {
        blocks_.clear();
        match(0, a_.size(), 0, b_.size());
        // match() records a block before those to its left and right, so the blocks are not in
        // sequence order until they are sorted.
        std::sort(blocks_.begin(), blocks_.end(), [](const Block& p, const Block& q) {
            return std::tie(p.i, p.j) < std::tie(q.i, q.j);
        });
        std::vector<Block> merged;
        for (const Block& block : blocks_) {
            // Blocks that touch in both sequences become one: (0, 0) of size 2 followed by (2, 2)
            // of size 1 gives (0, 0) of size 3. Otherwise the script would hold two equal opcodes
            // in a row.
            if (!merged.empty() && merged.back().i + merged.back().size == block.i &&
                merged.back().j + merged.back().size == block.j) {
                merged.back().size += block.size;
            } else {
                merged.push_back(block);
            }
        }
        // An empty block at both ends makes the loop below write out whatever follows the last
        // real match. Its size of 0 adds no equal opcode.
        merged.push_back({a_.size(), b_.size(), 0});
        std::vector<Opcode> out;
        // i and j mark the end of the previous block. A gap before the next block in both
        // sequences is a replace, in a alone a delete, in b alone an insert.
        std::size_t i = 0, j = 0;
        for (const Block& m : merged) {
            if (i < m.i && j < m.j)
                out.push_back({OpTag::replace, i, m.i, j, m.j});
            else if (i < m.i)
                out.push_back({OpTag::delete_, i, m.i, j, j});
            else if (j < m.j)
                out.push_back({OpTag::insert, i, i, j, m.j});
            if (m.size) out.push_back({OpTag::equal, m.i, m.i + m.size, m.j, m.j + m.size});
            i = m.i + m.size;
            j = m.j + m.size;
        }
        return out;
    }

  private:
    bool indexed(std::uint64_t e) const { return !popular_.contains(e); }

    void match(std::size_t alo, std::size_t ahi, std::size_t blo, std::size_t bhi) {
        // If no indexed run is found, the empty block stays at the start of the range, and the
        // extension below begins there. That is how 300 copies against 300 copies become one equal
        // block although the element is popular.
        std::size_t bi = alo, bj = blo, bk = 0;
        for (std::size_t i = alo; i < ahi; ++i) {
            for (std::size_t j = blo; j < bhi; ++j) {
                std::size_t k = 0;
                while (i + k < ahi && j + k < bhi && a_[i + k] == b_[j + k] && indexed(a_[i + k]))
                    ++k;
                // The strict comparison keeps the first of several equally long runs: the smallest
                // i, then the smallest j. For {1, 2, 9, 1, 2} against {1, 2} the run at 0 wins
                // over the one at 3.
                if (k > bk) std::tie(bi, bj, bk) = std::tuple(i, j, k);
            }
        }
        while (bi > alo && bj > blo && a_[bi - 1] == b_[bj - 1]) --bi, --bj, ++bk;
        while (bi + bk < ahi && bj + bk < bhi && a_[bi + bk] == b_[bj + bk]) ++bk;
        // Nothing matched even after the extension, so this range yields no block, and its
        // elements end up in a gap.
        if (bk == 0) return;
        blocks_.push_back({bi, bj, bk});
        // A side where one range is empty needs no search, because opcodes() turns it into an
        // insert or a delete. Each recursive range is smaller, as the block between them is not
        // empty.
        if (alo < bi && blo < bj) match(alo, bi, blo, bj);
        if (bi + bk < ahi && bj + bk < bhi) match(bi + bk, ahi, bj + bk, bhi);
    }

    // These are references, so both sequences must outlive the matcher.
    const Seq& a_;
    const Seq& b_;
    std::unordered_map<std::uint64_t, bool> popular_;
    std::vector<Block> blocks_;
};

TEST(SequenceMatcher, AgreesWithAPlainImplementationOfTheSameRules) {
    // The fixed seed makes each run draw the same sequences, so the round number in a failure is
    // enough to find the pair again.
    std::mt19937_64 random(20261227);
    const auto sequence = [&](std::size_t max_length, std::uint64_t symbols) {
        // The bounds are inclusive, so empty sequences occur as well.
        Seq out(std::uniform_int_distribution<std::size_t>(0, max_length)(random));
        for (std::uint64_t& e : out)
            e = std::uniform_int_distribution<std::uint64_t>(0, symbols - 1)(random);
        return out;
    };
    // Thousands of short pairs over few symbols: many ties and repeated runs.
    for (int round = 0; round < 4000; ++round) {
        // The alphabet has 1 to 4 symbols. With one symbol every position matches every other,
        // which leaves the result to the tie-break.
        const Seq a = sequence(12, 1 + round % 4);
        const Seq b = sequence(12, 1 + round % 4);
        CubicMatcher plain(a, b);
        ASSERT_EQ(text(SequenceMatcher(a, b).get_opcodes()), text(plain.opcodes()))
            << "round " << round;
    }
    // Long enough for popular elements: b of 200 to 260 elements, one symbol frequent.
    for (int round = 0; round < 30; ++round) {
        Seq a = sequence(60, 6);
        // The length grows from 200 to 258, so the popular rule applies in every round. About
        // three elements in four are 0, far above the limit of 3, and the rest are spread over 400
        // values.
        Seq b(200 + round * 2);
        for (std::uint64_t& e : b) {
            e = std::uniform_int_distribution<int>(0, 3)(random) == 0
                    ? std::uniform_int_distribution<std::uint64_t>(1, 400)(random)
                    : 0;
        }
        CubicMatcher plain(a, b);
        ASSERT_EQ(text(SequenceMatcher(a, b).get_opcodes()), text(plain.opcodes()))
            << "long round " << round;
    }
}

TEST(SequenceMatcher, OpcodesCoverBothSequencesOnLongInputs) {
    // 100,000 rows with a change every 97 rows: no recursion, the script still covers both.
    Seq a(100'000), b;
    // With a 64-bit size_t the values are distinct and lie far apart, so a[i] + 1 below equals no
    // element of a.
    for (std::size_t i = 0; i < a.size(); ++i) a[i] = i * 2654435761u;
    for (std::size_t i = 0; i < a.size(); ++i) {
        // Row 5 and each 97th after it are left out of b, and row 3 and each 89th after it are
        // changed, which gives both deletions and replacements.
        if (i % 97 == 5) continue;
        b.push_back(i % 89 == 3 ? a[i] + 1 : a[i]);
    }
    const std::vector<Opcode> ops = SequenceMatcher(a, b).get_opcodes();
    std::size_t i = 0, j = 0;
    for (const Opcode& op : ops) {
        // Each opcode must start where the one before it ended, in both sequences. Together with
        // the end checks below, that rules out gaps and overlaps.
        ASSERT_EQ(op.i1, i);
        ASSERT_EQ(op.j1, j);
        i = op.i2;
        j = op.j2;
    }
    EXPECT_EQ(i, a.size());
    EXPECT_EQ(j, b.size());
}

TEST(SequenceMatcher, StopsWhenItsCallerHasGone) {
    std::vector<std::uint64_t> a(20000);
    std::vector<std::uint64_t> b(20000);
    for (std::size_t i = 0; i < a.size(); ++i) {
        a[i] = i % 7;
        b[i] = i % 5;
    }
    std::stop_source gone;
    // The stop is requested before the matcher exists, so the test does not depend on timing.
    gone.request_stop();
    // The scope needs a name: a temporary would end with its own statement, before the matcher
    // runs.
    const util::CancelScope scope(gone.get_token());
    EXPECT_THROW((void)SequenceMatcher(a, b).get_opcodes(), util::Cancelled);
}

}  // namespace
}  // namespace vexa::core::compare
