#pragma once
// The service's one HTTP client, on libcurl: one request, sent on an easy handle of its own and
// answered whole, with nothing kept between requests (no pooled connection, no cookie, no
// cache). Every engine that speaks HTTP to a peer (Trino coordinators, XMLA servers, Keycloak and
// BI platforms) sends through send().
//
// What it always does, whatever the caller asks:
//   - only http and https are spoken; any other scheme (libcurl also knows file, gopher, smb...)
//     is refused before any I/O, for the first URL and for every redirect;
//   - TLS peers are verified, against the system's store, or the bundle named by
//     REQUESTS_CA_BUNDLE, else by CURL_CA_BUNDLE (read once, by init_http_client);
//   - HTTP/1.1, no "Expect: 100-continue", no signals; the answer's content encodings (gzip,
//     deflate...) are offered and decoded, and the decoded answer is bounded (max_answer);
//   - a header name or value holding CR, LF or NUL is refused before sending (InvalidHeader);
//   - a Content-Type is sent only when the caller gives one (libcurl would give every POST
//     application/x-www-form-urlencoded); a POST without a body says Content-Length: 0;
//   - redirects (301, 302, 303, 307, 308 with a Location) are followed hop by hop, each on a new
//     handle, up to max_redirects: 301 and 302 turn a POST into a GET, 303 anything but HEAD,
//     dropping the body and its Content-Type; 307 and 308 keep method and body. Credentials (the
//     Basic login and any Authorization header) never follow to another scheme, host or port,
//     and once dropped stay dropped.
//
// Failures are the kinds below, each with a text made of the cause (libcurl's message) and the
// URL without its user info. An HTTP error status is no failure: its answer is returned.
//
// Thread-safe: any number of threads send at once; init_http_client runs once per process.

#include <chrono>
#include <cstddef>
#include <mutex>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/error.hpp"

namespace vexa::net {

//! The largest decoded answer read by default: 1 GiB.
inline constexpr std::size_t k_max_answer = std::size_t{1} << 30;

// ---- failures ----

//! The base of the client's failures: its text, the cause alone (`detail()`: libcurl's message,
//! or the refusal) and the URL concerned without user info (`url()`). For libcurl's failures the
//! text is "<detail> (<url>)"; the refusals' texts name the URL themselves.
class RequestException : public util::Error {
  public:
    RequestException(std::string text, std::string detail, std::string url,
                     std::source_location where = std::source_location::current());
    [[nodiscard]] const std::string& detail() const noexcept { return detail_; }
    [[nodiscard]] const std::string& url() const noexcept { return url_; }

  private:
    std::string detail_;
    std::string url_;
};
//! The peer cannot be reached or the exchange broke off (refused, unresolvable, reset).
class ConnectionError : public RequestException {
  public:
    using RequestException::RequestException;
};
//! The TLS handshake failed: an untrusted certificate, a wrong host name, no common protocol.
class SSLError : public ConnectionError {
  public:
    using ConnectionError::ConnectionError;
};
//! A wait ran out.
class Timeout : public RequestException {
  public:
    using RequestException::RequestException;
};
//! No connection within the connect time-out.
class ConnectTimeout : public Timeout {
  public:
    using Timeout::Timeout;
};
//! Connected, then no answer byte within the idle time-out (or the whole exchange took longer
//! than its total limit).
class ReadTimeout : public Timeout {
  public:
    using Timeout::Timeout;
};
//! "Invalid URL '<url>': No host supplied", or a URL libcurl cannot read.
class InvalidURL : public RequestException {
  public:
    using RequestException::RequestException;
};
//! "Invalid URL '<url>': No scheme supplied. Perhaps you meant https://<url>?"
class MissingSchema : public RequestException {
  public:
    using RequestException::RequestException;
};
//! "No connection adapters were found for '<url>'": a scheme other than http and https.
class InvalidSchema : public RequestException {
  public:
    using RequestException::RequestException;
};
//! "Exceeded <n> redirects."
class TooManyRedirects : public RequestException {
  public:
    using RequestException::RequestException;
};
//! A header that would add lines of its own: "Invalid return character or NUL in header: <name>".
class InvalidHeader : public RequestException {
  public:
    using RequestException::RequestException;
};
//! The decoded answer grew past max_answer: "the answer exceeds <n> bytes".
class AnswerTooLarge : public RequestException {
  public:
    using RequestException::RequestException;
};

// ---- requests and answers ----

struct BasicLogin {
    std::string user;
    std::string password;
};

struct HttpRequest {
    //! "GET", "POST", "DELETE"...; the body is sent with any method but GET and HEAD.
    std::string method = "POST";
    std::string url;
    //! Header fields in the order sent, names as written; an empty value is sent as an empty
    //! field ("name:"), not left out.
    std::vector<std::pair<std::string, std::string>> headers;
    //! The body's bytes as they are.
    std::string body;
    //! Sent as HTTP Basic authentication (the bytes as given, UTF-8 for texts).
    std::optional<BasicLogin> basic;
};

struct HttpOptions {
    //! Waiting for the connection (TCP and the TLS handshake).
    std::chrono::milliseconds connect_timeout{20'000};
    //! Once connected, how long the exchange may go without a byte sent or received before it
    //! is aborted (ReadTimeout), watched about once a second; zero: no such limit.
    std::chrono::milliseconds idle_timeout{20'000};
    //! The whole exchange, connecting included; zero: no limit.
    std::chrono::milliseconds total_timeout{0};
    //! Redirects followed; zero: a redirect is answered like any other answer.
    int max_redirects = 30;
    //! The largest decoded answer body; beyond it AnswerTooLarge.
    std::size_t max_answer = k_max_answer;
};

struct HttpAnswer {
    long status = 0;
    //! The URL that gave this answer (the last hop of the redirects).
    std::string url;
    //! The Content-Type field; none when the answer has none.
    std::optional<std::string> content_type;
    //! The body, decoded from its content encodings.
    std::string body;
};

//! The limits that one kind of exchange takes as each of its requests starts, shared by every
//! thread; tests shorten them. Thread-safe.
class SharedOptions {
  public:
    [[nodiscard]] HttpOptions get() const {
        const std::scoped_lock lock(mutex_);
        return options_;
    }
    void set(const HttpOptions& options) {
        const std::scoped_lock lock(mutex_);
        options_ = options;
    }

  private:
    mutable std::mutex mutex_;
    HttpOptions options_;
};

// ---- the client ----

//! libcurl's global set-up and the CA bundle from the environment, once per process; later calls
//! do nothing. Start-up calls it before any thread pool starts; send() calls it too, so a
//! program that never ran start-up still works. Throws std::runtime_error when libcurl cannot be
//! set up.
void init_http_client();

//! The CA bundle the environment names: REQUESTS_CA_BUNDLE when set and not empty, else
//! CURL_CA_BUNDLE; none: the system's store. `lookup` reads one variable (none when unset).
[[nodiscard]] std::optional<std::string> ca_bundle_from_environment(
    std::optional<std::string> (*lookup)(const char* name));

//! Sends `request` and answers the last answer, its body decoded. Throws the kinds above; never
//! sends anything for MissingSchema, InvalidSchema, InvalidURL found in the first URL, and
//! InvalidHeader.
[[nodiscard]] HttpAnswer send(const HttpRequest& request, const HttpOptions& options = {});

//! `text` as one percent-encoded piece of a URL (a path segment, a query value): every byte but
//! the letters, digits and "-", ".", "_", "~" is written %XX (upper-case hex), "/", "?", "#",
//! "%" and blanks included, and non-ASCII text byte by byte of its UTF-8.
[[nodiscard]] std::string percent_encode(std::string_view text);

//! An application/x-www-form-urlencoded body of `fields` in the order given: name=value pairs
//! joined by "&", each side percent-encoded as percent_encode does but with a blank as "+".
[[nodiscard]] std::string form_encode(
    const std::vector<std::pair<std::string, std::string>>& fields);

//! `url` without its user info ("http://u:p@h/x" -> "http://h/x"), for texts and logs.
[[nodiscard]] std::string url_without_user_info(std::string_view url);

//! The character encoding an answer with this Content-Type declares, as Python's HTTP clients
//! derive it: the charset parameter (its name in any case, quotes stripped), else "ISO-8859-1"
//! when the media type contains "text", "utf-8" when it contains "application/json", else none.
[[nodiscard]] std::optional<std::string> encoding_from_content_type(
    const std::optional<std::string>& content_type);

}  // namespace vexa::net
