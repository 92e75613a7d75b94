/*
 * Tests the registry layer that keeps Windows-style keys and typed values in files or in memory.
 * The free functions such as open_registry_key work on whichever store a ScopedRegistryStore has
 * put in place, so a test sets up its store first and keeps the scope alive while it uses keys.
 * The tests go from the text of values, through key paths and the hive's file format, to the file
 * store, the read-only Environment key and injected faults. Calls that return a bare error code
 * report success as false, which is why many successes are checked with EXPECT_FALSE.
 */
#include "platform/registry.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace kavex::platform {
namespace {

namespace fs = std::filesystem;

// The folder lives as long as this object, so it is declared before the stores whose files lie in
// it.
struct TempDir {
    fs::path path;
    TempDir() {
        char tmpl[] = "/tmp/kavex-registry-XXXXXX";
        path = ::mkdtemp(tmpl);
    }
    ~TempDir() { fs::remove_all(path); }
};

constexpr auto HKCU = RegistryRoot::current_user;
constexpr auto HKLM = RegistryRoot::local_machine;

TEST(Registry, ValueTextFollowsTheStringTypes) {
    struct Row {
        RegistryValue value;
        std::string text;
    };
    // Little-endian UTF-16: "a", the high surrogate 0xD800 without a partner, and the terminating
    // NUL. The surrogate comes out as U+FFFD, so the text can still be read.
    RegistryValue lone_surrogate{kRegSz, std::string("a\0\0\xD8\0\0", 6)};
    const Row rows[] = {
        {RegistryValue::text("héllo"), "héllo"},
        {RegistryValue::text("%PATH%", kRegExpandSz), "%PATH%"},  // not expanded
        {RegistryValue::multi({"a", "b"}), "a\nb"},
        {RegistryValue{kRegSz, std::string("x\0\0\0\0\0", 6)}, "x"},  // trailing NULs dropped
        {RegistryValue::text(""), ""},
        {lone_surrogate, "a\xEF\xBF\xBD"},
        {RegistryValue::text("\xF0\x9F\x98\x80"), "\xF0\x9F\x98\x80"},
    };
    for (const auto& row : rows) EXPECT_EQ(registry_value_text(row.value).value(), row.text);
    // A number is not turned into text; asking for it is an error.
    auto dword = registry_value_text(RegistryValue::dword(1));
    ASSERT_FALSE(dword);
    EXPECT_EQ(dword.error(), make_error_code(RegistryErrc::invalid_data));
}

TEST(Registry, ViewsAndKeyIds) {
    // The id is the form in which keys are compared: lower case, doubled backslashes joined and a
    // trailing one dropped.
    EXPECT_EQ(registry_key_id("SOFTWARE\\\\Policies\\Claude\\"), "software\\policies\\claude");
    // The 32-bit view puts WOW6432Node after Software, under the machine root only, and not a
    // second time where the path already has it.
    EXPECT_EQ(registry_view_path(HKLM, "Software\\Microsoft\\X", RegistryView::view32),
              "Software\\WOW6432Node\\Microsoft\\X");
    EXPECT_EQ(registry_view_path(HKLM, "Software\\Wow6432Node\\X", RegistryView::view32), "Software\\Wow6432Node\\X");
    EXPECT_EQ(registry_view_path(HKCU, "Software\\X", RegistryView::view32), "Software\\X");
    EXPECT_EQ(registry_view_path(HKLM, "Software\\X", RegistryView::view64), "Software\\X");
}

TEST(Registry, HiveTextRoundTripsAndRefusesOtherText) {
    RegistryHive hive;
    // Brackets, equals sign, percent sign and line break have a meaning in the hive text, so they
    // must be escaped to survive in names.
    hive.ensure("A\\B=[x]%\n").values.emplace_back("n=a]\t", RegistryValue::multi({"1", "2"}));
    hive.ensure("A").values.emplace_back("", RegistryValue::dword(7));
    auto text = write_registry_hive(hive);
    auto back = read_registry_hive(text);
    ASSERT_TRUE(back);
    EXPECT_EQ(write_registry_hive(*back), text);
    // Lookup ignores letter case, while children gives the name as it was first spelled.
    ASSERT_NE(back->find("a\\b=[X]%\n"), nullptr);
    EXPECT_EQ(back->find("a\\b=[X]%\n")->values.at(0).first, "n=a]\t");
    EXPECT_EQ(back->children("a"), std::vector<std::string>{"B=[x]%\n"});
    // Refused in turn: empty text, another format number, a value before any key, half a byte of
    // data, a type that is not a number, one name twice in different case, and a cut-off percent
    // escape.
    for (const char* bad : {"", "kavex-registry 2\n", "kavex-registry 1\nname=1:00\n",
                            "kavex-registry 1\n[k]\nn=1:0\n", "kavex-registry 1\n[k]\nn=x:00\n",
                            "kavex-registry 1\n[k]\nn=1:00\nN=1:00\n", "kavex-registry 1\n[k%4]\n"})
        EXPECT_FALSE(read_registry_hive(bad)) << bad;
}

TEST(Registry, FileStoreKeepsTypedValuesCaseBlind) {
    TempDir dir;
    // Neither subfolder exists yet; the first write has to create the one it needs.
    FileRegistryStore store(dir.path / "u" / "HKCU.reg", dir.path / "m" / "HKLM.reg");
    ScopedRegistryStore scoped(store);

    auto missing = open_registry_key(HKCU, "Software\\Policies\\Claude");
    ASSERT_FALSE(missing);
    EXPECT_TRUE(registry_not_found(missing.error()));

    auto key = create_registry_key(HKCU, "Software\\Policies\\Claude");
    ASSERT_TRUE(key);
    EXPECT_FALSE(key->set_text("inferenceProvider", "gateway"));
    EXPECT_FALSE(store.set_value(HKCU, "software\\policies\\claude", "Count", RegistryValue::dword(3)));

    // A second store on the same files sees the writes, so they are on disk and not just in the
    // first store's memory.
    FileRegistryStore again(dir.path / "u" / "HKCU.reg", dir.path / "m" / "HKLM.reg");
    EXPECT_EQ(registry_value_text(again.query_value(HKCU, "SOFTWARE\\POLICIES\\CLAUDE", "INFERENCEPROVIDER").value())
                  .value(),
              "gateway");
    EXPECT_EQ(again.query_value(HKCU, "Software\\Policies\\Claude", "count").value(), RegistryValue::dword(3));
    // Names keep the spelling and order in which they were written, though lookups ignore case.
    EXPECT_EQ(again.value_names(HKCU, "Software\\Policies\\Claude").value(),
              (std::vector<std::string>{"inferenceProvider", "Count"}));
    EXPECT_EQ(again.subkey_names(HKCU, "software\\POLICIES").value(), std::vector<std::string>{"Claude"});

    auto opened = open_registry_key(HKCU, "software\\policies\\claude");
    ASSERT_TRUE(opened);
    EXPECT_FALSE(opened->delete_value("INFERENCEPROVIDER"));
    EXPECT_TRUE(registry_not_found(opened->query_text("inferenceProvider").error()));
    EXPECT_TRUE(registry_not_found(opened->delete_value("inferenceProvider")));
    // Setting a value does not create its key; that takes create_registry_key.
    EXPECT_TRUE(registry_not_found(store.set_value(HKCU, "Software\\Nothing", "x", RegistryValue::text("y"))));
    // The machine root is a file of its own.
    EXPECT_TRUE(registry_not_found(store.open_key(HKLM, "Software\\Policies\\Claude", false)));

    fs::create_directories(dir.path / "m");
    std::ofstream(dir.path / "m" / "HKLM.reg", std::ios::trunc) << "garbage";
    // A damaged file is an error of its own and is not taken for an empty registry or a missing
    // key.
    auto damaged = open_registry_key(HKLM, "Software");
    ASSERT_FALSE(damaged);
    EXPECT_EQ(damaged.error(), make_error_code(RegistryErrc::malformed_store));
}

TEST(Registry, EnvironmentKeysShowTheStoredEnvironment) {
    TempDir dir;
    const char* old = std::getenv("XDG_CONFIG_HOME");
    // Copied before setenv, which may invalidate the pointer from getenv.
    std::string saved = old ? old : "";
    ::setenv("XDG_CONFIG_HOME", dir.path.c_str(), 1);
    FileRegistryStore store(dir.path / "HKCU.reg", dir.path / "HKLM.reg");
    ScopedRegistryStore scoped(store);

    // Without an environment.d folder the key does not exist.
    EXPECT_TRUE(registry_not_found(open_registry_key(HKCU, "Environment").error()));
    fs::create_directories(dir.path / "environment.d");
    std::ofstream(dir.path / "environment.d" / "50-a.conf") << "http_proxy=http://p\nEMPTY=\nHTTP_PROXY=x\n";
    auto env = open_registry_key(HKCU, "environment");
    ASSERT_TRUE(env);
    // The later assignment of a name wins, whatever its letter case.
    EXPECT_EQ(env->query_text("Http_Proxy").value(), "x");
    EXPECT_EQ(env->query_text("EMPTY").value(), "");
    // http_proxy and HTTP_PROXY are one value: it keeps the first spelling and takes the last
    // text.
    EXPECT_EQ(env->value_names().value(), (std::vector<std::string>{"http_proxy", "EMPTY"}));
    // The key can only be read: both setting a value and opening it for writing are denied.
    EXPECT_EQ(env->set_text("A", "b"), make_error_code(RegistryErrc::access_denied));
    EXPECT_EQ(open_registry_key(HKCU, "Environment", RegistryView::native, true).error(),
              make_error_code(RegistryErrc::access_denied));

    if (old) ::setenv("XDG_CONFIG_HOME", saved.c_str(), 1);
    else ::unsetenv("XDG_CONFIG_HOME");
}

TEST(Registry, MemoryStoreFaults) {
    MemoryRegistryStore store;
    ScopedRegistryStore scoped(store);
    store.put(HKLM, "SOFTWARE\\Policies\\Claude", "x", RegistryValue::text("1"));
    // Faults are entered under the lower-case key id, and match however the caller spells the
    // path.
    store.open_faults[{HKCU, "environment"}] = make_error_code(RegistryErrc::access_denied);
    // This fault hits only the listing of the key: opening it and reading a value by name still
    // work.
    store.enumeration_faults.insert({HKLM, "software\\policies\\claude"});
    EXPECT_EQ(open_registry_key(HKCU, "Environment").error(), make_error_code(RegistryErrc::access_denied));
    auto key = open_registry_key(HKLM, "software\\policies\\CLAUDE");
    ASSERT_TRUE(key);
    EXPECT_FALSE(key->value_names());
    EXPECT_EQ(key->query_text("X").value(), "1");
}

}  // namespace
}  // namespace kavex::platform
