/*
 * Reads SQL text from left to right in one pass and cuts it into tokens that point into that text.
 * The dialect is turned once into a set of switches, and from then on the reader asks only those.
 * Each step looks at the character at the read position and either skips a blank or a comment, or
 * emits one token and moves the position past it. The first fault sets the error text, which ends
 * the loop and leaves the tokens found so far in the result.
 */
#include "sql/tokenizer.hpp"

#include <fmt/format.h>
#include <unicode/uchar.h>

#include "util/ascii.hpp"
#include "util/utf8.hpp"

namespace vexa::sql {

namespace {

// With every switch off, the reader still knows '...' texts, "..." names and both standard comment
// forms; a switch adds a form or changes how one is read.
struct Lexis {
    bool backslash_in_strings = false;
    bool double_quoted_strings = false;
    bool backtick_names = false;
    bool bracket_names = false;
    bool backslash_in_names = false;
    bool nested_comments = false;
    bool hash_comments = false;
    bool dash_comment_needs_blank = false;
    bool executable_comments = false;
    bool dollar_quotes = false;
    bool escape_strings = false;
    bool dollar_parameters = false;
    bool q_quotes = false;
    bool at_hash_words = false;
};

// A switch that a case does not name stays false, so a new dialect starts from the standard rules.
Lexis lexis(Dialect dialect) {
    Lexis l;
    switch (dialect) {
        case Dialect::generic:
            l.backtick_names = true;
            break;
        case Dialect::clickhouse:
            l.backslash_in_strings = l.backslash_in_names = l.backtick_names = true;
            break;
        case Dialect::duckdb:
        case Dialect::postgres:
            l.nested_comments = l.dollar_quotes = l.escape_strings = l.dollar_parameters = true;
            break;
        case Dialect::hive:
            l.backslash_in_strings = l.double_quoted_strings = l.backtick_names = true;
            break;
        case Dialect::mysql:
            l.backslash_in_strings = l.double_quoted_strings = l.backtick_names = true;
            l.hash_comments = l.dash_comment_needs_blank = l.executable_comments = true;
            break;
        case Dialect::oracle:
            l.q_quotes = true;
            break;
        case Dialect::sqlite:
            l.backtick_names = l.bracket_names = l.dollar_parameters = true;
            break;
        case Dialect::tsql:
            l.bracket_names = l.nested_comments = l.at_hash_words = true;
            break;
        case Dialect::trino:
        case Dialect::unknown:
            break;
    }
    return l;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
// Bytes of multi-byte UTF-8 sequences count as letters: names may use any script.
bool is_word_start(char c) {
    return is_ascii_letter(c) || c == '_' || static_cast<unsigned char>(c) >= 0x80;
}
// A dollar sign may continue a word but not start one: a$1 is a single word, while $1 goes to
// dollar().
bool is_word_char(char c) { return is_word_start(c) || is_digit(c) || c == '$'; }

// The bytes of the white space that starts at `pos` beyond ASCII: every Unicode White_Space
// character, and the zero-width spaces and byte-order mark that engines pass over between
// tokens as well (SQLite skips a leading mark, DuckDB strips them all); 0 for anything else.
// A keyword next to one is still a keyword to the engine, so it must be one here too.
std::size_t wide_blank_length(std::string_view sql, std::size_t pos) {
    // ASCII blanks are left to is_blank(), which step() asks first.
    if (static_cast<unsigned char>(sql[pos]) < 0x80) return 0;
    const util::Utf8Char c = util::decode_utf8(sql, pos);
    // Bytes that are not valid UTF-8 are no blank, so they go on to count as word characters.
    if (!c.valid) return 0;
    const char32_t cp = c.code_point;
    // The four code points named here do not have the White_Space property, so the ICU test alone
    // would miss them.
    const bool blank = cp == 0xFEFF || cp == 0x200B || cp == 0x2060 || cp == 0x180E ||
                       u_isUWhiteSpace(static_cast<UChar32>(cp));
    return blank ? c.length : 0;
}

class Lexer {
  public:
    Lexer(Dialect dialect, std::string_view sql) : lx_(lexis(dialect)), sql_(sql) {}

    // Good for one call per Lexer, because the result is moved out. The loop ends only because
    // each step either moves pos_ forward or sets the error.
    TokenList run() {
        while (pos_ < sql_.size() && out_.ok()) step();
        // The body of an executable comment is read as ordinary code, so a missing end shows up
        // only once the text is used up.
        if (out_.ok() && in_executable_comment_) fail("unterminated comment", comment_start_);
        return std::move(out_);
    }

  private:
    // Gives '\0' past the end, so the readers can look ahead without checking bounds; a real NUL
    // byte in the text looks the same to them.
    char at(std::size_t i) const { return i < sql_.size() ? sql_[i] : '\0'; }

    // Only records the error and does not move pos_; the caller must return straight after it.
    void fail(std::string_view what, std::size_t offset) {
        out_.error = fmt::format("{} at offset {}", what, offset);
    }

    void emit(TokenKind kind, std::size_t begin, std::size_t end) {
        out_.tokens.push_back({kind, begin, sql_.substr(begin, end - begin)});
        pos_ = end;
    }

    // The order of the tests is part of the rules: comments come before the operators they begin
    // with, and the dialect's quotes before the single characters they would otherwise be.
    void step() {
        const std::size_t b = pos_;
        const char c = sql_[b];
        const char next = at(b + 1);
        if (is_blank(c)) {
            ++pos_;
        } else if (const std::size_t wide = wide_blank_length(sql_, b); wide > 0) {
            // Must come before the word test, which accepts any byte from 0x80 up and would make
            // the blank part of a name.
            pos_ += wide;
        } else if (c == '-' && next == '-' && dash_comment_here(b)) {
            skip_line();
        } else if (c == '#' && lx_.hash_comments) {
            skip_line();
        } else if (c == '/' && next == '*') {
            block_comment(b);
        } else if (c == '*' && next == '/' && in_executable_comment_) {
            // Only the end marker is dropped, as the code inside has already given its tokens.
            // Outside an executable comment the same two characters become two operators.
            in_executable_comment_ = false;
            pos_ += 2;
        } else if (c == '\'') {
            quoted(TokenKind::string, b, b, '\'', lx_.backslash_in_strings);
        } else if (c == '"') {
            if (lx_.double_quoted_strings) {
                quoted(TokenKind::string, b, b, '"', lx_.backslash_in_strings);
            } else {
                quoted(TokenKind::quoted_name, b, b, '"', lx_.backslash_in_names);
            }
        } else if (c == '`' && lx_.backtick_names) {
            quoted(TokenKind::quoted_name, b, b, '`', lx_.backslash_in_names);
        } else if (c == '[' && lx_.bracket_names) {
            // Without bracket names this character falls through to single_kind() and opens a
            // bracket, as in an array index.
            quoted(TokenKind::quoted_name, b, b, ']', false);
        } else if (c == '$' && (lx_.dollar_quotes || lx_.dollar_parameters)) {
            dollar(b);
        } else if (is_digit(c) || (c == '.' && is_digit(next))) {
            // A dot followed by a digit starts a number, so t.1 gives the word t and the number
            // .1, with no dot token.
            number(b);
        } else if (is_word_start(c) || (lx_.at_hash_words && (c == '@' || c == '#'))) {
            // Where @ and # belong to words, this test must come before the parameter test, which
            // would claim @name.
            word(b);
        } else if (c == '?') {
            std::size_t e = b + 1;
            while (is_digit(at(e))) ++e;
            emit(TokenKind::parameter, b, e);
        } else if (c == ':' && next == ':') {
            // Taken as a pair so that x::int is a word, an operator and a word; otherwise the
            // second colon would begin a parameter :int.
            emit(TokenKind::op, b, b + 2);
        } else if ((c == ':' || c == '@') && (is_word_char(next) || (c == '@' && next == '@'))) {
            // Takes a run of @ signs first, so @@name is one parameter.
            std::size_t e = b + 1;
            while (at(e) == '@') ++e;
            while (is_word_char(at(e))) ++e;
            emit(TokenKind::parameter, b, e);
        } else {
            emit(single_kind(c), b, b + 1);
        }
    }

    static TokenKind single_kind(char c) {
        switch (c) {
            case '(':
            case '[':
            case '{':
                return TokenKind::open;
            case ')':
            case ']':
            case '}':
                return TokenKind::close;
            case ',':
                return TokenKind::comma;
            case ';':
                return TokenKind::semicolon;
            case '.':
                return TokenKind::dot;
            default:
                return TokenKind::op;
        }
    }

    // Where a blank is needed, 5--3 gives 5, two minus operators and 3, while "-- 3" is a comment.
    // Two dashes at the very end of the text also count as a comment.
    bool dash_comment_here(std::size_t b) const {
        if (!lx_.dash_comment_needs_blank) return true;
        const char after = at(b + 2);
        return after == '\0' || is_blank(after) || static_cast<unsigned char>(after) < 0x20;
    }

    void skip_line() {
        const std::size_t nl = sql_.find('\n', pos_);
        pos_ = nl == std::string_view::npos ? sql_.size() : nl + 1;
    }

    void block_comment(std::size_t b) {
        if (lx_.executable_comments &&
            (at(b + 2) == '!' || (at(b + 2) == 'M' && at(b + 3) == '!'))) {
            // MySQL and MariaDB run what such a comment holds: read it as code.
            if (in_executable_comment_) return fail("nested executable comment", b);
            std::size_t e = b + (at(b + 2) == '!' ? 3 : 4);
            while (is_digit(at(e))) ++e;
            in_executable_comment_ = true;
            comment_start_ = b;
            pos_ = e;
            return;
        }
        int depth = 1;
        std::size_t i = b + 2;
        while (i + 1 < sql_.size()) {
            if (sql_[i] == '*' && sql_[i + 1] == '/') {
                i += 2;
                if (--depth == 0) {
                    pos_ = i;
                    return;
                }
            } else if (lx_.nested_comments && sql_[i] == '/' && sql_[i + 1] == '*') {
                ++depth;
                i += 2;
            } else {
                ++i;
            }
        }
        fail("unterminated comment", b);
    }

    // Reads a quoted token whose opening character is at `open`; `b` is where the token starts
    // (before a prefix such as E). A doubled closing character stands for itself.
    void quoted(TokenKind kind, std::size_t b, std::size_t open, char close, bool backslash) {
        std::size_t i = open + 1;
        while (i < sql_.size()) {
            const char c = sql_[i];
            if (backslash && c == '\\') {
                // Skips the escaped character whatever it is, even the closing one. A backslash as
                // the last byte takes i past the end, which stops the loop and reports the token
                // as unterminated.
                i += 2;
            } else if (c == close) {
                // In 'it''s' the second quote is followed by another, so both are stepped over and
                // the fifth character of the content is still inside the token.
                if (at(i + 1) != close) return emit(kind, b, i + 1);
                i += 2;
            } else {
                ++i;
            }
        }
        fail(kind == TokenKind::string ? "unterminated string literal" : "unterminated quoted name",
             b);
    }

    // Tries a dollar-quoted text first, then a parameter, and takes a lone dollar sign as an
    // operator.
    void dollar(std::size_t b) {
        std::size_t e = b + 1;
        if (lx_.dollar_quotes && (at(e) == '$' || (is_word_start(at(e))))) {
            while (is_word_start(at(e)) || is_digit(at(e))) ++e;
            if (at(e) == '$') {
                // The tag includes both dollar signs, so $fn$ is closed only by exactly $fn$, in
                // the same letter case, and other dollar signs in the body do not matter. For $$
                // the tag is just the two signs.
                const std::string_view tag = sql_.substr(b, e + 1 - b);
                const std::size_t close = sql_.find(tag, e + 1);
                if (close == std::string_view::npos)
                    return fail("unterminated dollar-quoted text", b);
                return emit(TokenKind::string, b, close + tag.size());
            }
            // No second dollar sign followed the name, so it was no tag; go back and read it as a
            // parameter.
            e = b + 1;
        }
        // Digits are accepted in each dialect that gets here, names only with dollar_parameters.
        // The loop stops at a dollar sign, so $1$2 is two parameters.
        if (is_digit(at(e)) || (lx_.dollar_parameters && is_word_start(at(e)))) {
            while (is_word_char(at(e)) && at(e) != '$') ++e;
            return emit(TokenKind::parameter, b, e);
        }
        emit(TokenKind::op, b, b + 1);
    }

    void number(std::size_t b) {
        std::size_t e = b;
        auto digits = [&] {
            while (is_digit(at(e)) || (at(e) == '_' && is_digit(at(e + 1)) && e > b)) ++e;
        };
        if (at(b) == '0' && (at(b + 1) == 'x' || at(b + 1) == 'X')) {
            // Takes all letters and digits that follow without checking that they are hexadecimal.
            e = b + 2;
            while (is_digit(at(e)) || is_ascii_letter(at(e))) ++e;
            return emit(TokenKind::number, b, e);
        }
        digits();
        if (at(e) == '.') {
            ++e;
            digits();
        }
        // An exponent needs a digit, so 1e is the number 1 and the word e. The step of 2 passes
        // the e and the sign or first digit: in 1e-7 it lands on the 7, in 1e10 on the 0.
        if ((at(e) == 'e' || at(e) == 'E') &&
            (is_digit(at(e + 1)) ||
             ((at(e + 1) == '+' || at(e + 1) == '-') && is_digit(at(e + 2))))) {
            e += 2;
            digits();
        }
        emit(TokenKind::number, b, e);
    }

    void word(std::size_t b) {
        std::size_t e = b + 1;
        // The blank test is needed at each byte, since a no-break space right after a keyword
        // would otherwise be read as part of it.
        while ((is_word_char(at(e)) && wide_blank_length(sql_, e) == 0) ||
               (lx_.at_hash_words && (at(e) == '@' || at(e) == '#'))) {
            ++e;
        }
        const std::string_view w = sql_.substr(b, e - b);
        // A prefix counts only when the quote touches it. Any other word before a quote becomes a
        // token of its own, followed by the text.
        if (at(e) == '\'') {
            if (lx_.escape_strings && (w == "E" || w == "e")) {
                return quoted(TokenKind::string, b, e, '\'', true);
            }
            if (lx_.q_quotes && is_q_prefix(w)) return q_quoted(b, e);
        }
        emit(TokenKind::word, b, e);
    }

    static bool is_q_prefix(std::string_view w) {
        const std::string u = util::ascii_upper(w);
        return u == "Q" || u == "NQ";
    }

    // Oracle's q'<d>...<d>' texts: the closing delimiter is the partner of an opening bracket,
    // or the same character, and it must stand right before the closing quote.
    void q_quoted(std::size_t b, std::size_t quote) {
        const char open = at(quote + 1);
        // The delimiter cannot be a blank or the end of the text.
        if (open == '\0' || is_blank(open)) return fail("invalid q-quoted text", b);
        char close = open;
        if (open == '[') close = ']';
        if (open == '{') close = '}';
        if (open == '(') close = ')';
        if (open == '<') close = '>';
        // In q'[it's]' the inner quote follows a t, not the bracket, so the text goes on to ]'.
        // Starting at quote + 2 lets the empty q'[]' close at once.
        for (std::size_t i = quote + 2; i + 1 < sql_.size(); ++i) {
            if (sql_[i] == close && sql_[i + 1] == '\'') return emit(TokenKind::string, b, i + 2);
        }
        fail("unterminated string literal", b);
    }

    const Lexis lx_;
    const std::string_view sql_;
    std::size_t pos_ = 0;
    bool in_executable_comment_ = false;
    // Offset of the executable comment now open, for the error message; it has meaning only while
    // in_executable_comment_ is true.
    std::size_t comment_start_ = 0;
    TokenList out_;
};

}  // namespace

bool Token::is(std::string_view upper) const {
    // Quoted names and texts never match, so a column written "select" is not taken for a keyword.
    // Only the token's letters are raised to upper case: an `upper` with small letters matches
    // nothing.
    if (kind != TokenKind::word || text.size() != upper.size()) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        if (c != upper[i]) return false;
    }
    return true;
}

// The Lexer is a temporary, but the tokens view `sql` itself and so stay valid after it is gone.
TokenList tokenize(Dialect dialect, std::string_view sql) { return Lexer(dialect, sql).run(); }

}  // namespace vexa::sql
