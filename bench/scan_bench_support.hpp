#pragma once
// What the scan benchmarks share: the CPU time of the process (user and
// system), and rounds in which every side runs once, in an order that turns
// each round, so that a side never always runs first on a loaded machine.
// Each side's median and quartiles are reported, and every ratio as the
// median of the rounds' own ratios beside the ratio of the medians.

#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace kavex::bench {

inline long minor_faults() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_minflt;
}

inline double process_cpu_seconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

inline double quantile(std::vector<double> v, double q) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[static_cast<std::size_t>(q * static_cast<double>(v.size() - 1) + 0.5)];
}

struct Side {
    std::string name;
    std::function<void()> run;
    std::vector<double> cpu;     // seconds, one a round
    std::vector<double> faults;  // page faults (minor), one a round
};

// Runs every side once a round, the order turned by one each round.
inline void run_rounds(std::vector<Side>& sides, int rounds) {
    for (int r = 0; r < rounds; ++r) {
        for (std::size_t i = 0; i < sides.size(); ++i) {
            Side& side = sides[(i + static_cast<std::size_t>(r)) % sides.size()];
            const long faults = minor_faults();
            const double before = process_cpu_seconds();
            side.run();
            side.cpu.push_back(process_cpu_seconds() - before);
            side.faults.push_back(static_cast<double>(minor_faults() - faults));
        }
    }
}

inline void print_side(const Side& side) {
    std::printf("%-58s CPU median %.3f s (quartiles %.3f-%.3f), %.0f page faults\n", side.name.c_str(),
                quantile(side.cpu, 0.5), quantile(side.cpu, 0.25), quantile(side.cpu, 0.75), quantile(side.faults, 0.5));
}

// "measured / anchor": the median of the rounds' ratios (quartiles), and the ratio of the medians.
inline void print_ratio(const Side& measured, const Side& anchor, const char* target) {
    std::vector<double> ratios;
    for (std::size_t i = 0; i < measured.cpu.size() && i < anchor.cpu.size(); ++i)
        ratios.push_back(anchor.cpu[i] > 0 ? measured.cpu[i] / anchor.cpu[i] : 0);
    std::printf("  %s / %s: %.2fx (rounds' quartiles %.2f-%.2f; medians' ratio %.2fx)%s%s\n", measured.name.c_str(),
                anchor.name.c_str(), quantile(ratios, 0.5), quantile(ratios, 0.25), quantile(ratios, 0.75),
                quantile(measured.cpu, 0.5) / quantile(anchor.cpu, 0.5), target[0] ? "; target " : "", target);
}

}  // namespace kavex::bench
