#include "sql/duck_parser.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstddef>
#include <deque>
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <utility>

#include "duck/config.hpp"
#include "duck/database.hpp"
#include "duck/error.hpp"
#include "sql/quoting.hpp"
#include "sql/script.hpp"
#include "sql/tokenizer.hpp"
#include "util/ascii.hpp"

namespace vexa::sql {

namespace {

// Member order matters: the breadth-first walk follows the order in which DuckDB writes them.
using Json = nlohmann::ordered_json;

constexpr std::size_t k_no_scope = static_cast<std::size_t>(-1);

std::string no_statement_error(std::string_view text) {
    return fmt::format("No expression was parsed from '{}'", text);
}

std::string_view text_member(const Json& object, const char* key) {
    const auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return {};
    return it->get_ref<const std::string&>();
}

// DuckDB's tree has two kinds of node: expressions carry a "class", table references and query
// nodes (and a few helper records) a "type" text. Anything else (a statement wrapper, a
// subquery's {"node": ...}, a CTE entry) is structure that the walk looks through.
bool is_node(const Json& value) {
    return value.is_object() &&
           (!text_member(value, "class").empty() || !text_member(value, "type").empty());
}

bool is_expression(const Json& node, std::string_view expression_class) {
    return text_member(node, "class") == expression_class;
}

//! A table reference or query node of that type (expressions have a "type" too, so they are
//! told apart by their "class").
bool is_ref(const Json& node, std::string_view type) {
    return !node.contains("class") && text_member(node, "type") == type;
}

//! SELECT, set operation, recursive CTE and CTE nodes: the ones that own a WITH list.
bool is_query_node(const Json& node) { return !node.contains("class") && node.contains("cte_map"); }

const Json* member(const Json& object, const char* key) {
    const auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

//! The nodes under `value` that no other node lies between, in member order.
void nodes_in(const Json& value, std::vector<const Json*>& out) {
    if (is_node(value)) {
        out.push_back(&value);
    } else if (value.is_structured()) {
        for (const Json& item : value) nodes_in(item, out);
    }
}

void children(const Json& node, std::vector<const Json*>& out);

//! A chain of joins is one level: the joins nested on the left side are flattened, so that
//! "a JOIN b JOIN c" yields a, b, c and not c first (DuckDB nests the chain to the left).
void join_children(const Json& join, std::vector<const Json*>& out) {
    for (const auto& [key, value] : join.items()) {
        if (key == "left" && is_ref(value, "JOIN")) {
            join_children(value, out);
        } else {
            nodes_in(value, out);
        }
    }
}

void children(const Json& node, std::vector<const Json*>& out) {
    if (is_ref(node, "CTE_NODE")) {
        // A materialised CTE wraps its query: the query is repeated in "query" and in the
        // WITH list of "child", which is the statement itself.
        if (const Json* child = member(node, "child")) nodes_in(*child, out);
    } else if (is_ref(node, "JOIN")) {
        join_children(node, out);
    } else if (is_query_node(node)) {
        // The query's own clauses before the queries of its WITH list.
        for (const auto& [key, value] : node.items()) {
            if (key != "cte_map") nodes_in(value, out);
        }
        nodes_in(node["cte_map"], out);
    } else {
        for (const Json& value : node) nodes_in(value, out);
    }
}

//! Visits the nodes from `root` on (root included when it is a node) in breadth-first order.
//! `visit(node, context)` answers the context for the node's children, or none to leave them
//! out; the roots get `context`.
template <class Visit>
void breadth_first(const Json& root, std::size_t context, Visit&& visit) {
    std::deque<std::pair<const Json*, std::size_t>> queue;
    std::vector<const Json*> found;
    nodes_in(root, found);
    for (const Json* node : found) queue.emplace_back(node, context);
    while (!queue.empty()) {
        const auto [node, outer] = queue.front();
        queue.pop_front();
        const std::optional<std::size_t> inner = visit(*node, outer);
        if (!inner) continue;
        found.clear();
        children(*node, found);
        for (const Json* child : found) queue.emplace_back(child, *inner);
    }
}

bool same_name(std::string_view a, std::string_view b) {
    return util::ascii_upper(a) == util::ascii_upper(b);
}

bool contains_name(const std::vector<std::string>& names, std::string_view name) {
    return std::any_of(names.begin(), names.end(),
                       [&](const std::string& n) { return same_name(n, name); });
}

//! DuckDB keeps a chain "e1 AND e2 AND e3" as one node with three children, while the grammar
//! nests it left-deep, ((e1 AND e2) AND e3); the walk order that callers rely on is the nested
//! one (e3 is met before e1 and e2), so chains of three or more are nested that way here. The
//! same for OR.
void nest_conjunctions(Json& value) {
    if (value.is_array()) {
        for (Json& item : value) nest_conjunctions(item);
        return;
    }
    if (!value.is_object()) return;
    for (auto& [key, member] : value.items()) nest_conjunctions(member);
    if (!is_expression(value, "CONJUNCTION")) return;
    const auto it = value.find("children");
    if (it == value.end() || !it->is_array() || it->size() <= 2) return;
    Json children = std::move(*it);
    Json shell = value;
    shell.erase("children");
    Json nested = std::move(children[0]);
    for (std::size_t i = 1; i + 1 < children.size(); ++i) {
        Json pair = shell;
        pair["children"] = Json::array({std::move(nested), std::move(children[i])});
        nested = std::move(pair);
    }
    value["children"] = Json::array({std::move(nested), std::move(children.back())});
}

//! Reads one statement of DuckDB's tree into a ParsedStatement.
class TreeReader {
  public:
    explicit TreeReader(ParsedStatement& out) : out_(out) {}

    void read(const Json& statement) {
        out_.is_select = true;
        breadth_first(statement, k_no_scope, [this](const Json& node, std::size_t scope) {
            return std::optional<std::size_t>(visit(node, scope));
        });
    }

  private:
    //! The names a WITH list defines and the scope around it.
    struct Scope {
        std::size_t parent;
        std::vector<std::string> names;
    };

    std::size_t visit(const Json& node, std::size_t scope) {
        if (is_query_node(node)) {
            const std::size_t inner = enter(node, scope);
            if (inner != scope) {
                for (const std::string& name : scopes_[inner].names) {
                    if (std::find(out_.ctes.begin(), out_.ctes.end(), name) == out_.ctes.end()) {
                        out_.ctes.push_back(name);
                    }
                }
            }
            read_from_clause(node, inner);
            return inner;
        }
        if (is_ref(node, "BASE_TABLE")) {
            out_.tables.push_back(table_ref(node, scope));
        } else if (is_ref(node, "JOIN")) {
            // Only the head of a chain is visited (join_children flattens the rest).
            read_join_chain(node, scope);
        } else if (is_expression(node, "COLUMN_REF")) {
            if (auto column = column_ref(node)) out_.columns.push_back(std::move(*column));
        }
        return scope;
    }

    //! The scope inside query node `node`: a new one when it has a WITH list.
    std::size_t enter(const Json& node, std::size_t scope) {
        if (is_ref(node, "CTE_NODE")) return scope;  // its child holds the same list
        const Json* map = member(node, "cte_map");
        map = map && map->is_object() ? member(*map, "map") : nullptr;
        if (!map || !map->is_array() || map->empty()) return scope;
        Scope inner{scope, {}};
        for (const Json& entry : *map) {
            if (entry.is_object()) inner.names.emplace_back(text_member(entry, "key"));
        }
        scopes_.push_back(std::move(inner));
        return scopes_.size() - 1;
    }

    bool is_cte(std::string_view name, std::size_t scope) const {
        for (; scope != k_no_scope; scope = scopes_[scope].parent) {
            if (contains_name(scopes_[scope].names, name)) return true;
        }
        return false;
    }

    TableRef table_ref(const Json& node, std::size_t scope) const {
        TableRef ref{std::string(text_member(node, "catalog_name")),
                     std::string(text_member(node, "schema_name")),
                     std::string(text_member(node, "table_name")),
                     std::string(text_member(node, "alias")), false};
        ref.cte = ref.catalog.empty() && ref.schema.empty() && is_cte(ref.name, scope);
        return ref;
    }

    static std::optional<ColumnRef> column_ref(const Json& node) {
        const Json* names = member(node, "column_names");
        if (!names || !names->is_array() || names->empty()) return std::nullopt;
        ColumnRef column;
        for (const Json& part : *names) {
            column.parts.push_back(part.is_string() ? part.get<std::string>() : std::string());
        }
        return column;
    }

    //! The first table under `root`, breadth-first.
    std::optional<TableRef> first_table(const Json& root, std::size_t scope) {
        std::optional<TableRef> found;
        breadth_first(root, scope, [&](const Json& node, std::size_t outer) {
            if (found) return std::optional<std::size_t>();
            if (is_ref(node, "BASE_TABLE")) {
                found = table_ref(node, outer);
                return std::optional<std::size_t>();
            }
            return std::optional<std::size_t>(is_query_node(node) ? enter(node, outer) : outer);
        });
        return found;
    }

    //! The first FROM clause met decides the base table, even when it reads no table.
    void read_from_clause(const Json& query, std::size_t scope) {
        if (base_decided_) return;
        const Json* from = member(query, "from_table");
        if (!from || !from->is_object() || is_ref(*from, "EMPTY")) return;
        base_decided_ = true;
        // The first item of the FROM list, not a table joined to it.
        while (is_ref(*from, "JOIN") && member(*from, "left")) from = member(*from, "left");
        out_.base_table = first_table(*from, scope);
    }

    void read_join_chain(const Json& join, std::size_t scope) {
        if (const Json* left = member(join, "left"); left && is_ref(*left, "JOIN")) {
            read_join_chain(*left, scope);
        }
        JoinClause clause{std::string(text_member(join, "join_type")),
                          std::string(text_member(join, "ref_type")),
                          std::nullopt,
                          {}};
        if (const Json* right = member(join, "right")) clause.table = first_table(*right, scope);
        if (const Json* condition = member(join, "condition")) {
            breadth_first(*condition, 0, [&](const Json& node, std::size_t) {
                if (is_query_node(node)) return std::optional<std::size_t>();
                if (is_expression(node, "COMPARISON") &&
                    text_member(node, "type") == "COMPARE_EQUAL") {
                    clause.equalities.push_back({columns_outside_subqueries(node)});
                }
                return std::optional<std::size_t>(0);
            });
        }
        out_.joins.push_back(std::move(clause));
    }

    static std::vector<ColumnRef> columns_outside_subqueries(const Json& root) {
        std::vector<ColumnRef> columns;
        breadth_first(root, 0, [&](const Json& node, std::size_t) {
            if (is_query_node(node)) return std::optional<std::size_t>();
            if (is_expression(node, "COLUMN_REF")) {
                if (auto column = column_ref(node)) columns.push_back(std::move(*column));
            }
            return std::optional<std::size_t>(0);
        });
        return columns;
    }

    ParsedStatement& out_;
    std::vector<Scope> scopes_;
    bool base_decided_ = false;
};

// ---- statements other than queries: table references read from the tokens ----

std::string name_text(const Token& token) {
    if (token.kind != TokenKind::quoted_name) return std::string(token.text);
    std::string name;
    const std::string_view inner = token.text.substr(1, token.text.size() - 2);
    for (std::size_t i = 0; i < inner.size(); ++i) {
        name += inner[i];
        if (inner[i] == '"' && i + 1 < inner.size() && inner[i + 1] == '"') ++i;
    }
    return name;
}

class TokenReader {
  public:
    TokenReader(const Script& script, TokenRange range, ParsedStatement& out)
        : script_(script), range_(range), out_(out) {}

    void read() {
        for (std::size_t i = range_.begin; i < range_.end; ++i) {
            if (tok(i).is("WITH")) read_with_names(i + 1);
        }
        std::vector<std::size_t> open;  // the opening brackets around token i
        for (std::size_t i = range_.begin; i < range_.end; ++i) {
            const Token& t = tok(i);
            if (t.kind == TokenKind::open) {
                open.push_back(i);
            } else if (t.kind == TokenKind::close) {
                if (!open.empty()) open.pop_back();
            } else if (t.is("FROM")) {
                if (from_lists_tables(i, open)) read_from_list(i + 1);
            } else if (t.is("JOIN")) {
                read_table(skip_words(i + 1, {"LATERAL"}), true);
            } else if (t.is("INTO")) {
                read_table(i + 1, false);
            } else if (t.is("UPDATE")) {
                // Not the UPDATE of ON CONFLICT DO UPDATE SET or of FOR UPDATE.
                if (i == range_.begin || !(tok(i - 1).is("DO") || tok(i - 1).is("FOR"))) {
                    read_table(i + 1, false);
                }
            } else if (t.is("TABLE")) {
                read_table(skip_words(i + 1, {"IF", "NOT", "EXISTS"}), false);
            }
        }
        for (TableRef& table : out_.tables) {
            table.cte = table.catalog.empty() && table.schema.empty() &&
                        contains_name(out_.ctes, table.name);
        }
    }

  private:
    const Token& tok(std::size_t i) const { return script_[i]; }
    bool at(std::size_t i) const { return i < range_.end; }

    std::size_t skip_words(std::size_t i, std::initializer_list<std::string_view> words) const {
        while (at(i) && std::any_of(words.begin(), words.end(),
                                    [&](std::string_view w) { return tok(i).is(w); })) {
            ++i;
        }
        return i;
    }

    //! A FROM that lists tables: not "IS DISTINCT FROM", and not the FROM inside a function's
    //! brackets (EXTRACT(YEAR FROM d), TRIM(x FROM y)).
    bool from_lists_tables(std::size_t i, const std::vector<std::size_t>& open) const {
        if (i > range_.begin && tok(i - 1).is("DISTINCT")) return false;
        if (open.empty()) return true;
        const std::size_t first = open.back() + 1;
        return first == i || tok(first).is("SELECT") || tok(first).is("WITH");
    }

    bool is_name(std::size_t i) const {
        if (!at(i)) return false;
        const Token& t = tok(i);
        return t.kind == TokenKind::quoted_name ||
               (t.kind == TokenKind::word && !is_duckdb_reserved(t.text));
    }

    //! Reads the table name at `i` (with an alias when `aliased`) and answers the index after
    //! it; a function call at `i` is no table when `aliased` (FROM and JOIN items).
    std::size_t read_table(std::size_t i, bool aliased) {
        if (!is_name(i)) return i;
        std::vector<std::string> parts{name_text(tok(i))};
        ++i;
        while (at(i + 1) && tok(i).kind == TokenKind::dot &&
               (tok(i + 1).kind == TokenKind::word || tok(i + 1).kind == TokenKind::quoted_name)) {
            parts.push_back(name_text(tok(i + 1)));
            i += 2;
        }
        if (aliased && at(i) && tok(i).is(TokenKind::open, '(')) return script_.skip(i, range_.end);
        TableRef table;
        table.name = std::move(parts.back());
        if (parts.size() >= 2) table.schema = std::move(parts[parts.size() - 2]);
        if (parts.size() >= 3) table.catalog = std::move(parts[parts.size() - 3]);
        if (parts.size() <= 3) {
            if (aliased) i = read_alias(i, table);
            out_.tables.push_back(std::move(table));
        }
        return i;
    }

    std::size_t read_alias(std::size_t i, TableRef& table) const {
        const bool as = at(i) && tok(i).is("AS");
        if (as) ++i;
        if (is_name(i)) table.alias = name_text(tok(i++));
        if (at(i) && tok(i).is(TokenKind::open, '(')) i = script_.skip(i, range_.end);
        return i;
    }

    void read_from_list(std::size_t i) {
        while (at(i)) {
            i = skip_words(i, {"LATERAL", "ONLY"});
            if (!at(i)) return;
            if (tok(i).is(TokenKind::open, '(')) {
                TableRef ignored;
                i = read_alias(script_.skip(i, range_.end), ignored);
            } else if (is_name(i)) {
                i = read_table(i, true);
            } else {
                return;
            }
            if (!at(i) || tok(i).kind != TokenKind::comma) return;
            ++i;
        }
    }

    //! The names of a WITH list: name [(columns)] AS [NOT] [MATERIALIZED] (query), ...
    void read_with_names(std::size_t i) {
        i = skip_words(i, {"RECURSIVE"});
        while (is_name(i)) {
            std::string name = name_text(tok(i++));
            if (at(i) && tok(i).is(TokenKind::open, '(')) i = script_.skip(i, range_.end);
            if (!at(i) || !tok(i).is("AS")) return;
            i = skip_words(i + 1, {"NOT", "MATERIALIZED"});
            if (!at(i) || !tok(i).is(TokenKind::open, '(')) return;
            if (std::find(out_.ctes.begin(), out_.ctes.end(), name) == out_.ctes.end()) {
                out_.ctes.push_back(std::move(name));
            }
            i = script_.skip(i, range_.end);
            if (!at(i) || tok(i).kind != TokenKind::comma) return;
            ++i;
        }
    }

    const Script& script_;
    const TokenRange range_;
    ParsedStatement& out_;
};

std::string_view range_text(const Script& script, TokenRange range) {
    const std::size_t begin = script[range.begin].offset;
    return script.sql().substr(begin, script[range.end - 1].end() - begin);
}

ParsedStatement failed(std::string message) {
    ParsedStatement out;
    out.error = std::move(message);
    return out;
}

bool is_empty_value(const Json& value) {
    return value.is_null() || (value.is_structured() && value.empty());
}

//! True when `statement` is the tree of "SELECT <one expression>" and nothing more.
bool is_lone_expression(const Json& statement) {
    const Json* node = member(statement, "node");
    if (!node || !is_ref(*node, "SELECT_NODE")) return false;
    for (const auto& [key, value] : node->items()) {
        if (key == "type") continue;
        if (key == "select_list") {
            if (!value.is_array() || value.size() != 1) return false;
        } else if (key == "from_table") {
            if (!is_ref(value, "EMPTY")) return false;
        } else if (key == "cte_map") {
            const Json* map = value.is_object() ? member(value, "map") : nullptr;
            if (map && !is_empty_value(*map)) return false;
        } else if (key == "aggregate_handling") {
            if (value != "STANDARD_HANDLING") return false;
        } else if (!is_empty_value(value)) {
            return false;
        }
    }
    return true;
}

}  // namespace

std::string TableRef::dotted_name() const {
    std::string out;
    for (const std::string* part : {&catalog, &schema, &name}) {
        if (part->empty() && part != &name) continue;
        if (!out.empty()) out += '.';
        out += *part;
    }
    return out;
}

std::string_view ColumnRef::name() const {
    return parts.empty() ? std::string_view() : std::string_view(parts.back());
}

std::string_view ColumnRef::table() const {
    return parts.size() < 2 ? std::string_view() : std::string_view(parts[parts.size() - 2]);
}

std::vector<std::string> ParsedStatement::table_names() const {
    std::vector<std::string> names;
    for (const TableRef& table : tables) {
        if (table.cte) continue;
        std::string name = table.dotted_name();
        if (std::find(names.begin(), names.end(), name) == names.end()) {
            names.push_back(std::move(name));
        }
    }
    return names;
}

namespace {

duck::Connection open_parser_connection() {
    duck::Config config;
    // Parsing needs nothing outside the database; a text can never reach files through it.
    config.set("enable_external_access", "false").set("threads", "1");
    return duck::Connection(duck::open_database(":memory:", config));
}

}  // namespace

DuckParser::DuckParser()
    : connection_(open_parser_connection()),
      serializer_(connection_.prepare("SELECT json_serialize_sql(CAST($1 AS VARCHAR))")) {}

DuckParser& DuckParser::shared() {
    static DuckParser parser;
    return parser;
}

DuckParser::Serialized DuckParser::serialize(std::string_view sql) {
    // DuckDB's parser stops at a NUL byte, so whatever followed it would go unseen.
    if (sql.find('\0') != std::string_view::npos) return {{}, "the SQL text holds a NUL character"};
    std::scoped_lock lock(mutex_);
    try {
        serializer_.bind(1, sql);
    } catch (const duck::Error&) {
        return {{}, "the SQL text is not valid UTF-8"};
    }
    duck::Result result = serializer_.execute();
    // The statement keeps its bound value; the text is not kept past the call.
    serializer_.clear_bindings();
    duck::DataChunk chunk = result.next_chunk();
    if (!chunk || chunk.size() == 0 || !chunk.vector(0).validity().is_valid(0)) {
        throw duck::Error("json_serialize_sql gave no answer");
    }
    return {std::string(chunk.vector(0).string(0)), std::nullopt};
}

ParsedStatement DuckParser::parse(std::string_view sql) {
    Serialized serialized = serialize(sql);
    if (serialized.refusal) return failed(std::move(*serialized.refusal));
    Json doc = Json::parse(serialized.json);
    if (doc.value("error", false)) {
        // The whole text parsed, but it holds a statement that is not a query.
        if (text_member(doc, "error_type") == "not implemented") {
            const Script script(Dialect::duckdb, sql);
            const std::vector<TokenRange> statements = script.statements(!script.ok());
            if (statements.empty()) return failed(no_statement_error(sql));
            if (statements.size() > 1) {
                // A query first and some other statement after it: read the query alone.
                ParsedStatement first = parse(range_text(script, statements.front()));
                if (first.is_select) return first;
            }
            ParsedStatement out;
            TokenReader(script, statements.front(), out).read();
            return out;
        }
        return failed(std::string(text_member(doc, "error_message")));
    }
    const Json* statements = member(doc, "statements");
    if (!statements || !statements->is_array() || statements->empty()) {
        return failed(no_statement_error(sql));
    }
    ParsedStatement out;
    nest_conjunctions(doc);
    TreeReader(out).read(statements->front());
    return out;
}

ParsedStatement DuckParser::parse_expression(std::string_view expression) {
    std::string_view first = expression;
    const Script script(Dialect::duckdb, expression);
    if (script.ok()) {
        const std::vector<TokenRange> statements = script.statements();
        if (statements.empty()) return failed(no_statement_error(expression));
        first = range_text(script, statements.front());
    }
    // The line break ends a trailing "--" comment before anything else could follow.
    Serialized serialized = serialize(fmt::format("SELECT {}\n", first));
    if (serialized.refusal) return failed(std::move(*serialized.refusal));
    Json doc = Json::parse(serialized.json);
    if (doc.value("error", false)) return failed(std::string(text_member(doc, "error_message")));
    const Json* statements = member(doc, "statements");
    if (!statements || !statements->is_array() || statements->size() != 1 ||
        !is_lone_expression(statements->front())) {
        return failed(fmt::format("Not a single expression: '{}'", expression));
    }
    ParsedStatement out;
    nest_conjunctions(doc);
    TreeReader(out).read(statements->front());
    return out;
}

}  // namespace vexa::sql
