// The XMLA vocabulary and the SOAP envelope: namespace maps in their order, the short host
// name, time stamps, and envelopes written as the peers read them.

#include "xmla/common.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "data/result_writer.hpp"
#include "util/datetime.hpp"
#include "xml/document.hpp"
#include "xmla/rowset.hpp"

namespace {

namespace xmla = vexa::xmla;
using vexa::util::Date;
using vexa::util::DateTime;
using vexa::util::Time;

// A std::string and not a literal, so that the expected URIs can be joined with +.
const std::string k_as = "http://schemas.microsoft.com/analysisservices/";

// The size follows from the layout: one default entry and two for each of 14 versions make 29.
// Counting versions from 0, version v sits at 1 + 2v and 2 + 2v, so the last one, v = 13, takes 27
// and 28. The samples test both ends and points between.
TEST(XmlaNamespaces, MainNamespaceMapHasTheDefaultThenTwoPrefixesPerEngineVersion) {
    const xmla::NamespaceMap& map = xmla::main_ns_map();
    // ASSERT stops the test here when the size is wrong, since the entries are then read by index
    // without a bounds check.
    ASSERT_EQ(map.size(), 29U);
    const struct {
        std::size_t index;
        const char* prefix;
        std::string uri;
    } cases[] = {
        {0, "", "urn:schemas-microsoft-com:xml-analysis"},
        {1, "ddl2", k_as + "2003/engine/2"},
        {2, "ddl2_2", k_as + "2003/engine/2/2"},
        {3, "ddl100", k_as + "2008/engine/100"},
        {12, "ddl410_410", k_as + "2012/engine/410/410"},
        {18, "ddl700_700", k_as + "2018/engine/700/700"},
        {19, "ddl800", k_as + "2018/engine/800"},
        {27, "ddl921", k_as + "2021/engine/921"},
        {28, "ddl921_921", k_as + "2021/engine/921/921"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(map[c.index].first, c.prefix) << c.index;
        EXPECT_EQ(map[c.index].second, c.uri) << c.index;
    }
    const xmla::NamespaceMap& response = xmla::response_nsmap();
    ASSERT_EQ(response.size(), 3U);
    // The order is checked along with the values, because a namespace map is a sequence and not a
    // lookup table.
    EXPECT_EQ(response[0], xmla::NamespaceDecl("xsi", "http://www.w3.org/2001/XMLSchema-instance"));
    EXPECT_EQ(response[1], xmla::NamespaceDecl("xsd", "http://www.w3.org/2001/XMLSchema"));
    EXPECT_EQ(response[2], xmla::NamespaceDecl("msxmla", k_as + "2003/xmla"));
    EXPECT_EQ(xmla::engine_ns, k_as + "2003/engine");
}

// The first source that is set wins, and the result is cut at its first dot. The optionals keep
// "not set" apart from "set to an empty string": just the former falls through to the next source.
TEST(XmlaNames, ShortHostNameFollowsTheEnvironmentThenTheNodeName) {
    const struct {
        std::optional<std::string> hostname;
        std::optional<std::string> computername;
        const char* node;
        const char* expected;
    } cases[] = {
        {"build-7.corp.example", "WINBOX", "node", "build-7"},
        {"", "WINBOX", "node", ""},  // set, even empty, wins
        {std::nullopt, "WINBOX.local", "node", "WINBOX"},
        {std::nullopt, std::nullopt, "a.b.c.d", "a"},
        {std::nullopt, std::nullopt, "plain", "plain"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(xmla::short_host_name(c.hostname, c.computername, c.node), c.expected) << c.node;
    }
}

TEST(XmlaNames, TimestampsCarryMicrosecondsOnlyWhenThereAreAny) {
    const Date day = Date::from_civil(2024, 1, 5);
    EXPECT_EQ(xmla::xml_timestamp(DateTime::from_parts(day, Time::from_civil(10, 0, 0))),
              "2024-01-05T10:00:00");
    EXPECT_EQ(xmla::xml_timestamp(DateTime::from_parts(day, Time::from_civil(10, 0, 0, 1))),
              "2024-01-05T10:00:00.000001");
    const std::size_t now = xmla::xml_now().size();
    // The current time may or may not fall on a whole second, so both lengths are right: 19
    // characters up to the seconds, or 26 with a dot and six digits.
    EXPECT_TRUE(now == 19 || now == 26) << xmla::xml_now();
}

// The content of a Discover answer, as a parsed tree.
xmla::ContentPtr content(const char* text) {
    return xmla::tree_content(vexa::xml::parse_document(text));
}

TEST(SoapEnvelope, IsWrittenWithOrWithoutTheSessionHeader) {
    const char* body =
        R"(<DiscoverResponse xmlns="urn:schemas-microsoft-com:xml-analysis"><return/></DiscoverResponse>)";
    const std::string without =
        "<soap:Envelope xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\">\n"
        "  <soap:Body>\n"
        "    <DiscoverResponse xmlns=\"urn:schemas-microsoft-com:xml-analysis\">\n"
        "      <return/>\n"
        "    </DiscoverResponse>\n"
        "  </soap:Body>\n"
        "</soap:Envelope>\n";
    EXPECT_EQ(xmla::wrap_in_soap(std::nullopt, content(body)), without);
    // An empty session id counts as none: no Header element is written, not even an empty one.
    EXPECT_EQ(xmla::wrap_in_soap("", content(body)), without);
    EXPECT_EQ(xmla::wrap_in_soap("5c0b7c2e-0f00-11ef-9a3b-0242ac120002", content(body)),
              "<soap:Envelope xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\">\n"
              "  <soap:Header>\n"
              "    <Session xmlns=\"urn:schemas-microsoft-com:xml-analysis\" "
              "SessionId=\"5c0b7c2e-0f00-11ef-9a3b-0242ac120002\"/>\n"
              "  </soap:Header>\n"
              "  <soap:Body>\n"
              "    <DiscoverResponse xmlns=\"urn:schemas-microsoft-com:xml-analysis\">\n"
              "      <return/>\n"
              "    </DiscoverResponse>\n"
              "  </soap:Body>\n"
              "</soap:Envelope>\n");
}

// The entity in the input is parsed to a bare ampersand and escaped once on output, so it appears
// as &amp; again and is not doubled.
TEST(SoapEnvelope, CyrillicTextBecomesReferencesAndEveryByteIsAscii) {
    const std::string text = xmla::wrap_in_soap(
        std::nullopt,
        content(
            "<r><caption>\xD0\x94\xD0\xB0\xD0\xBD\xD0\xBD\xD1\x8B\xD0\xB5 &amp; co</caption></r>"));
    EXPECT_NE(text.find("<caption>&#1044;&#1072;&#1085;&#1085;&#1099;&#1077; &amp; co</caption>"),
              std::string::npos)
        << text;
    // The cast matters where char is signed: a byte such as D0 would be negative there and pass
    // the comparison.
    for (const char c : text) EXPECT_LT(static_cast<unsigned char>(c), 128U);
}

TEST(SoapEnvelope, NestedContentOpensItsTagsAroundTheInnerElement) {
    // The list runs from the outermost tag inwards, and the given content ends up inside the last
    // one.
    auto inner = xmla::nested({{.name = "DiscoverResponse", .namespaces = {{"", "urn:x"}}},
                               {.name = "return", .attributes = {{"a", "1 < 2"}}}},
                              content("<root/>"));
    EXPECT_EQ(xmla::wrap_in_soap(std::nullopt, std::move(inner)),
              "<soap:Envelope xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\">\n"
              "  <soap:Body>\n"
              "    <DiscoverResponse xmlns=\"urn:x\">\n"
              "      <return a=\"1 &lt; 2\">\n"
              "        <root/>\n"
              "      </return>\n"
              "    </DiscoverResponse>\n"
              "  </soap:Body>\n"
              "</soap:Envelope>\n");
    // The name is checked when the nesting is built, before there is an envelope or a writer.
    EXPECT_THROW((void)xmla::nested({{.name = "bad name"}}, nullptr), vexa::util::ValueError);
}

TEST(SoapEnvelope, TheWriterHandsOutTheEnvelopeInPiecesOfAtLeastTheAskedSize) {
    // Builds the same answer anew for each use, since the rows are moved into the response. Both
    // the whole text and the pieces can then be made from equal content.
    const auto rowset = [] {
        std::vector<xmla::Record> rows;
        for (std::int64_t i = 0; i < 5000; ++i) rows.push_back({{"n", i}});
        return xmla::rowset_response(std::nullopt, std::move(rows));
    };
    const std::string whole = xmla::wrap_in_soap("s-1", rowset());
    const std::unique_ptr<vexa::data::ResultWriter> writer = xmla::soap_writer("s-1", rowset());
    EXPECT_EQ(writer->content_type(), "text/xml; charset=utf-8");
    EXPECT_TRUE(writer->streams());
    std::vector<std::string> pieces;
    // next() returns false together with the last piece, so the piece is stored before the
    // condition is tested; stopping on false without storing it would lose the end of the
    // envelope.
    for (bool more = true; more;) {
        std::string piece;
        more = writer->next(piece, 4096);
        pieces.push_back(std::move(piece));
    }
    std::string joined;
    for (const std::string& piece : pieces) joined += piece;
    EXPECT_EQ(joined, whole);
    EXPECT_TRUE(whole.starts_with("<soap:Envelope"));
    EXPECT_TRUE(whole.ends_with("</soap:Envelope>\n"));
    // The rows come a batch at a time, gathered into pieces of at least the size asked for.
    EXPECT_GT(pieces.size(), 2U);
    // The last piece is left out because it holds whatever remains and may be shorter.
    for (std::size_t i = 0; i + 1 < pieces.size(); ++i) EXPECT_GE(pieces[i].size(), 4096U);
    std::string after;
    // Asking again after the end must add nothing and report the end once more.
    EXPECT_FALSE(writer->next(after));
    EXPECT_TRUE(after.empty());
}

// Peers choose their own prefixes, so x:Discover has to give the same name as an element without
// one.
TEST(SoapEnvelope, TagNameIsTheLocalName) {
    const vexa::xml::Document doc = vexa::xml::parse_document(
        R"(<x:Discover xmlns:x="urn:schemas-microsoft-com:xml-analysis"/>)");
    EXPECT_EQ(xmla::get_tag_name(*doc.root()), "Discover");
}

}  // namespace
