// Reading XML, whole (parse) and node by node (StreamReader): nothing outside the text is ever
// fetched or substituted, the depth limit holds, what libxml2 reports is collected per parse with
// its names (namespace errors included), and elements are found by local name.

#include <gtest/gtest.h>
#include <libxml/globals.h>
#include <libxml/parser.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/loopback_port.hpp"
#include "support/temp_dir.hpp"
#include "xml/document.hpp"
#include "xml/reader.hpp"

namespace {

using namespace vexa::xml;

// Every node of `text` read through a StreamReader, as "type:depth:name" lines.
std::vector<std::string> stream_nodes(std::string_view text, std::size_t piece = 7) {
    std::size_t pos = 0;
    // The source returns 0 once the text is used up, which the reader takes as its end. It refers
    // to locals of this function, so the reader must not leave it.
    StreamReader reader([&](char* buffer, std::size_t size) {
        const std::size_t n = std::min({size, piece, text.size() - pos});
        std::memcpy(buffer, text.data() + pos, n);
        pos += n;
        return n;
    });
    std::vector<std::string> nodes;
    while (reader.read()) {
        // The numbers are libxml2's reader node types: 1 an element, 3 a text, 5 an entity
        // reference, 10 a document type, 15 an end tag.
        std::string node = std::to_string(reader.node_type()) + ":" +
                           std::to_string(reader.depth()) + ":" + std::string(reader.local_name());
        // A value is added only where there is one, so a text at depth 3 reads "3:3:#text=..."
        // while an element ends with its name.
        if (!reader.value().empty()) node += "=" + std::string(reader.value());
        nodes.push_back(node);
    }
    return nodes;
}

// The issues of a StreamReader that stopped with an XMLSyntaxError.
std::vector<Issue> stream_failure(std::string_view text) {
    // Reads to the failure and drops the nodes seen before it. A text that passes is reported as a
    // test failure and gives an empty list.
    try {
        stream_nodes(text);
    } catch (const XMLSyntaxError& error) {
        return error.issues();
    }
    ADD_FAILURE() << "no XMLSyntaxError for " << text;
    return {};
}

// Warnings are passed over; an empty string means that no error was reported.
std::string first_error_text(const std::vector<Issue>& issues) {
    for (const Issue& issue : issues) {
        if (issue.is_error()) return issue_text(issue);
    }
    return "";
}

// Each start tag takes 3 bytes on a single line, so the tag of level n begins at column 3(n-1)+1.
// The test of the nesting limit relies on that.
std::string nested(int depth) {
    std::string text;
    for (int i = 0; i < depth; ++i) text += "<e>";
    for (int i = 0; i < depth; ++i) text += "</e>";
    return text;
}

TEST(XmlReading, NothingOutsideTheTextIsFetchedOrRead) {
    const vexa::test::SilentListener listener;
    const vexa::test::TempDir dir;
    const std::string secret_path = (dir / "secret.txt").string();
    std::ofstream(secret_path) << "SECRET";
    const std::string url = "http://127.0.0.1:" + std::to_string(listener.port());
    // Four ways out of the text in one document: an external subset, a parameter entity used
    // inside the subset, and two general entities used in the root, one on the network and one in
    // a file.
    const std::string text =
        "<!DOCTYPE r SYSTEM \"" + url + "/dtd\" [\n" + "<!ENTITY % remote SYSTEM \"" + url +
        "/pe\">\n%remote;\n" + "<!ENTITY net SYSTEM \"" + url + "/entity\">\n" +
        "<!ENTITY file SYSTEM \"file://" + secret_path + "\">\n]>\n" + "<r a=\"x\">&net;&file;</r>";

    // Unlike an undeclared name, a declared entity leaves the document well formed; it is merely
    // not substituted.
    const Parsed parsed = parse(text);
    ASSERT_TRUE(parsed.well_formed()) << first_error_text(parsed.issues);
    const Element root = *parsed.document.root();
    EXPECT_EQ(root.text(), std::nullopt);  // two entity references, not their content
    int references = 0;
    // Walks libxml2's own nodes, because text() alone could not tell an unexpanded reference from
    // a missing one.
    for (const xmlNode* node = root.node()->children; node != nullptr; node = node->next) {
        EXPECT_EQ(node->type, XML_ENTITY_REF_NODE);
        ++references;
    }
    EXPECT_EQ(references, 2);

    const std::vector<std::string> nodes = stream_nodes(text);
    EXPECT_EQ(std::count_if(nodes.begin(), nodes.end(),
                            [](const std::string& n) { return n.find("SECRET") != n.npos; }),
              0);
    // Checked before libxml2 is called directly below, so the result speaks for the two readers
    // alone.
    EXPECT_FALSE(listener.was_reached());

    // The same document read by libxml2 with entity substitution does read the file: what the
    // options above keep out is really there.
    xmlSetStructuredErrorFunc(nullptr, [](void*, xmlErrorPtr) {});
    // NOENT asks for substitution, so the file entity is read here; NONET still keeps libxml2 off
    // the network.
    xmlDocPtr expanded = xmlReadMemory(text.data(), static_cast<int>(text.size()), nullptr, nullptr,
                                       XML_PARSE_NOENT | XML_PARSE_NONET);
    // Fatal on failure, since the lines below use the document.
    ASSERT_NE(expanded, nullptr);
    xmlChar* content = xmlNodeGetContent(xmlDocGetRootElement(expanded));
    EXPECT_NE(std::string(reinterpret_cast<char*>(content)).find("SECRET"), std::string::npos);
    // libxml2 hands over ownership of both the content string and the document, and each has its
    // own function to free it.
    xmlFree(content);
    xmlFreeDoc(expanded);
    // Takes the silent handler away again, so that it does not swallow the errors of tests that
    // run later in this thread.
    xmlSetStructuredErrorFunc(nullptr, nullptr);
}

TEST(XmlReading, EntitiesStayReferencesAndExpansionBombsAreRefused) {
    const Parsed plain = parse("<!DOCTYPE r [<!ENTITY e \"expanded\">]><r a=\"&e;\">&e;</r>");
    ASSERT_TRUE(plain.well_formed());
    const Element root = *plain.document.root();
    // The reference is the first child, so no text stands before it.
    EXPECT_EQ(root.text(), std::nullopt);
    // In an attribute the reference is written back as it stood, so a caller sees "&e;" and not
    // "expanded".
    EXPECT_EQ(root.attribute("a"), "&e;");
    // The stream reader shows the document type as a node of its own (10) and the reference as a
    // node inside the element (5, at depth 1), without a value.
    EXPECT_EQ(stream_nodes("<!DOCTYPE r [<!ENTITY e \"expanded\">]><r>&e;</r>"),
              (std::vector<std::string>{"10:0:r", "1:0:r", "5:1:e", "15:0:r"}));

    // l1 stands for 10 copies of "lol", l2 for 100, and so on up to l9 with 10^9.
    std::string bomb = "<!DOCTYPE b [<!ENTITY l0 \"lol\">";
    for (int i = 1; i < 10; ++i) {
        bomb += "<!ENTITY l" + std::to_string(i) + " \"";
        for (int j = 0; j < 10; ++j) bomb += "&l" + std::to_string(i - 1) + ";";
        bomb += "\">";
    }
    bomb += "]><b>&l9;</b>";
    const auto start = std::chrono::steady_clock::now();
    const Parsed refused = parse(bomb);
    EXPECT_FALSE(refused.well_formed());
    EXPECT_FALSE(refused.document);
    // Here the entities are known, so the refusal names the expansion itself rather than an
    // undefined entity.
    EXPECT_EQ(error_code_name(refused.issues.front().code), "ERR_ENTITY_LOOP");
    // A refusal that came after most of the expansion would pass the checks above but not this
    // one.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

TEST(XmlReading, TheNestingLimitHolds) {
    // libxml2 counts the open elements above the one it starts: 257 levels are read, 258 not.
    EXPECT_TRUE(parse(nested(257)).well_formed());
    const Parsed deep = parse(nested(258));
    EXPECT_FALSE(deep.document);
    // The 257 accepted start tags fill columns 1 to 771, so the refused one begins at column 772.
    EXPECT_EQ(first_error_text(deep.issues),
              "<string>:1:772:FATAL:PARSER:ERR_INTERNAL_ERROR: Excessive depth in document: 256 "
              "use XML_PARSE_HUGE option");
    // Only the messages are compared. 5000 levels show that a document far beyond the limit is
    // stopped for the same reason as one just over it.
    const std::vector<Issue> streamed = stream_failure(nested(5000));
    ASSERT_FALSE(streamed.empty());
    EXPECT_EQ(streamed.back().message, deep.issues.front().message);
}

// libxml2's cost grows with the square of the attributes of one element: more than 1,000 are
// refused before it reads the text, counted in one pass over the markup.
TEST(XmlReading, TheAttributeLimitHolds) {
    const auto element = [](std::size_t attributes, const std::string& extra = "") {
        std::string text = "<r>\n<e" + extra;
        for (std::size_t i = 0; i < attributes; ++i) text += " a" + std::to_string(i) + "=\"1\"";
        return text + "/></r>";
    };
    // Exactly 1000 is still accepted.
    EXPECT_TRUE(parse(element(1000)).well_formed());
    // What only looks like attributes does not count: '=' in values, comments, CDATA, text.
    EXPECT_TRUE(parse(element(999, " v='" + std::string(5000, '=') + "'")).well_formed());
    // 15,000 equals signs and not one attribute: a count of '=' characters would refuse this
    // document.
    EXPECT_TRUE(parse("<r><!--" + std::string(5000, '=') + "--><![CDATA[" + std::string(5000, '=') +
                      "]]>" + std::string(5000, '=') + "</r>")
                    .well_formed());
    // 1001 is the first number refused. With 100,000 the message and position stay the same, as
    // the refusal points to the start of the element and not to the attribute that went too far.
    for (const std::size_t attributes : {1001U, 100000U}) {
        const Parsed crowded = parse(element(attributes));
        EXPECT_FALSE(crowded.document) << attributes;
        EXPECT_EQ(first_error_text(crowded.issues),
                  "<string>:2:1:FATAL:PARSER:ERR_INTERNAL_ERROR: Excessive number of attributes on "
                  "one element: more than 1000");
    }
}

TEST(XmlReading, OptionsThatLoadOrLiftLimitsAreRefused) {
    // The options are tried one at a time, so each must be refused by itself and not just in
    // company.
    for (const int option : {XML_PARSE_NOENT, XML_PARSE_DTDLOAD, XML_PARSE_DTDATTR,
                             XML_PARSE_DTDVALID, XML_PARSE_XINCLUDE, XML_PARSE_HUGE}) {
        EXPECT_THROW((void)parse("<r/>", option), std::invalid_argument) << option;
        // The constructor must throw, before read() is ever called; the source only reports an
        // empty input.
        EXPECT_THROW(StreamReader([](char*, std::size_t) { return std::size_t{0}; }, option),
                     std::invalid_argument)
            << option;
    }
    // Options that keep to the text are the caller's to add.
    const Parsed cdata = parse("<r><![CDATA[a<b]]></r>", XML_PARSE_NOCDATA);
    // Without the option this child would be a CDATA section node. A text node proves that the
    // option was passed on to libxml2.
    EXPECT_EQ(cdata.document.root()->node()->children->type, XML_TEXT_NODE);
}

TEST(XmlReading, IssuesCarryLibxml2sLevelsDomainsCodesAndPositions) {
    struct Case {
        const char* text;
        bool well_formed;
        const char* issue;               // the first issue, as issue_text writes it
        const char* streamed = nullptr;  // the StreamReader's, when it differs
    };
    // The expected texts read name, line, column, level, domain, code, message. For the empty
    // document the two readers report different codes, so that case names both. The last case is a
    // warning and must leave the document well formed.
    const Case cases[] = {
        {"<a:b/>", false,
         "<string>:1:5:ERROR:NAMESPACE:NS_ERR_UNDEFINED_NAMESPACE: Namespace prefix a on b is "
         "not defined"},
        {"<a><b></a>", false,
         "<string>:1:11:FATAL:PARSER:ERR_TAG_NAME_MISMATCH: Opening and ending tag mismatch: b "
         "line 1 and a"},
        {"<r>&nope;</r>", false,
         "<string>:1:10:FATAL:PARSER:ERR_UNDECLARED_ENTITY: Entity 'nope' not defined"},
        {"", false, "<string>:1:1:FATAL:PARSER:ERR_DOCUMENT_EMPTY: Document is empty",
         "<string>:1:1:FATAL:PARSER:ERR_DOCUMENT_END: Extra content at the end of the document"},
        {"<a xmlns=\"foo\"/>", true,
         "<string>:1:15:WARNING:NAMESPACE:WAR_NS_URI_RELATIVE: xmlns: URI foo is not absolute"},
    };
    for (const Case& c : cases) {
        const Parsed parsed = parse(c.text);
        EXPECT_EQ(parsed.well_formed(), c.well_formed) << c.text;
        // Fatal, since front() on an empty list is undefined.
        ASSERT_FALSE(parsed.issues.empty()) << c.text;
        EXPECT_EQ(issue_text(parsed.issues.front()), c.issue);
        // A warning must neither make parse_document throw nor stop the stream reader, while an
        // error must stop the latter with the same first issue.
        if (c.well_formed) {
            EXPECT_NO_THROW((void)parse_document(c.text));
            EXPECT_NO_THROW(stream_nodes(c.text));
        } else {
            EXPECT_EQ(issue_text(stream_failure(c.text).front()),
                      c.streamed != nullptr ? c.streamed : c.issue)
                << c.text;
        }
    }
    // parse() returns its issues; parse_document() throws them. A namespace error must count too,
    // although libxml2 gives it the level ERROR and not FATAL.
    try {
        (void)parse_document("<a:b/>");
        ADD_FAILURE() << "a namespace error passed";
    } catch (const XMLSyntaxError& error) {
        // The exception words the position differently from issue_text: after the message, and
        // without level, domain and code.
        EXPECT_STREQ(error.what(), "Namespace prefix a on b is not defined, line 1, column 5");
        EXPECT_EQ(error.type_name(), "XMLSyntaxError");
        EXPECT_EQ(error.issues().size(), 1u);
    }
    EXPECT_EQ(level_name(3), "FATAL");
    EXPECT_EQ(domain_name(8), "IO");
    EXPECT_EQ(error_code_name(XML_IO_NETWORK_ATTEMPT), "IO_NETWORK_ATTEMPT");
    // Numbers without a name are written as digits instead of being dropped, so 9, 99 and 99999
    // appear as they are, and a position that was not set reads 0:0.
    EXPECT_EQ(issue_text(Issue{.level = 9, .domain = 99, .code = 99999, .message = "m"}),
              "<string>:0:0:9:99:99999: m");
}

// A handler of the caller's own, to see that a parse leaves this thread's handler as it was.
std::vector<std::string> g_outside;
// A plain function, as libxml2 takes a C function pointer that cannot capture; hence the global
// list. The message is stored as a string of its own, since the error record belongs to libxml2.
void outside_handler(void*, xmlErrorPtr error) { g_outside.emplace_back(error->message); }

TEST(XmlReading, EachParseHasItsOwnHandlerAndPutsBackTheThreads) {
    // Installed before the two parses, so that anything they let through would land in g_outside.
    xmlSetStructuredErrorFunc(nullptr, outside_handler);
    const Parsed first = parse("<a><b></a>");
    const Parsed second = parse("<a:b/>");
    EXPECT_EQ(first.issues.size(), 2u);  // the mismatch and the premature end
    // One issue and not three: the second parse starts with a list of its own.
    EXPECT_EQ(second.issues.size(), 1u);
    EXPECT_TRUE(g_outside.empty());
    // libxml2 keeps this handler per thread. Each parse has to put back what it found, not merely
    // clear it.
    EXPECT_EQ(xmlStructuredError, outside_handler);
    // The counter-check: a direct libxml2 call on an unclosed element does reach the outside
    // handler, so the empty list above was not due to a handler that never works.
    xmlDocPtr doc = xmlReadMemory("<x>", 3, nullptr, nullptr, XML_PARSE_NONET);
    EXPECT_EQ(doc, nullptr);
    EXPECT_FALSE(g_outside.empty());
    xmlSetStructuredErrorFunc(nullptr, nullptr);
}

TEST(XmlReading, ElementsAreFoundByLocalNameWhateverTheirNamespace) {
    const Document doc = parse_document(
        "<soap:Envelope xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\">"
        "<soap:Body><Execute xmlns=\"urn:schemas-microsoft-com:xml-analysis\">"
        "<Command><Statement>SELECT 1</Statement></Command>"
        "<Properties><PropertyList><Catalog>Model</Catalog><Format>Multidimensional</Format>"
        "<LocaleIdentifier/></PropertyList></Properties>"
        "<Restrictions x:kind=\"k\" kind=\"plain\" xmlns:x=\"urn:x\"/>"
        "</Execute></soap:Body></soap:Envelope>");
    const Element envelope = *doc.root();
    EXPECT_EQ(envelope.local_name(), "Envelope");
    EXPECT_EQ(envelope.namespace_uri(), "http://schemas.xmlsoap.org/soap/envelope/");
    // Prefixes play no part in the search: "Body" finds soap:Body, and "Execute" is found in its
    // own default namespace.
    const Element execute = *envelope.child("Body")->child("Execute");
    EXPECT_EQ(execute.namespace_uri(), "urn:schemas-microsoft-com:xml-analysis");
    // descendant() searches at any depth, while child() sees direct children alone: Statement lies
    // four levels below the envelope, so the next line finds nothing.
    EXPECT_EQ(envelope.descendant("Statement")->text(), "SELECT 1");
    EXPECT_EQ(envelope.child("Statement"), std::nullopt);
    EXPECT_EQ(envelope.descendant("Missing"), std::nullopt);
    const Element list = *execute.descendant("PropertyList");
    std::vector<std::string> names;
    for (const Element& property : list.children()) names.emplace_back(property.local_name());
    EXPECT_EQ(names, (std::vector<std::string>{"Catalog", "Format", "LocaleIdentifier"}));
    EXPECT_EQ(list.children("Format").size(), 1u);
    // An element that is there but empty has no text at all, which is not the same as an empty
    // text.
    EXPECT_EQ(list.child("LocaleIdentifier")->text(), std::nullopt);
    const Element restrictions = *execute.child("Restrictions");
    // x:kind comes first in the markup, yet a name without a namespace must pick the plain
    // attribute. The URI in the next check selects the other one.
    EXPECT_EQ(restrictions.attribute("kind"), "plain");
    EXPECT_EQ(restrictions.attribute("kind", "urn:x"), "k");
    EXPECT_EQ(restrictions.attribute("other"), std::nullopt);
}

TEST(XmlReading, TextIsWhatStandsBeforeTheFirstChild) {
    // The expected text is optional because "no text" and "empty text" differ: <e/> gives none,
    // but an empty CDATA section is a node and gives "". Texts and CDATA sections side by side are
    // joined up to the first element, so "x", "<y>" and "z" become "x<y>z", and "c" after <b/> is
    // left out.
    const struct {
        const char* xml;
        std::optional<std::string> text;
    } cases[] = {
        {"<e>a<b/>c</e>", "a"},
        {"<e/>", std::nullopt},
        {"<e><b/>c</e>", std::nullopt},
        {"<e><![CDATA[]]></e>", ""},
        {"<e>x<![CDATA[<y>]]>z<b/></e>", "x<y>z"},
        {"<e>&lt;&#1044;&#128512;</e>", "<\xD0\x94\xF0\x9F\x98\x80"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parse_document(c.xml).root()->text(), c.text) << c.xml;
    }
}

TEST(XmlReading, TheStreamReaderWalksNodesFromASourceInPieces) {
    const std::string text =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<x:sheet xmlns:x=\"urn:s\"><row r=\"1\"><c t=\"s\">\xD0\x94</c><c/></row></x:sheet>";
    // One byte at a time, so the two bytes of the Cyrillic letter arrive in separate calls. The
    // declaration gives no node, and <c/> gives a start (1) without an end (15), unlike the <c>
    // that has content.
    EXPECT_EQ(stream_nodes(text, 1),
              (std::vector<std::string>{"1:0:sheet", "1:1:row", "1:2:c", "3:3:#text=\xD0\x94",
                                        "15:2:c", "1:2:c", "15:1:row", "15:0:sheet"}));
    std::size_t pos = 0;
    StreamReader reader([&](char* buffer, std::size_t size) {
        const std::size_t n = std::min(size, text.size() - pos);
        std::memcpy(buffer, text.data() + pos, n);
        pos += n;
        return n;
    });
    // The order of the calls matters: the first read() stands on the sheet element and the second
    // on the row, and the accessors speak of the current node.
    ASSERT_TRUE(reader.read());
    EXPECT_EQ(reader.namespace_uri(), "urn:s");
    ASSERT_TRUE(reader.read());
    EXPECT_EQ(reader.attribute("r"), "1");
    EXPECT_FALSE(reader.is_empty_element());
    // Both cells are named c, so the empty one has to be told by is_empty_element(); the first
    // cell, its text and its end tag are passed over.
    while (reader.read() && !(reader.local_name() == "c" && reader.is_empty_element())) {
    }
    // The attribute t belongs to the first cell and must not linger when the reader has moved on.
    EXPECT_EQ(reader.attribute("t"), std::nullopt);
}

TEST(XmlReading, ASourceThatFailsStopsTheReaderWithItsOwnError) {
    int calls = 0;
    StreamReader reader([&](char* buffer, std::size_t) -> std::size_t {
        // The second call fails while <r> and <a> are still open, so the reader could take it for
        // a document cut short.
        if (++calls > 1) throw std::runtime_error("the entry is damaged");
        std::memcpy(buffer, "<r><a>", 6);
        return 6;
    });
    try {
        while (reader.read()) {
        }
        ADD_FAILURE() << "the failure of the source was lost";
    } catch (const std::runtime_error& error) {
        // The source's own message must come out, not a complaint about missing end tags.
        EXPECT_STREQ(error.what(), "the entry is damaged");
    }
    // A reader that has failed stays failed: asking for another node throws again instead of
    // reporting the end.
    EXPECT_THROW(reader.read(), std::runtime_error);
}

}  // namespace
