#pragma once
// A foundation test whose log is attached at debug level to a file in its working directory,
// with readers of what was written. The log is moved to a scratch file afterwards, so that no
// later test writes into this test's folder.

#include <string>
#include <vector>

#include "support/foundation_env.hpp"

namespace vexa::test {

class LoggedTest : public FoundationTest {
  protected:
    void SetUp() override;
    void TearDown() override;

    //! The log written so far.
    std::string log() const;
    //! The records written since the last call (or since the test began), each as its level
    //! and message ("DEBUG open ok"); the further lines of a message are lines of their own.
    std::vector<std::string> new_log_lines();

  private:
    std::size_t log_read_ = 0;
};

}  // namespace vexa::test
