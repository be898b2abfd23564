#pragma once
// The OLAP backend of Visiology connections ("visiology"): one dataset of the Visiology BI
// platform served as the one cube. Its tables, members (one per column) and measures are the
// dataset's model, read once from the platform's formula engine; a data query is written as DAX
// (olap/dax.hpp), every subtotal level one statement of one request, and the answers are joined
// into the frame of the Execute road (olap/dax_frames.hpp). Member values and counts,
// drillthroughs and DAX statements of the tabular format go the same way. The backend reaches
// the platform only through its own engine object's api_call (sqlengines/visiology.hpp).
//
// Thread safety: one instance serves every request for its connection key, and the XMLA
// endpoint holds its serve_mutex() around each request (xmla/backend.hpp): the model, the
// member counts and the engine object's token need no lock of their own.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mdxparse/records.hpp"
#include "olap/dax_frames.hpp"
#include "xmla/backend.hpp"

namespace vexa::sqlengines {
class EngineConnectionVisiology;
}  // namespace vexa::sqlengines

namespace vexa::olap {

class VisiologyBackend : public xmla::XMLABackend {
  public:
    //! The registry name of the class.
    static constexpr std::string_view k_name = "visiology";

    //! Loads the stored connection of `model_key`; sends nothing. Throws xmla::XMLAError "404"
    //! "Соединение не найдено" when none is stored, util::ValueError when it is no Visiology
    //! connection, and what loading it throws.
    explicit VisiologyBackend(std::string model_key);
    ~VisiologyBackend() override;

    //! Loads the dataset's model (its tables, columns and measures; a later measure of one name
    //! replaces an earlier one) unless members are loaded and `force` is false. A forced load
    //! empties the model first; a load that fails leaves the model as it was before the request
    //! (empty after a forced one). Member counts are kept. Throws what api_call throws, and
    //! util::ValueError for a model document of another shape.
    void update_meta(bool force = false) override;

    //! The measure named by the item's column. Throws xmla::XMLAError "404" "Inconsistent
    //! measure metadata".
    [[nodiscard]] const xmla::MeasureItem& get_true_measure(const mdxparse::Item& item) const;
    //! The DAX text of the data query under the connection's cell limit (compose_dax_query).
    [[nodiscard]] std::string compose_dax_query(const mdxparse::Query& mdx_query) const;
    //! Sends `dax_query` to the dataset's formula engine in one request and answers the frames
    //! of its results. Throws what api_call and dax_frames throw.
    [[nodiscard]] std::vector<DaxFrame> dax_request(const std::string& dax_query);

    //! The frame of the data query (join_frames over the answers of compose_dax_query's text,
    //! one request). Throws what update_meta, compose_dax_query and dax_request throw, and
    //! util::ValueError for an answer without results.
    std::optional<data::Batch> get_data(const mdxparse::Query& mdx_query) override;
    //! The distinct values of the item's column in the platform's order (values_dax; `filter`
    //! is not applied), none for an answer without results.
    std::optional<std::vector<data::Value>> get_values(const mdxparse::Item& item,
                                                       const mdxparse::MDFilter& filter) override;
    //! The number of get_values of the item's column, asked once per column reference for the
    //! backend's life (a forced load keeps it).
    std::optional<std::int64_t> get_count(const mdxparse::Item& item) override;
    //! The first frame of the drillthrough statement (drillthrough_dax). Throws
    //! xmla::XMLAError "404" "No filters defined in Drillthrough" for a statement without
    //! filters, util::ValueError for one without a measure or an answer without results, and
    //! what get_true_measure and dax_request throw.
    std::optional<data::Batch> get_table_data(const mdxparse::Query& mdx_query) override;
    //! The first frame of the answer to `dax_query` sent as it is (the model is not loaded).
    //! Throws xmla::XMLAError "200" "Empty result" for an answer without results.
    std::optional<data::Batch> exec_dax(const std::string& dax_query) override;

    //! The connection's engine object.
    [[nodiscard]] sqlengines::EngineConnectionVisiology& connection() const { return *connection_; }

  private:
    //! The first frame of `dax_query`'s answer; util::ValueError naming `what` when there is none.
    [[nodiscard]] DaxFrame first_frame(const std::string& dax_query, std::string_view what);

    std::shared_ptr<sqlengines::EngineConnectionVisiology> connection_;
    //! Member counts by column reference.
    std::map<std::string, std::int64_t> count_cache_;
};

//! How the log shows the backend: <VisiologyBackend object at 0x...>.
[[nodiscard]] std::string log_repr(const VisiologyBackend& backend);

//! Enters VisiologyBackend in the backend registry under "visiology". Start-up only.
void register_visiology_backend();

}  // namespace vexa::olap
