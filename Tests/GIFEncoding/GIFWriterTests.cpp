/*
 * Exercises GIFWriter through its public calls: a test builds small frames, offers them with times
 * in seconds through add or addRegion, calls finish, and then checks the returned counts, the raw
 * bytes or what giflib decodes from the file. Delays come out in hundredths of a second, so a step
 * of 0.1 is read back as 10. Where timing matters, an injected frame encoder holds, slows or fails
 * the encoding, which makes refusals and losses repeatable. Helper objects cause write failures by
 * lowering the process's file size limit or by filling a small file system. Expected pictures are
 * painted on a local canvas in step with the frames offered.
 */
#include "GifOracle.h"

#include "GIFEncoding/GIFFrameEncoder.h"
#include "GIFEncoding/GIFWriter.h"

#include <csignal>
#include <fcntl.h>
#include <random>
#include <sys/mount.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

using namespace pelvane;
using namespace pelvane::test;

namespace {

// These 32 bytes carry the canvas size, low byte first: 0x40, 0x01 is 0x0140 = 320. Only files
// from a writer opened at 320 by 240 can be compared with them.
const std::vector<uint8_t> kHeader = {'G', 'I', 'F', '8', '9', 'a', 0x40, 0x01, 0xF0, 0x00, 0x00, 0x00, 0x00,
                                      0x21, 0xFF, 0x0B, 'N', 'E', 'T', 'S', 'C', 'A', 'P', 'E', '2', '.', '0',
                                      0x03, 0x01, 0x00, 0x00, 0x00};

// Passing a named image copies it before it is shared, so a test can go on painting its canvas
// while an encoder still reads the earlier frame.
std::shared_ptr<const RgbaImage> share(RgbaImage image) { return std::make_shared<const RgbaImage>(std::move(image)); }

// Holds encodes until opened, so tests control when slots come free.
class Gate {
public:
    void open()
    {
        {
            // The flag changes under the mutex that wait() holds while testing it, so an encoder
            // cannot check, miss the notification and then sleep for good. The gate has no way to
            // shut again, so encodes that arrive later pass straight through.
            std::lock_guard lock(mutex_);
            open_ = true;
        }
        cv_.notify_all();
    }
    void wait()
    {
        std::unique_lock lock(mutex_);
        cv_.wait(lock, [this] { return open_; });
    }
    // The returned function keeps a pointer to this gate, so the gate has to outlive the writer.
    // Tests declare the gate first, which makes it the later one to be destroyed.
    GIFWriter::FrameEncoder encoder()
    {
        return [this](const RgbaImage& image, const PixelRect& region) {
            wait();
            return GIFFrameEncoder::encode(image, region);
        };
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool open_ = false;
};

// The delays of the graphic control records, read straight from the bytes the writer laid out.
std::vector<int> recordDelays(const std::vector<uint8_t>& bytes)
{
    std::vector<int> delays;
    // Slides one byte at a time instead of parsing blocks, so the fixed bytes, both zeros and the
    // 0x2C of a following image are all required to keep pixel data from passing as a record. The
    // loop bound covers reads up to i + 7; index i + 8 has its own check. The delay is low byte
    // first: 0x2C, 0x01 gives 300.
    for (size_t i = kHeader.size(); i + 8 <= bytes.size(); ++i)
        if (bytes[i] == 0x21 && bytes[i + 1] == 0xF9 && bytes[i + 2] == 0x04 && bytes[i + 3] == 0x04
            && bytes[i + 6] == 0 && bytes[i + 7] == 0 && i + 8 < bytes.size() && bytes[i + 8] == 0x2C)
            delays.push_back(bytes[i + 4] | bytes[i + 5] << 8);
    return delays;
}

}  // namespace

// With no frames the file is 33 bytes, the header and one trailer byte, and the end time has no
// effect on it.
TEST(GIFWriter, EmptyFinishLeavesHeaderAndTrailer)
{
    TempFolder folder;
    const std::string path = folder.file("empty.gif");
    GIFWriter writer(path, 320, 240, 8);
    EXPECT_EQ(writer.finish(1.0), GIFWriter::Stats{});
    std::vector<uint8_t> expected = kHeader;
    expected.push_back(0x3B);
    EXPECT_EQ(readBytes(path), expected);
}

TEST(GIFWriter, DelaysCarryRoundingErrorWithMinimumAndCap)
{
    struct Case {
        const char* name;
        std::vector<double> times;
        double end;
        std::vector<int> delays;
    };
    // In the first case the exact gaps are 6.6, 6.7, 6.7 and 5 hundredths. 6.6 becomes 7 and
    // leaves -0.4; 6.7 - 0.4 = 6.3 becomes 6 and leaves 0.3; 6.7 + 0.3 gives 7, then 5 remains, so
    // the sum is the true 25. In the half case 12.5 becomes 13 and the -0.5 left over makes the
    // next one 12. Time cut off by the cap is not carried: the frame after it still gets its own
    // 50.
    const std::vector<Case> cases = {
        {"carried error", {0.0, 0.066, 0.133, 0.200}, 0.25, {7, 6, 7, 5}},
        {"single frame lasts at least 2", {5.0}, 5.0, {2}},
        {"end before the last frame", {0.0, 1.0}, 0.5, {100, 2}},
        {"minimum lifts 10 ms frames", {0.0, 0.01, 0.02, 0.03}, 0.04, {2, 2, 2, 2}},
        {"half rounds away from zero", {0.0, 0.125}, 0.25, {13, 12}},
        {"cap at 65535", {0.0, 1000.0}, 1000.5, {65535, 50}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempFolder folder;
        const std::string path = folder.file("delays.gif");
        GIFWriter writer(path, 320, 240, 8);
        for (size_t i = 0; i < c.times.size(); ++i) {
            // A different shade for each frame; with at most four frames the largest is 120, well
            // within a byte.
            const uint8_t shade = uint8_t(40 * i);
            ASSERT_TRUE(writer.add(share(solid(320, 240, shade, 0, 0)), c.times[i], std::nullopt));
        }
        const GIFWriter::Stats stats = writer.finish(c.end);
        EXPECT_EQ(stats.framesWritten, int64_t(c.times.size()));
        const std::vector<uint8_t> bytes = readBytes(path);
        EXPECT_EQ(std::vector<uint8_t>(bytes.begin(), bytes.begin() + 32), kHeader);
        EXPECT_EQ(bytes.back(), 0x3B);
        // The count covers frame records only, so the 32 header bytes and the trailer are taken
        // off the file size.
        EXPECT_EQ(stats.bytes, int64_t(bytes.size()) - 33);
        // The delays are checked twice, from the raw bytes and through giflib, so a mistake in the
        // byte scan and one in the decoding cannot hide each other.
        EXPECT_EQ(recordDelays(bytes), c.delays);
        const DecodedGif gif = decodeWithGiflib(path);
        EXPECT_EQ(gif.delays, c.delays);
        EXPECT_EQ(gif.loopCount, 0);
        for (int disposal : gif.disposals) EXPECT_EQ(disposal, DISPOSE_DO_NOT);
    }
}

TEST(GIFWriter, ChangedRegionsDecodeToExactlyTheFramesGiven)
{
    TempFolder folder;
    const std::string path = folder.file("regions.gif");
    GIFWriter writer(path, 64, 48, 8);
    // Holds one canvas for each record expected in the file, not for each call to add, so the two
    // offers without a visible change put nothing here.
    std::vector<RgbaImage> frames;
    RgbaImage canvas = solid(64, 48, 255, 255, 255);
    fill(canvas, {4, 4, 20, 10}, 30, 60, 90);
    frames.push_back(canvas);
    // The first frame is whole even though a change is given.
    ASSERT_TRUE(writer.add(share(canvas), 0.0, RectF{1, 1, 2, 2}));

    fill(canvas, {10, 20, 6, 6}, 200, 10, 10);
    frames.push_back(canvas);
    // Fractional rectangles grow outward to whole pixels: 10.4 to 15.6 becomes 10 to 16, and 20.6
    // to 25.8 becomes 20 to 26, giving the 6 by 6 area painted above.
    ASSERT_TRUE(writer.add(share(canvas), 0.1, RectF{10.4, 20.6, 5.2, 5.2}));

    // Nothing changed, or only outside the canvas: no record, and the previous delay covers the time.
    ASSERT_TRUE(writer.add(share(canvas), 0.2, RectF{5, 5, 0, 0}));
    ASSERT_TRUE(writer.add(share(canvas), 0.3, RectF{100, 100, 10, 10}));

    fill(canvas, {60, 40, 10, 10}, 0, 0, 0);
    frames.push_back(canvas);
    ASSERT_TRUE(writer.add(share(canvas), 0.4, RectF{60, 40, 10, 10}));
    EXPECT_EQ(writer.finish(0.5).framesWritten, 3);

    const DecodedGif gif = decodeWithGiflib(path);
    // The second record lasts from 0.1 to 0.4, because the offers at 0.2 and 0.3 wrote nothing: 30
    // hundredths.
    EXPECT_EQ(gif.delays, (std::vector<int>{10, 30, 10}));
    // The last rectangle is clipped to the 64 by 48 canvas: from x = 60 only 4 columns are left,
    // and from y = 40 only 8 rows.
    EXPECT_EQ(gif.areas, (std::vector<PixelRect>{{0, 0, 64, 48}, {10, 20, 6, 6}, {60, 40, 4, 8}}));
    EXPECT_EQ(gif.canvases, frames);
}

TEST(GIFWriter, AddRegionPlacesThePreCutImage)
{
    TempFolder folder;
    const std::string path = folder.file("placed.gif");
    GIFWriter writer(path, 40, 30, 8);
    RgbaImage canvas = solid(40, 30, 12, 34, 56);
    ASSERT_TRUE(writer.addRegion(share(canvas), 0, 0, 1.0));
    // Here the image is just the 5 by 7 patch and the two numbers place it, whereas add takes the
    // whole canvas and a rectangle within it.
    ASSERT_TRUE(writer.addRegion(share(solid(5, 7, 255, 255, 255)), 33, 21, 1.5));
    fill(canvas, {33, 21, 5, 7}, 255, 255, 255);
    writer.finish(2.0);
    const DecodedGif gif = decodeWithGiflib(path);
    EXPECT_EQ(gif.areas.back(), (PixelRect{33, 21, 5, 7}));
    EXPECT_EQ(gif.canvases.back(), canvas);
    // Only differences between times count: the first frame comes at 1.0, yet its delay is the 0.5
    // seconds up to the second.
    EXPECT_EQ(gif.delays, (std::vector<int>{50, 50}));
}

TEST(GIFWriter, SlotsBoundFramesInFlightAndCountRefusals)
{
    TempFolder folder;
    Gate gate;
    GIFWriter writer(folder.file("slots.gif"), 16, 16, 8, gate.encoder());
    const auto image = share(solid(16, 16, 1, 2, 3));
    ASSERT_TRUE(writer.add(image, 0.0));  // the first frame takes no slot
    // The gate is shut, so none of these eight encodes can end and all eight slots stay taken.
    for (int i = 1; i <= 8; ++i) EXPECT_TRUE(writer.add(image, i * 0.1)) << i;
    EXPECT_FALSE(writer.add(image, 0.9));   // no slot: counted
    EXPECT_FALSE(writer.add(image, 0.9));   // offered again: counted again
    // Written as 8 * 0.1, the same product the loop computed, so the two doubles are exactly
    // equal. A literal 0.8 would depend on how it rounds.
    EXPECT_FALSE(writer.add(image, 8 * 0.1));  // same time as the last accepted one: not counted
    EXPECT_FALSE(writer.add(image, 0.5));   // earlier: not counted
    gate.open();
    // Slots come back as frames reach the file; every offer refused until then counts too.
    bool accepted = false;
    int refusedWhileDraining = 0;
    // The time limit turns a slot that never comes back into a failed expectation instead of a
    // test that hangs.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (!accepted && std::chrono::steady_clock::now() < deadline) {
        accepted = writer.add(image, 1.0);
        if (!accepted) {
            ++refusedWhileDraining;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    EXPECT_TRUE(accepted);
    const GIFWriter::Stats stats = writer.finish(1.1);
    // One frame without a slot, eight with one, and the one accepted after the gate opened.
    EXPECT_EQ(stats.framesWritten, 10);
    // The two counted refusals at 0.9 plus those of the loop, whose number depends on timing and
    // so has to be tallied as it runs.
    EXPECT_EQ(stats.framesDropped, 2 + refusedWhileDraining);
}

TEST(GIFWriter, FileOrderIsAcceptanceOrderWhateverEncodeOrder)
{
    TempFolder folder;
    const std::string path = folder.file("order.gif");
    // Earlier frames take longer, so later ones finish encoding first.
    std::atomic<int> started{0};
    GIFWriter::FrameEncoder slowFirst = [&](const RgbaImage& image, const PixelRect& region) {
        // Numbers the encodes in the order they start, which sets the sleep: 40 ms for the first,
        // 35 for the second, down to 5 for the eighth.
        const int order = started++;
        std::this_thread::sleep_for(std::chrono::milliseconds(std::max(0, 40 - order * 5)));
        return GIFFrameEncoder::encode(image, region);
    };
    // Sixteen slots for eight frames, so no offer is refused however slow the encodes are. The
    // encoder refers to the counter above, which therefore has to be declared before the writer.
    GIFWriter writer(path, 8, 8, 16, slowFirst);
    std::vector<RgbaImage> frames;
    for (int i = 0; i < 8; ++i) {
        frames.push_back(solid(8, 8, uint8_t(i * 30), 0, uint8_t(255 - i * 30)));
        ASSERT_TRUE(writer.add(share(frames.back()), i * 0.05));
    }
    EXPECT_EQ(writer.finish(0.4).framesWritten, 8);
    const DecodedGif gif = decodeWithGiflib(path);
    EXPECT_EQ(gif.canvases, frames);
    EXPECT_EQ(gif.delays, std::vector<int>(8, 5));
}

TEST(GIFWriter, SecondFinishAndLateFramesLeaveTheFileAlone)
{
    TempFolder folder;
    const std::string path = folder.file("late.gif");
    GIFWriter writer(path, 8, 8, 8);
    ASSERT_TRUE(writer.add(share(solid(8, 8, 9, 9, 9)), 0.0));
    EXPECT_EQ(writer.finish(1.0).framesWritten, 1);
    const std::vector<uint8_t> finished = readBytes(path);

    // Another file now may hold the descriptor number the writer used; a late frame must not reach it.
    const std::string other = folder.file("other.txt");
    // POSIX open returns the lowest free descriptor number, so this has to come after finish for
    // the writer's old number to be up for reuse.
    const int fd = ::open(other.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    EXPECT_FALSE(writer.add(share(solid(8, 8, 1, 1, 1)), 2.0));
    EXPECT_FALSE(writer.addRegion(share(solid(2, 2, 1, 1, 1)), 0, 0, 3.0));
    // A second finish gives empty counts, not a repeat of the first result, so callers have to
    // keep what the first call returned.
    EXPECT_EQ(writer.finish(4.0), GIFWriter::Stats{});
    ::close(fd);
    EXPECT_EQ(readBytes(path), finished);
    EXPECT_TRUE(readBytes(other).empty());
}

TEST(GIFWriter, RefusedAreaIsRedrawnByTheNextAcceptedFrame)
{
    TempFolder folder;
    const std::string path = folder.file("stale.gif");
    Gate gate;
    GIFWriter writer(path, 32, 32, 1, gate.encoder());
    RgbaImage canvas = solid(32, 32, 255, 255, 255);
    ASSERT_TRUE(writer.add(share(canvas), 0.0));
    fill(canvas, {0, 0, 4, 4}, 10, 10, 10);
    // The first frame needed no slot, so this one takes the only slot and, with the gate shut,
    // keeps it.
    ASSERT_TRUE(writer.add(share(canvas), 0.1, RectF{0, 0, 4, 4}));
    // The only slot is taken: this change is refused, yet the file must show it later.
    fill(canvas, {20, 20, 5, 5}, 200, 0, 0);
    EXPECT_FALSE(writer.add(share(canvas), 0.2, RectF{20, 20, 5, 5}));
    EXPECT_EQ(writer.missedArea(), (PixelRect{20, 20, 5, 5}));
    gate.open();
    fill(canvas, {1, 28, 2, 2}, 0, 200, 0);
    bool accepted = false;
    while (!accepted) accepted = writer.add(share(canvas), 0.3, RectF{1, 28, 2, 2});
    EXPECT_EQ(writer.missedArea(), PixelRect{});
    writer.finish(0.4);
    const DecodedGif gif = decodeWithGiflib(path);
    // The accepted frame covers the box around the missed area and its own change: x from 1 to 25
    // and y from 20 to 30, hence 24 by 10. This works because add is given the whole canvas and
    // can cut a larger piece from it than the caller named.
    EXPECT_EQ(gif.areas.back(), (PixelRect{1, 20, 24, 10}));
    EXPECT_EQ(gif.canvases.back(), canvas);
}

// addRegion has only the pixels it was handed, so it cannot widen a frame to repair a refused one.
// The caller has to read missedArea and supply an image that covers it.
TEST(GIFWriter, MissedAreaGuidesAddRegionCallers)
{
    TempFolder folder;
    Gate gate;
    GIFWriter writer(folder.file("regions.gif"), 32, 32, 1, gate.encoder());
    ASSERT_TRUE(writer.addRegion(share(solid(32, 32, 0, 0, 0)), 0, 0, 0.0));
    ASSERT_TRUE(writer.addRegion(share(solid(4, 4, 1, 1, 1)), 0, 0, 0.1));
    EXPECT_FALSE(writer.addRegion(share(solid(4, 4, 2, 2, 2)), 10, 10, 0.2));
    EXPECT_FALSE(writer.addRegion(share(solid(4, 4, 2, 2, 2)), 30, 30, 0.2));  // clipped to the canvas
    // The second refusal spans 30 to 34 and is clipped to 32; the box around it and the first,
    // which starts at 10, is 22 on each side.
    EXPECT_EQ(writer.missedArea(), (PixelRect{10, 10, 22, 22}));
    gate.open();
    // A region that does not cover the missed area leaves it reported.
    while (!writer.addRegion(share(solid(2, 2, 3, 3, 3)), 0, 0, 0.3)) std::this_thread::yield();
    EXPECT_EQ(writer.missedArea(), (PixelRect{10, 10, 22, 22}));
    while (!writer.addRegion(share(solid(24, 24, 4, 4, 4)), 8, 8, 0.4)) std::this_thread::yield();
    // The 24 by 24 image at 8, 8 reaches to 32 both ways, so it covers the whole missed box from
    // 10 to 32 and clears it.
    EXPECT_EQ(writer.missedArea(), PixelRect{});
    writer.finish(0.5);
}

TEST(GIFWriter, FailedEncodeIsRedrawnLater)
{
    TempFolder folder;
    const std::string path = folder.file("failed.gif");
    // Failure is tied to the exact rectangle of the second frame. The repair covers a larger
    // rectangle, so it does not match and gets encoded.
    GIFWriter::FrameEncoder failSecond = [](const RgbaImage& image, const PixelRect& region) {
        return region == PixelRect{0, 0, 3, 3} ? std::nullopt : GIFFrameEncoder::encode(image, region);
    };
    // One slot: the third frame is taken only after the failed second one has been stored.
    GIFWriter writer(path, 16, 16, 1, failSecond);
    RgbaImage canvas = solid(16, 16, 0, 0, 255);
    ASSERT_TRUE(writer.add(share(canvas), 0.0));
    fill(canvas, {0, 0, 3, 3}, 255, 0, 0);
    ASSERT_TRUE(writer.add(share(canvas), 0.1, RectF{0, 0, 3, 3}));
    fill(canvas, {10, 10, 2, 2}, 0, 255, 0);
    while (!writer.add(share(canvas), 0.2, RectF{10, 10, 2, 2})) std::this_thread::yield();
    const GIFWriter::Stats stats = writer.finish(0.3);
    EXPECT_EQ(stats.framesWritten, 2);
    const DecodedGif gif = decodeWithGiflib(path);
    // The failed frame has no record, so the first picture stays until 0.2 and takes over its
    // time: 20 instead of 10.
    EXPECT_EQ(gif.delays, (std::vector<int>{20, 10}));
    // The box around the failed 3 by 3 corner and the new patch, which ends at 12 both ways.
    EXPECT_EQ(gif.areas.back(), (PixelRect{0, 0, 12, 12}));
    EXPECT_EQ(gif.canvases.back(), canvas);
}

TEST(GIFWriter, OpeningErrorsAreThrown)
{
    TempFolder folder;
    EXPECT_THROW(GIFWriter(folder.file("missing/x.gif"), 8, 8, 8), GIFWriterError);
    // GIF stores width and height in 16 bits, so 65535 is the largest size and 65536 is one too
    // many.
    EXPECT_THROW(GIFWriter(folder.file("wide.gif"), 65536, 8, 8), GIFWriterError);
    EXPECT_THROW(GIFWriter(folder.file("flat.gif"), 8, 0, 8), GIFWriterError);
    // The size is refused before anything is created on disk.
    EXPECT_FALSE(std::filesystem::exists(folder.file("wide.gif")));
    const std::string target = folder.file("target.txt");
    { std::ofstream(target) << "keep"; }
    std::filesystem::create_symlink(target, folder.file("link.gif"));
    // A plain EXPECT_THROW could not look at the message, which has to show that creating the file
    // failed rather than some later step.
    try {
        GIFWriter writer(folder.file("link.gif"), 8, 8, 8);
        ADD_FAILURE() << "a symbolic link was followed";
    } catch (const GIFWriterError& error) {
        EXPECT_NE(std::string(error.what()).find("couldn't be created"), std::string::npos);
    }
    EXPECT_EQ(readBytes(target), (std::vector<uint8_t>{'k', 'e', 'e', 'p'}));
}

TEST(GIFWriter, ImageBlockReplacesAndLocalisesTheColourTable)
{
    // Builds a GIF with a 2 by 2 screen. The number of entries has to agree with the low three
    // bits n of the packed byte, 2 to the power n + 1: 0xF7 goes with 256, 0x81 with 4 and 0x80
    // with 2. Table bytes count up and wrap at 256, so a shifted copy would show.
    auto stream = [](uint8_t screenPacked, size_t globalEntries, std::vector<uint8_t> afterTable) {
        std::vector<uint8_t> gif = {'G', 'I', 'F', '8', '9', 'a', 2, 0, 2, 0, screenPacked, 0, 0};
        for (size_t i = 0; i < globalEntries * 3; ++i) gif.push_back(uint8_t(i));
        gif.insert(gif.end(), afterTable.begin(), afterTable.end());
        return gif;
    };
    const std::vector<uint8_t> data = {0x02, 0x02, 0x44, 0x01, 0x00};  // code size, one sub-block, terminator
    auto descriptor = [&](uint8_t packed, std::vector<uint8_t> table = {}) {
        std::vector<uint8_t> d = {0x2C, 0, 0, 0, 0, 2, 0, 2, 0, packed};
        d.insert(d.end(), table.begin(), table.end());
        d.insert(d.end(), data.begin(), data.end());
        d.push_back(0x3B);
        return d;
    };

    // A 256-entry global table becomes the local one.
    const auto global = GIFWriter::imageBlock(stream(0xF7, 256, descriptor(0x00)), 0x1234, 7);
    ASSERT_TRUE(global);
    ASSERT_EQ(global->size(), 10u + 768 + data.size());
    // The position passed in replaces the one in the stream, low byte first: 0x1234 becomes 0x34,
    // 0x12. The packed byte 0x87 is the local table flag 0x80 with the size bits 7 taken from the
    // global 0xF7.
    EXPECT_EQ(std::vector<uint8_t>(global->begin(), global->begin() + 10),
              (std::vector<uint8_t>{0x2C, 0x34, 0x12, 7, 0, 2, 0, 2, 0, 0x87}));
    EXPECT_EQ((*global)[10 + 767], uint8_t(767));
    EXPECT_EQ(std::vector<uint8_t>(global->end() - 5, global->end()), data);

    // Interlace and sort flags are kept; extensions before the image are skipped.
    std::vector<uint8_t> withExtension = {0x21, 0xF9, 0x04, 0x04, 0x05, 0x00, 0x00, 0x00};
    const auto flagged = descriptor(0x60);
    withExtension.insert(withExtension.end(), flagged.begin(), flagged.end());
    const auto kept = GIFWriter::imageBlock(stream(0x81, 4, withExtension), 0, 0);
    ASSERT_TRUE(kept);
    // 0x60 from the image, 0x80 because a table now follows, and size bits 1 from the global table
    // of four entries: 0xE1.
    EXPECT_EQ((*kept)[9], 0xE1);
    EXPECT_EQ(kept->size(), 10u + 12 + data.size());

    // A local table is copied as it is, and the global one ignored.
    const auto local = GIFWriter::imageBlock(stream(0x80, 2, descriptor(0x80, {1, 2, 3, 4, 5, 6})), 1, 2);
    ASSERT_TRUE(local);
    EXPECT_EQ(*local, (std::vector<uint8_t>{0x2C, 1, 0, 2, 0, 2, 0, 2, 0, 0x80, 1, 2, 3, 4, 5, 6, 2, 2, 0x44, 1, 0}));

    // No table at all.
    const auto bare = GIFWriter::imageBlock(stream(0x00, 0, descriptor(0x00)), 0, 0);
    ASSERT_TRUE(bare);
    EXPECT_EQ(bare->size(), 10u + data.size());

    // Anything cut short, or not a GIF, gives nothing.
    const std::vector<uint8_t> whole = stream(0xF7, 256, descriptor(0x00));
    for (size_t cut : {size_t(5), size_t(13), size_t(100), size_t(13 + 768), size_t(13 + 768 + 9), whole.size() - 2})
        EXPECT_FALSE(GIFWriter::imageBlock(std::vector<uint8_t>(whole.begin(), whole.begin() + ptrdiff_t(cut)), 0, 0))
            << cut;
    std::vector<uint8_t> notGif = whole;
    notGif[0] = 'X';
    EXPECT_FALSE(GIFWriter::imageBlock(notGif, 0, 0));
    // The extension announces four bytes and the stream ends there, so skipping it must not run
    // past the end.
    EXPECT_FALSE(GIFWriter::imageBlock(stream(0x00, 0, {0x21, 0xF9, 0x04}), 0, 0));
}

namespace {

// Makes writes past `bytes` fail with EFBIG, as a full disk would, for the life of the object.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes)
    {
        // By default SIGXFSZ ends the process; with the signal ignored, the write call returns an
        // error that the writer can handle.
        std::signal(SIGXFSZ, SIG_IGN);
        getrlimit(RLIMIT_FSIZE, &saved_);
        rlimit limit = saved_;
        // Only the soft limit is lowered. The hard limit stays as it was, so the destructor may
        // raise the soft one again without privileges. The limit holds for the whole process,
        // including writes made on other threads.
        limit.rlim_cur = bytes;
        setrlimit(RLIMIT_FSIZE, &limit);
    }
    ~FileSizeLimit() { setrlimit(RLIMIT_FSIZE, &saved_); }

private:
    rlimit saved_{};
};

// Random pixels compress badly, which makes the record large enough to hit a size limit, and the
// fixed seed keeps runs repeatable. The index i steps over four bytes per pixel: at width 64, i =
// 280 is pixel 70, column 6 of row 1.
RgbaImage noise(int width, int height, unsigned seed)
{
    std::mt19937 random(seed);
    RgbaImage image(width, height);
    for (size_t i = 0; i < image.pixels.size(); i += 4)
        fill(image, {int(i / 4) % width, int(i / 4) / width, 1, 1}, uint8_t(random() % 200), 0, uint8_t(random()));
    return image;
}

}  // namespace

TEST(GIFWriter, FailedWriteDropsOnlyThatFrameAndKeepsTheFileReadable)
{
    TempFolder folder;
    const std::string path = folder.file("full.gif");
    const RgbaImage small = solid(64, 64, 10, 20, 30), later = solid(64, 64, 200, 100, 0);
    {
        // Room for the header, the first frame and the last one, but not the big one between them.
        FileSizeLimit limit(3000);
        GIFWriter writer(path, 64, 64, 4);
        ASSERT_TRUE(writer.add(share(small), 0.0));
        ASSERT_TRUE(writer.add(share(noise(64, 64, 5)), 0.1));
        ASSERT_TRUE(writer.add(share(later), 0.2));
        const GIFWriter::Stats stats = writer.finish(0.3);
        EXPECT_EQ(stats.framesWritten, 2);
        // The file holds no more than the counted records, header and trailer, so whatever part of
        // the big record reached the disk has been removed again. Reading it back is not affected
        // by the limit.
        EXPECT_EQ(stats.bytes, int64_t(readBytes(path).size()) - 33);
    }
    // The frame before the lost one stays on screen in its time.
    const DecodedGif gif = decodeWithGiflib(path);
    EXPECT_EQ(gif.canvases, (std::vector<RgbaImage>{small, later}));
    EXPECT_EQ(gif.delays, (std::vector<int>{20, 10}));
}

// A frame lost in the middle only lowers the count, but when the last one cannot be written finish
// throws.
TEST(GIFWriter, FailedLastFrameIsThrown)
{
    TempFolder folder;
    const std::string path = folder.file("last.gif");
    // Declared before the writer, so the limit is still in force when the writer is destroyed.
    FileSizeLimit limit(1500);
    GIFWriter writer(path, 64, 64, 4);
    ASSERT_TRUE(writer.add(share(solid(64, 64, 1, 2, 3)), 0.0));
    ASSERT_TRUE(writer.add(share(noise(64, 64, 9)), 0.1));
    EXPECT_THROW(writer.finish(0.2), GIFWriterError);
    // The failed finish still counts as the finish: calling again neither throws a second time nor
    // reports anything.
    EXPECT_EQ(writer.finish(0.2), GIFWriter::Stats{});
    EXPECT_EQ(readBytes(path).back(), 0x00);  // the first record whole, no trailer
}

namespace {

// A 64 KiB tmpfs filled to the last byte; needs root and mount rights, else valid() is false.
class FullFileSystem {
public:
    FullFileSystem()
    {
        // The mount goes over the temporary folder itself, so paths from file() lead into the
        // small file system from here on. Without root the mount is not even tried.
        if (::geteuid() != 0 || ::mount("tmpfs", folder_.path().c_str(), "tmpfs", 0, "size=64k") != 0) return;
        // Set before the filler is written, so the destructor unmounts even if opening the filler
        // fails.
        mounted_ = true;
        const int fd = ::open(folder_.file("filler").c_str(), O_WRONLY | O_CREAT, 0600);
        const std::vector<char> chunk(4096, 'x');
        while (fd >= 0 && ::write(fd, chunk.data(), chunk.size()) > 0) {}
        // Once a whole chunk no longer fits, single bytes use up what is left.
        while (fd >= 0 && ::write(fd, chunk.data(), 1) > 0) {}
        if (fd >= 0) ::close(fd);
    }
    ~FullFileSystem()
    {
        // The destructor body runs before folder_ is destroyed, so the mount is gone by the time
        // the temporary folder is cleaned up. MNT_DETACH lets this succeed even if something
        // inside is still in use.
        if (mounted_) ::umount2(folder_.path().c_str(), MNT_DETACH);
    }
    bool valid() const { return mounted_; }
    std::string file(const std::string& name) const { return folder_.file(name); }

private:
    TempFolder folder_;
    bool mounted_ = false;
};

}  // namespace

TEST(GIFWriter, HeaderThatCannotBeWrittenLeavesNoFile)
{
    {
        FullFileSystem disk;
        if (disk.valid()) {
            const std::string path = disk.file("full.gif");
            EXPECT_THROW(GIFWriter(path, 64, 64, 4), GIFWriterError);
            EXPECT_FALSE(std::filesystem::exists(path));
        } else {
            std::printf("no tmpfs to fill (needs root); the size limit below stands in for a full disk\n");
        }
    }
    // This part runs on every machine, whether or not the mount above was possible.
    TempFolder folder;
    const std::string path = folder.file("cut.gif");
    {
        FileSizeLimit limit(10);  // a header cut off after 10 bytes
        EXPECT_THROW(GIFWriter(path, 64, 64, 4), GIFWriterError);
    }
    EXPECT_FALSE(std::filesystem::exists(path));
}

// A live recording's frame is in the file as soon as it is encoded, and while the screen stays still its delay there
// keeps up with the time, so a copy cut off mid-way shows it until about half a second before the cut; finishing
// gives it its exact delay.
TEST(GIFWriter, ALiveRecordingKeepsItsStillLastFrameCurrentInTheFile)
{
    TempFolder folder;
    const std::string path = folder.file("live.gif");
    GIFWriter writer(path, 16, 16, 4);
    writer.followLiveTime();
    // The frame time is in steady clock seconds, not a small made-up number as in the other tests,
    // because here the delay is measured against time that really passes.
    const double start = std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
    ASSERT_TRUE(writer.add(share(solid(16, 16, 40, 80, 120)), start));
    // Copies cut off as time passes show the frame ever longer, up to a second and more; a writer starved of the
    // processor may bring the delay up late, but brings it up.
    const std::string cut = folder.file("cut.gif");
    DecodedGif copy;
    for (const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
         std::chrono::steady_clock::now() < deadline;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        std::vector<uint8_t> bytes = readBytes(path);
        // The file has no trailer while the recording runs, so the copy gets one to make it a
        // complete GIF for the decoder.
        bytes.push_back(0x3B);
        // The temporary stream is closed at the end of this statement, so the copy is fully on
        // disk before it is decoded.
        std::ofstream(cut, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
        copy = decodeWithGiflib(cut);
        // 100 hundredths is one second of stillness. The loop may also end at its deadline, which
        // is why the same condition is checked again after it.
        if (copy.delays.size() == 1 && copy.delays[0] >= 100) break;
    }
    ASSERT_EQ(copy.delays.size(), 1u);
    EXPECT_GE(copy.delays[0], 100);

    writer.finish(start + 2);
    // The delay is exactly 200 however long the loop ran, since the end time passed to finish
    // decides it and not the clock.
    EXPECT_EQ(decodeWithGiflib(path).delays, std::vector<int>{200});
}
