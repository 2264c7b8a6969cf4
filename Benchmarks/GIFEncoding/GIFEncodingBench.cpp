// Our GIF writer against FFmpeg's two-pass palette (palettegen with stats_mode=diff, then paletteuse) on
// the same generated clips, FFmpeg writing frame records like ours: cropped to the change, no transparent
// pixels (-gifflags -transdiff): a screen recording (flat UI, text being typed, a moving cursor, a scroll) and
// a photo-like clip where every pixel changes. Prints wall time and file size as ratios against FFmpeg,
// and the quality of each as PSNR against the source frames at the times they are shown.
#include "GIFEncoding/GIFReader.h"
#include "GIFEncoding/GIFWriter.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace pelvane;
namespace fs = std::filesystem;

namespace {

// Clip motion, our writer's timestamps and the lookup in quality() are all derived from this rate.
// The FFmpeg command line has its own literal "30" after -r, so both must change together or the
// two GIFs play at different speeds.
constexpr double kFps = 30.0;

// frames and changed run in parallel: changed[i] tells how frame i differs from frame i - 1. The
// frames are shared and const, so the writer can be given one while the clip keeps it for the
// later PSNR comparison.
struct Clip {
    std::string name;
    int width, height;
    std::vector<std::shared_ptr<const RgbaImage>> frames;
    std::vector<std::optional<RectF>> changed;  // what a capture's damage report would give
};

// The rectangle is cut to the image before a row is touched, so a shape hanging over an edge loses
// that part instead of writing outside the buffer. In a 1280 px wide image, x = 1275 with w = 10
// fills 5 columns.
void fillRect(RgbaImage& image, int x, int y, int w, int h, uint8_t r, uint8_t g, uint8_t b)
{
    const PixelRect area = PixelRect{x, y, w, h}.intersected({0, 0, image.width, image.height});
    for (int yy = area.y; yy < area.bottom(); ++yy) {
        uint8_t* p = image.row(yy) + size_t(area.x) * 4;
        for (int xx = 0; xx < area.width; ++xx, p += 4) {
            p[0] = r;
            p[1] = g;
            p[2] = b;
            p[3] = 255;
        }
    }
}

// A text glyph stand-in: a few strokes with grey anti-aliased edges, chosen by `seed`.
void drawGlyph(RgbaImage& image, int x, int y, unsigned seed)
{
    // The same seed gives the same strokes on each call, so text redrawn in every frame stays
    // pixel-identical and difference() does not see it as changed.
    std::mt19937 random(seed);
    for (int s = 0; s < 3; ++s) {
        const bool vertical = random() % 2;
        const int sx = x + int(random() % 5), sy = y + int(random() % 8);
        const int length = 3 + int(random() % 6);
        for (int i = 0; i < length; ++i) {
            const int px = vertical ? sx : sx + i, py = vertical ? sy + i : sy;
            fillRect(image, px, py, 1, 1, 40, 40, 48);
            // The grey edge lies on one side only: right of a vertical stroke, below a horizontal
            // one.
            fillRect(image, px + (vertical ? 1 : 0), py + (vertical ? 0 : 1), 1, 1, 150, 150, 160);
        }
    }
}

void drawCursor(RgbaImage& image, int x, int y)
{
    for (int row = 0; row < 17; ++row) {
        // Each row is one pixel wider until the width stops at 11. The white run is two pixels
        // wider than the black one over it, which leaves a one-pixel outline at both ends: in row
        // 4 white covers x to x + 5 and black x + 1 to x + 4.
        const int width = std::min(row, 11);
        fillRect(image, x, y + row, width + 2, 1, 255, 255, 255);
        fillRect(image, x + 1, y + row, width, 1, 0, 0, 0);
    }
}

// Gives the bounding box of all differing pixels. Only a's size is used for the loops, so both
// images must have the same dimensions.
std::optional<RectF> difference(const RgbaImage& a, const RgbaImage& b)
{
    // The box starts inside out, so the first differing pixel sets all four edges, and right stays
    // -1 if there is none. The edges are inclusive, hence the + 1 in the result: differences at
    // (10, 5) and (14, 9) give a 5 x 5 box.
    int left = a.width, top = a.height, right = -1, bottom = -1;
    for (int y = 0; y < a.height; ++y) {
        const uint32_t* pa = reinterpret_cast<const uint32_t*>(a.row(y));
        const uint32_t* pb = reinterpret_cast<const uint32_t*>(b.row(y));
        for (int x = 0; x < a.width; ++x)
            if (pa[x] != pb[x]) {
                left = std::min(left, x);
                right = std::max(right, x);
                top = std::min(top, y);
                bottom = std::max(bottom, y);
            }
    }
    // An empty rectangle means that nothing changed, which is distinct from the nullopt stored for
    // a first frame.
    if (right < 0) return RectF{0, 0, 0, 0};
    return RectF{double(left), double(top), double(right - left + 1), double(bottom - top + 1)};
}

// The static parts are drawn once into desktop. Each frame starts as a copy of it and gets the
// selection, text and cursor on top, so nothing from the frame before has to be erased.
Clip screenClip(int width, int height, int count)
{
    Clip clip{"screen recording", width, height, {}, {}};
    RgbaImage desktop(width, height);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            uint8_t* p = desktop.row(y) + size_t(x) * 4;
            p[0] = uint8_t(30 + 60 * y / height);
            p[1] = uint8_t(60 + 80 * y / height + 20 * x / width);
            p[2] = uint8_t(120 + 100 * x / width);
            p[3] = 255;
        }
    // An editor window, a list window and a dock.
    const int ex = 80, ey = 60, ew = 760, eh = 560;
    fillRect(desktop, ex, ey, ew, eh, 255, 255, 255);
    fillRect(desktop, ex, ey, ew, 28, 232, 232, 236);
    fillRect(desktop, ex + 10, ey + 9, 10, 10, 255, 95, 87);
    fillRect(desktop, ex + 26, ey + 9, 10, 10, 255, 189, 46);
    fillRect(desktop, ex + 42, ey + 9, 10, 10, 40, 200, 64);
    const int lx = 880, ly = 100, lw = 340, lh = 480;
    fillRect(desktop, lx, ly, lw, lh, 246, 246, 248);
    for (int row = 0; row < 20; ++row) {
        fillRect(desktop, lx, ly + 24 * row, lw, 24, row % 2 ? 246 : 236, row % 2 ? 246 : 236, row % 2 ? 248 : 240);
        for (int g = 0; g < 18; ++g) drawGlyph(desktop, lx + 12 + g * 8, ly + 24 * row + 7, unsigned(row * 100 + g));
    }
    fillRect(desktop, 0, height - 48, width, 48, 36, 36, 40);
    // With i at most 11 the channels reach 227, 79 and 233, so the casts to a byte do not wrap.
    for (int i = 0; i < 12; ++i) fillRect(desktop, 300 + i * 56, height - 42, 40, 36, uint8_t(40 + i * 17), uint8_t(200 - i * 11), uint8_t(90 + i * 13));

    RgbaImage screen = desktop;
    std::vector<std::pair<int, int>> typed;  // glyph positions in the editor, in text order
    int selected = 0;
    for (int f = 0; f < count; ++f) {
        if (f % 2 == 0) {
            const int n = int(typed.size());
            // Lines hold 90 glyphs, 8 px apart and 16 px high. Glyph 95 falls in column 5 of the
            // second line, at x = 136, y = 120.
            typed.push_back({ex + 16 + (n % 90) * 8, ey + 44 + (n / 90) * 16});
        }
        // This happens once, and the glyph added in this same frame moves too. Later glyphs are
        // still placed by their index, without the shift.
        if (f == count / 2) {  // scroll: the text moves up by three lines
            for (auto& [gx, gy] : typed) gy -= 48;
        }
        if (f % 60 == 59) selected = (selected + 1) % 20;
        RgbaImage frame = desktop;
        fillRect(frame, lx, ly + 24 * selected, lw, 24, 10, 100, 230);
        // Glyphs scrolled up to the title bar are skipped but stay in the list, because its size
        // places the next glyph. Seeding by index lets a glyph keep its shape when it moves.
        for (size_t i = 0; i < typed.size(); ++i)
            if (typed[i].second > ey + 30) drawGlyph(frame, typed[i].first, typed[i].second, unsigned(i * 7919));
        const double t = f / kFps;
        drawCursor(frame, int(width / 2 + 400 * std::sin(t * 0.9)), int(height / 2 + 250 * std::sin(t * 1.3)));
        // This must come before screen is overwritten, since it compares against the previous
        // finished frame, and before frame is moved into the clip.
        clip.changed.push_back(f == 0 ? std::nullopt : difference(screen, frame));
        screen = frame;
        clip.frames.push_back(std::make_shared<const RgbaImage>(std::move(frame)));
    }
    return clip;
}

Clip photoClip(int width, int height, int count)
{
    Clip clip{"photo-like gradient", width, height, {}, {}};
    for (int f = 0; f < count; ++f) {
        RgbaImage frame(width, height);
        const double t = f / kFps;
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x) {
                uint8_t* p = frame.row(y) + size_t(x) * 4;
                // The gradient alone spans 0 to 255, so the added wave of 30 can leave the byte
                // range and needs the clamp. Blue stays within 38 to 218 and does not.
                p[0] = uint8_t(std::clamp(255.0 * x / width + 30 * std::sin(t + y * 0.01), 0.0, 255.0));
                p[1] = uint8_t(std::clamp(255.0 * y / height + 30 * std::cos(t * 1.3 + x * 0.013), 0.0, 255.0));
                p[2] = uint8_t(128 + 90 * std::sin(x * 0.011 + y * 0.007 + t * 2));
                p[3] = 255;
            }
        clip.changed.push_back(std::nullopt);
        clip.frames.push_back(std::make_shared<const RgbaImage>(std::move(frame)));
    }
    return clip;
}

double seconds(std::chrono::steady_clock::time_point since)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// The time runs from creating the writer until finish() returns. When add() returns false the same
// frame is offered again after a short sleep, so none is skipped.
double encodeOurs(const Clip& clip, const std::string& path)
{
    const auto start = std::chrono::steady_clock::now();
    GIFWriter writer(path, clip.width, clip.height, 64);
    for (size_t i = 0; i < clip.frames.size(); ++i)
        while (!writer.add(clip.frames[i], double(i) / kFps, clip.changed[i]))
            std::this_thread::sleep_for(std::chrono::microseconds(200));
    // The end time closes the last frame: 300 frames end at 10 s.
    writer.finish(double(clip.frames.size()) / kFps);
    return seconds(start);
}

// Returns the seconds taken, or -1 if FFmpeg did not exit with status 0. The raw input is written
// before the clock starts, so that cost is not counted, while starting the process is.
double encodeFFmpeg(const Clip& clip, const std::string& raw, const std::string& path)
{
    {
        // The inner scope closes the stream, and so flushes it, before the child process reads the
        // file.
        std::ofstream out(raw, std::ios::binary);
        std::vector<char> rgb(size_t(clip.width) * clip.height * 3);
        for (const auto& frame : clip.frames) {
            for (size_t p = 0, q = 0; p < frame->pixels.size(); p += 4, q += 3) {
                rgb[q] = char(frame->pixels[p]);
                rgb[q + 1] = char(frame->pixels[p + 1]);
                rgb[q + 2] = char(frame->pixels[p + 2]);
            }
            out.write(rgb.data(), std::streamsize(rgb.size()));
        }
    }
    const std::string size = std::to_string(clip.width) + "x" + std::to_string(clip.height);
    const auto start = std::chrono::steady_clock::now();
    const pid_t child = fork();
    if (child == 0) {
        execlp("ffmpeg", "ffmpeg", "-nostdin", "-y", "-loglevel", "error", "-f", "rawvideo", "-pix_fmt", "rgb24",
               "-s", size.c_str(), "-r", "30", "-i", raw.c_str(), "-filter_complex",
               "[0:v]split[a][b];[a]palettegen=stats_mode=diff[p];[b][p]paletteuse", "-gifflags", "-transdiff",
               path.c_str(),
               static_cast<char*>(nullptr));
        // Reached only when execlp fails. _exit skips the exit handlers and stdio buffers
        // inherited from the parent, and the non-zero status turns into -1 below.
        _exit(127);
    }
    int status = 0;
    waitpid(child, &status, 0);
    const double elapsed = seconds(start);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
    return elapsed;
}

// PSNR over every source frame against the GIF frame on screen halfway through that frame's time.
double quality(const Clip& clip, const std::string& path)
{
    auto reader = GIFReader::open(path);
    if (!reader || reader->frameCount() == 0) return 0;
    const std::vector<double> delays = reader->delays();
    double squared = 0;
    double samples = 0;
    int shown = 0;
    // shownEnd is the time at which the current GIF frame gives way to the next.
    double shownEnd = delays[0];
    std::optional<RgbaImage> canvas = reader->frame(0);
    for (size_t i = 0; i < clip.frames.size(); ++i) {
        // Mid-frame, so that delays rounded to hundredths never show a neighbour in its place.
        const double t = (double(i) + 0.5) / kFps;
        // One GIF frame may cover several source frames, or several may pass at once, so the
        // delays are added up until they go beyond t. With delays of 0.03 s, source frame 1 is
        // sampled at 0.05 s and meets GIF frame 1, shown from 0.03 to 0.06 s. The last frame stays
        // up however short the GIF is.
        while (t >= shownEnd && shown + 1 < reader->frameCount()) {
            ++shown;
            shownEnd += delays[size_t(shown)];
            canvas = reader->frame(shown);
        }
        if (!canvas) return 0;
        const auto& source = clip.frames[i]->pixels;
        for (size_t p = 0; p < source.size(); p += 4)
            for (size_t c = 0; c < 3; ++c) {
                const double d = double(source[p + c]) - canvas->pixels[p + c];
                squared += d * d;
            }
        // Three samples per pixel, as alpha is not compared.
        samples += double(source.size()) / 4 * 3;
    }
    const double mse = squared / samples;
    // Identical pictures would divide by zero, so 99 stands in for infinity. A mean squared error
    // of 6.5025 gives 40 dB.
    return mse == 0 ? 99.0 : 10 * std::log10(255.0 * 255.0 / mse);
}

void run(const Clip& clip, const fs::path& folder)
{
    // The file name is the clip's name up to its first space, "screen" or "photo-like", so clips
    // need different first words to avoid overwriting each other's files.
    const std::string stem = clip.name.substr(0, clip.name.find(' '));
    const std::string ours = (folder / (stem + "-ours.gif")).string();
    const std::string theirs = (folder / (stem + "-ffmpeg.gif")).string();
    const double ourTime = encodeOurs(clip, ours);
    const double ffmpegTime = encodeFFmpeg(clip, (folder / (stem + ".rgb")).string(), theirs);
    std::printf("%s: %zu frames %dx%d\n", clip.name.c_str(), clip.frames.size(), clip.width, clip.height);
    // Leaves before the size of FFmpeg's output is read, as that file may not exist.
    if (ffmpegTime < 0) {
        std::printf("  ffmpeg failed; ours alone: %.2f s, %.0f KB, PSNR %.2f dB\n", ourTime,
                    double(fs::file_size(ours)) / 1024, quality(clip, ours));
        return;
    }
    const double ourSize = double(fs::file_size(ours)), ffmpegSize = double(fs::file_size(theirs));
    const double ourPsnr = quality(clip, ours), ffmpegPsnr = quality(clip, theirs);
    std::printf("  ours:   %.3f s  %.0f KB  PSNR %.2f dB\n", ourTime, ourSize / 1024, ourPsnr);
    std::printf("  ffmpeg: %.2f s  %.0f KB  PSNR %.2f dB\n", ffmpegTime, ffmpegSize / 1024, ffmpegPsnr);
    std::printf("  time ratio (ours/ffmpeg) %.4f, size ratio (ours/ffmpeg) %.3f, PSNR ours - ffmpeg %+.2f dB\n",
                ourTime / ffmpegTime, ourSize / ffmpegSize, ourPsnr - ffmpegPsnr);
}

}  // namespace

int main()
{
    // mkdtemp replaces the X's in place, so this has to be a writable array and not a pointer to a
    // literal.
    char pattern[] = "/tmp/pelvane-gif-bench-XXXXXX";
    if (!mkdtemp(pattern)) return 1;
    const fs::path folder = pattern;
    std::printf("GIF encoding, %u hardware threads\n", std::thread::hardware_concurrency());
    run(screenClip(1280, 720, 300), folder);
    run(photoClip(800, 600, 60), folder);
    // Setting the variable to anything, even an empty value, keeps the GIFs and the raw frames for
    // inspection.
    if (std::getenv("PELVANE_BENCH_KEEP"))
        std::printf("files kept in %s\n", folder.c_str());
    else
        fs::remove_all(folder);
    return 0;
}
