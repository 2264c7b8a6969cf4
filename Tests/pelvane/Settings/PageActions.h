#pragma once
// Driving a settings page as the user would, and the keys each action writes.
#include "SettingsFixture.h"

#include "UI/Settings/SettingsControls.h"

#include <gtest/gtest.h>

#include <QTest>
#include <functional>
#include <vector>

namespace pelvane::test {

inline void choose(MenuPicker* picker, const QString& label) {
    ASSERT_TRUE(picker);
    const int index = picker->findText(label);
    ASSERT_GE(index, 0) << label.toStdString();
    picker->setCurrentIndex(index);
    emit picker->activated(index);
}

inline void clickCentre(QWidget* w) {
    ASSERT_TRUE(w);
    QTest::mouseClick(w, Qt::LeftButton, {}, QRect(QPoint(), w->size()).center());
}

inline void typeInto(QLineEdit* field, const QString& text) {
    ASSERT_TRUE(field);
    field->setFocus();
    field->selectAll();
    QTest::keyClicks(field, text);
}

inline QStringList itemTexts(QComboBox* box) {
    QStringList out;
    for (int i = 0; box && i < box->count(); ++i) out << box->itemText(i);
    return out;
}

// One user action on a page and the keys of the settings file it must change (none for keys kept elsewhere).
struct Action {
    const char* what;
    std::function<void(QWidget*)> act;
    QStringList keys;
};

inline void expectEachWritesItsKeys(TempSettings& temp, QWidget& page, const std::vector<Action>& actions) {
    page.resize(700, 1400);
    page.show();
    for (const Action& a : actions) {
        SCOPED_TRACE(a.what);
        const auto before = temp.stored();
        a.act(&page);
        EXPECT_EQ(changedKeys(before, temp.stored()), a.keys);
    }
}

}  // namespace pelvane::test
