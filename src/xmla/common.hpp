#pragma once
// The XML vocabulary every XMLA-speaking part shares (namespaces, the namespace map of Discover
// answers, the names the server presents itself under, the machine's short host name) and the
// SOAP envelope around an answer.
//
// Answers are streamed: an answer's element is a Content that writes itself into an xml::Writer
// a piece at a time, so a rowset of many rows or a large MDDataSet never becomes a tree. What
// can fail (parsing schema texts, checking names and values) is done when a Content is made,
// before the first byte of an answer, because a SOAP Fault cannot follow an answer that has
// started.
//
// The constants are fixed at load; host_name() is read once, on first use. Everything here may
// be called from any thread; a Content is used by one thread at a time.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/datetime.hpp"
#include "xml/document.hpp"
#include "xml/writer.hpp"

namespace vexa::data {
// Only named here: the request reader, built alone for fuzzing, does not take in the result
// writers and the value model behind them.
class ResultWriter;
}  // namespace vexa::data

namespace vexa::xmla {

// ---- namespaces ----

inline constexpr std::string_view soap_ns = "http://schemas.xmlsoap.org/soap/envelope/";
//! Every element of soap_ns that the service writes carries this prefix.
inline constexpr std::string_view soap_prefix = "soap";
inline constexpr std::string_view main_ns = "urn:schemas-microsoft-com:xml-analysis";
inline constexpr std::string_view empty_ns = "urn:schemas-microsoft-com:xml-analysis:empty";
inline constexpr std::string_view rowset_ns = "urn:schemas-microsoft-com:xml-analysis:rowset";
inline constexpr std::string_view as_base = "http://schemas.microsoft.com/analysisservices/";
inline constexpr std::string_view engine_ns =
    "http://schemas.microsoft.com/analysisservices/2003/engine";
inline constexpr std::string_view ext_ns = "http://schemas.microsoft.com/analysisservices/2003/ext";
inline constexpr std::string_view schema_instance_ns = "http://www.w3.org/2001/XMLSchema-instance";
inline constexpr std::string_view schema_ns = "http://www.w3.org/2001/XMLSchema";
inline constexpr std::string_view msxmla_ns =
    "http://schemas.microsoft.com/analysisservices/2003/xmla";
//! The instance namespace in braces, the expanded form of a qualified name ("{...}type").
inline constexpr std::string_view xsi = "{http://www.w3.org/2001/XMLSchema-instance}";

//! One namespace declaration: a prefix (empty: the default namespace) and its URI.
using NamespaceDecl = std::pair<std::string, std::string>;
using NamespaceMap = std::vector<NamespaceDecl>;

//! xsi, xsd and msxmla, in this order: what every rowset root declares after its default.
const NamespaceMap& response_nsmap();
//! The Analysis Services engine versions as [engine number, year], fourteen pairs.
const std::vector<std::pair<int, int>>& ns_engine_version();
//! The default namespace main_ns, then ddl<num> and ddl<num>_<num> for each engine version:
//! twenty-nine entries, the namespace map of a Discover answer's root.
const NamespaceMap& main_ns_map();

// ---- names of the server ----

inline constexpr std::string_view SOAP_ACTOR = "VEXA OLAP Proxy";
inline constexpr std::string_view CATALOG_NAME = "VEXA";
inline constexpr std::string_view CUBE_NAME = "Model";

//! The machine's short host name: HOSTNAME when set (even empty), else COMPUTERNAME, else the
//! node name; the part before the first ".". Read once, on the first call.
const std::string& host_name();
//! The same rule over given values; none for an environment variable that is not set.
std::string short_host_name(const std::optional<std::string>& hostname_var,
                            const std::optional<std::string>& computername_var,
                            std::string_view node_name);

//! The current local date and time, as xml_timestamp writes it.
std::string xml_now();
//! "2024-01-05T10:00:00.000001"; no fraction at a whole second.
std::string xml_timestamp(const util::DateTime& time);

//! The local name of `element`, without its namespace.
std::string get_tag_name(const xml::Element& element);

// ---- answers ----

//! One element of an answer, written a piece at a time. write_next() writes the next piece and
//! answers false once the element is complete; it does not throw for the data it was made from.
//! A Content owns what it writes: it is written after its maker has returned, when the request's
//! tree is gone and the backend may be serving another request, so it refers to neither.
class Content {
  public:
    virtual ~Content() = default;
    Content() = default;
    Content(const Content&) = delete;
    Content& operator=(const Content&) = delete;

    //! Writes the next piece into `out` (which holds the elements around this one); false once
    //! the element has been closed.
    virtual bool write_next(xml::Writer& out) = 0;
};
using ContentPtr = std::unique_ptr<Content>;

//! The root element of `document` as content (a tree built or parsed by its maker).
[[nodiscard]] ContentPtr tree_content(xml::Document document);

//! An element that opens around other content: its name as written ("DiscoverResponse",
//! "soap:Body"), its namespace declarations and its attributes, in order.
struct Tag {
    std::string name;
    NamespaceMap namespaces = {};
    std::vector<std::pair<std::string, std::string>> attributes = {};
};

//! `inner` inside the elements `tags`, the first outermost. Throws util::ValueError for a name
//! or value that the writer refuses.
[[nodiscard]] ContentPtr nested(std::vector<Tag> tags, ContentPtr inner);

//! The SOAP envelope around `content` as a result writer of text/xml; charset=utf-8, for the
//! HTTP side to stream (http::writer_answer) like any other result: soap:Envelope, a
//! soap:Header holding the Session element (main_ns as its default namespace, then SessionId)
//! only when `session_id` is not empty, and soap:Body holding the content, in the writer's
//! layout with its final line break. Pulls the content as the bytes are asked for; next()
//! never throws for the content's data.
[[nodiscard]] std::unique_ptr<data::ResultWriter> soap_writer(std::optional<std::string> session_id,
                                                              ContentPtr content);
//! The same envelope as one text.
[[nodiscard]] std::string wrap_in_soap(std::optional<std::string> session_id, ContentPtr content);

//! `element` in the text form of answers.
[[nodiscard]] std::string xml_text(const xml::Element& element);

//! Writes `element` in the text form of answers to the log at debug level; the text is made
//! only when the log takes debug lines.
void debug_xml(const xml::Element& element);

}  // namespace vexa::xmla
