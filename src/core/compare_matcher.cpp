#include "core/compare_matcher.hpp"

#include <algorithm>
#include <tuple>
#include <utility>

#include "util/cancel.hpp"

namespace vexa::core::compare {

std::string_view op_tag_text(OpTag tag) {
    switch (tag) {
        case OpTag::equal:
            return "equal";
        case OpTag::replace:
            return "replace";
        case OpTag::delete_:
            return "delete";
        case OpTag::insert:
            return "insert";
    }
    return "equal";
}

SequenceMatcher::SequenceMatcher(std::span<const std::uint64_t> a, std::span<const std::uint64_t> b)
    : a_(a), b_(b) {
    // The index is built by sorting rather than by a node-based map: (element, position) pairs
    // of `b` sorted give each element's positions in ascending order, next to each other.
    const std::size_t n = b_.size();
    std::vector<std::pair<std::uint64_t, std::uint32_t>> by_element(n);
    for (std::size_t j = 0; j < n; ++j) by_element[j] = {b_[j], static_cast<std::uint32_t>(j)};
    std::sort(by_element.begin(), by_element.end());
    const std::size_t popular_above = n >= 200 ? n / 100 + 1 : n;
    // The groups of the elements that stay, each (first position, start in by_element, count).
    struct Group {
        std::uint32_t first;
        std::uint32_t start;
        std::uint32_t count;
    };
    std::vector<Group> groups;
    for (std::size_t g = 0; g < n;) {
        std::size_t end = g + 1;
        while (end < n && by_element[end].first == by_element[g].first) ++end;
        if (end - g <= popular_above)
            groups.push_back({by_element[g].second, static_cast<std::uint32_t>(g),
                              static_cast<std::uint32_t>(end - g)});
        g = end;
    }
    // Laid out in the order of their first position in `b`, so that a scan over mostly equal
    // sequences reads the positions nearly in order.
    std::vector<std::pair<std::uint64_t, Entry>> entries;
    entries.reserve(groups.size());
    {
        std::vector<Group> laid = groups;
        std::sort(laid.begin(), laid.end(),
                  [](const Group& x, const Group& y) { return x.first < y.first; });
        std::size_t indexed = 0;
        for (const Group& group : laid) indexed += group.count;
        positions_.resize(indexed);
        std::uint32_t next = 0;
        for (const Group& group : laid) {
            for (std::uint32_t k = 0; k < group.count; ++k)
                positions_[next + k] = by_element[group.start + k].second;
            entries.emplace_back(by_element[group.start].first, Entry{next, group.count});
            next += group.count;
        }
    }
    std::sort(entries.begin(), entries.end(),
              [](const auto& x, const auto& y) { return x.first < y.first; });
    // Each position of `a` with its element's entry, by a merge of the sorted elements of `a`
    // with the sorted entries.
    std::vector<std::pair<std::uint64_t, std::uint32_t>> a_sorted(a_.size());
    for (std::size_t i = 0; i < a_.size(); ++i)
        a_sorted[i] = {a_[i], static_cast<std::uint32_t>(i)};
    std::sort(a_sorted.begin(), a_sorted.end());
    a_entries_.assign(a_.size(), Entry{});
    std::size_t e = 0;
    for (const auto& [element, i] : a_sorted) {
        while (e < entries.size() && entries[e].first < element) ++e;
        if (e < entries.size() && entries[e].first == element) a_entries_[i] = entries[e].second;
    }
}

Block SequenceMatcher::find_longest_match(std::size_t alo, std::size_t ahi, std::size_t blo,
                                          std::size_t bhi) const {
    std::size_t best_i = alo;
    std::size_t best_j = blo;
    std::size_t best_size = 0;
    // The run lengths ending at the previous position of `a` and at this one, as (j, length)
    // in ascending j: the lengths of the previous position are looked up in step with the
    // ascending positions of the current one.
    std::vector<std::pair<std::size_t, std::size_t>> previous;
    std::vector<std::pair<std::size_t, std::size_t>> current;
    for (std::size_t i = alo; i < ahi; ++i) {
        // Long inputs take long: a caller that has gone away stops the work.
        if ((i - alo) % 4096 == 0) util::throw_if_cancelled();
        current.clear();
        const Entry entry = a_entries_[i];
        if (entry.count > 0) {
            const std::uint32_t* begin = positions_.data() + entry.begin;
            const std::uint32_t* end = begin + entry.count;
            std::size_t cursor = 0;
            for (const std::uint32_t* at = std::lower_bound(begin, end, blo); at != end; ++at) {
                const std::size_t j = *at;
                if (j >= bhi) break;
                std::size_t k = 1;
                if (j > 0) {
                    while (cursor < previous.size() && previous[cursor].first < j - 1) ++cursor;
                    if (cursor < previous.size() && previous[cursor].first == j - 1)
                        k += previous[cursor].second;
                }
                current.emplace_back(j, k);
                if (k > best_size) {
                    best_i = i + 1 - k;
                    best_j = j + 1 - k;
                    best_size = k;
                }
            }
        }
        std::swap(previous, current);
    }
    while (best_i > alo && best_j > blo && a_[best_i - 1] == b_[best_j - 1]) {
        --best_i;
        --best_j;
        ++best_size;
    }
    while (best_i + best_size < ahi && best_j + best_size < bhi &&
           a_[best_i + best_size] == b_[best_j + best_size])
        ++best_size;
    return {best_i, best_j, best_size};
}

std::vector<Block> SequenceMatcher::get_matching_blocks() const {
    struct Range {
        std::size_t alo, ahi, blo, bhi;
    };
    std::vector<Block> found;
    std::vector<Range> pending;
    pending.push_back({0, a_.size(), 0, b_.size()});
    while (!pending.empty()) {
        util::throw_if_cancelled();
        const Range range = pending.back();
        pending.pop_back();
        const Block block = find_longest_match(range.alo, range.ahi, range.blo, range.bhi);
        if (block.size == 0) continue;
        found.push_back(block);
        if (range.alo < block.i && range.blo < block.j)
            pending.push_back({range.alo, block.i, range.blo, block.j});
        if (block.i + block.size < range.ahi && block.j + block.size < range.bhi)
            pending.push_back({block.i + block.size, range.ahi, block.j + block.size, range.bhi});
    }
    std::sort(found.begin(), found.end(), [](const Block& x, const Block& y) {
        return std::tie(x.i, x.j, x.size) < std::tie(y.i, y.j, y.size);
    });
    std::vector<Block> merged;
    merged.reserve(found.size() + 1);
    for (const Block& block : found) {
        if (!merged.empty()) {
            Block& last = merged.back();
            if (last.i + last.size == block.i && last.j + last.size == block.j) {
                last.size += block.size;
                continue;
            }
        }
        merged.push_back(block);
    }
    merged.push_back({a_.size(), b_.size(), 0});
    return merged;
}

std::vector<Opcode> SequenceMatcher::get_opcodes() const {
    std::vector<Opcode> out;
    std::size_t i = 0;
    std::size_t j = 0;
    for (const Block& block : get_matching_blocks()) {
        if (i < block.i && j < block.j) {
            out.push_back({OpTag::replace, i, block.i, j, block.j});
        } else if (i < block.i) {
            out.push_back({OpTag::delete_, i, block.i, j, j});
        } else if (j < block.j) {
            out.push_back({OpTag::insert, i, i, j, block.j});
        }
        if (block.size > 0)
            out.push_back(
                {OpTag::equal, block.i, block.i + block.size, block.j, block.j + block.size});
        i = block.i + block.size;
        j = block.j + block.size;
    }
    return out;
}

}  // namespace vexa::core::compare
