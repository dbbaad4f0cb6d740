#pragma once
// The JSON value of a text a test writes itself; a test failure (and null)
// when it does not parse.

#include <gtest/gtest.h>

#include <string_view>

#include "base/json/json.h"

namespace tvl::test {

inline json::Value json_of(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : json::Value();
}

}  // namespace tvl::test
