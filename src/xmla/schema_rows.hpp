#pragma once
// The row operations of the schema rowsets that answer rows, by family: the data source
// (catalogs, data sources, literals, server properties), the cube structure (cubes, dimensions,
// hierarchies, levels) and the measures and members (measure groups and their dimensions,
// measures, members, properties). Only the catalogue (xmla/schema.cpp) refers to them; each
// returns new rows and reads the backend only through get_tables, get_members and
// get_measures.

#include <string>
#include <string_view>
#include <vector>

#include "xmla/rowset.hpp"

namespace vexa::xmla {

class XMLABackend;
class Restrictions;

namespace schema_rows {

std::vector<Record> catalogs(XMLABackend& backend, const Restrictions& restrictions);
std::vector<Record> data_sources(XMLABackend& backend, const Restrictions& restrictions);
std::vector<Record> literals(XMLABackend& backend, const Restrictions& restrictions);
std::vector<Record> discover_properties(XMLABackend& backend, const Restrictions& restrictions);

std::vector<Record> cubes(XMLABackend& backend, const Restrictions& restrictions);
std::vector<Record> dimensions(XMLABackend& backend, const Restrictions& restrictions);
std::vector<Record> hierarchies(XMLABackend& backend, const Restrictions& restrictions);
std::vector<Record> levels(XMLABackend& backend, const Restrictions& restrictions);

std::vector<Record> measure_groups(XMLABackend& backend, const Restrictions& restrictions);
std::vector<Record> measure_group_dimensions(XMLABackend& backend,
                                             const Restrictions& restrictions);
std::vector<Record> measures(XMLABackend& backend, const Restrictions& restrictions);
std::vector<Record> members(XMLABackend& backend, const Restrictions& restrictions);
std::vector<Record> properties(XMLABackend& backend, const Restrictions& restrictions);

//! "[" + name + "]": a name pasted as it is, a "]" inside it not doubled.
[[nodiscard]] std::string bracket(std::string_view name);

}  // namespace schema_rows

}  // namespace vexa::xmla
