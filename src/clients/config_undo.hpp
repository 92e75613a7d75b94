#pragma once
// The undo record agent management keeps for a client whose files it wrote
// and whose registry policy values it set: what each held before and what was
// written, so that a restore puts back only what is still as it was left.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "core/error.hpp"
#include "core/json/codec.hpp"
#include <functional>

namespace kavex::json {

// A tuple is an array of exactly its size, each element read by its own codec.
template <class... Ts>
struct Codec<std::tuple<Ts...>> {
    static constexpr std::size_t size = sizeof...(Ts);
    static std::string_view wanted() {
        static const std::string text = "a tuple of size " + std::to_string(size);
        return text;
    }
    static std::string short_text(std::size_t n) { return "invalid length " + std::to_string(n) + ", expected " + std::string(wanted()); }
    static Expected<std::tuple<Ts...>> read(Reader& r) {
        std::tuple<Ts...> out;
        std::size_t i = 0;
        TRY(read_array_with(r, wanted(), [&]() -> Expected<void> {
            if (i >= size) return std::unexpected(r.error("trailing characters"));
            TRY(read_at(r, out, i++, std::index_sequence_for<Ts...>{}));
            return {};
        }));
        if (i < size) return std::unexpected(r.error(short_text(i)));
        return out;
    }
    static Expected<std::tuple<Ts...>> from_value(const Value& v) {
        auto* a = v.if_array();
        if (!a) return std::unexpected(value_invalid_type(v, wanted()));
        if (a->size() < size) return std::unexpected(Error{short_text(a->size())});
        if (a->size() > size)
            return std::unexpected(Error{"invalid length " + std::to_string(a->size()) + ", expected fewer elements in array"});
        std::tuple<Ts...> out;
        for (std::size_t i = 0; i < size; ++i) TRY(from_at(*a, out, i, std::index_sequence_for<Ts...>{}));
        return out;
    }
    template <class W>
    static void write(W& w, const std::tuple<Ts...>& t) {
        w.begin_array();
        std::apply([&](const auto&... e) { (Codec<std::remove_cvref_t<decltype(e)>>::write(w, e), ...); }, t);
        w.end_array();
    }

private:
    template <std::size_t... I>
    static Expected<void> read_at(Reader& r, std::tuple<Ts...>& out, std::size_t i, std::index_sequence<I...>) {
        Expected<void> status;
        (void)((i == I ? (status = assign(std::get<I>(out), Codec<Ts>::read(r)), true) : false) || ...);
        return status;
    }
    template <std::size_t... I>
    static Expected<void> from_at(const Array& a, std::tuple<Ts...>& out, std::size_t i, std::index_sequence<I...>) {
        Expected<void> status;
        (void)((i == I ? (status = assign(std::get<I>(out), Codec<Ts>::from_value(a[I])), true) : false) || ...);
        return status;
    }
    template <class T>
    static Expected<void> assign(T& slot, Expected<T> v) {
        if (!v) return std::unexpected(std::move(v).error());
        slot = std::move(*v);
        return {};
    }
};

}  // namespace kavex::json

namespace kavex::clients {

// [path, content before (bytes, null when the file did not exist), content written]
using FileUndo = std::tuple<std::string, std::optional<std::vector<std::uint8_t>>, std::vector<std::uint8_t>>;
// [value name, value before (null when absent), value written]
using RegistryUndo = std::tuple<std::string, std::optional<std::string>, std::string>;

struct ConfigUndo {
    std::vector<FileUndo> files;
    std::vector<RegistryUndo> registry;
    static auto json_record() {
        return json::record<ConfigUndo>("ConfigUndo", json::lenient, json::field("files", &ConfigUndo::files),
                                        json::field("registry", &ConfigUndo::registry));
    }
    friend bool operator==(const ConfigUndo&, const ConfigUndo&) = default;
};

json::Expected<ConfigUndo> parse_config_undo(std::string_view text);
json::Expected<ConfigUndo> config_undo_from_value(const json::Value& value);
// The compact JSON form as stored: {"files":[...],"registry":[...]}.
json::Expected<std::string> config_undo_text(const ConfigUndo& undo);

// The record keeps bytes; the files are read and written as strings.
std::vector<std::uint8_t> undo_bytes(std::string_view text);
std::string undo_text(const std::vector<std::uint8_t>& bytes);
std::optional<std::string> undo_text(const std::optional<std::vector<std::uint8_t>>& bytes);
// Runs once everything a configuration will write is known, before the first
// write: the caller keeps the record that takes it back. A failure writes nothing.
using BeforeWrite = std::function<Status(const ConfigUndo& planned)>;
// Runs the hook when there is one.
Status announce_write(const BeforeWrite& hook, const ConfigUndo& planned);

// One file entry: the path, what it held before (none: nothing) and what was written.
FileUndo file_undo(const std::string& path, const std::optional<std::string>& before, std::string_view written);

}  // namespace kavex::clients
