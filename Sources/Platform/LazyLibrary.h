#pragma once

#include <atomic>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <string>
#include <vector>

namespace pelvane {

// A library opened on its first use instead of at start-up: a library and everything it links cost each
// process that maps them, used or not, and a codec stack links a hundred.
class LazyLibrary {
public:
    // Looks a function of the library up by name: nullptr when it has none.
    using Find = std::function<void*(const char* name)>;
    // What must hold from the library's first use on (where its messages go, say): run once, when its files are
    // open and before any of its functions is handed out, given a look-up of its functions. It must not throw.
    using Configure = void (*)(const Find& find);

    // `what` names the library in errors; `files` are opened in order, by soname, and searched in order.
    LazyLibrary(const char* what, std::initializer_list<const char*> files, Configure configure = nullptr);
    LazyLibrary(const LazyLibrary&) = delete;
    LazyLibrary& operator=(const LazyLibrary&) = delete;

    // Opens every file, once; throws std::runtime_error when one can't be opened (and on every later call).
    void load() const;
    // The address of `name`, loading first; throws std::runtime_error when it can't be found.
    void* symbol(const char* name) const;

private:
    void* find(const char* name) const;

    const char* what_;
    std::vector<const char*> files_;
    Configure configure_;
    mutable std::once_flag opened_;
    mutable std::vector<void*> handles_;
    mutable std::string error_;
};

// A function of a lazy library, called like the function itself; looked up on its first call.
template <typename F>
class LazyFunction;

template <typename R, typename... A>
class LazyFunction<R(A...)> {
public:
    constexpr LazyFunction(const LazyLibrary& (*library)(), const char* name) : library_(library), name_(name) {}

    R operator()(A... args) const {
        R (*function)(A...) = function_.load(std::memory_order_acquire);
        if (!function) {
            function = reinterpret_cast<R (*)(A...)>(library_().symbol(name_));
            function_.store(function, std::memory_order_release);
        }
        return function(args...);
    }

private:
    const LazyLibrary& (*library_)();
    const char* name_;
    mutable std::atomic<R (*)(A...)> function_{nullptr};
};

}  // namespace pelvane

// Declares `name` as a LazyFunction of `library` (a function returning the LazyLibrary), typed like the C
// function `::name` that the library's header declares.
#define PELVANE_LAZY_FUNCTION(library, name) \
    inline constinit const ::pelvane::LazyFunction<decltype(::name)> name{&library, #name};
