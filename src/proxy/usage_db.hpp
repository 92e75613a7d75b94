#pragma once
// usage.sqlite: one row per upstream attempt, its cost, the totals and the
// newest rows. The proxy keeps one connection open in WAL mode on a writer
// thread of its own; request threads only queue their rows, and rows that
// wait together are written in one transaction (each still once).

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/error.hpp"
#include "core/sqlite.hpp"
#include "proxy/config.hpp"
#include "proxy/status_records.hpp"
#include "proxy/usage_scan.hpp"

namespace kavex::proxy {

inline constexpr std::int64_t kUsageRowsKept = 10000;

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
    std::int64_t rows_ = 0;  // rows in the table, kept exact by the writes
};

// One-shot forms that open, act and close, for callers without a kept store.
Status record_usage(const std::filesystem::path& dir, UsageWrite row);
Result<UsageTotals> load_usage(const std::filesystem::path& dir);

// The writer thread of a proxy. Rows queued are written in arrival order;
// whatever waits when the thread wakes goes into one transaction.
class UsageWriter {
public:
    explicit UsageWriter(std::filesystem::path dir);
    ~UsageWriter();  // writes what is queued, then stops
    UsageWriter(const UsageWriter&) = delete;
    UsageWriter& operator=(const UsageWriter&) = delete;

    [[nodiscard]] const std::filesystem::path& dir() const noexcept { return dir_; }

    // Queues a row; `done` runs on the writer thread once it was written (or failed).
    void submit(UsageWrite row, std::function<void()> done = {});

    // Queues a row and resumes the caller on its executor once it was written.
    template <class Token>
    auto async_write(UsageWrite row, Token&& token) {
        return boost::asio::async_initiate<Token, void()>(
            [this](auto handler, UsageWrite r) {
                auto h = std::make_shared<decltype(handler)>(std::move(handler));
                auto ex = boost::asio::get_associated_executor(*h);
                submit(std::move(r), [h, ex] { boost::asio::post(ex, [h] { std::move (*h)(); }); });
            },
            token, std::move(row));
    }
    boost::asio::awaitable<void> write(UsageWrite row) { return async_write(std::move(row), boost::asio::use_awaitable); }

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
    std::deque<Item> queue_;
    bool busy_ = false;
    bool stop_ = false;
    std::thread thread_;
};

// The writer of a folder, shared by every proxy state that writes there while
// any of them lives, so that one connection serves them all.
std::shared_ptr<UsageWriter> shared_usage_writer(const std::filesystem::path& dir);

}  // namespace kavex::proxy
