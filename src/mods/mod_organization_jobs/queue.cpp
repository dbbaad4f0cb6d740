/*
 * Queues installs for naming and tagging in mod_organization_jobs and settles the results.
 * initialize adds pending rows, next hands out the earliest due one with its evidence, and
 * complete, insufficient or retry then moves that row on. next reserves nothing: the row stays
 * pending until it is settled, and a Job is only a snapshot. The settling calls therefore compare
 * the snapshot's attempts with the row before writing, so an outdated Job changes nothing. A row
 * leaves pending as 'done' or 'unavailable', and next selects neither.
 */
#include <algorithm>

#include "base/utf8/utf8.h"

#include "mods/mod_management/install_status.h"
#include "mods/mod_organization/clean.h"
#include "mods/mod_organization/local_tags.h"
#include "mods/mod_organization/tags.h"
#include "mods/mod_organization_fallback/fallback.h"
#include "mods/mod_organization_jobs/jobs.h"
#include "mods/mod_organization_jobs/jobs_impl.h"
#include "mods/mod_organization_jobs/text_rules.h"
#include "store/app_locale/app_locale.h"
#include "store/db/db.h"

namespace tvl::mod_organization_jobs {

using detail::file_paths;
using detail::now_seconds;
using detail::parse_or_null;
using detail::string_member;

// A missing table or a missing row both count as switched on; only a stored false turns the
// feature off. The table is looked up first because selecting from an absent one would be an SQL
// error.
Result<bool> enabled(db::Connection& conn) {
  const bool table = TVL_TRY(conn.query_row<bool>(
      "SELECT EXISTS(SELECT 1 FROM sqlite_schema WHERE name='system_skill_preferences' AND type='table')"));
  if (!table) return true;
  auto flag = TVL_TRY(conn.query_optional<bool>("SELECT enabled FROM system_skill_preferences WHERE name=?1",
                                                "system-mod-organize"));
  return flag.value_or(true);
}

// SQL condition shared by initialize, next and can_settle, built once on first use. It names the
// table as plain installs, so a query that embeds it must not alias that table.
const std::string& eligible() {
  static const std::string sql =
      "(" + mod_management::effective_status_sql() +
      ") IN ('enabled','disabled','installed','partially_restored') "
      "AND NOT EXISTS(SELECT 1 FROM install_missing_removals m WHERE m.install_id=installs.id) "
      "AND NOT EXISTS(SELECT 1 FROM removed_mod_items h WHERE h.game_id=installs.game_id AND h.kind='install' "
      "AND h.item_id=installs.id)";
  return sql;
}

Result<void> initialize(const env::Env& env, const db::Db& db) {
  auto conn = db.conn();
  auto txn = TVL_TRY(conn->begin());
  const std::string locale = app_locale::effective_conn(env, *conn);
  // The ids are read before any insert. An install that already has a job row of whatever status
  // is left out, so running this again neither duplicates nor revives jobs. Inserting in
  // installs.rowid order matters because next breaks ready_at ties by the job's rowid.
  const auto ids = TVL_TRY(conn->query_all<std::string>(
      "SELECT installs.id FROM installs JOIN games g ON g.id=installs.game_id WHERE " + eligible() +
      " AND NOT EXISTS(SELECT 1 FROM mod_organization_jobs j WHERE j.install_id=installs.id) "
      "ORDER BY installs.rowid"));
  using Row = std::tuple<std::string, std::string, std::string, std::optional<std::string>, std::int64_t,
                         std::optional<std::string>>;
  for (const auto& id : ids) {
    auto row = TVL_TRY(conn->query_optional<Row>(
        "SELECT i.name,i.metadata_json,i.files_json,o.display_name,coalesce(o.tags_edited,0),"
        "(SELECT json_group_array(t.name) FROM install_mod_tags l JOIN mod_tags t ON t.id=l.tag_id "
        "WHERE l.install_id=i.id AND t.game_id=i.game_id) "
        "FROM installs i LEFT JOIN install_organizations o ON o.install_id=i.id WHERE i.id=?1",
        id));
    if (!row) continue;
    const auto& [name, metadata_text, files_text, display, edited, tags_text] = *row;
    const json::Value metadata = parse_or_null(metadata_text);
    const json::Value files = parse_or_null(files_text);
    // Stays empty when the install has no tags or the tag list does not parse, and the foreign-tag
    // test below then cannot keep the install out of the queue.
    std::vector<std::string> current;
    if (tags_text)
      if (auto parsed = json::from_text<std::vector<std::string>>(*tags_text)) current = std::move(*parsed);
    const json::Value* organization = metadata.is_object() ? metadata.find("organization") : nullptr;
    static const json::Value kNull;
    // Locale recorded with the stored organization, else the current one. The fallback name and
    // local tags below are computed in this locale, since values made in another language would
    // not compare equal.
    const std::string ol = string_member(organization ? *organization : kNull, "locale").value_or(locale);

    // Tells a deliberately set display name from one the fallback would produce anyway. With name
    // "foo" and fallback "Foo", a display of "Bar" is chosen. A display of "Foo" is chosen only if
    // the metadata's displayName is also "Foo", which counts because it differs from the raw name.
    bool chosen = false;
    if (display && meaningful_title(*display)) {
      const auto fallback = mod_organization_fallback::display_name(name, ol);
      chosen = !fallback || *fallback != *display ||
               (*display != name && string_member(organization ? *organization : kNull, "displayName") == *display);
    }
    // An install with a chosen name is skipped if its tags were edited, or if it has a tag that
    // local_tags would not derive. With local tags A and B, current tags A and C skip it, while A
    // alone or no tags at all still queue it.
    if (chosen) {
      if (edited == 1) continue;
      const auto mod_type = string_member(metadata, "modType").value_or("");
      const auto paths = file_paths(files);
      const auto local = mod_organization::local_tags(ol, *display, mod_type, paths);
      const bool foreign = std::any_of(current.begin(), current.end(), [&](const std::string& t) {
        return std::find(local.begin(), local.end(), t) == local.end();
      });
      if (!current.empty() && foreign) continue;
    }
    // The job takes the app's current locale, not the one found in the metadata.
    TVL_TRY(conn->execute("INSERT INTO mod_organization_jobs(install_id,locale) VALUES (?1,?2)", id, locale));
  }
  return txn.commit();
}

Result<std::optional<Job>> next(const env::Env& env, const db::Db& db) {
  auto conn = db.conn();
  using Row = std::tuple<std::string, std::string, std::string, std::int64_t, std::string, std::string, std::string,
                         std::optional<std::string>, std::string, std::string, std::optional<std::string>>;
  auto row = TVL_TRY(conn->query_optional<Row>(
      "SELECT installs.id,installs.game_id,j.locale,j.attempts,g.name,installs.name,installs.source,"
      "installs.install_root,installs.files_json,installs.metadata_json,o.display_name "
      "FROM mod_organization_jobs j JOIN installs ON installs.id=j.install_id "
      "JOIN games g ON g.id=installs.game_id "
      "LEFT JOIN install_organizations o ON o.install_id=installs.id "
      "WHERE j.status='pending' AND j.ready_at<=?1 AND " +
          eligible() + " ORDER BY j.ready_at,j.rowid LIMIT 1",
      now_seconds(env)));
  if (!row) return std::optional<Job>{};
  auto& [install_id, game_id, locale, attempts, game_name, name, source, root, files, metadata, display] = *row;
  // The strings are copied into the evidence row, which leaves install_id, game_id and locale
  // intact to be moved into the Job below.
  detail::EvidenceRow evidence_row{install_id, game_id, locale,   game_name, name, source,
                                   root,       files,   metadata, display};
  auto evidence = TVL_TRY(detail::build_evidence(*conn, evidence_row));
  return std::optional<Job>(Job{std::move(install_id), std::move(game_id), std::move(locale), attempts,
                                std::move(evidence)});
}

// Checks that the job is still the one next handed out. retry raises attempts, so a Job taken
// before a retry no longer matches, nor does one whose locale changed or whose install stopped
// being eligible. Call it inside the transaction that does the writing, as complete and
// insufficient do.
Result<bool> can_settle(const env::Env& env, db::Connection& conn, const Job& job) {
  if (!TVL_TRY(enabled(conn))) return false;
  return conn.query_row<bool>(
      "SELECT EXISTS(SELECT 1 FROM installs JOIN games g ON g.id=installs.game_id "
      "JOIN mod_organization_jobs j ON j.install_id=installs.id "
      "WHERE installs.id=?1 AND installs.game_id=?2 AND j.status='pending' AND j.locale=?3 AND j.attempts=?4 "
      "AND j.ready_at<=?5 AND " +
          eligible() + ")",
      job.install_id, job.game_id, job.locale, job.attempts, now_seconds(env));
}

Result<bool> complete(const env::Env& env, const db::Db& db, const Job& job,
                      const mod_organization::OrganizationSuggestion& suggestion) {
  auto conn = db.conn();
  auto txn = TVL_TRY(conn->begin());
  // An outdated job is not an error: the result is false and nothing has been written yet.
  if (!TVL_TRY(can_settle(env, *conn, job))) return false;
  const std::string name(utf8::trim_white_space(suggestion.display_name));
  // The tag count is tested before duplicates are merged, so four tags are refused even if two of
  // them are equal.
  if (!meaningful_title(name) || !semantic_name(name) || !grounded_title(job) || suggestion.tags.empty() ||
      suggestion.tags.size() > 3)
    return std::unexpected(AppError::invalid("整理结果缺少可信名称或有效标签").keyed("organize.result_unnamed", {}));
  // tags and keys grow in step, keys holding the lower-case form. The first spelling wins: "Armor"
  // followed by "armor" stores only "Armor". One unusable tag refuses the whole result instead of
  // being dropped.
  std::vector<std::string> tags;
  std::vector<std::string> keys;
  for (const auto& tag : suggestion.tags) {
    auto cleaned = safe_text(tag, 48);
    if (!cleaned) return std::unexpected(AppError::invalid("整理结果包含无效标签").keyed("organize.result_tag_invalid", {}));
    std::string key = mod_organization::lower(*cleaned);
    if (std::find(keys.begin(), keys.end(), key) != keys.end()) continue;
    keys.push_back(std::move(key));
    tags.push_back(std::move(*cleaned));
  }
  // The localized "Other" tag is refused only when it stands alone; beside another tag it is kept.
  // tags cannot be empty here, because the input had at least one tag and an invalid one has
  // already returned.
  if (tags.size() == 1 && keys[0] == mod_organization::lower(mod_organization_fallback::tag_name("Other", job.locale)))
    return std::unexpected(AppError::invalid("仅有其他分类时缺少有效整理信息").keyed("organize.result_other_only", {}));
  // The upsert touches display_name only, so an existing tags_edited survives and can be read back
  // next. It also guarantees that the row exists for that query.
  TVL_TRY(conn->execute("INSERT INTO install_organizations(install_id,display_name) VALUES (?1,?2) "
                        "ON CONFLICT(install_id) DO UPDATE SET display_name=excluded.display_name",
                        job.install_id, name));
  const auto edited =
      TVL_TRY(conn->query_row<std::int64_t>("SELECT tags_edited FROM install_organizations WHERE install_id=?1",
                                            job.install_id));
  // Edited tags are left as they are, though the new name has been stored. Otherwise the old tags
  // are deleted first, so the result replaces them instead of adding to them.
  if (edited == 0) {
    TVL_TRY(conn->execute("DELETE FROM install_mod_tags WHERE install_id=?1", job.install_id));
    TVL_TRY(mod_organization::insert_automatic_tags(*conn, job.install_id, job.game_id, tags));
  }
  TVL_TRY(conn->execute("UPDATE mod_organization_jobs SET status='done' WHERE install_id=?1", job.install_id));
  TVL_TRY(txn.commit());
  return true;
}

// Gives up on a job whose evidence is not enough. If can_settle says no, including when the
// feature is off, the row is left alone and the call still succeeds.
Result<void> insufficient(const env::Env& env, const db::Db& db, const Job& job) {
  auto conn = db.conn();
  auto txn = TVL_TRY(conn->begin());
  if (TVL_TRY(can_settle(env, *conn, job)))
    TVL_TRY(conn->execute("UPDATE mod_organization_jobs SET status='unavailable' WHERE install_id=?1",
                          job.install_id));
  return txn.commit();
}

// Doubles from 15 seconds up to an hour: 0 gives 15, 1 gives 30, 7 gives 1920, and 8 gives 3840,
// cut to 3600. The clamp also keeps the shift count valid for negative or very large input.
std::int64_t retry_delay(std::int64_t attempts) {
  const std::int64_t a = std::clamp<std::int64_t>(attempts, 0, 8);
  return std::min<std::int64_t>(15LL << a, 3600);
}

// Needs no transaction, because each path is a single UPDATE whose WHERE clause repeats the
// pending, attempts and ready_at checks. An outdated Job matches no row.
Result<void> retry(const env::Env& env, const db::Db& db, const Job& job) {
  auto conn = db.conn();
  const std::int64_t now = now_seconds(env);
  if (job.attempts >= kMaxAttempts) {
    TVL_TRY(conn->execute("UPDATE mod_organization_jobs SET status='unavailable' WHERE install_id=?1 AND "
                          "status='pending' AND attempts=?2 AND ready_at<=?3",
                          job.install_id, job.attempts, now));
    return {};
  }
  // Raising attempts is what invalidates older copies of this Job. A job with attempts 2 retried
  // at time 1000 becomes attempts 3 with ready_at 1060.
  TVL_TRY(conn->execute("UPDATE mod_organization_jobs SET attempts=min(attempts+1,?5),ready_at=?4+?1 "
                        "WHERE install_id=?2 AND status='pending' AND attempts=?3 AND ready_at<=?4",
                        retry_delay(job.attempts), job.install_id, job.attempts, now, kMaxAttempts));
  return {};
}

}  // namespace tvl::mod_organization_jobs
