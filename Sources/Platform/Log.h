#pragma once

#include <QLoggingCategory>
#include <QString>

namespace pelvane {

// A logger for one subsystem and category, over QLoggingCategory "pelvane.<Category>". Messages take
// printf-style format strings, checked by the compiler. Secrets are never passed to it.
class Log {
public:
    Log(const char* subsystem, const char* category);

    void debug(const char* format, ...) const __attribute__((format(printf, 2, 3)));
    void info(const char* format, ...) const __attribute__((format(printf, 2, 3)));
    void notice(const char* format, ...) const __attribute__((format(printf, 2, 3)));
    void error(const char* format, ...) const __attribute__((format(printf, 2, 3)));
    void fault(const char* format, ...) const __attribute__((format(printf, 2, 3)));

    const QLoggingCategory& category() const { return *category_; }
    QString subsystem() const { return subsystem_; }

private:
    QString subsystem_;
    QLoggingCategory* category_;
};

// The logger of the application's own subsystem ("com.tallowin.pelvane") for a category.
Log appLog(const char* category);

}  // namespace pelvane
