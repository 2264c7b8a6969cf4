#include "GifOracle.h"

#include "GIFEncoding/GIFReader.h"
#include "GIFEncoding/GIFScaler.h"
#include "GIFEncoding/GIFWriter.h"
#include "Support/DamagedGif.h"
#include "Support/FileFaults.h"
#include "Support/SparseGif.h"

#include <atomic>
#include <random>
#include <sys/stat.h>
#include <tuple>
#include <unistd.h>

using namespace pelvane;
using namespace pelvane::test;

namespace {

struct SourceFrame {
    PixelRect area;
    std::vector<uint8_t> indices;
    std::optional<GraphicsControlBlock> control;
    bool interlaced = false;
};

// Writes a GIF with giflib's own encoder, so the reader meets disposals and transparency it never writes.
void writeWithGiflib(const std::string& path, int width, int height, const std::vector<SourceFrame>& frames)
{
    int error = 0;
    GifFileType* gif = EGifOpenFileName(path.c_str(), false, &error);
    ASSERT_NE(gif, nullptr);
    GifColorType colours[4] = {{0, 0, 0}, {255, 0, 0}, {0, 255, 0}, {0, 0, 255}};
    ColorMapObject* map = GifMakeMapObject(4, colours);
    EGifSetGifVersion(gif, true);
    ASSERT_EQ(EGifPutScreenDesc(gif, width, height, 8, 0, map), GIF_OK);
    GifFreeMapObject(map);
    for (const SourceFrame& frame : frames) {
        if (frame.control) {
            GifByteType bytes[4];
            EGifGCBToExtension(&*frame.control, bytes);
            ASSERT_EQ(EGifPutExtension(gif, GRAPHICS_EXT_FUNC_CODE, 4, bytes), GIF_OK);
        }
        ASSERT_EQ(EGifPutImageDesc(gif, frame.area.x, frame.area.y, frame.area.width, frame.area.height,
                                   frame.interlaced, nullptr),
                  GIF_OK);
        std::vector<GifByteType> pixels(frame.indices.begin(), frame.indices.end());
        std::vector<int> rows;
        for (const auto& [first, step] : frame.interlaced ? std::vector<std::pair<int, int>>{{0, 8}, {4, 8}, {2, 4}, {1, 2}}
                                                          : std::vector<std::pair<int, int>>{{0, 1}})
            for (int y = first; y < frame.area.height; y += step) rows.push_back(y);
        for (int y : rows)
            ASSERT_EQ(EGifPutLine(gif, pixels.data() + size_t(y) * frame.area.width, frame.area.width), GIF_OK);
    }
    ASSERT_EQ(EGifCloseFile(gif, &error), GIF_OK);
}

GraphicsControlBlock control(int disposal, int delay, int transparent = NO_TRANSPARENT_COLOR)
{
    GraphicsControlBlock block{};
    block.DisposalMode = disposal;
    block.DelayTime = delay;
    block.TransparentColor = transparent;
    return block;
}

std::array<uint8_t, 4> pixel(const RgbaImage& image, int x, int y)
{
    const uint8_t* p = image.row(y) + size_t(x) * 4;
    return {p[0], p[1], p[2], p[3]};
}

std::array<uint8_t, 4> pixel(const GIFCanvas& canvas, int x, int y)
{
    const int side = GIFCanvas::tileSide;
    const uint8_t* tile = canvas.tile(x / side, y / side);
    if (!tile) return {0, 0, 0, 0};
    const uint8_t* p = tile + (size_t(y % side) * size_t(canvas.tileWidth(x / side)) + size_t(x % side)) * 4;
    return {p[0], p[1], p[2], p[3]};
}

}  // namespace

TEST(GIFReader, CompositesDisposalsAndTransparency)
{
    TempFolder folder;
    const std::string path = folder.file("disposals.gif");
    writeWithGiflib(path, 4, 2,
                    {
                        {{0, 0, 4, 2}, std::vector<uint8_t>(8, 1), control(DISPOSE_DO_NOT, 5)},
                        {{1, 0, 1, 1}, {2}, control(DISPOSE_BACKGROUND, 0)},       // cleared afterwards
                        {{2, 0, 2, 1}, {3, 0}, control(DISPOSE_PREVIOUS, 7, 0)},  // index 0 transparent
                        {{0, 1, 1, 1}, {2}, std::nullopt},                      // no control record
                    });
    std::string error;
    auto reader = GIFReader::open(path, &error);
    ASSERT_TRUE(reader) << error;
    EXPECT_EQ(reader->width(), 4);
    EXPECT_EQ(reader->frameCount(), 4);
    EXPECT_EQ(reader->delays(), (std::vector<double>{0.05, 0.0, 0.07, 0.1}));
    EXPECT_EQ(reader->frameInfo(2).area, (PixelRect{2, 0, 2, 1}));

    const std::array<uint8_t, 4> red{255, 0, 0, 255}, green{0, 255, 0, 255}, blue{0, 0, 255, 255}, clear{0, 0, 0, 0};
    auto f1 = reader->frame(1);
    ASSERT_TRUE(f1);
    EXPECT_EQ(pixel(*f1, 1, 0), green);
    auto f2 = reader->frame(2);
    ASSERT_TRUE(f2);
    EXPECT_EQ(pixel(*f2, 1, 0), clear);  // frame 1 was disposed to transparent
    EXPECT_EQ(pixel(*f2, 2, 0), blue);
    EXPECT_EQ(pixel(*f2, 3, 0), red);    // transparent index leaves what was there
    auto f3 = reader->frame(3);
    ASSERT_TRUE(f3);
    EXPECT_EQ(pixel(*f3, 2, 0), red);    // frame 2 was undone
    EXPECT_EQ(pixel(*f3, 0, 1), green);
    // Going back starts over from the first frame.
    auto again = reader->frame(1);
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *f1);
    EXPECT_FALSE(reader->frame(4));
    EXPECT_FALSE(reader->frame(-1));
}

TEST(GIFReader, ReadsWhatTheWriterWrote)
{
    TempFolder folder;
    const std::string path = folder.file("written.gif");
    GIFWriter writer(path, 20, 10, 4);
    RgbaImage canvas = solid(20, 10, 255, 255, 255);
    std::vector<RgbaImage> frames{canvas};
    ASSERT_TRUE(writer.add(std::make_shared<const RgbaImage>(canvas), 0.0));
    fill(canvas, {3, 3, 4, 4}, 0, 0, 0);
    frames.push_back(canvas);
    ASSERT_TRUE(writer.add(std::make_shared<const RgbaImage>(canvas), 0.25, RectF{3, 3, 4, 4}));
    writer.finish(0.3);
    auto reader = GIFReader::open(path);
    ASSERT_TRUE(reader);
    EXPECT_EQ(reader->delays(), (std::vector<double>{0.25, 0.05}));
    // A trim replaces the file under the same name; the open reader keeps reading what it opened.
    const std::string other = folder.file("other.gif");
    { GIFWriter(other, 5, 5, 1).finish(0); }
    std::filesystem::rename(other, path);
    for (int i : {1, 0, 1}) EXPECT_EQ(reader->frame(i), frames[size_t(i)]);
}

// A FIFO or a device named as a GIF is refused at once, unopened: opening a FIFO waits for a writer.
TEST(GIFReader, UnreadableFilesGiveAReason)
{
    TempFolder folder;
    const std::string junk = folder.file("junk.gif");
    { std::ofstream(junk) << "not a GIF at all"; }
    const std::string fifo = folder.file("fifo.gif");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string device = folder.file("device.gif");
    ASSERT_EQ(::symlink("/dev/zero", device.c_str()), 0);
    const struct {
        std::string path;
        const char* error;
    } cases[] = {
        {folder.file("absent.gif"), "The GIF couldn't be opened."},
        {device, "The GIF couldn't be opened."},
        {junk, "The file isn't a GIF."},
        {fifo, "The GIF couldn't be read."},
        {"/dev/zero", "The GIF couldn't be read."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const std::string error = withinDeadline(
            [path = c.path] {
                std::string error;
                return GIFReader::open(path, &error) ? std::string() : error;
            },
            QString::fromStdString(fifo));
        EXPECT_EQ(error, c.error);
    }
}

TEST(GIFReader, InterlacedRowsLandInPlace)
{
    TempFolder folder;
    const std::string path = folder.file("interlaced.gif");
    std::vector<uint8_t> rows(11);
    for (int y = 0; y < 11; ++y) rows[size_t(y)] = uint8_t(y % 4);
    writeWithGiflib(path, 1, 11, {{{0, 0, 1, 11}, rows, std::nullopt, true}});
    auto reader = GIFReader::open(path);
    ASSERT_TRUE(reader);
    auto frame = reader->frame(0);
    ASSERT_TRUE(frame);
    const std::array<std::array<uint8_t, 4>, 4> colours{{{0, 0, 0, 255}, {255, 0, 0, 255}, {0, 255, 0, 255}, {0, 0, 255, 255}}};
    for (int y = 0; y < 11; ++y) EXPECT_EQ(pixel(*frame, 0, y), colours[size_t(y % 4)]) << y;
}

TEST(GIFReader, CutShortAndDamagedFilesKeepWhatCanBeRead)
{
    TempFolder folder;
    const std::string path = folder.file("whole.gif");
    GIFWriter writer(path, 30, 20, 4);
    std::vector<RgbaImage> frames;
    for (int i = 0; i < 3; ++i) {
        frames.push_back(solid(30, 20, uint8_t(i * 100), 50, 50));
        fill(frames.back(), {i * 5, i * 3, 7, 4}, 255, 255, 255);
        ASSERT_TRUE(writer.add(std::make_shared<const RgbaImage>(frames.back()), i * 0.1));
    }
    writer.finish(0.3);
    const std::vector<uint8_t> bytes = readBytes(path);

    // The last frame's record is cut off: the first two are still there.
    const std::string cut = folder.file("cut.gif");
    std::ofstream(cut, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size() - 20));
    auto reader = GIFReader::open(cut);
    ASSERT_TRUE(reader);
    EXPECT_EQ(reader->frameCount(), 2);
    EXPECT_EQ(reader->frame(1), frames[1]);

    // Damaged bytes anywhere give frames or nothing, never a crash.
    std::mt19937 random(11);
    for (int round = 0; round < 300; ++round) {
        std::vector<uint8_t> damaged = bytes;
        for (int k = 0; k < 4; ++k) damaged[13 + random() % (damaged.size() - 13)] = uint8_t(random());
        const std::string file = folder.file("damaged.gif");
        std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(damaged.data()), std::streamsize(damaged.size()));
        if (auto r = GIFReader::open(file))
            for (int i = r->frameCount() - 1; i >= 0; --i) r->frame(i);
    }
}

// A frame whose pixels are damaged is drawn as far as it decodes, and the frames after it are read as ever; one
// of no size changes nothing. Each keeps its place and its delay, whether played through or jumped to.
TEST(GIFReader, DamagedAndEmptyFramesAreDrawnThroughAndKeepTheirDelays)
{
    using Damage = DamagedGif::Damage;
    TempFolder folder;
    const std::string path = folder.file("damaged.gif");
    for (const auto& [frames, at, damage] : {std::tuple{100, 50, Damage::unreadablePixels}, {100, 50, Damage::endsEarly},
                                             {3, 1, Damage::noSize}, {40, 39, Damage::endsEarly}, {40, 0, Damage::endsEarly}}) {
        SCOPED_TRACE(testing::Message() << frames << " frames, frame " << at << " spoilt by " << int(damage));
        const DamagedGif gif = DamagedGif::make(frames, at, damage);
        gif.write(path);
        {
            // Really damaged: giflib gives up on the whole file.
            int error = 0;
            GifFileType* whole = DGifOpenFileName(path.c_str(), &error);
            ASSERT_TRUE(whole);
            EXPECT_EQ(DGifSlurp(whole), GIF_ERROR);
            DGifCloseFile(whole, &error);
        }
        auto reader = GIFReader::open(path);
        ASSERT_TRUE(reader);
        ASSERT_EQ(reader->frameCount(), frames);
        for (int i = 0; i < frames; ++i) {
            EXPECT_EQ(reader->delaySeconds(i), gif.delays[size_t(i)] / 100.0) << "frame " << i;
            const auto frame = reader->frame(i);
            ASSERT_TRUE(frame) << "frame " << i;
            EXPECT_EQ(*frame, gif.shown[size_t(i)]) << "frame " << i;
        }
        auto jumping = GIFReader::open(path);
        for (int i : {frames - 1, at, std::max(at - 1, 0), std::min(at + 1, frames - 1), 0, frames - 1}) {
            const auto frame = jumping->frame(i);
            ASSERT_TRUE(frame) << "frame " << i;
            EXPECT_EQ(*frame, gif.shown[size_t(i)]) << "frame " << i;
        }
    }
}

// A frame that restores what it covers and declares 65,534 × 63,229 pixels over a 4096 × 4096 canvas, in a file
// of under a kilobyte: keeping what it covers costs the canvas's tiles, once, not its declared pixels, and the
// frames after it are read as ever.
TEST(GIFReader, RestoringAHugeDeclaredFrameCostsTheCanvasTilesOnce)
{
    std::vector<uint8_t> bytes = {'G', 'I', 'F', '8', '9', 'a', 0x00, 0x10, 0x00, 0x10, 0x80, 0, 0, 255, 0, 0, 0, 0, 0};
    auto frame = [&](int disposal, int x, int y, int width, int height) {
        const uint8_t record[] = {0x21, 0xf9, 0x04, uint8_t(disposal << 2), 0x02, 0, 0, 0,
                                  0x2c, uint8_t(x), uint8_t(x >> 8), uint8_t(y), uint8_t(y >> 8),
                                  uint8_t(width), uint8_t(width >> 8), uint8_t(height), uint8_t(height >> 8), 0,
                                  0x02, 0x02, 0x44, 0x01, 0x00};  // one pixel of colour 0, then the end code
        bytes.insert(bytes.end(), std::begin(record), std::end(record));
    };
    for (int i = 0; i < 40; ++i) {
        if (i == 20)
            frame(DISPOSE_PREVIOUS, 0, 0, 65534, 63229);
        else
            frame(DISPOSE_DO_NOT, i * 97, i * 61, 1, 1);
    }
    bytes.push_back(0x3b);
    ASSERT_LT(bytes.size(), 1024u);
    TempFolder folder;
    const std::string path = folder.file("restore.gif");
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    auto reader = GIFReader::open(path);
    ASSERT_TRUE(reader);
    ASSERT_EQ(reader->frameCount(), 40);
    const std::array<uint8_t, 4> red{255, 0, 0, 255}, clear{0, 0, 0, 0};
    // Thumbnails first, as the trim window asks for them, then every frame in turn.
    for (int k = 0; k < 10; ++k) ASSERT_TRUE(reader->canvas(k * 4)) << k;
    for (int i = 0; i < 40; ++i) {
        const GIFCanvas* canvas = reader->canvas(i);
        ASSERT_TRUE(canvas) << i;
        EXPECT_EQ(pixel(*canvas, std::min(i, 19) * 97, std::min(i, 19) * 61), red) << i;
        EXPECT_EQ(pixel(*canvas, std::min(i + 1, 39) * 97, std::min(i + 1, 39) * 61), i == 39 ? red : clear) << i;
    }
    // Each pass: the first row of the huge frame (where its data ends) and the canvas's tiles, not its pixels.
    const uint64_t tiles = 64 * 64;
    EXPECT_LE(reader->work(), 2 * (65534 + 2 * tiles + 40));
}

TEST(GIFReader, CanvasBeyondAnyScreenIsRefusedBeforeAllocating)
{
    // A 65,535 × 65,535 canvas (17 GB as RGBA) around one 1 × 1 frame.
    const std::vector<uint8_t> huge = {0x47, 0x49, 0x46, 0x38, 0x39, 0x61, 0xff, 0xff, 0xff, 0xff, 0x80, 0x00,
                                       0x00, 0x00, 0x00, 0x00, 0xff, 0xff, 0xff, 0x2c, 0x00, 0x00, 0x00, 0x00,
                                       0x01, 0x00, 0x01, 0x00, 0x00, 0x02, 0x02, 0x44, 0x01, 0x00, 0x3b};
    auto sized = [&](int width, int height) {
        std::vector<uint8_t> bytes = huge;
        bytes[6] = uint8_t(width), bytes[7] = uint8_t(width >> 8);
        bytes[8] = uint8_t(height), bytes[9] = uint8_t(height >> 8);
        return bytes;
    };
    struct Case {
        std::vector<uint8_t> bytes;
        bool opens;
    };
    const std::vector<Case> cases = {
        {huge, false},
        {sized(16385, 1), false},
        {sized(1, 16385), false},
        {sized(8193, 8193), false},  // each side allowed, the area not
        {sized(16384, 1), true},
        {sized(1, 16384), true},
    };
    TempFolder folder;
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.bytes[6] | c.bytes[7] << 8));
        SCOPED_TRACE(int(c.bytes[8] | c.bytes[9] << 8));
        const std::string path = folder.file("sized.gif");
        std::ofstream(path, std::ios::binary | std::ios::trunc)
            .write(reinterpret_cast<const char*>(c.bytes.data()), std::streamsize(c.bytes.size()));
        std::string error;
        auto reader = GIFReader::open(path, &error);
        if (!c.opens) {
            EXPECT_FALSE(reader);
            EXPECT_EQ(error, "The GIF is too large to open.");
            continue;
        }
        ASSERT_TRUE(reader) << error;
        const auto frame = reader->frame(0);
        ASSERT_TRUE(frame);
        EXPECT_EQ(pixel(*frame, 0, 0), (std::array<uint8_t, 4>{0, 0, 0, 255}));
    }
}

// Jumps back and far ahead start from saved canvases and give exactly what playing from the start gives,
// whatever the disposals on the way.
TEST(GIFReader, JumpsMatchPlayingFromTheStart)
{
    TempFolder folder;
    const std::string path = folder.file("long.gif");
    std::vector<SourceFrame> frames;
    for (int i = 0; i < 100; ++i) {
        SourceFrame frame;
        frame.area = {i % 7, (i * 3) % 6, 3, 2};
        frame.indices.assign(6, uint8_t(1 + i % 3));
        frame.control = control(i % 5 == 0 ? DISPOSE_PREVIOUS : (i % 4 == 0 ? DISPOSE_BACKGROUND : DISPOSE_DO_NOT), 4);
        frames.push_back(frame);
    }
    writeWithGiflib(path, 10, 8, frames);

    auto sequential = GIFReader::open(path);
    ASSERT_TRUE(sequential);
    EXPECT_EQ(sequential->checkpointInterval(), 32);
    std::vector<RgbaImage> played;
    for (int i = 0; i < 100; ++i) played.push_back(*sequential->frame(i));

    auto jumping = GIFReader::open(path);
    for (int i : {99, 3, 70, 40, 0, 64, 65, 33, 98, 31, 32, 96, 1}) {
        const auto frame = jumping->frame(i);
        ASSERT_TRUE(frame) << i;
        EXPECT_EQ(*frame, played[size_t(i)]) << "frame " << i;
    }
}

// A tiny file over a huge canvas: walking its frames costs what they change, the canvas holds only the
// tiles they drew into, and only the frames asked for are copied whole.
TEST(GIFReader, WorkAndMemoryFollowWhatTheFramesChangeNotTheCanvas)
{
    TempFolder folder;
    const std::string path = folder.file("sparse.gif");
    std::vector<SourceFrame> frames;
    for (int i = 0; i < 40; ++i) frames.push_back({{i * 400, i * 100, 1, 1}, {uint8_t(1 + i % 3)}, control(DISPOSE_DO_NOT, 5)});
    writeWithGiflib(path, 16384, 4096, frames);
    auto reader = GIFReader::open(path);
    ASSERT_TRUE(reader);
    const GIFCanvas* last = nullptr;
    for (int k = 0; k < 10; ++k) {
        last = reader->canvas(k * 40 / 10);
        ASSERT_TRUE(last) << k;
    }
    EXPECT_LE(reader->work(), 40u);
    EXPECT_EQ(last->bytes(), 37 * 64 * 64 * 4);  // one tile for each frame drawn
    EXPECT_LE(reader->checkpointBytes(), 2 * 64 * 64 * 4);
    // Every frame drawn so far is there, and none after.
    EXPECT_EQ(pixel(*last, 36 * 400, 3600), (std::array<uint8_t, 4>{255, 0, 0, 255}));
    EXPECT_EQ(pixel(*last, 37 * 400, 3700), (std::array<uint8_t, 4>{0, 0, 0, 0}));
    // A copy costs one canvas, and going back replays only what the frames change.
    const uint64_t canvas = 16384ull * 4096;
    const auto copy = reader->frame(2);
    ASSERT_TRUE(copy);
    EXPECT_EQ(pixel(*copy, 800, 200), (std::array<uint8_t, 4>{0, 0, 255, 255}));
    EXPECT_EQ(pixel(*copy, 1200, 300), (std::array<uint8_t, 4>{0, 0, 0, 0}));
    EXPECT_LE(reader->work(), canvas + 40 + 3 + 256 * 64);
}

// Saved canvases of a large GIF hold at most 256 MB together, and jumps still give what playing gives.
TEST(GIFReader, SavedCanvasesAreCappedInMemory)
{
    TempFolder folder;
    const std::string path = folder.file("tall.gif");
    std::vector<SourceFrame> frames;
    for (int i = 0; i < 200; ++i)
        frames.push_back({{(i * 37) % 4000, (i * 53) % 4000, 2, 2}, std::vector<uint8_t>(4, uint8_t(1 + i % 3)),
                          control(i % 3 == 0 ? DISPOSE_PREVIOUS : DISPOSE_DO_NOT, 5)});
    writeWithGiflib(path, 4096, 4096, frames);
    auto reader = GIFReader::open(path);
    ASSERT_TRUE(reader);
    std::vector<std::array<uint8_t, 4>> played;
    for (int i = 0; i < 200; ++i) {
        const GIFCanvas* frame = reader->canvas(i);
        ASSERT_TRUE(frame);
        played.push_back(pixel(*frame, (i * 37) % 4000, (i * 53) % 4000));
    }
    EXPECT_LE(reader->checkpointBytes(), int64_t(256) << 20);
    EXPECT_GT(reader->checkpointBytes(), 0);
    for (int i : {199, 20, 150, 99, 100, 51}) {
        const GIFCanvas* frame = reader->canvas(i);
        ASSERT_TRUE(frame) << i;
        EXPECT_EQ(pixel(*frame, (i * 37) % 4000, (i * 53) % 4000), played[size_t(i)]) << "frame " << i;
    }
}

TEST(GIFReader, FramesDeclaringTooMuchToDecodeAreRefused)
{
    // A 16 × 16 canvas whose frames each declare 65,535 × 65,535 pixels in a few bytes.
    const std::vector<uint8_t> start = {0x47, 0x49, 0x46, 0x38, 0x39, 0x61, 0x10, 0x00, 0x10, 0x00,
                                        0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0xff, 0xff, 0xff};
    const std::vector<uint8_t> frame = {0x2c, 0x00, 0x00, 0x00, 0x00, 0xff, 0xff, 0xff, 0xff,
                                        0x00, 0x02, 0x02, 0x44, 0x01, 0x00};
    TempFolder folder;
    for (const auto& [count, opens] : {std::pair{1, true}, {2, false}}) {
        std::vector<uint8_t> bytes = start;
        for (int i = 0; i < count; ++i) bytes.insert(bytes.end(), frame.begin(), frame.end());
        bytes.push_back(0x3b);
        const std::string path = folder.file("declared.gif");
        std::ofstream(path, std::ios::binary | std::ios::trunc)
            .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
        std::string error;
        auto reader = GIFReader::open(path, &error);
        EXPECT_EQ(bool(reader), opens) << count;
        if (!opens) {
            EXPECT_EQ(error, "The GIF's frames are too large to open.");
        }
    }
}

namespace {

// Each scaled pixel as the alpha-weighted average of the canvas pixels it covers, worked out from the whole
// frame: what a scaler that redraws only what changed must give at every step.
RgbaImage boxAverage(const RgbaImage& canvas, int width, int height)
{
    RgbaImage out(width, height);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            const int x0 = int(int64_t(x) * canvas.width / width), x1 = int(int64_t(x + 1) * canvas.width / width);
            const int y0 = int(int64_t(y) * canvas.height / height), y1 = int(int64_t(y + 1) * canvas.height / height);
            uint64_t sum[4] = {};
            for (int sy = y0; sy < y1; ++sy)
                for (int sx = x0; sx < x1; ++sx) {
                    const auto p = pixel(canvas, sx, sy);
                    for (int c = 0; c < 3; ++c) sum[c] += uint64_t(p[size_t(c)]) * p[3];
                    sum[3] += p[3];
                }
            uint8_t* o = out.row(y) + size_t(x) * 4;
            if (!sum[3]) continue;
            const uint64_t area = uint64_t(x1 - x0) * uint64_t(y1 - y0);
            for (int c = 0; c < 3; ++c) o[c] = uint8_t((sum[c] + sum[3] / 2) / sum[3]);
            o[3] = uint8_t((sum[3] + area / 2) / area);
        }
    return out;
}

}  // namespace

// Played forwards, jumping back and looping, with every disposal and transparency: the scaled picture kept
// up to date from the reader's changes is the scaled whole frame, across tile edges and uneven ratios.
TEST(GIFScaler, RedrawingWhatChangedGivesTheScaledFrame)
{
    TempFolder folder;
    const std::string path = folder.file("scattered.gif");
    std::vector<SourceFrame> frames;
    std::mt19937 random(5);
    frames.push_back({{0, 0, 300, 200}, std::vector<uint8_t>(300 * 200, 1), control(DISPOSE_DO_NOT, 4)});
    for (int i = 1; i < 60; ++i) {
        SourceFrame frame;
        frame.area = {int(random() % 280), int(random() % 190), 1 + int(random() % 90), 1 + int(random() % 70)};
        frame.indices.resize(size_t(frame.area.width) * size_t(frame.area.height));
        for (auto& index : frame.indices) index = uint8_t(random() % 4);
        const int disposal = i % 4 == 0 ? DISPOSE_PREVIOUS : (i % 3 == 0 ? DISPOSE_BACKGROUND : DISPOSE_DO_NOT);
        frame.control = control(disposal, 4, i % 2 ? 0 : NO_TRANSPARENT_COLOR);
        frames.push_back(frame);
    }
    writeWithGiflib(path, 300, 200, frames);

    for (const auto& [boxWidth, boxHeight] : {std::pair{37, 100}, {300, 200}, {1000, 23}}) {
        SCOPED_TRACE(boxWidth);
        auto reader = GIFReader::open(path);
        auto whole = GIFReader::open(path);
        ASSERT_TRUE(reader && whole);
        GIFScaler scaler(300, 200, boxWidth, boxHeight);
        int width = 0, height = 0;
        GIFScaler::fit(300, 200, boxWidth, boxHeight, width, height);
        EXPECT_EQ(scaler.image().width, width);
        EXPECT_EQ(scaler.image().height, height);
        for (int i : {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 40, 41, 59, 3, 33, 34, 58, 0, 1}) {
            const GIFCanvas* canvas = reader->canvas(i);
            ASSERT_TRUE(canvas) << i;
            scaler.update(*canvas, reader->takeChanges());
            EXPECT_EQ(scaler.image(), boxAverage(*whole->frame(i), width, height)) << "frame " << i;
        }
    }
    int width = 0, height = 0;
    GIFScaler::fit(8192, 8192, 340, 170, width, height);
    EXPECT_EQ(std::pair(width, height), std::pair(170, 170));
    GIFScaler::fit(16384, 4, 100, 100, width, height);
    EXPECT_EQ(std::pair(width, height), std::pair(100, 1));
}

// The 14 KB GIF of 600 one-pixel frames over an 8192 × 8192 canvas, played through at card size: the canvas
// holds a tile per frame at most, the picture kept up to date is the last canvas scaled whole, and a stop
// asked for from another thread gives up the frame being decoded.
TEST(GIFScaler, AHugeSparseCanvasCostsWhatItsFramesCover)
{
    TempFolder folder;
    const std::string path = folder.file("huge.gif");
    writeSparseGif(path, 8192, 8192, 600);
    auto reader = GIFReader::open(path);
    ASSERT_TRUE(reader);
    GIFScaler scaler(reader->width(), reader->height(), 340, 170);
    for (int i = 0; i < 600; ++i) {
        const GIFCanvas* canvas = reader->canvas(i);
        ASSERT_TRUE(canvas) << i;
        ASSERT_LE(canvas->bytes(), int64_t(i + 1) * 64 * 64 * 4);
        scaler.update(*canvas, reader->takeChanges());
    }
    EXPECT_LE(reader->work(), 600u);
    EXPECT_EQ(std::pair(scaler.image().width, scaler.image().height), std::pair(170, 170));
    GIFScaler whole(reader->width(), reader->height(), 340, 170);
    whole.update(*reader->canvas(599), {});
    EXPECT_EQ(scaler.image(), whole.image());

    std::atomic<bool> stop{true};
    reader->setStop(&stop);
    EXPECT_FALSE(reader->canvas(10));
    stop = false;
    EXPECT_TRUE(reader->canvas(10));
}
