#pragma once
// The base of the XMLA client engines (kind xmla_proxy): a stored connection that runs no SQL but
// passes SOAP requests on to a remote XMLA server. A transport (over HTTP, sqlengines/
// xmla_proxy_http.hpp; over TCP) derives from EngineConnectionXMLAProxy and implements
// exchange(): one SOAP request document sent with a SOAPAction, the server's answer document as
// text. On top of it this base gives what every XMLA client connection offers:
//   - request(action, body): exchange()'s answer text, unchecked, for the pass-through
//     (/xmla_proxy/{key}) and the saved MDX queries (/md_query/execute), which forward remote
//     Faults and error pages unchanged;
//   - get_catalogs(): the server's catalogs by one Discover of DBSCHEMA_CATALOGS, for check() and
//     the pick-list of the option `catalog` (update_custom_option);
//   - exec and execute_query that run nothing.
// The base class has no name and is never registered; its own exchange() answers nothing.
//
// A connection object is made per request and used by one thread; exchange() runs on the thread
// that calls it and holds no lock, so a request routed back to this service's own /xmla cannot
// wait on itself.

#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/connection.hpp"
#include "models/common.hpp"

namespace vexa::sqlengines {

//! One SOAP exchange as the transport saw it.
struct XmlaAnswer {
    //! The answer document as text (UTF-8); none when the transport got none.
    std::optional<std::string> text;
    //! The HTTP status of the answer, for transports over HTTP.
    std::optional<long> status;
};

//! The SOAPAction of the catalogs' Discover, with its double quotes (49 characters).
inline constexpr std::string_view k_discover_action =
    "\"urn:schemas-microsoft-com:xml-analysis:Discover\"";

//! The envelope get_catalogs sends: a SOAP envelope without a header whose body holds a Discover
//! of DBSCHEMA_CATALOGS with an empty restriction and property list, in the writer's layout.
[[nodiscard]] std::string catalogs_discover_envelope();

class EngineConnectionXMLAProxy : public core::Connection {
  public:
    //! The framework's construction, then catalog() from the option `catalog`.
    EngineConnectionXMLAProxy(std::shared_ptr<const core::EngineClass> engine,
                              core::ConnectionSource params,
                              core::AuthItem auth_item = std::nullopt);

    //! The option `catalog`; none when absent. Sent nowhere: the pass-through forwards the
    //! client's requests as they are, and the catalogs' Discover names no catalog.
    [[nodiscard]] const std::optional<std::string>& catalog() const { return catalog_; }

    //! Nothing is held open between requests: each exchange opens its own transport.
    void open() override {}
    void close() override {}

    //! Runs nothing and answers no stream (logged as the call EngineConnectionXMLAProxy.exec).
    [[nodiscard]] std::unique_ptr<data::BatchStream> exec(
        std::string_view query,
        std::optional<std::int64_t> limit = core::default_query_max_rows()) override;
    //! Runs nothing: a report without a result or an error.
    [[nodiscard]] core::Reporter execute_query(
        std::string_view query, std::optional<std::int64_t> limit = core::default_query_max_rows(),
        std::optional<std::int64_t> query_id = std::nullopt) override;

    //! exchange()'s answer text, whatever its status. Throws what exchange() throws.
    [[nodiscard]] std::optional<std::string> request(const std::optional<std::string>& action,
                                                     const std::string& body) final;
    //! Sends `body` (one SOAP request document, its bytes as they are) with the SOAPAction
    //! `action` (none: no SOAPAction) and answers the server's answer. The base sends nothing
    //! and answers none. Failures of the transport are thrown.
    [[nodiscard]] virtual XmlaAnswer exchange(const std::optional<std::string>& action,
                                              const std::string& body);

    //! The text of every CATALOG_NAME element of the answer to the catalogs' Discover, in
    //! document order, in any namespace; none for an empty one. Throws util::KnownError
    //! "No response" for an empty answer, the remote Fault's faultstring (info {"faultcode"})
    //! for an answer whose SOAP Body holds a Fault, "HTTP error status=<code>" for any other
    //! answer of status 400 or more, "Error parsing query " (info {"error": the parser's first
    //! fatal, else first, issue}) for an answer that is not well-formed; what exchange() throws.
    [[nodiscard]] std::vector<std::optional<std::string>> get_catalogs();
    //! {"status": "ok"} once get_catalogs() has answered; its failures pass.
    [[nodiscard]] nlohmann::ordered_json check() override;
    //! For "catalog": the catalogs, each name mapped to itself in the order first met (empty
    //! names left out); none for any other name. get_catalogs()'s failures pass.
    [[nodiscard]] std::optional<models::UserOptionUpdate> update_custom_option(
        std::string_view name) override;

  private:
    std::optional<std::string> catalog_;
};

//! Whether the option `name` holds true (a missing or non-boolean value does not).
[[nodiscard]] bool option_flag(const util::JsonObject& options, std::string_view name);

//! The option `catalog` ("Catalog", a text), one object for the process; engines put copies of
//! it into their forms and give the copies their pick-list call.
[[nodiscard]] const models::UserOption& catalog_option();

//! The class "EngineConnectionXMLAProxy": no name, display name "OLAP/XMLA (TCP)", icon
//! "olap.svg", kind xmla_proxy, no credential kinds and no options. Transports derive their
//! classes from it (EngineClass::derive) and set their factory.
[[nodiscard]] core::EngineClass xmla_proxy_engine_class();

//! Writes the base's registering line (it enters nothing: the class has no name). The first
//! XMLA transport to register calls it, once.
void register_xmla_proxy();

}  // namespace vexa::sqlengines
