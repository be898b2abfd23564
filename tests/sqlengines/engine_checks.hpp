#pragma once
// Checks shared by the tests of the engines: an engine class against what it should declare, an
// option form against its table, and the names of a listing.

#include <gtest/gtest.h>

#include <cctype>
#include <optional>
#include <string>
#include <vector>

#include "core/engine_registry.hpp"
#include "data/batch_stream.hpp"
#include "data/types.hpp"
#include "data/value.hpp"
#include "models/common.hpp"

namespace vexa::test {

//! What an engine class declares; the fields left out have the defaults of a class that does
//! not set them (the base key options, no credential kinds, extensions, OLAP backend or preview).
struct ExpectedClass {
    std::string class_name;
    std::string name;
    std::string display_name;
    std::string icon_file;
    std::string dialect;
    models::ConnectionKind kind;
    std::vector<std::string> valid_auth = {};
    std::vector<std::string> extensions = {};
    std::vector<std::string> key_options = core::base_key_options();
    bool have_preview = false;
};

//! Expects `engine` to declare `expected`, with batches of 100,000 rows.
inline void expect_engine_class(const core::EngineClass& engine, const ExpectedClass& expected) {
    SCOPED_TRACE(expected.class_name);
    EXPECT_EQ(engine.class_name, expected.class_name);
    EXPECT_EQ(engine.name, expected.name);
    EXPECT_EQ(engine.display_name, expected.display_name);
    EXPECT_EQ(engine.icon_file, expected.icon_file);
    EXPECT_EQ(engine.dialect, expected.dialect);
    EXPECT_EQ(engine.kind, expected.kind);
    EXPECT_EQ(engine.olap_backend, "");
    EXPECT_EQ(engine.valid_auth, expected.valid_auth);
    EXPECT_EQ(engine.extensions, expected.extensions);
    EXPECT_EQ(engine.key_options, expected.key_options);
    EXPECT_EQ(engine.have_preview, expected.have_preview);
    EXPECT_EQ(engine.batch_size, 100'000u);
}

//! One expected option of a form; every field not named here has the option record's default.
struct ExpectedOption {
    std::string name;
    std::string display_name;
    models::OptionValueType value_type;
    std::optional<models::OptionDefault> default_value = std::nullopt;
    std::optional<std::string> doc = std::nullopt;
    bool required = false;
    std::optional<std::string> call = std::nullopt;
    std::optional<std::vector<std::string>> call_params = std::nullopt;
};

//! The first options of a server engine's form: host, and port with the default `port`; then,
//! for each name in `more`, the preset of that name ("database", "db_schema") with no changes.
inline std::vector<ExpectedOption> server_form_start(std::int64_t port,
                                                     std::vector<std::string> more = {}) {
    using T = models::OptionValueType;
    std::vector<ExpectedOption> form = {{.name = "host",
                                         .display_name = "Сервер",
                                         .value_type = T::str_,
                                         .doc = "Сетевое имя сервера или ip адрес",
                                         .required = true},
                                        {.name = "port",
                                         .display_name = "Порт",
                                         .value_type = T::int_,
                                         .default_value = models::OptionDefault{port},
                                         .doc = "Номер порта",
                                         .required = true}};
    for (const std::string& name : more) {
        form.push_back({.name = name,
                        .display_name = name == "database" ? "База данных" : "Схема базы данных",
                        .value_type = T::str_});
    }
    return form;
}

//! Expects `form` to be `expected`, in order, each option with no choices, user-writable, shown
//! and its value not hidden.
inline void expect_option_form(const std::vector<models::UserOption>& form,
                               const std::vector<ExpectedOption>& expected) {
    ASSERT_EQ(form.size(), expected.size());
    for (std::size_t i = 0; i < form.size(); ++i) {
        SCOPED_TRACE(expected[i].name);
        EXPECT_EQ(form[i].name, expected[i].name);
        EXPECT_EQ(form[i].display_name, expected[i].display_name);
        EXPECT_EQ(form[i].value_type, expected[i].value_type);
        EXPECT_EQ(form[i].default_value, expected[i].default_value);
        EXPECT_EQ(form[i].doc, expected[i].doc);
        EXPECT_EQ(form[i].required, expected[i].required);
        EXPECT_EQ(form[i].call, expected[i].call);
        EXPECT_EQ(form[i].call_params, expected[i].call_params);
        EXPECT_TRUE(form[i].user_write);
        EXPECT_FALSE(form[i].hidden);
        EXPECT_FALSE(form[i].hide_value);
        EXPECT_EQ(form[i].options, std::nullopt);
    }
}

//! `text` with every run of blanks and line ends made one blank (catalogue texts are compared
//! so, since their line breaks are free).
inline std::string collapse_blanks(std::string_view text) {
    std::string out;
    for (const char c : text) {
        if (std::isspace(static_cast<unsigned char>(c))) {
            if (!out.empty() && out.back() != ' ') out += ' ';
        } else {
            out += c;
        }
    }
    if (!out.empty() && out.back() == ' ') out.pop_back();
    return out;
}

//! Reads `stream` to its end and expects the numbered rows the fake servers make: 250,000 rows
//! of (n, "row n", n + 0.25 as a decimal of scale 2), int, str and Decimal, in batches of
//! 100,000 rows. Samples every 9973rd row of each batch.
inline void expect_quarter_million_rows(data::BatchStream& stream) {
    std::vector<std::size_t> sizes;
    std::int64_t seen = 0;
    while (auto batch = stream.next()) {
        sizes.push_back(batch->num_rows());
        EXPECT_EQ(data::type_name(data::Flavour::frames, batch->column(0).type()), "int");
        EXPECT_EQ(data::type_name(data::Flavour::frames, batch->column(1).type()), "str");
        EXPECT_EQ(data::type_name(data::Flavour::frames, batch->column(2).type()), "Decimal");
        for (std::size_t row = 0; row < batch->num_rows(); row += 9973) {
            const std::int64_t n = seen + static_cast<std::int64_t>(row);
            EXPECT_EQ(batch->column(0).value(row), data::Value(n));
            EXPECT_EQ(batch->column(1).value(row), data::Value("row " + std::to_string(n)));
            EXPECT_EQ(batch->column(2).value(row), data::Value(data::Decimal{n * 100 + 25, 2}));
        }
        seen += static_cast<std::int64_t>(batch->num_rows());
    }
    EXPECT_EQ(sizes, (std::vector<std::size_t>{100'000, 100'000, 50'000}));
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
