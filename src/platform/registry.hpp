#pragma once
// The registry the clients' configuration rules read and write: Claude's
// policy keys, the stored environment, the Uninstall and App Paths entries.
// Keys sit under two roots (the user's and the machine's); their names and the
// names of their values compare without ASCII case, and each value keeps its
// type and its bytes (strings as UTF-16LE with their NUL characters).
//
// The store in force is the POSIX file store unless a test installed another:
// one file per root ("HKCU.reg", "HKLM.reg") in $KAVEX_REGISTRY_ROOT when it
// is an absolute path; else the user's file in $XDG_CONFIG_HOME (else
// ~/.config)/kavex-desktop/registry and the machine's in
// /etc/kavex-desktop/registry. The two Environment keys are no files of
// ours: they show the environment.d stores (platform/environment.hpp) as
// string values and cannot be written through here.
//
// Failures come back as std::error_code: RegistryErrc for a missing key or
// value, a value of another type and a refused change, the system category
// for the files underneath.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace kavex::platform {

enum class RegistryRoot : std::uint8_t { current_user, local_machine };
// The 64-bit and 32-bit views of the machine's software keys: the 32-bit view
// of "SOFTWARE\X" under the machine root is "SOFTWARE\WOW6432Node\X".
enum class RegistryView : std::uint8_t { native, view64, view32 };

inline constexpr std::uint32_t kRegSz = 1;
inline constexpr std::uint32_t kRegExpandSz = 2;
inline constexpr std::uint32_t kRegBinary = 3;
inline constexpr std::uint32_t kRegDword = 4;
inline constexpr std::uint32_t kRegMultiSz = 7;
inline constexpr std::uint32_t kRegQword = 11;

inline constexpr std::string_view kUserEnvironmentKey = "Environment";
inline constexpr std::string_view kMachineEnvironmentKey =
    "SYSTEM\\CurrentControlSet\\Control\\Session Manager\\Environment";

struct RegistryValue {
    std::uint32_t type = kRegSz;
    std::string data;  // the stored bytes

    // A string value of the given type holding the UTF-8 text as UTF-16LE
    // with one terminating NUL (invalid UTF-8 becomes U+FFFD).
    static RegistryValue text(std::string_view utf8, std::uint32_t type = kRegSz);
    // A multi-string: each part followed by a NUL, then one more NUL.
    static RegistryValue multi(const std::vector<std::string>& parts);
    static RegistryValue dword(std::uint32_t v);
    friend bool operator==(const RegistryValue&, const RegistryValue&) = default;
};

enum class RegistryErrc {
    not_found = 1,   // no such key or value
    invalid_data,    // the value is not of a string type
    access_denied,   // the key cannot be changed through here
    malformed_store, // a registry file that does not read
};
const std::error_category& registry_category() noexcept;
std::error_code make_error_code(RegistryErrc e) noexcept;
bool registry_not_found(const std::error_code& ec) noexcept;

// A value's text as the string types give it: UTF-16 decoded with unpaired
// surrogates replaced, trailing NULs dropped, the inner NULs of a
// multi-string turned into line feeds. Other types: invalid_data.
std::expected<std::string, std::error_code> registry_value_text(const RegistryValue& value);

// Key paths: components parted by "\", empty components ignored, compared
// without ASCII case.
std::string registry_key_id(std::string_view path);
// The path the view reaches (see RegistryView).
std::string registry_view_path(RegistryRoot root, std::string_view path, RegistryView view);

class RegistryStore {
public:
    virtual ~RegistryStore() = default;
    // Nothing when the key exists and may be opened (for change when asked).
    virtual std::error_code open_key(RegistryRoot root, std::string_view path, bool for_change) = 0;
    // Creates the key and its missing parents; an existing key is opened.
    virtual std::error_code create_key(RegistryRoot root, std::string_view path) = 0;
    virtual std::expected<RegistryValue, std::error_code> query_value(RegistryRoot root, std::string_view path,
                                                                      std::string_view name) = 0;
    // In the order the values were first set.
    virtual std::expected<std::vector<std::string>, std::error_code> value_names(RegistryRoot root,
                                                                                 std::string_view path) = 0;
    virtual std::expected<std::vector<std::string>, std::error_code> subkey_names(RegistryRoot root,
                                                                                  std::string_view path) = 0;
    virtual std::error_code set_value(RegistryRoot root, std::string_view path, std::string_view name,
                                      const RegistryValue& value) = 0;
    virtual std::error_code delete_value(RegistryRoot root, std::string_view path, std::string_view name) = 0;
};

// The keys and values of one root, as the stores hold them.
struct RegistryHive {
    struct Key {
        std::string path;  // as first spelled
        std::vector<std::pair<std::string, RegistryValue>> values;
    };
    std::map<std::string, Key> keys;  // by registry_key_id

    Key* find(std::string_view path);
    Key& ensure(std::string_view path);  // with its parents
    std::vector<std::string> children(std::string_view path) const;
};
// The text form of a hive file; the reader refuses anything it did not write.
std::string write_registry_hive(const RegistryHive& hive);
std::optional<RegistryHive> read_registry_hive(std::string_view text);

// The POSIX store: a hive file per root, changed under a lock file, replaced whole.
class FileRegistryStore final : public RegistryStore {
public:
    FileRegistryStore(std::filesystem::path user_file, std::filesystem::path machine_file);
    // The files named in the header comment.
    static FileRegistryStore system();

    std::error_code open_key(RegistryRoot root, std::string_view path, bool for_change) override;
    std::error_code create_key(RegistryRoot root, std::string_view path) override;
    std::expected<RegistryValue, std::error_code> query_value(RegistryRoot root, std::string_view path,
                                                              std::string_view name) override;
    std::expected<std::vector<std::string>, std::error_code> value_names(RegistryRoot root,
                                                                         std::string_view path) override;
    std::expected<std::vector<std::string>, std::error_code> subkey_names(RegistryRoot root,
                                                                          std::string_view path) override;
    std::error_code set_value(RegistryRoot root, std::string_view path, std::string_view name,
                              const RegistryValue& value) override;
    std::error_code delete_value(RegistryRoot root, std::string_view path, std::string_view name) override;

private:
    const std::filesystem::path& file_of(RegistryRoot root) const;
    std::expected<RegistryHive, std::error_code> load(RegistryRoot root) const;
    template <class F>
    std::error_code change(RegistryRoot root, F&& edit);

    std::filesystem::path user_file_;
    std::filesystem::path machine_file_;
};

// The store of the tests: hives in memory, and faults on demand.
class MemoryRegistryStore final : public RegistryStore {
public:
    RegistryHive& hive(RegistryRoot root) { return root == RegistryRoot::current_user ? user_ : machine_; }
    // Sets a value, creating its key.
    void put(RegistryRoot root, std::string_view path, std::string_view name, RegistryValue value);

    // Faults, by key id (registry_key_id of the path as the store sees it).
    std::map<std::pair<RegistryRoot, std::string>, std::error_code> open_faults;
    std::set<std::pair<RegistryRoot, std::string>> enumeration_faults;
    std::set<std::pair<RegistryRoot, std::string>> write_faults;
    int writes = 0;  // successful set_value and delete_value calls

    std::error_code open_key(RegistryRoot root, std::string_view path, bool for_change) override;
    std::error_code create_key(RegistryRoot root, std::string_view path) override;
    std::expected<RegistryValue, std::error_code> query_value(RegistryRoot root, std::string_view path,
                                                              std::string_view name) override;
    std::expected<std::vector<std::string>, std::error_code> value_names(RegistryRoot root,
                                                                         std::string_view path) override;
    std::expected<std::vector<std::string>, std::error_code> subkey_names(RegistryRoot root,
                                                                          std::string_view path) override;
    std::error_code set_value(RegistryRoot root, std::string_view path, std::string_view name,
                              const RegistryValue& value) override;
    std::error_code delete_value(RegistryRoot root, std::string_view path, std::string_view name) override;

private:
    std::error_code fault(RegistryRoot root, std::string_view path) const;
    std::mutex mutex_;
    RegistryHive user_;
    RegistryHive machine_;
};

// Installs a store for the whole process, for its lifetime (tests); the keys
// below reach it instead of the file store.
class ScopedRegistryStore {
public:
    explicit ScopedRegistryStore(RegistryStore& store);
    ~ScopedRegistryStore();
    ScopedRegistryStore(const ScopedRegistryStore&) = delete;
    ScopedRegistryStore& operator=(const ScopedRegistryStore&) = delete;

private:
    RegistryStore* previous_;
};

// An open key of the store in force.
class RegistryKey {
public:
    RegistryKey(RegistryRoot root, std::string path) : root_(root), path_(std::move(path)) {}
    [[nodiscard]] RegistryRoot root() const noexcept { return root_; }
    [[nodiscard]] const std::string& path() const noexcept { return path_; }

    std::expected<RegistryValue, std::error_code> query(std::string_view name) const;
    // registry_value_text of the value.
    std::expected<std::string, std::error_code> query_text(std::string_view name) const;
    std::expected<std::vector<std::string>, std::error_code> value_names() const;
    std::expected<std::vector<std::string>, std::error_code> subkey_names() const;
    // A REG_SZ value holding the text and one NUL.
    std::error_code set_text(std::string_view name, std::string_view text) const;
    std::error_code delete_value(std::string_view name) const;

private:
    RegistryRoot root_;
    std::string path_;
};

std::expected<RegistryKey, std::error_code> open_registry_key(RegistryRoot root, std::string_view path,
                                                              RegistryView view = RegistryView::native,
                                                              bool for_change = false);
std::expected<RegistryKey, std::error_code> create_registry_key(RegistryRoot root, std::string_view path);

}  // namespace kavex::platform

template <>
struct std::is_error_code_enum<kavex::platform::RegistryErrc> : std::true_type {};
