#pragma once
// The App's probe-run registry: every run's snapshot by run id, and the one
// active run with its cancel flag, each under a lock of its own (never both
// held at once). Events of the active run update its stored snapshot and go
// on to the front end; events of an older run are dropped. A finished run is
// recorded in the probe history and kept until its result was read and a new
// run starts, or for an hour.

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/async/sync.hpp"
#include "core/error.hpp"
#include "lines/probe_records.hpp"
#include "lines/probe_runner.hpp"
#include "lines/line_records.hpp"

namespace kavex::lines {

inline constexpr std::chrono::hours kFinishedRunKept{1};

struct StoredRun {
    ProbeRunSnapshot snapshot;
    std::optional<MonoTime> finished;  // when its final snapshot was stored
    bool read = false;                 // a snapshot of the ended run was handed out
};

struct ActiveRun {
    std::string run_id;
    std::shared_ptr<std::atomic<bool>> cancel;
};

class LineProbeRegistry {
public:
    using Runs = std::map<std::string, StoredRun>;
    async::PoisonMutex<Runs> runs;
    async::PoisonMutex<std::optional<ActiveRun>> active;
    const Clock* clock = &real_clock();  // times the hour a finished run is kept
};

// A poisoned lock of the registry as the commands report it.
KavexError probe_lock_error();  // INTERNAL "line-probe state lock poisoned"

// Sets the active run's cancel flag; nothing without one or with a poisoned lock.
void cancel_active_probe_run(LineProbeRegistry& registry);
// Applies an event of the active run to its stored snapshot; true when it is to be forwarded.
bool apply_probe_event(LineProbeRegistry& registry, const LineProbeProgress& event);
// Records the run in the history, then stores its final snapshot and frees
// the active slot when it still names this run, whatever the history did.
// The history's error is the result.
Status finish_probe_run(LineProbeRegistry& registry, const ProbeRunSnapshot& final_snapshot);
// The second half of it: the final snapshot stored, the active slot freed.
void store_finished_run(LineProbeRegistry& registry, const ProbeRunSnapshot& final_snapshot);
// A copy of the run's snapshot (a finished one counts as read); none when
// unknown or the lock is poisoned.
std::optional<ProbeRunSnapshot> find_probe_run(LineProbeRegistry& registry, const std::string& run_id);
// Drops finished runs that were read (when `read_ones` is set) or finished an hour ago.
void prune_probe_runs(LineProbeRegistry& registry, bool read_ones);

// ---- starting a run

// CONFIG_AMBIGUOUS "duration must be one of 20, 30, 60, or 120 seconds" for another value.
Status validate_probe_duration(std::uint64_t duration_seconds);
// The request's ids (repeats kept) or every site line; refused when an id is
// not a site line or the site has none.
Result<std::vector<std::string>> select_probe_lines(const SiteConfig& site, const std::vector<std::string>& line_ids);
// The evidence scope of a run: who probes, which lines at which addresses, and how.
std::string probe_scope_fingerprint(std::string_view issuer, std::string_view subject,
                                    const settings::CredentialRef& credential, const SiteConfig& site,
                                    const std::vector<std::string>& selection);
// "line-probe-<Unix ms>-<counter>" (the counter the nonces share).
std::string new_probe_run_id(const Clock& clock = real_clock());
// Running, nothing measured yet: one queued summary per selected entry.
ProbeRunSnapshot first_probe_snapshot(const std::string& run_id, const std::string& scope,
                                      std::uint64_t duration_seconds, const std::vector<std::string>& selection,
                                      SystemTime started_at);
// Enters the run and makes it the active one (the previous active run must
// have been told to stop already).
Status register_probe_run(LineProbeRegistry& registry, const ProbeRunSnapshot& first,
                          std::shared_ptr<std::atomic<bool>> cancel);

// The run task: runs the probes, then finishes the run (the history written on
// `pool` when given); a history that could not be saved goes to `history_failed`.
async::Task<void> probe_run_task(std::shared_ptr<LineProbeRegistry> registry, ProbeRunContext context, ProbeEnv env,
                                 boost::asio::thread_pool* pool, std::function<void(const KavexError&)> history_failed);

}  // namespace kavex::lines
