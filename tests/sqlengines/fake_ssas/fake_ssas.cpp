// A fake Analysis Services server over its TCP transport, for the tests of the "ssas_tcp"
// engine: a real SPNEGO acceptor (GSSAPI; NTLM through gss-ntlmssp, whose users come from the
// file that NTLM_USER_FILE names, lines "DOMAIN:user:password"), DIME records, sealed requests
// and answers. The unsealed request is forwarded by HTTP POST to --forward (the service's own
// /xmla/local/<model>), or echoed back without it; the answer is sealed in records of at most
// --record-bytes plain bytes (65519 by default, so each sealed record holds at most 65535
// bytes of data), each split moved inside a multi-byte character where one is near, ME on the
// last. A --script makes it misbehave at one point (see `k_scripts`).
//
// It listens on 127.0.0.1 at a free port, writes "port <n>" on standard output once listening,
// serves each connection on a thread of its own until killed, and writes one line per event to
// --log: "connection", "message options=<n>", "request <bytes in Base64>" (the unsealed request),
// "error <text>". Never logs a token or password.
//
// With --answer-bytes N every answer is about N bytes of made-up UTF-8 text (bench/dime.cpp).
//
//   vexa-fake-ssas --log FILE [--script NAME] [--forward URL] [--record-bytes N]
//                  [--answer-bytes N]

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "net/gss.hpp"
#include "support/loopback_port.hpp"
#include "util/base64.hpp"
#include "util/file_descriptor.hpp"
#include "xml/document.hpp"
#include "xmla/dime.hpp"
#include "xmla/dime_reader.hpp"

namespace {

using namespace vexa;
using xmla::dime::Bytes;
namespace gss = vexa::net::gss;

// The scripted misbehaviours, each at the point named.
const std::set<std::string> k_scripts = {
    "normal",
    "not_xml",         // the first handshake answer is not XML
    "fault",           // the first handshake answer is a SOAP Fault
    "empty_token",     // the first handshake answer's SspiHandshake is empty
    "endless",         // every handshake answer repeats the first challenge
    "close",           // the connection closes once the request has come
    "short_record",    // the answer record's payload is 3 bytes
    "size_past",       // the answer record's data length runs past its payload
    "version2",        // the answer record has DIME version 2
    "huge_length",     // the answer record declares 0xFFFFFFFF data bytes
    "flip_signature",  // one bit of the answer's signature is flipped
    "silent",          // nothing is read or said after the connection is taken
};

struct Settings {
    std::string script = "normal";
    std::string forward;
    std::string log_path;
    std::size_t record_bytes = 65519;
    std::size_t answer_bytes = 0;
};

std::mutex log_mutex;
Settings settings;

void log_line(const std::string& line) {
    const std::scoped_lock lock(log_mutex);
    std::ofstream out(settings.log_path, std::ios::app);
    out << line << '\n';
}

void send_record(xmla::dime::ByteStream& stream, Bytes data, int me = 1, int version = 1) {
    xmla::dime::Record record(Bytes("text/xml"), std::move(data), std::nullopt, 0, 1, me, 0,
                              version);
    Bytes out;
    record.save(out);
    stream.write_all(out);
}

std::string handshake_answer(const Bytes& token) {
    return "<soap:Envelope xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\"><soap:Body>"
           "<Authenticate xmlns=\"http://schemas.microsoft.com/analysisservices/2003/ext\">"
           "<SspiHandshake>" +
           util::b64encode(token) + "</SspiHandshake></Authenticate></soap:Body></soap:Envelope>";
}

std::string fault_answer() {
    return "<soap:Envelope xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\"><soap:Body>"
           "<soap:Fault><faultcode>XMLAnalysisError.0xc10d0007</faultcode><faultstring>The "
           "user is not known</faultstring></soap:Fault></soap:Body></soap:Envelope>";
}

// The split of `text` after at most `most` bytes, moved back into a multi-byte character when
// one starts within the last 8 bytes before it (so that a character spans two records).
std::size_t split_at(const Bytes& text, std::size_t from, std::size_t most) {
    std::size_t end = std::min(text.size(), from + most);
    if (end == text.size()) return end;
    for (std::size_t at = end; at > from + 1 && at + 8 > end; --at) {
        if ((static_cast<unsigned char>(text[at]) & 0xc0) == 0x80) return at;
    }
    return end;
}

Bytes seal(gss_ctx_id_t context, const Bytes& plain) {
    OM_uint32 minor = 0;
    gss_buffer_desc input = gss::view_of(plain);
    gss::Buffer output;
    int conf = 0;
    gss::check("gss_wrap",
               gss_wrap(&minor, context, 1, GSS_C_QOP_DEFAULT, &input, &conf, output.out()), minor);
    const Bytes wrapped = gss::bytes_of(output);
    const std::size_t data = wrapped.size() - 16;
    Bytes payload;
    payload += static_cast<char>(data & 0xff);
    payload += static_cast<char>(data >> 8);
    payload += '\x10';
    payload += '\0';
    payload.append(wrapped, 16);
    payload.append(wrapped, 0, 16);
    return payload;
}

Bytes unseal(gss_ctx_id_t context, const Bytes& payload) {
    const std::size_t data = static_cast<unsigned char>(payload.at(0)) |
                             (static_cast<unsigned char>(payload.at(1)) << 8);
    Bytes input = payload.substr(4 + data);
    input += payload.substr(4, data);
    OM_uint32 minor = 0;
    gss_buffer_desc in = gss::view_of(input);
    gss::Buffer output;
    gss::check("gss_unwrap", gss_unwrap(&minor, context, &in, output.out(), nullptr, nullptr),
               minor);
    return gss::bytes_of(output);
}

// About `size` bytes of UTF-8 text, Cyrillic and ASCII mixed (the benchmark's answer).
Bytes made_answer(std::size_t size) {
    const std::string piece = "<row>Выручка за месяц 12345</row>\n";
    Bytes out;
    out.reserve(size + piece.size());
    while (out.size() < size) out += piece;
    return out;
}

Bytes answer_of(const Bytes& request) {
    if (settings.answer_bytes != 0) return made_answer(settings.answer_bytes);
    if (settings.forward.empty()) return request;
    // http://host:port/path
    const std::string rest = settings.forward.substr(settings.forward.find("//") + 2);
    const std::size_t slash = rest.find('/');
    httplib::Client client("http://" + rest.substr(0, slash));
    client.set_read_timeout(300, 0);
    const auto result = client.Post(rest.substr(slash), request, "text/xml");
    if (!result) throw std::runtime_error("the forward failed");
    return result->body;
}

void send_answer(xmla::dime::ByteStream& stream, gss_ctx_id_t context, const Bytes& answer) {
    const std::string& script = settings.script;
    if (script == "short_record") return send_record(stream, "abc");
    if (script == "version2") return send_record(stream, seal(context, answer), 1, 2);
    if (script == "huge_length") {
        xmla::dime::Record record(Bytes("text/xml"), Bytes("abcd"), std::nullopt, 0, 1, 1);
        Bytes out;
        record.save(out);
        out.replace(8, 4, "\xff\xff\xff\xff", 4);
        return stream.write_all(out);
    }
    std::size_t from = 0;
    do {
        const std::size_t end = split_at(answer, from, settings.record_bytes);
        Bytes payload = seal(context, answer.substr(from, end - from));
        if (script == "size_past") payload[1] = '\x7f';
        if (script == "flip_signature") payload[payload.size() - 3] ^= 0x04;
        from = end;
        send_record(stream, std::move(payload), from == answer.size() ? 1 : 0);
    } while (from < answer.size());
}

void serve(util::FileDescriptor socket) {
    log_line("connection");
    if (settings.script == "silent") {
        std::this_thread::sleep_for(std::chrono::seconds(30));
        return;
    }
    try {
        xmla::dime::SocketStream stream(std::move(socket), std::chrono::seconds(30));
        xmla::dime::BufferedReader reader(stream);
        OM_uint32 minor = 0;
        gss::Credential credential;
        gss::check(
            "gss_acquire_cred",
            gss_acquire_cred(&minor, GSS_C_NO_NAME, GSS_C_INDEFINITE, gss::spnego_mechanisms(),
                             GSS_C_ACCEPT, credential.out(), nullptr, nullptr),
            minor);
        gss::Context context;
        bool established = false;
        int rounds = 0;
        Bytes first_challenge;
        while (true) {
            const xmla::dime::Record record = xmla::dime::Record::load(reader);
            if (record.total_len == 0) return;
            log_line("message options=" + std::to_string(record.options.value_or(-1)));
            const Bytes data = record.data.value_or(Bytes());
            if (established) {
                const Bytes request = unseal(context.get(), data);
                log_line("request " + util::b64encode(request));
                if (settings.script == "close") return;
                send_answer(stream, context.get(), answer_of(request));
                return;
            }
            ++rounds;
            const xml::Document document = xml::parse_document(data);
            std::string token_text;
            for (xml::Element e = *document.root();;) {
                if (e.local_name() == "SspiHandshake") {
                    token_text = e.text().value_or("");
                    break;
                }
                const auto children = e.children();
                if (children.empty()) break;
                e = children.front();
            }
            if (settings.script == "not_xml" && rounds == 1) {
                send_record(stream, "this is no XML <");
                continue;
            }
            if (settings.script == "fault" && rounds == 1) {
                send_record(stream, fault_answer());
                continue;
            }
            if (settings.script == "empty_token" && rounds == 1) {
                send_record(stream, handshake_answer(""));
                continue;
            }
            if (settings.script == "endless" && !first_challenge.empty()) {
                send_record(stream, handshake_answer(first_challenge));
                continue;
            }
            const Bytes token = util::b64decode(token_text);
            gss_buffer_desc input = gss::view_of(token);
            gss::Buffer output;
            gss_ctx_id_t handle = context.release();
            const OM_uint32 major = gss_accept_sec_context(
                &minor, &handle, credential.get(), &input, GSS_C_NO_CHANNEL_BINDINGS, nullptr,
                nullptr, output.out(), nullptr, nullptr, nullptr);
            context.reset(handle);
            if (GSS_ERROR(major)) {
                log_line("error " + gss::status_text(major, minor));
                // The rejection token, where SPNEGO made one, tells the client.
                if (gss::bytes_of(output).empty()) {
                    send_record(stream, fault_answer());
                } else {
                    send_record(stream, handshake_answer(gss::bytes_of(output)));
                }
                continue;
            }
            if (first_challenge.empty()) first_challenge = gss::bytes_of(output);
            established = !(major & GSS_S_CONTINUE_NEEDED);
            send_record(stream, handshake_answer(gss::bytes_of(output)));
        }
    } catch (const std::exception& error) {
        log_line(std::string("error ") + error.what());
    }
}

}  // namespace

int main(int argc, char** argv) {
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string name = argv[i];
        const std::string value = argv[i + 1];
        if (name == "--script") {
            settings.script = value;
        } else if (name == "--forward") {
            settings.forward = value;
        } else if (name == "--log") {
            settings.log_path = value;
        } else if (name == "--record-bytes") {
            settings.record_bytes = std::stoul(value);
        } else if (name == "--answer-bytes") {
            settings.answer_bytes = std::stoul(value);
        } else {
            std::cerr << "unknown argument " << name << '\n';
            return 2;
        }
    }
    if (settings.log_path.empty() || !k_scripts.contains(settings.script)) {
        std::cerr << "usage: vexa-fake-ssas --log FILE [--script NAME] [--forward URL]\n";
        return 2;
    }
    int port = 0;
    util::FileDescriptor listener;
    try {
        listener = test::listen_on_loopback(64, port);
    } catch (const std::exception& error) {
        std::cerr << error.what() << '\n';
        return 1;
    }
    std::cout << "port " << port << std::endl;
    while (true) {
        util::FileDescriptor socket(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (!socket) continue;
        std::thread(serve, std::move(socket)).detach();
    }
}
