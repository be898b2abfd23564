#pragma once
// The text forms in which the system shows values, as its files, logs and answers have always
// shown them (Python's str and repr): floats ("1.0", "1e-05", "nan"), booleans ("True"), none
// ("None"), dates and times ("2024-01-05 10:00:00.000001"), quoted texts ('boom', "it's"),
// and lists and mappings of JSON values. Every part of the system that shows a value calls these.
// Stateless and thread-safe; the append_* and write_* forms add to a caller's buffer.

#include <concepts>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "util/datetime.hpp"

namespace vexa::util {

inline constexpr std::string_view k_py_none = "None";

//! "True" or "False".
constexpr std::string_view py_bool(bool value) { return value ? "True" : "False"; }
inline std::string py_repr(bool value) { return std::string(py_bool(value)); }

//! Integers in decimal (an overload of its own, so that no integer is shown as a float).
template <std::integral I>
requires(!std::same_as<I, bool>) std::string py_repr(I value) { return std::to_string(value); }

//! Python's repr of a float: shortest round-trip digits, positional for exponents from -4 to 15
//! with ".0" kept ("1.0", "0.0001", "1e-05", "1e+16", "-0.0"); "nan", "inf", "-inf".
std::string py_repr(double value);
void append_py_repr(std::string& out, double value);

//! Python's repr of a text: in single quotes, or in double quotes when it holds a single quote and
//! no double quote; \\, the enclosing quote, \n, \r and \t escaped; other characters that Python
//! does not count as printable (Unicode categories C* and Z* except the space, decided with ICU)
//! as \xNN, \uNNNN or \UNNNNNNNN; everything else as it is. A byte that is not valid UTF-8 is
//! written as \xNN.
std::string py_repr(std::string_view text);
void append_py_repr(std::string& out, std::string_view text);
//! Keeps string literals from choosing the JSON overload.
inline std::string py_repr(const char* text) { return py_repr(std::string_view(text)); }
inline std::string py_repr(const std::string& text) { return py_repr(std::string_view(text)); }

//! Python's repr of a byte string: b and the bytes in single quotes (double quotes when they hold a
//! single quote and no double quote); \\, the enclosing quote, \n, \r and \t escaped, printable
//! ASCII as it is, every other byte as \xNN (b'text/xml', b'\x00\xff').
std::string py_bytes_repr(std::string_view bytes);
void append_py_bytes_repr(std::string& out, std::string_view bytes);

//! Python's repr of a JSON value: None, True, False, integers, floats as py_repr(double), texts as
//! py_repr(text), binary values as py_bytes_repr, lists as [a, b] and objects as {'key': value}.
std::string py_repr(const nlohmann::ordered_json& value);
void append_py_repr(std::string& out, const nlohmann::ordered_json& value);

//! Python's str of a JSON value: a text as it is, anything else as py_repr.
std::string py_str(const nlohmann::ordered_json& value);

//! Whether Python counts the character as printable (str.isprintable).
bool is_py_printable(char32_t code_point);

//! Dates as "YYYY-MM-DD" (str and isoformat agree).
std::string isoformat(Date value);
std::string py_str(Date value);
//! Times as "HH:MM:SS", with ".ffffff" only when the microseconds are not zero.
std::string isoformat(Time value);
std::string py_str(Time value);
//! Date-times as isoformat writes them ("2024-01-05T10:00:00.000001", aware values with
//! "+03:00", "+00:00" or "+05:30:15"); py_str is the same with a space for the T.
std::string isoformat(DateTime value);
std::string py_str(DateTime value);

void append_isoformat(std::string& out, Date value);
void append_isoformat(std::string& out, Time value);
void append_isoformat(std::string& out, DateTime value, char separator = 'T');

//! The most bytes write_isoformat writes.
inline constexpr std::size_t k_max_isoformat = 40;
//! isoformat written at `out`, which has k_max_isoformat bytes of room; returns the end.
char* write_isoformat(char* out, Date value);
char* write_isoformat(char* out, Time value);
char* write_isoformat(char* out, DateTime value, char separator = 'T');

//! Python's str.lower(): the full Unicode lower-case mapping ("BASIC" gives "basic").
std::string py_lower(std::string_view text);

//! Python's str.join(): `parts` one after another with `separator` between them.
std::string py_join(std::string_view separator, const std::vector<std::string>& parts);

//! Python's str.title() of an ASCII text: each word capitalised, "_" kept ("display_name" gives
//! "Display_Name"); used for field titles.
std::string py_title(std::string_view text);

}  // namespace vexa::util
