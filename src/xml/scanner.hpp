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

#include <cstddef>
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
    };
    enum class Step { ok, need_more, unknown };

    Step step();
    Step prolog_declaration();
    Step start_tag();
    Step end_tag();
    Step text();
    void close_element(const QName& name);
    //! `raw` with its references decoded: itself when it has none, else a part of `room`
    //! (appended to); false for what the scanner does not take.
    static bool decode(std::string_view raw, bool attribute, std::string_view& out,
                       std::string& room);
    const std::string* resolve(std::string_view prefix) const;
    //! The namespace of `prefix` on an element or an attribute; `known` false when none is
    //! bound.
    std::string_view uri_of(std::string_view prefix, bool element, bool& known) const;
    static bool qname(std::string_view s, std::size_t& at, QName& out);
    //! The name at `at` in `s`, which moves past it; need_more when it may go on past `s`.
    Step name_at(std::string_view s, std::size_t& at, QName& out) const;

    EventHandler& handler_;
    const bool& stopped_;
    std::string buffer_;  // [pos_, end) not scanned yet
    std::size_t pos_ = 0;
    bool end_ = false;
    bool started_ = false;  // past the declaration
    bool root_seen_ = false;
    std::vector<std::string> open_;  // qualified names of the open elements, [0, open_count_)
    std::size_t open_count_ = 0;
    std::vector<Binding> bindings_;               // in scope, innermost last
    const std::string* default_uri_ = nullptr;    // of the innermost default binding
    std::vector<std::size_t> bindings_per_open_;  // how many each open element declared
    std::vector<RawAttribute> raw_;
    std::vector<EventAttribute> attributes_;
    std::string values_;     // decoded attribute values
    std::string text_room_;  // a decoded text
    std::size_t element_events_ = 0;
    std::size_t text_bytes_ = 0;
};

}  // namespace vexa::xml::detail
