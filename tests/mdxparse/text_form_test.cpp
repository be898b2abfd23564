// Statement -> text form: the exact dump of the record that parse() returns, for the worked
// pivot-table statements and the edge cases of the grammar. The text form shows every public
// field and the parse state left at the end, so each row pins down what the matcher did,
// including what failed alternatives left behind. The expected text forms are the golden files
// in text_form/, one per statement.

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <string_view>

#include "mdxparse/parse.hpp"
#include "support/golden.hpp"

namespace {

// One row is one test: the statement goes through render() and the result is compared with the
// whole golden file. The members only point at text and copy none of it, so the strings must
// outlive the table and the copies gtest makes of its rows. String literals do, as they live as
// long as the program.
struct TextFormCase {
    // Free text for people, which case_name() turns into the last part of the test's name. It
    // plays no part in the comparison, and since the golden file is named on its own, rewording a
    // name does not move the expected text.
    const char* name;
    // The bytes go to parse() just as written here, so a leading blank, a doubled space or the
    // lone 0xFF byte of the malformed UTF-8 row is part of what is tested. A view built from a
    // literal ends at its first zero byte, so a statement with a zero inside would need an
    // explicit length.
    std::string_view statement;
    // File name only; the test body puts the directory in front. It has to be spelled out because
    // it cannot be derived from the name: long ones are cut short, as in the row about ON COLUMNS
    // with two spaces, whose name ends in "the measure read stays" and whose file ends in
    // "the_measure_read.txt".
    const char* golden;  // in text_form/
};

// A statement that makes parse() throw is shown by the exception's type and message.
std::string render(std::string_view statement) {
    // Both parse() and to_string() run inside the try, so an out_of_range from either gives the
    // same kind of text. An exception of another type is not turned into text: it leaves render()
    // and gtest reports the row as failed.
    try {
        // The record is a temporary that dies at the end of this statement. That is fine here
        // because render() returns a string of its own.
        return mdxparse::parse(statement).to_string();
    } catch (const std::out_of_range& error) {
        // The type name is a fixed literal, so it reads the same with every compiler; a class
        // derived from out_of_range would be shown under this name too. The message comes from
        // what() and is part of the expected text, so a changed wording fails the row as much as a
        // changed record does.
        return std::string("std::out_of_range: ") + error.what();
    }
}

// clang-format off
const TextFormCase k_cases[] = {
    {"example A: pivot data query with slicer and properties",
     "SELECT NON EMPTY HIERARCHIZE({DRILLDOWNLEVEL({[Sales].[Region].[All]})}) DIMENSION PROPERTIES PARENT_UNIQUE_NAME,HIERARCHY_UNIQUE_NAME ON COLUMNS, NON EMPTY {[Measures].[Amount]} ON ROWS FROM [Model] WHERE ([Date].[Year].&[2024]) CELL PROPERTIES VALUE, FORMAT_STRING",
     "example_a_pivot_data_query_with_slicer_and_properties.txt"},
    {"example A2: report filter sent as a subselect",
     "SELECT {[Measures].[Amount]} ON COLUMNS FROM (SELECT ({[Sales].[Region].&[North], [Sales].[Region].&[South]}) ON COLUMNS FROM [Model])",
     "example_a2_report_filter_sent_as_a_subselect.txt"},
    {"example B: drillthrough with MAXROWS",
     "DRILLTHROUGH MAXROWS 1000 SELECT FROM [Model] WHERE ([Measures].[Amount], [Sales].[Region].&[North], [Date].[Year].&[2024])",
     "example_b_drillthrough_with_maxrows.txt"},
    {"example C: value filter on rows",
     "SELECT {[Measures].[Amount]} ON COLUMNS, NON EMPTY HIERARCHIZE(FILTER({[Sales].[Region].[Region].MEMBERS}, ([Measures].[Amount] > 100))) ON ROWS FROM [Model]",
     "example_c_value_filter_on_rows.txt"},
    {"example D: label filter through INSTR",
     "SELECT {[Measures].[Amount]} ON COLUMNS, NON EMPTY HIERARCHIZE(FILTER({[Sales].[Region].[Region].MEMBERS}, (INSTR(1, [Sales].[Region].CURRENTMEMBER.MEMBER_CAPTION, \"no\") > 0))) ON ROWS FROM [Model]",
     "example_d_label_filter_through_instr.txt"},
    {"example E: expanded member through DRILLDOWNMEMBER",
     "SELECT {[Measures].[Amount]} ON COLUMNS, DRILLDOWNMEMBER({{DRILLDOWNLEVEL({[Sales].[Region].[All]})}}, {[Sales].[Region].&[North]}) ON ROWS FROM [Model]",
     "example_e_expanded_member_through_drilldownmember.txt"},
    {"example E with a leading minus: the structure excludes its values",
     "SELECT {[Measures].[Amount]} ON COLUMNS, DRILLDOWNMEMBER({{DRILLDOWNLEVEL({[Sales].[Region].[All]})}}, {-[Sales].[Region].&[North]}) ON ROWS FROM [Model]",
     "example_e_with_a_leading_minus_the_structure_excludes_its_values.txt"},
    {"SELECT without axes against a lower-case cube name",
     "SELECT FROM [model]",
     "select_without_axes_against_a_lower_case_cube_name.txt"},
    {"a blank before SELECT is not parsed",
     " SELECT FROM [Model]",
     "a_blank_before_select_is_not_parsed.txt"},
    {"keywords, axis words and cube name in any case, no blanks needed",
     "select{[Measures].[Amount]}on columns from[MODEL]",
     "keywords_axis_words_and_cube_name_in_any_case_no_blanks_needed.txt"},
    {"keywords match the start of a longer word",
     "SELECT NON EMPTYhierarchize({[T].[C].[All]})ON COLUMNSFROM [Model]",
     "keywords_match_the_start_of_a_longer_word.txt"},
    {"NON EMPTY with two spaces is no empty-handling word",
     "SELECT NON  EMPTY {[T].[C].[All]} ON COLUMNS FROM [Model]",
     "non_empty_with_two_spaces_is_no_empty_handling_word.txt"},
    {"ON COLUMNS with two spaces is no axis name; the measure read stays",
     "SELECT {[Measures].[Amount]} ON  COLUMNS FROM [Model]",
     "on_columns_with_two_spaces_is_no_axis_name_the_measure_read.txt"},
    {"text after a complete statement is ignored",
     "SELECT FROM [Model]; SELECT {[Measures].[Other]} ON COLUMNS FROM [Model]",
     "text_after_a_complete_statement_is_ignored.txt"},
    {"another cube fails the statement after the axes were read",
     "SELECT {[Sales].[Region].[All]} ON COLUMNS, {[Measures].[Amount]} ON ROWS FROM [Cube]",
     "another_cube_fails_the_statement_after_the_axes_were_read.txt"},
    {"each axis with DIMENSION PROPERTIES of its own, names as written",
     "SELECT {[T].[A].[All]} DIMENSION PROPERTIES PARENT_UNIQUE_NAME ON COLUMNS, {[T].[B].[All]} DIMENSION PROPERTIES member_type, HIERARCHY_UNIQUE_NAME ON ROWS FROM [Model]",
     "each_axis_with_dimension_properties_of_its_own_names_as_written.txt"},
    {"CELL PROPERTIES stop before the first unknown name",
     "SELECT FROM [Model] CELL PROPERTIES VALUE, formatted_value, BOGUS, FORE_COLOR",
     "cell_properties_stop_before_the_first_unknown_name.txt"},
    {"CELL PROPERTIES with an unknown first name are dropped",
     "SELECT FROM [Model] CELL PROPERTIES BOGUS",
     "cell_properties_with_an_unknown_first_name_are_dropped.txt"},
    {"slicer key members group by column, in byte order of the column",
     "SELECT FROM [Model] WHERE ({[Sales].[Region].&[North], [Sales].[Region].&[South]}, [Date].[Year].[All], [Sales].[City].&[Oslo])",
     "slicer_key_members_group_by_column_in_byte_order_of_the_column.txt"},
    {"a slicer that does not match leaves the statement unparsed",
     "SELECT FROM [Model] WHERE ([Measures].[A], [T].[C].&[x], BOGUS)",
     "a_slicer_that_does_not_match_leaves_the_statement_unparsed.txt"},
    {"a slicer member holding a bracket leaves the statement unparsed",
     "SELECT FROM [Model] WHERE ([T].[C].&[A]]B])",
     "a_slicer_member_holding_a_bracket_leaves_the_statement_unparsed.txt"},
    {"a bare slicer member holding a bracket leaves the statement unparsed",
     "SELECT FROM [Model] WHERE [T].[C].&[A]]B]",
     "a_bare_slicer_member_holding_a_bracket_leaves_the_statement_unparsed.txt"},
    {"a subselect set with a leading minus excludes its members",
     "SELECT {[Measures].[A]} ON COLUMNS FROM (SELECT {-[T].[C].&[x], [T].[C].&[y]} ON COLUMNS FROM [Model])",
     "a_subselect_set_with_a_leading_minus_excludes_its_members.txt"},
    {"slicer members kept and left out make a filter each",
     "SELECT FROM [Model] WHERE ({[T].[D].&[y]}, {-[T].[C].&[x]}, {[T].[C].&[z]})",
     "slicer_members_kept_and_left_out_make_a_filter_each.txt"},
    {"a data query lists each measure once",
     "SELECT {[Measures].[A]} ON COLUMNS, {[Measures].[A], [Measures].[B]} ON ROWS FROM [Model] WHERE ([Measures].[A])",
     "a_data_query_lists_each_measure_once.txt"},
    {"measures under Measures and measures are two measures",
     "SELECT {[Measures].[A], [measures].[A]} ON COLUMNS FROM [Model]",
     "measures_under_measures_and_measures_are_two_measures.txt"},
    {"nested subselects with a slicer of their own",
     "SELECT {[Measures].[A]} ON COLUMNS FROM (SELECT {[T].[C].&[x]} ON COLUMNS, {[Measures].[B]} ON ROWS FROM (SELECT {[T].[D].&[y]} ON COLUMNS FROM [Model]) WHERE ([T].[E].&[z]))",
     "nested_subselects_with_a_slicer_of_their_own.txt"},
    {"child-count query",
     "WITH MEMBER [Measures].cChildren AS 'AddCalculatedMembers([Sales].[Region].CurrentMember.Children).Count' SET FilteredMembers AS 'AddCalculatedMembers({[Sales].[Region].[All]})' SELECT {[Measures].cChildren} ON COLUMNS, AddCalculatedMembers(FilteredMembers) DIMENSION PROPERTIES PARENT_UNIQUE_NAME ON ROWS FROM [Model]",
     "child_count_query.txt"},
    {"drillthrough keeps repeated measures and has no limit without MAXROWS",
     "DRILLTHROUGH SELECT FROM [Model] WHERE ([Measures].[A], [Measures].[A])",
     "drillthrough_keeps_repeated_measures_and_has_no_limit_without.txt"},
    {"MAXROWS reads the leading digits; a RETURN list is ignored",
     "DRILLTHROUGH MAXROWS 12.5 SELECT FROM [Model] WHERE ([Sales].[Region].&[North]) RETURN [Sales].[Region]",
     "maxrows_reads_the_leading_digits_a_return_list_is_ignored.txt"},
    {"MAXROWS at the top of the 32-bit range",
     "DRILLTHROUGH MAXROWS 2147483647 SELECT FROM [Model] WHERE ([Measures].[A])",
     "maxrows_at_the_top_of_the_32_bit_range.txt"},
    {"MAXROWS beyond the 32-bit range",
     "DRILLTHROUGH MAXROWS 2147483648 SELECT FROM [Model] WHERE ([Measures].[A])",
     "maxrows_beyond_the_32_bit_range.txt"},
    {"MAXROWS with leading zeros",
     "DRILLTHROUGH MAXROWS 0002147483647 SELECT FROM [Model] WHERE ([Measures].[A])",
     "maxrows_with_leading_zeros.txt"},
    {"drillthrough without WHERE is not parsed, the limit read stays",
     "DRILLTHROUGH MAXROWS 5 SELECT FROM [Model]",
     "drillthrough_without_where_is_not_parsed_the_limit_read_stays.txt"},
    {"key markers count only before the third part; fourth parts are dropped",
     "SELECT {[T].[C].&[k], [T].&[D], [T].[E].[k].&[x]} ON COLUMNS FROM [Model]",
     "key_markers_count_only_before_the_third_part_fourth_parts_are.txt"},
    {"all members, MEMBERS, ALLMEMBERS and CHILDREN",
     "SELECT {[T].[A].[all], [T].[B].[(All)].MEMBERS, [T].[C].[All].CHILDREN, [T].[D].[x].members, [T].[E].ALLMEMBERS} ON COLUMNS FROM [Model]",
     "all_members_members_allmembers_and_children.txt"},
    {"items of one key merge their flags and keep the first level",
     "SELECT {[T].[C].[x], [T].[C].[All].CHILDREN, [T].[C].[All]} ON COLUMNS FROM [Model]",
     "items_of_one_key_merge_their_flags_and_keep_the_first_level.txt"},
    {"DESCENDANTS with an empty level argument, blanks or not",
     "SELECT {DESCENDANTS({[T].[C].[All]}, , SELF_AND_AFTER), DESCENDANTS({[T].[D].[All]},,LEAVES)} ON COLUMNS FROM [Model]",
     "descendants_with_an_empty_level_argument_blanks_or_not.txt"},
    {"DESCENDANTS with a level argument does not match",
     "SELECT {DESCENDANTS({[T].[C].[All]}, [T].[C].[C], SELF)} ON COLUMNS FROM [Model]",
     "descendants_with_a_level_argument_does_not_match.txt"},
    {"CROSSJOIN and HEAD pass their items through; a number on an axis leaves nothing",
     "SELECT CROSSJOIN({[T].[A].[All]}, HEAD({[T].[B].[B].MEMBERS}, 10)) ON COLUMNS FROM [Model]",
     "crossjoin_and_head_pass_their_items_through_a_number_on_an_axis.txt"},
    {"a number inside collecting arguments becomes an item",
     "SELECT DRILLDOWNLEVEL(HEAD({[T].[C].[C].MEMBERS}, 10)) ON COLUMNS FROM [Model]",
     "a_number_inside_collecting_arguments_becomes_an_item.txt"},
    {"a string literal on an axis becomes an item, a number does not",
     "SELECT {\"abc\", 42} ON COLUMNS FROM [Model]",
     "a_string_literal_on_an_axis_becomes_an_item_a_number_does_not.txt"},
    {"DRILLDOWNMEMBER: all-member hierarchies expand, the third set expands, one structure",
     "SELECT DRILLDOWNMEMBER({[T].[A].[All], [T].[B].[x]}, {[T].[A].&[k2], [T].[A].&[k1]}, {[T].[C].[All]}) ON COLUMNS FROM [Model]",
     "drilldownmember_all_member_hierarchies_expand_the_third_set.txt"},
    {"names are UTF-8 as written",
     "SELECT {[Продажи].[Регион].&[Север]} ON COLUMNS FROM [Model]",
     "names_are_utf_8_as_written.txt"},
    {"a malformed UTF-8 byte ends a name, and the part read stays",
     "SELECT {[T].[C\xff""]} ON COLUMNS FROM [Model]",
     "a_malformed_utf_8_byte_ends_a_name_and_the_part_read_stays.txt"},
    {"a comparison inside FILTER's parentheses reads a number with a fraction",
     "SELECT FILTER({[T].[C].[C].MEMBERS}, ([Measures].[M] >= 1.25)) ON COLUMNS FROM [Model]",
     "a_comparison_inside_filter_s_parentheses_reads_a_number_with_a.txt"},
    {"a negative number does not match",
     "SELECT FILTER({[T].[C].[C].MEMBERS}, ([Measures].[M] > -1)) ON COLUMNS FROM [Model]",
     "a_negative_number_does_not_match.txt"},
    {"a comparison without parentheses makes no filter",
     "SELECT FILTER({[T].[C].[C].MEMBERS}, [Measures].[M] > 5) ON COLUMNS FROM [Model]",
     "a_comparison_without_parentheses_makes_no_filter.txt"},
    {"AND and OR (any case) join comparisons; a string literal compares too",
     "SELECT FILTER({[T].[C].[C].MEMBERS}, ([Measures].[M] > 5 AND [Measures].[N] < 3 or [Measures].[P] <> \"x\")) ON COLUMNS FROM [Model]",
     "and_and_or_any_case_join_comparisons_a_string_literal_compares.txt"},
    {"AND without blanks ends the condition and FILTER does not match",
     "SELECT FILTER({[T].[C].[C].MEMBERS}, ([Measures].[M]>5AND [Measures].[N]<3)) ON COLUMNS FROM [Model]",
     "and_without_blanks_ends_the_condition_and_filter_does_not_match.txt"},
    {"LEFT marks the compared item",
     "SELECT {[Measures].[A]} ON COLUMNS, FILTER({[T].[C].[C].MEMBERS}, (LEFT([T].[C].CURRENTMEMBER.MEMBER_CAPTION, 2) = \"ab\")) ON ROWS FROM [Model]",
     "left_marks_the_compared_item.txt"},
    {"depth drift: a failed alternative moves the argument level",
     "SELECT FILTER({[T].[C].[C].MEMBERS}, ([Measures].[M]) > 5) ON COLUMNS FROM [Model]",
     "depth_drift_a_failed_alternative_moves_the_argument_level.txt"},
    {"parenthesised comparisons inside the condition are not read",
     "SELECT FILTER({[T].[C].[C].MEMBERS}, (([Measures].[M] >= 1) AND ([Measures].[M] <= 5))) ON COLUMNS FROM [Model]",
     "parenthesised_comparisons_inside_the_condition_are_not_read.txt"},
};
// clang-format on

class TextForm : public testing::TestWithParam<TextFormCase> {};

// The single body for all rows. gtest builds a new fixture object for each row and runs it as a
// test of its own, so one failing row neither stops nor hides the others.
TEST_P(TextForm, MatchesExpected) {
    // For the first row the path is
    // "mdxparse/text_form/example_a_pivot_data_query_with_slicer_and_properties.txt". The
    // directory must be made a std::string first, as two plain character pointers cannot be added.
    // The golden file is read before the statement is parsed.
    const std::string expected =
        vexa::test::read_golden(std::string("mdxparse/text_form/") + GetParam().golden);
    // The comparison is exact, over the whole text. One changed field, or a different leftover
    // from a failed alternative, is enough to fail the row. A change to the text form itself
    // therefore touches the golden files of all rows that show the changed part.
    EXPECT_EQ(render(GetParam().statement), expected);
}

// Builds the name gtest shows for a row. gtest accepts only ASCII letters, digits and underscores
// in such a name and wants each name to be unique within the suite, while the rows are named in
// prose with blanks, colons and commas. The second row, "example A2: report filter sent as a
// subselect", becomes "1_example_A2_report_filter_sent_as_a_subselect".
std::string case_name(const testing::TestParamInfo<TextFormCase>& info) {
    // Stays empty until the first letter or digit is met, which is how the loop below knows to
    // drop separators at the start.
    std::string name;
    // The loop goes over bytes, not characters. A non-ASCII letter in a name would be several
    // bytes outside the ranges below and would end up as a separator.
    for (const char c : std::string_view(info.param.name)) {
        // The ranges are spelled out because std::isalnum depends on the locale and is undefined
        // for a negative char, which a byte above 127 is where char is signed.
        const bool word =
            (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (word) {
            // Case is kept, so keywords such as MAXROWS stay easy to find in the test list.
            name += c;
        } else if (!name.empty() && name.back() != '_') {
            // Written only after a letter or digit, so a run of other characters gives one
            // underscore: in "MAXROWS reads the leading digits; a RETURN list" the semicolon and
            // the blank together become the single underscore of "digits_a".
            name += '_';
        }
    }
    // Removes the underscore that closing punctuation would leave. The test for empty comes first
    // because back() on an empty string is undefined; a name without any letter or digit reaches
    // this point empty.
    while (!name.empty() && name.back() == '_') {
        name.pop_back();
    }
    // The index counts from 0 and keeps names unique even when two rows reduce to the same words.
    // It also means that a row inserted in the middle renames all tests after it, so a test filter
    // that spells out the number has to be adapted; the golden files are not affected.
    return std::to_string(info.index) + "_" + name;
}

// Registers one test per row; without it the body above would never run. The first one is called
// "Statements/TextForm.MatchesExpected/0_example_A_pivot_data_query_with_slicer_and_properties".
// ValuesIn takes the number of rows from the array, so a new row needs no change here, only its
// golden file.
INSTANTIATE_TEST_SUITE_P(Statements, TextForm, testing::ValuesIn(k_cases), case_name);

}  // namespace
