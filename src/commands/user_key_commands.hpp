#pragma once
// The user-key commands: list, read, create, select, update, delete, copy and
// the key options. They reach the platform with the signed-in session's
// access token, which `tokens` gives for the App.

#include <functional>
#include <memory>

#include "account/identity.hpp"
#include "commands/dispatcher.hpp"

namespace kavex::commands {

using AccessTokens = std::function<account::AccessTokenSource(std::shared_ptr<app::App>)>;

// The sign-in's access token of the App.
account::AccessTokenSource session_access_token(std::shared_ptr<app::App> core);

void add_user_key_commands(CommandBodies& bodies, AccessTokens tokens = session_access_token);

}  // namespace kavex::commands
