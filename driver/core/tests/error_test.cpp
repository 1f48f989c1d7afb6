/*
 * Pins how errors are built, searched and passed on. Wrapping puts the new message before the
 * inner text, joining puts the texts on separate lines, and is finds a sentinel through both. The
 * half and quarter helpers then carry such errors through TRY and TRY_WRAP.
 */
#include "morvane/core/result.h"

#include <gtest/gtest.h>

namespace morvane {
namespace {

const Error ErrSentinel("valoare fixa");

struct PathDetail {
    std::string path;
};

TEST(Error, IdentityFoundThroughTwoWrapsAndAJoin) {
    Error inner = Error::wrap(ErrSentinel, "problema citire");
    Error outer = Error::wrap(inner, "problema deschidere port serial");
    EXPECT_EQ(outer.text(), "problema deschidere port serial: problema citire: valoare fixa");
    EXPECT_TRUE(is(outer, ErrSentinel));
    EXPECT_FALSE(is(outer, Error("valoare fixa"))) << "identity is by value, not by text";

    Error joined = Error::join({Error("a"), outer});
    EXPECT_EQ(joined.text(), "a\nproblema deschidere port serial: problema citire: valoare fixa");
    EXPECT_TRUE(is(joined, ErrSentinel));
    EXPECT_TRUE(is(Error::wrap(joined, "x"), ErrSentinel));
}

TEST(Error, TypedDetailFoundInChain) {
    Error leaf = Error::withDetail("open x: denied", PathDetail{"x"});
    // The message given here already contains the leaf's text, and the cause is not appended again
    // as wrap would do, so "open x: denied" appears once.
    Error outer = Error("alt text " + leaf.text(), leaf);
    ASSERT_NE(as<PathDetail>(outer), nullptr);
    EXPECT_EQ(as<PathDetail>(outer)->path, "x");
    EXPECT_EQ(as<SystemDetail>(outer), nullptr);
    EXPECT_EQ(outer.text(), "alt text open x: denied");
}

TEST(Error, SystemErrorText) {
    Error e = systemError("open", "config.json", ENOENT);
    EXPECT_EQ(e.text(), "open config.json: no such file or directory");
    ASSERT_NE(as<SystemDetail>(e), nullptr);
    EXPECT_EQ(as<SystemDetail>(e)->code, ENOENT);
}

Result<int> half(int x) {
    if (x % 2)
        return Error("impar");
    return x / 2;
}

Result<int> quarter(int x) {
    // quarter(3) fails here and gets the prefix; quarter(6) goes on with h = 3 and fails in the
    // plain TRY below, which adds none.
    int h = TRY_WRAP(half(x), "problema");
    return TRY(half(h));
}

TEST(Result, TryPropagatesAndWraps) {
    EXPECT_EQ(quarter(8).value(), 2);
    EXPECT_EQ(quarter(3).error().text(), "problema: impar");
    EXPECT_EQ(quarter(6).error().text(), "impar");
}

} // namespace
} // namespace morvane
