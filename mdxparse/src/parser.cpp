// The parse procedure, the matching primitives and the parse-state operations every rule uses.

#include "parser.hpp"

#include <algorithm>
#include <unordered_set>
#include <utility>

namespace mdxparse::detail {
namespace {

// Work is counted in bytes scanned, rules entered and records stored, so the budget bounds both
// time and memory. A pivot-table statement nests a handful of levels and costs one to two units
// per byte; the limits sit far above that and grow with the text, so only statements built to
// make the matcher backtrack without end reach them. The nesting cap also bounds the stack,
// whatever the length: at the cap an optimised build needs less than 0.25 MB of it.
constexpr std::uint64_t k_base_work = 50'000;
constexpr std::uint64_t k_work_per_byte = 16;
constexpr std::uint64_t k_work_per_byte_past_64k = 4;  // long statements are long member lists
constexpr std::size_t k_set_work = 8;                  // an item set pushed or stored
constexpr std::size_t k_base_nesting = 200;
constexpr std::size_t k_bytes_per_nesting = 64;
constexpr std::size_t k_max_nesting = 500;

bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Length of the well-formed UTF-8 character at the start of s (1 to 4), or 0 when s is empty or
// starts with a malformed sequence (overlong forms, surrogates and values past U+10FFFF are
// malformed).
std::size_t utf8_length(std::string_view s) {
    if (s.empty()) {
        return 0;
    }
    const auto byte = [&s](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    const auto continuation = [&](std::size_t i) { return (byte(i) & 0xC0U) == 0x80U; };
    const unsigned b0 = byte(0);
    if (b0 < 0x80U) {
        return 1;
    }
    if ((b0 & 0xE0U) == 0xC0U) {
        if (s.size() < 2 || !continuation(1)) {
            return 0;
        }
        const unsigned cp = ((b0 & 0x1FU) << 6U) | (byte(1) & 0x3FU);
        return cp >= 0x80U ? 2 : 0;
    }
    if ((b0 & 0xF0U) == 0xE0U) {
        if (s.size() < 3 || !continuation(1) || !continuation(2)) {
            return 0;
        }
        const unsigned cp = ((b0 & 0x0FU) << 12U) | ((byte(1) & 0x3FU) << 6U) | (byte(2) & 0x3FU);
        return cp >= 0x800U && !(cp >= 0xD800U && cp <= 0xDFFFU) ? 3 : 0;
    }
    if ((b0 & 0xF8U) == 0xF0U) {
        if (s.size() < 4 || !continuation(1) || !continuation(2) || !continuation(3)) {
            return 0;
        }
        const unsigned cp = ((b0 & 0x07U) << 18U) | ((byte(1) & 0x3FU) << 12U) |
                            ((byte(2) & 0x3FU) << 6U) | (byte(3) & 0x3FU);
        return cp >= 0x10000U && cp <= 0x10FFFFU ? 4 : 0;
    }
    return 0;
}

std::uint64_t work_budget(std::size_t length) {
    constexpr std::uint64_t k_64k = 64 * 1024;
    const auto bytes = static_cast<std::uint64_t>(length);
    return k_base_work + k_work_per_byte * std::min(bytes, k_64k) +
           k_work_per_byte_past_64k * (bytes - std::min(bytes, k_64k));
}

}  // namespace

Parser::Parser(std::string_view text)
    : in_(text),
      work_budget_(work_budget(text.size())),
      nesting_cap_(static_cast<int>(
          std::min(k_max_nesting, k_base_nesting + text.size() / k_bytes_per_nesting))) {
    set_stack_.emplace_back();
}

Query Parser::run() {
    try {
        if (data_query() && !rest_misread()) {
            q_.parsed_ok = true;
        } else {
            q_.query_type = Query::NOT_PARSED;
            // Nothing of the parse state is reset between the attempts, only the position.
            pos_ = 0;
            if (child_count_query()) {
                q_.query_type = Query::CHILD_COUNT;
                q_.parsed_ok = true;
            } else {
                pos_ = 0;
                if (drillthrough() && !rest_misread()) {
                    q_.query_type = Query::DRILLTHROUGH;
                    q_.parsed_ok = true;
                }
            }
        }
    } catch (const Exhausted&) {
        return Query{};
    }
    q_.current_set_ = top().keys();
    q_.current_item_ = current_item_;
    return std::move(q_);
}

// ---- Matching primitives ----

void Parser::tick(std::size_t work) {
    work_ += work;
    if (work_ > work_budget_) {
        throw Exhausted{};
    }
}

bool Parser::fail(std::size_t start) {
    pos_ = start;
    return false;
}

bool Parser::lit(char c) {
    if (pos_ < in_.size() && in_[pos_] == c) {
        ++pos_;
        return true;
    }
    return false;
}

bool Parser::open(char c) {
    if (!lit(c)) {
        return false;
    }
    ++depth_;
    return true;
}

bool Parser::close(char c) {
    if (!lit(c)) {
        return false;
    }
    --depth_;
    return true;
}

// ASCII letters match in any case, every other character exactly. Nothing is required after the
// word: it also matches the start of a longer one.
bool Parser::keyword(std::string_view word) {
    if (in_.size() - pos_ < word.size()) {
        return false;
    }
    for (std::size_t i = 0; i < word.size(); ++i) {
        const char have = in_[pos_ + i];
        const char want = word[i];
        if (is_ascii_letter(want) ? ascii_lower(have) != ascii_lower(want) : have != want) {
            return false;
        }
    }
    pos_ += word.size();
    return true;
}

// Ordered choice of keywords: the index of the first that matches, or -1.
int Parser::one_of(std::initializer_list<std::string_view> words) {
    int index = 0;
    for (std::string_view word : words) {
        if (keyword(word)) {
            return index;
        }
        ++index;
    }
    return -1;
}

std::string_view Parser::matched_since(std::size_t start) const {
    return in_.substr(start, pos_ - start);
}

bool Parser::blanks() {
    const std::size_t start = pos_;
    while (pos_ < in_.size() && is_blank(in_[pos_])) {
        ++pos_;
    }
    tick(pos_ - start);
    return true;
}

bool Parser::blanks1() {
    const std::size_t start = pos_;
    blanks();
    return pos_ > start;
}

bool Parser::comma() {
    const std::size_t start = pos_;
    return (blanks() && lit(',') && blanks()) || fail(start);
}

// The "(" of a function call with the blanks around it; the caller restores on failure.
bool Parser::open_call() { return blanks() && open('(') && blanks(); }

// The ")" of a function call after blanks; the caller restores on failure.
bool Parser::close_call() { return blanks() && close(')'); }

// One or more ASCII digits; their count, 0 (and nothing consumed) when there are none.
std::size_t Parser::digits() {
    const std::size_t start = pos_;
    while (pos_ < in_.size() && in_[pos_] >= '0' && in_[pos_] <= '9') {
        ++pos_;
    }
    tick(pos_ - start);
    return pos_ - start;
}

// Bytes of the well-formed UTF-8 characters other than stop that begin at the position.
std::size_t Parser::utf8_run(char stop) const {
    std::size_t end = pos_;
    while (end < in_.size() && in_[end] != stop) {
        const std::size_t length = utf8_length(in_.substr(end));
        if (length == 0) {
            break;
        }
        end += length;
    }
    return end - pos_;
}

// ---- Parse-state operations ----

ItemSet& Parser::top() { return set_stack_.back(); }

void Parser::reset_current_item() {
    current_item_ = Item{};
    part_count_ = 0;
}

std::size_t Parser::item_work(const Item& item) {
    return 1 + item.table.size() + item.column.size() + item.level.size();
}

void Parser::add_to_top(const Item& item) {
    tick(item_work(item));
    top().add(item);
}

void Parser::commit_current_item() {
    if (!current_item_.table.empty()) {
        add_to_top(current_item_);
        reset_current_item();
    }
    if (clause_ != ParseClause::ARGUMENTS) {
        return;
    }
    auto level = argument_sets_.find(depth_);
    if (level == argument_sets_.end()) {
        return;
    }
    // Moving and clearing is the copy-then-clear of the set; exclude stays on the top set.
    tick(k_set_work);
    const bool exclude = top().exclude;
    level->second.push_back(std::move(top()));
    top().clear();
    top().exclude = exclude;
}

void Parser::open_arguments() {
    tick(2 * k_set_work);
    argument_sets_[depth_ + 1].clear();
    if (clause_ != ParseClause::ARGUMENTS) {
        saved_clause_ = clause_;
        clause_ = ParseClause::ARGUMENTS;
    }
    set_stack_.emplace_back();
}

std::vector<ItemSet> Parser::collect_arguments() {
    std::vector<ItemSet> sets;
    auto level = argument_sets_.find(depth_ + 1);
    if (level != argument_sets_.end()) {
        sets = std::move(level->second);
        argument_sets_.erase(level);
    }
    if (argument_sets_.empty()) {
        clause_ = saved_clause_;
    }
    // Every close follows the keyword that pushed its set, so the first set is never popped;
    // the check keeps the stack non-empty whatever happens.
    if (set_stack_.size() > 1) {
        set_stack_.pop_back();
    } else {
        top().clear();
    }
    tick(sets.size());
    return sets;
}

void Parser::slicer_to_filters() {
    tick(slicer_items_.size());
    // Filters come out in byte order of table.column; the members a column keeps come before
    // those it leaves out.
    std::map<std::pair<std::string, bool>, MDFilter> groups;
    for (const SlicerItem& each : slicer_items_) {
        const Item& item = each.item;
        if (!item.is_value) {
            continue;
        }
        auto [group, created] = groups.try_emplace(std::pair(item.key(true), each.exclude));
        if (created) {
            group->second.item = item;
            group->second.mode = MDFilter::ELEMENT;
            group->second.exclude = each.exclude;
        }
        group->second.values.push_back(item.level);
    }
    for (auto& [name, filter] : groups) {
        q_.filters.push_back(std::move(filter));
    }
    slicer_items_.clear();
}

void Parser::dedupe_measures() {
    tick(q_.measures.size());
    std::unordered_set<std::string> seen;
    std::vector<Item> kept;
    for (Item& measure : q_.measures) {
        if (seen.insert(measure.key()).second) {
            kept.push_back(std::move(measure));
        }
    }
    q_.measures = std::move(kept);
}

}  // namespace mdxparse::detail
