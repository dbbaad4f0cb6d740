// Package texts: the safe local read, the SKILL.md front matter and the
// package as a whole.

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include "base/json/json.h"
#include "base/paths/paths.h"
#include "games/plugins/plugins.h"
#include "games/plugins/text_impl.h"
#include "base/regex/regex.h"
#include "platform/safe_fs/safe_fs.h"

namespace tvl::plugins {

namespace {

// Size and modification time to the nanosecond: the snapshot by which read_local_text notices a
// change.
struct FileState {
  std::uint64_t size = 0;
  struct timespec mtime {};
  bool same(const FileState& o) const {
    return size == o.size && mtime.tv_sec == o.mtime.tv_sec && mtime.tv_nsec == o.mtime.tv_nsec;
  }
};

// Asks the open descriptor, so the answer stays with the opened file even if the path is replaced;
// path serves only the error text.
Result<FileState> state_of(int fd, const std::filesystem::path& path) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(AppError::io_errno(errno, error::op("fstat", path)));
  return FileState{static_cast<std::uint64_t>(st.st_size), st.st_mtim};
}

}  // namespace

Result<std::string> read_local_text(const std::filesystem::path& path, std::optional<std::uint64_t> limit) {
  auto fd = TVL_TRY(safe_fs::platform::open_regular(path));
  // The same check runs again after the read, so a path that stops passing it meanwhile is refused
  // too.
  TVL_TRY(safe_fs::platform::verify_regular_at(fd.get(), path));
  const FileState before = TVL_TRY(state_of(fd.get(), path));
  // Without a limit any size is read; a file of exactly the limit passes. Testing here refuses a
  // large file before any of it is loaded.
  if (limit && before.size > *limit) return fail(AppError::invalid("文本文件超过读取上限"));

  std::string text;
  char buffer[64 * 1024];
  while (true) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      // A signal interrupted the call before any data came, so the read is simply repeated.
      if (errno == EINTR) continue;
      return fail(AppError::io_errno(errno, error::op("read", path)));
    }
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
    // A file that grows while it is read is refused below; stop reading
    // well past the size it had so that it cannot make us read forever.
    if (text.size() > before.size + sizeof buffer) break;
  }
  // This comes before the change check, so a file altered halfway through a character is reported
  // as bad UTF-8 and not as a conflict.
  if (!paths::is_utf8(text))
    return fail(AppError::io(std::make_error_code(std::errc::illegal_byte_sequence), "stream did not contain valid UTF-8"));

  TVL_TRY(safe_fs::platform::verify_regular_at(fd.get(), path));
  const FileState after = TVL_TRY(state_of(fd.get(), path));
  // The length comparison also catches a read that ended short or was cut off by the growth guard,
  // even if both snapshots agree.
  if (!before.same(after) || text.size() != before.size) return fail(AppError::conflict("文本文件在读取期间改变"));
  return text;
}

namespace {

// Lines split at line feeds; "\r\n" loses both; a final line feed does not
// start another line.
std::vector<std::string_view> lines_of(std::string_view text) {
  // The lines are views into text, which must outlive them. "a\r\n\nb\n" gives "a", "" and "b".
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (start < text.size()) {
    auto nl = text.find('\n', start);
    std::string_view line = nl == std::string_view::npos ? text.substr(start) : text.substr(start, nl - start);
    // A carriage return is dropped only before a line feed; one at the very end of the text stays
    // in its line.
    if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return out;
}

bool starts_alphabetic(std::string_view text) {
  // Compiled once, on first use. The Unicode property lets a plain value begin with a Chinese
  // character as well as a Latin letter, but not with a digit, dash or bracket.
  static const regex::PcreRegex kAlphabetic = TVL_MUST(regex::PcreRegex::compile(R"(^\p{Alphabetic})"));
  auto r = kAlphabetic.search(text);
  return r && *r;
}

AppError skill_error(const char* message) { return AppError::invalid(message); }

// Accepts a small part of YAML: single-quoted, double-quoted and plain one-line values. Whatever
// could mean something else in YAML is refused, not guessed at.
Result<std::string> scalar(std::string_view raw) {
  if (raw.empty()) return fail(skill_error("frontmatter 不支持此 YAML 标量语法"));
  // The size test keeps a lone quote from counting as both opening and closing. Such a value, like
  // one with no closing quote, falls through to the plain rules and fails there, as it does not
  // start with a letter.
  if (raw.size() >= 2 && raw.front() == '\'' && raw.back() == '\'') {
    std::string_view inner = raw.substr(1, raw.size() - 2);
    std::string value;
    for (std::size_t i = 0; i < inner.size(); ++i) {
      if (inner[i] != '\'') {
        value.push_back(inner[i]);
        continue;
      }
      // Inside single quotes a doubled quote stands for one, so 'it''s' yields it's; the extra
      // increment skips the second.
      if (i + 1 < inner.size() && inner[i + 1] == '\'') {
        value.push_back('\'');
        ++i;
        continue;
      }
      return fail(skill_error("frontmatter 单引号转义无效"));
    }
    return value;
  }
  if (raw.front() == '"') {
    // Double-quoted values are read as JSON strings, so JSON's escapes apply, not YAML's wider
    // set.
    auto parsed = json::parse(raw);
    if (!parsed || !parsed->is_string()) return fail(skill_error("frontmatter 双引号字符串无效"));
    return parsed->as_string();
  }
  const std::string lower = detail::ascii_lower(raw);
  // YAML readers may take these words as booleans or null, in any letter case. Quoted values have
  // returned already, so "true" in quotes is still accepted as text.
  static constexpr std::string_view kReserved[] = {"no", "on", "yes", "off", "true", "null", "false"};
  bool reserved = false;
  for (auto word : kReserved) reserved = reserved || lower == word;
  // In YAML ": " starts a mapping and " #" a comment. Without the space they are harmless: "a:b"
  // and "C# tools" both pass.
  if (!starts_alphabetic(raw) || reserved || raw.find(": ") != std::string_view::npos ||
      raw.find(" #") != std::string_view::npos)
    return fail(skill_error("frontmatter 不支持此 YAML 标量语法"));
  return std::string(raw);
}

}  // namespace

Result<SkillMetadata> parse_skill(std::string_view text, std::string_view expected_slug) {
  TVL_TRY(validate_slug(expected_slug));
  if (text.find('\0') != std::string_view::npos) return fail(skill_error("SKILL.md 包含空字节"));
  const auto lines = lines_of(text);
  if (lines.empty() || lines[0] != "---") return fail(skill_error("SKILL.md 缺少 YAML frontmatter"));

  std::optional<std::string> name, description;
  // Declared outside the loop because it must still point at the closing line when the body is
  // searched.
  std::size_t i = 1;
  bool closed = false;
  for (; i < lines.size(); ++i) {
    const std::string_view line = lines[i];
    if (line == "---") {
      closed = true;
      break;
    }
    if (detail::is_blank(line)) continue;
    // Only the first colon separates, so later ones belong to the value.
    auto colon = line.find(':');
    if (colon == std::string_view::npos) return fail(skill_error("frontmatter 必须使用单行键值"));
    const std::string_view key = line.substr(0, colon);
    // The key is compared untrimmed, so an indented "name" counts as unknown. The slot also shows
    // whether the key was already set.
    std::optional<std::string>* slot = key == "name" ? &name : key == "description" ? &description : nullptr;
    if (!slot || slot->has_value()) return fail(skill_error("frontmatter 含未知或重复键"));
    std::string value = TVL_TRY(scalar(detail::trim(line.substr(colon + 1))));
    // Checked after decoding, because a double-quoted \n escape becomes a control character that
    // the raw line does not show.
    if (detail::has_control(value)) return fail(skill_error("frontmatter 不能包含控制字符"));
    *slot = std::move(value);
  }
  if (!closed) return fail(skill_error("SKILL.md frontmatter 未闭合或正文为空"));
  bool body = false;
  // Starts after the closing line and stops at the first line with content; a later "---" is
  // ordinary body text.
  for (std::size_t j = i + 1; j < lines.size() && !body; ++j) body = !detail::is_blank(lines[j]);
  if (!body) return fail(skill_error("SKILL.md frontmatter 未闭合或正文为空"));
  if (!name) return fail(skill_error("SKILL.md 缺少 name"));
  if (!description) return fail(skill_error("SKILL.md 缺少 description"));
  if (*name != expected_slug || detail::is_blank(*description) || detail::char_count(*description) > 1024 ||
      description->find_first_of("<>") != std::string::npos)
    return fail(skill_error("SKILL.md 名称须与目录相同，描述须为 1..=1024 字符且不含尖括号"));
  return SkillMetadata{std::move(*name), std::move(*description)};
}

Result<GamePackage> parse_package(std::string_view expected_slug, std::string_view manifest_text,
                                  std::string_view skill_text) {
  TVL_TRY(validate_slug(expected_slug));
  GameAdapter adapter = TVL_TRY(read_manifest(manifest_text));
  TVL_TRY(adapter.validate());
  // Together with the name check in parse_skill this makes the expected slug, the manifest and the
  // front matter agree.
  if (adapter.slug != expected_slug) return fail(AppError::invalid("adapter slug 与目录不一致"));
  SkillMetadata skill = TVL_TRY(parse_skill(skill_text, expected_slug));
  // Keeps the whole SKILL.md text, front matter included.
  return GamePackage{std::move(adapter), std::move(skill), std::string(skill_text)};
}

}  // namespace tvl::plugins
