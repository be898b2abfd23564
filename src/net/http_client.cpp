/*
 * Sends HTTP requests through libcurl and turns its failures into typed exceptions. send() settles
 * the process-wide state, checks the headers and the URL, then loops: perform() runs one hop on a
 * fresh handle and reports the redirect target, which is checked and rewritten into the next hop.
 * During a transfer, libcurl calls back into a sink that bounds the body and a watch that ends
 * silent exchanges; both leave a flag that perform() reads afterwards to choose the exception. The
 * text helpers at the end encode URL pieces and forms, strip logins from URLs and read a declared
 * charset.
 */
#include "net/http_client.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <new>
#include <stdexcept>

#include "util/c_handle.hpp"
#include "util/text_forms.hpp"

namespace vexa::net {

RequestException::RequestException(std::string text, std::string detail, std::string url,
                                   std::source_location where)
    : Error(where, {std::move(text)}), detail_(std::move(detail)), url_(std::move(url)) {}

namespace {

using Curl = util::CHandle<CURL*, curl_easy_cleanup>;
using HeaderList = util::CHandle<curl_slist*, curl_slist_free_all>;
using Url = util::CHandle<CURLU*, curl_url_cleanup>;
using Fields = std::vector<std::pair<std::string, std::string>>;

constexpr const char* k_user_agent = "vexa-database-proxy";
// Given to libcurl as well, so its own protocol check backs up the scheme test in check_url.
constexpr const char* k_protocols = "http,https";

// What the process settles once: libcurl's global state and the CA bundle of the environment.
struct Global {
    std::optional<std::string> ca_bundle;
    bool ca_is_folder = false;
};

std::optional<std::string> environment_variable(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    return std::string(value);
}

const Global& global() {
    // A function-local static: made once, by the first caller, while any others wait.
    static const Global settled = [] {
        // A throw in here leaves the static uninitialised, so the next caller tries the set-up
        // again instead of seeing a half-made state.
        if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK)
            throw std::runtime_error("libcurl cannot be set up");
        Global g;
        g.ca_bundle = ca_bundle_from_environment(environment_variable);
        if (g.ca_bundle) {
            // The error_code overload keeps a missing or unreadable path from throwing here. Such
            // a path counts as a file and is handed to libcurl as one.
            std::error_code error;
            g.ca_is_folder = std::filesystem::is_directory(*g.ca_bundle, error);
        }
        return g;
    }();
    return settled;
}

bool same_name(std::string_view a, std::string_view b) {
    return a.size() == b.size() && util::py_lower(a) == util::py_lower(b);
}

void erase_fields(Fields& headers, std::initializer_list<std::string_view> names) {
    std::erase_if(headers, [&](const auto& field) {
        return std::any_of(names.begin(), names.end(),
                           [&](std::string_view name) { return same_name(field.first, name); });
    });
}

// A line end or NUL in a field would end it early and start fields of the sender's choosing.
void check_headers(const Fields& headers, const std::string& shown_url) {
    // The length is spelled out because a view built from the literal alone would stop at the NUL
    // and leave it out of the set.
    constexpr std::string_view k_breaking("\r\n\0", 3);
    for (const auto& [name, value] : headers) {
        if (name.find_first_of(k_breaking) == std::string::npos &&
            value.find_first_of(k_breaking) == std::string::npos)
            continue;
        // Only the field's name enters the text. The value may be a credential and stays out of
        // messages and logs.
        const std::string detail =
            "Invalid return character or NUL in header: " + util::py_repr(std::string_view(name));
        throw InvalidHeader(detail, detail, shown_url);
    }
}

bool scheme_character(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '+' || c == '-' || c == '.';
}

// Where a URL leads: scheme, host and port (the scheme's default when none is written).
struct Origin {
    std::string scheme;
    std::string host;
    std::string port;
    friend bool operator==(const Origin&, const Origin&) = default;
};

// Reads one part of a parsed URL, or an empty string when libcurl has none to give. The text is
// allocated by libcurl, so it is copied and then released with curl_free.
std::string url_part(CURLU* parsed, CURLUPart part, unsigned flags = 0) {
    char* text = nullptr;
    if (curl_url_get(parsed, part, &text, flags) != CURLUE_OK || text == nullptr) return {};
    std::string out(text);
    curl_free(text);
    return out;
}

// Refuses, before any I/O, a URL that is not http or https with a host; answers where it leads.
Origin check_url(const std::string& url) {
    const std::string shown = url_without_user_info(url);
    const std::size_t colon = url.find(':');
    const bool has_scheme =
        colon != std::string::npos && colon > 0 &&
        std::isalpha(static_cast<unsigned char>(url[0])) != 0 &&
        std::all_of(url.begin() + 1, url.begin() + static_cast<std::ptrdiff_t>(colon),
                    scheme_character);
    if (!has_scheme) {
        throw MissingSchema("Invalid URL '" + shown +
                                "': No scheme supplied. Perhaps you meant https://" + shown + "?",
                            "No scheme supplied", shown);
    }
    const std::string scheme = util::py_lower(url.substr(0, colon));
    if (scheme != "http" && scheme != "https") {
        throw InvalidSchema("No connection adapters were found for '" + shown + "'",
                            "unsupported scheme " + scheme, shown);
    }
    Url parsed(curl_url());
    if (!parsed) throw std::bad_alloc();
    // With no flags set, libcurl parses strictly and does not guess a scheme.
    if (const CURLUcode code = curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0);
        code != CURLUE_OK) {
        const std::string detail = curl_url_strerror(code);
        throw InvalidURL("Invalid URL '" + shown + "': " + detail, detail, shown);
    }
    Origin origin{scheme, util::py_lower(url_part(parsed.get(), CURLUPART_HOST)),
                  url_part(parsed.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT)};
    if (origin.host.empty())
        throw InvalidURL("Invalid URL '" + shown + "': No host supplied", "No host supplied",
                         shown);
    return origin;
}

// The body of one answer as it arrives, decoded, up to its limit.
struct Sink {
    std::string body;
    std::size_t limit = 0;
    bool too_large = false;
};

// libcurl's write callback. Returning fewer bytes than were offered makes the transfer fail with
// CURLE_WRITE_ERROR, and too_large tells perform() that the limit was the cause.
std::size_t collect(char* data, std::size_t size, std::size_t count, void* target) {
    auto* sink = static_cast<Sink*>(target);
    const std::size_t bytes = size * count;
    // The body never grows past the limit, so this subtraction cannot wrap, whereas adding the
    // sizes could. With a limit of 10 and 8 bytes held, a piece of 2 is taken and a piece of 3
    // ends the transfer with none of it stored.
    if (bytes > sink->limit - sink->body.size()) {
        sink->too_large = true;
        return 0;  // ends the transfer
    }
    sink->body.append(data, bytes);
    return bytes;
}

bool is_tls_failure(CURLcode code) {
    switch (code) {
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_CRL_BADFILE:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
        case CURLE_SSL_INVALIDCERTSTATUS:
        case CURLE_SSL_ENGINE_NOTFOUND:
        case CURLE_SSL_ENGINE_SETFAILED:
        case CURLE_SSL_ENGINE_INITFAILED:
        case CURLE_SSL_SHUTDOWN_FAILED:
        case CURLE_USE_SSL_FAILED:
        case CURLE_SSL_CLIENTCERT:
            return true;
        default:
            return false;
    }
}

// Throws the kind of libcurl's failure `code` on `h`.
[[noreturn]] void fail(CURLcode code, const char* error_text, CURL* h, const std::string& shown,
                       bool https) {
    // libcurl's own message is the more specific one. The buffer starts out empty, so an empty
    // text means nothing was written and the generic text for the code is used.
    const std::string detail = *error_text != '\0' ? error_text : curl_easy_strerror(code);
    std::string text = detail + " (" + shown + ")";
    if (code == CURLE_OPERATION_TIMEDOUT) {
        // Which wait ran out: the one for the connection, or one after it.
        curl_off_t connected = 0;
        curl_off_t handshaken = 0;
        curl_easy_getinfo(h, CURLINFO_CONNECT_TIME_T, &connected);
        curl_easy_getinfo(h, CURLINFO_APPCONNECT_TIME_T, &handshaken);
        // For https a TCP connection is not enough: with a connect time set but a handshake time
        // of 0, the wait was still for the connection and ConnectTimeout is thrown. Plain http has
        // no handshake, so the connect time decides alone.
        if (connected > 0 && (!https || handshaken > 0))
            throw ReadTimeout(std::move(text), detail, shown);
        throw ConnectTimeout(std::move(text), detail, shown);
    }
    if (is_tls_failure(code)) throw SSLError(std::move(text), detail, shown);
    if (code == CURLE_URL_MALFORMAT) throw InvalidURL(std::move(text), detail, shown);
    if (code == CURLE_UNSUPPORTED_PROTOCOL) throw InvalidSchema(std::move(text), detail, shown);
    throw ConnectionError(std::move(text), detail, shown);
}

// One request of a chain of redirects.
struct Hop {
    std::string method;
    std::string url;
    Fields headers;
    std::string body;
    std::optional<BasicLogin> basic;
};

// curl_easy_setopt is variadic and converts nothing, so the value must already have the type the
// option reads. That is why callers write 1L or cast to long or curl_off_t.
template <class V>
void set(CURL* h, CURLoption option, V value) {
    if (curl_easy_setopt(h, option, value) != CURLE_OK)
        throw std::runtime_error("libcurl refused an option of the request");
}

void set_method_and_body(CURL* h, const Hop& hop) {
    if (hop.method == "GET") {
        set(h, CURLOPT_HTTPGET, 1L);
        return;
    }
    if (hop.method == "HEAD") {
        set(h, CURLOPT_NOBODY, 1L);
        return;
    }
    // CURLOPT_CUSTOMREQUEST replaces only the word in the request line. For a method such as PUT
    // it is CURLOPT_POSTFIELDS below that makes libcurl send a body.
    if (hop.method == "POST") {
        set(h, CURLOPT_POST, 1L);
    } else {
        set(h, CURLOPT_CUSTOMREQUEST, hop.method.c_str());
    }
    // A POST sets these even when empty, so that libcurl sends a length of zero instead of asking
    // its read callback for data. The explicit size lets NUL bytes through. libcurl does not copy
    // the body, so hop.body must live until the transfer ends.
    if (hop.method == "POST" || !hop.body.empty()) {
        set(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(hop.body.size()));
        set(h, CURLOPT_POSTFIELDS, hop.body.data());
    }
}

// Watches an exchange for silence: once connected, a wait of more than `limit` without a byte
// sent or received ends it. libcurl calls the watch at least once a second.
struct IdleWatch {
    CURL* handle = nullptr;
    bool https = false;
    std::chrono::milliseconds limit{0};
    curl_off_t seen = -1;  // bytes moved both ways when last counted; -1 before the connection
    std::chrono::steady_clock::time_point since;
    bool expired = false;
};

// libcurl's progress callback; a non-zero return aborts the transfer with
// CURLE_ABORTED_BY_CALLBACK. The clock starts once the connection, including TLS for https, is up,
// and restarts whenever the byte total changes. With a limit of 20000 ms, a total stuck at 512 is
// tolerated up to 20 s, and the first call after that sets expired.
int watch_idle(void* target, curl_off_t, curl_off_t received, curl_off_t, curl_off_t sent) {
    auto* watch = static_cast<IdleWatch*>(target);
    const auto now = std::chrono::steady_clock::now();
    if (watch->seen < 0) {
        curl_off_t connected = 0;
        curl_off_t handshaken = 0;
        curl_easy_getinfo(watch->handle, CURLINFO_CONNECT_TIME_T, &connected);
        curl_easy_getinfo(watch->handle, CURLINFO_APPCONNECT_TIME_T, &handshaken);
        // Until then the connect time-out is the one that counts.
        if (connected == 0 || (watch->https && handshaken == 0)) return 0;
        watch->seen = received + sent;
        watch->since = now;
        return 0;
    }
    if (received + sent != watch->seen) {
        watch->seen = received + sent;
        watch->since = now;
        return 0;
    }
    if (now - watch->since <= watch->limit) return 0;
    watch->expired = true;
    return 1;  // ends the transfer
}

void set_limits(CURL* h, const HttpOptions& options, std::chrono::steady_clock::time_point deadline,
                IdleWatch& watch) {
    set(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connect_timeout.count()));
    // libcurl leaves the progress callback off by default, so NOPROGRESS must be cleared for the
    // watch to run. The watch is passed by address and has to outlive the transfer.
    if (options.idle_timeout.count() > 0) {
        set(h, CURLOPT_NOPROGRESS, 0L);
        set(h, CURLOPT_XFERINFOFUNCTION, watch_idle);
        set(h, CURLOPT_XFERINFODATA, &watch);
    }
    if (options.total_timeout.count() > 0) {
        // The deadline covers the whole chain, so each hop gets only what its predecessors left
        // over. The floor of 1 matters because libcurl reads 0 as no limit: with 250 ms left the
        // hop gets 250, with -5 it gets 1 and times out almost at once.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        set(h, CURLOPT_TIMEOUT_MS, std::max(1L, static_cast<long>(left.count())));
    }
}

// One request on a handle of its own; the answer, and the target of a redirect in `location`.
HttpAnswer perform(const Hop& hop, const HttpOptions& options,
                   std::chrono::steady_clock::time_point deadline,
                   std::optional<std::string>& location) {
    const Global& g = global();
    const std::string shown = url_without_user_info(hop.url);
    Curl handle(curl_easy_init());
    if (!handle) throw std::bad_alloc();
    CURL* h = handle.get();

    HeaderList headers;
    auto add = [&](const std::string& line) {
        // curl_slist_append returns the existing head once the list has entries, so the handle
        // lets go of the old pointer before adopting the result; freeing it in between would
        // destroy the list. On failure the old list is still owned and gets freed.
        curl_slist* grown = curl_slist_append(headers.get(), line.c_str());
        if (!grown) throw std::bad_alloc();
        (void)headers.release();
        headers.reset(grown);
    };
    bool expect_given = false;
    bool type_given = false;
    for (const auto& [name, value] : hop.headers) {
        // libcurl leaves out a field written "name:"; "name;" is its form of an empty one.
        add(value.empty() ? name + ";" : name + ": " + value);
        expect_given = expect_given || same_name(name, "expect");
        type_given = type_given || same_name(name, "content-type");
    }
    // Stops libcurl from adding "Expect: 100-continue" by itself, which would make larger bodies
    // wait for an interim answer. A field given by the caller is kept.
    if (!expect_given) add("Expect:");
    // "name:" removes what libcurl adds of its own: a form type the body may not be.
    if (!type_given) add("Content-Type:");

    char error_text[CURL_ERROR_SIZE] = {};
    Sink sink{.body = {}, .limit = options.max_answer, .too_large = false};
    set(h, CURLOPT_URL, hop.url.c_str());
    set(h, CURLOPT_PROTOCOLS_STR, k_protocols);
    set(h, CURLOPT_REDIR_PROTOCOLS_STR, k_protocols);
    set(h, CURLOPT_FOLLOWLOCATION, 0L);
    set(h, CURLOPT_NOSIGNAL, 1L);
    set(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    set(h, CURLOPT_ACCEPT_ENCODING, "");
    set(h, CURLOPT_SSL_VERIFYPEER, 1L);
    set(h, CURLOPT_SSL_VERIFYHOST, 2L);
    if (g.ca_bundle) {
        // The bundle alone is trusted, as the peers' other clients trust it.
        set(h, g.ca_is_folder ? CURLOPT_CAPATH : CURLOPT_CAINFO, g.ca_bundle->c_str());
        set(h, g.ca_is_folder ? CURLOPT_CAINFO : CURLOPT_CAPATH, static_cast<const char*>(nullptr));
    }
    set(h, CURLOPT_USERAGENT, k_user_agent);
    const bool https = util::py_lower(hop.url).starts_with("https:");
    IdleWatch watch{.handle = h,
                    .https = https,
                    .limit = options.idle_timeout,
                    .seen = -1,
                    .since = {},
                    .expired = false};
    set_limits(h, options, deadline, watch);
    set(h, CURLOPT_ERRORBUFFER, error_text);
    set(h, CURLOPT_WRITEFUNCTION, collect);
    set(h, CURLOPT_WRITEDATA, &sink);
    set(h, CURLOPT_HTTPHEADER, headers.get());
    set_method_and_body(h, hop);
    if (hop.basic) {
        set(h, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC));
        set(h, CURLOPT_USERNAME, hop.basic->user.c_str());
        set(h, CURLOPT_PASSWORD, hop.basic->password.c_str());
    }

    const CURLcode code = curl_easy_perform(h);
    // Both callbacks end a transfer with a general libcurl code, so the flags are checked first.
    // Otherwise fail() would report these two cases as a plain ConnectionError.
    if (code == CURLE_WRITE_ERROR && sink.too_large) {
        const std::string detail =
            "the answer exceeds " + std::to_string(options.max_answer) + " bytes";
        throw AnswerTooLarge(detail + " (" + shown + ")", detail, shown);
    }
    if (code == CURLE_ABORTED_BY_CALLBACK && watch.expired) {
        const std::string detail = "Read timed out: nothing arrived for " +
                                   std::to_string(options.idle_timeout.count()) + " milliseconds";
        throw ReadTimeout(detail + " (" + shown + ")", detail, shown);
    }
    if (code != CURLE_OK) fail(code, error_text, h, shown, https);

    HttpAnswer answer;
    answer.url = hop.url;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &answer.status);
    const char* content_type = nullptr;
    if (curl_easy_getinfo(h, CURLINFO_CONTENT_TYPE, &content_type) == CURLE_OK &&
        content_type != nullptr)
        answer.content_type = content_type;
    // The target belongs to the handle, so it is copied into location before the handle is cleaned
    // up on return. libcurl has already resolved it to an absolute URL, so a relative Location
    // passes check_url too.
    const char* target = nullptr;
    location.reset();
    // libcurl writes the request's login into the target of a redirect: it goes, and the next hop
    // decides what credentials it gets.
    if (curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &target) == CURLE_OK && target != nullptr)
        location = url_without_user_info(target);
    answer.body = std::move(sink.body);
    return answer;
}

bool is_redirect(long status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

std::string_view trim(std::string_view text, std::string_view chars) {
    const std::size_t first = text.find_first_not_of(chars);
    if (first == std::string_view::npos) return {};
    // A kept character exists once first is found, so find_last_not_of cannot fail here.
    return text.substr(first, text.find_last_not_of(chars) - first + 1);
}

}  // namespace

void init_http_client() { (void)global(); }

std::optional<std::string> ca_bundle_from_environment(
    std::optional<std::string> (*lookup)(const char* name)) {
    for (const char* name : {"REQUESTS_CA_BUNDLE", "CURL_CA_BUNDLE"}) {
        std::optional<std::string> value = lookup(name);
        if (value && !value->empty()) return value;
    }
    return std::nullopt;
}

HttpAnswer send(const HttpRequest& request, const HttpOptions& options) {
    (void)global();
    Hop hop{request.method, request.url, request.headers, request.body, request.basic};
    // Once is enough for the whole chain, because redirects only remove fields and never add one.
    check_headers(hop.headers, url_without_user_info(hop.url));
    Origin origin = check_url(hop.url);
    // Without a total time-out this is simply the present moment, and set_limits does not look at
    // it.
    const auto deadline = std::chrono::steady_clock::now() + options.total_timeout;
    for (int followed = 0;; ++followed) {
        std::optional<std::string> location;
        HttpAnswer answer = perform(hop, options, deadline, location);
        // A redirect status without a usable target is returned to the caller as an ordinary
        // answer.
        if (options.max_redirects <= 0 || !is_redirect(answer.status) || !location) return answer;
        // With max_redirects = 2, redirects arriving at followed = 0 and 1 are taken and a third,
        // at followed = 2, throws. At most three requests are therefore sent.
        if (followed >= options.max_redirects) {
            const std::string detail =
                "Exceeded " + std::to_string(options.max_redirects) + " redirects.";
            throw TooManyRedirects(detail, detail, url_without_user_info(hop.url));
        }
        // The next hop is checked like the first: a Location of file:// reads nothing.
        const Origin next = check_url(*location);
        // A PUT answered with 301 stays a PUT, a DELETE answered with 302 becomes a GET, and a
        // POST answered with 307 is repeated with its body. The fields describing the body go
        // along with it.
        const bool to_get =
            (answer.status == 301 && hop.method == "POST") ||
            ((answer.status == 302 || answer.status == 303) && hop.method != "HEAD");
        if (to_get) {
            hop.method = "GET";
            hop.body.clear();
            erase_fields(hop.headers, {"content-type", "content-length", "transfer-encoding"});
        }
        // The comparison is with the hop just sent, not the first one. Since the login is erased
        // from the hop itself, a chain that returns to the first host does not get it back.
        if (!(next == origin)) {
            hop.basic.reset();
            erase_fields(hop.headers, {"authorization"});
        }
        hop.url = std::move(*location);
        origin = next;
    }
}

namespace {

void append_encoded(std::string& out, std::string_view text, bool blank_as_plus) {
    static constexpr char k_hex[] = "0123456789ABCDEF";
    for (const char c : text) {
        // Through unsigned char the shifts below give indexes from 0 to 15; a negative char would
        // index before the table. The byte 0xC3 becomes "%C3".
        const auto byte = static_cast<unsigned char>(c);
        const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                                (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' ||
                                c == '~';
        if (unreserved) {
            out += c;
        } else if (c == ' ' && blank_as_plus) {
            out += '+';
        } else {
            out += '%';
            out += k_hex[byte >> 4];
            out += k_hex[byte & 0x0f];
        }
    }
}

}  // namespace

std::string percent_encode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    append_encoded(out, text, false);
    return out;
}

std::string form_encode(const std::vector<std::pair<std::string, std::string>>& fields) {
    std::string out;
    for (const auto& [name, value] : fields) {
        // Each field writes at least "=", so the text is non-empty after the first one even if its
        // name and value are both empty.
        if (!out.empty()) out += '&';
        append_encoded(out, name, true);
        out += '=';
        append_encoded(out, value, true);
    }
    return out;
}

std::string url_without_user_info(std::string_view url) {
    const std::size_t scheme_end = url.find("://");
    if (scheme_end == std::string_view::npos) return std::string(url);
    const std::size_t start = scheme_end + 3;
    std::size_t end = url.find_first_of("/?#", start);
    if (end == std::string_view::npos) end = url.size();
    const std::size_t at = url.substr(start, end - start).rfind('@');
    if (at == std::string_view::npos) return std::string(url);
    return std::string(url.substr(0, start)) + std::string(url.substr(start + at + 1));
}

std::optional<std::string> encoding_from_content_type(
    const std::optional<std::string>& content_type) {
    if (!content_type || content_type->empty()) return std::nullopt;
    const std::string_view whole(*content_type);
    const std::size_t semicolon = whole.find(';');
    const std::string_view media = trim(whole.substr(0, semicolon), " \t");
    std::optional<std::string> charset;
    // Walks from semicolon to semicolon. For text/html; charset="utf-8" the single parameter
    // splits at "=", the quotes are trimmed and the result is utf-8. Without a semicolon the loop
    // is skipped.
    for (std::size_t at = semicolon; at != std::string_view::npos;) {
        const std::size_t next = whole.find(';', at + 1);
        const std::string_view param =
            trim(whole.substr(at + 1, next == std::string_view::npos ? std::string_view::npos
                                                                     : next - at - 1),
                 " \t");
        // Advanced before the tests below, so that their continue moves on to the next parameter
        // instead of repeating this one.
        at = next;
        const std::size_t equals = param.find('=');
        if (equals == std::string_view::npos) continue;
        if (util::py_lower(trim(param.substr(0, equals), "\"' ")) != "charset") continue;
        // The last charset parameter wins, as in a mapping of the parameters.
        charset = std::string(trim(param.substr(equals + 1), "\"' "));
    }
    // A charset parameter with an empty value still counts as given, so an empty string is
    // returned and the media type is not consulted.
    if (charset) return charset;
    if (media.find("text") != std::string_view::npos) return "ISO-8859-1";
    if (media.find("application/json") != std::string_view::npos) return "utf-8";
    return std::nullopt;
}

}  // namespace vexa::net
