/*
 * Provides an editor window that shows nothing: presenting it at once hands the unchanged image to
 * the output callback as a save and then reports the window closed.
 */
#include "Capture/Image/EditorWindow.h"

namespace pelvane {

namespace {

class SavingEditorWindow : public EditorWindow {
public:
    SavingEditorWindow(QImage image, Output output, Closed closed)
        : image_(std::move(image)), output_(std::move(output)), closed_(std::move(closed)) {}

    // Either callback may be empty. The image is delivered before the closing is reported.
    void present() override {
        if (output_) output_(EditorAction::save(), image_);
        if (closed_) closed_();
    }

private:
    QImage image_;
    Output output_;
    Closed closed_;
};

}  // namespace

std::unique_ptr<EditorWindow> EditorWindow::saving(const QImage& image, double, Output output, Closed closed) {
    return std::make_unique<SavingEditorWindow>(image, std::move(output), std::move(closed));
}

}  // namespace pelvane
