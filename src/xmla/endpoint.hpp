#pragma once
// The XMLA endpoint, POST /xmla/{route_type}/{model_key}: the spreadsheet's OLAP client posts a
// SOAP request and gets a SOAP answer. The endpoint parses the envelope, mints a session id for
// BeginSession, picks the backend that serves the key (a data model for route type local, a
// stored connection with an OLAP backend for connection; a data model is served by the backend
// class registered as "vaz") and hands Discover and Execute to the
// handlers registered for them; every failure becomes a SOAP Fault (xmla/err_handling.hpp).
//
// Backends live in two caches, one per route type, as shared_ptr: dropping an entry never
// disturbs a request that already holds the backend. Each cache operation (look-up, insert,
// invalidate, clear) is one locked step; a backend is built outside the lock, once per key at a
// time (other requests for the key wait for that build, and build again if it failed), and
// stored only when built and not invalidated meanwhile. Requests run on the worker pool; the
// handlers run with the backend's serve_mutex() held, so one backend serves one request at a
// time while other keys run in parallel.

#include <boost/describe/enum.hpp>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "http/route_table.hpp"
#include "models/md_format.hpp"
#include "xml/document.hpp"
#include "xmla/backend.hpp"
#include "xmla/common.hpp"

namespace vexa::xmla {

enum class XMLARouteType { connection, local };
BOOST_DESCRIBE_ENUM(XMLARouteType, connection, local)

//! Bodies above this size are refused before they are parsed (fault "3"): a pivot table sends
//! kilobytes, and the tree of a body of many small elements costs about ten times its size.
inline constexpr std::size_t k_max_request_body = std::size_t{32} << 20;

//! A map from keys to the backends built for them.
class BackendCache {
  public:
    using Build = std::function<std::shared_ptr<XMLABackend>()>;

    //! The backend of `key`: the cached one, else the one another request is building (after
    //! waiting for it), else `build()`'s, stored when no invalidation came meanwhile. Throws
    //! what `build` throws, storing nothing.
    std::shared_ptr<XMLABackend> get_or_build(const std::string& key, const Build& build);
    //! The cached backend of `key`, or null.
    std::shared_ptr<XMLABackend> find(const std::string& key) const;
    //! Drops the entry of `key` (none: nothing); a build under way for it is not stored.
    void invalidate(const std::string& key);
    //! Drops every entry; builds under way are not stored.
    void clear();
    [[nodiscard]] std::size_t size() const;

  private:
    mutable std::mutex mutex_;
    std::condition_variable built_;
    std::unordered_map<std::string, std::shared_ptr<XMLABackend>> entries_;  // guarded by mutex_
    //! Keys being built, each with whether it was invalidated meanwhile; guarded by mutex_.
    std::unordered_map<std::string, bool> building_;
};

//! The cache of route type connection (by connection key) and of local (by model key).
BackendCache& conn_backend_cache();
BackendCache& vaz_backend_cache();

//! Drops the key's entry of the route type's cache; the dropped backend gets no call.
void invalidate_cache(const std::string& model_key, XMLARouteType route_type);

//! Answers a Discover request element: the DiscoverResponse. May throw XMLAError.
using DiscoverHandler =
    std::function<ContentPtr(const xml::Element& request, XMLABackend& backend)>;
//! Answers an Execute request element in the given statement format: the ExecuteResponse.
using ExecuteFunction = std::function<ContentPtr(const xml::Element& request, XMLABackend& backend,
                                                 models::MDFormat format)>;

//! Set by start-up before the router serves (the Discover dispatch, the MDX execution). A
//! request of a kind without a handler is answered with fault "13".
void set_discover_handler(DiscoverHandler handler);
void set_execute_handler(ExecuteFunction handler);

//! The statement format of an Execute request element: Tabular when the first element called
//! Format below it, in document order, holds the text "tabular" in any letter case.
[[nodiscard]] models::MDFormat statement_format(const xml::Element& request);

//! The table holding the endpoint, with the XMLA route layer.
[[nodiscard]] http::RouteTable router();

}  // namespace vexa::xmla
