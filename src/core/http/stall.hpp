#pragma once
// A transfer under a stall limit stalls when too little moves over the
// limit's window: nothing at all, or a trickle far below any real link (a
// server sending a byte every few seconds holds a connection for ever under
// a limit that counts any byte). The transports count what the peer
// acknowledged and sent, a reader what its chunks brought.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <deque>

#include "core/http/types.hpp"

namespace kavex::http {

// The least a transfer moves over a stall limit's window to go on: 512
// bytes in 30 s is 17 bytes a second (136 bit/s). A GPRS link at its worst
// moves a hundred times that, an old 2400 bit/s modem eighteen times; a
// server that holds a connection with a byte every few seconds moves a few.
inline constexpr std::uint64_t kStallFloor = 512;

class StallMeter {
public:
    using Clock = std::chrono::steady_clock;

    StallMeter() = default;
    // A window from `now`, counting on from `total`.
    StallMeter(Milliseconds window, Clock::time_point now, std::uint64_t total = 0)
        : window_(window), total_(total), marks_{{now, total}} {}

    // The bytes moved so far, as seen at `now` (a count below the last is ignored).
    void count(std::uint64_t total, Clock::time_point now) {
        if (total <= total_) return;
        total_ = total;
        marks_.push_back({now, total});
        // The window that decides starts at the earliest mark less than the
        // floor behind: the later ones alone would move too little.
        while (marks_.front().total + kStallFloor <= total_) marks_.pop_front();
    }
    void add(std::uint64_t bytes, Clock::time_point now) { count(total_ + bytes, now); }

    // When the transfer stalls, unless the floor's worth moves first.
    [[nodiscard]] Clock::time_point deadline() const { return marks_.front().at + window_; }
    [[nodiscard]] bool stalled(Clock::time_point now) const { return now >= deadline(); }
    // Whether anything moved over the window that stalled: a trickle, not a standstill.
    [[nodiscard]] bool trickled() const { return total_ > marks_.front().total; }
    // When a transport that samples the counts looks next: ten times a
    // window, so a stall is told within a tenth of the window of its time.
    [[nodiscard]] Clock::time_point next_look(Clock::time_point now) const {
        return std::min(deadline(), now + std::max(Milliseconds(1), window_ / 10));
    }

private:
    struct Mark {
        Clock::time_point at;
        std::uint64_t total = 0;
    };
    Milliseconds window_{0};
    std::uint64_t total_ = 0;
    // Each count that moved, from the one that decides on: their totals lie
    // within the floor of the last, so they are few.
    std::deque<Mark> marks_{Mark{}};
};

}  // namespace kavex::http
