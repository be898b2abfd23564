/*
 * Each call builds its own Parser, so no parse state carries over.
 */
#include "mdxparse/parse.hpp"

#include "parser.hpp"

namespace mdxparse {

Query parse(std::string_view text) { return detail::Parser(text).run(); }

}  // namespace mdxparse
