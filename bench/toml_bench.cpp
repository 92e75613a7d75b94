// Parses and renders a Codex-like config.toml of 64 KiB, 1 MiB and 4 MiB with
// our format-preserving TOML document (the text comes back byte for byte),
// then parses, edits five keys and renders one of 256 KiB and of 4 MiB; in the
// same run toml++ parses and re-serialises the same texts (dropping every
// comment and the layout). Reports the best of several alternating rounds,
// throughput, the ratios and how the time grows from the small file to the
// large one.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include <toml++/toml.h>

#include "core/toml/document.hpp"

namespace {

// Providers, profiles and MCP servers with comments in every position, dotted
// keys, inline tables, arrays over several lines and an array of tables.
std::string make_config(std::size_t target) {
    std::string out =
        "# Codex configuration\nmodel = \"gpt-5-codex\"   # default model\nmodel_provider = \"relay\"\n"
        "approval_policy = \"on-request\"\nsandbox_mode = \"workspace-write\"\nprofile = \"p0\"\n"
        "features.multi_agent = true\n\n";
    for (std::size_t i = 0; out.size() < target; ++i) {
        const std::string n = std::to_string(i);
        out += "# provider " + n + " ------------------------------------------------\n";
        out += "[model_providers.p" + n + "]\nname = \"Provider " + n + "\"   # shown in the menu\n";
        out += "base_url = \"https://relay" + n + ".example/v1\"\nwire_api = \"responses\"\n";
        out += "experimental_bearer_token = \"sk-" + n + "-0123456789abcdef\"\nrequires_openai_auth = false\n";
        out += "http_headers = { \"X-Trace\" = \"" + n + "\", Accept = \"application/json\" }\n\n";
        out += "[profiles.p" + n + "]\nmodel = 'o3'\nmodel_provider = \"p" + n + "\"\nmodel_reasoning_effort = \"high\"\n";
        out += "agents = { enabled = true, max_threads = " + std::to_string(i % 16 + 1) + " }\n\n";
        out += "[mcp_servers.s" + n + "]\ncommand = \"npx\"\nargs = [\n  \"-y\",   # no prompt\n  \"@scope/server-" + n +
               "\",\n]\nstartup_timeout_sec = 20.5\nenabled = true\n\n";
        if (i % 8 == 0) out += "[[hooks]]\nevent = \"start\"\nrun = \"echo " + n + "\"\nwhen = 1979-05-27T07:32:00Z\n\n";
    }
    return out;
}

double elapsed_ms(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - since).count();
}

std::size_t ours(const std::string& text) {
    auto doc = kavex::toml::parse_document(text);
    if (!doc) {
        std::fprintf(stderr, "parse failed: %s\n", doc.error().message().c_str());
        std::exit(1);
    }
    auto& root = doc->root();
    root.set_keeping_decor("model", kavex::toml::Value::string("gpt-5"));
    auto* providers = root.get_table_like("model_providers");
    providers->get_table_like("p0")->set_keeping_decor("base_url", kavex::toml::Value::string("https://new.example/v1"));
    providers->get_table_like("p1")->remove("experimental_bearer_token");
    kavex::toml::Table fresh;
    fresh.insert("name", kavex::toml::Value::string("Kavex"));
    fresh.insert("base_url", kavex::toml::Value::string("https://relay.example/v1"));
    providers->insert("kavex", std::move(fresh));
    root.get_table_like("features")->insert("respect_system_proxy", kavex::toml::Value::boolean(true));
    return doc->render().size();
}

std::size_t round_trip(const std::string& text) {
    auto doc = kavex::toml::parse_document(text);
    if (!doc) std::exit(1);
    return doc->render().size();
}

std::size_t reference(const std::string& text) {
    auto table = toml::parse(text);
    std::ostringstream out;
    out << toml::toml_formatter{table};
    return out.str().size();
}

}  // namespace

int main() {
    {
        std::printf("parse + render (ours: the same text back) against toml++ parse + serialise\n");
        std::printf("%-8s %12s %12s %8s   %s\n", "size", "ours ms", "toml++ ms", "ratio", "ratio of each round: median (min - max)");
        for (auto [name, bytes, rounds] : {std::tuple{"64 KiB", 64 << 10, 60}, std::tuple{"1 MiB", 1 << 20, 16},
                                           std::tuple{"4 MiB", 4 << 20, 10}}) {
            const std::string text = make_config(static_cast<std::size_t>(bytes));
            if (auto doc = kavex::toml::parse_document(text); !doc || doc->render() != text) {
                std::puts("the text did not come back");
                return 1;
            }
            double ours_best = 1e300, ref_best = 1e300;
            std::vector<double> ratios;
            std::size_t sink = 0;
            for (int r = 0; r < rounds; ++r) {
                // Each goes first in every other round, so neither always meets
                // the heap as the other left it.
                double ours_ms = 0, ref_ms = 0;
                for (int turn = 0; turn < 2; ++turn) {
                    const auto start = std::chrono::steady_clock::now();
                    if ((turn + r) % 2 == 0) {
                        sink += round_trip(text);
                        ours_ms = elapsed_ms(start);
                    } else {
                        sink += reference(text);
                        ref_ms = elapsed_ms(start);
                    }
                }
                ours_best = std::min(ours_best, ours_ms);
                ref_best = std::min(ref_best, ref_ms);
                ratios.push_back(ref_ms / ours_ms);
            }
            // The two run side by side in each round, so the ratio of a round
            // shows how far the load of the machine moved the figure.
            std::sort(ratios.begin(), ratios.end());
            std::printf("%-8s %12.2f %12.2f %7.2fx   %.2fx (%.2f - %.2f)   (%zu)\n", name, ours_best, ref_best,
                        ref_best / ours_best, ratios[ratios.size() / 2], ratios.front(), ratios.back(), sink % 10);
        }
        std::printf("\nparse, five edits and render\n");
    }
    struct Size {
        const char* name;
        std::size_t bytes;
    };
    const Size sizes[] = {{"256 KiB", 256 << 10}, {"4 MiB", 4 << 20}};
    double ours_ms[2], ref_ms[2];
    std::printf("%-8s %12s %14s %12s %14s %8s\n", "size", "ours ms", "ours MiB/s", "toml++ ms", "toml++ MiB/s", "ratio");
    for (int i = 0; i < 2; ++i) {
        const std::string text = make_config(sizes[i].bytes);
        const double mib = static_cast<double>(text.size()) / (1 << 20);
        // Rounds alternate between the two, so that both meet the same load.
        const int rounds = i == 0 ? 40 : 10;
        std::size_t sink = 0;
        ours_ms[i] = ref_ms[i] = 1e300;
        for (int r = 0; r < rounds; ++r) {
            auto start = std::chrono::steady_clock::now();
            sink += ours(text);
            ours_ms[i] = std::min(ours_ms[i], elapsed_ms(start));
            start = std::chrono::steady_clock::now();
            sink += reference(text);
            ref_ms[i] = std::min(ref_ms[i], elapsed_ms(start));
        }
        std::printf("%-8s %12.2f %14.1f %12.2f %14.1f %7.2fx   (%zu)\n", sizes[i].name, ours_ms[i], mib / ours_ms[i] * 1000,
                    ref_ms[i], mib / ref_ms[i] * 1000, ref_ms[i] / ours_ms[i], sink % 10);
    }
    std::printf("growth 256 KiB -> 4 MiB (16x the bytes): ours %.1fx, toml++ %.1fx\n", ours_ms[1] / ours_ms[0],
                ref_ms[1] / ref_ms[0]);
    std::printf("ratio = toml++ time / our time (above 1: ours is faster)\n");
    return 0;
}
