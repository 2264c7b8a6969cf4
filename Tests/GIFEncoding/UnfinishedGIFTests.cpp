/*
 * Cuts a finished GIF at chosen byte offsets and checks what UnfinishedGIF::close makes of each
 * piece: the outcome, the frame count, the length in seconds and the bytes left on disk.
 * recording() supplies the reference bytes and frameStarts() the offsets, since the start of one
 * frame is also the end of the one before. Closed files are compared with the reference byte for
 * byte and then decoded with giflib. A second test checks that a locked file, a symbolic link and
 * a hard link are refused with the bytes unchanged.
 */
#include "GifOracle.h"

#include "GIFEncoding/GIFWriter.h"
#include "GIFEncoding/UnfinishedGIF.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

using namespace pelvane;
using namespace pelvane::test;

namespace {

// Filled by the first call to recording() and reused by later ones; empty means nothing is
// recorded yet.
std::vector<uint8_t> kWritten;

// Six frames of a finished recording, each a different picture.
const std::vector<uint8_t>& recording(const TempFolder& folder)
{
    if (!kWritten.empty()) return kWritten;
    const std::string path = folder.file("whole.gif");
    GIFWriter writer(path, 48, 32, 8);
    RgbaImage canvas = solid(48, 32, 250, 250, 250);
    for (int i = 0; i < 6; ++i) {
        // The boxes add up on one canvas. The last, at i = 5, spans x 35 to 46 and y 20 to 29, so
        // all six fit in 48 by 32.
        fill(canvas, {i * 7, i * 4, 12, 10}, uint8_t(40 * i), uint8_t(200 - 30 * i), 90);
        // The writer gets its own copy of the canvas, so painting the next box cannot alter a
        // frame already handed over. The loop below then waits until no missed area is reported
        // before it goes on.
        writer.add(std::make_shared<const RgbaImage>(canvas), 1.0 + 0.1 * i);
        while (writer.missedArea() != PixelRect{}) std::this_thread::yield();
    }
    writer.finish(1.7);
    kWritten = readBytes(path);
    return kWritten;
}

// Where each frame's record starts: its graphic control record, found by its fixed bytes.
std::vector<size_t> frameStarts(const std::vector<uint8_t>& bytes)
{
    std::vector<size_t> starts;
    // The scan starts after the 6-byte signature and the 7-byte screen descriptor. Bytes 3 to 5 of
    // a record, its flags and delay, may vary and are not compared; 0x2C at offset 8 is the start
    // of the image that must follow.
    for (size_t i = 13; i + 8 < bytes.size(); ++i)
        if (bytes[i] == 0x21 && bytes[i + 1] == 0xF9 && bytes[i + 2] == 0x04 && bytes[i + 6] == 0 && bytes[i + 7] == 0
            && bytes[i + 8] == 0x2C)
            starts.push_back(i);
    return starts;
}

void write(const std::string& path, const std::vector<uint8_t>& bytes)
{
    // Truncating matters because the cases reuse one path: a short case must not keep the tail of
    // a longer one. The stream closes on return, so the bytes are in the file before the caller
    // goes on.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

}  // namespace

// What a killed or powered-off writer leaves: the whole frames are kept, exactly as they were, and nothing
// else; a file without one whole frame, or a finished one, is left as it is.
TEST(UnfinishedGIF, ClosesAfterTheLastWholeFrame)
{
    TempFolder folder;
    const std::vector<uint8_t>& whole = recording(folder);
    const DecodedGif original = decodeWithGiflib(folder.file("whole.gif"));
    ASSERT_EQ(original.canvases.size(), 6u);
    const std::vector<size_t> starts = frameStarts(whole);
    // A chance match inside image data would give a seventh start and stop the test here, before
    // any offset is used.
    ASSERT_EQ(starts.size(), 6u);
    // The end of the first k frames.
    const auto end = [&](int k) { return k < 6 ? starts[size_t(k)] : whole.size() - 1; };
    // With n = end(k) this holds k whole frames and no trailer; end(6) is the full size less the
    // one trailer byte.
    const auto prefix = [&](size_t n) { return std::vector<uint8_t>(whole.begin(), whole.begin() + ptrdiff_t(n)); };
    // The bytes from n on are dropped and zeros take their place, so n = end(4) - 6 loses the last
    // six bytes of the fourth frame.
    const auto withZeros = [&](size_t n, size_t zeros) {
        std::vector<uint8_t> bytes = prefix(n);
        bytes.resize(n + zeros, 0);
        return bytes;
    };

    using Kind = UnfinishedGIF::Outcome::Kind;
    const struct {
        const char* name;
        std::vector<uint8_t> bytes;
        Kind kind;
        // Whole frames the outcome should report. For a closed file it also fixes the expected
        // length: a cut at end(3) + 5 keeps five of the next control record's eight bytes, and
        // these must go.
        int frames;
    } cases[] = {
        {"every frame, no trailer", prefix(end(6)), Kind::closed, 6},
        {"cut after a frame's data", prefix(end(3)), Kind::closed, 3},
        {"cut in the next frame's control record", prefix(end(3) + 5), Kind::closed, 3},
        {"cut in the next frame's image data", prefix(end(4) - 3), Kind::closed, 3},
        {"a whole frame, then zeros", withZeros(end(3), 4096), Kind::closed, 3},
        {"image data turned to zeros", withZeros(end(4) - 6, 4096), Kind::closed, 3},
        {"the first frame cut", prefix(end(1) - 2), Kind::noWholeFrame, 0},
        {"the header only", prefix(starts[0]), Kind::noWholeFrame, 0},
        {"not a GIF", std::vector<uint8_t>(300, 'x'), Kind::noWholeFrame, 0},
        {"finished", whole, Kind::finished, 6},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = folder.file("cut.gif");
        write(path, c.bytes);
        const UnfinishedGIF::Outcome outcome = UnfinishedGIF::close(path);
        EXPECT_EQ(outcome.kind, c.kind);
        EXPECT_EQ(outcome.frames, c.frames);
        // As long as the whole frames last.
        int hundredths = 0;
        // Summed as whole hundredths and divided once, so rounding does not build up; no frames
        // gives 0 seconds.
        for (int i = 0; i < c.frames; ++i) hundredths += original.delays[size_t(i)];
        EXPECT_NEAR(outcome.seconds, hundredths / 100.0, 1e-9);
        const std::vector<uint8_t> after = readBytes(path);
        if (c.kind != Kind::closed) {
            EXPECT_EQ(after, c.bytes) << "the file was changed";
            continue;
        }
        // The whole frames byte for byte, then the trailer.
        std::vector<uint8_t> expected = prefix(end(c.frames));
        expected.push_back(0x3B);
        EXPECT_EQ(after, expected);
        const DecodedGif recovered = decodeWithGiflib(path);
        ASSERT_EQ(recovered.canvases.size(), size_t(c.frames));
        for (int i = 0; i < c.frames; ++i) {
            EXPECT_EQ(recovered.canvases[size_t(i)].pixels, original.canvases[size_t(i)].pixels) << "frame " << i;
            // The last frame's delay is left out here, but the byte comparison above already
            // covers it.
            if (i + 1 < c.frames) {
                EXPECT_EQ(recovered.delays[size_t(i)], original.delays[size_t(i)]) << "frame " << i;
            }
        }
    }
}

// A file its writer still holds, a link and a second name of the same file are never touched.
TEST(UnfinishedGIF, LeavesFilesInUseAndLinksAlone)
{
    TempFolder folder;
    const std::vector<uint8_t>& whole = recording(folder);
    // Only the trailer is missing. The first test closes such a file with six frames, so a refusal
    // below comes from the lock or the link, not from the contents.
    const std::vector<uint8_t> cut(whole.begin(), whole.end() - 1);
    const std::string path = folder.file("held.gif");
    write(path, cut);
    {
        const int held = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(held, 0);
        // A flock lock belongs to the open file description, so it counts against another open of
        // the file even within this process. It lasts until the descriptor is closed at the end of
        // the block.
        ASSERT_EQ(::flock(held, LOCK_SH), 0);
        EXPECT_EQ(UnfinishedGIF::close(path).kind, UnfinishedGIF::Outcome::Kind::inUse);
        ::close(held);
    }
    EXPECT_EQ(readBytes(path), cut);

    const std::string link = folder.file("link.gif");
    ASSERT_EQ(::symlink(path.c_str(), link.c_str()), 0);
    EXPECT_EQ(UnfinishedGIF::close(link).kind, UnfinishedGIF::Outcome::Kind::failed);
    const std::string second = folder.file("second.gif");
    // The hard link comes after the symbolic link check: from here on the file has two names, and
    // that check would no longer test the symbolic link alone.
    ASSERT_EQ(::link(path.c_str(), second.c_str()), 0);
    EXPECT_EQ(UnfinishedGIF::close(second).kind, UnfinishedGIF::Outcome::Kind::failed);
    EXPECT_EQ(readBytes(path), cut);
}
