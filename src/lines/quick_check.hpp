#pragma once
// The quick check of the relay lines with the user's key: a plain TCP
// connection to each line, then its model catalog ("/v1/models") asked with
// the key, each answer judged into one verdict; lines one after another, the
// results kept in lines.json (the newest 5 per line).

#include <vector>

#include "core/build_version.hpp"
#include "core/http/client.hpp"
#include "core/secret.hpp"
#include "core/site_config.hpp"
#include "lines/connection.hpp"
#include "lines/lines_store.hpp"

namespace kavex::lines {

using kavex::kDesktopUserAgent;

// The client of one quick check: the desktop's user agent, the system's proxy
// settings, and no redirect followed, so the key never goes to another place.
Result<http::Client> quick_check_client(const http::Network& network);

// Whether a body is a model catalog: one JSON value, no `error` member, and a
// non-empty `data` list of objects each with a text `id`.
bool is_model_catalog(std::string_view body);

// One line; never fails: every problem is the result's verdict.
async::Task<ProbeResult> quick_check_line(const MeasureEnv& env, const http::Client& client, const LineConfig& line,
                                          const SecretString& key);
// Every line in order, one at a time; then each result is added to lines.json
// in one save (on `pool` when given). The save's error is the call's.
async::Task<Result<std::vector<ProbeResult>>> quick_check_lines(const MeasureEnv& env, const http::Client& client,
                                                                std::vector<LineConfig> lines, SecretString key,
                                                                boost::asio::thread_pool* pool = nullptr);

}  // namespace kavex::lines
