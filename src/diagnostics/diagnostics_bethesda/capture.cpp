// The Bethesda load-order capture: accepted entries in a temporary
// database, then the enabled plugins in batches with their headers and
// masters checked.

#include <stdlib.h>

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "base/paths/paths.h"
#include "base/utf8/utf8.h"
#include "diagnostics/diagnostics_bethesda/bethesda.h"
#include "diagnostics/diagnostics_bethesda/header.h"
#include "diagnostics/diagnostics_pages/context.h"
#include "diagnostics/diagnostics_pages/diagnosis.h"
#include "games/plugins/plugins.h"
#include "platform/safe_fs/safe_fs.h"
#include "store/db/db.h"

namespace tvl::diagnostics::bethesda {

namespace fs = std::filesystem;

namespace {

// A throwaway database needs no rollback journal; the negative cache size is SQLite's way of
// giving kibibytes. The closing BEGIN leaves one transaction open, so inserts do not commit one by
// one, and the same connection reads the rows back without a commit.
constexpr std::string_view kCreate =
    "PRAGMA journal_mode=OFF; PRAGMA cache_size=-1024;\n"
    "            CREATE TABLE plugins(line INTEGER PRIMARY KEY,key TEXT NOT NULL,name TEXT NOT NULL,enabled INTEGER "
    "NOT NULL,ord INTEGER NOT NULL);\n"
    "            CREATE INDEX plugin_key ON plugins(key,line); BEGIN;";
constexpr std::string_view kListing =
    "SELECT name,line,ord FROM plugins AS p WHERE enabled AND line=(SELECT MIN(line) FROM plugins WHERE key=p.key "
    "AND enabled) ORDER BY line";
// A master is judged by the first line that names it, enabled or not. No row means that no
// accepted entry has that name.
constexpr std::string_view kLookup = "SELECT enabled,ord FROM plugins WHERE key=?1 ORDER BY line LIMIT 1";

constexpr std::string_view kUnlistedNote =
    "主文件未出现在当前 Plugins.txt；可能由其他配置、VFS 或游戏内置规则提供，未判定为故障。";

std::string join(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& item : items) {
    if (!out.empty()) out += ", ";
    out += item;
  }
  return out;
}

PluginHeaderStatus status_of(HeaderIssueKind kind) {
  switch (kind) {
    case HeaderIssueKind::Missing: return PluginHeaderStatus::Missing;
    case HeaderIssueKind::Unreadable: return PluginHeaderStatus::Unreadable;
    case HeaderIssueKind::Invalid: return PluginHeaderStatus::Invalid;
    case HeaderIssueKind::Limited: return PluginHeaderStatus::Limited;
  }
  // Reached just for a value outside the enumerators; a new kind needs its own case above.
  return PluginHeaderStatus::Invalid;
}

struct ListedPlugin {
  std::string name;
  std::uint64_t line = 0;
  std::uint64_t ord = 0;
};

}  // namespace

// What a capture holds between observe() and batches(). Member functions reach it through state_,
// so the header need not include the database types.
struct Capture::State {
  fs::path dir;
  std::optional<db::Connection> conn;
  std::optional<db::Statement> insert;
  // The last order number given out; the first enabled entry gets 1, and 0 is left for disabled
  // ones.
  std::uint64_t enabled_count = 0;
  // Set once a truncated line is seen and never cleared. From then on a name that is absent from
  // the table proves nothing.
  bool incomplete = false;

  // The statement must go before its connection, and the connection before the directory that
  // holds its file. The error_code overload keeps a failed removal from throwing out of the
  // destructor. An empty `dir` means that no directory was made.
  ~State() {
    insert.reset();
    conn.reset();
    if (!dir.empty()) {
      std::error_code ec;
      fs::remove_all(dir, ec);
    }
  }
};

// The argument just picks the overload. The names stand in enumerator order, so Partial, value 1,
// is names[1]; keep both lists in step.
std::span<const std::string_view> json_variants(BethesdaScanStatus) {
  static constexpr std::array<std::string_view, 3> names = {"scanned", "partial", "unavailable"};
  return names;
}
std::span<const std::string_view> json_variants(PluginHeaderStatus) {
  static constexpr std::array<std::string_view, 5> names = {"parsed", "missing", "unreadable", "invalid", "limited"};
  return names;
}

void json_write(json::Writer& w, const BethesdaPluginEvidence& p) {
  w.begin_object()
      .field("name", p.name)
      .field("path", p.path)
      .field("enabled", p.enabled)
      .field("listLine", p.list_line)
      .field("loadOrder", p.load_order)
      .field("headerStatus", p.header_status)
      .field("masters", p.masters)
      .field("missingMasters", p.missing_masters)
      .field("unlistedMasters", p.unlisted_masters)
      .field("disabledMasters", p.disabled_masters)
      .field("mastersAfterPlugin", p.masters_after_plugin)
      .field("notes", p.notes)
      .end_object();
}

void BethesdaEvidence::write(json::Writer& w) const {
  w.begin_object().field("status", status).field("plugins", plugins).field("notes", notes).end_object();
}

// A missing or disabled master is filed as a dependency cause, a wrong position as a load-order
// cause. `line` is where the plugin stands in the load-order file, so the evidence points there
// and not into the binary header.
void BethesdaFinding::add_to(Diagnosis& diagnosis, const ReadOptions& options) const {
  const std::string joined = join(masters);
  switch (kind) {
    case FindingKind::MissingMasters:
      diagnosis.add(options, CauseKind::Dependency, Basis::Observed, file, line,
                    fmt::format("{} ({}) 的 TES4 MAST 主文件不存在: {}", name, path, joined), "bethesda_plugin_header",
                    "插件头声明的主文件在当前 Data 布局中缺失；未验证 MO2/VFS 或完整游戏加载状态");
      return;
    case FindingKind::DisabledMasters:
      diagnosis.add(options, CauseKind::Dependency, Basis::Observed, file, line,
                    fmt::format("{} ({}) 的 TES4 MAST 主文件已列出但未启用: {}", name, path, joined),
                    "bethesda_plugin_order",
                    "主文件存在且被 Plugins.txt 声明，但当前条目未启用；未验证 MO2/VFS 或完整游戏加载状态");
      return;
    case FindingKind::MastersAfterPlugin:
      diagnosis.add(options, CauseKind::LoadOrder, Basis::Observed, file, line,
                    fmt::format("{} ({}) 的 TES4 MAST 主文件排在插件之后: {}", name, path, joined),
                    "bethesda_plugin_order",
                    "仅核对 Plugins.txt 声明顺序；未排序、未验证 LOOT、ESL 槽位、MO2/VFS 或游戏实际加载状态");
      return;
  }
}

Capture::Capture(std::unique_ptr<State> state) : state_(std::move(state)) {}
// Defaulted here, where State is complete, because destroying the unique_ptr needs its full
// definition.
Capture::~Capture() = default;

Result<std::unique_ptr<Capture>> Capture::create() {
  auto state = std::make_unique<State>();
  std::string pattern = (fs::temp_directory_path() / "tvl-plugins-XXXXXX").string();
  // mkdtemp writes the chosen name over the X's in place, so `pattern` has to be a mutable string
  // and holds the real path afterwards.
  if (!::mkdtemp(pattern.data())) return fail(AppError::io_errno(errno, error::op("mkdtemp", pattern)));
  // Set before the first step that can fail from here on: an early return destroys `state`, whose
  // destructor then removes the directory.
  state->dir = pattern;
  state->conn.emplace(TVL_TRY(db::Connection::open(state->dir / "plugins.sqlite")));
  TVL_TRY(state->conn->exec(kCreate));
  // Prepared after kCreate has run, since SQLite compiles a statement against tables that exist.
  state->insert.emplace(TVL_TRY(state->conn->prepare("INSERT INTO plugins VALUES(?1,?2,?3,?4,?5)")));
  return std::unique_ptr<Capture>(new Capture(std::move(state)));
}

// Turns one line into at most one row. Blank lines, comments and entries that are no plain plugin
// file name are skipped without an error; a failed insert is the one thing that ends in one.
// "*Foo.ESP" is stored with key "foo.esp", name "Foo.ESP" and enabled set.
Result<void> Capture::observe(const LineView& line) {
  State& s = *state_;
  // The cut text could end in the middle of a name, so it is not parsed; the flag makes batches()
  // report a partial scan.
  if (line.truncated) {
    s.incomplete = true;
    return {};
  }
  std::string_view entry = utf8::trim_white_space(line.text);
  if (entry.empty() || entry.front() == '#') return {};
  const bool enabled = entry.front() == '*';
  // Trimmed again because white space may stand between the star and the name.
  if (enabled) entry = utf8::trim_white_space(entry.substr(1));
  // The name is later joined to the Data directory, so a separator is refused as well as whatever
  // the path check rejects.
  if (!plugins::validate_relative_path(entry, plugins::DotPath::Refused) || entry.find('/') != std::string_view::npos)
    return {};
  const auto dot = entry.rfind('.');
  // A dot at position 0 would leave an extension without a name, as in ".esp".
  if (dot == std::string_view::npos || dot == 0) return {};
  const std::string ext = utf8::ascii_lower(entry.substr(dot + 1));
  if (ext != "esp" && ext != "esm" && ext != "esl") return {};
  const std::uint64_t ord = enabled ? ++s.enabled_count : 0;
  // A statement that has run must be reset before SQLite accepts new bindings. The values follow
  // the column order of kCreate, and the line number is the primary key, so observing the same
  // number twice fails.
  s.insert->reset();
  TVL_TRY(s.insert->bind_all(line.number, utf8::ascii_lower(entry), entry, enabled, ord));
  return s.insert->run();
}

// Reads the listing lazily and builds one result per 16 plugins. A header that cannot be read
// lowers the status and is noted on the plugin and on the batch, while database errors,
// cancellation and a failing `page_end` end the whole call.
Result<BethesdaFileResult> Capture::batches(const Context& context, const DiagnosticFile& part,
                                            const runtime::CancellationToken& cancel, const PageEnd& page_end) {
  State& s = *state_;
  auto listing = TVL_TRY(s.conn->prepare(kListing));
  auto lookup = TVL_TRY(s.conn->prepare(kLookup));
  const auto next_row = [&]() -> Result<std::optional<ListedPlugin>> {
    if (!TVL_TRY(listing.step())) return std::optional<ListedPlugin>{};
    ListedPlugin row;
    row.name = TVL_TRY(listing.get<std::string>(0));
    row.line = static_cast<std::uint64_t>(TVL_TRY(listing.get<std::int64_t>(1)));
    row.ord = static_cast<std::uint64_t>(TVL_TRY(listing.get<std::int64_t>(2)));
    return std::optional<ListedPlugin>(std::move(row));
  };
  const auto check_cancel = [&]() -> Result<void> {
    if (cancel.is_cancelled()) return fail(AppError::cancelled());
    return {};
  };

  // One row is read ahead so that the loop knows whether a batch is the last. With 16 plugins the
  // single result is returned; with 17 the first goes to `page_end` and the second is returned. An
  // empty list still yields one result with its notes.
  std::optional<ListedPlugin> next = TVL_TRY(next_row());
  for (;;) {
    TVL_TRY(check_cancel());
    std::vector<ListedPlugin> batch;
    while (next && batch.size() < BATCH_PLUGINS) {
      batch.push_back(std::move(*next));
      next = TVL_TRY(next_row());
    }
    // Renewed for each batch and shared by its plugins: read_header() takes it by reference and
    // lowers it, so large headers early in a batch leave less for later ones.
    std::uint64_t budget = BATCH_HEADER_BUDGET;
    auto evidence = std::make_shared<BethesdaEvidence>();
    BethesdaFileResult result;
    evidence->status = s.incomplete ? BethesdaScanStatus::Partial : BethesdaScanStatus::Scanned;
    evidence->notes.emplace_back(NOTE_SCOPE);
    if (s.incomplete) evidence->notes.emplace_back(NOTE_INCOMPLETE);

    auto data = context.root("data");
    if (!data) {
      evidence->status = BethesdaScanStatus::Unavailable;
      evidence->notes.push_back(fmt::format("无法确认 Data 根: {}", data.error().display()));
      // Without a Data root `*data` must not be touched, so the plugins of this batch are dropped
      // and the loop below does not run.
      batch.clear();
    }
    for (const ListedPlugin& listed : batch) {
      TVL_TRY(check_cancel());
      const fs::path path = *data / listed.name;
      BethesdaPluginEvidence plugin;
      plugin.name = listed.name;
      plugin.path = paths::display_path(path);
      plugin.list_line = listed.line;
      plugin.load_order = listed.ord;
      auto header = read_header(context, path, budget);
      if (!header) {
        plugin.header_status = status_of(header.error().kind);
        const std::string note = header.error().note();
        plugin.notes.push_back(note);
        evidence->status = BethesdaScanStatus::Partial;
        evidence->notes.push_back(fmt::format("{}: {}", plugin.name, bounded_note(note)));
        evidence->plugins.push_back(std::move(plugin));
        continue;
      }
      plugin.masters = std::move(*header);
      for (const std::string& master : plugin.masters) {
        // Needed before each bind, because the statement is still positioned on the previous
        // master's row.
        lookup.reset();
        TVL_TRY(lookup.bind(1, utf8::ascii_lower(master)));
        if (!TVL_TRY(lookup.step())) {
          // In an incomplete list the name may stand on a truncated line, so its absence is not
          // reported.
          if (!s.incomplete) plugin.unlisted_masters.push_back(master);
        } else if (TVL_TRY(lookup.get<std::int64_t>(0)) == 0) {
          // Order numbers start at 1 in file order: a master with 5 under a plugin with 3 comes
          // too late. Equal numbers, a plugin that names itself, are not reported.
          plugin.disabled_masters.push_back(master);
        } else if (static_cast<std::uint64_t>(TVL_TRY(lookup.get<std::int64_t>(1))) > plugin.load_order) {
          plugin.masters_after_plugin.push_back(master);
        }
        const fs::path master_path = *data / master;
        // Presence is checked apart from the listing, so a master can be both unlisted and
        // missing. TVL_TRY returns from this lambda, which keeps a failed check local to one
        // master.
        auto present = [&]() -> Result<void> {
          TVL_TRY(context.guard(master_path));
          auto fd = TVL_TRY(safe_fs::platform::open_regular(master_path));
          return safe_fs::platform::verify_regular_at(fd.get(), master_path);
        }();
        if (!present) {
          const auto* io = present.error().io_error();
          // Just "no such file" counts as missing. Other failures, such as a refused path, leave
          // the question open and become a note.
          if (io && io->code == std::errc::no_such_file_or_directory)
            plugin.missing_masters.push_back(master);
          else
            plugin.notes.push_back(
                fmt::format("无法核对主文件 {}: {}", master, bounded_note(present.error().display())));
        }
      }
      // Copies what it needs out of `plugin`, so it has to be called before `plugin` is moved into
      // the evidence.
      const auto finding = [&](FindingKind kind, const std::vector<std::string>& masters) {
        auto f = std::make_shared<BethesdaFinding>();
        f->kind = kind;
        f->line = plugin.list_line;
        f->file = part.file;
        f->path = plugin.path;
        f->name = plugin.name;
        f->masters = masters;
        result.findings.push_back(std::move(f));
      };
      if (!plugin.missing_masters.empty()) finding(FindingKind::MissingMasters, plugin.missing_masters);
      // Unlisted masters get a note and a partial status but no finding, since something other
      // than this list may supply them.
      if (!plugin.unlisted_masters.empty()) {
        plugin.notes.emplace_back(kUnlistedNote);
        evidence->status = BethesdaScanStatus::Partial;
      }
      if (!plugin.disabled_masters.empty()) {
        plugin.notes.push_back(fmt::format("主文件已列出但未启用: {}", join(plugin.disabled_masters)));
        evidence->status = BethesdaScanStatus::Partial;
        finding(FindingKind::DisabledMasters, plugin.disabled_masters);
      }
      if (!plugin.masters_after_plugin.empty()) {
        plugin.notes.push_back(fmt::format("主文件在当前 Plugins.txt 中排在插件之后: {}", join(plugin.masters_after_plugin)));
        evidence->status = BethesdaScanStatus::Partial;
        finding(FindingKind::MastersAfterPlugin, plugin.masters_after_plugin);
      }
      evidence->plugins.push_back(std::move(plugin));
    }
    result.evidence = std::move(evidence);
    // The last result goes back to the caller and is not passed to `page_end`.
    if (!next) return result;
    TVL_TRY(page_end(std::move(result)));
  }
}

void register_analyzer(AnalyzerHooks& hooks) {
  // Each call makes a fresh capture with its own directory and database, so captures share
  // nothing.
  hooks.bethesda_capture = [](const Context&) -> Result<std::unique_ptr<BethesdaCapture>> {
    auto capture = TVL_TRY(Capture::create());
    return std::unique_ptr<BethesdaCapture>(std::move(capture));
  };
}

}  // namespace tvl::diagnostics::bethesda
