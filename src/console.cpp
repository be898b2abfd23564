/*
 * Builds the whole line in one string first, so std::cout receives one insertion.
 */
#include "console.hpp"

#include <iostream>
#include <string>

namespace vexa {

void print_line(std::string_view line) {
    std::string text;
    text.reserve(line.size() + 1);
    text += line;
    text += '\n';
    std::cout << text << std::flush;
}

}  // namespace vexa
