#pragma once
// The four lookups of a state-database table that each owner binds once to its table (ItemTable,
// the one lookup mechanism of the state tables).
//
// Stateless; the lookups open their own state-database connection per call, or run on the one
// their caller lends them, so they may run on any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "state_database.hpp"
#include "util/record.hpp"

namespace vexa::catalogue {

//! Which row to look up: by its key, its name or its row id.
struct ItemSelector {
    std::optional<std::string> name = std::nullopt;
    std::optional<std::string> key = std::nullopt;
    std::optional<std::int64_t> item_id = std::nullopt;
};

//! The lookups of one state table, bound once by the table's owner. The names are pasted into
//! the statements as they are and come from our own code; every value is a bound parameter.
//! Each lookup opens its own state-database connection, or runs on `connection` when given one
//! (the caller's scope, so that several reads share one connection).
struct ItemTable {
    std::string id_field_name;
    //! Empty for a table without a key column (its rows are found by name or id only);
    //! selecting such a table's rows by key throws std::invalid_argument.
    std::string key_field_name;
    std::string table_name;

    //! The row id of the row with that name, else of the row with that key (the name wins);
    //! none without a match, and none without a database call when neither is given.
    std::optional<std::int64_t> get_item_id(const ItemSelector& selector) const;
    std::optional<std::int64_t> get_item_id(const ItemSelector& selector,
                                            sqlite::SqliteConnection& connection) const;
    //! The key of the row with that name, else of the row with that id (the name wins); none
    //! without a match or without either.
    std::optional<std::string> get_item_key(const ItemSelector& selector) const;
    std::optional<std::string> get_item_key(const ItemSelector& selector,
                                            sqlite::SqliteConnection& connection) const;
    //! The first matching row as the database returns it, selected by id, else name, else key;
    //! none without a match. Throws std::invalid_argument when no selector is given.
    std::optional<sqlite::Row> get_item_raw_record(const ItemSelector& selector) const;
    std::optional<sqlite::Row> get_item_raw_record(const ItemSelector& selector,
                                                   sqlite::SqliteConnection& connection) const;
    //! Every row of the table as the database returns them, on `connection` (one statement):
    //! the columns `columns` (a select list of our own code) or all, in the order `order_by`
    //! (an ordering term of our own code) or in storage order.
    std::vector<sqlite::Row> list_raw_records(sqlite::SqliteConnection& connection,
                                              std::string_view columns = "*",
                                              std::string_view order_by = {}) const;
    //! get_item_raw_record() built into the record R (its columns as the fields of the same
    //! names). Throws util::ValidationError when the row does not fit R.
    template <class R>
    std::optional<R> get_item_record(const ItemSelector& selector) const {
        std::optional<sqlite::Row> row = get_item_raw_record(selector);
        if (!row) return std::nullopt;
        return util::from_json<R>(*row);
    }
};

}  // namespace vexa::catalogue
