#pragma once
// HTML pages read whole into libxml2's tree with its HTML parser, which recovers from what
// browsers forgive (unclosed cells, stray tags). Reading never reaches outside the text:
// HTML_PARSE_NONET, no DTD loaded, libxml2's limits on depth and text size kept. Thread-safe.

#include <string_view>

#include "xml/document.hpp"

namespace vexa::xml {

//! Parses `text` as HTML: UTF-8 when it is valid UTF-8, otherwise in the encoding its meta
//! declaration names (libxml2's default, Latin-1, without one). Everything libxml2 reports is in
//! `issues`; the document is empty only when libxml2 made no tree at all. Throws
//! util::ValueError for a text of 2 GiB or more.
[[nodiscard]] Parsed parse_html(std::string_view text);

}  // namespace vexa::xml
