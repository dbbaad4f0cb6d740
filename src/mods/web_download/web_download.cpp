/*
 * Decides from text alone whether a web link may be used as a mod archive, and later whether the
 * first bytes fit the promised format. A link goes through the raw text check, the endpoint rules,
 * then the name rules applied to its decoded last path segment. The ending of that name picks the
 * kind whose signatures matches() compares. The checks run in that order because each relies on
 * the one before, and the first failure is the one returned.
 */
#include "mods/web_download/web_download.h"

#include <algorithm>

#include "base/regex/regex.h"
#include "base/utf8/control.h"
#include "base/utf8/utf8.h"
#include "mods/download/records.h"
#include "mods/sources_http/download_url.h"

namespace tvl::sources::web_download {
namespace {

// These embedding, override and isolate characters can make a name display in another order than
// its bytes, hiding the real ending.
bool direction_control(char32_t cp) { return (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069); }

// Unicode white space at either end, as PCRE2 reads \s with UCP.
bool padded(std::string_view text) {
  static const regex::PcreRegex kEnds = TVL_MUST(regex::PcreRegex::compile(R"(^\s|\s$)"));
  auto found = kEnds.search(text);
  // A search that fails counts as padded, so the text is refused.
  return !found || *found;
}

bool starts_with(std::span<const std::uint8_t> bytes, std::initializer_list<std::uint8_t> sig) {
  return bytes.size() >= sig.size() && std::equal(sig.begin(), sig.end(), bytes.begin());
}

}  // namespace

bool ArchiveKind::matches(std::span<const std::uint8_t> b) const {
  switch (value_) {
    case Zip:
      return starts_with(b, {0x50, 0x4B, 0x03, 0x04}) || starts_with(b, {0x50, 0x4B, 0x05, 0x06});
    case SevenZip:
      return starts_with(b, {0x37, 0x7A, 0xBC, 0xAF, 0x27, 0x1C});
    case Rar:
      // The longer signature is eight bytes, the most that callers pass.
      return starts_with(b, {0x52, 0x61, 0x72, 0x21, 0x1A, 0x07, 0x00}) ||
             starts_with(b, {0x52, 0x61, 0x72, 0x21, 0x1A, 0x07, 0x01, 0x00});
    case TarGz:
      return starts_with(b, {0x1F, 0x8B, 0x08});
  }
  return false;
}

bool valid_url_text(std::string_view text) {
  if (text.find('\\') != std::string_view::npos) return false;
  for (std::size_t i = 0; i < text.size();) {
    auto d = utf8::decode(text, i);
    // Invalid UTF-8 is refused as well as control characters.
    if (!d.valid || utf8::is_control(d.cp)) return false;
    i += d.length;
  }
  return !padded(text);
}

Result<url::Url> validated_endpoint(std::string_view text) {
  if (text.size() > 8192 || !valid_url_text(text))
    return fail(AppError::invalid("网页下载地址格式无效或过长").keyed("web.download_address_invalid", {}));
  auto u = TVL_TRY(http::validate_download_url(text));
  // Checked again because normalizing can lengthen the text: one three-byte character in the path
  // becomes nine bytes once percent-encoded.
  if (u.href().size() > 8192) return fail(AppError::invalid("网页下载地址过长").keyed("web.download_address_long", {}));
  if (u.port().has_value()) return fail(AppError::denied("网页归档只允许标准 HTTPS 端口").keyed("web.download_port", {}));
  return u;
}

Result<ArchiveKind> archive_for_filename(std::string_view name) {
  if (!download::safe_filename(name))
    return fail(AppError::invalid("网页归档文件名不是安全的单个文件名").keyed("web.archive_name_unsafe", {}));
  for (std::size_t i = 0; i < name.size();) {
    auto d = utf8::decode(name, i);
    if (direction_control(d.cp))
      return fail(AppError::invalid("网页归档文件名包含方向控制字符").keyed("web.archive_name_direction", {}));
    i += d.length;
  }
  // Only the comparison is lowercased, so "Mod.TAR.GZ" selects TarGz and the caller's name keeps
  // its case. A bare ".gz" is unsupported.
  const std::string lower = utf8::ascii_lower(name);
  auto ends = [&](std::string_view s) { return lower.size() >= 3 && lower.ends_with(s); };
  if (ends(".zip") || ends(".jar")) return ArchiveKind(ArchiveKind::Zip);
  if (ends(".7z")) return ArchiveKind(ArchiveKind::SevenZip);
  if (ends(".rar")) return ArchiveKind(ArchiveKind::Rar);
  if (ends(".tar.gz") || ends(".tgz")) return ArchiveKind(ArchiveKind::TarGz);
  return fail(AppError::unsupported("网页直链必须指向 ZIP、JAR、7z、RAR 或 tar.gz 归档").keyed("web.archive_kind", {}));
}

Result<WebDownload> WebDownload::parse(std::string_view text) {
  if (text.size() > 2048 || !valid_url_text(text))
    return fail(AppError::invalid("网页归档直链格式无效或过长").keyed("web.link_invalid", {}));
  auto u = TVL_TRY(validated_endpoint(text));
  // An empty query, a lone "?", is refused too if the parser reports it as present.
  if (u.query().has_value() || u.href().size() > 2048)
    return fail(AppError::denied("只接受不含参数或签名的公开归档直链").keyed("web.link_has_query", {}));
  if (u.has_opaque_path() || u.path_segments().empty())
    return fail(AppError::invalid("网页直链未指明归档文件名").keyed("web.link_no_name", {}));
  // Decoding follows the split into segments, so an encoded slash lands inside the name and is
  // left to the file name check.
  std::string name = url::percent_decode(u.path_segments().back());
  // Must precede archive_for_filename, whose character walk does not test validity.
  if (!utf8::is_valid(name)) return fail(AppError::invalid("网页归档文件名必须是 UTF-8").keyed("web.archive_name_utf8", {}));
  auto kind = TVL_TRY(archive_for_filename(name));
  return WebDownload{std::move(u), std::move(name), kind};
}

}  // namespace tvl::sources::web_download
