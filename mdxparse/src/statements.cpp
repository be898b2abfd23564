// Statement rules: the data query with its axes, FROM (cube or subselect), WHERE and CELL
// PROPERTIES; the child-count query; the drillthrough with MAXROWS.

#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>

#include "parser.hpp"

namespace mdxparse::detail {
namespace {

// The leading decimal digits of text as a signed 32-bit number, the way the MAXROWS clause has
// always read it: "12.5" is 12, and a number past 2147483647 is an error.
std::int32_t leading_int32(const std::string& text) {
    std::int64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') {
            break;
        }
        value = value * 10 + (c - '0');
        if (value > std::numeric_limits<std::int32_t>::max()) {
            throw std::out_of_range("stoi argument out of range");
        }
    }
    return static_cast<std::int32_t>(value);
}

}  // namespace

// SELECT [axis {, axis}] FROM ... [WHERE ...] [CELL PROPERTIES ...]
bool Parser::data_query() {
    const std::size_t start = pos_;
    const bool matched = keyword("SELECT") && blanks() &&
                         optional([this] { return list([this] { return axis(); }); }) && blanks() &&
                         from_clause() && blanks() && then([this] {
                             if (where_clause()) {
                                 slicer_to_filters();
                             }
                         }) &&
                         blanks() && optional([this] { return cell_properties(); });
    if (!matched) {
        return fail(start);
    }
    q_.query_type = Query::DATA_QUERY;
    dedupe_measures();
    if (q_.cell_property.empty()) {
        q_.cell_property.emplace_back("VALUE");
    }
    return true;
}

// [NON EMPTY | EMPTY] set [DIMENSION PROPERTIES ...] ON COLUMNS|ROWS
bool Parser::axis() {
    const std::size_t start = pos_;
    return (optional([this] {
                return one_of({"NON EMPTY", "EMPTY"}) >= 0;
            }) &&
            blanks() && set_expression() && blanks() &&
            optional([this] { return dimension_properties() && blanks(); }) && axis_name()) ||
           fail(start);
}

bool Parser::axis_name() {
    const int which = one_of({"ON COLUMNS", "ON ROWS"});
    if (which < 0) {
        return false;
    }
    if (clause_ != ParseClause::AXES) {
        return true;
    }
    tick(top().size() + pending_properties_.size());
    if (which == 0) {
        top().append_items_to(q_.columns);
        q_.col_dim_properties = pending_properties_;
    } else {
        top().append_items_to(q_.rows);
        q_.row_dim_properties = pending_properties_;
    }
    top().clear();
    return true;
}

bool Parser::dimension_properties() {
    const std::size_t start = pos_;
    const auto property = [this] {
        const std::size_t from = pos_;
        return one_of({"PARENT_UNIQUE_NAME", "HIERARCHY_UNIQUE_NAME", "MEMBER_TYPE"}) >= 0 &&
               then([&] { pending_properties_.emplace_back(matched_since(from)); });
    };
    return (keyword("DIMENSION PROPERTIES") && then([this] { pending_properties_.clear(); }) &&
            blanks() && list(property)) ||
           fail(start);
}

// FROM [Model] | FROM (subselect)
bool Parser::from_clause() {
    const std::size_t start = pos_;
    if (!(keyword("FROM") && then([this] { clause_ = ParseClause::FROM; }) && blanks())) {
        return fail(start);
    }
    if (keyword("[Model]")) {
        return true;
    }
    if (subselect()) {
        slicer_to_filters();
        return true;
    }
    return fail(start);
}

// ( SELECT set ON ... {, set ON ...} FROM ... [WHERE ...] ): no empty-handling words, no
// DIMENSION PROPERTIES; its axis names assign nothing because the clause is FROM.
bool Parser::subselect() {
    const Nest nest(*this);
    const std::size_t start = pos_;
    const auto axis_set = [this] { return set_expression() && blanks() && axis_name(); };
    return (open('(') && blanks() && keyword("SELECT") && blanks() && list(axis_set) && blanks() &&
            from_clause() && blanks() && then([this] {
                if (where_clause()) {
                    slicer_to_filters();
                }
            }) &&
            blanks() && close(')')) ||
           fail(start);
}

bool Parser::where_clause() {
    const std::size_t start = pos_;
    return (keyword("WHERE") && then([this] { clause_ = ParseClause::WHERE; }) && blanks() &&
            set_expression()) ||
           fail(start);
}

bool Parser::cell_properties() {
    const std::size_t start = pos_;
    const auto property = [this] {
        const std::size_t from = pos_;
        return one_of({"VALUE", "CELL_ORDINAL", "FORMAT_STRING", "BACK_COLOR", "FORE_COLOR",
                       "FONT_NAME", "FONT_SIZE", "FONT_FLAGS", "FORMATTED_VALUE", "ACTION_TYPE",
                       "UPDATEABLE", "LANGUAGE"}) >= 0 &&
               then([&] { q_.cell_property.emplace_back(matched_since(from)); });
    };
    return (keyword("CELL PROPERTIES") && blanks() && list(property)) || fail(start);
}

// WITH MEMBER ... SET ... SELECT {name} ON ..., function DIMENSION PROPERTIES ... ON ... FROM ...
bool Parser::child_count_query() {
    const std::size_t start = pos_;
    return (keyword("WITH") && blanks() && member_definition() && blanks() && set_definition() &&
            then([this] {
                tick(top().size());
                top().append_items_to(q_.columns);
                top().clear();
            }) &&
            blanks() && keyword("SELECT") && blanks() && open('{') && blanks() &&
            child_count_name() && blanks() && close('}') && blanks() && axis_name() && comma() &&
            child_count_function() && blanks() && dimension_properties() && blanks() &&
            axis_name() && blanks() && from_clause() && blanks()) ||
           fail(start);
}

// MEMBER name AS 'function.member_function'
bool Parser::member_definition() {
    const std::size_t start = pos_;
    return (keyword("MEMBER") && blanks() && child_count_name() && blanks() && keyword("AS") &&
            blanks() && lit('\'') && blanks() && child_count_function() && lit('.') &&
            member_function() && blanks() && lit('\'')) ||
           fail(start);
}

// SET name AS 'set'
bool Parser::set_definition() {
    const std::size_t start = pos_;
    return (keyword("SET") && blanks() && child_count_name() && blanks() && keyword("AS") &&
            blanks() && lit('\'') && blanks() && set_expression() && blanks() && lit('\'')) ||
           fail(start);
}

bool Parser::child_count_name() {
    return one_of({"[Measures].cChildren", "FILTEREDMEMBERS"}) >= 0 &&
           then([this] { reset_current_item(); });
}

// The members of a child-count function only pass through the current item; nothing is
// committed, so they reach no axis.
bool Parser::child_count_function() {
    const Nest nest(*this);
    const std::size_t start = pos_;
    return (one_of({"HIERARCHIZE", "ADDCALCULATEDMEMBERS", "GENERATE", "ASCENDANTS"}) >= 0 &&
            open_call() && list([this] { return child_count_argument(); }) && close_call()) ||
           fail(start);
}

bool Parser::child_count_argument() {
    return child_count_function() || child_count_name() ||
           (member_expression() && then([this] { member_action(); }));
}

// DRILLTHROUGH [MAXROWS n] SELECT FROM ... WHERE ...
bool Parser::drillthrough() {
    const std::size_t start = pos_;
    return (keyword("DRILLTHROUGH") && blanks() && optional([this] { return maxrows_clause(); }) &&
            keyword("SELECT") && blanks() && from_clause() && blanks() && where_clause() &&
            then([this] { slicer_to_filters(); }) && blanks()) ||
           fail(start);
}

bool Parser::maxrows_clause() {
    const std::size_t start = pos_;
    // The clause switches without saving the one before: it stays ARGUMENTS until the next FROM.
    return (keyword("MAXROWS") && then([this] { clause_ = ParseClause::ARGUMENTS; }) && blanks() &&
            number() && blanks() && then([this] {
                // The number was committed into the top set as the pseudo item "number".
                const Item* first = top().at(0);
                if (first != nullptr && !first->level.empty()) {
                    q_.limit = leading_int32(first->level);
                }
            })) ||
           fail(start);
}

// Text after a statement is ignored, unless it shows that part of the statement was misread:
// a WHERE clause whose slicer did not match (the statement matched without it), or a "]" right
// after a name (a name holding "]", which the grammar cannot write, ended at that bracket and
// named another member). Either way the statement is answered as one that does not parse, not
// with a total of the members it meant to narrow.
bool Parser::rest_misread() {
    const std::size_t end = pos_;
    blanks();
    const bool misread = (pos_ == end && lit(']')) || keyword("WHERE");
    pos_ = end;
    return misread;
}

}  // namespace mdxparse::detail
