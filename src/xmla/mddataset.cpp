/*
 * Turns a parsed query and its result grid into the MDDataSet XML document, in two stages.
 * Construction takes over the grid, builds one Axis for the column items and one for the row
 * items, computes the display flags with display_infos and rejects bad input. After that
 * write_next is called repeatedly: it emits the head, then the tuples, then the cells, and keeps
 * its position in member cursors so that a piece can end after a tuple or a cell. Elements stay
 * open between calls, so one answer must go through one writer from start to end. Cells are
 * dropped as they are written, so an answer can be written once.
 */
#include "xmla/mddataset.hpp"

#include <charconv>
#include <utility>

#include "logger_conf.hpp"
#include "util/error.hpp"
#include "xmla/execute_xsds.hpp"
#include "xmla/mdx_utils.hpp"

namespace vexa::xmla {

namespace {

constexpr std::string_view k_mddataset_ns = "urn:schemas-microsoft-com:xml-analysis:mddataset";
// A threshold, not a limit: write_next tests it after a whole tuple or cell, so a piece runs over
// by part of the last one.
constexpr std::size_t k_piece = 64 * 1024;
constexpr std::size_t k_logged_labels = 20;
constexpr std::int64_t k_drilled_down = 65536;
constexpr std::int64_t k_same_parent = 131072;

// With 70000 members the count stays 65535 and the sum with k_drilled_down is 131071. One more
// would make 131072, which is k_same_parent.
std::int64_t capped(std::int64_t count) { return std::min(count, k_display_count_cap); }

// Matches the exact text, so numbers and missing values are regular members. MdxNames tests the
// text form for the same word; the two must agree, or a member's names would contradict its LNum
// and DisplayInfo.
bool is_all(const Cell& value) {
    const std::string* text = std::get_if<std::string>(&value);
    return text != nullptr && *text == "All";
}

// A cell property the answer declares: its element, and its type (empty: none).
struct CellPropertyInfo {
    std::string_view name;
    std::string_view element;
    std::string_view type;
};

// VALUE declares no type here, as write_cell puts an xsi:type on the Value element itself.
constexpr CellPropertyInfo k_cell_properties[] = {
    {"VALUE", "Value", ""},
    {"CELL_ORDINAL", "CellOrdinal", "xsd:unsignedInt"},
    {"FORMATTED_VALUE", "FmtValue", "xsd:string"},
    {"FORMAT_STRING", "FormatString", "xsd:string"},
    {"LANGUAGE", "Language", "xsd:unsignedInt"},
    {"BACK_COLOR", "BackColor", "xsd:unsignedInt"},
    {"FORE_COLOR", "ForeColor", "xsd:unsignedInt"},
    {"FONT_FLAGS", "FontFlags", "xsd:int"},
};

// The pointer leads into the static table. Null means an unknown name, which write_head skips
// without an error.
const CellPropertyInfo* cell_property_info(std::string_view name) {
    for (const CellPropertyInfo& info : k_cell_properties) {
        if (info.name == name) return &info;
    }
    return nullptr;
}

// One axis as it is written: its items with their hierarchies, its labels, the requested
// dimension properties with their types, and every member's DisplayInfo.
struct Axis {
    std::string name;
    std::vector<mdxparse::Item> items;
    // Parallel to items: entry i of a label belongs to items[i] and hierarchies[i].
    std::vector<std::string> hierarchies;
    std::vector<Label> labels;
    std::vector<std::string> properties;
    // Parallel to properties, already prefixed with "xsd:".
    std::vector<std::string> property_types;
    // Indexed by a label's position in labels, so the labels must not be reordered or filtered
    // once this is computed.
    DisplayInfos display;
};

void append_number(std::string& out, std::int64_t number) {
    // The longest int64 text is 20 characters with its sign, so to_chars cannot run out of room
    // and its error code needs no check.
    char buffer[24];
    out.append(buffer, std::to_chars(buffer, buffer + sizeof buffer, number).ptr);
}

std::string number_text(std::int64_t number) {
    std::string text;
    append_number(text, number);
    return text;
}

class MDDataSet final : public Content {
  public:
    // Copies what it needs from the query and takes the grid, so the answer does not depend on the
    // arguments afterwards. The checks belong here because an exception in write_next would come
    // when part of the document is already out.
    MDDataSet(const mdxparse::Query& query, Grid data, const ExtAllCounts& axis_ext_all,
              const MemberPropertyType& property_type)
        : cell_property_(query.cell_property), schema_(xml::parse_document(execute_xsd)) {
        // Both sizes are read before the labels are moved away. They count the grid's labels even
        // when the query has no items for that axis and the axis is not written, so the number of
        // cells stays right.
        const std::size_t columns = data.column_labels.size();
        rows_ = data.row_labels.size();
        columns_ = columns;
        if (!query.columns.empty()) {
            std::vector<Label> labels = std::move(data.column_labels);
            // With one measure and row items the grid's column labels carry the measure's name
            // in front.
            if (query.measures.size() == 1 && !query.rows.empty()) {
                // For one column item a label {"Sales", "2024"} becomes {"2024"}. Left as it was,
                // its two entries would be more than the single item and make_axis would reject
                // it. A label of one entry throws, since dropping it would leave a tuple without
                // members.
                for (Label& label : labels) {
                    if (label.size() < 2) {
                        throw util::ValueError("The column labels hold no measure level to drop: " +
                                               std::to_string(label.size()) + " entry per label");
                    }
                    label.erase(label.begin());
                }
            }
            axes_.push_back(make_axis("Axis0", query.columns, std::move(labels),
                                      query.col_dim_properties, axis_ext_all, property_type));
        }
        if (!query.rows.empty()) {
            axes_.push_back(make_axis("Axis1", query.rows, std::move(data.row_labels),
                                      query.row_dim_properties, axis_ext_all, property_type));
        }
        cells_ = std::move(data.cells);
        // Decides whether cell text is produced at all. When neither property is requested, the
        // cells go out with their ordinal alone and their texts need no check.
        write_value_ = false;
        for (const std::string& entry : cell_property_) {
            if (entry == "VALUE" || entry == "FORMATTED_VALUE") write_value_ = true;
        }
        if (write_value_) {
            // Text cells are the ones that can hold characters XML forbids; the other kinds have
            // generated text forms.
            for (const Cell& cell : cells_) {
                if (const std::string* text = std::get_if<std::string>(&cell))
                    xml::Writer::validate_text(*text);
            }
        }
    }

    // Returns true while more remains and false once the root is closed; a call after that writes
    // nothing and returns false again. The head is not split, so the first piece holds it whole,
    // followed by at least one tuple or cell if there is any.
    bool write_next(xml::Writer& out) override {
        const std::size_t start = out.size();
        auto full = [&] { return out.size() - start >= k_piece; };
        if (phase_ == Phase::start) {
            write_head(out);
            phase_ = Phase::axes;
            out.start_element("Axes");
        }
        while (phase_ == Phase::axes) {
            // Also reached at once when the query has no axes, which leaves Axes empty.
            if (axis_ == axes_.size()) {
                out.end_element();
                out.start_element("CellData");
                phase_ = Phase::cells;
                break;
            }
            const Axis& axis = axes_[axis_];
            // Marks an axis that is not yet opened. The cursor advances before write_next can
            // return, so a resumed axis has a cursor of at least 1 and its opening tags are not
            // repeated. An axis without labels is opened here and closed right below.
            if (tuple_ == 0) {
                log_axis(axis);
                out.start_element("Axis");
                out.attribute("name", axis.name);
                out.start_element("Tuples");
            }
            while (tuple_ < axis.labels.size()) {
                write_tuple(out, axis, tuple_);
                // Must come before the size test, or the next call would write the same tuple
                // again.
                ++tuple_;
                if (full()) return true;
            }
            out.end_element();
            out.end_element();
            ++axis_;
            tuple_ = 0;
        }
        if (phase_ == Phase::cells) {
            // The cells must number at least rows times columns; this is not checked here. The
            // order is row after row, so with 3 columns the cell at row 1, column 2 has ordinal 1
            // * 3 + 2 = 5.
            const std::size_t total = rows_ * columns_;
            while (cell_ < total) {
                write_cell(out, cell_);
                // A written cell is done with.
                cells_[cell_] = Cell();
                ++cell_;
                if (full()) return true;
            }
            // Closes CellData, then root.
            out.end_element();
            out.end_element();
            phase_ = Phase::done;
        }
        return false;
    }

  private:
    enum class Phase { start, axes, cells, done };

    // Builds an axis completely before any output. Throws for an unknown property, for a label
    // with more entries than items, and for text or names XML cannot carry.
    static Axis make_axis(std::string name, const std::vector<mdxparse::Item>& items,
                          std::vector<Label> labels, const std::vector<std::string>& properties,
                          const ExtAllCounts& axis_ext_all,
                          const MemberPropertyType& property_type) {
        Axis axis;
        axis.name = std::move(name);
        axis.items = items;
        for (const mdxparse::Item& item : items) {
            xml::Writer::validate_text(item.table);
            xml::Writer::validate_text(item.column);
            xml::Writer::validate_text(item.level);
            axis.hierarchies.push_back(MdxNames(item).hierarchy);
        }
        for (const std::string& property : properties) {
            const std::optional<std::string> type = property_type(property);
            if (!type) throw util::KeyError(property);
            // The property becomes an element name in the axis description and in the members, so
            // it must pass the stricter rule for names, not the one for text.
            xml::Writer::validate_name(property);
            axis.properties.push_back(property);
            axis.property_types.push_back("xsd:" + *type);
        }
        for (const Label& label : labels) {
            // write_tuple reads items[i] for entry i, so a longer label would read past the end. A
            // shorter one is accepted and yields fewer members.
            if (label.size() > items.size()) {
                throw util::ValueError("A label of " + axis.name + " has " +
                                       std::to_string(label.size()) + " entries for " +
                                       std::to_string(items.size()) + " items");
            }
            for (const Cell& value : label) {
                if (const std::string* text = std::get_if<std::string>(&value))
                    xml::Writer::validate_text(*text);
            }
        }
        // Needs the labels, so it has to run before they are moved into the axis.
        axis.display = display_infos(axis.hierarchies, labels, axis_ext_all);
        axis.labels = std::move(labels);
        return axis;
    }

    // Leaves root open for the axes and cells that write_next adds; OlapInfo is closed here.
    void write_head(xml::Writer& out) {
        out.start_element("root");
        out.namespace_declaration("", k_mddataset_ns);
        for (const auto& [prefix, uri] : response_nsmap()) out.namespace_declaration(prefix, uri);
        xml::write_element(out, *schema_.root());
        out.start_element("OlapInfo");
        out.start_element("CubeInfo");
        out.start_element("Cube");
        out.text_element("CubeName", CUBE_NAME);
        // Each of the two elements switches the default namespace to engine_ns for itself; their
        // siblings stay in the dataset namespace.
        for (const std::string_view update : {"LastDataUpdate", "LastSchemaUpdate"}) {
            out.start_element(update);
            out.namespace_declaration("", engine_ns);
            out.text(xml_now());
            out.end_element();
        }
        out.end_element();
        out.end_element();
        out.start_element("AxesInfo");
        for (const Axis& axis : axes_) write_axis_info(out, axis);
        out.end_element();
        out.start_element("CellInfo");
        // Follows the order of the request, and a property requested twice is declared twice.
        for (const std::string& entry : cell_property_) {
            const CellPropertyInfo* info = cell_property_info(entry);
            if (info == nullptr) continue;
            out.start_element(info->element);
            out.attribute("name", info->name);
            if (!info->type.empty()) out.attribute("type", info->type);
            out.end_element();
        }
        out.end_element();
        out.end_element();
    }

    static void declare(xml::Writer& out, std::string_view element, const std::string& name,
                        std::string_view type) {
        out.start_element(element);
        out.attribute("name", name);
        out.attribute("type", type);
        out.end_element();
    }

    static void write_axis_info(xml::Writer& out, const Axis& axis) {
        out.start_element("AxisInfo");
        out.attribute("name", axis.name);
        for (const std::string& hierarchy : axis.hierarchies) {
            out.start_element("HierarchyInfo");
            out.attribute("name", hierarchy);
            // The declared name is the hierarchy plus the property in brackets, such as
            // "[Date].[Year].[MEMBER_UNIQUE_NAME]".
            declare(out, "UName", hierarchy + ".[MEMBER_UNIQUE_NAME]", "xsd:string");
            declare(out, "Caption", hierarchy + ".[MEMBER_CAPTION]", "xsd:string");
            declare(out, "LName", hierarchy + ".[LEVEL_UNIQUE_NAME]", "xsd:string");
            declare(out, "LNum", hierarchy + ".[LEVEL_NUMBER]", "xsd:int");
            declare(out, "DisplayInfo", hierarchy + ".[DISPLAY_INFO]", "xsd:unsignedInt");
            for (std::size_t p = 0; p < axis.properties.size(); ++p) {
                declare(out, axis.properties[p], hierarchy + ".[" + axis.properties[p] + "]",
                        axis.property_types[p]);
            }
            out.end_element();
        }
        out.end_element();
    }

    // Runs once per axis, when its first tuple is due. The level is tested first so that no text
    // is built when debug logging is off.
    static void log_axis(const Axis& axis) {
        if (!log_enabled(LogLevel::debug)) return;
        std::string text = "axis_data: (" + std::to_string(axis.labels.size()) + ", " +
                           std::to_string(axis.items.size()) + ")";
        for (std::size_t i = 0; i < std::min(axis.labels.size(), k_logged_labels); ++i) {
            text += "\nrow";
            for (const Cell& value : axis.labels[i]) {
                text += ' ';
                append_cell_text(text, value);
            }
        }
        debug_log(text);
    }

    // For the item Date, Year the value 2024 gives UName "[Date].[Year].&[2024]", LName
    // "[Date].[Year].[Year]" and LNum 1. The value "All" gives "[Date].[Year].[All]",
    // "[Date].[Year].[(All)]" and LNum 0.
    void write_tuple(xml::Writer& out, const Axis& axis, std::size_t index) {
        const Label& label = axis.labels[index];
        out.start_element("Tuple");
        for (std::size_t i = 0; i < label.size(); ++i) {
            const Cell& value = label[i];
            // The shared buffer holds the member's text until Caption is written, so nothing in
            // between may reuse it. number_text returns its own string for that reason.
            text_.clear();
            append_cell_text(text_, value);
            const MdxNames names(axis.items[i], text_);
            const bool all = is_all(value);
            out.start_element("Member");
            out.attribute("Hierarchy", names.hierarchy);
            out.text_element("UName", names.unique);
            out.text_element("Caption", text_);
            out.text_element("LName", names.level);
            out.text_element("LNum", all ? "0" : "1");
            out.text_element("DisplayInfo", number_text(axis.display.at(index, i)));
            for (const std::string& property : axis.properties) {
                if (property == "PARENT_UNIQUE_NAME") {
                    // The All member is the top of its hierarchy and MdxNames leaves its parent
                    // empty, so the element is omitted.
                    if (!all) out.text_element(property, names.parent);
                } else if (property == "HIERARCHY_UNIQUE_NAME") {
                    out.text_element(property, names.hierarchy);
                } else if (property == "MEMBER_TYPE") {
                    out.text_element(property, all ? "2" : "1");
                }
            }
            out.end_element();
        }
        out.end_element();
    }

    // Uses text_ twice, first for the ordinal and then for the value, so the attribute must be
    // written before the buffer is cleared again.
    void write_cell(xml::Writer& out, std::size_t ordinal) {
        const Cell& cell = cells_[ordinal];
        text_.clear();
        append_number(text_, static_cast<std::int64_t>(ordinal));
        out.start_element("Cell");
        out.attribute("CellOrdinal", text_);
        if (write_value_) {
            text_.clear();
            append_cell_text(text_, cell);
        }
        for (const std::string& entry : cell_property_) {
            if (entry == "VALUE") {
                // Skips the Value element alone. The Cell with its ordinal is still written, and a
                // requested FmtValue still carries the text form.
                if (is_empty_value(cell)) continue;
                out.start_element("Value");
                out.attribute("xsi:type", "xsd:double");
                out.text(text_);
                out.end_element();
            } else if (entry == "FORMATTED_VALUE") {
                out.text_element("FmtValue", text_);
            }
        }
        out.end_element();
    }

    const std::vector<std::string> cell_property_;
    const xml::Document schema_;
    std::vector<Axis> axes_;
    std::vector<Cell> cells_;
    std::size_t rows_ = 0;
    std::size_t columns_ = 0;
    bool write_value_ = false;
    Phase phase_ = Phase::start;
    // The position between calls: the current axis, the next tuple in it and the next cell.
    std::size_t axis_ = 0;
    std::size_t tuple_ = 0;
    std::size_t cell_ = 0;
    // Scratch text reused across members and cells, which spares an allocation for each; its
    // content means nothing between calls.
    std::string text_;
};

}  // namespace

// One pass over the labels. An All member's value depends on what follows it, so it is filled in
// later, at the next All of its hierarchy or at the end. For labels All, A, B, All, C of one
// hierarchy the values are 65538, 0, 131072, 65537, 0.
DisplayInfos display_infos(const std::vector<std::string>& hierarchies,
                           const std::vector<Label>& labels, const ExtAllCounts& axis_ext_all) {
    // Per hierarchy: where its latest "All" member is (still open), and how many regular
    // members followed it.
    struct Open {
        std::optional<std::pair<std::size_t, std::size_t>> last_all;
        std::int64_t counter = 0;
    };
    DisplayInfos display;
    for (const Label& label : labels) display.width = std::max(display.width, label.size());
    // Zero is the final value for members that come before any All of their hierarchy, and for
    // entries beyond the given hierarchies.
    display.values.assign(labels.size() * display.width, 0);
    const auto value = [&](std::size_t label, std::size_t entry) -> std::int64_t& {
        return display.values[label * display.width + entry];
    };
    // Keyed by hierarchy name, not by position, so two items of the same hierarchy share one
    // state. The search is linear in the number of distinct hierarchies.
    std::vector<std::pair<std::string, Open>> open;  // in order of first entry
    auto state = [&](const std::string& hierarchy) -> Open& {
        for (auto& [key, value] : open) {
            if (key == hierarchy) return value;
        }
        // Adding an entry may move the others, so a reference from an earlier call must not be
        // used after this one.
        return open.emplace_back(hierarchy, Open{}).second;
    };
    auto close_drilled = [&](Open& hierarchy) {
        return hierarchy.counter > 0 ? k_drilled_down + capped(hierarchy.counter) : 0;
    };
    for (std::size_t l = 0; l < labels.size(); ++l) {
        const Label& label = labels[l];
        for (std::size_t i = 0; i < label.size() && i < hierarchies.size(); ++i) {
            Open& hierarchy = state(hierarchies[i]);
            if (is_all(label[i])) {
                // A new All closes the previous one, which gets 0 if no regular member came
                // between them. The counts from outside are not consulted here.
                if (hierarchy.last_all) {
                    const auto [at_label, at_entry] = *hierarchy.last_all;
                    value(at_label, at_entry) = close_drilled(hierarchy);
                }
                hierarchy.last_all = std::pair(l, i);
                hierarchy.counter = 0;
            } else if (hierarchy.last_all) {
                // The first member after an All has no sibling before it and reads 0; later ones
                // carry the flag.
                value(l, i) = hierarchy.counter == 0 ? 0 : k_same_parent;
                ++hierarchy.counter;
            }
        }
    }
    for (auto& [key, hierarchy] : open) {
        if (!hierarchy.last_all) continue;
        const auto [at_label, at_entry] = *hierarchy.last_all;
        std::int64_t closed = close_drilled(hierarchy);
        // The last All of a hierarchy with nothing below it takes its count from axis_ext_all,
        // capped but without the drilled-down flag: a count of 5 reads 5, not 65541. A hierarchy
        // that is not listed reads 0.
        if (hierarchy.counter == 0) {
            const auto ext = axis_ext_all.find(key);
            closed = ext == axis_ext_all.end() ? 0 : capped(ext->second);
        }
        value(at_label, at_entry) = closed;
    }
    return display;
}

// The counts and the type lookup are used during construction alone and need not outlive this
// call.
ContentPtr generate_response(const mdxparse::Query& query, Grid data,
                             const ExtAllCounts& axis_ext_all,
                             const MemberPropertyType& property_type) {
    return std::make_unique<MDDataSet>(query, std::move(data), axis_ext_all, property_type);
}

}  // namespace vexa::xmla
