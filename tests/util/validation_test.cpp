/*
 * Checks how loosely typed JSON input and texts become typed values, and how refusals are
 * reported. Each coercion returns a Checked value that holds either the result or an Issue;
 * outcome() flattens both into one string, so a table can mix accepted and refused inputs. The
 * later tests follow a refusal onwards: its message and context, the location that Problems adds
 * to it, and the text that ValidationError makes of a list of such details.
 */
#include "util/validation.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "util/text_forms.hpp"

namespace vexa::util {
namespace {

using Json = nlohmann::ordered_json;

// The outcome of one coercion as text: the value's repr, or "!" and the issue type.
template <class T>
std::string outcome(const Checked<T>& c) {
    // This comes first because a refused result has an issue in place of a value. No accepted
    // value in the tables starts with "!", so the two kinds cannot be confused.
    if (!c) return "!" + c.issue().type;
    if constexpr (std::is_same_v<T, std::string>) {
        return py_repr(c.value());
    } else if constexpr (std::is_same_v<T, Date> || std::is_same_v<T, Time> ||
                         std::is_same_v<T, DateTime>) {
        // The ISO form shows microseconds and the offset, so a lost fraction or time zone changes
        // the outcome.
        return isoformat(c.value());
    } else {
        return py_repr(c.value());
    }
}

// A number with a zero fraction passes, as a float or as text, and booleans count as 1 and 0. The
// same fraction is refused under two types: int_from_float for the number 5.5, int_parsing for the
// text "5.5". 9223372036854775808 is 2^63, one more than a signed 64-bit integer holds; it is well
// formed, so it is refused for its range and not as unreadable.
TEST(Validation, Integers) {
    const struct {
        Json input;
        const char* outcome;
    } cases[] = {
        {5, "5"},
        {-5, "-5"},
        {5.0, "5"},
        {5.5, "!int_from_float"},
        {true, "1"},
        {false, "0"},
        {"42", "42"},
        {" 42 ", "42"},
        {"+7", "7"},
        {"-3", "-3"},
        {"1_000", "1000"},
        {"5.0", "5"},
        {"5.", "5"},
        {"5.5", "!int_parsing"},
        {"1__0", "!int_parsing"},
        {"_1", "!int_parsing"},
        {"abc", "!int_parsing"},
        {"", "!int_parsing"},
        {"0x10", "!int_parsing"},
        {"-9223372036854775808", "-9223372036854775808"},
        {"9223372036854775808", "!less_than_equal"},
        {std::uint64_t{9223372036854775808u}, "!less_than_equal"},
        {1e300, "!less_than_equal"},
        {std::numeric_limits<double>::quiet_NaN(), "!finite_number"},
        {nullptr, "!int_type"},
        {Json::array(), "!int_type"},
        {Json::object(), "!int_type"},
    };
    // The NaN row shows up as null in a failure message, as JSON has no way to write NaN.
    for (const auto& c : cases)
        EXPECT_EQ(outcome(coerce_int(c.input)), c.outcome) << c.input.dump();
}

// parse_int is stricter than coerce_int: "5.0" is refused here but accepted there. Surrounding
// white space, a sign and single underscores between digits pass in both.
TEST(Validation, IntegerTextsAsPythonsInt) {
    const struct {
        std::string_view text;
        const char* outcome;
    } cases[] = {
        {"0", "0"},
        {"-3", "-3"},
        {" 7 ", "7"},
        {"\t+1_000\n", "1000"},
        {"1.5", "!int_parsing"},
        {"5.0", "!int_parsing"},
        {"Sheet1", "!int_parsing"},
        {"", "!int_parsing"},
        {"1 2", "!int_parsing"},
    };
    for (const auto& c : cases) EXPECT_EQ(outcome(parse_int(c.text)), c.outcome) << c.text;
}

// Integers and booleans widen, so 2 gives "2.0". A text too large for a double, such as 1e999,
// becomes infinity and is not refused, but a second sign or trailing letters are.
TEST(Validation, Floats) {
    const struct {
        Json input;
        const char* outcome;
    } cases[] = {
        {1.5, "1.5"},
        {2, "2.0"},
        {true, "1.0"},
        {"1.5", "1.5"},
        {" -2e3 ", "-2000.0"},
        {"+.5", "0.5"},
        {"1_000.25", "1000.25"},
        {"inf", "inf"},
        {"-Infinity", "-inf"},
        {"nan", "nan"},
        {"1e999", "inf"},
        {"+-1", "!float_parsing"},
        {"1.5x", "!float_parsing"},
        {"", "!float_parsing"},
        {nullptr, "!float_type"},
        {Json::array(), "!float_type"},
    };
    for (const auto& c : cases) {
        // Comparing texts lets the NaN row pass; as numbers, NaN would not equal itself.
        EXPECT_EQ(outcome(coerce_float(c.input)), c.outcome) << c.input.dump();
    }
}

// Words match in any case but are not trimmed, so " yes" is refused although the number coercions
// accept spaces. Of the numbers shown, 0 and 1 pass and 2 is bool_parsing: the kind of input is
// acceptable, its value is not. Null and objects are bool_type.
TEST(Validation, Booleans) {
    const struct {
        Json input;
        const char* outcome;
    } cases[] = {
        {true, "True"},
        {false, "False"},
        {0, "False"},
        {1, "True"},
        {1.0, "True"},
        {2, "!bool_parsing"},
        {"yes", "True"},
        {"YES", "True"},
        {"On", "True"},
        {"t", "True"},
        {"y", "True"},
        {"1", "True"},
        {"no", "False"},
        {"OFF", "False"},
        {"F", "False"},
        {"n", "False"},
        {"0", "False"},
        {"False", "False"},
        {"maybe", "!bool_parsing"},
        {" yes", "!bool_parsing"},
        {"", "!bool_parsing"},
        {nullptr, "!bool_type"},
        {Json::object(), "!bool_type"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(outcome(coerce_bool(c.input)), c.outcome) << c.input.dump();
}

TEST(Validation, TextsOnly) {
    EXPECT_EQ(outcome(coerce_str("x")), "'x'");
    EXPECT_EQ(outcome(coerce_str("")), "''");
    // Nothing is turned into text on the way: a number or boolean is refused even though it has an
    // obvious written form.
    for (const Json& input : {Json(5), Json(1.5), Json(true), Json(nullptr), Json::array()}) {
        EXPECT_EQ(outcome(coerce_str(input)), "!string_type") << input.dump();
    }
}

TEST(Validation, DatesTimesAndDateTimes) {
    EXPECT_EQ(outcome(coerce_date("2024-01-05")), "2024-01-05");
    // A date with a time passes only at midnight, where nothing is lost; the next line has 10:00
    // and is refused as inexact.
    EXPECT_EQ(outcome(coerce_date("2024-01-05T00:00:00")), "2024-01-05");
    EXPECT_EQ(outcome(coerce_date("2024-01-05T10:00:00")), "!date_from_datetime_inexact");
    // Numbers are Unix seconds: 1704412800 is exactly 19727 days of 86400 seconds, so no time of
    // day is left over.
    EXPECT_EQ(outcome(coerce_date(1704412800)), "2024-01-05");
    EXPECT_EQ(outcome(coerce_date("2024-02-30")), "!date_parsing");
    // Unlike in coerce_int, a boolean does not count as a number here.
    EXPECT_EQ(outcome(coerce_date(true)), "!date_type");
    EXPECT_EQ(outcome(coerce_time("10:00:00.5")), "10:00:00.500000");
    // A number is read as seconds since midnight: 3600 make one hour, and the half becomes 500000
    // microseconds.
    EXPECT_EQ(outcome(coerce_time(3600.5)), "01:00:00.500000");
    EXPECT_EQ(outcome(coerce_time("10")), "!time_parsing");
    EXPECT_EQ(outcome(coerce_time(nullptr)), "!time_type");
    EXPECT_EQ(outcome(coerce_datetime("2024-01-05T10:00:00.000001")), "2024-01-05T10:00:00.000001");
    // A number denotes an instant and so comes out with the UTC offset, while the text in the line
    // above has no offset and gets none.
    EXPECT_EQ(outcome(coerce_datetime(0)), "1970-01-01T00:00:00+00:00");
    EXPECT_EQ(outcome(coerce_datetime(Json::array())), "!datetime_type");

    const auto refused = coerce_datetime("2024-13-01");
    // Ends the test if the input was accepted, since the lines below read the issue.
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.issue().msg,
              "Input should be a valid datetime, month value is outside expected range of 1-12");
    // The reason appears twice: at the end of the message, and alone in the context under "error",
    // so that a caller need not cut it out of the message.
    EXPECT_EQ(refused.issue().ctx,
              Json({{"error", "month value is outside expected range of 1-12"}}));
    EXPECT_EQ(coerce_date("x").issue().msg,
              "Input should be a valid date in the format YYYY-MM-DD, input is too short");
}

TEST(Validation, MessagesOfTheCommonRefusals) {
    const struct {
        // The rows call issue() while the table is being built, so each coercion in it must be a
        // refusal. The last two issues are made directly, without an input; there, true selects
        // the upper bound.
        Issue issue;
        const char* type;
        const char* msg;
    } cases[] = {
        {coerce_int("x").issue(), "int_parsing",
         "Input should be a valid integer, unable to parse string as an integer"},
        {coerce_int(nullptr).issue(), "int_type", "Input should be a valid integer"},
        {coerce_int(1.5).issue(), "int_from_float",
         "Input should be a valid integer, got a number with a fractional part"},
        {coerce_str(1).issue(), "string_type", "Input should be a valid string"},
        {coerce_bool("x").issue(), "bool_parsing",
         "Input should be a valid boolean, unable to interpret input"},
        {coerce_bool(nullptr).issue(), "bool_type", "Input should be a valid boolean"},
        {coerce_float("x").issue(), "float_parsing",
         "Input should be a valid number, unable to parse string as a number"},
        {coerce_float(nullptr).issue(), "float_type", "Input should be a valid number"},
        {model_type_issue("UserOption"), "model_type",
         "Input should be a valid dictionary or instance of UserOption"},
        {int_range_issue(true, 2147483647), "less_than_equal",
         "Input should be less than or equal to 2147483647"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.issue.type, c.type);
        EXPECT_EQ(c.issue.msg, c.msg);
    }
}

// Each choice is quoted, the last is joined by "or" and earlier ones by commas; a single choice
// stands alone. The same list goes into the context under "expected".
TEST(Validation, EnumChoicesListed) {
    const std::string_view three[] = {"a", "b", "c"};
    const std::string_view two[] = {"keep_one", "remove_one"};
    const std::string_view one[] = {"only"};
    const Issue i3 = enum_issue(three);
    EXPECT_EQ(i3.type, "enum");
    EXPECT_EQ(i3.msg, "Input should be 'a', 'b' or 'c'");
    EXPECT_EQ(i3.ctx, Json({{"expected", "'a', 'b' or 'c'"}}));
    EXPECT_EQ(enum_issue(two).msg, "Input should be 'keep_one' or 'remove_one'");
    EXPECT_EQ(enum_issue(one).msg, "Input should be 'only'");
}

TEST(Validation, ProblemsCarryTheirLocation) {
    Problems problems({"body"});
    {
        // The step lasts as long as the returned object, so it needs a name: an unnamed one would
        // die at the end of its statement and the location would lose "options" before the problem
        // is added.
        auto field = problems.at("options");
        // A size makes a numeric step, so the location holds the number 2 and not the text "2".
        auto index = problems.at(std::size_t{2});
        problems.add(coerce_int("x").issue(), "x");
    }
    // Both steps ended with the block above, so this problem is located at the starting point,
    // ["body"], alone.
    problems.add("missing", "Field required", Json::object());
    ASSERT_EQ(problems.size(), 2u);
    EXPECT_EQ(problems.list()[0].loc, Json::parse(R"(["body", "options", 2])"));
    EXPECT_EQ(problems.list()[1].loc, Json::parse(R"(["body"])"));
    // The issue brings no context, and its JSON has no "ctx" key at all rather than a null one.
    EXPECT_EQ(problems.list()[0].to_json(),
              Json::parse(R"({"type": "int_parsing", "loc": ["body", "options", 2],
                  "msg": "Input should be a valid integer, unable to parse string as an integer",
                  "input": "x"})"));
    EXPECT_EQ(enum_issue(std::vector<std::string_view>{"a"}).ctx.dump(), R"({"expected":"'a'"})");
}

TEST(Validation, ErrorTextAsPythonPrintsIt) {
    std::vector<ErrorDetail> one{{"missing", Json::parse(R"(["name"])"), "Field required",
                                  Json::parse(R"({"display_name": "x"})"), nullptr}};
    const ValidationError single("UserOption", one);
    // The input is shown in its Python form and under its Python type name, so a JSON object is a
    // dict with single quotes.
    EXPECT_EQ(
        std::string(single.what()),
        "1 validation error for UserOption\n"
        "name\n"
        "  Field required [type=missing, input_value={'display_name': 'x'}, input_type=dict]");
    EXPECT_EQ(single.type_name(), "ValidationError");
    // Made with no arguments, as Python's is: the 500 answer's detail reads "()".
    EXPECT_TRUE(single.args().empty());
    EXPECT_EQ(single.args_text(), "()");
    EXPECT_EQ(single.errors_json()[0]["loc"], Json::parse(R"(["name"])"));

    // Three cases for the printed text: a location of several steps, joined by dots with the index
    // among them; an empty location, which gets no line of its own; and a null input, shown as
    // None of NoneType. The context of the second detail does not appear in the text.
    std::vector<ErrorDetail> several{
        {"int_parsing", Json::parse(R"(["options", 0, "port"])"),
         "Input should be a valid integer, unable to parse string as an integer", "abc", nullptr},
        {"model_type", Json::array(), "Input should be a valid dictionary or instance of Settings",
         std::string(60, 'x'), Json{{"class_name", "Settings"}}},
        {"bool_type", Json::parse(R"(["flag"])"), "Input should be a valid boolean", nullptr,
         nullptr},
    };
    // The long input is cut after quoting: 60 letters and two quotes make 62 characters, of which
    // the first 25 and the last 24 stay around "...". That leaves 24 letters after the opening
    // quote and 23 before the closing one. The heading says "errors" for three, where a single one
    // reads "error".
    EXPECT_EQ(ValidationError::render("Settings", several),
              "3 validation errors for Settings\n"
              "options.0.port\n"
              "  Input should be a valid integer, unable to parse string as an integer "
              "[type=int_parsing, input_value='abc', input_type=str]\n"
              "  Input should be a valid dictionary or instance of Settings [type=model_type, "
              "input_value='" +
                  std::string(24, 'x') + "..." + std::string(23, 'x') +
                  "', input_type=str]\n"
                  "flag\n"
                  "  Input should be a valid boolean [type=bool_type, input_value=None, "
                  "input_type=NoneType]");
}

}  // namespace
}  // namespace vexa::util
