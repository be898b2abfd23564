// Parsed trees written through the Writer against libxml2 saving the same tree (xmlSaveToBuffer,
// "ASCII", XML_SAVE_FORMAT | XML_SAVE_NO_DECL): schema texts with their layout, comments in
// indented and in as-it-stands places, CDATA read as text, prefixes and references.

#include <gtest/gtest.h>
#include <libxml/parser.h>
#include <libxml/xmlsave.h>

#include <string>

#include "util/c_handle.hpp"
#include "xml/document.hpp"
#include "xmla/discover_xsds.hpp"
#include "xmla/execute_xsds.hpp"

namespace {

using Buffer = vexa::util::CHandle<xmlBufferPtr, xmlBufferFree>;

// Saves the root element as a node rather than the whole document, and writer_bytes below likewise
// takes its output without calling finish(), so both sides end at the same byte.
std::string libxml2_bytes(const vexa::xml::Document& doc) {
    const Buffer buffer(xmlBufferCreate());
    xmlSaveCtxtPtr save =
        xmlSaveToBuffer(buffer.get(), "ASCII", XML_SAVE_FORMAT | XML_SAVE_NO_DECL);
    xmlSaveTree(save, xmlDocGetRootElement(doc.get()));
    // Closing flushes what the save context still holds into the buffer, so the buffer must be
    // read after this call.
    xmlSaveClose(save);
    return std::string(reinterpret_cast<const char*>(xmlBufferContent(buffer.get())),
                       static_cast<std::size_t>(xmlBufferLength(buffer.get())));
}

std::string writer_bytes(const vexa::xml::Document& doc) {
    vexa::xml::Writer out;
    vexa::xml::write_element(out, *doc.root());
    return out.take();
}

TEST(TreeWriter, WritesParsedTreesAsLibxml2SavesThem) {
    const std::string rowset_schema =
        std::string(vexa::xmla::discover_rowset_header) +
        "<xsd:element sql:field=\"CATALOG_NAME\" name=\"CATALOG_NAME\" type=\"xsd:string\"/>\n" +
        "<xsd:element sql:field=\"X\" name=\"X\" type=\"xsd:int\" minOccurs=\"0\"/>\n" +
        std::string(vexa::xmla::discover_rowset_footer);
    // The last tree reaches 31 levels below its root (a at 1, z at 26, aa at 27, ee at 31), which
    // compares the indentation of very deep elements. The comment trees differ in whether text
    // stands beside the comment, since text among the children turns indentation off.
    const std::string corpus[] = {
        rowset_schema,
        std::string(vexa::xmla::execute_xsd),
        "<a><!--first--><b/><c><!-- inner --></c></a>",
        "<a>text<!--in text--><b/>tail</a>",
        "<a><b>x</b><!--after--></a>",
        "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"><s:Body>"
        "<Execute xmlns=\"urn:schemas-microsoft-com:xml-analysis\"><Command><Statement>"
        "<![CDATA[SELECT {[Measures].[x]} ON 0 FROM [Model] WHERE a < b & c]]></Statement>"
        "</Command><Properties><PropertyList><Format>Tabular</Format></PropertyList>"
        "</Properties></Execute></s:Body></s:Envelope>",
        "<r xmlns:x=\"urn:x\" x:a=\"1&#10;2\" b=\"&lt;&quot;\">\xD0\x94\xF0\x9F\x98\x80<x:e/></r>",
        "<deep><a><b><c><d><e><f><g><h><i><j><k><l><m><n><o><p><q><r><s><t><u><v><w><x><y><z>"
        "<aa><bb><cc><dd><ee>x</ee></dd></cc></bb></aa></z></y></x></w></v></u></t></s></r></q>"
        "</p></o></n></m></l></k></j></i></h></g></f></e></d></c></b></a></deep>",
    };
    for (const std::string& text : corpus) {
        // XML_PARSE_NOCDATA turns the CDATA section into a plain text node, so the statement is
        // saved escaped, as a &lt; b &amp; c.
        const vexa::xml::Document doc = vexa::xml::parse_document(text, XML_PARSE_NOCDATA);
        EXPECT_EQ(writer_bytes(doc), libxml2_bytes(doc)) << text.substr(0, 80);
    }
}

// XML allows no "--" inside a comment, and a trailing "-" would run into the closing mark. A
// refusal must leave neither bytes nor changed state behind, because the same Writer goes on and
// its final text holds just the accepted comment.
TEST(TreeWriter, CommentsThatXmlRefusesAreRefused) {
    vexa::xml::Writer out;
    out.start_element("a");
    EXPECT_THROW(out.comment("a--b"), vexa::util::ValueError);
    EXPECT_THROW(out.comment("ends-"), vexa::util::ValueError);
    out.comment("fine");
    out.end_element();
    out.finish();
    EXPECT_EQ(out.take(), "<a>\n  <!--fine-->\n</a>\n");
}

}  // namespace
