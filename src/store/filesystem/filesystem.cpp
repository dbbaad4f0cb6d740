/*
 * Turns a requested path into a bounded piece of text or a bounded list of directory entries, and
 * writes the results as JSON. Each read operation resolves its path through the PathResolver first
 * and works on the resolved path from then on. read_agent_path uses lstat to choose between
 * directory_page and text_page; read_agent_directory accepts directories alone. Pages carry the
 * offset at which the next request continues, and no state is kept between requests. Because the
 * file system can change between steps, a file or directory replaced midway is reported as a
 * conflict where identities are compared.
 */
#include "store/filesystem/filesystem.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <queue>

#include <fmt/format.h>

#include "store/filesystem/filesystem_impl.h"
#include "base/paths/paths.h"
#include "platform/safe_fs/safe_fs.h"

namespace tvl::filesystem {

namespace fs = std::filesystem;
namespace platform = safe_fs::platform;

// Hooks that are empty unless set, and thread-local, so one set on a thread affects that thread
// alone. This one runs between the listing and the second identity check.
thread_local std::function<void()> detail::after_directory_listing;
thread_local std::function<void()> detail::before_directory_open;
// Runs in read_file between the lstat that notes the file and the open that is compared with it.
thread_local std::function<void()> detail::before_file_open;

Result<fs::path> GuardedResolver::resolve_file_path(std::string_view path) const {
  return paths_.guard_file_path(fs::path(std::string(path)), roots_, allow_outside_);
}

// ---- requests -----------------------------------------------------------------

namespace {

void bind_text(json::ObjectReader& r, TextPageRequest& t) {
  r.optional("start_line", t.start_line);
  r.optional("byte_offset", t.byte_offset);
  r.optional("max_lines", t.max_lines);
  r.optional("max_bytes", t.max_bytes);
}

void bind_directory(json::ObjectReader& r, DirectoryPageRequest& d) {
  r.optional("offset", d.offset);
  r.optional("limit", d.limit);
}

}  // namespace

// Text and directory options sit beside `path` in one flat object. Both sets are bound because the
// kind of the path is not yet known; read_agent_path refuses the set that does not fit.
Result<void> json_read(json::Node in, AgentPathRequest& out) {
  json::ObjectReader r(in, "AgentPathRequest", json::Unknown::Ignore);
  r.required("path", out.path);
  bind_text(r, out.text);
  bind_directory(r, out.directory);
  return r.finish();
}

Result<void> json_read(json::Node in, AgentDirectoryRequest& out) {
  json::ObjectReader r(in, "AgentDirectoryRequest", json::Unknown::Ignore);
  r.required("path", out.path);
  bind_directory(r, out.page);
  return r.finish();
}

// ---- results ------------------------------------------------------------------

void json_write(json::Writer& w, const TextLine& l) {
  w.begin_object().field("line", l.line).field("text", l.text).end_object();
}

void json_write(json::Writer& w, const TextFile& f) {
  w.begin_object().field("lines", f.lines).field("truncated", f.truncated).end_object();
}

void json_write(json::Writer& w, const AgentDirectoryEntry& e) {
  w.begin_object().field("name", e.name).field("path", e.path).field("is_dir", e.is_dir).end_object();
}

namespace {

// Leaves opening and closing the object to the caller, so that AgentPathRead can put `kind` in
// front of the same members.
template <typename Entry>
void write_page_members(json::Writer& w, const DirectoryPage<Entry>& p) {
  w.field("path", p.path).field("entries", p.entries).field("truncated", p.truncated);
  // The member is left out on the last page, so its presence tells a client to go on.
  if (p.truncated && p.next_offset) w.field("next_offset", *p.next_offset);
}

}  // namespace

void json_write(json::Writer& w, const AgentDirectoryPage& p) {
  w.begin_object();
  write_page_members(w, p);
  w.end_object();
}

void json_write(json::Writer& w, const DirectoryPage<util::DirEntryInfo>& p) {
  w.begin_object();
  write_page_members(w, p);
  w.end_object();
}

void json_write(json::Writer& w, const TextPage& p) {
  w.begin_object().field("lines", p.lines).field("truncated", p.truncated);
  // A small file read without paging options gets just `lines` and `truncated`, the same shape as
  // a TextFile.
  if (p.paged) {
    w.field("byte_offset", p.byte_offset)
        .field("end_byte_offset", p.end_byte_offset)
        .field("next_byte_offset", p.next_byte_offset)
        .field("starts_mid_line", p.starts_mid_line)
        .field("ends_mid_line", p.ends_mid_line);
  }
  w.end_object();
}

void json_write(json::Writer& w, const AgentPathRead& r) {
  // Only the directory form carries `kind`; a text page is recognised by its absence.
  if (const auto* dir = std::get_if<AgentDirectoryPage>(&r.value)) {
    w.begin_object().field("kind", "directory");
    write_page_members(w, *dir);
    w.end_object();
  } else {
    json_write(w, std::get<TextPage>(r.value));
  }
}

// ---- text helpers -------------------------------------------------------------

Result<void> require_no_nul(std::span<const std::uint8_t> bytes) {
  if (std::memchr(bytes.data(), 0, bytes.size()) != nullptr)
    return fail(AppError::invalid("此文件是二进制内容，不能作为文本读取"));
  return {};
}

namespace {

bool continuation(std::uint8_t b) { return b >= 0x80 && b <= 0xBF; }

// Length of the valid UTF-8 prefix of `s` starting at a lead byte of the
// given width, and whether it is a whole character.
std::pair<std::size_t, bool> valid_prefix(std::span<const std::uint8_t> s, std::size_t width) {
  // `s` must not be empty. The second byte has a narrower range after four leads: E0 and F0
  // exclude overlong forms, ED excludes surrogates, and F4 excludes values above U+10FFFF.
  const std::uint8_t lead = s[0];
  std::uint8_t lo = 0x80, hi = 0xBF;
  if (lead == 0xE0) lo = 0xA0;
  if (lead == 0xED) hi = 0x9F;
  if (lead == 0xF0) lo = 0x90;
  if (lead == 0xF4) hi = 0x8F;
  std::size_t len = 1;
  while (len < width && len < s.size()) {
    const std::uint8_t b = s[len];
    const std::uint8_t l = len == 1 ? lo : 0x80;
    const std::uint8_t h = len == 1 ? hi : 0xBF;
    if (b < l || b > h) break;
    ++len;
  }
  // For E4 B8 cut off by the end of the span, with width 3, this gives {2, false}.
  return {len, len == width};
}

}  // namespace

// Moves a cut back when it would split a CRLF pair or a UTF-8 character, and otherwise returns it
// unchanged. text_page uses it both to refuse a bad start and to adjust the end.
std::size_t text_boundary(std::span<const std::uint8_t> bytes, std::size_t position) {
  if (position >= bytes.size()) return position;
  if (bytes[position] == '\n' && position > 0 && bytes[position - 1] == '\r') return position - 1;
  if (!continuation(bytes[position])) return position;
  // A UTF-8 character has at most four bytes, so its lead is no more than three bytes back.
  const std::size_t stop = position >= 3 ? position - 3 : 0;
  for (std::size_t i = position; i-- > stop;) {
    const std::uint8_t b = bytes[i];
    if (continuation(b)) continue;
    std::size_t width = 0;
    if (b >= 0xC2 && b <= 0xDF) width = 2;
    else if (b >= 0xE0 && b <= 0xEF) width = 3;
    else if (b >= 0xF0 && b <= 0xF4) width = 4;
    else return position;
    // Take 61 E4 B8 AD with position 3. AD and B8 are continuation bytes, E4 at index 1 starts a
    // whole three-byte character, and the cut moves to 1.
    auto [len, whole] = valid_prefix(bytes.subspan(i, std::min(width, bytes.size() - i)), width);
    if (whole || i + len > position) return i;
    return position;
  }
  return position;
}

namespace {

AppError cancelled() { return AppError::cancelled(); }

Result<void> check(const runtime::CancellationToken& cancel) {
  if (cancel.is_cancelled()) return fail(cancelled());
  return {};
}

// pread takes its offset as an argument, so the descriptor's own position plays no part. A signal
// restarts the call; zero means the end of the file.
Result<std::size_t> pread_some(int fd, const fs::path& path, std::uint8_t* buf, std::size_t size, std::uint64_t offset) {
  while (true) {
    ssize_t n = ::pread(fd, buf, size, static_cast<off_t>(offset));
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    return fail(AppError::io_errno(errno, error::op("pread", path)));
  }
}

// Fills up to `size` bytes (less only at the end of the file).
Result<std::size_t> pread_full(int fd, const fs::path& path, std::uint8_t* buf, std::size_t size, std::uint64_t offset) {
  std::size_t got = 0;
  // A single pread may return fewer bytes than asked for before the end of the file, so one short
  // read does not end the loop.
  while (got < size) {
    auto n = TVL_TRY(pread_some(fd, path, buf + got, size - got, offset + got));
    if (n == 0) break;
    got += n;
  }
  return got;
}

std::string lossy(std::span<const std::uint8_t> bytes) {
  return paths::lossy_utf8(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// Does not follow a final symlink, so the type checks that use it judge the link and not its
// target.
Result<struct stat> lstat_of(const fs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return fail(AppError::io_errno(errno, error::op("lstat", p)));
  return st;
}

AppError directory_changed(const fs::path& p) {
  return AppError::conflict(fmt::format("目录对象已改变: {}", paths::display_path(p)))
      .keyed("fs.folder_changed", {{"path", paths::display_path(p)}});
}

Result<void> check_limit(const DirectoryPageRequest& d) {
  // A missing limit means the maximum, while an explicit 0 is refused. directory_page relies on
  // this lower bound for its heap.
  const auto limit = d.limit.value_or(kMaxEntries);
  if (limit < 1 || limit > kMaxEntries)
    return fail(AppError::invalid(fmt::format("目录 limit 必须在 1 到 {} 之间", kMaxEntries))
                    .keyed("fs.folder_limit", {{"max", std::to_string(kMaxEntries)}}));
  return {};
}

// The page of a directory: the `offset + limit` smallest names kept in a
// bounded max-heap while the whole listing streams past, then sorted.
template <typename Entry, typename Make>
Result<DirectoryPage<Entry>> directory_page(const fs::path& resolved, const DirectoryPageRequest& request,
                                            const runtime::CancellationToken& cancel, Make make) {
  const std::uint64_t offset = request.offset.value_or(0);
  const std::uint64_t limit = request.limit.value_or(kMaxEntries);
  std::uint64_t end = 0;
  // On overflow `end` is set to the largest value, so the heap keeps the whole listing and the
  // offset still applies.
  if (__builtin_add_overflow(offset, limit, &end)) end = std::numeric_limits<std::uint64_t>::max();

  // The identity is taken before the directory is opened and handed to the reader, then compared
  // again after the listing.
  auto before = TVL_TRY(platform::identity(resolved));
  if (!before) return fail(directory_changed(resolved));

  auto reader = TVL_TRY(platform::directory_entries(resolved, *before));
  using Pair = std::pair<std::string, bool>;
  std::priority_queue<Pair> heap;  // the largest kept name on top
  std::uint64_t total = 0;
  while (auto item = reader.next()) {
    TVL_TRY(check(cancel));
    auto entry = TVL_TRY(std::move(*item));
    ++total;
    Pair p{std::move(entry.name), entry.is_dir()};
    // Memory is bounded by offset + limit, not by the size of the directory. With offset 2 and
    // limit 2, `end` is 4: from the names a to f the heap keeps a to d and the page shows c and d.
    // Since limit is at least 1, the heap is not empty when top() is called.
    if (heap.size() < end) {
      heap.push(std::move(p));
    } else if (p < heap.top()) {
      heap.pop();
      heap.push(std::move(p));
    }
  }
  std::vector<Pair> kept;
  kept.reserve(heap.size());
  while (!heap.empty()) {
    kept.push_back(heap.top());
    heap.pop();
  }
  // The heap gives up its largest name first, so the list is turned round to ascend. This byte
  // order of names, not the order of the listing, is what offsets refer to.
  std::reverse(kept.begin(), kept.end());

  DirectoryPage<Entry> page;
  page.path = paths::display_path(resolved);
  // An offset past the last name skips the loop and gives an empty page, not an error.
  for (std::uint64_t i = offset; i < kept.size(); ++i) {
    TVL_TRY(check(cancel));
    // `make` runs just for the names on this page, so costly details are not gathered for names
    // that were merely counted. The reader must still be alive here, as its descriptor is passed
    // along.
    page.entries.push_back(make(reader.fd(), kept[i].first, kept[i].second));
  }
  // `total` counted the names that were dropped too. In the example above 4 < 6, so the page is
  // truncated and continues at offset 4.
  page.truncated = end < total;
  if (page.truncated) page.next_offset = end;

  if (detail::after_directory_listing) detail::after_directory_listing();
  auto after = TVL_TRY(platform::identity(resolved));
  // If the path now names another directory or nothing, the page is thrown away, as its entries
  // would be shown under a path they no longer belong to.
  if (!after || *after != *before) return fail(directory_changed(resolved));
  return page;
}

Result<TextPage> text_page(const fs::path& resolved, const TextPageRequest& request,
                           const runtime::CancellationToken& cancel) {
  if ((request.start_line && *request.start_line == 0) || (request.start_line && request.byte_offset))
    return fail(AppError::invalid("start_line 从 1 开始，不能与 byte_offset 同时使用"));
  const std::uint64_t max_lines = request.max_lines.value_or(kMaxLines);
  if (max_lines < 1 || max_lines > kMaxLines)
    return fail(AppError::invalid(fmt::format("max_lines 必须在 1 到 {} 之间", kMaxLines))
                    .keyed("fs.max_lines", {{"max", std::to_string(kMaxLines)}}));
  const std::uint64_t max_bytes = request.max_bytes.value_or(kMaxBytes);
  if (max_bytes < kMinBytes || max_bytes > kMaxBytes)
    return fail(AppError::invalid(fmt::format("max_bytes 必须在 {} 到 {} 之间", kMinBytes, kMaxBytes))
                    .keyed("fs.max_bytes", {{"min", std::to_string(kMinBytes)}, {"max", std::to_string(kMaxBytes)}}));

  auto file = TVL_TRY(platform::open_regular(resolved));

  // Skipping to the start, one buffer at a time, counting lines and keeping
  // the last three skipped bytes so that the start can be checked against
  // what precedes it.
  std::uint64_t line = 1;
  std::uint64_t position = 0;
  std::uint8_t memory[3] = {0, 0, 0};
  const std::uint64_t first_line = request.start_line.value_or(1);
  const bool by_offset = request.byte_offset.has_value();
  const std::uint64_t target = request.byte_offset.value_or(0);
  std::vector<std::uint8_t> chunk(kSkipBuffer);
  // True at once for a request without a start, so reading from the top skips nothing.
  auto done = [&] { return by_offset ? position >= target : line >= first_line; };
  while (!done()) {
    TVL_TRY(check(cancel));
    auto n = TVL_TRY(pread_some(file.get(), resolved, chunk.data(), chunk.size(), position));
    // A start beyond the end of the file stops here with `position` at the end, which gives an
    // empty page that is not truncated.
    if (n == 0) break;
    std::size_t skip = 0;
    if (by_offset) {
      // Stops exactly at the target even when the chunk goes further. The newlines passed are
      // counted so that the page's line numbers are also right for a byte offset.
      skip = static_cast<std::size_t>(std::min<std::uint64_t>(n, target - position));
      for (std::size_t i = 0; i < skip; ++i)
        if (chunk[i] == '\n') ++line;
    } else {
      // Ends just behind the newline that closes line first_line - 1; the rest of the chunk is
      // read again later as page content.
      while (skip < n && line < first_line) {
        if (chunk[skip++] == '\n') ++line;
      }
    }
    std::span<const std::uint8_t> skipped(chunk.data(), skip);
    // A NUL byte before the page marks the file as binary too, not just one inside it.
    TVL_TRY(require_no_nul(skipped));
    // Shifting instead of overwriting keeps bytes from the previous chunk when this one adds fewer
    // than three.
    for (std::size_t i = skip > 3 ? skip - 3 : 0; i < skip; ++i) {
      memory[0] = memory[1];
      memory[1] = memory[2];
      memory[2] = chunk[i];
    }
    position += skip;
  }
  const std::uint64_t start = position;

  TVL_TRY(check(cancel));
  // Layout: three bytes before the start, max_bytes of content, four bytes of lookahead. The front
  // lets text_boundary look back from the start, and the tail shows whether a character or CRLF
  // crosses the limit and whether more follows. Index 3 here is file offset `start`.
  std::vector<std::uint8_t> buffer(3 + max_bytes + 4);
  std::memcpy(buffer.data(), memory, 3);
  auto got = TVL_TRY(pread_full(file.get(), resolved, buffer.data() + 3, max_bytes + 4, start));
  buffer.resize(3 + got);
  const std::span<const std::uint8_t> all(buffer);

  // A start that would have to move is refused rather than shifted, so the offset reported back is
  // the one actually used.
  if (text_boundary(all, 3) != 3) return fail(AppError::invalid("byte_offset 位于 UTF-8 字符或 CRLF 内部"));
  // A three-byte character that begins two bytes before the limit is left whole for the next page,
  // so a page may hold slightly less than max_bytes.
  const std::size_t end = text_boundary(all, std::min<std::size_t>(max_bytes + 3, buffer.size()));
  const auto data = all.subspan(3, end - 3);
  TVL_TRY(require_no_nul(data));

  TextPage page;
  std::size_t consumed = 0;
  while (consumed < data.size() && page.lines.size() < max_lines) {
    const auto rest = data.subspan(consumed);
    const auto* nl = static_cast<const std::uint8_t*>(std::memchr(rest.data(), '\n', rest.size()));
    // `piece` includes the line end and moves the offset on, while `text_len` leaves it out. For
    // "ab\r\n" these are 4 and 2.
    const std::size_t piece = nl ? static_cast<std::size_t>(nl - rest.data()) + 1 : rest.size();
    std::size_t text_len = piece;
    if (nl) {
      --text_len;
      if (text_len > 0 && rest[text_len - 1] == '\r') --text_len;
    }
    // The size is read before the push, so the first line gets number `line`. A page that begins
    // mid-line repeats the number of the line it continues. Replacing invalid bytes changes the
    // text alone; offsets count the file's raw bytes.
    page.lines.push_back(TextLine{line + page.lines.size(), lossy(rest.subspan(0, text_len))});
    consumed += piece;
  }

  // Compares with what was read, lookahead included, so bytes behind either the line limit or the
  // byte limit set it.
  page.truncated = consumed < buffer.size() - 3;
  page.byte_offset = start;
  page.end_byte_offset = start + consumed;
  // Meant to be sent back as byte_offset. It lies behind a newline or at the boundary found above,
  // so it does not split a CRLF or a character.
  if (page.truncated) page.next_byte_offset = page.end_byte_offset;
  // At offset 0 there is no preceding byte and memory[2] is just its initial zero, so that case
  // has to be excluded first.
  page.starts_mid_line = start != 0 && consumed > 0 && memory[2] != '\n';
  page.ends_mid_line = page.truncated && consumed > 0 && data[consumed - 1] != '\n';
  page.paged = request.any() || page.truncated;
  return page;
}

}  // namespace

// ---- operations ---------------------------------------------------------------

Result<TextFile> read_file(const PathResolver& engine, std::string_view path) {
  auto resolved = TVL_TRY(engine.resolve_file_path(path));
  // The file the resolution found is the one read: another put in its place
  // before the open is refused like one swapped during the open.
  struct stat found {};
  // If lstat fails or finds something other than a regular file, the comparison below is skipped
  // and the outcome rests with open_regular.
  const bool noted = ::lstat(resolved.c_str(), &found) == 0 && S_ISREG(found.st_mode);
  if (detail::before_file_open) detail::before_file_open();
  auto file = TVL_TRY(platform::open_regular(resolved));
  if (noted) {
    struct stat opened {};
    if (::fstat(file.get(), &opened) != 0) return fail(AppError::io_errno(errno, error::op("fstat", resolved)));
    // Device and inode together identify a file, so a different file with equal content is refused
    // as well.
    if (opened.st_dev != found.st_dev || opened.st_ino != found.st_ino)
      return fail(AppError::conflict("文件在打开期间被替换"));
  }
  // The one extra byte separates a file of exactly kMaxBytes, which is complete, from a longer
  // one. It is cut off again before the text is split.
  std::vector<std::uint8_t> bytes(kMaxBytes + 1);
  auto got = TVL_TRY(pread_full(file.get(), resolved, bytes.data(), bytes.size(), 0));
  const bool over = got > kMaxBytes;
  bytes.resize(std::min<std::size_t>(got, kMaxBytes));
  TVL_TRY(require_no_nul(bytes));

  const std::string text = lossy(bytes);
  TextFile out;
  std::size_t pos = 0;
  std::size_t count = 0;
  while (pos < text.size()) {
    auto nl = text.find('\n', pos);
    std::size_t end = nl == std::string::npos ? text.size() : nl;
    std::size_t len = end - pos;
    // The '\r' goes only as part of a CRLF; on a last line without '\n' it stays in the text.
    if (nl != std::string::npos && len > 0 && text[end - 1] == '\r') --len;
    ++count;
    // Counting goes on after the list is full, since the count is what shows below that lines were
    // left out. "a\nb\n" gives two lines, as the loop ends once `pos` reaches the size.
    if (count <= kMaxLines) out.lines.push_back(TextLine{count, text.substr(pos, len)});
    if (nl == std::string::npos) break;
    pos = nl + 1;
  }
  out.truncated = count > kMaxLines || over;
  return out;
}

Result<std::vector<util::DirEntryInfo>> read_dir(const PathResolver& engine, std::string_view path) {
  auto resolved = TVL_TRY(engine.resolve_file_path(path));
  if (detail::before_directory_open) detail::before_directory_open();
  return util::list_dir_shallow(resolved, kMaxEntries);
}

Result<AgentPathRead> read_agent_path(const PathResolver& engine, const AgentPathRequest& request,
                                      const runtime::CancellationToken& cancel) {
  auto resolved = TVL_TRY(engine.resolve_file_path(request.path));
  auto st = TVL_TRY(lstat_of(resolved));
  if (S_ISDIR(st.st_mode)) {
    // Text options on a directory are an error instead of being ignored, and the same holds for
    // directory options on a file below.
    if (request.text.any()) return fail(AppError::invalid("文本分页参数不能用于目录"));
    TVL_TRY(check_limit(request.directory));
    // The type is looked up once more right before listing, so a path that has stopped being a
    // directory gets the plain "not a directory" error.
    auto again = TVL_TRY(lstat_of(resolved));
    if (!S_ISDIR(again.st_mode))
      return fail(AppError::invalid("路径不是目录").keyed("fs.not_folder", {{"path", paths::display_path(resolved)}}));
    const std::string dir_display = paths::display_path(resolved);
    auto page = TVL_TRY(directory_page<AgentDirectoryEntry>(
        resolved, request.directory, cancel, [&](int, const std::string& name, bool is_dir) {
          // The path is built from the raw name and converted afterwards, so a name that is not
          // valid UTF-8 still gets an entry. No descriptor is needed, as nothing more is looked up
          // per entry.
          return AgentDirectoryEntry{paths::lossy_utf8(name), paths::display_path(resolved / name), is_dir};
        }));
    return AgentPathRead{std::move(page)};
  }
  if (request.directory.any()) return fail(AppError::invalid("offset 和 limit 仅适用于目录"));
  // Whatever lstat did not call a directory comes here, special files and links included;
  // open_regular inside text_page decides about those.
  return AgentPathRead{TVL_TRY(text_page(resolved, request.text, cancel))};
}

Result<DirectoryPage<util::DirEntryInfo>> read_agent_directory(const PathResolver& engine,
                                                                const AgentDirectoryRequest& request,
                                                                const runtime::CancellationToken& cancel) {
  auto resolved = TVL_TRY(engine.resolve_file_path(request.path));
  TVL_TRY(check_limit(request.page));
  auto st = TVL_TRY(lstat_of(resolved));
  if (!S_ISDIR(st.st_mode))
    return fail(AppError::invalid("路径不是目录").keyed("fs.not_folder", {{"path", paths::display_path(resolved)}}));
  // Shares the paging and the identity checks with read_agent_path and differs in what it makes of
  // a name: the details are gathered with the descriptor of the directory being listed.
  return directory_page<util::DirEntryInfo>(
      resolved, request.page, cancel, [&](int dir_fd, const std::string& name, bool is_dir) {
        return util::dir_entry_info(dir_fd, resolved, name, is_dir);
      });
}

}  // namespace tvl::filesystem
