// Rowset answers written into an envelope-free document, compared with the rows a reader
// expects, and the two name helpers of rowset schemas.

#include "xmla/rowset.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "util/error.hpp"
#include "xml/document.hpp"

namespace {

namespace xmla = vexa::xmla;
using xmla::Record;
using xmla::SubRecord;

// The closing bracket is left off on purpose: a root with children continues with a bracket and a
// line break, an empty one closes itself.
const std::string k_root_open =
    "<root xmlns=\"urn:schemas-microsoft-com:xml-analysis:rowset\" "
    "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" "
    "xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\" "
    "xmlns:msxmla=\"http://schemas.microsoft.com/analysisservices/2003/xmla\"";

// The rowset as a document of its own: what the envelope would hold.
std::string written(const std::optional<std::string>& xsd, std::vector<Record> rows) {
    // Bad input throws from rowset_response, before the writer exists. After that the content is
    // pulled until write_next answers false, and the text is taken once the writer has finished.
    xmla::ContentPtr content = xmla::rowset_response(xsd, std::move(rows));
    vexa::xml::Writer out;
    while (content->write_next(out)) {
    }
    out.finish();
    return out.take();
}

// The parsed document is held by a shared pointer to const, so copies of a record refer to the
// same document instead of parsing or copying it again.
xmla::ElementValue element(const char* text) {
    return std::make_shared<const vexa::xml::Document>(vexa::xml::parse_document(text));
}

TEST(RowsetResponse, WritesEachKindOfValue) {
    // The last argument is one microsecond, which makes the fraction visible: the expected text
    // ends in .000001.
    const vexa::util::DateTime when = vexa::util::DateTime::from_parts(
        vexa::util::Date::from_civil(2024, 1, 5), vexa::util::Time::from_civil(10, 0, 0, 1));
    // Each case gives one record as name and value pairs in column order, and the exact text of
    // its row. The text includes the indentation, so a change of layout fails here as much as a
    // change of value.
    const struct {
        const char* name;
        Record record;
        const char* row;
    } cases[] = {
        {"no entries", {}, "  <row/>\n"},
        {"text, empty text and integers",
         {{"A", std::string("x & y")}, {"B", std::string()}, {"C", std::int64_t{-7}}},
         "  <row>\n    <A>x &amp; y</A>\n    <B></B>\n    <C>-7</C>\n  </row>\n"},
        {"booleans and floats",
         {{"T", true}, {"F", false}, {"D", 3.0}, {"E", 1e16}, {"S", 2.5e-05}},
         "  <row>\n    <T>True</T>\n    <F>False</F>\n    <D>3.0</D>\n    <E>1e+16</E>\n"
         "    <S>2.5e-05</S>\n  </row>\n"},
        {"not-a-number, infinity, a date-time",
         {{"N", std::numeric_limits<double>::quiet_NaN()},
          {"I", -std::numeric_limits<double>::infinity()},
          {"W", when}},
         "  <row>\n    <N>nan</N>\n    <I>-inf</I>\n    <W>2024-01-05 10:00:00.000001</W>\n"
         "  </row>\n"},
        {"a none leaves its column out",
         {{"A", nullptr}, {"B", std::int64_t{1}}},
         "  <row>\n    <B>1</B>\n  </row>\n"},
        {"sub-records: one element each, a none inside is empty",
         {{"PROPERTIES",
           std::vector<SubRecord>{{{"NAME", std::string("a")}, {"VALUE", nullptr}},
                                  {{"NAME", std::string("b")}, {"VALUE", std::int64_t{2}}}}}},
         "  <row>\n    <PROPERTIES>\n      <NAME>a</NAME>\n      <VALUE/>\n    </PROPERTIES>\n"
         "    <PROPERTIES>\n      <NAME>b</NAME>\n      <VALUE>2</VALUE>\n    </PROPERTIES>\n"
         "  </row>\n"},
        {"an empty list gives nothing",
         {{"L", std::vector<SubRecord>{}}, {"Z", std::int64_t{0}}},
         "  <row>\n    <Z>0</Z>\n  </row>\n"},
        {"an element value keeps its own name",
         {{"ignored", element("<Cell xmlns=\"urn:x\"><v>1</v></Cell>")}},
         "  <row>\n    <Cell xmlns=\"urn:x\">\n      <v>1</v>\n    </Cell>\n  </row>\n"},
        {"Cyrillic text as references",
         {{"CAPTION", std::string("\xD0\x94")}},
         "  <row>\n    <CAPTION>&#1044;</CAPTION>\n  </row>\n"},
    };
    // Every record is written as the single row of an answer without a schema, so the expected
    // text is the open root, the row and the closing tag. The case name is printed on failure
    // because the texts look much alike.
    for (const auto& c : cases) {
        EXPECT_EQ(written(std::nullopt, {c.record}), k_root_open + ">\n" + c.row + "</root>\n")
            << c.name;
    }
}

TEST(RowsetResponse, SchemaComesFirstAndRowsFollowInOrder) {
    // A schema is written as the first child even when no row follows it.
    EXPECT_EQ(written("<s xmlns=\"urn:s\"/>", {}),
              k_root_open + ">\n  <s xmlns=\"urn:s\"/>\n</root>\n");
    // A root without children closes itself, which is why k_root_open stops short of the bracket.
    EXPECT_EQ(written("", {}), k_root_open + "/>\n");
    // The middle record holds just a none. Its column is dropped but the row stays as an empty
    // element, so the answer still has three rows in the order given.
    EXPECT_EQ(written(std::nullopt,
                      {{{"A", std::int64_t{1}}}, {{"A", nullptr}}, {{"A", std::int64_t{3}}}}),
              k_root_open +
                  ">\n  <row>\n    <A>1</A>\n  </row>\n  <row/>\n  <row>\n    <A>3</A>\n"
                  "  </row>\n</root>\n");
}

TEST(RowsetResponse, ElementGivenTwiceEndsUpOnlyInTheLaterRow) {
    // Both records below hold this one pointer. The element is moved rather than repeated: the
    // later row takes it, and the earlier row is left empty but is still written.
    const xmla::ElementValue shared = element("<E/>");
    EXPECT_EQ(written(std::nullopt, {{{"x", shared}}, {{"x", shared}}}),
              k_root_open + ">\n  <row/>\n  <row>\n    <E/>\n  </row>\n</root>\n");
}

TEST(RowsetResponse, ManyRowsComeInSeveralPieces) {
    // Twenty thousand equal rows make the answer long enough that the content has to hand it over
    // in parts.
    std::vector<Record> rows(20000, Record{{"CATALOG_NAME", std::string("VEXA")}});
    xmla::ContentPtr content = xmla::rowset_response(std::nullopt, std::move(rows));
    vexa::xml::Writer out;
    int pieces = 0;
    std::string text;
    // The writer is emptied after every call and the parts are joined. The counter also includes
    // the last call, the one that answers false.
    for (bool more = true; more; ++pieces) {
        more = content->write_next(out);
        text += out.take();
    }
    // More than two calls means that write_next answered true at least twice, so the rows were not
    // all written in one go. Parsing the joined text and counting its rows then shows that none
    // was lost or doubled at a seam.
    EXPECT_GT(pieces, 2);
    const vexa::xml::Document doc = vexa::xml::parse_document(text);
    EXPECT_EQ(doc.root()->children("row").size(), 20000U);
}

TEST(RowsetResponse, RefusesBadInputBeforeWritingAnything) {
    // A case with a message expects a ValueError with exactly that text; the case without one
    // expects the schema's parse to fail. Names are checked inside sub-records too.
    const struct {
        const char* name;
        std::optional<std::string> xsd;
        Record record;
        const char* message;  // empty: an XML syntax error
    } cases[] = {
        {"schema that does not parse", "<a>", {}, ""},
        {"empty name", std::nullopt, {{"", std::int64_t{1}}}, "Invalid tag name ''"},
        {"name starting with a digit",
         std::nullopt,
         {{"1a", std::int64_t{1}}},
         "Invalid tag name '1a'"},
        {"name with a blank", std::nullopt, {{"a b", std::int64_t{1}}}, "Invalid tag name 'a b'"},
        {"name with a colon", std::nullopt, {{"a:b", std::int64_t{1}}}, "Invalid tag name 'a:b'"},
        {"bad sub-entry name",
         std::nullopt,
         {{"L", std::vector<SubRecord>{{{"-x", nullptr}}}}},
         "Invalid tag name '-x'"},
        {"control character in a text",
         std::nullopt,
         {{"A", std::string("a\x01")}},
         "All strings must be XML compatible: Unicode or ASCII, no NULL bytes or control "
         "characters"},
    };
    for (const auto& c : cases) {
        // write_next is never called, so each error has to come from building the response. The
        // line after the call is reached just when nothing was thrown.
        try {
            (void)xmla::rowset_response(c.xsd, {c.record});
            ADD_FAILURE() << c.name << ": no error";
        } catch (const vexa::xml::XMLSyntaxError&) {
            // Comparing with the empty message also checks the kind of error: a syntax error in a
            // case that names a message fails here.
            EXPECT_STREQ(c.message, "") << c.name;
        } catch (const vexa::util::ValueError& error) {
            EXPECT_STREQ(error.what(), c.message) << c.name;
        }
    }
}

// The match is exact and case-sensitive. A type that already starts with xsd: and the type uuid
// are left alone, while UUID and XSD:int get the prefix like any other text.
TEST(RowsetNames, ApplyXsdPrefix) {
    const std::pair<const char*, const char*> cases[] = {
        {"string", "xsd:string"}, {"xsd:int", "xsd:int"},     {"uuid", "uuid"},
        {"UUID", "xsd:UUID"},     {"XSD:int", "xsd:XSD:int"}, {"", "xsd:"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(xmla::apply_xsd_prefix(in), out) << in;
}

// Escaping goes by code point, not by byte: the two bytes D0 94 are U+0414 and give _x0414_, and
// the four bytes of U+1F600 give one escape with five digits. Text that already looks like an
// escape is kept, so a blank and a literal _x0020_ end up the same. A leading digit is kept as
// well, so the result is not always a name that rowset_response accepts.
TEST(RowsetNames, EscapeTagName) {
    const std::pair<const char*, const char*> cases[] = {
        {"CATALOG_NAME", "CATALOG_NAME"},
        {"a.b-c_9", "a.b-c_9"},
        {"Sales Amount", "Sales_x0020_Amount"},
        {"a/b", "a_x002f_b"},
        {"\xD0\x94", "_x0414_"},
        {"\xF0\x9F\x98\x80", "_x1f600_"},
        {"_x0020_", "_x0020_"},
        {"1st", "1st"},
        {"", ""},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(xmla::escape_tag_name(in), out) << in;
}

}  // namespace
