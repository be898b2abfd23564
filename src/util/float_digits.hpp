#pragma once
// The shortest decimal digits that read back as the same double, and their two layouts: Python's
// float repr and the data writer's (orjson's). Both take the digits from std::to_chars, so a
// value is never written with more digits than it needs. Stateless and thread-safe.

#include <cstddef>
#include <string>

namespace vexa::util {

//! How the exponent of a number in scientific form is written.
enum class ExponentStyle {
    python,   //!< always signed, at least two digits: 1e-05, 1e+16
    compact,  //!< a minus sign only, no leading zeros: 1e-6, 1e16
};

//! The most bytes write_shortest writes.
inline constexpr std::size_t k_max_shortest = 32;

//! Writes the finite double `value` at `out` with its shortest round-trip digits: positional
//! ("0.001", "12.5", whole numbers with ".0") when min_point <= p <= 16, where p is the position
//! of the decimal point relative to the first digit (1 for 1.0, 0 for 0.5, -3 for 0.0001);
//! otherwise in scientific form ("1e16", "1.5e-07"). Python's repr uses min_point -3, orjson -4.
//! Requires k_max_shortest bytes of room; returns the end of what it wrote.
char* write_shortest(char* out, double value, int min_point, ExponentStyle style);

//! write_shortest appended to a text.
void append_shortest(std::string& out, double value, int min_point, ExponentStyle style);

}  // namespace vexa::util
