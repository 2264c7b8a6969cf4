#include "Platform/LazyLibrary.h"

#include <dlfcn.h>

#include <stdexcept>

namespace pelvane {

LazyLibrary::LazyLibrary(const char* what, std::initializer_list<const char*> files) : what_(what), files_(files) {}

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
    });
    if (!error_.empty()) throw std::runtime_error(error_);
}

void* LazyLibrary::symbol(const char* name) const {
    load();
    for (void* handle : handles_)
        if (void* address = dlsym(handle, name)) return address;
    throw std::runtime_error(std::string(what_) + " has no function " + name);
}

}  // namespace pelvane
