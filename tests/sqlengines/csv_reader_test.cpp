// The CSV reading rules on their own: the type inference of the first rows, the header names,
// the tokenizer (quotes, line ends, comments, ragged and malformed records), the checked reader
// arguments, the codecs, and raw previews of real files.
#include "sqlengines/csv_reader.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "sqlengines/csv_encoding.hpp"
#include "support/temp_dir.hpp"
#include "util/known_error.hpp"

namespace vexa::sqlengines {
namespace {

using test::TempDir;

// Binary mode keeps the bytes as given, so "\r\n" and 0xFF reach the reader unchanged. The
// temporary stream closes at the end of the statement, which puts the content on disk before the
// test opens the path again.
void write_file(const std::filesystem::path& path, std::string_view bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

// Passes true for the tokenizer's second argument, which marks the text as complete, so a last
// record needs no further input to be settled. The loop stops at the first result that is not a
// record, while a ComputeError for malformed text passes through to the caller.
std::vector<CsvRecord> records_of(std::string_view text, const CsvReadOptions& options = {}) {
    CsvTokenizer tokenizer(text, true, options);
    std::vector<CsvRecord> records;
    // One record is filled again by each call of next, so the list has to take a copy of it.
    CsvRecord record;
    while (tokenizer.next(record) == CsvTokenizer::Next::record) records.push_back(record);
    return records;
}

// The text of the ComputeError that `read` throws; "no error" when it throws none.
template <class F>
std::string compute_error(F read) {
    // Only ComputeError is turned into text. An exception of another type leaves the helper and
    // fails the test that called it.
    try {
        read();
    } catch (const ComputeError& error) {
        return error.what();
    }
    return "no error";
}

// Puts "q:" before a quoted field and "|" between fields, so one string comparison checks both the
// text and the quoting. It reads quoted[i] beside fields[i] and so needs both lists to have the
// same length.
std::string joined(const CsvRecord& record) {
    std::string out;
    for (std::size_t i = 0; i < record.fields.size(); ++i) {
        if (i > 0) out += "|";
        out += record.quoted[i] ? "q:" + record.fields[i] : record.fields[i];
    }
    return out;
}

TEST(CsvInference, FieldsAsTheRulesTypeThem) {
    struct Case {
        std::string field;
        bool quoted;
        bool decimal_comma;
        // An empty optional means that the field says nothing about the type of its column. That
        // holds for an unquoted empty field only, since a quoted empty one counts as a text.
        std::optional<CsvType> type;
    };
    // The decimal comma replaces the point instead of adding to it: with the flag set "1,5" is a
    // float and "1.5" a string, and without it the other way round. Case matters for "NaN" but not
    // for "FALSE".
    const Case cases[] = {
        {"", false, false, std::nullopt},
        {"12", false, false, CsvType::int64},
        {"-12", false, false, CsvType::int64},
        {"+12", false, false, CsvType::string},
        {" 12", false, false, CsvType::string},
        {"12", true, false, CsvType::string},  // quoted numbers stay texts
        {"", true, false, CsvType::string},
        {"99999999999999999999", false, false, CsvType::string},  // beyond 64 bits
        {"1.5", false, false, CsvType::float64},
        {".5", false, false, CsvType::float64},
        {"12.", false, false, CsvType::float64},
        {"-1.5e10", false, false, CsvType::float64},
        {"1e5", false, false, CsvType::float64},
        {"1e", false, false, CsvType::string},
        {"inf", false, false, CsvType::float64},
        {"NaN", false, false, CsvType::float64},
        {"nan", false, false, CsvType::string},
        {"1,5", false, false, CsvType::string},
        {"1,5", false, true, CsvType::float64},
        {"1.5", false, true, CsvType::string},
        {"true", false, false, CsvType::boolean},
        {"FALSE", false, false, CsvType::boolean},
        {"t", false, false, CsvType::string},
        {"2024-01-31", false, false, CsvType::string},  // dates are not detected
    };
    for (const Case& c : cases)
        EXPECT_EQ(infer_csv_field(c.field, c.quoted, c.decimal_comma), c.type) << c.field;
}

TEST(CsvInference, ColumnTypesFromMixedFields) {
    struct Case {
        std::vector<std::string> fields;
        CsvType type;
    };
    // An integer and a float in one column widen to float64, while a boolean next to a number
    // falls back to string. Empty fields leave the type alone, and a column with nothing else, or
    // with no fields, ends as string.
    const Case cases[] = {
        {{"1", "2", ""}, CsvType::int64},
        {{"1", "2.5"}, CsvType::float64},
        {{"1", "x"}, CsvType::string},
        {{"true", "1"}, CsvType::string},
        {{"true", "false", ""}, CsvType::boolean},
        {{"", ""}, CsvType::string},
        {{}, CsvType::string},
    };
    for (const Case& c : cases) {
        // The inference gathers evidence over its add calls, so each case needs an object of its
        // own. The false here selects the decimal point.
        CsvTypeInference inference(false);
        for (const std::string& field : c.fields) inference.add(field, false);
        EXPECT_EQ(inference.type(), c.type) << testing::PrintToString(c.fields);
    }
}

TEST(CsvHeader, EmptyAndRepeatedNames) {
    // An empty name takes its position counted from 1, so the second and sixth become column_2 and
    // column_6. The first "a" stays as it is, and its repeats are numbered from 0.
    EXPECT_EQ(csv_header_names({"a", "", "a", "b", "a", ""}),
              (std::vector<std::string>{"a", "column_2", "a_duplicated_0", "b", "a_duplicated_1",
                                        "column_6"}));
}

TEST(CsvTokenizer, QuotesLineEndsAndComments) {
    const auto records = records_of(
        "\xEF\xBB\xBF"
        "a,\"b,\"\"c\"\"\"\r\n\"x\ny\",z\n\n1\n");
    ASSERT_EQ(records.size(), 4u);
    EXPECT_EQ(joined(records[0]), "a|q:b,\"c\"");
    EXPECT_EQ(joined(records[1]), "q:x\ny|z");
    EXPECT_EQ(records[1].line, 2);
    EXPECT_TRUE(records[2].empty_line);
    EXPECT_EQ(records[3].line, 5);  // the quoted line break counts as a line

    // The comment prefix is longer than one character here, and the separator and quote differ
    // from those of the text above, so all three settings are exercised together.
    CsvReadOptions options;
    options.comment_prefix = "//";
    options.separator = ';';
    options.quote_char = '\'';
    const auto commented = records_of("// head\nh;i\n//x;y\n'a;b';c // not a comment\n", options);
    ASSERT_EQ(commented.size(), 2u);
    EXPECT_EQ(joined(commented[0]), "h|i");
    EXPECT_EQ(joined(commented[1]), "q:a;b|c // not a comment");
    EXPECT_EQ(commented[1].line, 4);

    CsvReadOptions unquoted;
    // Without a quote character the quotes are ordinary text: they stay in the field, and the
    // field is not marked as quoted.
    unquoted.quote_char = std::nullopt;
    EXPECT_EQ(joined(records_of("\"a\",b\n", unquoted)[0]), "\"a\"|b");
}

TEST(CsvTokenizer, IncompleteTextHoldsBackTheLastRecord) {
    const CsvReadOptions options;
    // The false says that more text may follow. The first record has its line end and can be given
    // out, but the open quote of the second might still be closed by later text, so the answer is
    // incomplete and not an error.
    CsvTokenizer tokenizer("a,b\n\"c\nd", false, options);
    CsvRecord record;
    EXPECT_EQ(tokenizer.next(record), CsvTokenizer::Next::record);
    EXPECT_EQ(tokenizer.next(record), CsvTokenizer::Next::incomplete);
}

TEST(CsvTokenizer, TextAfterAClosingQuoteIsMalformedAtTheQuote) {
    EXPECT_EQ(records_of("a,b\nx\"y,\"z\"\r\n").size(), 2u);  // a quote inside a field is text
    // Offset 4 is the start of the second line, after the four bytes of "a,b\n", and the opening
    // quote is the third character of that line.
    EXPECT_EQ(compute_error([] { (void)records_of("a,b\nq,\"x\"y\n"); }),
              "CSV malformed: expected 2 rows, actual 2 rows, in chunk starting at byte "
              "offset 4, length 3");
}

TEST(CsvTokenizer, UnclosedQuoteIsMalformedAtItsLineAndCharacter) {
    // The first two lines take six bytes each, so the third starts at byte 12. Its quote is the
    // fourth character, although the two-byte é before it makes it the fifth byte.
    EXPECT_EQ(compute_error([] { (void)records_of("h1,h2\nab,cd\nxé,\"open\nmore\n"); }),
              "CSV malformed: expected 3 rows, actual 3 rows, in chunk starting at byte "
              "offset 12, length 4");
}

TEST(CsvLayout, SkippedRowsHeaderRaggedRowsAndTooManyFields) {
    CsvReadOptions options;
    // Skipping counts records and not lines: the two skipped here are "title" and the quoted text
    // that spans two lines, so the header is the fourth line, "n,x".
    options.skip_rows = 2;
    const std::string text = "title\n\"multi\nline\"\nn,x\n1,a\n\n2\n3,c\n";
    std::vector<CsvRecord> rows;
    const CsvLayout layout = scan_csv_layout(text, true, options, 100, &rows);
    EXPECT_EQ(layout.names, (std::vector<std::string>{"n", "x"}));
    // The row "2" has no second field and is still accepted as a row; the missing field does not
    // disturb the string type of x.
    EXPECT_EQ(layout.types, (std::vector<CsvType>{CsvType::int64, CsvType::string}));
    EXPECT_EQ(rows.size(), 3u);  // the empty line is no row

    // A record may be shorter than the header but not longer. The first two lines take four bytes
    // each, so the third starts at byte 8, and its text "3,4,5" is five bytes long.
    EXPECT_EQ(compute_error(
                  [] { (void)scan_csv_layout("a,b\n1,2\n3,4,5\n", true, CsvReadOptions{}, 100); }),
              "CSV malformed: expected 3 rows, actual 3 rows, in chunk starting at byte "
              "offset 8, length 5");
}

TEST(CsvValues, ValuesOfEachTypeAndFieldsThatDoNotRead) {
    // The first flag selects the decimal comma, and the second turns a field that does not read
    // into null instead of an error. The name and number at the end serve the error message.
    EXPECT_EQ(csv_value("12", CsvType::int64, false, false, "a", 1), data::Value(std::int64_t{12}));
    EXPECT_EQ(csv_value("1,5", CsvType::float64, true, false, "a", 1), data::Value(1.5));
    EXPECT_EQ(csv_value("TRUE", CsvType::boolean, false, false, "a", 1), data::Value(true));
    // An unquoted empty field is null even in a string column, not an empty text.
    EXPECT_TRUE(csv_value("", CsvType::string, false, false, "a", 1).is_null());
    EXPECT_TRUE(csv_value("x", CsvType::int64, false, true, "a", 1).is_null());
    EXPECT_EQ(compute_error([] { (void)csv_value("x1", CsvType::int64, false, false, "num", 2); }),
              "could not parse `x1` as dtype i64 at column 'num' (column number 2)");
}

TEST(CsvReadOptions, ArgumentsAreCheckedBeforeUse) {
    // new_columns names the selected columns by position: x is column 2 and y is column 0. The
    // overrides go by these new names. The separator has to be something other than a comma here
    // because decimal_comma is set.
    const util::JsonObject good{{"new_columns", {"x", "y"}},
                                {"columns", {2, 0}},
                                {"schema_overrides", {{"x", "Int64"}, {"y", "Unknown"}}},
                                {"skip_rows", 2},
                                {"quote_char", ""},
                                {"comment_prefix", "#"},
                                {"separator", ";"},
                                {"encoding", "cp1251"},
                                {"ignore_errors", true},
                                {"decimal_comma", true}};
    const CsvReadOptions options = CsvReadOptions::from_arguments(good);
    EXPECT_EQ(options.separator, ';');
    // An empty quote_char turns quoting off, which the options hold as an empty optional.
    EXPECT_EQ(options.quote_char, std::nullopt);
    EXPECT_EQ(options.skip_rows, 2);
    ASSERT_EQ(options.columns.size(), 2u);
    // The selection keeps the order of the arguments instead of sorting by index, so column 2
    // comes first and carries the Int64 given for x.
    EXPECT_EQ(options.columns[0].index, 2);
    EXPECT_EQ(options.columns[0].type, CsvType::int64);
    // The type word "Unknown" is accepted and falls back to string.
    EXPECT_EQ(options.columns[1].type, CsvType::string);

    // Each set breaks one rule: values of the wrong type or length, a line break as separator, a
    // negative skip, a comma used both as separator and decimal sign, fewer names than columns, or
    // a column index given as text.
    const util::JsonObject bad[] = {
        {{"separator", ";;"}},
        {{"separator", 1}},
        {{"separator", "\n"}},
        {{"quote_char", "''"}},
        {{"comment_prefix", "######"}},
        {{"skip_rows", -1}},
        {{"separator", ","}, {"decimal_comma", true}},
        {{"ignore_errors", "yes"}},
        {{"new_columns", {"x"}}, {"columns", {0, 1}}},
        {{"new_columns", {"x"}}, {"columns", {"0"}}},
    };
    for (const util::JsonObject& arguments : bad)
        EXPECT_THROW((void)CsvReadOptions::from_arguments(arguments), util::KnownError);
}

TEST(CsvEncoding, CodecNamesAndDecoding) {
    // Codec names match without regard to case, and "-" and "_" are interchangeable or may be left
    // out. Code pages outside the built-in codecs are identified by the name that iconv knows them
    // by.
    EXPECT_EQ(csv_encoding("utf8").codec, CsvCodec::utf8);
    EXPECT_EQ(csv_encoding("UTF-8").codec, CsvCodec::utf8);
    EXPECT_EQ(csv_encoding("Latin-1").codec, CsvCodec::latin1);
    EXPECT_EQ(csv_encoding("utf8-lossy").codec, CsvCodec::utf8_lossy);
    EXPECT_EQ(csv_encoding("windows-1251").iconv_name, "CP1251");
    EXPECT_EQ(csv_encoding("KOI8_R").iconv_name, "KOI8-R");
    try {
        (void)csv_encoding("klingon");
        FAIL() << "no error";
    } catch (const LookupError& error) {
        EXPECT_STREQ(error.what(), "unknown encoding: klingon");
    }

    // cp1251 "Привет" split inside nothing, utf-16 split inside a character, lossy bytes.
    std::string out;
    // The decoder appends to out, so the two halves join into one word. The flag is false while
    // more bytes will follow and true on the last piece.
    Utf8Decoder cp1251(csv_encoding("cp1251"));
    cp1251.decode("\xCF\xF0\xE8", false, out);
    cp1251.decode("\xE2\xE5\xF2", true, out);
    EXPECT_EQ(out, "Привет");
    out.clear();
    Utf8Decoder utf16(csv_encoding("utf-16-le"));
    // П is 1F 04 and р is 40 04 in this byte order, so the first piece ends after half of р. The
    // decoder has to keep the 40 until the 04 arrives.
    utf16.decode(std::string_view("\x1f\x04\x40", 3), false, out);
    utf16.decode(std::string_view("\x04", 1), true, out);
    EXPECT_EQ(out, "Пр");
    out.clear();
    Utf8Decoder lossy(csv_encoding("utf8-lossy"));
    // 0xFF can never become valid and is replaced at once by U+FFFD, the bytes EF BF BD. 0xD0 may
    // begin a character, so it is held back, and the 0x9F of the next piece completes it to П.
    lossy.decode("a\xFF\xD0", false, out);
    lossy.decode("\x9F", true, out);
    EXPECT_EQ(out, "a\xEF\xBF\xBDП");
    Utf8Decoder ascii(csv_encoding("ascii"));
    EXPECT_THROW(ascii.decode("a\xC3", true, out), util::UnicodeDecodeError);
}

TEST(CsvEncoding, BytesThatDoNotDecodeAreDroppedOrReplacedWhenAsked) {
    struct Case {
        const char* codec;
        DecodeErrors errors;
        std::string_view bytes;
        std::string text;
    };
    // 0x98 is the one byte cp1251 leaves undefined; 0xFF never starts a UTF-8 character.
    const std::vector<Case> cases = {
        {"cp1251", DecodeErrors::ignore, "\xE0\x98\xE2", "ав"},
        {"cp1251", DecodeErrors::replace, "\xE0\x98\xE2", "а\uFFFDв"},
        {"utf8", DecodeErrors::ignore, "a\xFF\xD0\x9F", "aП"},
        {"utf8", DecodeErrors::replace, "a\xFF\xD0\x9F", "a\uFFFDП"},
        {"ascii", DecodeErrors::replace,
         "a\xC3"
         "b",
         "a\uFFFDb"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.codec) + " " + c.text);
        std::string out;
        Utf8Decoder decoder(csv_encoding(c.codec), c.errors);
        // decode_text takes a whole text in one call, unlike decode, which is given pieces and a
        // flag for the last one.
        decoder.decode_text(c.bytes, out);
        EXPECT_EQ(out, c.text);
        // Each text is one of its own: positions start again, nothing is carried over.
        out.clear();
        decoder.decode_text(c.bytes, out);
        EXPECT_EQ(out, c.text);
    }
    std::string out;
    Utf8Decoder strict(csv_encoding("cp1251"));
    // A good text of two bytes goes first, so the position in the next error shows where counting
    // starts: 0x98 is reported at 1, its place in the second text, and not at 3.
    strict.decode_text("\xE0\xE1", out);
    try {
        strict.decode_text("\xE0\x98", out);
        FAIL() << "no error";
    } catch (const util::UnicodeDecodeError& error) {
        EXPECT_THAT(error.what(), ::testing::HasSubstr("byte 0x98 in position 1"));
    }
}

TEST(CsvPreview, ReadsTheFirstRowsOfARealFile) {
    TempDir dir;
    write_file(dir / "p.csv", "id,name,score,ok\n1,\"Ann\",1.5,true\n2,Bob,,false\n3,\"\",2,\n");
    // The limit of 2 leaves the third data row out of the preview. The column types come out right
    // from what is read: the empty score in the second row adds nothing, and 1.5 makes the column
    // float64.
    const CsvPreview preview = read_csv_preview(dir / "p.csv", CsvReadOptions{}, 2);
    EXPECT_EQ(preview.names, (std::vector<std::string>{"id", "name", "score", "ok"}));
    EXPECT_EQ(preview.types, (std::vector<CsvType>{CsvType::int64, CsvType::string,
                                                   CsvType::float64, CsvType::boolean}));
    ASSERT_EQ(preview.rows.size(), 2u);
    EXPECT_EQ(preview.rows[1][1], data::Value("Bob"));
    EXPECT_TRUE(preview.rows[1][2].is_null());

    // A value beyond the rows of the inference that does not read as the column's type.
    write_file(dir / "late.csv", "n\n1\nx\n");
    CsvReadOptions options;
    // Naming the column with a type replaces inference for it; otherwise "x" would make the column
    // a string and nothing would fail.
    options.columns = {{0, "n", CsvType::int64}};
    EXPECT_THROW((void)read_csv_preview(dir / "late.csv", options, 10), ComputeError);
    options.ignore_errors = true;
    // Only the field that does not read becomes null; the row itself stays, so "x" is still found
    // at index 1.
    EXPECT_TRUE(read_csv_preview(dir / "late.csv", options, 10).rows[1][0].is_null());

    // The file has one column, so index 3 does not exist. ignore_errors is still set from above
    // and does not excuse this: it covers field values, not the selection of columns.
    options.columns = {{3, "n", CsvType::int64}};
    EXPECT_THROW((void)read_csv_preview(dir / "late.csv", options, 10), ComputeError);

    // With the default options a byte that is not UTF-8 ends the preview with a ComputeError, the
    // same type as for malformed records, and not with the decoder's UnicodeDecodeError.
    write_file(dir / "bad.csv", "a\n\xFF\n");
    EXPECT_THROW((void)read_csv_preview(dir / "bad.csv", CsvReadOptions{}, 10), ComputeError);
}

}  // namespace
}  // namespace vexa::sqlengines
