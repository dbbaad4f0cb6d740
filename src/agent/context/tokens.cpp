// Token estimates by model family.

#include "agent/context/tokens.h"

#include <limits>
#include <string>

#include "agent/context/saturating_impl.h"
#include "base/error/error.h"
#include "base/utf8/utf8.h"

namespace tvl::agent::context {
namespace {

using saturating::add;
using saturating::mul;

constexpr std::uint64_t kImagePart = 2048;
std::uint64_t ceil_div(std::uint64_t a, std::uint64_t d) { return a / d + (a % d != 0 ? 1 : 0); }

bool is_word_byte(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

// Counts bytes as they arrive, so that a value's text can be counted chunk
// by chunk. Word characters are ASCII, so a run is a run of bytes; a
// non-ASCII character is counted at its lead byte and its continuation bytes
// cost nothing.
class Counter {
 public:
  explicit Counter(TokenProfile profile) : profile_(profile) {}
  void feed(std::string_view bytes) {
    for (const char ch : bytes) {
      const auto c = static_cast<unsigned char>(ch);
      if (is_word_byte(c)) {
        ++run_;
        continue;
      }
      end_run();
      if (c < 0x80) total_ = add(total_, 1);
      else if ((c & 0xC0) != 0x80) total_ = add(total_, profile_.non_ascii_cost());
    }
  }
  std::uint64_t finish() {
    end_run();
    return total_;
  }

 private:
  void end_run() {
    if (run_ != 0) total_ = add(total_, ceil_div(run_, profile_.run_chars()));
    run_ = 0;
  }
  TokenProfile profile_;
  std::uint64_t run_ = 0;
  std::uint64_t total_ = 0;
};

}  // namespace

TokenProfile TokenProfile::for_model(std::string_view model_id) {
  const std::string id = utf8::ascii_lower(model_id);
  if (id.find("claude") != std::string::npos || id.find("anthropic") != std::string::npos) return Claude;
  if (id.find("gpt-") != std::string::npos) return Gpt;
  if (id.size() < 2) return Generic;
  if (id.starts_with("gpt") || id.starts_with("o1") || id.starts_with("o3") || id.starts_with("o4")) return Gpt;
  return Generic;
}

std::uint64_t TokenProfile::run_chars() const {
  switch (kind_) {
    case Gpt: return 4;
    case Claude: return 3;
    default: return 2;
  }
}

std::uint64_t TokenProfile::non_ascii_cost() const { return kind_ == Generic ? 2 : 1; }

std::uint64_t TokenProfile::with_margin(std::uint64_t total) const {
  // t + ⌈t/k⌉ is ⌈(k+1)t/k⌉ without an intermediate product, so a huge total
  // saturates at the maximum instead of falling back below it.
  const std::uint64_t k = kind_ == Gpt ? 4 : kind_ == Claude ? 3 : 2;
  return add(total, ceil_div(total, k));
}

std::uint64_t estimate_serialized_tokens(TokenProfile profile, std::string_view text) {
  Counter counter(profile);
  counter.feed(text);
  return counter.finish();
}

std::uint64_t estimate_value_tokens(TokenProfile profile, const json::Value& value) {
  Counter counter(profile);
  {
    json::Writer writer([&counter](std::string_view chunk) { counter.feed(chunk); });
    writer.canonical(value);
    // Values reach the context from parsed JSON or valid stored text; a
    // string that is not UTF-8 stops the write, and what was written counts.
    (void)writer.finish();
  }
  return counter.finish();
}

std::uint64_t estimate_request_tokens(TokenProfile profile, std::span<const json::Value> messages,
                                      std::span<const json::Value> tools) {
  std::uint64_t total = add(8, mul(4, messages.size()));
  for (const auto& message : messages) {
    const json::Value* content = message.find("content");
    if (content == nullptr || !content->is_array()) {
      total = add(total, estimate_value_tokens(profile, message));
      continue;
    }
    const json::Value* role = message.find("role");
    total = add(total, add(estimate_value_tokens(profile, role ? *role : json::Value()), 12));
    for (const auto& part : content->items()) {
      const json::Value* type = part.find("type");
      const bool image = type != nullptr && type->is_string() && type->as_string() == "image_url";
      total = add(total, image ? kImagePart : estimate_value_tokens(profile, part));
    }
  }
  if (!tools.empty()) {
    for (const auto& tool : tools) total = add(total, estimate_value_tokens(profile, tool));
    total = add(total, add(mul(8, tools.size()), 16));
  }
  const auto estimate = profile.with_margin(total);
  return estimate == 0 ? 1 : estimate;
}

}  // namespace tvl::agent::context
