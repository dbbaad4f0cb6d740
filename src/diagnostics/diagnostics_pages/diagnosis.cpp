// The diagnosis records, their filing operations and JSON forms.

#include <algorithm>
#include <array>

#include "diagnostics/diagnostics_pages/diagnosis.h"

namespace tvl::diagnostics {

// The unnamed parameter only selects the overload. Names stand in enumerator order, for example
// MissingFile is 3 and "missing_file" is at index 3, so a change to the enum needs the same change
// here.
std::span<const std::string_view> json_variants(CauseKind) {
  static constexpr std::array<std::string_view, 7> names = {"loader",     "version",     "dependency", "missing_file",
                                                            "load_order", "transaction", "unknown"};
  return names;
}
std::span<const std::string_view> json_variants(Basis) {
  static constexpr std::array<std::string_view, 3> names = {"observed", "heuristic", "unknown"};
  return names;
}

void json_write(json::Writer& w, const Evidence& e) {
  w.begin_object()
      .field("id", e.id)
      .field("file", e.file)
      .field("line", e.line)
      .field("text", e.text)
      .field("source", e.source)
      .end_object();
}

void json_write(json::Writer& w, const Cause& c) {
  w.begin_object()
      .field("kind", c.kind)
      .field("basis", c.basis)
      .field("summary", c.summary)
      .field("evidenceIds", c.evidence_ids)
      .end_object();
}

void json_write(json::Writer& w, const FileOpsInput& f) {
  w.begin_object().field("ops", f.ops).field("summary", f.summary).end_object();
}

void json_write(json::Writer& w, const RepairSuggestion& s) {
  w.begin_object()
      .field("kind", s.kind)
      .field("description", s.description)
      .field("requiresConfirmation", s.requires_confirmation)
      .field("fileOpsInput", s.file_ops_input)
      .end_object();
}

void Diagnosis::add(const ReadOptions& options, CauseKind kind, Basis basis, const std::filesystem::path& file,
                    std::optional<std::uint64_t> line, std::string_view text, std::string_view source,
                    std::string_view summary) {
  // The limit is tested before anything is changed, so a refused item leaves neither an evidence
  // entry nor an empty cause behind.
  if (evidence.size() >= options.max_evidence) {
    logs.truncated = true;
    return;
  }
  // Ids count from the current size: with two items filed, the next is "e3". They stay unique only
  // while evidence is appended and not removed between calls.
  std::string id = "e" + std::to_string(evidence.size() + 1);
  evidence.push_back({id, file, line, bounded_text(text, options.max_line_chars).first, std::string(source)});
  // Two lines filed with the same kind, basis and summary give one cause listing "e1" and "e2". A
  // different basis alone starts a second cause.
  const auto cause = std::ranges::find_if(
      causes, [&](const Cause& c) { return c.kind == kind && c.basis == basis && c.summary == summary; });
  if (cause != causes.end()) cause->evidence_ids.push_back(std::move(id));
  else causes.push_back({kind, basis, std::string(summary), {std::move(id)}});
}

void Diagnosis::unknown(std::string_view text) {
  // The text is cut before the duplicate search, so two texts that differ only beyond the bound
  // count as one entry. A cut sets the truncated flag even when the entry turns out to be a
  // duplicate.
  auto [bounded, cut] = bounded_text(text, UNKNOWN_CHARS);
  if (cut) logs.truncated = true;
  if (std::ranges::find(unknowns, bounded) != unknowns.end()) return;
  // One place is kept for the closing notice: 63 distinct texts are stored, the 64th is replaced
  // by UNKNOWNS_FULL, and later ones only set the flag.
  if (unknowns.size() < MAX_UNKNOWNS - 1) {
    unknowns.push_back(std::move(bounded));
    return;
  }
  logs.truncated = true;
  if (unknowns.size() == MAX_UNKNOWNS - 1) unknowns.emplace_back(UNKNOWNS_FULL);
}

void json_write(json::Writer& w, const Diagnosis& d) {
  w.begin_object();
  w.field("gameId", d.game_id);
  w.field("status", d.status);
  w.field("causes", d.causes);
  w.field("evidence", d.evidence);
  w.field("repairSuggestions", d.repair_suggestions);
  w.field("logs", d.logs);
  w.field("unknowns", d.unknowns);
  // The key is written only inside the test, so an absent analyzer record leaves no member at all
  // rather than a null.
  if (d.fabric_startup) d.fabric_startup->write(w.key("fabricStartup"));
  if (d.fabric_disk) d.fabric_disk->write(w.key("fabricDisk"));
  if (d.bethesda_plugins) d.bethesda_plugins->write(w.key("bethesdaPlugins"));
  w.end_object();
}

Result<std::string> diagnosis_text(const Diagnosis& d) { return json::to_text(d); }

}  // namespace tvl::diagnostics
