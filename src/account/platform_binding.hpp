#pragma once
// The checks that keep a platform binding honest before a provider bound to a
// personal platform key is used: the binding still belongs to the signed-in
// account, its key and line still exist and may be used, and the saved
// binding still matches the line, the vault and the key's permissions.

#include <cstdint>
#include <string>
#include <string_view>

#include "account/identity.hpp"
#include "api/records.hpp"
#include "app/app.hpp"
#include "core/async/runtime.hpp"
#include "core/secret.hpp"
#include "core/site_config.hpp"
#include "settings/settings_records.hpp"

namespace kavex::account {

// What check_binding_identity found; lives for one command only.
struct BindingIdentity {
    SiteConfig site;
    std::string line_base_url;
    api::UserKey key;
    SecretString secret;  // never logged, returned or put in an error
    std::uint64_t login_attempt = 0;
};

// The credential is a personal key of the signed-in account on the site, the
// line exists, the key may be bound; its full text is revealed.
async::Task<Result<BindingIdentity>> check_binding_identity(app::App& app, const settings::CredentialRef& credential,
                                                            std::string_view line_id, AccessTokenSource token);

// CONFIG_AMBIGUOUS "密钥已变化或缓存已过期，请重新获取模型。" unless the key text is
// the credential's live cached key.
Status check_cached_platform_key(app::App& app, const settings::CredentialRef& credential, std::string_view key);

// A provider without a platform binding passes; one with a binding passes
// only while everything it was saved with still holds.
async::Task<Status> validate_platform_binding(app::App& app, const settings::LocalProvider& provider,
                                              AccessTokenSource token);

}  // namespace kavex::account
