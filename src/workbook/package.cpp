/*
 * Turns the names by which parts refer to each other into archive entries, and opens those entries
 * for reading. read_relationships derives the name of a part's .rels part, streams it through
 * open_part, and passes each target through resolve_target and then find_part, so a result can be
 * opened directly when the archive holds it. The two openers throw FormatError for a missing part,
 * while read_relationships takes a missing .rels part to mean no relationships.
 */
#include "workbook/package.hpp"

#include <libxml/xmlreader.h>

#include "util/ascii.hpp"
#include "util/text_forms.hpp"
#include "workbook/xlsx.hpp"

namespace vexa::workbook {

std::string folder_of(std::string_view part) {
    const std::size_t slash = part.rfind('/');
    return slash == std::string_view::npos ? std::string() : std::string(part.substr(0, slash + 1));
}

// From folder "xl/worksheets/" and target "../media/a.png" the pieces xl, worksheets, "..", media
// and a.png leave "xl/media/a.png".
std::string resolve_target(std::string_view folder, std::string_view target) {
    std::string joined = target.starts_with('/') ? std::string(target.substr(1))
                                                 : std::string(folder) + std::string(target);
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (start <= joined.size()) {
        std::size_t end = joined.find('/', start);
        if (end == std::string::npos) end = joined.size();
        const std::string piece = joined.substr(start, end - start);
        if (piece == "..") {
            // With nothing left to remove, ".." is dropped, so no such piece reaches the result.
            if (!parts.empty()) parts.pop_back();
        } else if (!piece.empty() && piece != ".") {
            parts.push_back(piece);
        }
        start = end + 1;
    }
    std::string out;
    for (const std::string& piece : parts) {
        if (!out.empty()) out += '/';
        out += piece;
    }
    return out;
}

std::optional<std::string> find_part(const zip::Archive& archive, std::string_view name) {
    if (archive.find(name)) return std::string(name);
    const std::string wanted = util::ascii_lower(name);
    for (std::string& entry : archive.names())
        if (entry.size() == wanted.size() && util::ascii_lower(entry) == wanted)
            return std::move(entry);
    return std::nullopt;
}

namespace {

std::string part_or_fail(const zip::Archive& archive, std::string_view name) {
    std::optional<std::string> found = find_part(archive, name);
    if (!found) throw FormatError("The workbook has no part " + util::py_repr(name));
    return std::move(*found);
}

}  // namespace

// The reader's XML source captures the PartReader's own address, so the object is built in place
// on the heap and only the pointer moves.
std::unique_ptr<PartReader> open_part(zip::Archive& archive, std::string_view name) {
    return std::make_unique<PartReader>(archive.open(part_or_fail(archive, name)));
}

std::unique_ptr<PartEvents> open_part_events(zip::Archive& archive, std::string_view name,
                                             xml::EventHandler& handler) {
    return std::make_unique<PartEvents>(archive, part_or_fail(archive, name), handler);
}

std::vector<Relationship> read_relationships(zip::Archive& archive, std::string_view source) {
    const std::string folder = folder_of(source);
    // "xl/workbook.xml" gives "xl/_rels/workbook.xml.rels", and an empty source gives the
    // package's own "_rels/.rels". Targets are still resolved against the source's folder, not
    // against _rels.
    const std::string rels =
        folder + "_rels/" + std::string(source.substr(folder.size())) + ".rels";
    std::vector<Relationship> out;
    const std::optional<std::string> found = find_part(archive, rels);
    if (!found) return out;
    auto part = open_part(archive, *found);
    while (part->xml.read()) {
        if (part->xml.node_type() != XML_READER_TYPE_ELEMENT ||
            part->xml.local_name() != "Relationship")
            continue;
        // An external target lies outside the package, so resolving it to a part name would be
        // meaningless.
        if (part->xml.attribute("TargetMode").value_or("") == "External") continue;
        Relationship rel;
        rel.id = part->xml.attribute("Id").value_or("");
        rel.type = part->xml.attribute("Type").value_or("");
        rel.target = resolve_target(folder, part->xml.attribute("Target").value_or(""));
        if (std::optional<std::string> name = find_part(archive, rel.target))
            rel.target = std::move(*name);
        out.push_back(std::move(rel));
    }
    return out;
}

// The result points into `rels`, so it is valid only while that vector lives unchanged.
const Relationship* find_type(const std::vector<Relationship>& rels, std::string_view suffix) {
    for (const Relationship& rel : rels)
        if (rel.type.ends_with(suffix)) return &rel;
    return nullptr;
}

}  // namespace vexa::workbook
