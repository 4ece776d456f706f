/*
 * Checks loading a shared library by its system name, resolving a present and an absent symbol,
 * reporting why a load failed, and naming the folder of a loaded module.
 */
#include "platform/dynamic_library.h"

#include <gtest/gtest.h>

namespace tnl::platform {
namespace {

TEST(DynamicLibrary, LoadsBySystemNameAndResolvesSymbols) {
    void* z = loadLibrary("libz.so.1");
    ASSERT_NE(z, nullptr);
    EXPECT_NE(findSymbol(z, "zlibVersion"), nullptr);
    EXPECT_EQ(findSymbol(z, "no_such_symbol_here"), nullptr);
    unloadLibrary(z);
}

TEST(DynamicLibrary, MissingLibraryReportsWhy) {
    std::string error;
    EXPECT_EQ(loadLibrary("libdoes-not-exist.so.9", &error), nullptr);
    EXPECT_FALSE(error.empty());
    // A null handle yields null instead of a lookup.
    EXPECT_EQ(findSymbol(nullptr, "x"), nullptr);
}

TEST(DynamicLibrary, FolderOfModuleNamesADirectory) {
    // The address of a function in the platform code names the module that holds it.
    std::string folder = folderOfModule(reinterpret_cast<const void*>(&loadLibrary));
    EXPECT_FALSE(folder.empty());
    EXPECT_EQ(folder.find('\0'), std::string::npos);
}

}  // namespace
}  // namespace tnl::platform
