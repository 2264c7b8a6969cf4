#pragma once

#include <QString>

namespace pelvane {

// Legacy secret items of the program (service "com.tallowin.pelvane", one account each). Nothing writes
// them any more: they are only probed, read and deleted while the upload keys move to their file.
class KeychainStore {
public:
    static constexpr const char* service = "com.tallowin.pelvane";
    static constexpr const char* accessKeyAccount = "cloud.accessKeyID";
    static constexpr const char* secretKeyAccount = "cloud.secretAccessKey";

    struct ReadResult {
        enum class Kind { value, denied, failed, notFound };
        Kind kind = Kind::notFound;
        QString text;    // value only
        int status = 0;  // denied and failed: the store's error code

        static ReadResult value(QString text) { return {Kind::value, std::move(text), 0}; }
        static ReadResult denied(int status) { return {Kind::denied, {}, status}; }
        static ReadResult failed(int status) { return {Kind::failed, {}, status}; }
        static ReadResult notFound() { return {}; }
        bool operator==(const ReadResult&) const = default;
    };

    virtual ~KeychainStore() = default;
    // True when an item for the account exists (asks for its attributes only, never unlocks).
    virtual bool exists(const QString& account) = 0;
    virtual ReadResult read(const QString& account) = 0;
    // True when the item was deleted or there was none.
    virtual bool remove(const QString& account) = 0;

    // The store the settings model uses: the Secret Service unless replaced.
    static KeychainStore& shared();
    // Replaces the shared store (tests); nullptr restores the Secret Service.
    static void setShared(KeychainStore* store);
};

// The freedesktop Secret Service through libsecret. Without a service on the session bus it finds nothing.
class SecretServiceKeychain final : public KeychainStore {
public:
    bool exists(const QString& account) override;
    ReadResult read(const QString& account) override;
    bool remove(const QString& account) override;
};

}  // namespace pelvane
