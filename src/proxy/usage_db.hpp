#pragma once
// usage.sqlite: one row per upstream attempt, its cost, the totals and the
// newest rows. The proxy keeps one connection open in WAL mode on a writer
// thread of its own; requests only queue their rows (they never wait for the
// disk), rows that wait together are written in one transaction (each still
// once), and a status read waits for the queue before it reads.
//
// What a crash of the proxy may lose: the rows of its last 100 ms. A row
// waits at most 50 ms for others to join its transaction (kUsageGather),
// and a transaction of at most 4096 rows is written well within the other
// 50 ms, as long as the writer thread gets a core; no file sync ever runs on
// that thread. A committed row survives the process (WAL with
// synchronous=NORMAL: a power loss may still take the last commits, the file
// stays consistent).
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
// How long a row may wait in the queue for the rows that join its
// transaction; the transaction itself then has the rest of the 100 ms.
inline constexpr std::chrono::milliseconds kUsageGather{50};
// How much lower than the proxy's threads the checkpoints run.
inline constexpr int kUsageUpkeepNiceSteps = 5;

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
    // From now on this connection leaves checkpoints to another one (they
    // sync files, which a writer must not wait for) and only tells when its
    // WAL has grown enough for one.
    void leave_checkpoints();
    [[nodiscard]] bool wants_checkpoint() const noexcept { return wal_frames_ && *wal_frames_ >= checkpoint_frames_; }

private:
    explicit UsageStore(sqlite::Database db) : db_(std::move(db)) {}
    bool merged_into_dropped_row(const std::string& id);
    sqlite::Database db_;
    // Prepared once per connection and reset for each row.
    std::optional<sqlite::Statement> upsert_;
    std::optional<sqlite::Statement> prune_;
    std::int64_t rows_ = 0;  // rows in the table, counted by the writes
    std::int64_t checkpoint_frames_ = 0;  // WAL frames in 16 MiB
    // The WAL's frames after the last commit (leave_checkpoints); on the
    // heap, where SQLite's hook finds it however the store moves.
    std::unique_ptr<int> wal_frames_;
};

// One-shot forms that open, act and close, for callers without a kept store.
Status record_usage(const std::filesystem::path& dir, UsageWrite row);
Result<UsageTotals> load_usage(const std::filesystem::path& dir);

// The writer thread of a proxy. Rows queued are written in arrival order;
// the rows that come while the oldest waiting one is younger than 50 ms (at
// most 4096, or fewer when a flush waits) go with it into one transaction:
// under load a commit then carries hundreds of rows and the pages they share
// once, instead of a few. Checkpoints run on a second thread (upkeep), so the
// writer never waits for a file sync.
class UsageWriter {
public:
    // After `quiet` without a row, the WAL is copied back into the database
    // and freed heap memory handed back to the system.
    explicit UsageWriter(std::filesystem::path dir, std::chrono::milliseconds quiet = std::chrono::milliseconds(250));
    ~UsageWriter();  // writes what is queued, then stops
    UsageWriter(const UsageWriter&) = delete;
    UsageWriter& operator=(const UsageWriter&) = delete;

    [[nodiscard]] const std::filesystem::path& dir() const noexcept { return dir_; }

    // Queues a row.
    void submit(UsageWrite row);
    // Queues a row made where it waits, instead of a made one moved there:
    // `make` sets its fields (it runs under the queue's lock, so it only
    // copies and moves them in). Its time is the moment it was queued.
    template <class Make>
    void submit_made(Make&& make) {
        const auto queued = std::chrono::system_clock::now();
        bool wake = false;
        {
            std::lock_guard g(lock_);
            UsageWrite& row = queue_.emplace_back();
            try {
                make(row);
            } catch (...) {
                queue_.pop_back();
                throw;
            }
            row.queued = queued;
            wake = joined_queue();
        }
        if (wake) wake_.notify_one();
    }

    // Waits until every row queued so far is written (tests, status reads).
    void flush();

private:
    // After a row joined the queue (the lock held): whether the writer is to be woken.
    bool joined_queue();
    void run();
    void upkeep();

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
    std::chrono::steady_clock::time_point oldest_;  // when the oldest row waiting was queued
    std::chrono::milliseconds quiet_;
    // Asked of the upkeep thread: a checkpoint (the WAL has grown), and the
    // hand-back of memory as well (the proxy is quiet).
    std::condition_variable upkeep_wake_;
    bool checkpoint_wanted_ = false;
    bool quiet_wanted_ = false;
    std::thread thread_;
    std::thread upkeep_thread_;
};

// The writer of a folder, shared by every proxy state that writes there while
// any of them lives, so that one connection serves them all.
std::shared_ptr<UsageWriter> shared_usage_writer(const std::filesystem::path& dir);
// Waits until the rows queued so far for the folder are written (none queued: at once).
void flush_usage_writer(const std::filesystem::path& dir);

}  // namespace kavex::proxy
