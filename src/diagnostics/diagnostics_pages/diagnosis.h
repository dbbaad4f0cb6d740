#pragma once
// tvl::diagnostics diagnosis — the answer of a diagnosis: what was read,
// the evidence seen in it grouped into causes, the repair suggestions (all
// needing the user's confirmation), and what could not be verified. Every
// rule files evidence through `Diagnosis::add` and unverifiable points
// through `Diagnosis::unknown`, which bound the untrusted text they carry.
//
// The JSON form keeps the declared member order; the analyzer members are
// left out when absent.
//
// Thread safety: plain values. No locks.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/json.h"
#include "diagnostics/diagnostics_pages/analyzers.h"
#include "diagnostics/diagnostics_pages/records.h"
#include "files/transaction/records.h"

namespace tvl::diagnostics {

// In this order; repair suggestions follow it.
enum class CauseKind : std::uint8_t { Loader, Version, Dependency, MissingFile, LoadOrder, Transaction, Unknown };
// "loader", "version", "dependency", "missing_file", "load_order", "transaction", "unknown"
std::span<const std::string_view> json_variants(CauseKind);

enum class Basis : std::uint8_t { Observed, Heuristic, Unknown };
std::span<const std::string_view> json_variants(Basis);  // "observed", "heuristic", "unknown"

struct Evidence {
  std::string id;  // "e1", "e2", … by position in the diagnosis
  std::filesystem::path file;
  std::optional<std::uint64_t> line;
  std::string text;
  std::string source;
};
void json_write(json::Writer& w, const Evidence& e);

struct Cause {
  CauseKind kind = CauseKind::Unknown;
  Basis basis = Basis::Unknown;
  std::string summary;
  std::vector<std::string> evidence_ids;  // "evidenceIds"
};
void json_write(json::Writer& w, const Cause& c);

// The input of a reviewed file plan a suggestion could carry; no rule fills
// one today.
struct FileOpsInput {
  std::vector<transaction::FileOp> ops;
  std::string summary;
};
void json_write(json::Writer& w, const FileOpsInput& f);

struct RepairSuggestion {
  CauseKind kind = CauseKind::Unknown;
  std::string description;
  bool requires_confirmation = true;         // "requiresConfirmation"
  std::optional<FileOpsInput> file_ops_input;  // "fileOpsInput", null when none
};
void json_write(json::Writer& w, const RepairSuggestion& s);

inline constexpr std::size_t MAX_UNKNOWNS = 64;
inline constexpr std::size_t UNKNOWN_CHARS = 2048;
inline constexpr std::string_view UNKNOWNS_FULL = "未知项达到 64 条上限；其他不可验证项已省略。";

struct Diagnosis {
  std::string game_id;               // "gameId"
  std::string status = "unknown";    // "unknown" or "findings"
  std::vector<Cause> causes;
  std::vector<Evidence> evidence;
  std::vector<RepairSuggestion> repair_suggestions;  // "repairSuggestions"
  LogReport logs;
  std::vector<std::string> unknowns;
  std::shared_ptr<const FabricStartup> fabric_startup;     // "fabricStartup", left out when absent
  std::shared_ptr<const AnalyzerEvidence> fabric_disk;     // "fabricDisk", left out when absent
  std::shared_ptr<const AnalyzerEvidence> bethesda_plugins;  // "bethesdaPlugins", left out when absent

  // Files one evidence item under the cause of (kind, basis, summary),
  // creating the cause when it is new. Uses `options.max_evidence` (at that
  // count nothing is added and `logs.truncated` is set) and
  // `options.max_line_chars` (the text's bound).
  void add(const ReadOptions& options, CauseKind kind, Basis basis, const std::filesystem::path& file,
           std::optional<std::uint64_t> line, std::string_view text, std::string_view source,
           std::string_view summary);
  // Records what could not be verified, once, at most 64 entries (the last
  // one then says so), each cut to 2048 characters.
  void unknown(std::string_view text);
};
void json_write(json::Writer& w, const Diagnosis& d);

// The compact JSON text of a diagnosis (the response body of a diagnosis
// page); Json when a path is not UTF-8.
Result<std::string> diagnosis_text(const Diagnosis& d);

}  // namespace tvl::diagnostics
