// libsecret's GLib headers must come before Qt's, which define `signals` as a macro.
#include <libsecret/secret.h>

#include "Platform/KeychainStore.h"

#include <QByteArray>

namespace pelvane {

namespace {

// Not owned: nothing here deletes it, so a store set here must outlive its use through shared().
KeychainStore* replacement = nullptr;

const SecretSchema* schema() {
    // No earlier version wrote a schema name, so match on the two attributes alone.
    static const SecretSchema instance = {
        "com.tallowin.pelvane.Credentials",
        SECRET_SCHEMA_DONT_MATCH_NAME,
        {
            {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {nullptr, SecretSchemaAttributeType(0)},
        },
        0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
    return &instance;
}

// A locked collection, a dismissed prompt or a refused call is the user's refusal; the rest is failure.
bool isRefusal(const GError* error) {
    // Domain and code are compared together, since the same number can mean different things in
    // different error domains.
    return g_error_matches(error, SECRET_ERROR, SECRET_ERROR_IS_LOCKED) ||
           g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED) ||
           g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_ACCESS_DENIED);
}

}  // namespace

KeychainStore& KeychainStore::shared() {
    static SecretServiceKeychain secretService;
    return replacement ? *replacement : secretService;
}

void KeychainStore::setShared(KeychainStore* store) { replacement = store; }

bool SecretServiceKeychain::exists(const QString& account) {
    const QByteArray name = account.toUtf8();
    GError* error = nullptr;
    // With no unlock flag the search raises no prompt, and with no load-secrets flag the secret is
    // not fetched.
    GList* items = secret_password_search_sync(schema(), SECRET_SEARCH_NONE, nullptr, &error, "service", service,
                                               "account", name.constData(), nullptr);
    const bool found = !error && items;
    g_list_free_full(items, g_object_unref);
    g_clear_error(&error);
    return found;
}

KeychainStore::ReadResult SecretServiceKeychain::read(const QString& account) {
    const QByteArray name = account.toUtf8();
    GError* error = nullptr;
    gchar* secret = secret_password_lookup_sync(schema(), nullptr, &error, "service", service, "account",
                                                name.constData(), nullptr);
    // Tested before the null check, because a failed lookup also returns null; only null without
    // an error means no match.
    if (error) {
        const ReadResult result = isRefusal(error) ? ReadResult::denied(error->code) : ReadResult::failed(error->code);
        g_error_free(error);
        return result;
    }
    if (!secret) return ReadResult::notFound();
    // fromUtf8 would silently put replacement characters in place of invalid bytes, so a secret
    // that is not valid UTF-8 is reported as notFound rather than altered.
    const bool text = g_utf8_validate(secret, -1, nullptr);
    ReadResult result = text ? ReadResult::value(QString::fromUtf8(secret)) : ReadResult::notFound();
    // libsecret's own free clears the memory before releasing it; the result already holds a
    // converted copy.
    secret_password_free(secret);
    return result;
}

bool SecretServiceKeychain::remove(const QString& account) {
    const QByteArray name = account.toUtf8();
    GError* error = nullptr;
    secret_password_clear_sync(schema(), nullptr, &error, "service", service, "account", name.constData(), nullptr);
    // The call returns false both on failure and when no item matches. Only the error tells them
    // apart, so a missing item counts as removed.
    const bool ok = !error;
    g_clear_error(&error);
    return ok;
}

}  // namespace pelvane
