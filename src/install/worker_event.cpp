/*
 * Turns the JSON of a worker report back into a WorkerEvent, either straight from a Reader or from
 * an already parsed Value. Both routes work in two layers: the outer member name picks the event,
 * and for the two finished events an inner Ok or Err picks the outcome. A name's position in its
 * table is the index the callbacks branch on, so tables and branches have to change together, in
 * both routes.
 */
#include "install/worker_event.hpp"

#include <array>

#include "install/tagged.hpp"

namespace kavex::install {

namespace {

constexpr std::array<std::string_view, 3> kEventNames{"Progress", "Finished", "NodeFinished"};
constexpr std::array<std::string_view, 2> kOutcomeNames{"Ok", "Err"};

// Failure has two layers: the outer Expected says the JSON could not be read, the inner one holds
// what the worker reported. A well-formed Err therefore reads successfully, with a KavexError as
// its content.
template <class T>
json::Expected<std::expected<T, KavexError>> read_outcome(json::Reader& r) {
    std::optional<std::expected<T, KavexError>> out;
    TRY(read_tagged(
        r, kOutcomeNames.data(), kOutcomeNames.size(),
        [&](std::size_t) -> json::Expected<void> {
            return std::unexpected(r.error("invalid type: unit variant, expected newtype variant"));
        },
        [&](std::size_t i) -> json::Expected<void> {
            if (i == 0) out = TRY(json::Codec<T>::read(r));
            else out = std::unexpected(TRY(json::Codec<KavexError>::read(r)));
            return {};
        }));
    // The dereference relies on a successful read_tagged having run the payload callback; the
    // bare-name callback always returns an error.
    return std::move(*out);
}

template <class T>
json::Expected<std::expected<T, KavexError>> outcome_from_value(const json::Value& v) {
    std::optional<std::expected<T, KavexError>> out;
    TRY(tagged_from_value(
        v, kOutcomeNames.data(), kOutcomeNames.size(),
        [&](std::size_t) -> json::Expected<void> {
            return std::unexpected(json::Error{"invalid type: unit variant, expected newtype variant"});
        },
        [&](std::size_t i, const json::Value& inner) -> json::Expected<void> {
            if (i == 0) out = TRY(json::Codec<T>::from_value(inner));
            else out = std::unexpected(TRY(json::Codec<KavexError>::from_value(inner)));
            return {};
        }));
    return std::move(*out);
}

// No event is a bare name.
std::string unit_text(std::size_t i) {
    // Index 0 is Progress, whose payload is a record with named fields; the other two wrap a
    // single outcome, hence the different wording.
    return i == 0 ? "invalid type: unit variant, expected struct variant"
                  : "invalid type: unit variant, expected newtype variant";
}

}  // namespace

}  // namespace kavex::install

namespace kavex::json {

using namespace kavex::install;

Expected<WorkerEvent> Codec<WorkerEvent>::read(Reader& r) {
    std::optional<WorkerEvent> out;
    TRY(read_tagged(
        r, kEventNames.data(), kEventNames.size(),
        [&](std::size_t i) -> Expected<void> { return std::unexpected(r.error(unit_text(i))); },
        [&](std::size_t i) -> Expected<void> {
            switch (i) {
                case 0: out = TRY(Codec<WorkerProgress>::read(r)); break;
                case 1: out = WorkerFinished{TRY(read_outcome<CodexCliInstallResult>(r))}; break;
                // Index 2, NodeFinished, lands here, and so would a fourth name added to the table
                // without its own case.
                default: out = WorkerNodeFinished{TRY(read_outcome<NodeInstallResult>(r))}; break;
            }
            return {};
        }));
    return std::move(*out);
}

Expected<WorkerEvent> Codec<WorkerEvent>::from_value(const Value& v) {
    std::optional<WorkerEvent> out;
    TRY(tagged_from_value(
        v, kEventNames.data(), kEventNames.size(),
        [&](std::size_t i) -> Expected<void> { return std::unexpected(Error{unit_text(i)}); },
        [&](std::size_t i, const Value& inner) -> Expected<void> {
            switch (i) {
                case 0: out = TRY(Codec<WorkerProgress>::from_value(inner)); break;
                case 1: out = WorkerFinished{TRY(outcome_from_value<CodexCliInstallResult>(inner))}; break;
                default: out = WorkerNodeFinished{TRY(outcome_from_value<NodeInstallResult>(inner))}; break;
            }
            return {};
        }));
    return std::move(*out);
}

}  // namespace kavex::json
