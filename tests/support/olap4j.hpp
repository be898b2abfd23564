#pragma once
// olap4j's XMLA driver (Debian's libolap4j-java) as the real XMLA client of the tests: the Java
// harness tests/xmla/olap4j/XmlaHarness.java, compiled once per test program with the stand-in
// of the class Debian's jar lacks, run against a URL with one of its commands (see the harness
// for the commands and their output lines). A missing Java or driver is a failure of the test,
// never a skip: the client is part of what CI installs (scripts/install-deps).

#include <string>
#include <vector>

#include "support/child_process.hpp"

namespace vexa::test {

//! The driver's URL for an XMLA endpoint on 127.0.0.1: "jdbc:xmla:Server=http://127.0.0.1:" port
//! and `path` ("/xmla/local/KEY").
[[nodiscard]] std::string olap4j_url(unsigned port, const std::string& path);

//! Runs the harness with `url` and `command` (a time limit of two minutes) and answers its exit
//! status and output. Throws std::runtime_error, with the compiler's or the launcher's words,
//! when Java, the driver's jars or the harness's compilation fail.
[[nodiscard]] ProgramRun run_olap4j(const std::string& url,
                                    const std::vector<std::string>& command);

//! Runs the harness's "walk" and "execute" of `statement` against the service's own XMLA
//! endpoint `straight` ("/xmla/local/KEY") and then through `proxied` ("/xmla_proxy/KEY"), on
//! `port`, and checks (as test expectations) that both succeed alike: the cube "Model" walked,
//! the statement's first cell `first_cell` ("cell\t0\t35").
void expect_same_through_proxy(unsigned port, const std::string& straight,
                               const std::string& proxied, const std::string& statement,
                               const std::string& first_cell);

//! The lines of `text` without their line breaks.
[[nodiscard]] std::vector<std::string> output_lines(const std::string& text);

}  // namespace vexa::test
