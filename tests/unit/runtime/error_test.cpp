/*
 * Checks that the text of an Error and its identity travel separately: Is looks for a sentinel
 * that was carried along, while Text only joins words. The tests share two constant sentinels.
 */
#include "runtime/error.h"

#include <gtest/gtest.h>

namespace plimo {
namespace {

const Error ErrA = Sentinel("a failed");
const Error ErrB = Sentinel("b failed");

TEST(ErrorTest, EmptyMeansNoError) {
  Error none;
  EXPECT_FALSE(none);
  EXPECT_EQ(none.Text(), "");
  EXPECT_FALSE(Is(none, ErrA));
}

TEST(ErrorTest, SentinelsCompareByIdentityNotText) {
  Error sameText = New("a failed");
  EXPECT_EQ(sameText.Text(), ErrA.Text());
  EXPECT_FALSE(Is(sameText, ErrA));
  EXPECT_TRUE(Is(ErrA, ErrA));
}

TEST(ErrorTest, WrapCarriesSentinelAndOnlyTheCauseText) {
  Error err = Wrap(ErrA, ErrB);
  EXPECT_EQ(err.Text(), "a failed: b failed");
  EXPECT_TRUE(Is(err, ErrA));
  EXPECT_FALSE(Is(err, ErrB));
}

TEST(ErrorTest, WrapfKeepsTheCauseThroughLayers) {
  // Wrapf carries its first argument as the cause; the arguments after the format only supply
  // words. Is must therefore find ErrA through two layers.
  Error inner = Wrap(ErrA, New("disk full"));
  Error outer = Wrapf(Wrapf(inner, "step one: {}", inner), "session: {}",
                      Wrapf(inner, "step one: {}", inner));
  EXPECT_EQ(outer.Text(), "session: step one: a failed: disk full");
  EXPECT_TRUE(Is(outer, ErrA));
  EXPECT_FALSE(Is(outer, ErrB));
}

TEST(ErrorTest, ErrorfCopiesTextOnly) {
  Error err = Errorf("context: {}", ErrA);
  EXPECT_EQ(err.Text(), "context: a failed");
  EXPECT_FALSE(Is(err, ErrA));
}

TEST(ErrorTest, WrapAllCarriesEveryCause) {
  // The empty Error in the middle is dropped, so Unwrap gives two causes, not three.
  Error err = WrapAll("both", {ErrA, Error(), ErrB});
  EXPECT_TRUE(Is(err, ErrA));
  EXPECT_TRUE(Is(err, ErrB));
  EXPECT_EQ(err.Unwrap().size(), 2u);
}

TEST(ErrorTest, SysErrorNamesTheStep) {
  EXPECT_EQ(SysError("bind /tmp/x.s", EADDRINUSE).Text(), "bind /tmp/x.s: Address already in use");
}

}  // namespace
}  // namespace plimo
