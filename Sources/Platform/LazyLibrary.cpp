/*
 * Opens a list of shared objects once and resolves function addresses from them. symbol() goes
 * through load() first, and a failed open is kept as text so that later calls throw the same error
 * without trying again.
 */
#include "Platform/LazyLibrary.h"

#include <dlfcn.h>

#include <stdexcept>

namespace pelvane {

LazyLibrary::LazyLibrary(const char* what, std::initializer_list<const char*> files, Configure configure)
    : what_(what), files_(files), configure_(configure) {}

void LazyLibrary::load() const {
    std::call_once(opened_, [this] {
        for (const char* file : files_) {
            void* handle = dlopen(file, RTLD_NOW | RTLD_LOCAL);
            if (!handle) {
                const char* reason = dlerror();
                error_ = std::string(what_) + " could not be loaded: " + (reason ? reason : file);
                return;
            }
            handles_.push_back(handle);
        }
        // Inside the once: every other caller waits for it, so none uses the library unconfigured.
        if (configure_) configure_([this](const char* name) { return find(name); });
    });
    if (!error_.empty()) throw std::runtime_error(error_);
}

// Must not call load(): the configure callback runs this inside call_once, where entering the same
// once_flag again would deadlock.
void* LazyLibrary::find(const char* name) const {
    for (void* handle : handles_)
        if (void* address = dlsym(handle, name)) return address;
    return nullptr;
}

void* LazyLibrary::symbol(const char* name) const {
    load();
    if (void* address = find(name)) return address;
    throw std::runtime_error(std::string(what_) + " has no function " + name);
}

}  // namespace pelvane
