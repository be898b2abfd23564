#pragma once
// The parameters a route declares, and the arguments its handler receives. A parameter is read
// from the query string, a path segment or the JSON body, or is the result of a dependency: an
// operation with parameters of its own that runs before the handler and may refuse the request
// (an HttpError, a KnownError). Each parameter has a C++ type that the record codec knows
// (util/record.hpp); its value is built from the request with the codec's lax rules, so that
// query texts become integers and booleans as callers have always sent them.
//
// Declaring a parameter gives a typed handle, and the handler reads the value through it, so a
// misspelt name or a wrong type does not compile:
//
//     const auto limit = http::query<std::int64_t>("limit", 1000);   // optional, with a default
//     const auto path = http::query<std::string>("path");            // required
//     const auto key = http::path<std::string>("model_key");
//     const auto item = http::body<NewAuthData>("item");             // the body itself, a record
//     const auto settings = http::body<util::JsonObject>("settings"); // a free JSON object
//     const auto auth_id = http::dependency("get_auth_id", {key},    // a dependency's result
//         [key](http::Args& a) { return lookup(a[key]); });
//     ... .handler = [=](http::Args& a) { return answer(a[limit], a[path]); },
//         .params = {limit, path} ...
//
// Copies of a handle are the same declaration: Args finds a value by the declaration, not by
// name. Declarations are immutable once made and may be read from any thread; an Args belongs
// to one request.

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

//! What one declared parameter is, as the binder and the API description read it. Made by
//! query(), path(), body() and dependency(); handlers never see it.
struct ParamSpec {
    //! Builds the value from one JSON value (a query text arrives as a JSON string), adding
    //! problems at the current location; true when it was taken.
    using Decode = std::function<bool(const nlohmann::ordered_json&, std::any&, util::Problems&)>;
    //! The JSON Schema of the type, with records and enums added to the definitions.
    using Schema = std::function<nlohmann::ordered_json(util::SchemaDefs&)>;

    ParamIn in = ParamIn::query;
    //! The name the request uses (a dependency's: the dependency's name).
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
};

//! A declared parameter whatever its type: what a route's parameter list holds.
class AnyParam {
  public:
    explicit AnyParam(std::shared_ptr<const ParamSpec> spec) : spec_(std::move(spec)) {}

    [[nodiscard]] const ParamSpec& spec() const { return *spec_; }

  private:
    std::shared_ptr<const ParamSpec> spec_;
};

//! A declared parameter of type T: the handle through which a handler reads its value.
template <class T>
class Param : public AnyParam {
  public:
    using value_type = T;

    explicit Param(std::shared_ptr<const ParamSpec> spec) : AnyParam(std::move(spec)) {}

    //! A new declaration: this parameter with another title.
    [[nodiscard]] Param titled(std::string text) const {
        auto copy = std::make_shared<ParamSpec>(spec());
        copy->title = std::move(text);
        return Param(std::move(copy));
    }
    //! A new declaration: this body parameter, read from the body's member of its name.
    [[nodiscard]] Param embedded() const {
        auto copy = std::make_shared<ParamSpec>(spec());
        copy->embed = true;
        return Param(std::move(copy));
    }
};

//! The arguments of one call of a handler or a dependency: the request and one value per
//! declared parameter.
class Args {
  public:
    explicit Args(Request& request) : request_(&request) {}

    //! The request being answered (its raw body, headers, peer).
    [[nodiscard]] Request& request() const { return *request_; }

    //! The value of `param`. Throws std::logic_error when the route does not declare it: a
    //! fault of the route's declaration.
    template <class T>
    [[nodiscard]] const T& operator[](const Param<T>& param) const {
        if (const T* value = std::any_cast<T>(find(param.spec()))) return *value;
        throw std::logic_error("parameter '" + param.spec().name +
                               "' is not declared by this route");
    }

    //! Sets the value of `param`; the binder's business.
    void set(const ParamSpec& param, std::any value) {
        values_.emplace_back(&param, std::move(value));
    }

  private:
    [[nodiscard]] const std::any* find(const ParamSpec& param) const {
        for (const auto& [declared, value] : values_) {
            if (declared == &param) return &value;
        }
        return nullptr;
    }

    Request* request_;
    std::vector<std::pair<const ParamSpec*, std::any>> values_;
};

//! An operation that runs before the handler with parameters of its own; its result is the
//! value of the parameter that dependency() declares.
struct Dependency {
    std::vector<AnyParam> params;
    std::function<std::any(Args&)> call;
};

namespace detail {

template <class T>
Param<T> value_param(ParamIn in, std::string name, bool required = true,
                     std::any default_value = {}, nlohmann::ordered_json default_json = nullptr) {
    auto p = std::make_shared<ParamSpec>();
    p->in = in;
    p->name = std::move(name);
    p->required = required;
    p->default_value = std::move(default_value);
    p->default_json = std::move(default_json);
    p->decode = [](const nlohmann::ordered_json& json, std::any& out, util::Problems& problems) {
        T value{};
        if (!util::decode(json, value, problems)) return false;
        out = std::move(value);
        return true;
    };
    p->schema = [](util::SchemaDefs& defs) { return util::json_schema<T>(defs); };
    p->title_by_default = util::Codec<T>::title_by_default;
    return Param<T>(std::move(p));
}

template <class T>
Param<T> with_default(ParamIn in, std::string name, T value) {
    nlohmann::ordered_json json = util::to_json(value);
    return value_param<T>(in, std::move(name), false, std::any(std::move(value)), std::move(json));
}

}  // namespace detail

//! A required query parameter.
template <class T>
[[nodiscard]] Param<T> query(std::string name) {
    return detail::value_param<T>(ParamIn::query, std::move(name));
}
//! An optional query parameter with its default.
template <class T>
[[nodiscard]] Param<T> query(std::string name, std::type_identity_t<T> default_value) {
    return detail::with_default<T>(ParamIn::query, std::move(name), std::move(default_value));
}
//! A path parameter: the route's `{name}` segment, always required.
template <class T>
[[nodiscard]] Param<T> path(std::string name) {
    return detail::value_param<T>(ParamIn::path, std::move(name));
}
//! A required body parameter. When a route has one body parameter (not embedded) the body is
//! its value; with several, the body is an object with one member per parameter.
template <class T>
[[nodiscard]] Param<T> body(std::string name) {
    return detail::value_param<T>(ParamIn::body, std::move(name));
}
//! An optional body parameter with its default.
template <class T>
[[nodiscard]] Param<T> body(std::string name, std::type_identity_t<T> default_value) {
    return detail::with_default<T>(ParamIn::body, std::move(name), std::move(default_value));
}

//! Declares a dependency named `name`: `call(args)` reads the values of `params` and answers
//! the result, the value of the parameter answered here (whatever `call` throws ends the
//! request as a handler's error would). `call` runs on many threads at once.
template <class F>
[[nodiscard]] auto dependency(std::string name, std::vector<AnyParam> params, F call)
    -> Param<std::invoke_result_t<const F&, Args&>> {
    using Result = std::invoke_result_t<const F&, Args&>;
    static_assert(!std::is_void_v<Result>, "a dependency answers a value");
    auto p = std::make_shared<ParamSpec>();
    p->in = ParamIn::depends;
    p->name = std::move(name);
    p->dependency = std::make_shared<const Dependency>(
        Dependency{std::move(params),
                   [call = std::move(call)](Args& args) { return std::any(Result(call(args))); }});
    return Param<Result>(std::move(p));
}

}  // namespace vexa::http
