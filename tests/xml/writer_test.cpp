// The streaming writer against libxml2 itself: each tree of the corpus is built here with
// libxml2, saved by libxml2 (xmlSaveToBuffer, "ASCII", XML_SAVE_FORMAT | XML_SAVE_NO_DECL), and
// walked through the Writer, whose output, taken in pieces as it grows, must be the same bytes.

#include "xml/writer.hpp"

#include <gtest/gtest.h>
#include <libxml/tree.h>
#include <libxml/xmlsave.h>

#include <functional>
#include <stdexcept>
#include <string>

#include "util/c_handle.hpp"
#include "util/error.hpp"

namespace {

using vexa::xml::Writer;
using Doc = vexa::util::CHandle<xmlDocPtr, xmlFreeDoc>;
using Buffer = vexa::util::CHandle<xmlBufferPtr, xmlBufferFree>;

// xmlChar is unsigned char, hence the casts in both directions.
const xmlChar* x(const char* text) { return reinterpret_cast<const xmlChar*>(text); }
// Null becomes an empty string, which is what a default namespace gives for its prefix.
std::string s(const xmlChar* text) { return text ? reinterpret_cast<const char*>(text) : ""; }

// A tree as the service's XML code builds it: a document in UTF-8 with one root.
struct Tree {
    // Owns the document and, once linked in, every node below it; root and the node pointers that
    // the builders hand out are borrowed and end with it.
    Doc doc{xmlNewDoc(x("1.0"))};
    xmlNodePtr root = nullptr;

    explicit Tree(const char* name) {
        // xmlFreeDoc frees the encoding string along with the document, so it has to be a heap
        // copy from libxml2's allocator and not the literal.
        doc.get()->encoding = xmlStrdup(x("UTF-8"));
        root = xmlNewDocNode(doc.get(), nullptr, x(name), nullptr);
        xmlDocSetRootElement(doc.get(), root);
    }
};

// The new node belongs to the parent's document. Its namespace is not inherited: with ns left null
// the element is written without a prefix, whatever its parent uses.
xmlNodePtr element(xmlNodePtr parent, const char* name, xmlNsPtr ns = nullptr) {
    return xmlAddChild(parent, xmlNewDocNode(parent->doc, ns, x(name), nullptr));
}
// The content is taken literally, with no entity parsing. xmlAddChild may merge the new node into
// a text node already at the end and free it, so no pointer to it is handed back.
void text(xmlNodePtr parent, const char* content) {
    xmlAddChild(parent, xmlNewDocText(parent->doc, x(content)));
}
xmlNodePtr text_element(xmlNodePtr parent, const char* name, const char* content) {
    xmlNodePtr node = element(parent, name);
    text(node, content);
    return node;
}

// Saves the document and not just its root, so the line end after the root is part of the expected
// bytes; writer_bytes calls finish() to match it.
std::string libxml2_bytes(const Tree& tree) {
    const Buffer buffer(xmlBufferCreate());
    xmlSaveCtxtPtr save =
        xmlSaveToBuffer(buffer.get(), "ASCII", XML_SAVE_FORMAT | XML_SAVE_NO_DECL);
    // libxml2's document and node structs begin with the same fields, and xmlSaveTree goes by the
    // type stored there, which makes this cast valid.
    xmlSaveTree(save, reinterpret_cast<xmlNodePtr>(tree.doc.get()));
    // The context is closed before the buffer is read, because closing flushes the pending output.
    xmlSaveClose(save);
    return std::string(reinterpret_cast<const char*>(xmlBufferContent(buffer.get())),
                       static_cast<std::size_t>(xmlBufferLength(buffer.get())));
}

// A namespace without a prefix is the default one and leaves the name bare: Header in the soap
// namespace gives soap:Header, while return in the default namespace stays return.
std::string qualified(const xmlNs* ns, const xmlChar* name) {
    return ns != nullptr && ns->prefix != nullptr ? s(ns->prefix) + ":" + s(name) : s(name);
}

// Writes `node` through `writer` as the service would write the same element, taking the bytes
// out after every step.
void walk(Writer& writer, const xmlNode* node, std::string& out) {
    // Looks ahead for text that follows an element child. The Writer streams and cannot know of it
    // when the first child arrives, so it must be told at the start. In p below, "Hello ", b, "
    // and " sets both flags; "lead" followed by inner sets just the first, and there the leading
    // text already tells the Writer enough.
    bool element_seen = false;
    bool text_after_element = false;
    for (const xmlNode* child = node->children; child != nullptr; child = child->next) {
        if (child->type == XML_ELEMENT_NODE) element_seen = true;
        if (child->type == XML_TEXT_NODE && element_seen) text_after_element = true;
    }
    writer.start_element(qualified(node->ns, node->name), text_after_element
                                                              ? Writer::Content::mixed
                                                              : Writer::Content::by_first_child);
    for (const xmlNs* ns = node->nsDef; ns != nullptr; ns = ns->next) {
        // A null prefix arrives as an empty string, which declares the default namespace.
        writer.namespace_declaration(s(ns->prefix), s(ns->href));
    }
    for (const xmlAttr* attr = node->properties; attr != nullptr; attr = attr->next) {
        // libxml2 keeps an attribute value as a list of child nodes, so the parts are joined; a
        // list with no nodes gives an empty value.
        std::string value;
        for (const xmlNode* part = attr->children; part != nullptr; part = part->next) {
            value += s(part->content);
        }
        writer.attribute(qualified(attr->ns, attr->name), value);
    }
    // The start tag just opened may be held back here, as its ending depends on what comes next.
    // It then comes out with a later take(), and the joined pieces must still equal the whole.
    out += writer.take();
    for (const xmlNode* child = node->children; child != nullptr; child = child->next) {
        if (child->type == XML_ELEMENT_NODE) {
            walk(writer, child, out);
        } else {
            // The builders in this corpus add elements and text nodes alone, so a child that is
            // not an element is text.
            writer.text(s(child->content));
            out += writer.take();
        }
    }
    writer.end_element();
    out += writer.take();
}

std::string writer_bytes(const Tree& tree) {
    Writer writer;
    std::string out;
    walk(writer, tree.root, out);
    // Ends the document after the root is closed, so one more take() is needed for what this adds.
    writer.finish();
    return out + writer.take();
}

struct CorpusCase {
    const char* name;
    // Fills a tree whose root element already exists.
    std::function<void(Tree&)> build;
};

const char* k_cyrillic = "\xD0\x94\xD0\xB0\xD0\xBD\xD0\xBD\xD1\x8B\xD0\xB5";  // "Данные"
const char* k_emoji = "\xF0\x9F\x98\x80";                                     // U+1F600

// Each case is known by its position in test names, so inserting one in the middle renumbers those
// after it.
const CorpusCase k_corpus[] = {
    {"a SOAP answer with a session header and rows",
     [](Tree& t) {
         xmlNsPtr soap =
             xmlNewNs(t.root, x("http://schemas.xmlsoap.org/soap/envelope/"), x("soap"));
         // xmlNewNs merely declares the namespace on the node; this call puts the element itself
         // into it, which gives it the soap prefix.
         xmlSetNs(t.root, soap);
         xmlNodePtr header = element(t.root, "Header", soap);
         xmlNodePtr session = element(header, "Session");
         // Declared but not set on the element. The bytes are the same, since a default namespace
         // adds no prefix to the name.
         xmlNewNs(session, x("urn:schemas-microsoft-com:xml-analysis"), nullptr);
         xmlNewProp(session, x("SessionId"), x("9F3A-11"));
         xmlNodePtr body = element(t.root, "Body", soap);
         xmlNodePtr response = element(body, "ExecuteResponse");
         xmlNsPtr main = xmlNewNs(response, x("urn:schemas-microsoft-com:xml-analysis"), nullptr);
         xmlSetNs(response, main);
         xmlNodePtr ret = element(response, "return", main);
         xmlNodePtr root = element(ret, "root");
         xmlNewNs(root, x("urn:schemas-microsoft-com:xml-analysis:rowset"), nullptr);
         // Declared once on root and used by the type attribute of each caption below, so the rows
         // carry the prefix without repeating the declaration.
         xmlNsPtr xsi = xmlNewNs(root, x("http://www.w3.org/2001/XMLSchema-instance"), x("xsi"));
         for (int i = 0; i < 3; ++i) {
             xmlNodePtr row = element(root, "row");
             text_element(row, "CATALOG_NAME", "Model");
             // The middle row carries Cyrillic, so character references and plain ASCII text occur
             // side by side in the same rowset.
             xmlNodePtr caption = text_element(row, "CAPTION", i == 1 ? k_cyrillic : "Sales");
             xmlNewNsProp(caption, xsi, x("type"), x("xsd:string"));
             element(row, "DESCRIPTION");
         }
     }},
    {"mixed content: text islands inside an indented tree",
     [](Tree& t) {
         // Text among the children turns indentation off for the whole subtree, so u and deep stay
         // on the same line as the text around them although u has no text of its own. The sibling
         // named after must be indented again, which checks that the state is restored on leaving
         // p.
         xmlNodePtr p = element(t.root, "p");
         text(p, "Hello ");
         text_element(p, "b", "bold");
         text(p, " and ");
         xmlNodePtr i = element(p, "i");
         text(i, "it");
         xmlNodePtr u = element(i, "u");
         element(u, "deep");
         text(p, " tail");
         xmlNodePtr after = element(t.root, "after");
         element(after, "child");
         // Here the text comes first and no text follows the element, so walk passes
         // by_first_child and the Writer has to settle the layout from that first text. The leaf
         // inside inner then gets no line of its own.
         xmlNodePtr first = element(t.root, "text-first");
         text(first, "lead");
         xmlNodePtr inner = element(first, "inner");
         element(inner, "leaf");
     }},
    {"escaping in attributes and text",
     [](Tree& t) {
         xmlNewProp(t.root, x("q"), x("say \"hi\" & <bye> 'now'"));
         // A parser turns raw line breaks and tabs in an attribute into spaces, so they must be
         // written as references there. In text, line feeds and tabs can stand as they are, while
         // a carriage return still needs a reference.
         xmlNewProp(t.root, x("ws"), x("line1\nline2\ttab\rcr"));
         text_element(t.root, "t", "a < b && c > \"d\" 'e'");
         text_element(t.root, "ws", "line1\nline2\ttab\rcr  ");
         // This is literal text that looks like references, so its ampersands are escaped once
         // more: the first word comes out as &amp;amp;.
         text_element(t.root, "refs", "&amp; is not &#x41;");
     }},
    {"empty elements and empty text",
     [](Tree& t) {
         element(t.root, "empty");
         xmlNodePtr with_attr = element(t.root, "with-attr");
         xmlNewProp(with_attr, x("a"), x(""));
         // Unlike the element named empty, this one has a text node with nothing in it. walk
         // therefore calls text(""), and libxml2 writes separate start and end tags because a
         // child exists.
         text_element(t.root, "empty-text", "");
         xmlNodePtr holder = element(t.root, "holder");
         element(holder, "inner");
     }},
    {"nested namespaces, the default one and an undeclared default",
     [](Tree& t) {
         xmlNsPtr a = xmlNewNs(t.root, x("urn:a"), x("a"));
         xmlNsPtr dflt = xmlNewNs(t.root, x("urn:default"), nullptr);
         xmlSetNs(t.root, dflt);
         xmlNodePtr child = element(t.root, "child", a);
         // Rebinds prefix a on child, while child itself was created in the outer namespace.
         // Saving writes the stored prefixes without resolving them, so child, grandchild and both
         // attributes all show the prefix a.
         xmlNsPtr a2 = xmlNewNs(child, x("urn:a2"), x("a"));
         xmlNodePtr grandchild = element(child, "grandchild", a2);
         xmlNewNsProp(grandchild, a2, x("attr"), x("v"));
         xmlNewNsProp(grandchild, a, x("outer"), x("w"));
         xmlNodePtr plain = element(t.root, "plain");
         // An empty URI without a prefix undeclares the default namespace for plain and what lies
         // below it. The leaf still points to the outer default namespace, yet no declaration is
         // added for it when it is saved.
         xmlNsPtr none = xmlNewNs(plain, x(""), nullptr);
         xmlSetNs(plain, none);
         element(plain, "leaf", dflt);
     }},
    {"namespace URIs with quotes",
     [](Tree& t) {
         // Namespace URIs enter the Writer through namespace_declaration and not attribute, so
         // their quoting is compared on its own: double quotes, single quotes, both together, and
         // markup characters.
         xmlNewNs(t.root, x("urn:say\"double\""), x("d"));
         xmlNewNs(t.root, x("urn:say'single'"), x("s"));
         xmlNewNs(t.root, x("urn:both\"'"), x("b"));
         xmlNewNs(t.root, x("urn:&<plain>"), x("p"));
     }},
    {"Cyrillic and emoji in names' values, text and URIs",
     [](Tree& t) {
         // The joined string is a temporary that lives until the end of this statement, which is
         // enough because libxml2 copies the value.
         xmlNewProp(t.root, x("caption"), x((std::string(k_cyrillic) + k_emoji).c_str()));
         xmlNewNs(t.root, x((std::string("urn:") + k_cyrillic).c_str()), x("c"));
         text_element(t.root, "v", (std::string(k_emoji) + " " + k_cyrillic + " \xC2\xA0").c_str());
     }},
    {"nesting deeper than the indentation goes",
     [](Tree& t) {
         xmlNodePtr node = t.root;
         // Each round descends into the element just made: l0 sits at level 1 and l39, which gets
         // the text, at level 40. The later element shallow is back at level 1 and must have its
         // normal indentation.
         for (int i = 0; i < 40; ++i) node = element(node, ("l" + std::to_string(i)).c_str());
         text(node, "bottom");
         element(t.root, "shallow");
     }},
};

class WriterCorpus : public testing::TestWithParam<CorpusCase> {};

// Both sides read the same tree, and walk takes its nodes as const, so the order of the two calls
// does not matter.
TEST_P(WriterCorpus, WritesTheBytesLibxml2Writes) {
    Tree tree("root");
    GetParam().build(tree);
    EXPECT_EQ(writer_bytes(tree), libxml2_bytes(tree));
}

INSTANTIATE_TEST_SUITE_P(Trees, WriterCorpus, testing::ValuesIn(k_corpus),
                         [](const testing::TestParamInfo<CorpusCase>& info) {
                             // gtest accepts just letters, digits and underscores in these names,
                             // and the case names contain spaces, so the index is used: the first
                             // case is tree_0.
                             return "tree_" + std::to_string(info.index);
                         });

TEST(XmlWriter, WritesTheTextFormOfTheServicesDocuments) {
    // The layout spelled out once by hand, so that the corpus above cannot agree on a wrong one.
    Writer writer;
    writer.start_element("soap:Envelope");
    writer.namespace_declaration("soap", "http://schemas.xmlsoap.org/soap/envelope/");
    writer.start_element("soap:Body");
    writer.start_element("Fault");
    writer.attribute("code", "a\"b");
    writer.namespace_declaration("", "urn:x");  // written before the attribute, as libxml2 does
    // Characters outside ASCII become decimal references by code point: the bytes D0 94 are
    // U+0414, so 1044, and the four emoji bytes are U+1F600, so a single reference, 128512, and
    // not a surrogate pair.
    writer.text_element("faultstring", "\xD0\x94 & \xF0\x9F\x98\x80");
    writer.start_element("detail");
    writer.end_element();
    writer.end_element();
    writer.end_element();
    writer.end_element();
    writer.finish();
    EXPECT_EQ(writer.take(),
              "<soap:Envelope xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\">\n"
              "  <soap:Body>\n"
              "    <Fault xmlns=\"urn:x\" code=\"a&quot;b\">\n"
              "      <faultstring>&#1044; &amp; &#128512;</faultstring>\n"
              "      <detail/>\n"
              "    </Fault>\n"
              "  </soap:Body>\n"
              "</soap:Envelope>\n");
}

TEST(XmlWriter, HoldsOnlyTheOpenStartTagBack) {
    Writer writer;
    writer.start_element("root");
    // The second start decides the first: root now has an element child, so its tag is closed, and
    // the line break and indentation for row are ready to be taken.
    writer.start_element("row");
    EXPECT_EQ(writer.take(), "<root>\n  ");  // <row is not decided yet
    // Taking the output must not end the open start tag; attributes are still accepted for it.
    writer.attribute("n", "1");
    writer.end_element();
    EXPECT_EQ(writer.take(), "<row n=\"1\"/>\n");
    // Counts the bytes still waiting to be taken, which is none after take().
    EXPECT_EQ(writer.size(), 0u);
}

TEST(XmlWriter, RefusesWhatWouldNotBeWellFormedAndStaysUsable) {
    // Runs one call on a fresh Writer with root open and expects exactly this ValueError. Closing
    // root afterwards must give the bare empty element: a leftover open child would upset
    // end_element() or finish(), and stray bytes would show in the text.
    const auto refuses = [](const std::function<void(Writer&)>& call, const char* message) {
        Writer writer;
        writer.start_element("root");
        try {
            call(writer);
            ADD_FAILURE() << "accepted: " << message;
        } catch (const vexa::util::ValueError& error) {
            EXPECT_STREQ(error.what(), message);
        }
        // Nothing of the refused call was written.
        writer.end_element();
        writer.finish();
        EXPECT_EQ(writer.take(), "<root/>\n");
    };
    refuses([](Writer& w) { w.start_element("a b"); }, "Invalid tag name 'a b'");
    refuses([](Writer& w) { w.start_element("1a"); }, "Invalid tag name '1a'");
    // A name may have one colon at most, between prefix and local name.
    refuses([](Writer& w) { w.start_element("a:b:c"); }, "Invalid tag name 'a:b:c'");
    refuses([](Writer& w) { w.start_element(""); }, "Invalid tag name ''");
    // Stricter than XML itself, which allows Cyrillic letters in names; here names have to be
    // ASCII.
    refuses([](Writer& w) { w.start_element("\xD0\x94"); }, "Invalid tag name '\xD0\x94'");
    refuses([](Writer& w) { w.attribute("a=b", "v"); }, "Invalid attribute name 'a=b'");
    refuses([](Writer& w) { w.namespace_declaration("p q", "urn:x"); },
            "Invalid namespace prefix 'p q'");
    const char* incompatible =
        "All strings must be XML compatible: Unicode or ASCII, no NULL bytes or control "
        "characters";
    // The length is passed because a plain literal would end at the zero byte, leaving the valid
    // value "x".
    refuses([](Writer& w) { w.attribute("a", std::string("x\0y", 3)); }, incompatible);
    refuses([](Writer& w) { w.text("bell \x07"); }, incompatible);
    // The byte FF cannot occur in UTF-8.
    refuses([](Writer& w) { w.text("bad \xFF byte"); }, incompatible);
    refuses([](Writer& w) { w.text("\xEF\xBF\xBE"); }, incompatible);  // U+FFFE
    refuses([](Writer& w) { w.namespace_declaration("p", "urn:\x01"); }, incompatible);
    // The name is valid and the content is not, so the content must be checked before the start
    // tag is opened; otherwise ok would remain inside root.
    refuses([](Writer& w) { w.text_element("ok", "\x1F"); }, incompatible);
}

TEST(XmlWriter, CallsOutOfOrderAreProgrammingErrors) {
    // In each sequence the last call is the one out of order; the calls before it are valid and
    // bring the Writer to the state in question.
    const std::function<void(Writer&)> calls[] = {
        [](Writer& w) { w.text("outside"); },
        [](Writer& w) { w.end_element(); },
        [](Writer& w) { w.finish(); },
        [](Writer& w) {
            w.start_element("r");
            // The root is still open.
            w.finish();
        },
        [](Writer& w) {
            w.start_element("r");
            w.end_element();
            // A document has a single root, so nothing can be started once it has ended.
            w.start_element("second");
        },
        [](Writer& w) {
            w.start_element("r");
            w.text("t");
            // The text has already closed the start tag, so it can take no more attributes.
            w.attribute("late", "v");
        },
        [](Writer& w) {
            w.start_element("r");
            w.start_element("c");
            // Valid, as the start tag of c is open. The same call after c has ended would concern
            // r, whose start tag was closed when c began.
            w.namespace_declaration("late", "urn:x");
            w.end_element();
            w.namespace_declaration("late", "urn:x");
        },
        // Text after an element child needs an element started as mixed.
        [](Writer& w) {
            w.start_element("r");
            w.start_element("c");
            w.end_element();
            w.text("tail");
        },
    };
    for (const auto& call : calls) {
        Writer writer;
        EXPECT_THROW(call(writer), std::logic_error);
    }
}

}  // namespace
