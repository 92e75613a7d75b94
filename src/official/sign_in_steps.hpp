#pragma once
// The provider steps of a device sign-in: what each kind sends to start a
// flow, and the poll step that asks the provider and builds the account.
// A poll step works on a copy of its flow taken under the registry's lock and
// changes that copy (interval, GitHub token, exchange mark); the registry
// writes those changes back.

#include <optional>
#include <string_view>

#include "core/async/runtime.hpp"
#include "core/error.hpp"
#include "core/http/client.hpp"
#include "official/device_flow.hpp"

namespace kavex::official {

// Pending: none; done: the account.
using StepOutcome = Result<std::optional<Account>>;

// The device-code request of a start, and the member of its answer that
// names the flow.
http::Request openai_device_code_request(const OfficialEndpoints& endpoints);
http::Request github_device_code_request(const OfficialEndpoints& endpoints);

async::Task<StepOutcome> poll_openai_step(DeviceFlow& flow, const http::Client& client, const SignInEnv& env);
async::Task<StepOutcome> poll_github_step(DeviceFlow& flow, const http::Client& client, const SignInEnv& env);

// A longer interval after the provider asked to slow down: 5 s more, at most 60.
inline std::uint64_t slower(std::uint64_t interval) { return interval + 5 > 60 ? 60 : interval + 5; }

}  // namespace kavex::official
