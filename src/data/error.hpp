#pragma once
// The error of the result model: a result that the model cannot hold (a DuckDB type it has no
// column type for) or a misuse by an engine (a row of the wrong length, say). Part of the
// system's error family (util/error.hpp); immutable, readable from any thread.

#include "util/error.hpp"

namespace vexa::data {

class DataError : public util::Error {
  public:
    using Error::Error;
};

}  // namespace vexa::data
