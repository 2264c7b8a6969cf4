/*
 * Manages one autostart file: reading its state, writing it whole and deleting it. The file is the
 * only state, so each query reads it afresh and sees changes made by other programs.
 */
#include "Platform/LoginItem.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QTextStream>

namespace pelvane {

LoginItem::LoginItem(QString desktopFilePath) : path_(std::move(desktopFilePath)) {}

bool LoginItem::isEnabled() const {
    QFile file(path_);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text)) return false;
    bool inEntry = false;
    QTextStream in(&file);
    while (!in.atEnd()) {
        const QString line = in.readLine().trimmed();
        if (line.startsWith('[')) {
            // A new group header ends the previous group, so the same keys in other groups are
            // ignored.
            inEntry = line == QLatin1String("[Desktop Entry]");
            continue;
        }
        if (!inEntry) continue;
        const qsizetype eq = line.indexOf('=');
        if (eq < 0) continue;
        const QString key = line.left(eq).trimmed();
        const QString value = line.mid(eq + 1).trimmed();
        if (key == QLatin1String("Hidden") && value == QLatin1String("true")) return false;
        if (key == QLatin1String("X-GNOME-Autostart-enabled") && value == QLatin1String("false")) return false;
    }
    // Neither key has to be present: an entry without them counts as enabled.
    return true;
}

// Escapes in two layers, argument quoting first and key-file escaping second. The path /opt/a b$
// becomes "/opt/a b\$" after quoting, then "/opt/a b\\$" in the file. An empty path becomes a pair
// of quotes.
QString LoginItem::execValue(const QString& executable) {
    static const QString reserved = QStringLiteral(" \t\n\"'\\><~|&;$*?#()`");
    bool needsQuotes = executable.isEmpty();
    for (QChar c : executable)
        if (reserved.contains(c)) needsQuotes = true;
    QString argument;
    if (needsQuotes) {
        argument = QStringLiteral("\"");
        for (QChar c : executable) {
            if (c == '"' || c == '`' || c == '$' || c == '\\') argument += '\\';
            argument += c;
        }
        argument += '"';
    } else {
        argument = executable;
    }
    // A single percent sign would start a field code in Exec, so 50% is written as 50%%.
    argument.replace('%', QStringLiteral("%%"));
    // The value is a string of the key file: its own escapes come last.
    QString value;
    for (QChar c : argument) {
        if (c == '\\') value += QStringLiteral("\\\\");
        else if (c == '\n') value += QStringLiteral("\\n");
        else if (c == '\t') value += QStringLiteral("\\t");
        else if (c == '\r') value += QStringLiteral("\\r");
        else value += c;
    }
    return value;
}

bool LoginItem::registerItem(const QString& executable, QString* error) {
    QDir().mkpath(QFileInfo(path_).absolutePath());
    QSaveFile file(path_);
    if (!file.open(QIODevice::WriteOnly)) {
        if (error) *error = file.errorString();
        return false;
    }
    QByteArray text = "[Desktop Entry]\nType=Application\nName=pelvane\nExec=";
    text += execValue(executable).toUtf8();
    text += "\nTerminal=false\nX-GNOME-Autostart-enabled=true\n";
    file.write(text);
    // QSaveFile remembers an earlier write error and then fails here, so the result of write()
    // needs no check. Until the commit succeeds, an existing entry stays untouched.
    if (!file.commit()) {
        if (error) *error = file.errorString();
        return false;
    }
    return true;
}

bool LoginItem::unregisterItem(QString* error) {
    QFile file(path_);
    // A file that is already gone counts as success.
    if (!file.exists() || file.remove()) return true;
    if (error) *error = file.errorString();
    return false;
}

}  // namespace pelvane
