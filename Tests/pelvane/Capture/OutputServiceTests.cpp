// The output service against real folders, real encoders and a recording clipboard.
#include "Await.h"
#include "Capture/Shared/OutputService.h"
#include "Models/AppError.h"
#include "Platform/FileClaim.h"
#include "Platform/UserDefaults.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QImage>
#include <QImageReader>
#include <QMimeData>
#include <QPainter>
#include <QTemporaryDir>
#include <QUrl>
#include <QtConcurrent>

#include <libheif/heif.h>

#include <sys/stat.h>
#include <thread>

using namespace pelvane;
using test::await;

namespace {

struct Notice {
    QString title, body;
    double seconds;
    QString reveal;
};

QImage pattern(int width, int height, bool translucent = false) {
    QImage image(width, height, QImage::Format_ARGB32_Premultiplied);
    image.fill(translucent ? QColor(0, 0, 0, 0) : QColor(255, 255, 255));
    QPainter painter(&image);
    painter.fillRect(0, 0, width / 2, height / 2, QColor(200, 30, 40));
    painter.fillRect(width / 2, height / 2, width - width / 2, height - height / 2, QColor(20, 60, 220));
    return image;
}

QStringList captureFiles(const QString& folder) {
    return QDir(folder).entryList(QDir::Files | QDir::Hidden, QDir::Name);
}

class OutputServiceTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir.isValid());
        store = std::make_unique<UserDefaults>(dir.filePath("settings.json"));
        settings = std::make_unique<AppSettings>(*store, dir.filePath("autostart.desktop"));
        folder = dir.filePath("Shots");
        service = makeService();
    }

    std::unique_ptr<OutputService> makeService() {
        OutputService::Collaborators c;
        c.notify = [this](const QString& title, const QString& body, double seconds, const QString& reveal) {
            notices.push_back({title, body, seconds, reveal});
        };
        c.clock = [this] { return now; };
        c.clipboard = [this](QMimeData* data) {
            clipboard.reset(data);
            return clipboardWorks;
        };
        c.saveFolder = [this] {
            ++accesses;
            return AppSettings::SaveDirectoryAccess{folder, [this] { ++stops; }};
        };
        return std::make_unique<OutputService>(*settings, c);
    }

    QTemporaryDir dir;
    std::unique_ptr<UserDefaults> store;
    std::unique_ptr<AppSettings> settings;
    std::unique_ptr<OutputService> service;
    QString folder;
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
        const QString file = OutputService::writeToDisk(pattern(64, 48), folder, format, now);
        EXPECT_EQ(QFileInfo(file).fileName(), "pelvane-2026-12-13-214933." + rawValue(format)) << file.toStdString();
        if (format == SaveFormat::heic) continue;
        QImageReader reader(file);
        EXPECT_EQ(reader.format(), format == SaveFormat::png ? "png" : "jpeg");
        const QImage back = reader.read();
        EXPECT_EQ(back.size(), QSize(64, 48));
        EXPECT_LE(std::abs(back.pixelColor(5, 5).red() - 200), 8);
    }
}

TEST_F(OutputServiceTest, HeicDecodesWithLibheifKeepingAlphaEvenForTinyImages) {
    settings->setSaveFormat(SaveFormat::heic);
    for (const QSize size : {QSize(64, 48), QSize(4, 4)}) {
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
        const uint8_t* pixels = heif_image_get_plane_readonly(decoded, heif_channel_interleaved, &stride);
        // The bottom-left quarter stays transparent, the top-left one is opaque red.
        EXPECT_LE(pixels[(size.height() - 1) * stride + 3], 10);
        EXPECT_GE(pixels[3], 245);
        EXPECT_GE(pixels[0], 150);
        heif_image_release(decoded);
        heif_image_handle_release(handle);
        heif_context_free(context);
    }
}

TEST_F(OutputServiceTest, SameSecondGetsSuffixesAndNothingIsOverwritten) {
    QStringList names;
    for (int i = 0; i < 3; ++i)
        names << QFileInfo(OutputService::writeToDisk(pattern(8 + i, 8), folder, SaveFormat::png, now)).fileName();
    EXPECT_EQ(names, QStringList({"pelvane-2026-12-13-214933.png", "pelvane-2026-12-13-214933-2.png",
                                  "pelvane-2026-12-13-214933-3.png"}));
    EXPECT_EQ(QImage(folder + "/" + names[0]).width(), 8);
    EXPECT_EQ(QImage(folder + "/" + names[1]).width(), 9);
    EXPECT_EQ(captureFiles(folder).size(), 3);
}

TEST_F(OutputServiceTest, ConcurrentSavesInOneSecondNeverShareAName) {
    constexpr int count = 16;
    std::vector<QString> files(count);
    std::vector<std::thread> threads;
    for (int i = 0; i < count; ++i)
        threads.emplace_back([&, i] { files[i] = OutputService::writeToDisk(pattern(10 + i, 10), folder, SaveFormat::png, now); });
    for (auto& t : threads) t.join();
    QSet<QString> unique(files.begin(), files.end());
    EXPECT_EQ(unique.size(), count);
    const QStringList listed = captureFiles(folder);
    EXPECT_EQ(listed.size(), count) << "no temporary file is left behind";
    for (int i = 0; i < count; ++i) EXPECT_EQ(QImage(files[i]).width(), 10 + i) << "each file holds its own image";
}

TEST_F(OutputServiceTest, CopyWithoutKeepingCopiesWritesNoFile) {
    settings->setSaveCopies(false);
    const auto result = await(service->copy(pattern(1920, 1080)));
    ASSERT_TRUE(result.isResultReadyAt(0));
    EXPECT_EQ(result.result(), std::nullopt);
    EXPECT_FALSE(QDir(folder).exists());
    ASSERT_TRUE(clipboard);
    EXPECT_EQ(clipboard->formats(), QStringList({"image/png", "image/tiff"}));
    EXPECT_EQ(QImage::fromData(clipboard->data("image/png")).size(), QSize(1920, 1080));
    EXPECT_EQ(QImage::fromData(clipboard->data("image/tiff"), "tiff").size(), QSize(1920, 1080));
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0].title, "Copied to clipboard");
    EXPECT_EQ(notices[0].body, QString::fromUtf8("1920×1080 screenshot"));
    EXPECT_EQ(notices[0].seconds, 2);
    EXPECT_TRUE(notices[0].reveal.isEmpty());
    EXPECT_EQ(accesses, 0);
}

TEST_F(OutputServiceTest, CopyKeepingCopiesSavesAndPutsAllThreeForms) {
    settings->setSaveCopies(true);
    const auto result = await(service->copy(pattern(30, 20)));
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
    for (const bool keep : {false, true}) {
        settings->setSaveCopies(keep);
        auto result = await(service->copy(pattern(10, 10)));
        try {
            result.waitForFinished();
            FAIL() << "copy succeeded without a clipboard";
        } catch (const AppError& error) {
            EXPECT_EQ(error.kind(), AppError::Kind::fileIOFailed);
        }
    }
    EXPECT_TRUE(notices.empty());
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

    await(service->handle(pattern(40, 30), false)).result();
    EXPECT_EQ(notices.size(), 1u) << "no notice without notify";
    EXPECT_EQ(stops, 2);
}

TEST_F(OutputServiceTest, AnUnusableFolderIsReportedAsSuchAndTheSourceStays) {
    QFile blocker(dir.filePath("blocker"));
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    const QString readOnly = dir.filePath("readonly");
    ASSERT_TRUE(QDir().mkpath(readOnly));
    ::chmod(QFile::encodeName(readOnly).constData(), 0555);
    const bool root = ::geteuid() == 0;

    const QString source = dir.filePath("rec.mp4");
    QFile(source).open(QIODevice::WriteOnly);
    QStringList bad{dir.filePath("blocker/Shots")};
    if (!root) bad << readOnly;
    for (const QString& path : bad) {
        folder = path;
        settings->setSaveCopies(true);
        for (int op = 0; op < 3; ++op) {
            QFuture<QString> future = op == 0 ? service->handle(pattern(4, 4), true)
                                     : op == 1 ? service->saveFile(source, CaptureKind::video)
                                               : QFuture<QString>();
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
            }
        }
        EXPECT_TRUE(QFile::exists(source));
        EXPECT_TRUE(clipboard && clipboard->hasFormat("image/png")) << "a failed Copy still keeps the capture";
        EXPECT_FALSE(clipboard->hasUrls());
    }
    EXPECT_EQ(stops, 3 * bad.size());
    EXPECT_TRUE(notices.empty());
    ::chmod(QFile::encodeName(readOnly).constData(), 0755);
}

TEST_F(OutputServiceTest, AnEncoderFailureInAWritableFolderIsAFileError) {
    try {
        await(service->handle(QImage(), true)).waitForFinished();
        FAIL();
    } catch (const AppError& error) {
        ASSERT_EQ(error.kind(), AppError::Kind::fileIOFailed);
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
    EXPECT_TRUE(notices.empty());
}

TEST_F(OutputServiceTest, SaveFileMovesAcrossFileSystems) {
    // /dev/shm is tmpfs, like /tmp on most desktops; the save folder lies on the build's disk.
    QTemporaryDir memory(QStringLiteral("/dev/shm/pelvane-test-XXXXXX"));
    QTemporaryDir disk(QDir::currentPath() + QStringLiteral("/pelvane-save-XXXXXX"));
    ASSERT_TRUE(memory.isValid() && disk.isValid());
    struct stat a {}, b {};
    ::stat(QFile::encodeName(memory.path()).constData(), &a);
    ::stat(QFile::encodeName(disk.path()).constData(), &b);
    if (a.st_dev == b.st_dev) GTEST_SKIP() << "no second file system here";
    folder = disk.filePath("Shots");

    const QString source = memory.filePath("gif-recording");
    QFile file(source);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    const QByteArray bytes(3 << 20, 'g');
    file.write(bytes);
    file.close();
    const QString moved = await(service->saveFile(source, CaptureKind::gif)).result();
    EXPECT_EQ(QFileInfo(moved).fileName(), "pelvane-2026-12-13-214933.gif");
    EXPECT_FALSE(QFile::exists(source));
    QFile check(moved);
    ASSERT_TRUE(check.open(QIODevice::ReadOnly));
    EXPECT_EQ(check.readAll(), bytes);
    EXPECT_EQ(captureFiles(folder), QStringList({"pelvane-2026-12-13-214933.gif"}));
}

TEST_F(OutputServiceTest, CopyFilePutsTheFileAndAGifsBytes) {
    const QString gif = dir.filePath("a.gif");
    QFile file(gif);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("GIF89a-bytes");
    file.close();
    EXPECT_TRUE(service->copyFile(gif, CaptureKind::gif));
    EXPECT_EQ(clipboard->urls().value(0).toLocalFile(), gif);
    EXPECT_EQ(clipboard->data("image/gif"), "GIF89a-bytes");

    EXPECT_TRUE(service->copyFile(dir.filePath("missing.mp4"), CaptureKind::video));
    EXPECT_FALSE(clipboard->hasFormat("image/gif"));
    EXPECT_EQ(clipboard->urls().size(), 1);
}
