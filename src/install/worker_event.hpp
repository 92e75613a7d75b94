/*
 * Defines the three report types, the variant that holds one of them, and the codec that maps it
 * to JSON. Writing is a template, so it works with any suitable writer, while the two reading
 * functions are defined in the source file. The member names spelled out in write must match the
 * name tables there, or a written line cannot be read back.
 */
#pragma once
// One line of the install worker's reports: a progress step, or the outcome
// of a Codex or a Node.js install. Each line is an object with one member
// named after the event.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/error.hpp"
#include "core/json/codec.hpp"
#include "install/results.hpp"

namespace kavex::install {

struct WorkerProgress {
    std::string stage;
    std::uint64_t downloaded = 0;
    std::optional<std::uint64_t> total;  // none when unknown

    static auto json_record() {
        using P = WorkerProgress;
        // The quoted names are the JSON keys: changing one changes the format for both ends, while
        // renaming the C++ member does not.
        return json::record<P>("variant WorkerEvent::Progress", json::lenient, json::field("stage", &P::stage),
                               json::field("downloaded", &P::downloaded), json::field("total", &P::total));
    }
    friend bool operator==(const WorkerProgress&, const WorkerProgress&) = default;
};

struct WorkerFinished {
    // A failed install still arrives as a finished event, with its KavexError in here.
    std::expected<CodexCliInstallResult, KavexError> outcome;
    friend bool operator==(const WorkerFinished&, const WorkerFinished&) = default;
};

struct WorkerNodeFinished {
    std::expected<NodeInstallResult, KavexError> outcome;
    friend bool operator==(const WorkerNodeFinished&, const WorkerNodeFinished&) = default;
};

using WorkerEvent = std::variant<WorkerProgress, WorkerFinished, WorkerNodeFinished>;

// Lines are read and written through the worker protocol (worker_protocol.hpp).

}  // namespace kavex::install

template <>
struct kavex::json::Codec<kavex::install::WorkerEvent> {
    using E = kavex::install::WorkerEvent;
    static constexpr std::string_view wanted() { return "enum WorkerEvent"; }
    static Expected<E> read(Reader& r);
    static Expected<E> from_value(const Value& v);
    template <class W>
    static void write(W& w, const E& e) {
        w.begin_object();
        if (auto* p = std::get_if<kavex::install::WorkerProgress>(&e)) {
            w.key("Progress");
            Codec<kavex::install::WorkerProgress>::write(w, *p);
        } else if (auto* f = std::get_if<kavex::install::WorkerFinished>(&e)) {
            w.key("Finished");
            write_outcome(w, f->outcome);
        } else {
            // Only WorkerNodeFinished is left at this point; std::get would throw if the variant
            // gained an alternative without a branch above.
            w.key("NodeFinished");
            write_outcome(w, std::get<kavex::install::WorkerNodeFinished>(e).outcome);
        }
        w.end_object();
    }

private:
    // Nests the outcome one object deeper, so a failed Codex install comes out as
    // {"Finished":{"Err":...}}, the form read_outcome expects.
    template <class W, class T>
    static void write_outcome(W& w, const std::expected<T, KavexError>& outcome) {
        w.begin_object();
        if (outcome) {
            w.key("Ok");
            Codec<T>::write(w, *outcome);
        } else {
            w.key("Err");
            Codec<KavexError>::write(w, outcome.error());
        }
        w.end_object();
    }
};
