#include "platform/memory_credential_store.hpp"

#include "platform/text_units.hpp"

namespace kavex::platform {

namespace {

std::string target_name(std::string_view service, std::string_view user) {
    std::string t(user);
    t += '.';
    t += service;
    return t;
}

std::string to_utf16le(std::u16string_view units) {
    std::string out;
    out.reserve(units.size() * 2);
    for (char16_t u : units) {
        out.push_back(static_cast<char>(u & 0xFF));
        out.push_back(static_cast<char>(u >> 8));
    }
    return out;
}

std::optional<std::string> from_utf16le(std::string_view bytes) {
    if (bytes.size() % 2 != 0) return std::nullopt;
    std::u16string units;
    units.reserve(bytes.size() / 2);
    for (std::size_t i = 0; i < bytes.size(); i += 2)
        units.push_back(static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) |
                                              (static_cast<unsigned char>(bytes[i + 1]) << 8)));
    return utf16_to_utf8(units);
}

}  // namespace

CredentialFailure MemoryCredentialStore::windows_error(std::uint32_t code) {
    switch (code) {
        case 87: return CredentialFailure::store_failure("Windows ERROR_INVALID_PARAMETER");
        case 1004: return CredentialFailure::store_failure("Windows ERROR_INVALID_FLAGS");
        case 1312: return CredentialFailure::no_access("Windows ERROR_NO_SUCH_LOGON_SESSION");
        case 2202: return CredentialFailure::store_failure("Windows ERROR_BAD_USERNAME");
        default: return CredentialFailure::store_failure("Windows error code " + std::to_string(code));
    }
}

std::optional<CredentialFailure> MemoryCredentialStore::check_bounds(std::string_view service, std::string_view user) {
    if (user.size() > kMaxUser) return CredentialFailure::too_long("user", kMaxUser);
    std::string target = target_name(service, user);
    if (target.empty()) return CredentialFailure::invalid("target", "cannot be empty");
    if (target.size() > kMaxTarget) return CredentialFailure::too_long("target", kMaxTarget);
    return std::nullopt;
}

std::optional<MemoryCredentialStore::Fault> MemoryCredentialStore::check_fault(Op op, const CredentialEntry& entry) {
    Call call{op, entry.service, entry.user};
    calls_.push_back(call);
    if (!fault_) return std::nullopt;
    return fault_(call);
}

CredentialResult<CredentialEntry> MemoryCredentialStore::open(std::string_view service, std::string_view user) {
    std::lock_guard lock(mutex_);
    CredentialEntry entry{std::string(service), std::string(user)};
    auto fault = check_fault(Op::Open, entry);
    if (fault && !fault->after_effect) return std::unexpected(fault->failure);
    if (auto bad = check_bounds(service, user)) return std::unexpected(*bad);
    if (fault) return std::unexpected(fault->failure);
    return entry;
}

CredentialResult<std::optional<std::string>> MemoryCredentialStore::read(const CredentialEntry& entry) {
    std::lock_guard lock(mutex_);
    auto fault = check_fault(Op::Read, entry);
    if (fault) return std::unexpected(fault->failure);
    auto it = entries_.find(target_name(entry.service, entry.user));
    if (it == entries_.end()) return std::optional<std::string>();
    auto text = from_utf16le(it->second.utf16le);
    if (!text) return std::unexpected(CredentialFailure::not_decodable());
    return std::optional<std::string>(std::move(*text));
}

CredentialResult<void> MemoryCredentialStore::write(const CredentialEntry& entry, std::string_view secret) {
    std::lock_guard lock(mutex_);
    auto fault = check_fault(Op::Write, entry);
    if (fault && !fault->after_effect) return std::unexpected(fault->failure);
    if (auto bad = check_bounds(entry.service, entry.user)) return std::unexpected(*bad);
    auto units = utf8_to_utf16(secret);
    if (!units) return std::unexpected(CredentialFailure::invalid("password", "is not valid UTF-8"));
    if (units->size() * 2 > kMaxSecretBytes)
        return std::unexpected(CredentialFailure::too_long("password encoded as UTF-16", kMaxSecretBytes));
    entries_[target_name(entry.service, entry.user)] = Stored{entry.service, entry.user, to_utf16le(*units)};
    if (fault) return std::unexpected(fault->failure);
    return {};
}

CredentialResult<bool> MemoryCredentialStore::remove(const CredentialEntry& entry) {
    std::lock_guard lock(mutex_);
    auto fault = check_fault(Op::Remove, entry);
    if (fault && !fault->after_effect) return std::unexpected(fault->failure);
    bool removed = entries_.erase(target_name(entry.service, entry.user)) > 0;
    if (fault) return std::unexpected(fault->failure);
    return removed;
}

void MemoryCredentialStore::set_fault(FaultRule rule) {
    std::lock_guard lock(mutex_);
    fault_ = std::move(rule);
}

std::optional<std::string> MemoryCredentialStore::peek(std::string_view service, std::string_view user) const {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(target_name(service, user));
    if (it == entries_.end()) return std::nullopt;
    return from_utf16le(it->second.utf16le);
}

std::vector<std::string> MemoryCredentialStore::users(std::string_view service) const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& [target, stored] : entries_)
        if (stored.service == service) out.push_back(stored.user);
    std::sort(out.begin(), out.end());
    return out;
}

std::size_t MemoryCredentialStore::size() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
}

void MemoryCredentialStore::plant_raw(std::string_view service, std::string_view user, std::string utf16le) {
    std::lock_guard lock(mutex_);
    entries_[target_name(service, user)] = Stored{std::string(service), std::string(user), std::move(utf16le)};
}

std::vector<MemoryCredentialStore::Call> MemoryCredentialStore::calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
}

void MemoryCredentialStore::clear_calls() {
    std::lock_guard lock(mutex_);
    calls_.clear();
}

}  // namespace kavex::platform
