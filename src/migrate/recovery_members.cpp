/*
 * Renders three lists as compact JSON members such as "findings":[], without braces or separating
 * commas, which the caller has to add. The public functions differ only in name and element type,
 * and a list that fails to serialise returns its error.
 */
#include "migrate/recovery_members.hpp"

namespace kavex::migrate {

namespace {

template <class T>
json::Expected<std::string> member(std::string_view name, const std::vector<T>& items) {
    std::string value = TRY(json::to_compact(items));
    return json::compact_text(json::Value(name)) + ":" + value;
}

}  // namespace

json::Expected<std::string> findings_member(const std::vector<RecoveryFinding>& findings) {
    return member("findings", findings);
}

json::Expected<std::string> verification_member(const std::vector<RecoveryCheck>& checks) {
    return member("verification", checks);
}

json::Expected<std::string> backups_member(const std::vector<RecoveryBackup>& backups) {
    return member("backups", backups);
}

}  // namespace kavex::migrate
