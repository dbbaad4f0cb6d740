#pragma once
// Helpers shared by the json tests.

#include <string>

#include "base/error/error.h"

namespace tvl::json::test {

// "<message> at line L column C" of a JSON error, or a marker for others.
inline std::string error_text(const AppError& e) {
  if (const auto* j = e.json_error()) return j->text();
  return "not a JSON error: " + e.debug();
}

template <typename T>
std::string error_text(const Result<T>& r) {
  if (r.has_value()) return "(no error)";
  return error_text(r.error());
}

}  // namespace tvl::json::test
