// Reading XML as events (PushReader): the events of a document whatever the pieces its source
// hands out, attribute values and texts decoded as the tree reader decodes them, nothing outside
// the text ever fetched or expanded, the nesting limit and libxml2's issues as the other readers
// have them, and failures of the source and the handler passed on.

#include "xml/push_reader.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/loopback_port.hpp"
#include "support/temp_dir.hpp"
#include "xml/document.hpp"

namespace {

using namespace vexa::xml;

// The events as lines: "<name{uri} a=v>" (the uri when there is one), "</name>", and the text
// between two element events as one "'text'" line.
class Recorder : public EventHandler {
  public:
    std::vector<std::string> lines;
    // Text may arrive in several calls for one run (a piece of the source ends, a reference is
    // decoded, CDATA begins), so it gathers here until the next element event and the lines do not
    // depend on how it was cut.
    std::string pending;
    // Optional hook for tests that throw or stop from inside a callback. It runs after the line is
    // stored, so the element that triggers it is still recorded.
    std::function<void(std::string_view)> on_start;

    void start_element(std::string_view name, std::string_view uri,
                       std::span<const EventAttribute> attributes) override {
        flush();
        std::string line = "<" + std::string(name);
        if (!uri.empty()) line += "{" + std::string(uri) + "}";
        for (const EventAttribute& a : attributes) {
            line += " " + std::string(a.local_name);
            if (!a.namespace_uri.empty()) line += "{" + std::string(a.namespace_uri) + "}";
            line += "=" + std::string(a.value);
        }
        lines.push_back(line + ">");
        if (on_start) on_start(name);
    }
    void end_element(std::string_view name, std::string_view) override {
        flush();
        lines.push_back("</" + std::string(name) + ">");
    }
    void text(std::string_view piece) override { pending += piece; }
    // Runs before an element line is added, which keeps the text in document order. No event
    // follows the last tag, so whoever reads the lines must call it once more at the end. With
    // nothing pending it adds no line.
    void flush() {
        if (!pending.empty()) lines.push_back("'" + pending + "'");
        pending.clear();
    }
};

// Makes a source handing out at most `piece` bytes a call and 0 at the end: 16 bytes in pieces of
// 7 come as 7, 7, 2, 0. The position belongs to the caller and is held by reference, and the text
// is only viewed, so both must outlive the source.
PushReader::Source pieces_of(std::string_view text, std::size_t piece, std::size_t& pos) {
    return [text, piece, &pos](char* buffer, std::size_t size) {
        const std::size_t n = std::min({size, piece, text.size() - pos});
        std::memcpy(buffer, text.data() + pos, n);
        pos += n;
        return n;
    };
}

// Reads to the end and returns the lines. An XMLSyntaxError passes through to the caller, and the
// lines gathered so far are then lost; tests that need them keep a Recorder of their own.
std::vector<std::string> events(std::string_view text, std::size_t piece = 7) {
    Recorder recorder;
    std::size_t pos = 0;
    PushReader reader(pieces_of(text, piece, pos), recorder);
    while (reader.feed()) {
    }
    // Once the end is reached, a further call must keep saying so rather than ask for more or
    // throw.
    EXPECT_FALSE(reader.feed());
    recorder.flush();
    return recorder.lines;
}

// The issues of a document that must be refused. Exceptions of another type are not caught and
// fail the test by themselves; a document that passes is reported here and gives an empty list.
std::vector<Issue> failure(std::string_view text) {
    try {
        events(text);
    } catch (const XMLSyntaxError& error) {
        return error.issues();
    }
    ADD_FAILURE() << "no XMLSyntaxError for " << text;
    return {};
}

// Skips warnings, which may stand before the error, and gives an empty string when there is no
// error.
std::string first_error_text(const std::vector<Issue>& issues) {
    for (const Issue& issue : issues)
        if (issue.is_error()) return issue_text(issue);
    return "";
}

// The events of `text` on the fast road (the document read again from its start where the
// road is left) or, with `fast` false, by libxml2 alone; a failure as "error: " and its first
// issue. `by_libxml2` tells which road the reader ended on.
std::vector<std::string> road_events(std::string_view text, bool fast, std::size_t piece,
                                     bool* by_libxml2 = nullptr) {
    Recorder recorder;
    std::size_t pos = 0;
    // Left empty, this tells the reader that the text cannot be read again, which keeps it on
    // libxml2 from the first byte.
    std::function<PushReader::Source()> reopen;
    if (fast)
        reopen = [&] {
            // Both sources share this position. Without the reset the second reading would go on
            // where the first one stopped instead of at the start of the document.
            pos = 0;
            return pieces_of(text, piece, pos);
        };
    PushReader reader(pieces_of(text, piece, pos), recorder, reopen);
    try {
        while (reader.feed()) {
        }
    } catch (const XMLSyntaxError& error) {
        // Text still pending came before the error, so it has to be written before the error line.
        // The flush after the loop then finds nothing left to add.
        recorder.flush();
        recorder.lines.push_back("error: " + first_error_text(error.issues()));
    }
    recorder.flush();
    // Asked after the loop, because the reader may change roads in the middle of a document.
    if (by_libxml2 != nullptr) *by_libxml2 = reader.by_libxml2();
    return recorder.lines;
}

TEST(XmlPushReader, TheFastRoadHandsOutWhatLibxml2Does) {
    struct Case {
        const char* name;
        std::string text;
        bool fast;  // read by the fast road to its end
    };
    // The root stays open here, so a case that begins with it has to add its own </w>; "cut short"
    // leaves that out on purpose.
    const std::string ns = "<w xmlns=\"urn:a\" xmlns:p=\"http://b.example/c\">";
    const Case cases[] = {
        {"plain",
         "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\r\n" + ns +
             "<p:r a=\"1\" p:b=\'&lt;&amp;&#x44;&quot;\' xml:space=\"preserve\">x &gt; y"
             "\xD0\x94&#1044;&#128512;</p:r><e/>\n<e a=\"&#9;\"></e ></w>\n",
         true},
        {"declaration in other words", "<?xml version='1.0' encoding='utf-8'?><r/>", true},
        {"a comment inside", ns + "<r>a</r><r>b<!-- c -->d</r><r>e</r></w>", false},
        {"CDATA", ns + "<r>a<![CDATA[<b>]]>c</r></w>", false},
        {"a line end in a text", ns + "<r>a\r\nb</r></w>", false},
        {"a tab in a value", ns + "<r a=\"x\ty\"/></w>", false},
        {"an undeclared entity", ns + "<r>a&b;c</r></w>", false},
        {"a bad character reference", ns + "<r>a&#0;c</r></w>", false},
        {"a document type", "<!DOCTYPE w [<!ENTITY e \"x\">]><w>&e;</w>", false},
        {"a processing instruction", "<?pi x?><w/>", false},
        {"a byte order mark", "\xEF\xBB\xBF<w/>", false},
        {"another encoding", "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><w>\xE9</w>", false},
        {"bad UTF-8", ns + "<r>a\xC3(</r></w>", false},
        {"U+FFFF", ns + "<r>\xEF\xBF\xBF</r></w>", false},
        {"mismatched tags", ns + "<r><s></r></s></w>", false},
        {"an unbound prefix", ns + "<r q:a=\"1\"/></w>", false},
        {"a repeated attribute", ns + "<r a=\"1\" a=\"2\"/></w>", false},
        {"a repeated namespaced attribute",
         "<w xmlns:p=\"urn:x\" xmlns:q=\"urn:x\"><r p:a=\"1\" q:a=\"2\"/></w>", false},
        {"a relative namespace", "<w xmlns=\"rel\"><r/></w>", false},
        {"no blank between attributes", ns + "<r a=\"1\"b=\"2\"/></w>", false},
        {"]]> in a text", ns + "<r>a]]>b</r></w>", false},
        {"a second root", "<w/><w/>", false},
        {"cut short", ns + "<r>a</r>", false},
        {"text after the root", "<w/>x", false},
        {"empty", "", false},
        {"a lone text", "x", false},
        {"long names, nested and closed with blanks",
         ns + "<sheetData><p:sheetData a=\'x\"y\' bc=\"\"><sheetDataX/></p:sheetData "
              "></sheetData></w>",
         true},
        {"an end tag one byte off a long name", ns + "<abcdefghi></abcdefghj></w>", false},
        {"an end tag longer than its start tag", ns + "<r></rx></w>", false},
        {"a NUL byte in a value", ns + "<r a=\"1" + std::string(1, '\0') + "\"/></w>", false},
        {"a NUL byte in a text", ns + "<r>1" + std::string(1, '\0') + "</r></w>", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Pieces of one byte split each tag, reference and multi-byte character; 65536 is longer
        // than any of the cases, so there the whole document arrives at once.
        for (const std::size_t piece : {std::size_t{1}, std::size_t{5}, std::size_t{1} << 16}) {
            bool by_libxml2 = false;
            // Failures are part of the compared lists as their "error:" line, so a malformed case
            // must give the same events before the error and the same first error on both roads.
            EXPECT_EQ(road_events(c.text, true, piece, &by_libxml2),
                      road_events(c.text, false, piece))
                << piece;
            // Equal events alone would also come from a fast road that gave up at once. This pins
            // which documents it must finish itself and which it must leave to libxml2.
            EXPECT_EQ(by_libxml2, !c.fast) << piece;
        }
    }
}

TEST(XmlPushReader, EventsAreTheSameWhateverPiecesTheSourceHandsOut) {
    const std::string text =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<!-- a comment --><x:sheet xmlns:x=\"urn:s\" xmlns:y=\"urn:y\"><?pi data?>"
        "<row r=\"1\" y:k=\"&amp;&lt;&#38;&#x41;&quot;\t\"><c t=\"s\">\xD0\x94 &amp; &#1044;</c>"
        "<c/><c><![CDATA[<v>]]>&gt;</c></row>\n</x:sheet>";
    // The declaration, the comment and the processing instruction give no line, and xmlns
    // declarations are not among the attributes. In y:k the references become &<&A" and the raw
    // tab becomes a space. CDATA and the &gt; after it join into one text, and the line end before
    // the last tag is kept.
    const std::vector<std::string> expected{"<sheet{urn:s}>", "<row r=1 k{urn:y}=&<&A\" >",
                                            "<c t=s>",        "'\xD0\x94 & \xD0\x94'",
                                            "</c>",           "<c>",
                                            "</c>",           "<c>",
                                            "'<v>>'",         "</c>",
                                            "</row>",         "'\n'",
                                            "</sheet>"};
    for (const std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{1} << 20})
        EXPECT_EQ(events(text, piece), expected) << piece;
    // A document in UTF-16 is told by its first bytes.
    const std::string utf16("\xFF\xFE<\0r\0>\0\x14\x04<\0/\0r\0>\0", 18);
    // The length 18 is given above because the text holds NUL bytes. With pieces of one byte even
    // the byte order mark arrives in two calls; the bytes 14 04 are U+0414, handed out as UTF-8 D0
    // 94.
    EXPECT_EQ(events(utf16, 1), (std::vector<std::string>{"<r>", "'\xD0\x94'", "</r>"}));
}

TEST(XmlPushReader, NothingOutsideTheTextIsFetchedReadOrExpanded) {
    const vexa::test::SilentListener listener;
    const vexa::test::TempDir dir;
    const std::string secret_path = (dir / "secret.txt").string();
    // The temporary stream closes at the end of this statement, so the content is on disk before
    // any document refers to it.
    std::ofstream(secret_path) << "SECRET";
    const std::string url = "http://127.0.0.1:" + std::to_string(listener.port());
    // Declares two external entities, one on the network and one in a file, and an internal one.
    // The reader must treat the three alike: as not defined, although the declarations are there.
    const std::string internal = "<!DOCTYPE r [<!ENTITY net SYSTEM \"" + url +
                                 "/entity\"><!ENTITY file SYSTEM \"file://" + secret_path +
                                 "\"><!ENTITY e \"expanded\">]>";
    for (const std::string name : {"file", "net", "e"}) {
        // A reference in a text and one in an attribute value are decoded at different moments, so
        // each name is tried in both places.
        for (const std::string& body : {"<r>&" + name + ";</r>", "<r a=\"&" + name + ";\"/>"}) {
            const std::vector<Issue> issues = failure(internal + body);
            ASSERT_FALSE(issues.empty()) << body;
            EXPECT_EQ(error_code_name(issues.front().code), "ERR_UNDECLARED_ENTITY") << body;
            EXPECT_EQ(issues.front().message, "Entity '" + name + "' not defined") << body;
        }
    }
    // An external subset and parameter entities are never loaded either.
    const std::string external = "<!DOCTYPE r SYSTEM \"" + url +
                                 "/dtd\" [<!ENTITY % remote SYSTEM \"" + url +
                                 "/pe\">%remote;]><r>a</r>";
    // Either outcome is accepted, the events without the external parts or a syntax error. What
    // counts is that no content leaks into the messages and that the listener stays unreached.
    try {
        const std::vector<std::string> seen = events(external);
        EXPECT_EQ(seen, (std::vector<std::string>{"<r>", "'a'", "</r>"}));
    } catch (const XMLSyntaxError& error) {
        for (const Issue& issue : error.issues())
            EXPECT_EQ(issue.message.find("SECRET"), std::string::npos);
    }
    EXPECT_FALSE(listener.was_reached());

    // Each entity names the one before it ten times, so l9 stands for 10^9 copies of "lol", about
    // 3 GB if it were ever expanded.
    std::string bomb = "<!DOCTYPE b [<!ENTITY l0 \"lol\">";
    for (int i = 1; i < 10; ++i) {
        bomb += "<!ENTITY l" + std::to_string(i) + " \"";
        for (int j = 0; j < 10; ++j) bomb += "&l" + std::to_string(i - 1) + ";";
        bomb += "\">";
    }
    const auto start = std::chrono::steady_clock::now();
    for (const std::string& body : {std::string("<b>&l9;</b>"), std::string("<b a=\"&l9;\"/>")})
        EXPECT_EQ(error_code_name(failure(bomb + "]>" + body).front().code),
                  "ERR_UNDECLARED_ENTITY");
    // The error code does not show how much work came before it; the time limit does.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

TEST(XmlPushReader, TheNestingLimitAndIssuesAreThoseOfTheOtherReaders) {
    std::string deep;
    // 258 levels are one more than the readers accept.
    for (int i = 0; i < 258; ++i) deep += "<e>";
    for (int i = 0; i < 258; ++i) deep += "</e>";
    const Parsed parsed = parse(deep);
    const std::vector<Issue> too_deep = failure(deep);
    ASSERT_FALSE(too_deep.empty());
    EXPECT_EQ(too_deep.front().code, parsed.issues.front().code);
    EXPECT_EQ(too_deep.front().message, parsed.issues.front().message);
    // Cutting the first <e> (3 bytes) and the last </e> (4 bytes) leaves 257 levels, the deepest
    // document that is read.
    EXPECT_NO_THROW(events(deep.substr(3, deep.size() - 7)));

    // The whole issue text is compared, so position, level, domain and code must agree with the
    // tree reader as well as the message.
    for (const char* text : {"<a:b/>", "<a><b></a>", "<r>&nope;</r>"}) {
        EXPECT_EQ(first_error_text(failure(text)), first_error_text(parse(text).issues)) << text;
    }
    // For an unclosed root, a second root and an empty document only the refusal is asked for, not
    // the wording.
    for (const char* text : {"<r>", "<r/><r/>", ""}) EXPECT_FALSE(failure(text).empty()) << text;
    // A warning is no failure.
    Recorder recorder;
    std::size_t pos = 0;
    PushReader reader(pieces_of("<a xmlns=\"foo\"/>", 100, pos), recorder);
    while (reader.feed()) {
    }
    // The issues stay readable after a reading that succeeded, which is how a caller learns of
    // warnings.
    ASSERT_EQ(reader.issues().size(), 1u);
    EXPECT_EQ(error_code_name(reader.issues().front().code), "WAR_NS_URI_RELATIVE");
    // The events before an error are all seen, none after it.
    Recorder partial;
    // The position is used again. Left at the end of the 16 bytes before, it would make the new
    // source skip the start of this document.
    pos = 0;
    PushReader broken(pieces_of("<r><a>1</a><x:b/><c/></r>", 100, pos), partial);
    // The 100-byte piece holds the whole document, so this first call meets the unbound prefix.
    // <c/> was already handed over by then, yet it must give no event.
    EXPECT_THROW(broken.feed(), XMLSyntaxError);
    // The failure sticks: another call throws again instead of going on behind the error.
    EXPECT_THROW(broken.feed(), XMLSyntaxError);
    partial.flush();
    EXPECT_EQ(partial.lines, (std::vector<std::string>{"<r>", "<a>", "'1'", "</a>"}));
}

TEST(XmlPushReader, FailuresOfTheSourceOrTheHandlerAndStopsEndTheEvents) {
    Recorder recorder;
    int calls = 0;
    PushReader failing(
        [&](char* buffer, std::size_t) -> std::size_t {
            // The first call delivers an unfinished document and the second fails, so the reader
            // has an error of its own to offer, the missing end tags. The source's error must win
            // over it.
            if (++calls > 1) throw std::runtime_error("the entry is damaged");
            std::memcpy(buffer, "<r><a>", 6);
            return 6;
        },
        recorder);
    try {
        while (failing.feed()) {
        }
        ADD_FAILURE() << "the failure of the source was lost";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "the entry is damaged");
    }
    // Calling again must not turn the failure into a normal end.
    EXPECT_THROW(failing.feed(), std::runtime_error);

    const std::string text = "<r><a/><b/><c/></r>";
    for (const bool stop : {false, true}) {
        Recorder handler;
        std::size_t pos = 0;
        PushReader reader(pieces_of(text, 100, pos), handler);
        // Set after the reader is built, since the hook needs the reader and the reader needs the
        // handler.
        handler.on_start = [&](std::string_view name) {
            if (name != "b") return;
            // stop() is called from inside a callback, while feed() is still running.
            if (stop) return reader.stop();
            throw std::logic_error("b is not wanted");
        };
        if (stop) {
            // A stop is a normal end: no exception, although the document is not closed.
            EXPECT_FALSE(reader.feed());
        } else {
            EXPECT_THROW(reader.feed(), std::logic_error);
            // The handler's own exception comes out with its type, and comes out again on the next
            // call.
            EXPECT_THROW(reader.feed(), std::logic_error);
        }
        // The lines are the same for both endings. The 19 bytes arrive in one piece, so the
        // missing </b> and <c> show that events end at once, not at the next piece.
        EXPECT_EQ(handler.lines, (std::vector<std::string>{"<r>", "<a>", "</a>", "<b>"}));
    }
}

}  // namespace
