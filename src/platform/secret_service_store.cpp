// The credential store over the desktop's Secret Service, through libsecret.
//
// Only the default collection is used. A locked one is still the user's
// keychain: a call asks the Secret Service to unlock it (which prompts the
// user) and fails with a clear message when that is declined; it never lets
// the vault switch to its file, which would split the secrets between the
// two. No collection is ever created, so a missing keyring reads as "no
// access" and the vault uses its file.

#include <gio/gio.h>
#include <libsecret/secret.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/credential_store.hpp"
#include "platform/text_units.hpp"

namespace kavex::platform {

namespace {

struct GObjectUnref {
    void operator()(gpointer p) const noexcept {
        if (p) g_object_unref(p);
    }
};
template <class T>
using GRef = std::unique_ptr<T, GObjectUnref>;

struct ErrorFree {
    void operator()(GError* e) const noexcept {
        if (e) g_error_free(e);
    }
};
using ErrorPtr = std::unique_ptr<GError, ErrorFree>;

struct HashUnref {
    void operator()(GHashTable* t) const noexcept {
        if (t) g_hash_table_unref(t);
    }
};
using Attributes = std::unique_ptr<GHashTable, HashUnref>;

struct ValueUnref {
    void operator()(SecretValue* v) const noexcept {
        if (v) secret_value_unref(v);
    }
};
using ValuePtr = std::unique_ptr<SecretValue, ValueUnref>;

struct ItemListFree {
    void operator()(GList* l) const noexcept {
        if (l) g_list_free_full(l, g_object_unref);
    }
};
using ItemList = std::unique_ptr<GList, ItemListFree>;

const SecretSchema* credential_schema() {
    static const SecretSchema schema = {
        "com.morvane.desktop.Credential",
        SECRET_SCHEMA_NONE,
        {
            {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {"user", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
        },
    };
    return &schema;
}

std::string message_of(const GError* e, std::string_view fallback) {
    if (e && e->message) return e->message;
    return std::string(fallback);
}

Attributes attributes_of(const CredentialEntry& entry) {
    GHashTable* t = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free);
    g_hash_table_insert(t, g_strdup("service"), g_strndup(entry.service.data(), entry.service.size()));
    g_hash_table_insert(t, g_strdup("user"), g_strndup(entry.user.data(), entry.user.size()));
    return Attributes(t);
}

// D-Bus strings must be UTF-8 without NUL.
std::optional<std::string> attribute_problem(std::string_view text) {
    if (text.find('\0') != std::string_view::npos) return "contains a NUL character";
    if (!is_valid_utf8(text)) return "is not valid UTF-8";
    return std::nullopt;
}

class SecretServiceStore final : public CredentialStore {
public:
    CredentialResult<CredentialEntry> open(std::string_view service, std::string_view user) override {
        if (auto p = attribute_problem(user)) return std::unexpected(CredentialFailure::invalid("user", *p));
        if (auto p = attribute_problem(service)) return std::unexpected(CredentialFailure::invalid("service", *p));
        return CredentialEntry{std::string(service), std::string(user)};
    }

    CredentialResult<std::optional<std::string>> read(const CredentialEntry& entry) override {
        std::lock_guard lock(mutex_);
        auto collection = default_collection();
        if (!collection) return std::unexpected(std::move(collection).error());
        auto items = search(collection->get(), entry, true);
        if (!items) return std::unexpected(std::move(items).error());
        if (!*items) return std::optional<std::string>();
        auto* item = static_cast<SecretItem*>(items->get()->data);
        if (secret_item_get_locked(item))
            return std::unexpected(CredentialFailure::no_access("the Secret Service item is locked"));
        ValuePtr value(secret_item_get_secret(item));
        if (!value) {
            GError* raw = nullptr;
            if (!secret_item_load_secret_sync(item, nullptr, &raw)) {
                ErrorPtr err(raw);
                drop_connection();
                return std::unexpected(CredentialFailure::store_failure(message_of(raw, "loading the secret failed")));
            }
            value.reset(secret_item_get_secret(item));
            if (!value) return std::unexpected(CredentialFailure::store_failure("the Secret Service sent no secret"));
        }
        gsize length = 0;
        const gchar* data = secret_value_get(value.get(), &length);
        std::string text(data ? data : "", data ? length : 0);
        if (!is_valid_utf8(text)) return std::unexpected(CredentialFailure::not_decodable());
        return std::optional<std::string>(std::move(text));
    }

    CredentialResult<void> write(const CredentialEntry& entry, std::string_view secret) override {
        std::lock_guard lock(mutex_);
        auto collection = default_collection();
        if (!collection) return std::unexpected(std::move(collection).error());
        ValuePtr value(secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain"));
        Attributes attributes = attributes_of(entry);
        std::string label = entry.user + "." + entry.service;
        GError* raw = nullptr;
        GRef<SecretItem> item(secret_item_create_sync(collection->get(), credential_schema(), attributes.get(),
                                                      label.c_str(), value.get(), SECRET_ITEM_CREATE_REPLACE, nullptr,
                                                      &raw));
        ErrorPtr err(raw);
        if (!item) {
            drop_connection();
            return std::unexpected(CredentialFailure::store_failure(message_of(raw, "creating the item failed")));
        }
        return {};
    }

    CredentialResult<bool> remove(const CredentialEntry& entry) override {
        std::lock_guard lock(mutex_);
        auto collection = default_collection();
        if (!collection) return std::unexpected(std::move(collection).error());
        auto items = search(collection->get(), entry, false);
        if (!items) return std::unexpected(std::move(items).error());
        bool removed = false;
        for (GList* l = items->get(); l; l = l->next) {
            GError* raw = nullptr;
            if (!secret_item_delete_sync(static_cast<SecretItem*>(l->data), nullptr, &raw)) {
                ErrorPtr err(raw);
                drop_connection();
                return std::unexpected(CredentialFailure::store_failure(message_of(raw, "deleting the item failed")));
            }
            removed = true;
        }
        return removed;
    }

    CredentialResult<std::vector<std::string>> list_users(std::string_view service) override {
        std::lock_guard lock(mutex_);
        if (auto p = attribute_problem(service)) return std::unexpected(CredentialFailure::invalid("service", *p));
        auto collection = default_collection();
        if (!collection) return std::unexpected(std::move(collection).error());
        GHashTable* t = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free);
        g_hash_table_insert(t, g_strdup("service"), g_strndup(service.data(), service.size()));
        Attributes attributes(t);
        GError* raw = nullptr;
        ItemList items(secret_collection_search_sync(collection->get(), credential_schema(), attributes.get(),
                                                     SECRET_SEARCH_ALL, nullptr, &raw));
        ErrorPtr err(raw);
        if (raw) {
            drop_connection();
            return std::unexpected(CredentialFailure::store_failure(message_of(raw, "searching the collection failed")));
        }
        std::vector<std::string> out;
        for (GList* l = items.get(); l; l = l->next) {
            Attributes found(secret_item_get_attributes(static_cast<SecretItem*>(l->data)));
            const auto* user = found ? static_cast<const gchar*>(g_hash_table_lookup(found.get(), "user")) : nullptr;
            if (user) out.emplace_back(user);
        }
        std::sort(out.begin(), out.end());
        out.erase(std::unique(out.begin(), out.end()), out.end());
        return out;
    }

    bool reachable_but_locked() override {
        std::lock_guard lock(mutex_);
        auto collection = default_collection(false);
        return collection && secret_collection_get_locked(collection->get());
    }

    // Without the store's lock: the call waiting on the user holds it.
    void stop_waiting_for_user() override { g_cancellable_cancel(stop_.get()); }

private:
    CredentialResult<SecretService*> connect() {
        if (service_) return service_.get();
        GError* raw = nullptr;
        GRef<GDBusConnection> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &raw));
        if (!bus) {
            ErrorPtr err(raw);
            return std::unexpected(CredentialFailure::no_access(message_of(raw, "no session bus")));
        }
        // The shared session connection would otherwise end the whole process when the bus goes away.
        g_dbus_connection_set_exit_on_close(bus.get(), FALSE);
        GRef<SecretService> service(
            secret_service_open_sync(SECRET_TYPE_SERVICE, nullptr, SECRET_SERVICE_OPEN_SESSION, nullptr, &raw));
        if (!service) {
            ErrorPtr err(raw);
            return std::unexpected(CredentialFailure::no_access(message_of(raw, "the Secret Service is unavailable")));
        }
        service_ = std::move(service);
        return service_.get();
    }

    // A failed call may mean the daemon went away; the next call connects afresh.
    void drop_connection() { service_.reset(); }

    CredentialResult<GRef<SecretCollection>> default_collection(bool unlock = true) {
        auto service = connect();
        if (!service) return std::unexpected(std::move(service).error());
        GError* raw = nullptr;
        GRef<SecretCollection> collection(
            secret_collection_for_alias_sync(*service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &raw));
        ErrorPtr err(raw);
        if (raw) {
            drop_connection();
            return std::unexpected(CredentialFailure::no_access(message_of(raw, "the default collection is unavailable")));
        }
        if (!collection)
            return std::unexpected(CredentialFailure::no_access("the Secret Service has no default collection"));
        if (unlock && secret_collection_get_locked(collection.get())) {
            if (!unlock_collection(*service, collection.get()) || secret_collection_get_locked(collection.get())) {
                return std::unexpected(CredentialFailure::no_access(
                    "the keyring is locked and was not unlocked; unlock it (the system asks for its password) and "
                    "try again"));
            }
        }
        return collection;
    }

    // Asks the Secret Service to unlock the collection, which may show the
    // user a prompt, and waits for the answer unless stop_waiting_for_user()
    // comes first (then the prompt is dismissed and the wait given up).
    bool unlock_collection(SecretService* service, SecretCollection* collection) {
        if (g_cancellable_is_cancelled(stop_.get())) return false;
        // What the answer is written to; shared with the callback, which may
        // come after a given-up wait has returned (or never).
        struct Answer {
            bool done = false;
            gint count = 0;
        };
        auto answer = std::make_shared<Answer>();
        struct Call {
            std::shared_ptr<Answer> answer;
        };
        auto on_done = [](GObject* source, GAsyncResult* result, gpointer data) {
            std::unique_ptr<Call> call(static_cast<Call*>(data));
            GList* unlocked = nullptr;
            GError* raw = nullptr;
            call->answer->count = secret_service_unlock_finish(SECRET_SERVICE(source), result, &unlocked, &raw);
            ErrorPtr err(raw);
            g_list_free_full(unlocked, g_object_unref);
            call->answer->done = true;
        };
        // The call's own context, as the blocking form of the call uses; the
        // cancellable's source wakes it when the wait is given up.
        GMainContext* context = g_main_context_new();
        g_main_context_push_thread_default(context);
        GSource* stopped = g_cancellable_source_new(stop_.get());
        g_source_set_callback(stopped, G_SOURCE_FUNC(+[](GCancellable*, gpointer) -> gboolean { return G_SOURCE_REMOVE; }),
                              nullptr, nullptr);
        g_source_attach(stopped, context);
        GList objects{collection, nullptr, nullptr};
        secret_service_unlock(service, &objects, stop_.get(), on_done, new Call{answer});
        while (!answer->done && !g_cancellable_is_cancelled(stop_.get())) g_main_context_iteration(context, TRUE);
        g_source_destroy(stopped);
        g_source_unref(stopped);
        g_main_context_pop_thread_default(context);
        g_main_context_unref(context);
        return answer->done && answer->count > 0;
    }

    CredentialResult<ItemList> search(SecretCollection* collection, const CredentialEntry& entry, bool with_secrets) {
        Attributes attributes = attributes_of(entry);
        int flags = SECRET_SEARCH_ALL;
        if (with_secrets) flags |= SECRET_SEARCH_LOAD_SECRETS;
        GError* raw = nullptr;
        ItemList items(secret_collection_search_sync(collection, credential_schema(), attributes.get(),
                                                     static_cast<SecretSearchFlags>(flags), nullptr, &raw));
        ErrorPtr err(raw);
        if (raw) {
            drop_connection();
            return std::unexpected(CredentialFailure::store_failure(message_of(raw, "searching the collection failed")));
        }
        return items;
    }

    std::mutex mutex_;
    GRef<SecretService> service_;
    // Cancelled for good once no call may wait on the user any more.
    GRef<GCancellable> stop_{g_cancellable_new()};
};

}  // namespace

std::unique_ptr<CredentialStore> make_secret_service_store() { return std::make_unique<SecretServiceStore>(); }

}  // namespace kavex::platform
