#pragma once
// Reading an XMLA request: the SOAP envelope parsed as the endpoint parses it (NONET and
// NOCDATA only: no entity expansion, no DTD, nothing fetched, the nesting limit of 256 kept;
// statements sent in CDATA read as text), its request element and what its header asks for.
// Plain functions over a document the caller owns; thread-safe.

#include <optional>
#include <string>
#include <string_view>

#include "models/md_format.hpp"
#include "xml/document.hpp"

namespace vexa::xmla {

struct SoapRequest {
    xml::Document document;
    //! The first child of Body: the request (Discover, Execute, ...); a view into `document`.
    xml::Element content{nullptr};
    //! The Header has a BeginSession element.
    bool begin_session = false;
};

//! Parses `body` and finds its parts; elements are found by local name, in any namespace.
//! Throws xml::XMLSyntaxError for a body that is not (namespace) well-formed or that holds a
//! document type declaration (which SOAP forbids), util::ValueError
//! for an envelope without Body or a Body without a request.
[[nodiscard]] SoapRequest read_request(std::string_view body);

//! The text of the first element called Format below `request`, in document order; none
//! without one ("" for one without text).
[[nodiscard]] std::optional<std::string> format_text(const xml::Element& request);

//! Tabular when `text`, lower-cased, is "tabular"; Multidimensional otherwise.
[[nodiscard]] models::MDFormat format_of(const std::optional<std::string>& text);

}  // namespace vexa::xmla
