#pragma once
// Large XML documents read node by node (libxml2's reader interface) from a source that hands
// out bytes in pieces, such as an entry of a zip archive (zip/archive.hpp): memory stays bounded
// by the depth of the document, not its size. The same guarantees as xml/document.hpp hold:
// XML_PARSE_NONET, no entity substitution, no DTD loading, the nesting limit of 256, and what
// libxml2 reports collected per reader.
//
// A reader is neither copied nor moved (libxml2 holds its address) and is used by one thread at
// a time; the views it hands out are valid until the next read().

#include <libxml/xmlreader.h>

#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/c_handle.hpp"
#include "xml/issue.hpp"

namespace vexa::xml {

namespace detail {
class ErrorScope;
}

class StreamReader {
  public:
    //! Copies up to `size` next bytes of the document to `buffer` and returns how many; 0 at
    //! the end. What it throws leaves read() unchanged.
    using Source = std::function<std::size_t(char* buffer, std::size_t size)>;

    //! A reader of the bytes `source` hands out, parsed with XML_PARSE_NONET and `extra` (see
    //! xml/document.hpp). Reads nothing yet.
    explicit StreamReader(Source source, int extra = 0);
    StreamReader(const StreamReader&) = delete;
    StreamReader& operator=(const StreamReader&) = delete;

    //! Moves to the next node; false after the last. Throws XMLSyntaxError at the first issue of
    //! level ERROR or FATAL (a namespace error included), and what the source threw; every
    //! later call throws the same.
    bool read();

    //! The current node: its XML_READER_TYPE_* (ELEMENT, END_ELEMENT, TEXT, CDATA,
    //! SIGNIFICANT_WHITESPACE...), its name without prefix and its namespace URI (empty for
    //! none), nesting depth (the root element is 0) and whether it is an element written <e/>.
    int node_type() const;
    std::string_view local_name() const;
    std::string_view namespace_uri() const;
    int depth() const;
    bool is_empty_element() const;
    //! The text of a text, CDATA or whitespace node (empty for other nodes).
    std::string_view value() const;
    //! On an element: the attribute `local_name` in `namespace_uri` (empty: in no namespace), as
    //! written, entity references left as "&name;"; none when absent.
    std::optional<std::string> attribute(std::string_view local_name,
                                         std::string_view namespace_uri = {}) const;

    //! What libxml2 reported so far (warnings; the error that stopped the reader).
    const std::vector<Issue>& issues() const { return issues_; }

    //! Collects what libxml2 reports for the reader from its construction to its end, so that
    //! the read() calls in between need not each swap libxml2's error handlers of the thread (a
    //! large part of reading small nodes). Nothing else may use libxml2 on the thread meanwhile.
    class Session {
      public:
        explicit Session(StreamReader& reader);
        ~Session();
        Session(const Session&) = delete;
        Session& operator=(const Session&) = delete;

      private:
        StreamReader& reader_;
        std::unique_ptr<detail::ErrorScope> scope_;
    };

  private:
    static int read_source(void* self, char* buffer, int size);

    Source source_;
    std::vector<Issue> issues_;
    std::exception_ptr source_failure_;
    bool in_session_ = false;
    util::CHandle<xmlTextReaderPtr, xmlFreeTextReader> reader_;  // last: goes first
};

}  // namespace vexa::xml
