// Parses and renders a 1 MiB YAML configuration with our format-preserving
// document (which keeps every byte and also builds the value to check it),
// and in the same run loads and emits the same text with yaml-cpp (which drops
// every comment and the layout). Then one edit of ours with its read-back.
// Reports the best of alternating rounds, throughput and the ratio.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>

#include <yaml-cpp/yaml.h>

#include "core/yaml/document.hpp"

namespace {

// Providers and profiles with comments in every position, anchors and
// aliases, flow collections, quoted and block scalars.
std::string make_config(std::size_t target) {
    std::string out = "# MiniMax-like configuration\ndefaultModel: custom_provider:p0/m0   # default\n"
                      "defaults: &defaults\n  retries: 3\n  timeout: 30.5\n\ncustom_provider:\n";
    for (std::size_t i = 0; out.size() < target; ++i) {
        const std::string n = std::to_string(i);
        out += "  # provider " + n + " ------------------------------------------\n";
        out += "  p" + n + ":\n    name: 'Provider " + n + "'   # shown in the menu\n    kind: custom\n    enabled: true\n";
        out += "    api: openai-responses\n    options:\n      baseURL: \"https://relay" + n + ".example/v1\"\n";
        out += "      apiKey: sk-" + n + "-0123456789abcdef\n      headers: {X-Trace: '" + n + "', Accept: application/json}\n";
        out += "    limits: *defaults\n    models:\n      m" + n + ":\n        name: m" + n + "\n        tags: [fast, cheap]\n";
        out += "    notes: |\n      First line of notes for " + n + ".\n      Second line.\n\n";
    }
    return out;
}

double elapsed_ms(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - since).count();
}

std::size_t ours(const std::string& text) {
    auto doc = kavex::yaml::Document::parse(text);
    if (!doc || doc->render() != text) {
        std::fprintf(stderr, "parse failed or changed bytes\n");
        std::exit(1);
    }
    return doc->render().size();
}

std::size_t reference(const std::string& text) {
    YAML::Node node = YAML::Load(text);
    YAML::Emitter out;
    out << node;
    return out.size();
}

std::size_t ours_edit(const std::string& text) {
    auto doc = kavex::yaml::Document::parse(text).value();
    auto entry = kavex::yaml::Value::mapping();
    entry.set("name", kavex::yaml::Value::string("Kavex"));
    entry.set("enabled", kavex::yaml::Value::boolean(true));
    if (!doc.set({"custom_provider"}, "kavex_desktop", entry)) std::exit(1);
    return doc.render().size();
}

}  // namespace

int main() {
    const std::string text = make_config(1 << 20);
    const double mib = static_cast<double>(text.size()) / (1 << 20);
    double ours_ms = 1e300, ref_ms = 1e300, edit_ms = 1e300;
    std::size_t sink = 0;
    // Rounds alternate between the two, so that both meet the same load.
    for (int r = 0; r < 12; ++r) {
        auto start = std::chrono::steady_clock::now();
        sink += ours(text);
        ours_ms = std::min(ours_ms, elapsed_ms(start));
        start = std::chrono::steady_clock::now();
        sink += reference(text);
        ref_ms = std::min(ref_ms, elapsed_ms(start));
        start = std::chrono::steady_clock::now();
        sink += ours_edit(text);
        edit_ms = std::min(edit_ms, elapsed_ms(start));
    }
    std::printf("%.2f MiB YAML, best of 12 rounds (%zu)\n", mib, sink % 10);
    std::printf("ours   parse+render  %8.2f ms  %7.1f MiB/s  (every byte kept)\n", ours_ms, mib / ours_ms * 1000);
    std::printf("yaml-cpp load+emit   %8.2f ms  %7.1f MiB/s  (comments and layout lost)\n", ref_ms, mib / ref_ms * 1000);
    std::printf("ours   parse+edit+read-back %8.2f ms\n", edit_ms);
    std::printf("ratio = yaml-cpp time / our time: %.2fx (above 1: ours is faster)\n", ref_ms / ours_ms);
    return 0;
}
