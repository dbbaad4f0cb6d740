#pragma once
// tvl::diagnostics::fabric — what the Fabric mod loader wrote to a
// Minecraft instance's "logs/latest.log": whether it started exactly once
// and with which game and loader versions, which mods it says it loaded,
// and whether mod resolution failed (the failure's report is read by
// failure.h).
//
// Two steps: a `Capture` is fed every physical line while the paged reader
// reads the file in a diagnosis and keeps only the few lines that matter
// (at most two start-up lines, two marker lines and the window after the
// first marker); `finish` interprets them into a `FabricEvidence`. Nothing
// here fails: what is not recognised shows in the evidence's status. All
// tests are plain byte comparisons.
//
// Thread safety: plain values owned by the reading worker.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/json.h"
#include "diagnostics/diagnostics_pages/analyzers.h"
#include "diagnostics/diagnostics_pages/records.h"

namespace tvl::diagnostics::fabric {

// One log record: "[HH:MM:SS] [thread/LEVEL]: message" or
// "[HH:MM:SS] [thread/LEVEL] (logger) message". Views into the line.
struct Record {
  std::string_view thread;
  std::string_view level;
  std::string_view message;
  std::optional<std::string_view> logger;

  // The record of a line's text, or none when the text is free text.
  static std::optional<Record> parse(std::string_view text);
  // Thread "main", level "ERROR", logger absent or "FabricLoader".
  bool is() const;
};

bool valid_id(std::string_view text);
bool valid_version(std::string_view text);
bool startup_marker(std::string_view message, bool truncated);
bool selection_marker(std::string_view message, bool truncated);
// The count of a "Loading N mods:" header, at most 4096.
std::optional<std::uint64_t> selection_count(std::string_view message);

// "unavailable", "unrecognized", "startup_observed", "selection_reported",
// "partial_selection", "resolution_failed", "ambiguous"
enum class FabricStatus : std::uint8_t {
  Unavailable,
  Unrecognized,
  StartupObserved,
  SelectionReported,
  PartialSelection,
  ResolutionFailed,
  Ambiguous,
};
std::span<const std::string_view> json_variants(FabricStatus);

struct FabricMod {
  std::string id;
  std::string version;
  std::uint64_t line = 0;
  bool nested = false;
  bool operator==(const FabricMod&) const = default;
};
void json_write(json::Writer& w, const FabricMod& mod);

inline constexpr std::size_t MAX_MODS = 4096;

// The analyzer's result; written as the diagnosis's "fabricStartup".
struct FabricEvidence final : FabricStartup {
  FabricStatus status = FabricStatus::Unavailable;
  std::string file = "logs/latest.log";
  std::optional<std::string> modified_at;  // "modifiedAt"
  std::optional<std::string> game_version;    // "gameVersion"
  std::optional<std::string> loader_version;  // "loaderVersion"
  std::optional<std::uint64_t> startup_line;    // "startupLine"
  std::optional<std::uint64_t> selection_line;  // "selectionLine"
  std::optional<std::uint64_t> failure_line;    // "failureLine"
  std::optional<std::uint64_t> declared_count;  // "declaredCount"
  std::vector<FabricMod> mods;
  std::uint64_t omitted_count = 0;  // "omittedCount"

  // The evidence of `file` with `status` and nothing found.
  static FabricEvidence empty(const DiagnosticFile& file, FabricStatus status);
  FabricEvidence clone() const { return *this; }

  void write(json::Writer& w) const override;
  std::size_t mod_count() const override { return mods.size(); }
  std::shared_ptr<const FabricStartup> with_mods(std::size_t first, std::size_t count) const override;
};

// What `finish` found: the evidence, and the failure (the failure line and
// its dependency details) exactly when `failure_line` is set.
struct Finished {
  FabricEvidence evidence;
  std::optional<FabricFailure> failure;
};

inline constexpr std::size_t STORED_LINE_BYTES = 1024;

// The running capture of one "logs/latest.log".
class Capture final : public FabricCapture {
 public:
  void observe(const LineView& line) override;
  // Interprets the stored lines; `file` gives the kind, read status and
  // modification time. Consumes what was stored.
  Finished finish_evidence(const DiagnosticFile& file);
  FabricFileResult finish(const DiagnosticFile& part) override;

  const std::vector<LogLine>& lines() const { return lines_; }

 private:
  std::vector<LogLine> lines_;
  std::uint64_t remaining_ = 0;
  std::uint8_t startups_ = 0;
  std::uint8_t markers_ = 0;
};

// Registers the analyzer's hooks (the diagnostics start-up component's
// table calls it).
void register_analyzer(AnalyzerHooks& hooks);

}  // namespace tvl::diagnostics::fabric
