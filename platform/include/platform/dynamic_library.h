// Run-time loading of shared libraries by file name.
#pragma once

#include <string>

namespace tnl::platform {

// Loads a library; returns nullptr and fills `error` when it cannot.
void* loadLibrary(const std::string& name, std::string* error = nullptr);
void* findSymbol(void* library, const char* name);
void unloadLibrary(void* library);

// The folder that holds the shared object containing `address` ("~" in the
// design's library names), or an empty string.
std::string folderOfModule(const void* address);

}  // namespace tnl::platform
