#pragma once
// The process's standard output, which start-up sends to the ".out.txt" file beside the program:
// the lines the service writes there besides its log (the settings files it read, the request
// type of every Discover request). Thread-safe.

#include <string_view>

namespace vexa {

//! Writes `line` and a line break to standard output as one write, flushed at once, so that
//! lines written by several threads never run into each other.
void print_line(std::string_view line);

}  // namespace vexa
