// The Fabric log capture and its interpretation.

#include "diagnostics/diagnostics_fabric/fabric.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <set>

#include "base/utf8/utf8.h"
#include "diagnostics/diagnostics_fabric/failure.h"
#include "diagnostics/diagnostics_fabric_manifest/manifest.h"

namespace tvl::diagnostics::fabric {

namespace {

bool digit(char c) { return c >= '0' && c <= '9'; }
bool alnum(char c) { return digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
// An empty string is not a number here, which rules out a missing count.
bool all_digits(std::string_view s) { return !s.empty() && std::ranges::all_of(s, digit); }

bool thread_char(char c) { return alnum(c) || c == ' ' || c == '#' || c == '-' || c == '.' || c == '_'; }
bool logger_char(char c) { return alnum(c) || c == '$' || c == '-' || c == '.' || c == '/' || c == '_'; }

// A record that names no logger passes for any name, because the log layout without a logger is
// accepted too.
bool logger_is(const Record& r, std::string_view name) { return !r.logger || *r.logger == name; }

constexpr std::string_view kLoadingMinecraft = "Loading Minecraft";
constexpr std::string_view kWithLoader = "with Fabric Loader";
constexpr std::string_view kFailure = "Mod resolution failed";

// A cut message must still hold at least 14 characters, the length of "Mod resolution", to count
// as the failure marker.
bool failure_marker(std::string_view message, bool truncated) {
  return message == kFailure || (truncated && message.size() >= 14 && kFailure.starts_with(message));
}

enum class Kind : std::uint8_t { None, Startup, Header, Failure };

bool startup_record(const Record& r, bool truncated) {
  return r.thread == "main" && r.level == "INFO" && logger_is(r, "FabricLoader/GameProvider") &&
         startup_marker(r.message, truncated);
}
bool header_record(const Record& r, bool truncated) {
  return r.thread == "main" && r.level == "INFO" && logger_is(r, "FabricLoader") &&
         selection_marker(r.message, truncated);
}
bool failure_record(const Record& r, bool truncated) {
  return r.thread == "main" && r.level == "WARN" && logger_is(r, "FabricLoader/Resolution") &&
         failure_marker(r.message, truncated);
}

// Stops at 255 instead of wrapping to 0, which would make a long log look as if no startup or
// marker had been seen.
std::uint8_t saturating_inc(std::uint8_t v) { return v == 255 ? v : static_cast<std::uint8_t>(v + 1); }

// The stored copy of a line: at most 1024 bytes, cut at a character
// boundary and then marked truncated.
LogLine stored(const LineView& line) {
  LogLine copy(line);
  if (copy.text.size() > STORED_LINE_BYTES) {
    // If the byte at the cut continues a character, the cut moves back to that character's first
    // byte. A three-byte character starting at 1023 is dropped whole and 1023 bytes remain.
    std::size_t cut = STORED_LINE_BYTES;
    while (cut > 0 && (static_cast<unsigned char>(copy.text[cut]) & 0xC0) == 0x80) --cut;
    copy.text.resize(cut);
    copy.truncated = true;
  }
  return copy;
}

// `complete` is set only once every declared entry was read and the list ended cleanly. An early
// return leaves it false but keeps the entries read so far.
struct ModList {
  std::vector<FabricMod> mods;
  std::uint64_t omitted = 0;
  bool complete = false;
  bool duplicate = false;
};

// The entries below a header that declares `count` mods; `at` is the
// header's index among the stored lines.
ModList read_mods(const std::vector<LogLine>& lines, std::size_t at, std::uint64_t count) {
  ModList out;
  std::set<std::string_view> seen;
  std::size_t prev = at;
  for (std::uint64_t k = 0; k < count; ++k) {
    const std::size_t i = prev + 1;
    // Stored lines may have gaps between them, so the numbers must follow on directly; a jump
    // means that the next entry was not captured.
    if (i >= lines.size() || lines[i].truncated || lines[i].number != lines[prev].number + 1) return out;
    const std::string_view text = lines[i].text;
    if (text.size() > 453) return out;
    std::size_t p = text.find_first_not_of(" \t");
    // An entry must be indented: text starting in the first column, a blank line, or fewer than
    // two characters after the indent ends the list.
    if (p == 0 || p == std::string_view::npos || text.size() - p < 2) return out;
    std::string_view rest = text.substr(p);
    bool nested = false;
    if (rest.starts_with("- ")) {
      rest.remove_prefix(2);
    } else {
      // Each "| " is a tree column of an outer level and is dropped with the spaces after it, so
      // "| \\-- a 1.0" leaves "\\-- a 1.0". The branch "|-- " does not match, as its second
      // character is a dash.
      while (rest.starts_with("| ")) {
        rest.remove_prefix(2);
        const auto more = rest.find_first_not_of(' ');
        rest.remove_prefix(more == std::string_view::npos ? rest.size() : more);
        if (rest.size() < 2) return out;
      }
      if (!rest.starts_with("|-- ") && !rest.starts_with("\\-- ")) return out;
      rest.remove_prefix(4);
      nested = true;
    }
    const auto space = rest.find(' ');
    if (space == std::string_view::npos) return out;
    const std::size_t before_id = text.size() - rest.size();
    if (before_id > 260) return out;
    const std::string_view id = rest.substr(0, space);
    const std::string_view version = rest.substr(space + 1);
    if (!valid_id(id) || !valid_version(version)) return out;
    // A nested entry needs a parent above it, so the first one must be at the top level.
    if (k == 0 && nested) return out;
    // Keyed by id alone, so one id with two versions is a duplicate. The entry is still kept, and
    // the views stay valid because `lines` outlives the set.
    if (!seen.insert(id).second) out.duplicate = true;
    if (out.mods.size() < MAX_MODS)
      out.mods.push_back({std::string(id), std::string(version), lines[i].number, nested});
    else
      ++out.omitted;
    prev = i;
  }
  // The list must stop where the header said: at the end of the stored lines, an empty line, or a
  // new record. Anything else, such as one more entry, means the declared count does not fit. With
  // a count of 0 this tests the line right after the header.
  const std::size_t after = prev + 1;
  if (after >= lines.size()) {
    out.complete = true;
  } else {
    const LogLine& l = lines[after];
    out.complete = !l.truncated && l.number == lines[prev].number + 1 && (l.text.empty() || Record::parse(l.text));
  }
  return out;
}

}  // namespace

// Reads "[12:34:56] [main/INFO] (Logger) message", or the same with "]: message" and no logger.
// The fields are views into `t`, so the record must not outlive that text.
std::optional<Record> Record::parse(std::string_view t) {
  // Finding "] [" at exactly 9 fixes the width of the time and puts the thread name at 12; the
  // length test makes the index reads below valid.
  if (t.size() < 12 || t[0] != '[' || t.find("] [", 1) != 9) return std::nullopt;
  for (std::size_t i : {1, 2, 4, 5, 7, 8})
    if (!digit(t[i])) return std::nullopt;
  if (t[3] != ':' || t[6] != ':') return std::nullopt;
  // All six characters are known to be digits here, so checking the tens digit is enough for
  // minutes and seconds: "23:59:59" passes, "24:00:00" and "12:60:00" do not.
  if ((t[1] - '0') * 10 + (t[2] - '0') > 23 || t[4] > '5' || t[7] > '5') return std::nullopt;
  const std::size_t head_start = 12;
  const std::size_t close = t.find(']', head_start);
  if (close == std::string_view::npos) return std::nullopt;
  const std::string_view head = t.substr(head_start, close - head_start);
  // The last slash separates the level. Any earlier slash lands in the thread name, where
  // thread_char refuses it.
  const std::size_t slash = head.rfind('/');
  if (slash == std::string_view::npos) return std::nullopt;
  Record r;
  r.thread = head.substr(0, slash);
  r.level = head.substr(slash + 1);
  if (r.thread.empty() || r.thread.size() > 64 || !std::ranges::all_of(r.thread, thread_char)) return std::nullopt;
  static constexpr std::array<std::string_view, 6> levels = {"INFO", "WARN", "TRACE", "DEBUG", "ERROR", "FATAL"};
  if (std::ranges::find(levels, r.level) == levels.end()) return std::nullopt;
  const std::string_view tail = t.substr(close + 1);
  if (tail.size() < 2) return std::nullopt;
  if (tail.starts_with(": ")) {
    r.message = tail.substr(2);
    return r;
  }
  if (!tail.starts_with(" (")) return std::nullopt;
  const std::size_t end = tail.find(") ", 2);
  if (end == std::string_view::npos) return std::nullopt;
  const std::string_view logger = tail.substr(2, end - 2);
  if (logger.empty() || logger.size() > 128 || !std::ranges::all_of(logger, logger_char)) return std::nullopt;
  r.logger = logger;
  r.message = tail.substr(end + 2);
  return r;
}

// The logger must be absent or exactly "FabricLoader"; a sublogger such as
// "FabricLoader/Resolution" does not match.
bool Record::is() const { return thread == "main" && level == "ERROR" && (!logger || *logger == "FabricLoader"); }

// Ids and versions from the log are judged by the manifest's own rules, so a change there also
// changes which log lines are accepted.
bool valid_id(std::string_view text) { return fabric_manifest::valid_mod_id(text); }
bool valid_version(std::string_view text) { return fabric_manifest::valid_mod_version(text); }

// Only recognises the line and does not check the versions; finish_evidence does that. A cut line
// passes if what is left could still grow into the marker, so "Loading Minecraft 1.21 with Fab"
// counts only when truncated.
bool startup_marker(std::string_view m, bool truncated) {
  if (m.starts_with(kLoadingMinecraft)) {
    if (m.size() == kLoadingMinecraft.size()) return truncated;
    if (m[kLoadingMinecraft.size()] != ' ') return false;
    const std::string_view rest = m.substr(kLoadingMinecraft.size() + 1);
    if (rest.find(" with Fabric Loader") != std::string_view::npos || rest.starts_with(kWithLoader)) return true;
    const auto space = rest.find(' ');
    if (space == std::string_view::npos) return truncated;
    const std::string_view tail = rest.substr(space + 1);
    if (tail.starts_with("with Fabric")) return true;
    return truncated && tail.size() <= kWithLoader.size() && kWithLoader.starts_with(tail);
  }
  // A message cut inside the first phrase must reach at least "Loading Mine", its first 12
  // characters.
  return truncated && m.size() >= 12 && m.size() <= 17 && kLoadingMinecraft.starts_with(m);
}

// Looser than selection_count: it allows extra spaces, text after the colon, and even a count that
// is not a number. A header can therefore be recognised without yielding a count.
bool selection_marker(std::string_view m, bool truncated) {
  if (!m.starts_with("Loading ")) return false;
  std::string_view rest = m.substr(8);
  // When only spaces are left the search returns npos, and the minimum turns that into removing
  // everything.
  rest.remove_prefix(std::min(rest.size(), rest.find_first_not_of(' ')));
  const auto space = rest.find(' ');
  if (space == std::string_view::npos) return truncated && all_digits(rest);
  const std::string_view count = rest.substr(0, space);
  std::string_view tail = rest.substr(space + 1);
  tail.remove_prefix(std::min(tail.size(), tail.find_first_not_of(' ')));
  if (tail.starts_with("mod:") || tail.starts_with("mods:")) return true;
  if (!all_digits(count)) return false;
  // An empty tail is a prefix of both words, so a line cut right after "Loading 42 " still counts.
  if (truncated) return std::string_view("mod:").starts_with(tail) || std::string_view("mods:").starts_with(tail);
  return tail == "mod" || tail == "mods";
}

// Accepts only "Loading N mod:" or "Loading N mods:" with single spaces and nothing after the
// colon. A number that overflows or exceeds MAX_MODS gives no count at all, not a clamped one.
std::optional<std::uint64_t> selection_count(std::string_view m) {
  if (!m.starts_with("Loading ")) return std::nullopt;
  const std::string_view rest = m.substr(8);
  const auto space = rest.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  const std::string_view count = rest.substr(0, space);
  const std::string_view tail = rest.substr(space + 1);
  if ((tail != "mod:" && tail != "mods:") || !all_digits(count)) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(count.data(), count.data() + count.size(), value);
  if (ec != std::errc{} || end != count.data() + count.size() || value > MAX_MODS) return std::nullopt;
  return value;
}

// The array is static, so the returned span stays valid after the call.
std::span<const std::string_view> json_variants(FabricStatus) {
  static constexpr std::array<std::string_view, 7> names = {"unavailable",        "unrecognized",
                                                            "startup_observed",   "selection_reported",
                                                            "partial_selection",  "resolution_failed",
                                                            "ambiguous"};
  return names;
}

void json_write(json::Writer& w, const FabricMod& mod) {
  w.begin_object()
      .field("id", mod.id)
      .field("version", mod.version)
      .field("line", mod.line)
      .field("nested", mod.nested)
      .end_object();
}

FabricEvidence FabricEvidence::empty(const DiagnosticFile& file, FabricStatus status) {
  FabricEvidence e;
  e.status = status;
  e.modified_at = file.modified_at;
  return e;
}

void FabricEvidence::write(json::Writer& w) const {
  w.begin_object()
      .field("status", status)
      .field("file", file)
      .field("modifiedAt", modified_at)
      .field("gameVersion", game_version)
      .field("loaderVersion", loader_version)
      .field("startupLine", startup_line)
      .field("selectionLine", selection_line)
      .field("failureLine", failure_line)
      .field("declaredCount", declared_count)
      .field("mods", mods)
      .field("omittedCount", omitted_count)
      .end_object();
}

// Copies everything but narrows the mods to the requested range. declared_count and omitted_count
// still describe the full list, not the slice.
std::shared_ptr<const FabricStartup> FabricEvidence::with_mods(std::size_t first, std::size_t count) const {
  FabricEvidence copy;
  copy.status = status;
  copy.file = file;
  copy.modified_at = modified_at;
  copy.game_version = game_version;
  copy.loader_version = loader_version;
  copy.startup_line = startup_line;
  copy.selection_line = selection_line;
  copy.failure_line = failure_line;
  copy.declared_count = declared_count;
  copy.omitted_count = omitted_count;
  // Clamping `first` before the subtraction keeps it from wrapping. With 10 mods, first 8 and
  // count 5 give the last 2; a `first` past the end gives none.
  first = std::min(first, mods.size());
  count = std::min(count, mods.size() - first);
  copy.mods.assign(mods.begin() + static_cast<std::ptrdiff_t>(first),
                   mods.begin() + static_cast<std::ptrdiff_t>(first + count));
  return std::make_shared<FabricEvidence>(std::move(copy));
}

// Expects the lines in log order. It keeps startup lines, markers, and a window of lines after the
// first marker; finish_evidence later works from these alone.
void Capture::observe(const LineView& line) {
  const auto record = Record::parse(line.text);
  const bool startup = record && startup_record(*record, line.truncated);
  Kind marker = Kind::None;
  // Markers before the first startup line are ignored, as finish_evidence would not use them
  // either.
  if (startups_ > 0 && record) {
    if (header_record(*record, line.truncated)) marker = Kind::Header;
    else if (failure_record(*record, line.truncated)) marker = Kind::Failure;
  }
  if (startup) startups_ = saturating_inc(startups_);
  if (marker != Kind::None) markers_ = saturating_inc(markers_);
  // The second startup or marker is still stored, because finish_evidence detects ambiguity from
  // the stored lines. From the third on nothing more can change, so storing ends for good.
  if (startups_ >= 3 || markers_ >= 3) return;
  if (!startup && marker == Kind::None && remaining_ == 0) return;
  lines_.push_back(stored(line));
  if (marker != Kind::None && markers_ == 1) {
    if (marker == Kind::Failure) {
      // Keeps up to 64 lines after the failure marker for the dependency details.
      remaining_ = 64;
    } else {
      const auto count = selection_count(record->message);
      // One line more than the declared entries, so read_mods can see how the list ends: "Loading
      // 3 mods:" keeps the next 4 lines.
      remaining_ = count ? *count + 1 : 1;
    }
  } else if (remaining_ > 0) {
    --remaining_;
  }
}

Finished Capture::finish_evidence(const DiagnosticFile& file) {
  // The stored lines stand in for the part's own; nothing else of the part
  // is read through it.
  const std::vector<LogLine> lines = std::move(lines_);
  // A moved-from vector has an unspecified state, so it is cleared explicitly. The counters are
  // not reset.
  lines_.clear();
  DiagnosticFile copy;
  copy.lines = LogLines(lines);
  if (file.kind != FileKind::Log || file.status != ReadStatus::Read)
    return {FabricEvidence::empty(file, FabricStatus::Unavailable), std::nullopt};

  // The status starts at Unrecognized and is raised step by step as the startup line, the marker
  // and the mod list prove readable.
  FabricEvidence e = FabricEvidence::empty(file, FabricStatus::Unrecognized);
  // Drops whatever was gathered, including versions already read, since it cannot be tied to one
  // single start.
  const auto ambiguous = [&] { return Finished{FabricEvidence::empty(file, FabricStatus::Ambiguous), std::nullopt}; };
  bool startup_seen = false;
  struct Marker {
    Kind kind;
    std::size_t index;
    std::optional<std::uint64_t> count;
  };
  std::optional<Marker> marker;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const LogLine& line = lines[i];
    const auto record = Record::parse(line.text);
    if (!record || record->thread != "main") continue;
    if (startup_record(*record, line.truncated)) {
      if (startup_seen) return ambiguous();
      // Set even when the versions cannot be read, so a second startup line is ambiguous in that
      // case too.
      startup_seen = true;
      constexpr std::string_view prefix = "Loading Minecraft ";
      // A truncated line is not searched for versions, because the loader version at its end may
      // be cut short.
      if (!line.truncated && record->message.starts_with(prefix)) {
        const std::string_view after = record->message.substr(prefix.size());
        constexpr std::string_view with = " with Fabric Loader ";
        const auto at = after.find(with);
        if (at != std::string_view::npos) {
          const std::string_view game = after.substr(0, at);
          const std::string_view loader = after.substr(at + with.size());
          if (valid_version(game) && valid_version(loader)) {
            e.status = FabricStatus::StartupObserved;
            e.startup_line = line.number;
            e.game_version = std::string(game);
            e.loader_version = std::string(loader);
          }
        }
      }
      continue;
    }
    // Without a startup line whose versions are valid, markers are skipped and the status stays
    // Unrecognized.
    if (!e.startup_line) continue;
    if (header_record(*record, line.truncated)) {
      if (marker) return ambiguous();
      marker = Marker{Kind::Header, i, line.truncated ? std::nullopt : selection_count(record->message)};
    } else if (failure_record(*record, line.truncated)) {
      if (marker) return ambiguous();
      marker = Marker{Kind::Failure, i, std::nullopt};
    }
  }
  std::optional<FabricFailure> failure;
  // A truncated marker still counts towards ambiguity above, but is not interpreted; the status
  // then stays StartupObserved.
  if (marker && !lines[marker->index].truncated) {
    const LogLine& m = lines[marker->index];
    if (marker->kind == Kind::Failure) {
      e.status = FabricStatus::ResolutionFailed;
      e.failure_line = m.number;
    } else {
      // Partial until proven otherwise: only a complete list without repeated ids raises it to
      // SelectionReported. Without a usable count no entries are read.
      e.status = FabricStatus::PartialSelection;
      e.selection_line = m.number;
      e.declared_count = marker->count;
      if (marker->count) {
        ModList list = read_mods(lines, marker->index, *marker->count);
        e.mods = std::move(list.mods);
        e.omitted_count = list.omitted;
        if (list.complete && !list.duplicate)
          e.status = FabricStatus::SelectionReported;
      }
    }
  }
  if (e.failure_line) {
    const auto it = std::ranges::find_if(
        lines, [&](const LogLine& l) { return l.number == *e.failure_line && !l.truncated; });
    if (it != lines.end()) {
      FabricFailure f{*it, {}};
      // `copy` holds just the captured lines, so the details can come only from that window. When
      // nothing is returned, the failure keeps its line and has empty details.
      if (auto details = failure::dependency_details(copy, *e.failure_line)) f.details = std::move(*details);
      failure = std::move(f);
    }
  }
  return {std::move(e), std::move(failure)};
}

// Uses up the stored lines, so a capture should be finished once; a second call would work on an
// empty list.
FabricFileResult Capture::finish(const DiagnosticFile& part) {
  Finished done = finish_evidence(part);
  return {std::make_shared<FabricEvidence>(std::move(done.evidence)), std::move(done.failure)};
}

void register_analyzer(AnalyzerHooks& hooks) {
  // Each call makes a new Capture, so counters and stored lines are not shared between logs.
  hooks.fabric_capture = [] { return std::unique_ptr<FabricCapture>(std::make_unique<Capture>()); };
  hooks.fabric_unavailable = [](const std::optional<std::string>& modified_at) -> std::shared_ptr<const FabricStartup> {
    auto e = std::make_shared<FabricEvidence>();
    e->status = FabricStatus::Unavailable;
    e->modified_at = modified_at;
    return e;
  };
}

}  // namespace tvl::diagnostics::fabric
