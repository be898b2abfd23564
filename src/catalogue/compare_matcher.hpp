#pragma once
// The sequence matching of the row comparison (core.compare): how the row hashes of source 1
// turn into those of source 2, as longest matching blocks (Ratcliff and Obershelp's gestalt
// matching, with the rule for popular elements and no junk) and the edit script made of them.
// The positions in the answer are the row numbers the comparison reports, so the scan, its
// tie-breaks and the extension of blocks follow one fixed rule set exactly.
//
// Pure and self-contained: a matcher holds its two sequences and the index of `b`, built once;
// it may be read by several threads at once. Nothing recurses: the ranges still to match wait
// on an explicit stack, so inputs of hundreds of thousands of rows are safe.

#include <compare>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace vexa::catalogue::compare {

//! A matching block: `a` from `i` and `b` from `j` agree for `size` elements.
struct Block {
    std::size_t i = 0;
    std::size_t j = 0;
    std::size_t size = 0;
    friend bool operator==(const Block&, const Block&) = default;
};

enum class OpTag { equal, replace, delete_, insert };

//! "equal", "replace", "delete" or "insert".
[[nodiscard]] std::string_view op_tag_text(OpTag tag);

//! `a` [i1, i2) relates to `b` [j1, j2) as `tag` says.
struct Opcode {
    OpTag tag = OpTag::equal;
    std::size_t i1 = 0;
    std::size_t i2 = 0;
    std::size_t j1 = 0;
    std::size_t j2 = 0;
    friend bool operator==(const Opcode&, const Opcode&) = default;
};

class SequenceMatcher {
  public:
    //! Prepares the comparison of `a` with `b`: the index of `b` (each element's positions in
    //! ascending order) without its popular elements: when `b` has 200 elements or more, those
    //! that occur more than len(b) / 100 + 1 times. The spans must outlive the matcher.
    SequenceMatcher(std::span<const std::uint64_t> a, std::span<const std::uint64_t> b);

    //! The longest block within `a` [alo, ahi) and `b` [blo, bhi): the longest run found
    //! through the index (the earliest in `a`, then in `b`, among equals), then extended
    //! backwards and forwards by direct comparison, popular elements included. Its size may
    //! be 0.
    [[nodiscard]] Block find_longest_match(std::size_t alo, std::size_t ahi, std::size_t blo,
                                           std::size_t bhi) const;
    //! The matching blocks in order, neighbours merged, closed by (len(a), len(b), 0).
    [[nodiscard]] std::vector<Block> get_matching_blocks() const;
    //! The edit script that turns `a` into `b`: opcodes covering both sequences in order,
    //! starting at (0, 0); no two "equal" opcodes in a row. The same list at every call.
    [[nodiscard]] std::vector<Opcode> get_opcodes() const;

  private:
    //! Where the positions of one element of `b` lie in positions_.
    struct Entry {
        std::uint32_t begin = 0;
        std::uint32_t count = 0;
    };

    std::span<const std::uint64_t> a_;
    std::span<const std::uint64_t> b_;
    //! The index of `b` without its popular elements: each element's positions, ascending,
    //! one group after another.
    std::vector<std::uint32_t> positions_;
    //! The index entry of each position of `a` (count 0: none), looked up once, so that the
    //! scans, which pass over `a` again at every level of ranges, read it in order.
    std::vector<Entry> a_entries_;
};

}  // namespace vexa::catalogue::compare
