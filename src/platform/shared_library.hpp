// A shared library loaded while the program runs, for one that only some
// runs use: every library a program names is loaded, with all it names in
// turn, before main, on every start.
#pragma once

#include <memory>
#include <string>

#include "common/result.hpp"

namespace ambrel::platform {

class SharedLibrary {
public:
    // Loads `name` as the dynamic linker finds it ("libcurl.so.4": the
    // system's library folders), binding every symbol now. NotFound with the
    // linker's message when it cannot be loaded.
    static Result<SharedLibrary> open(const std::string& name);

    // The address of the function or object `name`; NotFound when the
    // library has none.
    Result<void*> symbol(const char* name) const;

private:
    struct Close {
        void operator()(void* handle) const;
    };
    explicit SharedLibrary(void* handle, std::string name) : handle_(handle), name_(std::move(name)) {}

    std::unique_ptr<void, Close> handle_;
    std::string name_;
};

}  // namespace ambrel::platform
