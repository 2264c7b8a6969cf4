/*
 * Holds the update state that the pages show, hands the user's actions to the engine and emits
 * changed() after each assignment. Commands go through engine_, which is set only after a
 * successful start, while reads such as the notes use engineObject_, which stays after a failed
 * one. An offer comes back as a pending reply in driver_, and install(), skip() and remindLater()
 * each answer it through answer().
 */
#include "HalvorUpdates/Updater.h"

#include "HalvorUpdates/InlineUserDriver.h"
#include "HalvorUpdates/UpdaterEvents.h"
#include "Platform/BundleInfo.h"
#include "Platform/Log.h"
#include "Platform/UserDefaults.h"

namespace halvor {

Updater::Updater(QString appName, EngineFactory makeEngine, pelvane::UserDefaults& defaults, QObject* parent)
    : QObject(parent),
      appName_(std::move(appName)),
      defaults_(defaults),
      driver_(std::make_unique<InlineUserDriver>(this)),
      events_(std::make_unique<UpdaterEvents>(this)) {
    // The engine gets references to driver_ and events_, so both must be built before it and
    // outlive it. An empty factory leaves the updater without an engine.
    engineObject_ = makeEngine ? makeEngine(*driver_, *events_) : nullptr;
    if (engineObject_) {
        if (const auto error = engineObject_->start()) {
            pelvane::appLog("Updates").notice("%s updater failed to start: %s", qPrintable(appName_), qPrintable(*error));
        } else {
            engine_ = engineObject_.get();
        }
        // Read whether or not the start succeeded, so the pages show the engine's settings even
        // when it cannot run.
        automaticallyChecks_ = engineObject_->automaticallyChecks();
        automaticallyInstalls_ = engineObject_->automaticallyDownloads();
        lastChecked_ = engineObject_->lastCheckDate();
        connect(engineObject_.get(), &UpdateEngine::lastCheckDateChanged, this, [this](std::optional<QDateTime> date) {
            lastChecked_ = date;
            emit changed();
        });
    }
}

Updater::~Updater() {
    // The engine goes first: it may still hold replies that reach the driver.
    engineObject_.reset();
}

void Updater::setAutomaticallyChecks(bool value) {
    // Turning the switch is an answer to the engine's question.
    auto permission = std::exchange(pendingPermission_, nullptr);
    // The pending question is already taken at this point, so a listener of changed() sees
    // asksPermission() as false and cannot answer it a second time.
    automaticallyChecks_ = value;
    emit changed();
    if (engine_) engine_->setAutomaticallyChecks(value);
    // The reply comes after the engine's switch is set. The system profile is declined whatever
    // the user chose.
    if (permission) permission(PermissionResponse{value, false});
}

void Updater::setAutomaticallyInstalls(bool value) {
    automaticallyInstalls_ = value;
    emit changed();
    if (engine_) engine_->setAutomaticallyDownloads(value);
}

// The setter takes and answers the pending question. Without one, the switch stays as it is.
void Updater::answerPermission(bool automaticChecks) {
    if (!pendingPermission_) return;
    setAutomaticallyChecks(automaticChecks);
}

std::optional<QString> Updater::feedURLOverride() const { return events_->feedURLOverride; }

void Updater::setFeedURLOverride(std::optional<QString> url) { events_->feedURLOverride = std::move(url); }

void Updater::checkNow() {
    if (!engine_ || !engine_->canCheckForUpdates()) return;
    using Kind = CheckState::Kind;
    // A cycle under way is not started again. From idle, upToDate, failed or startsNextTime a new
    // check may begin.
    switch (checkState_.kind) {
    case Kind::available:
    case Kind::downloading:
    case Kind::checking:
    case Kind::installing: return;
    default: break;
    }
    // Set before the call, so that a result the engine reports during checkForUpdates() is not
    // overwritten by "checking".
    setCheckState(CheckState::checking());
    engine_->checkForUpdates();
}

// The reply is taken, then the state is set, then the reply runs: whatever state the reply leads
// to comes last and stays. Without a pending choice nothing changes, not even the state.
void Updater::answer(UpdateChoice choice, const CheckState& state) {
    if (!driver_->hasPendingChoice()) return;
    auto reply = driver_->takePendingChoice();
    setCheckState(state);
    reply(choice);
}

void Updater::install() { answer(UpdateChoice::install, CheckState::downloading(std::nullopt)); }
void Updater::skip() { answer(UpdateChoice::skip, CheckState::idle()); }
void Updater::remindLater() { answer(UpdateChoice::dismiss, CheckState::idle()); }

void Updater::setCheckState(const CheckState& state) {
    checkState_ = state;
    emit changed();
}

void Updater::setOfferedVersion(const QString& version) {
    offeredVersion_ = version;
    emit changed();
}

void Updater::markReopen() { defaults_.setBool(reopenKey(), true); }

bool Updater::clearReopen() { return takeReopenAfterInstall(defaults_); }

// Splits each version's notes into trimmed lines and drops blank ones, so "a\n\n b" gives [a, b].
// A version with nothing but blank lines gets no entry.
QMap<QString, QStringList> Updater::feedNotes() const {
    QMap<QString, QStringList> lines;
    if (!engineObject_) return lines;
    const QMap<QString, QString> notes = engineObject_->releaseNotes();
    for (auto it = notes.begin(); it != notes.end(); ++it) {
        QStringList versionLines;
        for (const QString& line : it.value().split('\n')) {
            if (!line.trimmed().isEmpty()) versionLines << line.trimmed();
        }
        if (!versionLines.isEmpty()) lines.insert(it.key(), versionLines);
    }
    return lines;
}

QString Updater::shownVersion(const QString& version) {
    constexpr int most = 12;
    const QString text = version.simplified();
    if (text.size() <= most) return text;
    // Six characters, the ellipsis and five characters make 12 again: "1.10.0-nightly.4567"
    // becomes "1.10.0….4567".
    return text.left(most / 2) + QChar(0x2026) + text.right(most / 2 - 1);
}

QString Updater::appVersion() { return appVersion(pelvane::BundleInfo::shortVersion()); }

QString Updater::appVersion(const std::optional<QString>& shortVersion) {
    return shortVersion && !shortVersion->isEmpty() ? *shortVersion : QString::fromUtf8("\u2013");
}

QString Updater::reopenKey() {
    const QString identifier = QString::fromLatin1(pelvane::BundleInfo::identifier);
    return (identifier.isEmpty() ? QStringLiteral("app") : identifier) + ".reopenUpdatesAfterInstall";
}

bool Updater::takeReopenAfterInstall(pelvane::UserDefaults& defaults) {
    const bool reopen = defaults.boolLenient(reopenKey());
    // Removed as it is read, so the next call returns false until markReopen() sets it again.
    if (reopen) defaults.remove(reopenKey());
    return reopen;
}

}  // namespace halvor
