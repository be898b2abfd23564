#include "xml/document.hpp"

#include <libxml/parser.h>

#include <climits>

#include "xml/detail.hpp"

namespace vexa::xml {

namespace {

using detail::view;

std::string_view namespace_of(const xmlNs* ns) { return ns == nullptr ? "" : view(ns->href); }

bool is_text(const xmlNode* node) {
    return node->type == XML_TEXT_NODE || node->type == XML_CDATA_SECTION_NODE;
}

const xmlNode* first_element(const xmlNode* node) {
    while (node != nullptr && node->type != XML_ELEMENT_NODE) node = node->next;
    return node;
}

// The next element after `node` in document order, staying below `top`.
const xmlNode* next_in_order(const xmlNode* node, const xmlNode* top) {
    if (const xmlNode* down = first_element(node->children)) return down;
    while (node != top) {
        if (const xmlNode* right = first_element(node->next)) return right;
        node = node->parent;
    }
    return nullptr;
}

using ParserContext = util::CHandle<xmlParserCtxtPtr, xmlFreeParserCtxt>;

}  // namespace

std::string_view Element::local_name() const { return view(node_->name); }

std::string_view Element::namespace_uri() const { return namespace_of(node_->ns); }

std::optional<std::string> Element::attribute(std::string_view local_name,
                                              std::string_view namespace_uri) const {
    return detail::attribute_of(node_, local_name, namespace_uri);
}

std::optional<std::string> Element::text() const {
    const xmlNode* node = node_->children;
    if (node == nullptr || !is_text(node)) return std::nullopt;
    std::string text;
    for (; node != nullptr && is_text(node); node = node->next) text += view(node->content);
    return text;
}

std::vector<Element> Element::children() const {
    std::vector<Element> out;
    for (const xmlNode* node = first_element(node_->children); node != nullptr;
         node = first_element(node->next)) {
        out.emplace_back(const_cast<xmlNode*>(node));
    }
    return out;
}

std::vector<Element> Element::children(std::string_view local_name) const {
    std::vector<Element> out;
    for (const Element& element : children()) {
        if (element.local_name() == local_name) out.push_back(element);
    }
    return out;
}

std::optional<Element> Element::child(std::string_view local_name) const {
    for (const xmlNode* node = first_element(node_->children); node != nullptr;
         node = first_element(node->next)) {
        if (view(node->name) == local_name) return Element(const_cast<xmlNode*>(node));
    }
    return std::nullopt;
}

std::optional<Element> Element::descendant(std::string_view local_name) const {
    for (const xmlNode* node = next_in_order(node_, node_); node != nullptr;
         node = next_in_order(node, node_)) {
        if (view(node->name) == local_name) return Element(const_cast<xmlNode*>(node));
    }
    return std::nullopt;
}

std::optional<Element> Document::root() const {
    xmlNode* root = doc_ ? xmlDocGetRootElement(doc_.get()) : nullptr;
    if (root == nullptr) return std::nullopt;
    return Element(root);
}

bool Parsed::well_formed() const { return document && !detail::has_error(issues); }

Parsed parse(std::string_view text, int extra) {
    const int options = detail::parse_options(extra);
    if (text.size() >= static_cast<std::size_t>(INT_MAX)) {
        throw util::ValueError("the XML text is too large to parse (2 GiB or more)");
    }
    Parsed parsed;
    const detail::ErrorScope scope(parsed.issues);
    const ParserContext context(xmlNewParserCtxt());
    if (!context) throw std::bad_alloc();
    parsed.document = Document(xmlCtxtReadMemory(
        context.get(), text.data(), static_cast<int>(text.size()), nullptr, nullptr, options));
    return parsed;
}

Document parse_document(std::string_view text, int extra) {
    Parsed parsed = parse(text, extra);
    if (!parsed.well_formed()) throw XMLSyntaxError(std::move(parsed.issues));
    return std::move(parsed.document);
}

}  // namespace vexa::xml
