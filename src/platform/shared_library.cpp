/*
 * Wraps dlopen's handle in an owner that closes it, so addresses got from symbol must not be used
 * after their SharedLibrary is gone.
 */
#include "platform/shared_library.hpp"

#include <dlfcn.h>

namespace ambrel::platform {

namespace {

std::string linker_message() {
    // Reading dlerror also clears it, so one call must serve both the test and the text.
    const char* message = ::dlerror();
    return message != nullptr ? message : "no reason given";
}

}  // namespace

Result<SharedLibrary> SharedLibrary::open(const std::string& name) {
    void* handle = ::dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) return err(ErrorKind::NotFound, "cannot load " + name + ": " + linker_message());
    return SharedLibrary(handle, name);
}

Result<void*> SharedLibrary::symbol(const char* name) const {
    ::dlerror();
    // With older messages cleared above, a symbol that exists at address null ends as NotFound
    // with "no reason given".
    void* address = ::dlsym(handle_.get(), name);
    if (address == nullptr) return err(ErrorKind::NotFound, name_ + " has no " + name + ": " + linker_message());
    return address;
}

void SharedLibrary::Close::operator()(void* handle) const { ::dlclose(handle); }

}  // namespace ambrel::platform
