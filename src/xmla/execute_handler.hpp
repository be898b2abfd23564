#pragma once
// The Execute road: one ExecuteHandler answers one Execute request. It finds the statement,
// sends a tabular one to the backend's exec_dax and an MDX one through user-variable
// substitution, the reload statement "REFRESH CUBE [Model]" and the parser, then by the kind of
// query to the backend (drillthrough, child count, cell-ordinal, data query) and to the answer
// builders: the grid shaping (xmla/shaping.hpp), the MDDataSet (xmla/mddataset.hpp) and the
// rowset (xmla/rowset_answer.hpp). Every failure is thrown; the XMLA route answers it as a Fault.
//
// Statements are read with their leading XML white space (blank, tab, CR, LF) dropped: clients
// put the statement on a line of its own inside CDATA, and the parser reads from the first
// character.
//
// A handler holds its backend by reference and is used by one request; the answer it returns
// owns everything it writes, so it may be written after the backend has moved on.

#include <optional>
#include <string>

#include "mdxparse/records.hpp"
#include "models/md_format.hpp"
#include "xml/document.hpp"
#include "xmla/backend.hpp"
#include "xmla/common.hpp"
#include "xmla/grid.hpp"
#include "xmla/mddataset.hpp"

namespace vexa::xmla {

class ExecuteHandler {
  public:
    //! `property_type` types the dimension properties an answer declares.
    ExecuteHandler(XMLABackend& backend, MemberPropertyType property_type);

    //! The ExecuteResponse of the request element `content` (Execute): its Command's Statement
    //! through exec_mdx (Multidimensional) or exec_dax (any other format); the empty result
    //! for a missing or empty statement. Throws util::ValueError without a Command.
    [[nodiscard]] ContentPtr exec(const xml::Element& content, models::MDFormat statement_format);
    //! The inner answer of one MDX statement. Throws XMLAError "404" "MDX parsing failed" for
    //! a statement that does not parse, "13" for a MAXROWS number beyond 32 bits, "11" for a
    //! cell-ordinal query over several column items, "13" for key members listed on an axis
    //! that take_listed_members cannot answer and for an answer beyond k_max_answer_cells, and
    //! what the backend and the builders throw. Key members listed on an axis are answered with
    //! their own numbers (take_listed_members, keep_listed).
    [[nodiscard]] ContentPtr exec_mdx(const std::string& mdx_string);
    //! The rowset of the backend's answer to a tabular statement.
    [[nodiscard]] ContentPtr exec_dax(const std::string& query);

  private:
    ContentPtr exec_drill_through();
    ContentPtr exec_child_count();
    ContentPtr exec_cell_ordinal(const std::string& text);
    //! The frame of the backend's answer to a data query. Throws the fault of
    //! k_max_answer_cells for a frame of more rows than the answer may have cells, and
    //! util::Cancelled for a request that is gone.
    Frame answer_frame(const std::optional<data::Batch>& batch) const;
    ContentPtr generate_response();

    XMLABackend& backend_;
    const MemberPropertyType property_type_;
    mdxparse::Query mdx_query_;
    Grid data_;
    ExtAllCounts axis_ext_all_;
};

//! The empty result: `root` in the namespace of empty results.
[[nodiscard]] ContentPtr empty_result();

//! `text` without its leading blanks, tabs, carriage returns and line feeds.
[[nodiscard]] std::string strip_leading_xml_space(std::string_view text);

//! The type name of a dimension property, from the response columns of MDSCHEMA_MEMBERS.
[[nodiscard]] std::optional<std::string> member_property_type(std::string_view name);

//! The endpoint's Execute handler: an ExecuteHandler over `backend` typed by
//! member_property_type.
[[nodiscard]] ContentPtr execute(const xml::Element& request, XMLABackend& backend,
                                 models::MDFormat format);

//! Sets execute as the endpoint's Execute handler. Start-up.
void register_execute_handler();

}  // namespace vexa::xmla
