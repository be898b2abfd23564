/*
 * Puts a row limit on one SQL query by changing at most one stretch of its text, so the rest stays
 * as written. The statement's tokens are split into terms joined by set operators, then the
 * clauses that close the whole query are read for an order, a count, an offset and a tail, and the
 * dialect's limit form decides where the new text goes. A count that is already low enough stays
 * as it is. Input the reader does not recognise ends in a refusal, which returns the text
 * unchanged with a reason. Reading comes before writing because edits are placed by the token
 * positions it finds.
 */
#include "sql/limit.hpp"

#include <optional>
#include <vector>

#include "sql/script.hpp"

namespace vexa::sql {

namespace {

using Outcome = LimitRewrite::Outcome;

// One query body: its terms joined by set operators and the range of its closing clauses
// (ORDER BY, LIMIT, OFFSET, FETCH and what may follow them).
struct Term {
    // Half-open token range of the term. For a bracketed query it includes both brackets, so the
    // query inside runs from begin + 1 to end - 1.
    TokenRange range;
    bool group = false;
    //! For a SELECT term, where its closing clauses start (range.end when it has none).
    std::size_t closing = 0;
};

// A query without its WITH list. The terms stand in text order, and read_body leaves at least one
// when it succeeds.
struct Body {
    TokenRange range;
    std::vector<Term> terms;
    bool set_operation = false;
    // The clauses that apply to the body as a whole: what follows the brackets of a last bracketed
    // term, or what starts at the first closing clause of a last SELECT. In "SELECT a FROM t UNION
    // SELECT a FROM u ORDER BY a" it is "ORDER BY a", not part of the second SELECT's own
    // business.
    TokenRange closing;
};

// Token positions within the closing clauses. Each end is one past the last token, so an insertion
// after a clause goes after token end - 1.
struct Closing {
    std::optional<std::size_t> order;
    std::size_t order_end = 0;
    // The tokens of the row count alone, without the keyword LIMIT or a leading offset, so that
    // replacing this range leaves the rest of the clause intact.
    std::optional<TokenRange> limit;
    std::optional<std::size_t> offset;
    std::size_t offset_end = 0;
    // The count between FIRST or NEXT and ROW(S). The range may be empty, which differs from no
    // value: "FETCH FIRST ROW ONLY" is a limit with no written count.
    std::optional<TokenRange> fetch;
    //! The first clause that stands after the limit (FOR UPDATE, SETTINGS ...), or the end.
    std::size_t tail = 0;
};

// A replacement in the text, measured in characters of the SQL and not in tokens. A pure insertion
// has erase 0.
struct Edit {
    std::size_t offset;
    std::size_t erase;
    std::string insert;
};

// Handles one statement and is used once, since the edit and the reason stay in the object. It
// keeps a reference to the Script, which must outlive it. The limit must be positive: settle
// compares its decimal digits as text and counts on there being no sign.
class Limiter {
  public:
    Limiter(const Script& s, std::int64_t limit)
        : s_(s), d_(s.dialect()), n_(std::to_string(limit)) {}

    // A false result means refusal and the reason is reported. A true result without an edit means
    // the existing count was low enough, which is how kept and written are told apart.
    LimitRewrite run(TokenRange statement) {
        if (!limit_statement(statement))
            return {Outcome::unchanged, std::string(s_.sql()), reason_};
        if (!edit_) return {Outcome::kept, std::string(s_.sql()), {}};
        std::string out(s_.sql());
        out.replace(edit_->offset, edit_->erase, edit_->insert);
        return {Outcome::written, std::move(out), {}};
    }

  private:
    bool fail(std::string reason) {
        reason_ = std::move(reason);
        return false;
    }

    // Recursion peels brackets one pair at a time, so "((SELECT a FROM t))" is limited inside the
    // inner pair, and a WITH list inside the brackets is handled too. Brackets followed by a
    // closing clause are not entered, because that clause applies to their result.
    bool limit_statement(TokenRange r) {
        const Script::With with = s_.with_clause(r);
        if (with.body >= r.end) return fail("no query after the WITH list");
        Body b;
        if (!read_body({with.body, r.end}, b)) return false;
        if (b.terms.size() == 1 && b.terms[0].group && b.closing.empty()) {
            // One parenthesised query: the limit goes inside the brackets.
            const TokenRange g = b.terms[0].range;
            return limit_statement({g.begin + 1, g.end - 1});
        }
        Closing c;
        if (!read_closing(b.closing, c)) return false;
        switch (traits(d_).limit_form) {
            case LimitForm::limit:
                // In ClickHouse a LIMIT written after a UNION belongs to the last SELECT only, so
                // the whole statement, WITH list included, is enclosed and limited from outside.
                if (d_ == Dialect::clickhouse && b.set_operation) return wrap(r, c, b, false);
                return limit_form(b, c);
            case LimitForm::fetch_first:
                return fetch_first_form(b, c);
            case LimitForm::top:
                return top_form(b, c);
            case LimitForm::none:
                break;
        }
        return fail("the dialect writes no row limit");
    }

    // --- reading -------------------------------------------------------------------------

    bool is_keyword(std::size_t i, std::string_view upper) const {
        return s_[i].is(upper) && !s_.is_name_position(i);
    }

    bool next_is(std::size_t i, std::size_t end, std::string_view upper) const {
        return i + 1 < end && s_[i + 1].is(upper);
    }

    bool is_set_operator(std::size_t i) const {
        // A word right after "*" is not a set operator: in "SELECT * EXCEPT (a) FROM t" EXCEPT
        // removes a column, and reading it as an operator would split the SELECT in two.
        if (s_.is_name_position(i) || (i > 0 && s_[i - 1].is(TokenKind::op, '*'))) return false;
        return s_[i].is("UNION") || s_[i].is("INTERSECT") || s_[i].is("EXCEPT") ||
               (d_ == Dialect::oracle && s_[i].is("MINUS"));
    }

    // Clauses that follow the row limit in some dialect.
    bool is_tail(std::size_t i, std::size_t end) const {
        if (s_.is_name_position(i)) return false;
        const Token& t = s_[i];
        // FOR counts only together with the word after it, so a FOR that begins some other
        // construct does not cut the query short.
        if (t.is("FOR") && i + 1 < end) {
            const Token& n = s_[i + 1];
            return n.is("UPDATE") || n.is("SHARE") || n.is("NO") || n.is("KEY") || n.is("XML") ||
                   n.is("JSON") || n.is("BROWSE") || n.is("READ");
        }
        if (t.is("LOCK")) return next_is(i, end, "IN");
        if (d_ == Dialect::clickhouse) return t.is("SETTINGS") || t.is("FORMAT");
        if (d_ == Dialect::tsql)
            return t.is("OPTION") && i + 1 < end && s_[i + 1].is(TokenKind::open, '(');
        return false;
    }

    // ORDER and FETCH need their second word to count as the start of a clause; LIMIT and OFFSET
    // count alone. Words at a name position are passed over, so a column called limit does not end
    // the query.
    bool is_closing_start(std::size_t i, std::size_t end) const {
        if (s_[i].kind != TokenKind::word || s_.is_name_position(i)) return false;
        const Token& t = s_[i];
        return (t.is("ORDER") && next_is(i, end, "BY")) || t.is("LIMIT") || t.is("OFFSET") ||
               (t.is("FETCH") && (next_is(i, end, "FIRST") || next_is(i, end, "NEXT"))) ||
               is_tail(i, end);
    }

    // Splits the range into terms, then assigns the closing clauses. Bracketed parts are stepped
    // over whole, so a set operator, ORDER BY or LIMIT inside a subquery is not taken for one of
    // this body. A SELECT term runs on through its closing clauses to the next set operator or the
    // end.
    bool read_body(TokenRange r, Body& b) {
        b.range = r;
        std::size_t i = r.begin;
        while (true) {
            if (i >= r.end) return fail("nothing after a set operator");
            Term t;
            if (s_[i].is(TokenKind::open, '(')) {
                t.group = true;
                t.range = {i, s_.skip(i, r.end)};
                t.closing = t.range.end;
            } else if (s_[i].is("SELECT")) {
                std::size_t j = i + 1;
                std::size_t closing = 0;
                bool seen_closing = false;
                while (j < r.end) {
                    if (s_[j].kind == TokenKind::word && !s_.is_name_position(j)) {
                        if (is_set_operator(j)) break;
                        if (s_[j].is("INTO")) return fail("a SELECT ... INTO");
                        // Only the first closing clause is recorded, but the walk goes on, because
                        // a set operator may still follow and would make that clause the term's
                        // own.
                        if (!seen_closing && is_closing_start(j, r.end)) {
                            seen_closing = true;
                            closing = j;
                        }
                    }
                    j = s_.skip(j, r.end);
                }
                t.range = {i, j};
                t.closing = seen_closing ? closing : j;
            } else {
                return fail("the statement is not a SELECT query");
            }
            b.terms.push_back(t);
            i = t.range.end;
            if (i < r.end && is_set_operator(i)) {
                b.set_operation = true;
                ++i;
                if (i < r.end && (s_[i].is("ALL") || s_[i].is("DISTINCT"))) ++i;
                // DuckDB also writes UNION BY NAME and UNION ALL BY NAME. Both words must be
                // passed before the next term, which has to start with SELECT or a bracket.
                if (d_ == Dialect::duckdb && i + 1 < r.end && s_[i].is("BY") &&
                    s_[i + 1].is("NAME")) {
                    i += 2;
                }
                continue;
            }
            break;
        }
        const Term& last = b.terms.back();
        b.closing =
            last.group ? TokenRange{last.range.end, r.end} : TokenRange{last.closing, r.end};
        // An unbracketed clause before a set operator is refused, except in ClickHouse, where each
        // SELECT may have its own ORDER BY and LIMIT and the enclosing query leaves them
        // untouched.
        if (d_ != Dialect::clickhouse) {
            for (std::size_t k = 0; k + 1 < b.terms.size(); ++k) {
                const Term& t = b.terms[k];
                if (!t.group && t.closing < t.range.end) {
                    return fail("an ORDER BY or a limit stands before a set operator");
                }
            }
        }
        return true;
    }

    enum class Scan { items, count };

    // The end of the expression that starts at `q`: the next closing clause, or for a count
    // also the next comma or ROW(S), ONLY, PERCENT, BY, WITH.
    std::size_t scan(std::size_t q, std::size_t end, Scan mode) const {
        while (q < end) {
            const Token& t = s_[q];
            if (t.kind == TokenKind::word && !s_.is_name_position(q)) {
                if (is_closing_start(q, end)) break;
                if (mode == Scan::count && (t.is("ROW") || t.is("ROWS") || t.is("ONLY") ||
                                            t.is("PERCENT") || t.is("BY") || t.is("WITH"))) {
                    break;
                }
            }
            if (mode == Scan::count && t.kind == TokenKind::comma) break;
            q = s_.skip(q, end);
        }
        return q;
    }

    // A count this rewriter can stand behind: numbers, parameters, ALL, NULL, bracketed
    // expressions and function calls, joined by + - * /.
    bool plain_count(TokenRange r) const {
        // True while an operand is due, false while an operator is due. "10 + ?" turns it false,
        // true, false and is accepted; "10 +" ends with it true and is refused, as is an empty
        // range. Signs may stand before an operand, so "-1" and "+ 5" pass as well.
        bool operand = true;
        std::size_t i = r.begin;
        while (i < r.end) {
            const Token& t = s_[i];
            const bool arithmetic =
                t.kind == TokenKind::op && t.text.size() == 1 &&
                std::string_view("+-*/").find(t.text[0]) != std::string_view::npos;
            if (!operand) {
                if (!arithmetic) return false;
                operand = true;
                ++i;
                continue;
            }
            if (arithmetic && (t.text == "+" || t.text == "-")) {
                ++i;
                continue;
            }
            if (t.kind == TokenKind::number || t.kind == TokenKind::parameter || t.is("ALL") ||
                t.is("NULL") || (t.kind == TokenKind::word && t.text[0] == '@')) {
                ++i;
            } else if (t.kind == TokenKind::open) {
                i = s_.skip(i, r.end);
            } else if (t.kind == TokenKind::word && i + 1 < r.end &&
                       s_[i + 1].is(TokenKind::open, '(')) {
                i = s_.skip(i + 1, r.end);
            } else {
                return false;
            }
            operand = false;
        }
        return !operand;
    }

    // Dialects in which "LIMIT a, b" means skip a rows and return b.
    bool comma_limits() const {
        return d_ == Dialect::mysql || d_ == Dialect::sqlite || d_ == Dialect::clickhouse ||
               d_ == Dialect::hive;
    }

    // Walks the clauses from left to right and fills the record, refusing repeated limits and an
    // ORDER BY that comes after one. Each branch moves p past what it has read, so a leftover
    // token reaches the last branch and is refused instead of being ignored.
    bool read_closing(TokenRange r, Closing& c) {
        c.tail = r.end;
        std::size_t p = r.begin;
        while (p < r.end) {
            if (is_tail(p, r.end)) {
                // PostgreSQL also takes its LIMIT after FOR UPDATE; a limit there is one this
                // reading would miss.
                for (std::size_t q = p; q < r.end; q = s_.skip(q, r.end)) {
                    if (is_keyword(q, "LIMIT") || is_keyword(q, "OFFSET") ||
                        is_keyword(q, "FETCH")) {
                        return fail("a limit after a FOR UPDATE-like clause");
                    }
                }
                c.tail = p;
                break;
            }
            const Token& t = s_[p];
            if (t.is("ORDER") && next_is(p, r.end, "BY")) {
                if (c.order || c.limit || c.offset || c.fetch)
                    return fail("an ORDER BY after a limit");
                const std::size_t q = scan(p + 2, r.end, Scan::items);
                if (q == p + 2) return fail("an ORDER BY without items");
                c.order = p;
                c.order_end = p = q;
            } else if (t.is("LIMIT")) {
                std::size_t q = scan(p + 1, r.end, Scan::count);
                TokenRange count{p + 1, q};
                // For "LIMIT 5, 10" the first scan stops at the comma and the count becomes the
                // 10; lowering the 5 would change which rows are skipped. In other dialects the
                // comma is left in place and the check below refuses it.
                if (q < r.end && s_[q].kind == TokenKind::comma && comma_limits()) {
                    const std::size_t q2 = scan(q + 1, r.end, Scan::count);
                    count = {q + 1, q2};
                    q = q2;
                }
                if (count.empty()) return fail("a LIMIT without a count");
                // This comes before the test for two limits and records nothing, so "LIMIT 2 BY a
                // LIMIT 10" is accepted with 10 as its only limit. The per-group count is never
                // changed, so it need not be plain.
                if (d_ == Dialect::clickhouse && q < r.end && s_[q].is("BY")) {
                    // LIMIT n BY columns: n rows per group, not a limit of the statement.
                    const std::size_t q2 = scan(q + 1, r.end, Scan::items);
                    if (q2 == q + 1) return fail("a LIMIT BY without columns");
                    p = q2;
                    continue;
                }
                if (c.limit || c.fetch) return fail("two limits");
                if (!plain_count(count)) return fail("a LIMIT count that is not plain");
                // A count must be followed by the end or another closing clause. Leftovers such as
                // PERCENT or WITH TIES would give the number another meaning than a maximum of
                // rows.
                if (q < r.end && !is_closing_start(q, r.end)) {
                    return fail("a LIMIT of a form this rewriter does not know");
                }
                c.limit = count;
                p = q;
            } else if (t.is("OFFSET")) {
                if (c.offset) return fail("two OFFSET clauses");
                std::size_t q = scan(p + 1, r.end, Scan::count);
                if (q == p + 1 || !plain_count({p + 1, q}))
                    return fail("an OFFSET that is not plain");
                if (q < r.end && (s_[q].is("ROW") || s_[q].is("ROWS"))) ++q;
                c.offset = p;
                c.offset_end = q;
                p = q;
            } else if (t.is("FETCH") && (next_is(p, r.end, "FIRST") || next_is(p, r.end, "NEXT"))) {
                const std::size_t q = p + 2;
                std::size_t e = scan(q, r.end, Scan::count);
                // An empty count is let through here because plain_count refuses empty ranges,
                // while FETCH allows the number to be left out.
                if (e > q && !plain_count({q, e})) return fail("a FETCH count that is not plain");
                const TokenRange count{q, e};
                if (e >= r.end || !(s_[e].is("ROW") || s_[e].is("ROWS"))) {
                    return fail("a FETCH of a form this rewriter does not know");
                }
                ++e;
                // WITH TIES may return more rows than its count, so lowering that count would not
                // guarantee the limit.
                if (e >= r.end || !s_[e].is("ONLY")) return fail("a FETCH ... WITH TIES");
                if (c.fetch || c.limit) return fail("two limits");
                c.fetch = count;
                p = e + 1;
            } else {
                return fail("an unexpected token in the closing clauses");
            }
        }
        return true;
    }

    // --- writing -------------------------------------------------------------------------

    // Inserts `text` at `offset`, with a blank before it and one after it unless a blank, a
    // closing bracket or a semicolon follows.
    void insert_at(std::size_t offset, const std::string& text) {
        const std::string_view sql = s_.sql();
        std::string inserted;
        if (offset > 0 && !is_blank(sql[offset - 1])) inserted += ' ';
        inserted += text;
        if (offset < sql.size() && !is_blank(sql[offset]) &&
            std::string_view(");]}").find(sql[offset]) == std::string_view::npos) {
            inserted += ' ';
        }
        edit_ = Edit{offset, 0, std::move(inserted)};
    }

    // Anchored to the end of a token and not to the end of the text, so blanks or a semicolon that
    // follow stay behind the new clause.
    void insert_after(std::size_t token, const std::string& text) {
        insert_at(s_[token].end(), text);
    }

    void replace(TokenRange r, std::string text) {
        const std::size_t begin = s_[r.begin].offset;
        edit_ = Edit{begin, s_[r.end - 1].end() - begin, std::move(text)};
    }

    std::string_view text_of(TokenRange r) const {
        const std::size_t begin = s_[r.begin].offset;
        return s_.sql().substr(begin, s_[r.end - 1].end() - begin);
    }

    // Keeps an integer count that is not above the limit; any other count becomes the limit.
    // An empty count (FETCH FIRST ROW ONLY) is one row.
    bool settle(TokenRange count) {
        // The limit is at least 1, so a single row can never exceed it.
        if (count.empty()) return true;
        if (count.end - count.begin == 1 && s_[count.begin].kind == TokenKind::number) {
            // Compared as text, so a number of any length cannot overflow. Leading zeros and
            // underscores are dropped first, then the shorter number is the smaller one and equal
            // lengths compare digit by digit. With a limit of 1000, "0500" becomes "500" and
            // stays, "1_000" stays, "2000" is replaced. "1e3" is no plain integer and is replaced
            // too; "0" leaves no digits and stays.
            std::string digits;
            bool integer = true;
            for (const char ch : s_[count.begin].text) {
                if (ch >= '0' && ch <= '9') {
                    if (!digits.empty() || ch != '0') digits += ch;
                } else if (ch != '_') {
                    integer = false;
                }
            }
            if (integer &&
                (digits.size() < n_.size() || (digits.size() == n_.size() && digits <= n_))) {
                return true;
            }
        }
        replace(count, n_);
        return true;
    }

    // A parenthesised query that already carries a LIMIT refuses another one after the
    // brackets in DuckDB.
    bool duckdb_refuses_outer_limit(const Body& b) const {
        // Matters only when a clause such as ORDER BY follows the brackets, since without one
        // limit_statement has already gone inside them.
        if (d_ != Dialect::duckdb || b.set_operation || !b.terms.back().group) return false;
        const TokenRange g = b.terms.back().range;
        for (std::size_t i = g.begin + 1; i + 1 < g.end; i = s_.skip(i, g.end - 1)) {
            if (is_keyword(i, "LIMIT") || is_keyword(i, "FETCH")) return true;
        }
        return false;
    }

    // An existing count is settled first, so a second limit is never added; only a query without
    // one gets a new LIMIT.
    bool limit_form(const Body& b, const Closing& c) {
        if (c.fetch) {
            if (d_ == Dialect::mysql || d_ == Dialect::sqlite || d_ == Dialect::hive) {
                return fail("a FETCH FIRST in a dialect without one");
            }
            return settle(*c.fetch);
        }
        if (c.limit) return settle(*c.limit);
        if (duckdb_refuses_outer_limit(b)) return fail("a limited query in brackets");
        // The new LIMIT goes in front of an OFFSET, except in Trino, whose grammar wants OFFSET
        // first. With a limit of 10, "ORDER BY a OFFSET 5" becomes "ORDER BY a LIMIT 10 OFFSET 5",
        // and in Trino "ORDER BY a OFFSET 5 LIMIT 10". Inserting before the tail keeps clauses
        // such as FOR UPDATE last.
        if (c.offset && d_ != Dialect::trino) {
            insert_at(s_[*c.offset].offset, "LIMIT " + n_);
        } else {
            insert_after(c.tail - 1, "LIMIT " + n_);
        }
        return true;
    }

    bool fetch_first_form(const Body& b, const Closing& c) {
        if (c.limit) return fail("a LIMIT in a dialect that has none");
        // Tested before the existing FETCH is settled, so a query with such a tail is refused
        // whether or not it has a count.
        if (c.tail < b.closing.end)
            return fail("a FOR UPDATE, which FETCH FIRST cannot stand beside");
        if (c.fetch) return settle(*c.fetch);
        insert_after(c.tail - 1, "FETCH FIRST " + n_ + " ROWS ONLY");
        return true;
    }

    // Chooses among three spellings. TOP cannot stand beside OFFSET in one query, so an offset
    // gets a FETCH NEXT. A lone SELECT takes TOP. For a set operation TOP would limit only the
    // SELECT it stands in, so the limit goes after the ORDER BY or around the whole.
    bool top_form(const Body& b, const Closing& c) {
        if (c.limit) return fail("a LIMIT in a dialect that has none");
        if (c.fetch) return settle(*c.fetch);
        if (c.offset) {
            insert_after(c.offset_end - 1, "FETCH NEXT " + n_ + " ROWS ONLY");
            return true;
        }
        if (!b.set_operation && !b.terms.back().group) return top(b, c);
        // FETCH needs an OFFSET in front of it, and OFFSET needs an ORDER BY, so this form is open
        // only to ordered queries; OFFSET 0 skips nothing.
        if (c.order) {
            insert_after(c.order_end - 1, "OFFSET 0 ROWS FETCH NEXT " + n_ + " ROWS ONLY");
            return true;
        }
        // Encloses the body and leaves the WITH list in front, because T-SQL does not accept a
        // WITH list inside a derived table.
        return wrap(b.range, c, b, true);
    }

    bool top(const Body& b, const Closing& c) {
        const TokenRange term = b.terms.front().range;
        // TOP stands after ALL or DISTINCT, so k moves past either. With a limit of 100, "SELECT
        // DISTINCT a FROM t" becomes "SELECT DISTINCT TOP 100 a FROM t".
        std::size_t k = term.begin + 1;
        if (k < term.end && (s_[k].is("ALL") || s_[k].is("DISTINCT"))) ++k;
        if (k >= term.end || !s_[k].is("TOP")) {
            insert_after(k - 1, "TOP " + n_);
            return true;
        }
        const std::size_t c0 = k + 1;
        if (c0 >= term.end) return fail("a TOP without a count");
        TokenRange count{c0, c0 + 1};
        std::size_t after = c0 + 1;
        // For "TOP (10)" the count is what lies inside the brackets, so a replacement keeps them.
        // Without brackets the count is the single token after TOP.
        if (s_[c0].is(TokenKind::open, '(')) {
            after = s_.skip(c0, term.end);
            count = {c0 + 1, after - 1};
        }
        // PERCENT and WITH TIES do not cap the number of rows, so the query keeps its own TOP and
        // an outer TOP sets the cap. An ORDER BY may stay inside, since T-SQL allows one in a
        // derived table that has a TOP.
        if (after < term.end && (s_[after].is("PERCENT") || s_[after].is("WITH"))) {
            return wrap(b.range, c, b, true);
        }
        if (count.empty() || !plain_count(count)) return fail("a TOP count that is not plain");
        return settle(count);
    }

    // Encloses `r` in a query of its own that carries the limit.
    bool wrap(TokenRange r, const Closing& c, const Body& b, bool top) {
        // A tail such as OPTION (...) or SETTINGS belongs to the whole statement; enclosing would
        // move it into the subquery, so the query is refused.
        if (c.tail < b.closing.end) return fail("a closing clause that cannot be enclosed");
        const std::string_view inner = text_of(r);
        // T-SQL requires a name for a derived table, hence the alias; the LIMIT form is written
        // without one.
        if (top) {
            replace(r, "SELECT TOP " + n_ + " * FROM (" + std::string(inner) + ") AS _l");
        } else {
            replace(r, "SELECT * FROM (" + std::string(inner) + ") LIMIT " + n_);
        }
        return true;
    }

    const Script& s_;
    const Dialect d_;
    const std::string n_;
    //! The one change to the text; none when the statement keeps its own limit.
    std::optional<Edit> edit_;
    std::string reason_;
};

}  // namespace

// Answers with the query text in every case, together with an outcome that says whether it was
// changed. Text that cannot be read as tokens, or that does not hold exactly one statement, comes
// back as it was with a reason.
LimitRewrite apply_limit(Dialect dialect, std::string_view query,
                         std::optional<std::int64_t> limit) {
    // A missing, zero or negative limit means that none is wanted, so the text is not even read.
    // This also gives Limiter the positive number it relies on.
    if (!limit || *limit <= 0) return {Outcome::no_limit, std::string(query), {}};
    if (traits(dialect).limit_form == LimitForm::none) {
        return {Outcome::unchanged, std::string(query), "the dialect writes no row limit"};
    }
    const Script s(dialect, query);
    if (!s.ok()) return {Outcome::unchanged, std::string(query), s.error()};
    const std::vector<TokenRange> statements = s.statements();
    if (statements.empty()) return {Outcome::unchanged, std::string(query), "no statement"};
    if (statements.size() > 1) {
        return {Outcome::unchanged, std::string(query), "more than one statement"};
    }
    return Limiter(s, *limit).run(statements.front());
}

}  // namespace vexa::sql
