#pragma once
// The engine registry: one EngineClass per engine, entered by explicit register calls that
// start-up makes in its documented order. An EngineClass holds what an engine's class declares
// (registry name, display name, icon, SQL dialect, kind, OLAP backend, key options, credential
// kinds, file extensions, batch size, whether it previews, its option form) and the factory of
// its engine objects. An engine derived from another starts from a copy of its parent's class
// (EngineClass::derive) and overrides what differs, so a field it does not set keeps its
// parent's value, the registry name included.
//
// The registry is written only while start-up registers engines, on one thread, before any
// request is served; afterwards any number of threads read it without a lock. Its entries are
// never removed, and an EngineClass is immutable once registered.

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "models/auth.hpp"
#include "models/common.hpp"
#include "models/connection.hpp"
#include "util/ordered_map.hpp"

namespace vexa::core {

class Connection;
struct EngineClass;

//! The record an engine object is built from: a connection as a caller describes it, or a
//! stored row.
using ConnectionSource = std::variant<models::ConnectionParams, models::ConnectionItem>;
//! The credential item with which an engine logs in to its source; none when there is none.
using AuthItem = std::optional<models::AuthDataItem>;

//! Builds an engine object of the class `engine` from `params` and the given credential item.
using EngineFactory = std::function<std::shared_ptr<Connection>(
    std::shared_ptr<const EngineClass> engine, ConnectionSource params, AuthItem auth_item)>;

//! The options whose values identify a connection, in key order, unless an engine extends them.
const std::vector<std::string>& base_key_options();

struct EngineClass {
    //! The class's own name, as the registering line shows it ("EngineConnectionPostgres").
    std::string class_name;
    //! The registry name, lower case ("postgres"); a class with an empty name is not registered.
    std::string name;
    std::string display_name;
    std::string icon_file = "olap.svg";
    //! The SQL dialect of the engine's queries (row limits); none: the generic dialect.
    std::optional<std::string> dialect;
    models::ConnectionKind kind = models::ConnectionKind::sql;
    //! The OLAP backend that serves this engine's data as a cube; empty: none.
    std::string olap_backend;
    //! The options that enter the connection key, in this order. An engine that identifies its
    //! connections by more options appends them to its parent's list.
    std::vector<std::string> key_options = base_key_options();
    //! The credential kinds the engine works with (shown to the add-in).
    std::vector<std::string> valid_auth;
    //! Extensions of the data files it opens, lower case, without the dot ("csv").
    std::vector<std::string> extensions;
    //! Rows per batch of a result read from the source.
    std::size_t batch_size = 100'000;
    //! Whether its sources show rows before they are loaded (file previews).
    bool have_preview = false;
    //! Options without which no engine object is built (Connection's construction throws
    //! util::KeyError naming the first one whose checked value is missing or null).
    std::vector<std::string> required_options;
    //! The engine's option form, built anew on every call; none: the empty form.
    std::function<std::vector<models::UserOption>()> options;
    //! Makes the engine objects; none: plain Connection objects.
    EngineFactory factory;

    //! The option form: options() or the empty list.
    [[nodiscard]] std::vector<models::UserOption> custom_option_description() const;
    //! A class derived from this one: every field copied, `class_name` replaced.
    [[nodiscard]] EngineClass derive(std::string derived_class_name) const;
};

//! The factory that makes engine objects of type E, which takes the three arguments of
//! Connection's constructor.
template <class E>
EngineFactory engine_factory() {
    return [](std::shared_ptr<const EngineClass> engine, ConnectionSource params,
              AuthItem auth_item) -> std::shared_ptr<Connection> {
        return std::make_shared<E>(std::move(engine), std::move(params), std::move(auth_item));
    };
}

//! A new engine object of the class `engine` (through its factory), with `auth_item` as its
//! credential item and nothing looked up in the state database (the connection store's
//! build_instance resolves a description first). Throws what the engine's construction throws
//! (Connection's constructor).
[[nodiscard]] std::shared_ptr<Connection> make_engine(
    const std::shared_ptr<const EngineClass>& engine, ConnectionSource params,
    AuthItem auth_item = std::nullopt);

class EngineRegistry {
  public:
    //! Logs "Registering <class_name>" at debug level; an empty `name` ends it there. Otherwise
    //! logs "  <name>" and enters the class in engines() under its name, its kind in
    //! engine_kind(), and the class in engine_extensions() under each of its extensions in
    //! order. An existing entry is replaced in its place: the class registered last wins.
    void register_engine(EngineClass engine);

    //! Engine classes by registry name, in the order of first registration.
    [[nodiscard]] const util::OrderedMap<std::shared_ptr<const EngineClass>>& engines() const {
        return engines_;
    }
    //! Engine kinds by registry name.
    [[nodiscard]] const util::OrderedMap<models::ConnectionKind>& engine_kind() const {
        return engine_kind_;
    }
    //! File engine classes by extension, compared as written.
    [[nodiscard]] const util::OrderedMap<std::shared_ptr<const EngineClass>>& engine_extensions()
        const {
        return engine_extensions_;
    }

  private:
    util::OrderedMap<std::shared_ptr<const EngineClass>> engines_;
    util::OrderedMap<models::ConnectionKind> engine_kind_;
    util::OrderedMap<std::shared_ptr<const EngineClass>> engine_extensions_;
};

//! The process-wide registry that start-up fills.
EngineRegistry& engine_registry();

//! The connection kind of the engine registered as `engine` in engine_registry(), or nullopt.
std::optional<models::ConnectionKind> registered_engine_kind(std::string_view engine);

}  // namespace vexa::core
