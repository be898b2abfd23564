#pragma once
// Interchange files: a record of the catalogue's interchange format (models/interchange.hpp), or
// of the connections document, written as the file another installation reads. Stateless; any
// thread.

#include <nlohmann/json.hpp>
#include <string>

#include "util/record.hpp"

namespace vexa::catalogue {

//! The text of an interchange file: the JSON of `json` indented by two blanks a level, ": "
//! after names, non-ASCII as it is, each line ended by the platform's line end (CR LF on
//! Windows) except the last.
std::string interchange_text(const nlohmann::ordered_json& json);

//! Writes `text` to `path` as it is (UTF-8, no byte-order mark), replacing a file there whole
//! (util/replacing_file.hpp). Throws std::filesystem::filesystem_error when the file cannot be
//! written; the previous file then stays as it was.
void write_interchange_file(const std::string& text, const std::string& path);

//! Writes `model` (a MainExport, a connections document, any record) as an interchange file at
//! `path`: every field present, defaults and nulls included, in declaration order. Throws like
//! write_interchange_file.
template <util::Record R>
void export_result(const R& model, const std::string& path) {
    write_interchange_file(interchange_text(util::to_json(model)), path);
}

}  // namespace vexa::catalogue
