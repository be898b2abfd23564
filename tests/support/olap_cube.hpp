#pragma once
// A fake OLAP backend for the tests of the Execute road: it answers get_data, get_table_data and
// exec_dax with batches made afresh by functions the test sets, get_count and get_values with
// set values, and records every call. Batches are written column by column from plain lists.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "data/batch.hpp"
#include "xmla/backend.hpp"

namespace vexa::test {

//! One column of a test batch: texts, integers or floats; none is a missing value.
struct TestColumn {
    std::string name;
    std::variant<std::vector<std::optional<std::string>>, std::vector<std::optional<std::int64_t>>,
                 std::vector<std::optional<double>>>
        values;
};

//! The batch of `columns`, in order.
data::Batch test_batch(std::vector<TestColumn> columns);

class FakeCube : public xmla::XMLABackend {
  public:
    using BatchMaker = std::function<data::Batch()>;

    explicit FakeCube(std::string key = "model") : XMLABackend(std::move(key)) {}

    BatchMaker data;        //!< get_data's answer (none when unset)
    BatchMaker table_data;  //!< get_table_data's answer
    BatchMaker dax;         //!< exec_dax's answer (unset: the base's refusal)
    std::optional<std::int64_t> count = 42;
    std::vector<data::Value> values;

    int reloads = 0;
    std::vector<mdxparse::Query> data_queries;
    std::vector<mdxparse::Item> counted;
    std::vector<mdxparse::MDFilter> listed;
    int table_queries = 0;
    std::vector<std::string> dax_queries;

    [[nodiscard]] int calls() const {
        return reloads +
               static_cast<int>(data_queries.size() + counted.size() + listed.size() +
                                dax_queries.size()) +
               table_queries;
    }

    void update_meta(bool force) override {
        if (force) ++reloads;
    }
    std::optional<std::vector<data::Value>> get_values(const mdxparse::Item&,
                                                       const mdxparse::MDFilter& filter) override {
        listed.push_back(filter);
        return values;
    }
    std::optional<std::int64_t> get_count(const mdxparse::Item& item) override {
        counted.push_back(item);
        return count;
    }
    std::optional<data::Batch> get_table_data(const mdxparse::Query&) override {
        ++table_queries;
        if (!table_data) return std::nullopt;
        return table_data();
    }
    std::optional<data::Batch> get_data(const mdxparse::Query& query) override {
        data_queries.push_back(query);
        if (!data) return std::nullopt;
        return data();
    }
    std::optional<data::Batch> exec_dax(const std::string& query) override {
        dax_queries.push_back(query);
        if (!dax) return XMLABackend::exec_dax(query);
        return dax();
    }
};

}  // namespace vexa::test
