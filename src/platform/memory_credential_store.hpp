#pragma once
// A credential store held in memory, for tests. It keeps the bounds of the
// Windows Credential Manager (user at most 513 bytes, target name "user.service"
// not empty and at most 32,767 bytes, secret at most 2,560 bytes of UTF-16),
// keeps secrets as UTF-16 the way that store does, and can be told to fail
// any call.

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/credential_store.hpp"

namespace kavex::platform {

class MemoryCredentialStore final : public CredentialStore {
public:
    static constexpr std::size_t kMaxUser = 513;
    static constexpr std::size_t kMaxTarget = 32767;
    static constexpr std::size_t kMaxSecretBytes = 2560;

    enum class Op : std::uint8_t { Open, Read, Write, Remove };
    struct Call {
        Op op;
        std::string service;
        std::string user;
    };
    struct Fault {
        CredentialFailure failure;
        // The call takes effect and then reports the failure (a write that
        // landed although the store said otherwise).
        bool after_effect = false;
    };
    // Asked before every call; a fault makes the call fail.
    using FaultRule = std::function<std::optional<Fault>(const Call&)>;

    // The failure the Windows store reports for a system error code.
    static CredentialFailure windows_error(std::uint32_t code);

    CredentialResult<CredentialEntry> open(std::string_view service, std::string_view user) override;
    CredentialResult<std::optional<std::string>> read(const CredentialEntry& entry) override;
    CredentialResult<void> write(const CredentialEntry& entry, std::string_view secret) override;
    CredentialResult<bool> remove(const CredentialEntry& entry) override;
    CredentialResult<std::vector<std::string>> list_users(std::string_view service) override { return users(service); }

    void set_fault(FaultRule rule);
    void clear_fault() { set_fault(nullptr); }

    // Inspection, bypassing faults and bounds.
    // The secret stored for the entry, as UTF-8; none when absent or not decodable.
    [[nodiscard]] std::optional<std::string> peek(std::string_view service, std::string_view user) const;
    // Users of every entry of a service, in byte order.
    [[nodiscard]] std::vector<std::string> users(std::string_view service) const;
    [[nodiscard]] std::size_t size() const;
    // Stores raw UTF-16LE bytes (an odd count or unpaired surrogates included).
    void plant_raw(std::string_view service, std::string_view user, std::string utf16le);
    // Every call made through the interface, in order.
    [[nodiscard]] std::vector<Call> calls() const;
    void clear_calls();

private:
    struct Stored {
        std::string service;
        std::string user;
        std::string utf16le;
    };
    std::optional<Fault> check_fault(Op op, const CredentialEntry& entry);
    static std::optional<CredentialFailure> check_bounds(std::string_view service, std::string_view user);

    mutable std::mutex mutex_;
    std::map<std::string, Stored> entries_;  // by target name
    FaultRule fault_;
    std::vector<Call> calls_;
};

}  // namespace kavex::platform
