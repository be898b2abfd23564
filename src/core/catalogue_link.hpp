#pragma once
// What an engine object reads of the catalogue while it works: the settings sets applied to what
// it loads (Connection::load_settings). The engine base stands below the catalogue, so it knows
// the catalogue only through this link: the connection store, which builds every stored engine
// object, hands each one the catalogue's own link (Connection::set_catalogue). An object built
// without it applies no settings set.
//
// The catalogue's link is one immutable object for the whole process, read from any thread.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>
#include <vector>

namespace vexa::core {

class CatalogueLink {
  public:
    virtual ~CatalogueLink() = default;

    //! The option maps (each a JSON text or null) of the settings sets applied to the stored
    //! connection `connection_id`, in the order they are merged: to the whole connection, to
    //! `file_name`, to `table_name`, then to that table of that file (empty names count as none).
    [[nodiscard]] virtual std::vector<nlohmann::ordered_json> applied_options(
        std::int64_t connection_id, std::optional<std::string_view> table_name,
        std::optional<std::string_view> file_name) const = 0;
};

}  // namespace vexa::core
