/*
 * Names the column type that fits a single data value, and turns a new connection's body into
 * editable parameters. The first looks only at the type the value holds and converts nothing.
 */
#include "models/connection.hpp"

#include <type_traits>

namespace vexa::models {

DType preview_dtype(const data::Value& value) {
    return std::visit(
        [](const auto& v) {
            using T = std::decay_t<decltype(v)>;
            // The tests compare exact types, so no numeric conversion blurs them: true gives
            // boolean, a 64-bit 1 gives int_, 1.0 gives float_.
            if constexpr (std::is_same_v<T, bool>) {
                return DType::boolean;
            } else if constexpr (std::is_same_v<T, std::int64_t> ||
                                 std::is_same_v<T, std::uint64_t> ||
                                 std::is_same_v<T, data::Int128>) {
                return DType::int_;
            } else if constexpr (std::is_same_v<T, double>) {
                return DType::float_;
            } else if constexpr (std::is_same_v<T, data::Timestamp>) {
                return DType::datetime;
            } else if constexpr (std::is_same_v<T, util::Date>) {
                return DType::date;
            } else {
                // Every alternative not tested above ends here, so a type newly added to the
                // value's storage is reported as string until it gets its own branch.
                return DType::string;
            }
        },
        value.storage());
}

ConnectionParams NewConnectionParams::to_params() const {
    ConnectionParams params;
    util::assign(params, &ConnectionParams::name, name);
    util::assign(params, &ConnectionParams::engine, engine);
    util::assign(params, &ConnectionParams::auth_key, auth_key);
    util::assign(params, &ConnectionParams::custom_options, custom_options);
    return params;
}

}  // namespace vexa::models
