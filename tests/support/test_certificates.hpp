#pragma once
// Certificates made for a test by the openssl program (Debian's openssl, which CI installs): a
// certificate authority of the test's own and server certificates it signs, as PEM files in a
// folder of the test. Nothing is read from the machine's store. Nothing here uses the test
// framework.

#include <filesystem>
#include <string>
#include <vector>

namespace vexa::test {

//! A certificate and its private key.
struct TestCertificate {
    std::filesystem::path certificate;
    std::filesystem::path key;
};

//! Makes the CA `name` in `folder` (name.pem, name.key): a self-signed CA certificate of one
//! day. Throws std::runtime_error with openssl's words when it fails.
TestCertificate make_test_ca(const std::filesystem::path& folder, const std::string& name);

//! Makes the server certificate `name` in `folder`, signed by `ca`, valid for the host names
//! and IP addresses in `alt_names` ("DNS:localhost", "IP:127.0.0.1"). Throws std::runtime_error
//! with openssl's words when it fails.
TestCertificate make_test_server_certificate(const std::filesystem::path& folder,
                                             const std::string& name, const TestCertificate& ca,
                                             const std::vector<std::string>& alt_names);

}  // namespace vexa::test
