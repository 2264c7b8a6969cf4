#pragma once

#include <QFuture>
#include <QImage>
#include <QString>
#include <QStringList>
#include <optional>

namespace pelvane {

// Reads the text lines and the first barcode payload of an image, on the device (Tesseract and ZXing).
class TextRecognizer {
public:
    struct Result {
        // The recognised lines joined with "\n"; nothing when no line was recognised.
        std::optional<QString> text;
        // The payload of the first barcode that has a string form.
        std::optional<QString> code;
        bool operator==(const Result&) const = default;
    };

    // Runs on the thread pool. Fails only when the recogniser can't start (its language data is missing);
    // an image without text or codes gives an empty result. `dataPath` is the folder of the language
    // data, Tesseract's own when empty.
    static QFuture<Result> recognize(const QImage& image, const QString& dataPath = QString());

    // The languages to ask for, as BCP-47 identifiers: for each preferred language the first supported
    // entry that is it, begins with its base code and "-", or is the base code; no duplicates; "en-US"
    // last when missing. Without a supported list, just "en-US".
    static QStringList recognitionLanguages(const std::optional<QStringList>& supported, const QStringList& preferred);

    // Tesseract's language-data names and BCP-47 identifiers, both ways; nothing for unknown names.
    static std::optional<QString> identifier(const QString& dataName);
    static std::optional<QString> dataName(const QString& identifier);

    // What Tesseract reads best: grey, dark text on a light ground, small images doubled.
    static QImage prepared(const QImage& image);
};

}  // namespace pelvane
