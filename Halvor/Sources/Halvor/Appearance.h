#pragma once

#include <QDBusVariant>
#include <QObject>
#include <QPalette>
#include <optional>

namespace halvor {

// The desktop's light or dark preference and its animation switch, read from the freedesktop settings
// portal (Qt 6.4 has no colour-scheme API) and followed as they change. Without a portal the palette's
// window lightness decides. Tests inject the scheme.
// While the scheme is dark the application's palette is the theme's dark one, so every widget, window
// and menu follows, at start and on a switch; before `changed` goes out the palette is in place and
// every window is repainted.
class Appearance : public QObject {
    Q_OBJECT
public:
    enum class Scheme { unknown, light, dark };

    static Appearance& shared();

    Scheme scheme() const;
    bool isDark() const { return scheme() == Scheme::dark; }
    // True when the desktop turned animations off.
    bool reduceMotion() const { return reduceMotion_; }

    // Replaces what the desktop says (nullopt: follow the desktop again).
    void setOverride(std::optional<Scheme> scheme);
    void setReduceMotion(bool on);

signals:
    void changed();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private slots:
    void portalSettingChanged(const QString& group, const QString& key, const QDBusVariant& value);

private:
    Appearance();
    void readPortal();
    void announce();
    void applyPalette();

    std::optional<Scheme> override_;
    std::optional<QPalette> desktopPalette_;  // the palette before the dark one went in
    std::optional<QPalette> desktopTipPalette_;
    bool applyingPalette_ = false;
    Scheme portal_ = Scheme::unknown;
    bool reduceMotion_ = false;
};

}  // namespace halvor
