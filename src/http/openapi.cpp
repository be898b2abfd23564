/*
 * Turns the router's routes into one OpenAPI document, held as ordered JSON because member order
 * is part of the output. openapi_document walks the routes and has operation_of describe each one
 * that carries an OperationDoc. That step flattens the route's parameters with those of its
 * dependencies, then builds the parameter list, request body and answers. One SchemaDefs is passed
 * by reference through these steps and gathers named schemas, so components can be written only
 * after the last route. Schemas pass through canonical_schema for a fixed keyword order, and nulls
 * are removed from the finished document at the end.
 */
#include "http/openapi.hpp"

#include <algorithm>
#include <iterator>

#include "util/ascii.hpp"
#include "util/text_forms.hpp"

namespace vexa::http {
namespace {

using Json = nlohmann::ordered_json;

// Must match the place where openapi_document stores the definitions, components then schemas, or
// the references would point nowhere.
constexpr std::string_view k_ref_prefix = "#/components/schemas/";

// The order in which the document's schema objects list their keywords; keywords not named here
// follow in their own order.
constexpr std::string_view k_schema_keys[] = {
    "$schema",
    "$vocabulary",
    "$id",
    "$anchor",
    "$dynamicAnchor",
    "$ref",
    "$dynamicRef",
    "$defs",
    "$comment",
    "allOf",
    "anyOf",
    "oneOf",
    "not",
    "if",
    "then",
    "else",
    "dependentSchemas",
    "prefixItems",
    "items",
    "contains",
    "properties",
    "patternProperties",
    "additionalProperties",
    "propertyNames",
    "unevaluatedItems",
    "unevaluatedProperties",
    "type",
    "enum",
    "const",
    "multipleOf",
    "maximum",
    "exclusiveMaximum",
    "minimum",
    "exclusiveMinimum",
    "maxLength",
    "minLength",
    "pattern",
    "maxItems",
    "minItems",
    "uniqueItems",
    "maxContains",
    "minContains",
    "maxProperties",
    "minProperties",
    "required",
    "dependentRequired",
    "format",
    "contentEncoding",
    "contentMediaType",
    "contentSchema",
    "title",
    "description",
    "default",
    "deprecated",
    "readOnly",
    "writeOnly",
    "examples",
    "discriminator",
    "xml",
    "externalDocs",
    "example",
};

// Keywords whose value is a schema, a list of schemas, or a map of names to schemas.
bool holds_schema(std::string_view key) {
    // Some of these keywords may also hold a plain boolean, such as "additionalProperties": false;
    // canonical_schema hands such a value back unchanged.
    static constexpr std::string_view keys[] = {"not",
                                                "if",
                                                "then",
                                                "else",
                                                "items",
                                                "contains",
                                                "additionalProperties",
                                                "propertyNames",
                                                "unevaluatedItems",
                                                "unevaluatedProperties",
                                                "contentSchema",
                                                "allOf",
                                                "anyOf",
                                                "oneOf",
                                                "prefixItems"};
    return std::find(std::begin(keys), std::end(keys), key) != std::end(keys);
}
// The keys of these maps are names chosen by the API, not keywords, so they keep their own order:
// a property called "title" stays where it was declared while the schema beneath it is reordered.
bool holds_schema_map(std::string_view key) {
    return key == "$defs" || key == "properties" || key == "patternProperties" ||
           key == "dependentSchemas";
}

// Declared ahead because canonical_schemas and canonical_schema call each other.
Json canonical_schema(const Json& schema);

Json canonical_schemas(const Json& value) {
    if (value.is_array()) {
        Json out = Json::array();
        for (const auto& item : value) out.push_back(canonical_schema(item));
        return out;
    }
    return canonical_schema(value);
}

// A schema with its keywords in the document's order and its sub-schemas likewise.
Json canonical_schema(const Json& schema) {
    // Boolean schemas have no keywords to order.
    if (!schema.is_object()) return schema;
    Json out = Json::object();
    auto put = [&](const std::string& key, const Json& value) {
        if (holds_schema(key)) {
            out[key] = canonical_schemas(value);
        } else if (holds_schema_map(key) && value.is_object()) {
            Json map = Json::object();
            for (const auto& [name, item] : value.items()) map[name] = canonical_schema(item);
            out[key] = std::move(map);
        } else {
            // Copied as it is, so a "default" or "example" object whose members happen to look
            // like keywords is not rearranged.
            out[key] = value;
        }
    };
    // Since ordered_json keeps insertion order, adding keywords in table order is what sorts them:
    // title, minimum, type comes out as type, minimum, title.
    for (const auto key : k_schema_keys) {
        const auto it = schema.find(std::string(key));
        if (it != schema.end()) put(it.key(), *it);
    }
    // Second pass for keywords missing from the table; the search skips those that the first pass
    // has already placed.
    for (const auto& [key, value] : schema.items()) {
        if (std::find(std::begin(k_schema_keys), std::end(k_schema_keys), key) ==
            std::end(k_schema_keys)) {
            put(key, value);
        }
    }
    return out;
}

// Members whose value is null are left out of the document, at every depth.
void drop_nulls(Json& value) {
    if (value.is_object()) {
        for (auto it = value.begin(); it != value.end();) {
            if (it->is_null()) {
                // erase returns the iterator to the following member, so this branch must not
                // advance again or it would skip one. An object that loses its last member stays
                // as an empty object.
                it = value.erase(it);
            } else {
                drop_nulls(*it);
                ++it;
            }
        }
    } else if (value.is_array()) {
        // Null elements of an array stay, since removing them would shift the positions of the
        // others.
        for (auto& item : value) drop_nulls(item);
    }
}

// "is_admin" gives "Is Admin".
std::string title_of(std::string_view name) {
    std::string text(name);
    std::replace(text.begin(), text.end(), '_', ' ');
    return util::py_title(text);
}

// The schema of a parameter or of a body that is one parameter.
Json param_schema(const ParamSpec& p, util::SchemaDefs& defs) {
    // This call may also add records and enums to defs, so it does more than return a value.
    Json schema = p.schema(defs);
    // A null default is written here too, and drop_nulls takes it out of the final document.
    if (!p.required) schema["default"] = p.default_json;
    // A reference gets no title of its own.
    if (!schema.contains("$ref")) schema["title"] = p.title.empty() ? title_of(p.name) : p.title;
    return canonical_schema(schema);
}

// The parameters of a list, then those of its dependencies, as the description flattens them.
struct FlatParams {
    // Borrowed pointers: the specs belong to the route's parameter list, which must outlive this
    // object.
    std::vector<const ParamSpec*> path;
    std::vector<const ParamSpec*> query;
    std::vector<const ParamSpec*> body;
};

void flatten(const std::vector<AnyParam>& params, FlatParams& out) {
    for (const AnyParam& param : params) {
        const ParamSpec& p = param.spec();
        if (p.in == ParamIn::path) out.path.push_back(&p);
        if (p.in == ParamIn::query) out.query.push_back(&p);
        if (p.in == ParamIn::body) out.body.push_back(&p);
    }
    // A separate loop, so that the route's own parameters come before those of its dependencies:
    // for a, a dependency reading b, then c, the order is a, c, b. Nested dependencies are
    // followed depth first, and the dependency itself gets no entry.
    for (const AnyParam& param : params) {
        const ParamSpec& p = param.spec();
        if (p.in == ParamIn::depends) flatten(p.dependency->params, out);
    }
}

Json parameters_of(const FlatParams& flat, util::SchemaDefs& defs) {
    Json out = Json::array();
    auto add = [&](const ParamSpec* p, const char* in) {
        // A parameter named twice (a route's own and a dependency's) is listed once, required
        // when either declaration requires it.
        for (auto& listed : out) {
            // The location counts as well as the name, so a path "id" and a query "id" are two
            // entries.
            if (listed["name"] == p->name && listed["in"] == in) {
                if (p->required && !listed["required"].get<bool>()) {
                    // Replaced in place: the entry keeps its first position but takes the schema
                    // of the required declaration, which carries no default. In other cases the
                    // first declaration wins.
                    listed = Json{{"name", p->name},
                                  {"in", in},
                                  {"required", true},
                                  {"schema", param_schema(*p, defs)}};
                }
                return;
            }
        }
        out.push_back(Json{{"name", p->name},
                           {"in", in},
                           {"required", p->required},
                           {"schema", param_schema(*p, defs)}});
    };
    for (const ParamSpec* p : flat.path) add(p, "path");
    for (const ParamSpec* p : flat.query) add(p, "query");
    return out;
}

// Needs at least one body parameter, because front() on an empty vector is undefined; operation_of
// checks this before calling.
Json request_body_of(const FlatParams& flat, const std::string& id, util::SchemaDefs& defs) {
    // One plain body parameter is the whole body; a single embedded one, or two or more, become
    // members of an object.
    const bool embed = flat.body.size() > 1 || flat.body.front()->embed;
    Json schema;
    bool required = false;
    if (!embed) {
        schema = param_schema(*flat.body.front(), defs);
        required = flat.body.front()->required;
    } else {
        // Several body parameters are the members of one object, described as a schema of its
        // own named after the operation.
        const std::string name = "Body_" + id;
        Json properties = Json::object();
        Json required_names = Json::array();
        for (const ParamSpec* p : flat.body) {
            util::detail::FieldMeta meta{p->name, p->required, p->title, {}, false};
            // The default is passed only for a parameter that may be left out; a required one
            // passes a null pointer.
            properties[p->name] = canonical_schema(
                util::detail::field_schema(p->schema(defs), meta, p->title_by_default,
                                           p->required ? nullptr : &p->default_json));
            if (p->required) required_names.push_back(p->name);
            // One required member makes the whole body required; if every member is optional, the
            // body may be omitted.
            required = required || p->required;
        }
        Json model{{"properties", std::move(properties)}};
        if (!required_names.empty()) model["required"] = std::move(required_names);
        model["title"] = name;
        model["type"] = "object";
        // The id in the name contains handler, path and method, which keeps the bodies of
        // different operations apart in the shared definitions.
        defs.definitions[name] = canonical_schema(model);
        schema = Json{{"$ref", std::string(k_ref_prefix) + name}};
    }
    Json body = Json::object();
    body["content"]["application/json"]["schema"] = std::move(schema);
    if (required) body["required"] = true;
    return body;
}

// The two schemas of the 422 answer, exactly as clients of the API have always read them.
Json validation_error_schemas() {
    // Keyword order in this text does not matter, because openapi_document puts each definition
    // through canonical_schema.
    return Json::parse(R"({
      "HTTPValidationError": {
        "title": "HTTPValidationError", "type": "object",
        "properties": {"detail": {"title": "Detail", "type": "array",
                                  "items": {"$ref": "#/components/schemas/ValidationError"}}}},
      "ValidationError": {
        "title": "ValidationError", "type": "object",
        "properties": {
          "loc": {"title": "Location", "type": "array",
                  "items": {"anyOf": [{"type": "string"}, {"type": "integer"}]}},
          "msg": {"title": "Message", "type": "string"},
          "type": {"title": "Error Type", "type": "string"}},
        "required": ["loc", "msg", "type"]}})");
}

Json operation_of(const OperationDoc& doc, const std::string& method, util::SchemaDefs& defs,
                  bool& uses_validation) {
    const RouteSpec& spec = doc.spec;
    const std::string id = operation_id(spec.name, doc.path, method);
    Json op = Json::object();
    if (!doc.tags.empty()) op["tags"] = doc.tags;
    op["summary"] = spec.summary.empty() ? title_of(spec.name) : spec.summary;
    if (!spec.description.empty()) op["description"] = spec.description;
    op["operationId"] = id;
    FlatParams flat;
    flatten(spec.params, flat);
    Json parameters = parameters_of(flat, defs);
    if (!parameters.empty()) op["parameters"] = std::move(parameters);
    if (!flat.body.empty()) op["requestBody"] = request_body_of(flat, id, defs);
    // Without a response model the schema stays {}, which accepts any JSON value.
    Json responses = Json::parse(R"({"200": {"description": "Successful Response",
                                             "content": {"application/json": {"schema": {}}}}})");
    if (spec.response_model) {
        responses["200"]["content"]["application/json"]["schema"] =
            canonical_schema(spec.response_model(defs));
    }
    // Parameters of dependencies count here, but a dependency that declares none does not bring in
    // the 422 answer.
    if (!flat.path.empty() || !flat.query.empty() || !flat.body.empty()) {
        // Set but never cleared, so one such operation is enough for the shared error schemas to
        // be added.
        uses_validation = true;
        responses["422"] = Json::parse(R"({"description": "Validation Error", "content":
          {"application/json": {"schema": {"$ref": "#/components/schemas/HTTPValidationError"}}}})");
    }
    op["responses"] = std::move(responses);
    return op;
}

}  // namespace

std::string operation_id(std::string_view name, std::string_view path, std::string_view method) {
    std::string id = std::string(name) + std::string(path);
    // For name "read" and path "/users/{user_id}" the loop leaves "read_users__user_id_", and a
    // GET then gives "read_users__user_id__get". The cast is needed where char is signed: a UTF-8
    // byte would be negative there and fail the 0x80 test.
    for (char& c : id) {
        // Bytes of non-ASCII letters stay: they are word characters too.
        const bool word = static_cast<unsigned char>(c) >= 0x80 || (c >= '0' && c <= '9') ||
                          (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
        if (!word) c = '_';
    }
    return id + "_" + util::ascii_lower(method);
}

Json openapi_document(std::string_view title, std::string_view version, const Router& router) {
    util::SchemaDefs defs{.ref_prefix = std::string(k_ref_prefix)};
    bool uses_validation = false;
    Json paths = Json::object();
    for (const Route& route : router.routes()) {
        // Gives null for a route with no descriptor or one of another type, and such a route is
        // left out.
        const auto* doc = dynamic_cast<const OperationDoc*>(route.descriptor.get());
        if (!doc) continue;
        const std::string method = util::ascii_lower(route.method);
        // Routes sharing a path are gathered in one object, so GET and POST on /config sit side by
        // side; a repeated path and method replaces the earlier operation.
        paths[doc->path][method] = operation_of(*doc, route.method, defs, uses_validation);
    }
    // Each path lists its operations in the order HTTP methods are listed in the document.
    static constexpr std::string_view k_methods[] = {"get",     "put",  "post",  "delete",
                                                     "options", "head", "patch", "trace"};
    for (auto& [path, item] : paths.items()) {
        Json ordered = Json::object();
        for (const auto method : k_methods) {
            const auto it = item.find(std::string(method));
            if (it != item.end()) ordered[std::string(method)] = *it;
        }
        // Methods outside the list follow in the order they were met.
        for (const auto& [method, op] : item.items()) {
            if (!ordered.contains(method)) ordered[method] = op;
        }
        // Only the value is replaced while looping; paths gains and loses no members, so the
        // iteration stays valid.
        item = std::move(ordered);
    }
    if (uses_validation) {
        // Kept in a named variable because items() refers to the object it is called on, and a
        // temporary might be gone before the loop runs.
        const Json schemas = validation_error_schemas();
        for (const auto& [name, schema] : schemas.items()) defs.definitions[name] = schema;
    }
    // Nested brace lists become JSON objects when each element is a pair starting with a string;
    // otherwise they become arrays.
    Json doc{{"openapi", "3.1.0"},
             {"info", {{"title", title}, {"version", version}}},
             {"paths", std::move(paths)}};
    if (!defs.definitions.empty()) {
        Json schemas = Json::object();
        std::vector<std::string> names;
        for (const auto& [name, schema] : defs.definitions.items()) names.push_back(name);
        // Sorting makes the output independent of the order in which routes registered their
        // schemas. The comparison is by byte, so capitals come before lower case.
        std::sort(names.begin(), names.end());
        for (const auto& name : names) schemas[name] = canonical_schema(defs.definitions[name]);
        doc["components"] = {{"schemas", std::move(schemas)}};
    }
    // Runs last so that it also reaches the components section.
    drop_nulls(doc);
    return doc;
}

}  // namespace vexa::http
