// test_notification's facility against a real notification service: a small
// server of org.freedesktop.Notifications on a private D-Bus session bus. The
// test starts the session and runs itself inside it (stage "inside").
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "core/tests/temp_dir.hpp"
#include "support/private_keyring.hpp"
#include "shell/app_handle.hpp"
#include "shell/utility_commands.hpp"

using namespace kavex;

namespace {

// GDBus checks incoming calls against this description, so on_call sees only the methods listed
// here, with these argument types. The format strings in on_call must match it: Notify takes
// (susssasa{sv}i) and returns (u).
constexpr const char* kInterface = R"(<node><interface name="org.freedesktop.Notifications">
  <method name="Notify"><arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
    <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
    <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/></method>
  <method name="GetCapabilities"><arg type="as" direction="out"/></method>
  <method name="GetServerInformation"><arg type="s" direction="out"/><arg type="s" direction="out"/>
    <arg type="s" direction="out"/><arg type="s" direction="out"/></method>
  <method name="CloseNotification"><arg type="u" direction="in"/></method>
</interface></node>)";

// What one Notify call carried, as copies that outlive the message. desktop_entry comes from the
// hints and stays empty when the hint is absent.
struct Shown {
    std::string app_name, summary, body, desktop_entry;
};

// The notification service, on its own connection and thread.
class FakeNotificationServer {
public:
    // Returns only once the name is owned or the attempt has failed, so a test can't call the
    // service before it is on the bus. The predicate also covers a result that arrives before the
    // wait begins.
    FakeNotificationServer() {
        thread_ = std::thread([this] { run(); });
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return owned_ || failed_; });
    }
    // loop_ is already set here, because run() assigns it before either flag the constructor waits
    // for. The join must come before the members go, since the thread uses them. Once it returns,
    // the service has left the bus.
    ~FakeNotificationServer() {
        g_main_loop_quit(loop_);
        thread_.join();
    }
    bool ready() const { return owned_; }
    std::vector<Shown> shown() {
        std::lock_guard lock(mutex_);
        return shown_;
    }

private:
    void run() {
        GMainContext* context = g_main_context_new();
        // Must come before the object is registered and the name requested: GDBus delivers their
        // callbacks to the context that is the thread's default at that moment, and this thread's
        // loop serves this one.
        g_main_context_push_thread_default(context);
        loop_ = g_main_loop_new(context, FALSE);
        gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
        // A connection of its own rather than GIO's shared one, so closing it below doesn't touch
        // the connection of the code under test.
        GDBusConnection* connection =
            address ? g_dbus_connection_new_for_address_sync(
                          address,
                          static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                            G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                          nullptr, nullptr, nullptr)
                    : nullptr;
        g_free(address);
        GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kInterface, nullptr);
        static const GDBusInterfaceVTable vtable = {&FakeNotificationServer::on_call, nullptr, nullptr, {}};
        guint owner = 0;
        // The object is registered before the name is requested, so a client that finds the name
        // also finds the object.
        if (connection && node &&
            g_dbus_connection_register_object(connection, "/org/freedesktop/Notifications", node->interfaces[0],
                                              &vtable, this, nullptr, nullptr)) {
            // The first callback reports that the name was acquired, the second that it was lost
            // or could not be had.
            owner = g_bus_own_name_on_connection(
                connection, "org.freedesktop.Notifications", G_BUS_NAME_OWNER_FLAGS_NONE,
                [](GDBusConnection*, const gchar*, gpointer self) { static_cast<FakeNotificationServer*>(self)->set(true); },
                [](GDBusConnection*, const gchar*, gpointer self) { static_cast<FakeNotificationServer*>(self)->set(false); },
                this, nullptr);
        } else {
            set(false);
        }
        g_main_loop_run(loop_);
        // Zero means the name was never requested. The name and the connection go before the
        // context that served them.
        if (owner) g_bus_unown_name(owner);
        if (node) g_dbus_node_info_unref(node);
        if (connection) {
            g_dbus_connection_close_sync(connection, nullptr, nullptr);
            g_object_unref(connection);
        }
        g_main_loop_unref(loop_);
        g_main_context_pop_thread_default(context);
        g_main_context_unref(context);
    }

    // Raises one of two flags, which are never lowered again. The change is made under the lock,
    // so the waiting constructor can't miss it.
    void set(bool owned) {
        std::lock_guard lock(mutex_);
        (owned ? owned_ : failed_) = true;
        changed_.notify_all();
    }

    // Runs on the server's thread. Each branch must answer the invocation exactly once, or the
    // caller would wait until its timeout.
    static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                        GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
        auto* self = static_cast<FakeNotificationServer*>(data);
        std::string_view name(method);
        if (name == "Notify") {
            const gchar *app = nullptr, *icon = nullptr, *summary = nullptr, *body = nullptr;
            guint32 replaces = 0;
            GVariantIter* actions = nullptr;
            GVariant* hints = nullptr;
            gint32 timeout = 0;
            // The & strings are borrowed from parameters and must not be freed. The actions
            // iterator and the hints are owned here and released below.
            g_variant_get(parameters, "(&su&s&s&sas@a{sv}i)", &app, &replaces, &icon, &summary, &body, &actions,
                          &hints, &timeout);
            Shown s{app, summary, body, ""};
            const gchar* entry = nullptr;
            // Copied at once, because the text belongs to hints, which is released two lines
            // further on.
            if (g_variant_lookup(hints, "desktop-entry", "&s", &entry)) s.desktop_entry = entry;
            g_variant_iter_free(actions);
            g_variant_unref(hints);
            {
                std::lock_guard lock(self->mutex_);
                // Recorded before the reply is sent, so a caller that waits for the reply finds
                // its notification in shown() straight away.
                self->shown_.push_back(std::move(s));
            }
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", 1u));
        } else if (name == "GetCapabilities") {
            const gchar* caps[] = {"body", nullptr};
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(^as)", caps));
        } else if (name == "GetServerInformation") {
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(ssss)", "fake", "kavex", "1", "1.2"));
        } else {
            // CloseNotification lands here; a null value sends the empty reply its description
            // calls for.
            g_dbus_method_invocation_return_value(invocation, nullptr);
        }
    }

    // Guards the two flags and shown_, which the server's thread and the test's thread share.
    std::mutex mutex_;
    std::condition_variable changed_;
    bool owned_ = false;
    bool failed_ = false;
    std::vector<Shown> shown_;
    GMainLoop* loop_ = nullptr;
    std::thread thread_;
};

void run_inside() {
    shell::AppHandle app{nullptr, shell::system_facilities()};
    {
        // The inner scope ends the server before the second call below, which needs a bus where
        // nobody owns the name.
        FakeNotificationServer server;
        ASSERT_TRUE(server.ready());
        auto shown = shell::show_test_notification(app);
        ASSERT_TRUE(shown) << shown.error().display();
        auto got = server.shown();
        // ASSERT, because the lines below index got[0].
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].app_name, "Kavex Desktop");
        EXPECT_EQ(got[0].summary, "Kavex 助手");
        EXPECT_EQ(got[0].body, "通知功能正常");
        EXPECT_EQ(got[0].desktop_entry, "com.morvane.desktop");
    }
    // No service any more: INTERNAL with the bus's own description.
    auto refused = shell::show_test_notification(app);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code(), ErrorCode::INTERNAL);
    EXPECT_TRUE(refused.error().message().starts_with("GDBus.Error:")) << refused.error().message();
}

}  // namespace

TEST(TestNotification, ReachesTheNotificationServiceOfTheSession) {
    // The inner run of this same test: the outer one sets the variable in the command it starts,
    // and without this branch it would start itself again and again.
    if (const char* stage = std::getenv("KAVEX_NOTIFY_STAGE"); stage && std::string_view(stage) == "inside")
        return run_inside();
    if (std::system("command -v dbus-run-session >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "no session bus can be started here: dbus-run-session is missing";
    test::TempDir root;
    std::filesystem::create_directories(root / "home");
    // Resolved here, since inside the shell command /proc/self would mean another process.
    const auto self = std::filesystem::read_symlink("/proc/self/exe");
    const auto output = root / "output.txt";
    // env -i keeps the user's own session bus address and settings out, so the notification can't
    // reach the real desktop. The timeout ends a hung inner run with a non-zero status, and the
    // filter limits it to this test.
    std::string command = "env -i" + test::sanitizer_settings() + " PATH=/usr/local/bin:/usr/bin:/bin HOME='" + (root / "home").string() +
                          "' KAVEX_NOTIFY_STAGE=inside timeout 60 dbus-run-session -- '" + self.string() +
                          "' --gtest_filter=TestNotification.ReachesTheNotificationServiceOfTheSession >'" +
                          output.string() + "' 2>&1";
    int status = std::system(command.c_str());
    std::string log = test::read_file(output).value_or("");
    // GoogleTest prints this mark when a test begins. Without it the inner program never got that
    // far, so the test is skipped; with it, a non-zero status is a real failure and the log is
    // shown.
    if (log.find("[ RUN      ]") == std::string::npos) GTEST_SKIP() << "no session bus could be started:\n" << log;
    EXPECT_EQ(status, 0) << log;
}
