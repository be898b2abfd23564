// Signing saved queries and checking their signature chain.
#include "catalogue/query.hpp"
#include "catalogue/roles.hpp"
#include "core/crypto.hpp"
#include "util/datetime.hpp"
#include "util/text_forms.hpp"

namespace vexa::catalogue::query {

// A missing author gives a stamp that starts with " at ", so the stamp is never empty.
std::string author_stamp() {
    const auto roles = catalogue::roles::role_settings();
    return roles->author.value_or(std::string()) + " at " +
           util::isoformat(util::DateTime::now_local());
}

namespace {

// The record's text member `name`; std::invalid_argument when it is not a text.
std::string text_member(const nlohmann::ordered_json& record, const char* name) {
    const auto found = record.find(name);
    if (found == record.end() || !found->is_string()) {
        throw std::invalid_argument(std::string("the query record has no text ") + name);
    }
    return found->get<std::string>();
}

}  // namespace

void sign_record(nlohmann::ordered_json& record) {
    const auto roles = catalogue::roles::role_settings();
    // The stamp is taken once and used for both the field and the signature. A second call could
    // read a later time, and the signature would then not match the stored author.
    const std::string stamp = author_stamp();
    record["author"] = stamp;
    if (!roles->user_pvt_key || !roles->user_pub_sign || !roles->user_pub_key) return;
    // The signature is made before the remaining fields are written, so a throw here leaves them
    // untouched. Text and stamp are joined without a separator: "SELECT 1" and "ann at ..." are
    // signed as "SELECT 1ann at ...". check_signature must join them in the same way.
    const std::string signature =
        core::ec_sign(text_member(record, "query") + stamp, *roles->user_pvt_key);
    record["author_pub"] = *roles->user_pub_key;
    record["author_sign"] = *roles->user_pub_sign;
    record["query_sign"] = signature;
}

bool check_signature(const nlohmann::ordered_json& record) {
    const auto roles = catalogue::roles::role_settings();
    if (!roles->role_model) return true;
    // Missing and null fields mean unsigned and answer false. A field of another type passes this
    // loop and makes text_member throw further down.
    for (const char* field : {"author", "author_pub", "author_sign", "query_sign"}) {
        const auto found = record.find(field);
        if (found == record.end() || found->is_null()) return false;
    }
    if (!roles->org_pub_key) return false;
    const std::string author_pub = text_member(record, "author_pub");
    // The organisation's key has to vouch for author_pub before that key is used on the query;
    // otherwise a record could bring its own key and vouch for itself.
    if (!core::check_signature(author_pub, text_member(record, "author_sign"),
                               *roles->org_pub_key)) {
        return false;
    }
    return core::check_signature(text_member(record, "query") + text_member(record, "author"),
                                 text_member(record, "query_sign"), author_pub);
}

}  // namespace vexa::catalogue::query
