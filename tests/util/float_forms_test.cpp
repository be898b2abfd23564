// The three ways the system writes a double, side by side.

#include <gtest/gtest.h>

#include <limits>

#include "util/json_writer.hpp"
#include "util/text_forms.hpp"

namespace vexa::util {
namespace {

// repr and json.dumps switch to an exponent from 1e16 up and below 0.0001, with at least two
// digits and a plus sign where positive: 1e+16, 1e-05. The data writer has the same upper limit
// but keeps 1e-05 plain as 0.00001, and writes 1e16 and 1e-6 with neither plus sign nor leading
// zero.
TEST(FloatForms, PythonReprJsonDumpsAndDataWriter) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // 9999999999999998.0 is the last double below 1e16, and 5e-324 and 1.7976931348623157e308 are
    // the smallest and largest finite positive ones. Minus zero keeps its sign in the three forms.
    // Just nan and the infinities set repr and dumps apart, and the data writer gives null for
    // them, as JSON has no such numbers.
    const struct {
        double value;
        const char* repr;   // Python's repr, and so json.dumps for finite values
        const char* dumps;  // json.dumps
        const char* data;   // the data writer (orjson's layout)
    } cases[] = {
        {1.0, "1.0", "1.0", "1.0"},
        {1e16, "1e+16", "1e+16", "1e16"},
        {1e15, "1000000000000000.0", "1000000000000000.0", "1000000000000000.0"},
        {9999999999999998.0, "9999999999999998.0", "9999999999999998.0", "9999999999999998.0"},
        {1.5e16, "1.5e+16", "1.5e+16", "1.5e16"},
        {1e-05, "1e-05", "1e-05", "0.00001"},
        {-2.5e-05, "-2.5e-05", "-2.5e-05", "-0.000025"},
        {1e-06, "1e-06", "1e-06", "1e-6"},
        {1.5e-7, "1.5e-07", "1.5e-07", "1.5e-7"},
        {0.0001, "0.0001", "0.0001", "0.0001"},
        {0.00012345, "0.00012345", "0.00012345", "0.00012345"},
        {0.0, "0.0", "0.0", "0.0"},
        {-0.0, "-0.0", "-0.0", "-0.0"},
        {0.25, "0.25", "0.25", "0.25"},
        {0.1, "0.1", "0.1", "0.1"},
        {1.0 / 3.0, "0.3333333333333333", "0.3333333333333333", "0.3333333333333333"},
        {-100.0, "-100.0", "-100.0", "-100.0"},
        {123.456, "123.456", "123.456", "123.456"},
        {1.2345678901234568e+17, "1.2345678901234568e+17", "1.2345678901234568e+17",
         "1.2345678901234568e17"},
        {1e22, "1e+22", "1e+22", "1e22"},
        {1e100, "1e+100", "1e+100", "1e100"},
        {5e-324, "5e-324", "5e-324", "5e-324"},
        {1.7976931348623157e308, "1.7976931348623157e+308", "1.7976931348623157e+308",
         "1.7976931348623157e308"},
        {nan, "nan", "NaN", "null"},
        {inf, "inf", "Infinity", "null"},
        {-inf, "-inf", "-Infinity", "null"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(py_repr(c.value), c.repr);
        EXPECT_EQ(dumps_python(c.value), c.dumps);
        // A new writer for each value, so that view() holds that number alone.
        JsonWriter w;
        w.number(c.value);
        EXPECT_EQ(w.view(), c.data);
    }
}

}  // namespace
}  // namespace vexa::util
