// A stand-in for the Oracle client library (libclntsh) with the OCI calls the Oracle driver makes,
// as Oracle documents them, over a made-up instance: the user scott with the password tiger on
// the SID ORCL, statements answered by what their text names, rows written into the caller's
// defined buffers in arrays. It lets the tests load a library at run time and drive the fetch
// loop; nothing here speaks Oracle's network protocol.
//
// Inspection calls for the tests: oci_stub_last_descriptor, oci_stub_live_handles,
// oci_stub_statements.

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

namespace {

using sword = int;
using ub1 = std::uint8_t;
using sb1 = std::int8_t;
using ub2 = std::uint16_t;
using sb2 = std::int16_t;
using ub4 = std::uint32_t;
using sb4 = std::int32_t;

// Return codes with the numbers of Oracle's interface. The driver compares against those numbers,
// so they cannot be renumbered here.
constexpr sword k_success = 0;
constexpr sword k_success_with_info = 1;
constexpr sword k_no_data = 100;
constexpr sword k_error = -1;

// Oracle's data type codes, used in two roles: the type a column is described with and the type
// the caller asks its values to be written as. On a fetch only `k_sqlt_str` and `k_sqlt_bdouble`
// get special treatment; other types receive plain bytes.
constexpr ub2 k_sqlt_chr = 1;
constexpr ub2 k_sqlt_num = 2;
constexpr ub2 k_sqlt_str = 5;
constexpr ub2 k_sqlt_dat = 12;
constexpr ub2 k_sqlt_bdouble = 22;
constexpr ub2 k_sqlt_bin = 23;
constexpr ub2 k_sqlt_afc = 96;
constexpr ub2 k_sqlt_ibdouble = 101;
constexpr ub2 k_sqlt_timestamp = 187;
constexpr ub2 k_sqlt_timestamp_tz = 188;

// Taken for the statement list and when a descriptor is recorded. The handle count is atomic
// instead, so constructors and destructors need no lock.
std::mutex g_mutex;
std::string g_descriptor;
std::vector<std::string> g_statements;
std::atomic<int> g_live = 0;

// Counts itself in and out, so a test can compare the live number before and after a driver run to
// find a leaked handle. The destructor is virtual because `OCIHandleFree` deletes through this
// base. The handle types derive from it singly, which keeps one address for base and derived when
// a `void*` is cast back; a second base class could break that.
struct Handle {
    Handle() { ++g_live; }
    virtual ~Handle() { --g_live; }
    ub4 type = 0;
};

struct Error : Handle {
    sb4 code = 0;
    std::string text;
    // Stores the error for a later `OCIErrorGet` and returns `k_error`, so callers can fail in one
    // statement. The number is padded to five digits: 942 gives "ORA-00942", 12505 stays as it is.
    // The min() keeps the unsigned subtraction from wrapping for longer numbers. Success does not
    // clear the stored error.
    sword fail(sb4 number, std::string message) {
        code = number;
        text = "ORA-" +
               std::string(5 - std::min<std::size_t>(5, std::to_string(number).size()), '0') +
               std::to_string(number) + ": " + message + "\n";
        return k_error;
    }
};
struct Server : Handle {
    // Set by attach and cleared by detach; a session can begin only while it is true.
    bool attached = false;
};
struct Session : Handle {
    std::string user;
    std::string password;
};
// Ties a server and a session together by plain pointers set through `OCIAttrSet`. It owns
// neither: each is a handle the caller frees by itself.
struct Service : Handle {
    Server* server = nullptr;
    Session* session = nullptr;
};

// Describes a result column. `OCIParamGet` hands out pointers to these, so they live and die with
// the statement's `columns`.
struct ColumnDesc {
    std::string name;
    ub2 type = 0;
    sb2 precision = 0;
    sb1 scale = 0;
    ub2 size = 0;
};

// Where the caller wants a column written. The three pointers are the caller's arrays, with row i
// at `buffer + i * width`, `indicators[i]` and `lengths[i]`. They must stay valid until the last
// fetch that uses them.
struct Define {
    char* buffer = nullptr;
    sb4 width = 0;
    ub2 type = 0;
    sb2* indicators = nullptr;
    ub2* lengths = nullptr;
};

// A value as the instance keeps it: null, a text (numbers, dates and texts alike), a double or
// bytes.
struct Cell {
    // `number` uses `value`, while `text` and `bytes` use `bytes_or_text`. As null is the default,
    // a vector of fresh cells is a row of nulls.
    enum Kind { null, text, number, bytes };
    Kind kind = null;
    std::string bytes_or_text;
    double value = 0;
};

struct Statement : Handle {
    std::string sql;
    std::vector<ColumnDesc> columns;
    std::vector<Define> defines;
    // Carries the position from one fetch to the next, counted from 0.
    long next_row = 0;
    long total_rows = 0;
    // The default -1 never equals `next_row`, which starts at 0 and only grows.
    long fail_at = -1;  // the row at which a fetch fails
    // Rows delivered by the latest fetch alone, not the running total.
    ub4 last_fetched = 0;
    bool select = false;

    // The cells of row `row` of this statement's result.
    std::vector<Cell> row(long row_number) const {
        auto text = [](std::string s) { return Cell{Cell::text, std::move(s), 0}; };
        // The words are looked for in the same order as in `OCIStmtExecute`, so a text holding two
        // of them gets cells that fit its columns. Adding a kind of result means changing both
        // places alike.
        if (sql.find("types") != std::string::npos) {
            // The second and last row is null in each column, which tests the indicators for every
            // type.
            if (row_number == 1) return std::vector<Cell>(columns.size());
            return {text("-42"),
                    text(".5"),
                    text("-12345.67"),
                    Cell{Cell::number, "", 1.5},
                    text("Привет"),
                    text("ab  "),
                    text("2024-02-29 10:11:12"),
                    text("2024-02-29 10:11:12.123456"),
                    text("2024-02-29 10:11:12.000000+03:00"),
                    Cell{Cell::bytes, std::string("\x00\xff", 2), 0}};
        }
        // Ten times the 10 bytes the column declares, to force truncation in a buffer sized by the
        // description.
        if (sql.find("long_text") != std::string::npos) return {text(std::string(100, 'x'))};
        if (sql.find("all_users") != std::string::npos)
            return {text(row_number == 0 ? "HR" : "SCOTT")};
        if (sql.find("verified") != std::string::npos)
            return {text("Connection verified successfully!")};
        // Computed from the row number, so a test can check any row of a large result: row 3 is
        // "3", "row 3" and "3.25".
        return {text(std::to_string(row_number)), text("row " + std::to_string(row_number)),
                text(std::to_string(row_number) + ".25")};
    }
};

ColumnDesc column(std::string name, ub2 type, sb2 precision, sb1 scale, ub2 size) {
    ColumnDesc c;
    c.name = std::move(name);
    c.type = type;
    c.precision = precision;
    c.scale = scale;
    c.size = size;
    return c;
}

// Reads the value between a key and the next closing bracket: "(PORT=" in "(PORT=1521)" gives
// "1521". A missing key gives an empty string, and without a closing bracket the rest of the text
// is returned, since substr cuts the count at the end.
std::string after(const std::string& text, const std::string& key) {
    const std::size_t at = text.find(key);
    if (at == std::string::npos) return {};
    const std::size_t start = at + key.size();
    return text.substr(start, text.find(')', start) - start);
}

}  // namespace

extern "C" {

const char* oci_stub_last_descriptor() { return g_descriptor.c_str(); }
int oci_stub_live_handles() { return g_live; }
int oci_stub_statement_count() {
    std::scoped_lock lock(g_mutex);
    return static_cast<int>(g_statements.size());
}
// The index starts at 0 in order of preparation, and `at()` throws when it is out of range. The
// pointer refers to the stored string, so copy it before another statement is prepared and the
// list may grow.
const char* oci_stub_statement(int index) {
    std::scoped_lock lock(g_mutex);
    return g_statements.at(static_cast<std::size_t>(index)).c_str();
}

sword OCIEnvNlsCreate(void** env, ub4, void*, void*, void*, void*, std::size_t, void**, ub2 charset,
                      ub2 ncharset) {
    if (charset != 873 || ncharset != 873) return k_error;  // AL32UTF8 is all it speaks
    // The environment has no state to keep, so a bare handle is enough. It still counts as live
    // until it is freed.
    auto* handle = new Handle;
    handle->type = 1;
    *env = handle;
    return k_success;
}

// Makes the handles a driver allocates itself. The environment and statements come from calls of
// their own, so asking for them here fails and leaves `*out` untouched.
sword OCIHandleAlloc(const void*, void** out, ub4 type, std::size_t, void**) {
    Handle* handle = nullptr;
    switch (type) {
        case 2:
            handle = new Error;
            break;
        case 3:
            handle = new Service;
            break;
        case 8:
            handle = new Server;
            break;
        case 9:
            handle = new Session;
            break;
        default:
            return k_error;
    }
    handle->type = type;
    *out = handle;
    return k_success;
}

// The type argument is not needed: the virtual destructor finds the real type. Deleting null does
// nothing and still reports success.
sword OCIHandleFree(void* handle, ub4) {
    delete static_cast<Handle*>(handle);
    return k_success;
}

// The descriptors handed out by `OCIParamGet` point into the statement's column list and are no
// allocations, so there is nothing to release; deleting one would corrupt that list.
sword OCIDescriptorFree(void*, ub4) { return k_success; }

// `type` tells what `target` points to, and the casts trust it. Pairs of type and attribute not
// listed are accepted and ignored, so a driver may set further attributes without an error.
sword OCIAttrSet(void* target, ub4 type, void* value, ub4 size, ub4 attribute, void*) {
    if (type == 3 && attribute == 6)
        static_cast<Service*>(target)->server = static_cast<Server*>(value);
    if (type == 3 && attribute == 7)
        static_cast<Service*>(target)->session = static_cast<Session*>(value);
    // The name and password are copied by length, as the caller's text need not end in a zero byte
    // and may be gone afterwards.
    if (type == 9 && attribute == 22)
        static_cast<Session*>(target)->user.assign(static_cast<char*>(value), size);
    if (type == 9 && attribute == 23)
        static_cast<Session*>(target)->password.assign(static_cast<char*>(value), size);
    return k_success;
}

// The attribute fixes the width written to `value`, so the caller's variable must match: two bytes
// for the statement type, four for the counts, one for a scale.
sword OCIAttrGet(const void* target, ub4 type, void* value, ub4* size, ub4 attribute, void*) {
    if (type == 4) {
        const auto* statement = static_cast<const Statement*>(target);
        if (attribute == 24) *static_cast<ub2*>(value) = statement->select ? 1 : 0;
        // Zero until a query has been executed, since that is when the columns are filled in.
        if (attribute == 18)
            *static_cast<ub4*>(value) = static_cast<ub4>(statement->columns.size());
        if (attribute == 197) *static_cast<ub4*>(value) = statement->last_fetched;
        return k_success;
    }
    if (type == 53) {
        // The name is returned as a pointer into the description with its length in `size`, the
        // only attribute that writes there. It stays usable until the statement is released or
        // executed again.
        const auto* desc = static_cast<const ColumnDesc*>(target);
        switch (attribute) {
            case 2:
                *static_cast<ub2*>(value) = desc->type;
                break;
            case 4:
                *static_cast<const char**>(value) = desc->name.c_str();
                *size = static_cast<ub4>(desc->name.size());
                break;
            case 5:
                *static_cast<sb2*>(value) = desc->precision;
                break;
            case 6:
                *static_cast<sb1*>(value) = desc->scale;
                break;
            case 1:
                *static_cast<ub2*>(value) = desc->size;
                break;
        }
        return k_success;
    }
    return k_error;
}

sword OCIServerAttach(void* server, void* error, const char* link, sb4 length, ub4) {
    const std::string descriptor(link, static_cast<std::size_t>(length));
    {
        // The descriptor is recorded before any check, so tests can inspect it for refused
        // connections as well. The inner block frees the lock before the checks start.
        std::scoped_lock lock(g_mutex);
        g_descriptor = descriptor;
    }
    auto* err = static_cast<Error*>(error);
    // Port 9 plays the unreachable server. It is tested before the SID, so it times out whatever
    // SID is given.
    if (after(descriptor, "(PORT=") == "9") return err->fail(12170, "TNS:Connect timeout occurred");
    // A descriptor without a SID gives an empty string here and is refused in the same way as a
    // wrong one.
    if (after(descriptor, "(SID=") != "ORCL")
        return err->fail(12505,
                         "TNS:listener does not currently know of SID given in connect descriptor");
    static_cast<Server*>(server)->attached = true;
    return k_success;
}

// Ends the connection only; the server handle itself lives until `OCIHandleFree`.
sword OCIServerDetach(void* server, void*, ub4) {
    static_cast<Server*>(server)->attached = false;
    return k_success;
}

sword OCISessionBegin(void* service, void* error, void* session, ub4, ub4) {
    auto* s = static_cast<Session*>(session);
    // A session needs a server set on the service and attached. This is checked before the login,
    // so a missing attach reports ORA-03114 even with wrong credentials. The null test must come
    // first, as the second one follows the pointer.
    if (static_cast<Service*>(service)->server == nullptr ||
        !static_cast<Service*>(service)->server->attached)
        return static_cast<Error*>(error)->fail(3114, "not connected to ORACLE");
    if (s->user != "scott" || s->password != "tiger")
        return static_cast<Error*>(error)->fail(1017, "invalid username/password; logon denied");
    return k_success;
}

sword OCISessionEnd(void*, void*, void*, ub4) { return k_success; }

// Creates the statement itself, so its counterpart is `OCIStmtRelease` and not `OCIHandleFree`.
// The text is copied, so the caller's buffer is free afterwards.
sword OCIStmtPrepare2(void*, void** statement, void*, const char* text, ub4 length, const char*,
                      ub4, ub4, ub4) {
    auto* s = new Statement;
    s->type = 4;
    s->sql.assign(text, length);
    // Only the first six characters decide, in either case: "select 1" is a query, while a leading
    // blank or a WITH makes the statement a non-query.
    std::string head = s->sql.substr(0, 6);
    std::transform(head.begin(), head.end(), head.begin(), ::toupper);
    s->select = head == "SELECT";
    *statement = s;
    // Locked only for the shared list. Statements are recorded when prepared, so those that later
    // fail to execute are listed too.
    std::scoped_lock lock(g_mutex);
    g_statements.push_back(s->sql);
    return k_success;
}

// Takes the column descriptions with it, so parameters obtained from this statement must not be
// used after this call.
sword OCIStmtRelease(void* statement, void*, const char*, ub4, ub4) {
    delete static_cast<Statement*>(statement);
    return k_success;
}

// Plays the result chosen by words in the text. Execution only sets up columns and row counts; the
// rows themselves come from `OCIStmtFetch2`.
sword OCIStmtExecute(void*, void* statement, void* error, ub4 iterations, ub4, const void*, void*,
                     ub4) {
    auto* s = static_cast<Statement*>(statement);
    auto* err = static_cast<Error*>(error);
    if (s->sql.find("nope") != std::string::npos)
        return err->fail(942, "table or view does not exist");
    // The iteration count depends on the kind of statement: exactly 1 for a non-query, and 0 for a
    // query, whose rows must be fetched separately.
    if (!s->select) return iterations == 1 ? k_success : err->fail(24333, "zero iteration count");
    if (iterations != 0) return err->fail(24333, "zero iteration count");
    // One column for each type the driver converts, in the order of the cells in `Statement::row`.
    // N, with precision 0 and scale -127, is how Oracle describes a NUMBER declared without
    // either; DEC is NUMBER(12,2).
    if (s->sql.find("types") != std::string::npos) {
        s->columns = {column("I", k_sqlt_num, 10, 0, 22),
                      column("N", k_sqlt_num, 0, -127, 22),
                      column("DEC", k_sqlt_num, 12, 2, 22),
                      column("BD", k_sqlt_ibdouble, 0, 0, 8),
                      column("S", k_sqlt_chr, 0, 0, 40),
                      column("C", k_sqlt_afc, 0, 0, 4),
                      column("D", k_sqlt_dat, 0, 0, 7),
                      column("TS", k_sqlt_timestamp, 0, 6, 11),
                      column("TZ", k_sqlt_timestamp_tz, 0, 6, 13),
                      column("R", k_sqlt_bin, 0, 0, 16)};
        s->total_rows = 2;
    } else if (s->sql.find("long_text") != std::string::npos) {
        s->columns = {column("T", k_sqlt_chr, 0, 0, 10)};  // declares 10 bytes, sends 100
        s->total_rows = 1;
    } else if (s->sql.find("all_users") != std::string::npos) {
        s->columns = {column("USERNAME", k_sqlt_chr, 0, 0, 128)};
        s->total_rows = 2;
    } else if (s->sql.find("verified") != std::string::npos) {
        // Named as Oracle names an expression without an alias: the expression itself in upper
        // case without blanks. The size 33 is the exact length of the text returned.
        s->columns = {column("'CONNECTIONVERIFIEDSUCCESSFULLY!'", k_sqlt_chr, 0, 0, 33)};
        s->total_rows = 1;
    } else {
        s->columns = {column("N", k_sqlt_num, 10, 0, 22), column("LABEL", k_sqlt_chr, 0, 0, 40),
                      column("AMOUNT", k_sqlt_num, 12, 2, 22)};
        // 250'000 rows make a caller with smaller arrays fetch repeatedly. The failing variant has
        // 10 rows and stops at row 5, so rows 0 to 4 can still be delivered.
        s->total_rows = s->sql.find("fails_later") != std::string::npos ? 10 : 250'000;
        if (s->sql.find("fails_later") != std::string::npos) s->fail_at = 5;
    }
    // Buffers can be defined only from here on: before execution the list is empty and
    // `OCIDefineByPos` refuses each position.
    s->defines.resize(s->columns.size());
    return k_success;
}

sword OCIParamGet(const void* handle, ub4, void*, void** parameter, ub4 position) {
    auto* s = static_cast<Statement*>(const_cast<void*>(handle));
    // Positions count from 1, as in Oracle's interface, so 0 is refused and position 1 is
    // `columns[0]`.
    if (position < 1 || position > s->columns.size()) return k_error;
    *parameter = &s->columns[position - 1];
    return k_success;
}

sword OCIDefineByPos(void* statement, void**, void*, ub4 position, void* value, sb4 size, ub2 type,
                     void* indicators, ub2* lengths, ub2*, ub4) {
    auto* s = static_cast<Statement*>(statement);
    if (position < 1 || position > s->defines.size()) return k_error;
    // A second call for the same position replaces the first. The fetch writes through
    // `indicators` and `lengths` without testing for null, so both arrays are needed, with an
    // element for each row of the largest fetch.
    s->defines[position - 1] = {static_cast<char*>(value), size, type,
                                static_cast<sb2*>(indicators), lengths};
    return k_success;
}

// Fills up to `rows` rows from the current position. The status alone does not say how many
// arrived; the caller must read attribute 197 after each call.
sword OCIStmtFetch2(void* statement, void* error, ub4 rows, ub2, sb4, ub4) {
    auto* s = static_cast<Statement*>(statement);
    auto* err = static_cast<Error*>(error);
    // Reset before anything can return, so a fetch that fails or finds nothing reports 0 rows and
    // not the count of the call before.
    s->last_fetched = 0;
    sword status = k_success;
    for (ub4 i = 0; i < rows; ++i) {
        // The end can come together with rows: asking for 100 of 2 returns `k_no_data` with
        // `last_fetched` at 2, and these must still be processed. It also replaces a truncation
        // status from the same call, so truncation has to be read from the indicators.
        if (s->next_row >= s->total_rows) return k_no_data;
        // Fails only when the bad row would be the first of the array. With arrays of 4 and the
        // failure at row 5, the calls give 4 rows, then 1 row, then ORA-01722. The position does
        // not move, so another fetch fails again.
        if (s->next_row == s->fail_at && i == 0) return err->fail(1722, "invalid number");
        if (s->next_row == s->fail_at) return k_success;  // the rows before the failure first
        const std::vector<Cell> cells = s->row(s->next_row);
        for (std::size_t c = 0; c < s->defines.size(); ++c) {
            const Define& d = s->defines[c];
            const Cell& cell = cells[c];
            if (cell.kind == Cell::null) {
                // Only the indicator is written for a null. Buffer and length keep what an earlier
                // fetch left there, so the caller must look at the indicator first.
                d.indicators[i] = -1;
                continue;
            }
            char* slot = d.buffer + static_cast<std::size_t>(i) * static_cast<std::size_t>(d.width);
            // A double is copied in binary form from `value`, so the column's cell must be of the
            // kind `number`. memcpy is used because the slot in a char buffer need not be aligned
            // for a double.
            if (d.type == k_sqlt_bdouble) {
                std::memcpy(slot, &cell.value, sizeof(double));
                d.indicators[i] = 0;
                d.lengths[i] = sizeof(double);
                continue;
            }
            const std::string& bytes = cell.bytes_or_text;
            // A string type keeps the last byte for the terminator: width 11 leaves room for 10
            // bytes. Other types may fill the whole width.
            const std::size_t room = d.type == k_sqlt_str ? static_cast<std::size_t>(d.width) - 1
                                                          : static_cast<std::size_t>(d.width);
            const std::size_t copy = std::min(bytes.size(), room);
            std::memcpy(slot, bytes.data(), copy);
            if (d.type == k_sqlt_str) slot[copy] = '\0';
            // The length is that of the bytes copied, without the terminator. With the 100-byte
            // text and room for 10, it is 10 while the indicator says 100.
            d.lengths[i] = static_cast<ub2>(copy);
            // Truncated: the indicator holds the value's real length.
            d.indicators[i] = copy < bytes.size() ? static_cast<sb2>(bytes.size()) : 0;
            // Remembered and not returned at once, so the remaining columns and rows of the array
            // are still filled.
            if (copy < bytes.size()) status = k_success_with_info;
        }
        // Both counters move only after the whole row is written, so a counted row is a complete
        // one.
        ++s->next_row;
        ++s->last_fetched;
    }
    return status;
}

// Only an error handle (type 2) has a message, and only a single record. A driver that loops over
// records gets `k_no_data` at the second and stops there.
sword OCIErrorGet(void* handle, ub4 record, char*, sb4* code, char* buffer, ub4 size, ub4 type) {
    if (type != 2 || record != 1) return k_no_data;
    auto* err = static_cast<Error*>(handle);
    // Nothing has failed on this handle yet, so the code and buffer are left untouched.
    if (err->text.empty()) return k_no_data;
    *code = err->code;
    // Cuts the message to the buffer and still ends it with a zero byte. The text keeps its
    // closing newline, which the reader has to strip if it is unwanted.
    std::snprintf(buffer, size, "%s", err->text.c_str());
    return k_success;
}

}  // extern "C"
