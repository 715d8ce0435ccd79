// Loading shared libraries at run time, for code that must start without a
// library present (TLS finds its library only when a connection needs it).
//
// open() maps a library with every symbol bound at once and kept out of the
// global namespace (later libraries never bind to it by accident). Nothing is
// ever unloaded: a library may have registered exit handlers, and closing it
// would leave them pointing at unmapped code. Handles stay valid for the life
// of the process.
//
// LibraryLoader::system() is the process-wide real loader, never destroyed.
// ForwardingLibraryLoader forwards every call, so a test overrides one step
// (a library that is not found, a symbol that is missing) and keeps the rest
// real. Safe on any thread.
#pragma once

#include <string>

namespace ry::plat {

using LibraryHandle = void*;

class LibraryLoader {
public:
    virtual ~LibraryLoader() = default;

    static LibraryLoader& system() noexcept;

    // Maps `path` as it stands: a bare name goes through the system loader's
    // search (never the current folder), a name with '/' is opened there. The
    // same library opened twice answers the same handle. Null when it cannot
    // be loaded.
    virtual LibraryHandle open(const std::string& path) noexcept = 0;

    // The address `name` resolves to through `library`: the library itself,
    // then the libraries it depends on. Null when not found or `library` is
    // null.
    virtual void* symbol(LibraryHandle library, const char* name) noexcept = 0;

    // The full path the library was mapped from; "" when unknown.
    virtual std::string loadedPath(LibraryHandle library) = 0;
};

class ForwardingLibraryLoader : public LibraryLoader {
public:
    explicit ForwardingLibraryLoader(LibraryLoader& target = LibraryLoader::system()) noexcept : target_(target) {}

    LibraryHandle open(const std::string& path) noexcept override { return target_.open(path); }
    void* symbol(LibraryHandle library, const char* name) noexcept override { return target_.symbol(library, name); }
    std::string loadedPath(LibraryHandle library) override { return target_.loadedPath(library); }

private:
    LibraryLoader& target_;
};

}  // namespace ry::plat
