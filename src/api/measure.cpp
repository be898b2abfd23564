/*
 * Turns the two forms of a measure, an aggregate over a column or a ready expression, into one
 * stored row with the expression and the sources computed from it. The bodies arrive as variants:
 * the handlers branch where the forms differ and read shared members the same way for both. The
 * edit route has its own decoder, so the form is already settled when measure_edit gets the body.
 * Creation ends by dropping the model's cached cube, a step that has to follow the insert.
 */
#include "api/measure.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "api/dependencies.hpp"
#include "catalogue/data_model_store.hpp"
#include "catalogue/measure_expression.hpp"
#include "catalogue/measure_store.hpp"
#include "logger_conf.hpp"
#include "util/error.hpp"
#include "util/record.hpp"
#include "util/uuid.hpp"
#include "xmla/endpoint.hpp"

namespace vexa::api::measure {

namespace {

namespace store = catalogue::measure_store;
using Json = nlohmann::ordered_json;
using NewMeasure = std::variant<models::NewMeasureEasy, models::NewMeasureHard>;
using MeasureParams = std::variant<models::MeasureParamsEasy, models::MeasureParamsHard>;

// A member that both forms of a new measure have.
template <class T>
const T& common(const NewMeasure& body, T models::NewMeasureEasy::*easy,
                T models::NewMeasureHard::*hard) {
    // The two forms are separate struct types, so the same member needs one pointer for each. The
    // result refers into the body and is valid only as long as the body is; measure_new holds the
    // name this way.
    if (const auto* e = std::get_if<models::NewMeasureEasy>(&body)) return e->*easy;
    return std::get<models::NewMeasureHard>(body).*hard;
}

http::Response measure_new(const NewMeasure& body) {
    debug_log("New measure");
    using Easy = models::NewMeasureEasy;
    using Hard = models::NewMeasureHard;
    // The model is resolved first, so an exception from this lookup comes before the name checks
    // and before any write.
    const std::int64_t model_id =
        dependencies::get_model_id(common(body, &Easy::model_key, &Hard::model_key));
    const std::string& name = common(body, &Easy::name, &Hard::name);
    // The lookup carries no model id, so a name already used in one model is refused for another
    // as well. The answer includes the existing measure's key, which lets the caller address that
    // measure directly.
    if (const std::optional<models::Measure> existing = store::get_item({.name = name})) {
        return http::json_response({{"status", "error"},
                                    {"message", "Measure " + name + " already exists"},
                                    {"measure_key", existing->measure_key}});
    }
    if (name.find('@') != std::string::npos) {
        return http::json_response(
            {{"status", "error"}, {"message", "Variables are not allowed in name"}});
    }
    const std::string key = util::uuid1();
    Json row = {
        {"model_id", model_id},
        {"measure_key", key},
        {"name", name},
        {"description", util::to_json(common(body, &Easy::description, &Hard::description))}};
    std::string expression;
    if (const auto* hard = std::get_if<Hard>(&body)) {
        debug_log("Hard");
        expression = hard->expression;
    } else {
        debug_log("Easy");
        // std::get cannot miss here: the variant has two forms and the hard one was just ruled
        // out.
        expression = catalogue::measure::calculate_easy_expression(std::get<Easy>(body));
    }
    row["expression"] = expression;
    // Computed from the final expression and not from the body, so both forms take the same path
    // and the two stored values agree.
    row["sources"] = catalogue::measure::calculate_sources(expression);
    debug_log(row);
    // Must precede the cache drop below. In the opposite order, a request arriving in between
    // could rebuild the cube without the new measure.
    store::add(row);
    // The model's cube is built anew on its next request and then carries the new measure.
    if (const std::optional<std::string> model_key =
            catalogue::data_model_store::get_key(std::nullopt, model_id))
        xmla::invalidate_cache(*model_key, xmla::XMLARouteType::local);
    return http::json_response({{"status", "ok"}, {"measure_key", key}});
}

http::Response measure_edit(const std::string& measure_key, const MeasureParams& body) {
    return log_params(
        "measure_edit",
        [&] {
            // The stored row proves that the key exists and supplies the numeric id for the
            // update. Its other fields are not compared with the body.
            const std::optional<models::Measure> stored = store::get_item({.key = measure_key});
            if (!stored) throw util::HttpError(404, "Measure not found");
            // Both forms spell these two members alike, so one generic lambda serves either of
            // them.
            Json change = std::visit(
                [](const auto& edit) {
                    return Json{{"name", util::to_json(edit.name)},
                                {"description", util::to_json(edit.description)}};
                },
                body);
            // The explicit return type makes the visit yield a reference into the body instead of
            // a copy. std::visit also requires the same result type from both alternatives, so
            // model_key must keep one type in the two structs.
            const std::optional<std::string>& model_key = std::visit(
                [](const auto& edit) -> const auto& { return edit.model_key; }, body);
            // A key in the body moves the measure to that model; without one, model_id is left out
            // of the change altogether.
            if (model_key) change["model_id"] = dependencies::get_model_id(*model_key);
            std::optional<std::string> expression;
            if (const auto* hard = std::get_if<models::MeasureParamsHard>(&body)) {
                debug_log("Hard");
                expression = hard->expression;
            } else {
                debug_log("Easy");
                const auto& easy = std::get<models::MeasureParamsEasy>(body);
                // Without a table the expression stays unset, so a body with nothing but a new
                // description keeps the stored expression and sources. When a table is given,
                // edit_body has already made sure that column and function came with it.
                if (easy.table) expression = catalogue::measure::calculate_easy_expression(easy);
            }
            // Expression and sources are replaced together or not at all; setting one alone would
            // leave sources that describe a different expression.
            if (expression) {
                change["expression"] = *expression;
                change["sources"] = catalogue::measure::calculate_sources(*expression);
            }
            // An edit that sets nothing changes nothing.
            store::update(stored->measure_id, change);
            return http::json_response({{"status", "ok"}});
        },
        log_kw("measure_key", measure_key));
}

// The id arrives already resolved from the request's key by the route's dependency, so no lookup
// is made here.
http::Response measure_delete(std::int64_t measure_id) {
    return log_params(
        "measure_delete",
        [&] {
            store::delete_(measure_id);
            return http::json_response({{"status", "ok"}});
        },
        log_kw("measure_id", measure_id));
}

http::Response measure_list(std::int64_t model_id) {
    Json rows = Json::array();
    for (sqlite::Row& row : store::list_for_model(model_id)) rows.push_back(std::move(row));
    return http::json_response(rows);
}

// The edit body's form follows the members it names: the hard form only for an expression
// without any member of the easy form (decoding by alternatives would always take the easy
// one, whose members are all optional). An easy edit that rebuilds the expression from a table
// needs the column and the function with it.
http::Param<MeasureParams> edit_body() {
    // The standard parameter serves as the pattern: its spec is copied and only the decode step is
    // replaced, so everything else declared for the body stays as http::body made it.
    const http::Param<MeasureParams> declared = http::body<MeasureParams>("params");
    auto spec = std::make_shared<http::ParamSpec>(declared.spec());
    spec->decode = [](const Json& json, std::any& out, util::Problems& problems) {
        // A member counts as named even when its value is null: {"expression": "SUM(x)", "table":
        // null} is decoded as the easy form. A body that is not an object names nothing and so
        // goes to the easy decoder as well.
        const auto names = [&](const char* member) {
            return json.is_object() && json.contains(member);
        };
        const bool hard =
            names("expression") && !names("table") && !names("column") && !names("func");
        if (hard) {
            models::MeasureParamsHard edit;
            if (!util::decode(json, edit, problems)) return false;
            // std::any keeps the exact type put into it, so the edit is wrapped in the variant
            // that the parameter is declared with, not stored as the bare struct.
            out = MeasureParams(std::move(edit));
            return true;
        }
        models::MeasureParamsEasy edit;
        if (!util::decode(json, edit, problems)) return false;
        if (edit.table) {
            bool complete = true;
            // The loop runs to its end before refusing, so a body of {"table": "t"} reports both
            // column and func at once. A null counts as missing too.
            for (const char* member : {"column", "func"}) {
                if (json.contains(member) && !json[member].is_null()) continue;
                // Keeps the member's place in the error path for this turn of the loop. It needs a
                // name, because an unnamed temporary would be gone before the problem is added.
                const auto at = problems.at(member);
                problems.add("missing", "Field required", json);
                complete = false;
            }
            if (!complete) return false;
        }
        out = MeasureParams(std::move(edit));
        return true;
    };
    return http::Param<MeasureParams>(std::move(spec));
}

}  // namespace

http::RouteTable router() {
    http::RouteTable table("/measure", {"measure"});
    const auto item = http::body<NewMeasure>("item");
    table.add({.method = "POST",
               .path = "/add",
               .name = "measure_new",
               .handler = [=](http::Args& a) { return measure_new(a[item]); },
               .params = {item},
               .summary = "Create new Measure"});
    // Editing takes the key as text, since measure_edit loads the row itself; deletion below gets
    // the numeric id from its dependency.
    const auto measure_key = http::query<std::string>("measure_key");
    const auto params = edit_body();
    table.add({.method = "POST",
               .path = "/edit",
               .name = "measure_edit",
               .handler = [=](http::Args& a) { return measure_edit(a[measure_key], a[params]); },
               .params = {measure_key, params},
               .summary = "Edit Measure"});
    const auto& measure_id = dependencies::measure_key_dep();
    table.add({.method = "GET",
               .path = "/delete",
               .name = "measure_delete",
               .handler = [=](http::Args& a) { return measure_delete(a[measure_id]); },
               .params = {measure_id},
               .summary = "Delete Measure"});
    const auto& model_id = dependencies::model_key_dep();
    table.add({.method = "GET",
               .path = "/list",
               .name = "measure_list",
               .handler = [=](http::Args& a) { return measure_list(a[model_id]); },
               .params = {model_id},
               .summary = "Get Measure list"});
    return table;
}

}  // namespace vexa::api::measure
