// Copy layers of installs and the shared-install rollback judgement.

#include <tuple>

#include "base/paths/paths.h"
#include "files/transaction_install_history/transaction_install_history.h"
#include "store/db/db.h"

namespace tvl::transaction::install_history {

namespace {

// Decides whether an install's copy transaction may be offered for rollback when other installs
// wrote the same paths. install_copy_layers loads the committed plan and journal, matches them
// with the manifest and turns each entry into a layer stored under a path key.
// shared_install_rollback does this for the install and for every other install passed in, then
// follows the layers downwards at each shared path. A mismatch or an ambiguous order ends in an
// error, and the transaction id is returned only after all paths pass.
constexpr std::string_view kInstallTransaction =
    "SELECT f.id,f.plan_json,f.journal_json FROM install_transactions a\n"
    "                 JOIN file_transactions f ON f.id=a.transaction_id\n"
    "                 WHERE a.install_id=?1 AND a.action='install' GROUP BY a.install_id\n"
    "                 HAVING count(*)=1 AND f.game_id=?2 AND f.status='committed'";

// Folds separators and ASCII case, so "Mods\A.DLL" and "mods/a.dll" both give "mods/a.dll".
// Letters outside ASCII keep their case.
std::string builtin_path_key(const fs::path& path) {
  std::string key = paths::display_path(path);
  for (auto& c : key) {
    if (c == '\\') c = '/';
    else if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return key;
}

// Layers are stored and looked up through this one function; a key built any other way could miss
// its layer and be reported as incomplete().
std::string key_of(const Hooks& hooks, const fs::path& path) {
  return hooks.path_key ? hooks.path_key(path) : builtin_path_key(path);
}

// One layer lies directly under another when the upper copy moved away
// exactly the file the lower copy had placed, with the content it placed.
bool lies_under(const CopyLayer& upper, const CopyLayer& lower) {
  // Both halves are needed: content alone would accept a different file with equal bytes, identity
  // alone a file whose bytes changed in place. A layer that replaced nothing has no layer under
  // it.
  return upper.retained_identity && *upper.retained_identity == lower.output_identity && upper.replaced_content &&
         *upper.replaced_content == lower.output_content;
}

}  // namespace

CopyLayer CopyLayer::from(const transaction::CopyLayer& layer) {
  CopyLayer out{layer.identity, layer.content, std::nullopt, std::nullopt};
  if (layer.previous) {
    out.retained_identity = layer.previous->identity;
    out.replaced_content = layer.previous->content;
  }
  return out;
}

// fault: an install's records are written together with its journal
AppError incomplete() { return AppError::conflict("安装清单、复制计划与事务日志无法对应"); }

Result<CopyLayers> install_copy_layers(const FileEngine& engine, const InstalledMod& install, Validation validation,
                                       const Hooks& hooks) {
  std::string transaction_id;
  FilePlan plan;
  std::vector<JournalEntry> journal;
  {
    auto conn = engine.db().conn();
    // The query gives no row when the install has no install transaction or several, when the game
    // differs, or when the transaction is not committed. All of these are refused alike.
    auto row = TVL_TRY((conn->query_optional<std::tuple<std::string, std::string, std::string>>(
        kInstallTransaction, install.id, install.game_id)));
    if (!row) return fail(incomplete());
    auto& [id, plan_json, journal_json] = *row;
    transaction_id = std::move(id);
    journal = TVL_TRY(FileEngine::decode_journal(*conn, transaction_id, journal_json));
    plan = TVL_TRY(from_json<FilePlan>(plan_json));
  }
  const std::size_t count = plan.entries.size();
  // Equal, non-zero counts let the loop below pair plan and journal by index.
  if (plan.id != transaction_id || count == 0 || count != journal.size() || count != install.files.size())
    return fail(incomplete());

  std::map<fs::path, InstalledFile> manifest;
  if (hooks.checked_manifest) {
    manifest = TVL_TRY(hooks.checked_manifest(engine, install));
  } else {
    // emplace keeps the first of two files with the same path. The map then holds fewer paths than
    // the plan has entries, so an extract in the loop comes up empty and the history is refused.
    for (const auto& file : install.files) manifest.emplace(file.path, file);
  }

  CopyLayers out{transaction_id, {}};
  for (std::size_t i = 0; i < count; ++i) {
    const PlannedEntry& planned = plan.entries[i];
    const JournalEntry& record = journal[i];
    if (planned.operation.op != Op::Copy) return fail(incomplete());
    const fs::path& destination = planned.operation.dst;
    // Taken out, so that a second entry for the same destination fails.
    auto node = manifest.extract(destination);
    if (node.empty()) return fail(incomplete());
    const InstalledFile& file = node.mapped();
    if (!planned.source) return fail(incomplete());
    const Fingerprint& source = *planned.source;
    // The journal repeats the planned entry in full, and any difference refuses the install, as
    // does an entry that is not done or a source that is not a single file.
    if (record.state != JournalState::Done || !(record.entry == planned) || source.kind != "file")
      return fail(incomplete());
    if (file.sha256 != source.sha256 || file.size != source.size) return fail(incomplete());
    // Compares optionals, so a path that was new to both records matches as empty on both sides.
    if (file.before != planned.before) return fail(incomplete());
    const auto layer = TVL_TRY(record.copy_layer(destination, source));
    out.layers.insert_or_assign(key_of(hooks, destination), CopyLayer::from(layer));
  }

  // The dry runs come last, once the records are known to agree. Other installs skip them because
  // their transactions are not the ones to be rolled back.
  if (validation == Validation::RollbackDryRuns) {
    TVL_TRY(engine.validate_rollback_payloads(journal));
    TVL_TRY(engine.validate_committed_rollback(journal));
  }
  return out;
}

Result<std::string> shared_install_rollback(const FileEngine& engine, const InstalledMod& install,
                                            std::span<const InstallFileInspection> inspections,
                                            std::span<const InstalledMod> others, const Hooks& hooks) {
  // The walk further down starts from this install's layer as the topmost one, which holds only if
  // the file on disk is still its output.
  for (const auto& inspection : inspections)
    if (inspection.state != "owned")
      return fail(AppError::conflict("当前文件与此安装的输出不符：" + paths::display_path(inspection.path))
                      .keyed("install.output_differs", {{"path", paths::display_path(inspection.path)}}));

  const CopyLayers own = TVL_TRY(install_copy_layers(engine, install, Validation::RollbackDryRuns, hooks));
  std::map<std::string, CopyLayers> other_layers;
  for (const auto& other : others) {
    if (other.game_id != install.game_id || other.status != "enabled")
      return fail(AppError::conflict("共享路径涉及其他游戏或未完整部署的安装"));
    other_layers.insert_or_assign(other.id,
                                  TVL_TRY(install_copy_layers(engine, other, Validation::RecordsOnly, hooks)));
  }

  for (const auto& inspection : inspections) {
    if (inspection.other_install_ids.empty()) continue;
    const std::string key = key_of(hooks, inspection.path);
    const auto mine = own.layers.find(key);
    if (mine == own.layers.end()) return fail(incomplete());
    std::map<std::string, const CopyLayer*> remaining;
    for (const auto& id : inspection.other_install_ids) {
      const auto layers = other_layers.find(id);
      if (layers == other_layers.end()) return fail(incomplete());
      const auto layer = layers->second.layers.find(key);
      if (layer == layers->second.layers.end()) return fail(incomplete());
      // The pointer refers into other_layers, which is not changed after the loop above, so it
      // stays valid. An id listed twice collapses into one entry.
      remaining.insert_or_assign(id, &layer->second);
    }

    const CopyLayer* current = &mine->second;
    // Each pass must find exactly one layer directly under the current one. If this install
    // overwrote B and B overwrote C, the passes pick B, then C, and remaining is empty. If
    // something else wrote between this install and B, there are no candidates and the order is
    // refused; two matches are refused as well. Each pass erases one entry, so the loop ends.
    while (!remaining.empty()) {
      auto below = remaining.end();
      std::size_t candidates = 0;
      for (auto it = remaining.begin(); it != remaining.end(); ++it) {
        if (!lies_under(*current, *it->second)) continue;
        ++candidates;
        below = it;
      }
      if (candidates != 1)
        return fail(AppError::conflict("无法核实共享文件的覆盖顺序：" + paths::display_path(inspection.path))
                        .keyed("install.shared_order_unknown", {{"path", paths::display_path(inspection.path)}}));
      // Has to precede the erase, which invalidates the iterator; the layer itself lives in
      // other_layers and survives.
      current = below->second;
      remaining.erase(below);
    }
  }
  // Also reached when no path is shared: the ownership check and the install's own dry runs then
  // decide alone.
  return own.transaction_id;
}

}  // namespace tvl::transaction::install_history
