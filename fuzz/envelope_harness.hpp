#pragma once
// The platform envelope fuzz harness: a reply's status (the first two bytes)
// and body decoded as each kind of record the account API reads, then
// scrubbed as every platform error is. Nothing may crash, and a scrubbed
// error keeps no excerpt of the body.

#include <optional>
#include <string_view>
#include <vector>

#include "api/envelope.hpp"
#include "api/records.hpp"
#include "api/request.hpp"
#include "fuzz/fuzz_input.hpp"

namespace kavex::fuzz {

template <class T>
bool envelope_reads_as(std::uint16_t status, std::string_view body) {
    auto decoded = api::decode_envelope<T>(status, body);
    if (decoded) return true;
    KavexError scrubbed = api::redact_api_error(std::move(decoded).error(), "tok-secret");
    return !scrubbed.params().contains("body") && scrubbed.message().find("tok-secret") == std::string::npos;
}

inline bool envelope_one_input(std::string_view bytes) {
    InputCursor in(bytes);
    const std::uint16_t status = static_cast<std::uint16_t>(in.byte() << 8 | in.byte());
    const std::string_view body = in.rest();
    return envelope_reads_as<json::Value>(status, body) && envelope_reads_as<std::optional<json::Value>>(status, body) &&
           envelope_reads_as<api::Quota>(status, body) && envelope_reads_as<api::ModelCatalog>(status, body) &&
           envelope_reads_as<api::MintedKey>(status, body) && envelope_reads_as<api::RevealedUserKey>(status, body) &&
           envelope_reads_as<api::UserKeyPage>(status, body) && envelope_reads_as<api::UserKey>(status, body);
}

}  // namespace kavex::fuzz
