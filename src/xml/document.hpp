#pragma once
// Small XML documents read whole into libxml2's tree (a SOAP request, a workbook's part list).
// Reading never reaches outside the text: XML_PARSE_NONET always, and never the options that
// substitute entities or load a DTD, so an entity reference stays a reference, an external
// subset or entity is never fetched, and libxml2's nesting limit of 256 elements holds. What
// libxml2 reports goes to a handler set for that one parse (xml/issue.hpp).
//
// Elements are found by their local name, whatever namespace or prefix they carry.
//
// Ownership: a Document owns its tree (move-only); an Element is a view into it, valid while the
// Document lives. A Document and its Elements are read by one thread at a time; parsing is
// thread-safe.

#include <libxml/tree.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/c_handle.hpp"
#include "xml/issue.hpp"
#include "xml/writer.hpp"

namespace vexa::xml {

class Element {
  public:
    //! A view of `node`, an element node.
    explicit Element(xmlNode* node) : node_(node) {}

    //! The name without prefix ("Envelope" for soap:Envelope).
    std::string_view local_name() const;
    //! The namespace URI; empty for an element in no namespace.
    std::string_view namespace_uri() const;

    //! The value of the attribute `local_name` in `namespace_uri` (empty: in no namespace), as
    //! written, with entity references left as "&name;"; none when absent.
    std::optional<std::string> attribute(std::string_view local_name,
                                         std::string_view namespace_uri = {}) const;
    //! The text before the first child that is not text or CDATA, none when the element starts
    //! with no text at all (lxml's `text`): "a" for <e>a<b/>c</e>, none for <e/> and <e><b/></e>,
    //! "" for <e><![CDATA[]]></e>. Entity references are not expanded: text stops at one.
    std::optional<std::string> text() const;

    //! The child elements, in order.
    std::vector<Element> children() const;
    //! The child elements called `local_name`, in order.
    std::vector<Element> children(std::string_view local_name) const;
    //! The first child element called `local_name`.
    std::optional<Element> child(std::string_view local_name) const;
    //! The first element called `local_name` below this one, in document order.
    std::optional<Element> descendant(std::string_view local_name) const;

    xmlNode* node() const { return node_; }

  private:
    xmlNode* node_;
};

class Document {
  public:
    //! No document.
    Document() = default;
    //! Takes ownership of `doc` (may be null).
    explicit Document(xmlDocPtr doc) : doc_(doc) {}

    explicit operator bool() const { return !doc_.empty(); }
    //! The root element; none without a document or root.
    std::optional<Element> root() const;
    //! The tree, owned by this object.
    xmlDocPtr get() const { return doc_.get(); }

  private:
    util::CHandle<xmlDocPtr, xmlFreeDoc> doc_;
};

//! The outcome of one parse.
struct Parsed {
    //! The tree; empty when libxml2 gave up (a fatal error).
    Document document;
    //! Everything libxml2 reported, in order.
    std::vector<Issue> issues;

    //! A tree and no issue of level ERROR or FATAL: a namespace error counts.
    [[nodiscard]] bool well_formed() const;
};

//! Writes `element` with everything below it (elements, text, CDATA as text, comments; its
//! namespace declarations and attributes in tree order) through `out`, as libxml2 would save
//! that subtree in the writer's layout: an element holding any text is written as it stands.
//! Throws what the writer throws (util::ValueError for a name that is not ASCII).
void write_element(Writer& out, const Element& element);

//! Parses `text` (its encoding as its declaration or byte-order mark says, UTF-8 otherwise) with
//! XML_PARSE_NONET and the options in `extra` (see detail::parse_options: XML_PARSE_NOCDATA
//! and the like; std::invalid_argument for NOENT, DTDLOAD, DTDATTR, DTDVALID, XINCLUDE and
//! HUGE). Throws util::ValueError for a text of 2 GiB or more. A text with more than 1,000
//! attributes on one element is not given to libxml2 (whose cost grows with their square): it
//! answers no document and one fatal issue saying so.
[[nodiscard]] Parsed parse(std::string_view text, int extra = 0);

//! parse(), then the document when well_formed(); throws XMLSyntaxError with the issues
//! otherwise.
[[nodiscard]] Document parse_document(std::string_view text, int extra = 0);

}  // namespace vexa::xml
