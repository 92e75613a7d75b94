#pragma once
// Providers bound to a platform personal key: the models a chosen key may use
// on a chosen line, and the save of such a provider for one client. Nothing
// the form sends is trusted: the key is resolved again, the model list is
// fetched again with the key itself, and the save is refused when the key's
// permissions changed since the listing.

#include <optional>
#include <string>
#include <vector>

#include "account/identity.hpp"
#include "account/platform_binding.hpp"
#include "api/api_client.hpp"
#include "providers/local_providers.hpp"
#include "providers/provider_requests.hpp"

namespace kavex::agents {

// The relay's model list for the identity's key; a 401 with the cached key
// empties that cache entry. Failures never carry the key.
async::Task<Result<std::vector<std::string>>> fetch_platform_binding_models(app::App& app,
                                                                            const settings::CredentialRef& credential,
                                                                            const account::BindingIdentity& identity,
                                                                            const api::ApiClient& relay);

// Sorted, without repeats, of well-formed names the key may use.
async::Task<Result<std::vector<std::string>>> platform_provider_models(app::App& app,
                                                                       account::AccessTokenSource token,
                                                                       settings::CredentialRef credential,
                                                                       std::string line_id,
                                                                       std::optional<std::string> api_base_url,
                                                                       std::optional<std::string> api_format);

// Creates or edits the provider under the operation lock.
async::Task<Result<providers::ProviderImportView>> save_platform_provider(app::App& app,
                                                                          const providers::ProviderEnv& env,
                                                                          account::AccessTokenSource token,
                                                                          providers::PlatformProviderRequest request);

}  // namespace kavex::agents
