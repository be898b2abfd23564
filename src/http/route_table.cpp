/*
 * Checks route declarations when they are added, turns a request into the typed arguments of a
 * handler, and lets a table's handlers run in turn. Binding first reads the body, if some
 * parameter needs it, then walks the parameter lists, going into dependencies by recursion.
 * Problems with single parameters gather in one list, which is thrown as a whole before the
 * handler would run; an unreadable body or a throwing dependency ends the binding at once. A
 * serial gate is separate from this: it wraps a finished handler and holds its semaphore until the
 * answer is done with.
 */
#include "http/route_table.hpp"

#include <algorithm>
#include <cmath>
#include <optional>
#include <stdexcept>

#include "http/exceptions.hpp"
#include "http/json_body.hpp"
#include "util/ascii.hpp"

namespace vexa::http {
namespace {

using Json = nlohmann::ordered_json;

// Looks for `{name}` as a whole segment. For "id" in "/files/{id}.json" the match spans 7 to 11
// and a '.' follows, so it does not count and the search goes on behind it.
bool has_segment(std::string_view path, std::string_view name) {
    std::string segment = "{";
    segment.append(name).push_back('}');
    std::size_t pos = 0;
    while ((pos = path.find(segment, pos)) != std::string_view::npos) {
        const std::size_t end = pos + segment.size();
        // `pos - 1` is in range because add() has checked that the path starts with '/', so no
        // brace stands at index 0.
        if (path[pos - 1] == '/' && (end == path.size() || path[end] == '/')) return true;
        pos = end;
    }
    return false;
}

// Names must differ within one list only; a dependency has its own arguments and may use a name of
// the route again.
void check_params(const std::vector<AnyParam>& params, const std::string& path) {
    for (std::size_t i = 0; i < params.size(); ++i) {
        const ParamSpec& p = params[i].spec();
        const auto same = [&](const AnyParam& other) { return other.spec().name == p.name; };
        if (p.name.empty() ||
            std::any_of(params.begin() + static_cast<std::ptrdiff_t>(i) + 1, params.end(), same)) {
            throw std::invalid_argument("empty or repeated parameter name '" + p.name +
                                        "' in route " + path);
        }
        if (p.in == ParamIn::depends) {
            if (!p.dependency || !p.dependency->call) {
                throw std::invalid_argument("parameter '" + p.name + "' of route " + path +
                                            " has no dependency");
            }
            check_params(p.dependency->params, path);
        } else if (!p.decode || !p.schema) {
            throw std::invalid_argument("parameter '" + p.name + "' of route " + path +
                                        " has no type");
        } else if (p.in == ParamIn::path && !has_segment(path, p.name)) {
            throw std::invalid_argument("path parameter '" + p.name + "' is not in route " + path);
        }
    }
}

// Goes into nested dependencies too, so that the body parameters of the whole tree are counted
// together.
void collect_body_params(const std::vector<AnyParam>& params, std::vector<const ParamSpec*>& out) {
    for (const AnyParam& param : params) {
        const ParamSpec& p = param.spec();
        if (p.in == ParamIn::depends) collect_body_params(p.dependency->params, out);
        if (p.in == ParamIn::body) out.push_back(&p);
    }
}

// Content types whose bodies are read as JSON: none given, application/json and
// application/<anything>+json, parameters and letter case aside.
bool is_json_content_type(std::optional<std::string_view> value) {
    if (!value) return true;
    // "Application/Problem+JSON ; charset=utf-8" ends up as "application/problem+json" after the
    // trimming below, and passes by its "+json" ending.
    std::string type = util::ascii_lower(value->substr(0, value->find(';')));
    const auto first = type.find_first_not_of(" \t");
    const auto last = type.find_last_not_of(" \t");
    // A header of blanks alone names no type; leaving here also keeps npos out of the substr
    // below.
    if (first == std::string::npos) return false;
    type = type.substr(first, last - first + 1);
    const auto slash = type.find('/');
    if (slash == std::string::npos || type.find('/', slash + 1) != std::string::npos) return false;
    const std::string_view sub = std::string_view(type).substr(slash + 1);
    return type.substr(0, slash) == "application" && (sub == "json" || sub.ends_with("+json"));
}

// NaN and the infinities (a literal beyond a double's range reads as one) are refused wherever
// they stand in a body: JSON has no such numbers, so a stored document holding one could never
// be read back, and the rows listed with it would fail.
void find_non_finite(const Json& value, Json& loc, std::vector<util::ErrorDetail>& problems) {
    if (value.is_number_float()) {
        if (!std::isfinite(value.get<double>())) {
            problems.push_back(util::ErrorDetail{
                "finite_number", loc, "Input should be a finite number", value, nullptr});
        }
        return;
    }
    if (value.is_object()) {
        for (const auto& [name, item] : value.items()) {
            // `loc` is one path shared by the whole walk, so each push needs its erase; a problem
            // takes a copy. In {"a": [1, 1e999]} the copy reads ["body", "a", 1].
            loc.push_back(name);
            find_non_finite(item, loc, problems);
            loc.erase(loc.size() - 1);
        }
    } else if (value.is_array()) {
        for (std::size_t i = 0; i < value.size(); ++i) {
            loc.push_back(i);
            find_non_finite(value[i], loc, problems);
            loc.erase(loc.size() - 1);
        }
    }
}

// The body as the parameters see it: nullopt when the request has none. A body of another
// content type is its text.
std::optional<Json> read_body(const Request& request) {
    if (request.body.empty()) return std::nullopt;
    if (!is_json_content_type(request.headers.get("Content-Type"))) return Json(request.body);
    JsonBody parsed = parse_json_body(request.body);
    if (auto* syntax = std::get_if<JsonSyntaxError>(&parsed)) {
        throw RequestValidationError({util::ErrorDetail{"json_invalid",
                                                        Json::array({"body", syntax->position}),
                                                        "JSON decode error",
                                                        Json::object(),
                                                        {{"error", syntax->message}}}});
    }
    if (std::holds_alternative<UnreadableBody>(parsed)) {
        throw util::HttpError(400, "There was an error parsing the body");
    }
    Json& body = std::get<Json>(parsed);
    std::vector<util::ErrorDetail> problems;
    Json loc = Json::array({"body"});
    find_non_finite(body, loc, problems);
    if (!problems.empty()) throw RequestValidationError(std::move(problems));
    // `body` refers into `parsed`, so a plain return would copy the document.
    return std::move(body);
}

util::ErrorDetail missing(Json loc) {
    return util::ErrorDetail{"missing", std::move(loc), "Field required", nullptr, nullptr};
}

// Reads the arguments of one parameter list into `args`, collecting problems.
class Binder {
  public:
    Binder(Request& request, const std::optional<Json>& body, bool embed_body)
        : request_(request), body_(body), embed_body_(embed_body) {}

    // Fills `args` from one list; dependencies call it again with arguments of their own, while
    // errors_ is common to all levels. The passes over the list fix the order of reported
    // problems: dependencies, path, query, body, whatever the order of declaration.
    void solve(const std::vector<AnyParam>& params, Args& args) {
        for (const AnyParam& param : params) {
            const ParamSpec& p = param.spec();
            if (p.in != ParamIn::depends) continue;
            Args own(request_);
            const std::size_t before = errors_.size();
            solve(p.dependency->params, own);
            // The count is compared with the one before, not with zero, so problems of an earlier
            // dependency do not keep this one from running. If the call below throws, that
            // exception replaces the problems gathered so far.
            if (errors_.size() != before) continue;
            args.set(p, p.dependency->call(own));
        }
        for (const AnyParam& param : params) {
            const ParamSpec& p = param.spec();
            if (p.in == ParamIn::path) read_text(p, request_.path_param(p.name), "path", args);
        }
        for (const AnyParam& param : params) {
            // The last of repeated query parameters wins.
            const ParamSpec& p = param.spec();
            if (p.in == ParamIn::query) read_text(p, request_.query_value(p.name), "query", args);
        }
        for (const AnyParam& param : params) {
            if (param.spec().in == ParamIn::body) read_body_param(param.spec(), args);
        }
    }

    std::vector<util::ErrorDetail> take_errors() { return std::move(errors_); }

  private:
    void read_text(const ParamSpec& p, std::optional<std::string_view> text, const char* in,
                   Args& args) {
        // Text goes to the decoder as a JSON string: "limit=5" arrives as "5", not as the number
        // 5, and the conversion is up to `decode`.
        const Json value = text ? Json(std::string(*text)) : Json();
        read(p, text ? &value : nullptr, Json::array({in, p.name}), args);
    }

    void read_body_param(const ParamSpec& p, Args& args) {
        const Json* body = body_ && !body_->is_null() ? &*body_ : nullptr;
        // A lone parameter without embedding is the whole document, located at ["body"]; an
        // embedded one is a member, located at ["body", name].
        if (!embed_body_) return read(p, body, Json::array({"body"}), args);
        Json loc = Json::array({"body", p.name});
        if (!body) return read(p, nullptr, std::move(loc), args);
        // A body that is no object has no members: every parameter is missing from it.
        if (!body->is_object()) return errors_.push_back(missing(std::move(loc)));
        const auto it = body->find(p.name);
        read(p, it != body->end() && !it->is_null() ? &*it : nullptr, std::move(loc), args);
    }

    // `value` is nullptr when the request does not give the parameter (an explicit JSON null
    // counts as not given).
    void read(const ParamSpec& p, const Json* value, Json loc, Args& args) {
        if (!value) {
            if (p.required) return errors_.push_back(missing(std::move(loc)));
            // The default is stored as declared, without going through `decode`.
            return args.set(p, p.default_value);
        }
        util::Problems problems(std::vector<Json>(loc.begin(), loc.end()));
        std::any out;
        if (p.decode(*value, out, problems)) return args.set(p, std::move(out));
        for (auto& detail : problems.take()) {
            // Request values may come from any object that has the fields, so a value that is
            // no object is refused in these words rather than as "not a dictionary".
            if (detail.type == "model_type") {
                detail.type = "model_attributes_type";
                detail.msg = "Input should be a valid dictionary or object to extract fields from";
                detail.ctx = nullptr;
            }
            errors_.push_back(std::move(detail));
        }
    }

    Request& request_;
    const std::optional<Json>& body_;
    const bool embed_body_;
    std::vector<util::ErrorDetail> errors_;
};

}  // namespace

RouteTable::RouteTable(std::string prefix, std::vector<std::string> tags, Layer route_layer,
                       Executor executor)
    : prefix_(std::move(prefix)),
      tags_(std::move(tags)),
      route_layer_(std::move(route_layer)),
      executor_(executor) {
    // Prefix and path are simply joined, "/auth" and "/get_options" giving "/auth/get_options". A
    // lone "/" is refused as well, since it would double the slash.
    if (!prefix_.empty() && (prefix_.front() != '/' || prefix_.back() == '/')) {
        throw std::invalid_argument(
            "a route table's prefix starts with '/' and does not end "
            "with it: " +
            prefix_);
    }
}

RouteTable& RouteTable::add(RouteSpec spec) {
    // The full path serves for messages and for the search for `{name}`, so a segment in the
    // prefix counts too; the stored spec keeps its path without the prefix.
    const std::string full = prefix_ + spec.path;
    if (spec.method.empty() || spec.name.empty() || !spec.handler) {
        throw std::invalid_argument("route without method, name or handler: " + full);
    }
    if (spec.path.empty() || spec.path.front() != '/') {
        throw std::invalid_argument("route path must start with '/': " + spec.path);
    }
    check_params(spec.params, full);
    routes_.push_back(std::move(spec));
    return *this;
}

Response bind_and_call(const RouteSpec& spec, Request& request) {
    std::vector<const ParamSpec*> body_params;
    collect_body_params(spec.params, body_params);
    std::optional<Json> body;
    // The body is left unread when no parameter asks for it, so a malformed one goes unnoticed on
    // such a route.
    if (!body_params.empty()) body = read_body(request);
    // Counted over the whole tree: one body parameter in the route and one in a dependency make
    // two, and both are then read as members of one object.
    const bool embed =
        body_params.size() > 1 || std::any_of(body_params.begin(), body_params.end(),
                                              [](const ParamSpec* p) { return p->embed; });
    Binder binder(request, body, embed);
    Args args(request);
    binder.solve(spec.params, args);
    auto errors = binder.take_errors();
    // A parameter with a problem has no value in `args`, so the handler must not be called then.
    if (!errors.empty()) throw RequestValidationError(std::move(errors));
    return spec.handler(args);
}

namespace {

// A turn of a serial table, held from its construction to its destruction.
class Turn {
  public:
    explicit Turn(std::shared_ptr<std::binary_semaphore> gate) : gate_(std::move(gate)) {
        gate_->acquire();
    }
    ~Turn() { gate_->release(); }
    // A copy would release the semaphore a second time.
    Turn(const Turn&) = delete;
    Turn& operator=(const Turn&) = delete;

  private:
    std::shared_ptr<std::binary_semaphore> gate_;
};

}  // namespace

SerialGate::SerialGate() : semaphore_(std::make_shared<std::binary_semaphore>(1)) {}

Handler SerialGate::wrap(Handler handler) const {
    if (!handler) throw std::invalid_argument("empty handler");
    return [semaphore = semaphore_, handler = std::move(handler)](Request& request) {
        // Taken before the handler runs and given back by unwinding if it throws. The turn sits
        // behind a shared pointer because a std::function needs copyable contents and a Turn
        // cannot be copied.
        auto turn = std::make_shared<Turn>(semaphore);
        Response response = handler(request);
        if (response.stream) {
            // The new source calls the old one and holds the turn, which ends when the last copy
            // of the source is destroyed. A whole-body answer gives its turn back on return from
            // here.
            response.stream = [turn = std::move(turn), source = std::move(response.stream)](
                                  std::string& out) { return source(out); };
        }
        return response;
    };
}

}  // namespace vexa::http
