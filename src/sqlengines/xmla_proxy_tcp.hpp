#pragma once
// The XMLA client engine over Analysis Services' own TCP transport ("ssas_tcp"). One exchange is
// one TCP connection: a SPNEGO handshake (net/spnego.hpp) whose tokens travel Base64-encoded in
// SOAP Authenticate messages, then the request sealed by the established context, then the
// sealed answer; every message is one DIME record (xmla/dime.hpp), each answered by the server.
// The request's SOAPAction travels nowhere. The catalogs, the check and the catalog pick-list
// are the base's (sqlengines/xmla_proxy.hpp).
//
// Engine objects are made per request and used by one thread; an exchange blocks that thread
// within the limits of xmla_proxy_tcp_limits(). Nothing is kept between exchanges but
// first_query(), and nothing process-wide is touched.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sqlengines/xmla_proxy.hpp"
#include "xmla/dime_reader.hpp"

namespace vexa::sqlengines {

//! The bounds of one exchange's waits: the connection (resolution included), each handshake
//! answer, and each silence while the answer comes (a heavy query may think for minutes first).
struct XmlaTcpLimits {
    std::chrono::milliseconds connect{std::chrono::seconds(20)};
    std::chrono::milliseconds handshake{std::chrono::seconds(20)};
    std::chrono::milliseconds answer{std::chrono::seconds(300)};
};

//! The limits in force; tests shorten them. A request takes those in force when it starts.
[[nodiscard]] XmlaTcpLimits xmla_proxy_tcp_limits();
void set_xmla_proxy_tcp_limits(const XmlaTcpLimits& limits);

//! The most handshake messages one exchange sends before it gives up.
inline constexpr int k_max_handshake_rounds = 16;

//! A wait of the exchange ran out; the text names the phase.
class XmlaTcpTimeout : public util::Error {
  public:
    using Error::Error;
};
//! The handshake or the sealed records went wrong in a way the security library did not
//! report itself (no end in sight, a record too short, a request too large).
class XmlaTcpError : public util::Error {
  public:
    using Error::Error;
};
//! The host's name could not be resolved, or the network not reached: the system's text.
class XmlaTcpConnectError : public util::Error {
  public:
    using Error::Error;
};

class EngineConnectionXMLAProxyTCP : public EngineConnectionXMLAProxy {
  public:
    //! The base's construction, then host, port (2383 by default) and the debug options.
    EngineConnectionXMLAProxyTCP(std::shared_ptr<const core::EngineClass> engine,
                                 core::ConnectionSource params,
                                 core::AuthItem auth_item = std::nullopt);

    [[nodiscard]] const std::optional<std::string>& host() const { return host_; }
    [[nodiscard]] std::int64_t port() const { return port_; }
    //! True until the first DIME message has been written through this object.
    [[nodiscard]] bool first_query() const { return first_query_; }

    //! One exchange over TCP (`action` unused): the answer's text, or the text of a SOAP Fault
    //! (code "3") when the handshake's answer is no XML or holds no SspiHandshake. Throws
    //! util::KnownError "Authentication type not supported" for a credential other than
    //! "basic" before any I/O; util::HttpError 403 "Connection refused" and 408 "Connection
    //! timed out"; XmlaTcpConnectError; net::gss::GssError; XmlaTcpError; XmlaTcpTimeout; the
    //! DIME reader's errors; util::UnicodeDecodeError for an answer that is not UTF-8.
    [[nodiscard]] XmlaAnswer exchange(const std::optional<std::string>& action,
                                      const std::string& body) override;

    //! Appends one DIME message of one record (text/xml, `content`) to `out`: options 0 while
    //! first_query() holds (which it then stops doing), else 1.
    void write_dime(xmla::dime::Bytes& out, const std::string& content);

  private:
    // The server's next token (empty: none), or the text of a Fault that ends the exchange.
    struct HandshakeAnswer {
        std::optional<std::string> fault;
        xmla::dime::Bytes token;
    };
    HandshakeAnswer exchange_auth_token(xmla::dime::ByteStream& stream,
                                        xmla::dime::BufferedReader& reader,
                                        const xmla::dime::Bytes& token);

    std::optional<std::string> host_;
    std::int64_t port_ = 2383;
    bool debug_content_ = false;
    bool debug_transport_ = false;
    bool debug_auth_ = false;
    bool first_query_ = true;
};

//! The SOAP envelope of one handshake message carrying `token`, Base64-encoded.
[[nodiscard]] std::string authenticate_envelope(const xmla::dime::Bytes& token);

//! The payload of a sealed record made of `wrapped` (gss_wrap's output, the 16-byte signature
//! first): the data's length and 16 (each two bytes, little-endian), the data, the signature.
//! Throws XmlaTcpError for an output shorter than the signature or data over 65535 bytes.
[[nodiscard]] xmla::dime::Bytes sealed_payload(const xmla::dime::Bytes& wrapped);
//! What gss_unwrap takes for one sealed record's payload: the signature (all that follows the
//! data), then the data. Throws XmlaTcpError for a payload under 4 bytes or a data length past
//! its end.
[[nodiscard]] xmla::dime::Bytes sealed_input(const xmla::dime::Bytes& payload);

//! The form: host and port (a copy of the preset, the port's default 2383), catalog (its
//! pick-list from /connection/update_custom_option with host and port), debug_content,
//! debug_transport, debug_auth (false).
[[nodiscard]] std::vector<models::UserOption> xmla_proxy_tcp_options();

//! Registers the class "EngineConnectionXMLAProxyTCP" (no name: not entered), then "ssas_tcp"
//! "Microsoft Analysis Services (TCP)", credential kind "basic" (start-up, after the HTTP
//! engines, whose registration wrote the base's line).
void register_xmla_proxy_tcp();

}  // namespace vexa::sqlengines
