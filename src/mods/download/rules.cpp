// The name, header and file rules of the download engine.
#include <sys/stat.h>

#include <cerrno>
#include <charconv>

#include "base/paths/paths.h"
#include "base/utf8/utf8.h"
#include "mods/download/records.h"

namespace tvl::download {
namespace {

// Tab and 0x20 to 0x7E pass; an empty string passes too, so callers handle emptiness themselves.
bool visible_ascii(std::string_view s) {
  for (unsigned char c : s)
    if (!(c == '\t' || (c >= 0x20 && c <= 0x7E))) return false;
  return true;
}

// Digits with at most one leading "+"; none for anything else or overflow.
std::optional<std::uint64_t> number(std::string_view s) {
  // std::from_chars takes no plus sign, so one is stripped here; "++5" leaves "+5", which the
  // digit loop refuses.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  for (char c : s)
    if (c < '0' || c > '9') return std::nullopt;
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // 18446744073709551616 is all digits but one past the 64-bit maximum, so it ends here through
  // ec.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

AppError denied(std::string_view text) { return AppError::denied(std::string(text)); }
AppError invalid(std::string_view text) { return AppError::invalid(std::string(text)); }

Result<void> safe_filename(std::string_view name) {
  const auto refused = [] { return fail(invalid("下载文件名必须是单个普通文件名")); };
  // The limit counts bytes, not characters: 60 three-byte Chinese characters fill it exactly.
  if (name.size() > 180) return refused();
  if (name.find_first_of("/\\") != std::string_view::npos) return refused();
  if (!name.empty() && name.front() == '.') return refused();
  // Only the verdict of the join matters; the joined path is dropped and an error goes to the
  // caller unchanged.
  TVL_TRY(paths::safe_join("downloads", name));
  return {};
}

bool suspicious_name(std::string_view name) {
  // Only the text after the last dot counts: "mod.tar.GZ" gives "gz" and is not suspicious, while
  // "mod.zip.exe" is. A name without a dot is compared whole.
  auto dot = name.rfind('.');
  auto ext = utf8::ascii_lower(dot == std::string_view::npos ? name : name.substr(dot + 1));
  for (std::string_view archive : {"zip", "7z", "rar", "gz", "xz", "bz2"})
    if (ext == archive) return false;
  return true;
}

std::optional<std::string> strong_etag(std::optional<std::string_view> header) {
  if (!header || header->empty() || !visible_ascii(*header)) return std::nullopt;
  auto v = *header;
  // A weak tag such as W/"abc" fails because it starts with W. The size test stops a lone quote
  // from serving as both ends.
  if (v.size() < 2 || v.front() != '"' || v.back() != '"') return std::nullopt;
  // Between the outer quotes neither a space nor another quote may appear; the returned tag keeps
  // its outer quotes.
  for (unsigned char c : v.substr(1, v.size() - 2))
    if (!(c == 0x21 || (c >= 0x23 && c <= 0x7E))) return std::nullopt;
  return std::string(v);
}

Result<ContentRange> content_range(std::optional<std::string_view> header) {
  if (!header || !visible_ascii(*header)) return fail(invalid("206 缺少 Content-Range"));
  std::string_view v = *header;
  if (!v.starts_with("bytes ")) return fail(invalid("Content-Range 格式无效"));
  v.remove_prefix(6);
  auto slash = v.find('/');
  if (slash == std::string_view::npos) return fail(invalid("Content-Range 格式无效"));
  auto range = v.substr(0, slash);
  auto dash = range.find('-');
  if (dash == std::string_view::npos) return fail(invalid("Content-Range 格式无效"));
  auto start = number(range.substr(0, dash));
  auto end = number(range.substr(dash + 1));
  auto total = number(v.substr(slash + 1));
  if (!start || !end || !total) return fail(invalid("Content-Range 数值无效"));
  // The end is inclusive, so with a total of 1000 the last valid end is 999; a total of 0 can
  // never pass.
  if (*start > *end || *end >= *total) return fail(invalid("Content-Range 范围无效"));
  return ContentRange{*start, *end, *total};
}

Result<FileMeta> check_regular(const std::filesystem::path& path) {
  struct stat st {};
  // lstat examines a symbolic link itself instead of its target, which is what lets the next test
  // refuse links.
  if (::lstat(path.c_str(), &st) != 0) return fail(AppError::io_errno(errno, error::op("lstat", path)));
  if (!S_ISREG(st.st_mode)) return fail(denied("下载缓存不得是链接或特殊文件"));
  if (st.st_nlink != 1) return fail(denied("下载缓存不得是硬链接"));
  return FileMeta{st.st_dev, st.st_ino, st.st_nlink, static_cast<mode_t>(st.st_mode & S_IFMT),
                  static_cast<std::uint64_t>(st.st_size)};
}

Result<void> same_file(const std::filesystem::path& path, const FileMeta& expected) {
  auto now = TVL_TRY(check_regular(path));
  // Device and inode together identify the file, so another file put at the same path is noticed
  // even when its size is equal.
  if (now.device != expected.device || now.inode != expected.inode || expected.links != 1)
    return fail(denied("下载文件已被替换"));
  if (now.size != expected.size) return fail(denied("下载文件已变化"));
  return {};
}

}  // namespace tvl::download
