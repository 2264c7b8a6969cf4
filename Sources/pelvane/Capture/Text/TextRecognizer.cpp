/*
 * Reads text and a barcode from an image on a background thread. Barcodes are found first, because
 * their areas are painted white before the text is read. The text languages come from matching the
 * system's preferences against the installed data, by way of the table that links both naming
 * schemes. Each recognition starts its own engine; only the loaded library and the list of
 * languages per data folder are shared between calls. A quit makes the text step stop early and
 * give nothing.
 */
#include "Capture/Text/TextRecognizer.h"

#include "Capture/Shared/Background.h"
#include "Models/Error.h"
#include "Platform/LazyLibrary.h"
#include "Platform/Shutdown.h"

#include <QFile>
#include <QLocale>
#include <QRect>

#define ZX_USE_UTF8
#include <ZXing/ReadBarcode.h>
#include <tesseract/capi.h>
#include <tesseract/version.h>

#include <omp.h>

#include <array>
#include <cmath>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>

namespace pelvane {

namespace {

// Tesseract and the image libraries it links load with the first recognition, not with the program.
namespace tess {

// Two macros are needed so that the version macro is expanded before it is made a string: major
// version N gives "libtesseract.so.N", where a single # would give the macro's name. The library
// loaded thus matches the headers compiled against.
#define PELVANE_TEXT(x) #x
#define PELVANE_SONAME(major) "libtesseract.so." PELVANE_TEXT(major)
const LazyLibrary& library() {
    static const LazyLibrary library("Tesseract", {PELVANE_SONAME(TESSERACT_MAJOR_VERSION)});
    return library;
}
#undef PELVANE_SONAME
#undef PELVANE_TEXT

#define PELVANE_TESS(name) PELVANE_LAZY_FUNCTION(library, name)
PELVANE_TESS(TessBaseAPICreate)
PELVANE_TESS(TessBaseAPIDelete)
PELVANE_TESS(TessBaseAPIEnd)
PELVANE_TESS(TessBaseAPIInit2)
PELVANE_TESS(TessBaseAPIGetAvailableLanguagesAsVector)
PELVANE_TESS(TessDeleteTextArray)
PELVANE_TESS(TessBaseAPISetPageSegMode)
PELVANE_TESS(TessBaseAPISetVariable)
PELVANE_TESS(TessBaseAPISetImage)
PELVANE_TESS(TessBaseAPIRecognize)
PELVANE_TESS(TessBaseAPIGetIterator)
PELVANE_TESS(TessResultIteratorGetUTF8Text)
PELVANE_TESS(TessResultIteratorNext)
PELVANE_TESS(TessResultIteratorDelete)
PELVANE_TESS(TessDeleteText)
PELVANE_TESS(TessMonitorCreate)
PELVANE_TESS(TessMonitorDelete)
PELVANE_TESS(TessMonitorSetCancelFunc)
#undef PELVANE_TESS

// An engine, ended and deleted when it goes.
struct Engine {
    // Runs as soon as an Engine is made, so the library must be loaded by then; both places that
    // make one call load() just before.
    TessBaseAPI* api = TessBaseAPICreate();
    Engine() = default;
    // A copy would end and delete the same handle a second time.
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;
    ~Engine() {
        TessBaseAPIEnd(api);
        TessBaseAPIDelete(api);
    }
    // Zero means success. An empty path is passed as null, which leaves the choice of data folder
    // to Tesseract. Several languages are joined with "+".
    int init(const QByteArray& dataPath, const char* languages) {
        return TessBaseAPIInit2(api, dataPath.isEmpty() ? nullptr : dataPath.constData(), languages, tesseract::OEM_LSTM_ONLY);
    }
};

}  // namespace tess

struct LanguageName {
    const char* data;
    const char* identifier;
};

// Searched from either column, so each name must stay unique in its own. The array size has to
// follow the rows: a row too few would leave null strings at the end. Installed data without a row
// here is never offered.
constexpr std::array<LanguageName, 24> languageTable{{
    {"eng", "en-US"},   {"deu", "de-DE"},   {"fra", "fr-FR"},   {"ita", "it-IT"},   {"spa", "es-ES"},
    {"por", "pt-BR"},   {"nld", "nl-NL"},   {"dan", "da-DK"},   {"swe", "sv-SE"},   {"nor", "nb-NO"},
    {"fin", "fi-FI"},   {"pol", "pl-PL"},   {"ces", "cs-CZ"},   {"tur", "tr-TR"},   {"rus", "ru-RU"},
    {"ukr", "uk-UA"},   {"ell", "el-GR"},   {"heb", "he-IL"},   {"ara", "ar-SA"},   {"vie", "vi-VN"},
    {"chi_sim", "zh-Hans"}, {"chi_tra", "zh-Hant"}, {"jpn", "ja-JP"}, {"kor", "ko-KR"},
}};

// Images up to this many pixels are doubled: screen text at 1× is below the glyph size Tesseract's
// models were trained on.
constexpr qint64 upscaleLimit = 4'000'000;

// The installed languages per data folder, read once: finding them needs a full engine start.
std::optional<QStringList> supportedLanguages(const QByteArray& dataPath) {
    static std::mutex mutex;
    static std::map<QByteArray, std::optional<QStringList>> cache;
    // Held through the engine start, so a second caller waits for the first one's answer instead
    // of starting an engine as well.
    const std::lock_guard lock(mutex);
    if (const auto it = cache.find(dataPath); it != cache.end()) return it->second;
    std::optional<QStringList> supported;
    try {
        tess::library().load();
    } catch (const std::exception&) {
        // Returned without caching, so the next recognition tries to load the library again. A
        // failed engine start, by contrast, is remembered as an absent list.
        return std::nullopt;
    }
    tess::Engine engine;
    // An engine must start with some language before it can list the others, and English is the
    // one tried.
    if (engine.init(dataPath, "eng") == 0) {
        supported = QStringList();
        if (char** names = tess::TessBaseAPIGetAvailableLanguagesAsVector(engine.api)) {
            // The array ends with a null pointer and belongs to Tesseract, which frees it below.
            for (char** name = names; *name; ++name)
                if (const auto id = TextRecognizer::identifier(QString::fromUtf8(*name))) supported->append(*id);
            tess::TessDeleteTextArray(names);
        }
    }
    cache[dataPath] = supported;
    return supported;
}

struct Barcodes {
    std::optional<QString> firstCode;
    std::vector<QRect> areas;
};

Barcodes readBarcodes(const QImage& image) {
    const QImage rgbx = image.convertToFormat(QImage::Format_RGBX8888);
    // The view only points at the converted pixels, so `rgbx` has to outlive the scan.
    const ZXing::ImageView view(rgbx.constBits(), rgbx.width(), rgbx.height(), ZXing::ImageFormat::RGBX,
                                static_cast<int>(rgbx.bytesPerLine()));
    const auto hints = ZXing::DecodeHints().setTryHarder(true).setTryRotate(true);
    Barcodes found;
    for (const ZXing::Result& result : ZXing::ReadBarcodes(view, hints)) {
        if (!result.isValid()) continue;
        // Binary content has no text to offer, so a later readable code can still become the first
        // one. Its area is recorded all the same, because its modules disturb text recognition
        // just as much.
        if (!found.firstCode && result.contentType() != ZXing::ContentType::Binary)
            found.firstCode = QString::fromStdString(result.text());
        QRect area;
        const auto& position = result.position();
        // A code may be tilted, so the area is the box around all four corners, each taken as one
        // pixel. Corners (10, 10), (30, 12), (28, 32) and (8, 30) give columns 8 to 30 and rows 10
        // to 32.
        for (const auto& corner : {position.topLeft(), position.topRight(), position.bottomRight(), position.bottomLeft()})
            area |= QRect(corner.x, corner.y, 1, 1);
        found.areas.push_back(area);
    }
    return found;
}

// Barcode modules read as rows of junk glyphs and pull nearby text into their block: blank them out.
void blankOut(QImage& grey, const std::vector<QRect>& areas, double factor) {
    for (const QRect& area : areas) {
        // The margin is a twentieth of the longer side, rounded up. At factor 2, an area of
        // columns 10 to 29 becomes 20 to 59, and its margin of 2 widens that to 18 to 61. The cut
        // to the image keeps the writes below inside the rows.
        const int margin = static_cast<int>(std::ceil(std::max(area.width(), area.height()) * factor / 20));
        const QRect scaled = QRect(QPoint(int(area.left() * factor), int(area.top() * factor)),
                                   QPoint(int(std::ceil((area.right() + 1) * factor)) - 1,
                                          int(std::ceil((area.bottom() + 1) * factor)) - 1))
                                 .adjusted(-margin, -margin, margin, margin)
                                 .intersected(grey.rect());
        for (int y = scaled.top(); y <= scaled.bottom(); ++y)
            std::memset(grey.scanLine(y) + scaled.left(), 0xff, static_cast<size_t>(scaled.width()));
    }
}

// Throws when the library or its language data can't be loaded; a page without text, or a quit,
// gives an absent result.
std::optional<QString> lines(const QImage& image, const QByteArray& dataPath, const std::vector<QRect>& barcodes) {
    const std::optional<QStringList> supported = supportedLanguages(dataPath);
    QStringList names;
    for (const QString& id : TextRecognizer::recognitionLanguages(supported, QLocale::system().uiLanguages()))
        if (const auto name = TextRecognizer::dataName(id)) names << *name;
    if (!supported) names = QStringList{"eng"};

    try {
        tess::library().load();
    } catch (const std::exception& error) {
        throw SystemError(QStringLiteral("tesseract"), 2,
                          QStringLiteral("The text recognizer couldn't be loaded: %1").arg(QString::fromLocal8Bit(error.what())));
    }
    tess::Engine engine;
    // German followed by English is passed as "deu+eng".
    if (engine.init(dataPath, names.join('+').toLatin1().constData()) != 0)
        throw SystemError(QStringLiteral("tesseract"), 1,
                          QStringLiteral("The text recognizer couldn't load its language data."));
    tess::TessBaseAPISetPageSegMode(engine.api, tesseract::PSM_AUTO);
    // Screen pixels carry no resolution; a fixed one keeps Tesseract from guessing (and warning).
    tess::TessBaseAPISetVariable(engine.api, "user_defined_dpi", "300");
    QImage grey = TextRecognizer::prepared(image);
    // The areas are in pixels of the original, so they are scaled by what `prepared` did, 1 or 2.
    // Blanking comes after it because only then is the ground light, which white blends into.
    blankOut(grey, barcodes, double(grey.width()) / image.width());
    tess::TessBaseAPISetImage(engine.api, grey.constBits(), grey.width(), grey.height(), 1,
                              static_cast<int>(grey.bytesPerLine()));
    // A quit does not wait for the rest of a big page.
    const std::unique_ptr<ETEXT_DESC, void (*)(ETEXT_DESC*)> monitor(tess::TessMonitorCreate(),
                                                                     [](ETEXT_DESC* m) { tess::TessMonitorDelete(m); });
    tess::TessMonitorSetCancelFunc(monitor.get(), [](void*, int) { return Shutdown::begun(); });
    // The second test drops a page that a quit cut short.
    if (tess::TessBaseAPIRecognize(engine.api, monitor.get()) != 0 || Shutdown::begun()) return std::nullopt;

    QStringList found;
    // Declared after the engine and so destroyed before it, since the iterator walks the engine's
    // results.
    const std::unique_ptr<TessResultIterator, void (*)(TessResultIterator*)> it(
        tess::TessBaseAPIGetIterator(engine.api), [](TessResultIterator* iterator) { tess::TessResultIteratorDelete(iterator); });
    if (it) {
        do {
            char* text = tess::TessResultIteratorGetUTF8Text(it.get(), tesseract::RIL_TEXTLINE);
            // In a do-while loop, continue goes on to the condition, so the iterator still
            // advances past a line without text.
            if (!text) continue;
            QString line = QString::fromUtf8(text);
            tess::TessDeleteText(text);
            // Tesseract ends every line with a line feed of its own, and a paragraph with a second one.
            while (line.endsWith(QLatin1Char('\n'))) line.chop(1);
            // Trimming serves only this test; a kept line retains its leading spaces.
            if (line.trimmed().isEmpty()) continue;
            found << line;
        } while (tess::TessResultIteratorNext(it.get(), tesseract::RIL_TEXTLINE));
    }
    if (found.isEmpty()) return std::nullopt;
    return found.join('\n');
}

}  // namespace

// The image is captured by value, sharing its pixels, so the caller may let go of its own at once.
// A null image gives an empty result.
QFuture<TextRecognizer::Result> TextRecognizer::recognize(const QImage& image, const QString& dataPath) {
    const QByteArray path = QFile::encodeName(dataPath);
    return runInBackground([image, path] {
        // Tesseract's OpenMP teams (which ask for their thread counts outright) only make a busy machine
        // busier. No active parallel level on this thread runs each of them on this thread alone.
        omp_set_max_active_levels(0);
        Result result;
        if (image.isNull()) return result;
        const Barcodes barcodes = readBarcodes(image);
        result.text = lines(image, path, barcodes.areas);
        result.code = barcodes.firstCode;
        return result;
    });
}

// Keeps the order of preference and takes the first available match for each entry. With de-DE and
// en-US installed, a preference for de-AT is reduced to "de", matches de-DE, and gives de-DE,
// en-US.
QStringList TextRecognizer::recognitionLanguages(const std::optional<QStringList>& supported,
                                                 const QStringList& preferred) {
    const QStringList available = supported.value_or(QStringList{"en-US"});
    QStringList result;
    for (const QString& p : preferred) {
        const QLocale locale(p);
        QString base = p;
        // A tag Qt doesn't know becomes the C locale, which has no useful language code, so the
        // tag itself is compared.
        if (locale.language() != QLocale::C && locale.language() != QLocale::AnyLanguage)
            base = QLocale::languageToCode(locale.language());
        for (const QString& s : available) {
            // The hyphen stops a short code from matching a longer one that begins with the same
            // letters.
            if (s == p || s.startsWith(base + '-') || s == base) {
                // Two preferences such as de-AT and de-CH lead to the same data, which is listed
                // once.
                if (!result.contains(s)) result << s;
                break;
            }
        }
    }
    // English goes in last if nothing put it in earlier, so the list is never empty.
    if (!result.contains("en-US")) result << "en-US";
    return result;
}

std::optional<QString> TextRecognizer::identifier(const QString& dataName) {
    for (const LanguageName& entry : languageTable)
        if (dataName == QLatin1String(entry.data)) return QString::fromLatin1(entry.identifier);
    return std::nullopt;
}

// The reverse of `identifier`: "de-DE" gives "deu", and an identifier outside the table gives
// nothing.
std::optional<QString> TextRecognizer::dataName(const QString& identifier) {
    for (const LanguageName& entry : languageTable)
        if (identifier == QLatin1String(entry.identifier)) return QString::fromLatin1(entry.data);
    return std::nullopt;
}

QImage TextRecognizer::prepared(const QImage& image) {
    QImage grey = image.convertToFormat(QImage::Format_Grayscale8);
    // The ground is what most pixels are: a dark median means light text on dark, which Tesseract's
    // binarisation reads poorly, so it is turned around.
    std::array<qint64, 256> histogram{};
    for (int y = 0; y < grey.height(); ++y) {
        // Rows are fetched one by one because QImage pads each to a multiple of four bytes.
        const uchar* row = grey.constScanLine(y);
        for (int x = 0; x < grey.width(); ++x) ++histogram[row[x]];
    }
    const qint64 half = qint64(grey.width()) * grey.height() / 2;
    qint64 seen = 0;
    int median = 0;
    // Counts up from black until more than half the pixels are seen. With 60 pixels of value 20
    // and 40 of value 230, half is 50 and the median is 20, so the image is inverted to 235 and
    // 25. The loop needs no test at 255, the only value left.
    for (; median < 255; ++median) {
        seen += histogram[static_cast<size_t>(median)];
        if (seen > half) break;
    }
    if (median < 128) grey.invertPixels();
    // 2000 × 2000 is just within the limit and becomes 4000 × 4000; 2560 × 1600 is over it and
    // keeps its size.
    if (qint64(grey.width()) * grey.height() <= upscaleLimit)
        grey = grey.scaled(grey.width() * 2, grey.height() * 2, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    return grey;
}

}  // namespace pelvane
