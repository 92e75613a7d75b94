/*
 * Decides which start of the program runs: claim() either takes the lock file and becomes the
 * listening instance, or sends its arguments to the instance that holds the lock. In the running
 * instance one thread accepts connections and gives each to a short-lived thread, which reads,
 * decodes and answers one message. Decoded starts wait in a queue until deliver_to() installs a
 * handler, and go straight to the handler from then on. One mutex covers queue and handler, so no
 * start is lost at that switch.
 */
#include "shell/single_instance.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>

#include "core/json/reader.hpp"
#include "core/json/writer.hpp"
#include "core/atomic.hpp"
#include "platform/file.hpp"
#include "platform/local_socket.hpp"
#include "shell/asset_serving.hpp"

namespace kavex::shell {

namespace {

constexpr std::size_t kMessageLimit = std::size_t{1} << 20;
constexpr std::string_view kAccepted = "ok";
constexpr std::size_t kMaxReaders = 32;

// Trying again is safe: the connection was never made (the running instance
// is not listening yet, or has just ended), or the running instance dropped it
// unread because it was serving as many connections as it takes at once.
bool worth_retrying(const std::error_code& ec) {
    return ec == std::errc::no_such_file_or_directory || ec == std::errc::connection_refused ||
           ec == std::errc::resource_unavailable_try_again || ec == std::errc::connection_reset ||
           ec == std::errc::broken_pipe;
}

}  // namespace

// Arguments {"app", "x"} started in /tmp become {"args":["app","x"],"cwd":"/tmp"}. A folder whose
// name is not UTF-8 arrives changed, since its odd bytes are replaced on the way.
std::string encode_second_start(const SecondStart& start) {
    // Arguments are bytes; what is not UTF-8 travels as U+FFFD.
    json::Array args;
    args.reserve(start.args.size());
    for (const auto& a : start.args) args.emplace_back(utf8_lossy(a));
    json::Object o;
    o.insert_or_assign("args", json::Value(std::move(args)));
    o.insert_or_assign("cwd", json::Value(utf8_lossy(start.cwd)));
    return json::compact_text(json::Value(std::move(o)));
}

// Takes the message whole or not at all: one argument that is not a string refuses everything. An
// empty argument list is accepted, and members other than the two are ignored.
Result<SecondStart> decode_second_start(std::string_view text) {
    auto bad = [] { return fail(ErrorCode::INTERNAL, "malformed message of a second start"); };
    auto value = json::parse_json_value(text);
    if (!value) return bad();
    const json::Value* args = value->get("args");
    const json::Value* cwd = value->get("cwd");
    if (args == nullptr || !args->is_array() || cwd == nullptr || !cwd->is_string()) return bad();
    SecondStart start;
    for (const auto& a : *args->if_array()) {
        if (!a.is_string()) return bad();
        start.args.emplace_back(a.as_str());
    }
    start.cwd = std::string(cwd->as_str());
    return start;
}

struct SingleInstance::Impl {
    // Declared first and so destroyed last: the lock is still held while ~Impl() stops the threads
    // and removes the files.
    platform::FileLock lock;
    std::optional<platform::LocalListener> listener;
    std::filesystem::path socket_path;
    // Stays empty unless the options name a lock folder of their own.
    std::filesystem::path instance_file;
    std::chrono::milliseconds read_limit{2000};
    std::mutex mutex;
    std::deque<SecondStart> pending;
    std::function<void(SecondStart)> handler;
    std::thread thread;
    // Connections being read, each on its own thread.
    std::mutex readers_mutex;
    std::condition_variable readers_done;
    std::size_t readers = 0;

    ~Impl() {
        // The order matters. Stopping the listener ends the accept loop, and the join makes sure
        // that no further reader can start; only then does a reader count of zero mean that no
        // detached thread uses this object any more.
        if (listener) listener->stop();
        if (thread.joinable()) thread.join();
        {
            // Each reader ends within its time limit.
            std::unique_lock guard(readers_mutex);
            readers_done.wait(guard, [this] { return readers == 0; });
        }
        (void)platform::remove_file(instance_file);
        listener.reset();  // removes the socket while the lock is still held
    }

    void listen() {
        while (auto connection = listener->accept_peer()) {
            {
                std::lock_guard guard(readers_mutex);
                // Beyond this many at once a peer is dropped unanswered; it tries again.
                if (readers >= kMaxReaders) continue;
                // Counted on the listening thread before the reader starts, so the destructor
                // cannot see zero while a reader is about to run.
                ++readers;
            }
            std::thread([this, connection = std::move(*connection)]() mutable {
                serve(std::move(connection));
                std::lock_guard guard(readers_mutex);
                --readers;
                // Notified with the mutex held: the destructor can go on, and destroy the
                // condition variable, only after this thread has let go.
                readers_done.notify_all();
            }).detach();
        }
    }

    void serve(platform::File connection) {
        auto message = platform::read_local_message(std::move(connection), kMessageLimit, read_limit);
        // Closing without an answer and answering "refused" differ for the sender: claim() tries
        // again after a dropped connection, but gives up on any answer other than "ok".
        if (!message) return;
        auto start = decode_second_start(message->text);
        if (!start) {
            message->answer("refused");
            return;
        }
        spdlog::info("a second start handed over {} arguments", start->args.size());
        {
            // Taken before the start is answered, so starts made one after
            // another arrive in that order.
            std::lock_guard guard(mutex);
            // The handler runs with `mutex` held, so it must not call deliver_to(), and while it
            // works later starts wait.
            if (handler) handler(std::move(*start));
            else pending.push_back(std::move(*start));
        }
        message->answer(kAccepted);
    }
};

SingleInstance::SingleInstance(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
SingleInstance::~SingleInstance() = default;

const std::filesystem::path& SingleInstance::socket_path() const { return impl_->socket_path; }

void SingleInstance::deliver_to(std::function<void(SecondStart)> handler) {
    // Held until the queue is empty, so a start that arrives meanwhile comes after the queued
    // ones. The queued starts run on the caller's thread, later ones on the thread that read them.
    std::lock_guard guard(impl_->mutex);
    impl_->handler = std::move(handler);
    while (!impl_->pending.empty()) {
        auto start = std::move(impl_->pending.front());
        impl_->pending.pop_front();
        impl_->handler(std::move(start));
    }
}

Result<SingleInstance::Role> SingleInstance::claim(const Options& options, const std::vector<std::string>& args,
                                                   const std::string& cwd, std::unique_ptr<SingleInstance>& primary) {
    std::filesystem::path dir = options.runtime_dir;
    if (dir.empty()) {
        auto found = platform::private_runtime_dir("kavex");
        if (!found) {
            return fail(ErrorCode::IO,
                        fmt::format("no private runtime folder for the single-instance check: {}", found.error().message()));
        }
        dir = std::move(*found);
    }
    std::filesystem::path lock_dir = options.lock_dir.empty() ? dir : options.lock_dir;
    if (!options.lock_dir.empty()) {
        if (auto made = ensure_private_dir(lock_dir); !made) {
            return fail(ErrorCode::IO, fmt::format("cannot use the folder {} for the instance lock: {}",
                                                   lock_dir.string(), made.error().message()));
        }
    }
    const auto lock_path = lock_dir / (options.identifier + ".lock");
    const auto instance_file = lock_dir / (options.identifier + ".instance");
    const auto socket_path = dir / (options.identifier + ".sock");
    const std::string message = encode_second_start(SecondStart{args, cwd});
    const auto deadline = std::chrono::steady_clock::now() + options.patience;

    // Each round tries the lock again before it sends. If the running instance ends while this
    // start is waiting, the next round takes the lock and this start becomes the running instance
    // itself.
    while (true) {
        auto lock = platform::try_lock_exclusive(lock_path);
        if (lock) {
            // Reached only with the lock held, so two starts never compete for the socket.
            auto listener = platform::LocalListener::bind(socket_path);
            if (!listener) {
                return fail(ErrorCode::IO, fmt::format("cannot listen for later starts at {}: {}", socket_path.string(),
                                                       listener.error().message()));
            }
            auto impl = std::make_unique<Impl>();
            impl->lock = std::move(*lock);
            impl->listener.emplace(std::move(*listener));
            impl->socket_path = socket_path;
            impl->read_limit = options.read_limit;
            if (!options.lock_dir.empty()) {
                // Later starts whose runtime folder differs find the socket by this file.
                impl->instance_file = instance_file;
                // A failure here only warns: this instance runs on, and starts that share its
                // runtime folder still find the socket by its usual path.
                if (auto named = atomic_write(instance_file, socket_path.native(), true); !named)
                    spdlog::warn("later starts may not find this instance: {}", named.error().message());
            }
            Impl* raw = impl.get();
            // Started last, because the thread reads the fields set above without a lock. The raw
            // pointer stays good when `impl` moves on, since only the owning pointer moves.
            impl->thread = std::thread([raw] { raw->listen(); });
            primary.reset(new SingleInstance(std::move(impl)));
            return Role::Primary;
        }
        // Only a lock held by someone else leads to a hand-over; any other failure, such as a
        // folder that cannot be written, ends the claim.
        if (!platform::lock_busy(lock.error())) {
            return fail(ErrorCode::IO,
                        fmt::format("cannot take the instance lock {}: {}", lock_path.string(), lock.error().message()));
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        std::filesystem::path target = socket_path;
        if (!options.lock_dir.empty()) {
            // Read anew in each round, as the running instance may write the name only after it
            // has taken the lock. An absent, empty or overlong file leaves this start's own socket
            // path in use.
            if (auto named = read_optional_file(instance_file, 4096); named && *named && !(*named)->empty() &&
                                                                      (*named)->size() <= 4096)
                target = std::filesystem::path(**named);
        }
        // The time left may be zero or negative by now; the last attempt then still gets 1 ms.
        auto reply = platform::send_local_message(target, message, 64, std::max(left, std::chrono::milliseconds(1)));
        if (reply) {
            if (*reply == kAccepted) return Role::HandedOver;
            return fail(ErrorCode::INTERNAL, "the running instance refused the arguments of this start");
        }
        if (!worth_retrying(reply.error()) || std::chrono::steady_clock::now() >= deadline) {
            return fail(ErrorCode::INTERNAL,
                        fmt::format("the running instance does not answer: {}", reply.error().message()));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
}

}  // namespace kavex::shell
