/*
 * Wraps dlopen, dlsym and dlinfo behind one process-wide object that reports a loader failure as a
 * null pointer or an empty string.
 */
#include "core/platform/crypto/LibraryLoader.h"

#include <dlfcn.h>
#include <link.h>

namespace ry::plat {

namespace {

class SystemLibraryLoader final : public LibraryLoader {
public:
    LibraryHandle open(const std::string& path) noexcept override
    {
        // c_str() ends at the first NUL, so a path with one inside would open a different, shorter
        // name.
        if (path.empty() || path.find('\0') != std::string::npos)
            return nullptr;
        return ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    }

    void* symbol(LibraryHandle library, const char* name) noexcept override
    {
        if (!library || !name)
            return nullptr;
        return ::dlsym(library, name);
    }

    std::string loadedPath(LibraryHandle library) override
    {
        if (!library)
            return {};
        link_map* map = nullptr;
        if (::dlinfo(library, RTLD_DI_LINKMAP, &map) != 0 || !map || !map->l_name)
            return {};
        return map->l_name;
    }
};

}  // namespace

LibraryLoader& LibraryLoader::system() noexcept
{
    // Never deleted, so callers running during static destruction still reach a live object.
    static SystemLibraryLoader* loader = new SystemLibraryLoader();
    return *loader;
}

}  // namespace ry::plat
