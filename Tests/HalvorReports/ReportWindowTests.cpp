/*
 * Drives the dialog's widgets with a real ReportModel and checks what they show. Changes on the
 * model reach the ReportView at once, and typing or clicking in the view reaches the model; the
 * outcomes of a send are set with setState(), as nothing here is posted. ReportWindowController
 * keeps one dialog and puts the view of the model shown last into it. Files for a stored crash or
 * a log have to be written before the model is built. The last test saves pictures of the dialog
 * in its main states.
 */
#include "HalvorReports/ReportModel.h"
#include "HalvorReports/ReportView.h"
#include "HalvorReports/ReportWindowController.h"
#include "HalvorReports/Reports.h"
#include "ReportsTestSupport.h"
#include "Support/TestEnvironment.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QTemporaryDir>
#include <QTest>

using namespace halvor;
using namespace reports_test;
using State = ReportModel::State;

namespace {

// Reports that never reach a network: the window's tests only look at what it shows.
class NoTransport : public ReportTransport {
public:
    // The callback is never run, so a report that was posted would stay in sending.
    void post(const TransportRequest&, std::function<void(TransportResponse)>) override {}
};

struct WindowFixture : ::testing::Test {
    QTemporaryDir dir;
    FakeCrashSource* source = nullptr;
    std::unique_ptr<Reports> reports;
    QDateTime now = QDateTime::currentDateTimeUtc();

    void SetUp() override { start(true); }

    // Runs once from SetUp() and again in a test that wants other settings, on the same folder.
    // Without the three report keys the config has no service to send to.
    void start(bool configured) {
        QJsonObject info{{"CFBundleName", "pelvane"}, {"CFBundleShortVersionString", "2.1"}, {"CFBundleVersion", "210"}};
        if (configured) {
            info.insert("LumekoReportURL", "https://reports.invalid/v1/reports");
            info.insert("LumekoReportApp", "pelvane");
            info.insert("LumekoReportKey", "k");
        }
        // Ends the old Reports, and with it the source it owns, before another one opens the same
        // folder.
        reports.reset();
        source = new FakeCrashSource;
        reports = std::make_unique<Reports>(Config::fromInfo(info), dir.path(), std::unique_ptr<CrashSource>(source),
                                            std::make_unique<NoTransport>());
        reports->start();
    }

    std::shared_ptr<ReportModel> model() { return std::make_shared<ReportModel>(*reports, [this] { return now; }); }

    // Has to come before model(), which picks the crash up when it is built. The date is ten
    // minutes back, set through the file time.
    void storeCrash() {
        const QString path = dir.filePath("crashes/00000000000000aa.json");
        writeFile(path, "{\"kind\":\"signal\"}");
        QFile file(path);
        file.open(QIODevice::ReadWrite);
        file.setFileTime(now.addSecs(-600), QFileDevice::FileModificationTime);
    }
};

QString artifacts() { return pelvane::test::artifactsDir("HalvorReports"); }

void saveShot(QWidget* window, const QString& name) {
    QApplication::processEvents();
    QTest::qWait(250);  // the preview's fold animation
    // Runs after the wait because the window's height depends on how far the preview has unfolded.
    window->adjustSize();
    // Twice the pixels at a ratio of 2: the picture keeps the window's logical size but is drawn
    // at double resolution.
    QImage image(window->size() * 2, QImage::Format_ARGB32_Premultiplied);
    image.setDevicePixelRatio(2);
    // DrawChildren alone paints no window background, so the image gets it first; otherwise the
    // pixels would start out undefined.
    image.fill(window->palette().color(QPalette::Window));
    window->render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
    EXPECT_TRUE(image.save(artifacts() + "/" + name));
}

}  // namespace

TEST_F(WindowFixture, TheFormFollowsTheModel) {
    auto m = model();
    ReportView view(m, [] {});
    // isVisible() on a child is true only once its window is shown, so the checks come after
    // show().
    view.show();
    EXPECT_TRUE(view.form()->isVisible());
    EXPECT_EQ(view.receipt(), nullptr);
    EXPECT_FALSE(view.crashRow()->isVisible());
    EXPECT_FALSE(view.failure()->isVisible());
    EXPECT_TRUE(view.placeholder()->isVisible());
    EXPECT_TRUE(view.sendButton()->isEnabled()) << "a report may go without any text";
    EXPECT_EQ(view.consent()->text(), ReportView::consentText("pelvane"));

    // Spaces are text: the placeholder goes, and the typed text reaches the model.
    QTest::keyClicks(view.messageEditor(), "   ");
    EXPECT_EQ(m->message(), "   ");
    EXPECT_FALSE(view.placeholder()->isVisible());
    QTest::keyClicks(view.emailField(), "me@example.org");
    EXPECT_EQ(m->email(), "me@example.org");
    view.detailsToggle()->click();
    EXPECT_FALSE(m->includeDetails());

    // Model values are shown without being written back.
    m->setMessage("From the model");
    EXPECT_EQ(view.messageEditor()->toPlainText(), "From the model");

    // Sets the state without a send. The button locks meanwhile, so the report can't go out twice.
    m->setState(State::sending());
    EXPECT_FALSE(view.sendButton()->isEnabled());
    EXPECT_TRUE(view.sendSpinner()->isVisible());
    // The caption is blanked out by a fully transparent colour, which leaves the spinner alone on
    // the button.
    EXPECT_EQ(view.sendButton()->palette().color(QPalette::Disabled, QPalette::ButtonText).alpha(), 0);
    m->setState(State::failed("The report wasn't accepted (500): down"));
    EXPECT_TRUE(view.sendButton()->isEnabled());
    EXPECT_FALSE(view.sendSpinner()->isVisible());
    EXPECT_TRUE(view.failure()->isVisible());
    EXPECT_EQ(view.failure()->text(), "The report wasn't accepted (500): down");
    EXPECT_EQ(view.messageEditor()->toPlainText(), "From the model") << "a failure keeps the input";
}

TEST_F(WindowFixture, TheSpinnerShowsOverTheSendButton) {
    auto m = model();
    ReportView view(m, [] {});
    view.show();
    m->setState(State::sending());
    const QImage spinner = view.sendSpinner()->grab().toImage();
    // Taken from the application, not from the button, whose own text colour is transparent while
    // sending.
    const QColor ink = QGuiApplication::palette().color(QPalette::ButtonText);
    int inked = 0;
    for (int y = 0; y < spinner.height(); ++y)
        for (int x = 0; x < spinner.width(); ++x) {
            const QColor pixel = spinner.pixelColor(x, y);
            // Counts drawn pixels whose red lies within 60 of the ink's; the margin allows for
            // blended edges.
            if (pixel.alpha() > 0 && std::abs(pixel.red() - ink.red()) < 60) ++inked;
        }
    EXPECT_GT(inked, 10) << "the arc is drawn in the button's visible ink";
}

TEST_F(WindowFixture, ServerTextShowsAsTwoPlainLinesAndTheWindowStaysOnScreen) {
    ReportWindowController controller;
    auto m = model();
    controller.show(m);
    const QRect screen = controller.window()->screen()->availableGeometry();
    // One text has a run of 2000 characters with no place to break; the other holds markup that a
    // label guessing its format would render.
    for (const QString& text :
         {"The report wasn't accepted (500): " + QString(2000, 'x'),
          QString("The report wasn't accepted (500): <b>bold</b> <img src=file:///etc/hostname> <a href=x>link</a> ") +
              QString(300, 'w') + " word"}) {
        m->setState(State::failed(text));
        QApplication::processEvents();
        controller.window()->adjustSize();
        QLabel* failure = controller.view()->failure();
        EXPECT_EQ(failure->textFormat(), Qt::PlainText);
        // Just the start is compared, as the rest may be cut to fit two lines.
        EXPECT_TRUE(failure->text().startsWith(text.left(40)));
        EXPECT_LE(failure->heightForWidth(failure->width()), 2 * failure->fontMetrics().lineSpacing() + 4);
        EXPECT_TRUE(screen.contains(controller.window()->frameGeometry())) << controller.window()->height();
        EXPECT_TRUE(controller.view()->sendButton()->isVisible());
    }

    auto sent = model();
    sent->setState(State::sent("<b>PV</b>" + QString(200, 'R')));
    controller.show(sent);
    EXPECT_EQ(controller.view()->referenceLabel()->textFormat(), Qt::PlainText);
    // 520 is the dialog's fixed width; a reference of over 200 characters mustn't ask for more.
    EXPECT_LT(controller.view()->referenceLabel()->sizeHint().width(), 520);
}

TEST_F(WindowFixture, AnUnsetServiceIsToldBeforeAnythingIsTyped) {
    // Replaces the configured Reports from SetUp(), so it has to run before model() binds to one.
    start(false);
    auto m = model();
    ReportView view(m, [] {});
    view.show();
    EXPECT_TRUE(view.failure()->isVisible());
    EXPECT_EQ(view.failure()->text(), "Reporting isn't set up in this build.");
    EXPECT_FALSE(view.sendButton()->isEnabled());
}

TEST_F(WindowFixture, TheCrashRowNamesTheCrashAndRemoveDeletesIt) {
    storeCrash();
    auto m = model();
    ReportView view(m, [] {});
    view.show();
    ASSERT_TRUE(view.crashRow()->isVisible());
    // The label's visible text may be shortened, so the whole of it is read from a property.
    EXPECT_EQ(view.crashLabel()->property("fullText").toString(),
              "Crash report from the crash " + ReportModel::describe(m->crash()->stored->date, now));
    view.removeCrashButton()->click();
    EXPECT_FALSE(view.crashRow()->isVisible());
    EXPECT_FALSE(QFile::exists(dir.filePath("crashes/00000000000000aa.json")));

    // A chosen file goes by its name, cut in the middle when it does not fit.
    const QString name = QString(120, 'x') + "-crash.ips";
    writeFile(dir.filePath(name), "{}");
    m->setFileChooser([&](const QString&, const QString&, const QString&) { return dir.filePath(name); });
    view.attachButton()->click();
    ASSERT_TRUE(view.crashRow()->isVisible());
    EXPECT_EQ(view.crashLabel()->property("fullText").toString(), "Crash report " + name);
    EXPECT_TRUE(view.crashLabel()->text().contains(QChar(0x2026)));
    EXPECT_TRUE(view.crashLabel()->text().endsWith("crash.ips"));
}

TEST_F(WindowFixture, ThePreviewUnfoldsWithWhatIsSent) {
    auto m = model();
    ReportView view(m, [] {});
    view.show();
    EXPECT_FALSE(view.preview()->isVisible());
    EXPECT_EQ(view.previewButton()->text(), "Show what's sent");
    // Turns the details off, so the preview's ending is a fixed text.
    view.detailsToggle()->click();
    view.previewButton()->click();
    EXPECT_TRUE(m->showDetails());
    EXPECT_EQ(view.previewButton()->text(), "Hide");
    // The preview unfolds by animation, so its height is waited for; the label on the button
    // changes at once.
    EXPECT_TRUE(waitUntil([&] { return view.preview()->height() > 100; }));
    EXPECT_TRUE(view.preview()->toPlainText().endsWith("\n\nNo technical details."));
    EXPECT_EQ(view.preview()->font().pixelSize(), 11);
    view.previewButton()->click();
    EXPECT_EQ(view.previewButton()->text(), "Show what's sent");
    // It stays visible until the fold has run to its end.
    EXPECT_TRUE(waitUntil([&] { return !view.preview()->isVisible(); }));
}

TEST_F(WindowFixture, ReceiptsShowTheReferenceOrTheWait) {
    struct Case {
        State state;
        QString title;
        bool reference;
    };
    // An empty reference still counts as sent and gets its row and copy button; a saved report
    // gets neither, and those accessors return null.
    const Case cases[] = {
        {State::sent("PV-7Q2"), "Sent to Vessik", true},
        {State::sent(""), "Sent to Vessik", true},
        {State::waiting(), "Saved, it'll be sent when you're online", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title.toStdString() + " " + c.state.text.toStdString());
        auto m = model();
        // Set before the view exists, so the view has to pick its page from the model when it is
        // built, not from a change.
        m->setState(c.state);
        ReportView view(m, [] {});
        view.show();
        ASSERT_NE(view.receipt(), nullptr);
        EXPECT_FALSE(view.form()->isVisible());
        EXPECT_EQ(view.receiptTitle()->text(), c.title);
        EXPECT_EQ(view.receiptSymbol()->property("symbol").toString(),
                  c.reference ? "checkmark.circle.fill" : "clock.fill");
        EXPECT_EQ(view.referenceRow() != nullptr, c.reference);
        EXPECT_EQ(view.copyButton() != nullptr, c.reference);
        if (c.reference) EXPECT_EQ(view.referenceLabel()->text(), c.state.text);
        else EXPECT_EQ(view.receiptText()->text(), "You're offline. pelvane sends the report the next time it opens with a connection.");
        EXPECT_EQ(view.defaultButton(), view.doneButton());
    }
}

TEST_F(WindowFixture, CopyingTheReferenceShowsCopiedUntilTwoSecondsAfterTheFirstPress) {
    auto m = model();
    m->setState(State::sent("PV-7Q2"));
    ReportView view(m, [] {});
    view.show();
    // This press starts the two seconds, and the one about a second later doesn't extend them.
    view.copyButton()->click();
    EXPECT_EQ(QGuiApplication::clipboard()->text(), "PV-7Q2");
    EXPECT_EQ(view.copyButton()->text(), "Copied");
    QTest::qWait(1000);
    view.copyButton()->click();
    EXPECT_TRUE(waitUntil([&] { return !view.copied(); }, 5000));
    EXPECT_EQ(view.copyButton()->text(), "Copy reference");
    // Released by the first press's timer, about one second before the second press's would end.
    QTest::qWait(1200);
    EXPECT_FALSE(view.copied());
}

TEST_F(WindowFixture, OneWindowShowsEachFreshModelAndClosingOnlyHides) {
    ReportWindowController controller;
    auto first = model();
    controller.show(first);
    QDialog* window = controller.window();
    ASSERT_NE(window, nullptr);
    EXPECT_EQ(window->windowTitle(), "Report a Problem");
    EXPECT_FALSE(window->isModal());
    EXPECT_TRUE(window->isVisible());
    EXPECT_EQ(window->width(), 520);
    EXPECT_EQ(window->minimumSize(), window->maximumSize()) << "not resizable";
    QTest::keyClicks(controller.view()->messageEditor(), "typed");

    auto second = model();
    // The dialog stays while its view is replaced: the text typed for the first model must not
    // appear under the second.
    controller.show(second);
    EXPECT_EQ(controller.window(), window);
    EXPECT_EQ(&controller.view()->model(), second.get());
    EXPECT_EQ(controller.view()->messageEditor()->toPlainText(), "");

    // Escape closes like Cancel; the window stays for the next showing.
    QTest::keyClick(controller.view()->messageEditor(), Qt::Key_Escape);
    EXPECT_FALSE(window->isVisible());
    // The test keeps no hold on this model, so the dialog has to share its ownership.
    controller.show(model());
    EXPECT_TRUE(window->isVisible());
    controller.view()->cancelButton()->click();
    EXPECT_FALSE(window->isVisible());
    EXPECT_EQ(second->state(), State::editing()) << "nothing was sent";

    // A receipt's Done closes as well, and Return presses it.
    auto sent = model();
    sent->setState(State::sent("PV-1"));
    controller.show(sent);
    EXPECT_TRUE(controller.view()->doneButton()->isDefault());
    controller.view()->doneButton()->click();
    EXPECT_FALSE(window->isVisible());
}

TEST_F(WindowFixture, TheFacadeShowsItsWindow) {
    // Ownership passes to reports in the next line; this pointer is good for as long as reports
    // keeps the window.
    auto* controller = new ReportWindowController;
    reports->setWindow(std::unique_ptr<ReportWindow>(controller));
    reports->showReceiptPreview("ABC");
    ASSERT_NE(controller->view(), nullptr);
    EXPECT_EQ(controller->view()->referenceLabel()->text(), "ABC");
    reports->showWindow();
    EXPECT_EQ(controller->view()->receipt(), nullptr);
    EXPECT_TRUE(controller->window()->isVisible());
}

TEST_F(WindowFixture, Screenshots) {
    // The crash and the log come first, so that the form shows both.
    storeCrash();
    writeFile(dir.filePath("errors.log"), now.toString(Qt::ISODate).toUtf8() + " error Couldn't save the capture.\n");
    ReportWindowController controller;
    auto form = model();
    // Opens the form with the preview unfolded, so the picture includes it.
    form->setShowDetails(true);
    controller.show(form);
    saveShot(controller.window(), "report-form.png");
    form->setState(State::failed("The report wasn't accepted (500): down"));
    saveShot(controller.window(), "report-form-failed.png");

    auto sent = model();
    sent->setState(State::sent("PV-7Q2K"));
    controller.show(sent);
    saveShot(controller.window(), "report-sent.png");

    auto waiting = model();
    waiting->setState(State::waiting());
    controller.show(waiting);
    saveShot(controller.window(), "report-waiting.png");
}
