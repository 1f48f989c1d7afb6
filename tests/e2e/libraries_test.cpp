// What the built driver needs from the system at run time: the shared libraries its ELF file
// names (DT_NEEDED) and the four it opens at their first use (libcurl, libcrypto, zlib, Expat),
// against the Debian packages the README names for them. The packaging tools read only the
// first list, so the README is the one place that names the second.
#include <dlfcn.h>
#include <elf.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "morvane/testing/programs.h"

namespace {

std::string readWhole(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

template <class T> T at(const std::string &bytes, size_t offset) {
    T value{};
    if (offset + sizeof(T) <= bytes.size())
        std::memcpy(&value, bytes.data() + offset, sizeof(T));
    return value;
}

// The DT_NEEDED names of a 64-bit little-endian ELF file, from its dynamic section and the
// string table that section links to.
std::vector<std::string> neededLibraries(const std::string &elf) {
    auto header = at<Elf64_Ehdr>(elf, 0);
    EXPECT_EQ(std::memcmp(header.e_ident, ELFMAG, SELFMAG), 0) << "not an ELF file";
    EXPECT_EQ(header.e_ident[EI_CLASS], ELFCLASS64);
    std::vector<std::string> needed;
    for (size_t i = 0; i < header.e_shnum; ++i) {
        auto section = at<Elf64_Shdr>(elf, header.e_shoff + i * header.e_shentsize);
        if (section.sh_type != SHT_DYNAMIC)
            continue;
        auto strings = at<Elf64_Shdr>(elf, header.e_shoff + section.sh_link * header.e_shentsize);
        for (size_t off = 0; off + sizeof(Elf64_Dyn) <= section.sh_size; off += sizeof(Elf64_Dyn)) {
            auto entry = at<Elf64_Dyn>(elf, section.sh_offset + off);
            if (entry.d_tag == DT_NULL)
                break;
            if (entry.d_tag == DT_NEEDED)
                needed.emplace_back(elf.c_str() + strings.sh_offset + entry.d_un.d_val);
        }
    }
    return needed;
}

// Every library the driver may load, by the name it is loaded under, with its Debian package.
// The C++ runtime appears only in a sanitizer build (a release build carries it in).
const std::map<std::string, std::string> kLinked = {
    {"libc.so.6", "libc6"},
    {"libm.so.6", "libc6"},
    {"ld-linux-x86-64.so.2", "libc6"},
    {"libstdc++.so.6", "libstdc++6"},
    {"libgcc_s.so.1", "libgcc-s1"},
};
const std::map<std::string, std::string> kOpenedAtFirstUse = {
    {MORVANE_CURL_SONAME, "libcurl4"},
    {MORVANE_CRYPTO_SONAME, "libssl3"},
    {MORVANE_ZLIB_SONAME, "zlib1g"},
    {MORVANE_EXPAT_SONAME, "libexpat1"},
};

TEST(DriverLibraries, LinksOnlyTheSystemRuntimeAndOpensTheFourLibrariesByTheirNames) {
    const std::string &driver = morvane::testing::programs().morvane;
    std::string elf = readWhole(driver);
    ASSERT_FALSE(elf.empty()) << driver;
    auto needed = neededLibraries(elf);
    ASSERT_FALSE(needed.empty());
    EXPECT_THAT(needed, ::testing::Contains("libc.so.6"));
    for (const auto &name : needed)
        EXPECT_TRUE(kLinked.count(name)) << "the driver links " << name;
    for (const auto &[soname, package] : kOpenedAtFirstUse) {
        EXPECT_THAT(needed, ::testing::Not(::testing::Contains(soname))) << package;
        // The name it is opened under stands in the executable, whole.
        EXPECT_NE(elf.find(std::string(soname) + '\0'), std::string::npos) << soname;
        void *handle = ::dlopen(soname.c_str(), RTLD_NOW | RTLD_LOCAL);
        EXPECT_NE(handle, nullptr) << soname << ": " << ::dlerror();
        if (handle)
            ::dlclose(handle);
    }
}

TEST(DriverLibraries, TheReadmeNamesThePackageOfEveryLibrary) {
    std::string readme = readWhole(MORVANE_README);
    ASSERT_FALSE(readme.empty());
    std::set<std::string> packages;
    for (const auto &[name, package] : kLinked)
        packages.insert(package);
    for (const auto &[name, package] : kOpenedAtFirstUse)
        packages.insert(package);
    for (const auto &package : packages)
        EXPECT_NE(readme.find("`" + package + "`"), std::string::npos) << package;
    for (const auto &[soname, package] : kOpenedAtFirstUse)
        EXPECT_NE(readme.find(soname), std::string::npos) << soname;
}

} // namespace
