#pragma once
// The XMLA client engines over HTTP: one SOAP request is one POST to the connection's URL (the
// option `host`, used as it is) through the service's HTTP client (net/http_client.hpp), and the
// answer's body, of any status, comes back as text decoded from UTF-8 (ill-formed bytes as
// U+FFFD). Four engines share the transport and differ only in names and the help text of the
// URL: "ssas_http" (Analysis Services' HTTP access), "lux_xmla", "alpha_bi", "oracle_xmla".
// The catalogs, the check and the catalog pick-list are the base's (sqlengines/xmla_proxy.hpp).
//
// Engine objects are made per request and used by one thread; an exchange blocks that thread
// for up to 20 s to connect and 20 s of each silence of the peer.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "net/http_client.hpp"
#include "sqlengines/xmla_proxy.hpp"

namespace vexa::sqlengines {

class EngineConnectionXMLAProxyHTTP : public EngineConnectionXMLAProxy {
  public:
    //! The base's construction, then host and debug_content as the options hold them.
    EngineConnectionXMLAProxyHTTP(std::shared_ptr<const core::EngineClass> engine,
                                  core::ConnectionSource params,
                                  core::AuthItem auth_item = std::nullopt);

    [[nodiscard]] const std::optional<std::string>& host() const { return host_; }
    [[nodiscard]] bool debug_content() const { return debug_content_; }

    //! POSTs `body` to host() with "content-type: text/xml", "x-transport-caps-negotiation-flags:
    //! 0, 0, 0, 0, 0" and, when `action` is given, "soapaction: <action>" as given (an empty one
    //! as an empty field); HTTP Basic with the credential's user_name and password (missing
    //! ones empty) for a "basic" credential, nothing for any other. Logs "answer encoding=" and
    //! the encoding the answer declares (None for none), and the answer text when
    //! debug_content() is set. Throws the HTTP client's failures (net::RequestException kinds:
    //! MissingSchema for a connection without host, InvalidHeader for an action holding a line
    //! end or NUL, nothing sent for either).
    [[nodiscard]] XmlaAnswer exchange(const std::optional<std::string>& action,
                                      const std::string& body) override;

  private:
    std::optional<std::string> host_;
    bool debug_content_ = false;
};

//! The form of the HTTP engines: host ("URL"), catalog (its pick-list from
//! /connection/update_custom_option once host has a value), debug_content ("Режим отладки",
//! false). A new list on each call; the presets never change.
[[nodiscard]] std::vector<models::UserOption> xmla_proxy_http_options();

//! The limits of the exchanges: connect and idle time-outs of 20 s, no total limit, 30
//! redirects, answers up to net::k_max_answer. Tests shorten them with
//! set_xmla_proxy_http_limits; a request takes the limits in force when it starts.
[[nodiscard]] net::HttpOptions xmla_proxy_http_limits();
void set_xmla_proxy_http_limits(const net::HttpOptions& limits);

//! Registers, in this order: the base's line (register_xmla_proxy), the class
//! "EngineConnectionXMLAProxyHTTP" (no name: not entered), then "ssas_http" "Microsoft Analysis
//! Services (HTTP)", "lux_xmla" "Luxms BI (XMLA)", "alpha_bi" "Alpha BI" and "oracle_xmla"
//! "Oracle Essbase (XMLA)", each with credential kinds "basic" and "none" (start-up).
void register_xmla_proxy_http();

}  // namespace vexa::sqlengines
