/*
 * Asks an XMLA server for its catalogs and turns the reply into pick-list choices, a check result
 * or an error for the user. get_catalogs() does the work: it builds the Discover envelope, passes
 * it to exchange() and judges the reply step by step before reading names from it. check() and
 * update_custom_option() rest on it. The exchange() defined here sends nothing and answers a
 * default XmlaAnswer. The file also holds the option_flag() helper and the engine's registration.
 */
#include "sqlengines/xmla_proxy.hpp"

#include <utility>

#include "core/engine_registry.hpp"
#include "logger_conf.hpp"
#include "util/known_error.hpp"
#include "xml/document.hpp"
#include "xml/writer.hpp"

namespace vexa::sqlengines {

namespace {

// The namespaces of the request; the XMLA server's own module sits above the engines, so the
// two texts are written here too.
constexpr std::string_view k_soap_ns = "http://schemas.xmlsoap.org/soap/envelope/";
constexpr std::string_view k_xmla_ns = "urn:schemas-microsoft-com:xml-analysis";

using Names = std::vector<std::optional<std::string>>;

// The text of every element called `name` at and below `element`, in document order.
void collect_texts(const xml::Element& element, std::string_view name, Names& out) {
    // Each matching element adds one entry, an empty one as none: a "Sales" element followed by an
    // empty one gives "Sales" and none. Matching is by local name, so the server's choice of
    // prefix does not matter.
    if (element.local_name() == name) {
        std::optional<std::string> text = element.text();
        if (text && text->empty()) text.reset();
        out.push_back(std::move(text));
    }
    for (const xml::Element& child : element.children()) collect_texts(child, name, out);
}

// The remote Fault in the SOAP Body of `document`, raised as the user's error.
void raise_fault(const xml::Document& document) {
    // A missing level returns quietly, since a document without a Fault is no error at this point;
    // get_catalogs() then goes on to the HTTP status.
    const std::optional<xml::Element> root = document.root();
    if (!root || root->local_name() != "Envelope") return;
    const std::optional<xml::Element> body = root->child("Body");
    if (!body) return;
    const std::optional<xml::Element> fault = body->child("Fault");
    if (!fault) return;
    auto text_of = [&](std::string_view name) -> nlohmann::ordered_json {
        const std::optional<xml::Element> part = fault->child(name);
        const std::optional<std::string> text = part ? part->text() : std::nullopt;
        return text ? nlohmann::ordered_json(*text) : nlohmann::ordered_json(nullptr);
    };
    // A Fault without a faultstring still throws, with an empty message; the faultcode travels as
    // a detail and is null when absent.
    const nlohmann::ordered_json message = text_of("faultstring");
    throw util::KnownError(message.is_string() ? message.get<std::string>() : "",
                           {{"faultcode", text_of("faultcode")}});
}

[[noreturn]] void raise_status(long status) {
    throw util::KnownError("HTTP error status=" + std::to_string(status));
}

}  // namespace

std::string catalogs_discover_envelope() {
    xml::Writer out;
    out.start_element("soap:Envelope");
    // A declaration belongs to the element opened last, so it has to come before the next
    // start_element().
    out.namespace_declaration("soap", k_soap_ns);
    out.start_element("soap:Body");
    out.start_element("Discover");
    // Declared as the default namespace, so Discover and the unprefixed elements within it all
    // belong to XMLA.
    out.namespace_declaration("", k_xmla_ns);
    out.text_element("RequestType", "DBSCHEMA_CATALOGS");
    // The empty list sets no restriction, so the server is asked for all the catalogs it will
    // show.
    out.start_element("Restrictions");
    out.start_element("RestrictionList");
    out.end_element();
    out.end_element();
    out.start_element("Properties");
    out.start_element("PropertyList");
    out.end_element();
    out.end_element();
    out.end_element();
    out.end_element();
    out.end_element();
    out.finish();
    return out.take();
}

EngineConnectionXMLAProxy::EngineConnectionXMLAProxy(
    std::shared_ptr<const core::EngineClass> engine, core::ConnectionSource params,
    core::AuthItem auth_item)
    : Connection(std::move(engine), std::move(params), std::move(auth_item)),
      catalog_(option_text("catalog")) {}

std::unique_ptr<data::BatchStream> EngineConnectionXMLAProxy::exec(
    std::string_view query, std::optional<std::int64_t> limit) {
    return log_params(
        "EngineConnectionXMLAProxy.exec",
        []() -> std::unique_ptr<data::BatchStream> { return nullptr; }, *this, query, limit);
}

core::Reporter EngineConnectionXMLAProxy::execute_query(std::string_view,
                                                        std::optional<std::int64_t>,
                                                        std::optional<std::int64_t> query_id) {
    return core::Reporter(shared_from_this(), query_id);
}

// Drops the HTTP status that exchange() reports, so a caller gets the text of an error page like
// any other text; get_catalogs() calls exchange() directly to see the status.
std::optional<std::string> EngineConnectionXMLAProxy::request(
    const std::optional<std::string>& action, const std::string& body) {
    return exchange(action, body).text;
}

XmlaAnswer EngineConnectionXMLAProxy::exchange(const std::optional<std::string>&,
                                               const std::string&) {
    return {};
}

std::vector<std::optional<std::string>> EngineConnectionXMLAProxy::get_catalogs() {
    const std::string envelope = catalogs_discover_envelope();
    debug_log("Sending catalogs discover");
    debug_log(envelope);
    const XmlaAnswer answer = exchange(std::string(k_discover_action), envelope);
    // An absent text and an empty one are treated alike from here on.
    const std::string text = answer.text.value_or("");
    debug_log(text);
    // A Fault or an error page is the server's refusal, never an empty list of catalogs.
    const bool failed_status = answer.status && *answer.status >= 400;
    if (text.empty()) {
        // The status says more than "No response", so it goes first.
        if (failed_status) raise_status(*answer.status);
        throw util::KnownError("No response");
    }
    xml::Parsed parsed = xml::parse(text);
    if (!parsed.well_formed()) {
        // A gateway's HTML page with status 502 ends here as "HTTP error status=502" instead of a
        // parse error about its markup.
        if (failed_status) raise_status(*answer.status);
        const xml::Issue* issue = xml::leading_issue(parsed.issues);
        const std::string shown = issue ? xml::issue_text(*issue) : "no issue reported";
        debug_log("Error parsing query " + shown);
        throw util::KnownError("Error parsing query ", {{"error", shown}});
    }
    // The root may be dereferenced only after the test above, as a well-formed document has
    // exactly one root element.
    const xml::Element root = *parsed.document.root();
    // Tested first because the indented copy is written out only for the log.
    if (log_enabled(LogLevel::debug)) {
        xml::Writer indented;
        xml::write_element(indented, root);
        indented.finish();
        debug_log(indented.take());
    }
    // Must come before the status test: SOAP 1.1 over HTTP sends Faults with status 500, and the
    // other order would replace the server's own message with the bare number. A Fault sent with
    // status 200 is caught as well.
    raise_fault(parsed.document);
    // Catches an error reply that is well-formed XML but holds no Fault; without this it would
    // read as a server with no catalogs.
    if (failed_status) raise_status(*answer.status);
    Names names;
    collect_texts(root, "CATALOG_NAME", names);
    nlohmann::ordered_json shown = nlohmann::ordered_json::array();
    for (const auto& name : names)
        shown.push_back(name ? nlohmann::ordered_json(*name) : nlohmann::ordered_json(nullptr));
    debug_log(shown);
    return names;
}

// A server that lists no catalogs still passes; an answer without an error is enough.
nlohmann::ordered_json EngineConnectionXMLAProxy::check() {
    (void)get_catalogs();
    return {{"status", "ok"}};
}

std::optional<models::UserOptionUpdate> EngineConnectionXMLAProxy::update_custom_option(
    std::string_view name) {
    // Tested before get_catalogs(), so other option names cost no request.
    if (name != "catalog") return std::nullopt;
    util::JsonObject choices;
    // Key and shown value are the same text, so repeats add nothing: "A", none, "A" gives the
    // single choice "A".
    for (const std::optional<std::string>& catalog : get_catalogs()) {
        // A catalog without a name cannot be chosen by it.
        if (catalog && !choices.contains(*catalog)) choices.insert_or_assign(*catalog, *catalog);
    }
    models::UserOptionUpdate update;
    util::assign(update, &models::UserOptionUpdate::options, std::move(choices));
    return update;
}

// Only a JSON true counts. A missing option, null, the number 1 and the text "true" all give
// false, and the type test keeps get<bool>() from throwing on them.
bool option_flag(const util::JsonObject& options, std::string_view name) {
    const auto it = options.find(name);
    return it != options.end() && it->second.is_boolean() && it->second.get<bool>();
}

// Built on the first call, which C++ makes safe across threads, and alive until the program ends,
// so the reference may be kept. Code that needs a variant must change a copy.
const models::UserOption& catalog_option() {
    static const models::UserOption option = [] {
        models::UserOption made;
        made.name = "catalog";
        made.display_name = "Catalog";
        made.value_type = models::OptionValueType::str_;
        return made;
    }();
    return option;
}

// Answers a fresh value on each call, so a caller can adjust its own without touching the
// registered one. Fields not set here keep the defaults of EngineClass.
core::EngineClass xmla_proxy_engine_class() {
    core::EngineClass engine;
    engine.class_name = "EngineConnectionXMLAProxy";
    engine.display_name = "OLAP/XMLA (TCP)";
    engine.icon_file = "olap.svg";
    engine.kind = models::ConnectionKind::xmla_proxy;
    engine.factory = core::engine_factory<EngineConnectionXMLAProxy>();
    return engine;
}

void register_xmla_proxy() { core::engine_registry().register_engine(xmla_proxy_engine_class()); }

}  // namespace vexa::sqlengines
