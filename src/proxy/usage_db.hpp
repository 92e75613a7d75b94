#pragma once
// usage.sqlite: one row per upstream attempt, its cost, the totals and the
// newest rows. The proxy keeps one connection open in WAL mode on a writer
// thread of its own; requests only queue their rows (they never wait for the
// disk), rows that wait together are written in one transaction (each still
// once), and a status read waits for the queue before it reads.
//
// Only the newest 10000 rows (by time) count. Readers see exactly those; the
// older rows are deleted in bulk once 1000 of them have gathered, since a
// delete per insert dirties a random page of the id index in every commit.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <vector>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>


#include "core/error.hpp"
#include "core/sqlite.hpp"
#include "proxy/config.hpp"
#include "proxy/status_records.hpp"
#include "proxy/usage_scan.hpp"

namespace kavex::proxy {

inline constexpr std::int64_t kUsageRowsKept = 10000;
// Rows beyond the kept ones that may wait for the bulk delete; no reader sees them.
inline constexpr std::int64_t kUsagePruneSlack = 1000;
// The most rows one transaction of the writer takes.
inline constexpr std::size_t kUsageBatchLimit = 4096;
// How much lower than the proxy's threads the writer thread runs.
inline constexpr int kUsageWriterNiceSteps = 5;

// What a row names of its provider. Made once per provider of a proxy state
// and shared by that provider's rows, so that queuing a row copies no text.
struct UsageSource {
    std::string provider_id;
    std::string provider_model;
    std::string dialect;  // the provider's, for the cost
};

// One attempt's row, as a writer passes it.
struct UsageWrite {
    std::string client;
    std::shared_ptr<const UsageSource> source;
    std::uint16_t status = 0;
    std::optional<TokenUsage> usage;
    std::optional<Pricing> price;
    bool complete = false;
    // The moment of the first write: taken when queued, written out as text
    // by the writer; `time`, when set, is written as it is.
    std::chrono::system_clock::time_point queued{};
    std::string time;
};

// "session:..." for an answer with an id, else a fresh "proxy-PID-MICROS-N".
std::string usage_row_id(const std::optional<TokenUsage>& usage, std::string_view client, std::string_view provider_id);
// Nano-US-dollars, rounded down; none above the largest signed 64-bit value.
std::optional<std::int64_t> usage_cost_nano_usd(const TokenUsage& usage, const Pricing& price, std::string_view dialect);

// One open connection to usage.sqlite.
class UsageStore {
public:
    static Result<UsageStore> open(const std::filesystem::path& dir);
    // Writes (or merges) the rows in one transaction; of the rows stored,
    // the newest 10000 are the ones that count from then on.
    Status write(const UsageWrite* rows, std::size_t count);
    Status write(const UsageWrite& row) { return write(&row, 1); }
    Result<UsageTotals> load();
    // Copies what the WAL holds back into the database, without waiting for
    // readers; failures are left to the next one (or to the automatic one).
    void checkpoint();

private:
    explicit UsageStore(sqlite::Database db) : db_(std::move(db)) {}
    bool merged_into_dropped_row(const std::string& id);
    sqlite::Database db_;
    // Prepared once per connection and reset for each row.
    std::optional<sqlite::Statement> upsert_;
    std::optional<sqlite::Statement> prune_;
    std::int64_t rows_ = 0;  // rows in the table, counted by the writes
};

// One-shot forms that open, act and close, for callers without a kept store.
Status record_usage(const std::filesystem::path& dir, UsageWrite row);
Result<UsageTotals> load_usage(const std::filesystem::path& dir);

// The writer thread of a proxy. Rows queued are written in arrival order;
// once a row waits, the rows of the next 100 ms (at most 4096, or fewer when
// a flush waits) go with it into one transaction: under load a commit then
// carries a thousand rows and the pages they share once, instead of a few.
class UsageWriter {
public:
    // After `quiet` without a row, the writer copies the WAL back into the
    // database and hands freed heap memory back to the system.
    explicit UsageWriter(std::filesystem::path dir, std::chrono::milliseconds quiet = std::chrono::milliseconds(250));
    ~UsageWriter();  // writes what is queued, then stops
    UsageWriter(const UsageWriter&) = delete;
    UsageWriter& operator=(const UsageWriter&) = delete;

    [[nodiscard]] const std::filesystem::path& dir() const noexcept { return dir_; }

    // Queues a row.
    void submit(UsageWrite row);

    // Waits until every row queued so far is written (tests, status reads).
    void flush();

private:
    void run();

    std::filesystem::path dir_;
    std::mutex lock_;
    std::condition_variable wake_;
    std::condition_variable idle_;
    // Swapped whole with the writer's batch, so the lock is held for moments
    // and both keep their capacity: a row costs no allocation here.
    std::vector<UsageWrite> queue_;
    bool busy_ = false;
    bool stop_ = false;
    bool sleeping_ = false;  // the writer waits for a first row
    int flushers_ = 0;       // callers of flush() waiting
    std::chrono::milliseconds gather_{100};
    std::chrono::milliseconds quiet_;
    std::thread thread_;
};

// The writer of a folder, shared by every proxy state that writes there while
// any of them lives, so that one connection serves them all.
std::shared_ptr<UsageWriter> shared_usage_writer(const std::filesystem::path& dir);
// Waits until the rows queued so far for the folder are written (none queued: at once).
void flush_usage_writer(const std::filesystem::path& dir);

}  // namespace kavex::proxy
