#pragma once
// tvl::agent::attachments — what a user message carries besides its text:
// images (a data URL) and documents (Markdown), the acceptance check every
// user message passes before it is stored, and the size reckoning of a
// model-facing image part. Pure functions; no state; any thread.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error/error.h"
#include "base/json/json.h"

namespace tvl::agent::attachments {

// The longest attachment name, in characters.
inline constexpr std::size_t kMaxNameChars = 255;

struct Attachment {
  enum class Kind : std::uint8_t { Image, Document };
  Kind kind = Kind::Image;
  std::string name;
  // The data URL of an image, the Markdown text of a document.
  std::string data;

  static Attachment image(std::string name, std::string data_url) {
    return {Kind::Image, std::move(name), std::move(data_url)};
  }
  static Attachment document(std::string name, std::string markdown) {
    return {Kind::Document, std::move(name), std::move(markdown)};
  }
  bool operator==(const Attachment&) const = default;
};

// {"kind":"image","name":…,"dataUrl":…} or {"kind":"document","name":…,
// "markdown":…}, in this key order. Reading is strict: another kind is an
// unknown variant, a missing field is named, any other key is an unknown
// field (Json errors of the reader).
Result<void> json_read(json::Node in, Attachment& out);
void json_write(json::Writer& w, const Attachment& a);

// A user message's text and attachments, in order; the first failure is the
// Invalid error: "消息为空", "附件名称必须为 1–255 个字符，且不能包含控制字符",
// "文档「…」的 Markdown 为空", or one of validate_image's.
Result<void> validate_user_input(std::string_view text, std::span<const Attachment> attachments);

// The image check: one of the four PNG, GIF, JPEG, WebP headers, canonical
// standard Base64 and the type's signature. Invalid "图片「…」必须是 PNG、JPEG、
// WebP 或 GIF 的 Base64 数据，请转换并重新添加图片" for the header, "图片「…」的数据
// 无效或与格式不符，请重新导出并添加图片" for the payload. Keeps at most 12 decoded
// bytes whatever the image's size.
Result<void> validate_image(std::string_view name, std::string_view data_url);

// The decoded size of a model-facing part {"type":"image_url","image_url":
// {"url":…}}, reckoned from the payload's length and padding alone; none for
// any other value.
std::optional<std::uint64_t> image_bytes(const json::Value& part);

}  // namespace tvl::agent::attachments
