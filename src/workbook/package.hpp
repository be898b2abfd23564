#pragma once
// The package layer shared by the workbook readers: part names, the relationships between parts
// (the _rels/*.rels parts), and a streamed XML reader over one part. Both the xml and the binary
// workbook are such packages; only their workbook and sheet parts differ.
//
// Stateless; any thread may call it, with an archive of its own.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "xml/push_reader.hpp"
#include "xml/reader.hpp"
#include "zip/archive.hpp"
#include "zip/read_ahead.hpp"

namespace vexa::workbook {

//! One relationship of a part to another part of the package.
struct Relationship {
    std::string id;
    std::string type;
    std::string target;  //!< resolved to a part name
};

//! The folder of a part name, with its final "/" ("xl/" for "xl/workbook.xml").
std::string folder_of(std::string_view part);

//! A relationship's target as a part name: relative to `folder` unless it starts with "/",
//! "." and ".." segments resolved.
std::string resolve_target(std::string_view folder, std::string_view target);

//! A streamed XML reader over one part of the package.
struct PartReader {
    zip::EntryStream entry;
    xml::StreamReader xml;

    explicit PartReader(zip::EntryStream stream)
        : entry(std::move(stream)),
          xml([this](char* buffer, std::size_t size) { return entry.read(buffer, size); }) {}
};

//! The events of one part of the package (xml/push_reader.hpp, by its fast road), for the large
//! parts read once in order (sheets, shared texts); the part is unpacked on a thread of its own
//! meanwhile (zip/read_ahead.hpp). The archive must outlive it.
struct PartEvents {
    std::unique_ptr<zip::ReadAhead> entry;
    xml::PushReader xml;

    PartEvents(zip::Archive& archive, std::string name, xml::EventHandler& handler)
        : entry(std::make_unique<zip::ReadAhead>(archive.open(name))),
          xml(source(), handler, [this, &archive, name] {
              entry = std::make_unique<zip::ReadAhead>(archive.open(name));
              return source();
          }) {}

  private:
    xml::PushReader::Source source() {
        return [this](char* buffer, std::size_t size) { return entry->read(buffer, size); };
    }
};

//! The part `name` as the archive names it: part names are equal when they are equal with
//! ASCII letters' case ignored (Open Packaging Conventions), so a relationship naming
//! "sharedStrings.xml" finds the entry "xl/SharedStrings.xml"; the exact name is looked for
//! first. None when the package has no such part.
std::optional<std::string> find_part(const zip::Archive& archive, std::string_view name);

//! A reader over the part `name` (found as find_part finds it); throws FormatError when the
//! package has no such part.
std::unique_ptr<PartReader> open_part(zip::Archive& archive, std::string_view name);
//! The events of the part `name` for `handler` (borrowed); throws as open_part.
std::unique_ptr<PartEvents> open_part_events(zip::Archive& archive, std::string_view name,
                                             xml::EventHandler& handler);

//! The relationships of the part `source` (from its .rels part), external ones left out; empty
//! when it has none. Each target is the name the archive holds it under (find_part), or the
//! resolved name when the package lacks it. Throws what open_part and the XML reader throw.
std::vector<Relationship> read_relationships(zip::Archive& archive, std::string_view source);

//! The first relationship whose type ends with `suffix`, or none.
const Relationship* find_type(const std::vector<Relationship>& rels, std::string_view suffix);

}  // namespace vexa::workbook
