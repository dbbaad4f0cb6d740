// One attachment upload turned into text: the request checks, the text
// files, the staged temporary file and the converter call.

#include "mcp/agent_attachment/conversion.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <new>
#include <random>

#include "base/paths/paths.h"
#include "base/url/url.h"
#include "base/utf8/utf8.h"
#include "platform/logging/logging.h"
#include "platform/util/util.h"

namespace tvl::agent_attachment {

namespace {

constexpr std::string_view kLogTarget = "tvl::agent_attachment";
// Bytes written to the staged file between two looks at the cancellation token.
constexpr std::size_t kChunk = 131072;

bool visible_or_tab(std::string_view v) {
  // Bytes of 0x80 and above fail whether char is signed (they are negative) or unsigned (they
  // exceed 0x7e), so non-ASCII text has to arrive percent-encoded.
  return std::all_of(v.begin(), v.end(), [](char c) { return c == '\t' || (c >= 0x20 && c <= 0x7e); });
}
bool hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The text after the last dot; none when there is no dot or the only one
// leads the name (".md" has no extension).
std::optional<std::string_view> extension(std::string_view name) {
  // "a.tar.gz" gives "gz", and "notes." gives an empty view rather than none, so callers have to
  // deal with an empty extension. The view points into the caller's name.
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return name.substr(dot + 1);
}

AppError write_failure() {
  return AppError::other("无法写入附件临时文件。请检查系统临时目录的权限和剩余空间后重试。");
}

std::string random_letters() {
  static constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  // One generator per thread, so concurrent uploads need no lock here. Uniqueness does not rest on
  // it: the exclusive open in stage_upload settles collisions.
  thread_local std::mt19937_64 gen{std::random_device{}()};
  // Both bounds are inclusive, hence the size less one: indexes 0 to 61 for 62 characters.
  std::uniform_int_distribution<std::size_t> pick(0, kAlphabet.size() - 1);
  std::string out(6, ' ');
  for (auto& c : out) c = kAlphabet[pick(gen)];
  return out;
}

// Removes the staged file; false (and why, to the log) when it stays.
bool remove_staged(const std::filesystem::path& path) {
  // A file that is already gone counts as removed, because callers only care that nothing stays
  // behind.
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return true;
  TVL_DEBUG(kLogTarget, {{"path", path.string()}, {"errno", std::to_string(errno)}}, "unlink of attachment file failed");
  return false;
}

using Failure = std::unexpected<AttachmentConversionError>;
Failure fail(const AppError& e) { return Failure(AttachmentConversionError::from(e)); }

}  // namespace

Result<std::optional<std::string>> conversion_id_header(const Headers& headers) {
  auto it = headers.find("x-attachment-conversion-id");
  // A missing header is a success holding no value, and the caller then makes up an id. A header
  // that is present but malformed is an error.
  if (it == headers.end()) return std::optional<std::string>();
  if (!visible_or_tab(it->second)) return std::unexpected(AppError::invalid("附件转换标识无效。"));
  return std::optional<std::string>(TVL_TRY(parse_conversion_id(it->second)));
}

Result<std::string> decode_name(const Headers& headers) {
  auto bad = [] {
    return std::unexpected(
        AppError::invalid("附件文件名编码无效，请重新选择文件（文件名需使用 encodeURIComponent 编码）。"));
  };
  auto it = headers.find("x-attachment-name");
  if (it == headers.end()) return bad();
  const std::string_view v = it->second;
  // 3060 leaves room for the longest name validate_upload accepts: 255 characters of at most 4
  // UTF-8 bytes, each byte written as 3 characters ("%E6"), is 255 * 4 * 3.
  if (v.size() > 3060 || !visible_or_tab(v)) return bad();
  // Each '%' needs two hex digits after it, so "a%4" and "%zz" are refused here and the decoder
  // sees only complete escapes.
  for (std::size_t i = 0; i < v.size(); ++i)
    if (v[i] == '%' && (i + 2 >= v.size() || !hex(v[i + 1]) || !hex(v[i + 2]))) return bad();
  std::string name = url::percent_decode(v);
  // Escapes can spell any byte, so "%FF" passes the checks above and is caught only once decoded.
  if (!utf8::is_valid(name)) return bad();
  return name;
}

Result<void> validate_upload(std::string_view name, std::size_t body_length) {
  // Expects the decoded name: a "%2F" has become a slash by now and is refused. The limit counts
  // Unicode scalars, not bytes. The joined path is thrown away; only whether the join succeeds
  // matters.
  const bool plain = !utf8::trim_white_space(name).empty() && utf8::count_scalars(name) <= 255 &&
                     name.find('/') == std::string_view::npos && name.find('\\') == std::string_view::npos &&
                     paths::safe_join("/", name).has_value();
  if (!plain)
    return std::unexpected(
        AppError::invalid("附件名称无效。请选择单个普通文件，或重命名后重试（文件名最多 255 个字符）。"));
  if (body_length == 0) return std::unexpected(AppError::invalid("附件为空，请选择包含内容的文件。"));
  return {};
}

// None is not a failure: it sends the upload on to the converter. The returned view points into
// the body, so it must be copied before the upload's bytes go away.
std::optional<std::string_view> utf8_text_attachment(std::string_view name, std::span<const std::uint8_t> body) {
  auto ext = extension(name);
  if (!ext || !utf8::is_valid(*ext)) return std::nullopt;
  if (!utf8::ascii_iequals(*ext, "md") && !utf8::ascii_iequals(*ext, "markdown") && !utf8::ascii_iequals(*ext, "txt"))
    return std::nullopt;
  std::string_view text(reinterpret_cast<const char*>(body.data()), body.size());
  // Drops the UTF-8 byte order mark, so a file holding nothing else counts as empty in
  // require_text.
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  // A ".txt" with a NUL byte or in another encoding is not taken as text, whatever its extension
  // says.
  if (text.find('\0') != std::string_view::npos || !utf8::is_valid(text)) return std::nullopt;
  return text;
}

Result<void> require_text(std::string_view text) {
  if (utf8::trim_white_space(text).empty())
    return std::unexpected(AppError::invalid("附件未提取到文本，请选择含可读取文字的文件后重试。"));
  return {};
}

// Only the extension of the uploaded name reaches the temporary path, and only when it is 1 to 16
// ASCII letters or digits: "report.PDF" gives ".PDF", while "a.b c" gives no suffix.
std::string temporary_suffix(std::string_view name) {
  auto ext = extension(name);
  if (!ext || ext->empty() || ext->size() > 16) return {};
  const bool plain = std::all_of(ext->begin(), ext->end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  });
  return plain ? "." + std::string(*ext) : std::string();
}

std::filesystem::path system_temp_dir() {
  const char* dir = std::getenv("TMPDIR");
  // An empty TMPDIR is treated like an unset one.
  if (dir && *dir) return dir;
  return "/tmp";
}

// On success the file belongs to the caller, who has to remove it; on every failure after its
// creation it is closed and unlinked here.
Result<std::filesystem::path> stage_upload(std::span<const std::uint8_t> body, std::string_view name,
                                           const std::filesystem::path& dir, const runtime::CancellationToken& token) {
  if (token.is_cancelled()) return std::unexpected(AppError::cancelled());
  const std::string suffix = temporary_suffix(name);
  // Exclusive and never through a link: a name someone else holds (file or
  // link alike) is passed over for a fresh one.
  std::filesystem::path path;
  int fd = -1;
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    path = dir / ("tvl-attachment-" + random_letters() + suffix);
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    // Only a taken name is worth another try. Other errors, such as a missing directory, end the
    // loop at once with errno intact for the log.
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) {
    TVL_WARN(kLogTarget, {{"dir", dir.string()}, {"errno", std::to_string(errno)}}, "cannot create attachment file");
    return std::unexpected(write_failure());
  }
  auto abandon = [&](AppError e) -> Result<std::filesystem::path> {
    if (fd >= 0) ::close(fd);
    (void)remove_staged(path);
    return std::unexpected(std::move(e));
  };
  // The umask may only narrow the mode; this keeps it exactly owner-only.
  if (::fchmod(fd, 0600) != 0) return abandon(write_failure());
  // A body of 300000 bytes goes out as 131072, 131072 and 37856, with a cancellation check before
  // each.
  for (std::size_t at = 0; at < body.size(); at += kChunk) {
    if (token.is_cancelled()) return abandon(AppError::cancelled());
    const auto chunk = body.subspan(at, std::min(kChunk, body.size() - at));
    if (auto w = util::write_all(fd, chunk, "attachment file"); !w) {
      TVL_WARN(kLogTarget, {{"error", w.error().detail()}}, "cannot write attachment file");
      return abandon(write_failure());
    }
  }
  if (token.is_cancelled()) return abandon(AppError::cancelled());
  // Closing may be the first call to report a failed write, so its result decides whether the file
  // counts as staged.
  const int closed = ::close(fd);
  // Cleared before the result is looked at, so that abandon does not close the same descriptor
  // number twice; another thread may have been given it meanwhile.
  fd = -1;
  if (closed != 0) return abandon(write_failure());
  return path;
}

Result<std::string> extract_markdown(const json::Value& result) {
  if (const auto* flag = result.find("isError"); flag && flag->is_bool() && flag->as_bool())
    return std::unexpected(
        AppError::invalid("MarkItDown 未能转换此文件。请检查文件格式、是否损坏或加密，再重新选择附件。"));
  std::string out;
  bool first = true;
  if (const auto* content = result.find("content"); content && content->is_array())
    for (const auto& item : content->items()) {
      const auto* type = item.find("type");
      const auto* text = item.find("text");
      // Items that are not text, or lack a string "text", are skipped without an error; if nothing
      // is left, require_text refuses the result below.
      if (!type || !type->is_string() || type->as_string() != "text" || !text || !text->is_string()) continue;
      const auto& piece = text->as_string();
      try {
        // Grows the buffer for separator and piece together, so the appends below need no
        // allocation and running out of memory becomes an error answer. For "a" then "b" it asks
        // for 1, then 1 + 2 + 1 = 4.
        out.reserve(out.size() + (first ? 0 : 2) + piece.size());
      } catch (const std::bad_alloc&) {
        return std::unexpected(AppError::other("内存不足，无法合并附件文本。请拆分源文档后重试。"));
      } catch (const std::length_error&) {
        return std::unexpected(AppError::other("内存不足，无法合并附件文本。请拆分源文档后重试。"));
      }
      // Depends on the flag, not on whether out is empty: an empty first piece is still followed
      // by a separator.
      if (!first) out += "\n\n";
      out += piece;
      first = false;
    }
  TVL_TRY(require_text(out));
  return out;
}

namespace {

// Steps 8 to 12: the converter lock held from before the server is looked
// up until the temporary file is gone.
Result<std::string> convert_with_server(const AttachmentConversions& conversions, const ConverterServices& services,
                                        std::span<const std::uint8_t> body, std::string_view name,
                                        const runtime::CancellationToken& token, bool& consent_refused) {
  auto lock = TVL_TRY(conversions.wait_for_converter(token));
  auto client = services.connections.markitdown_client(services.settings, services.tools, token);
  if (!client) {
    // Set only when getting the client is denied. A denial from the conversion call itself is
    // passed on as an ordinary error.
    consent_refused = client.error().kind() == error::Kind::Denied;
    return std::unexpected(client.error());
  }
  auto path = TVL_TRY(stage_upload(body, name, system_temp_dir(), token));
  auto called = client->call_attachment_converter(path, token);
  // Runs before the outcome is examined, so the file is removed after a failed call as well.
  const bool removed = remove_staged(path);
  if (called) {
    // A leftover copy of the upload turns even a successful conversion into an error, and its text
    // is dropped.
    if (!removed)
      return std::unexpected(
          AppError::other("无法清理附件临时文件。请检查系统临时目录权限及文件占用后重试。"));
    auto markdown = TVL_TRY(extract_markdown(*called));
    if (token.is_cancelled()) return std::unexpected(AppError::cancelled());
    return markdown;
  }
  // The conversion's own error is the one answered; the leftover file is only logged.
  if (!removed) TVL_WARN(kLogTarget, {{"path", path.string()}}, "无法清理转换失败后的附件临时文件");
  return std::unexpected(called.error());
}

}  // namespace

std::expected<std::string, AttachmentConversionError> convert_agent_attachment(
    const AttachmentConversions& conversions, const ConverterServices& services, std::string_view window,
    const Upload& upload, const runtime::CancellationToken& quit) {
  static const Headers kNoHeaders;
  // Absent headers act as an empty set: an id is generated, and decode_name later refuses the
  // missing name.
  const Headers& headers = upload.headers ? *upload.headers : kNoHeaders;
  auto id = conversion_id_header(headers);
  if (!id) return fail(id.error());
  ConversionKey key{std::string(window), *id ? std::move(**id) : std::string()};
  if (key.id.empty()) {
    key.id = util::random_uuid();
    // Only an id generated here is registered here; one sent by the page goes straight to start.
    if (auto r = conversions.register_key(key); !r) return fail(r.error());
  }
  // Must outlive all the work below, since token is a reference obtained from it.
  auto active = conversions.start(key, quit);
  if (!active) return fail(active.error());
  const auto& token = active->token();
  if (token.is_cancelled()) return fail(AppError::cancelled());
  if (!upload.raw) return fail(AppError::invalid("请通过二进制附件上传接口传入文件内容（ArrayBuffer）。"));
  auto name = decode_name(headers);
  if (!name) return fail(name.error());
  if (auto v = validate_upload(*name, upload.bytes.size()); !v) return fail(v.error());

  if (auto text = utf8_text_attachment(*name, upload.bytes)) {
    if (auto r = require_text(*text); !r) return fail(r.error());
    // Text files end here without taking the converter lock or touching the disk. The copy
    // detaches the answer from the upload's bytes.
    std::string copy(*text);
    if (token.is_cancelled()) return fail(AppError::cancelled());
    return copy;
  }
  bool consent_refused = false;
  auto converted = convert_with_server(conversions, services, upload.bytes, *name, token, consent_refused);
  if (!converted) {
    // Gives refused consent its own code, so that it can be told from other denials; the detail
    // text is kept.
    if (consent_refused) return Failure({"consent_required", converted.error().detail()});
    return fail(converted.error());
  }
  return std::move(*converted);
}

}  // namespace tvl::agent_attachment
