// Attachments: the strict JSON form, the acceptance check and the image
// size reckoning.

#include "agent/attachments/attachment.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <iterator>

#include <fmt/format.h>

#include "base/base64/base64.h"
#include "base/utf8/control.h"
#include "base/utf8/utf8.h"

namespace tvl::agent::attachments {
namespace {

// The order is part of the logic: the tag reader's variant is an index into this array, json_read
// takes 0 as the image, and json_write picks entry 0 or 1 from the kind.
constexpr std::array<std::string_view, 2> kKinds = {"image", "document"};

AppError format_error(std::string_view name) {
  return AppError::invalid(fmt::format("图片「{}」必须是 PNG、JPEG、WebP 或 GIF 的 Base64 数据，请转换并重新添加图片", name))
      .keyed("attachment.image_format", {{"name", std::string(name)}});
}
AppError data_error(std::string_view name) {
  return AppError::invalid(fmt::format("图片「{}」的数据无效或与格式不符，请重新导出并添加图片", name))
      .keyed("attachment.image_data", {{"name", std::string(name)}});
}


// The limit counts decoded code points, not bytes, so 255 three-byte characters pass with 765
// bytes. The walk ends at the first character over the limit or the first control character, so a
// huge name is not read to its end.
bool name_acceptable(std::string_view name) {
  if (utf8::trim_white_space(name).empty()) return false;
  std::size_t chars = 0;
  for (std::size_t pos = 0; pos < name.size();) {
    const auto d = utf8::decode(name, pos);
    if (utf8::is_control(d.cp)) return false;
    if (++chars > kMaxNameChars) return false;
    pos += d.length;
  }
  return true;
}

enum class Signature { Png, Gif, Jpeg, Webp };

struct Header {
  std::string_view text;
  Signature signature;
};
// Compared whole and case-sensitively with the text before the comma, so "data:image/PNG;base64"
// or a header with an extra parameter is refused.
constexpr Header kHeaders[] = {
    {"data:image/png;base64", Signature::Png},
    {"data:image/gif;base64", Signature::Gif},
    {"data:image/jpeg;base64", Signature::Jpeg},
    {"data:image/webp;base64", Signature::Webp},
};

// `n` is the number of filled bytes in `b`. Each comparison checks it first, so a payload shorter
// than the signature fails instead of reading unset bytes.
bool signature_fits(Signature s, const std::uint8_t* b, std::size_t n) {
  const auto is = [&](std::size_t at, std::string_view bytes) {
    return n >= at + bytes.size() && std::memcmp(b + at, bytes.data(), bytes.size()) == 0;
  };
  switch (s) {
    case Signature::Png: return is(0, "\x89PNG\r\n\x1a\n");
    case Signature::Gif: return is(0, "GIF87a") || is(0, "GIF89a");
    case Signature::Jpeg: return is(0, "\xff\xd8\xff");
    // WebP is a RIFF container; bytes 4 to 7 hold a size that differs from file to file, so they
    // are skipped.
    case Signature::Webp: return n >= 12 && is(0, "RIFF") && is(8, "WEBP");
  }
  return false;
}

}  // namespace

// The kind is set before the fields are read, so after an error `out` may be partly changed and
// should be discarded.
Result<void> json_read(json::Node in, Attachment& out) {
  json::TaggedReader tagged(in, "kind", kKinds, "Attachment");
  const auto variant = TVL_TRY(tagged.variant());
  if (variant == 0) {
    out.kind = Attachment::Kind::Image;
    auto r = tagged.fields("Image", json::Unknown::Refuse);
    r.required("name", out.name).required("dataUrl", out.data);
    return r.finish();
  }
  out.kind = Attachment::Kind::Document;
  auto r = tagged.fields("Document", json::Unknown::Refuse);
  r.required("name", out.name).required("markdown", out.data);
  return r.finish();
}

void json_write(json::Writer& w, const Attachment& a) {
  const bool image = a.kind == Attachment::Kind::Image;
  w.begin_object()
      .field("kind", kKinds[image ? 0 : 1])
      .field("name", a.name)
      .field(image ? "dataUrl" : "markdown", a.data)
      .end_object();
}

Result<void> validate_user_input(std::string_view text, std::span<const Attachment> attachments) {
  // Blank text is refused only when nothing is attached; a message of attachments alone passes.
  if (attachments.empty() && utf8::trim_white_space(text).empty())
    return std::unexpected(AppError::invalid("消息为空"));
  for (const auto& a : attachments) {
    if (!name_acceptable(a.name))
      return std::unexpected(
          AppError::invalid(fmt::format("附件名称必须为 1–{} 个字符，且不能包含控制字符", kMaxNameChars))
              .keyed("attachment.name_invalid", {{"max", std::to_string(kMaxNameChars)}}));
    if (a.kind == Attachment::Kind::Document) {
      if (utf8::trim_white_space(a.data).empty())
        return std::unexpected(
            AppError::invalid(fmt::format("文档「{}」的 Markdown 为空", a.name))
                .keyed("attachment.document_empty", {{"name", a.name}}));
    } else {
      TVL_TRY(validate_image(a.name, a.data));
    }
  }
  return {};
}

Result<void> validate_image(std::string_view name, std::string_view data_url) {
  const auto comma = data_url.find(',');
  if (comma == std::string_view::npos) return std::unexpected(format_error(name));
  const auto header = data_url.substr(0, comma);
  const auto* found = std::ranges::find(kHeaders, header, &Header::text);
  if (found == std::end(kHeaders)) return std::unexpected(format_error(name));
  const auto payload = data_url.substr(comma + 1);

  // The signature needs at most 12 bytes; the rest is decoded only to prove
  // it is Base64 and then dropped.
  const auto wanted = static_cast<std::size_t>(std::min<std::uint64_t>(base64::announced_length(payload), 12));
  std::uint8_t head[12];
  std::size_t kept = 0;
  const bool decoded = base64::decode(payload, [&](const std::uint8_t* bytes, std::size_t n) {
    const std::size_t take = std::min(n, wanted - kept);
    std::memcpy(head + kept, bytes, take);
    kept += take;
  });
  // `head` is filled only up to `kept`, which is why that count goes along. An empty payload keeps
  // 0 bytes and ends as a data error, whatever decode returns.
  if (!decoded || !signature_fits(found->signature, head, kept)) return std::unexpected(data_error(name));
  return {};
}

std::optional<std::uint64_t> image_bytes(const json::Value& part) {
  const auto* type = part.find("type");
  if (!type || !type->is_string() || type->as_string() != "image_url") return std::nullopt;
  const auto* image = part.find("image_url");
  const auto* url = image ? image->find("url") : nullptr;
  if (!url || !url->is_string()) return std::nullopt;
  const std::string_view text = url->as_string();
  // The text before the comma is not checked here. A URL without a comma, such as a plain web
  // address, yields none.
  const auto comma = text.find(',');
  if (comma == std::string_view::npos) return std::nullopt;
  return base64::announced_length(text.substr(comma + 1));
}

}  // namespace tvl::agent::attachments
