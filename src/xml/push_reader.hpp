#pragma once
// Large XML documents read as a stream of events (libxml2's SAX2 push parser) from a source
// that hands out bytes in pieces, such as an entry of a zip archive: the parser builds no nodes
// at all, so that reading is several times faster than StreamReader's node by node, and memory
// stays bounded by one piece and the depth of the document. For documents read whole, once, in
// order (sheets of a workbook, their shared texts); StreamReader remains for the rest.
//
// The guarantees of xml/document.hpp hold: XML_PARSE_NONET, no entity substitution, no DTD
// loading, the nesting limit of 256, what libxml2 reports collected per reader. The declarations
// of a document type are read past and never used (an external subset or parameter entity is
// never loaded): a reference to an entity other than the five predefined ones is the error
// "Entity 'NAME' not defined", so no entity is ever expanded, fetched or read from a file.
//
// Given a way to read the document again from its start, a reader first takes the fast road of
// xml/scanner.hpp, which reads the plain form of XML that programs write several times faster
// than libxml2 and hands the handler the same events; at anything else it reads the document
// again with libxml2, passing over the events already handed out, so that the handler never
// sees the change of road.
//
// A reader is neither copied nor moved (libxml2 holds its address) and is used by one thread at
// a time; the views handed to the handler are valid during the call only.

#include <libxml/parser.h>

#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/c_handle.hpp"
#include "xml/issue.hpp"

namespace vexa::xml {

namespace detail {
class Scanner;
}

//! One attribute of an element as the handler sees it: its name without prefix, its namespace
//! URI (empty for none) and its value with character and predefined entity references decoded.
struct EventAttribute {
    std::string_view local_name;
    std::string_view namespace_uri;
    std::string_view value;
};

//! What a PushReader calls, in document order. What a call throws stops the reader: feed()
//! throws it.
class EventHandler {
  public:
    virtual ~EventHandler() = default;
    virtual void start_element(std::string_view local_name, std::string_view namespace_uri,
                               std::span<const EventAttribute> attributes) = 0;
    virtual void end_element(std::string_view local_name, std::string_view namespace_uri) = 0;
    //! A piece of the text of an element (character data, CDATA, whitespace); one text may
    //! come in several pieces.
    virtual void text(std::string_view piece) = 0;
};

class PushReader {
  public:
    //! Copies up to `size` next bytes of the document to `buffer` and returns how many; 0 at
    //! the end.
    using Source = std::function<std::size_t(char* buffer, std::size_t size)>;

    //! A reader of the bytes `source` hands out, whose events go to `handler` (borrowed; it
    //! must outlive the reader). With `reopen`, which gives a source of the same document from
    //! its start, the fast road is taken first. Reads nothing yet.
    PushReader(Source source, EventHandler& handler, std::function<Source()> reopen = {});
    ~PushReader();
    PushReader(const PushReader&) = delete;
    PushReader& operator=(const PushReader&) = delete;

    //! Parses the next piece of the source (up to 64 KiB), calling the handler for what it
    //! completes; false once the document has ended (and every later call). Throws
    //! XMLSyntaxError at the first issue of level ERROR or FATAL (the handler has seen every
    //! event before it, none after), and what the source or the handler threw; every later
    //! call throws the same.
    bool feed();
    //! Ends the reading early from inside a handler call: no more events, feed() answers false
    //! from then on and nothing after this point of the document is checked.
    void stop();

    //! What libxml2 reported so far (warnings; the error that stopped the reader).
    const std::vector<Issue>& issues() const { return issues_; }
    //! Whether libxml2 reads the document (no fast road, or the fast road was left).
    bool by_libxml2() const { return !scanner_; }

  private:
    struct Callbacks;
    void start(std::size_t got);
    bool has_new_error();
    void fail(std::exception_ptr failure);

    bool feed_scanner();

    Source source_;
    EventHandler& handler_;
    std::function<Source()> reopen_;
    std::unique_ptr<detail::Scanner> scanner_;
    std::size_t skip_elements_ = 0;  // element events the fast road handed out already
    std::size_t skip_text_ = 0;      // and the bytes of text after the last of them
    int depth_ = 0;                  // open elements libxml2 reported
    std::vector<Issue> issues_;
    std::size_t issues_checked_ = 0;
    std::exception_ptr failure_;
    bool ended_ = false;
    bool stopped_ = false;
    std::vector<EventAttribute> attributes_;  // reused by each element
    std::string decoded_;                     // room for the attribute values that need it
    std::vector<char> buffer_;
    util::CHandle<xmlParserCtxtPtr, xmlFreeParserCtxt> context_;  // last: goes first
};

}  // namespace vexa::xml
