#include "platform/registry.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "platform/environment.hpp"
#include "platform/file.hpp"
#include "platform/text_units.hpp"
#include "platform/user.hpp"

namespace kavex::platform {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kHiveHeader = "kavex-registry 1";
constexpr std::uint64_t kHiveCap = 64ull << 20;

class RegistryCategory : public std::error_category {
public:
    const char* name() const noexcept override { return "registry"; }
    std::string message(int c) const override {
        switch (static_cast<RegistryErrc>(c)) {
            case RegistryErrc::not_found: return "The system cannot find the file specified. (os error 2)";
            case RegistryErrc::invalid_data: return "The data is invalid. (os error 13)";
            case RegistryErrc::access_denied: return "Access is denied. (os error 5)";
            case RegistryErrc::malformed_store: return "the registry file is damaged";
        }
        return "registry failure";
    }
    std::error_condition default_error_condition(int c) const noexcept override {
        switch (static_cast<RegistryErrc>(c)) {
            case RegistryErrc::not_found: return std::errc::no_such_file_or_directory;
            case RegistryErrc::access_denied: return std::errc::permission_denied;
            default: return {c, *this};
        }
    }
};

char lower(char c) noexcept { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool iequal(std::string_view a, std::string_view b) noexcept {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return lower(x) == lower(y);
           });
}

std::vector<std::string_view> components(std::string_view path) {
    std::vector<std::string_view> out;
    while (!path.empty()) {
        auto cut = path.find('\\');
        auto part = path.substr(0, cut);
        if (!part.empty()) out.push_back(part);
        if (cut == std::string_view::npos) break;
        path.remove_prefix(cut + 1);
    }
    return out;
}

std::string join(const std::vector<std::string_view>& parts, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n && i < parts.size(); ++i) {
        if (i) out.push_back('\\');
        out.append(parts[i]);
    }
    return out;
}

// UTF-8 to UTF-16LE bytes, invalid input as U+FFFD.
void append_utf16le(std::string& out, std::string_view utf8) {
    auto unit = [&out](char16_t u) {
        out.push_back(static_cast<char>(u & 0xFF));
        out.push_back(static_cast<char>(u >> 8));
    };
    std::size_t i = 0;
    while (i < utf8.size()) {
        std::size_t len = 1;
        auto b0 = static_cast<unsigned char>(utf8[i]);
        char32_t cp = 0xFFFD;
        if (b0 < 0x80) {
            cp = b0;
        } else {
            std::size_t n = (b0 & 0xE0) == 0xC0 ? 2 : (b0 & 0xF0) == 0xE0 ? 3 : (b0 & 0xF8) == 0xF0 ? 4 : 0;
            if (n && utf8.size() - i >= n) {
                auto piece = utf8.substr(i, n);
                if (auto u16 = utf8_to_utf16(piece)) {
                    for (char16_t u : *u16) unit(u);
                    i += n;
                    continue;
                }
            }
        }
        unit(static_cast<char16_t>(cp));
        i += len;
    }
}

std::string hex(std::string_view bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (unsigned char c : bytes) {
        out.push_back(kDigits[c >> 4]);
        out.push_back(kDigits[c & 15]);
    }
    return out;
}

int hex_digit(char c) noexcept {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::optional<std::string> unhex(std::string_view text) {
    if (text.size() % 2) return std::nullopt;
    std::string out;
    for (std::size_t i = 0; i < text.size(); i += 2) {
        int hi = hex_digit(text[i]), lo = hex_digit(text[i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out.push_back(static_cast<char>(hi * 16 + lo));
    }
    return out;
}

std::string escape(std::string_view text) {
    std::string out;
    for (unsigned char c : text) {
        if (c < 0x20 || c == 0x7F || c == '%' || c == '=' || c == '[' || c == ']') {
            out.push_back('%');
            out.append(hex(std::string_view(reinterpret_cast<const char*>(&c), 1)));
        } else {
            out.push_back(static_cast<char>(c));
        }
    }
    return out;
}

std::optional<std::string> unescape(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out.push_back(text[i]);
            continue;
        }
        if (i + 2 >= text.size()) return std::nullopt;
        auto byte = unhex(text.substr(i + 1, 2));
        if (!byte) return std::nullopt;
        out.append(*byte);
        i += 2;
    }
    return out;
}

using Values = std::vector<std::pair<std::string, RegistryValue>>;

Values::iterator find_value(Values& values, std::string_view name) {
    return std::find_if(values.begin(), values.end(), [name](const auto& v) { return iequal(v.first, name); });
}

std::optional<EnvironmentStore> environment_of(RegistryRoot root, std::string_view path) {
    const std::string id = registry_key_id(path);
    if (root == RegistryRoot::current_user && id == registry_key_id(kUserEnvironmentKey))
        return EnvironmentStore::user;
    if (root == RegistryRoot::local_machine && id == registry_key_id(kMachineEnvironmentKey))
        return EnvironmentStore::machine;
    return std::nullopt;
}

// The stored variables as string values; a later assignment of a name wins.
std::optional<Values> environment_values(EnvironmentStore store) {
    auto vars = read_stored_environment(store);
    if (!vars) return std::nullopt;
    Values out;
    for (const auto& v : *vars) {
        auto it = find_value(out, v.name);
        if (it != out.end()) it->second = RegistryValue::text(v.value);
        else out.emplace_back(v.name, RegistryValue::text(v.value));
    }
    return out;
}

std::error_code not_found() { return make_error_code(RegistryErrc::not_found); }

std::atomic<RegistryStore*>& installed_store() {
    static std::atomic<RegistryStore*> store{nullptr};
    return store;
}

std::optional<fs::path> user_config_folder() {
    if (const char* x = std::getenv("XDG_CONFIG_HOME"); x && *x == '/') return fs::path(x);
    std::optional<std::string> home;
    if (const char* h = std::getenv("HOME"); h && *h) home = h;
    else home = account_home_dir();
    if (!home || home->empty() || (*home)[0] != '/') return std::nullopt;
    return fs::path(*home) / ".config";
}

}  // namespace

const std::error_category& registry_category() noexcept {
    static const RegistryCategory category;
    return category;
}

std::error_code make_error_code(RegistryErrc e) noexcept { return {static_cast<int>(e), registry_category()}; }

bool registry_not_found(const std::error_code& ec) noexcept {
    return ec == std::errc::no_such_file_or_directory;
}

RegistryValue RegistryValue::text(std::string_view utf8, std::uint32_t type) {
    RegistryValue v;
    v.type = type;
    append_utf16le(v.data, utf8);
    v.data.append(2, '\0');
    return v;
}

RegistryValue RegistryValue::multi(const std::vector<std::string>& parts) {
    RegistryValue v;
    v.type = kRegMultiSz;
    for (const auto& p : parts) {
        append_utf16le(v.data, p);
        v.data.append(2, '\0');
    }
    v.data.append(2, '\0');
    return v;
}

RegistryValue RegistryValue::dword(std::uint32_t n) {
    RegistryValue v;
    v.type = kRegDword;
    for (int i = 0; i < 4; ++i) v.data.push_back(static_cast<char>((n >> (8 * i)) & 0xFF));
    return v;
}

std::expected<std::string, std::error_code> registry_value_text(const RegistryValue& value) {
    if (value.type != kRegSz && value.type != kRegExpandSz && value.type != kRegMultiSz)
        return std::unexpected(make_error_code(RegistryErrc::invalid_data));
    std::u16string units;
    for (std::size_t i = 0; i + 1 < value.data.size(); i += 2)
        units.push_back(static_cast<char16_t>(static_cast<unsigned char>(value.data[i]) |
                                              (static_cast<unsigned char>(value.data[i + 1]) << 8)));
    while (!units.empty() && units.back() == u'\0') units.pop_back();
    std::string out;
    for (std::size_t i = 0; i < units.size(); ++i) {
        char16_t u = units[i];
        if (u == u'\0') {
            out.push_back(value.type == kRegMultiSz ? '\n' : '\0');
        } else if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 &&
                   units[i + 1] <= 0xDFFF) {
            append_utf8(out, 0x10000 + ((char32_t(u) - 0xD800) << 10) + (char32_t(units[i + 1]) - 0xDC00));
            ++i;
        } else if (u >= 0xD800 && u <= 0xDFFF) {
            append_utf8(out, 0xFFFD);
        } else {
            append_utf8(out, u);
        }
    }
    return out;
}

std::string registry_key_id(std::string_view path) {
    std::string id = join(components(path), SIZE_MAX);
    std::transform(id.begin(), id.end(), id.begin(), lower);
    return id;
}

std::string registry_view_path(RegistryRoot root, std::string_view path, RegistryView view) {
    auto parts = components(path);
    std::string out = join(parts, parts.size());
    if (root != RegistryRoot::local_machine || view != RegistryView::view32 || parts.empty() ||
        !iequal(parts[0], "SOFTWARE") || (parts.size() > 1 && iequal(parts[1], "WOW6432Node")))
        return out;
    std::vector<std::string_view> redirected{parts[0], "WOW6432Node"};
    redirected.insert(redirected.end(), parts.begin() + 1, parts.end());
    return join(redirected, redirected.size());
}

// ---- hives

RegistryHive::Key* RegistryHive::find(std::string_view path) {
    auto it = keys.find(registry_key_id(path));
    return it == keys.end() ? nullptr : &it->second;
}

RegistryHive::Key& RegistryHive::ensure(std::string_view path) {
    auto parts = components(path);
    Key* key = nullptr;
    for (std::size_t n = 1; n <= parts.size(); ++n) {
        std::string spelled = join(parts, n);
        auto [it, _] = keys.try_emplace(registry_key_id(spelled), Key{spelled, {}});
        key = &it->second;
    }
    if (!key) {
        auto [it, _] = keys.try_emplace("", Key{"", {}});
        key = &it->second;
    }
    return *key;
}

std::vector<std::string> RegistryHive::children(std::string_view path) const {
    const std::string id = registry_key_id(path);
    const std::string prefix = id.empty() ? "" : id + "\\";
    std::vector<std::string> out;
    for (const auto& [key_id, key] : keys) {
        if (key_id.empty() || !key_id.starts_with(prefix)) continue;
        std::string_view rest = std::string_view(key_id).substr(prefix.size());
        if (rest.empty() || rest.find('\\') != std::string_view::npos) continue;
        auto parts = components(key.path);
        out.emplace_back(parts.empty() ? std::string() : std::string(parts.back()));
    }
    return out;
}

std::string write_registry_hive(const RegistryHive& hive) {
    std::string out(kHiveHeader);
    out.push_back('\n');
    for (const auto& [_, key] : hive.keys) {
        out += "[" + escape(key.path) + "]\n";
        for (const auto& [name, value] : key.values)
            out += escape(name) + "=" + std::to_string(value.type) + ":" + hex(value.data) + "\n";
    }
    return out;
}

std::optional<RegistryHive> read_registry_hive(std::string_view text) {
    auto nl = text.find('\n');
    if (text.substr(0, nl) != kHiveHeader) return std::nullopt;
    RegistryHive hive;
    RegistryHive::Key* key = nullptr;
    std::string_view rest = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    while (!rest.empty()) {
        auto end = rest.find('\n');
        std::string_view line = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
        if (line.empty()) continue;
        if (line.front() == '[') {
            if (line.back() != ']') return std::nullopt;
            auto path = unescape(line.substr(1, line.size() - 2));
            if (!path) return std::nullopt;
            key = &hive.ensure(*path);
            continue;
        }
        auto eq = line.find('=');
        auto colon = line.find(':', eq == std::string_view::npos ? 0 : eq);
        if (!key || eq == std::string_view::npos || colon == std::string_view::npos) return std::nullopt;
        auto name = unescape(line.substr(0, eq));
        auto data = unhex(line.substr(colon + 1));
        std::string_view type_text = line.substr(eq + 1, colon - eq - 1);
        if (!name || !data || type_text.empty() || type_text.size() > 10 ||
            !std::all_of(type_text.begin(), type_text.end(), [](char c) { return c >= '0' && c <= '9'; }))
            return std::nullopt;
        RegistryValue value{static_cast<std::uint32_t>(std::stoull(std::string(type_text))), std::move(*data)};
        auto it = find_value(key->values, *name);
        if (it != key->values.end()) return std::nullopt;
        key->values.emplace_back(std::move(*name), std::move(value));
    }
    return hive;
}

// ---- the file store

FileRegistryStore::FileRegistryStore(fs::path user_file, fs::path machine_file)
    : user_file_(std::move(user_file)), machine_file_(std::move(machine_file)) {}

FileRegistryStore FileRegistryStore::system() {
    if (const char* root = std::getenv("KAVEX_REGISTRY_ROOT"); root && *root == '/')
        return FileRegistryStore(fs::path(root) / "HKCU.reg", fs::path(root) / "HKLM.reg");
    fs::path user = user_config_folder().value_or(fs::path("/nonexistent")) / "kavex-desktop" / "registry" / "HKCU.reg";
    return FileRegistryStore(std::move(user), "/etc/kavex-desktop/registry/HKLM.reg");
}

const fs::path& FileRegistryStore::file_of(RegistryRoot root) const {
    return root == RegistryRoot::current_user ? user_file_ : machine_file_;
}

std::expected<RegistryHive, std::error_code> FileRegistryStore::load(RegistryRoot root) const {
    auto file = open_read(file_of(root), true);
    if (!file) {
        if (file.error() == std::errc::no_such_file_or_directory || file.error() == std::errc::not_a_directory)
            return RegistryHive{};
        return std::unexpected(file.error());
    }
    auto text = read_to_end_limited(*file, kHiveCap);
    if (!text) return std::unexpected(text.error());
    auto hive = read_registry_hive(*text);
    if (!hive) return std::unexpected(make_error_code(RegistryErrc::malformed_store));
    return std::move(*hive);
}

template <class F>
std::error_code FileRegistryStore::change(RegistryRoot root, F&& edit) {
    const fs::path& target = file_of(root);
    if (auto ec = create_dirs(target.parent_path(), 0700)) return ec;
    fs::path lock_path = target;
    lock_path += ".lock";
    FileLock lock;
    for (int attempt = 0;; ++attempt) {
        auto taken = try_lock_exclusive(lock_path);
        if (taken) {
            lock = std::move(*taken);
            break;
        }
        if (!lock_busy(taken.error()) || attempt >= 500) return taken.error();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    auto hive = load(root);
    if (!hive) return hive.error();
    if (auto ec = edit(*hive)) return ec;
    fs::path temp = target.parent_path() / ("." + target.filename().native() + ".tmp-" + std::to_string(process_id()));
    (void)remove_file(temp);
    auto file = create_new(temp, 0600);
    if (!file) return file.error();
    std::error_code ec = write_all(*file, write_registry_hive(*hive));
    if (!ec) ec = sync(*file);
    if (!ec) ec = file->close();
    if (!ec) ec = rename_replace(temp, target);
    if (ec) {
        (void)remove_file(temp);
        return ec;
    }
    (void)sync_dir(target.parent_path());
    return {};
}

std::error_code FileRegistryStore::open_key(RegistryRoot root, std::string_view path, bool for_change) {
    if (auto env = environment_of(root, path)) {
        if (!read_stored_environment(*env)) return not_found();
        return for_change ? make_error_code(RegistryErrc::access_denied) : std::error_code{};
    }
    auto hive = load(root);
    if (!hive) return hive.error();
    return hive->find(path) ? std::error_code{} : not_found();
}

std::error_code FileRegistryStore::create_key(RegistryRoot root, std::string_view path) {
    if (environment_of(root, path)) return make_error_code(RegistryErrc::access_denied);
    return change(root, [&](RegistryHive& hive) -> std::error_code {
        hive.ensure(path);
        return {};
    });
}

std::expected<RegistryValue, std::error_code> FileRegistryStore::query_value(RegistryRoot root, std::string_view path,
                                                                             std::string_view name) {
    if (auto env = environment_of(root, path)) {
        auto values = environment_values(*env);
        if (!values) return std::unexpected(not_found());
        auto it = find_value(*values, name);
        if (it == values->end()) return std::unexpected(not_found());
        return it->second;
    }
    auto hive = load(root);
    if (!hive) return std::unexpected(hive.error());
    auto* key = hive->find(path);
    if (!key) return std::unexpected(not_found());
    auto it = find_value(key->values, name);
    if (it == key->values.end()) return std::unexpected(not_found());
    return it->second;
}

std::expected<std::vector<std::string>, std::error_code> FileRegistryStore::value_names(RegistryRoot root,
                                                                                        std::string_view path) {
    std::vector<std::string> out;
    if (auto env = environment_of(root, path)) {
        auto values = environment_values(*env);
        if (!values) return std::unexpected(not_found());
        for (const auto& [name, _] : *values) out.push_back(name);
        return out;
    }
    auto hive = load(root);
    if (!hive) return std::unexpected(hive.error());
    auto* key = hive->find(path);
    if (!key) return std::unexpected(not_found());
    for (const auto& [name, _] : key->values) out.push_back(name);
    return out;
}

std::expected<std::vector<std::string>, std::error_code> FileRegistryStore::subkey_names(RegistryRoot root,
                                                                                         std::string_view path) {
    if (environment_of(root, path)) return std::vector<std::string>{};
    auto hive = load(root);
    if (!hive) return std::unexpected(hive.error());
    if (!hive->find(path)) return std::unexpected(not_found());
    return hive->children(path);
}

std::error_code FileRegistryStore::set_value(RegistryRoot root, std::string_view path, std::string_view name,
                                             const RegistryValue& value) {
    if (environment_of(root, path)) return make_error_code(RegistryErrc::access_denied);
    return change(root, [&](RegistryHive& hive) -> std::error_code {
        auto* key = hive.find(path);
        if (!key) return not_found();
        auto it = find_value(key->values, name);
        if (it != key->values.end()) it->second = value;
        else key->values.emplace_back(std::string(name), value);
        return {};
    });
}

std::error_code FileRegistryStore::delete_value(RegistryRoot root, std::string_view path, std::string_view name) {
    if (environment_of(root, path)) return make_error_code(RegistryErrc::access_denied);
    return change(root, [&](RegistryHive& hive) -> std::error_code {
        auto* key = hive.find(path);
        if (!key) return not_found();
        auto it = find_value(key->values, name);
        if (it == key->values.end()) return not_found();
        key->values.erase(it);
        return {};
    });
}

// ---- the memory store

void MemoryRegistryStore::put(RegistryRoot root, std::string_view path, std::string_view name, RegistryValue value) {
    std::lock_guard lock(mutex_);
    auto& key = hive(root).ensure(path);
    auto it = find_value(key.values, name);
    if (it != key.values.end()) it->second = std::move(value);
    else key.values.emplace_back(std::string(name), std::move(value));
}

std::error_code MemoryRegistryStore::fault(RegistryRoot root, std::string_view path) const {
    auto it = open_faults.find({root, registry_key_id(path)});
    return it == open_faults.end() ? std::error_code{} : it->second;
}

std::error_code MemoryRegistryStore::open_key(RegistryRoot root, std::string_view path, bool) {
    std::lock_guard lock(mutex_);
    if (auto ec = fault(root, path)) return ec;
    return hive(root).find(path) ? std::error_code{} : not_found();
}

std::error_code MemoryRegistryStore::create_key(RegistryRoot root, std::string_view path) {
    std::lock_guard lock(mutex_);
    if (auto ec = fault(root, path)) return ec;
    hive(root).ensure(path);
    return {};
}

std::expected<RegistryValue, std::error_code> MemoryRegistryStore::query_value(RegistryRoot root,
                                                                               std::string_view path,
                                                                               std::string_view name) {
    std::lock_guard lock(mutex_);
    auto* key = hive(root).find(path);
    if (!key) return std::unexpected(not_found());
    auto it = find_value(key->values, name);
    if (it == key->values.end()) return std::unexpected(not_found());
    return it->second;
}

std::expected<std::vector<std::string>, std::error_code> MemoryRegistryStore::value_names(RegistryRoot root,
                                                                                          std::string_view path) {
    std::lock_guard lock(mutex_);
    if (enumeration_faults.contains({root, registry_key_id(path)}))
        return std::unexpected(std::make_error_code(std::errc::io_error));
    auto* key = hive(root).find(path);
    if (!key) return std::unexpected(not_found());
    std::vector<std::string> out;
    for (const auto& [name, _] : key->values) out.push_back(name);
    return out;
}

std::expected<std::vector<std::string>, std::error_code> MemoryRegistryStore::subkey_names(RegistryRoot root,
                                                                                           std::string_view path) {
    std::lock_guard lock(mutex_);
    if (enumeration_faults.contains({root, registry_key_id(path)}))
        return std::unexpected(std::make_error_code(std::errc::io_error));
    if (!hive(root).find(path)) return std::unexpected(not_found());
    return hive(root).children(path);
}

std::error_code MemoryRegistryStore::set_value(RegistryRoot root, std::string_view path, std::string_view name,
                                               const RegistryValue& value) {
    std::lock_guard lock(mutex_);
    if (write_faults.contains({root, registry_key_id(path)})) return make_error_code(RegistryErrc::access_denied);
    auto* key = hive(root).find(path);
    if (!key) return not_found();
    auto it = find_value(key->values, name);
    if (it != key->values.end()) it->second = value;
    else key->values.emplace_back(std::string(name), value);
    ++writes;
    return {};
}

std::error_code MemoryRegistryStore::delete_value(RegistryRoot root, std::string_view path, std::string_view name) {
    std::lock_guard lock(mutex_);
    if (write_faults.contains({root, registry_key_id(path)})) return make_error_code(RegistryErrc::access_denied);
    auto* key = hive(root).find(path);
    if (!key) return not_found();
    auto it = find_value(key->values, name);
    if (it == key->values.end()) return not_found();
    key->values.erase(it);
    ++writes;
    return {};
}

// ---- the store in force and its keys

namespace {

// The file store is made afresh for each call, so that the folders named by
// the environment at that moment are the ones used.
template <class F>
auto with_store(F&& f) {
    if (RegistryStore* s = installed_store().load()) return f(*s);
    FileRegistryStore files = FileRegistryStore::system();
    return f(files);
}

}  // namespace

ScopedRegistryStore::ScopedRegistryStore(RegistryStore& store) : previous_(installed_store().exchange(&store)) {}
ScopedRegistryStore::~ScopedRegistryStore() { installed_store().store(previous_); }

std::expected<RegistryValue, std::error_code> RegistryKey::query(std::string_view name) const {
    return with_store([&](RegistryStore& s) { return s.query_value(root_, path_, name); });
}

std::expected<std::string, std::error_code> RegistryKey::query_text(std::string_view name) const {
    auto v = query(name);
    if (!v) return std::unexpected(v.error());
    return registry_value_text(*v);
}

std::expected<std::vector<std::string>, std::error_code> RegistryKey::value_names() const {
    return with_store([&](RegistryStore& s) { return s.value_names(root_, path_); });
}

std::expected<std::vector<std::string>, std::error_code> RegistryKey::subkey_names() const {
    return with_store([&](RegistryStore& s) { return s.subkey_names(root_, path_); });
}

std::error_code RegistryKey::set_text(std::string_view name, std::string_view text) const {
    return with_store([&](RegistryStore& s) { return s.set_value(root_, path_, name, RegistryValue::text(text)); });
}

std::error_code RegistryKey::delete_value(std::string_view name) const {
    return with_store([&](RegistryStore& s) { return s.delete_value(root_, path_, name); });
}

std::expected<RegistryKey, std::error_code> open_registry_key(RegistryRoot root, std::string_view path,
                                                              RegistryView view, bool for_change) {
    std::string reached = registry_view_path(root, path, view);
    if (auto ec = with_store([&](RegistryStore& s) { return s.open_key(root, reached, for_change); }))
        return std::unexpected(ec);
    return RegistryKey(root, std::move(reached));
}

std::expected<RegistryKey, std::error_code> create_registry_key(RegistryRoot root, std::string_view path) {
    std::string reached = registry_view_path(root, path, RegistryView::native);
    if (auto ec = with_store([&](RegistryStore& s) { return s.create_key(root, reached); }))
        return std::unexpected(ec);
    return RegistryKey(root, std::move(reached));
}

}  // namespace kavex::platform
