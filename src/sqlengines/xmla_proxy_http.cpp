/*
 * Sends each SOAP request as one blocking HTTP POST and returns the answer's text with its status,
 * leaving Faults and error codes for the base class to judge. The URL and the logging flag are
 * read from the options once, at construction, while the credential is read at each exchange.
 * Registration fills in one HTTP engine class and derives the named engines from it, so they share
 * transport, factory and credential kinds. The limits are process-wide state that an exchange
 * reads as it sends.
 */
#include "sqlengines/xmla_proxy_http.hpp"

#include <utility>

#include "core/engine_registry.hpp"
#include "logger_conf.hpp"
#include "sqlengines/server_login.hpp"
#include "util/utf8.hpp"

namespace vexa::sqlengines {

namespace {

using models::UserOption;

// Made on the first call and kept for the process; xmla_proxy_http_options copies it into its
// list, so changes there leave this object as it is.
const UserOption& url_option() {
    static const UserOption option = [] {
        UserOption made;
        made.name = "host";
        made.display_name = "URL";
        made.value_type = models::OptionValueType::str_;
        return made;
    }();
    return option;
}

const UserOption& debug_option() {
    static const UserOption option = [] {
        UserOption made;
        made.name = "debug_content";
        made.display_name = "Режим отладки";
        made.value_type = models::OptionValueType::bool_;
        made.default_value = models::OptionDefault(false);
        return made;
    }();
    return option;
}

// Shared by all HTTP exchanges of the process. Readers take a copy, so a replacement reaches the
// next exchange and not one already sending.
net::SharedOptions limits_in_force;

// Absent content, an absent key and a value that is no string all give an empty text: a password
// stored as the JSON number 1234 gives "", not "1234".
std::string content_text(const models::AuthDataItem& item, std::string_view name) {
    if (!item.content) return {};
    const auto it = item.content->find(name);
    if (it == item.content->end() || !it->second.is_string()) return {};
    return it->second.get<std::string>();
}

// One of the named engines: the HTTP engines' class with its names and, when `host_doc` is
// given, the help text of its URL.
core::EngineClass named_engine(const core::EngineClass& http, std::string class_name,
                               std::string name, std::string display_name,
                               std::optional<std::string> host_doc) {
    core::EngineClass engine = http.derive(std::move(class_name));
    engine.name = std::move(name);
    engine.display_name = std::move(display_name);
    if (host_doc) {
        // The closure owns a copy of the help text, since it runs whenever a form is built, long
        // after `host_doc` is gone. Without `host_doc` the options function that came with
        // derive() stays.
        engine.options = [doc = *host_doc] {
            std::vector<UserOption> options = xmla_proxy_http_options();
            models::change_option(options, "host", &UserOption::doc, doc);
            return options;
        };
    }
    return engine;
}

}  // namespace

// The base is constructed first, so custom_options() can be read for both members; the three
// parameters are moved from by then and must not be used in these initialisers.
EngineConnectionXMLAProxyHTTP::EngineConnectionXMLAProxyHTTP(
    std::shared_ptr<const core::EngineClass> engine, core::ConnectionSource params,
    core::AuthItem auth_item)
    : EngineConnectionXMLAProxy(std::move(engine), std::move(params), std::move(auth_item)),
      host_(core::option_text(custom_options(), "host")),
      debug_content_(option_flag(custom_options(), "debug_content")) {}

XmlaAnswer EngineConnectionXMLAProxyHTTP::exchange(const std::optional<std::string>& action,
                                                   const std::string& body) {
    net::HttpRequest request;
    request.method = "POST";
    // A connection without a URL names none, as the user sees it in the refusal.
    request.url = host_.value_or("None");
    request.headers = {{"content-type", "text/xml"},
                       {"x-transport-caps-negotiation-flags", "0, 0, 0, 0, 0"}};
    if (action) request.headers.emplace_back("soapaction", *action);
    request.body = body;
    if (auth() && auth()->auth_type == "basic") {
        request.basic =
            net::BasicLogin{content_text(*auth(), "user_name"), content_text(*auth(), "password")};
    }
    // The client's failures leave here as exceptions, so the lines below run for a received answer
    // only, be its status 200 or 500.
    const net::HttpAnswer answer = net::send(request, xmla_proxy_http_limits());
    // The declared encoding is logged but does not steer the decoding: an answer declared as
    // windows-1251 is still read as UTF-8, and its ill-formed bytes become U+FFFD.
    debug_log("answer encoding=" +
              net::encoding_from_content_type(answer.content_type).value_or("None"));
    std::string text = util::utf8_replace(answer.body);
    if (debug_content_) debug_log(text);
    return {.text = std::move(text), .status = answer.status};
}

std::vector<UserOption> xmla_proxy_http_options() {
    std::vector<UserOption> options = {url_option(), catalog_option(), debug_option()};
    // The shared catalog option carries no pick-list call, so the call is set on this list's copy,
    // together with the option it depends on.
    models::change_option(options, "catalog", &UserOption::call, std::string(k_update_option_call));
    models::change_option(options, "catalog", &UserOption::call_params,
                          std::vector<std::string>{"host"});
    return options;
}

net::HttpOptions xmla_proxy_http_limits() { return limits_in_force.get(); }

void set_xmla_proxy_http_limits(const net::HttpOptions& limits) { limits_in_force.set(limits); }

void register_xmla_proxy_http() {
    // The base's line is to be written once, by the first XMLA transport; register_xmla_proxy_tcp
    // does not write it, so this function has to run before that one.
    register_xmla_proxy();
    core::EngineClass http = xmla_proxy_engine_class().derive("EngineConnectionXMLAProxyHTTP");
    http.icon_file = "olap.svg";
    http.valid_auth = {"basic", "none"};
    // Everything the named engines share is set on `http` before named_engine derives from it; a
    // later change to `http` would not reach them.
    http.options = xmla_proxy_http_options;
    http.factory = core::engine_factory<EngineConnectionXMLAProxyHTTP>();
    core::EngineRegistry& registry = core::engine_registry();
    registry.register_engine(http);
    registry.register_engine(named_engine(http, "EngineConnectionSSASHTTP", "ssas_http",
                                          "Microsoft Analysis Services (HTTP)",
                                          "Например: https://olap.example.com/olap/msmdpump.dll"));
    registry.register_engine(named_engine(http, "EngineConnectionLUXXMLA", "lux_xmla",
                                          "Luxms BI (XMLA)",
                                          "Например: http://bi.example.com/api/xmla"));
    registry.register_engine(
        named_engine(http, "EngineConnectionAlphaBI", "alpha_bi", "Alpha BI", std::nullopt));
    registry.register_engine(
        named_engine(http, "EngineConnectionOracleXMLA", "oracle_xmla", "Oracle Essbase (XMLA)",
                     "Например: http://essbase.example.com:9000/essbase/xmla или "
                     "http://essbase.example.com:9000/aps/XMLA"));
}

}  // namespace vexa::sqlengines
