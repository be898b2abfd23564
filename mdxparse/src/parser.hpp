#pragma once
// The MDX matcher: a recursive descent over the statement's bytes with ordered choice, in the
// manner of a parsing expression grammar. Rules carry actions that fill the Query as soon as the
// rule has matched; nothing an action did is undone when an enclosing rule later fails and the
// input is rewound. Pivot-table statements depend on that (the bracket depth, the clause and the
// stack of item sets drift across failed alternatives), so the rules must not be "tidied" into a
// grammar that backtracks cleanly.
//
// Rules return true when they matched. A rule that fails leaves the input position where it
// started. One Parser reads one statement; it is not shared between threads.

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "item_set.hpp"
#include "mdxparse/records.hpp"

namespace mdxparse::detail {

//! The clause being read; decides what a member or a number leaves in the record.
enum class ParseClause {
    AXES = 0,       //!< the axes of SELECT, also before any keyword
    FROM = 1,       //!< after FROM, subselects included
    WHERE = 2,      //!< after WHERE
    ARGUMENTS = 3,  //!< inside a collecting function's arguments, and after MAXROWS
};

class Parser {
  public:
    explicit Parser(std::string_view text);

    //! Tries the data query, the child-count and the drillthrough rules in turn and returns the
    //! record. Throws std::out_of_range for a MAXROWS number beyond 32 bits; a statement that
    //! exceeds the nesting cap or the work budget gives a fresh record that is not parsed.
    Query run();

  private:
    struct Exhausted {};

    // Counts one level of rule recursion for as long as the rule runs; past the cap the parse
    // is abandoned.
    class Nest {
      public:
        explicit Nest(Parser& parser) : parser_(parser) {
            if (++parser_.nesting_ > parser_.nesting_cap_) {
                throw Exhausted{};
            }
            parser_.tick(1);
        }
        ~Nest() { --parser_.nesting_; }
        Nest(const Nest&) = delete;
        Nest& operator=(const Nest&) = delete;

      private:
        Parser& parser_;
    };

    // Matching primitives (parser.cpp).
    void tick(std::size_t work);
    bool fail(std::size_t start);
    bool lit(char c);
    bool open(char c);
    bool close(char c);
    bool keyword(std::string_view word);
    int one_of(std::initializer_list<std::string_view> words);
    std::string_view matched_since(std::size_t start) const;
    bool blanks();
    bool blanks1();
    bool comma();
    bool open_call();
    bool close_call();
    std::size_t digits();
    std::size_t utf8_run(char stop) const;

    //! Runs an action inside a chain of rules; always matches.
    template <typename Action>
    static bool then(Action action) {
        action();
        return true;
    }

    //! rule {comma rule}: the repetition takes what matches and gives nothing back.
    template <typename Rule>
    bool list(Rule rule) {
        if (!rule()) {
            return false;
        }
        for (;;) {
            const std::size_t mark = pos_;
            if (!(comma() && rule())) {
                pos_ = mark;
                return true;
            }
        }
    }

    //! A rule, or nothing: restores the position when it fails; always matches.
    template <typename Rule>
    bool optional(Rule rule) {
        const std::size_t mark = pos_;
        if (!rule()) {
            pos_ = mark;
        }
        return true;
    }

    //! Any number of a rule, each restored when it fails; always matches.
    template <typename Rule>
    bool repeat(Rule rule) {
        for (;;) {
            const std::size_t mark = pos_;
            if (!rule()) {
                pos_ = mark;
                return true;
            }
        }
    }

    // Parse-state operations (parser.cpp).
    void reset_current_item();
    void commit_current_item();
    void add_to_top(const Item& item);
    static std::size_t item_work(const Item& item);
    void open_arguments();
    std::vector<ItemSet> collect_arguments();
    void slicer_to_filters();
    void dedupe_measures();
    ItemSet& top();

    // Statements, axes, slicer, properties (statements.cpp).
    bool data_query();
    bool axis();
    bool axis_name();
    bool dimension_properties();
    bool from_clause();
    bool subselect();
    bool where_clause();
    bool cell_properties();
    bool child_count_query();
    bool member_definition();
    bool set_definition();
    bool child_count_name();
    bool child_count_function();
    bool child_count_argument();
    bool drillthrough();
    bool maxrows_clause();
    bool rest_misread();

    // Set and member expressions, functions, filters (set_expressions.cpp).
    bool set_expression();
    bool set_list();
    bool transparent_call();
    bool head();
    bool filter();
    bool crossjoin();
    bool drilldown_member();
    bool drilldown_level();
    bool descendants();
    bool instr();
    bool left_right();
    bool member_set();
    bool set_literal();
    bool tuple();
    bool member_expression();
    bool name_part();
    bool key_marker();
    bool member_function();
    bool descendants_flag();
    bool number();
    bool string_literal();
    bool comparison();
    bool condition();

    void member_action();
    void comparison_close();
    void filter_close();
    void children_close();
    void instr_close();
    void left_right_close();
    void drilldown_member_close();

    // Input and the limits that keep pathological statements cheap.
    std::string_view in_;
    std::size_t pos_ = 0;
    std::uint64_t work_ = 0;
    std::uint64_t work_budget_;
    int nesting_ = 0;
    int nesting_cap_;

    // The record being filled and the parse state the rules work on.
    Query q_;
    std::int64_t depth_ = 0;  // drifts with failed alternatives; 64 bits so it cannot wrap
    ParseClause clause_ = ParseClause::AXES;
    ParseClause saved_clause_ = ParseClause::AXES;
    std::vector<ItemSet> set_stack_;
    Item current_item_;
    std::int64_t part_count_ = 0;
    std::string pending_text_;
    std::vector<std::string> pending_properties_;
    std::map<std::int64_t, std::vector<ItemSet>> argument_sets_;
    //! A key member met in the slicer or a subselect, and whether a set literal with a leading
    //! minus holds it (its member is left out rather than kept).
    struct SlicerItem {
        Item item;
        bool exclude = false;
    };
    std::vector<SlicerItem> slicer_items_;
    //! How many set literals with a leading minus are being read around the current position.
    int excluding_sets_ = 0;
};

}  // namespace mdxparse::detail
