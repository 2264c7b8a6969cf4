/*
 * Shows a report model in one reused dialog. Each showing swaps the previous view for a new one,
 * chooses the button Return presses, then centres and raises the window. When the view later
 * switches its content, the same button choice and resizing run again. The view's close callback
 * holds only a weak token, so it does nothing once the controller is gone.
 */
#include "HalvorReports/ReportWindowController.h"

#include "HalvorReports/ReportModel.h"
#include "HalvorReports/ReportView.h"
#include "Platform/Log.h"

#include <QDialog>
#include <QGuiApplication>
#include <QLayout>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QVBoxLayout>

namespace halvor {

namespace {

const char* contentName(const ReportModel& model) {
    switch (model.state().kind) {
    case ReportModel::State::Kind::sent: return "sent receipt";
    case ReportModel::State::Kind::waiting: return "waiting receipt";
    default: return "form";
    }
}

}  // namespace

ReportWindowController::ReportWindowController() : alive_(std::make_shared<ReportWindowController*>(this)) {}

ReportWindowController::~ReportWindowController() { delete window_.data(); }

void ReportWindowController::show(std::shared_ptr<ReportModel> model) {
    std::weak_ptr<ReportWindowController*> weak = alive_;
    auto close = [weak] {
        if (const auto self = weak.lock(); self && (*self)->window_) (*self)->window_->close();
    };

    if (!window_) {
        // A plain dialog that is not modal: Escape closes it, Return presses its default button, and
        // closing only hides it.
        window_ = new QDialog(nullptr, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                                           Qt::WindowCloseButtonHint);
        window_->setWindowTitle("Report a Problem");
        window_->setModal(false);
        window_->resize(520, 420);
        auto* layout = new QVBoxLayout(window_);
        layout->setContentsMargins(0, 0, 0, 0);
        // The window takes the size the content asks for and cannot be resized.
        layout->setSizeConstraint(QLayout::SetFixedSize);
    }

    // The old view leaves the layout at once, so it no longer counts towards the fixed size, but
    // is destroyed from the event loop, so a call still running inside it can finish.
    if (view_) {
        window_->layout()->removeWidget(view_);
        view_->deleteLater();
    }
    auto* view = new ReportView(std::move(model), close, window_);
    view_ = view;
    window_->layout()->addWidget(view);
    const auto pickDefault = [this, view] {
        if (QPushButton* button = view->defaultButton()) {
            button->setDefault(true);
            button->setFocus(Qt::OtherFocusReason);
        }
        window_->adjustSize();
    };
    // With the dialog as context, the connection ends when either the view or the dialog is
    // destroyed, so the captured view pointer is not used afterwards.
    QObject::connect(view, &ReportView::contentChanged, window_, pickDefault);
    pickDefault();
    if (!view->receipt()) view->messageEditor()->setFocus(Qt::OtherFocusReason);

    window_->adjustSize();
    // With 1920 by 1040 free from the origin and a 520 by 420 frame, the corner lands at 700, 310.
    if (QScreen* screen = QGuiApplication::primaryScreen()) {
        const QRect area = screen->availableGeometry();
        QRect frame = window_->frameGeometry();
        frame.moveCenter(area.center());
        window_->move(frame.topLeft());
    }
    window_->show();
    window_->raise();
    window_->activateWindow();
    // The model was moved into the view above, so its state is read back from there.
    pelvane::appLog("Reports").info("Report window shows the %s", contentName(view->model()));
}

}  // namespace halvor
