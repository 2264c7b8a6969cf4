// The output service against real folders, real encoders and a recording clipboard.
#include "Await.h"
#include "Capture/Shared/ClipboardImage.h"
#include "Capture/Shared/ImageEncoder.h"
#include "Capture/Shared/OutputService.h"
#include "Models/AppError.h"
#include "Platform/FileClaim.h"
#include "Platform/UserDefaults.h"
#include "Support/TestEnvironment.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QImage>
#include <QImageReader>
#include <QMimeData>
#include <QPainter>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QUrl>
#include <QtConcurrent>

#include <libheif/heif.h>
#include <png.h>

#include <atomic>
#include <cstring>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

using namespace pelvane;
using test::await;

namespace {

// One recorded call to the service's notify collaborator. The fixture appends one for each call,
// so an empty list proves that nothing was announced.
struct Notice {
    QString title, body;
    double seconds;
    QString reveal;
};

// Paints the top-left quarter red and the bottom-right one blue. The other two stay white, or
// fully transparent when translucent, so a decoded file can be checked for colour, alpha and
// orientation.
QImage pattern(int width, int height, bool translucent = false) {
    QImage image(width, height, QImage::Format_ARGB32_Premultiplied);
    image.fill(translucent ? QColor(0, 0, 0, 0) : QColor(255, 255, 255));
    QPainter painter(&image);
    painter.fillRect(0, 0, width / 2, height / 2, QColor(200, 30, 40));
    // Subtracting the half rather than reusing it covers odd sizes: a width of 9 gives 4 red
    // columns and 5 blue ones, with no gap at the edge.
    painter.fillRect(width / 2, height / 2, width - width / 2, height - height / 2, QColor(20, 60, 220));
    return image;
}

// A busy image: every pixel differs from its neighbours, in colour and (when translucent) in alpha.
QImage noise(int width, int height, QImage::Format format, quint32 seed = 7) {
    QImage image(width, height, QImage::Format_ARGB32);
    // The fixed seed makes the same arguments yield the same pixels on each run, so a failing
    // comparison can be repeated.
    QRandomGenerator random(seed);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            // One random number feeds red from bits 0 to 7, green from bits 8 to 15 and alpha from
            // bits 24 to 31. Blue comes from the position instead. Alpha is random for each format
            // except RGB32.
            const quint32 v = random.generate();
            const int alpha = format == QImage::Format_RGB32 ? 255 : int(v >> 24);
            image.setPixel(x, y, qRgba(int(v & 255), int((v >> 8) & 255), (x * 7 + y) & 255, alpha));
        }
    // Pixels are set in straight ARGB32 and converted once at the end, so premultiplied and opaque
    // variants come from the same drawing step.
    return image.convertToFormat(format);
}

// The chunk types of a PNG file in order.
QStringList pngChunks(const QByteArray& png) {
    QStringList types;
    // Starts behind the 8-byte PNG signature. The condition makes sure that a chunk's length and
    // type, 8 bytes together, can be read before they are touched.
    for (qsizetype at = 8; at + 8 <= png.size();) {
        const auto* p = reinterpret_cast<const uchar*>(png.constData() + at);
        // PNG stores lengths with the highest byte first, so the value is put together by hand and
        // doesn't depend on the machine's byte order.
        const quint32 length = quint32(p[0]) << 24 | quint32(p[1]) << 16 | quint32(p[2]) << 8 | p[3];
        types << QString::fromLatin1(png.constData() + at + 4, 4);
        // The 12 bytes are length, type and checksum, which the length field leaves out. IHDR with
        // 13 data bytes thus moves the position from 8 to 33.
        at += 12 + qsizetype(length);
    }
    return types;
}

// Decodes with libpng's own reader into straight RGBA.
QImage decodeWithLibpng(const QByteArray& png) {
    png_image reader{};
    // libpng's simplified reader refuses a struct whose version isn't set, so this has to come
    // before the first call.
    reader.version = PNG_IMAGE_VERSION;
    // A failure at either libpng step returns a null image, which equals none of the expected
    // images, so callers need no error check of their own.
    if (!png_image_begin_read_from_memory(&reader, png.constData(), size_t(png.size()))) return {};
    reader.format = PNG_FORMAT_BGRA;  // QImage::Format_ARGB32's byte order on little-endian machines
    QImage image(int(reader.width), int(reader.height), QImage::Format_ARGB32);
    if (!png_image_finish_read(&reader, nullptr, image.bits(), int(image.bytesPerLine()), nullptr)) return {};
    return image;
}

// A file that can't be opened gives the same empty array as an empty file, so callers have to
// check the content they expect.
QByteArray readAll(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// A tmpfs mounted on `path` for one test, gone with it. Needs the right to mount (tests run as root here).
class ScratchMount {
public:
    ScratchMount(const QString& path, unsigned long flags, const char* options) : path_(QFile::encodeName(path)) {
        // The mount point has to exist before mount is called.
        QDir().mkpath(path);
        // A refused mount is only remembered here. The tests ask mounted() and then skip or leave
        // out the case that needs it.
        mounted_ = ::mount("tmpfs", path_.constData(), "tmpfs", flags, options) == 0;
    }
    ~ScratchMount() {
        // A detached unmount succeeds even while a file on the mount is still open, where a plain
        // one would fail as busy. Without a mount there is nothing to undo.
        if (mounted_) ::umount2(path_.constData(), MNT_DETACH);
    }
    bool mounted() const { return mounted_; }

private:
    QByteArray path_;
    bool mounted_ = false;
};

// Hidden files are listed too, so a leftover temporary file with a leading dot would show up in
// the counts. A folder that doesn't exist gives an empty list.
QStringList captureFiles(const QString& folder) {
    return QDir(folder).entryList(QDir::Files | QDir::Hidden, QDir::Name);
}

// Builds an output service whose clock, clipboard, notices and save folder are all members of the
// fixture. Tests steer the service by changing those members and read back what it did from the
// recorded ones.
class OutputServiceTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir.isValid());
        store = std::make_unique<UserDefaults>(dir.filePath("settings.json"));
        settings = std::make_unique<AppSettings>(*store, dir.filePath("autostart.desktop"));
        // The path is only named, not created: the service has to make the folder itself, and a
        // test that expects no save checks that it is still absent.
        folder = dir.filePath("Shots");
        service = makeService();
    }

    std::unique_ptr<OutputService> makeService() {
        // The lambdas capture the fixture and read its members when called, so a test may change
        // the folder, the time or the clipboard's answer after SetUp and the existing service
        // follows.
        OutputService::Collaborators c;
        c.notify = [this](const QString& title, const QString& body, double seconds, const QString& reveal) {
            notices.push_back({title, body, seconds, reveal});
        };
        c.clock = [this] { return now; };
        c.clipboard = [this](QMimeData* data) {
            // Takes ownership even when a failure is to be reported. Each call frees the previous
            // data, so a raw pointer taken from the clipboard earlier is dead after the next copy.
            clipboard.reset(data);
            return clipboardWorks;
        };
        c.saveFolder = [this] {
            // Counts each request for the folder, while the returned closure counts the releases.
            // Tests use the two to show that access was given back, also after errors, or was not
            // asked for at all.
            ++accesses;
            return AppSettings::SaveDirectoryAccess{folder, [this] { ++stops; }};
        };
        return std::make_unique<OutputService>(*settings, c);
    }

    // Members are destroyed in reverse order: the service goes before the settings and store it
    // was built on, and this folder goes after all of them.
    QTemporaryDir dir;
    std::unique_ptr<UserDefaults> store;
    std::unique_ptr<AppSettings> settings;
    std::unique_ptr<OutputService> service;
    QString folder;
    // The clock stands still, so saves that use it fall into the same second and compete for one
    // file name.
    QDateTime now{QDate(2026, 12, 13), QTime(21, 49, 33)};
    std::vector<Notice> notices;
    std::unique_ptr<QMimeData> clipboard;
    bool clipboardWorks = true;
    int accesses = 0, stops = 0;
};

}  // namespace

TEST(OutputNames, TimestampAndExtensions) {
    EXPECT_EQ(OutputService::timestamp(QDateTime(QDate(2026, 12, 13), QTime(21, 49, 33))), "2026-12-13-214933");
    EXPECT_EQ(OutputService::timestamp(QDateTime(QDate(2027, 1, 2), QTime(3, 4, 5))), "2027-01-02-030405");
    EXPECT_EQ(OutputService::extension(SaveFormat::png), "png");
    EXPECT_EQ(OutputService::extension(SaveFormat::jpeg), "jpeg");
    EXPECT_EQ(OutputService::extension(SaveFormat::heic), "heic");
    // The source's own extension wins and keeps its case. Without one the kind decides, and text
    // falls back to dat. A dot in a folder name or at the start of a file name doesn't begin an
    // extension.
    const struct {
        const char* source;
        CaptureKind kind;
        const char* ext;
    } cases[] = {
        {"/tmp/rec.mp4", CaptureKind::video, "mp4"},     {"/tmp/REC.MP4", CaptureKind::video, "MP4"},
        {"/tmp/anim", CaptureKind::gif, "gif"},          {"/tmp/clip", CaptureKind::video, "mp4"},
        {"/tmp/still", CaptureKind::image, "png"},       {"/tmp/words", CaptureKind::text, "dat"},
        {"/tmp/a.b/movie", CaptureKind::video, "mp4"},   {"/tmp/.hidden", CaptureKind::gif, "gif"},
    };
    for (const auto& c : cases) EXPECT_EQ(OutputService::extension(c.source, c.kind), c.ext) << c.source;
}

TEST_F(OutputServiceTest, EveryFormatDecodesBackToTheSameSize) {
    for (const SaveFormat format : allCases<SaveFormat>()) {
        // writeToDisk is static and takes folder, format and time directly, so neither the
        // settings nor the collaborators play a part here.
        const QString file = OutputService::writeToDisk(pattern(64, 48), folder, format, now);
        EXPECT_EQ(QFileInfo(file).fileName(), "pelvane-2026-12-13-214933." + rawValue(format)) << file.toStdString();
        // HEIC stops after the name check, since its content is decoded with libheif in the next
        // test.
        if (format == SaveFormat::heic) continue;
        QImageReader reader(file);
        EXPECT_EQ(reader.format(), format == SaveFormat::png ? "png" : "jpeg");
        const QImage back = reader.read();
        EXPECT_EQ(back.size(), QSize(64, 48));
        // The point (5, 5) lies well inside the red quarter, which spans 32 by 24 pixels. JPEG is
        // lossy, hence the margin of 8 around the painted red of 200.
        EXPECT_LE(std::abs(back.pixelColor(5, 5).red() - 200), 8);
    }
}

TEST_F(OutputServiceTest, HeicDecodesWithLibheifKeepingAlphaEvenForTinyImages) {
    settings->setSaveFormat(SaveFormat::heic);
    for (const QSize size : {QSize(64, 48), QSize(4, 4)}) {
        // The width is added as seconds, so the two files get different names: 21:50:37 for the
        // 64-pixel image and 21:49:37 for the 4-pixel one.
        const QString file = OutputService::writeToDisk(pattern(size.width(), size.height(), true), folder,
                                                        SaveFormat::heic, now.addSecs(size.width()));
        heif_context* context = heif_context_alloc();
        ASSERT_EQ(heif_context_read_from_file(context, QFile::encodeName(file).constData(), nullptr).code, heif_error_Ok);
        heif_image_handle* handle = nullptr;
        ASSERT_EQ(heif_context_get_primary_image_handle(context, &handle).code, heif_error_Ok);
        EXPECT_EQ(heif_image_handle_get_width(handle), size.width());
        EXPECT_EQ(heif_image_handle_get_height(handle), size.height());
        EXPECT_TRUE(heif_image_handle_has_alpha_channel(handle));
        heif_image* decoded = nullptr;
        ASSERT_EQ(heif_decode_image(handle, &decoded, heif_colorspace_RGB, heif_chroma_interleaved_RGBA, nullptr).code,
                  heif_error_Ok);
        int stride = 0;
        // A decoded row may be longer than width times 4 bytes, so rows are reached through the
        // stride. Offset 3 within a pixel is its alpha.
        const uint8_t* pixels = heif_image_get_plane_readonly(decoded, heif_channel_interleaved, &stride);
        // The bottom-left quarter stays transparent, the top-left one is opaque red.
        EXPECT_LE(pixels[(size.height() - 1) * stride + 3], 10);
        // Bounds rather than exact values, because lossy coding may shift the painted alpha of 255
        // and red of 200, above all in the 4 by 4 image.
        EXPECT_GE(pixels[3], 245);
        EXPECT_GE(pixels[0], 150);
        heif_image_release(decoded);
        heif_image_handle_release(handle);
        heif_context_free(context);
    }
}

TEST_F(OutputServiceTest, SameSecondGetsSuffixesAndNothingIsOverwritten) {
    // The widths 8, 9 and 10 tell the three images apart, so reading them back shows which save
    // produced which file.
    QStringList names;
    for (int i = 0; i < 3; ++i)
        names << QFileInfo(OutputService::writeToDisk(pattern(8 + i, 8), folder, SaveFormat::png, now)).fileName();
    // The first file keeps the plain name and the second gets -2, so there is no -1.
    EXPECT_EQ(names, QStringList({"pelvane-2026-12-13-214933.png", "pelvane-2026-12-13-214933-2.png",
                                  "pelvane-2026-12-13-214933-3.png"}));
    EXPECT_EQ(QImage(folder + "/" + names[0]).width(), 8);
    EXPECT_EQ(QImage(folder + "/" + names[1]).width(), 9);
    EXPECT_EQ(captureFiles(folder).size(), 3);
}

TEST_F(OutputServiceTest, ConcurrentSavesInOneSecondNeverShareAName) {
    constexpr int count = 16;
    // Sized before the threads start: each thread writes to its own element and the vector never
    // reallocates, so no lock is needed.
    std::vector<QString> files(count);
    std::vector<std::thread> threads;
    for (int i = 0; i < count; ++i)
        threads.emplace_back([&, i] { files[i] = OutputService::writeToDisk(pattern(10 + i, 10), folder, SaveFormat::png, now); });
    for (auto& t : threads) t.join();
    QSet<QString> unique(files.begin(), files.end());
    // The set merges equal paths, so a name handed out twice would make it smaller than 16.
    EXPECT_EQ(unique.size(), count);
    const QStringList listed = captureFiles(folder);
    EXPECT_EQ(listed.size(), count) << "no temporary file is left behind";
    // The widths run from 10 to 25, one for each thread, so a file overwritten or mixed up by
    // another thread gives the wrong width.
    for (int i = 0; i < count; ++i) EXPECT_EQ(QImage(files[i]).width(), 10 + i) << "each file holds its own image";
}

TEST_F(OutputServiceTest, CopyWithoutKeepingCopiesWritesNoFile) {
    settings->setSaveCopies(false);
    const auto result = await(service->copy(pattern(1920, 1080)));
    // A ready result that holds nullopt means that the copy worked and no file was kept, as
    // opposed to a future that ended with an exception.
    ASSERT_TRUE(result.isResultReadyAt(0));
    EXPECT_EQ(result.result(), std::nullopt);
    EXPECT_FALSE(QDir(folder).exists());
    ASSERT_TRUE(clipboard);
    // No text/uri-list among the formats, since there is no file to point to.
    EXPECT_EQ(clipboard->formats(), QStringList({"image/png", "image/tiff"}));
    EXPECT_EQ(QImage::fromData(clipboard->data("image/png")).size(), QSize(1920, 1080));
    EXPECT_EQ(QImage::fromData(clipboard->data("image/tiff"), "tiff").size(), QSize(1920, 1080));
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0].title, "Copied to clipboard");
    EXPECT_EQ(notices[0].body, QString::fromUtf8("1920×1080 screenshot"));
    EXPECT_EQ(notices[0].seconds, 2);
    EXPECT_TRUE(notices[0].reveal.isEmpty());
    // The save folder wasn't even asked for, which matters because asking opens an access that has
    // to be released.
    EXPECT_EQ(accesses, 0);
}

TEST_F(OutputServiceTest, CopyKeepingCopiesSavesAndPutsAllThreeForms) {
    settings->setSaveCopies(true);
    const auto result = await(service->copy(pattern(30, 20)));
    // The optional holds the saved path here. An empty one would throw from value() and fail the
    // test.
    const QString file = result.result().value();
    EXPECT_TRUE(QFile::exists(file));
    ASSERT_TRUE(clipboard);
    EXPECT_EQ(clipboard->urls(), QList<QUrl>({QUrl::fromLocalFile(file)}));
    EXPECT_TRUE(clipboard->hasFormat("image/png"));
    EXPECT_TRUE(clipboard->hasFormat("image/tiff"));
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0].title, "Copied to clipboard");
    EXPECT_EQ(notices[0].body, "pelvane-2026-12-13-214933.png");
    EXPECT_EQ(notices[0].reveal, file);
    EXPECT_EQ(stops, 1);
}

TEST_F(OutputServiceTest, AFailedClipboardWriteIsNeverReportedAsCopied) {
    clipboardWorks = false;
    // Runs once without and once with a kept copy, because the clipboard step comes up in both
    // paths and has to report its failure in both.
    for (const bool keep : {false, true}) {
        settings->setSaveCopies(keep);
        auto result = await(service->copy(pattern(10, 10)));
        try {
            // waitForFinished rethrows the exception stored in the future, so reaching the next
            // line means that the copy claimed success.
            result.waitForFinished();
            FAIL() << "copy succeeded without a clipboard";
        } catch (const AppError& error) {
            EXPECT_EQ(error.kind(), AppError::Kind::fileIOFailed);
        }
    }
    EXPECT_TRUE(notices.empty());
    // Only the round that keeps a copy opens the save folder, so two rounds give one release, and
    // it happens although the copy failed.
    EXPECT_EQ(stops, 1);
}

TEST_F(OutputServiceTest, HandleSavesCopiesWithTheFileAndNotifies) {
    settings->setSaveFormat(SaveFormat::jpeg);
    const QString file = await(service->handle(pattern(40, 30), true)).result();
    EXPECT_EQ(QFileInfo(file).fileName(), "pelvane-2026-12-13-214933.jpeg");
    EXPECT_EQ(QImage(file).size(), QSize(40, 30));
    EXPECT_EQ(clipboard->urls().value(0).toLocalFile(), file);
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0].title, "Screenshot saved");
    EXPECT_EQ(notices[0].body, "pelvane-2026-12-13-214933.jpeg");
    EXPECT_EQ(notices[0].reveal, file);

    // Saves again in the same second but without a notice. The notice count stays at one while the
    // releases rise to two, one for each handle call.
    await(service->handle(pattern(40, 30), false)).result();
    EXPECT_EQ(notices.size(), 1u) << "no notice without notify";
    EXPECT_EQ(stops, 2);
}

TEST_F(OutputServiceTest, AnUnusableFolderIsReportedWithItsReasonAndTheCaptureStaysOnTheClipboard) {
    // An ordinary file placed where the path needs a directory: creating blocker/Shots below it
    // fails with "Not a directory", for root as well.
    QFile blocker(dir.filePath("blocker"));
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    // Permission bits stop no one as root, a read-only file system stops everyone.
    ScratchMount readOnly(dir.filePath("readonly"), MS_RDONLY, "size=64k");

    const QString source = dir.filePath("rec.mp4");
    // Opening for writing creates the empty recording, and the temporary QFile closes it at the
    // end of the statement.
    QFile(source).open(QIODevice::WriteOnly);
    QList<std::pair<QString, QString>> bad{{dir.filePath("blocker/Shots"), "Not a directory"}};
    // The read-only case joins in only if the mount worked, so the test still covers the first
    // case without the right to mount.
    if (readOnly.mounted()) bad.append({dir.filePath("readonly"), "Read-only file system"});
    for (const auto& [path, reason] : bad) {
        folder = path;
        settings->setSaveCopies(true);
        // Operation 0 is handle, 1 is saveFile and 2 is copy with copies kept. Each has to fail
        // with the same kind of error, path and reason.
        for (int op = 0; op < 3; ++op) {
            // Cleared for each operation, so that data left by the one before can't satisfy the
            // clipboard checks below.
            clipboard.reset();
            QFuture<QString> future = op == 0 ? service->handle(pattern(4, 4), true)
                                     : op == 1 ? service->saveFile(source, CaptureKind::video)
                                               : QFuture<QString>();
            // copy yields an optional path and therefore another future type, so it has its own
            // variable and the shared one stays empty for operation 2.
            QFuture<std::optional<QString>> copied;
            if (op == 2) copied = await(service->copy(pattern(4, 4)));
            else await(future);
            try {
                if (op == 2) copied.waitForFinished();
                else future.waitForFinished();
                FAIL() << "no error for " << path.toStdString();
            } catch (const AppError& error) {
                EXPECT_EQ(error.kind(), AppError::Kind::saveFolderUnavailable) << op;
                EXPECT_EQ(error.text(), path);
                EXPECT_EQ(error.reason(), reason) << op;
                EXPECT_TRUE(error.localizedDescription().endsWith(" (" + reason + ")"))
                    << error.localizedDescription().toStdString();
            }
            if (op == 1) continue;  // a recording stays where it was
            ASSERT_TRUE(clipboard) << "a capture that can't be saved is kept on the clipboard, op " << op;
            EXPECT_EQ(QImage::fromData(clipboard->data("image/png")).size(), QSize(4, 4));
            // The save failed, so the clipboard holds the image alone and no link to a file that
            // doesn't exist.
            EXPECT_FALSE(clipboard->hasUrls());
        }
        EXPECT_TRUE(QFile::exists(source));
    }
    // Each operation releases the folder once in spite of its error: 3 releases for one bad
    // folder, 6 when the read-only one is included.
    EXPECT_EQ(stops, 3 * bad.size());
    EXPECT_TRUE(notices.empty());
}

TEST_F(OutputServiceTest, AFullDiskIsToldInTheDisksOwnWords) {
    ScratchMount full(dir.filePath("small"), 0, "size=64k");
    if (!full.mounted()) GTEST_SKIP() << "needs the right to mount a small file system";
    folder = dir.filePath("small/Shots");
    // Noise does not compress: far more than the file system holds.
    const QImage image = noise(400, 300, QImage::Format_RGB32);
    try {
        await(service->handle(image, true)).waitForFinished();
        FAIL() << "saved onto a full disk";
    } catch (const AppError& error) {
        ASSERT_EQ(error.kind(), AppError::Kind::fileIOFailed);
        EXPECT_EQ(error.localizedDescription(), "File write failed: No space left on device");
    }
    // Hidden files count here as well, so a temporary file left by the failed write would be
    // noticed.
    EXPECT_TRUE(captureFiles(folder).isEmpty()) << "nothing partly written is left";
    ASSERT_TRUE(clipboard);
    // The clipboard has the complete image, pixel for pixel, even though no file could be written
    // from it. RGB32 on both sides keeps a difference in format from counting as a difference in
    // content.
    EXPECT_EQ(QImage::fromData(clipboard->data("image/png")).convertToFormat(QImage::Format_RGB32), image);
    EXPECT_TRUE(notices.empty());
}

TEST_F(OutputServiceTest, ARelativeSaveFolderIsTakenFromHome) {
    // HOME belongs to the whole process, so the old value is kept and put back at the end for the
    // tests that follow.
    const QByteArray home = qgetenv("HOME");
    qputenv("HOME", QFile::encodeName(dir.filePath("home")));
    // The collaborators are given in the order notify, clock, clipboard and save folder. With no
    // save folder function the service takes the path from the settings, which is the route tested
    // here.
    OutputService own(*settings, {nullptr, [this] { return now; },
                                  [this](QMimeData* data) {
                                      clipboard.reset(data);
                                      return true;
                                  },
                                  nullptr});
    // Relative and with a step back: below the changed HOME it has to come out as home/Shots, with
    // Pictures/.. resolved.
    settings->setSaveDirectoryPath("Pictures/../Shots");
    const QString file = await(own.handle(pattern(6, 6), false)).result();
    EXPECT_EQ(file, dir.filePath("home/Shots/pelvane-2026-12-13-214933.png"));
    // Compares the URL's text, so a leftover ".." or a relative path on the clipboard would show.
    EXPECT_EQ(clipboard->urls().value(0).toString(), "file://" + file);

    // No folder at all is refused rather than taken as the root or the working folder.
    settings->setSaveDirectoryPath("");
    EXPECT_THROW(await(own.handle(pattern(6, 6), false)).waitForFinished(), AppError);
    qputenv("HOME", home);
}

TEST_F(OutputServiceTest, AnEncoderFailureInAWritableFolderIsAFileError) {
    try {
        // A null image makes the encoder fail while the folder is fine, so the error has to be
        // fileIOFailed and not saveFolderUnavailable.
        await(service->handle(QImage(), true)).waitForFinished();
        FAIL();
    } catch (const AppError& error) {
        ASSERT_EQ(error.kind(), AppError::Kind::fileIOFailed);
        // The encoder's own error travels inside the AppError, and its text becomes the part after
        // "File write failed: ".
        const auto* system = dynamic_cast<const SystemError*>(error.underlying());
        ASSERT_TRUE(system);
        EXPECT_EQ(system->code(), -4);
        EXPECT_EQ(error.localizedDescription(), "File write failed: image finalize failed");
    }
    EXPECT_TRUE(captureFiles(folder).isEmpty()) << "no partly written file";
    EXPECT_EQ(stops, 1);
}

TEST_F(OutputServiceTest, SaveFileMovesRecordingsKeepingTheirExtension) {
    QDir().mkpath(folder);
    // Occupies the exact name the move would choose, upper-case extension included, so the
    // recording has to go to the name with -2.
    QFile taken(folder + "/pelvane-2026-12-13-214933.MP4");
    ASSERT_TRUE(taken.open(QIODevice::WriteOnly));
    taken.write("earlier");
    taken.close();

    const QString source = dir.filePath("recording.MP4");
    QFile file(source);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("movie bytes");
    file.close();
    const QString moved = await(service->saveFile(source, CaptureKind::video)).result();
    EXPECT_EQ(QFileInfo(moved).fileName(), "pelvane-2026-12-13-214933-2.MP4");
    EXPECT_FALSE(QFile::exists(source));
    QFile check(moved);
    ASSERT_TRUE(check.open(QIODevice::ReadOnly));
    EXPECT_EQ(check.readAll(), "movie bytes");
    QFile earlier(taken.fileName());
    ASSERT_TRUE(earlier.open(QIODevice::ReadOnly));
    EXPECT_EQ(earlier.readAll(), "earlier") << "the earlier capture is untouched";
    EXPECT_EQ(stops, 1);
    // saveFile announces nothing itself, unlike handle with notify set.
    EXPECT_TRUE(notices.empty());
}

TEST_F(OutputServiceTest, SaveFileMovesAcrossFileSystems) {
    // /dev/shm is tmpfs, like /tmp on most desktops; the save folder lies on the build's disk.
    QTemporaryDir memory(QStringLiteral("/dev/shm/pelvane-test-XXXXXX"));
    QTemporaryDir disk(QDir::currentPath() + QStringLiteral("/pelvane-save-XXXXXX"));
    ASSERT_TRUE(memory.isValid() && disk.isValid());
    // Compares the device numbers of the two folders. A rename can't cross file systems, so the
    // test means something only if they differ, and it is skipped otherwise.
    struct stat a {}, b {};
    ::stat(QFile::encodeName(memory.path()).constData(), &a);
    ::stat(QFile::encodeName(disk.path()).constData(), &b);
    if (a.st_dev == b.st_dev) GTEST_SKIP() << "no second file system here";
    folder = disk.filePath("Shots");

    // Has no extension, so the gif in the final name comes from the capture kind.
    const QString source = memory.filePath("gif-recording");
    QFile file(source);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    // 3 << 20 is 3,145,728 bytes, enough that a move cut short would show in the comparison below.
    const QByteArray bytes(3 << 20, 'g');
    file.write(bytes);
    file.close();
    const QString moved = await(service->saveFile(source, CaptureKind::gif)).result();
    EXPECT_EQ(QFileInfo(moved).fileName(), "pelvane-2026-12-13-214933.gif");
    EXPECT_FALSE(QFile::exists(source));
    QFile check(moved);
    ASSERT_TRUE(check.open(QIODevice::ReadOnly));
    EXPECT_EQ(check.readAll(), bytes);
    // The listing includes hidden files, so it also shows that the copy left no temporary file
    // beside the result.
    EXPECT_EQ(captureFiles(folder), QStringList({"pelvane-2026-12-13-214933.gif"}));
}

TEST_F(OutputServiceTest, CopyFilePutsTheFileAndAGifsBytes) {
    const QString gif = dir.filePath("a.gif");
    QFile file(gif);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    // Not a real GIF: the bytes go to the clipboard as they are, without being decoded.
    file.write("GIF89a-bytes");
    file.close();
    EXPECT_TRUE(service->copyFile(gif, CaptureKind::gif));
    EXPECT_EQ(clipboard->urls().value(0).toLocalFile(), gif);
    EXPECT_EQ(clipboard->data("image/gif"), "GIF89a-bytes");

    // A video is offered by its URL alone, so even a file that doesn't exist counts as copied. The
    // missing image/gif also shows that the earlier GIF's data is gone.
    EXPECT_TRUE(service->copyFile(dir.filePath("missing.mp4"), CaptureKind::video));
    EXPECT_FALSE(clipboard->hasFormat("image/gif"));
    EXPECT_EQ(clipboard->urls().size(), 1);
}

TEST(PngEncoder, DecodesPixelExactWithQtAndLibpng) {
    const struct {
        const char* name;
        QImage image;
    } cases[] = {
        {"opaque, several strips", noise(301, 200, QImage::Format_RGB32)},
        {"translucent premultiplied", noise(97, 70, QImage::Format_ARGB32_Premultiplied, 3)},
        {"translucent straight", noise(64, 65, QImage::Format_ARGB32, 5)},
        {"opaque with an alpha channel",
         noise(33, 129, QImage::Format_RGB32).convertToFormat(QImage::Format_ARGB32_Premultiplied)},
        {"other format", noise(40, 20, QImage::Format_RGB32).convertToFormat(QImage::Format_RGB888)},
        {"one pixel", noise(1, 1, QImage::Format_ARGB32, 9)},
        {"one column", noise(1, 300, QImage::Format_RGB32)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::optional<QByteArray> png = ImageEncoder::png(c.image);
        ASSERT_TRUE(png);
        // PNG stores straight alpha, so the source is brought to the same format before comparing.
        // For premultiplied input the expected pixels thus include the rounding of that
        // conversion.
        const QImage expected = c.image.convertToFormat(QImage::Format_ARGB32);
        EXPECT_EQ(QImage::fromData(*png, "png").convertToFormat(QImage::Format_ARGB32), expected);
        // A second, independent decoder guards against an encoder and Qt's reader agreeing on the
        // same mistake.
        EXPECT_EQ(decodeWithLibpng(*png), expected);
    }
}

TEST(PngEncoding, StripThreadsRunBelowTheCallerWhoKeepsItsPriority) {
    if (QThread::idealThreadCount() < 2) GTEST_SKIP() << "one core: every strip runs on the caller";
    // The nice value of each thread before encoding. The checks below use it to tell threads that
    // already had another priority from new or unchanged ones.
    const auto before = test::threadNiceValues();
    const int own = before.at(int(::gettid()));
    // The policy the test runs at (SCHED_OTHER, or SCHED_IDLE under `chrt -i 0`), which the caller keeps.
    const int ownPolicy = sched_getscheduler(0);
    const QImage image = noise(1920, 1080, QImage::Format_RGB32);
    // Which thread takes which strip is up to the pool; a few rounds give its threads some.
    bool lowered = false;
    // Stops at the first round that shows a lowered thread, and gives up after 20.
    for (int round = 0; round < 20 && !lowered; ++round) {
        int caller = 0, callerNice = 0, callerPolicy = -1;
        // The encode is asked for on a fresh thread, which reads its own nice value and policy
        // afterwards while it is still alive. The values are read here only after the join.
        std::thread encoding([&] {
            caller = int(::gettid());
            ASSERT_TRUE(ImageEncoder::png(image));
            callerNice = test::threadNiceValues().at(caller);
            callerPolicy = sched_getscheduler(0);
        });
        encoding.join();
        EXPECT_EQ(callerNice, own);
        EXPECT_EQ(callerPolicy, ownPolicy);
        // Pool threads an earlier encode started may have lowered themselves then, or take their first strip now.
        const auto after = test::threadNiceValues();
        EXPECT_EQ(after.at(int(::gettid())), own);
        for (const auto& [thread, nice] : after) {
            // A thread that already differed from the test's priority must not have moved. Any
            // other may still be at that priority or 10 above it, capped at 19: from 0 that allows
            // 0 or 10, from 12 it allows 12 or 19.
            if (before.count(thread) && before.at(thread) != own) {
                EXPECT_EQ(nice, before.at(thread)) << "thread " << thread;
            } else {
                EXPECT_TRUE(nice == own || nice == std::min(own + 10, 19)) << "thread " << thread << " at " << nice;
            }
            // A pool thread that took a strip gives way to any other thread at once.
            if (nice == std::min(own + 10, 19) && nice != own) {
                lowered = true;
                EXPECT_EQ(sched_getscheduler(thread), SCHED_IDLE) << "thread " << thread;
            }
        }
    }
    // At 19 there is no lower priority to observe, so that case passes without a lowered thread.
    EXPECT_TRUE(lowered || own >= 19);
}

// A hotkey holds a running encode's pool strips back until its overlay has painted, or for a while at most.
TEST(PngEncoding, APausedEncodeGoesOnAtResumeOrWhenThePauseRunsOut) {
    const QImage image = noise(1920, 1080, QImage::Format_RGB32);
    // Encoded before any pause as the reference: a held-back encode has to produce exactly the
    // same bytes.
    const std::optional<QByteArray> expected = ImageEncoder::png(image);
    ASSERT_TRUE(expected);
    for (const bool resumed : {true, false}) {
        SCOPED_TRACE(resumed ? "resumed" : "run out");
        // With an hour's pause only resume() can end the wait in reasonable time. With 300
        // milliseconds nobody calls resume, so the join below returns through the time limit.
        ImageEncoder::pauseFor(resumed ? std::chrono::milliseconds(std::chrono::hours(1)) : std::chrono::milliseconds(300));
        std::optional<QByteArray> png;
        std::thread encoding([&] { png = ImageEncoder::png(image); });
        // Gives the encode time to start and run into the pause before it is lifted.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (resumed) ImageEncoder::resume();
        encoding.join();
        ASSERT_TRUE(png);
        EXPECT_EQ(*png, *expected);
    }
}

// While paused, an encode asked for on a worker thread stops altogether, the asking thread included: it
// would otherwise keep a core and the memory bus busy beside the overlay's paint. One the GUI thread asked
// for goes on, or it would hold up the paint it waits for.
TEST(PngEncoding, APauseHoldsEveryWorkerThreadButNeverTheGuiThread) {
    // The GUI thread is the one the application object belongs to, so without that object the
    // distinction tested here would mean nothing.
    ASSERT_TRUE(QCoreApplication::instance());
    const QImage image = noise(300, 256, QImage::Format_RGB32);
    const std::optional<QByteArray> expected = ImageEncoder::png(image);
    ASSERT_TRUE(expected);
    ImageEncoder::pauseFor(std::chrono::hours(1));
    {
        // Should the GUI thread's encode wait after all, this ends the pause rather than hang the test.
        std::atomic<bool> guiDone{false}, rescued{false};
        std::thread watchdog([&] {
            // Up to 600 waits of 50 milliseconds, about 30 seconds, which is ample for this small
            // image. Once guiDone is set the watchdog leaves within one wait.
            for (int i = 0; i < 600 && !guiDone; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
            if (!guiDone) {
                rescued = true;
                ImageEncoder::resume();
            }
        });
        // Runs on the test's own thread, which takes the part of the GUI thread, while the hour's
        // pause is in force.
        EXPECT_EQ(ImageEncoder::png(image), expected);
        guiDone = true;
        // Joined before rescued is read, so the watchdog can no longer change it.
        watchdog.join();
        EXPECT_FALSE(rescued) << "the GUI thread's encode waited for the pause";
    }
    // Starts the pause anew, since the watchdog may have ended the first one.
    ImageEncoder::pauseFor(std::chrono::hours(1));
    std::optional<QByteArray> png;
    // Atomic because it is read while the encode may be running. The PNG itself is read only after
    // the join.
    std::atomic<bool> done{false};
    std::thread encoding([&] {
        png = ImageEncoder::png(image);
        done = true;
    });
    // Long enough for an encode of this small image to finish if nothing held it, so done still
    // being false points to the pause.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(done) << "a worker's encode went on during the pause";
    ImageEncoder::resume();
    encoding.join();
    ASSERT_TRUE(png);
    EXPECT_EQ(*png, *expected);
}

TEST_F(OutputServiceTest, SavedImagesCarryNoResolutionOrMetadata) {
    QImage image = pattern(40, 30);
    image.setDotsPerMeterX(7559);  // 192 dpi, as a 2× capture might claim
    image.setDotsPerMeterY(7559);
    image.setText("Description", "kept out");

    const QStringList chunks = pngChunks(readAll(OutputService::writeToDisk(image, folder, SaveFormat::png, now)));
    EXPECT_EQ(chunks.first(), "IHDR");
    EXPECT_EQ(chunks.last(), "IEND");
    // Comparing as a set allows several IDAT chunks but no other type, so a resolution (pHYs) or
    // text (tEXt) chunk would fail.
    EXPECT_EQ(QSet<QString>(chunks.begin(), chunks.end()), QSet<QString>({"IHDR", "IDAT", "IEND"}));

    // JFIF: units 0 (no unit), density 1:1, i.e. only the pixel aspect.
    const QByteArray jpeg = readAll(OutputService::writeToDisk(image, folder, SaveFormat::jpeg, now));
    ASSERT_GE(jpeg.size(), 18);
    // The identifier follows 2 bytes each of start marker, APP0 marker and segment length. The
    // explicit size of 5 keeps the closing zero byte in the comparison.
    ASSERT_EQ(jpeg.mid(6, 5), QByteArray("JFIF\0", 5));
    // Skips the two version bytes at 11 and 12, then reads one byte of units and two bytes for
    // each density.
    EXPECT_EQ(jpeg.mid(13, 5), QByteArray("\0\0\1\0\1", 5));
    EXPECT_FALSE(jpeg.contains("kept out"));
    EXPECT_EQ(QImage::fromData(jpeg).size(), QSize(40, 30));
}

TEST_F(OutputServiceTest, TheClipboardGetsTheSavedBytesAndEncodesNothingElseUntilPasted) {
    const QImage image = noise(120, 80, QImage::Format_RGB32);
    const QString file = await(service->handle(image, false)).result();
    auto* data = dynamic_cast<ClipboardImage*>(clipboard.get());
    ASSERT_TRUE(data);
    EXPECT_EQ(data->formats(), QStringList({"text/uri-list", "image/png", "image/tiff"}));
    // The notes show what is ready: the PNG appears with the saved file's size because its bytes
    // are already held, while "tiff" without a size has not been encoded yet.
    EXPECT_EQ(data->notes(), QStringList({"fileURL", QString("png(%1)").arg(QFileInfo(file).size()), "tiff"}));
    EXPECT_EQ(data->data("image/png"), readAll(file));

    // Asking for the TIFF is what encodes it, and its note then gains a size.
    EXPECT_EQ(QImage::fromData(data->data("image/tiff"), "tiff").convertToFormat(QImage::Format_RGB32), image);
    EXPECT_TRUE(data->notes().last().startsWith("tiff(")) << "made once it was asked for";

    // A JPEG save has no PNG to hand over: it is made from the image when pasted.
    settings->setSaveFormat(SaveFormat::jpeg);
    // This second copy replaces the clipboard's content and frees the object that data points to,
    // so the check below goes through the clipboard member.
    await(service->handle(image, false)).result();
    // An exact match rules out the lossy JPEG file as the source of the pasted PNG.
    EXPECT_EQ(QImage::fromData(clipboard->data("image/png"), "png").convertToFormat(QImage::Format_RGB32), image);
}
