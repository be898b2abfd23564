#pragma once
// What the Discover tests share: a backend of fixed metadata (the backend of the examples),
// Discover requests, and the comparison with the goldens of tests/xmla/discover/: parsed without
// blank text nodes, canonicalised (inclusive), with the host name, the version text and the
// times masked as the goldens write them ({{HOST}}, {{VERSION}}, {{TIME}}).

#include <gtest/gtest.h>
#include <libxml/c14n.h>

#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "support/golden.hpp"
#include "vexa_config.hpp"
#include "xml/document.hpp"
#include "xmla/backend.hpp"
#include "xmla/common.hpp"
#include "xmla/discover_handler.hpp"

namespace vexa::test::discover {

namespace xmla = vexa::xmla;

// A backend with fixed metadata; counts how often it was asked for members.
class FixedBackend : public xmla::XMLABackend {
  public:
    FixedBackend(std::vector<std::string> t, std::vector<xmla::PivotItem> m,
                 std::vector<xmla::MeasureItem> ms = {})
        : XMLABackend("m1"),
          tables_(std::move(t)),
          members_(std::move(m)),
          measures_(std::move(ms)) {}
    void update_meta(bool force) override {
        if (loaded_ && !force) return;
        loaded_ = true;
        tables = tables_;
        members = members_;
        for (const xmla::MeasureItem& m : measures_) measures.insert_or_assign(m.mdx_name, m);
    }
    const std::vector<xmla::PivotItem>& get_members() override {
        ++member_calls;
        return XMLABackend::get_members();
    }
    int member_calls = 0;

  private:
    std::vector<std::string> tables_;
    std::vector<xmla::PivotItem> members_;
    std::vector<xmla::MeasureItem> measures_;
    bool loaded_ = false;
};

inline xmla::MeasureItem revenue() {
    xmla::MeasureItem m;
    m.table_name = "Sales";
    m.name = "Amount";
    m.mdx_name = "Revenue";
    m.expression = "SUM([Sales].[Amount])";
    return m;
}

// The backend of the examples: tables Sales and Dates, three member items, the measure Revenue.
inline FixedBackend example_backend() {
    return FixedBackend({"Sales", "Dates"},
                        {{"Sales", "Region"}, {"Sales", "Amount"}, {"Dates", "Year"}}, {revenue()});
}

// The same as a backend of its own, for an endpoint to serve.
inline std::shared_ptr<FixedBackend> shared_example_backend() {
    return std::make_shared<FixedBackend>(
        std::vector<std::string>{"Sales", "Dates"},
        std::vector<xmla::PivotItem>{{"Sales", "Region"}, {"Sales", "Amount"}, {"Dates", "Year"}},
        std::vector<xmla::MeasureItem>{revenue()});
}

// The member property examples use two member items only.
inline FixedBackend property_backend() {
    return FixedBackend({"Sales", "Dates"}, {{"Sales", "Region"}, {"Dates", "Year"}}, {revenue()});
}

inline std::string request(const std::string& type, const std::string& restrictions) {
    return "<Discover xmlns=\"urn:schemas-microsoft-com:xml-analysis\"><RequestType>" + type +
           "</RequestType><Restrictions><RestrictionList>" + restrictions +
           "</RestrictionList></Restrictions><Properties><PropertyList><Catalog>VEXA</Catalog>"
           "</PropertyList></Properties></Discover>";
}

inline std::string answer_of(const std::string& request_text, xmla::XMLABackend& backend) {
    const vexa::xml::Document doc = vexa::xml::parse_document(request_text);
    xmla::ContentPtr content = xmla::discover_exec(*doc.root(), backend);
    vexa::xml::Writer out;
    while (content->write_next(out)) {
    }
    out.finish();
    return out.take();
}

// The values that differ between machines, builds and moments, as the goldens write them.
inline std::string masked(std::string text) {
    const auto replace = [&](const std::string& from, const std::string& to) {
        for (std::size_t at = text.find(from); at != std::string::npos;
             at = text.find(from, at + to.size())) {
            text.replace(at, from.size(), to);
        }
    };
    replace("<Value>" + xmla::host_name() + "</Value>", "<Value>{{HOST}}</Value>");
    replace("<Value>" + std::string(vexa::k_version) + "</Value>", "<Value>{{VERSION}}</Value>");
    static const std::regex time(R"(>\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{1,6})?<)");
    return std::regex_replace(text, time, ">{{TIME}}<");
}

// Drops the text nodes of blanks only, everywhere below `node`.
inline void drop_blank_text(xmlNodePtr node) {
    for (xmlNodePtr child = node->children; child != nullptr;) {
        xmlNodePtr next = child->next;
        if (child->type == XML_TEXT_NODE && xmlIsBlankNode(child)) {
            xmlUnlinkNode(child);
            xmlFreeNode(child);
        } else if (child->type == XML_ELEMENT_NODE) {
            drop_blank_text(child);
        }
        child = next;
    }
}

inline std::string canonical(const std::string& text) {
    const vexa::xml::Document doc = vexa::xml::parse_document(text);
    drop_blank_text(xmlDocGetRootElement(doc.get()));
    xmlChar* out = nullptr;
    const int size = xmlC14NDocDumpMemory(doc.get(), nullptr, XML_C14N_1_0, nullptr, 0, &out);
    EXPECT_GE(size, 0);
    std::string result(reinterpret_cast<const char*>(out), size < 0 ? 0 : size);
    xmlFree(out);
    return result;
}

inline std::string golden(const std::string& name) {
    return canonical(vexa::test::read_golden("xmla/discover/" + name + ".xml"));
}

}  // namespace vexa::test::discover
