/*
 * Checks the conversion between JSON and plain structs described with Boost.Describe. from_json
 * builds a record, filling in defaults and converting leniently, and gathers the problems into one
 * ValidationError; to_json writes a record back, and json_schema describes the type from the same
 * field list. A struct can add two members: field_info with rules for single fields, and a
 * FieldSet that remembers which fields were given. The order in each description sets the order of
 * output and problems, so changing it changes the expected texts.
 */
#include "util/record.hpp"

#include <gtest/gtest.h>

#include "util/json_writer.hpp"

namespace vexa::util {
namespace {

using Json = nlohmann::ordered_json;

// The trailing underscore keeps names clear of keywords such as bool and int. It is dropped in the
// JSON text: bool_ reads and writes as "bool".
enum class ValueKind { bool_, str_, int_, choice, file_path };
BOOST_DESCRIBE_ENUM(ValueKind, bool_, str_, int_, choice, file_path)

enum class Mode { keep_one, remove_one };
BOOST_DESCRIBE_ENUM(Mode, keep_one, remove_one)

// A text of its own for one enumerator.
enum class Format { multidimensional, tabular };
// Still described although its texts come from enum_json_text. That function replaces the
// enumerator names altogether: "Tabular" is accepted and "tabular" is refused.
BOOST_DESCRIBE_ENUM(Format, multidimensional, tabular)
constexpr std::string_view enum_json_text(Format f) {
    return f == Format::multidimensional ? "Multidimensional" : "Tabular";
}

struct Option {
    std::string name;
    std::string display_name;
    std::optional<std::string> doc;
    ValueKind value_type = ValueKind::str_;
    // An ordered map, so the options come out in the order in which they were read.
    std::optional<OrderedMap<std::string>> options;
    std::optional<std::vector<std::string>> call_params;
    // An ordinary field of the record that happens to share its name with the FieldInfo flag
    // below; it has a default and may be missing from the input.
    bool required = false;
    bool user_write = true;
    // The order of the alternatives matters: when none fits, each reports its own problem, in this
    // order.
    std::optional<std::variant<bool, std::int64_t, std::string>> default_value;
    // Left out of the description below, so it is never read or written as a field. is_set and
    // exclude_unset depend on it.
    FieldSet fields_set;

    static constexpr FieldInfo field_info[] = {
        {.member = "name", .required = true},
        {.member = "display_name", .required = true, .title = "Name shown in UI"},
        {.member = "doc", .title = "Help for user"},
        {.member = "value_type", .required = true},
    };
};
BOOST_DESCRIBE_STRUCT(Option, (),
                      (name, display_name, doc, value_type, options, call_params, required,
                       user_write, default_value))

struct Settings {
    std::int64_t port = 55080;
    std::string state_db = "state.db";
    std::int32_t preview_size = 1000;
    double ratio = 0.5;
    bool vaz_on_disk = false;
};
// Without field_info no member is required, and the initial values above serve as defaults.
BOOST_DESCRIBE_STRUCT(Settings, (), (port, state_db, preview_size, ratio, vaz_on_disk))

struct Filter {
    // The initial value does not make the field optional: field_info marks it as required, so an
    // input without it is refused.
    Mode filter_type = Mode::keep_one;
    std::string column;
    std::variant<std::string, std::int64_t, double> value;
    static constexpr FieldInfo field_info[] = {
        {.member = "filter_type", .required = true},
        {.member = "column", .required = true},
        {.member = "value", .required = true},
    };
};
BOOST_DESCRIBE_STRUCT(Filter, (), (filter_type, column, value))

struct Token {
    std::string access_token;
    // Evaluated anew for each record. computed_default marks it so that the schema shows no fixed
    // default for it.
    DateTime expires = DateTime::now_local();
    std::optional<Date> day;
    std::optional<Time> at;
    static constexpr FieldInfo field_info[] = {
        {.member = "access_token", .required = true},
        {.member = "expires", .computed_default = true},
    };
};
BOOST_DESCRIBE_STRUCT(Token, (), (access_token, expires, day, at))

struct Params {
    std::optional<std::string> connection_key;
    std::optional<std::string> name;
    std::optional<JsonObject> custom_options;
    std::optional<Format> format;
    // The JSON name is "default"; the underscore is needed because default is a keyword.
    std::optional<std::string> default_;
    FieldSet fields_set;
};
BOOST_DESCRIBE_STRUCT(Params, (), (connection_key, name, custom_options, format, default_))

struct Export {
    std::vector<Params> connections;
    std::optional<std::vector<Filter>> filters;
    // Takes any JSON value unchanged. Its JSON name, x-extra, could not be a C++ identifier, so
    // field_info supplies it.
    Json extra;
    static constexpr FieldInfo field_info[] = {
        {.member = "connections", .required = true},
        {.member = "filters", .required = true},
        {.member = "extra", .json_name = "x-extra", .description = "Anything"},
    };
};
BOOST_DESCRIBE_STRUCT(Export, (), (connections, filters, extra))

struct Base {
    std::string engine;
    FieldSet fields_set;
};
BOOST_DESCRIBE_STRUCT(Base, (), (engine))

struct Derived : Base {
    // Has no FieldSet of its own and uses the one inherited from Base.
    std::int64_t auth_id = 0;
};
// Base has to be named here for its fields to be found; they come before those of Derived in the
// output.
BOOST_DESCRIBE_STRUCT(Derived, (Base), (auth_id))

// Types and locations of the problems a build reports, as one text per problem.
template <class T>
std::vector<std::string> problems_of(const Json& input) {
    // Stays empty when the build succeeds, so an input wrongly accepted shows up as a mismatch. An
    // entry joins type and location, as in: missing ["name"].
    std::vector<std::string> out;
    try {
        (void)from_json<T>(input);
    } catch (const ValidationError& e) {
        for (const auto& d : e.errors()) out.push_back(d.type + " " + d.loc.dump());
    }
    return out;
}

TEST(Record, BuildsWithDefaultsAndIgnoresUnknownMembers) {
    const Option o = from_json<Option>(Json::parse(
        R"({"name": "port", "display_name": "Порт", "value_type": "int", "unknown": [1, 2]})"));
    EXPECT_EQ(o.name, "port");
    EXPECT_EQ(o.display_name, "Порт");
    EXPECT_FALSE(o.doc);
    EXPECT_EQ(o.value_type, ValueKind::int_);
    EXPECT_FALSE(o.required);
    EXPECT_TRUE(o.user_write);
    EXPECT_FALSE(o.default_value);
}

TEST(Record, WritesFieldsInDeclarationOrder) {
    // The members come in another order than the described one, to show that the output does not
    // follow the input.
    Option o = from_json<Option>(Json::parse(
        R"({"value_type": "choice", "display_name": "Level", "name": "log_level",
            "options": {"debug": "debug", "info": "info"}, "default_value": 0})"));
    EXPECT_EQ(to_json(o).dump(),
              R"({"name":"log_level","display_name":"Level","doc":null,"value_type":"choice",)"
              R"("options":{"debug":"debug","info":"info"},"call_params":null,"required":false,)"
              R"("user_write":true,"default_value":0})");
    // doc, call_params, required and user_write were not in the input and are dropped.
    // default_value stays: 0 was given.
    EXPECT_EQ(to_json(o, {.exclude_unset = true}).dump(),
              R"({"name":"log_level","display_name":"Level","value_type":"choice",)"
              R"("options":{"debug":"debug","info":"info"},"default_value":0})");
    // Drops only nulls, so required and user_write appear with their defaults although they were
    // not given.
    EXPECT_EQ(to_json(o, {.exclude_none = true}).dump(),
              R"({"name":"log_level","display_name":"Level","value_type":"choice",)"
              R"("options":{"debug":"debug","info":"info"},"required":false,"user_write":true,)"
              R"("default_value":0})");
}

// One bad field does not stop the others from being checked. A location is the path to the value,
// with list positions as numbers: the second call_params entry gives ["call_params",1]. A variant
// that takes nothing reports one problem per alternative, with the alternative's name added to the
// path, so 1.5 for default_value gives three.
TEST(Record, ProblemsAreCollectedWithTheirPaths) {
    const struct {
        const char* input;
        std::vector<std::string> problems;
    } cases[] = {
        {R"({"display_name": "x"})", {R"(missing ["name"])", R"(missing ["value_type"])"}},
        {R"({"name": null, "display_name": "x", "value_type": "bool"})",
         {R"(string_type ["name"])"}},
        {R"({"name": 5, "display_name": "x", "value_type": "text", "required": "maybe"})",
         {R"(string_type ["name"])", R"(enum ["value_type"])", R"(bool_parsing ["required"])"}},
        {R"({"name": "n", "display_name": "x", "value_type": "str", "call_params": ["a", 2]})",
         {R"(string_type ["call_params",1])"}},
        {R"({"name": "n", "display_name": "x", "value_type": "str", "options": []})",
         {R"(dict_type ["options"])"}},
        {R"({"name": "n", "display_name": "x", "value_type": "str", "options": {"a": 1}})",
         {R"(string_type ["options","a"])"}},
        {R"({"name": "n", "display_name": "x", "value_type": "str", "default_value": 1.5})",
         {R"(bool_parsing ["default_value","bool"])", R"(int_from_float ["default_value","int"])",
          R"(string_type ["default_value","str"])"}},
        {R"([1])", {R"(model_type [])"}},
        {R"("text")", {R"(model_type [])"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(problems_of<Option>(Json::parse(c.input)), c.problems) << c.input;
    }
}

TEST(Record, ErrorAsThePythonSystemPrintsIt) {
    try {
        (void)from_json<Option>(Json::parse(R"({"display_name": "x", "value_type": "bool"})"));
        FAIL() << "built without a name";
    } catch (const ValidationError& e) {
        EXPECT_EQ(e.title(), "Option");
        EXPECT_EQ(std::string(e.what()),
                  "1 validation error for Option\n"
                  "name\n"
                  "  Field required [type=missing, input_value={'display_name': 'x', "
                  "'value_type': 'bool'}, input_type=dict]");
        // A missing field has no value of its own, so the problem carries the whole object it was
        // missing from.
        EXPECT_EQ(e.errors_json()[0]["input"],
                  Json::parse(R"({"display_name": "x", "value_type": "bool"})"));
        // The last frame names the source file that called from_json, so moving or renaming this
        // file changes the expected text.
        EXPECT_EQ(e.frames().back().file, "vexa/tests/util/record_test.cpp");
        // The 500 answer's detail is the empty argument list; the report is the error's text.
        const ErrorInfo info = describe(e);
        EXPECT_EQ(info.type_name, "ValidationError");
        EXPECT_EQ(info.args_text(), "()");
    }
    try {
        (void)from_json<Option>(
            Json::parse(R"({"name": "n", "display_name": "x", "value_type": "?"})"));
        FAIL();
    } catch (const ValidationError& e) {
        ASSERT_EQ(e.errors().size(), 1u);
        // The choices are the JSON texts in described order, with "or" before the last one.
        EXPECT_EQ(e.errors()[0].msg,
                  "Input should be 'bool', 'str', 'int', 'choice' or 'file_path'");
        EXPECT_EQ(e.errors()[0].ctx["expected"], "'bool', 'str', 'int', 'choice' or 'file_path'");
    }
}

TEST(Record, LaxCoercionsOfSettings) {
    // Texts holding a number or a yes, and whole floats, are converted to the field's type. The
    // misspelt port_typo is ignored, not reported.
    const Settings s = from_json<Settings>(Json::parse(
        R"({"port": "8080", "preview_size": 20.0, "ratio": "1.5", "vaz_on_disk": "yes",
            "state_db": "other.db", "port_typo": 1})"));
    EXPECT_EQ(s.port, 8080);
    EXPECT_EQ(s.preview_size, 20);
    EXPECT_EQ(s.ratio, 1.5);
    EXPECT_TRUE(s.vaz_on_disk);
    EXPECT_EQ(s.state_db, "other.db");

    // Leniency has limits: 3000000000 is a whole number but exceeds the 32-bit maximum of
    // 2147483647, and 2 is no boolean. The last case gives its members in another order than the
    // problems, which follow the description.
    const struct {
        const char* input;
        std::vector<std::string> problems;
    } refused[] = {
        {R"({"port": "letters"})", {R"(int_parsing ["port"])"}},
        {R"({"preview_size": 3000000000})", {R"(less_than_equal ["preview_size"])"}},
        {R"({"state_db": 5, "vaz_on_disk": 2, "ratio": null})",
         {R"(string_type ["state_db"])", R"(float_type ["ratio"])",
          R"(bool_parsing ["vaz_on_disk"])"}},
    };
    for (const auto& c : refused) {
        EXPECT_EQ(problems_of<Settings>(Json::parse(c.input)), c.problems) << c.input;
    }
}

TEST(Record, FreeValuesKeepTheirType) {
    // Passes one JSON value through the whole record, so the choice of alternative is tested as a
    // field meets it.
    const auto default_of = [](const char* value) {
        Json input = Json::parse(R"({"name": "n", "display_name": "x", "value_type": "str"})");
        input["default_value"] = Json::parse(value);
        return from_json<Option>(input).default_value;
    };
    ASSERT_TRUE(default_of("true"));
    EXPECT_EQ(default_of("true")->index(), 0u);
    EXPECT_EQ(std::get<bool>(*default_of("true")), true);
    // A value of an alternative's exact type is kept, though an earlier one might convert it: 0
    // stays an integer and does not become false, and "0" below stays a text.
    EXPECT_EQ(std::get<std::int64_t>(*default_of("0")), 0);
    EXPECT_EQ(std::get<std::string>(*default_of("\"0\"")), "0");
    EXPECT_EQ(std::get<std::int64_t>(*default_of("2.0")), 2);  // lax: a whole float as an integer
    // Null empties the optional itself and is not tried against the alternatives.
    EXPECT_FALSE(default_of("null"));

    // Goes to a record and back, so the kind of the JSON number shows which alternative held it.
    const auto value_of = [](const char* value) {
        Json input = Json::parse(R"({"filter_type": "remove_one", "column": "c"})");
        input["value"] = Json::parse(value);
        return to_json(from_json<Filter>(input))["value"];
    };
    EXPECT_EQ(value_of("5"), Json(5));
    EXPECT_TRUE(value_of("5").is_number_integer());
    EXPECT_EQ(value_of("\"5\""), Json("5"));
    EXPECT_TRUE(value_of("5.5").is_number_float());
    EXPECT_EQ(value_of("true"), Json(1));  // no text alternative takes it; the integer does
    EXPECT_EQ(
        problems_of<Filter>(
            Json::parse(R"({"filter_type": "keep_one", "column": "c", "value": [1]})")),
        (std::vector<std::string>{R"(string_type ["value","str"])", R"(int_type ["value","int"])",
                                  R"(float_type ["value","float"])"}));
}

TEST(Record, GivenFields) {
    Params p = from_json<Params>(
        Json::parse(R"({"name": null, "custom_options": {"host": "h", "port": 5432}})"));
    EXPECT_TRUE(is_set(p, &Params::name));  // an explicit null counts
    EXPECT_TRUE(is_set(p, &Params::custom_options));
    EXPECT_FALSE(is_set(p, &Params::connection_key));
    EXPECT_EQ(to_json(p, {.exclude_unset = true}).dump(),
              R"({"name":null,"custom_options":{"host":"h","port":5432}})");

    // Sets the value and marks the field as given. The output below puts it first, by its place in
    // the description and not by the time it was assigned.
    assign(p, &Params::connection_key, std::string("abc"));
    EXPECT_TRUE(is_set(p, &Params::connection_key));
    EXPECT_EQ(to_json(p, {.exclude_unset = true}).dump(),
              R"({"connection_key":"abc","name":null,"custom_options":{"host":"h","port":5432}})");
    // The two options add up: name was given, so it passes the first, but it is null and falls to
    // the second.
    EXPECT_EQ(to_json(p, {.exclude_unset = true, .exclude_none = true}).dump(),
              R"({"connection_key":"abc","custom_options":{"host":"h","port":5432}})");

    const Params empty = from_json<Params>(Json::object());
    EXPECT_TRUE(empty.fields_set.empty());
    EXPECT_EQ(to_json(empty, {.exclude_unset = true}), Json::object());
    EXPECT_EQ(
        to_json(empty).dump(),
        R"({"connection_key":null,"name":null,"custom_options":null,"format":null,"default":null})");

    // A refused build marks nothing it refused.
    Problems problems;
    Params partial;
    // decode fills an existing record and returns false on a problem instead of throwing. Fields
    // that were read well stay read and marked, so a record from a failed decode is only partly
    // filled.
    EXPECT_FALSE(decode(Json::parse(R"({"name": "n", "connection_key": 5})"), partial, problems));
    EXPECT_TRUE(is_set(partial, &Params::name));
    EXPECT_FALSE(is_set(partial, &Params::connection_key));
}

TEST(Record, NestedRecordsListsAndNames) {
    const Export e = from_json<Export>(Json::parse(R"({
        "connections": [{"name": "a", "format": "Tabular", "default": "d"}, {}],
        "filters": null,
        "x-extra": {"keep": [1, "two"]}})"));
    ASSERT_EQ(e.connections.size(), 2u);
    EXPECT_EQ(e.connections[0].format, Format::tabular);
    EXPECT_EQ(e.connections[0].default_, "d");
    EXPECT_FALSE(e.filters);
    EXPECT_EQ(e.extra, Json::parse(R"({"keep": [1, "two"]})"));
    // exclude_unset reaches into nested records: the second connection was given as {} and comes
    // out as {} again, without its null fields.
    EXPECT_EQ(to_json(e, {.exclude_unset = true}).dump(),
              R"({"connections":[{"name":"a","format":"Tabular","default":"d"},{}],)"
              R"("filters":null,"x-extra":{"keep":[1,"two"]}})");

    EXPECT_EQ(
        problems_of<Export>(Json::parse(R"({"connections": [{}, {"format": "tabular"}]})")),
        (std::vector<std::string>{R"(enum ["connections",1,"format"])", R"(missing ["filters"])"}));
    // A wrong type for connections does not hide the problems further on. The filter lacks two of
    // its three required fields, and each is located by its list position.
    EXPECT_EQ(
        problems_of<Export>(Json::parse(R"({"connections": {}, "filters": [{"column": "c"}]})")),
        (std::vector<std::string>{R"(list_type ["connections"])",
                                  R"(missing ["filters",0,"filter_type"])",
                                  R"(missing ["filters",0,"value"])"}));
}

TEST(Record, InheritedFields) {
    // The inherited field is read from the same flat object as auth_id, not from a nested one.
    const Derived d = from_json<Derived>(Json::parse(R"({"engine": "postgres", "auth_id": "7"})"));
    EXPECT_EQ(d.engine, "postgres");
    EXPECT_EQ(d.auth_id, 7);
    EXPECT_TRUE(is_set(d, &Derived::engine));
    EXPECT_EQ(to_json(d).dump(), R"({"engine":"postgres","auth_id":7})");
}

TEST(Record, DatesTravelAsIsoTexts) {
    const Token t = from_json<Token>(Json::parse(
        R"({"access_token": "a", "expires": "2024-01-05T10:00:00.000001", "day": "2024-01-05",
            "at": "13:45:00"})"));
    EXPECT_EQ(to_json(t).dump(),
              R"({"access_token":"a","expires":"2024-01-05T10:00:00.000001","day":"2024-01-05",)"
              R"("at":"13:45:00"})");
    // Written and read back: the same instants, to the microsecond.
    const Token back = from_json<Token>(to_json(t));
    EXPECT_EQ(back.expires, t.expires);

    Token aware = t;
    aware.expires.utc_offset = 0;
    // An offset of 0 is written as Z here, while JsonWriter::datetime writes +00:00 for it.
    EXPECT_EQ(to_json(aware)["expires"], "2024-01-05T10:00:00.000001Z");
    EXPECT_EQ(from_json<Token>(to_json(aware)).expires, aware.expires);

    // A default computed when the record is made.
    const Token fresh = from_json<Token>(Json::parse(R"({"access_token": "a"})"));
    // The default is the time of the build. 60'000'000 microseconds leave a minute of slack below
    // the current time, as an exact comparison would fail whenever the clock moves between the two
    // calls.
    EXPECT_GE(fresh.expires.micros, DateTime::now_local().micros - 60'000'000);

    EXPECT_EQ(
        problems_of<Token>(Json::parse(R"({"access_token": "a", "expires": "soon", "day": 5.5})")),
        (std::vector<std::string>{R"(datetime_parsing ["expires"])",
                                  R"(date_from_datetime_inexact ["day"])"}));
}

TEST(Record, ScalarsAndContainersOnTheirOwn) {
    EXPECT_EQ(from_json<std::vector<std::int64_t>>(Json::parse(R"([1, "2", 3.0])")),
              (std::vector<std::int64_t>{1, 2, 3}));
    try {
        (void)from_json<std::vector<std::int64_t>>(Json::parse(R"([1, "x"])"));
        FAIL();
    } catch (const ValidationError& e) {
        // A type without a struct name gets a title in Python notation, and its problem paths
        // start directly at the list position.
        EXPECT_EQ(e.title(), "list[int]");
        EXPECT_EQ(e.errors()[0].loc, Json::parse("[1]"));
    }
    // Query parameters arrive as texts and are validated with a prefix.
    Problems problems({"query"});
    std::int64_t limit = 0;
    {
        // Kept in a variable for the whole block, so both decodes report under "limit". With the
        // prefix given to problems, the path becomes ["query", "limit"].
        auto at = problems.at("limit");
        EXPECT_TRUE(decode(Json("25"), limit, problems));
        EXPECT_FALSE(decode(Json("many"), limit, problems));
    }
    // The failed decode left the earlier value in place.
    EXPECT_EQ(limit, 25);
    ASSERT_EQ(problems.size(), 1u);
    EXPECT_EQ(problems.list()[0].loc, Json::parse(R"(["query", "limit"])"));
    EXPECT_EQ(enum_text(ValueKind::bool_), "bool");
    EXPECT_EQ(enum_from_text<Format>("Multidimensional"), Format::multidimensional);
    EXPECT_FALSE(enum_from_text<Format>("multidimensional"));
}

TEST(Record, SchemaAsTheApiDescriptionShowsIt) {
    // Titles not set in field_info come from the member name, call_params giving "Call Params".
    // Enums are kept apart under $defs and referred to. Json keeps the order of members and
    // compares it too, so the expected text must list them in the same order.
    const Json schema = json_schema<Option>();
    const Json expected = Json::parse(R"({
      "$defs": {"ValueKind": {"enum": ["bool", "str", "int", "choice", "file_path"],
                              "title": "ValueKind", "type": "string"}},
      "properties": {
        "name": {"title": "Name", "type": "string"},
        "display_name": {"title": "Name shown in UI", "type": "string"},
        "doc": {"anyOf": [{"type": "string"}, {"type": "null"}], "default": null,
                "title": "Help for user"},
        "value_type": {"$ref": "#/$defs/ValueKind"},
        "options": {"anyOf": [{"additionalProperties": {"type": "string"}, "type": "object"},
                              {"type": "null"}], "default": null, "title": "Options"},
        "call_params": {"anyOf": [{"items": {"type": "string"}, "type": "array"}, {"type": "null"}],
                        "default": null, "title": "Call Params"},
        "required": {"default": false, "title": "Required", "type": "boolean"},
        "user_write": {"default": true, "title": "User Write", "type": "boolean"},
        "default_value": {"anyOf": [{"type": "boolean"}, {"type": "integer"}, {"type": "string"},
                                    {"type": "null"}], "default": null, "title": "Default Value"}
      },
      "required": ["name", "display_name", "value_type"],
      "title": "Option",
      "type": "object"})");
    EXPECT_EQ(schema, expected) << schema.dump(2);

    // With SchemaDefs passed in, the result is only a reference. Export itself and the types it
    // uses land in definitions, where several schemas can share them, and ref_prefix sets where
    // the references point.
    SchemaDefs defs{.ref_prefix = "#/components/schemas/"};
    EXPECT_EQ(json_schema<Export>(defs), Json::parse(R"({"$ref": "#/components/schemas/Export"})"));
    EXPECT_EQ(defs.definitions.size(), 5u);  // Export, Params, Format, Filter, Mode
    const Json& exported = defs.definitions["Export"];
    EXPECT_EQ(
        exported["properties"]["connections"],
        Json::parse(R"({"items": {"$ref": "#/components/schemas/Params"}, "title": "Connections",
                              "type": "array"})"));
    // There is no "type" because the field takes any value. The title is derived from the JSON
    // name, not from the member name extra.
    EXPECT_EQ(exported["properties"]["x-extra"],
              Json::parse(R"({"default": null, "description": "Anything", "title": "X-Extra"})"));
    EXPECT_EQ(defs.definitions["Params"]["properties"]["custom_options"]["anyOf"][0],
              Json::parse(R"({"type": "object"})"));
    // The optional enum has no title of its own, unlike the plain optional fields; a default of
    // null stands beside the reference.
    EXPECT_EQ(defs.definitions["Params"]["properties"]["format"],
              Json::parse(R"({"anyOf": [{"$ref": "#/components/schemas/Format"}, {"type": "null"}],
                              "default": null})"));
    EXPECT_EQ(defs.definitions["Format"]["enum"],
              Json::parse(R"(["Multidimensional", "Tabular"])"));
    EXPECT_EQ(json_schema<Token>()["properties"]["expires"],
              Json::parse(R"({"format": "date-time", "title": "Expires", "type": "string"})"));
    EXPECT_EQ(json_schema<Settings>()["properties"]["port"],
              Json::parse(R"({"default": 55080, "title": "Port", "type": "integer"})"));
}

}  // namespace
}  // namespace vexa::util
