#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "expat_library.h"
#include "morvane/util/compression.h"
#include "zlib_library.h"

namespace morvane::util {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// What opening a library under `soname` through `open` gives, as a status.
template <class Lib>
Status firstUseOpenStatus(Result<Lib> (*open)(const char *), const char *soname) {
    auto opened = open(soname);
    if (opened.ok())
        return okStatus();
    return opened.error();
}

TEST(FirstUseLibraries, ZlibAndExpatOpenOnceForTheProcess) {
    auto zlib = OpenZlib();
    ASSERT_TRUE(zlib.ok()) << zlib.error().text();
    EXPECT_EQ(*OpenZlib(), *zlib);
    // The versioned start through the table: a stream begins and ends.
    z_stream z{};
    ASSERT_EQ((*zlib)->startInflate(&z, -MAX_WBITS), Z_OK);
    EXPECT_EQ((*zlib)->inflateEnd(&z), Z_OK);
    EXPECT_EQ((*zlib)->crc32(0, reinterpret_cast<const Bytef *>("123456789"), 9), 0xcbf43926u);
    // The narrow function over the same table, continued piece by piece.
    EXPECT_EQ(Crc32(Crc32(0, "1234"), "56789"), 0xcbf43926u);

    auto expat = OpenExpat();
    ASSERT_TRUE(expat.ok()) << expat.error().text();
    EXPECT_EQ(*OpenExpat(), *expat);
}

TEST(FirstUseLibraries, ALibraryThatCannotServeSaysWhyAtItsUse) {
    struct Case {
        std::function<Status(const char *)> open;
        const char *soname;
        std::string prefix;
        std::string says;
    } cases[] = {
        {[](const char *n) { return firstUseOpenStatus(&OpenZlibLibrary, n); },
         "libmorvane-absent-z.so.1", "zlib: ", "libmorvane-absent-z.so.1"},
        // A library that loads but is not the one asked for names the functions it lacks.
        {[](const char *n) { return firstUseOpenStatus(&OpenZlibLibrary, n); }, "libexpat.so.1",
         "zlib: ", "libexpat.so.1 lacks deflateInit2_, deflate, deflateEnd"},
        {[](const char *n) { return firstUseOpenStatus(&OpenExpatLibrary, n); },
         "libmorvane-absent-expat.so.1", "libexpat: ", "libmorvane-absent-expat.so.1"},
        {[](const char *n) { return firstUseOpenStatus(&OpenExpatLibrary, n); }, "libz.so.1",
         "libexpat: ", "libz.so.1 lacks XML_ParserCreate, XML_ParserFree"},
    };
    for (const auto &c : cases) {
        Status opened = c.open(c.soname);
        ASSERT_FALSE(opened.ok()) << c.soname;
        EXPECT_THAT(opened.error().text(), StartsWith(c.prefix)) << c.soname;
        EXPECT_THAT(opened.error().text(), HasSubstr(c.says)) << c.soname;
    }
}

} // namespace
} // namespace morvane::util
