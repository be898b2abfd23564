/*
 * Turns DIME payload types, records and messages into a MIME model held in memory.
 * Message::as_mime asks each record for a part; the record gets it from its payload type object
 * and completes it with the payload and further headers. Records from Record::load carry raw type
 * bytes and are refused until their type is replaced by such an object.
 */
#include "xmla/dime_mime.hpp"

#include <algorithm>
#include <string>

#include "util/ascii.hpp"
#include "util/error.hpp"

namespace vexa::xmla::dime {

MimeHeaders::MimeHeaders(std::string content_type) {
    add("Content-Type", std::move(content_type));
    add("MIME-Version", "1.0");
}

void MimeHeaders::add(std::string name, std::string value) {
    items_.emplace_back(std::move(name), std::move(value));
}

// The pointer leads into items_, so a later add() can invalidate it.
const std::string* MimeHeaders::get(std::string_view name) const {
    const std::string wanted = util::ascii_lower(name);
    for (const auto& [key, value] : items_) {
        if (util::ascii_lower(key) == wanted) return &value;
    }
    return nullptr;
}

MimePart Type::as_mime() const { return MimePart("application/octet-stream"); }

MimePart MediaType::as_mime() const {
    // A media type is a major and a minor type, nothing more.
    const std::string& text = value();
    // text/xml passes; text and a/b/c throw.
    const auto slashes = std::count(text.begin(), text.end(), '/');
    if (slashes != 1) throw util::ValueError();
    return MimePart(text);
}

MimePart TypeByUri::as_mime() const {
    return value() == SOAP_NS ? MimePart("text/xml") : Type::as_mime();
}

MimePart Record::as_mime() const {
    const TypePtr* payload_type = type ? std::get_if<TypePtr>(&*type) : nullptr;
    if (payload_type == nullptr || !*payload_type) {
        throw util::TypeError("a DIME record converts to MIME only with a payload type object");
    }
    MimePart part = (*payload_type)->as_mime();
    part.payload = data;
    // These follow the Content-Type and MIME-Version the part was made with. Absent data gives
    // length 0 and 7bit; an absent id leaves the angle brackets empty.
    part.headers.add("Content-Length", std::to_string(data ? data->size() : 0));
    part.headers.add("Content-Id", "<" + id.value_or(Bytes()) + ">");
    const bool ascii = !data || std::all_of(data->begin(), data->end(), [](char c) {
        return static_cast<unsigned char>(c) < 0x80;
    });
    part.headers.add("Content-Transfer-Encoding", ascii ? "7bit" : "8bit");
    return part;
}

MimeMultipart Message::as_mime() const {
    MimeMultipart message;
    message.preamble = k_mime_preamble;
    message.epilogue = "";
    for (const Record& record : records_) message.parts.push_back(record.as_mime());
    return message;
}

}  // namespace vexa::xmla::dime
