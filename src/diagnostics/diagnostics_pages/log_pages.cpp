// The paged reader of declared log and load-order files, its scope check,
// and the log-read session job.

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>

#include <fmt/format.h>

#include "base/paths/paths.h"
#include "base/utf8/utf8.h"
#include "diagnostics/diagnostics_pages/analyzers.h"
#include "diagnostics/diagnostics_pages/lines.h"
#include "diagnostics/diagnostics_pages/pages.h"
#include "diagnostics/diagnostics_pages/text.h"
#include "files/transaction/engine.h"
#include "platform/safe_fs/no_links.h"
#include "platform/safe_fs/safe_fs.h"
#include "platform/util/util.h"
#include "store/db/db.h"

namespace tvl::diagnostics::paging {

namespace fs = std::filesystem;

namespace {

std::uint64_t saturating_sub(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

// What a read keeps free between pages: about the blocks and records of
// one more page than the one being filled.
constexpr std::size_t IDLE_TEXT_BYTES = 2 * PAGE_TEXT_BYTES;
constexpr std::size_t IDLE_RECORDS = 2 * READ_LINES_CEILING;
// The shortest run of lines kept in the read buffer itself: half of it, so
// that the buffers a page holds are at most twice its text.
constexpr std::size_t ADOPT_BYTES = READ_BUFFER / 2;

// The private working directory of one read and its de-duplication
// database; both go away with it.
class SeenPaths {
 public:
  static Result<SeenPaths> open() {
    std::string pattern = (fs::temp_directory_path() / "tvl-diagnostics-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) return fail(AppError::io_errno(errno, error::op("mkdtemp", pattern)));
    SeenPaths seen(pattern);
    seen.conn_.emplace(TVL_TRY(db::Connection::open(seen.dir_ / "diagnostics.sqlite")));
    TVL_TRY(seen.conn_->exec(
        "PRAGMA cache_size=-1024; PRAGMA synchronous=OFF; PRAGMA journal_mode=OFF; "
        "CREATE TABLE seen(path TEXT PRIMARY KEY); BEGIN;"));
    seen.insert_.emplace(TVL_TRY(seen.conn_->prepare("INSERT OR IGNORE INTO seen(path) VALUES(?1)")));
    return seen;
  }
  SeenPaths(SeenPaths&& other) noexcept
      : dir_(std::exchange(other.dir_, {})), conn_(std::move(other.conn_)), insert_(std::move(other.insert_)) {}
  SeenPaths& operator=(SeenPaths&&) = delete;
  ~SeenPaths() {
    insert_.reset();
    conn_.reset();
    if (!dir_.empty()) {
      std::error_code ec;
      fs::remove_all(dir_, ec);
    }
  }

  // True when the path was not seen before.
  Result<bool> first_time(std::string_view path) {
    insert_->reset();
    TVL_TRY(insert_->bind(1, path));
    TVL_TRY(insert_->run());
    return conn_->changes() == 1;
  }

 private:
  explicit SeenPaths(fs::path dir) : dir_(std::move(dir)) {}
  fs::path dir_;  // empty once moved from: removes nothing
  std::optional<db::Connection> conn_;
  std::optional<db::Statement> insert_;
};

struct Stat {
  std::uint64_t size = 0;
  std::optional<std::pair<std::int64_t, std::uint32_t>> mtime;
  bool operator==(const Stat&) const = default;
};

Result<Stat> stat_of(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(AppError::io_errno(errno, error::op_fd("fstat", fd, "log")));
  Stat s;
  s.size = static_cast<std::uint64_t>(st.st_size);
  s.mtime = std::make_pair(static_cast<std::int64_t>(st.st_mtim.tv_sec), static_cast<std::uint32_t>(st.st_mtim.tv_nsec));
  return s;
}

// Whether `path`, walked by the kernel refusing a link in any component,
// still names the open regular file `open` (a fstat of it) and both have
// one link. False when it does not, or when the walk fails or is not
// available (old kernels, seccomp filters): the caller then runs the full
// checks, which give the refusal its own error.
bool names_open_file(const fs::path& path, const struct stat& open) {
  const auto opened = safe_fs::platform::open_no_links(path, O_PATH | O_NOFOLLOW);
  if (!opened.fd) return false;
  struct stat entry {};
  const bool stated = ::fstat(opened.fd.get(), &entry) == 0;
  return stated && S_ISREG(open.st_mode) && S_ISREG(entry.st_mode) && open.st_dev == entry.st_dev &&
         open.st_ino == entry.st_ino && open.st_nlink == 1 && entry.st_nlink == 1;
}

bool log_extension(std::string_view name) {
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  const auto ext = name.substr(dot + 1);
  return ext.size() == 3 && (utf8::ascii_iequals(ext, "log") || utf8::ascii_iequals(ext, "txt"));
}

class LogPages {
 public:
  LogPages(const Context& context, const ReadOptions& options, bool diagnose, const runtime::CancellationToken& cancel,
           const PageSink& sink, const Analyzers* analyzers, SeenPaths seen)
      : context_(context),
        options_(options),
        diagnose_(diagnose),
        cancel_(cancel),
        sink_(sink),
        analyzers_(analyzers),
        seen_(std::move(seen)),
        page_(base_report(context)),
        page_bytes_(std::min(options.max_total_bytes, PAGE_BYTES_CEILING)),
        part_bytes_(std::min(options.max_bytes_per_file, PART_BYTES_CEILING)),
        files_per_page_(std::min(options.max_files, MAX_FILES_CEILING)),
        line_chars_(std::min(options.max_line_chars, LINE_CHARS_CEILING)),
        lines_per_page_(diagnose ? std::min({options.max_lines_per_file, options.max_evidence, DIAGNOSIS_LINES_CEILING})
                                 : std::min(options.max_lines_per_file, READ_LINES_CEILING)),
        directory_entries_(std::min(options.max_directory_entries, DIRECTORY_ENTRIES_CEILING)),
        buffers_(LineBuffers::make(IDLE_TEXT_BYTES, IDLE_RECORDS)) {}

  Result<LogReport> run();

 private:
  struct Open;  // one file being read

  Result<void> entry(const plugins::AdapterPath& declared, FileKind kind);
  Result<void> candidate(const fs::path& path, FileKind kind);
  Result<void> file(const fs::path& path, FileKind kind);
  Result<void> read_open(Open& f);
  Result<void> place_line(Open& f, const LineView& line);
  Result<void> place_lines(Open& f, std::string_view text, std::size_t begin, std::span<const std::uint32_t> ends,
                           std::uint64_t first);
  void reserve_part(Open& f) const;
  // The splitter's lines into the current part.
  struct PartSink {
    LogPages& pages;
    Open& f;
    Result<void> line(const LineView& l) { return pages.place_line(f, l); }
    Result<void> lines(std::string_view text, std::size_t begin, std::span<const std::uint32_t> ends,
                       std::uint64_t first) {
      return pages.place_lines(f, text, begin, ends, first);
    }
  };
  Result<void> end_page_before_line(Open& f);
  Result<void> observe(Open& f, const LineView& line);
  Result<void> recheck(const Open& f) const;
  Result<void> output(Open& f);
  Result<void> flush();
  void add_last(DiagnosticFile part);
  std::uint64_t room(const DiagnosticFile& part) const {
    return std::min(saturating_sub(page_bytes_, page_.bytes_read + part.bytes_read),
                    saturating_sub(part_bytes_, part.bytes_read));
  }
  Result<void> check_cancel() const {
    if (cancel_.is_cancelled()) return fail(AppError::cancelled());
    return {};
  }

  const Context& context_;
  const ReadOptions& options_;
  bool diagnose_;
  const runtime::CancellationToken& cancel_;
  const PageSink& sink_;
  const Analyzers* analyzers_;
  SeenPaths seen_;
  LogReport page_;
  const std::uint64_t page_bytes_;
  const std::uint64_t part_bytes_;
  const std::uint64_t files_per_page_;
  const std::uint64_t line_chars_;
  const std::uint64_t lines_per_page_;
  const std::uint64_t directory_entries_;
  // The line memory of the pages handed over comes back here for the next
  // ones: freed after every page, it would go back to the system and be
  // faulted in again, a large part of the time of reading a long log.
  const std::shared_ptr<LineBuffers> buffers_;
  std::uint64_t page_lines_ = 0;
  std::uint64_t page_text_ = 0;
  std::uint64_t entries_seen_ = 0;
};

struct LogPages::Open {
  fs::path path;
  FileKind kind = FileKind::Log;
  safe_fs::Fd fd;
  Stat at_open;
  std::optional<FileReader> reader;
  DiagnosticFile templ;
  DiagnosticFile part;
  std::uint64_t consumed = 0;
  std::unique_ptr<Decoder> decoder;
  PhysicalLine splitter;
  // Diagnosis only.
  std::unique_ptr<FabricCapture> fabric;
  std::unique_ptr<BethesdaCapture> bethesda;
  std::optional<std::string> bg3_text;
  bool bg3_oversized = false;
};

Result<LogReport> LogPages::run() {
  for (const auto* list : {&context_.adapter.load_order.paths, &context_.adapter.log_paths}) {
    const FileKind kind = list == &context_.adapter.log_paths ? FileKind::Log : FileKind::LoadOrder;
    for (const auto& declared : *list) {
      if (std::ranges::find(declared.platforms, context_.platform) == declared.platforms.end()) continue;
      TVL_TRY(check_cancel());
      TVL_TRY(entry(declared, kind));
    }
  }
  return std::move(page_);
}

Result<void> LogPages::entry(const plugins::AdapterPath& declared, FileKind kind) {
  auto resolved = context_.resolve(declared);
  if (!resolved) {
    page_.issue(declared.root, declared.path, resolved.error().display());
    return {};
  }
  const fs::path& path = *resolved;
  struct stat st {};
  const bool directory = ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  if (kind == FileKind::LoadOrder || !directory) return candidate(path, kind);

  auto listing = [&]() -> Result<safe_fs::platform::DirReader> {
    TVL_TRY(stable_directory(path));
    auto identity = TVL_TRY(safe_fs::platform::identity(path));
    if (!identity) return fail(AppError::denied(std::string(DIRECTORY_UNVERIFIED)));
    return safe_fs::platform::directory_entries(path, *identity);
  }();
  if (!listing) {
    page_.issue(declared.root, declared.path, listing.error().display());
    return {};
  }
  const bool altered_files_only = context_.adapter.slug == "baldurs-gate-3" && declared.root == "launcher-cache";
  while (auto item = listing->next()) {
    TVL_TRY(check_cancel());
    if (++entries_seen_ > directory_entries_) {
      entries_seen_ = 1;
      TVL_TRY(flush());
    }
    if (!*item) {
      page_.issue(declared.root, declared.path, item->error().display());
      continue;
    }
    const auto& e = **item;
    if (e.is_dir() || !log_extension(e.name)) continue;
    if (altered_files_only && utf8::ascii_lower(e.name).find("alteredfiles") == std::string::npos) continue;
    TVL_TRY(candidate(path / e.name, FileKind::Log));
  }
  return {};
}

Result<void> LogPages::candidate(const fs::path& path, FileKind kind) {
  if (!utf8::is_valid(path.native())) return {};
  if (!TVL_TRY(seen_.first_time(path.native()))) return {};
  return file(path, kind);
}

void LogPages::add_last(DiagnosticFile part) {
  page_lines_ += part.lines.size();
  page_text_ += part.lines.text_bytes();
  page_.bytes_read += part.bytes_read;
  if (part.truncated) page_.truncated = true;
  page_.files.push_back(std::move(part));
}

Result<void> LogPages::flush() {
  TVL_TRY(check_cancel());
  page_lines_ = 0;
  page_text_ = 0;
  LogReport finished = std::exchange(page_, base_report(context_));
  return sink_(std::move(finished));
}

// The guard, the identity check and the comparison with the metadata taken
// at open. A page end runs it about every 512 KiB of a long log, so it first
// tries the one walk that proves the same (names_open_file): the guard's
// lexical steps (absolute, no "..", the choice of root) depend only on the
// path and the read's fixed roots and passed before the open; its steps on
// disk (the root a directory that is no link and its own canonical form, no
// link below it, the path its own canonical form inside the root) all hold
// when every component of the path exists and none is a link, which is what
// that walk establishes, and the identity check is then the comparison of
// the two descriptors. Only when that proof fails do the full checks run, so
// each refusal keeps its own error.
Result<void> LogPages::recheck(const Open& f) const {
  struct stat open {};
  if (::fstat(f.fd.get(), &open) == 0 && names_open_file(f.path, open)) {
    const Stat now{static_cast<std::uint64_t>(open.st_size),
                   std::make_pair(static_cast<std::int64_t>(open.st_mtim.tv_sec),
                                  static_cast<std::uint32_t>(open.st_mtim.tv_nsec))};
    if (now != f.at_open) return fail(AppError::conflict(std::string(FILE_CHANGED)));
    return {};
  }
  TVL_TRY(context_.guard(f.path));
  TVL_TRY(safe_fs::platform::verify_regular_at(f.fd.get(), f.path));
  const Stat now = TVL_TRY(stat_of(f.fd.get()));
  if (now != f.at_open) return fail(AppError::conflict(std::string(FILE_CHANGED)));
  return {};
}

Result<void> LogPages::output(Open& f) {
  f.part.continues = true;
  add_last(std::exchange(f.part, DiagnosticFile{}));
  TVL_TRY(flush());
  f.part = f.templ;
  f.part.continued = true;
  return {};
}

// Out of the line loop: once a page.
[[gnu::noinline]] Result<void> LogPages::end_page_before_line(Open& f) {
  TVL_TRY(recheck(f));
  return output(f);
}

[[gnu::noinline]] Result<void> LogPages::observe(Open& f, const LineView& line) {
  if (f.fabric) f.fabric->observe(line);
  if (f.bethesda) TVL_TRY(f.bethesda->observe(line));
  return {};
}

inline Result<void> LogPages::place_line(Open& f, const LineView& line) {
  LogLines& lines = f.part.lines;
  if (lines.size() + page_lines_ >= lines_per_page_ ||
      page_text_ + lines.text_bytes() + line.text.size() > PAGE_TEXT_BYTES) [[unlikely]]
    TVL_TRY(end_page_before_line(f));
  if (f.fabric || f.bethesda) [[unlikely]]
    TVL_TRY(observe(f, line));
  if (line.truncated) f.part.truncated = true;
  if (lines.empty()) reserve_part(f);
  lines.push_back(line);
  return {};
}

// Every line a fresh part can still take, so that its records never move:
// the page's line budget, and one line per unread byte of the file (each
// ends with one) plus the last.
void LogPages::reserve_part(Open& f) const {
  f.part.lines.reserve(static_cast<std::size_t>(
      std::min(saturating_sub(lines_per_page_, page_lines_), saturating_sub(f.at_open.size, f.consumed) + 1)));
}

// As place_line for each line of the run, with the page checks counted
// over the run and one copy of the lines that fit.
Result<void> LogPages::place_lines(Open& f, std::string_view text, std::size_t begin,
                                   std::span<const std::uint32_t> ends, std::uint64_t first) {
  while (!ends.empty()) {
    if (f.fabric || f.bethesda) {
      // The analyzers watch one line at a time.
      for (const std::uint32_t end : ends) {
        TVL_TRY(place_line(f, LineView{first++, run_line(text, begin, end), false}));
        begin = end + 1;
      }
      return {};
    }
    LogLines& lines = f.part.lines;
    const std::uint64_t line_room = saturating_sub(lines_per_page_, lines.size() + page_lines_);
    const std::uint64_t text_room = saturating_sub(PAGE_TEXT_BYTES, page_text_ + lines.text_bytes());
    std::size_t count = 0;
    std::size_t next = begin;
    if (ends.size() <= line_room && ends.back() - begin <= text_room) {
      // The run's bytes bound its text: all of it fits, without measuring
      // line by line.
      count = ends.size();
      next = ends.back() + 1;
    } else {
      std::uint64_t bytes = 0;
      while (count < ends.size() && count < line_room) {
        const std::uint64_t length = run_line(text, next, ends[count]).size();
        if (bytes + length > text_room) break;
        bytes += length;
        next = ends[count++] + 1;
      }
    }
    if (count == 0) {
      // The next line ends the page and opens the next one.
      TVL_TRY(place_line(f, LineView{first++, run_line(text, begin, ends[0]), false}));
      begin = ends[0] + 1;
      ends = ends.subspan(1);
      continue;
    }
    if (lines.empty()) reserve_part(f);
    // A long run keeps its bytes in the read buffer; a short one is copied,
    // so that a page never holds a mostly unused buffer for a few lines.
    if (next - begin >= ADOPT_BYTES && f.reader && f.reader->holds(text))
      lines.adopt_lines(f.reader->lend(), text, begin, ends.first(count), first);
    else
      lines.append_lines(text, begin, ends.first(count), first);
    first += count;
    begin = next;
    ends = ends.subspan(count);
  }
  return {};
}

Result<void> LogPages::file(const fs::path& path, FileKind kind) {
  TVL_TRY(check_cancel());
  if (page_.files.size() >= files_per_page_ || page_.bytes_read >= page_bytes_ || page_lines_ >= lines_per_page_)
    TVL_TRY(flush());
  Open f;
  f.path = path;
  f.kind = kind;
  auto r = read_open(f);
  if (!r) {
    if (r.error().is(error::Kind::Cancelled)) return r;
    add_last(failed_file(path, kind, r.error()));
  }
  return {};
}

// Reads one file from its opening to its last record; a failure is turned
// into the file's failure record by the caller (Cancelled ends the read).
// Returns normally after adding the file's last record itself.
Result<void> LogPages::read_open(Open& f) {
  TVL_TRY(context_.guard(f.path));
  f.fd = TVL_TRY(safe_fs::platform::open_regular(f.path));
  TVL_TRY(context_.guard(f.path));
  TVL_TRY(safe_fs::platform::verify_regular_at(f.fd.get(), f.path));
  f.at_open = TVL_TRY(stat_of(f.fd.get()));

  std::optional<LegacyLogEncoding> fallback;
  if (f.kind == FileKind::Log) fallback = options_.legacy_log_encoding;
  else if (context_.adapter.load_order.kind == plugins::LoadOrderKind::BethesdaPlugins)
    fallback = LegacyLogEncoding::Windows1252;

  f.templ.file = paths::display_path(f.path);
  f.templ.kind = f.kind;
  f.templ.status = ReadStatus::Read;
  f.templ.size = f.at_open.size;
  f.templ.lines.use(buffers_);
  if (f.at_open.mtime) f.templ.modified_at = util::format_offset_time(f.at_open.mtime->first, f.at_open.mtime->second);

  f.reader.emplace(f.fd.get(), buffers_);
  // The UTF-8 check before a fallback reads at most one part's budget.
  const std::uint64_t check = std::min(f.at_open.size, part_bytes_);
  const Detection detection = TVL_TRY(encoding(*f.reader, fallback, check, check == f.at_open.size, cancel_));
  if (std::holds_alternative<Utf32Refused>(detection)) {
    f.templ.status = ReadStatus::UnknownEncoding;
    f.templ.notes.emplace_back(UTF32_NOTE);
    add_last(std::move(f.templ));
    return {};
  }
  const Detected detected = std::get<Detected>(detection);
  TVL_TRY(recheck(f));
  f.templ.encoding = std::string(encoding_name(detected.encoding));
  if (detected.fallback) f.templ.notes.emplace_back(NOTE_LEGACY);

  if (diagnose_ && analyzers_) {
    if (f.kind == FileKind::Log && context_.adapter.slug == "minecraft-java" &&
        f.path == context_.game_root / "logs" / "latest.log")
      f.fabric = analyzers_->fabric_capture();
    if (f.kind == FileKind::LoadOrder) {
      if (context_.adapter.load_order.kind == plugins::LoadOrderKind::BethesdaPlugins)
        f.bethesda = TVL_TRY(analyzers_->bethesda_capture(context_));
      if (context_.adapter.load_order.kind == plugins::LoadOrderKind::Bg3ModSettings && analyzers_->bg3_enabled())
        f.bg3_text.emplace();
    }
  }

  f.part = f.templ;
  f.decoder = make_decoder(detected.encoding);
  f.consumed = detected.mark;
  for (std::uint64_t mark_left = detected.mark; mark_left > 0;) {
    const std::uint64_t r = room(f.part);
    if (r == 0) {
      TVL_TRY(output(f));
      continue;
    }
    const std::uint64_t counted = std::min(r, mark_left);
    f.part.bytes_read += counted;
    mark_left -= counted;
  }

  std::string scratch;
  Decoder::LineEnds ends;
  const auto on_line = [&](const LineView& line) { return place_line(f, line); };
  PartSink sink{*this, f};
  while (f.consumed < f.at_open.size) {
    TVL_TRY(check_cancel());
    TVL_TRY(f.reader->fill());
    std::string_view buffered = f.reader->buffered();
    if (buffered.empty()) return fail(AppError::conflict(std::string(FILE_SHRANK)));
    const std::uint64_t available = std::min<std::uint64_t>(buffered.size(), f.at_open.size - f.consumed);
    std::uint64_t r = room(f.part);
    while (r == 0) {
      TVL_TRY(recheck(f));
      TVL_TRY(output(f));
      r = room(f.part);
    }
    const auto take = static_cast<std::size_t>(std::min(available, r));
    const bool last = f.consumed + take == f.at_open.size;
    const Decoder::Checked checked = f.decoder->decode_lines(buffered.substr(0, take), last, scratch, ends);
    if (!checked.ok || checked.binary) {
      f.part.bytes_read += take;
      f.part.lines.clear();
      f.part.status = checked.ok ? ReadStatus::Binary : ReadStatus::UnknownEncoding;
      f.part.notes.emplace_back(NOTE_BINARY);
      add_last(std::move(f.part));
      return {};
    }
    f.part.bytes_read += take;
    if (f.bg3_text && !f.bg3_oversized) {
      if (f.bg3_text->size() + checked.text.size() > 1048576) {
        f.bg3_text.reset();
        f.bg3_oversized = true;
      } else {
        f.bg3_text->append(checked.text);
      }
    }
    // The splitter copies what it keeps: the text may view the read buffer.
    if (ends.plain)
      TVL_TRY(f.splitter.consume_lines(checked.text, std::span(ends.offsets.data(), ends.count), line_chars_, sink));
    else
      TVL_TRY(f.splitter.consume_text(checked.text, line_chars_, on_line));
    f.reader->consume(take);
    f.consumed += take;
  }
  if (auto line = f.splitter.finish()) TVL_TRY(place_line(f, *line));
  TVL_TRY(recheck(f));

  if (f.fabric) f.part.fabric_evidence = f.fabric->finish(f.part);
  if (f.bethesda) {
    const auto page_end = [&](BethesdaFileResult batch) -> Result<void> {
      TVL_TRY(recheck(f));
      f.part.bethesda_evidence = std::move(batch);
      return output(f);
    };
    DiagnosticFile without_lines = f.part;
    without_lines.lines.clear();
    auto result = TVL_TRY(f.bethesda->batches(context_, without_lines, cancel_, page_end));
    TVL_TRY(recheck(f));
    f.part.bethesda_evidence = std::move(result);
  }
  if (f.bg3_oversized) {
    f.part.bg3_findings = std::string("BG3 XML 超出安全解析大小");
  } else if (f.bg3_text) {
    auto inspected = analyzers_->bg3_inspect(*f.bg3_text);
    if (auto* failure = std::get_if<std::string>(&inspected)) {
      f.part.bg3_findings = std::move(*failure);
    } else {
      auto& findings = std::get<std::vector<Bg3Finding>>(inspected);
      const auto batch = static_cast<std::size_t>(std::min<std::uint64_t>(options_.max_evidence, 128));
      for (std::size_t i = 0; i < findings.size(); i += batch) {
        if (i > 0) TVL_TRY(output(f));
        const auto end = std::min(findings.size(), i + batch);
        f.part.bg3_findings = std::vector<Bg3Finding>(findings.begin() + static_cast<std::ptrdiff_t>(i),
                                                      findings.begin() + static_cast<std::ptrdiff_t>(end));
      }
      if (findings.empty()) f.part.bg3_findings = std::vector<Bg3Finding>{};
    }
  }
  add_last(std::move(f.part));
  return {};
}

}  // namespace

LogReport base_report(const Context& context) {
  LogReport r;
  r.game_id = context.game.id;
  r.adapter_slug = context.adapter.slug;
  r.adapter_version = context.adapter.version;
  r.limitations = {std::string(LIMITATION_SCOPE), std::string(LIMITATION_EVIDENCE)};
  if (context.game.adapter_version != context.adapter.version) r.limitations.emplace_back(LIMITATION_VERSION);
  return r;
}

Result<void> check_scope(const transaction::FileEngine& engine, const Context& context) {
  const Context now = TVL_TRY(diagnostics::context(engine, context.game.id));
  if (now.game_root != context.game_root || now.user_roots != context.user_roots ||
      now.adapter.slug != context.adapter.slug || now.adapter.version != context.adapter.version ||
      now.platform != context.platform || now.engine_roots != context.engine_roots)
    return fail(AppError::conflict(std::string(SCOPE_CHANGED)));
  return {};
}

Result<LogReport> stream(const Context& context, const ReadOptions& options, bool diagnose,
                         const runtime::CancellationToken& cancel, const PageSink& sink, const Analyzers* analyzers) {
  TVL_TRY(check_positive(options));
  auto seen = TVL_TRY(SeenPaths::open());
  LogPages pages(context, options, diagnose, cancel, sink, analyzers, std::move(seen));
  return pages.run();
}

Result<LogReport> read_logs_page(LogPageSessions& sessions, const transaction::FileEngine& engine,
                                 std::string_view game_id, const ReadOptions& options, std::string_view scope,
                                 const runtime::CancellationToken& cancel) {
  std::string key = fmt::format("{}:{}", scope, game_id);
  games::pages::Job<LogReport> job = [engine, id = std::string(game_id),
                                      options](games::pages::Producer<LogReport>& producer) -> Result<LogReport> {
    const Context ctx = TVL_TRY(context(engine, id));
    const PageSink sink = [&](LogReport page) -> Result<void> {
      TVL_TRY(check_scope(engine, ctx));
      return producer.emit(std::move(page));
    };
    LogReport last = TVL_TRY(stream(ctx, options, false, producer.cancel_token(), sink));
    TVL_TRY(check_scope(engine, ctx));
    return last;
  };
  auto answer = TVL_TRY(sessions.request(engine.env(), engine.db(), std::move(key), options.page, cancel, std::move(job)));
  answer.page.next_cursor = answer.next_cursor;
  return std::move(answer.page);
}

}  // namespace tvl::diagnostics::paging
