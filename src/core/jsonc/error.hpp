#pragma once
// The one refusal of the JSONC reader and editor. It carries no detail on
// purpose: callers show it as it is (or their own text) and write nothing.

#include "core/error.hpp"

namespace kavex::jsonc {

inline constexpr const char* kJsoncInvalidMessage = "JSONC 配置无效或无法保留原结构，已停止写入。";

inline KavexError jsonc_invalid_error() { return KavexError(ErrorCode::CONFIG_AMBIGUOUS, kJsoncInvalidMessage); }
inline std::unexpected<KavexError> jsonc_invalid() { return std::unexpected(jsonc_invalid_error()); }

}  // namespace kavex::jsonc
