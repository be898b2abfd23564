// The OLAP backend base and the registry of backend classes.

#include "xmla/backend.hpp"

#include <gtest/gtest.h>

#include "support/log_capture.hpp"
#include "xmla/err_handling.hpp"

namespace {

namespace xmla = vexa::xmla;

// A backend whose metadata load is counted.
class CountingBackend : public xmla::XMLABackend {
  public:
    using XMLABackend::XMLABackend;
    // Counts real loads; a call to update_meta that returns early leaves it alone.
    int loads = 0;

    void update_meta(bool force) override {
        // A filled members list is the sign that the metadata is loaded, and force overrides it.
        if (!members.empty() && !force) return;
        ++loads;
        // Without emptying first, a forced reload would append a second region to members and a
        // second sales to tables.
        clear();
        members.push_back({.table_name = "sales", .name = "region"});
        xmla::MeasureItem amount;
        amount.mdx_name = "amount";
        measures.insert_or_assign("amount", amount);
        tables.push_back("sales");
    }
};

class BackendTest : public vexa::test::LogCaptureTest {};

TEST_F(BackendTest, AccessorsLoadOnceAndHandOutTheBackendsOwnContainers) {
    CountingBackend backend("model-1");
    EXPECT_EQ(backend.model_key(), "model-1");
    EXPECT_EQ(backend.loads, 0);
    const auto& members = backend.get_members();
    EXPECT_EQ(backend.loads, 1);
    // The same address means the accessor returns the stored container and not a copy, so a
    // reference held by a caller follows later loads and clears.
    EXPECT_EQ(&backend.get_members(), &members);
    EXPECT_EQ(backend.get_tables(), std::vector<std::string>{"sales"});
    EXPECT_TRUE(backend.get_measures().contains("amount"));
    EXPECT_EQ(backend.loads, 1);
    backend.clear();
    EXPECT_TRUE(members.empty());  // what callers hold is emptied too
    // With members empty again, the accessor loads anew, taking the count from 1 to 2; the forced
    // update after it makes 3.
    EXPECT_EQ(backend.get_members().size(), 1U);
    EXPECT_EQ(backend.loads, 2);
    backend.update_meta(true);
    EXPECT_EQ(backend.loads, 3);
}

TEST_F(BackendTest, BaseGivesNothingAndRefusesDax) {
    xmla::XMLABackend backend("k");
    EXPECT_TRUE(backend.get_members().empty());
    EXPECT_FALSE(backend.get_count(mdxparse::Item{}).has_value());
    EXPECT_FALSE(backend.get_values(mdxparse::Item{}, mdxparse::MDFilter{}).has_value());
    // Caught by hand and not with EXPECT_THROW, since the code and the message must both be
    // checked.
    try {
        (void)backend.exec_dax("EVALUATE t");
        ADD_FAILURE() << "no error";
    } catch (const xmla::XMLAError& error) {
        EXPECT_EQ(error.code(), "404");
        EXPECT_STREQ(error.what(), "DAX not supported");
    }
}

TEST_F(BackendTest, RegistryFindsClassesByTheirLowerCaseName) {
    // The key is registered in lower case, and the lookup lowers the name it is given, so
    // CountingTest finds countingtest. Empty and unknown names give no value and log an error
    // instead of throwing.
    xmla::register_xmla_backend(
        {.name = "countingtest",
         .class_name = "CountingBackend",
         .make = [](const std::string& key) { return std::make_shared<CountingBackend>(key); }});
    const auto found = xmla::get_backend_class("CountingTest");
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->make("x")->model_key(), "x");
    EXPECT_FALSE(xmla::get_backend_class("").has_value());
    EXPECT_FALSE(xmla::get_backend_class("nosuch").has_value());
    const auto lines = messages();
    // Searches all captured lines, so other log output does not matter.
    const auto has = [&](const std::string& line) {
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    };
    EXPECT_TRUE(has("DEBUG - Registering XMLA backend CountingBackend"));
    EXPECT_TRUE(has("ERROR - class name is empty"));
    EXPECT_TRUE(has("ERROR - XMLABackend have no such class: nosuch"));
}

}  // namespace
