/*
 * Carries one SOAP request over a TCP connection opened for that exchange alone: connect, SPNEGO
 * handshake in Authenticate envelopes, sealed request, then sealed answer records joined into one
 * text. Both directions use DIME records, and one buffered reader serves the whole exchange. The
 * order is fixed, since the context that the handshake completes is what seals the request and
 * unseals the answer. A handshake answer that is malformed XML or lacks its token element becomes
 * a SOAP fault text, while transport and record errors are thrown. The limits are process-wide,
 * kept under a mutex and copied once per exchange.
 */
#include "sqlengines/xmla_proxy_tcp.hpp"

#include <mutex>
#include <utility>

#include "core/engine_registry.hpp"
#include "logger_conf.hpp"
#include "net/http_client.hpp"
#include "net/spnego.hpp"
#include "sqlengines/server_login.hpp"
#include "tools/network.hpp"
#include "util/base64.hpp"
#include "util/utf8.hpp"
#include "xml/document.hpp"
#include "xmla/common.hpp"
#include "xmla/err_handling.hpp"

namespace vexa::sqlengines {

namespace {

using models::UserOption;
using xmla::dime::Bytes;

// Held while the limits are copied in or out as a whole, so an exchange on another thread cannot
// get the connect limit of one setting with the answer limit of the next.
std::mutex limits_mutex;
XmlaTcpLimits limits_in_force;

// One of the debug options: a flag, false unless set.
UserOption flag_option(std::string name, std::string display) {
    UserOption made;
    made.name = std::move(name);
    made.display_name = std::move(display);
    made.value_type = models::OptionValueType::bool_;
    made.default_value = models::OptionDefault(false);
    return made;
}

const UserOption& debug_content_option() {
    static const UserOption option = flag_option("debug_content", "Отладка содержимого");
    return option;
}
const UserOption& debug_transport_option() {
    static const UserOption option = flag_option("debug_transport", "Отладка транспорта");
    return option;
}
const UserOption& debug_auth_option() {
    static const UserOption option = flag_option("debug_auth", "Отладка аутентификации");
    return option;
}

// Whole seconds are shown as seconds, the rest in milliseconds: 20000 ms gives "20 s", 1500 ms
// gives "1500 ms".
std::string seconds_text(std::chrono::milliseconds span) {
    const auto ms = span.count();
    return ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
}

// Runs `step` with the stream's waits bounded by `limit`; a wait that runs out names `phase`.
template <class Step>
decltype(auto) within(xmla::dime::SocketStream& stream, std::chrono::milliseconds limit,
                      std::string_view phase, Step&& step) {
    // The limit stays on the stream after `step` returns, so each phase has to set its own.
    // Exceptions other than the time-out pass through unchanged.
    stream.set_timeout(limit);
    try {
        return step();
    } catch (const xmla::dime::TimeoutError&) {
        throw XmlaTcpTimeout("Timed out after " + seconds_text(limit) + " waiting for " +
                             std::string(phase));
    }
}

// Low byte first: the bytes 34 12 (hex) give 0x1234. The casts to unsigned char keep a byte of
// 0x80 or more from being sign-extended over the high byte. The caller ensures that `at` + 1 is
// within the bytes.
std::uint16_t le16(const Bytes& bytes, std::size_t at) {
    return static_cast<std::uint16_t>(static_cast<unsigned char>(bytes[at]) |
                                      (static_cast<unsigned char>(bytes[at + 1]) << 8));
}

// Keeps just the low 16 bits, so the caller must rule out larger values first, as sealed_payload
// does for the data length.
void put_le16(Bytes& out, std::size_t value) {
    out.push_back(static_cast<char>(value & 0xff));
    out.push_back(static_cast<char>((value >> 8) & 0xff));
}

// The socket of a connection to host:port, or the error the user sees for its failure.
util::FileDescriptor connect(const std::string& host, std::int64_t port,
                             std::chrono::milliseconds limit) {
    tools::TcpOpening opening = tools::open_tcp(host, port, limit);
    // A member of a local object is not moved implicitly by return, so the move is written out to
    // hand the descriptor over to the caller.
    if (opening.socket) return std::move(opening.socket);
    const std::string& reason = opening.outcome.reason;
    // Failures are told apart by the text of the reason, so these two literals must stay equal to
    // what tools::open_tcp reports. They become HTTP errors 403 and 408; other reasons become
    // XmlaTcpConnectError.
    if (reason == "Connection refused") {
        error_log(reason);
        throw util::HttpError(403, reason);
    }
    if (reason == "Connection timed out") {
        error_log(reason);
        throw util::HttpError(408, reason);
    }
    constexpr std::string_view prefix = "Connection error: ";
    // "Connection error: no route" is passed on as "no route"; a reason without the prefix goes as
    // it is.
    throw XmlaTcpConnectError(reason.starts_with(prefix) ? reason.substr(prefix.size()) : reason);
}

}  // namespace

XmlaTcpLimits xmla_proxy_tcp_limits() {
    const std::scoped_lock lock(limits_mutex);
    return limits_in_force;
}

void set_xmla_proxy_tcp_limits(const XmlaTcpLimits& limits) {
    const std::scoped_lock lock(limits_mutex);
    limits_in_force = limits;
}

std::string authenticate_envelope(const Bytes& token) {
    // Base64 needs no escaping; the element is parsed so that the envelope's writer lays it out.
    xml::Document content = xml::parse_document(
        "<Authenticate xmlns=\"" + std::string(xmla::ext_ns) + "\"><SspiHandshake>" +
        util::b64encode(token) + "</SspiHandshake></Authenticate>");
    return xmla::wrap_in_soap(std::string(), xmla::tree_content(std::move(content)));
}

// Reorders the context's output, signature first, into the record layout: data length and
// signature length as 16-bit little-endian numbers, then data, then signature. For 116 wrapped
// bytes the data length is 100, the header is 64 00 10 00 (hex), and the payload has 4 + 100 + 16
// = 120 bytes.
Bytes sealed_payload(const Bytes& wrapped) {
    constexpr std::size_t signature = 16;
    // Must come before the subtraction below, which would wrap around to a huge unsigned number
    // for a shorter input.
    if (wrapped.size() < signature) {
        throw XmlaTcpError("sealed request shorter than its signature: " +
                           std::to_string(wrapped.size()) + " bytes");
    }
    const std::size_t data = wrapped.size() - signature;
    // The length field holds 16 bits and a request is not split over records, so 65535 bytes of
    // data is the most one request can have.
    if (data > 0xffff) {
        throw XmlaTcpError("request too large for one sealed record: " + std::to_string(data) +
                           " bytes");
    }
    Bytes payload;
    payload.reserve(4 + wrapped.size());
    put_le16(payload, data);
    put_le16(payload, signature);
    payload.append(wrapped, signature);
    payload.append(wrapped, 0, signature);
    return payload;
}

// The reverse of sealed_payload: puts the signature back in front of the data for unwrap. With a
// payload of 120 bytes declaring 100 of data, bytes 104 to 119 come first, then bytes 4 to 103,
// 116 in all.
Bytes sealed_input(const Bytes& payload) {
    if (payload.size() < 4) {
        throw XmlaTcpError("sealed answer record of " + std::to_string(payload.size()) +
                           " bytes: shorter than its 4-byte header");
    }
    // The signature's own length field is not trusted: the signature is all after the data.
    const std::size_t data = le16(payload, 0);
    // The check above guarantees four bytes, so this subtraction cannot wrap; this check in turn
    // keeps both appends below inside the payload.
    if (data > payload.size() - 4) {
        throw XmlaTcpError("sealed answer record declares " + std::to_string(data) +
                           " bytes of data, holds " + std::to_string(payload.size() - 4));
    }
    Bytes input;
    input.reserve(payload.size() - 4);
    input.append(payload, 4 + data);
    input.append(payload, 4, data);
    return input;
}

EngineConnectionXMLAProxyTCP::EngineConnectionXMLAProxyTCP(
    std::shared_ptr<const core::EngineClass> engine, core::ConnectionSource params,
    core::AuthItem auth_item)
    : EngineConnectionXMLAProxy(std::move(engine), std::move(params), std::move(auth_item)),
      host_(core::option_text(custom_options(), "host")),
      port_(option_int(custom_options(), "port").value_or(2383)),
      debug_content_(option_flag(custom_options(), "debug_content")),
      debug_transport_(option_flag(custom_options(), "debug_transport")),
      debug_auth_(option_flag(custom_options(), "debug_auth")) {}

// The message written while first_query_ is set has options 0 and clears the flag; later ones
// carry NEGO. In a handshake of two rounds, the first token goes with 0, the second token and the
// sealed request with NEGO. Call it once per message, in sending order.
void EngineConnectionXMLAProxyTCP::write_dime(Bytes& out, const std::string& content) {
    const int options = first_query_ ? 0 : xmla::dime::NEGO;
    first_query_ = false;
    xmla::dime::Message message(
        {xmla::dime::Record(Bytes("text/xml"), content, std::nullopt, options)});
    message.save(out);
}

// One handshake round: sends a token and reads exactly one record as the answer. The result holds
// either a fault text, which ends the exchange, or the server's token, which may be empty.
EngineConnectionXMLAProxyTCP::HandshakeAnswer EngineConnectionXMLAProxyTCP::exchange_auth_token(
    xmla::dime::ByteStream& stream, xmla::dime::BufferedReader& reader, const Bytes& token) {
    Bytes message;
    write_dime(message, authenticate_envelope(token));
    stream.write_all(message);
    const xmla::dime::Record record = xmla::dime::Record::load(reader, debug_transport_);
    if (debug_transport_) debug_log(xmla::dime::py_repr(record));
    // A record without data is parsed as an empty document, which is not well-formed XML, so it
    // ends in the fault below.
    const xml::Parsed parsed = xml::parse(record.data.value_or(Bytes()));
    if (!parsed.well_formed()) {
        const xml::Issue* issue = xml::leading_issue(parsed.issues);
        std::string fault = xmla::soap_error(
            "3", "Error parsing query " + (issue ? xml::issue_text(*issue) : std::string()));
        debug_log(fault);
        return {.fault = std::move(fault), .token = {}};
    }
    const xml::Element root = *parsed.document.root();
    const std::optional<xml::Element> handshake = root.descendant("SspiHandshake");
    if (!handshake) {
        // The server's own document (a Fault, say) is seen only here; one holding a token is
        // not logged, since the token is the session's secret.
        if (debug_auth_) xmla::debug_xml(root);
        return {.fault = xmla::soap_error("3", "SspiHandshake not found"), .token = {}};
    }
    const std::string text = handshake->text().value_or("");
    Bytes answer;
    // An SspiHandshake element without text is no fault: it gives an empty token, which exchange()
    // turns into no token for the next step.
    if (!text.empty()) {
        try {
            answer = util::b64decode(text);
        } catch (const std::invalid_argument& error) {
            throw XmlaTcpError(std::string("SspiHandshake is not Base64: ") + error.what());
        }
    }
    if (debug_auth_)
        debug_log("Handshake answer token of " + std::to_string(answer.size()) + " bytes");
    return {.fault = std::nullopt, .token = std::move(answer)};
}

// The action is left unnamed because SOAPAction is an HTTP header field and the DIME record
// written here has no place for it.
XmlaAnswer EngineConnectionXMLAProxyTCP::exchange(const std::optional<std::string>&,
                                                  const std::string& body) {
    const BasicLogin login = basic_login(auth());
    // One copy serves all phases, so limits replaced during the exchange do not affect it.
    const XmlaTcpLimits limits = xmla_proxy_tcp_limits();
    const std::string host = host_.value_or("");
    xmla::dime::SocketStream stream(connect(host, port_, limits.connect), limits.handshake);
    // Shared by the handshake and the answer: a buffered reader may already hold bytes beyond the
    // current record, and a new one per message would lose them.
    xmla::dime::BufferedReader reader(stream);
    debug_log("Connection established");

    net::SpnegoClient context(login.user_name, login.password, host);
    std::optional<Bytes> in_token;
    // The client speaks first, so the first step gets no token. A step can complete the context
    // and still yield a token; that token is sent and its answer read before complete() is tested
    // again.
    for (int round = 0; !context.complete(); ++round) {
        // Bounds the rounds with a server that keeps answering with tokens; the check after the
        // loop then reports the unfinished handshake.
        if (round == k_max_handshake_rounds) break;
        const Bytes out_token = context.step(in_token);
        if (debug_auth_) {
            debug_log("SPNEGO step: " + context.last_status() + "; token of " +
                      std::to_string(out_token.size()) + " bytes");
        }
        // Nothing left to send means either that the last step completed the context or that it
        // cannot go on; the check after the loop tells the two apart.
        if (out_token.empty()) break;
        auto answer = within(stream, limits.handshake, "the handshake answer",
                             [&] { return exchange_auth_token(stream, reader, out_token); });
        // The fault goes back as if it were the server's answer text, so request() forwards it and
        // get_catalogs() reads it like a remote Fault.
        if (answer.fault) return {.text = std::move(answer.fault), .status = std::nullopt};
        in_token =
            answer.token.empty() ? std::nullopt : std::optional<Bytes>(std::move(answer.token));
    }
    if (!context.complete()) throw XmlaTcpError("SPNEGO handshake did not complete");
    if (debug_auth_) debug_log("Negotiated protocol: " + context.negotiated_protocol());

    Bytes message;
    // Sealing needs the completed context, hence its place after the check; it also happens before
    // the answer's time limit is set.
    write_dime(message, sealed_payload(context.wrap(body)));
    std::vector<xmla::dime::Record> records = within(stream, limits.answer, "the answer", [&] {
        stream.write_all(message);
        std::vector<xmla::dime::Record> read;
        std::uint64_t total = 0;
        while (true) {
            xmla::dime::Record record = xmla::dime::Record::load(reader);
            // A record of total length 0 is taken as the end of the stream. It is an error even
            // after earlier records, since the one marked as last has not come.
            if (record.total_len == 0) {
                throw XmlaTcpError("the server closed the connection before answering");
            }
            total += record.data ? record.data->size() : 0;
            // Counts data as received, sealing headers and signatures included, and is tested
            // before the record is kept, so the stored records never exceed the limit.
            if (total > net::k_max_answer) {
                throw XmlaTcpError("answer larger than " + std::to_string(net::k_max_answer) +
                                   " bytes");
            }
            const bool last = record.me != 0;
            read.push_back(std::move(record));
            if (last) return read;
        }
    });
    debug_log("received " + std::to_string(records.size()) + " records");
    std::string text;
    for (const xmla::dime::Record& record : records) {
        // Each record was sealed on its own and is unwrapped on its own, in order of arrival.
        text += context.unwrap(sealed_input(record.data.value_or(Bytes())));
    }
    // Checked on the joined text, not per record, because a multi-byte character may be split
    // between two records. Ill-formed UTF-8 is refused here, where the HTTP transport replaces it.
    if (const std::optional<std::string> error = util::utf8_decode_error(text)) {
        throw util::UnicodeDecodeError(*error);
    }
    if (debug_content_) debug_log(text);
    return {.text = std::move(text), .status = std::nullopt};
}

std::vector<UserOption> xmla_proxy_tcp_options() {
    std::vector<UserOption> options = models::net_options();
    options.push_back(catalog_option());
    options.push_back(debug_content_option());
    options.push_back(debug_transport_option());
    options.push_back(debug_auth_option());
    // The same number as the constructor's fallback for an absent port; the two must change
    // together, or the form would show another port than the one used.
    models::change_option(options, "port", &UserOption::default_value,
                          models::OptionDefault(std::int64_t{2383}));
    // The pick-list depends on both host and port, since get_catalogs() has to connect to the
    // server to fill it.
    models::change_option(options, "catalog", &UserOption::call, std::string(k_update_option_call));
    models::change_option(options, "catalog", &UserOption::call_params,
                          std::vector<std::string>{"host", "port"});
    return options;
}

void register_xmla_proxy_tcp() {
    core::EngineClass tcp = xmla_proxy_engine_class().derive("EngineConnectionXMLAProxyTCP");
    tcp.icon_file = "olap.svg";
    // No "none" here, unlike over HTTP: exchange() takes a user name and password from the
    // credential for its handshake.
    tcp.valid_auth = {"basic"};
    tcp.options = xmla_proxy_tcp_options;
    tcp.factory = core::engine_factory<EngineConnectionXMLAProxyTCP>();
    core::EngineRegistry& registry = core::engine_registry();
    registry.register_engine(tcp);
    // Derived after options, factory and credential kinds are set, so it takes them over; it adds
    // the name under which the engine is entered, which `tcp` itself lacks.
    core::EngineClass ssas = tcp.derive("EngineConnectionSSASTCP");
    ssas.name = "ssas_tcp";
    ssas.display_name = "Microsoft Analysis Services (TCP)";
    registry.register_engine(ssas);
}

}  // namespace vexa::sqlengines
