#pragma once
// Golden JSON files: a value written pretty with object keys in byte order
// is compared with a file under tests/fixtures; with TVL_UPDATE_GOLDEN set
// in the environment the file is rewritten instead (review the diff).
// Header-only.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "base/json/json.h"
#include "test_support.h"

namespace tvl::test {

inline void expect_golden(const std::filesystem::path& relative, const json::Value& value) {
  std::string text;
  json::Writer w(text, json::Style::Pretty);
  w.canonical(value);
  ASSERT_TRUE(w.finish().has_value());
  text += "\n";
  const auto file = source_dir() / "tests" / "fixtures" / relative;
  if (std::getenv("TVL_UPDATE_GOLDEN") != nullptr) {
    write_file(file, text);
    return;
  }
  EXPECT_EQ(text, read_file(file)) << "golden " << file;
}

// {"desktop": [...], "inbound": [...]}: every definition of the registry.
template <typename Registry>
json::Value registry_definitions(const Registry& registry) {
  auto desktop = json::Value::array();
  for (auto& d : registry.definitions()) desktop.push_back(std::move(d));
  auto inbound = json::Value::array();
  for (auto& d : registry.definitions_for([](std::string_view) { return true; }, true)) inbound.push_back(std::move(d));
  auto out = json::Value::object();
  out.add("desktop", std::move(desktop));
  out.add("inbound", std::move(inbound));
  return out;
}

}  // namespace tvl::test
