#pragma once
// The operating system's store of per-user secrets, in the shape the vault
// expects of a credential manager: entries addressed by a service and a user,
// each holding one text, opened (bounds checked) before they are read, written
// or deleted.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kavex::platform {

enum class CredentialFailureKind : std::uint8_t {
    StoreFailure,      // the store answered with an error
    NoAccess,          // the store cannot be reached (no session, no bus, locked keyring)
    NotDecodable,      // the stored secret is not text
    AttributeTooLong,  // an attribute exceeds the store's limit
    AttributeInvalid,  // an attribute the store cannot take
};

struct CredentialFailure {
    CredentialFailureKind kind = CredentialFailureKind::StoreFailure;
    // StoreFailure, NoAccess: the store's description of the error.
    // AttributeInvalid: why the attribute is refused.
    std::string detail;
    // Attribute failures: which attribute ("user", "target", "password encoded as UTF-16").
    std::string attribute;
    // AttributeTooLong: the limit.
    std::size_t limit = 0;

    static CredentialFailure store_failure(std::string detail) {
        return {CredentialFailureKind::StoreFailure, std::move(detail), {}, 0};
    }
    static CredentialFailure no_access(std::string detail) {
        return {CredentialFailureKind::NoAccess, std::move(detail), {}, 0};
    }
    static CredentialFailure not_decodable() { return {CredentialFailureKind::NotDecodable, {}, {}, 0}; }
    static CredentialFailure too_long(std::string attribute, std::size_t limit) {
        return {CredentialFailureKind::AttributeTooLong, {}, std::move(attribute), limit};
    }
    static CredentialFailure invalid(std::string attribute, std::string reason) {
        return {CredentialFailureKind::AttributeInvalid, std::move(reason), std::move(attribute), 0};
    }
    friend bool operator==(const CredentialFailure&, const CredentialFailure&) = default;
};

template <class T>
using CredentialResult = std::expected<T, CredentialFailure>;

// An entry whose attributes the store accepted.
struct CredentialEntry {
    std::string service;
    std::string user;
};

class CredentialStore {
public:
    virtual ~CredentialStore() = default;

    virtual CredentialResult<CredentialEntry> open(std::string_view service, std::string_view user) = 0;
    // The secret, or none when the entry does not exist.
    virtual CredentialResult<std::optional<std::string>> read(const CredentialEntry& entry) = 0;
    // Creates the entry or replaces its secret.
    virtual CredentialResult<void> write(const CredentialEntry& entry, std::string_view secret) = 0;
    // True when an entry was removed, false when there was none.
    virtual CredentialResult<bool> remove(const CredentialEntry& entry) = 0;
    // The users of every entry of the service, in byte order; a store that
    // cannot list its entries fails.
    virtual CredentialResult<std::vector<std::string>> list_users(std::string_view service) {
        (void)service;
        return std::unexpected(CredentialFailure::store_failure("this store cannot list its entries"));
    }
    // True when the store is there but locked: it still serves (each call may
    // ask the user to unlock it), so it is never a reason to use another store.
    // Asks nothing of the user.
    virtual bool reachable_but_locked() { return false; }
    // From now on no call waits on the user (an unlock prompt): one waiting
    // now gives up at once, and every later one that would ask fails as a
    // prompt the user declined. For a quit, which must never wait on the
    // keyring. Any thread.
    virtual void stop_waiting_for_user() {}
};

// The desktop's Secret Service (D-Bus org.freedesktop.secrets), default
// collection only. A locked collection is asked to unlock (the Secret Service
// prompts the user); declined, the call is a NoAccess failure that says so. A
// missing default collection or a bus that cannot be reached is a NoAccess
// failure without any prompt.
std::unique_ptr<CredentialStore> make_secret_service_store();

}  // namespace kavex::platform
