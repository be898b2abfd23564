/*
 * Turns XML into text that can be compared, working on one libxml2 tree. A walk masks elements and
 * collects pointers to those to be taken out; each of these is then copied into its own document,
 * written out and removed from the tree. The main document is written last, when only the rest
 * remains.
 */
#include "support/xml_canonical.hpp"

#include <libxml/c14n.h>
#include <libxml/parser.h>
#include <libxml/tree.h>

#include <algorithm>
#include <memory>
#include <stdexcept>

namespace vexa::test {

namespace {

using DocPtr = std::unique_ptr<xmlDoc, decltype(&xmlFreeDoc)>;

bool listed(const xmlNode* node, const std::vector<std::string>& names) {
    const std::string name(reinterpret_cast<const char*>(node->name));
    return std::find(names.begin(), names.end(), name) != names.end();
}

std::string c14n(xmlDoc* doc) {
    xmlChar* out = nullptr;
    const int size = xmlC14NDocDumpMemory(doc, nullptr, XML_C14N_EXCLUSIVE_1_0, nullptr, 0, &out);
    if (size < 0) throw std::runtime_error("the document has no canonical form");
    // Copies by the returned size, then frees libxml2's buffer, which the caller owns.
    std::string text(reinterpret_cast<const char*>(out), static_cast<std::size_t>(size));
    xmlFree(out);
    return text;
}

// Walks the tree, masking and collecting; collected nodes are unlinked afterwards.
void walk(xmlNode* node, const std::vector<std::string>& masked,
          const std::vector<std::string>& taken, std::vector<xmlNode*>& out) {
    for (xmlNode* child = node->children; child != nullptr; child = child->next) {
        if (child->type != XML_ELEMENT_NODE) continue;
        if (listed(child, taken)) {
            // Only noted here, since unlinking would break the loop's step to `next`. Nothing
            // below a taken element is visited: its texts stay unmasked, and no collected node
            // lies inside another, so freeing one cannot invalidate the next.
            out.push_back(child);
            continue;
        }
        if (listed(child, masked)) {
            // Replaces the whole content, child elements included, so there is nothing left to
            // descend into.
            xmlNodeSetContent(child, reinterpret_cast<const xmlChar*>("TIME"));
            continue;
        }
        walk(child, masked, taken, out);
    }
}

}  // namespace

Canonical canonical_xml(std::string_view text, const std::vector<std::string>& masked,
                        const std::vector<std::string>& taken) {
    DocPtr doc(xmlReadMemory(text.data(), static_cast<int>(text.size()), nullptr, nullptr,
                             XML_PARSE_NONET | XML_PARSE_NOBLANKS),
               xmlFreeDoc);
    if (!doc || xmlDocGetRootElement(doc.get()) == nullptr)
        throw std::runtime_error("the text does not parse as XML");
    Canonical result;
    std::vector<xmlNode*> found;
    xmlNode* root = xmlDocGetRootElement(doc.get());
    // The walk looks at children only, so the root is masked here; a root named in `taken` stays
    // in place.
    if (listed(root, masked)) xmlNodeSetContent(root, reinterpret_cast<const xmlChar*>("TIME"));
    walk(root, masked, taken, found);
    for (xmlNode* node : found) {
        DocPtr part(xmlNewDoc(reinterpret_cast<const xmlChar*>("1.0")), xmlFreeDoc);
        xmlNode* copy = xmlDocCopyNode(node, part.get(), 1);
        xmlDocSetRootElement(part.get(), copy);
        // The copy may use prefixes declared on ancestors it no longer has; this declares them
        // within the new document.
        xmlReconciliateNs(part.get(), copy);
        result.taken.push_back(c14n(part.get()));
        // xmlFreeNode does not detach a node, so it must be unlinked first.
        xmlUnlinkNode(node);
        xmlFreeNode(node);
    }
    result.document = c14n(doc.get());
    return result;
}

}  // namespace vexa::test
