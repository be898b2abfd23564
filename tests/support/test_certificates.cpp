/*
 * Builds certificate files by running the openssl program in the caller's folder. A CA takes one
 * self-signed step; a server certificate takes two, a key with its signing request and then the
 * signing, which reads the CA's two files, so the CA must be made first. A failed step throws
 * before the next one starts.
 */
#include "support/test_certificates.hpp"

#include <fstream>
#include <stdexcept>

#include "support/child_process.hpp"

namespace vexa::test {

namespace {

void openssl(const std::vector<std::string>& args, const std::filesystem::path& folder) {
    std::vector<std::string> command{"openssl"};
    command.insert(command.end(), args.begin(), args.end());
    const ProgramRun run = run_program(command, folder);
    // Puts the subcommand in the message ("openssl x509: ..."), so `args` must not be empty.
    if (run.status != 0) throw std::runtime_error("openssl " + args.front() + ": " + run.errors);
}

}  // namespace

TestCertificate make_test_ca(const std::filesystem::path& folder, const std::string& name) {
    TestCertificate ca{folder / (name + ".pem"), folder / (name + ".key")};
    openssl({"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1", "-subj", "/CN=" + name,
             "-addext", "basicConstraints=critical,CA:TRUE", "-addext",
             "keyUsage=critical,keyCertSign,cRLSign", "-keyout", ca.key.string(), "-out",
             ca.certificate.string()},
            folder);
    return ca;
}

TestCertificate make_test_server_certificate(const std::filesystem::path& folder,
                                             const std::string& name, const TestCertificate& ca,
                                             const std::vector<std::string>& alt_names) {
    TestCertificate leaf{folder / (name + ".pem"), folder / (name + ".key")};
    const std::filesystem::path request = folder / (name + ".csr");
    const std::filesystem::path extensions = folder / (name + ".ext");
    std::string names;
    for (const std::string& alt : alt_names) names += (names.empty() ? "" : ",") + alt;
    // The temporary stream closes at the end of this statement, so the file is complete before
    // openssl reads it below.
    std::ofstream(extensions) << "subjectAltName=" << names << "\n"
                              << "basicConstraints=CA:FALSE\n"
                              << "extendedKeyUsage=serverAuth\n";
    openssl({"req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=" + name, "-keyout",
             leaf.key.string(), "-out", request.string()},
            folder);
    // The request carries no extensions; the host names get into the certificate through -extfile
    // alone.
    openssl({"x509", "-req", "-in", request.string(), "-CA", ca.certificate.string(), "-CAkey",
             ca.key.string(), "-CAcreateserial", "-days", "1", "-extfile", extensions.string(),
             "-out", leaf.certificate.string()},
            folder);
    return leaf;
}

}  // namespace vexa::test
