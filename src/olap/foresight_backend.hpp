#pragma once
// The OLAP backend of Foresight connections ("foresight"): an empty cube. It loads its
// connection's engine object and answers every question with nothing: no tables, members or
// measures, no member values, a count of 0, no frame for a data query or a drillthrough (the
// Execute road answers those with its fault), and the base's refusal of DAX.
//
// Thread safety: it changes nothing after construction.

#include <memory>
#include <string>
#include <string_view>

#include "xmla/backend.hpp"

namespace vexa::sqlengines {
class EngineConnectionForesight;
}  // namespace vexa::sqlengines

namespace vexa::olap {

class ForesightBackend : public xmla::XMLABackend {
  public:
    //! The registry name of the class.
    static constexpr std::string_view k_name = "foresight";

    //! Loads the stored connection of `model_key`. Throws xmla::XMLAError "404" "Соединение не
    //! найдено" when none is stored, util::ValueError when it is no Foresight connection, and
    //! what loading it throws.
    explicit ForesightBackend(std::string model_key);
    ~ForesightBackend() override;

    //! An empty list.
    std::optional<std::vector<data::Value>> get_values(const mdxparse::Item& item,
                                                       const mdxparse::MDFilter& filter) override;
    //! 0.
    std::optional<std::int64_t> get_count(const mdxparse::Item& item) override;
    //! None (logged as the call ForesightBackend.get_table_data).
    std::optional<data::Batch> get_table_data(const mdxparse::Query& mdx_query) override;
    //! None.
    std::optional<data::Batch> get_data(const mdxparse::Query& mdx_query) override;

    [[nodiscard]] sqlengines::EngineConnectionForesight& connection() const { return *connection_; }

  private:
    std::shared_ptr<sqlengines::EngineConnectionForesight> connection_;
};

//! How the log shows the backend: <ForesightBackend object at 0x...>.
[[nodiscard]] std::string log_repr(const ForesightBackend& backend);

//! Enters ForesightBackend in the backend registry under "foresight". Start-up only.
void register_foresight_backend();

}  // namespace vexa::olap
