/*
 * Wraps dlopen, dlsym and dlclose with null guards. folderOfModule asks dladdr which file holds an
 * address and strips the last path component from it.
 */
#include "platform/dynamic_library.h"

#include <dlfcn.h>

namespace tnl::platform {

void* loadLibrary(const std::string& name, std::string* error) {
    // RTLD_NOW resolves every symbol at load time, so a missing one fails here; RTLD_LOCAL keeps
    // the library's symbols out of later lookups by other libraries.
    void* h = ::dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (h == nullptr && error != nullptr) {
        const char* e = ::dlerror();
        *error = e != nullptr ? e : "cannot load " + name;
    }
    return h;
}

void* findSymbol(void* library, const char* name) {
    return library == nullptr ? nullptr : ::dlsym(library, name);
}

void unloadLibrary(void* library) {
    if (library != nullptr) ::dlclose(library);
}

std::string folderOfModule(const void* address) {
    Dl_info info{};
    if (::dladdr(address, &info) == 0 || info.dli_fname == nullptr) return {};
    std::string path = info.dli_fname;
    auto slash = path.find_last_of('/');
    // For example, "/opt/x/libfoo.so" gives "/opt/x", while a bare "libfoo.so" gives ".".
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace tnl::platform
