#pragma once
// tvl::diagnostics::bethesda — the analyzer of a Bethesda load order
// ("Plugins.txt"): while the paged reader reads the file in a diagnosis, the
// capture keeps every accepted entry in a private temporary database; after
// the last line it lists the enabled plugins in list order, 16 to a batch,
// reads each one's TES4 header from the game's Data directory (header.h),
// and checks every declared master: present in Data, listed, enabled, and
// listed before the plugin. Each batch gives a `BethesdaEvidence` (written
// as the diagnosis's "bethesdaPlugins") and findings that file themselves
// as causes.
//
// Only reads: nothing is sorted, enabled or edited; no archive, BSA/BA2,
// mod-organizer VFS or other directory is looked at.
//
// Thread safety: a capture and its database belong to the one worker that
// reads the load-order file. The records are plain values.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/error.h"
#include "base/json/json.h"
#include "diagnostics/diagnostics_pages/analyzers.h"
#include "diagnostics/diagnostics_pages/records.h"
#include "platform/runtime/cancellation.h"

namespace tvl::diagnostics::bethesda {

// "scanned", "partial", "unavailable"
enum class BethesdaScanStatus : std::uint8_t { Scanned, Partial, Unavailable };
std::span<const std::string_view> json_variants(BethesdaScanStatus);

// "parsed", "missing", "unreadable", "invalid", "limited"
enum class PluginHeaderStatus : std::uint8_t { Parsed, Missing, Unreadable, Invalid, Limited };
std::span<const std::string_view> json_variants(PluginHeaderStatus);

struct BethesdaPluginEvidence {
  std::string name;
  std::string path;
  bool enabled = true;
  std::uint64_t list_line = 0;   // "listLine"
  std::uint64_t load_order = 0;  // "loadOrder"
  PluginHeaderStatus header_status = PluginHeaderStatus::Parsed;  // "headerStatus"
  std::vector<std::string> masters;
  std::vector<std::string> missing_masters;       // "missingMasters"
  std::vector<std::string> unlisted_masters;      // "unlistedMasters"
  std::vector<std::string> disabled_masters;      // "disabledMasters"
  std::vector<std::string> masters_after_plugin;  // "mastersAfterPlugin"
  std::vector<std::string> notes;
};
void json_write(json::Writer& w, const BethesdaPluginEvidence& p);

// The result of one batch of plugins.
struct BethesdaEvidence final : AnalyzerEvidence {
  BethesdaScanStatus status = BethesdaScanStatus::Scanned;
  std::vector<BethesdaPluginEvidence> plugins;
  std::vector<std::string> notes;
  void write(json::Writer& w) const override;
};

enum class FindingKind : std::uint8_t { MissingMasters, DisabledMasters, MastersAfterPlugin };

// One problem of one plugin; never written as JSON.
struct BethesdaFinding final : diagnostics::BethesdaFinding {
  FindingKind kind = FindingKind::MissingMasters;
  std::uint64_t line = 0;
  std::string file;  // the load-order file as its record shows it
  std::string path;  // the plugin's path text
  std::string name;
  std::vector<std::string> masters;
  // Files the finding's evidence under its cause.
  void add_to(Diagnosis& diagnosis, const ReadOptions& options) const override;
};

inline constexpr std::size_t BATCH_PLUGINS = 16;
inline constexpr std::uint64_t BATCH_HEADER_BUDGET = 4194304;
inline constexpr std::string_view NOTE_SCOPE =
    "只读取 Plugins.txt 中声明且启用的 Data/*.esp|*.esm|*.esl；不扫描归档、BSA/BA2、MO2/VFS 或其他目录。";
inline constexpr std::string_view NOTE_INCOMPLETE = "Plugins.txt 读取不完整；仅对已结束的物理行尝试解析。";

// The running capture of one load-order file.
class Capture final : public BethesdaCapture {
 public:
  // A capture with its temporary "plugins.sqlite" in a new private
  // directory. Io when the directory cannot be made, Db when the database
  // cannot be opened or prepared; nothing is left behind on failure.
  static Result<std::unique_ptr<Capture>> create();
  ~Capture() override;

  // Records an accepted entry; Db when the insert fails.
  Result<void> observe(const LineView& line) override;
  // The batches (see the module comment); every batch but the last goes to
  // `page_end`. Cancelled, Db, or the page end's error.
  Result<BethesdaFileResult> batches(const Context& context, const DiagnosticFile& part,
                                     const runtime::CancellationToken& cancel, const PageEnd& page_end) override;

  struct State;

 private:
  explicit Capture(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// Registers the analyzer's hook (the diagnostics start-up component's
// table calls it).
void register_analyzer(AnalyzerHooks& hooks);

}  // namespace tvl::diagnostics::bethesda
