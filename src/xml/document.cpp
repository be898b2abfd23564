#include "xml/document.hpp"

#include <libxml/parser.h>

#include <algorithm>
#include <climits>
#include <string>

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

// libxml2 (2.9) adds each attribute to its element by walking the attributes before it, and
// checks each one for a repeat the same way: n attributes on one element cost n^2 steps (a body
// of 1 MB with 100,000 of them took 26 s of CPU, nearly all in xmlNewNsPropEatName). No request
// or file needs more than a few on an element, so a text with more than this many on one is
// refused before libxml2 reads it.
constexpr std::size_t k_max_attributes = 1000;

// The offset of the first start tag with more than k_max_attributes attributes (namespace
// declarations included), found in one pass over the markup: a tag's attributes are counted by
// the '=' that stand outside its quoted values; comments, CDATA sections and processing
// instructions are skipped whole. Npos when there is none.
std::size_t crowded_tag(std::string_view text) {
    const std::size_t n = text.size();
    std::size_t i = 0;
    const auto skip_past = [&](std::string_view end) {
        const std::size_t at = text.find(end, i);
        i = at == std::string_view::npos ? n : at + end.size();
    };
    while ((i = text.find('<', i)) != std::string_view::npos) {
        const std::string_view rest = text.substr(i);
        if (rest.starts_with("<!--")) {
            skip_past("-->");
        } else if (rest.starts_with("<![CDATA[")) {
            skip_past("]]>");
        } else if (rest.starts_with("<?")) {
            skip_past("?>");
        } else if (rest.starts_with("<!")) {
            ++i;  // a declaration: what it holds is looked at as text
        } else {
            const std::size_t start = i;
            std::size_t count = 0;
            char quote = 0;
            for (++i; i < n; ++i) {
                const char c = text[i];
                if (quote != 0) {
                    if (c == quote) quote = 0;
                } else if (c == '"' || c == '\'') {
                    quote = c;
                } else if (c == '=') {
                    if (++count > k_max_attributes) return start;
                } else if (c == '>') {
                    break;
                }
            }
        }
    }
    return std::string_view::npos;
}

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

namespace {

std::string qualified_name(const xmlNs* ns, const xmlChar* name) {
    if (ns == nullptr || ns->prefix == nullptr) return std::string(view(name));
    return std::string(view(ns->prefix)) + ":" + std::string(view(name));
}

std::string attribute_value(const xmlAttr* attr) {
    std::string value;
    for (const xmlNode* part = attr->children; part != nullptr; part = part->next) {
        if (part->type == XML_ENTITY_REF_NODE) {
            value += "&" + std::string(view(part->name)) + ";";
        } else {
            value += view(part->content);
        }
    }
    return value;
}

}  // namespace

void write_element(Writer& out, const Element& element) {
    const xmlNode* node = element.node();
    // libxml2 writes an element as it stands as soon as any child is text, wherever it stands.
    bool holds_text = false;
    for (const xmlNode* child = node->children; child != nullptr; child = child->next) {
        if (is_text(child)) holds_text = true;
    }
    out.start_element(qualified_name(node->ns, node->name),
                      holds_text ? Writer::Content::mixed : Writer::Content::by_first_child);
    for (const xmlNs* ns = node->nsDef; ns != nullptr; ns = ns->next) {
        out.namespace_declaration(view(ns->prefix), view(ns->href));
    }
    for (const xmlAttr* attr = node->properties; attr != nullptr; attr = attr->next) {
        out.attribute(qualified_name(attr->ns, attr->name), attribute_value(attr));
    }
    for (const xmlNode* child = node->children; child != nullptr; child = child->next) {
        switch (child->type) {
            case XML_ELEMENT_NODE:
                write_element(out, Element(const_cast<xmlNode*>(child)));
                break;
            case XML_TEXT_NODE:
            case XML_CDATA_SECTION_NODE:
                out.text(view(child->content));
                break;
            case XML_COMMENT_NODE:
                out.comment(view(child->content));
                break;
            default:
                break;  // processing instructions and entity references are not written
        }
    }
    out.end_element();
}

bool Parsed::well_formed() const { return document && !detail::has_error(issues); }

Parsed parse(std::string_view text, int extra) {
    const int options = detail::parse_options(extra);
    if (text.size() >= static_cast<std::size_t>(INT_MAX)) {
        throw util::ValueError("the XML text is too large to parse (2 GiB or more)");
    }
    Parsed parsed;
    if (const std::size_t at = crowded_tag(text); at != std::string_view::npos) {
        const auto before = text.substr(0, at);
        parsed.issues.push_back(
            {.level = k_level_fatal,
             .domain = XML_FROM_PARSER,
             .code = XML_ERR_INTERNAL_ERROR,
             .line = 1 + static_cast<int>(std::count(before.begin(), before.end(), '\n')),
             .column = 1,
             .message = "Excessive number of attributes on one element: more than " +
                        std::to_string(k_max_attributes)});
        return parsed;
    }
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
