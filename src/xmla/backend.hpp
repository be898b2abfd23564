#pragma once
// The OLAP backend interface: what a source must provide to be offered as the one cube of the
// XMLA server. A backend is one object per served key (a data model's key, or the key of a
// stored connection whose engine names a backend in olap_backend); the XMLA endpoint keeps it
// in its caches and hands it to Discover (metadata) and Execute (data).
//
// Backend classes enter one registry through register_xmla_backend(), called by start-up in
// order; the registry is read-only afterwards and may be read from any thread without locks.
//
// Thread safety: a backend is shared by all requests for its key. The endpoint holds
// serve_mutex() for the whole of a Discover or Execute, so a backend's operations run one at a
// time and metadata is never read while it is being reloaded; implementations need no locks of
// their own for that.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "data/batch.hpp"
#include "data/value.hpp"
#include "mdxparse/records.hpp"
#include "util/ordered_map.hpp"
#include "xmla/pivot_item.hpp"

namespace vexa::xmla {

class XMLABackend {
  public:
    //! Sets the key; loads nothing.
    explicit XMLABackend(std::string model_key);
    virtual ~XMLABackend();
    XMLABackend(const XMLABackend&) = delete;
    XMLABackend& operator=(const XMLABackend&) = delete;

    //! Empties members, then measures, then tables, in place.
    virtual void clear();
    //! Makes members, measures and tables current; returns at once when they are loaded and
    //! `force` is false. The base does nothing.
    virtual void update_meta(bool force = false);
    //! Lets go of what the backend holds open; the base does nothing.
    virtual void disconnect();

    //! update_meta(), then the backend's own containers (not copies).
    virtual const std::vector<PivotItem>& get_members();
    virtual const util::OrderedMap<MeasureItem>& get_measures();
    virtual const std::vector<std::string>& get_tables();

    //! The distinct member values of one hierarchy, narrowed by `filter`; the base gives none.
    virtual std::optional<std::vector<data::Value>> get_values(const mdxparse::Item& item,
                                                               const mdxparse::MDFilter& filter);
    //! The number of distinct members of one hierarchy; the base gives none.
    virtual std::optional<std::int64_t> get_count(const mdxparse::Item& item);
    //! The rows of a drillthrough statement; the base gives none.
    virtual std::optional<data::Batch> get_table_data(const mdxparse::Query& mdx_query);
    //! The aggregated data of a data statement; the base gives none.
    virtual std::optional<data::Batch> get_data(const mdxparse::Query& mdx_query);
    //! Runs a statement of the tabular format. The base throws XMLAError "DAX not supported",
    //! code "404".
    virtual std::optional<data::Batch> exec_dax(const std::string& dax_query);

    [[nodiscard]] const std::string& model_key() const { return model_key_; }
    //! Held by the endpoint for a whole Discover or Execute on this backend.
    [[nodiscard]] std::mutex& serve_mutex() { return serve_mutex_; }

  protected:
    std::vector<PivotItem> members;
    util::OrderedMap<MeasureItem> measures;
    std::vector<std::string> tables;

  private:
    const std::string model_key_;
    std::mutex serve_mutex_;
};

//! A backend class: its lower-case registry name, its class name (for the log) and how it is
//! built for a key (which may throw, XMLAError among others).
struct BackendClass {
    std::string name;
    std::string class_name;
    std::function<std::shared_ptr<XMLABackend>(const std::string& model_key)> make;
};

//! Logs "Registering XMLA backend <class_name>" and "  <name>" at debug level and enters the
//! class under its name, replacing one registered before under that name. Start-up only.
void register_xmla_backend(BackendClass backend_class);

//! The class registered under the lower-cased `name`, or none (an empty or unknown name is
//! logged at error level, core::get_named_class).
[[nodiscard]] std::optional<BackendClass> get_backend_class(std::string_view name);

//! The names registered, in the order they first joined.
[[nodiscard]] std::vector<std::string> backend_names();

//! How the log shows a backend object of the class `class_name`: <class_name object at 0x...>.
[[nodiscard]] std::string backend_repr(std::string_view class_name, const XMLABackend& backend);

}  // namespace vexa::xmla

namespace mdxparse {
//! How the log shows a parsed statement handed to a backend: <mdx.Query object at 0x...>.
[[nodiscard]] std::string log_repr(const Query& query);
}  // namespace mdxparse
