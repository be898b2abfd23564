#pragma once
// A SPNEGO client security context over GSSAPI, made from a user name and password: the
// initiator side of an "Authenticate" handshake and the sealing of what follows it. SPNEGO picks
// the mechanism: Kerberos where a KDC answers, else NTLM (from gss-ntlmssp, which GSSAPI loads
// at run time). Nothing process-wide is read or changed: no environment, no credential cache
// beyond what GSSAPI itself consults, no library logger.
//
// A context belongs to one thread; any number of contexts may live at once.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace vexa::net {

class SpnegoClient {
  public:
    //! Acquires credentials of `user_name` (as GSSAPI reads a user name: "DOMAIN\user",
    //! "user@DOMAIN" or "user"; none is the empty name) with `password` (none: empty) for
    //! SPNEGO, and names the target "host@<host>" as a host-based service. Throws gss::GssError.
    SpnegoClient(const std::optional<std::string>& user_name,
                 const std::optional<std::string>& password, std::string_view host);
    ~SpnegoClient();
    SpnegoClient(const SpnegoClient&) = delete;
    SpnegoClient& operator=(const SpnegoClient&) = delete;

    //! Whether the context is established.
    [[nodiscard]] bool complete() const noexcept;
    //! One step of the initiator with the peer's last token (none before the first): the next
    //! token to send, empty when there is none. Asks for confidentiality, integrity, mutual
    //! authentication, replay and sequence detection. Throws gss::GssError.
    [[nodiscard]] std::string step(const std::optional<std::string>& in_token);
    //! The texts of the last step's status (for the authentication's debug log).
    [[nodiscard]] const std::string& last_status() const noexcept;
    //! "kerberos", "ntlm", or the dotted identifier of another mechanism; "" before the
    //! context is established.
    [[nodiscard]] std::string negotiated_protocol() const;
    //! `data` sealed: encrypted and signed, the signature first. Throws gss::GssError, also
    //! when the library signed without encrypting.
    [[nodiscard]] std::string wrap(std::string_view data) const;
    //! The plain bytes of what the peer sealed. Throws gss::GssError.
    [[nodiscard]] std::string unwrap(std::string_view data) const;

  private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace vexa::net
