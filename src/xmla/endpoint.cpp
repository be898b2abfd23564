/*
 * Carries a POST body through size check, SOAP parsing, backend selection and the registered
 * handler to a streamed answer. Selection goes through one of two process-wide caches, whose build
 * callback runs only on a miss. The handlers sit in a separate locked registry, filled by the
 * setters and read on each request. Backend selection comes before the request kind is examined,
 * so a bad key fails first, whatever the kind.
 */
#include "xmla/endpoint.hpp"

#include <memory>
#include <utility>

#include "catalogue/connection_store.hpp"
#include "core/connection.hpp"
#include "data/result_writer.hpp"
#include "http/writer_answer.hpp"
#include "logger_conf.hpp"
#include "util/error.hpp"
#include "util/text_forms.hpp"
#include "util/uuid.hpp"
#include "xmla/err_handling.hpp"
#include "xmla/request.hpp"

namespace vexa::xmla {

namespace {

constexpr std::string_view k_summary =
    "Endpoint for XMLA clients. Expects plain SOAP - negotiation is not supported";

struct Handlers {
    std::mutex mutex;
    DiscoverHandler discover;
    ExecuteFunction execute;
};

// A function-local static is built on first use, and thread-safely, so a setter may run before
// this file's other statics exist.
Handlers& handlers() {
    static Handlers instance;
    return instance;
}

// Returns a copy made under the lock, so the caller runs the handler without holding the
// registry's mutex and requests don't queue on it.
DiscoverHandler discover_handler() {
    Handlers& h = handlers();
    const std::scoped_lock lock(h.mutex);
    return h.discover;
}

ExecuteFunction execute_handler() {
    Handlers& h = handlers();
    const std::scoped_lock lock(h.mutex);
    return h.execute;
}

std::shared_ptr<XMLABackend> build_registered(std::string_view name, const std::string& key) {
    const std::optional<BackendClass> backend_class = get_backend_class(name);
    if (!backend_class) {
        throw util::ValueError("No OLAP backend is registered under the name '" +
                               util::py_lower(name) + "'");
    }
    std::shared_ptr<XMLABackend> backend = backend_class->make(key);
    // Refusing null here lets the request code dereference its backend without a check.
    if (!backend)
        throw util::ValueError("The OLAP backend '" + backend_class->name + "' built nothing");
    return backend;
}

std::shared_ptr<XMLABackend> select_backend(XMLARouteType route_type, const std::string& key) {
    if (route_type == XMLARouteType::local) {
        return vaz_backend_cache().get_or_build(key, [&] { return build_registered("vaz", key); });
    }
    // The connection is loaded inside the callback, so a cached key never touches the store. A
    // throw caches nothing: a connection missing now is looked up again on the next request.
    return conn_backend_cache().get_or_build(key, [&] {
        const std::shared_ptr<core::Connection> connection =
            catalogue::connection_store::load_instance({.key = key});
        if (!connection) throw XMLAError("Соединение не найдено", "404");
        const std::string& olap_backend = connection->engine_class().olap_backend;
        if (olap_backend.empty()) throw XMLAError("Соединение не поддерживает OLAP", "400");
        return build_registered(olap_backend, key);
    });
}

// The answer's writer, which logs the answer's length once it has all gone out.
class LoggedAnswer final : public data::ResultWriter {
  public:
    explicit LoggedAnswer(std::unique_ptr<data::ResultWriter> answer)
        : answer_(std::move(answer)) {}

    [[nodiscard]] std::string_view content_type() const override { return answer_->content_type(); }

    bool next(std::string& out, std::size_t chunk) override {
        // The buffer may already hold bytes, so only the growth counts: 100 bytes before and 164
        // after add 64.
        const std::size_t before = out.size();
        const bool more = answer_->next(out, chunk);
        length_ += out.size() - before;
        if (!more) debug_log("Xmla response with length=" + std::to_string(length_) + " returned");
        return more;
    }

  private:
    const std::unique_ptr<data::ResultWriter> answer_;
    std::size_t length_ = 0;
};

http::Response xmla_root(const std::string& model_key, XMLARouteType route_type,
                         const http::Request& request) {
    debug_log("---- xmla request ----");
    const std::string& body = request.body;
    // The limit itself passes: 33554432 bytes are parsed, one more is refused.
    if (body.size() > k_max_request_body) {
        throw XMLAError(
            "Error parsing query request body too large: " + std::to_string(body.size()) + " bytes",
            "3");
    }
    const SoapRequest soap = read_request(body);
    debug_xml(*soap.document.root());
    const xml::Element& content = soap.content;
    std::optional<std::string> session_id;
    if (soap.begin_session) {
        session_id = util::uuid1();
        debug_log("set session_id=" + *session_id);
    }
    // Every request selects (and may build) its backend before its kind is looked at.
    const std::shared_ptr<XMLABackend> backend = select_backend(route_type, model_key);

    const std::string name = get_tag_name(content);
    ContentPtr answer;
    if (name == "Discover") {
        const DiscoverHandler discover = discover_handler();
        if (!discover) throw util::ValueError("Discover requests are not served yet");
        // The lock ends with this branch, before the answer is wrapped for writing, so later
        // writing can't count on holding it.
        const std::scoped_lock lock(backend->serve_mutex());
        answer = discover(content, *backend);
    } else if (name == "Execute") {
        // The format is worked out before the backend is locked, which keeps the locked stretch
        // down to the handler's own work.
        const models::MDFormat format = statement_format(content);
        const ExecuteFunction execute = execute_handler();
        if (!execute) throw util::ValueError("Execute requests are not served yet");
        const std::scoped_lock lock(backend->serve_mutex());
        answer = execute(content, *backend, format);
    } else {
        return soap_error_response("404", "Не поддерживаемый тип запроса " + name);
    }
    return http::writer_answer(
        std::make_unique<LoggedAnswer>(soap_writer(session_id, std::move(answer))));
}

}  // namespace

// The first caller to find neither an entry nor a build marks the key and builds unlocked; the
// others wait. The callback must not ask this cache for the same key, since it would wait for
// itself.
std::shared_ptr<XMLABackend> BackendCache::get_or_build(const std::string& key,
                                                        const Build& build) {
    std::unique_lock lock(mutex_);
    // Both maps are checked again after each wake, because the condition variable is shared by all
    // keys and may wake spuriously. A waiter that finds neither, as after a failed build, becomes
    // the next builder.
    for (;;) {
        if (const auto found = entries_.find(key); found != entries_.end()) return found->second;
        if (!building_.contains(key)) break;
        built_.wait(lock);
    }
    building_.emplace(key, false);
    lock.unlock();
    std::shared_ptr<XMLABackend> backend;
    try {
        backend = build();
    } catch (...) {
        // Removing the mark before waking the waiters is essential: left in place, it would keep
        // them waiting for good.
        lock.lock();
        building_.erase(key);
        built_.notify_all();
        throw;
    }
    lock.lock();
    // If A builds a key while B waits and the key is invalidated, A still gets its backend, but it
    // isn't stored, so B builds a fresh one.
    const bool invalidated = building_.at(key);
    building_.erase(key);
    if (!invalidated && backend) entries_.insert_or_assign(key, backend);
    built_.notify_all();
    return backend;
}

std::shared_ptr<XMLABackend> BackendCache::find(const std::string& key) const {
    const std::scoped_lock lock(mutex_);
    const auto found = entries_.find(key);
    return found == entries_.end() ? nullptr : found->second;
}

void BackendCache::invalidate(const std::string& key) {
    const std::scoped_lock lock(mutex_);
    entries_.erase(key);
    // The mark is set rather than erased; erasing it would let a second build of the key start
    // beside the first.
    if (const auto found = building_.find(key); found != building_.end()) found->second = true;
}

void BackendCache::clear() {
    const std::scoped_lock lock(mutex_);
    entries_.clear();
    for (auto& [key, invalidated] : building_) invalidated = true;
}

std::size_t BackendCache::size() const {
    const std::scoped_lock lock(mutex_);
    return entries_.size();
}

BackendCache& conn_backend_cache() {
    static BackendCache cache;
    return cache;
}

BackendCache& vaz_backend_cache() {
    static BackendCache cache;
    return cache;
}

// The conditional yields a reference, so the shared cache itself is changed, not a copy.
void invalidate_cache(const std::string& model_key, XMLARouteType route_type) {
    (route_type == XMLARouteType::local ? vaz_backend_cache() : conn_backend_cache())
        .invalidate(model_key);
}

void set_discover_handler(DiscoverHandler handler) {
    Handlers& h = handlers();
    const std::scoped_lock lock(h.mutex);
    h.discover = std::move(handler);
}

void set_execute_handler(ExecuteFunction handler) {
    Handlers& h = handlers();
    const std::scoped_lock lock(h.mutex);
    h.execute = std::move(handler);
}

// Without a Format text nothing is logged, and the empty optional goes to format_of, which decides
// the result.
models::MDFormat statement_format(const xml::Element& request) {
    const std::optional<std::string> text = format_text(request);
    if (text) {
        debug_log("found format");
        debug_log(*text);
    }
    return format_of(text);
}

http::RouteTable router() {
    // The handler captures these descriptors by value because the locals are gone once router
    // returns; the same ones are listed in params.
    http::RouteTable table("", {}, xmla_route_layer());
    const auto model_key = http::path<std::string>("model_key");
    const auto route_type = http::path<XMLARouteType>("route_type");
    table.add(
        {.method = "POST",
         .path = "/xmla/{route_type}/{model_key}",
         .name = "xmla_root",
         .handler =
             [=](http::Args& a) { return xmla_root(a[model_key], a[route_type], a.request()); },
         .params = {model_key, route_type},
         .summary = std::string(k_summary)});
    return table;
}

}  // namespace vexa::xmla
