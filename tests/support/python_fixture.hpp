#pragma once
// Fixture files written by Debian's own Python libraries (python3-dbf for DBF tables): a test
// hands a script, which runs in the system interpreter with the folder it writes to as its
// working directory.

#include <filesystem>
#include <string>

namespace vexa::test {

//! Runs `script` with /usr/bin/python3 in `folder` (its working directory), warnings off, and
//! answers what it printed. Throws std::runtime_error, with the script's error output, when it
//! fails.
std::string run_python(const std::string& script, const std::filesystem::path& folder);

}  // namespace vexa::test
