/*
 * Drives route tables through a complete Api handler to show how requests are bound, refused and
 * scheduled. A test fills a table, includes it in an Api, takes the handler and calls it with a
 * hand-made Request. Most handlers echo their bound arguments as JSON, so the expected texts show
 * what binding made of the input. Parameter objects double as handles: the one listed in a route's
 * params is the one that later looks up its value in Args. The last tests cover a table's own
 * layer, its executor and the declarations that are rejected.
 */
#include "http/route_table.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>

#include "http/api.hpp"
#include "http/exceptions.hpp"

namespace vexa::http {
namespace {

using Json = nlohmann::ordered_json;

enum class Kind { view, table };
// The described names are what requests may send and what the error message lists. Case counts:
// "table" is accepted and "TABLE" is refused.
BOOST_DESCRIBE_ENUM(Kind, view, table)

struct NewItem {
    std::string name;
    // Used when the body leaves the field out, so {"name":"a"} is echoed with a size of 0 and a
    // note of null. The name has no such fallback and is marked as required below.
    std::int64_t size = 0;
    std::optional<std::string> note;
    static constexpr util::FieldInfo field_info[] = {{.member = "name", .required = true}};
};
BOOST_DESCRIBE_STRUCT(NewItem, (), (name, size, note))

// Answers the arguments it got under their declared names, so that a test sees what binding
// made of the request.
template <class... T>
RouteHandler echo(Param<T>... params) {
    // The handles are captured by copy. A copy still stands for the same declaration, which is
    // what args[] goes by.
    return [=](Args& args) {
        // The fold below runs from left to right, so the members come out in the order of the
        // handles.
        Json out = Json::object();
        ((out[params.spec().name] = util::to_json(args[params])), ...);
        return json_response(out);
    };
}

Param<std::int64_t> item_key_dep() {
    const auto key = query<std::string>("item_key");
    // The handle is both listed as the dependency's parameter and captured by its function.
    // Listing it gets the value bound, and capturing it lets the function find that value.
    return dependency("item_id", {key}, [key](Args& args) -> std::int64_t {
        // An HttpError thrown here ends the request with its status, and the route's handler does
        // not run.
        if (args[key] == "nope") throw util::HttpError(404, "Item not found");
        // A fixed number that occurs in no request, so a 42 in an answer must have come from the
        // dependency.
        return 42;
    });
}

RouteTable test_routes() {
    RouteTable table("/t", {"test"});
    const auto limit = query<std::int64_t>("limit", 10);
    const auto flag = query<bool>("flag", false);
    const auto ratio = query<double>("ratio", 0.5);
    const auto name = query<std::string>("name");
    // The type takes a number or nothing, and the nullopt default makes the parameter itself
    // optional.
    const auto opt = query<std::optional<std::int64_t>>("opt", std::nullopt);
    const auto kind = query<Kind>("kind", Kind::view);
    table.add({.method = "GET",
               .path = "/query",
               .name = "read_query",
               .handler = echo(limit, flag, ratio, name, opt, kind),
               .params = {limit, flag, ratio, name, opt, kind}});
    const auto item_id = path<std::int64_t>("item_id");
    table.add({.method = "GET",
               .path = "/items/{item_id}",
               .name = "read_item",
               .handler = echo(item_id),
               .params = {item_id}});
    const auto item = body<NewItem>("item");
    table.add({.method = "POST",
               .path = "/items",
               .name = "add_item",
               .handler = echo(item),
               .params = {item}});
    const auto settings = body<util::JsonObject>("settings");
    table.add({.method = "POST",
               .path = "/settings",
               .name = "edit_settings",
               .handler = echo(settings),
               .params = {settings}});
    const auto params = body<NewItem>("params");
    // A second body parameter changes the shape of the request: both are now looked up by name
    // inside one JSON object.
    const auto extra = body<std::optional<NewItem>>("extra", std::nullopt);
    table.add({.method = "POST",
               .path = "/pair",
               .name = "add_pair",
               .handler = echo(name, params, extra),
               .params = {name, params, extra}});
    const auto dep = item_key_dep();
    // The same query name as the limit above, but without a default, so a request that lacks it is
    // refused.
    const auto required_limit = query<std::int64_t>("limit");
    table.add({.method = "POST",
               .path = "/dep",
               .name = "with_dependency",
               .handler = echo(dep, required_limit, item),
               .params = {dep, required_limit, item}});
    table.add(
        {.method = "GET", .path = "/refuse", .name = "refuse", .handler = [](Args&) -> Response {
             throw util::HttpError(409, Json{{"why", "taken"}});
         }});
    return table;
}

struct Answer {
    int status;
    Json body;
};

class RouteTableTest : public ::testing::Test {
  protected:
    RouteTableTest() : api_(ApiOptions{}) {
        // The table is included before the handler is taken, so the handler serves its routes.
        api_.include(test_routes());
        handler_ = api_.handler();
    }

    // Without a content type the header is left out, which differs from sending an empty one. Each
    // answer has to be JSON, refusals included, as the type is checked and the body parsed on
    // every call.
    Answer call(std::string method, std::string target, std::string body = {},
                std::optional<std::string> content_type = std::nullopt) {
        Request request;
        request.method = std::move(method);
        request.set_target(std::move(target));
        request.body = std::move(body);
        if (content_type) request.headers.add("Content-Type", *content_type);
        const Response response = handler_(request);
        EXPECT_EQ(response.headers.get("Content-Type"), "application/json");
        return {response.status, Json::parse(response.body)};
    }

    Api api_;
    // Declared after api_ and so destroyed before it: the handler does not outlive the Api it came
    // from.
    Handler handler_;
};

Json detail(std::string_view errors) { return Json{{"detail", Json::parse(errors)}}; }

// In a query string "+" stands for a space, as "я b" shows, so "+1_000" arrives as " 1_000" and is
// still read as 1000. Words for true and false may be in either case or shortened to "t". An empty
// name is a value and does not count as missing.
TEST_F(RouteTableTest, QueryParametersAreCoercedLaxlyAndDefaulted) {
    struct Case {
        std::string target;
        std::string expected;
    };
    const Case cases[] = {
        {"/t/query?name=x",
         R"({"limit":10,"flag":false,"ratio":0.5,"name":"x","opt":null,"kind":"view"})"},
        {"/t/query?name=x&limit=5&flag=YES&ratio=1e3&opt=-7&kind=table",
         R"({"limit":5,"flag":true,"ratio":1000.0,"name":"x","opt":-7,"kind":"table"})"},
        {"/t/query?name=a&name=b&flag=off&flag=t",  // the last of repeated ones wins
         R"({"limit":10,"flag":true,"ratio":0.5,"name":"b","opt":null,"kind":"view"})"},
        {"/t/query?name=&limit=+1_000",
         R"({"limit":1000,"flag":false,"ratio":0.5,"name":"","opt":null,"kind":"view"})"},
        {"/t/query?name=%D1%8F+b", R"({"limit":10,"flag":false,"ratio":0.5,"name":"я b",)"
                                   R"("opt":null,"kind":"view"})"},
    };
    for (const auto& c : cases) {
        const Answer answer = call("GET", c.target);
        EXPECT_EQ(answer.status, 200) << c.target << answer.body;
        EXPECT_EQ(answer.body, Json::parse(c.expected)) << c.target;
    }
}

// Problems are collected across all parameters in the order of their declaration, so the missing
// name stands between ratio and opt. An empty "opt=" is a text that is no number, not an absent
// value, and is refused although the parameter is optional.
TEST_F(RouteTableTest, RefusesBadParametersWithEveryProblemInOneAnswer) {
    struct Case {
        std::string target;
        std::string errors;
    };
    const Case cases[] = {
        {"/t/query", R"([{"type":"missing","loc":["query","name"],"msg":"Field required",
                         "input":null}])"},
        {"/t/query?limit=abc&flag=maybe&ratio=x&opt=&kind=TABLE",
         R"([{"type":"int_parsing","loc":["query","limit"],
              "msg":"Input should be a valid integer, unable to parse string as an integer",
              "input":"abc"},
             {"type":"bool_parsing","loc":["query","flag"],
              "msg":"Input should be a valid boolean, unable to interpret input","input":"maybe"},
             {"type":"float_parsing","loc":["query","ratio"],
              "msg":"Input should be a valid number, unable to parse string as a number",
              "input":"x"},
             {"type":"missing","loc":["query","name"],"msg":"Field required","input":null},
             {"type":"int_parsing","loc":["query","opt"],
              "msg":"Input should be a valid integer, unable to parse string as an integer",
              "input":""},
             {"type":"enum","loc":["query","kind"],"msg":"Input should be 'view' or 'table'",
              "input":"TABLE","ctx":{"expected":"'view' or 'table'"}}])"},
        {"/t/items/x",
         R"([{"type":"int_parsing","loc":["path","item_id"],
              "msg":"Input should be a valid integer, unable to parse string as an integer",
              "input":"x"}])"},
    };
    for (const auto& c : cases) {
        const Answer answer = call("GET", c.target);
        EXPECT_EQ(answer.status, 422) << c.target;
        EXPECT_EQ(answer.body, detail(c.errors)) << c.target << "\n" << answer.body.dump(1);
    }
    // The same route with a proper number shows that the refusal above came from the value and not
    // from the path.
    EXPECT_EQ(call("GET", "/t/items/12").body, Json::parse(R"({"item_id":12})"));
}

TEST_F(RouteTableTest, ABodyIsItsOneParameterOrEmbedsSeveralByName) {
    struct Case {
        std::string target;
        std::string body;
        std::optional<std::string> content_type;
        int status;
        std::string expected;
    };
    // Shared by the empty body and the JSON text null, which both count as no body at all.
    const std::string missing_body =
        R"({"detail":[{"type":"missing","loc":["body"],"msg":"Field required","input":null}]})";
    // A body is read as JSON when its type is application/json, has a +json suffix or is not
    // given; otherwise the parameter receives the raw text. Unknown members are ignored and "5" is
    // converted to 5. The number in a json_invalid place is the character position: in {"name": }
    // the closing brace is character 9. Bytes that are not UTF-8 give a 400 instead of a 422. For
    // /t/pair an optional member is reported as missing when the body is no object, but not when
    // the body is empty.
    const Case cases[] = {
        {"/t/items", R"({"name":"a","size":"5","other":1})", "application/json", 200,
         R"({"item":{"name":"a","size":5,"note":null}})"},
        {"/t/items", R"({"name":"a"})", "application/vnd.api+json; charset=utf-8", 200,
         R"({"item":{"name":"a","size":0,"note":null}})"},
        {"/t/items", R"({"name":"a"})", std::nullopt, 200,
         R"({"item":{"name":"a","size":0,"note":null}})"},
        {"/t/items", "", "application/json", 422, missing_body},
        {"/t/items", "null", "application/json", 422, missing_body},
        {"/t/items", R"({"size":"x"})", "application/json", 422,
         R"({"detail":[{"type":"missing","loc":["body","name"],"msg":"Field required",
                        "input":{"size":"x"}},
                       {"type":"int_parsing","loc":["body","size"],
                        "msg":"Input should be a valid integer, unable to parse string as an integer",
                        "input":"x"}]})"},
        {"/t/items", "[1]", "application/json", 422,
         R"({"detail":[{"type":"model_attributes_type","loc":["body"],
                        "msg":"Input should be a valid dictionary or object to extract fields from",
                        "input":[1]}]})"},
        // A body of another type is its text.
        {"/t/items", R"({"name":"a"})", "text/plain", 422,
         R"({"detail":[{"type":"model_attributes_type","loc":["body"],
                        "msg":"Input should be a valid dictionary or object to extract fields from",
                        "input":"{\"name\":\"a\"}"}]})"},
        {"/t/items", R"({"name": })", "application/json", 422,
         R"({"detail":[{"type":"json_invalid","loc":["body",9],"msg":"JSON decode error",
                        "input":{},"ctx":{"error":"Expecting value"}}]})"},
        {"/t/items", "{\"name\":\"\xC3\"}", "application/json", 400,
         R"({"detail":"There was an error parsing the body"})"},
        {"/t/settings", R"({"b":1,"a":[null]})", "application/json", 200,
         R"({"settings":{"b":1,"a":[null]}})"},
        {"/t/settings", "[1]", "application/json", 422,
         R"({"detail":[{"type":"dict_type","loc":["body"],
                        "msg":"Input should be a valid dictionary","input":[1]}]})"},
        {"/t/pair?name=q", R"({"params":{"name":"a"}})", "application/json", 200,
         R"({"name":"q","params":{"name":"a","size":0,"note":null},"extra":null})"},
        {"/t/pair?name=q", R"({"params":{"name":"a"},"extra":{"name":"b"}})", "application/json",
         200,
         R"({"name":"q","params":{"name":"a","size":0,"note":null},
             "extra":{"name":"b","size":0,"note":null}})"},
        {"/t/pair?name=q", R"({"params":null})", "application/json", 422,
         R"({"detail":[{"type":"missing","loc":["body","params"],"msg":"Field required",
                        "input":null}]})"},
        {"/t/pair?name=q", R"({"params":{"size":1}})", "application/json", 422,
         R"({"detail":[{"type":"missing","loc":["body","params","name"],"msg":"Field required",
                        "input":{"size":1}}]})"},
        // Query problems come before body problems; a body that is no object lacks every member.
        {"/t/pair", "[1]", "application/json", 422,
         R"({"detail":[{"type":"missing","loc":["query","name"],"msg":"Field required","input":null},
                       {"type":"missing","loc":["body","params"],"msg":"Field required","input":null},
                       {"type":"missing","loc":["body","extra"],"msg":"Field required","input":null}]})"},
        {"/t/pair?name=q", "", std::nullopt, 422,
         R"({"detail":[{"type":"missing","loc":["body","params"],"msg":"Field required",
                        "input":null}]})"},
    };
    for (const auto& c : cases) {
        const Answer answer = call("POST", c.target, c.body, c.content_type);
        EXPECT_EQ(answer.status, c.status) << c.target << " " << c.body;
        // Both sides are parsed and compared as ordered JSON, so spacing in the expected text does
        // not count but the order of members does.
        EXPECT_EQ(answer.body, Json::parse(c.expected)) << c.target << " " << c.body << "\n"
                                                        << answer.body.dump(1);
    }
}

// The body is parsed first, then the dependencies run, then the route's own parameters are bound.
// An HttpError or a syntax error ends the sequence at once, while validation problems are gathered
// and answered together at the end.
TEST_F(RouteTableTest, ChecksRunInOrderJsonThenDependenciesThenTheRoutesParameters) {
    struct Case {
        std::string target;
        std::string body;
        int status;
        std::string expected;
    };
    // In the first case item_id is the dependency's 42, not the text "k" that was sent.
    const Case cases[] = {
        {"/t/dep?item_key=k&limit=3", R"({"name":"a"})", 200,
         R"({"item_id":42,"limit":3,"item":{"name":"a","size":0,"note":null}})"},
        // The dependency's refusal wins over the route's own problems...
        {"/t/dep?item_key=nope&limit=x", R"({"size":"y"})", 404, R"({"detail":"Item not found"})"},
        // ...but a body that is not JSON is refused before the dependency runs.
        {"/t/dep?item_key=nope", "{bad", 422,
         R"({"detail":[{"type":"json_invalid","loc":["body",1],"msg":"JSON decode error",
                        "input":{},"ctx":{"error":"Expecting property name enclosed in double quotes"}}]})"},
        // A dependency whose own parameters fail is skipped; its problems come first.
        {"/t/dep?limit=x", "", 422,
         R"({"detail":[{"type":"missing","loc":["query","item_key"],"msg":"Field required","input":null},
                       {"type":"int_parsing","loc":["query","limit"],
                        "msg":"Input should be a valid integer, unable to parse string as an integer",
                        "input":"x"},
                       {"type":"missing","loc":["body"],"msg":"Field required","input":null}]})"},
    };
    for (const auto& c : cases) {
        const Answer answer = call("POST", c.target, c.body, "application/json");
        EXPECT_EQ(answer.status, c.status) << c.target << " " << c.body;
        EXPECT_EQ(answer.body, Json::parse(c.expected)) << c.target << "\n" << answer.body.dump(1);
    }
}

// JSON has no NaN or infinities: a body that holds one (a literal, or a number beyond the range
// of a double, which is read as an infinity) is refused at the door, wherever it stands, with
// the place of each and its literal shown as text; a number of more digits than any client
// writes is no JSON to the door.
TEST_F(RouteTableTest, NonFiniteNumbersAreRefusedAtTheDoorAndShownAsText) {
    // The largest double has 309 digits before the point, so 400 sevens lie beyond it and are read
    // as an infinity.
    const std::string digits(400, '7');
    const struct {
        std::string literal;
        std::string shown;
    } cases[] = {
        {"NaN", "NaN"},        {"Infinity", "Infinity"},    {"-Infinity", "-Infinity"},
        {digits, "Infinity"},  {"-" + digits, "-Infinity"}, {digits + ".5", "Infinity"},
        {"1e400", "Infinity"},
    };
    for (const auto& c : cases) {
        // The literal stands once inside an array and once as a plain member, so the places are
        // ["body","size",0] and ["body","note"]. The missing name and the array in place of a
        // number are not reported, since this check comes before the fields are validated.
        const Answer answer =
            call("POST", "/t/items", R"({"size":[)" + c.literal + R"(],"note":)" + c.literal + "}",
                 "application/json");
        const Json shown = c.shown;
        // In nlohmann's brace lists, a list whose elements are all pairs that begin with a text
        // becomes an object and other lists become arrays. That is why {"body", "note"} is an
        // array of two texts here.
        const Json expected = {{"detail",
                                {{{"type", "finite_number"},
                                  {"loc", {"body", "size", 0}},
                                  {"msg", "Input should be a finite number"},
                                  {"input", shown}},
                                 {{"type", "finite_number"},
                                  {"loc", {"body", "note"}},
                                  {"msg", "Input should be a finite number"},
                                  {"input", shown}}}}};
        EXPECT_EQ(answer.status, 422) << c.shown;
        EXPECT_EQ(answer.body, expected) << c.shown << "\n" << answer.body.dump(1);
    }
    const Answer long_number = call(
        "POST", "/t/items", R"({"size":[)" + std::string(5000, '7') + "]}", "application/json");
    // 5000 digits fail earlier than 400 do: the parser itself rejects the number as a syntax
    // error, so no infinity comes about.
    EXPECT_EQ(long_number.status, 422);
    EXPECT_EQ(long_number.body["detail"][0]["ctx"]["error"], "Number too long");
}

TEST_F(RouteTableTest, UnknownPathsMethodsAndHttpErrorsAreAnsweredWithDetail) {
    EXPECT_EQ(call("GET", "/t/nothing").status, 404);
    EXPECT_EQ(call("GET", "/t/nothing").body, Json::parse(R"({"detail":"Not Found"})"));
    // The path is known but registered for POST, which gives a 405, while a path that matches no
    // route gives a 404.
    EXPECT_EQ(call("GET", "/t/items").status, 405);
    EXPECT_EQ(call("GET", "/t/items").body, Json::parse(R"({"detail":"Method Not Allowed"})"));
    const Answer refused = call("GET", "/t/refuse");
    EXPECT_EQ(refused.status, 409);
    // An HttpError may carry any JSON as its detail, and an object is passed on as it is.
    EXPECT_EQ(refused.body, Json::parse(R"({"detail":{"why":"taken"}})"));
}

TEST(RouteTableLayer, SeesTheRoutesRefusalsBeforeAnyOtherLayer) {
    // As the XMLA road does: every failure of its routes becomes its own kind of answer.
    RouteTable table({}, {}, [](Request& request, const Handler& next) {
        // The layer wraps binding as well as the handler, so refused parameters reach it as
        // exceptions, before they are turned into a JSON answer.
        try {
            return next(request);
        } catch (const RequestValidationError& e) {
            // front() needs at least one error in the list. This clause comes before the general
            // one because handlers are tried in order, and the general one would answer with
            // what() instead of the error's type.
            return Response::xml("<fault>" + e.errors().front().type + "</fault>");
        } catch (const std::exception& e) {
            return Response::xml(std::string("<fault>") + e.what() + "</fault>");
        }
    });
    table.add({.method = "POST",
               .path = "/xmla/{route_type}/{model_key}",
               .name = "xmla_root",
               .handler = [](Args& args) -> Response {
                   // Thrown from the handler itself, so the general clause of the layer turns it
                   // into "<fault>empty</fault>".
                   if (args.request().body.empty()) throw std::runtime_error("empty");
                   return Response::xml(args.request().body);
               },
               .params = {path<Kind>("route_type"), path<std::string>("model_key")}});
    Api api{ApiOptions{}};
    api.include(table);
    const Handler handler = api.handler();
    const auto post = [&](std::string target, std::string body) {
        Request request;
        request.method = "POST";
        request.set_target(std::move(target));
        request.body = std::move(body);
        return handler(request);
    };
    // "cube" is not among the names of Kind, so binding fails and the handler does not run,
    // although the body is not empty.
    EXPECT_EQ(post("/xmla/cube/m", "<x/>").body, "<fault>enum</fault>");
    EXPECT_EQ(post("/xmla/table/m", "").body, "<fault>empty</fault>");
    const Response ok = post("/xmla/table/m", "<x/>");
    EXPECT_EQ(ok.body, "<x/>");
    EXPECT_EQ(ok.headers.get("Content-Type"), "text/xml; charset=utf-8");
}

// Two requests of a table meet when the second arrives while the first still waits for it.
class Meeting {
  public:
    // Waits up to `patience` for another caller; true when one came.
    bool meet(std::chrono::milliseconds patience) {
        std::unique_lock lock(mutex_);
        // Somebody is already waiting, so this caller completes the pair. Clearing the flag first
        // lets the next caller start a new wait and not join a meeting that is over.
        if (waiting_) {
            waiting_ = false;
            ++meetings_;
            met_.notify_all();
            return true;
        }
        waiting_ = true;
        // The waiter notes the count under the lock and waits for it to grow. The flag would not
        // do as a sign: another caller could set it again before this thread wakes up. Spurious
        // wake-ups are covered as well.
        const int before = meetings_;
        if (met_.wait_for(lock, patience, [&] { return meetings_ > before; })) return true;
        // The wait ran out with the lock held again. The flag has to be withdrawn, or a later
        // caller would be told that it met someone who has left.
        waiting_ = false;
        return false;
    }

  private:
    std::mutex mutex_;
    std::condition_variable met_;
    bool waiting_ = false;
    // Counts completed meetings and only grows, so a waiter can compare it with the value it saw
    // before.
    int meetings_ = 0;
};

// A small API whose two routes reveal how its table schedules requests: /meet tells whether two
// requests were inside handlers at the same time, and /stream gives an answer that outlives its
// handler. The handler of /meet keeps a pointer to this object, which has to stay where it is. The
// mutex inside Meeting sees to that, as it makes the struct neither copyable nor movable.
struct ExecutorRoutes {
    explicit ExecutorRoutes(Executor executor) {
        RouteTable table("/e", {}, {}, executor);
        // Has no default, so a request without it is refused with a 422 before the handler runs.
        const auto patience = query<std::int64_t>("patience_ms");
        table.add({.method = "GET",
                   .path = "/meet",
                   .name = "meet",
                   .handler =
                       [this, patience](Args& args) {
                           const bool met = meeting.meet(std::chrono::milliseconds(args[patience]));
                           return Response::text(met ? "met" : "alone");
                       },
                   .params = {patience}});
        table.add({.method = "GET", .path = "/stream", .name = "stream", .handler = [](Args&) {
                       return Response::streamed(
                           [](std::string& out) {
                               out = "x";
                               // The single piece comes together with the end of the stream, so
                               // one call reads it all.
                               return false;
                           },
                           "text/plain");
                   }});
        api.include(table);
        handler = api.handler();
    }

    Response get(std::string target) {
        Request request;
        request.method = "GET";
        request.set_target(std::move(target));
        return handler(request);
    }

    // Declared first and so destroyed last, after the handler that uses it through the captured
    // pointer.
    Meeting meeting;
    Api api{ApiOptions{}};
    Handler handler;
};

TEST(RouteTableExecutor, PoolTablesRunRequestsTogetherSerialTablesOneAtATime) {
    {
        ExecutorRoutes pool(Executor::pool);
        // One request runs on a second thread and the other on this one; it does not matter which
        // arrives first. The ten seconds are an upper limit, as both return as soon as they meet.
        auto first =
            std::async(std::launch::async, [&] { return pool.get("/e/meet?patience_ms=10000"); });
        EXPECT_EQ(pool.get("/e/meet?patience_ms=10000").body, "met");
        EXPECT_EQ(first.get().body, "met");
    }
    // Here the second request does not enter its handler until the first has left, so each waits
    // out its 100 milliseconds and answers "alone".
    ExecutorRoutes serial(Executor::serial);
    auto first =
        std::async(std::launch::async, [&] { return serial.get("/e/meet?patience_ms=100"); });
    EXPECT_EQ(serial.get("/e/meet?patience_ms=100").body, "alone");
    EXPECT_EQ(first.get().body, "alone");

    // A streamed answer keeps the table's turn, for every route of it, until its source goes.
    std::optional<Response> streamed = serial.get("/e/stream");
    ASSERT_TRUE(streamed->stream);
    auto waiting =
        std::async(std::launch::async, [&] { return serial.get("/e/meet?patience_ms=0"); });
    // With a patience of 0 the handler would answer at once, so being still unfinished after 100
    // milliseconds means that the request is waiting for its turn.
    EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
    std::string out;
    EXPECT_FALSE(streamed->stream(out));
    EXPECT_EQ(out, "x");
    // Destroying the answer releases the turn. If it did not, the get() below would block for
    // good.
    streamed.reset();
    EXPECT_EQ(waiting.get().body, "alone");
    // A refusal ends the turn as well.
    EXPECT_EQ(serial.get("/e/meet").status, 422);
    // Gets an answer because the refused request before it gave its turn back; otherwise this call
    // would wait without end.
    EXPECT_EQ(serial.get("/e/meet?patience_ms=0").body, "alone");
}

TEST(RouteTableDeclaration, RefusesRoutesThatCannotBeBound) {
    const auto handler = [](Args&) { return Response::text("x"); };
    // Two parameters of one dependency share a name. The dependency can be built this way, and it
    // is add() that rejects the route that uses it.
    const auto dep = dependency("d", {query<std::string>("k"), query<std::string>("k")},
                                [](Args&) { return 1; });
    // Each entry breaks one rule: a name, a leading slash and a handler are required, parameter
    // names are unique across query and body, and a path parameter needs its placeholder. The path
    // /a/{xy} shows that the whole placeholder name has to match, as a plain search for "x" would
    // find it there.
    const std::vector<RouteSpec> bad = {
        {.method = "GET", .path = "/a", .name = "", .handler = handler},
        {.method = "GET", .path = "a", .name = "a", .handler = handler},
        {.method = "GET", .path = "/a", .name = "a", .handler = {}},
        {.method = "GET",
         .path = "/a",
         .name = "a",
         .handler = handler,
         .params = {query<int>("x"), body<int>("x")}},
        {.method = "GET",
         .path = "/a/{y}",
         .name = "a",
         .handler = handler,
         .params = {path<std::string>("x")}},
        {.method = "GET",
         .path = "/a/{xy}",
         .name = "a",
         .handler = handler,
         .params = {path<std::string>("x")}},
        {.method = "GET", .path = "/a", .name = "a", .handler = handler, .params = {dep}},
        {.method = "GET",
         .path = "/a",
         .name = "a",
         .handler = handler,
         .params = {query<int>("x"), query<int>("x")}},
    };
    for (const auto& spec : bad) {
        // A new table for each entry, so that a refusal cannot come from a route added earlier.
        RouteTable table;
        EXPECT_THROW(table.add(spec), std::invalid_argument) << spec.path;
    }
    // A prefix starts with a slash and does not end with one. That way it can be put straight in
    // front of route paths, which start with their own slash.
    EXPECT_THROW(RouteTable("prefix/"), std::invalid_argument);
    EXPECT_THROW(RouteTable("/prefix/"), std::invalid_argument);

    // A handle finds its own declaration's value only, not another of the same name.
    Request request;
    Args args(request);
    const auto n = query<std::int64_t>("n");
    const auto other_n = query<std::int64_t>("n");
    // The value is stored under the declaration behind n, and the lookups below go by that
    // declaration and not by the name.
    args.set(n.spec(), std::int64_t{1});
    EXPECT_EQ(args[n], 1);
    EXPECT_THROW((void)args[other_n], std::logic_error);
    // titled() gives a new declaration and leaves n as it was, so a route has to list and capture
    // the titled handle, not the one it was made from.
    EXPECT_THROW((void)args[n.titled("N")], std::logic_error);
}

}  // namespace
}  // namespace vexa::http
