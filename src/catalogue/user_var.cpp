// User variables: evaluation and substitution.
#define PCRE2_CODE_UNIT_WIDTH 8
#include "catalogue/user_var.hpp"

#include <pcre2.h>

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <utility>

#include "catalogue/query.hpp"
#include "catalogue/user_var_store.hpp"
#include "logger_conf.hpp"
#include "sql/quoting.hpp"
#include "util/c_handle.hpp"
#include "util/json_writer.hpp"
#include "util/known_error.hpp"
#include "util/text_forms.hpp"

namespace vexa::catalogue::user_var {

using core::Reporter;

namespace {

// The names whose query is being evaluated on this thread, outermost first: a variable whose
// query leads back to one of them would recurse without end.
thread_local std::vector<std::string> t_evaluating;

// Keeps a name on t_evaluating while its query runs. Guards are scope-bound locals, so they end in
// reverse order and the last entry is the guard's own.
class EvaluationGuard {
  public:
    // Throws before anything is pushed, so a refused name leaves the stack as it was. With a and b
    // under evaluation, asking for a again reports "@a -> @b -> @a".
    explicit EvaluationGuard(std::string_view name) {
        if (std::find(t_evaluating.begin(), t_evaluating.end(), name) != t_evaluating.end()) {
            std::string chain;
            for (const std::string& outer : t_evaluating) chain += "@" + outer + " -> ";
            throw util::KnownError("Variable @" + std::string(name) +
                                   " refers back to itself: " + chain + "@" + std::string(name));
        }
        t_evaluating.emplace_back(name);
    }
    ~EvaluationGuard() { t_evaluating.pop_back(); }
    // A copy would pop a second entry in its destructor and unbalance the stack.
    EvaluationGuard(const EvaluationGuard&) = delete;
    EvaluationGuard& operator=(const EvaluationGuard&) = delete;
};

// The first cell of the first row of the variable's query; none for no row or no cell.
std::optional<data::Value> query_value(std::string_view name, std::int64_t query_id) {
    // Must stand before execute_query and live until the return: variables met while that query
    // runs on this thread check themselves against this entry.
    const EvaluationGuard guard(name);
    Reporter report = query::execute_query(query_id, 1);
    std::optional<std::vector<std::vector<data::Value>>> rows = report.plain_data();
    if (!rows) {
        throw util::KnownError("Variable @" + std::string(name) +
                               " could not be evaluated: " + report.error);
    }
    // No cell differs from a null cell: a null in the first cell is still returned as a value.
    if (rows->empty() || rows->front().empty()) return std::nullopt;
    return std::move(rows->front().front());
}

// The compiled pattern of a reference: "@" and a run of Unicode word characters.
using Pattern = util::CHandle<pcre2_code*, pcre2_code_free>;
using MatchData = util::CHandle<pcre2_match_data*, pcre2_match_data_free>;

// Compiled on the first call and then shared by all threads, which only read it. If compiling
// throws, the static stays uninitialised and the next call tries again.
const Pattern& pattern() {
    static const Pattern compiled = [] {
        int error = 0;
        PCRE2_SIZE offset = 0;
        // UTF with UCP lets \w match letters and digits of any script; MATCH_INVALID_UTF makes
        // malformed bytes fail to match instead of ending the search with an error.
        Pattern code(pcre2_compile(
            reinterpret_cast<PCRE2_SPTR>("@([\\w_]+)"), PCRE2_ZERO_TERMINATED,
            PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF, &error, &offset, nullptr));
        if (!code) throw std::logic_error("the variable pattern does not compile");
        return code;
    }();
    return compiled;
}

// Matching writes its offsets here, so unlike the pattern this block cannot be shared between
// threads; get_names makes one per call.
MatchData make_match_data() {
    MatchData data(pcre2_match_data_create_from_pattern(pattern().get(), nullptr));
    if (!data) throw std::bad_alloc();
    return data;
}

}  // namespace

std::optional<data::Value> get_value(std::string_view name, std::optional<sql::Dialect> dialect) {
    const std::optional<user_var_store::StoredVar> stored =
        user_var_store::get_stored(std::string(name));
    if (!stored) {
        info_log("No variable with name " + std::string(name));
        return std::nullopt;
    }
    data::Value value = data::from_json(stored->val);
    // A bound query takes the place of the fixed value entirely: if it gives no cell the answer is
    // none, without falling back to the stored val.
    if (stored->query_id) {
        std::optional<data::Value> cell = query_value(name, *stored->query_id);
        if (!cell) return std::nullopt;
        value = std::move(*cell);
    }
    // Only nulls and texts change here; a number from a string variable's query falls through and
    // is written without quotes.
    if (stored->is_string) {
        if (value.is_null()) return data::Value("null");
        if (const auto* text = value.get_if<std::string>()) {
            return data::Value(dialect ? sql::string_literal(*dialect, *text)
                                       : sql::sql_escape(*text));
        }
    }
    return value;
}

std::vector<std::string> get_names(std::string_view src) {
    std::vector<std::string> names;
    if (src.find('@') == std::string_view::npos) return names;
    const MatchData match = make_match_data();
    const auto subject = reinterpret_cast<PCRE2_SPTR>(src.data());
    PCRE2_SIZE start = 0;
    // A match holds at least "@" and one character, so start grows each round and the loop ends.
    // In "a=@x, b=@y" the first match covers bytes 2 to 4 with the name at 3, and the second
    // covers 8 to 10; the search from 10 finds nothing.
    while (start <= src.size()) {
        const int found =
            pcre2_match(pattern().get(), subject, src.size(), start, 0, match.get(), nullptr);
        if (found < 0) break;  // no further match (or an error: no further names either)
        const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(match.get());
        // Entries 2 and 3 are the byte bounds of the captured group, which leaves out the "@".
        names.emplace_back(src.substr(ovector[2], ovector[3] - ovector[2]));
        start = ovector[1];
    }
    return names;
}

std::string value_text(const data::Value& value) {
    return std::visit(
        [&](const auto& v) -> std::string {
            using T = std::decay_t<decltype(v)>;
            // Null gives an empty text, whereas get_value has already turned a string variable's
            // null into the word null.
            if constexpr (std::is_same_v<T, std::monostate>) {
                return std::string();
            } else if constexpr (std::is_same_v<T, std::string>) {
                return v;
            } else if constexpr (std::is_same_v<T, bool>) {
                return std::string(util::py_bool(v));
            } else if constexpr (std::is_same_v<T, std::int64_t> ||
                                 std::is_same_v<T, std::uint64_t>) {
                return std::to_string(v);
            } else if constexpr (std::is_same_v<T, data::Int128>) {
                return data::int128_text(v);
            } else if constexpr (std::is_same_v<T, double>) {
                return util::py_repr(v);
            } else if constexpr (std::is_same_v<T, data::Decimal>) {
                return data::decimal_text(v.unscaled, v.scale);
            } else if constexpr (std::is_same_v<T, util::Date> || std::is_same_v<T, util::Time>) {
                return util::py_str(v);
            } else if constexpr (std::is_same_v<T, data::Timestamp>) {
                return util::py_str(v.value);
            } else if constexpr (std::is_same_v<T, data::Interval>) {
                return data::timedelta_text(v);
            } else {
                // The remaining alternatives are written as JSON from the whole value, not from
                // the visited alternative v.
                util::JsonWriter writer;
                data::write_json(writer, value);
                return std::string(writer.view());
            }
        },
        value.storage());
}

std::string calculate(std::string_view src, std::optional<sql::Dialect> dialect) {
    const std::vector<std::string> names = get_names(src);
    // Keys in order of first appearance; a repeated name is evaluated again and its latest
    // value wins.
    std::vector<std::pair<std::string, std::string>> pairs;
    // All values are computed before the text is touched, so an error leaves no half-replaced
    // result, and a name that appears only inside a value is never evaluated.
    for (const std::string& name : names) {
        debug_log("found match " + name);
        const std::optional<data::Value> value = get_value(name, dialect);
        std::string text = value ? value_text(*value) : std::string();
        std::string key = "@" + name;
        const auto found = std::find_if(pairs.begin(), pairs.end(),
                                        [&](const auto& pair) { return pair.first == key; });
        // Overwriting in place keeps the position of the first appearance, which decides the order
        // of replacement below.
        if (found != pairs.end()) {
            found->second = std::move(text);
        } else {
            pairs.emplace_back(std::move(key), std::move(text));
        }
    }
    std::string text(src);
    // Each round works on the previous round's result, so a later key also replaces matches that
    // an earlier value brought in. With a = 1, "@a @ab" becomes "1 1b", and the later key @ab
    // finds nothing.
    for (const auto& [key, value] : pairs) {
        std::string replaced;
        std::size_t from = 0;
        // The search goes on in the old text behind the key, so a value containing its own key is
        // not expanded again. For "x=@a+@a" with 5, hits at 2 and 5 build "x=5" and then "+5".
        for (std::size_t at = text.find(key); at != std::string::npos; at = text.find(key, from)) {
            replaced.append(text, from, at - from);
            replaced += value;
            from = at + key.size();
        }
        replaced.append(text, from);
        text = std::move(replaced);
    }
    return text;
}

}  // namespace vexa::catalogue::user_var
