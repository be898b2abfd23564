#pragma once
// Checks shared by the tests of the database file engines: an option form against its table,
// and the names of a listing.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "data/value.hpp"
#include "models/common.hpp"

namespace vexa::test {

//! One expected option of a form; every field not named here has the option record's default.
struct ExpectedOption {
    std::string name;
    std::string display_name;
    models::OptionValueType value_type;
    std::optional<models::OptionDefault> default_value = std::nullopt;
};

//! Expects `form` to be `expected`, in order, with no help text, choices or pick-list, not
//! required, user-writable, shown and its value not hidden.
inline void expect_option_form(const std::vector<models::UserOption>& form,
                               const std::vector<ExpectedOption>& expected) {
    ASSERT_EQ(form.size(), expected.size());
    for (std::size_t i = 0; i < form.size(); ++i) {
        SCOPED_TRACE(expected[i].name);
        EXPECT_EQ(form[i].name, expected[i].name);
        EXPECT_EQ(form[i].display_name, expected[i].display_name);
        EXPECT_EQ(form[i].value_type, expected[i].value_type);
        EXPECT_EQ(form[i].default_value, expected[i].default_value);
        EXPECT_FALSE(form[i].required);
        EXPECT_TRUE(form[i].user_write);
        EXPECT_FALSE(form[i].hidden);
        EXPECT_FALSE(form[i].hide_value);
        EXPECT_EQ(form[i].doc, std::nullopt);
        EXPECT_EQ(form[i].options, std::nullopt);
        EXPECT_EQ(form[i].call, std::nullopt);
        EXPECT_EQ(form[i].call_params, std::nullopt);
    }
}

//! The texts of a listing; a value that is no text shows as "<not a text>".
inline std::vector<std::string> texts(const std::vector<data::Value>& values) {
    std::vector<std::string> out;
    for (const auto& value : values) {
        const auto* text = value.get_if<std::string>();
        out.push_back(text ? *text : "<not a text>");
    }
    return out;
}

}  // namespace vexa::test
