#pragma once
// The GSSAPI handles as owned values (util/c_handle.hpp), the SPNEGO mechanism's identifier and
// the one error kind of a GSSAPI failure. The SPNEGO client (net/spnego.hpp) and the tests' fake
// acceptor share them; nothing else names GSSAPI.
//
// The GSSAPI library is thread-safe for distinct handles; each handle belongs to one thread.

#include <gssapi/gssapi.h>

#include <source_location>
#include <string>
#include <string_view>

#include "util/c_handle.hpp"
#include "util/error.hpp"

namespace vexa::net::gss {

namespace detail {
inline void release_name(gss_name_t* name) {
    OM_uint32 minor = 0;
    (void)gss_release_name(&minor, name);
}
inline void release_cred(gss_cred_id_t* cred) {
    OM_uint32 minor = 0;
    (void)gss_release_cred(&minor, cred);
}
inline void delete_context(gss_ctx_id_t* context) {
    OM_uint32 minor = 0;
    (void)gss_delete_sec_context(&minor, context, GSS_C_NO_BUFFER);
}
inline void release_buffer(gss_buffer_desc* buffer) {
    OM_uint32 minor = 0;
    (void)gss_release_buffer(&minor, buffer);
}
}  // namespace detail

using Name = util::CHandle<gss_name_t, detail::release_name>;
using Credential = util::CHandle<gss_cred_id_t, detail::release_cred>;
using Context = util::CHandle<gss_ctx_id_t, detail::delete_context>;
//! A buffer the library filled in (an output token, wrapped or unwrapped data).
using Buffer = util::CHandle<gss_buffer_desc, detail::release_buffer>;

//! SPNEGO, 1.3.6.1.5.5.2.
[[nodiscard]] gss_OID spnego_mechanism();
//! The set holding SPNEGO alone.
[[nodiscard]] gss_OID_set spnego_mechanisms();

//! A GSSAPI call failed: "<what>: " followed by gss_display_status's texts of the major status,
//! then those of the minor status in parentheses. Never holds a password or a token.
class GssError : public util::Error {
  public:
    using Error::Error;
};

//! gss_display_status's texts of `major` (and of `minor`, in parentheses, when it has any;
//! "minor status <n>" where the mechanism has no text for it), each message joined by "; ".
[[nodiscard]] std::string status_text(OM_uint32 major, OM_uint32 minor);

//! Throws GssError for a failed `major`.
void check(std::string_view what, OM_uint32 major, OM_uint32 minor,
           std::source_location where = std::source_location::current());

//! The bytes of a filled-in buffer.
[[nodiscard]] inline std::string bytes_of(const Buffer& buffer) {
    const gss_buffer_desc* b = buffer.get();
    return b->length == 0 ? std::string()
                          : std::string(static_cast<const char*>(b->value), b->length);
}

//! A buffer descriptor over `bytes` (not owned; for input arguments).
[[nodiscard]] inline gss_buffer_desc view_of(std::string_view bytes) {
    return {bytes.size(), const_cast<char*>(bytes.data())};
}

}  // namespace vexa::net::gss
