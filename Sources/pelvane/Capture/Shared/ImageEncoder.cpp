#include "Capture/Shared/ImageEncoder.h"

#include "Platform/Shutdown.h"

#include <QBuffer>
#include <QColorSpace>
#include <QCoreApplication>
#include <QImageWriter>
#include <QThread>
#include <QThreadPool>
#include <QtConcurrent>

#include <libheif/heif.h>
#include <zlib.h>

#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

namespace pelvane {

namespace {

std::optional<QByteArray> writeWithQt(const QImage& image, const char* format, int quality) {
    if (image.isNull()) return std::nullopt;
    // The pixels alone: Qt would write the image's dots per metre as a resolution and its texts as
    // comments, and a capture carries neither.
    QImage plain(image.constBits(), image.width(), image.height(), image.bytesPerLine(), image.format());
    plain.setColorTable(image.colorTable());
    plain.setColorSpace(image.colorSpace());
    plain.setDotsPerMeterX(0);
    plain.setDotsPerMeterY(0);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, format);
    if (quality >= 0) writer.setQuality(quality);
    if (!writer.write(plain)) return std::nullopt;
    return bytes;
}

// Qt's JPEG writer always states a density in dots per inch (at least 1); rewrite the JFIF header to
// state only the pixel aspect (units 0, 1:1), as an image without a resolution does.
void clearJfifDensity(QByteArray& jpeg) {
    static constexpr char app0[] = "\xFF\xD8\xFF\xE0";
    if (jpeg.size() < 20 || !jpeg.startsWith(QByteArray::fromRawData(app0, 4)) ||
        std::memcmp(jpeg.constData() + 6, "JFIF\0", 5) != 0)
        return;
    char* units = jpeg.data() + 13;
    units[0] = 0;
    units[1] = 0, units[2] = 1;
    units[3] = 0, units[4] = 1;
}

// PNG: rows filtered as libpng's adaptive heuristic does, deflated in independent strips on all cores and
// joined into one zlib stream (each strip but the last ends on a byte boundary with a sync flush; the
// checksums are combined). Level 2 takes well under the default level 6's time for files about 6 % larger,
// but on the fine grain of a photograph a tenth larger: it hashes only matches of up to 5 bytes and stops
// at 16. Hashing up to 16 and going on to 32, at the same short search, takes the same time and keeps a
// photograph's files within a few per cent.
constexpr int pngLevel = 2;
constexpr int pngGoodLength = 4, pngMaxInsert = 16, pngNiceLength = 32, pngMaxChain = 8;
constexpr int pngStripRows = 64;

void putBigEndian(uchar* out, uint32_t value) {
    out[0] = uchar(value >> 24), out[1] = uchar(value >> 16), out[2] = uchar(value >> 8), out[3] = uchar(value);
}

void appendChunk(QByteArray& png, const char type[4], const QByteArray& head, const QByteArray& data,
                 const QByteArray& tail) {
    uchar length[4];
    putBigEndian(length, uint32_t(head.size() + data.size() + tail.size()));
    png.append(reinterpret_cast<const char*>(length), 4);
    const qsizetype start = png.size();
    png.append(type, 4);
    png.append(head).append(data).append(tail);
    uLong crc = crc32_z(0, reinterpret_cast<const Bytef*>(png.constData() + start), size_t(png.size() - start));
    uchar check[4];
    putBigEndian(check, uint32_t(crc));
    png.append(reinterpret_cast<const char*>(check), 4);
}

// RGB or RGBA bytes of one row of a 32-bit image whose colours are straight wherever alpha is below 255.
void unpackRow(const QImage& image, int y, bool alpha, uchar* out) {
    const QRgb* in = reinterpret_cast<const QRgb*>(image.constScanLine(y));
    for (int x = 0, w = image.width(); x < w; ++x) {
        const QRgb p = in[x];
        *out++ = uchar(qRed(p));
        *out++ = uchar(qGreen(p));
        *out++ = uchar(qBlue(p));
        if (alpha) *out++ = uchar(qAlpha(p));
    }
}

// Writes the filter byte and the filtered row, choosing the filter with the smallest sum of absolute
// signed differences. Each candidate is made in a loop of its own, so the compiler can vectorise it.
void filterRow(const uchar* row, const uchar* above, size_t length, int bpp, uchar* out, uchar* scratch) {
    const size_t n = length, b = size_t(bpp);
    uchar* cand[5] = {nullptr, scratch, scratch + n, scratch + 2 * n, scratch + 3 * n};
    for (size_t i = 0; i < b; ++i) {
        cand[1][i] = row[i];
        cand[2][i] = uchar(row[i] - above[i]);
        cand[3][i] = uchar(row[i] - (above[i] >> 1));
        cand[4][i] = uchar(row[i] - above[i]);
    }
    for (size_t i = b; i < n; ++i) cand[1][i] = uchar(row[i] - row[i - b]);
    for (size_t i = b; i < n; ++i) cand[2][i] = uchar(row[i] - above[i]);
    for (size_t i = b; i < n; ++i) cand[3][i] = uchar(row[i] - ((row[i - b] + above[i]) >> 1));
    for (size_t i = b; i < n; ++i) {
        const int a = row[i - b], up = above[i], c = above[i - b];
        const int pa = std::abs(up - c), pb = std::abs(a - c), pc = std::abs(a + up - 2 * c);
        const int predictor = pa <= pb && pa <= pc ? a : pb <= pc ? up : c;
        cand[4][i] = uchar(row[i] - predictor);
    }
    unsigned sums[5] = {};
    for (size_t i = 0; i < n; ++i) sums[0] += uint(std::abs(int(int8_t(row[i]))));
    for (int f = 1; f < 5; ++f) {
        unsigned sum = 0;
        for (size_t i = 0; i < n; ++i) sum += uint(std::abs(int(int8_t(cand[f][i]))));
        sums[f] = sum;
    }
    const int best = int(std::min_element(sums, sums + 5) - sums);
    out[0] = uchar(best);
    std::memcpy(out + 1, best == 0 ? row : cand[best], n);
}

struct PngStrip {
    int first = 0, end = 0;
    QByteArray deflated;
    uLong adler = 1;
    size_t length = 0;
    bool ok = false;
};

struct Pause {
    using Clock = std::chrono::steady_clock;
    std::mutex lock;
    std::condition_variable resumed;
    // Written under `lock`; read without it first, since strips look at it every few rows.
    std::atomic<Clock::rep> until{0};
    bool active() const { return Clock::now().time_since_epoch().count() < until.load(std::memory_order_relaxed); }
};

Pause& pause() {
    static Pause pause;
    return pause;
}

void waitWhilePaused() {
    Pause& p = pause();
    if (!p.active()) return;
    std::unique_lock lock(p.lock);
    const Pause::Clock::time_point until{Pause::Clock::duration(p.until.load())};
    p.resumed.wait_until(lock, until, [&p] { return !p.active(); });
}

// Rows between the points where a strip may step aside: a strip takes tens of milliseconds, a piece about one.
constexpr int pngPieceRows = 4;

// A strip that `stepsAside` waits out a pause between pieces of rows. Deflate's output does not depend on how
// its input is divided.
void deflateStrip(const QImage& image, bool alpha, PngStrip& strip, bool last, bool stepsAside) {
    const auto stepAside = [stepsAside] {
        if (stepsAside) waitWhilePaused();
    };
    const int bpp = alpha ? 4 : 3;
    const size_t rowBytes = size_t(image.width()) * size_t(bpp);
    std::vector<uchar> above(rowBytes, 0), row(rowBytes), scratch(4 * rowBytes);
    if (strip.first > 0) unpackRow(image, strip.first - 1, alpha, above.data());
    strip.length = size_t(strip.end - strip.first) * (rowBytes + 1);
    std::vector<uchar> filtered(strip.length);
    for (int y = strip.first; y < strip.end; ++y) {
        if ((y - strip.first) % pngPieceRows == 0) stepAside();
        unpackRow(image, y, alpha, row.data());
        filterRow(row.data(), above.data(), rowBytes, bpp, filtered.data() + size_t(y - strip.first) * (rowBytes + 1),
                  scratch.data());
        std::swap(row, above);
    }
    strip.adler = adler32_z(1, filtered.data(), strip.length);

    z_stream z{};
    if (deflateInit2(&z, pngLevel, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) return;
    if (deflateTune(&z, pngGoodLength, pngMaxInsert, pngNiceLength, pngMaxChain) != Z_OK) {
        deflateEnd(&z);
        return;
    }
    strip.deflated.resize(qsizetype(deflateBound(&z, uLong(strip.length)) + 16));
    z.next_out = reinterpret_cast<Bytef*>(strip.deflated.data());
    z.avail_out = uInt(strip.deflated.size());
    const size_t piece = size_t(pngPieceRows) * (rowBytes + 1);
    int status = Z_OK;
    for (size_t offset = 0; offset < strip.length && status == Z_OK; offset += piece) {
        stepAside();
        const bool end = offset + piece >= strip.length;
        z.next_in = filtered.data() + offset;
        z.avail_in = uInt(std::min(piece, strip.length - offset));
        status = deflate(&z, !end ? Z_NO_FLUSH : last ? Z_FINISH : Z_SYNC_FLUSH);
        if (status == Z_OK && z.avail_in != 0) status = Z_BUF_ERROR;
    }
    strip.ok = last ? status == Z_STREAM_END : status == Z_OK && z.avail_out > 0;
    strip.deflated.resize(qsizetype(z.total_out));
    deflateEnd(&z);
}

// Encoding strips may take every core for a moment; the GUI thread (a hotkey, the next overlay's paint)
// and whatever delivers its events come first. The pool's threads run only on time nobody else wants: a
// thread that wakes takes their core at once, where a lower nice value still lets them finish a time slice
// first. The calling thread keeps its priority, so an encode goes on however busy the machine is. Only
// lowering a thread's priority needs no privilege; the nice value is lowered too, for a system that refuses
// the idle policy.
void yieldToInteraction() {
    thread_local const bool lowered = [] {
        const sched_param none{};
        ::sched_setscheduler(0, SCHED_IDLE, &none);
        const auto thread = id_t(::gettid());
        errno = 0;
        const int current = ::getpriority(PRIO_PROCESS, thread);
        return !(current == -1 && errno != 0) && ::setpriority(PRIO_PROCESS, thread, std::min(current + 10, 19)) == 0;
    }();
    (void)lowered;
}

// Half the cores, two at least: a save that keeps every core busy slows the desktop down (the X server, the
// next hotkey's grab and paint) even at the idle policy; on half of them it keeps its pace, for a somewhat
// longer save. A machine of two keeps both, where one would double the save and the press gains nothing.
QThreadPool& encoderPool() {
    static QThreadPool* pool = [] {
        auto* made = new QThreadPool;
        const int cores = std::max(1, QThread::idealThreadCount());
        made->setMaxThreadCount(std::max(std::min(cores, 2), cores / 2));
        Shutdown::track(made);
        return made;
    }();
    return *pool;
}

std::optional<QByteArray> encodePng(const QImage& source) {
    if (source.isNull()) return std::nullopt;
    // Deeper images keep their precision through Qt's writer.
    if (source.depth() > 32) return writeWithQt(source, "png", -1);
    QImage image = source;
    const QImage::Format f = image.format();
    if (f != QImage::Format_RGB32 && f != QImage::Format_ARGB32 && f != QImage::Format_ARGB32_Premultiplied)
        image = image.convertToFormat(image.hasAlphaChannel() ? QImage::Format_ARGB32 : QImage::Format_RGB32);
    bool alpha = false;
    if (image.format() != QImage::Format_RGB32)
        for (int y = 0; y < image.height() && !alpha; ++y) {
            const QRgb* line = reinterpret_cast<const QRgb*>(image.constScanLine(y));
            alpha = std::any_of(line, line + image.width(), [](QRgb p) { return qAlpha(p) != 255; });
        }
    // Opaque pixels read the same premultiplied or not; translucent ones take Qt's own conversion.
    if (alpha && image.format() == QImage::Format_ARGB32_Premultiplied)
        image = image.convertToFormat(QImage::Format_ARGB32);

    std::vector<PngStrip> strips;
    for (int y = 0; y < image.height(); y += pngStripRows) {
        PngStrip& strip = strips.emplace_back();
        strip.first = y;
        strip.end = std::min(image.height(), y + pngStripRows);
    }
    const PngStrip* lastStrip = &strips.back();
    // The calling thread takes strips too and keeps its priority; the pool's own threads lower theirs. While
    // the user waits on the screen every thread of the encode steps aside, the caller included, unless the
    // caller is the GUI thread: it paints what is waited for, and holding its encode back would hold it.
    QThread* caller = QThread::currentThread();
    const bool stepsAside = !QCoreApplication::instance() || caller != QCoreApplication::instance()->thread();
    QtConcurrent::blockingMap(&encoderPool(), strips, [&](PngStrip& strip) {
        if (QThread::currentThread() != caller) yieldToInteraction();
        deflateStrip(image, alpha, strip, &strip == lastStrip, stepsAside);
    });
    if (!std::all_of(strips.begin(), strips.end(), [](const PngStrip& s) { return s.ok; })) return std::nullopt;

    uLong adler = strips.front().adler;
    for (size_t i = 1; i < strips.size(); ++i)
        adler = adler32_combine(adler, strips[i].adler, z_off_t(strips[i].length));

    QByteArray png("\x89PNG\r\n\x1A\n", 8);
    uchar header[13];
    putBigEndian(header, uint32_t(image.width()));
    putBigEndian(header + 4, uint32_t(image.height()));
    header[8] = 8;
    header[9] = alpha ? 6 : 2;
    header[10] = header[11] = header[12] = 0;
    appendChunk(png, "IHDR", {}, QByteArray(reinterpret_cast<const char*>(header), 13), {});
    if (source.colorSpace().isValid()) {
        const QByteArray profile = source.colorSpace().iccProfile();
        QByteArray packed(qsizetype(compressBound(uLong(profile.size()))), Qt::Uninitialized);
        uLongf packedSize = uLongf(packed.size());
        if (!profile.isEmpty() &&
            compress(reinterpret_cast<Bytef*>(packed.data()), &packedSize,
                     reinterpret_cast<const Bytef*>(profile.constData()), uLong(profile.size())) == Z_OK) {
            packed.resize(qsizetype(packedSize));
            appendChunk(png, "iCCP", QByteArray("ICC profile\0\0", 13), packed, {});
        }
    }
    // zlib header: deflate with a 32 KiB window, "fast" level, check bits.
    const QByteArray zlibHeader("\x78\x5E", 2);
    uchar trailer[4];
    putBigEndian(trailer, uint32_t(adler));
    for (size_t i = 0; i < strips.size(); ++i)
        appendChunk(png, "IDAT", i == 0 ? zlibHeader : QByteArray(), strips[i].deflated,
                    i + 1 == strips.size() ? QByteArray(reinterpret_cast<const char*>(trailer), 4) : QByteArray());
    appendChunk(png, "IEND", {}, {}, {});
    return png;
}

struct HeifContextDeleter {
    void operator()(heif_context* c) const { heif_context_free(c); }
};
struct HeifEncoderDeleter {
    void operator()(heif_encoder* e) const { heif_encoder_release(e); }
};
struct HeifImageDeleter {
    void operator()(heif_image* i) const { heif_image_release(i); }
};

heif_error appendBytes(heif_context*, const void* data, size_t size, void* userdata) {
    static_cast<QByteArray*>(userdata)->append(static_cast<const char*>(data), static_cast<qsizetype>(size));
    return heif_error{heif_error_Ok, heif_suberror_Unspecified, "ok"};
}

}  // namespace

std::optional<QByteArray> ImageEncoder::encode(const QImage& image, SaveFormat format) {
    switch (format) {
    case SaveFormat::png: return png(image);
    case SaveFormat::jpeg: return jpeg(image);
    case SaveFormat::heic: return heic(image);
    }
    return std::nullopt;
}

std::optional<QByteArray> ImageEncoder::png(const QImage& image) { return encodePng(image); }

std::optional<QByteArray> ImageEncoder::jpeg(const QImage& image) {
    std::optional<QByteArray> bytes = writeWithQt(image, "jpeg", lossyQuality);
    if (bytes) clearJfifDensity(*bytes);
    return bytes;
}

std::optional<QByteArray> ImageEncoder::tiff(const QImage& image) { return writeWithQt(image, "tiff", -1); }

std::optional<QByteArray> ImageEncoder::heic(const QImage& image) {
    if (image.isNull()) return std::nullopt;
    const bool alpha = image.hasAlphaChannel();
    // libheif takes straight (not premultiplied) interleaved RGB(A) rows.
    const QImage rgb = image.convertToFormat(alpha ? QImage::Format_RGBA8888 : QImage::Format_RGB888);
    const int width = rgb.width(), height = rgb.height();

    std::unique_ptr<heif_context, HeifContextDeleter> context(heif_context_alloc());
    heif_encoder* rawEncoder = nullptr;
    if (heif_context_get_encoder_for_format(context.get(), heif_compression_HEVC, &rawEncoder).code != heif_error_Ok)
        return std::nullopt;
    std::unique_ptr<heif_encoder, HeifEncoderDeleter> encoder(rawEncoder);
    heif_encoder_set_lossy_quality(encoder.get(), lossyQuality);

    heif_image* rawImage = nullptr;
    if (heif_image_create(width, height, heif_colorspace_RGB,
                          alpha ? heif_chroma_interleaved_RGBA : heif_chroma_interleaved_RGB, &rawImage)
            .code != heif_error_Ok)
        return std::nullopt;
    std::unique_ptr<heif_image, HeifImageDeleter> heifImage(rawImage);
    if (heif_image_add_plane(heifImage.get(), heif_channel_interleaved, width, height, 8).code != heif_error_Ok)
        return std::nullopt;
    int stride = 0;
    uint8_t* plane = heif_image_get_plane(heifImage.get(), heif_channel_interleaved, &stride);
    if (!plane) return std::nullopt;
    const size_t rowBytes = static_cast<size_t>(width) * (alpha ? 4 : 3);
    for (int y = 0; y < height; ++y)
        std::memcpy(plane + static_cast<size_t>(y) * static_cast<size_t>(stride), rgb.constScanLine(y), rowBytes);

    if (heif_context_encode_image(context.get(), heifImage.get(), encoder.get(), nullptr, nullptr).code != heif_error_Ok)
        return std::nullopt;
    QByteArray bytes;
    heif_writer writer{};
    writer.writer_api_version = 1;
    writer.write = appendBytes;
    if (heif_context_write(context.get(), &writer, &bytes).code != heif_error_Ok) return std::nullopt;
    return bytes;
}

void ImageEncoder::pauseFor(std::chrono::milliseconds longest) {
    Pause& p = pause();
    const std::lock_guard lock(p.lock);
    const auto until = (Pause::Clock::now() + longest).time_since_epoch().count();
    p.until.store(std::max(p.until.load(), until));
}

void ImageEncoder::resume() {
    Pause& p = pause();
    {
        const std::lock_guard lock(p.lock);
        p.until.store(Pause::Clock::now().time_since_epoch().count());
    }
    p.resumed.notify_all();
}

}  // namespace pelvane
