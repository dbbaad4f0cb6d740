// The read options, the page records and their JSON forms, and text
// cleaning.

#include <time.h>

#include <array>
#include <fmt/format.h>

#include "base/paths/paths.h"
#include "base/utf8/utf8.h"
#include "diagnostics/diagnostics_pages/records.h"

namespace tvl::diagnostics {

// The argument's value is ignored: its type alone picks the overload. The array is static because
// the returned span only points at it and must stay valid after the call.
std::span<const std::string_view> json_variants(LegacyLogEncoding) {
  static constexpr std::array<std::string_view, 5> names = {"windows-1252", "windows-1251", "gbk", "big5",
                                                            "shift_jis"};
  return names;
}
std::span<const std::string_view> json_variants(FileKind) {
  static constexpr std::array<std::string_view, 2> names = {"log", "load_order"};
  return names;
}
std::span<const std::string_view> json_variants(ReadStatus) {
  static constexpr std::array<std::string_view, 7> names = {"read",   "missing",          "denied",       "binary",
                                                            "unknown_encoding", "io_error", "limit_reached"};
  return names;
}

// The results of the single `optional` calls are not looked at here, so `finish` has to come last
// and its result must be returned. No range is tested in this function; zeros are left to
// `check_positive`.
Result<void> json_read(json::Node in, ReadOptions& out) {
  json::ObjectReader r(in, "ReadOptions");
  r.optional("maxFiles", out.max_files);
  r.optional("maxBytesPerFile", out.max_bytes_per_file);
  r.optional("maxTotalBytes", out.max_total_bytes);
  r.optional("maxLinesPerFile", out.max_lines_per_file);
  r.optional("maxLineChars", out.max_line_chars);
  r.optional("maxDirectoryEntries", out.max_directory_entries);
  r.optional("maxEvidence", out.max_evidence);
  r.optional("legacyLogEncoding", out.legacy_log_encoding);
  r.optional("page", out.page);
  return r.finish();
}

// One zero among the seven numeric limits fails the whole set, and the message does not say which
// one it was. Upper bounds, the encoding and the page are not looked at.
Result<void> check_positive(const ReadOptions& o) {
  for (auto v : {o.max_files, o.max_bytes_per_file, o.max_total_bytes, o.max_lines_per_file, o.max_line_chars,
                 o.max_directory_entries, o.max_evidence})
    if (v == 0) return fail(AppError::invalid(std::string(OPTIONS_NOT_POSITIVE)));
  return {};
}

void json_write(json::Writer& w, const ReadIssue& issue) {
  w.begin_object().field("root", issue.root).field("path", issue.path).field("message", issue.message).end_object();
}

void json_write(json::Writer& w, const DiagnosticFile& f) {
  w.begin_object();
  w.field("file", f.file);
  w.field("kind", f.kind);
  w.field("status", f.status);
  w.field("size", f.size);
  w.field("modifiedAt", f.modified_at);
  w.field("bytesRead", f.bytes_read);
  w.field("truncated", f.truncated);
  w.field("encoding", f.encoding);
  w.field("lines", f.lines);
  w.field("continued", f.continued);
  w.field("continues", f.continues);
  w.field("notes", f.notes);
  w.end_object();
}

// The first MAX_ISSUES entries are kept; a later one is dropped and leaves only `truncated`
// behind. Shortening a long message does not set that flag.
void LogReport::issue(std::string_view root, std::string_view path, std::string_view message) {
  if (issues.size() >= MAX_ISSUES) {
    truncated = true;
    return;
  }
  issues.push_back({std::string(root), std::string(path), bounded_text(message, ISSUE_CHARS).first});
}

void json_write(json::Writer& w, const LogReport& r) {
  w.begin_object();
  w.field("gameId", r.game_id);
  w.field("adapterSlug", r.adapter_slug);
  w.field("adapterVersion", r.adapter_version);
  w.field("files", r.files);
  w.field("issues", r.issues);
  w.field("bytesRead", r.bytes_read);
  w.field("truncated", r.truncated);
  w.field("nextCursor", r.next_cursor);
  w.field("limitations", r.limitations);
  w.end_object();
}

// The note is added even when it is empty; fields not set here keep the defaults of
// `DiagnosticFile`.
DiagnosticFile blank_file(const std::filesystem::path& path, FileKind kind, ReadStatus status, std::string note) {
  DiagnosticFile f;
  f.file = paths::display_path(path);
  f.kind = kind;
  f.status = status;
  f.notes.push_back(std::move(note));
  return f;
}

// The error's own kind is tested before the system code, so a path escape reads as Denied.
// Whatever matches no case, including an error without a system code, ends as IoError.
ReadStatus status_of(const AppError& error) {
  if (error.is(error::Kind::PathEscape) || error.is(error::Kind::Denied)) return ReadStatus::Denied;
  if (const auto* io = error.io_error()) {
    if (io->code == std::errc::no_such_file_or_directory) return ReadStatus::Missing;
    if (io->code == std::errc::permission_denied || io->code == std::errc::operation_not_permitted)
      return ReadStatus::Denied;
  }
  return ReadStatus::IoError;
}

DiagnosticFile failed_file(const std::filesystem::path& path, FileKind kind, const AppError& error) {
  return blank_file(path, kind, status_of(error), error.display());
}

// TAB is the one control below 0x20 that passes; line feed and carriage return are escaped, so
// cleaned text stays on one line. The last two ranges are the bidirectional embeddings, overrides
// and isolates, which could make text display in another order than it is stored.
bool escaped(char32_t c) {
  return (c < 0x20 && c != 0x09) || (c >= 0x7F && c <= 0x9F) || (c >= 0x202A && c <= 0x202E) ||
         (c >= 0x2066 && c <= 0x2069);
}

void append_escape(std::string& out, char32_t c) {
  out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c));
}

std::string clean_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    // Printable ASCII and TAB go as they are, a run at a time.
    std::size_t end = pos;
    while (end < text.size() && ((text[end] >= 0x20 && text[end] < 0x7F) || text[end] == '\t')) ++end;
    // After a run the loop starts over, so the bounds check runs again before the decoder reads at
    // `pos`.
    if (end > pos) {
      out.append(text.substr(pos, end - pos));
      pos = end;
      continue;
    }
    const auto d = utf8::decode(text, pos);
    // Escaping is tested first because a control character can be perfectly valid UTF-8. For an
    // invalid sequence the decoder's code point is written instead of the raw bytes.
    if (escaped(d.cp)) append_escape(out, d.cp);
    else if (d.valid) out.append(text.substr(pos, d.length));
    else utf8::append(out, d.cp);
    pos += d.length;
  }
  return out;
}

// The limit counts code points after cleaning, so one escaped 0x1B uses up six, and a cut can fall
// inside an escape. The flag tells whether anything was cut off.
std::pair<std::string, bool> bounded_text(std::string_view text, std::uint64_t limit) {
  std::string cleaned = clean_text(text);
  // No more bytes than the limit: no more characters either.
  if (cleaned.size() <= limit) return {std::move(cleaned), false};
  std::uint64_t chars = 0;
  for (std::size_t pos = 0; pos < cleaned.size();) {
    // Tested before the next character is decoded, so a cut happens only when more text remains
    // and always on a character boundary. With limit 2, "ééé" (6 bytes) stops at byte 4 and
    // returns true, while "éé" runs to its end and returns false.
    if (chars == limit) {
      cleaned.resize(pos);
      return {std::move(cleaned), true};
    }
    pos += utf8::decode(cleaned, pos).length;
    ++chars;
  }
  return {std::move(cleaned), false};
}

}  // namespace tvl::diagnostics
