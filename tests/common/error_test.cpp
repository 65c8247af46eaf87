/*
 * Tests Error and its helpers: Fail sets a code where the error is made, Wrap adds ": "-joined
 * context layers, and ErrnoError maps an errno value to a code. Code() gives the outermost code
 * that was set, while RootCode() gives the innermost one.
 */
#include "common/error.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace qm {
namespace {

Result<> innermost() { return Fail(ErrorCode::kNotFound, "no such thing"); }

Result<> middle() {
  if (auto r = innermost(); !r) return Wrap("failed to look", std::move(r.error()));
  return {};
}

TEST(Error, CodeIsSetWhereMadeAndShowsThroughContext) {
  auto r = middle();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "failed to look: no such thing");
  // The wrapping layer's own field stays kOther, and Code() looks past it to kNotFound, set in
  // innermost.
  EXPECT_EQ(r.error().code, ErrorCode::kOther);
  EXPECT_EQ(r.error().Code(), ErrorCode::kNotFound);
  EXPECT_EQ(r.error().RootCode(), ErrorCode::kNotFound);
  EXPECT_TRUE(r.error().Is(ErrorCode::kNotFound));
}

TEST(Error, AnOuterLayerMayReclassify) {
  auto inner = middle();
  ASSERT_FALSE(inner);
  // Wrapping with a code reclassifies: Code() becomes kConflict while RootCode() still reports
  // kNotFound.
  auto outer = Wrap(ErrorCode::kConflict, "cannot replace", std::move(inner.error()));
  EXPECT_EQ(outer.error().Code(), ErrorCode::kConflict);
  EXPECT_EQ(outer.error().RootCode(), ErrorCode::kNotFound);
  EXPECT_EQ(outer.error().Text(), "cannot replace: failed to look: no such thing");
}

TEST(Error, UnclassifiedAndPlainlyBuiltErrorsAreOther) {
  EXPECT_EQ(Fail("x").error().Code(), ErrorCode::kOther);
  EXPECT_EQ((Error{"y", {}}).Code(), ErrorCode::kOther);
  EXPECT_EQ(Wrap("a", Error{"b", {}}).error().RootCode(), ErrorCode::kOther);
  EXPECT_EQ(Fail("x").error().Errno(), 0);
}

TEST(Error, ErrnoErrorsCarryTheValueAndItsCode) {
  struct Case {
    int err;
    ErrorCode code;
  };
  const Case cases[] = {
      {ENOENT, ErrorCode::kNotFound},      {ETIMEDOUT, ErrorCode::kTimeout},
      {EEXIST, ErrorCode::kConflict},      {EINVAL, ErrorCode::kInvalidInput},
      {ECONNREFUSED, ErrorCode::kUnreachable}, {EACCES, ErrorCode::kOther},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err);
    Error e = ErrnoError("open /x", c.err);
    EXPECT_EQ(e.Errno(), c.err);
    EXPECT_EQ(e.Code(), c.code);
    auto wrapped = Wrap("failed to read config file", std::move(e));
    // Both the errno value and its code survive a context layer.
    EXPECT_EQ(wrapped.error().Errno(), c.err);
    EXPECT_EQ(wrapped.error().Code(), c.code);
  }
  // The system's error text follows the context after ": ".
  EXPECT_EQ(ErrnoError("open /x", ENOENT).Text(), "open /x: No such file or directory");
}

}  // namespace
}  // namespace qm
