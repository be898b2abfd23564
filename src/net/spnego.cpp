/*
 * Runs the initiator side of a GSSAPI handshake and then seals and opens messages with the
 * resulting context. The constructor turns the user name, password and host into a credential and
 * a target name. The caller then repeats step, passing in each token from the peer, until
 * complete() is true. All of these share one State, so wrap and unwrap work on the very context
 * that step has built. Failures from the library pass through check, which turns the two status
 * codes into one readable GssError.
 */
#include "net/spnego.hpp"

#include <gssapi/gssapi_ext.h>

#include <cstring>

#include "net/gss.hpp"

namespace vexa::net {

namespace gss {

gss_OID spnego_mechanism() {
    // Static, because callers get a pointer to it and GSSAPI only reads through that pointer. The
    // length counts the encoded bytes and must change together with them.
    static gss_OID_desc oid = {6, const_cast<char*>("\x2b\x06\x01\x05\x05\x02")};
    return &oid;
}

gss_OID_set spnego_mechanisms() {
    static gss_OID_set_desc set = {1, spnego_mechanism()};
    return &set;
}

namespace {

void append_status(std::string& out, OM_uint32 status, int type) {
    OM_uint32 message_context = 0;
    // gss_display_status returns one message per call and keeps its place in message_context,
    // which has to start at zero and comes back as zero after the last message. If the lookup
    // itself fails, the loop ends and the texts gathered so far are kept.
    do {
        OM_uint32 minor = 0;
        Buffer text;
        if (GSS_ERROR(gss_display_status(&minor, status, type, GSS_C_NO_OID, &message_context,
                                         text.out()))) {
            break;
        }
        if (!out.empty()) out += "; ";
        out += bytes_of(text);
    } while (message_context != 0);
}

}  // namespace

std::string status_text(OM_uint32 major, OM_uint32 minor) {
    std::string out;
    append_status(out, major, GSS_C_GSS_CODE);
    // A minor code of zero adds nothing. Otherwise the result reads like "A; B (C)": the general
    // messages A and B first, then the mechanism's own message in brackets.
    if (minor != 0) {
        std::string mechanism;
        append_status(mechanism, minor, GSS_C_MECH_CODE);
        // A mechanism loaded as a plugin may have no texts of its own: its number then.
        if (mechanism.empty() || mechanism.starts_with("Unknown error")) {
            mechanism = "minor status " + std::to_string(minor);
        }
        out += " (" + mechanism + ")";
    }
    return out;
}

void check(std::string_view what, OM_uint32 major, OM_uint32 minor, std::source_location where) {
    // GSS_ERROR looks only at the calling and routine error bits. GSS_S_CONTINUE_NEEDED is not
    // among them, so an unfinished handshake passes through here without an exception.
    if (GSS_ERROR(major)) {
        throw GssError(util::ErrorArg(std::string(what) + ": " + status_text(major, minor), where));
    }
}

}  // namespace gss

namespace {

// Kerberos 5 (1.2.840.113554.1.2.2) and NTLM SSP (1.3.6.1.4.1.311.2.2.10) by their names.
std::string mechanism_name(gss_OID mech) {
    if (mech == GSS_C_NO_OID) return {};
    // Identifiers are compared by their encoded bytes, not by pointer, since the library may
    // return its own copy of the same identifier.
    const std::string_view der(static_cast<const char*>(mech->elements), mech->length);
    if (der == std::string_view("\x2a\x86\x48\x86\xf7\x12\x01\x02\x02", 9)) return "kerberos";
    if (der == std::string_view("\x2b\x06\x01\x04\x01\x82\x37\x02\x02\x0a", 10)) return "ntlm";
    OM_uint32 minor = 0;
    gss::Buffer text;
    if (GSS_ERROR(gss_oid_to_str(&minor, mech, text.out()))) return "unknown";
    return gss::bytes_of(text);
}

// These services are requested during the handshake because they cannot be added to a context
// afterwards; wrap depends on the confidentiality one.
constexpr OM_uint32 k_flags = GSS_C_CONF_FLAG | GSS_C_INTEG_FLAG | GSS_C_MUTUAL_FLAG |
                              GSS_C_REPLAY_FLAG | GSS_C_SEQUENCE_FLAG;

}  // namespace

// Members are destroyed in reverse order, so the context goes before the name and the credential
// it was made with.
struct SpnegoClient::State {
    gss::Credential credential;
    gss::Name target;
    gss::Context context;
    bool complete = false;
    std::string last_status;
};

SpnegoClient::SpnegoClient(const std::optional<std::string>& user_name,
                           const std::optional<std::string>& password, std::string_view host)
    : state_(std::make_unique<State>()) {
    OM_uint32 minor = 0;
    const std::string user = user_name.value_or("");
    gss::Name name;
    // A gss_buffer_desc is a bare length and pointer that frees nothing, so the strings behind
    // these buffers are named locals that outlive the calls.
    gss_buffer_desc user_buffer = gss::view_of(user);
    gss::check("gss_import_name",
               gss_import_name(&minor, &user_buffer, GSS_C_NT_USER_NAME, name.out()), minor);
    const std::string secret = password.value_or("");
    gss_buffer_desc secret_buffer = gss::view_of(secret);
    gss::check("gss_acquire_cred_with_password",
               gss_acquire_cred_with_password(&minor, name.get(), &secret_buffer, GSS_C_INDEFINITE,
                                              gss::spnego_mechanisms(), GSS_C_INITIATE,
                                              state_->credential.out(), nullptr, nullptr),
               minor);
    const std::string service = "host@" + std::string(host);
    gss_buffer_desc service_buffer = gss::view_of(service);
    gss::check(
        "gss_import_name",
        gss_import_name(&minor, &service_buffer, GSS_C_NT_HOSTBASED_SERVICE, state_->target.out()),
        minor);
}

// Defined here, where State is a complete type: unique_ptr cannot delete a State that is only
// declared, as it is in the header.
SpnegoClient::~SpnegoClient() = default;

bool SpnegoClient::complete() const noexcept { return state_->complete; }

const std::string& SpnegoClient::last_status() const noexcept { return state_->last_status; }

std::string SpnegoClient::step(const std::optional<std::string>& in_token) {
    OM_uint32 minor = 0;
    const std::string token = in_token.value_or("");
    gss_buffer_desc input = gss::view_of(token);
    gss::Buffer output;
    // The raw handle leaves its owner for the call, because gss_init_sec_context creates the
    // context on the first step and may change the handle on later ones.
    gss_ctx_id_t handle = state_->context.release();
    const OM_uint32 major = gss_init_sec_context(
        &minor, state_->credential.get(), &handle, state_->target.get(), gss::spnego_mechanism(),
        k_flags, GSS_C_INDEFINITE, GSS_C_NO_CHANNEL_BINDINGS, &input, nullptr, output.out(),
        nullptr, nullptr);
    // Ownership and status text are stored before check can throw, so a failed step neither leaks
    // the handle nor loses the message that last_status reports.
    state_->context.reset(handle);
    state_->last_status = gss::status_text(major, minor);
    gss::check("gss_init_sec_context", major, minor);
    // The last step can finish the context and still return a token, so a caller has to send a
    // non-empty result even when complete() has become true.
    state_->complete = !(major & GSS_S_CONTINUE_NEEDED);
    return gss::bytes_of(output);
}

std::string SpnegoClient::negotiated_protocol() const {
    if (!state_->complete) return {};
    OM_uint32 minor = 0;
    gss_OID mech = GSS_C_NO_OID;
    const OM_uint32 major = gss_inquire_context(&minor, state_->context.get(), nullptr, nullptr,
                                                nullptr, &mech, nullptr, nullptr, nullptr);
    gss::check("gss_inquire_context", major, minor);
    return mechanism_name(mech);
}

std::string SpnegoClient::wrap(std::string_view data) const {
    OM_uint32 minor = 0;
    gss_buffer_desc input = gss::view_of(data);
    gss::Buffer output;
    // The library reports here whether it really encrypted; the 1 passed to gss_wrap is only a
    // request for it.
    int sealed = 0;
    gss::check("gss_wrap",
               gss_wrap(&minor, state_->context.get(), 1, GSS_C_QOP_DEFAULT, &input, &sealed,
                        output.out()),
               minor);
    // A merely signed message would travel in the clear while both ends believe it sealed.
    if (sealed != 1) throw gss::GssError("gss_wrap: the context did not encrypt the message");
    return gss::bytes_of(output);
}

std::string SpnegoClient::unwrap(std::string_view data) const {
    OM_uint32 minor = 0;
    gss_buffer_desc input = gss::view_of(data);
    gss::Buffer output;
    // A damaged token gives an error status, so check throws before any bytes are returned.
    gss::check("gss_unwrap",
               gss_unwrap(&minor, state_->context.get(), &input, output.out(), nullptr, nullptr),
               minor);
    return gss::bytes_of(output);
}

}  // namespace vexa::net
