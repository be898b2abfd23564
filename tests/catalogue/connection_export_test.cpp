// The connections interchange document carried from one installation to another: each
// installation is a real data folder with its own key files and state database, switched as a
// process switches them at start. The connections log in to a SQLite file that only accepts
// the credential they were stored with.

#include "catalogue/connection_export.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "catalogue/auth_base.hpp"
#include "catalogue/connection_settings.hpp"
#include "catalogue/connection_store.hpp"
#include "catalogue/stored_engines_fixture.hpp"
#include "core/connection.hpp"
#include "core/crypto.hpp"
#include "core/security.hpp"
#include "util/json_writer.hpp"
#include "util/known_error.hpp"
#include "util/record.hpp"

namespace vexa::catalogue::connection_export {

using core::decrypt;
using core::k_key_iterations;
namespace security = core::security;
using core::sha256_hex;

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using models::ConnectionParams;
using models::ConnectionsExport;
using test::k_test_key_iterations;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Both texts are distinctive, so the searches for them in the document and the log cannot hit by
// chance.
constexpr const char* k_user = "alice-transfer";
constexpr const char* k_password = "s3cret-transfer-pw";

// Joins the answers in the order of the map as "key=answer;", so one comparison checks keys,
// answers and order together.
std::string answers(const util::OrderedMap<std::string>& map) {
    std::string out;
    for (const auto& [key, answer] : map) out += key + "=" + answer + ";";
    return out;
}

// Fixture for moving a catalogue between installations. fill_source fills whichever installation
// is in use and remembers the generated keys; a test then exports, switches with use() and looks
// the same keys up in the target.
class ConnectionTransfer : public test::ConnectionTest {
  protected:
    void SetUp() override {
        ConnectionTest::SetUp();
        test::register_test_engines();
        // The database's path travels in the connection's options, so source and target log in to
        // the same file with the same credential.
        test::make_login_database(logins_, k_user, k_password);
    }

    //! The document as a file holds it and as it is read back.
    static ConnectionsExport through_file(const ConnectionsExport& document) {
        // The document is written as indented JSON and parsed again, so the tests work with what
        // survives the text form, not with the exporter's own object.
        return util::from_json<ConnectionsExport>(
            Json::parse(util::dump_indent2(util::to_json(document))));
    }
    static ConnectionsExport exported(const std::optional<std::string>& password) {
        // Export and import must use the same number of iterations, or the same password gives
        // different keys; imported() below passes the same constant.
        return through_file(connection_export_all(password, k_test_key_iterations));
    }
    // Existing items are replaced unless a test says otherwise, which is why "none" is answered
    // with "overwritten" in several tests.
    static ConnectionsImport imported(const ConnectionsExport& document,
                                      const std::optional<std::string>& password,
                                      bool replace_auth_data = true) {
        return connection_import_all(document, password, replace_auth_data, k_test_key_iterations);
    }
    static std::size_t count(const std::string& table) {
        return state_db()->get_single_value("SELECT count(*) FROM " + table).get<std::size_t>();
    }
    // Loads the stored connection anew and lets it try to connect; a refused login comes back as a
    // status in the JSON.
    static Json check(const std::string& key) {
        return connection_store::load_instance({.key = key})->check();
    }

    //! The source installation's catalogue: a connection that logs in with a "basic" item, one
    //! without a credential, the local context's row with an item of its own, and a settings set
    //! applied to the first connection as a whole and for table T.
    void fill_source() {
        // The item is stored first, because the connection below refers to it by the key generated
        // here.
        item_ = auth_base::store_new(util::from_json<models::AuthDataParams>(
            {{"name", "warehouse"},
             {"auth_type", "basic"},
             {"content", {{"user_name", k_user}, {"password", k_password}}}}));
        // This connection carries the real credential, and its non-ASCII name has to survive the
        // trip through JSON.
        sales_ = connection_store::store_new(util::from_json<ConnectionParams>(
            {{"name", "Продажи"},
             {"engine", "logintest"},
             {"auth_key", item_},
             {"custom_options", {{"database", logins_.string()}}}}));
        // No credential is named here; the export shows this connection with the auth_key "none".
        plain_ = connection_store::store_new(util::from_json<ConnectionParams>(
            {{"name", "plain"}, {"engine", "testserver"}, {"custom_options", {{"host", "h"}}}}));
        const std::string vaz_item = auth_base::store_new(util::from_json<models::AuthDataParams>(
            {{"auth_type", "basic"}, {"content", {{"user_name", "v"}, {"password", "vpw"}}}}));
        vaz_item_ = vaz_item;
        const std::int64_t vaz = store_connection("vaz", "vaz", Json::object());
        // The row is tied to its item by the numeric id, as the table stores it; the numeric id
        // has no meaning in another installation, so the document uses keys.
        state_db()->update_record("connections", {{"auth_id", *auth_base::get_id(vaz_item)}},
                                  "connection_id", vaz);
        setting_ = connection_settings::settings_new(util::from_json<models::NewConnectionSettings>(
            {{"name", "set"}, {"engine", "logintest"}, {"custom_options", {{"db_schema", "s"}}}}));
        // settings_apply works with numeric ids while the stores return text keys, so both are
        // looked up first.
        const std::int64_t sales_id = *connection_store::get_id(sales_);
        const std::int64_t setting_id = *connection_settings::get_id(setting_);
        connection_settings::settings_apply(sales_id, setting_id, {});
        // The same set is applied twice, once for the whole connection and once for table T, which
        // gives two links in the document.
        connection_settings::settings_apply(sales_id, setting_id, {.table_name = "T"});
        // Applications whose connection or set is gone travel no more.
        state_db()->add_record("connection_applied_settings",
                               {{"connection_id", 999}, {"setting_id", setting_id}});
        // No connection or set has the id 999, so this row and the one before it point to nothing
        // on one side.
        state_db()->add_record("connection_applied_settings",
                               {{"connection_id", sales_id}, {"setting_id", 999}});
    }

    // Initialised from the base class's temp_, so the path is ready before SetUp creates the
    // database there.
    const fs::path logins_ = temp_ / "logins.db";
    std::string item_, vaz_item_, sales_, plain_, setting_;
};

TEST_F(ConnectionTransfer, TheDocumentHoldsTheCatalogueWithSecretsUnderTheExportKey) {
    fill_source();
    const ConnectionsExport document = exported("the password");

    // Three connections are stored but two travel: the local context's row stays behind, although
    // its credential item is exported.
    ASSERT_EQ(document.connections.size(), 2u);
    EXPECT_EQ(util::to_json(document.connections[0]),
              Json({{"connection_key", sales_},
                    {"name", "Продажи"},
                    {"engine", "logintest"},
                    {"auth_key", item_},
                    {"custom_options", {{"database", logins_.string()}}}}));
    EXPECT_EQ(document.connections[1].connection_key, plain_);
    EXPECT_EQ(document.connections[1].auth_key, "none");

    // Every item a connection names, the local context's included; secrets under the key.
    std::vector<std::string> keys;
    for (const auto& item : *document.auth) keys.push_back(item.auth_key.value());
    EXPECT_THAT(keys, ::testing::UnorderedElementsAre(item_, "none", vaz_item_));
    // Finds the item by its key, since the expectation above leaves the order of the items open.
    const auto& sent = *std::find_if(document.auth->begin(), document.auth->end(),
                                     [&](const auto& item) { return item.auth_key == item_; });
    const std::string sent_password = sent.content->at("password").get<std::string>();
    EXPECT_EQ(decrypt(sent_password, password_key("the password")), k_password);
    // The installation's own key cannot open the secret: it was encrypted anew for the document,
    // not copied as stored. decrypt answers a wrong key with std::nullopt.
    EXPECT_EQ(decrypt(sent_password, security::encryption_key()), std::nullopt);

    ASSERT_EQ(document.settings->size(), 1u);
    EXPECT_EQ(util::to_json(document.settings->front()),
              Json({{"setting_key", setting_},
                    {"name", "set"},
                    {"engine", "logintest"},
                    {"custom_options", {{"db_schema", "s"}}}}));
    // Two links out of four stored rows; the two that point to id 999 are left out.
    ASSERT_EQ(document.settings_links->size(), 2u);
    // The link names the set and the connection by key, and a file name that was not given is
    // written as null.
    EXPECT_EQ(util::to_json((*document.settings_links)[1]), Json({{"setting_key", setting_},
                                                                  {"connection_key", sales_},
                                                                  {"table_name", "T"},
                                                                  {"file_name", nullptr}}));

    const std::string text = util::dump_indent2(util::to_json(document));
    EXPECT_EQ(text.find(k_password), std::string::npos);
    // The user name is encrypted as well as the password, so neither may appear in the text.
    EXPECT_EQ(text.find(k_user), std::string::npos);
}

TEST_F(ConnectionTransfer, AnExportWithoutAnyKeyIsRefusedOnlyForSecrets) {
    // An empty catalogue has nothing to encrypt, so it exports without a password as four empty
    // lists.
    EXPECT_EQ(util::to_json(connection_export_all(std::nullopt)),
              Json({{"auth", Json::array()},
                    {"connections", Json::array()},
                    {"settings", Json::array()},
                    {"settings_links", Json::array()}}));
    (void)connection_store::store_new(util::from_json<ConnectionParams>(
        {{"name", "plain"}, {"engine", "testserver"}, {"custom_options", {{"host", "other"}}}}));
    // The item "none" keeps no secret and needs no key.
    EXPECT_EQ(connection_export_all(std::nullopt).auth->size(), 1u);

    // From here on the catalogue holds items with real content, and the same call is refused.
    fill_source();
    try {
        (void)connection_export_all(std::nullopt);
        // Reached only if the export did not throw; without it a missing refusal would pass
        // unnoticed.
        ADD_FAILURE() << "secrets were exported without a key";
    } catch (const util::KnownError& error) {
        EXPECT_EQ(error.message(), "No password provided");
        EXPECT_EQ(error.status_code(), 400);
    }
    // The default export key of the installation serves when no password is given.
    security::KeyMaterial keys = *security::key_material();
    // The default is stored as a finished key and used as it is, while a given password is first
    // turned into a key.
    keys.default_export_key = password_key("file key");
    security::set_key_material(keys);
    const ConnectionsExport document = exported(std::nullopt);
    const auto& sent = *std::find_if(document.auth->begin(), document.auth->end(),
                                     [&](const auto& item) { return item.auth_key == item_; });
    EXPECT_EQ(decrypt(sent.content->at("user_name").get<std::string>(), password_key("file key")),
              k_user);
}

// Follows a credential through the whole path: encrypted by the source, encrypted under the export
// key in the document, stored by the target and used for a login there.
TEST_F(ConnectionTransfer, ImportIntoAnotherInstallationLogsInWithTheCredential) {
    const Installation source = make_installation("source");
    const Installation target = make_installation("target");
    // With equal keys a secret copied without new encryption would still be readable, and the test
    // would prove nothing.
    ASSERT_NE(source.keys.encryption_key, target.keys.encryption_key);
    use(source);
    fill_source();
    // Shows that the login works at the source, so a failure after the import can only come from
    // the transfer.
    EXPECT_EQ(check(sales_), Json({{"status", "ok"}}));
    const ConnectionsExport document = exported("the password");

    use(target);
    const ConnectionsImport first = imported(document, "the password");
    EXPECT_EQ(first.auth.size(), 3u);
    EXPECT_EQ(first.auth.at(item_), "imported");
    EXPECT_EQ(first.auth.at(vaz_item_), "imported");
    // The target already has an item "none", so the imported one replaces it instead of being
    // added.
    EXPECT_EQ(first.auth.at("none"), "overwritten");
    EXPECT_EQ(answers(first.connections), sales_ + "=imported;" + plain_ + "=imported;");
    EXPECT_EQ(answers(first.settings), setting_ + "=Added;");
    EXPECT_THAT(first.settings_links, ElementsAre("Added", "Added"));
    EXPECT_EQ(first.status, "ok");

    // The item kept its key, so the connection found it and logs in.
    EXPECT_EQ(connection_store::get_raw_record(sales_)->at("auth_id"), *auth_base::get_id(item_));
    EXPECT_EQ(check(sales_), Json({{"status", "ok"}}));
    const auto engine = connection_store::load_instance({.key = sales_});
    // Loading the settings for table T applies the imported set; its db_schema reaches the
    // engine's options only if set and link both arrived.
    engine->load_settings("T", std::nullopt);
    EXPECT_EQ(engine->custom_options().at("db_schema"), "s");

    // The same document again changes nothing of the connections or the items.
    const auto connections_before = state_db()->execute("SELECT * FROM connections");
    const auto items_before = state_db()->execute("SELECT * FROM auth_data");
    // replace_auth_data is false this time, so the items already there are kept and answered with
    // "already exists".
    const ConnectionsImport second = imported(document, "the password", false);
    for (const auto& [key, answer] : second.auth) EXPECT_EQ(answer, "already exists") << key;
    EXPECT_EQ(answers(second.connections),
              sales_ + "=already exists;" + plain_ + "=already exists;");
    // Settings do not follow that flag: a set with a known key is written again.
    EXPECT_EQ(answers(second.settings), setting_ + "=Overwritten;");
    EXPECT_THAT(second.settings_links, ElementsAre("already applied", "already applied"));
    EXPECT_EQ(state_db()->execute("SELECT * FROM connections"), connections_before);
    EXPECT_EQ(state_db()->execute("SELECT * FROM auth_data"), items_before);
    // The repeated links were recognised, so there are still two rows.
    EXPECT_EQ(count("connection_applied_settings"), 2u);

    EXPECT_EQ(log().find(k_password), std::string::npos);
}

// A wrong password does not stop the import: it costs the encrypted items alone, and the
// connections still arrive, without a credential.
TEST_F(ConnectionTransfer, AWrongPasswordLeavesTheConnectionWithoutItsCredential) {
    fill_source();
    const ConnectionsExport document = exported("the password");
    use(make_installation("target"));

    const ConnectionsImport answer = imported(document, "another password");
    EXPECT_EQ(answer.auth.at(item_), "wrong password");
    EXPECT_EQ(answer.auth.at(vaz_item_), "wrong password");
    EXPECT_EQ(answer.auth.at("none"), "overwritten");  // it keeps no secret
    // The unreadable item is not stored at all, so no entry with broken content stays under its
    // key.
    EXPECT_FALSE(auth_base::get_id(item_).has_value());
    EXPECT_EQ(answer.connections.at(sales_), "imported");
    // The connection names a key that leads to no item here, and its auth_id is stored as null.
    EXPECT_TRUE(connection_store::get_raw_record(sales_)->at("auth_id").is_null());
    const Json refused = check(sales_);
    EXPECT_EQ(refused["status"], "error");
    EXPECT_THAT(refused["message"].get<std::string>(), HasSubstr("login refused"));
}

TEST_F(ConnectionTransfer, CredentialsWithoutAKeyRefuseTheWholeImport) {
    fill_source();
    ConnectionsExport document = exported("the password");
    use(make_installation("target"));
    // A missing and an empty password are refused alike, because the target has no default export
    // key to fall back on.
    for (const std::optional<std::string>& password :
         {std::optional<std::string>(), std::optional<std::string>("")}) {
        try {
            (void)imported(document, password);
            ADD_FAILURE() << "credentials were read without a key";
        } catch (const util::KnownError& error) {
            EXPECT_EQ(error.message(), "No password provided");
            EXPECT_EQ(error.status_code(), 400);
            EXPECT_TRUE(error.info().is_null());
        }
    }
    // The refusal comes before anything is written, so neither connections nor settings of the
    // document are found.
    EXPECT_EQ(count("connections"), 0u);
    EXPECT_EQ(count("connection_settings"), 0u);

    // Without credential entries no key is asked for.
    util::assign(document, &ConnectionsExport::auth, std::nullopt);
    const ConnectionsImport answer = imported(document, std::nullopt);
    EXPECT_TRUE(answer.auth.empty());
    EXPECT_EQ(answer.connections.size(), 2u);
}

// Uses k_key_iterations on both sides, where the other tests pass the smaller test constant. The
// key is derived once for the export and again for the import, and both must agree.
TEST_F(ConnectionTransfer, TheFullKeyDerivationGivesTheSameKeyOnBothSides) {
    fill_source();
    const ConnectionsExport document =
        through_file(connection_export_all("a real password", k_key_iterations));
    use(make_installation("target"));
    const ConnectionsImport answer =
        connection_import_all(document, "a real password", true, k_key_iterations);
    EXPECT_EQ(answer.auth.at(item_), "imported");
    EXPECT_EQ(check(sales_), Json({{"status", "ok"}}));
}

TEST_F(ConnectionTransfer, TheKeyRules) {
    security::KeyMaterial keys = *security::key_material();
    keys.default_export_key = "the default";
    security::set_key_material(keys);
    EXPECT_EQ(export_key(std::nullopt, k_test_key_iterations), "the default");
    // The two directions treat an empty password differently: an export derives a key from it, an
    // import takes it as not given and uses the default.
    EXPECT_EQ(export_key("", k_test_key_iterations), password_key(""));
    EXPECT_EQ(export_key("pw", k_test_key_iterations), password_key("pw"));
    EXPECT_EQ(import_key(std::nullopt, k_test_key_iterations), "the default");
    EXPECT_EQ(import_key("", k_test_key_iterations), "the default");
    EXPECT_EQ(import_key("pw", k_test_key_iterations), password_key("pw"));
    keys.default_export_key.reset();
    security::set_key_material(keys);
    // Without a password and without a default there is no key; an import that contains secrets is
    // then refused.
    EXPECT_EQ(import_key("", k_test_key_iterations), std::nullopt);
}

// ---- single entries ----

TEST_F(ConnectionTransfer, EntriesAreMatchedByTheirKeyOnly) {
    const std::string stored = connection_store::store_new(util::from_json<ConnectionParams>(
        {{"name", "n"}, {"engine", "testserver"}, {"custom_options", {{"host", "h"}}}}));
    auto entry = [](const Json& fields) { return util::from_json<ConnectionParams>(fields); };
    // The entries are handled in this order, so the third one meets the "copy" that the first has
    // just stored.
    const std::vector<ConnectionParams> data = {
        // The same engine and options under another key is another connection.
        entry({{"connection_key", "copy"},
               {"name", "n"},
               {"engine", "testserver"},
               {"custom_options", {{"host", "h"}}}}),
        entry({{"connection_key", stored}, {"name", "changed"}, {"engine", "testserver"}}),
        entry({{"connection_key", "copy"}, {"name", "twice"}, {"engine", "testserver"}}),
        entry({{"name", "keyless"},
               {"engine", "csvtest"},
               {"custom_options", {{"root_path", "/d"}}}}),
        entry({{"connection_key", "orphan"},
               {"name", "o"},
               {"engine", "testserver"},
               {"auth_key", "no-such-item"}}),
    };
    // There is one answer per key. "copy" was first imported and then found to exist, and the
    // later answer stands at the earlier position. The entry without a key gets one made from its
    // engine and options: the SHA-256 of "csvtest", "/d" and "*.*" joined together.
    EXPECT_EQ(answers(connection_store::import_items(data)),
              "copy=already exists;" + stored + "=already exists;" + sha256_hex("csvtest/d*.*") +
                  "=imported;orphan=imported;");
    EXPECT_EQ(connection_store::get_raw_record(stored)->at("name"), "n");
    // The name from the first "copy" entry stays; the second, named "twice", changed nothing.
    EXPECT_EQ(connection_store::get_raw_record("copy")->at("name"), "n");
    // A credential key that leads to no item does not stop the entry; the connection is stored
    // with a null auth_id.
    EXPECT_TRUE(connection_store::get_raw_record("orphan")->at("auth_id").is_null());

    // An unknown engine stops the import there; what came before stays.
    EXPECT_THROW(
        (void)connection_store::import_items(
            {entry({{"connection_key", "before"}, {"name", "b"}, {"engine", "testserver"}}),
             entry({{"connection_key", "bad"}, {"name", "x"}, {"engine", "gone"}}),
             entry({{"connection_key", "after"}, {"name", "a"}, {"engine", "testserver"}})}),
        util::NoEngineError);
    // The import is not a single transaction: "before" is kept although the next entry failed, and
    // "after" was never reached.
    EXPECT_TRUE(connection_store::get_id("before").has_value());
    EXPECT_FALSE(connection_store::get_id("after").has_value());
    EXPECT_TRUE(connection_store::import_items({}).empty());
}

TEST_F(ConnectionTransfer, AnEntryNamesItsCredentialByKeyOrByNothing) {
    const std::int64_t id = store_connection("k", "testserver", {{"host", "h"}});
    // The connection was stored without a credential, so its entry leaves auth_key empty.
    EXPECT_EQ(connection_store::export_({.item_id = id})->auth_key, std::nullopt);
    const std::string item = auth_base::store_new(util::from_json<models::AuthDataParams>(
        {{"auth_type", "basic"}, {"content", {{"user_name", "u"}}}}));
    state_db()->update_record("connections", {{"auth_id", *auth_base::get_id(item)}},
                              "connection_id", id);
    const auto entry = connection_store::export_({.key = "k"});
    ASSERT_TRUE(entry);
    // With exclude_unset the JSON holds just the fields the export has set, so an additional one
    // would make this comparison fail.
    EXPECT_EQ(util::to_json(*entry, {.exclude_unset = true}),
              Json({{"connection_key", "k"},
                    {"name", "k"},
                    {"engine", "testserver"},
                    {"auth_key", item},
                    {"custom_options", {{"host", "h"}}}}));
    // Deletes the item directly in the table and leaves the connection row with an id that leads
    // nowhere; the export then treats it as having no credential.
    state_db()->exec("DELETE FROM auth_data WHERE auth_key = :k", {{"k", item}});
    EXPECT_EQ(connection_store::export_({.key = "k"})->auth_key, std::nullopt);
    EXPECT_FALSE(connection_store::export_({.key = "missing"}).has_value());
}

TEST_F(ConnectionTransfer, SettingsAndLinksOfADocument) {
    const std::int64_t conn = store_connection("c", "testserver", Json::object());
    const std::string earlier =
        connection_settings::settings_new(util::from_json<models::NewConnectionSettings>(
            {{"name", "earlier"}, {"engine", "testserver"}, {"custom_options", {{"port", 1}}}}));
    // The document is written out as text to control which fields are null and which are absent;
    // the generated key of the earlier set is spliced into it.
    ConnectionsExport document = util::from_json<ConnectionsExport>(Json::parse(R"({
        "auth": null, "connections": [],
        "settings": [
            {"setting_key": "new", "name": "Новый", "engine": "testserver", "custom_options": null},
            {"setting_key": ")" + earlier + R"(", "name": null, "engine": "other",
             "custom_options": {"port": 2}}],
        "settings_links": [
            {"setting_key": "new", "connection_key": "c", "table_name": "T", "file_name": "F"},
            {"setting_key": "new", "connection_key": "c", "table_name": "T"},
            {"setting_key": "new", "connection_key": "c"},
            {"setting_key": "stored-only", "connection_key": "c"},
            {"setting_key": "new", "connection_key": "missing"}]})"));
    // This set exists in the installation but not in the document. Its link is answered with "No
    // setting", so links are resolved through the document's own sets.
    state_db()->add_record("connection_settings",
                           {{"setting_key", "stored-only"}, {"name", "s"}, {"params", "{}"}});

    const ConnectionsImport answer = imported(document, std::nullopt);
    EXPECT_EQ(answers(answer.settings), "new=Added;" + earlier + "=Overwritten;");
    // An application to table T of any file matches a link for table T alone.
    EXPECT_THAT(answer.settings_links, ElementsAre("Added", "already applied", "already applied",
                                                   "No setting", "No connection"));
    const Json added = *connection_settings::settings_info(*connection_settings::get_id("new"));
    // Options given as null are stored as the JSON text "null", not as an SQL null or an empty
    // object.
    EXPECT_EQ(added["params"], "null");
    EXPECT_EQ(added["name"], "Новый");
    const Json overwritten =
        *connection_settings::settings_info(*connection_settings::get_id(earlier));
    // A null name in the document keeps the stored name, while the engine and the options are
    // replaced.
    EXPECT_EQ(overwritten["name"], "earlier");
    EXPECT_EQ(overwritten["engine"], "other");
    EXPECT_EQ(overwritten["params"], R"({"port": 2})");
    (void)conn;

    // Links are read only with the sets of their document.
    util::assign(document, &ConnectionsExport::settings, std::nullopt);
    // The links are still in the document, but without its settings list they are skipped and get
    // no answers.
    EXPECT_TRUE(imported(document, std::nullopt).settings_links.empty());
}

}  // namespace
}  // namespace vexa::catalogue::connection_export
