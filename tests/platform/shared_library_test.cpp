/*
 * Opens shared libraries at run time through SharedLibrary, looks up names in them and checks the
 * errors for what is not there. The first test needs zlib installed under the name libz.so.1.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "platform/shared_library.hpp"
#include "support/local.hpp"

namespace ambrel::platform {
namespace AMBREL_TEST_LOCAL {

TEST(SharedLibrary, GivesTheAddressesOfWhatALoadedLibraryHas) {
    auto library = SharedLibrary::open("libz.so.1");
    ASSERT_TRUE(library.ok()) << library.error().message;
    auto version = library->symbol("zlibVersion");
    ASSERT_TRUE(version.ok()) << version.error().message;
    // The lookup gives an address without a type, so the cast must state the function's real
    // signature: zlibVersion takes nothing and returns a C string.
    const char* text = reinterpret_cast<const char* (*)()>(*version)();
    EXPECT_GT(std::strlen(text), 0u);

    // A moved handle still answers; a name the library lacks is an error.
    SharedLibrary moved = std::move(*library);
    // Asked through the new owner, since the moved-from object may no longer be used for lookups.
    EXPECT_TRUE(moved.symbol("zlibVersion").ok());
    auto missing = moved.symbol("no_such_function_here");
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().kind, ErrorKind::NotFound);
    EXPECT_NE(missing.error().message.find("no_such_function_here"), std::string::npos);
}

TEST(SharedLibrary, AMissingLibraryIsNotFoundWithItsName) {
    auto library = SharedLibrary::open("libambrel-no-such-library.so.9");
    ASSERT_FALSE(library.ok());
    EXPECT_EQ(library.error().kind, ErrorKind::NotFound);
    // The message must carry the name, so that a user can tell which library to install.
    EXPECT_NE(library.error().message.find("libambrel-no-such-library.so.9"), std::string::npos);
}

}  // namespace AMBREL_TEST_LOCAL
}  // namespace ambrel::platform
