#pragma once
// The parameters a route declares, and the arguments its handler receives. A parameter is read
// from the query string, a path segment or the JSON body, or is the result of a dependency: an
// operation with parameters of its own that runs before the handler and may refuse the request
// (an HttpError, a KnownError). Each parameter has a C++ type that the record codec knows
// (util/record.hpp); its value is built from the request with the codec's lax rules, so that
// query texts become integers and booleans as callers have always sent them.
//
//     http::query<std::int64_t>("limit", 1000)        // optional, with a default
//     http::query<std::string>("path")                // required
//     http::path<std::string>("model_key")
//     http::body<NewAuthData>("item")                 // the body itself, a record
//     http::body<util::JsonObject>("settings")        // a free JSON object
//     http::depends("auth_id", auth_key_dep)          // a dependency's result
//
// A handler reads its arguments by name and declared type: args.get<std::int64_t>("limit").
// Params and dependencies are immutable values once declared; Args belongs to one request.

#include <any>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "http/request.hpp"
#include "util/record.hpp"

namespace vexa::http {

enum class ParamIn { query, path, body, depends };

struct Dependency;

//! One declared parameter. Build it with query(), path(), body() or depends().
struct Param {
    //! Builds the value from one JSON value (a query text arrives as a JSON string), adding
    //! problems at the current location; true when it was taken.
    using Decode = std::function<bool(const nlohmann::ordered_json&, std::any&, util::Problems&)>;
    //! The JSON Schema of the type, with records and enums added to the definitions.
    using Schema = std::function<nlohmann::ordered_json(util::SchemaDefs&)>;

    ParamIn in = ParamIn::query;
    //! The name the request uses and the handler reads.
    std::string name;
    bool required = true;
    //! A body parameter read from the body's member of its name even when it is the only one.
    bool embed = false;
    //! The title the API description shows; empty: the name title-cased, "_" as blanks.
    std::string title;
    //! What the handler gets when the request leaves the parameter out (required == false).
    std::any default_value;
    //! The default as the API description shows it.
    nlohmann::ordered_json default_json;
    Decode decode;
    Schema schema;
    //! Whether the type's schema takes a title when it stands as a record field.
    bool title_by_default = true;
    //! The dependency whose result this is (in == depends).
    std::shared_ptr<const Dependency> dependency;

    //! This parameter with another title.
    [[nodiscard]] Param titled(std::string text) const {
        Param copy = *this;
        copy.title = std::move(text);
        return copy;
    }
    //! This body parameter, read from the body's member of its name.
    [[nodiscard]] Param embedded() const {
        Param copy = *this;
        copy.embed = true;
        return copy;
    }
};

//! The arguments of one call of a handler or a dependency: the request and one value per
//! declared parameter.
class Args {
  public:
    explicit Args(Request& request) : request_(&request) {}

    //! The request being answered (its raw body, headers, peer).
    [[nodiscard]] Request& request() const { return *request_; }

    //! The value of the parameter `name`. Throws std::logic_error when the route declares no
    //! such parameter or declares it with another type: a fault of the route's declaration.
    template <class T>
    [[nodiscard]] const T& get(std::string_view name) const {
        for (const auto& [n, value] : values_) {
            if (n != name) continue;
            if (const T* typed = std::any_cast<T>(&value)) return *typed;
            throw std::logic_error("parameter '" + std::string(name) +
                                   "' is declared with another type");
        }
        throw std::logic_error("no parameter '" + std::string(name) + "' is declared");
    }

    //! Sets the value of `name`; the binder's business.
    void set(std::string name, std::any value) {
        values_.emplace_back(std::move(name), std::move(value));
    }

  private:
    Request* request_;
    std::vector<std::pair<std::string, std::any>> values_;
};

//! An operation that runs before the handler with parameters of its own; its result becomes
//! the value of the handler's parameter declared with depends().
struct Dependency {
    std::string name;
    std::vector<Param> params;
    std::function<std::any(Args&)> call;
};

namespace detail {

template <class T>
Param value_param(ParamIn in, std::string name) {
    Param p;
    p.in = in;
    p.name = std::move(name);
    p.decode = [](const nlohmann::ordered_json& json, std::any& out, util::Problems& problems) {
        T value{};
        if (!util::decode(json, value, problems)) return false;
        out = std::move(value);
        return true;
    };
    p.schema = [](util::SchemaDefs& defs) { return util::json_schema<T>(defs); };
    p.title_by_default = util::Codec<T>::title_by_default;
    return p;
}

template <class T>
Param with_default(Param p, T value) {
    p.required = false;
    p.default_json = util::to_json(value);
    p.default_value = std::move(value);
    return p;
}

}  // namespace detail

//! A required query parameter.
template <class T>
[[nodiscard]] Param query(std::string name) {
    return detail::value_param<T>(ParamIn::query, std::move(name));
}
//! An optional query parameter with its default.
template <class T>
[[nodiscard]] Param query(std::string name, std::type_identity_t<T> default_value) {
    return detail::with_default<T>(query<T>(std::move(name)), std::move(default_value));
}
//! A path parameter: the route's `{name}` segment, always required.
template <class T>
[[nodiscard]] Param path(std::string name) {
    return detail::value_param<T>(ParamIn::path, std::move(name));
}
//! A required body parameter. When a route has one body parameter (not embedded) the body is
//! its value; with several, the body is an object with one member per parameter.
template <class T>
[[nodiscard]] Param body(std::string name) {
    return detail::value_param<T>(ParamIn::body, std::move(name));
}
//! An optional body parameter with its default.
template <class T>
[[nodiscard]] Param body(std::string name, std::type_identity_t<T> default_value) {
    return detail::with_default<T>(body<T>(std::move(name)), std::move(default_value));
}

//! The handler's parameter `name` receives the result of `dependency`.
[[nodiscard]] inline Param depends(std::string name, std::shared_ptr<const Dependency> dependency) {
    Param p;
    p.in = ParamIn::depends;
    p.name = std::move(name);
    p.dependency = std::move(dependency);
    return p;
}

//! Declares a dependency: `call(args)` reads the values of `params` and answers the result
//! (whatever it throws ends the request as a handler's error would). `call` runs on many
//! threads at once.
template <class F>
[[nodiscard]] std::shared_ptr<const Dependency> dependency(std::string name,
                                                           std::vector<Param> params, F call) {
    using Result = std::invoke_result_t<const F&, Args&>;
    static_assert(!std::is_void_v<Result>, "a dependency answers a value");
    return std::make_shared<const Dependency>(
        Dependency{std::move(name), std::move(params),
                   [call = std::move(call)](Args& args) { return std::any(Result(call(args))); }});
}

}  // namespace vexa::http
