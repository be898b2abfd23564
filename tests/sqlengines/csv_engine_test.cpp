// The CSV engine on real files: its class and form, the reader arguments of its options,
// loading with every parse option and a cp1251 file, a load schema stored for one table, the
// malformed-file and unreadable-value answers, and the raw and typed previews.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "core/connection.hpp"
#include "models/common.hpp"
#include "sqlengines/csv.hpp"
#include "sqlengines/csv_encoding.hpp"
#include "support/file_engine_env.hpp"
#include "util/datetime.hpp"
#include "util/known_error.hpp"

namespace vexa::sqlengines {
namespace {

using Json = nlohmann::ordered_json;
using ::testing::ElementsAre;

// Tests put files into the fixture's data folder and read them through engines made by csv(). Each
// call makes a new engine, so a file can be rewritten under the same name and loaded again within
// one test.
class CsvEngine : public test::FileEngineTest {
  protected:
    // Replaces a file of the same name. A plain literal passed as bytes ends at its first zero
    // byte, so content with zero bytes needs a std::string of explicit length.
    std::filesystem::path write(const std::string& name, std::string_view bytes) {
        const std::filesystem::path path = data_files() / name;
        // Binary mode keeps line ends and raw bytes as given on every platform. The stream is a
        // temporary, so the file is flushed and closed before the path is returned.
        std::ofstream(path, std::ios::binary) << bytes;
        return path;
    }
    std::shared_ptr<EngineConnectionCSV> csv(Json options = Json::object()) {
        // A root_path given by the test wins; otherwise the engine reads the fixture's data
        // folder.
        if (!options.contains("root_path")) options["root_path"] = data_files().string();
        // The cast gives access to members of the CSV engine such as get_polars_params(); it
        // yields null if the class built another type.
        return std::dynamic_pointer_cast<EngineConnectionCSV>(
            file_engine(csv_engine_class(), options));
    }
    // The HTTP error a load of the file set ends with; none when it loads.
    static std::optional<util::HttpError> load_error(EngineConnectionCSV& engine) {
        // Only HttpError is turned into a result. Another exception type passes through and fails
        // the test, so a wrong error class cannot be mistaken for a load that worked.
        try {
            engine.open();
        } catch (const util::HttpError& error) {
            return error;
        }
        return std::nullopt;
    }
    static std::string column_types(EngineConnectionCSV& engine, const std::string& table) {
        // Name and type are joined into one text per column, so a table reads as
        // "n:BIGINT"|"t:VARCHAR". The table name goes into the statement unquoted and must be a
        // plain identifier.
        return rows_of(engine,
                       "SELECT column_name || ':' || column_type FROM (DESCRIBE " + table + ")");
    }
};

std::vector<std::string> names_of(const std::vector<models::UserOption>& form) {
    std::vector<std::string> names;
    for (const auto& option : form) names.push_back(option.name);
    return names;
}

TEST(CsvEngineClass, DeclaresItsNameExtensionsPreviewAndForm) {
    const core::EngineClass engine = csv_engine_class();
    EXPECT_EQ(engine.class_name, "EngineConnectionCSV");
    EXPECT_EQ(engine.name, "csv");
    EXPECT_EQ(engine.display_name, "CSV Files");
    EXPECT_EQ(engine.icon_file, "csv.svg");
    EXPECT_THAT(engine.extensions, ElementsAre("csv", "tsv"));
    EXPECT_TRUE(engine.have_preview);
    const auto form = engine.custom_option_description();
    // ElementsAre also checks the order, on which the positions below rest: 6 is separator, 7
    // comment_prefix, 8 quote_char, 9 encoding, 11 decimal_comma and 12 schema.
    EXPECT_THAT(names_of(form),
                ElementsAre("root_path", "path_pattern", "include_subdirectories", "cache",
                            "load_to_memory", "header_row", "separator", "comment_prefix",
                            "quote_char", "encoding", "ignore_errors", "decimal_comma", "schema"));
    EXPECT_EQ(form[6].display_name, "Символ разделителя столбцов");
    EXPECT_EQ(form[8].display_name, "символ экранирования");
    EXPECT_EQ(util::to_json(form[8].default_value), "\"");
    EXPECT_EQ(util::to_json(form[9].default_value), "utf8");
    EXPECT_EQ(util::to_json(form[11].default_value), false);
    EXPECT_TRUE(form[12].hidden);
    // Without a default there is no comment character unless the user sets one, which is why the
    // default reader arguments have no comment_prefix.
    EXPECT_FALSE(form[7].default_value.has_value());
}

TEST(CsvEngineMessages, MalformedReaderTextsBecomeTheReadableMessage) {
    const std::string advice = "\nПопробуйте включить ignore_errors или поменять quote_char";
    struct Case {
        std::string in, out;
    };
    const Case cases[] = {
        {"CSV malformed: expected 10 rows, actual 7 rows, in chunk starting at byte offset 0, "
         "length 2048",
         "Ошибка в содержимом файла, возможно на строке 7, символ 2048" + advice},
        {"CSV malformed: expected 1 rows, actual 3 rows, in chunk starting at byte offset 5, "
         "length 9\n\nmore text",
         "Ошибка в содержимом файла, возможно на строке 3, символ 9" + advice},
        {"could not parse `x` as dtype i64", "could not parse `x` as dtype i64"},
        {"see: CSV malformed: expected 1 rows, actual 3 rows, in chunk starting at byte offset 5, "
         "length 9",
         "see: CSV malformed: expected 1 rows, actual 3 rows, in chunk starting at byte offset 5, "
         "length 9"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(EngineConnectionCSV::format_exception_message(c.in), c.out);
}

TEST_F(CsvEngine, ReaderArgumentsFollowTheOptions) {
    struct Case {
        Json options;
        std::string arguments;
    };
    // header_row counts from 1 and becomes skip_rows, so 3 gives 2 and 1 gives 0, while 0 leaves
    // the argument out. The quote is trimmed, and a blank comment prefix or an empty schema adds
    // nothing. A schema gives the new names, the file positions in schema order ([2,0]) and types
    // keyed by the new names, where the unknown "money" falls back to String.
    const Case cases[] = {
        {Json::object(),
         R"({"quote_char":"\"","separator":",","encoding":"utf8","ignore_errors":false,"decimal_comma":false})"},
        {{{"header_row", 3}, {"quote_char", " ' "}, {"comment_prefix", "#"}, {"separator", ";"}},
         R"({"skip_rows":2,"quote_char":"'","comment_prefix":"#","separator":";","encoding":"utf8","ignore_errors":false,"decimal_comma":false})"},
        {{{"header_row", 0}, {"comment_prefix", " "}},
         R"({"quote_char":"\"","separator":",","encoding":"utf8","ignore_errors":false,"decimal_comma":false})"},
        {{{"header_row", 1}, {"comment_prefix", ""}, {"schema", Json::array()}},
         R"({"skip_rows":0,"quote_char":"\"","separator":",","encoding":"utf8","ignore_errors":false,"decimal_comma":false})"},
        {{{"schema",
           {{{"name", "a"}, {"index", 2}, {"dtype", "int"}},
            {{"name", "b"}, {"index", 0}, {"dtype", "money"}}}}},
         R"({"new_columns":["a","b"],"columns":[2,0],"schema_overrides":{"a":"Int64","b":"String"},"quote_char":"\"","separator":",","encoding":"utf8","ignore_errors":false,"decimal_comma":false})"},
    };
    for (const Case& c : cases) {
        const auto engine = csv(c.options);
        // The arguments are compared as dumped JSON, so the order of the keys counts as well as
        // their values.
        EXPECT_EQ(util::to_json(engine->get_polars_params()).dump(), c.arguments)
            << c.options.dump();
    }
}

TEST_F(CsvEngine, LoadsWithEveryParseOption) {
    // Two rows above the header, a comment line, ";" between fields, "'" as the quote, decimal
    // commas, and a row whose quoted field holds the separator, a line break and a quote.
    write("opts.csv",
          "report of the day\nsecond line\nid;name;price;ok\n# a comment line\n"
          "1;'a;b';1,5;true\n2;'it''s\nmultiline';2;FALSE\n3;plain;;\n");
    // The header is the third line, so header_row is 3 and the two report lines above it are
    // skipped.
    const auto engine = csv({{"header_row", 3},
                             {"separator", ";"},
                             {"quote_char", " ' "},
                             {"comment_prefix", "#"},
                             {"decimal_comma", true}});
    // The doubled quote in 'it''s' becomes a single one, "1,5" is read as 1.5, and the empty last
    // two fields of row 3 become nulls, not empty texts.
    EXPECT_EQ(rows_of(*engine, "SELECT * FROM opts ORDER BY id"),
              R"(1,"a;b",1.5,true|2,"it's\nmultiline",2.0,false|3,"plain",null,null)");
    // "true" and "FALSE" together still make a BOOLEAN column, so the letter case does not matter.
    EXPECT_EQ(column_types(*engine, "opts"),
              R"("id:BIGINT"|"name:VARCHAR"|"price:DOUBLE"|"ok:BOOLEAN")");

    // A comment on the first line behind a byte-order mark, and one after a quote character
    // inside an unquoted field (which quotes nothing).
    write("opts.csv", "\xEF\xBB\xBF# note\nk,v\nx\"y,2\n# \"\n\"#z\",3\n");
    // Two lines are dropped as comments, and "#z" stays because its # stands inside quotes. If the
    // quote in x"y opened a quoted field, the comment line after it would be swallowed as data.
    EXPECT_EQ(rows_of(*csv({{"comment_prefix", "#"}}), "SELECT * FROM opts"), R"("x\"y",2|"#z",3)");
}

TEST_F(CsvEngine, ReadsTextsInOtherEncodings) {
    // "город,число\nМосква,1\n" in cp1251, and the same in UTF-16 with a byte-order mark.
    write("cities.csv", "\xE3\xEE\xF0\xEE\xE4,\xF7\xE8\xF1\xEB\xEE\n\xCC\xEE\xF1\xEA\xE2\xE0,1\n");
    EXPECT_EQ(rows_of(*csv({{"encoding", "cp1251"}}), "SELECT * FROM cities"), R"("Москва",1)");
    // The header is decoded like the data, so the column names come out in Cyrillic too.
    EXPECT_EQ(column_types(*csv({{"encoding", "cp1251"}}), "cities"),
              R"("город:VARCHAR"|"число:BIGINT")");
    const auto cp1251 = csv({{"encoding", "cp1251"}});
    // A raw preview gives the column names as its first row and typed values below them: the 1 is
    // an integer, not a text.
    EXPECT_EQ(cp1251->get_raw_preview(cp1251->get_preview_nav().at(0), 10),
              (core::Rows{{data::Value("город"), data::Value("число")},
                          {data::Value("Москва"), data::Value(std::int64_t{1})}}));
    // The length of 10 is needed because the text holds zero bytes, at the first of which the
    // string would otherwise end. The mark FF FE means little-endian, so 1F 04 is U+041F, the
    // letter П.
    write("cities.csv", std::string("\xFF\xFEn\0\n\0\x1F\x04\n\0", 10));
    EXPECT_EQ(rows_of(*csv({{"encoding", "utf-16"}}), "SELECT * FROM cities"), R"("П")");
    write("cities.csv", "n\ncaf\xE9\n");
    EXPECT_EQ(rows_of(*csv({{"encoding", "latin-1"}}), "SELECT * FROM cities"), R"("café")");
    // The same file, where E9 is no valid UTF-8: the lossy reading puts the replacement character
    // in its place instead of failing.
    EXPECT_EQ(rows_of(*csv({{"encoding", "utf8-lossy"}}), "SELECT * FROM cities"), R"("caf�")");
    // An unknown encoding name raises LookupError, not an HTTP error, so load_error() would not
    // catch it.
    EXPECT_THROW(csv({{"encoding", "klingon"}})->open(), LookupError);

    // The decoded copies (in the test's own data folder) are gone once their loads are done.
    EXPECT_TRUE(std::filesystem::is_empty(decoded_copies_folder()));
}

TEST_F(CsvEngine, AReloadWhileAResultIsReadDecodesAgain) {
    // Without any cache every open loads again, here into a database that a result still holds.
    const Json file_mode = {{"encoding", "cp1251"}, {"load_to_memory", false}, {"cache", false}};
    write("cities.csv", "\xE3\xEE\xF0\xEE\xE4\n\xCC\xEE\xF1\xEA\xE2\xE0\n");
    // The join with range(300000) turns the single city into 300000 rows, so that the result is
    // still being read while the file is loaded again.
    auto reading = csv(file_mode)->exec("SELECT * FROM cities, range(300000)");
    ASSERT_TRUE(reading->next());
    // Another city under the same file name: the second engine must show this one, not the copy
    // decoded for the first.
    write("cities.csv", "\xE3\xEE\xF0\xEE\xE4\n\xCE\xEC\xF1\xEA\n");
    EXPECT_EQ(rows_of(*csv(file_mode), "SELECT * FROM cities"), R"("Омск")");
    // The first result must still be readable to its end after the reload.
    while (reading->next()) {
    }
}

TEST_F(CsvEngine, HeaderNamesRaggedRowsAndQuotedNumbers) {
    // The empty header name becomes column_2, by its position counted from 1, and the second "a"
    // becomes a_duplicated_0. The last row has two of four fields and is padded with nulls.
    write("h.csv", "a,,a,n\n\"1\",x,y,5\n\"2\",z\n");
    const auto engine = csv();
    EXPECT_EQ(rows_of(*engine, "SELECT a, column_2, a_duplicated_0, n::VARCHAR FROM h ORDER BY a"),
              R"("1","x","y","5"|"2","z",null,null)");
    // Column a holds only digits, but they are quoted, so it stays VARCHAR; the unquoted 5 makes n
    // a BIGINT.
    EXPECT_EQ(column_types(*engine, "h"),
              R"("a:VARCHAR"|"column_2:VARCHAR"|"a_duplicated_0:VARCHAR"|"n:BIGINT")");

    // CR LF ends a line here, yet the same pair inside the quoted field belongs to the value and
    // must survive as it is.
    write("crlf.csv", "a,b,c\r\n1,x,true\r\n2,\"y\r\nz\",FALSE\r\n");
    EXPECT_EQ(rows_of(*csv(), "SELECT a::VARCHAR, b, c FROM crlf ORDER BY a"),
              R"("1","x",true|"2","y\r\nz",false)");
}

TEST_F(CsvEngine, AMalformedFileIsA400WithTheReadableMessage) {
    write("bad.csv", "a,b\n1,2\n3,\"open\n4,5\n");
    const auto error = load_error(*csv());
    ASSERT_TRUE(error);
    EXPECT_EQ(error->status_code(), 400);
    EXPECT_EQ(error->detail(),
              "Ошибка в содержимом файла, возможно на строке 3, символ 3\nПопробуйте включить "
              "ignore_errors или поменять quote_char");

    struct Case {
        std::string text;
        int line, position;
    };
    // In the first text the third field is one more than the header has, and it starts at
    // character 5. In the second a letter follows the closing quote, and the position is that of
    // the opening quote, character 3.
    const Case cases[] = {{"a,b\n1,2\n3,4,5\n", 3, 5}, {"a,b\n1,2\n3,\"x\"y\n", 3, 3}};
    for (const Case& c : cases) {
        write("bad.csv", c.text);
        const auto found = load_error(*csv());
        ASSERT_TRUE(found) << c.text;
        EXPECT_EQ(found->detail(),
                  "Ошибка в содержимом файла, возможно на строке " + std::to_string(c.line) +
                      ", символ " + std::to_string(c.position) +
                      "\nПопробуйте включить ignore_errors или поменять quote_char");
    }
}

TEST_F(CsvEngine, AValueBeyondTheInferredRowsFailsOrIsNulledByIgnoreErrors) {
    // DuckDB alone would round "1.5" and read "0x10" and "1_000" as integers.
    for (const std::string bad : {"oops", "1.5", "0x10", "1_000", "99999999999999999999"}) {
        std::string text = "n,t\n";
        // These 150 rows fix the column as an integer before the bad value comes. Were it among
        // the rows used for inference, the column would become a text and nothing would fail.
        for (int i = 0; i < 150; ++i) text += std::to_string(i) + ",a\n";
        text += bad + ",b\n";
        write("late.csv", text);
        const auto error = load_error(*csv());
        ASSERT_TRUE(error) << bad;
        EXPECT_EQ(error->status_code(), 400);
        // The message quotes the value as it stands in the file and counts columns from 1.
        EXPECT_EQ(error->detail(),
                  "could not parse `" + bad + "` as dtype i64 at column 'n' (column number 1)");

        const auto lenient = csv({{"ignore_errors", true}});
        // All 151 rows are kept and only the one number is nulled, hence count(n) is 150. The "b"
        // from max(t) shows that the other field of the bad row was kept.
        EXPECT_EQ(rows_of(*lenient, "SELECT count(*), count(n), max(t) FROM late"), "151,150,\"b\"")
            << bad;
    }
}

TEST_F(CsvEngine, BytesThatAreNotUtf8AndQuotingSwitchedOff) {
    write("u.csv", "a,b\nok,1\nbad\xFF,2\n");
    const auto error = load_error(*csv());
    ASSERT_TRUE(error);
    EXPECT_EQ(error->status_code(), 400);
    EXPECT_EQ(error->detail(), "invalid utf-8 sequence at line 3");

    write("u.csv", "a,b\n\"x\",\"1\"\n");
    // A blank quote_char switches quoting off, so the quote marks become part of the values and
    // "1" is a text of three characters.
    EXPECT_EQ(rows_of(*csv({{"quote_char", " "}}), "SELECT * FROM u"), R"("\"x\"","\"1\"")");
    EXPECT_EQ(rows_of(*csv(), "SELECT * FROM u"), R"("x","1")");  // quoted digits stay texts
}

TEST_F(CsvEngine, AnErrorFarIntoALargeFileIsFoundAtItsLine) {
    // About 6 MB of records of two lines each, so that the search reads several pieces and
    // quoted line breaks straddle their ends; the bad bytes are on the last line.
    std::string text = "n,t\n";
    const int records = 200'000;
    for (int i = 0; i < records; ++i)
        text += std::to_string(i) + ",\"quoted text that goes on\nto a second line\"\n";
    write("large.csv", text + "7\n");  // a short last row, padded
    // The short row counts as a row but has no t, so count(*) is one more than count(t). The
    // largest n is 199999 because the records are numbered from 0.
    EXPECT_EQ(rows_of(*csv(), "SELECT count(*), count(t), max(n) FROM large"),
              std::to_string(records + 1) + "," + std::to_string(records) + ",199999");
    // The short row was written to the first file only and is not part of text, so this row
    // directly follows the last record.
    text += "1,\"\xFF\"\n";
    write("large.csv", text);
    const auto error = load_error(*csv());
    ASSERT_TRUE(error);
    EXPECT_EQ(error->detail(), "invalid utf-8 sequence at line " + std::to_string(2 + 2 * records));
}

TEST_F(CsvEngine, TheInferenceSeesItsRowsWhenTheyAreLong) {
    // 100 rows of 2 kB: the 90th decides that n is a text, well past the first read of the file.
    const std::string filler(2000, 'z');
    std::string text = "n,t\n";
    // Ninety rows of about 2005 bytes, some 180 kB, stand before the "x". It is still among the
    // rows that the inference takes, because their number decides and not their size.
    for (int i = 0; i < 150; ++i)
        text += (i == 90 ? "x" : std::to_string(i)) + ",\"" + filler + "\"\n";
    write("long.csv", text);
    // Had the inference stopped earlier, n would have been taken for a BIGINT and the "x" would
    // have failed the load.
    EXPECT_EQ(column_types(*csv(), "long"), R"("n:VARCHAR"|"t:VARCHAR")");
}

TEST_F(CsvEngine, IntegersInTheirOtherWrittenFormsStillRead) {
    std::string text = "n\n";
    // Plain numbers come first so that the column is an integer before the unusual forms arrive.
    for (int i = 0; i < 150; ++i) text += std::to_string(i) + "\n";
    // A strict check of integer texts must still accept leading zeros, a negative zero and the
    // smallest 64-bit value, whose digits without the sign would overflow.
    text += "007\n-0\n-9223372036854775808\n";
    write("forms.csv", text);
    // OFFSET 150 skips the plain numbers, and the cast to text shows the values as stored: 007 has
    // become 7 and -0 has become 0.
    EXPECT_EQ(rows_of(*csv(), "SELECT list(n::VARCHAR) FROM (SELECT n FROM forms OFFSET 150)"),
              R"(["7","0","-9223372036854775808"])");
}

TEST_F(CsvEngine, AStoredLoadSchemaSelectsNamesAndTypesTheColumnsOfItsTable) {
    write("s.csv", "id,when,label,extra\n1,2024-01-31,true,9\n2,2024-02-29,False,8\n");
    write("other.csv", "id,when\n1,2\n");
    // root_path is written out so that the stored connection and the engines are made from
    // identical options. The setting is stored under the key of an engine with these options, and
    // the engine made later must find it.
    const Json options{{"root_path", data_files().string()}};
    const std::int64_t id = store_connection(csv(options)->key(), "csv", options);
    // The setting belongs to table s alone. An index is a position in the file from 0: day takes
    // "when" (1), num takes "id" (0) and flag takes "label" (2); "extra" is not listed and is left
    // out.
    apply_setting(id,
                  {{"schema",
                    {{{"name", "day"}, {"index", 1}, {"dtype", "date"}},
                     {{"name", "num"}, {"index", 0}, {"dtype", "int"}},
                     {{"name", "flag"}, {"index", 2}, {"dtype", "boolean"}}}}},
                  "s");
    const auto engine = csv(options);
    EXPECT_EQ(column_types(*engine, "s"), R"("day:DATE"|"num:BIGINT"|"flag:BOOLEAN")");
    EXPECT_EQ(rows_of(*engine, "SELECT day::VARCHAR, num, flag FROM s ORDER BY num"),
              R"("2024-01-31",1,true|"2024-02-29",2,false)");
    // The second file has no stored schema, so it keeps its own names and the types inferred from
    // its data.
    EXPECT_EQ(column_types(*engine, "other"), R"("id:BIGINT"|"when:BIGINT")");

    // The raw preview of the table reads with its schema; the other file's without.
    const auto nav = engine->get_preview_nav();
    // Finds an entry by its table name, so the checks do not depend on the order of the files.
    auto item = [&](const std::string& table) {
        for (const core::NavItem& entry : nav)
            if (entry.at("table") == table) return entry;
        // FAIL() returns without a value and cannot be used in a lambda that returns an item, so
        // the failure is only recorded here.
        ADD_FAILURE() << "no item " << table;
        return core::NavItem{};
    };
    // A limit of 1 counts data rows; the row of names comes on top of it and shows the schema's
    // names in the schema's order.
    EXPECT_EQ(engine->get_raw_preview(item("s"), 1),
              (core::Rows{{data::Value("day"), data::Value("num"), data::Value("flag")},
                          {data::Value(*util::parse_date("2024-01-31").value),
                           data::Value(std::int64_t{1}), data::Value(true)}}));
    EXPECT_EQ(engine->get_raw_preview(item("other"), 1)[0],
              (std::vector<data::Value>{data::Value("id"), data::Value("when")}));
}

TEST_F(CsvEngine, NavigationRawAndTypedPreviews) {
    write("a.csv", "id,name,score\n1,Ann,1.5\n2,Bob,x\n3,Cid,2\n");
    write("b.tsv", "k\tv\n1\t2\n");
    const auto engine = csv();
    const auto nav = engine->get_preview_nav();
    ASSERT_EQ(nav.size(), 2u);
    // The table is named after the file without its extension.
    EXPECT_EQ(util::to_json(nav[0]).dump(), R"({"table":"a","file":"a.csv"})");
    EXPECT_EQ(util::to_json(nav[1]).dump(), R"({"table":"b","file":"b.tsv"})");

    const core::Rows raw = engine->get_raw_preview(nav[0], 1);
    ASSERT_EQ(raw.size(), 2u);
    EXPECT_THAT(raw[0], ElementsAre(data::Value("id"), data::Value("name"), data::Value("score")));
    // With one row asked for, score comes as the number 1.5, although the "x" in the second row
    // makes the column a text in the typed preview below.
    EXPECT_THAT(raw[1],
                ElementsAre(data::Value(std::int64_t{1}), data::Value("Ann"), data::Value(1.5)));
    // All three data rows and the row of names come back; a limit beyond the end is no error.
    EXPECT_EQ(engine->get_raw_preview(nav[0], 10).size(), 4u);  // fewer rows than asked
    // The .tsv extension does not choose the separator. With the default comma the whole header
    // line is a single name with a tab in it, and only the explicit option below splits it in two.
    EXPECT_EQ(engine->get_raw_preview(nav[1], 10)[0],
              std::vector<data::Value>{data::Value("k\tv")});
    const auto tab = csv({{"separator", "\t"}});
    EXPECT_EQ(tab->get_raw_preview(nav[1], 10)[0].size(), 2u);

    const core::PreviewData typed = engine->get_preview_data("a");
    ASSERT_EQ(typed.schema.size(), 3u);
    EXPECT_EQ(typed.schema[0].dtype, models::DType::int_);
    EXPECT_EQ(typed.schema[2].dtype, models::DType::string);  // "x" makes the column a text

    write("bad.csv", "a\n\"open\n");
    // The navigation is read outside the try block, so it must work even with a malformed file in
    // the folder.
    const auto bad_nav = csv()->get_preview_nav();
    try {
        (void)csv()->get_raw_preview(bad_nav[0], 10);
        FAIL() << "no error";
    } catch (const util::HttpError& error) {
        EXPECT_EQ(error.status_code(), 400);
    }
}

TEST_F(CsvEngine, TheTypedPreviewTakesTheRowsAsTheReaderAppliedTheOptions) {
    // The reader starts at the header row and orders the columns as the load schema does; the
    // typed preview must neither skip header_row rows again nor map the schema by file position.
    write("h.csv", "title line\nid,name,score\n1,Ann,1.5\n2,Bob,2.5\n");
    const auto engine = csv({{"header_row", 2}});
    const core::PreviewData plain = engine->get_preview_data("h");
    ASSERT_EQ(plain.schema.size(), 3u);
    EXPECT_EQ(plain.schema[0].name, data::Value("id"));
    // Both data rows must be there: a second skip of header_row lines would lose some of them.
    // Unlike the raw preview, data holds no row of names; they are in schema.
    EXPECT_EQ(plain.data.size(), 2u);
    EXPECT_EQ(plain.data[0][1], data::Value("Ann"));

    // Score comes first but is third in the file. Mapped by its place in the schema, it would be
    // given the ids.
    const Json schema = Json::array({Json{{"name", "Score"}, {"index", 2}, {"dtype", "float"}},
                                     Json{{"name", "Id"}, {"index", 0}, {"dtype", "int"}}});
    const auto imposed = csv({{"header_row", 2}, {"schema", schema}});
    const core::PreviewData typed = imposed->get_preview_data("h", true, true);
    ASSERT_EQ(typed.schema.size(), 2u);
    EXPECT_EQ(typed.schema[0].name, data::Value("Score"));
    EXPECT_EQ(typed.schema[0].dtype, models::DType::float_);
    EXPECT_EQ(typed.schema[1].name, data::Value("Id"));
    ASSERT_EQ(typed.data.size(), 2u);
    // The values follow the schema's order, with the score of 1.5 before the id of 1.
    EXPECT_EQ(typed.data[0],
              (std::vector<data::Value>{data::Value(1.5), data::Value(std::int64_t{1})}));
    // No nulls means that each value could be read in the type given for its column.
    EXPECT_EQ(typed.schema[0].nulls, 0);
    EXPECT_EQ(typed.schema[1].nulls, 0);
}

TEST_F(CsvEngine, ALoadSchemaTypeNoReaderKnowsReadsAsTextInPreviewsFieldsAndTheTable) {
    write("p.csv", "id,price,note\n1,2.5,a\n2,3,b\n");
    // Without a text, an unknown name, or the preview's own "null": each column is read as text.
    for (const Json& dtype : {Json("money"), Json(nullptr), Json("null"), Json(7)}) {
        SCOPED_TRACE(dtype.dump());
        Json price{{"name", "Price"}, {"index", 1}};
        // A JSON null in the loop stands for a column with no dtype key at all, while "null" is
        // passed on as a text and 7 as a number.
        if (!dtype.is_null()) price["dtype"] = dtype;
        const Json schema =
            Json::array({Json{{"name", "Id"}, {"index", 0}, {"dtype", "int"}}, price});
        const auto engine = csv({{"schema", schema}});
        const core::PreviewData preview = engine->get_preview_data("p", true, true);
        ASSERT_EQ(preview.schema.size(), 2u);
        EXPECT_EQ(preview.schema[1].name, data::Value("Price"));
        EXPECT_EQ(preview.schema[1].dtype, models::DType::string);
        EXPECT_EQ(preview.schema[1].nulls, 0);
        ASSERT_EQ(preview.data.size(), 2u);
        // The price keeps its written form "2.5" as a text, while the known type beside it still
        // gives an integer.
        EXPECT_EQ(preview.data[0],
                  (std::vector<data::Value>{data::Value(std::int64_t{1}), data::Value("2.5")}));
        const auto fields = engine->get_fields(false, "p", "table");
        ASSERT_TRUE(fields);
        // The listed fields give "string", the type really used, and not the unknown name from the
        // schema.
        EXPECT_EQ(*fields, (core::Rows{{data::Value("Id"), data::Value("int")},
                                       {data::Value("Price"), data::Value("string")}}));
        // A fresh engine loads the table itself, which must have the same types that the preview
        // and the field list announced.
        EXPECT_EQ(column_types(*csv({{"schema", schema}}), "p"), R"("Id:BIGINT"|"Price:VARCHAR")");
    }
}

TEST_F(CsvEngine, AnEmptyFileOrAFolderInTheSetFailsTheLoadNamingIt) {
    write("good.csv", "a\n1\n");
    // The path is kept because the message quotes it in full. good.csv beside it shows that one
    // bad file fails the whole set.
    const std::filesystem::path empty = write("empty.csv", "");
    const auto error = load_error(*csv());
    ASSERT_TRUE(error);
    EXPECT_EQ(error->status_code(), 400);
    EXPECT_EQ(error->detail(), "empty CSV: '" + empty.string() + "'");
    // Decoded from another encoding first, it is still the user's file that the message names.
    const auto latin = load_error(*csv({{"encoding", "cp1251"}}));
    ASSERT_TRUE(latin);
    EXPECT_EQ(latin->detail(), "empty CSV: '" + empty.string() + "'");

    // The empty file is removed first, so that the folder is the only thing left to complain
    // about.
    std::filesystem::remove(empty);
    // The folder's name ends in .csv, so it is picked up with the files and has to be recognised
    // as a folder at loading.
    const std::filesystem::path folder = data_files() / "folder.csv";
    std::filesystem::create_directory(folder);
    const auto found = load_error(*csv());
    ASSERT_TRUE(found);
    EXPECT_EQ(found->status_code(), 400);
    EXPECT_EQ(found->detail(), "not a CSV file but a folder: '" + folder.string() + "'");
}

TEST_F(CsvEngine, OptionValuesOfTheWrongShapeNeverReachTheStatement) {
    write("t.csv", "a\n1\n");
    // A separator of two characters, a quote of two characters and a schema that is a text instead
    // of a list: each must be refused as a known error with status 400 before it becomes part of a
    // statement.
    for (const Json& options : {Json{{"separator", ";'"}}, Json{{"quote_char", "ab"}},
                                Json{{"schema", "drop table x"}}}) {
        try {
            // Building the engine and opening it both stand inside the try block, so the refusal
            // may come from either step.
            csv(options)->open();
            FAIL() << options.dump();
        } catch (const util::KnownError& error) {
            EXPECT_EQ(error.status_code(), 400) << options.dump();
        }
    }
}

}  // namespace
}  // namespace vexa::sqlengines
