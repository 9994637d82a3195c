#include "base/error.h"

#include <gtest/gtest.h>

namespace corvane::base {
namespace {

const Error ErrFixed = New("pkg: fixed failure");

struct Code {
  int value;
};

TEST(Error, IsFindsFixedErrorsThroughAnyWrapping) {
  Error direct = ErrFixed;
  Error wrapped = Wrap(ErrFixed, "read printer");
  Error twice = Wrapf(wrapped, "round {}: {}", 3, wrapped.Message());
  Error lookalike = New("pkg: fixed failure");

  EXPECT_TRUE(Is(direct, ErrFixed));
  EXPECT_TRUE(Is(wrapped, ErrFixed));
  EXPECT_TRUE(Is(twice, ErrFixed));
  EXPECT_FALSE(Is(lookalike, ErrFixed)) << "same text is not the same error";
  EXPECT_FALSE(Is(Error{}, ErrFixed));
  EXPECT_EQ(wrapped.Message(), "read printer: pkg: fixed failure");
  EXPECT_EQ(twice.Message(), "round 3: read printer: pkg: fixed failure");
}

TEST(Error, NoErrorIsFalseAndWrapsToNoError) {
  Error none;
  EXPECT_FALSE(none);
  EXPECT_TRUE(none.ok());
  EXPECT_EQ(none.Message(), "");
  EXPECT_FALSE(Wrap(none, "ctx"));
}

TEST(Error, AsFindsTypedDetailInTheChain) {
  Error refused = WithDetail("refused", Code{17});
  Error outer = Wrap(refused, "set");
  ASSERT_NE(As<Code>(outer), nullptr);
  EXPECT_EQ(As<Code>(outer)->value, 17);
  EXPECT_EQ(As<Code>(ErrFixed), nullptr);
}

TEST(Result, HoldsValueOrError) {
  Result<int> good = 5;
  Result<int> bad = ErrFixed;
  ASSERT_TRUE(good);
  EXPECT_EQ(*good, 5);
  EXPECT_FALSE(good.error());
  ASSERT_FALSE(bad);
  EXPECT_TRUE(Is(bad.error(), ErrFixed));
  EXPECT_EQ(bad.value_or(9), 9);
  EXPECT_EQ(fmt::format("{}", bad.error()), "pkg: fixed failure");
}

}  // namespace
}  // namespace corvane::base
