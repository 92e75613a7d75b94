#include "proxy/usage_db.hpp"

#include <array>
#include <atomic>
#include <chrono>
#include <iterator>
#include <map>
#include <system_error>

#include <fmt/format.h>
#include <sqlite3.h>
#include <unistd.h>

#include "core/time.hpp"
#include "platform/memory.hpp"
#include "platform/thread.hpp"
#include "proxy/api_format.hpp"

namespace kavex::proxy {

namespace {


constexpr std::string_view kCreateTable =
    "CREATE TABLE IF NOT EXISTS requests (id TEXT PRIMARY KEY, time TEXT NOT NULL, client TEXT NOT NULL, provider "
    "TEXT NOT NULL, model TEXT NOT NULL, status INTEGER NOT NULL, input INTEGER, output INTEGER, cache_read "
    "INTEGER, cache_write INTEGER, nano_usd INTEGER, complete INTEGER NOT NULL)";
// Serves the pruning, which removes the oldest rows by time.
constexpr std::string_view kCreateIndex = "CREATE INDEX IF NOT EXISTS requests_time ON requests(time)";
constexpr std::string_view kUpsert =
    "INSERT INTO requests VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12) ON CONFLICT(id) DO UPDATE SET "
    "input=COALESCE(excluded.input,requests.input),output=COALESCE(excluded.output,requests.output),cache_read="
    "COALESCE(excluded.cache_read,requests.cache_read),cache_write=COALESCE(excluded.cache_write,requests.cache_"
    "write),nano_usd=COALESCE(excluded.nano_usd,requests.nano_usd),complete=MAX(requests.complete,excluded."
    "complete)";

std::atomic<std::uint64_t> g_row_counter{0};

// The time of a row whose `time` is not set, into `out`, whose room a batch
// of rows reuses.
void put_usage_time(std::string& out, const UsageWrite& r) {
    auto at = r.queued == std::chrono::system_clock::time_point{} ? std::chrono::system_clock::now() : r.queued;
    out.clear();
    append_rfc3339_utc(out, SystemTime(std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch())),
                       UtcStyle::numeric);
}

// usage_row_id into `id`, whose room a batch of rows reuses.
void put_row_id(std::string& id, const std::optional<TokenUsage>& usage, std::string_view client,
                std::string_view provider_id) {
    id.clear();
    if (!usage || !usage->id) {
        auto micros = std::chrono::duration_cast<std::chrono::microseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
        fmt::format_to(std::back_inserter(id), "proxy-{}-{}-{}", static_cast<long>(::getpid()), micros,
                       g_row_counter.fetch_add(1));
        return;
    }
    const std::string& answer = *usage->id;
    id.reserve(10 + client.size() + provider_id.size() + answer.size());
    id += "session:";
    if (client != "claude" && client != "claude-desktop") {
        id += client;
        id += ':';
        id += provider_id;
        id += ':';
    }
    id += answer;
}

}  // namespace

std::string usage_row_id(const std::optional<TokenUsage>& usage, std::string_view client, std::string_view provider_id) {
    std::string id;
    put_row_id(id, usage, client, provider_id);
    return id;
}

std::optional<std::int64_t> usage_cost_nano_usd(const TokenUsage& u, const Pricing& p, std::string_view dialect) {
    using U128 = unsigned __int128;
    std::uint64_t in = u.input_tokens;
    if (dialect != kAnthropic) {
        in = in > u.cache_read_tokens ? in - u.cache_read_tokens : 0;
        in = in > u.cache_write_tokens ? in - u.cache_write_tokens : 0;
    }
    std::uint64_t h = std::min(u.cache_write_1h_tokens, u.cache_write_tokens);
    std::uint64_t w = u.cache_write_tokens - h;
    U128 base = U128(in) * p.input_micro_usd_per_million + U128(u.output_tokens) * p.output_micro_usd_per_million +
                U128(u.cache_read_tokens) * p.cache_read_micro_usd_per_million +
                U128(w) * p.cache_write_micro_usd_per_million;
    U128 total = (U128(5) * base + U128(8) * h * p.cache_write_micro_usd_per_million) / 5000;
    if (total > U128(INT64_MAX)) return std::nullopt;
    return static_cast<std::int64_t>(total);
}

Result<UsageStore> UsageStore::open(const std::filesystem::path& dir) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) return std::unexpected(KavexError(io_failure_from_code(ec)));
    auto path = dir / "usage.sqlite";
    auto st = std::filesystem::symlink_status(path, ec);
    if (!ec && (st.type() == std::filesystem::file_type::directory || st.type() == std::filesystem::file_type::symlink))
        return std::unexpected(refusal_error("代理用量数据库不是普通文件。", RefusalReason::unsafe_path));
    auto db = sqlite::Database::open(path, {.write = true, .create = true, .no_mutex = true, .uri = true});
    if (!db) return std::unexpected(refusal_error("无法打开代理用量数据库。", RefusalReason::system_unavailable));
    if (!db->busy_timeout(3000)) return std::unexpected(refusal_error("无法设置用量数据库超时。", RefusalReason::system_unavailable));
    // A new file gets 8 KiB pages: a batch of rows dirties random pages of
    // the id index either way, and fewer, larger pages mean fewer WAL frames
    // (and system calls) per commit; larger still costs single rows more. An
    // existing file keeps its own.
    // WAL keeps readers (the status) apart from the writer, and NORMAL syncs
    // at checkpoints instead of at every commit; the file stays consistent.
    // The cache holds the whole table, so a commit reads nothing back, and a
    // checkpoint after 16 MiB of WAL writes a page changed by many commits once.
    if (!db->exec("PRAGMA page_size=8192; PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; PRAGMA "
                  "cache_size=-16384") ||
        !db->exec(kCreateTable) || !db->exec(kCreateIndex))
        return std::unexpected(refusal_error("无法初始化代理用量数据库。", RefusalReason::system_unavailable));
    std::int64_t page_bytes = 0;
    if (auto page = db->prepare("PRAGMA page_size"); page && page->step()) page_bytes = page->column_int64(0);
    if (page_bytes <= 0 || !db->exec(fmt::format("PRAGMA wal_autocheckpoint={}", (16 << 20) / page_bytes)))
        return std::unexpected(refusal_error("无法初始化代理用量数据库。", RefusalReason::system_unavailable));
    UsageStore store(std::move(*db));
    store.checkpoint_frames_ = (16 << 20) / page_bytes;
    auto count = store.db_.prepare("SELECT COUNT(*) FROM requests");
    if (!count || !count->step()) return std::unexpected(refusal_error("无法初始化代理用量数据库。", RefusalReason::system_unavailable));
    store.rows_ = count->column_int64(0);
    return store;
}

// A merge into a row that is no longer among the newest 10000 would have
// found it deleted: true when the row of `id` has 10000 newer ones.
bool UsageStore::merged_into_dropped_row(const std::string& id) {
    auto newer = db_.prepare(
        "SELECT COUNT(*) FROM (SELECT 1 FROM requests WHERE time>(SELECT time FROM requests WHERE id=?1) LIMIT ?2)");
    if (!newer || !newer->bind(1, id) || !newer->bind(2, kUsageRowsKept)) return false;
    auto row = newer->step();
    return row && *row && newer->column_int64(0) >= kUsageRowsKept;
}

Status UsageStore::write(const UsageWrite* rows, std::size_t n) {
    auto failed = [] { return std::unexpected(refusal_error("代理用量写入失败。", RefusalReason::system_unavailable)); };
    auto tx = sqlite::Transaction::begin(db_, "BEGIN IMMEDIATE");
    if (!tx) return failed();
    if (!upsert_) {
        auto upsert = db_.prepare(kUpsert);
        if (!upsert) return failed();
        upsert_.emplace(std::move(*upsert));
    }
    sqlite::Statement& upsert = *upsert_;
    std::int64_t kept = rows_;
    static const UsageSource unnamed;
    // A binding stays through a reset: a value the row before in this batch
    // bound already is not bound again (rows of one source mostly share
    // client, provider, model and status). The texts bound are the batch's
    // own, which outlive its steps, so SQLite need not copy them.
    std::array<std::optional<std::string_view>, 6> bound_texts;            // parameters 3 to 5
    std::array<std::optional<std::optional<std::int64_t>>, 13> bound_ints;  // parameters 6 to 12
    auto bind_text = [&](int at, std::string_view text) {
        auto& bound = bound_texts[static_cast<std::size_t>(at)];
        if (bound && *bound == text) return true;
        if (!upsert.bind_unowned(at, text)) return false;
        bound = text;
        return true;
    };
    auto bind_int = [&](int at, std::optional<std::int64_t> value) {
        auto& bound = bound_ints[static_cast<std::size_t>(at)];
        if (bound && *bound == value) return true;
        if (!(value ? upsert.bind(at, *value) : upsert.bind_null(at))) return false;
        bound = value;
        return true;
    };
    auto count = [](const std::optional<TokenUsage>& u, std::uint32_t TokenUsage::*field) {
        return u ? std::optional<std::int64_t>(static_cast<std::int64_t>((*u).*field)) : std::nullopt;
    };
    std::string id;
    std::string formatted;
    for (std::size_t i = 0; i < n; ++i) {
        const UsageWrite& r = rows[i];
        const UsageSource& source = r.source ? *r.source : unnamed;
        put_row_id(id, r.usage, r.client, source.provider_id);
        std::optional<std::int64_t> cost;
        if (r.complete && r.price && r.usage) cost = usage_cost_nano_usd(*r.usage, *r.price, source.dialect);
        if (r.time.empty()) put_usage_time(formatted, r);
        const std::string_view time = r.time.empty() ? std::string_view(formatted) : r.time;
        upsert.reset();
        bool ok = upsert.bind_unowned(1, id) && upsert.bind_unowned(2, time) && bind_text(3, r.client) &&
                  bind_text(4, source.provider_id) && bind_text(5, source.provider_model) &&
                  bind_int(6, std::int64_t{r.status}) && bind_int(12, std::int64_t{r.complete ? 1 : 0}) &&
                  bind_int(7, count(r.usage, &TokenUsage::input_tokens)) &&
                  bind_int(8, count(r.usage, &TokenUsage::output_tokens)) &&
                  bind_int(9, count(r.usage, &TokenUsage::cache_read_tokens)) &&
                  bind_int(10, count(r.usage, &TokenUsage::cache_write_tokens)) && bind_int(11, cost);
        if (!ok) return failed();
        // An insert sets the last rowid and a merge leaves it, which tells the
        // two apart without a lookup of its own.
        db_.reset_last_insert_rowid();
        if (!upsert.step()) return failed();
        bool inserted = db_.last_insert_rowid() != 0;
        // Only an answer's own id can name a stored row. The one it names may
        // be past the newest 10000 and waiting for the bulk delete: then it
        // goes now and this write stores a row of its own, as it would have
        // found none.
        if (!inserted && kept > kUsageRowsKept && merged_into_dropped_row(id)) {
            auto drop = db_.prepare("DELETE FROM requests WHERE id=?1");
            upsert.reset();
            if (!drop || !drop->bind(1, id) || !drop->step() || !upsert.step()) return failed();
            inserted = true;
            --kept;
        }
        if (inserted) ++kept;
    }
    // The rows past the newest 10000 go together once enough have gathered.
    if (kept >= kUsageRowsKept + kUsagePruneSlack) {
        if (!prune_) {
            auto prune = db_.prepare(
                "DELETE FROM requests WHERE rowid IN (SELECT rowid FROM requests ORDER BY time ASC LIMIT ?1)");
            if (!prune) return std::unexpected(refusal_error("代理用量保留策略执行失败。", RefusalReason::system_unavailable));
            prune_.emplace(std::move(*prune));
        }
        prune_->reset();
        if (!prune_->bind(1, kept - kUsageRowsKept) || !prune_->step())
            return std::unexpected(refusal_error("代理用量保留策略执行失败。", RefusalReason::system_unavailable));
        prune_->reset();
        kept -= db_.changes();
    }
    if (!tx->commit()) return failed();
    rows_ = kept;
    return {};
}

void UsageStore::checkpoint() { (void)db_.exec("PRAGMA wal_checkpoint(PASSIVE)"); }

void UsageStore::leave_checkpoints() {
    wal_frames_ = std::make_unique<int>(0);
    // Taking SQLite's hook is what turns its automatic checkpoint off.
    sqlite3_wal_hook(
        db_.handle(),
        [](void* frames, sqlite3*, const char*, int n) {
            *static_cast<int*>(frames) = n;
            return SQLITE_OK;
        },
        wal_frames_.get());
}

Result<UsageTotals> UsageStore::load() {
    UsageTotals t;
    // Over the newest kept rows only: older ones may still wait for their delete.
    auto totals = db_.prepare(
        "SELECT COUNT(*),COALESCE(SUM(input),0),COALESCE(SUM(output),0),COALESCE(SUM(cache_read),0),COALESCE(SUM("
        "cache_write),0),TOTAL(nano_usd)/1000000000.0,COUNT(*)-COUNT(nano_usd) FROM (SELECT input,output,"
        "cache_read,cache_write,nano_usd FROM requests ORDER BY time DESC LIMIT ?1)");
    if (!totals || !totals->bind(1, kUsageRowsKept)) return std::unexpected(refusal_error("代理用量查询失败。", RefusalReason::system_unavailable));
    auto row = totals->step();
    if (!row || !*row) return std::unexpected(refusal_error("代理用量查询失败。", RefusalReason::system_unavailable));
    auto u64 = [&](int col) -> std::optional<std::uint64_t> {
        auto v = totals->integer_column(col);
        if (!v || *v < 0) return std::nullopt;
        return static_cast<std::uint64_t>(*v);
    };
    auto requests = u64(0), in = u64(1), out = u64(2), cr = u64(3), cw = u64(4), unpriced = u64(6);
    if (!requests || !in || !out || !cr || !cw || !unpriced) return std::unexpected(refusal_error("代理用量查询失败。", RefusalReason::system_unavailable));
    t.requests = *requests;
    t.input_tokens = *in;
    t.output_tokens = *out;
    t.cache_read_tokens = *cr;
    t.cache_write_tokens = *cw;
    t.estimated_usd = totals->column_double(5);
    t.unpriced_requests = *unpriced;

    auto rows = db_.prepare(
        "SELECT time,client,provider,model,status,input,output,cache_read,cache_write,nano_usd,complete FROM requests "
        "ORDER BY time DESC LIMIT 50");
    if (!rows) return std::unexpected(refusal_error("代理记录读取失败。", RefusalReason::system_unavailable));
    auto bad = [] { return std::unexpected(refusal_error("代理记录格式无效。", RefusalReason::record_damaged)); };
    while (true) {
        auto more = rows->step();
        if (!more) return bad();
        if (!*more) break;
        UsageRow r;
        auto text = [&](int col, std::string& out) {
            auto v = rows->text_column(col);
            if (!v) return false;
            out = std::string(*v);
            return true;
        };
        auto count = [&](int col, std::optional<std::uint32_t>& out) {
            if (rows->column_type(col) == sqlite::ColumnType::Null) return true;
            auto v = rows->integer_column(col);
            if (!v || *v < 0 || *v > UINT32_MAX) return false;
            out = static_cast<std::uint32_t>(*v);
            return true;
        };
        auto status = rows->integer_column(4);
        auto complete = rows->integer_column(10);
        if (!text(0, r.time) || !text(1, r.client) || !text(2, r.provider) || !text(3, r.model) || !status ||
            *status < 0 || *status > 65535 || !count(5, r.input_tokens) || !count(6, r.output_tokens) ||
            !count(7, r.cache_read_tokens) || !count(8, r.cache_write_tokens) || !complete)
            return bad();
        r.status = static_cast<std::uint16_t>(*status);
        if (rows->column_type(9) != sqlite::ColumnType::Null) {
            auto nano = rows->integer_column(9);
            if (!nano) return bad();
            r.estimated_usd = nano_usd_to_usd(*nano);
        }
        r.complete = *complete != 0;
        t.recent.push_back(std::move(r));
    }
    return t;
}

Status record_usage(const std::filesystem::path& dir, UsageWrite row) {
    auto store = TRY(UsageStore::open(dir));
    return store.write(row);
}

Result<UsageTotals> load_usage(const std::filesystem::path& dir) {
    auto store = TRY(UsageStore::open(dir));
    return store.load();
}

namespace {

// Every writer alive, by folder: the status read waits for their queues.
struct WriterRegistry {
    std::mutex lock;
    std::multimap<std::filesystem::path, UsageWriter*> writers;
};
WriterRegistry& writer_registry() {
    static WriterRegistry registry;
    return registry;
}

}  // namespace

std::shared_ptr<UsageWriter> shared_usage_writer(const std::filesystem::path& dir) {
    static std::mutex lock;
    static std::map<std::filesystem::path, std::weak_ptr<UsageWriter>> writers;
    std::lock_guard g(lock);
    auto& slot = writers[dir];
    if (auto w = slot.lock()) return w;
    auto w = std::make_shared<UsageWriter>(dir);
    slot = w;
    return w;
}

void flush_usage_writer(const std::filesystem::path& dir) {
    // Held while waiting, so no writer of the folder ends meanwhile; the
    // writer threads never take this lock.
    auto& r = writer_registry();
    std::lock_guard g(r.lock);
    auto [from, to] = r.writers.equal_range(dir);
    for (auto it = from; it != to; ++it) it->second->flush();
}

UsageWriter::UsageWriter(std::filesystem::path dir, std::chrono::milliseconds quiet)
    : dir_(std::move(dir)), quiet_(quiet) {
    thread_ = std::thread([this] {
        platform::name_this_thread("kavex-usage");
        run();
    });
    upkeep_thread_ = std::thread([this] {
        platform::name_this_thread("kavex-usage-upk");
        upkeep();
    });
    auto& r = writer_registry();
    std::lock_guard g(r.lock);
    r.writers.emplace(dir_, this);
}

UsageWriter::~UsageWriter() {
    // Written before it leaves the registry, so that a status read that no
    // longer finds it finds its rows.
    flush();
    {
        auto& r = writer_registry();
        std::lock_guard g(r.lock);
        auto [from, to] = r.writers.equal_range(dir_);
        for (auto it = from; it != to; ++it)
            if (it->second == this) {
                r.writers.erase(it);
                break;
            }
    }
    {
        std::lock_guard g(lock_);
        stop_ = true;
    }
    wake_.notify_all();
    upkeep_wake_.notify_all();
    thread_.join();
    upkeep_thread_.join();
}

void UsageWriter::submit(UsageWrite row) {
    // Only the clock is read here; the text of the time, the row id and the
    // cost are made on the writer thread.
    if (row.time.empty()) row.queued = std::chrono::system_clock::now();
    bool wake = false;
    {
        std::lock_guard g(lock_);
        queue_.push_back(std::move(row));
        wake = joined_queue();
    }
    if (wake) wake_.notify_one();
}

bool UsageWriter::joined_queue() {
    if (queue_.size() == 1) oldest_ = std::chrono::steady_clock::now();
    // A writer that gathers wakes by itself; only an idle one (or a full
    // batch) is worth a wake-up call.
    const bool wake = sleeping_ || queue_.size() == kUsageBatchLimit;
    sleeping_ = false;
    return wake;
}

void UsageWriter::flush() {
    std::unique_lock g(lock_);
    ++flushers_;
    wake_.notify_one();
    idle_.wait(g, [&] { return queue_.empty() && !busy_; });
    --flushers_;
}

void UsageWriter::run() {
    std::optional<UsageStore> store;
    std::vector<UsageWrite> batch;
    bool quiet_work = false;  // rows written since the last quiet moment
    while (true) {
        {
            std::unique_lock g(lock_);
            busy_ = false;
            idle_.notify_all();
            sleeping_ = true;
            auto arrived = [&] { return stop_ || !queue_.empty(); };
            // Once no row has come for a while the proxy is quiet: then the
            // WAL is copied back and freed memory is handed back, where
            // neither delays an answer (nor a row).
            if (quiet_work && !wake_.wait_for(g, quiet_, arrived)) {
                quiet_wanted_ = true;
                upkeep_wake_.notify_one();
                quiet_work = false;
                continue;
            }
            wake_.wait(g, arrived);
            sleeping_ = false;
            if (queue_.empty()) return;
            // The rows that come while the oldest one waits join this
            // transaction, unless someone waits for them now. Rows that came
            // during the last write are old already and go at once.
            wake_.wait_until(g, oldest_ + kUsageGather,
                             [&] { return stop_ || flushers_ > 0 || queue_.size() >= kUsageBatchLimit; });
            busy_ = true;
            batch.swap(queue_);
        }
        if (!store) {
            if (auto opened = UsageStore::open(dir_)) {
                store.emplace(std::move(*opened));
                store->leave_checkpoints();
            }
        }
        // A failed write is dropped (the answer to the client never depends
        // on it); the connection is opened afresh for the next rows.
        if (store && !store->write(batch.data(), batch.size())) store.reset();
        batch.clear();
        quiet_work = true;
        if (store && store->wants_checkpoint()) {
            std::lock_guard g(lock_);
            checkpoint_wanted_ = true;
            upkeep_wake_.notify_one();
        }
    }
}

void UsageWriter::upkeep() {
    // Behind the threads that answer requests and the writer: nothing waits
    // for it, and a modest step still leaves it enough of a busy core.
    (void)platform::lower_this_thread_priority(kUsageUpkeepNiceSteps);
    std::optional<UsageStore> store;  // a connection of its own
    while (true) {
        bool release = false;
        {
            std::unique_lock g(lock_);
            upkeep_wake_.wait(g, [&] { return stop_ || checkpoint_wanted_ || quiet_wanted_; });
            if (stop_) return;
            release = quiet_wanted_;
            checkpoint_wanted_ = quiet_wanted_ = false;
        }
        if (!store) {
            if (auto opened = UsageStore::open(dir_)) store.emplace(std::move(*opened));
        }
        // A checkpoint runs beside the writer's commits; one that fails is
        // left to the next.
        if (store) store->checkpoint();
        if (release) platform::release_free_heap_memory();
    }
}

}  // namespace kavex::proxy
