// Installed-package provenance: registry row, deployment record, and the
// two reviewed plans behind the installed files.
#include "publishing/plugin_publish/provenance.h"

#include <optional>
#include <tuple>
#include <vector>

#include "files/transaction/write_lock.h"
#include "games/plugins/plugins.h"
#include "store/db/db.h"

namespace tvl::plugin_publish {

namespace fs = std::filesystem;

namespace installed_provenance_records {

// Traces an installed package back to the transactions that produced its files. prove_installed
// takes the write lock, checks the registry row, reads and parses the files, then hands those same
// bytes to installed_provenance. That function finds a committed deployment recording the same
// contents and follows it back to a registered draft. verify_plan runs once per copy: draft folder
// to installed folder, then scratch folder to draft folder. The first failed check ends the proof
// with its error, and the record readers ignore keys they do not need.
Result<void> json_read(json::Node in, Content& out) {
  json::ObjectReader r(in, "Content", json::Unknown::Ignore);
  r.required("adapterJson", out.adapter_json).required("skillMarkdown", out.skill_markdown).required("hashes", out.hashes);
  return r.finish();
}

Result<void> json_read(json::Node in, Deployment& out) {
  json::ObjectReader r(in, "Deployment", json::Unknown::Ignore);
  r.required("schemaVersion", out.schema_version).required("content", out.content);
  return r.finish();
}

}  // namespace installed_provenance_records

namespace {

// Builds a path below the data root from its parts, so an expected location comes from the ids and
// the slug and can be compared with a stored one.
fs::path data_path(const transaction::FileEngine& engine, std::initializer_list<std::string_view> parts) {
  fs::path p = engine.paths().root();
  for (auto part : parts) p /= std::string(part);
  return p;
}

// Paths compared component by component.
bool same_path(const fs::path& a, const fs::path& b) {
  // The four-iterator form of std::equal also compares lengths, so a path that is a mere prefix of
  // the other is unequal and neither range is read past its end.
  return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

}  // namespace

Result<void> verify_plan(const transaction::FilePlan& plan, std::string_view transaction_id, const fs::path& source_dir,
                         const fs::path& destination_dir, const FilePair& files) {
  // The count is checked first because the loop below looks up just the wanted files; a third
  // entry would otherwise go unnoticed.
  if (plan.id != transaction_id || !plan.requires_review || plan.entries.size() != 2) {
    // fault: the plans and deployment rows are written only by this program
    return std::unexpected(AppError::invalid("Installed publication provenance is not a reviewed two-file plan"));
  }
  // The entries may stand in either order, since each file is searched for by its full source and
  // destination. An entry for SKILL.md has to run from source_dir/SKILL.md to
  // destination_dir/SKILL.md; matching one end is not enough.
  for (const auto& file : files) {
    const transaction::PlannedEntry* found = nullptr;
    for (const auto& entry : plan.entries) {
      if (entry.operation.op == transaction::Op::Copy && same_path(entry.operation.src, source_dir / file.name) &&
          same_path(entry.operation.dst, destination_dir / file.name)) {
        found = &entry;
        break;
      }
    }
    // fault: the plans and deployment rows are written only by this program
    if (!found) return std::unexpected(AppError::invalid("Installed publication plan paths differ"));
    // The source fingerprint is optional, so its presence is tested before its fields. Kind, size
    // and hash must agree with the file read now, which ties the plan to these bytes as well as to
    // these paths.
    const auto& fp = found->source;
    if (!fp || fp->kind != "file" || fp->size != file.size || fp->sha256 != file.sha256) {
      // fault: the plans and deployment rows are written only by this program
      return std::unexpected(conflict("Installed publication plan hashes differ"));
    }
  }
  return {};
}

Result<std::string> installed_provenance(const transaction::FileEngine& engine, std::string_view slug,
                                         const fs::path& installed_dir, const FilePair& files) {
  // The same slug and path can have several deployments, for example after an update and a return
  // to older contents. Newest first means the latest one with matching contents wins. The join
  // drops deployments whose file transaction is not committed.
  const auto ids = TVL_TRY(engine.db().conn()->query_all<std::string>(
      "SELECT p.transaction_id FROM plugin_deployments p JOIN file_transactions f ON f.id=p.transaction_id "
      "WHERE p.slug=?1 AND p.install_path=?2 AND f.status='committed' ORDER BY p.rowid DESC",
      slug, installed_dir.string()));
  std::optional<std::string> deployment;
  for (const auto& id : ids) {
    // The record is fetched one id at a time, so older package texts are not loaded once a match
    // is found. A query or parse error ends the search; a readable record that differs moves it on
    // to the next id.
    const auto text = TVL_TRY(engine.db().conn()->query_row<std::string>(
        "SELECT package_json FROM plugin_deployments WHERE transaction_id=?1", id));
    const auto record = TVL_TRY(json::from_text<installed_provenance_records::Deployment>(text));
    const auto& c = record.content;
    // files[0] is the adapter and files[1] the skill text, so the order of the pair matters here.
    // Both the full texts and the hashes have to agree.
    if (record.schema_version == 1 && c.adapter_json == files[0].text && c.skill_markdown == files[1].text &&
        c.hashes.adapter_sha256 == files[0].sha256 && c.hashes.skill_sha256 == files[1].sha256) {
      deployment = id;
      break;
    }
  }
  if (!deployment) {
    return std::unexpected(AppError::denied("Installed external package has no matching committed deployment")
                               .keyed("publication.installed_no_deployment", {}));
  }
  const auto plan = TVL_TRY(engine.get_plan(*deployment));
  // Emptiness is tested before entries[0] is touched, and the parent path must exist because the
  // draft folder is taken from it next.
  if (plan.entries.empty() || plan.entries[0].operation.op != transaction::Op::Copy ||
      !plan.entries[0].operation.src.has_parent_path()) {
    // fault: the plans and deployment rows are written only by this program
    return std::unexpected(AppError::invalid("Deployment has no draft source"));
  }
  // The draft folder is not passed in; it is recovered from the first copy. A source of
  // D/adapter.json gives D, which is then looked up among the registered drafts.
  const fs::path recorded_draft = plan.entries[0].operation.src.parent_path();
  // The extra parentheses keep the comma between the tuple's template arguments inside one macro
  // argument.
  const auto row = TVL_TRY((engine.db().conn()->query_optional<std::tuple<std::string, std::string>>(
      "SELECT id,write_transaction_id FROM plugin_drafts WHERE slug=?1 AND path=?2", slug, recorded_draft.string())));
  if (!row)
    return std::unexpected(
        AppError::invalid("Deployment draft provenance is missing").keyed("publication.installed_no_draft", {}));
  const auto& [draft_id, write_id] = *row;
  // The id becomes a path component below, so its form is checked before the path is built.
  TVL_TRY(validate_id(draft_id, "draft"));
  const auto draft_dir = data_path(engine, {"staging", "plugin-drafts", draft_id, slug});
  // fault: the plans and deployment rows are written only by this program
  if (!same_path(recorded_draft, draft_dir)) return std::unexpected(AppError::invalid("Deployment draft source path differs"));
  // First link: the deployment copied these files from the draft folder to the installed folder.
  TVL_TRY(verify_plan(plan, *deployment, draft_dir, installed_dir, files));
  const auto write_plan = TVL_TRY(engine.get_plan(write_id));
  // Second link: the draft's own write transaction copied the same files from its scratch folder.
  // The draft folder is the source in the first link and the destination here, which joins the
  // two.
  TVL_TRY(verify_plan(write_plan, write_id, data_path(engine, {"staging", "plugin-scratch", draft_id}), draft_dir, files));
  return *deployment;
}

Result<Proof> prove_installed(const transaction::FileEngine& engine, std::string_view slug) {
  // The slug is validated before it is used in a path or a query.
  TVL_TRY(plugins::validate_slug(slug));
  Proof proof;
  // Taken before the registry read and kept in the returned proof, so the row, the files and the
  // plans are examined under one hold of the lock, which lasts as long as the caller keeps the
  // proof.
  proof.lock = transaction::write_lock();
  const auto installed_dir = data_path(engine, {"plugins", "games", slug});
  const auto row = TVL_TRY((engine.db().conn()->query_optional<std::tuple<std::string, bool, std::string, std::string, std::string>>(
      "SELECT source,validated,install_path,adapter_json,version FROM plugins WHERE slug=?1", slug)));
  if (!row)
    return std::unexpected(AppError::not_found("Installed package")
                               .keyed("publication.installed_not_found", {{"slug", std::string(slug)}}));
  const auto& [source, validated, install_path, adapter_json, version] = *row;
  // The stored install path must be the one derived from the slug; a row pointing elsewhere is
  // refused before any file is read.
  if (!validated || !same_path(fs::path(install_path), installed_dir) || source != "external") {
    return std::unexpected(AppError::denied("Installed package is unverified or has unknown ownership")
                               .keyed("publication.installed_unverified", {}));
  }
  proof.files = TVL_TRY(read_files(engine, installed_dir));
  const auto package = TVL_TRY(plugins::parse_package(slug, proof.files[0].text, proof.files[1].text));
  // The version column and the stored adapter JSON are compared separately with the parsed file,
  // so both registry columns must agree with what is on disk.
  if (package.adapter.version != version ||
      !TVL_TRY(plugins::matches_registered_adapter(adapter_json, package.adapter))) {
    return std::unexpected(
        conflict("Installed adapter differs from its registry entry").keyed("publication.installed_differs", {}));
  }
  // Passes on the bytes already read and parsed instead of reading again, so the checks and the
  // returned proof concern the same contents.
  auto deployment = TVL_TRY(installed_provenance(engine, slug, installed_dir, proof.files));
  proof.source.value = InstalledSource{std::string(slug), source, std::move(deployment)};
  proof.slug = std::string(slug);
  return proof;
}

}  // namespace tvl::plugin_publish
