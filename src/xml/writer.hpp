#pragma once
// The one XML writer of the service: it streams a document, element by element, with no tree in
// between, and writes exactly the bytes that libxml2 writes for the same tree when it saves it
// with xmlSaveToBuffer(buffer, "ASCII", XML_SAVE_FORMAT | XML_SAVE_NO_DECL):
//   - no XML declaration; ASCII only, every other character as a decimal character reference
//     ("&#1044;", "&#128512;");
//   - text escapes < > & and carriage returns (&#13;); attribute values escape < > & " and
//     line feeds, carriage returns and tabs (&#10; &#13; &#9;);
//   - each element on a line of its own, indented two blanks per level (at most 60 blanks);
//     an element with neither children nor text as <e/>; an element whose children include
//     text is written as it is, with no line breaks or indentation anywhere inside it;
//   - namespace declarations first, then attributes, each in the order given; names and
//     prefixes as given; one line break at the end.
// Since the layout of an element depends on whether its children include text, an element whose
// text comes only after an element child is started with Content::mixed; otherwise the first
// child decides.
//
// Bytes collect in the writer until take() hands them over, so a streamed answer sends a document
// in pieces of any size while it is being written; the start tag being written stays inside until
// its first child or its end.
//
// Errors: names must be ASCII XML names (a prefix and a local part); texts, values and namespace
// URIs must be UTF-8 of characters XML allows. Breaking that throws util::ValueError with lxml's
// texts ("Invalid tag name 'a b'", "All strings must be XML compatible: Unicode or ASCII, no
// NULL bytes or control characters"); calls out of order (an attribute after a child, text
// outside the root, two roots, elements left open at finish()) throw std::logic_error. The
// writer is unchanged by a call that throws.
//
// A Writer is used by one thread at a time.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace vexa::xml {

class Writer {
  public:
    enum class Content {
        //! The first child decides: text makes the element one written as it is; an element
        //! child makes it indented, and text may not follow.
        by_first_child,
        //! The element will hold text after an element child: written as it is from the start.
        mixed,
    };

    //! Opens an element called `name` ("row", "soap:Envelope") inside the open one, or the root.
    void start_element(std::string_view name, Content content = Content::by_first_child);
    //! Declares `prefix` (empty: the default namespace) for `uri` on the element just started.
    void namespace_declaration(std::string_view prefix, std::string_view uri);
    //! Adds the attribute `name` ("SessionId", "xsi:type") to the element just started.
    void attribute(std::string_view name, std::string_view value);
    //! Text inside the open element. An empty text still counts as text: <e></e>.
    void text(std::string_view text);
    //! Closes the open element.
    void end_element();
    //! A comment inside the open element, laid out like an empty child element: <!--text-->.
    //! `text` is written as it stands (characters past ASCII as references); it must not hold
    //! "--" or end in "-".
    void comment(std::string_view text);
    //! An element holding only `text`: <name>text</name>.
    void text_element(std::string_view name, std::string_view text);
    //! Ends the document after its root element: the final line break.
    void finish();

    //! The checks the calls above make: throws util::ValueError as they do for a name (with an
    //! optional prefix) or a text the writer refuses, so that a caller can check its data
    //! before it writes the first byte.
    static void validate_name(std::string_view name);
    static void validate_text(std::string_view text);
    //! `value` escaped as it stands between the double quotes of an attribute (for schema texts
    //! assembled by hand); throws util::ValueError as attribute() does.
    [[nodiscard]] static std::string escape_attribute(std::string_view value);

    //! Hands over what has been written so far; writing goes on where it stopped.
    [[nodiscard]] std::string take();
    //! The number of bytes written and not yet taken.
    std::size_t size() const { return out_.size(); }

  private:
    struct Open {
        std::string name;
        bool mixed = false;
        bool unformatted_here = false;  // this element switched the layout off
    };

    void child_starts(bool is_text);
    void write_start_tag(bool empty);
    void child_ended();
    void indent();

    std::string out_;
    std::vector<Open> open_;
    bool tag_pending_ = false;  // the start tag of open_.back() is not written yet
    std::string tag_namespaces_;
    std::string tag_attributes_;
    bool formatted_ = true;  // libxml2's format flag: off inside an element that holds text
    int level_ = 0;
    bool root_done_ = false;
    bool finished_ = false;
};

}  // namespace vexa::xml
