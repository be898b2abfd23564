#pragma once
// Validation of outside values (request bodies and parameters, stored rows, settings files) with
// the lax rules the system's records have always applied, and the problems it reports.
//
// A coerce_* function takes one JSON value and answers the value of its type or the Issue that
// refuses it, worded as the system's validation answers have always been worded (type
// "int_parsing", msg "Input should be a valid integer, unable to parse string as an integer").
// A Problems object collects the issues of one build with their location path (["body", "name"],
// ["options", 0]) and the input; a ValidationError carries them all, thrown once per build.
// Query and path parameters arrive as texts: validate them as JSON strings.
//
// Everything here is stateless and thread-safe; a Problems object belongs to one build.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <source_location>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "util/datetime.hpp"
#include "util/error.hpp"

namespace vexa::util {

//! One problem of a validation, in the form the 422 answers list it.
struct ErrorDetail {
    std::string type;                                              //!< "missing", "int_parsing"
    nlohmann::ordered_json loc = nlohmann::ordered_json::array();  //!< names and indices
    std::string msg;                                               //!< "Field required"
    nlohmann::ordered_json input;                                  //!< the value refused
    nlohmann::ordered_json ctx;                                    //!< null, or an object

    //! {"type", "loc", "msg", "input"} and "ctx" when there is one; NaN and infinities in the
    //! input as the texts "NaN", "Infinity" and "-Infinity".
    nlohmann::ordered_json to_json() const;
};

//! Why one value was refused; the location and the input are added by whoever asked.
struct Issue {
    std::string type;
    std::string msg;
    nlohmann::ordered_json ctx;
};

//! A value of T, or the Issue that refused the input.
template <class T>
class Checked {
  public:
    Checked(T value) : state_(std::in_place_index<0>, std::move(value)) {}
    Checked(Issue issue) : state_(std::in_place_index<1>, std::move(issue)) {}

    bool ok() const { return state_.index() == 0; }
    explicit operator bool() const { return ok(); }
    //! Requires ok().
    T& value() { return std::get<0>(state_); }
    const T& value() const { return std::get<0>(state_); }
    //! Requires !ok().
    const Issue& issue() const { return std::get<1>(state_); }

  private:
    std::variant<T, Issue> state_;
};

//! Integers: JSON integers, floats without a fraction, texts as parse_int reads them (and also
//! with a fraction of zeros, "5.0"), booleans as 0 and 1.
Checked<std::int64_t> coerce_int(const nlohmann::ordered_json& value);
//! A text that writes a whole decimal integer as Python's int() reads it: an optional sign,
//! digits with single "_" between them, blanks around it.
Checked<std::int64_t> parse_int(std::string_view text);
//! Numbers: JSON numbers, texts of a number (also "inf" and "nan"), booleans as 0 and 1.
Checked<double> coerce_float(const nlohmann::ordered_json& value);
//! Booleans: true and false, the numbers 0 and 1, and the texts 0/off/f/false/n/no and
//! 1/on/t/true/y/yes in any letter case.
Checked<bool> coerce_bool(const nlohmann::ordered_json& value);
//! Texts only.
Checked<std::string> coerce_str(const nlohmann::ordered_json& value);
//! Dates: "YYYY-MM-DD", a date-time text at midnight, or a Unix time of a midnight.
Checked<Date> coerce_date(const nlohmann::ordered_json& value);
//! Times: "HH:MM[:SS[.ffffff]]", or a number of seconds since midnight.
Checked<Time> coerce_time(const nlohmann::ordered_json& value);
//! Date-times: ISO 8601 texts (see util::parse_datetime) or a Unix time (aware, UTC).
Checked<DateTime> coerce_datetime(const nlohmann::ordered_json& value);

//! The refusal of a text that is none of `texts`: type "enum", msg "Input should be 'a', 'b' or
//! 'c'", ctx {"expected": "'a', 'b' or 'c'"}.
Issue enum_issue(std::span<const std::string_view> texts);
//! The refusal of a value that is not an object for the record `record_name`.
Issue model_type_issue(std::string_view record_name);
//! A value outside the range of the integer type that takes it ("less_than_equal" or
//! "greater_than_equal", with the bound in ctx).
Issue int_range_issue(bool too_large, const nlohmann::ordered_json& bound);

//! The problems of one validation with the location each was found at.
class Problems {
  public:
    Problems() = default;
    //! Problems whose locations start with `prefix` (for example ["body"] or ["query", "limit"]).
    explicit Problems(std::vector<nlohmann::ordered_json> prefix) : path_(std::move(prefix)) {}

    //! Records a problem at the current location.
    void add(const Issue& issue, const nlohmann::ordered_json& input);
    void add(std::string type, std::string msg, const nlohmann::ordered_json& input,
             nlohmann::ordered_json ctx = nullptr);
    //! Records problems found elsewhere, their locations as they are.
    void append(std::vector<ErrorDetail> details);

    //! Puts one step (a field name or a list index) on the location while it lives.
    class [[nodiscard]] Scope {
      public:
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;
        ~Scope() { owner_.path_.pop_back(); }

      private:
        friend class Problems;
        Scope(Problems& owner, nlohmann::ordered_json step) : owner_(owner) {
            owner_.path_.push_back(std::move(step));
        }
        Problems& owner_;
    };
    Scope at(std::string_view name) { return Scope(*this, nlohmann::ordered_json(name)); }
    Scope at(std::size_t index) { return Scope(*this, nlohmann::ordered_json(index)); }

    bool empty() const { return list_.empty(); }
    std::size_t size() const { return list_.size(); }
    const std::vector<ErrorDetail>& list() const { return list_; }
    std::vector<ErrorDetail> take() { return std::exchange(list_, {}); }
    //! The location as it stands, for problems added by hand.
    nlohmann::ordered_json location() const;
    const std::vector<nlohmann::ordered_json>& path() const { return path_; }

  private:
    std::vector<nlohmann::ordered_json> path_;
    std::vector<ErrorDetail> list_;
};

//! The failure of a build: every problem found, and the name of what was being built (a record's
//! class name). It is made with no arguments, as Python's validation error is (so the 500 answer's
//! detail reads "()"); its text is the report that Python's validation prints:
//!     1 validation error for UserOption
//!     name
//!       Field required [type=missing, input_value={'display_name': 'x'}, input_type=dict]
class ValidationError : public Error {
  public:
    ValidationError(std::string title, std::vector<ErrorDetail> errors,
                    std::source_location where = std::source_location::current());

    const std::string& title() const noexcept { return title_; }
    const std::vector<ErrorDetail>& errors() const noexcept { return errors_; }
    //! The problems as a JSON array of ErrorDetail::to_json().
    nlohmann::ordered_json errors_json() const;
    //! The report text for `title` and `errors`.
    static std::string render(std::string_view title, const std::vector<ErrorDetail>& errors);

  private:
    std::string title_;
    std::vector<ErrorDetail> errors_;
};

}  // namespace vexa::util
