#pragma once
// Plain reads inside the account guard: the usage analytics of a period and
// the model catalog of the key groups. Nothing is stored.

#include <cstdint>
#include <string>

#include "account/guard.hpp"
#include "api/account.hpp"

namespace kavex::account {

// API_ERROR "统计时间范围无效" before any session or network work for a bad
// period or offset; the report is refused unless it adds up.
async::Task<Result<api::AccountAnalytics>> fetch_account_analytics(app::App& app, const AccountEnv& env,
                                                                   std::string period, std::int32_t tz_offset_minutes);

async::Task<Result<api::ModelCatalog>> fetch_models(app::App& app, const AccountEnv& env);

}  // namespace kavex::account
