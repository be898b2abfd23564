/*
 * Speaks Trino's REST statement protocol and turns its JSON pages into typed column values. A
 * cursor POSTs the statement, then follows the nextUri of each answer with GET until an answer has
 * none; one page of rows is held at a time. Column type signatures are parsed once into TrinoType
 * trees, and these steer the decoding of each JSON value, with arrays, maps and rows decoded
 * recursively. A value that does not fit its declared type is kept as text or generic JSON instead
 * of failing the query. A cursor must execute before it can fetch, and closing it early cancels
 * the query on the coordinator.
 */
#include "sqlengines/trino_client.hpp"

#include <cctype>
#include <charconv>
#include <chrono>
#include <cmath>
#include <limits>
#include <map>
#include <mutex>
#include <span>
#include <thread>

#include "net/http_client.hpp"
#include "util/base64.hpp"
#include "util/datetime.hpp"
#include "util/error.hpp"
#include "util/time_zone.hpp"

namespace vexa::sqlengines {

namespace {

using Json = nlohmann::json;
using Kind = TrinoType::Kind;

// ---- type signatures ----

std::string_view trim(std::string_view text) {
    // The cast matters: std::isspace is undefined for negative values, which a plain char can have
    // for non-ASCII bytes.
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front())))
        text.remove_prefix(1);
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back())))
        text.remove_suffix(1);
    return text;
}

// The parts of "a, b(c, d), e" split at the commas outside parentheses.
std::vector<std::string_view> split_arguments(std::string_view text) {
    std::vector<std::string_view> parts;
    int depth = 0;
    std::size_t start = 0;
    // Commas and parentheses inside a quoted field name are part of the name. A doubled quote
    // within a name flips the flag twice and so leaves it as it was.
    bool quoted = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '"') quoted = !quoted;
        if (quoted) continue;
        if (c == '(') ++depth;
        if (c == ')') --depth;
        if (c == ',' && depth == 0) {
            parts.push_back(trim(text.substr(start, i - start)));
            start = i + 1;
        }
    }
    // The last part has no comma after it. An empty text therefore gives one empty part, not an
    // empty list.
    parts.push_back(trim(text.substr(start)));
    return parts;
}

// A row field "name type" or a bare "type"; a quoted name keeps its text.
std::pair<std::string, TrinoType> row_field(std::string_view text) {
    if (!text.empty() && text.front() == '"') {
        const std::size_t end = text.find('"', 1);
        if (end != std::string_view::npos) {
            return {std::string(text.substr(1, end - 1)), parse_trino_type(text.substr(end + 1))};
        }
    }
    const std::size_t space = text.find(' ');
    const std::size_t paren = text.find('(');
    // A blank separates name and type only when it stands before the first parenthesis. In "x
    // decimal(10, 2)" the blank at 1 comes before the parenthesis at 9, so x is the name; in
    // "decimal(10, 2)" the blank comes later and the whole text is a type.
    if (space != std::string_view::npos && (paren == std::string_view::npos || space < paren)) {
        const TrinoType type = parse_trino_type(text.substr(space + 1));
        // "row(timestamp with time zone)" has no field name: the blank belongs to the type.
        if (type.kind != Kind::other) return {std::string(text.substr(0, space)), type};
    }
    return {"", parse_trino_type(text)};
}

// ---- scalar texts ----

// A fraction of seconds cut to the microseconds a value holds.
std::string micro_fraction(std::string_view text) {
    const std::size_t dot = text.find('.');
    if (dot == std::string_view::npos) return std::string(text);
    std::size_t end = dot + 1;
    while (end < text.size() && std::isdigit(static_cast<unsigned char>(text[end]))) ++end;
    // At most six digits after the dot stay, and what follows the digits is put back:
    // "12:00:00.123456789" becomes "12:00:00.123456". The digits are cut, not rounded, so a time
    // never moves into the next second.
    std::string out(text.substr(0, std::min(end, dot + 7)));
    out += text.substr(end);
    return out;
}

// Gives the seconds east of UTC for a fixed offset: "+05:30" is (5 * 60 + 30) * 60 = 19800, and
// "-05:30" is -19800. None means that the text has another form, and read_timestamp then tries it
// as a zone name.
std::optional<std::int32_t> offset_seconds(std::string_view zone) {
    if (zone == "UTC" || zone == "Z" || zone == "GMT") return 0;
    if (zone.size() != 6 || (zone[0] != '+' && zone[0] != '-') || zone[3] != ':')
        return std::nullopt;
    int hours = 0;
    int minutes = 0;
    if (std::from_chars(zone.data() + 1, zone.data() + 3, hours).ec != std::errc() ||
        std::from_chars(zone.data() + 4, zone.data() + 6, minutes).ec != std::errc())
        return std::nullopt;
    const int total = (hours * 60 + minutes) * 60;
    return zone[0] == '-' ? -total : total;
}

// The offset of the wall-clock time `local` in the tz database's zone `name` ("Europe/Moscow"),
// none for a name the database does not have. The zones of a result are kept per thread, as a
// column repeats a few of them.
std::optional<std::int32_t> region_offset(std::string_view name, const util::DateTime& local) {
    // Being per thread, the map needs no lock. Names that are no zone are kept too, as empty
    // entries, so a column full of them does not repeat the failing lookup. The transparent
    // comparison lets find take the string_view without building a string.
    thread_local std::map<std::string, std::optional<util::TimeZone>, std::less<>> zones;
    auto found = zones.find(name);
    if (found == zones.end()) {
        // The whole map is dropped at 64 entries, which bounds its memory. This happens before the
        // new entry is made, so found never points at an erased one.
        if (zones.size() >= 64) zones.clear();
        std::optional<util::TimeZone> zone;
        try {
            zone.emplace(name);
        } catch (const util::ValueError&) {
            // Not a zone: the value stays a text.
        }
        found = zones.emplace(std::string(name), std::move(zone)).first;
    }
    if (!found->second) return std::nullopt;
    // Division in C++ rounds towards zero, so a negative time with a fraction has to go down one
    // more second: -1 microsecond belongs to second -1, not to second 0.
    std::int64_t seconds = local.micros / util::k_micros_per_second;
    if (local.micros % util::k_micros_per_second < 0) --seconds;
    return found->second->offset_of_local(seconds);
}

// Reads a timestamp text, with a zone after the last blank when aware is set. None means that it
// could not be read, and decode_trino_value then keeps the original text.
std::optional<util::DateTime> read_timestamp(std::string_view text, bool aware) {
    std::string_view zone;
    if (aware) {
        // The search runs from the end because date and time are separated by a blank as well:
        // "2024-01-02 03:04:05 Europe/Moscow" must split before the zone.
        const std::size_t space = text.rfind(' ');
        if (space == std::string_view::npos) return std::nullopt;
        zone = text.substr(space + 1);
        text = text.substr(0, space);
    }
    const auto parsed = util::parse_datetime(micro_fraction(text));
    // An offset found by the parser itself is refused here: the zone has already been cut off, and
    // a plain timestamp must not have one.
    if (!parsed || parsed.value->utc_offset) return std::nullopt;
    util::DateTime value = *parsed.value;
    if (aware) {
        // An offset ("+03:00") or a zone's name ("Europe/Moscow"), read as ClickHouse's zones.
        value.utc_offset = offset_seconds(zone);
        // The region is looked up with the wall-clock time just parsed, since a zone's offset can
        // differ between dates, as with summer time.
        if (!value.utc_offset) value.utc_offset = region_offset(zone, value);
        if (!value.utc_offset) return std::nullopt;
    }
    return value;
}

// Reads a number only if it takes up the whole text: "12x", an empty text and a value outside the
// range of T all give none.
template <class T>
std::optional<T> number(std::string_view text) {
    T value{};
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// "[-]D HH:MM:SS.fff" as a span of whole days and the microseconds of the day.
std::optional<data::Interval> read_day_interval(std::string_view text) {
    bool negative = false;
    // The sign applies to days and time together, so it is taken off first and applied to the sum
    // below.
    if (!text.empty() && text.front() == '-') {
        negative = true;
        text.remove_prefix(1);
    }
    const std::size_t space = text.find(' ');
    if (space == std::string_view::npos) return std::nullopt;
    const auto days = number<std::int64_t>(text.substr(0, space));
    const auto time = util::parse_time(micro_fraction(text.substr(space + 1)));
    if (!days || !time || *days > std::numeric_limits<std::int32_t>::max()) return std::nullopt;
    std::int64_t micros = *days * util::k_micros_per_day + time.value->micros;
    if (negative) micros = -micros;
    // The time part must lie between 0 and one day, so a negative span borrows a day. "-1
    // 06:00:00" is -30 hours: the division gives -1 day and -6 hours, which become -2 days and 18
    // hours.
    std::int64_t whole = micros / util::k_micros_per_day;
    std::int64_t rest = micros % util::k_micros_per_day;
    if (rest < 0) {
        rest += util::k_micros_per_day;
        --whole;
    }
    return data::Interval{0, static_cast<std::int32_t>(whole), rest};
}

// "[-]Y-M" as a span of months.
std::optional<data::Interval> read_month_interval(std::string_view text) {
    bool negative = false;
    // The sign has to go before the search for the dash, or "-1-2" would be split at its first
    // character. With the sign removed it is 1 * 12 + 2 = 14 months, returned as -14.
    if (!text.empty() && text.front() == '-') {
        negative = true;
        text.remove_prefix(1);
    }
    const std::size_t dash = text.find('-');
    if (dash == std::string_view::npos) return std::nullopt;
    const auto years = number<std::int32_t>(text.substr(0, dash));
    const auto months = number<std::int32_t>(text.substr(dash + 1));
    // The limit keeps the years' product at 1,200,000,000 or less, which a 32-bit integer holds.
    if (!years || !months || *years > 100'000'000) return std::nullopt;
    const std::int32_t total = *years * 12 + *months;
    return data::Interval{negative ? -total : total, 0, 0};
}

// JSON has no number form for these three values, so they arrive as strings.
std::optional<double> special_float(std::string_view text) {
    if (text == "NaN") return std::numeric_limits<double>::quiet_NaN();
    if (text == "Infinity") return std::numeric_limits<double>::infinity();
    if (text == "-Infinity") return -std::numeric_limits<double>::infinity();
    return std::nullopt;
}

// ---- values ----

// The value as a boxed value, for the members of arrays, maps and rows.
data::Value boxed(const TrinoType& type, const Json& json) {
    // A batch of one column and one row is built to run the same decoding as for a top-level
    // value. decode_trino_value calls back here for nested members, so the recursion goes as deep
    // as the type does.
    data::BatchBuilder one({"v"});
    decode_trino_value(one, type, json);
    one.end_row();
    const data::Batch batch = one.finish();
    return batch.column(0).value(0);
}

}  // namespace

// Type names are matched in lower case, but the arguments are cut from the original signature, so
// the field names of a row keep their case. A type name that matches no branch leaves the kind
// that a new TrinoType starts with.
TrinoType parse_trino_type(std::string_view signature) {
    signature = trim(signature);
    TrinoType type;
    std::string lower;
    for (const char c : signature)
        lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const std::string_view name = lower;
    const std::size_t paren = name.find('(');
    // The base is what stands before the first parenthesis, or the whole name without one.
    // "timestamp(3) with time zone" has the base "timestamp", while "timestamp with time zone" is
    // all base; this is why the time types are tested by prefix and the zone by the end of the
    // name.
    const std::string_view base = trim(name.substr(0, paren));
    const bool with_zone = name.ends_with("with time zone");
    std::string_view arguments;
    if (paren != std::string_view::npos) {
        // The last parenthesis closes the outer type: "array(decimal(10,2))" gives the arguments
        // "decimal(10,2)". Positions in the lower-case copy fit the original because each
        // character is mapped to one character.
        const std::size_t close = signature.rfind(')');
        if (close != std::string_view::npos && close > paren)
            arguments = signature.substr(paren + 1, close - paren - 1);
    }
    if (base == "tinyint" || base == "smallint" || base == "integer" || base == "bigint") {
        type.kind = Kind::integer;
    } else if (base == "real" || base == "double") {
        type.kind = Kind::floating;
    } else if (base == "decimal") {
        type.kind = Kind::decimal;
    } else if (base == "varchar" || base == "char") {
        type.kind = Kind::text;
    } else if (base == "boolean") {
        type.kind = Kind::boolean;
    } else if (base == "date") {
        // "timestamp" also begins with "time", so it must be ruled out here to reach its own
        // branch.
        type.kind = Kind::date;
    } else if (base.starts_with("time") && !base.starts_with("timestamp")) {
        type.kind = with_zone ? Kind::time_tz : Kind::time;
    } else if (base.starts_with("timestamp")) {
        type.kind = with_zone ? Kind::timestamp_tz : Kind::timestamp;
    } else if (base == "interval day to second") {
        type.kind = Kind::interval_day;
    } else if (base == "interval year to month") {
        type.kind = Kind::interval_month;
    } else if (base == "uuid") {
        type.kind = Kind::uuid;
    } else if (base == "varbinary") {
        type.kind = Kind::varbinary;
    } else if (base == "json") {
        type.kind = Kind::json;
    } else if (base == "array") {
        type.kind = Kind::array;
        type.children.emplace_back("", parse_trino_type(arguments));
    } else if (base == "map") {
        type.kind = Kind::map;
        const auto parts = split_arguments(arguments);
        // A map without exactly a key and a value type becomes other, and its values are then
        // passed on as generic JSON.
        if (parts.size() == 2) {
            type.children.emplace_back("", parse_trino_type(parts[0]));
            type.children.emplace_back("", parse_trino_type(parts[1]));
        } else {
            type.kind = Kind::other;
        }
    } else if (base == "row") {
        type.kind = Kind::row;
        for (const std::string_view part : split_arguments(arguments))
            type.children.push_back(row_field(part));
    }
    return type;
}

// Adds one value to the builder for one JSON value. A branch that can read the value adds it and
// returns; one that cannot breaks out to the fallback at the end, which adds it as text or generic
// JSON. Adding nothing, or two values, would shift the later columns of the row.
void decode_trino_value(data::BatchBuilder& builder, const TrinoType& type, const Json& json) {
    if (json.is_null()) {
        builder.null();
        return;
    }
    // The pointer is null unless the JSON value is a string, so the tests of text below are type
    // checks.
    const std::string* text = json.get_ptr<const std::string*>();
    switch (type.kind) {
        case Kind::integer:
            if (json.is_number_integer()) {
                // The JSON parser stores integers without a minus sign as unsigned, so 5 takes
                // this path and -5 the signed one.
                if (json.is_number_unsigned()) {
                    builder.uint64(json.get<std::uint64_t>());
                } else {
                    builder.int64(json.get<std::int64_t>());
                }
                return;
            }
            break;
        case Kind::floating:
            // Whole numbers are accepted as well, so a double sent as 3 becomes 3.0.
            if (json.is_number()) {
                builder.float64(json.get<double>());
                return;
            }
            if (text) {
                if (const auto value = special_float(*text)) {
                    builder.float64(*value);
                    return;
                }
            }
            break;
        case Kind::decimal:
            if (text) {
                // A decimal whose digits do not fit the builder's form is not rounded: it goes on
                // to the fallback and stays a text.
                if (const data::DecimalText value = data::parse_decimal_text(*text); value.fits) {
                    builder.decimal(value.unscaled, value.scale);
                    return;
                }
            }
            break;
        case Kind::text:
        case Kind::json:
        // A time with a zone is handed over as the coordinator wrote it, unlike a plain time,
        // which becomes a time value.
        case Kind::time_tz:
            if (text) {
                builder.string(*text);
                return;
            }
            break;
        case Kind::boolean:
            if (json.is_boolean()) {
                builder.boolean(json.get<bool>());
                return;
            }
            break;
        case Kind::date:
            if (text) {
                if (const auto value = util::parse_date(*text)) {
                    builder.date(*value.value);
                    return;
                }
            }
            break;
        case Kind::time:
            if (text) {
                if (const auto value = util::parse_time(micro_fraction(*text))) {
                    builder.time(*value.value);
                    return;
                }
            }
            break;
        case Kind::timestamp:
        case Kind::timestamp_tz:
            if (text) {
                // A timestamp whose zone is unknown gives none here and keeps its whole text, zone
                // included, through the fallback.
                if (const auto value = read_timestamp(*text, type.kind == Kind::timestamp_tz)) {
                    builder.datetime(*value);
                    return;
                }
            }
            break;
        case Kind::interval_day:
        case Kind::interval_month:
            if (text) {
                const auto value = type.kind == Kind::interval_day ? read_day_interval(*text)
                                                                   : read_month_interval(*text);
                if (value) {
                    builder.timedelta(*value);
                    return;
                }
            }
            break;
        case Kind::uuid:
            // The hyphenated form has 32 hexadecimal digits and 4 hyphens, 36 characters in all. A
            // text of another length stays a string.
            if (text && text->size() == 36) {
                builder.uuid(*text);
                return;
            }
            break;
        case Kind::varbinary:
            if (text) {
                // An invalid_argument from the decoding is swallowed on purpose: the column value
                // then stays the base64 text.
                try {
                    const std::string bytes = util::b64decode(*text);
                    builder.bytes(std::as_bytes(std::span(bytes.data(), bytes.size())));
                    return;
                } catch (const std::invalid_argument&) {
                }
            }
            break;
        case Kind::array:
            if (json.is_array() && type.children.size() == 1) {
                data::List list;
                list.items.reserve(json.size());
                for (const Json& item : json)
                    list.items.push_back(boxed(type.children[0].second, item));
                builder.value(data::Value(std::move(list)));
                return;
            }
            break;
        case Kind::map:
            if (json.is_object() && type.children.size() == 2) {
                // The protocol writes every key as a JSON member name, whatever its type.
                const TrinoType& key_type = type.children[0].second;
                const TrinoType& value_type = type.children[1].second;
                // Text keys make a dictionary of names. Other key types need a map, whose keys are
                // values themselves, decoded by the key's type.
                if (key_type.kind == Kind::text) {
                    data::Dict dict;
                    for (const auto& [key, value] : json.items())
                        dict.items.push_back({key, boxed(value_type, value)});
                    builder.value(data::Value(std::move(dict)));
                } else {
                    data::Map map;
                    for (const auto& [key, value] : json.items()) {
                        Json key_json = key;
                        // The branches for these kinds read JSON numbers and booleans, so the
                        // member name is parsed back: "7" becomes the number 7. Keys of other
                        // kinds, such as dates, stay strings, the form that their branches read.
                        if (key_type.kind == Kind::integer || key_type.kind == Kind::floating ||
                            key_type.kind == Kind::boolean) {
                            key_json = Json::parse(key, nullptr, false);
                        }
                        map.items.push_back({boxed(key_type, key_json), boxed(value_type, value)});
                    }
                    builder.value(data::Value(std::move(map)));
                }
                return;
            }
            break;
        case Kind::row:
            // Values and fields are matched by position, so their counts must agree; a row that
            // differs is passed on as a plain JSON list.
            if (json.is_array() && json.size() == type.children.size()) {
                data::Dict dict;
                for (std::size_t i = 0; i < json.size(); ++i) {
                    std::string name = type.children[i].first;
                    // Fields without a name are numbered from 0 by their position: an unnamed
                    // second field is "field1", also when the first one has a name.
                    if (name.empty()) name = "field" + std::to_string(i);
                    dict.items.push_back(
                        {std::move(name), boxed(type.children[i].second, json[i])});
                }
                builder.value(data::Value(std::move(dict)));
                return;
            }
            break;
        case Kind::other:
            break;
    }
    if (text) {
        builder.string(*text);
    } else {
        // Writing and parsing again changes the JSON type to the ordered one passed to from_json.
        // The members of an object come sorted by name, since the unordered type already holds
        // them that way.
        builder.value(data::from_json(nlohmann::ordered_json::parse(json.dump())));
    }
}

// ---- the protocol ----

TrinoQueryError::TrinoQueryError(std::string error_type, std::string error_name,
                                 std::string message, std::string query_id,
                                 std::source_location where)
    : Error(where, {(error_type == "USER_ERROR"               ? "TrinoUserError"
                     : error_type == "EXTERNAL"               ? "TrinoExternalError"
                     : error_type == "INSUFFICIENT_RESOURCES" ? "TrinoInsufficientResourcesError"
                                                              : "TrinoQueryError") +
                    std::string("(type=") + error_type + ", name=" + error_name + ", message=\"" +
                    message + "\", query_id=" + query_id + ")"}),
      error_type_(std::move(error_type)),
      error_name_(std::move(error_name)),
      message_(std::move(message)) {}

// The port alone decides. The cursor's base URL and the password check in TrinoConnection both use
// this function, so they cannot disagree about TLS.
std::string_view trino_scheme(std::int64_t port) { return port == 443 ? "https" : "http"; }

namespace {

// Runs one statement at a time and holds its state: the next page's address, the columns, and the
// current page with the position in it. An empty next_uri_ means that no page is left to ask for.
// It keeps its own copy of the login, so it can outlive the connection that made it.
class TrinoCursor final : public mypolars::Cursor {
  public:
    explicit TrinoCursor(const TrinoLogin& login)
        : login_(login),
          base_(std::string(trino_scheme(login.port)) + "://" + login.host + ":" +
                std::to_string(login.port)) {}
    // A cursor dropped before its last page still cancels its query, through close().
    ~TrinoCursor() override { close(); }
    TrinoCursor(const TrinoCursor&) = delete;
    TrinoCursor& operator=(const TrinoCursor&) = delete;

    void execute(std::string_view query, const nlohmann::ordered_json& parameters) override {
        if (!parameters.is_null())
            throw util::ValueError("the Trino client takes no query parameters");
        // Cancels a query still open from an earlier execute and clears its columns; otherwise the
        // loop below would stop at once with the old ones. The parameter check comes first, so a
        // refused call leaves the earlier result readable.
        close();
        page(request("POST", base_ + "/v1/statement", query));
        // The columns come with the first page of the running query; errors of the statement
        // (syntax, unknown tables) arrive by then too.
        while (!columns_ && next_uri_) advance();
    }

    // Only the name and the type signature are filled in for a column. Before execute and after
    // close there is none.
    std::optional<std::vector<mypolars::ColumnDescription>> description() override {
        if (!columns_) return std::nullopt;
        std::vector<mypolars::ColumnDescription> out;
        for (const auto& [name, signature] : *columns_)
            out.push_back(
                {name, {signature, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr}});
        return out;
    }

    // Adds up to max_rows rows, crossing pages as needed, and returns fewer only at the end of the
    // result. With 3 rows left on the page and max_rows 5, it takes those 3, gets further pages
    // until it has 2 more, and leaves the rest for the next call.
    std::size_t fetch(data::BatchBuilder& builder, std::size_t max_rows) override {
        std::size_t rows = 0;
        while (rows < max_rows) {
            if (position_ >= data_.size()) {
                if (!next_uri_) break;
                advance();
                // The new page may hold no rows, as while the query is still working, so the loop
                // checks again before it reads one.
                continue;
            }
            const Json& row = data_[position_++];
            // The width is checked before anything is decoded, so no part of a malformed row gets
            // into the builder.
            if (!row.is_array() || row.size() != types_.size())
                throw TrinoConnectionError("the coordinator sent a row of " +
                                           std::to_string(row.is_array() ? row.size() : 0) +
                                           " values for " + std::to_string(types_.size()) +
                                           " columns");
            for (std::size_t i = 0; i < types_.size(); ++i)
                decode_trino_value(builder, types_[i], row[i]);
            builder.end_row();
            ++rows;
        }
        return rows;
    }

    void close() override {
        if (next_uri_) {
            // The query still runs on the coordinator: cancel it. A failure here changes nothing
            // for the caller, who has what it read.
            try {
                (void)request("DELETE", *next_uri_, {}, 1);
            } catch (const std::exception&) {
            }
        }
        // The address is cleared only after the DELETE, which needs it. From here on a further
        // close sends nothing, and the cursor can execute again.
        next_uri_.reset();
        columns_.reset();
        types_.clear();
        data_ = Json::array();
        position_ = 0;
    }

  private:
    // GETs the next page.
    void advance() {
        // If this request fails, next_uri_ still names the unfinished query, so close() can try to
        // cancel it.
        const std::string uri = *next_uri_;
        page(request("GET", uri, {}));
    }

    // Reads one statement document: its error, columns, rows and next page.
    void page(const std::string& body) {
        // Parsing without exceptions gives a discarded value for invalid JSON, which is no object
        // either, so one check covers both cases.
        Json doc = Json::parse(body, nullptr, false);
        if (!doc.is_object()) {
            next_uri_.reset();
            throw TrinoConnectionError("the coordinator's answer is no statement document");
        }
        const std::string query_id = doc.value("id", "");
        // The address is checked before it is stored, so a refused one is never requested, not
        // even by the DELETE of close().
        if (auto it = doc.find("nextUri"); it != doc.end() && it->is_string()) {
            const std::string uri = it->get<std::string>();
            // Credentials travel only over TLS, also to a page the coordinator points to.
            if (!uri.starts_with("http://") && !uri.starts_with("https://"))
                throw TrinoConnectionError("the coordinator sent a nextUri that is no HTTP URL");
            if (login_.password && !uri.starts_with("https://"))
                throw TrinoConnectionError("the coordinator sent a nextUri without TLS");
            next_uri_ = uri;
        } else {
            next_uri_.reset();
        }
        // This comes after the nextUri step so that clearing the address has the last word, even
        // if a failed answer carries one.
        if (auto it = doc.find("error"); it != doc.end() && it->is_object()) {
            const Json& error = *it;
            next_uri_.reset();  // a failed query is over
            throw TrinoQueryError(error.value("errorType", "UNKNOWN"),
                                  error.value("errorName", "UNKNOWN"),
                                  error.value("message", "unknown error"), query_id);
        }
        // Only the first page with columns counts. Reading them again from a later page would
        // append to types_ a second time, and the width check in fetch would then refuse each row.
        if (auto it = doc.find("columns"); it != doc.end() && it->is_array() && !columns_) {
            columns_.emplace();
            for (const Json& column : *it) {
                const std::string name = column.value("name", "");
                std::string signature = column.value("type", "");
                columns_->emplace_back(name, signature);
                types_.push_back(parse_trino_type(signature));
            }
        }
        // Emptied even if the page brings no rows: with the position back at 0, the old page would
        // otherwise be delivered twice.
        data_ = Json::array();
        position_ = 0;
        if (auto it = doc.find("data"); it != doc.end() && it->is_array()) {
            if (!columns_) throw TrinoConnectionError("the coordinator sent rows before columns");
            data_ = std::move(*it);
        }
    }

    // One request with the protocol's headers; answers 502, 503 and 504 are tried again.
    std::string request(const char* method, const std::string& url, std::string_view body,
                        std::optional<int> retries = std::nullopt) {
        // With 3 retries there are 4 attempts, with waits of 100, 200 and 400 milliseconds between
        // them. A negative setting still gives one attempt.
        const int attempts = 1 + std::max(0, retries.value_or(login_.retries));
        auto wait = std::chrono::milliseconds(100);
        for (int attempt = 1;; ++attempt) {
            net::HttpAnswer answer = send(method, url, body);
            const bool busy = answer.status == 502 || answer.status == 503 || answer.status == 504;
            // On the last attempt a busy answer is not repeated but falls through to the status
            // check, which reports it as an error.
            if (busy && attempt < attempts) {
                std::this_thread::sleep_for(wait);
                wait *= 2;
                continue;
            }
            // 204 means success without content, which is accepted only as the answer to a cancel.
            if (answer.status != 200 &&
                !(std::string_view(method) == "DELETE" && answer.status == 204)) {
                // An error body can be a whole HTML page, so only its first 1000 bytes go into the
                // message.
                std::string detail = answer.body.substr(0, 1000);
                throw TrinoConnectionError("error " + std::to_string(answer.status) +
                                           (detail.empty() ? "" : ": " + detail));
            }
            return std::move(answer.body);
        }
    }

    // Sends one request with the session's headers, which go with the GET and DELETE requests too.
    // The network exceptions caught here become TrinoConnectionError; the ValueError of
    // header_value is thrown before the try block and passes through unchanged.
    net::HttpAnswer send(const char* method, const std::string& url, std::string_view body) {
        net::HttpRequest request{
            .method = method, .url = url, .headers = {}, .body = {}, .basic = std::nullopt};
        request.headers.emplace_back("X-Trino-Source", "vexa-database-proxy");
        if (login_.user) request.headers.emplace_back("X-Trino-User", header_value(*login_.user));
        if (login_.catalog)
            request.headers.emplace_back("X-Trino-Catalog", header_value(*login_.catalog));
        if (login_.schema)
            request.headers.emplace_back("X-Trino-Schema", header_value(*login_.schema));
        request.headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
        if (request.method == "POST") request.body = std::string(body);
        // The password is attached to each request. That it leaves only over TLS rests on two
        // earlier checks: the constructor of TrinoConnection for the base address and page() for
        // each nextUri.
        if (login_.password) request.basic = {login_.user.value_or(""), *login_.password};
        // The coordinator's pages come from its own nextUri: nothing is redirected.
        const net::HttpOptions options{
            .connect_timeout = std::chrono::seconds(login_.connect_timeout),
            .idle_timeout = std::chrono::milliseconds(0),
            .total_timeout = std::chrono::seconds(login_.request_timeout),
            .max_redirects = 0,
            .max_answer = login_.max_answer};
        try {
            return net::send(request, options);
        } catch (const net::AnswerTooLarge&) {
            throw TrinoConnectionError("the coordinator's answer exceeds " +
                                       std::to_string(login_.max_answer) + " bytes");
        } catch (const net::Timeout& error) {
            throw TrinoConnectionError("the Trino coordinator at " + base_ +
                                       " did not answer in time: " + error.detail());
        } catch (const net::RequestException& error) {
            throw TrinoConnectionError("cannot reach the Trino coordinator at " + base_ + ": " +
                                       error.detail());
        }
    }

    // A header value cannot carry a line end: it would add headers of its own.
    static std::string header_value(std::string_view text) {
        if (text.find_first_of("\r\n") != std::string_view::npos)
            throw util::ValueError("a Trino user, catalog or schema cannot hold a line end");
        return std::string(text);
    }

    const TrinoLogin login_;
    const std::string base_;
    std::optional<std::string> next_uri_;
    // Unset means that the columns are not known yet, which is what execute waits on. Once set,
    // its entries match types_ one to one, so both must be filled and cleared together.
    std::optional<std::vector<std::pair<std::string, std::string>>> columns_;
    std::vector<TrinoType> types_;
    Json data_ = Json::array();
    std::size_t position_ = 0;
};

}  // namespace

// The check reads the member because the parameter has been moved from. Throwing here means that
// no cursor can exist with a password and a plain http address.
TrinoConnection::TrinoConnection(TrinoLogin login) : login_(std::move(login)) {
    if (login_.password && trino_scheme(login_.port) != "https")
        throw util::ValueError("cannot use authentication with HTTP");
}

// Each cursor has its own paging state, so several can read at the same time without disturbing
// one another.
std::unique_ptr<mypolars::Cursor> TrinoConnection::cursor() {
    return std::make_unique<TrinoCursor>(login_);
}

}  // namespace vexa::sqlengines
