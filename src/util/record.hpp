#pragma once
// The record codec: plain structs described with BOOST_DESCRIBE_STRUCT travel as JSON objects
// with their fields in declaration order, and are built from JSON with the system's lax
// validation rules (util/validation.hpp). No record has JSON code of its own.
//
//     struct UserOption {
//         std::string name;
//         std::string display_name;
//         std::optional<std::string> doc;        // nullable; default none
//         OptionValueType value_type = OptionValueType::str_;
//         bool required = false;                 // C++ initialisers are the defaults
//         util::FieldSet fields_set;             // not described: the fields the caller gave
//         static constexpr util::FieldInfo field_info[] = {
//             {.member = "name", .required = true},
//             {.member = "display_name", .required = true, .title = "Name shown in UI"},
//         };
//     };
//     BOOST_DESCRIBE_STRUCT(UserOption, (), (name, display_name, doc, value_type, required))
//
// Member types: bool, integer types, double, std::string, util::Date / Time / DateTime,
// std::optional<T> (null allowed), std::vector<T>, util::OrderedMap<T> (util::JsonObject for a
// free JSON object), described records, described enums (travelling as their enumerator's name
// less one trailing "_", or as enum_json_text(E) where an overload is found by lookup),
// nlohmann::ordered_json (a free value that keeps its JSON type), and std::variant (an exact
// JSON type match first, then each alternative's lax rules in order).
//
// The JSON name of a field is its member name less one trailing "_" (default_ -> "default"), or
// FieldInfo::json_name. Building ignores unknown members, keeps the defaults of missing fields,
// refuses a missing required field, and collects every problem before it throws one
// util::ValidationError. Given fields: an explicitly given member (null included) and a field set
// with util::assign count; to_json can write only those (DumpOptions::exclude_unset).
//
// All functions are thread-safe; the per-type tables are built once, on first use.

#include <bit>
#include <boost/describe.hpp>
#include <boost/mp11.hpp>
#include <cassert>
#include <concepts>
#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "util/datetime.hpp"
#include "util/error.hpp"
#include "util/ordered_map.hpp"
#include "util/validation.hpp"

namespace vexa::util {

//! What the codec and the API description know of one field beyond its type and default.
struct FieldInfo {
    std::string_view member;            //!< the C++ member name
    bool required = false;              //!< building refuses the record without it
    std::string_view title = {};        //!< API title; default "Display Name" from display_name
    std::string_view json_name = {};    //!< default: the member name less one trailing "_"
    std::string_view description = {};  //!< API description; none by default
    //! The default is computed when the record is made (the current time, say): the API
    //! description shows none.
    bool computed_default = false;
};

//! The fields of one record that its caller gave, by declaration index (at most 64 fields).
class FieldSet {
  public:
    void mark(std::size_t index) { bits_ |= std::uint64_t{1} << index; }
    bool test(std::size_t index) const { return (bits_ >> index) & 1u; }
    bool empty() const { return bits_ == 0; }
    std::size_t count() const { return static_cast<std::size_t>(std::popcount(bits_)); }
    void clear() { bits_ = 0; }
    friend bool operator==(const FieldSet&, const FieldSet&) = default;

  private:
    std::uint64_t bits_ = 0;
};

//! A free JSON object: any members, in order.
using JsonObject = OrderedMap<nlohmann::ordered_json>;

//! How to_json writes records (nested records included).
struct DumpOptions {
    bool exclude_unset = false;  //!< only the given fields (records without fields_set: all)
    bool exclude_none = false;   //!< no field whose value is null
};

//! Where json_schema puts the definitions of records and enums, and how it refers to them.
struct SchemaDefs {
    std::string ref_prefix = "#/$defs/";
    nlohmann::ordered_json definitions = nlohmann::ordered_json::object();  //!< name -> schema
};

template <class T>
concept Record = std::is_class_v<T> && boost::describe::has_describe_members<T>::value;
template <class T>
concept DescribedEnum = std::is_enum_v<T> && boost::describe::has_describe_enumerators<T>::value;

template <class T, class Enable = void>
struct Codec;  // specialised below for every supported member type

//! Builds a T from `json`, adding problems (at the current location of `problems`); true when
//! the value was taken. `out` keeps its value for what is not given; after a refusal it may hold
//! part of the input.
template <class T>
bool decode(const nlohmann::ordered_json& json, T& out, Problems& problems) {
    return Codec<T>::decode(json, out, problems);
}

//! Builds a T from `json`; throws ValidationError with every problem, titled with T's name.
template <class T>
T from_json(const nlohmann::ordered_json& json,
            std::source_location where = std::source_location::current()) {
    T out{};
    Problems problems;
    if (!Codec<T>::decode(json, out, problems)) {
        throw ValidationError(Codec<T>::tag(), problems.take(), where);
    }
    return out;
}

//! The JSON form of a value: records as objects with fields in declaration order.
template <class T>
nlohmann::ordered_json to_json(const T& value, const DumpOptions& options = {}) {
    return Codec<T>::encode(value, options);
}

//! The JSON Schema of T as the API description shows it: for a record, its object schema with
//! "$defs" for the records and enums it uses.
template <class T>
nlohmann::ordered_json json_schema();
//! The schema of T with definitions added to `defs` (a record or enum gives a "$ref").
template <class T>
nlohmann::ordered_json json_schema(SchemaDefs& defs) {
    return Codec<T>::schema(defs);
}

//! The name of a record or enum type: its `record_title` when it declares one, else its bare
//! class name.
template <class T>
std::string type_title() {
    if constexpr (requires { T::record_title; }) {
        return std::string(T::record_title);
    } else {
        return bare_type_name(typeid(T));
    }
}

namespace detail {

template <class T>
using Members = boost::describe::describe_members<T, boost::describe::mod_public |
                                                         boost::describe::mod_inherited>;

template <class T, class F>
constexpr void for_each_field(F&& f) {
    using L = Members<T>;
    boost::mp11::mp_for_each<boost::mp11::mp_iota_c<boost::mp11::mp_size<L>::value>>(
        [&](auto i) { f(boost::mp11::mp_at_c<L, decltype(i)::value>{}, i); });
}

template <class T>
constexpr bool field_info_names_members() {
    if constexpr (requires { T::field_info; }) {
        for (const FieldInfo& info : T::field_info) {
            bool found = false;
            for_each_field<T>([&](auto d, auto) {
                if (std::string_view(decltype(d)::name) == info.member) found = true;
            });
            if (!found) return false;
        }
    }
    return true;
}

template <class T>
constexpr bool has_fields_set = requires(T& t) {
    { t.fields_set } -> std::same_as<FieldSet&>;
};

struct FieldMeta {
    std::string json_name;
    bool required = false;
    std::string title;  // empty: none given
    std::string description;
    bool computed_default = false;
};

std::string default_json_name(std::string_view member);
std::string default_title(std::string_view json_name);
nlohmann::ordered_json sorted_keys(const nlohmann::ordered_json& object);
nlohmann::ordered_json field_schema(nlohmann::ordered_json type_schema, const FieldMeta& meta,
                                    bool title_by_default,
                                    const nlohmann::ordered_json* default_value);

template <class T>
const std::vector<FieldMeta>& field_meta() {
    static const std::vector<FieldMeta> table = [] {
        std::vector<FieldMeta> out;
        for_each_field<T>([&](auto d, auto) {
            const std::string_view member = decltype(d)::name;
            FieldMeta meta{default_json_name(member), false, {}, {}, false};
            if constexpr (requires { T::field_info; }) {
                for (const FieldInfo& info : T::field_info) {
                    if (info.member != member) continue;
                    meta.required = info.required;
                    meta.title = info.title;
                    meta.description = info.description;
                    meta.computed_default = info.computed_default;
                    if (!info.json_name.empty()) meta.json_name = info.json_name;
                }
            }
            out.push_back(std::move(meta));
        });
        return out;
    }();
    return table;
}

// Decodes into a scratch value and keeps it only when it was taken.
template <class T, class Coerce>
bool decode_scalar(const nlohmann::ordered_json& json, T& out, Problems& problems, Coerce coerce) {
    auto checked = coerce(json);
    if (!checked) {
        problems.add(checked.issue(), json);
        return false;
    }
    out = std::move(checked.value());
    return true;
}

}  // namespace detail

//! Marks `member` of `record` as given.
template <class R, class C, class M>
requires std::derived_from<R, C> && detail::has_fields_set<R>
void mark_set(R& record, M C::*member) {
    bool found = false;
    detail::for_each_field<R>([&](auto d, auto i) {
        if constexpr (std::is_same_v<std::remove_cv_t<decltype(decltype(d)::pointer)>, M C::*>) {
            if (decltype(d)::pointer == member) {
                record.fields_set.mark(decltype(i)::value);
                found = true;
            }
        }
    });
    assert(found && "mark_set: the member is not a described field");
    (void)found;
}

//! Sets `member` of `record` to `value` and marks it as given.
template <class R, class C, class M, class V>
requires std::derived_from<R, C> && detail::has_fields_set<R> && std::assignable_from<M&, V&&>
void assign(R& record, M C::*member, V&& value) {
    record.*member = std::forward<V>(value);
    mark_set(record, member);
}

//! Whether `member` of `record` was given.
template <class R, class C, class M>
requires std::derived_from<R, C> && detail::has_fields_set<R>
bool is_set(const R& record, M C::*member) {
    bool set = false;
    detail::for_each_field<R>([&](auto d, auto i) {
        if constexpr (std::is_same_v<std::remove_cv_t<decltype(decltype(d)::pointer)>, M C::*>) {
            if (decltype(d)::pointer == member) set = record.fields_set.test(decltype(i)::value);
        }
    });
    return set;
}

//! The JSON text of an enumerator.
template <DescribedEnum E>
std::string_view enum_text(E value);
//! The enumerator whose JSON text is `text`, if any.
template <DescribedEnum E>
std::optional<E> enum_from_text(std::string_view text);

// ---- codecs of the member types ----

template <>
struct Codec<bool> {
    static bool decode(const nlohmann::ordered_json& j, bool& out, Problems& p) {
        return detail::decode_scalar(j, out, p, coerce_bool);
    }
    static nlohmann::ordered_json encode(bool v, const DumpOptions&) { return v; }
    static bool exact(const nlohmann::ordered_json& j) { return j.is_boolean(); }
    static std::string tag() { return "bool"; }
    static nlohmann::ordered_json schema(SchemaDefs&) { return {{"type", "boolean"}}; }
    static constexpr bool title_by_default = true;
};

template <std::integral I>
requires(!std::same_as<I, bool>) struct Codec<I> {
    static bool decode(const nlohmann::ordered_json& j, I& out, Problems& p) {
        using Limits = std::numeric_limits<I>;
        if constexpr (std::is_unsigned_v<I> && sizeof(I) == 8) {
            if (j.is_number_unsigned()) {
                out = j.get<std::uint64_t>();
                return true;
            }
        }
        auto checked = coerce_int(j);
        if (!checked) {
            p.add(checked.issue(), j);
            return false;
        }
        const std::int64_t v = checked.value();
        std::optional<Issue> range;
        if constexpr (std::is_signed_v<I> && sizeof(I) < 8) {
            if (v > Limits::max()) range = int_range_issue(true, Limits::max());
            if (v < Limits::min()) range = int_range_issue(false, Limits::min());
        }
        if constexpr (std::is_unsigned_v<I>) {
            if (v < 0) range = int_range_issue(false, 0);
            if constexpr (sizeof(I) < 8) {
                if (v > static_cast<std::int64_t>(Limits::max())) {
                    range = int_range_issue(true, Limits::max());
                }
            }
        }
        if (range) {
            p.add(*range, j);
            return false;
        }
        out = static_cast<I>(v);
        return true;
    }
    static nlohmann::ordered_json encode(I v, const DumpOptions&) { return v; }
    static bool exact(const nlohmann::ordered_json& j) { return j.is_number_integer(); }
    static std::string tag() { return "int"; }
    static nlohmann::ordered_json schema(SchemaDefs&) { return {{"type", "integer"}}; }
    static constexpr bool title_by_default = true;
};

template <>
struct Codec<double> {
    static bool decode(const nlohmann::ordered_json& j, double& out, Problems& p) {
        return detail::decode_scalar(j, out, p, coerce_float);
    }
    static nlohmann::ordered_json encode(double v, const DumpOptions&) { return v; }
    static bool exact(const nlohmann::ordered_json& j) { return j.is_number_float(); }
    static std::string tag() { return "float"; }
    static nlohmann::ordered_json schema(SchemaDefs&) { return {{"type", "number"}}; }
    static constexpr bool title_by_default = true;
};

template <>
struct Codec<std::string> {
    static bool decode(const nlohmann::ordered_json& j, std::string& out, Problems& p) {
        return detail::decode_scalar(j, out, p, coerce_str);
    }
    static nlohmann::ordered_json encode(const std::string& v, const DumpOptions&) { return v; }
    static bool exact(const nlohmann::ordered_json& j) { return j.is_string(); }
    static std::string tag() { return "str"; }
    static nlohmann::ordered_json schema(SchemaDefs&) { return {{"type", "string"}}; }
    static constexpr bool title_by_default = true;
};

//! Dates, times and date-times travel as ISO 8601 texts, a date-time's zero offset as "Z".
nlohmann::ordered_json encode_iso(Date value);
nlohmann::ordered_json encode_iso(Time value);
nlohmann::ordered_json encode_iso(DateTime value);

template <class T>
requires std::same_as<T, Date> || std::same_as<T, Time> || std::same_as<T, DateTime>
struct Codec<T> {
    static constexpr bool is_date = std::same_as<T, Date>;
    static constexpr bool is_time = std::same_as<T, Time>;

    static bool decode(const nlohmann::ordered_json& j, T& out, Problems& p) {
        if constexpr (is_date) {
            return detail::decode_scalar(j, out, p, coerce_date);
        } else if constexpr (is_time) {
            return detail::decode_scalar(j, out, p, coerce_time);
        } else {
            return detail::decode_scalar(j, out, p, coerce_datetime);
        }
    }
    static nlohmann::ordered_json encode(T v, const DumpOptions&) { return encode_iso(v); }
    static bool exact(const nlohmann::ordered_json&) { return false; }
    static std::string tag() { return is_date ? "date" : is_time ? "time" : "datetime"; }
    static nlohmann::ordered_json schema(SchemaDefs&) {
        return {{"format", is_date ? "date" : is_time ? "time" : "date-time"}, {"type", "string"}};
    }
    static constexpr bool title_by_default = true;
};

template <>
struct Codec<nlohmann::ordered_json> {
    static bool decode(const nlohmann::ordered_json& j, nlohmann::ordered_json& out, Problems&) {
        out = j;
        return true;
    }
    static nlohmann::ordered_json encode(const nlohmann::ordered_json& v, const DumpOptions&) {
        return v;
    }
    static bool exact(const nlohmann::ordered_json&) { return true; }
    static std::string tag() { return "any"; }
    static nlohmann::ordered_json schema(SchemaDefs&) { return nlohmann::ordered_json::object(); }
    static constexpr bool title_by_default = true;
};

template <class T>
struct Codec<std::optional<T>> {
    static bool decode(const nlohmann::ordered_json& j, std::optional<T>& out, Problems& p) {
        if (j.is_null()) {
            out.reset();
            return true;
        }
        T value{};
        if (!Codec<T>::decode(j, value, p)) return false;
        out = std::move(value);
        return true;
    }
    static nlohmann::ordered_json encode(const std::optional<T>& v, const DumpOptions& o) {
        return v ? Codec<T>::encode(*v, o) : nlohmann::ordered_json();
    }
    static bool exact(const nlohmann::ordered_json& j) { return j.is_null() || Codec<T>::exact(j); }
    static std::string tag() { return Codec<T>::tag(); }
    static nlohmann::ordered_json schema(SchemaDefs& defs) {
        nlohmann::ordered_json inner = Codec<T>::schema(defs);
        const nlohmann::ordered_json null_type{{"type", "null"}};
        if (inner.size() == 1 && inner.contains("anyOf")) {
            inner["anyOf"].push_back(null_type);  // a nullable union is one flat list
            return inner;
        }
        return {{"anyOf", {std::move(inner), null_type}}};
    }
    static constexpr bool title_by_default = Codec<T>::title_by_default;
};

template <class T>
struct Codec<std::vector<T>> {
    static bool decode(const nlohmann::ordered_json& j, std::vector<T>& out, Problems& p) {
        if (!j.is_array()) {
            p.add("list_type", "Input should be a valid list", j);
            return false;
        }
        std::vector<T> items(j.size());
        bool ok = true;
        for (std::size_t i = 0; i < items.size(); ++i) {
            auto at = p.at(i);
            ok = Codec<T>::decode(j[i], items[i], p) && ok;
        }
        if (ok) out = std::move(items);
        return ok;
    }
    static nlohmann::ordered_json encode(const std::vector<T>& v, const DumpOptions& o) {
        nlohmann::ordered_json out = nlohmann::ordered_json::array();
        for (const auto& item : v) out.push_back(Codec<T>::encode(item, o));
        return out;
    }
    static bool exact(const nlohmann::ordered_json& j) { return j.is_array(); }
    static std::string tag() { return "list[" + Codec<T>::tag() + "]"; }
    static nlohmann::ordered_json schema(SchemaDefs& defs) {
        return {{"items", Codec<T>::schema(defs)}, {"type", "array"}};
    }
    static constexpr bool title_by_default = true;
};

template <class T>
struct Codec<OrderedMap<T>> {
    static bool decode(const nlohmann::ordered_json& j, OrderedMap<T>& out, Problems& p) {
        if (!j.is_object()) {
            p.add("dict_type", "Input should be a valid dictionary", j);
            return false;
        }
        OrderedMap<T> items;
        bool ok = true;
        for (const auto& [key, value] : j.items()) {
            auto at = p.at(key);
            T item{};
            if (Codec<T>::decode(value, item, p)) {
                items.insert_or_assign(key, std::move(item));
            } else {
                ok = false;
            }
        }
        if (ok) out = std::move(items);
        return ok;
    }
    static nlohmann::ordered_json encode(const OrderedMap<T>& v, const DumpOptions& o) {
        nlohmann::ordered_json out = nlohmann::ordered_json::object();
        for (const auto& [key, item] : v) out[key] = Codec<T>::encode(item, o);
        return out;
    }
    static bool exact(const nlohmann::ordered_json& j) { return j.is_object(); }
    static std::string tag() { return "dict[str," + Codec<T>::tag() + "]"; }
    static nlohmann::ordered_json schema(SchemaDefs& defs) {
        nlohmann::ordered_json values = Codec<T>::schema(defs);
        if (values.empty()) return {{"type", "object"}};
        return {{"additionalProperties", std::move(values)}, {"type", "object"}};
    }
    static constexpr bool title_by_default = true;
};

template <class... Ts>
struct Codec<std::variant<Ts...>> {
    using V = std::variant<Ts...>;

    static bool decode(const nlohmann::ordered_json& j, V& out, Problems& p) {
        bool done = false;
        // An alternative of the input's own JSON type wins over the others.
        boost::mp11::mp_for_each<boost::mp11::mp_iota_c<sizeof...(Ts)>>([&](auto i) {
            using A = std::variant_alternative_t<decltype(i)::value, V>;
            if (done || !Codec<A>::exact(j)) return;
            Problems scratch;
            A value{};
            if (Codec<A>::decode(j, value, scratch)) {
                out.template emplace<decltype(i)::value>(std::move(value));
                done = true;
            }
        });
        if (done) return true;
        std::vector<ErrorDetail> problems;
        boost::mp11::mp_for_each<boost::mp11::mp_iota_c<sizeof...(Ts)>>([&](auto i) {
            using A = std::variant_alternative_t<decltype(i)::value, V>;
            if (done) return;
            Problems scratch(p.path());
            auto at = scratch.at(Codec<A>::tag());
            A value{};
            if (Codec<A>::decode(j, value, scratch)) {
                out.template emplace<decltype(i)::value>(std::move(value));
                done = true;
            } else {
                for (auto& detail : scratch.take()) problems.push_back(std::move(detail));
            }
        });
        if (!done) p.append(std::move(problems));
        return done;
    }
    static nlohmann::ordered_json encode(const V& v, const DumpOptions& o) {
        return std::visit(
            [&](const auto& alt) {
                return Codec<std::remove_cvref_t<decltype(alt)>>::encode(alt, o);
            },
            v);
    }
    static bool exact(const nlohmann::ordered_json& j) { return (Codec<Ts>::exact(j) || ...); }
    static std::string tag() {
        std::string out = "union[";
        ((out += Codec<Ts>::tag() + ","), ...);
        out.back() = ']';
        return out;
    }
    static nlohmann::ordered_json schema(SchemaDefs& defs) {
        nlohmann::ordered_json any = nlohmann::ordered_json::array();
        (any.push_back(Codec<Ts>::schema(defs)), ...);
        return {{"anyOf", std::move(any)}};
    }
    static constexpr bool title_by_default = true;
};

namespace detail {

template <DescribedEnum E>
const std::vector<std::pair<E, std::string>>& enum_table() {
    static const std::vector<std::pair<E, std::string>> table = [] {
        std::vector<std::pair<E, std::string>> out;
        boost::mp11::mp_for_each<boost::describe::describe_enumerators<E>>([&](auto d) {
            if constexpr (requires { enum_json_text(d.value); }) {
                out.emplace_back(d.value, std::string(enum_json_text(d.value)));
            } else {
                out.emplace_back(d.value, default_json_name(d.name));
            }
        });
        return out;
    }();
    return table;
}

}  // namespace detail

template <DescribedEnum E>
std::string_view enum_text(E value) {
    for (const auto& [e, text] : detail::enum_table<E>()) {
        if (e == value) return text;
    }
    return {};
}

template <DescribedEnum E>
std::optional<E> enum_from_text(std::string_view text) {
    for (const auto& [e, t] : detail::enum_table<E>()) {
        if (t == text) return e;
    }
    return std::nullopt;
}

template <DescribedEnum E>
struct Codec<E> {
    static bool decode(const nlohmann::ordered_json& j, E& out, Problems& p) {
        if (j.is_string()) {
            if (auto e = enum_from_text<E>(j.get_ref<const std::string&>())) {
                out = *e;
                return true;
            }
        }
        std::vector<std::string_view> texts;
        for (const auto& [e, text] : detail::enum_table<E>()) texts.push_back(text);
        p.add(enum_issue(texts), j);
        return false;
    }
    static nlohmann::ordered_json encode(E v, const DumpOptions&) { return enum_text(v); }
    static bool exact(const nlohmann::ordered_json& j) {
        return j.is_string() && enum_from_text<E>(j.get_ref<const std::string&>()).has_value();
    }
    static std::string tag() { return type_title<E>(); }
    static nlohmann::ordered_json schema(SchemaDefs& defs) {
        const std::string name = type_title<E>();
        if (!defs.definitions.contains(name)) {
            nlohmann::ordered_json texts = nlohmann::ordered_json::array();
            for (const auto& [e, text] : detail::enum_table<E>()) texts.push_back(text);
            defs.definitions[name] = {{"enum", texts}, {"title", name}, {"type", "string"}};
        }
        return {{"$ref", defs.ref_prefix + name}};
    }
    static constexpr bool title_by_default = false;
};

template <Record T>
struct Codec<T> {
    static_assert(detail::field_info_names_members<T>(),
                  "field_info names a member that BOOST_DESCRIBE_STRUCT does not list");
    static_assert(boost::mp11::mp_size<detail::Members<T>>::value <= 64,
                  "a record holds at most 64 fields");

    static bool decode(const nlohmann::ordered_json& j, T& out, Problems& p) {
        if (!j.is_object()) {
            p.add(model_type_issue(type_title<T>()), j);
            return false;
        }
        const auto& meta = detail::field_meta<T>();
        bool ok = true;
        detail::for_each_field<T>([&](auto d, auto i) {
            const detail::FieldMeta& field = meta[decltype(i)::value];
            auto at = p.at(field.json_name);
            auto it = j.find(field.json_name);
            if (it == j.end()) {
                if (field.required) {
                    p.add("missing", "Field required", j);
                    ok = false;
                }
                return;
            }
            auto& member = out.*decltype(d)::pointer;
            if (!Codec<std::remove_cvref_t<decltype(member)>>::decode(*it, member, p)) {
                ok = false;
                return;
            }
            if constexpr (detail::has_fields_set<T>) out.fields_set.mark(decltype(i)::value);
        });
        return ok;
    }

    static nlohmann::ordered_json encode(const T& v, const DumpOptions& o) {
        const auto& meta = detail::field_meta<T>();
        nlohmann::ordered_json out = nlohmann::ordered_json::object();
        detail::for_each_field<T>([&](auto d, auto i) {
            if constexpr (detail::has_fields_set<T>) {
                if (o.exclude_unset && !v.fields_set.test(decltype(i)::value)) return;
            }
            const auto& member = v.*decltype(d)::pointer;
            auto value = Codec<std::remove_cvref_t<decltype(member)>>::encode(member, o);
            if (o.exclude_none && value.is_null()) return;
            out[meta[decltype(i)::value].json_name] = std::move(value);
        });
        return out;
    }

    static bool exact(const nlohmann::ordered_json& j) { return j.is_object(); }
    static std::string tag() { return type_title<T>(); }

    static nlohmann::ordered_json schema(SchemaDefs& defs) {
        const std::string name = type_title<T>();
        if (!defs.definitions.contains(name)) {
            defs.definitions[name] = nullptr;  // placed first, so that a record can name itself
            defs.definitions[name] = object_schema(defs);
        }
        return {{"$ref", defs.ref_prefix + name}};
    }

    //! The record's own schema: properties, required fields, title and type.
    static nlohmann::ordered_json object_schema(SchemaDefs& defs) {
        const auto& meta = detail::field_meta<T>();
        const T defaults{};
        nlohmann::ordered_json properties = nlohmann::ordered_json::object();
        nlohmann::ordered_json required = nlohmann::ordered_json::array();
        detail::for_each_field<T>([&](auto d, auto i) {
            using M = std::remove_cvref_t<decltype(defaults.*decltype(d)::pointer)>;
            const detail::FieldMeta& field = meta[decltype(i)::value];
            if (field.required) required.push_back(field.json_name);
            const bool shows_default = !field.required && !field.computed_default;
            const nlohmann::ordered_json default_value =
                shows_default ? Codec<M>::encode(defaults.*decltype(d)::pointer, {}) : nullptr;
            properties[field.json_name] =
                detail::field_schema(Codec<M>::schema(defs), field, Codec<M>::title_by_default,
                                     shows_default ? &default_value : nullptr);
        });
        nlohmann::ordered_json out{{"properties", std::move(properties)}};
        if (!required.empty()) out["required"] = std::move(required);
        out["title"] = type_title<T>();
        out["type"] = "object";
        return out;
    }

    static constexpr bool title_by_default = false;
};

template <class T>
nlohmann::ordered_json json_schema() {
    SchemaDefs defs;
    nlohmann::ordered_json own;
    if constexpr (Record<T>) {
        own = Codec<T>::object_schema(defs);
    } else {
        own = Codec<T>::schema(defs);
    }
    if (defs.definitions.empty()) return own;
    nlohmann::ordered_json out{{"$defs", detail::sorted_keys(defs.definitions)}};
    for (auto& [key, value] : own.items()) out[key] = value;
    return out;
}

}  // namespace vexa::util
