#include "Platform/LazyLibrary.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>

using namespace pelvane;

namespace {

const LazyLibrary& maths() {
    static const LazyLibrary library("The maths library", {"libm.so.6"});
    return library;
}

const LazyLibrary& missing() {
    static const LazyLibrary library("The missing library", {"libm.so.6", "libpelvane-nowhere.so.1"});
    return library;
}

std::string errorOf(const std::function<void()>& call) {
    try {
        call();
    } catch (const std::runtime_error& error) {
        return error.what();
    }
    return {};
}

}  // namespace

TEST(LazyLibrary, CallsTheFunctionsOfTheLibraryItOpens) {
    constinit static const LazyFunction<double(double, double)> hypotenuse{&maths, "hypot"};
    EXPECT_DOUBLE_EQ(hypotenuse(3, 4), 5);
    EXPECT_DOUBLE_EQ(hypotenuse(5, 12), 13);
    EXPECT_NE(maths().symbol("cbrt"), nullptr);
}

TEST(LazyLibrary, NamesWhatIsMissingOnEveryCall) {
    // A file that can't be opened fails the first load and every one after it, by name.
    for (int attempt = 0; attempt < 2; ++attempt) {
        const std::string error = errorOf([] { missing().load(); });
        EXPECT_NE(error.find("The missing library could not be loaded"), std::string::npos) << error;
        EXPECT_NE(error.find("libpelvane-nowhere.so.1"), std::string::npos) << error;
    }
    constinit static const LazyFunction<double(double)> cube{&missing, "cbrt"};
    EXPECT_NE(errorOf([] { cube(8); }).find("could not be loaded"), std::string::npos);

    constinit static const LazyFunction<void()> absent{&maths, "pelvane_no_such_function"};
    EXPECT_EQ(errorOf([] { absent(); }), "The maths library has no function pelvane_no_such_function");
}

// What must hold from a library's first use on is set once, as it loads, before any of its functions is handed
// out: a caller on another thread meanwhile waits for it.
TEST(LazyLibrary, ConfiguresTheLibraryOnceBeforeAnyOfItsFunctionsIsHandedOut) {
    static std::atomic<int> configured{0};
    static std::atomic<bool> handedOut{false};
    static void* found = nullptr;
    static const LazyLibrary library("The maths library", {"libm.so.6"}, [](const LazyLibrary::Find& find) {
        found = find("cbrt");
        EXPECT_EQ(find("pelvane_no_such_function"), nullptr);
        // Long enough for the second caller below to come while this runs.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        EXPECT_FALSE(handedOut.load());
        ++configured;
    });
    constinit static const LazyFunction<double(double)> cube{+[]() -> const LazyLibrary& { return library; }, "cbrt"};
    std::thread other([] {
        EXPECT_DOUBLE_EQ(cube(27), 3);
        handedOut = true;
    });
    EXPECT_DOUBLE_EQ(cube(8), 2);
    handedOut = true;
    other.join();
    EXPECT_EQ(configured.load(), 1);
    EXPECT_EQ(found, library.symbol("cbrt"));
}
