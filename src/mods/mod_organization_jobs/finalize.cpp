// Organization at the commit of an install's file transaction.
#include "mods/mod_organization_jobs/finalize.h"

#include <algorithm>

#include "files/transaction/engine.h"
#include "files/transaction/participant.h"
#include "mods/mod_organization/clean.h"
#include "mods/mod_organization/local_tags.h"
#include "mods/mod_organization/tags.h"
#include "mods/mod_organization_fallback/fallback.h"
#include "mods/mod_organization_jobs/jobs.h"
#include "mods/mod_organization_jobs/jobs_impl.h"
#include "mods/mod_organization_jobs/text_rules.h"
#include "store/app_locale/app_locale.h"
#include "store/db/db.h"

namespace tvl::mod_organization {

namespace jobs = mod_organization_jobs;
namespace fallback = mod_organization_fallback;
using jobs::detail::file_paths;
using jobs::detail::parse_or_null;
using jobs::detail::string_member;

namespace {

// The earlier install whose tags may be carried over. `locale` comes from its job or, failing
// that, from its metadata, and may be absent; `edited` reflects the stored tags_edited flag.
struct Predecessor {
  std::string id;
  std::optional<std::string> locale;
  bool edited = false;
};

bool trusted_name(std::string_view name) { return jobs::meaningful_title(name) && jobs::semantic_name(name); }

// Picks at most one earlier install of the same game that counts as the same mod. The install this
// transaction replaced comes first; after it, the most recently finished one wins, with rowid
// breaking ties.
Result<std::optional<Predecessor>> predecessor(db::Connection& conn, std::string_view txn, std::string_view install_id,
                                               std::string_view game_id, std::string_view source,
                                               const std::optional<std::string>& library_id,
                                               const std::optional<std::string>& source_mod_id,
                                               const std::optional<std::string>& sha) {
  using Row = std::tuple<std::string, std::optional<std::string>, std::int64_t>;
  // When the transaction replaced nothing this yields NULL: the comparison in WHERE is then not
  // true, and the COALESCE in ORDER BY ranks all candidates alike.
  static constexpr std::string_view kReplaced =
      "(SELECT replaced_install_id FROM install_replacements WHERE transaction_id=?1)";
  // The first AND group asks whether the candidate was ever really installed: a committed install,
  // a rolled back one that has an organization row, or one with no transaction record and a
  // suitable status. The second asks whether it is the same mod. The hash counts only when neither
  // side has a sourceModId and at least one lacks a libraryEntryId, so equal files under two
  // different library entries do not match.
  static const std::string sql = std::string(
      "SELECT p.id,COALESCE(j.locale,CASE WHEN json_type(p.metadata_json,'$.organization.locale')='text' "
      "THEN json_extract(p.metadata_json,'$.organization.locale') END),COALESCE(o.tags_edited,0) "
      "FROM installs p LEFT JOIN mod_organization_jobs j ON j.install_id=p.id "
      "LEFT JOIN install_organizations o ON o.install_id=p.id "
      "WHERE p.game_id=?3 AND p.id<>?2 AND ("
      "EXISTS(SELECT 1 FROM install_transactions it JOIN file_transactions f ON f.id=it.transaction_id "
      "WHERE it.install_id=p.id AND it.action='install' AND f.status='committed') OR "
      "(o.install_id IS NOT NULL AND EXISTS(SELECT 1 FROM install_transactions it JOIN file_transactions f "
      "ON f.id=it.transaction_id WHERE it.install_id=p.id AND it.action='install' AND f.status='rolled_back')) OR "
      "(NOT EXISTS(SELECT 1 FROM install_transactions it WHERE it.install_id=p.id) AND "
      "p.status NOT IN ('planned','rolled_back'))) AND ("
      "p.id=") + std::string(kReplaced) +
      " OR (?5 IS NOT NULL AND json_extract(p.metadata_json,'$.libraryEntryId')=?5)"
      " OR (p.source=?4 AND ?6 IS NOT NULL AND json_extract(p.metadata_json,'$.sourceModId')=?6)"
      " OR (p.source=?4 AND ?6 IS NULL AND json_extract(p.metadata_json,'$.sourceModId') IS NULL AND "
      "(?5 IS NULL OR json_extract(p.metadata_json,'$.libraryEntryId') IS NULL) AND ?7 IS NOT NULL AND "
      "json_extract(p.metadata_json,'$.artifactSha256')=?7)) "
      "ORDER BY COALESCE(p.id=" + std::string(kReplaced) + ",0) DESC,"
      "COALESCE((SELECT max(f.finished_at) FROM install_transactions it JOIN file_transactions f "
      "ON f.id=it.transaction_id WHERE it.install_id=p.id AND it.action='install'),p.installed_at) DESC,"
      "p.rowid DESC LIMIT 1";
  // The arguments bind to ?1 through ?7 in this order; the SQL uses the numbers repeatedly, so
  // neither may be reordered alone.
  auto row = TVL_TRY(conn.query_optional<Row>(sql, txn, install_id, game_id, source, library_id, source_mod_id, sha));
  if (!row) return std::optional<Predecessor>{};
  return std::optional<Predecessor>(Predecessor{std::get<0>(*row), std::get<1>(*row), std::get<2>(*row) == 1});
}

using InstallRow = std::tuple<std::string, std::string, std::string, std::string, std::string, std::string>;

// Queues the job, then writes the organization row, then chooses tags from the first source that
// applies: the predecessor's, the staged ones or local rules. An error at any step is returned at
// once, and undoing earlier writes is left to the caller's transaction.
Result<void> take_up(const env::Env& env, db::Connection& conn, std::string_view txn, const InstallRow& install) {
  const auto& [id, game_id, name, source, metadata_text, files_text] = install;
  const json::Value metadata = parse_or_null(metadata_text);
  const auto library_id = string_member(metadata, "libraryEntryId");
  const auto source_mod_id = string_member(metadata, "sourceModId");
  const auto sha = string_member(metadata, "artifactSha256");
  const auto previous = TVL_TRY(predecessor(conn, txn, id, game_id, source, library_id, source_mod_id, sha));
  const std::string locale = app_locale::effective_conn(env, conn);

  const json::Value* staged = metadata.is_object() ? metadata.find("organization") : nullptr;
  // Clearing the pointer here rejects the staged name and tags together, so later code need only
  // test `staged` and never mixes languages.
  if (staged && string_member(*staged, "locale") != locale) staged = nullptr;

  // The job is written even when the organizer is switched off. Its row is also what keeps
  // finalize from selecting this install a second time.
  TVL_TRY(conn.execute("INSERT INTO mod_organization_jobs(install_id,locale) VALUES (?1,?2)", id, locale));
  const bool has_row = TVL_TRY(
      conn.query_row<bool>("SELECT EXISTS(SELECT 1 FROM install_organizations WHERE install_id=?1)", id));
  // An organization row that already exists is left as it is, with its name and tags; such an
  // install only gains a job.
  if (has_row) return {};

  const bool on = TVL_TRY(jobs::enabled(conn));
  const bool edited = previous && previous->edited;

  // The staged name is tried before the translated generic name, and each must pass trusted_name.
  // If neither does, or the organizer is off, NULL is stored and no name is made up.
  std::optional<std::string> display;
  if (on) {
    if (auto s = staged ? string_member(*staged, "displayName") : std::nullopt) {
      if (auto c = clean(*s, 200); c && trusted_name(*c)) display = std::move(*c);
    }
    if (!display) {
      if (auto f = fallback::display_name(name, locale); f && trusted_name(*f)) display = std::move(*f);
    }
  }
  // Carrying the flag over keeps tags the user edited from being replaced later, when the model's
  // answer for the new install is stored.
  TVL_TRY(conn.execute("INSERT INTO install_organizations(install_id,display_name,tags_edited) VALUES (?1,?2,?3)",
                       id, display, edited ? 1 : 0));

  std::vector<std::string> staged_tags;
  if (on && staged) {
    if (const json::Value* tags = staged->find("tags"); tags && tags->is_array()) {
      for (const auto& t : tags->items()) {
        // The limit counts accepted tags, so entries that are not strings or that clean refuses do
        // not use up places.
        if (staged_tags.size() == 16) break;
        if (!t.is_string()) continue;
        if (auto c = clean(t.as_string(), 48)) staged_tags.push_back(std::move(*c));
      }
    }
  }

  // Edited tags are inherited whatever the switch, the staged tags or the language. Unedited ones
  // are inherited only when the organizer is on, nothing usable was staged and both installs share
  // a locale, since tag names are written in one language.
  if (previous && (edited || (on && staged_tags.empty() && previous->locale == locale))) {
    const std::string other_key = lower(fallback::tag_name("Other", locale));
    // For unedited tags the Other tag is not copied. A predecessor that had only Other thus links
    // nothing, and the local rules below get their turn.
    const auto linked = TVL_TRY(conn.execute(
        "INSERT OR IGNORE INTO install_mod_tags(install_id,tag_id) SELECT ?1,l.tag_id FROM install_mod_tags l "
        "JOIN mod_tags t ON t.id=l.tag_id WHERE l.install_id=?2 AND (?3 OR t.name_key<>?4)",
        id, previous->id, edited, other_key));
    // With edited tags the work ends here even if nothing was linked: a user who removed every tag
    // keeps an untagged mod.
    if (linked > 0 || edited) return {};
  }

  if (on) {
    std::vector<std::string> tags = staged_tags;
    if (tags.empty()) {
      const std::string mod_type = string_member(metadata, "modType").value_or("");
      const auto paths = file_paths(parse_or_null(files_text));
      tags = local_tags(locale, display.value_or(name), mod_type, paths);
      const std::string other = fallback::tag_name("Other", locale);
      // Other is removed from the local result, so an install the rules cannot place stays
      // untagged instead of being stored as Other.
      std::erase(tags, other);
    }
    TVL_TRY(insert_automatic_tags(conn, id, game_id, tags));
  }
  return {};
}

class FinalizeParticipant final : public transaction::Participant {
 public:
  // Acts only on a committed finish; other outcomes return the report as constructed. An error
  // from finalize is passed to the engine in place of a report.
  Result<transaction::FinishReport> at_finish(const transaction::FileEngine& engine, db::Connection& conn,
                                              const transaction::Finishing& txn) const override {
    transaction::FinishReport report;
    if (txn.status == transaction::TransactionStatus::Committed)
      report.mod_installed = TVL_TRY(finalize(engine.env(), conn, txn.id));
    return report;
  }
};

}  // namespace

Result<bool> finalize(const env::Env& env, db::Connection& conn, std::string_view transaction_id) {
  // Every install the transaction made is taken up: a plan that installs
  // several mods at once must not leave all but the first unorganized.
  const auto installs = TVL_TRY(conn.query_all<InstallRow>(
      "SELECT i.id,i.game_id,i.name,i.source,i.metadata_json,i.files_json FROM install_transactions it "
      "JOIN installs i ON i.id=it.install_id JOIN file_transactions f ON f.id=it.transaction_id "
      "JOIN games g ON g.id=i.game_id WHERE it.transaction_id=?1 AND it.action='install' AND "
      "f.status='committed' AND NOT EXISTS(SELECT 1 FROM mod_organization_jobs j WHERE j.install_id=i.id) "
      "ORDER BY i.rowid",
      transaction_id));
  // The query has been read completely before this loop, so the job rows take_up inserts cannot
  // disturb its NOT EXISTS test. The query also requires the transaction row to read 'committed'
  // on this connection, so that status must be written before finalize runs. A repeated call finds
  // no install without a job and returns false.
  for (const auto& install : installs) TVL_TRY(take_up(env, conn, transaction_id, install));
  return !installs.empty();
}

std::shared_ptr<const transaction::Participant> make_finalize_participant() {
  return std::make_shared<FinalizeParticipant>();
}

}  // namespace tvl::mod_organization
