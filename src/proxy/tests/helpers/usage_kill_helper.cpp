// Writes usage rows through the proxy's writer the way a proxy under load
// does (each of THREADS threads queues a row, then works WORK_US
// microseconds, as answering a request would), and after RUN_MS kills itself
// with SIGKILL, wherever the writer stands. Each row's client names its
// thread and number ("t3-17"); a first row ("w-0") is stored before the rest. Prints the moment of the kill (microseconds
// since the epoch) just before it.
// Arguments: the usage folder, THREADS, WORK_US, RUN_MS.

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "proxy/usage_db.hpp"

using namespace kavex::proxy;
using Clock = std::chrono::steady_clock;

int main(int argc, char** argv) {
    if (argc != 5) return 2;
    const std::filesystem::path dir = argv[1];
    const int threads = std::atoi(argv[2]);
    const auto work = std::chrono::microseconds(std::atoi(argv[3]));
    const auto run = std::chrono::milliseconds(std::atoi(argv[4]));
    auto writer = std::make_shared<UsageWriter>(dir);
    const auto source = std::make_shared<const UsageSource>(UsageSource{"p", "m", "openai_chat"});
    // One row stored before the load and the clock start, however slow the
    // machine: the kill then always finds a database with rows in it.
    {
        UsageWrite first;
        first.client = "w-0";
        first.source = source;
        first.status = 200;
        first.complete = true;
        writer->submit(std::move(first));
        writer->flush();
    }
    std::atomic<bool> go{true};
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t)
        workers.emplace_back([&, t] {
            for (std::uint64_t n = 0; go.load(std::memory_order_relaxed); ++n) {
                UsageWrite row;
                row.client = "t" + std::to_string(t) + "-" + std::to_string(n);
                row.source = source;
                row.status = 200;
                row.complete = true;
                writer->submit(std::move(row));
                for (auto until = Clock::now() + work; Clock::now() < until;) {
                }
            }
        });
    std::this_thread::sleep_for(run);
    const auto now = std::chrono::duration_cast<std::chrono::microseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    std::printf("%lld\n", static_cast<long long>(now));
    std::fflush(stdout);
    std::raise(SIGKILL);
    return 1;
}
