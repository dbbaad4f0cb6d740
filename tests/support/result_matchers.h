#pragma once
// The test vocabulary for tvl::Result: assert that a call succeeded (showing
// the error's debug text when it did not), take its value or stop the test,
// and match an error by kind and text.
//
//   TVL_ASSERT_OK(engine.apply(plan));
//   TVL_ASSIGN_OR_FAIL(auto plan, engine.plan(ops));
//   EXPECT_THAT(engine.apply(plan), IsError(Kind::Conflict, "预览之后目标文件已变化，请重新生成计划"));
//   EXPECT_THAT(r, IsError(Kind::Io, HasSubstr("No such file")));

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <utility>

#include "base/error/error.h"

namespace tvl::test {

// What a Result holds, in words, for failure messages.
template <typename R>
std::string describe_result(const R& r) {
  return r.has_value() ? std::string("a value") : "error " + r.error().debug();
}

}  // namespace tvl::test

#define TVL_RESULT_CONCAT_INNER_(a, b) a##b
#define TVL_RESULT_CONCAT_(a, b) TVL_RESULT_CONCAT_INNER_(a, b)

// Stops the test (ASSERT) or records a failure (EXPECT) when `expr` is an error.
#define TVL_ASSERT_OK(expr)                                                        \
  do {                                                                             \
    const auto& tvl_assert_ok_ = (expr);                                           \
    ASSERT_TRUE(tvl_assert_ok_.has_value()) << #expr << ": " << tvl_assert_ok_.error().debug(); \
  } while (0)
#define TVL_EXPECT_OK(expr)                                                        \
  do {                                                                             \
    const auto& tvl_expect_ok_ = (expr);                                           \
    EXPECT_TRUE(tvl_expect_ok_.has_value()) << #expr << ": " << tvl_expect_ok_.error().debug(); \
  } while (0)

// Declares or assigns `lhs` from the value of `expr`, or stops the test with
// the error's debug text. `lhs` may be a declaration (`auto x`, `Plan p`).
#define TVL_ASSIGN_OR_FAIL(lhs, expr) \
  TVL_ASSIGN_OR_FAIL_IMPL_(TVL_RESULT_CONCAT_(tvl_assign_or_fail_, __LINE__), lhs, expr)
#define TVL_ASSIGN_OR_FAIL_IMPL_(tmp, lhs, expr)                                   \
  auto tmp = (expr);                                                               \
  ASSERT_TRUE(tmp.has_value()) << #expr << ": " << tmp.error().debug();            \
  lhs = std::move(tmp).value()

namespace tvl::test {

// Matches a Result (or an AppError) that is an error of `kind` whose display
// text, or detail text, matches `text` (a string for equality or a matcher).
MATCHER_P2(IsError, kind, text,
           std::string(negation ? "is not" : "is") + " an error of kind " +
               std::string(::tvl::error::kind_name(kind))) {
  const ::tvl::AppError* e = nullptr;
  if constexpr (std::is_same_v<std::decay_t<decltype(arg)>, ::tvl::AppError>) {
    e = &arg;
  } else {
    if (arg.has_value()) {
      *result_listener << "holds a value";
      return false;
    }
    e = &arg.error();
  }
  if (e->kind() != kind) {
    *result_listener << "is " << e->debug();
    return false;
  }
  const ::testing::Matcher<const std::string&> m = ::testing::SafeMatcherCast<const std::string&>(
      ::testing::Matcher<const std::string&>(::testing::MatcherCast<const std::string&>(text)));
  if (m.Matches(e->display()) || m.Matches(e->detail())) return true;
  *result_listener << "has text \"" << e->display() << "\"";
  return false;
}

// Matches an error of `kind` whatever its text.
MATCHER_P(IsErrorKind, kind, std::string("is an error of kind ") + std::string(::tvl::error::kind_name(kind))) {
  const ::tvl::AppError* e = nullptr;
  if constexpr (std::is_same_v<std::decay_t<decltype(arg)>, ::tvl::AppError>) {
    e = &arg;
  } else {
    if (arg.has_value()) {
      *result_listener << "holds a value";
      return false;
    }
    e = &arg.error();
  }
  if (e->kind() == kind) return true;
  *result_listener << "is " << e->debug();
  return false;
}

}  // namespace tvl::test
