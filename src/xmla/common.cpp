/*
 * Wraps answers in a SOAP envelope and streams them, and builds the namespace tables and host name
 * that go with them. Content objects form a chain: the SOAP writer pulls its Body, which pulls the
 * wrapped content, and the pieces go through the one xml::Writer that the SOAP writer owns. After
 * each piece the bytes are taken out of that writer, so they do not pile up there. The tables and
 * the host name are function-local statics, built once on first use.
 */
#include "xmla/common.hpp"

#include <sys/utsname.h>

#include <cstdlib>

#include "data/result_writer.hpp"
#include "logger_conf.hpp"
#include "util/datetime.hpp"
#include "util/text_forms.hpp"

namespace vexa::xmla {

namespace {

// Keeps an unset variable (no value) apart from one set to an empty text, a difference
// short_host_name() depends on.
std::optional<std::string> environment(const char* name) {
    const char* value = std::getenv(name);
    return value == nullptr ? std::nullopt : std::optional<std::string>(value);
}

std::string node_name() {
    utsname names{};
    if (uname(&names) != 0) return {};
    return names.nodename;
}

// Writes its whole tree as a single piece, so the first call already answers false; a document
// without a root writes nothing.
class TreeContent final : public Content {
  public:
    explicit TreeContent(xml::Document document) : document_(std::move(document)) {}

    bool write_next(xml::Writer& out) override {
        if (const std::optional<xml::Element> root = document_.root())
            xml::write_element(out, *root);
        return false;
    }

  private:
    xml::Document document_;
};

// Leaves the element open for the caller to close. Declarations and attributes must come before
// any child, since the writer takes them only while the start tag is pending.
void open_tag(xml::Writer& out, const Tag& tag) {
    out.start_element(tag.name);
    for (const auto& [prefix, uri] : tag.namespaces) out.namespace_declaration(prefix, uri);
    for (const auto& [name, value] : tag.attributes) out.attribute(name, value);
}

// Checks the tags with a writer of their own, so that writing them later cannot fail.
void check_tags(const std::vector<Tag>& tags) {
    // The tags open inside one another, as they will in the answer; side by side, the second would
    // be refused as another root. The probe's output is dropped.
    xml::Writer probe;
    for (const Tag& tag : tags) open_tag(probe, tag);
}

// Opens its tags on the first call and closes them in the call where the inner content ends. With
// two tags and an inner content of three pieces, call one opens both and writes piece one, call
// two writes piece two, and call three writes piece three, closes both and answers false. It must
// not be called again after that: the end tags would then close elements that belong to the
// caller.
class NestedContent final : public Content {
  public:
    NestedContent(std::vector<Tag> tags, ContentPtr inner)
        : tags_(std::move(tags)), inner_(std::move(inner)) {}

    bool write_next(xml::Writer& out) override {
        if (!opened_) {
            for (const Tag& tag : tags_) open_tag(out, tag);
            opened_ = true;
        }
        // Without inner content the tags are opened and closed in the same call, leaving the
        // innermost one empty.
        if (inner_ && inner_->write_next(out)) return true;
        for (std::size_t i = 0; i < tags_.size(); ++i) out.end_element();
        return false;
    }

  private:
    const std::vector<Tag> tags_;
    ContentPtr inner_;
    bool opened_ = false;
};

std::string soap_name(std::string_view local) {
    return std::string(soap_prefix) + ":" + std::string(local);
}

}  // namespace

const NamespaceMap& response_nsmap() {
    static const NamespaceMap map = {{"xsi", std::string(schema_instance_ns)},
                                     {"xsd", std::string(schema_ns)},
                                     {"msxmla", std::string(msxmla_ns)}};
    return map;
}

const std::vector<std::pair<int, int>>& ns_engine_version() {
    static const std::vector<std::pair<int, int>> versions = {
        {2, 2003},   {100, 2008}, {200, 2010}, {300, 2011}, {400, 2012}, {410, 2012}, {500, 2013},
        {600, 2013}, {700, 2018}, {800, 2018}, {900, 2019}, {910, 2020}, {920, 2020}, {921, 2021}};
    return versions;
}

const NamespaceMap& main_ns_map() {
    static const NamespaceMap map = [] {
        NamespaceMap built = {{"", std::string(main_ns)}};
        // For {100, 2008} the URI ends in "2008/engine/100" and is bound to ddl100; ddl100_100
        // gets the same URI with "/100" added.
        for (const auto& [number, year] : ns_engine_version()) {
            const std::string num = std::to_string(number);
            const std::string engine =
                std::string(as_base) + std::to_string(year) + "/engine/" + num;
            built.emplace_back("ddl" + num, engine);
            built.emplace_back("ddl" + num + "_" + num, engine + "/" + num);
        }
        return built;
    }();
    return map;
}

std::string short_host_name(const std::optional<std::string>& hostname_var,
                            const std::optional<std::string>& computername_var,
                            std::string_view node) {
    const std::string name = hostname_var       ? *hostname_var
                             : computername_var ? *computername_var
                                                : std::string(node);
    // Without a dot, find() gives npos and substr() keeps the whole name; "db1.corp.local" becomes
    // "db1".
    return name.substr(0, name.find('.'));
}

const std::string& host_name() {
    static const std::string name =
        short_host_name(environment("HOSTNAME"), environment("COMPUTERNAME"), node_name());
    return name;
}

std::string xml_now() { return xml_timestamp(util::DateTime::now_local()); }

std::string xml_timestamp(const util::DateTime& time) { return util::isoformat(time); }

std::string get_tag_name(const xml::Element& element) { return std::string(element.local_name()); }

ContentPtr tree_content(xml::Document document) {
    return std::make_unique<TreeContent>(std::move(document));
}

ContentPtr nested(std::vector<Tag> tags, ContentPtr inner) {
    // Must run before the move below empties the tags; a refused name or value throws here, while
    // a Fault can still be sent.
    check_tags(tags);
    return std::make_unique<NestedContent>(std::move(tags), std::move(inner));
}

namespace {

// The constructor writes the opening of the envelope and the optional header into writer_, where
// they wait for the first next(). A session id the writer refuses therefore throws at
// construction, before any output.
class SoapWriter final : public data::ResultWriter {
  public:
    SoapWriter(const std::optional<std::string>& session_id, ContentPtr content)
        : body_({{.name = soap_name("Body")}}, std::move(content)) {
        open_tag(writer_, {.name = soap_name("Envelope"),
                           .namespaces = {{std::string(soap_prefix), std::string(soap_ns)}}});
        if (session_id && !session_id->empty()) {
            writer_.start_element(soap_name("Header"));
            writer_.start_element("Session");
            writer_.namespace_declaration("", main_ns);
            writer_.attribute("SessionId", *session_id);
            writer_.end_element();
            writer_.end_element();
        }
    }

    [[nodiscard]] std::string_view content_type() const override {
        return "text/xml; charset=utf-8";
    }

    // The chunk size is a threshold, not a cap: with pieces of 400 bytes and a chunk of 1000, one
    // call appends 1200. Bytes already in `out` are not counted. The last bytes arrive together
    // with the answer false, so the caller must use `out` then too.
    bool next(std::string& out, std::size_t chunk) override {
        const std::size_t start = out.size();
        while (!done_) {
            if (!body_.write_next(writer_)) {
                // The body has closed itself by now, so this closes the envelope, which finish()
                // needs before it adds the last line break.
                writer_.end_element();
                writer_.finish();
                done_ = true;
            }
            out += writer_.take();
            if (out.size() - start >= chunk) break;
        }
        return !done_;
    }

  private:
    xml::Writer writer_;
    NestedContent body_;
    bool done_ = false;
};

}  // namespace

std::unique_ptr<data::ResultWriter> soap_writer(std::optional<std::string> session_id,
                                                ContentPtr content) {
    return std::make_unique<SoapWriter>(session_id, std::move(content));
}

std::string wrap_in_soap(std::optional<std::string> session_id, ContentPtr content) {
    const std::unique_ptr<data::ResultWriter> writer =
        soap_writer(std::move(session_id), std::move(content));
    std::string text;
    // The loop needs no body, since next() appends to `text`, including in the final call that
    // ends it.
    while (writer->next(text)) {
    }
    return text;
}

std::string xml_text(const xml::Element& element) {
    xml::Writer writer;
    xml::write_element(writer, element);
    writer.finish();
    return writer.take();
}

void debug_xml(const xml::Element& element) {
    if (log_enabled(LogLevel::debug)) debug_log(xml_text(element));
}

}  // namespace vexa::xmla
