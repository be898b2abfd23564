#pragma once
// A small MIME model for the conversion of DIME messages (Type::as_mime, Record::as_mime,
// Message::as_mime in dime.hpp): parts with their headers in the order they were set and a
// payload, and a multipart message of such parts with a preamble and an epilogue. Nothing in the
// service converts messages; the model is not written out as MIME text.
//
// Plain values, used by one thread at a time.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "xmla/common.hpp"
#include "xmla/dime.hpp"

namespace vexa::xmla::dime {

//! The SOAP 1.1 envelope namespace: a type given by this URI converts to text/xml.
inline constexpr std::string_view SOAP_NS = soap_ns;

//! The preamble of a converted message, line break included.
inline constexpr std::string_view k_mime_preamble =
    "This is a multi-part message in MIME format. It was automatically converted from a DIME "
    "message.\n";

//! Headers in the order they were added; names compare without regard to case.
class MimeHeaders {
  public:
    //! The headers of a new part or message: Content-Type `content_type`, MIME-Version 1.0.
    explicit MimeHeaders(std::string content_type);

    void add(std::string name, std::string value);
    //! The first value of the header `name`, or null.
    [[nodiscard]] const std::string* get(std::string_view name) const;
    [[nodiscard]] const std::vector<std::pair<std::string, std::string>>& items() const noexcept {
        return items_;
    }
    [[nodiscard]] const std::string& content_type() const { return *get("Content-Type"); }

  private:
    std::vector<std::pair<std::string, std::string>> items_;
};

//! One MIME part.
struct MimePart {
    //! A part of content type `content_type` ("text/xml") without payload.
    explicit MimePart(std::string content_type) : headers(std::move(content_type)) {}

    MimeHeaders headers;
    std::optional<Bytes> payload;
};

//! A multipart message (multipart/mixed) of parts in order.
struct MimeMultipart {
    MimeMultipart() : headers("multipart/mixed") {}

    MimeHeaders headers;
    std::string preamble;
    std::string epilogue;
    std::vector<MimePart> parts;
};

}  // namespace vexa::xmla::dime
