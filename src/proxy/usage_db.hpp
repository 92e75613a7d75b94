#pragma once
// usage.sqlite: one row per upstream attempt, its cost, the totals and the
// newest rows. The proxy keeps one connection open in WAL mode on a writer
// thread of its own; requests only queue their rows (they never wait for the
// disk), rows that wait together are written in one transaction (each still
// once), and a status read waits for the queue before it reads.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <vector>
#include <filesystem>
#include <functional>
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
// The most rows one transaction of the writer takes.
inline constexpr std::size_t kUsageBatchLimit = 512;

// One attempt's row, as a writer passes it.
struct UsageWrite {
    std::string client;
    std::string provider_id;
    std::string provider_model;
    std::string dialect;  // the provider's, for the cost
    std::uint16_t status = 0;
    std::optional<TokenUsage> usage;
    std::optional<Pricing> price;
    bool complete = false;
    std::string time;  // filled when queued: the moment of the first write
};

// "session:..." for an answer with an id, else a fresh "proxy-PID-MICROS-N".
std::string usage_row_id(const std::optional<TokenUsage>& usage, std::string_view client, std::string_view provider_id);
// Nano-US-dollars, rounded down; none above the largest signed 64-bit value.
std::optional<std::int64_t> usage_cost_nano_usd(const TokenUsage& usage, const Pricing& price, std::string_view dialect);

// One open connection to usage.sqlite.
class UsageStore {
public:
    static Result<UsageStore> open(const std::filesystem::path& dir);
    // Writes (or merges) the rows in one transaction, then keeps the newest 10000.
    Status write(const UsageWrite* rows, std::size_t count);
    Status write(const UsageWrite& row) { return write(&row, 1); }
    Result<UsageTotals> load();

private:
    explicit UsageStore(sqlite::Database db) : db_(std::move(db)) {}
    sqlite::Database db_;
    // Prepared once per connection and reset for each row.
    std::optional<sqlite::Statement> exists_;
    std::optional<sqlite::Statement> upsert_;
    std::optional<sqlite::Statement> prune_;
    std::int64_t rows_ = 0;  // rows in the table, kept exact by the writes
};

// One-shot forms that open, act and close, for callers without a kept store.
Status record_usage(const std::filesystem::path& dir, UsageWrite row);
Result<UsageTotals> load_usage(const std::filesystem::path& dir);

// The writer thread of a proxy. Rows queued are written in arrival order;
// once a row waits, the rows of the next 20 ms (at most 512, or fewer when a
// flush waits) go with it into one transaction: under load a commit then
// carries a hundred rows and their pages once, instead of a few.
class UsageWriter {
public:
    explicit UsageWriter(std::filesystem::path dir);
    ~UsageWriter();  // writes what is queued, then stops
    UsageWriter(const UsageWriter&) = delete;
    UsageWriter& operator=(const UsageWriter&) = delete;

    [[nodiscard]] const std::filesystem::path& dir() const noexcept { return dir_; }

    // Queues a row; `done` runs on the writer thread once it was written (or failed).
    void submit(UsageWrite row, std::function<void()> done = {});

    // Waits until every row queued so far is written (tests, status reads).
    void flush();

private:
    struct Item {
        UsageWrite row;
        std::function<void()> done;
    };
    void run();

    std::filesystem::path dir_;
    std::mutex lock_;
    std::condition_variable wake_;
    std::condition_variable idle_;
    std::vector<Item> queue_;  // swapped out whole by the writer, so the lock is held for moments
    bool busy_ = false;
    bool stop_ = false;
    bool sleeping_ = false;  // the writer waits for a first row
    int flushers_ = 0;       // callers of flush() waiting
    std::chrono::milliseconds gather_{20};
    std::thread thread_;
};

// The writer of a folder, shared by every proxy state that writes there while
// any of them lives, so that one connection serves them all.
std::shared_ptr<UsageWriter> shared_usage_writer(const std::filesystem::path& dir);
// Waits until the rows queued so far for the folder are written (none queued: at once).
void flush_usage_writer(const std::filesystem::path& dir);

}  // namespace kavex::proxy
