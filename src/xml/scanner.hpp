#pragma once
// The fast road of PushReader (xml/push_reader.hpp): a scanner of the plain form in which
// programs write large documents (UTF-8, elements, attributes, namespaces, character data with
// character and predefined entity references), which hands the handler the events libxml2's SAX2
// parser would hand it, several times faster. It reads nothing it is not sure of: at a document
// type, a comment, a processing instruction, CDATA, another encoding, a line end inside data,
// anything not well-formed or beyond the limits libxml2 keeps, it stops before the construct and
// answers `unknown`, and the reader reads the document again with libxml2, which then finds the
// same events up to that point, and reports what is wrong where something is.
//
// Internal to src/xml; one thread at a time.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "xml/push_reader.hpp"

namespace vexa::xml::detail {

class Scanner {
  public:
    enum class Result { more, done, unknown };

    //! A scanner whose events go to `handler`; it stops at once when `stopped` turns true.
    Scanner(EventHandler& handler, const bool& stopped) : handler_(handler), stopped_(stopped) {}

    //! Scans the next piece of the document (`end`: there is no more) and hands out the events
    //! it completes: more (give the next piece), done (the document has ended well) or unknown.
    //! What the handler throws passes through.
    Result scan(std::string_view piece, bool end);

    //! The element events (starts and ends) handed out, and the bytes of text handed out since
    //! the last of them.
    std::size_t element_events() const { return element_events_; }
    std::size_t text_bytes() const { return text_bytes_; }

  private:
    struct Binding {
        std::string prefix, uri;
    };
    struct QName {
        std::string_view prefix, local, whole;
    };
    struct RawAttribute {
        QName name;
        std::string_view raw, value;
        bool plain = false;  // raw has nothing to decode
    };
    enum class Step { ok, need_more, unknown };

    //! An open element: its qualified name (one of up to 8 bytes packed in `word`, a longer
    //! one at the end of long_names_), the length of its prefix, and how many namespace
    //! bindings it declared.
    struct Open {
        std::uint64_t word;
        std::uint32_t size;
        std::uint32_t prefix_size;
        std::size_t declared;
    };
    // Deeper documents are left to libxml2 (which refuses more than 256 levels).
    static constexpr std::size_t k_max_depth = 200;

    Step step();
    Step prolog_declaration();
    //! The tag at pos_ when it has the plain form, as start_tag() reads it; false (nothing
    //! done) for any other.
    bool plain_start_tag();
    Step start_tag();
    //! Binds the namespaces the attributes declare and resolves the namespaces of the element
    //! (`uri`) and of its attributes into attributes_; false for what the scanner does not take,
    //! with nothing bound.
    bool resolve_namespaces(const QName& name, std::size_t& declared, std::string_view& uri);
    Step end_tag();
    Step text();
    void open_element(std::string_view whole, std::size_t prefix_size, std::size_t declared);
    //! Whether `whole` (in the buffer) is the qualified name of the innermost open element.
    bool is_innermost(std::string_view whole) const;
    //! The bytes that may be read from the start of `text`, a part of the buffer (its '\0'
    //! included).
    std::size_t room_after(std::string_view text) const {
        return static_cast<std::size_t>(buffer_.data() + buffer_.size() + 1 - text.data());
    }
    void close_element(const QName& name);
    //! `raw` with its references decoded: itself when it has none, else a part of `room`
    //! (appended to); false for what the scanner does not take.
    static bool decode(std::string_view raw, bool attribute, std::string_view& out,
                       std::string& room);
    const std::string* resolve(std::string_view prefix) const;
    //! The namespace of `prefix` on an element or an attribute; `known` false when none is
    //! bound.
    std::string_view uri_of(std::string_view prefix, bool element, bool& known) const;
    //! The qualified name at `at` in `s`, which moves past it; need_more when it may go on
    //! past `s`.
    static Step name_at(std::string_view s, std::size_t& at, QName& out);

    EventHandler& handler_;
    const bool& stopped_;
    std::string buffer_;  // [pos_, end) not scanned yet
    std::size_t pos_ = 0;
    bool end_ = false;
    bool started_ = false;  // past the declaration
    bool root_seen_ = false;
    std::array<Open, k_max_depth> opens_;  // [0, open_count_), outermost first
    std::size_t open_count_ = 0;
    std::string long_names_;
    std::vector<Binding> bindings_;             // in scope, innermost last
    const std::string* default_uri_ = nullptr;  // of the innermost default binding
    std::vector<RawAttribute> raw_;             // [0, raw_count_) are the tag's
    std::size_t raw_count_ = 0;
    std::vector<EventAttribute> attributes_;
    std::string values_;     // decoded attribute values
    std::string text_room_;  // a decoded text
    std::size_t element_events_ = 0;
    std::size_t text_bytes_ = 0;
};

}  // namespace vexa::xml::detail
