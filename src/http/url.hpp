#pragma once
// Decoding of request targets: percent escapes in paths and query strings, and the query string's
// name=value pairs as HTML forms encode them. Decoded text is always valid UTF-8: byte sequences
// that are not become U+FFFD, one per maximal invalid run, as Python's "replace" decoding does.
// Plain functions without state; safe to call from any thread.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vexa::http {

//! Name-value pairs in the order they stood in the query string.
using QueryParams = std::vector<std::pair<std::string, std::string>>;

//! Decodes %XX escapes of `text`; with `plus_is_space` also '+' as a blank (query strings).
//! An escape that is not '%' and two hexadecimal digits stays as written.
[[nodiscard]] std::string url_decode(std::string_view text, bool plus_is_space = false);

//! Splits a query string (without the '?') at '&' into decoded pairs. A piece without '=' is a name
//! with an empty value; empty pieces are skipped; repeated names are all kept, in order.
[[nodiscard]] QueryParams parse_query(std::string_view query);

}  // namespace vexa::http
