// Credential store in the Secret Service (gnome-keyring, KWallet, ...) over
// the session bus, through libsecret.

#include "Credentials.h"

#include "PoDebugLog.h"

#include <libsecret/secret.h>

#include <mutex>

namespace {

// Part of the attributes that lookup, store and clear search by; with another value, items stored
// earlier would no longer be found.
constexpr const char* kService = "com.quenbrook.RavlonMac";

// Matches items that `secret-tool store service com.quenbrook.RavlonMac key
// <name>` makes, whatever schema name they were stored under.
const SecretSchema* schema()
{
    // The entry with a null name ends the attribute list.
    static const SecretSchema s = {
        "com.quenbrook.RavlonMac",
        SECRET_SCHEMA_DONT_MATCH_NAME,
        {
            {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {"key", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
        },
        0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    };
    return &s;
}

struct ErrorFree {
    void operator()(GError* e) const { g_error_free(e); }
};
using ErrorPtr = std::unique_ptr<GError, ErrorFree>;

struct SecretFree {
    // Unlike g_free, this clears the secret from memory before releasing it.
    void operator()(gchar* p) const { secret_password_free(p); }
};

class CCredentialSecretService final : public CCredentialStore {
public:
    // Takes over the caller's reference and gives it up in the destructor. The password calls
    // below are not passed this object; they use libsecret's shared service, which the reference
    // keeps alive between calls.
    explicit CCredentialSecretService(SecretService* service) : m_service(service) {}
    ~CCredentialSecretService() override { g_object_unref(m_service); }

    std::string Name() const override { return "Secret Service"; }

    int Lookup(const char* key, std::string* value) override
    {
        GError* raw = nullptr;
        std::unique_ptr<gchar, SecretFree> found(
            secret_password_lookup_sync(schema(), nullptr, &raw, "service", kService, "key", key, nullptr));
        ErrorPtr error(raw);
        // The lookup returns null both on failure and for a missing item, so the error has to be
        // tested first to tell -1 from 0.
        if (error)
            return -1;
        if (!found)
            return 0;
        value->assign(found.get());
        return 1;
    }

    int Store(const char* key, const char* value) override
    {
        // The label, such as "RavlonMac SecurityCode", is what a keyring manager shows; lookups go
        // by the attributes alone.
        std::string label = std::string("RavlonMac ") + key;
        GError* raw = nullptr;
        // An item with the same attributes is updated, so storing a key again leaves a single
        // item. The null after the last pair ends the attributes.
        gboolean ok = secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), value,
                                                 nullptr, &raw, "service", kService, "key", key, nullptr);
        ErrorPtr error(raw);
        if (error || !ok) {
            DEBUGLOG_OSX("[Credentials] Secret Service refused to store '%s': %s", key,
                         error ? error->message : "unknown error");
            return -1;
        }
        return 0;
    }

    int Clear(const char* key) override
    {
        GError* raw = nullptr;
        secret_password_clear_sync(schema(), nullptr, &raw, "service", kService, "key", key, nullptr);
        ErrorPtr error(raw);
        // The call's own result tells whether something was removed. It is ignored, because a
        // missing item counts as success.
        return error ? -1 : 0;
    }

private:
    SecretService* m_service;
};

} // namespace

std::unique_ptr<CCredentialStore> Credentials_NewSecretService()
{
    // Only a bus that is already there: no bus is started for us, and a
    // missing one fails at once.
    const char* bus = g_getenv("DBUS_SESSION_BUS_ADDRESS");
    const char* runtime = g_getenv("XDG_RUNTIME_DIR");
    // Either an address is set, or the user's runtime directory holds the usual socket, for
    // example /run/user/1000/bus.
    bool haveBus = (bus && bus[0]) ||
                   (runtime && runtime[0] && g_file_test((std::string(runtime) + "/bus").c_str(), G_FILE_TEST_EXISTS));
    if (!haveBus)
        return nullptr;
    GError* raw = nullptr;
    // The proxy can be created although no program owns the service's name, so a result here does
    // not yet prove that a service answers.
    SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &raw);
    ErrorPtr error(raw);
    if (!service)
        return nullptr;
    // Is anything serving the name (or can the bus start it)?
    GDBusProxy* proxy = G_DBUS_PROXY(service);
    gchar* owner = g_dbus_proxy_get_name_owner(proxy);
    bool answered = owner != nullptr;
    g_free(owner);
    // A service that is not running may still be startable. The ping makes the bus start it if it
    // can, and waits at most 5000 ms for the reply.
    if (!answered) {
        GError* pingRaw = nullptr;
        GVariant* reply = g_dbus_proxy_call_sync(proxy, "org.freedesktop.DBus.Peer.Ping", nullptr,
                                                 G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &pingRaw);
        ErrorPtr pingError(pingRaw);
        if (reply)
            g_variant_unref(reply);
        answered = reply != nullptr;
    }
    if (!answered) {
        // No store has taken over the reference yet, so it is released by hand.
        g_object_unref(service);
        return nullptr;
    }
    // From here on the store owns the reference to the service.
    return std::make_unique<CCredentialSecretService>(service);
}

std::unique_ptr<CCredentialStore> Credentials_NewDefault()
{
    // The choice is made anew on each call, so a service that appears or goes away later changes
    // the result for new stores.
    std::unique_ptr<CCredentialStore> store = Credentials_NewSecretService();
    if (!store)
        store = Credentials_NewFile(Credentials_DefaultFilePath());
    static std::once_flag logged;
    // Only the first call in the process gets here, so the log names the store chosen then.
    std::call_once(logged, [&] { DEBUGLOG_OSX("[Credentials] secrets are kept in the %s.", store->Name().c_str()); });
    return store;
}
