#pragma once

#include "HalvorReports/ReportView.h"
#include "HalvorReports/Reports.h"

#include <QDialog>
#include <QPointer>

namespace halvor {

// Keeps the one "Report a Problem" window and shows a fresh view of each model in it, centred and in
// front. The window is made on the first showing; closing it only hides it. GUI thread only.
class ReportWindowController : public ReportWindow {
public:
    ReportWindowController();
    ~ReportWindowController() override;

    void show(std::shared_ptr<ReportModel> model) override;

    QDialog* window() const { return window_; }
    ReportView* view() const { return view_; }

private:
    QPointer<QDialog> window_;
    QPointer<ReportView> view_;
    std::shared_ptr<ReportWindowController*> alive_;
};

}  // namespace halvor
