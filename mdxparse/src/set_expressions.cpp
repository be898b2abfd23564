// Set expressions and everything inside them: member expressions, literals, comparisons and
// conditions, the transparent functions (HIERARCHIZE, ADDCALCULATEDMEMBERS, HEAD, CROSSJOIN,
// braces, tuples) and the collecting ones (FILTER, INSTR, DRILLDOWNMEMBER, DRILLDOWNLEVEL,
// DESCENDANTS, LEFT, RIGHT), which gather one item set per argument and decide at their close
// what reaches the enclosing set and which filters are made.

#include <string>
#include <unordered_set>

#include "parser.hpp"

namespace mdxparse::detail {
namespace {

bool equals_ignoring_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        const auto lower = [](char c) {
            return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
        };
        if (lower(a[i]) != lower(b[i])) {
            return false;
        }
    }
    return true;
}

}  // namespace

bool Parser::set_expression() {
    const Nest nest(*this);
    const bool matched = transparent_call() || head() || filter() || crossjoin() ||
                         drilldown_member() || drilldown_level() || descendants() || instr() ||
                         left_right() || member_set() || set_literal() || tuple() || number() ||
                         string_literal();
    if (matched) {
        commit_current_item();
    }
    return matched;
}

// set {, set}
bool Parser::set_list() {
    return list([this] { return set_expression(); });
}

// HIERARCHIZE(set) | ADDCALCULATEDMEMBERS(set)
bool Parser::transparent_call() {
    const std::size_t start = pos_;
    return (one_of({"HIERARCHIZE", "ADDCALCULATEDMEMBERS"}) >= 0 && open_call() &&
            set_expression() && close_call()) ||
           fail(start);
}

// HEAD(set, n)
bool Parser::head() {
    const std::size_t start = pos_;
    return (keyword("HEAD") && open_call() && set_expression() && comma() && number() &&
            close_call()) ||
           fail(start);
}

// FILTER(set, (condition)) | FILTER(set, condition)
bool Parser::filter() {
    const std::size_t start = pos_;
    // Ordered choice: once the parenthesised condition has matched, the bare one is not tried,
    // even when the rest of FILTER then fails.
    const auto either_condition = [this] {
        const std::size_t choice = pos_;
        if (open('(') && blanks() && condition() && blanks() && close(')')) {
            return true;
        }
        pos_ = choice;
        return condition();
    };
    return (keyword("FILTER") && then([this] {
                pending_text_.clear();
                open_arguments();
            }) &&
            open_call() && set_expression() && comma() && either_condition() && close_call() &&
            then([this] { filter_close(); })) ||
           fail(start);
}

// CROSSJOIN(set {, set})
bool Parser::crossjoin() {
    const std::size_t start = pos_;
    return (keyword("CROSSJOIN") && open_call() && set_list() && close_call()) || fail(start);
}

// DRILLDOWNMEMBER(set, set [, set])
bool Parser::drilldown_member() {
    const std::size_t start = pos_;
    return (keyword("DRILLDOWNMEMBER") && then([this] { open_arguments(); }) && open_call() &&
            set_expression() && comma() && set_expression() &&
            optional([this] { return comma() && set_expression(); }) && close_call() &&
            then([this] { drilldown_member_close(); })) ||
           fail(start);
}

// DRILLDOWNLEVEL(set)
bool Parser::drilldown_level() {
    const std::size_t start = pos_;
    return (keyword("DRILLDOWNLEVEL") && then([this] { open_arguments(); }) && open_call() &&
            set_expression() && close_call() && then([this] { children_close(); })) ||
           fail(start);
}

// DESCENDANTS(set, , flag): the level argument must be empty.
bool Parser::descendants() {
    const std::size_t start = pos_;
    return (keyword("DESCENDANTS") && then([this] { open_arguments(); }) && open_call() &&
            set_expression() && comma() && comma() && descendants_flag() && close_call() &&
            then([this] { children_close(); })) ||
           fail(start);
}

// INSTR(n, expression, "text")
bool Parser::instr() {
    const std::size_t start = pos_;
    return (keyword("INSTR") && then([this] {
                reset_current_item();
                open_arguments();
            }) &&
            open_call() && number() && comma() && set_expression() && comma() && string_literal() &&
            close_call() && then([this] { instr_close(); })) ||
           fail(start);
}

// LEFT(set, n) | RIGHT(set, n)
bool Parser::left_right() {
    const std::size_t start = pos_;
    return (one_of({"LEFT", "RIGHT"}) >= 0 && then([this, start] {
                pending_text_ = std::string(matched_since(start));
                open_arguments();
            }) &&
            open_call() && set_expression() && comma() && number() && close_call() &&
            then([this] { left_right_close(); })) ||
           fail(start);
}

bool Parser::member_set() {
    if (!member_expression()) {
        return false;
    }
    member_action();
    return true;
}

// { [-] set {, set} }
bool Parser::set_literal() {
    const std::size_t start = pos_;
    if (!(open('{') && blanks())) {
        return fail(start);
    }
    // The minus marks the top set (for DRILLDOWNMEMBER's members) and, while the literal is
    // read, the key members that the slicer or a subselect collects.
    bool minus = false;
    optional([&] { return lit('-') && then([&] { top().exclude = minus = true; }); });
    struct Excluding {
        int& count;
        bool on;
        ~Excluding() {
            if (on) {
                --count;
            }
        }
    } excluding{excluding_sets_, minus};
    if (minus) {
        ++excluding_sets_;
    }
    return (blanks() && set_list() && blanks() && close('}')) || fail(start);
}

// ( set {, set} )
bool Parser::tuple() {
    const std::size_t start = pos_;
    return (open('(') && blanks() && set_list() && blanks() && close(')')) || fail(start);
}

// part {. part} [. &] {. function}
bool Parser::member_expression() {
    tick(1);
    return name_part() && repeat([this] { return lit('.') && name_part(); }) &&
           optional([this] { return lit('.') && key_marker(); }) &&
           repeat([this] { return lit('.') && member_function(); });
}

// [&] "[" name "]": the first three parts fill table, column and level; later ones are read and
// dropped. The name is taken even when the closing bracket then fails.
bool Parser::name_part() {
    const std::size_t start = pos_;
    key_marker();
    if (!lit('[')) {
        return fail(start);
    }
    const std::size_t length = utf8_run(']');
    if (length == 0) {
        return fail(start);
    }
    tick(length);
    const std::string_view name = in_.substr(pos_, length);
    pos_ += length;
    switch (part_count_) {
        case 0:
            current_item_.table = name;
            break;
        case 1:
            current_item_.column = name;
            break;
        case 2:
            current_item_.level = name;
            if (name == "All" || name == "(All)") {
                current_item_.include_all = true;
            }
            break;
        default:
            break;
    }
    ++part_count_;
    if (!lit(']')) {
        return fail(start);
    }
    return true;
}

// "&" marks a key member only in front of the third name part.
bool Parser::key_marker() {
    if (!lit('&')) {
        return false;
    }
    if (part_count_ == 2) {
        current_item_.is_value = true;
    }
    return true;
}

bool Parser::member_function() {
    const int which =
        one_of({"MEMBERS", "ALLMEMBERS", "CHILDREN", "CURRENTMEMBER", "COUNT", "MEMBER_CAPTION"});
    if (which == 2 && current_item_.include_all) {
        // The children of the all member are the members of the hierarchy.
        current_item_.include_all = false;
        current_item_.include_children = true;
    } else if ((which == 0 || which == 1) && current_item_.level != "(All)") {
        current_item_.include_children = true;
    }
    return which >= 0;
}

// Longer flags first, so that SELF and BEFORE never match the start of a longer flag.
bool Parser::descendants_flag() {
    return one_of({"LEAVES", "SELF_AND_AFTER", "SELF_AND_BEFORE", "SELF_BEFORE_AFTER", "SELF",
                   "AFTER", "BEFORE_AND_AFTER", "BEFORE"}) >= 0;
}

// digits [. digits]; becomes the pseudo item "number" only inside arguments and after MAXROWS.
bool Parser::number() {
    const std::size_t start = pos_;
    if (digits() == 0) {
        return fail(start);
    }
    const std::size_t mark = pos_;
    if (!(lit('.') && digits() > 0)) {
        pos_ = mark;
    }
    if (clause_ == ParseClause::ARGUMENTS) {
        current_item_.table = "number";
        current_item_.level = matched_since(start);
        current_item_.is_value = true;
        commit_current_item();
    }
    return true;
}

// "text": there is no escape for the double quote.
bool Parser::string_literal() {
    const std::size_t start = pos_;
    if (!lit('"')) {
        return fail(start);
    }
    const std::size_t length = utf8_run('"');
    if (length == 0) {
        return fail(start);
    }
    tick(length);
    current_item_.level = in_.substr(pos_, length);
    current_item_.is_value = true;
    pos_ += length;
    if (!lit('"')) {
        return fail(start);
    }
    if (current_item_.table.empty()) {
        current_item_.table = "string";
    }
    commit_current_item();
    return true;
}

// set op (number | string)
bool Parser::comparison() {
    const std::size_t start = pos_;
    const auto op = [this] {
        const std::size_t from = pos_;
        return one_of({"<=", ">=", "<>", "=", ">", "<"}) >= 0 &&
               then([&] { pending_text_ = std::string(matched_since(from)); });
    };
    return (set_expression() && blanks() && op() && blanks() && (number() || string_literal()) &&
            then([this] { comparison_close(); })) ||
           fail(start);
}

// comparison {blanks AND|OR blanks comparison}; the connective is not recorded.
bool Parser::condition() {
    return comparison() && repeat([this] {
               return blanks1() && one_of({"AND", "OR"}) >= 0 && blanks1() && comparison();
           });
}

// ---- Actions ----

void Parser::member_action() {
    if (equals_ignoring_case(current_item_.table, "measures")) {
        if (clause_ == ParseClause::ARGUMENTS) {
            return;  // inside a collecting function a measure is an ordinary item
        }
        tick(item_work(current_item_));
        q_.measures.push_back(current_item_);
        current_item_.is_measure = true;
        current_item_.column.clear();
        return;
    }
    if (clause_ == ParseClause::WHERE || clause_ == ParseClause::FROM) {
        if (current_item_.is_value) {
            tick(item_work(current_item_));
            // A minus inside a minus keeps what the outer one leaves out.
            slicer_items_.push_back({current_item_, excluding_sets_ % 2 == 1});
        }
        reset_current_item();
    }
}

// The two sides of the comparison are still in the top set only when they were committed at a
// depth that is no argument level; then they become one OPERATOR filter.
void Parser::comparison_close() {
    ItemSet& set = top();
    if (set.size() >= 2) {
        tick(item_work(*set.at(-2)));
        MDFilter filter;
        filter.item = *set.at(-2);
        filter.values.push_back(set.at(-1)->level);
        filter.op = pending_text_;
        filter.mode = MDFilter::OPERATOR;
        q_.filters.push_back(std::move(filter));
        set.remove_last();
    }
    pending_text_.clear();
}

void Parser::filter_close() {
    const std::vector<ItemSet> sets = collect_arguments();
    if (sets.empty()) {
        return;
    }
    for (const Item& item : sets.front().items()) {
        add_to_top(item);
    }
}

void Parser::children_close() {
    const std::vector<ItemSet> sets = collect_arguments();
    for (const ItemSet& set : sets) {
        for (const Item& item : set.items()) {
            Item copy = item;
            copy.include_children = true;
            add_to_top(copy);
        }
    }
}

void Parser::instr_close() {
    const std::vector<ItemSet> sets = collect_arguments();
    // The searched expression and the text each need an item; an argument that left its set
    // empty makes no filter.
    if (sets.size() < 3 || sets[1].empty() || sets[2].empty()) {
        return;
    }
    tick(item_work(*sets[1].at(0)));
    MDFilter filter;
    filter.item = *sets[1].at(0);
    filter.values.push_back(sets[2].at(0)->level);
    filter.mode = MDFilter::SUBSTRING;
    q_.filters.push_back(std::move(filter));
}

void Parser::left_right_close() {
    const std::vector<ItemSet> sets = collect_arguments();
    if (!sets.empty()) {
        for (const Item& item : sets.front().items()) {
            Item copy = item;
            copy.level = pending_text_;
            copy.is_value = true;
            add_to_top(copy);
        }
    }
    pending_text_.clear();
}

void Parser::drilldown_member_close() {
    const std::vector<ItemSet> sets = collect_arguments();
    if (sets.size() < 2) {
        return;
    }
    const ItemSet& members = sets[0];
    const ItemSet& drilled = sets[1];

    // Hierarchies that A names only through the all member, or without a member, are expanded.
    std::unordered_set<std::string> named;
    for (const Item& item : members.items()) {
        if (item.include_children || (!item.level.empty() && item.level != "All")) {
            named.insert(item.key(true));
        }
    }
    for (const Item& item : members.items()) {
        Item copy = item;
        if (named.count(copy.key(true)) == 0) {
            copy.include_children = true;
        }
        add_to_top(copy);
    }
    if (sets.size() >= 3) {
        for (const Item& item : sets[2].items()) {
            Item copy = item;
            copy.include_children = true;
            add_to_top(copy);
        }
    }

    const Item* first = drilled.first_by_key();
    if (first == nullptr || first->include_children || first->level == "All") {
        return;
    }
    tick(item_work(*first) + drilled.size());
    MDFilter structure;
    structure.item = *first;
    for (const Item& item : drilled.items()) {
        if (item.is_value) {
            structure.values.push_back(item.level);
        }
    }
    structure.exclude = drilled.exclude;
    structure.mode = MDFilter::ELEMENT;
    q_.structs.push_back(std::move(structure));
}

}  // namespace mdxparse::detail
