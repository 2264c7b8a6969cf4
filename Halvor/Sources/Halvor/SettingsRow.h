#pragma once

#include <QColor>
#include <QWidget>
#include <optional>

class QLabel;
class QVBoxLayout;

namespace halvor {

// One row of a settings card: a 28-point tile, the title with an optional wrapping hint, and a trailing control.
class SettingsRow : public QWidget {
    Q_OBJECT
public:
    SettingsRow(const QString& symbol, const QColor& tile, const QString& title, std::optional<QString> hint,
                QWidget* trailing, QWidget* parent = nullptr);

    QLabel* titleLabel() const { return title_; }
    QLabel* hintLabel() const { return hint_; }  // null without a hint
    QWidget* trailing() const { return trailing_; }
    void setHint(const QString& hint);

private:
    QLabel* title_;
    QLabel* hint_ = nullptr;
    QVBoxLayout* texts_;
    QWidget* trailing_;
};

// A hairline between rows: one device pixel high, starting under the row titles.
class RowDivider : public QWidget {
    Q_OBJECT
public:
    explicit RowDivider(QWidget* parent = nullptr);

protected:
    void paintEvent(QPaintEvent*) override;
};

// A section label above a card holding rows, with a divider between neighbouring rows.
class SettingsGroup : public QWidget {
    Q_OBJECT
public:
    explicit SettingsGroup(const QString& title, QWidget* parent = nullptr);

    // Adds a row, preceded by a divider unless it is the first; returns the divider (or null).
    RowDivider* addRow(QWidget* row);
    QWidget* card() const { return card_; }

private:
    QWidget* card_;
    QVBoxLayout* cardLayout_;
};

}  // namespace halvor
