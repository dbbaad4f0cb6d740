#pragma once
// tvl::agent::tools helpers shared by the tool families: JSON objects whose
// members are in byte order of their keys (every object the tools build),
// the top-level parameter schema, the string-argument reader, and one
// blocking job per call. Stateless; safe from any thread.

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error/error.h"
#include "base/json/json.h"
#include "files/transaction/engine.h"
#include "platform/env/env.h"
#include "platform/runtime/runtime.h"

namespace tvl::agent::tools {

// An object of these members, sorted by key bytes.
json::Value object(std::initializer_list<std::pair<std::string_view, json::Value>> members);
// The same value with every object's members sorted by key bytes (later
// duplicates win), recursively.
json::Value sorted(const json::Value& value);

// The text, or null when there is none.
json::Value text_or_null(const std::optional<std::string>& text);

// A fixed text of a preview: the zh-CN text the agent reads, and its keyed
// form {"key","args","message"} that the window renders in its language.
struct PreviewText {
  json::Value text;
  json::Value keyed;
};
PreviewText preview_text(std::string_view key);

// {"additionalProperties": false, "properties": …, "required": […],
//  "type": "object"}; nested objects carry no "additionalProperties".
json::Value schema(json::Value properties, std::initializer_list<std::string_view> required);

// The key's value when it is a string, else Invalid "缺少字符串参数: <key>".
Result<std::string> text(const json::Value& arguments, std::string_view key);

// Runs `job` (returning Result<T>) as one closure on the blocking pool of the
// engine's runtime and waits. The job's own error passes through; a job that
// does not complete (it threw, or the runtime dropped it) gives Other with
// `lost` when given, else the task's failure text.
template <typename T, typename F>
Result<T> run_blocking(const transaction::FileEngine& engine, F&& job,
                       std::optional<std::string> lost = std::nullopt) {
  struct Boxed {
    Result<T> value;
  };
  auto task = engine.env().runtime().spawn_blocking([fn = std::forward<F>(job)]() mutable { return Boxed{fn()}; });
  auto outcome = task.get();
  if (!outcome) {
    // fault: only a job that threw, or a runtime dropping it as it shuts down, leaves no outcome
    if (lost) return std::unexpected(AppError::other(std::move(*lost)));
    return std::unexpected(std::move(outcome).error());
  }
  return std::move(outcome->value);
}

}  // namespace tvl::agent::tools
