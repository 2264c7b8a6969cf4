/*
 * Turns printf-style calls into Qt category logging. A Log holds a pointer to a category from a
 * process-wide table guarded by a mutex, so loggers with the same category name share one object
 * and its enabled levels. Each level method checks that category, formats the text and streams it.
 */
#include "Platform/Log.h"

#include "Platform/BundleInfo.h"

#include <QHash>
#include <QMutex>
#include <cstdarg>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace pelvane {

namespace {

// QLoggingCategory keeps the name pointer, so category names live as long as the process. The table is
// never destroyed: a worker may still log while the process's static objects are torn down.
QLoggingCategory* categoryNamed(const QByteArray& name) {
    static QMutex* const mutex = new QMutex;
    static auto* const table =
        new QHash<QByteArray, std::shared_ptr<std::pair<QByteArray, std::unique_ptr<QLoggingCategory>>>>;
    QMutexLocker lock(mutex);
    // Inserts an empty slot for a new name, which the block below fills while the lock is still
    // held.
    auto& slot = (*table)[name];
    if (!slot) {
        slot = std::make_shared<std::pair<QByteArray, std::unique_ptr<QLoggingCategory>>>();
        slot->first = name;
        // Points into the stored copy of the name, not the caller's array. The pair sits on the
        // heap, so a rehash of the table leaves that text in place.
        slot->second = std::make_unique<QLoggingCategory>(slot->first.constData());
    }
    return slot->second.get();
}

// Formats twice, first to measure and then to write. The first pass uses up its va_list, hence the
// copy. For "%d" with 42, needed is 2, the buffer takes 3 bytes with the terminator, and the
// string keeps 2.
std::string formatMessage(const char* format, va_list args) {
    va_list copy;
    va_copy(copy, args);
    const int needed = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    if (needed < 0) return format;
    std::vector<char> buffer(static_cast<size_t>(needed) + 1);
    std::vsnprintf(buffer.data(), buffer.size(), format, args);
    return std::string(buffer.data(), static_cast<size_t>(needed));
}

}  // namespace

Log::Log(const char* subsystem, const char* category)
    : subsystem_(QString::fromUtf8(subsystem)),
      category_(categoryNamed(QByteArray("pelvane.") + category)) {}

// A macro because va_start has to run in the variadic function itself. The level check comes
// first, so a disabled level costs no formatting.
#define PELVANE_LOG_BODY(level, macro)                               \
    if (!category_->is##level##Enabled()) return;                     \
    va_list args;                                                     \
    va_start(args, format);                                           \
    const std::string text = formatMessage(format, args);             \
    va_end(args);                                                     \
    macro(*category_).noquote() << QString::fromStdString(text);

void Log::debug(const char* format, ...) const { PELVANE_LOG_BODY(Debug, qCDebug) }
void Log::info(const char* format, ...) const { PELVANE_LOG_BODY(Info, qCInfo) }
void Log::notice(const char* format, ...) const { PELVANE_LOG_BODY(Info, qCInfo) }
void Log::error(const char* format, ...) const { PELVANE_LOG_BODY(Warning, qCWarning) }
void Log::fault(const char* format, ...) const { PELVANE_LOG_BODY(Critical, qCCritical) }

#undef PELVANE_LOG_BODY

Log appLog(const char* category) {
    return Log(BundleInfo::identifier, category);
}

}  // namespace pelvane
