#include "lines/probe_registry.hpp"

#include <algorithm>

#include "core/digest.hpp"
#include "core/json/writer.hpp"
#include "lines/probe_protocol.hpp"
#include "lines/statistics.hpp"

namespace kavex::lines {

namespace {

constexpr std::string_view kPoisoned = "line-probe state lock poisoned";

bool finished_long_ago(const StoredRun& run, MonoTime now) {
    return run.finished && now - *run.finished >= kFinishedRunKept;
}

}  // namespace

KavexError probe_lock_error() { return internal_error(std::string(kPoisoned)); }

void cancel_active_probe_run(LineProbeRegistry& registry) {
    auto active = registry.active.lock();
    if (active && **active) (**active)->cancel->store(true);
}

bool apply_probe_event(LineProbeRegistry& registry, const LineProbeProgress& event) {
    {
        auto active = registry.active.lock();
        if (!active || !**active || (**active)->run_id != event.run_id) return false;
    }
    auto runs = registry.runs.lock();
    if (!runs) return false;
    auto it = (*runs)->find(event.run_id);
    if (it == (*runs)->end()) return false;
    ProbeRunSnapshot& s = it->second.snapshot;
    s.elapsed_ms = event.elapsed_ms;
    s.remaining_ms = event.remaining_ms;
    if (event.sample) s.samples.push_back(*event.sample);
    if (event.summary) {
        auto same = std::find_if(s.summaries.begin(), s.summaries.end(),
                                 [&](const LineProbeSummary& x) { return x.line_id == event.summary->line_id; });
        if (same != s.summaries.end()) *same = *event.summary;
        else s.summaries.push_back(*event.summary);
    }
    if (event.snapshot) s = *event.snapshot;
    if (event.phase == ProbePhase::terminal) {
        s.running = false;
        s.finished_at = UtcInstant{registry.clock->now()};
        s.terminal_reason = event.terminal_reason;
    }
    return true;
}

Status finish_probe_run(LineProbeRegistry& registry, const ProbeRunSnapshot& final_snapshot) {
    // The history file is written before either lock is taken.
    Status recorded = record_probe_run(final_snapshot);
    store_finished_run(registry, final_snapshot);
    return recorded;
}

void store_finished_run(LineProbeRegistry& registry, const ProbeRunSnapshot& final_snapshot) {
    if (auto runs = registry.runs.lock()) {
        auto& stored = (**runs)[final_snapshot.run_id];
        stored.snapshot = final_snapshot;
        stored.finished = registry.clock->monotonic();
    }
    if (auto active = registry.active.lock(); active && **active && (**active)->run_id == final_snapshot.run_id)
        (*active)->reset();
}

std::optional<ProbeRunSnapshot> find_probe_run(LineProbeRegistry& registry, const std::string& run_id) {
    auto runs = registry.runs.lock();
    if (!runs) return std::nullopt;
    auto it = (*runs)->find(run_id);
    if (it == (*runs)->end()) return std::nullopt;
    // A run whose terminal event was applied has its result read, even when
    // the reader came between that event and the final store.
    if (it->second.finished || !it->second.snapshot.running) it->second.read = true;
    return it->second.snapshot;
}

void prune_probe_runs(LineProbeRegistry& registry, bool read_ones) {
    auto runs = registry.runs.lock();
    if (!runs) return;
    const MonoTime now = registry.clock->monotonic();
    std::erase_if(**runs, [&](const auto& entry) {
        const StoredRun& r = entry.second;
        return finished_long_ago(r, now) || (read_ones && r.finished && r.read);
    });
}

Status validate_probe_duration(std::uint64_t duration_seconds) {
    if (duration_seconds == 20 || duration_seconds == 30 || duration_seconds == 60 || duration_seconds == 120) return {};
    return refuse("duration must be one of 20, 30, 60, or 120 seconds", RefusalReason::input_invalid);
}

Result<std::vector<std::string>> select_probe_lines(const SiteConfig& site, const std::vector<std::string>& line_ids) {
    std::vector<std::string> selection = line_ids;
    if (selection.empty())
        for (const auto& line : site.lines) selection.push_back(line.id);
    if (selection.empty()) return selection;
    for (const auto& id : selection) {
        const bool known =
            std::any_of(site.lines.begin(), site.lines.end(), [&](const LineConfig& l) { return l.id == id; });
        if (!known) return refuse("line selection is not present in signed site inventory", RefusalReason::not_found);
    }
    return selection;
}

std::string probe_scope_fingerprint(std::string_view issuer, std::string_view subject,
                                    const settings::CredentialRef& credential, const SiteConfig& site,
                                    const std::vector<std::string>& selection) {
    json::Array lines;
    for (const auto& line : site.lines) {
        if (std::find(selection.begin(), selection.end(), line.id) == selection.end()) continue;
        json::Array pair;
        pair.emplace_back(line.id);
        pair.emplace_back(line.base_url);
        lines.emplace_back(std::move(pair));
    }
    json::Object o;
    o.insert_or_assign("issuer", json::Value(issuer));
    o.insert_or_assign("subject", json::Value(subject));
    o.insert_or_assign("credential", json::to_value(credential).value());
    o.insert_or_assign("lines", json::Value(std::move(lines)));
    o.insert_or_assign("protocol", json::Value(1));
    o.insert_or_assign("profile", json::Value(kProbeProfileId));
    o.insert_or_assign("transport", json::Value("http1-system-tls"));
    return sha256_hex(json::compact_text(json::Value(std::move(o))));
}

std::string new_probe_run_id(const Clock& clock) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(clock.now().time_since_epoch()).count();
    return "line-probe-" + std::to_string(ms) + "-" + std::to_string(next_probe_counter());
}

ProbeRunSnapshot first_probe_snapshot(const std::string& run_id, const std::string& scope,
                                      std::uint64_t duration_seconds, const std::vector<std::string>& selection,
                                      SystemTime started_at) {
    ProbeRunSnapshot s;
    s.run_id = run_id;
    s.scope_fingerprint = scope;
    s.duration_seconds = duration_seconds;
    s.started_at = UtcInstant{started_at};
    s.remaining_ms = duration_seconds * 1000;
    s.running = true;
    for (const auto& id : selection) {
        LineProbeSummary queued;
        queued.line_id = id;
        queued.evidence_scope = scope;
        queued.status = ProbePhase::queued;
        s.summaries.push_back(std::move(queued));
    }
    return s;
}

Status register_probe_run(LineProbeRegistry& registry, const ProbeRunSnapshot& first,
                          std::shared_ptr<std::atomic<bool>> cancel) {
    {
        auto runs = registry.runs.lock();
        if (!runs) return fail(probe_lock_error());
        (**runs)[first.run_id] = StoredRun{first, std::nullopt, false};
    }
    auto active = registry.active.lock();
    if (!active) return fail(probe_lock_error());
    **active = ActiveRun{first.run_id, std::move(cancel)};
    return {};
}

async::Task<void> probe_run_task(std::shared_ptr<LineProbeRegistry> registry, ProbeRunContext context, ProbeEnv env,
                                 boost::asio::thread_pool* pool, std::function<void(const KavexError&)> history_failed) {
    ProbeRunSnapshot last = co_await run_line_probes(std::move(context), std::move(env));
    Status recorded;
    if (pool) {
        auto record = [&last] { return record_probe_run(last); };
        recorded = co_await async::run_blocking(*pool, record);
    } else {
        recorded = record_probe_run(last);
    }
    store_finished_run(*registry, last);
    if (!recorded && history_failed) history_failed(recorded.error());
}

}  // namespace kavex::lines
