/*
 * Reads query results from an Oracle server through the Oracle client library, which is opened at
 * run time with dlopen and called through the types declared here. The loaders yield a table of
 * function pointers; connect_oracle logs in with it and sets the session's text formats, on which
 * the number and date readers below rely. A cursor runs one statement, plans a fetch buffer for
 * each result column, and moves rows from blocks of buffered rows into a batch builder. The
 * connection and its cursors share the session, which logs out when the last of them lets go of
 * it.
 */
#include "sqlengines/oci.hpp"

#include <dlfcn.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <span>

#include "data/value.hpp"
#include "util/datetime.hpp"

namespace vexa::sqlengines {

// ---- the part of OCI that is used, as Oracle documents it ----

namespace oci {

using sword = int;
using ub1 = std::uint8_t;
using sb1 = std::int8_t;
using ub2 = std::uint16_t;
using sb2 = std::int16_t;
using ub4 = std::uint32_t;
using sb4 = std::int32_t;

constexpr ub4 k_default = 0;
constexpr ub4 k_threaded = 1;
constexpr sword k_success = 0;
constexpr sword k_success_with_info = 1;
// Not a success to Session::check, which would throw on it, so fetch_more tests for it first: the
// last block of a result arrives with this status.
constexpr sword k_no_data = 100;

constexpr ub4 k_htype_env = 1;
constexpr ub4 k_htype_error = 2;
constexpr ub4 k_htype_svcctx = 3;
constexpr ub4 k_htype_stmt = 4;
constexpr ub4 k_htype_server = 8;
constexpr ub4 k_htype_session = 9;
constexpr ub4 k_dtype_param = 53;

constexpr ub4 k_attr_data_size = 1;
constexpr ub4 k_attr_data_type = 2;
constexpr ub4 k_attr_name = 4;
constexpr ub4 k_attr_precision = 5;
constexpr ub4 k_attr_scale = 6;
// Shares the number 6 with k_attr_scale. An attribute number has its meaning only together with
// the type of the handle or descriptor it is used on, so the two do not clash.
constexpr ub4 k_attr_server = 6;
constexpr ub4 k_attr_session = 7;
constexpr ub4 k_attr_param_count = 18;
constexpr ub4 k_attr_username = 22;
constexpr ub4 k_attr_password = 23;
constexpr ub4 k_attr_stmt_type = 24;
constexpr ub4 k_attr_rows_fetched = 197;
constexpr ub4 k_attr_call_timeout = 531;

constexpr ub4 k_cred_rdbms = 1;
constexpr ub4 k_ntv_syntax = 1;
constexpr ub2 k_fetch_next = 2;
constexpr ub2 k_stmt_select = 1;
// Passed to the environment as both the character set and the national character set, so that
// statement texts go in and character values come out as UTF-8.
constexpr ub2 k_al32utf8 = 873;

// External data types.
constexpr ub2 k_sqlt_chr = 1;
constexpr ub2 k_sqlt_num = 2;
constexpr ub2 k_sqlt_str = 5;
constexpr ub2 k_sqlt_dat = 12;
constexpr ub2 k_sqlt_bdouble = 22;
constexpr ub2 k_sqlt_bin = 23;
constexpr ub2 k_sqlt_afc = 96;
constexpr ub2 k_sqlt_ibfloat = 100;
constexpr ub2 k_sqlt_ibdouble = 101;
constexpr ub2 k_sqlt_clob = 112;
constexpr ub2 k_sqlt_blob = 113;
constexpr ub2 k_sqlt_timestamp = 187;
constexpr ub2 k_sqlt_timestamp_tz = 188;
constexpr ub2 k_sqlt_timestamp_ltz = 232;

using EnvNlsCreate = sword (*)(void** env, ub4 mode, void* ctx, void* alloc, void* realloc,
                               void* free, std::size_t extra, void** user_memory, ub2 charset,
                               ub2 ncharset);
using HandleAlloc = sword (*)(const void* parent, void** handle, ub4 type, std::size_t extra,
                              void** user_memory);
using HandleFree = sword (*)(void* handle, ub4 type);
using DescriptorFree = sword (*)(void* descriptor, ub4 type);
using AttrSet = sword (*)(void* target, ub4 target_type, void* value, ub4 size, ub4 attribute,
                          void* error);
using AttrGet = sword (*)(const void* target, ub4 target_type, void* value, ub4* size,
                          ub4 attribute, void* error);
using ServerAttach = sword (*)(void* server, void* error, const char* link, sb4 link_length,
                               ub4 mode);
using ServerDetach = sword (*)(void* server, void* error, ub4 mode);
using SessionBegin = sword (*)(void* service, void* error, void* session, ub4 credentials,
                               ub4 mode);
using SessionEnd = sword (*)(void* service, void* error, void* session, ub4 mode);
using StmtPrepare2 = sword (*)(void* service, void** statement, void* error, const char* text,
                               ub4 length, const char* key, ub4 key_length, ub4 language, ub4 mode);
using StmtRelease = sword (*)(void* statement, void* error, const char* key, ub4 key_length,
                              ub4 mode);
using StmtExecute = sword (*)(void* service, void* statement, void* error, ub4 iterations,
                              ub4 row_offset, const void* snapshot_in, void* snapshot_out,
                              ub4 mode);
using ParamGet = sword (*)(const void* handle, ub4 type, void* error, void** parameter, ub4 pos);
using DefineByPos = sword (*)(void* statement, void** define, void* error, ub4 position,
                              void* value, sb4 value_size, ub2 type, void* indicators, ub2* lengths,
                              ub2* codes, ub4 mode);
using StmtFetch2 = sword (*)(void* statement, void* error, ub4 rows, ub2 orientation, sb4 offset,
                             ub4 mode);
using ErrorGet = sword (*)(void* handle, ub4 record, char* sqlstate, sb4* code, char* buffer,
                           ub4 size, ub4 type);

}  // namespace oci

// The client's entry points, looked up by name. The constructor throws on the first missing
// symbol, so a constructed object has no null pointer among them and callers need not test before
// a call.
class OciLibrary {
  public:
    explicit OciLibrary(void* handle) : handle_(handle) {
        bind(env_nls_create, "OCIEnvNlsCreate");
        bind(handle_alloc, "OCIHandleAlloc");
        bind(handle_free, "OCIHandleFree");
        bind(descriptor_free, "OCIDescriptorFree");
        bind(attr_set, "OCIAttrSet");
        bind(attr_get, "OCIAttrGet");
        bind(server_attach, "OCIServerAttach");
        bind(server_detach, "OCIServerDetach");
        bind(session_begin, "OCISessionBegin");
        bind(session_end, "OCISessionEnd");
        bind(stmt_prepare2, "OCIStmtPrepare2");
        bind(stmt_release, "OCIStmtRelease");
        bind(stmt_execute, "OCIStmtExecute");
        bind(param_get, "OCIParamGet");
        bind(define_by_pos, "OCIDefineByPos");
        bind(stmt_fetch2, "OCIStmtFetch2");
        bind(error_get, "OCIErrorGet");
    }
    // The library stays loaded for the life of the process (see load_oci_library): OCI keeps
    // threads and handlers of its own that must not lose their code.
    OciLibrary(const OciLibrary&) = delete;
    OciLibrary& operator=(const OciLibrary&) = delete;

    oci::EnvNlsCreate env_nls_create = nullptr;
    oci::HandleAlloc handle_alloc = nullptr;
    oci::HandleFree handle_free = nullptr;
    oci::DescriptorFree descriptor_free = nullptr;
    oci::AttrSet attr_set = nullptr;
    oci::AttrGet attr_get = nullptr;
    oci::ServerAttach server_attach = nullptr;
    oci::ServerDetach server_detach = nullptr;
    oci::SessionBegin session_begin = nullptr;
    oci::SessionEnd session_end = nullptr;
    oci::StmtPrepare2 stmt_prepare2 = nullptr;
    oci::StmtRelease stmt_release = nullptr;
    oci::StmtExecute stmt_execute = nullptr;
    oci::ParamGet param_get = nullptr;
    oci::DefineByPos define_by_pos = nullptr;
    oci::StmtFetch2 stmt_fetch2 = nullptr;
    oci::ErrorGet error_get = nullptr;

  private:
    // The member's own type decides what the symbol is cast to. Nothing checks that type against
    // the library, so an alias in namespace oci must match the real C signature exactly; a wrong
    // one would still bind and then misbehave when called.
    template <class F>
    void bind(F& target, const char* name) {
        void* symbol = ::dlsym(handle_, name);
        if (symbol == nullptr)
            throw OracleError(std::string("the Oracle client library lacks ") + name);
        target = reinterpret_cast<F>(symbol);
    }

    void* handle_;
};

namespace {

// Also a signal between two functions: find_oci_library compares an error's text with this one to
// tell a library that did not open from one that opened but is unusable. Throw and comparison must
// keep using the same constant.
const char* const k_not_found = "Oracle client library not found (libclntsh)";

// The client's message of the last failure on `handle` (an error or environment handle).
OracleError failure(const OciLibrary& lib, void* handle, oci::ub4 type,
                    std::source_location where = std::source_location::current()) {
    // Zero-filled, and read with strnlen below, so the length stays within the array even if the
    // client leaves no terminator.
    char text[3072] = {};
    oci::sb4 code = 0;
    if (handle == nullptr ||
        lib.error_get(handle, 1, nullptr, &code, text, sizeof text, type) != oci::k_success)
        return OracleError("the Oracle client failed without a message", 0, where);
    std::string message(text, strnlen(text, sizeof text));
    // The client's messages tend to end in a newline, which would break up the text of a caller
    // that adds to it.
    while (!message.empty() && (message.back() == '\n' || message.back() == ' '))
        message.pop_back();
    return OracleError(std::move(message), code, where);
}

// An empty text fails too, so host and SID are both required. The cast to unsigned char matters
// because std::isalnum is undefined for negative values, which a plain char above 127 can be.
bool valid_chars(std::string_view text, std::string_view extra) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [&](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) != 0 ||
               extra.find(c) != std::string_view::npos;
    });
}

}  // namespace

OracleError::OracleError(std::string message, int code, std::source_location where)
    : Error(where, {std::move(message)}), code_(code) {}

// Opens the library at `path` once and hands the same table to later callers with that path. The
// lock is held through dlopen, so two threads asking at the same time cannot both load it. Only a
// success is remembered: after a failure the next call tries again.
std::shared_ptr<const OciLibrary> load_oci_library(const std::string& path) {
    static std::mutex mutex;
    static std::map<std::string, std::shared_ptr<const OciLibrary>> loaded;
    std::scoped_lock lock(mutex);
    if (auto it = loaded.find(path); it != loaded.end()) return it->second;
    // RTLD_NOW makes unresolved symbols fail here rather than in the middle of a later call, and
    // RTLD_LOCAL keeps the client's symbols from being used to resolve those of libraries loaded
    // afterwards.
    void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) throw OracleError(k_not_found);
    auto library = std::make_shared<const OciLibrary>(handle);
    loaded.emplace(path, library);
    return library;
}

// Tries the library under ORACLE_HOME first, then the plain name, then the versioned names from
// newest to oldest. The names without a slash are left to the dynamic loader's own search path.
// The first candidate that opens wins.
std::shared_ptr<const OciLibrary> find_oci_library() {
    std::vector<std::string> candidates;
    // A variable that is set but empty counts as absent; otherwise the candidate would be the
    // absolute path /lib/libclntsh.so.
    if (const char* home = std::getenv("ORACLE_HOME"); home != nullptr && *home != '\0')
        candidates.push_back(std::string(home) + "/lib/libclntsh.so");
    for (const char* name : {"libclntsh.so", "libclntsh.so.23.1", "libclntsh.so.21.1",
                             "libclntsh.so.19.1", "libclntsh.so.18.1", "libclntsh.so.12.1"})
        candidates.emplace_back(name);
    for (const std::string& candidate : candidates) {
        try {
            return load_oci_library(candidate);
        } catch (const OracleError& error) {
            // Only "did not open" moves on to the next candidate. A library that opens but lacks a
            // function ends the search with its own message, which tells the user more than "not
            // found" would.
            if (std::string_view(error.what()) != k_not_found) throw;
        }
    }
    throw OracleError(k_not_found);
}

// Builds the connect descriptor that server_attach takes in place of a configured alias. Host db1,
// port 1521, SID ORCL and a timeout of 10 give
// (DESCRIPTION=(TRANSPORT_CONNECT_TIMEOUT=10)(ADDRESS=(PROTOCOL=TCP)(HOST=db1)(PORT=1521))(CONNECT_DATA=(SID=ORCL))).
std::string oracle_descriptor(const OracleLogin& login) {
    // The values stand inside the descriptor's own syntax: a parenthesis or an equals sign in
    // them would add parameters of their own.
    if (!valid_chars(login.host, "._-:"))
        throw util::ValueError("an Oracle host must be letters, digits and . _ - : only: '" +
                               login.host + "'");
    if (!valid_chars(login.sid, "_$#."))
        throw util::ValueError("an Oracle SID must be letters, digits and _ $ # . only: '" +
                               login.sid + "'");
    return "(DESCRIPTION=(TRANSPORT_CONNECT_TIMEOUT=" + std::to_string(login.tcp_connect_timeout) +
           ")(ADDRESS=(PROTOCOL=TCP)(HOST=" + login.host + ")(PORT=" + std::to_string(login.port) +
           "))(CONNECT_DATA=(SID=" + login.sid + ")))";
}

// ---- session ----

class OracleConnection::Session {
  public:
    // Logs in step by step: environment, handles, server attach, session begin. Each step needs
    // the ones before it. If one throws, this class's destructor does not run, but the finished
    // member handles_ is still destroyed and undoes just the steps that were reached. The fetch
    // size is raised to at least 1, which the clamp in OracleCursor::describe needs as its upper
    // bound.
    Session(std::shared_ptr<const OciLibrary> library, const OracleLogin& login)
        : lib_(std::move(library)),
          fetch_rows_(std::max<std::uint32_t>(1, login.fetch_rows)),
          handles_{.lib = lib_} {
        // Comes before any call to the client, so a refused host or SID costs no handle and no
        // network traffic.
        const std::string descriptor = oracle_descriptor(login);
        const OciLibrary& lib = *lib_;
        if (lib.env_nls_create(&handles_.env, oci::k_threaded, nullptr, nullptr, nullptr, nullptr,
                               0, nullptr, oci::k_al32utf8, oci::k_al32utf8) != oci::k_success ||
            handles_.env == nullptr)
            throw OracleError("the Oracle client cannot make an environment");
        // The error handle comes first because check reads its messages from it. Until it exists,
        // allocate reports failures from the environment handle instead.
        allocate(&handles_.error, oci::k_htype_error);
        allocate(&handles_.server, oci::k_htype_server);
        allocate(&handles_.service, oci::k_htype_svcctx);
        allocate(&handles_.session, oci::k_htype_session);
        check(lib.server_attach(handles_.server, handles_.error, descriptor.c_str(),
                                static_cast<oci::sb4>(descriptor.size()), oci::k_default));
        // Set only once the attach has succeeded, as `begun` is after the login, so that the
        // destructor of Handles never ends something that was not started.
        handles_.attached = true;
        // The service context must know its server before session_begin, which logs in through
        // that context; the session itself is attached to it only after the login.
        check(lib.attr_set(handles_.service, oci::k_htype_svcctx, handles_.server, 0,
                           oci::k_attr_server, handles_.error));
        // An absent user or password goes to the client as an empty text. The const_cast is there
        // because attr_set takes a plain void* for values it reads as well.
        auto set_text = [&](const std::optional<std::string>& value, oci::ub4 attribute) {
            const std::string text = value.value_or("");
            check(lib.attr_set(handles_.session, oci::k_htype_session,
                               const_cast<char*>(text.data()), static_cast<oci::ub4>(text.size()),
                               attribute, handles_.error));
        };
        set_text(login.user, oci::k_attr_username);
        set_text(login.password, oci::k_attr_password);
        check(lib.session_begin(handles_.service, handles_.error, handles_.session,
                                oci::k_cred_rdbms, oci::k_default));
        handles_.begun = true;
        check(lib.attr_set(handles_.service, oci::k_htype_svcctx, handles_.session, 0,
                           oci::k_attr_session, handles_.error));
        // Zero leaves the client's own waiting behaviour in place. The status is dropped on
        // purpose, so a client that refuses the attribute still gives a working session.
        if (login.call_timeout_ms > 0) {
            // Clients older than 18c do not know the attribute; they wait as they always did.
            oci::ub4 timeout = login.call_timeout_ms;
            (void)lib.attr_set(handles_.service, oci::k_htype_svcctx, &timeout, 0,
                               oci::k_attr_call_timeout, handles_.error);
        }
    }
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    //! Throws the client's error unless `status` is a success.
    void check(oci::sword status,
               std::source_location where = std::source_location::current()) const {
        // A success with information, such as a warning from the server at login, counts as
        // success and its message is dropped. The error handle is shared by all cursors of the
        // session, so a status should be checked before the next call overwrites the message.
        if (status == oci::k_success || status == oci::k_success_with_info) return;
        throw failure(*lib_, handles_.error, oci::k_htype_error, where);
    }

    [[nodiscard]] const OciLibrary& lib() const { return *lib_; }
    [[nodiscard]] void* error() const { return handles_.error; }
    [[nodiscard]] void* service() const { return handles_.service; }
    [[nodiscard]] std::uint32_t fetch_rows() const { return fetch_rows_; }

  private:
    void allocate(void** handle, oci::ub4 type) {
        if (lib_->handle_alloc(handles_.env, handle, type, 0, nullptr) != oci::k_success)
            throw failure(*lib_, handles_.env, oci::k_htype_env);
    }

    // The handles, ended and freed in reverse order of making, also when the making stopped
    // half-way; failures of the end are not the caller's concern.
    struct Handles {
        // A reference of its own, so that the destructor can call the library without relying on
        // the enclosing Session. It is copied from lib_, which must therefore stay declared before
        // handles_.
        std::shared_ptr<const OciLibrary> lib;
        void* env = nullptr;
        void* error = nullptr;
        void* server = nullptr;
        void* service = nullptr;
        void* session = nullptr;
        bool attached = false;
        bool begun = false;
        ~Handles() {
            if (begun) (void)lib->session_end(service, error, session, oci::k_default);
            if (attached) (void)lib->server_detach(server, error, oci::k_default);
            // The environment goes last because the other handles were allocated from it. The null
            // test covers a login that stopped before all of them were made.
            for (auto [handle, type] :
                 {std::pair{session, oci::k_htype_session}, std::pair{service, oci::k_htype_svcctx},
                  std::pair{server, oci::k_htype_server}, std::pair{error, oci::k_htype_error},
                  std::pair{env, oci::k_htype_env}}) {
                if (handle != nullptr) (void)lib->handle_free(handle, type);
            }
        }
    };

    std::shared_ptr<const OciLibrary> lib_;
    const std::uint32_t fetch_rows_;
    Handles handles_;
};

namespace {

// The session's formats of dates, time-stamps and numbers, as the readers below parse them.
constexpr std::string_view k_session_formats =
    "ALTER SESSION SET NLS_DATE_FORMAT = 'YYYY-MM-DD HH24:MI:SS' NLS_TIMESTAMP_FORMAT = "
    "'YYYY-MM-DD HH24:MI:SS.FF6' NLS_TIMESTAMP_TZ_FORMAT = 'YYYY-MM-DD HH24:MI:SS.FF6TZH:TZM' "
    "NLS_NUMERIC_CHARACTERS = '.,'";

// The widest value of one column held in a fetch buffer; longer values fail the read.
constexpr std::size_t k_max_value = 1u << 20;
// The most bytes of the fetch buffers of one statement.
constexpr std::size_t k_max_buffers = 16u << 20;

// How a fetched value is turned into a builder value. It is separate from the external type, which
// says in what form the client delivers it: numbers and date-times both arrive as text and differ
// only here.
enum class Read { integer_or_float, floating, binary_double, text, datetime, bytes };

// One result column and its fetch buffers. `buffer` holds one slot of `width` bytes per row of a
// block, so row r starts at r * width; `indicators` and `lengths` have one entry per row. The
// client keeps pointers into all three after define_by_pos and writes through them on each fetch,
// so none may be resized while the statement lives.
struct Column {
    std::string name;
    oci::ub2 type = 0;
    Read read = Read::text;
    oci::ub2 external = oci::k_sqlt_str;
    std::size_t width = 0;
    std::vector<char> buffer;
    std::vector<oci::sb2> indicators;
    std::vector<oci::ub2> lengths;
};

// How a column of type `type` (with precision and scale) is fetched and read.
void plan(Column& column, oci::sb2 precision, oci::sb1 scale, oci::ub2 size) {
    switch (column.type) {
        case oci::k_sqlt_num:
            // A FLOAT column reports scale -127 with a precision, a NUMBER declared without either
            // reports -127 with precision 0. So FLOAT and NUMBER(10,2) read as floating, where a 3
            // becomes 3.0, while NUMBER(10) and plain NUMBER keep whole values as integers.
            column.read = (scale == -127 && precision > 0) ? Read::floating
                          : (scale > 0)                    ? Read::floating
                                                           : Read::integer_or_float;
            column.width = 64;
            return;
        case oci::k_sqlt_ibfloat:
        case oci::k_sqlt_ibdouble:
            column.read = Read::binary_double;
            // The client converts to the machine's own double, so BINARY_FLOAT is widened and both
            // types share one reader that copies eight bytes.
            column.external = oci::k_sqlt_bdouble;
            column.width = sizeof(double);
            return;
        case oci::k_sqlt_dat:
        case oci::k_sqlt_timestamp:
        case oci::k_sqlt_timestamp_tz:
        case oci::k_sqlt_timestamp_ltz:
            column.read = Read::datetime;
            column.width = 64;
            return;
        case oci::k_sqlt_bin:
            column.read = Read::bytes;
            column.external = oci::k_sqlt_bin;
            // At least one byte, so that a column reported with size 0 still has a slot to point
            // the client at.
            column.width = std::max<std::size_t>(size, 1);
            return;
        case oci::k_sqlt_blob:
            column.read = Read::bytes;
            column.external = oci::k_sqlt_bin;
            column.width = k_max_value;
            return;
        case oci::k_sqlt_clob:
            column.width = k_max_value;
            return;
        case oci::k_sqlt_chr:
        case oci::k_sqlt_afc:
            // The size is in the server's bytes; UTF-8 may take up to four per character.
            column.width = std::min<std::size_t>(std::size_t{size} * 4 + 1, k_max_value);
            return;
        default:
            column.width = 256;
            return;
    }
}

// Tries the narrowest fitting kind first. For integer_or_float, "42" becomes an integer; "2.5"
// stops the integer parse at the point and becomes a float; "12345678901234567890" exceeds 64
// signed bits and becomes a float near 1.2345678901234567e19, losing its last digits. Text that is
// no number at all goes in as a string rather than failing the read.
void append_number(data::BatchBuilder& builder, std::string_view text, Read read) {
    // Declared outside the block below because `text` may come to view it and is used until the
    // end of the function.
    std::string fixed;
    // The server writes "-.5" and ".5" for fractions below one.
    if (text.starts_with(".") || text.starts_with("-.")) {
        fixed = std::string(text);
        // The zero goes after a minus sign: "-.5" becomes "-0.5" and ".5" becomes "0.5".
        fixed.insert(text[0] == '-' ? 1 : 0, "0");
        text = fixed;
    }
    if (read == Read::integer_or_float) {
        std::int64_t value = 0;
        const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
        // Both tests are needed: from_chars also succeeds on a leading part, so "2.5" would
        // otherwise read as 2.
        if (ec == std::errc() && end == text.data() + text.size()) {
            builder.int64(value);
            return;
        }
    }
    double value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec == std::errc() && end == text.data() + text.size()) {
        builder.float64(value);
    } else {
        builder.string(text);
    }
}

// Depends on the formats set by k_session_formats. A value that the parser does not accept is kept
// as its text, so a single odd date neither fails the read nor turns into null.
void append_datetime(data::BatchBuilder& builder, std::string_view text) {
    if (const auto value = util::parse_datetime(text)) {
        builder.datetime(*value.value);
    } else {
        builder.string(text);
    }
}

// Runs one statement at a time and serves its rows from a block buffer. Rows from position_ up to
// buffered_ are fetched but not yet handed out; done_ says that the server has no further block.
// Holding the session keeps it logged in for a cursor that outlives its connection's close.
class OracleCursor final : public database_reader::Cursor {
  public:
    explicit OracleCursor(std::shared_ptr<OracleConnection::Session> session)
        : session_(std::move(session)) {}
    ~OracleCursor() override { close(); }
    OracleCursor(const OracleCursor&) = delete;
    OracleCursor& operator=(const OracleCursor&) = delete;

    // Refuses parameters before touching anything, so a refused call leaves the current result
    // readable. After that the former statement is released, and a failure further on leaves the
    // cursor with done_ true, so that fetch returns 0 rows.
    void execute(std::string_view query, const nlohmann::ordered_json& parameters) override {
        if (!parameters.is_null())
            throw util::ValueError("the Oracle driver takes no query parameters");
        close();
        const OciLibrary& lib = session_->lib();
        void* error = session_->error();
        session_->check(lib.stmt_prepare2(session_->service(), &statement_, error, query.data(),
                                          static_cast<oci::ub4>(query.size()), nullptr, 0,
                                          oci::k_ntv_syntax, oci::k_default));
        oci::ub2 kind = 0;
        session_->check(lib.attr_get(statement_, oci::k_htype_stmt, &kind, nullptr,
                                     oci::k_attr_stmt_type, error));
        const bool select = kind == oci::k_stmt_select;
        // A query runs with 0 iterations, which executes it without fetching, since the column
        // buffers can be sized and defined only once describe knows the columns. Other statements
        // need 1 iteration to be carried out at all.
        session_->check(lib.stmt_execute(session_->service(), statement_, error, select ? 0 : 1, 0,
                                         nullptr, nullptr, oci::k_default));
        if (!select) return;
        describe();
        done_ = false;
    }

    // Available once execute has described a query, before any row is fetched. It is empty after
    // close and for statements that are not queries. Of each column only the name and the type
    // code are filled in; the other six parts are null.
    std::optional<std::vector<database_reader::ColumnDescription>> description() override {
        if (columns_.empty()) return std::nullopt;
        std::vector<database_reader::ColumnDescription> out;
        for (const Column& column : columns_)
            out.push_back(
                {column.name, {column.type, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr}});
        return out;
    }

    // Appends up to max_rows rows and returns how many; fewer means that the result has ended.
    // Blocks and requests need not match: with blocks of 100 rows, fetch(150) loads two blocks and
    // stops with position_ at 50, and the next call goes on from there without asking the server.
    std::size_t fetch(data::BatchBuilder& builder, std::size_t max_rows) override {
        std::size_t rows = 0;
        while (rows < max_rows) {
            if (position_ >= buffered_) {
                if (done_ || columns_.empty()) break;
                fetch_more();
                // Goes back to the test, since the new block may be empty. fetch_more sets done_
                // in that case, which ends the loop.
                continue;
            }
            for (const Column& column : columns_) append(builder, column, position_);
            builder.end_row();
            ++position_;
            ++rows;
        }
        return rows;
    }

    // Can be called repeatedly, and is by execute and the destructor. The statement is released
    // before the columns are cleared because it still holds pointers into their buffers.
    void close() override {
        if (statement_ != nullptr)
            (void)session_->lib().stmt_release(statement_, session_->error(), nullptr, 0,
                                               oci::k_default);
        statement_ = nullptr;
        columns_.clear();
        buffered_ = position_ = 0;
        done_ = true;
    }

  private:
    // Works in two passes: the number of rows per block depends on the width of all columns
    // together, so the first pass reads and plans every column and the second allocates the
    // buffers and hands them to the client.
    void describe() {
        const OciLibrary& lib = session_->lib();
        void* error = session_->error();
        oci::ub4 count = 0;
        session_->check(lib.attr_get(statement_, oci::k_htype_stmt, &count, nullptr,
                                     oci::k_attr_param_count, error));
        columns_.resize(count);
        std::size_t row_width = 0;
        // The client counts columns from 1, the vector from 0.
        for (oci::ub4 position = 1; position <= count; ++position) {
            void* param = nullptr;
            session_->check(lib.param_get(statement_, oci::k_htype_stmt, error, &param, position));
            Column& column = columns_[position - 1];
            char* name = nullptr;
            oci::ub4 name_length = 0;
            // The client writes these through a void pointer, so each variable must have exactly
            // the width of its attribute; a wider or narrower one would hold a wrong value or let
            // the write run past it.
            oci::sb2 precision = 0;
            oci::sb1 scale = 0;
            oci::ub2 size = 0;
            session_->check(lib.attr_get(param, oci::k_dtype_param, &column.type, nullptr,
                                         oci::k_attr_data_type, error));
            session_->check(lib.attr_get(param, oci::k_dtype_param, &name, &name_length,
                                         oci::k_attr_name, error));
            session_->check(lib.attr_get(param, oci::k_dtype_param, &precision, nullptr,
                                         oci::k_attr_precision, error));
            session_->check(
                lib.attr_get(param, oci::k_dtype_param, &scale, nullptr, oci::k_attr_scale, error));
            session_->check(lib.attr_get(param, oci::k_dtype_param, &size, nullptr,
                                         oci::k_attr_data_size, error));
            // The name comes with a length and belongs to the client, so it is copied before the
            // descriptor is freed.
            if (name != nullptr) column.name.assign(name, std::min<oci::ub4>(name_length, 4096));
            (void)lib.descriptor_free(param, oci::k_dtype_param);
            plan(column, precision, scale, size);
            row_width += column.width;
        }
        // Wide rows are fetched fewer at a time, so that the buffers stay bounded.
        rows_per_fetch_ = static_cast<oci::ub4>(std::clamp<std::size_t>(
            k_max_buffers / std::max<std::size_t>(row_width, 1), 1, session_->fetch_rows()));
        for (oci::ub4 position = 1; position <= count; ++position) {
            Column& column = columns_[position - 1];
            column.buffer.assign(column.width * rows_per_fetch_, '\0');
            column.indicators.assign(rows_per_fetch_, 0);
            column.lengths.assign(rows_per_fetch_, 0);
            void* define = nullptr;
            session_->check(lib.define_by_pos(
                statement_, &define, error, position, column.buffer.data(),
                static_cast<oci::sb4>(column.width), column.external, column.indicators.data(),
                column.lengths.data(), nullptr, oci::k_default));
        }
    }

    // Replaces the block, so it may be called only when its rows have been handed out. The last
    // block can carry rows along with the no-data status: 250 rows in blocks of 100 end with 50
    // rows and done_ set, and fetch still serves them because it looks at position_ before done_.
    void fetch_more() {
        const OciLibrary& lib = session_->lib();
        void* error = session_->error();
        const oci::sword status = lib.stmt_fetch2(statement_, error, rows_per_fetch_,
                                                  oci::k_fetch_next, 0, oci::k_default);
        if (status == oci::k_no_data) {
            done_ = true;
        } else {
            session_->check(status);
        }
        oci::ub4 fetched = 0;
        session_->check(lib.attr_get(statement_, oci::k_htype_stmt, &fetched, nullptr,
                                     oci::k_attr_rows_fetched, error));
        // The count is used to index the buffers, so one larger than their number of slots must
        // not get through.
        if (fetched > rows_per_fetch_)
            throw OracleError("the Oracle client reported " + std::to_string(fetched) +
                              " rows for a fetch of " + std::to_string(rows_per_fetch_));
        buffered_ = fetched;
        position_ = 0;
        if (fetched == 0) done_ = true;
    }

    // Converts one slot. The indicator decides first: -1 is null, whatever the slot holds, 0 is a
    // complete value, and anything else means that the client cut the value to fit. A cut value
    // throws instead of passing on silently shortened data.
    static void append(data::BatchBuilder& builder, const Column& column, std::size_t row) {
        const oci::sb2 indicator = column.indicators[row];
        if (indicator == -1) {
            builder.null();
            return;
        }
        const std::size_t length = column.lengths[row];
        if (indicator != 0 || length > column.width)
            throw OracleError("a value of the column " + column.name + " is longer than " +
                              std::to_string(column.width) + " bytes");
        const char* data = column.buffer.data() + row * column.width;
        switch (column.read) {
            case Read::binary_double: {
                // Copied rather than cast, because the slot lies in a char buffer and a double may
                // not be read through such a pointer.
                double value;
                std::memcpy(&value, data, sizeof value);
                builder.float64(value);
                return;
            }
            case Read::bytes:
                builder.bytes(std::as_bytes(std::span(data, length)));
                return;
            case Read::integer_or_float:
            case Read::floating:
                append_number(builder, {data, length}, column.read);
                return;
            case Read::datetime:
                append_datetime(builder, {data, length});
                return;
            case Read::text:
                builder.string({data, length});
                return;
        }
    }

    std::shared_ptr<OracleConnection::Session> session_;
    void* statement_ = nullptr;
    std::vector<Column> columns_;
    oci::ub4 rows_per_fetch_ = 1;
    std::size_t buffered_ = 0;
    std::size_t position_ = 0;
    bool done_ = true;
};

}  // namespace

OracleConnection::OracleConnection(std::shared_ptr<Session> session)
    : session_(std::move(session)) {}
OracleConnection::~OracleConnection() = default;

// Several cursors may exist on one session; each has its own statement, while the service and
// error handles are common to them.
std::unique_ptr<database_reader::Cursor> OracleConnection::cursor() {
    if (!session_) throw util::ValueError("Oracle connection is closed");
    return std::make_unique<OracleCursor>(session_);
}

// Drops only this connection's share. With no cursor left the logout happens here; otherwise it
// waits for the last cursor to be destroyed, as a cursor's own close keeps its share.
void OracleConnection::close() { session_.reset(); }

// Logs in and then sets the formats before anyone can get a cursor, so no value is read in the
// formats of the user's locale. If that statement fails, the exception releases both owners of the
// session and so logs out again.
std::shared_ptr<OracleConnection> connect_oracle(std::shared_ptr<const OciLibrary> library,
                                                 const OracleLogin& login) {
    auto session = std::make_shared<OracleConnection::Session>(std::move(library), login);
    auto connection = std::make_shared<OracleConnection>(session);
    OracleCursor formats(session);
    // The nullptr becomes a JSON null, which execute takes as "no parameters". The cursor releases
    // the statement when it goes out of scope.
    formats.execute(k_session_formats, nullptr);
    return connection;
}

}  // namespace vexa::sqlengines
