#pragma once
// The publication world of the catalog-publication tests: the workflow's
// data folder with the real file engine, previews of both schemas built
// from package texts and given their real digest, and rows written the way
// the record store writes them.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "publish_world.h"
#include "publishing/manager_publication/creation.h"
#include "publishing/manager_publication/preview.h"
#include "publishing/manager_publication/records.h"
#include "publishing/publication_copy/copy.h"

namespace tvl::test {

constexpr std::string_view kStale = "插件发布记录、批准或原始文件已更改，请重新检查";
constexpr std::string_view kUnavailable = "无法核实 Brennix管理器插件响应";

// A version-1 preview of `slug`'s package for `site`, digest included.
inline manager_publication::PublicationPreview v1_preview(const std::string& slug,
                                                          plugin_publish::PublicationSource source,
                                                          std::vector<std::string> tags = {"tools", "Demo"},
                                                          const plugin_publish::MakerSite& site = test_site(),
                                                          std::optional<std::int64_t> release = std::nullopt,
                                                          plugin_publish::FilePair files = {},
                                                          const std::string& version = "1.0.0") {
  manager_publication::PublicationPreview p;
  p.source = std::move(source);
  p.target.plugin_id = release;
  p.slug = slug;
  p.version = version;
  if (files[0].name.empty() && version != "1.0.0") files = package_files(slug, package_manifest(slug, version));
  p.tags = std::move(tags);
  p.files = files[0].name.empty() ? package_files(slug) : std::move(files);
  p.destination = site.endpoint;
  auto digest = p.checked_digest(site);
  TVL_EXPECT_OK(digest);
  if (digest) p.digest = *digest;
  return p;
}

// The game name tag of the test manifests ("<slug> Game").
inline std::string game_tag(const std::string& slug) { return slug + " Game"; }

// A version-2 preview: a listing whose tags are the preview's, the package
// version as the original, and for a release the remote version and
// release id it replaces.
inline manager_publication::PublicationPreview v2_preview(const std::string& slug,
                                                          plugin_publish::PublicationSource source,
                                                          std::optional<std::int64_t> release = std::nullopt,
                                                          std::string remote_version = "0.9.0",
                                                          const plugin_publish::MakerSite& site = test_site(),
                                                          std::string binding = std::string(64, 'c')) {
  manager_publication::PublicationPreview p;
  p.source = std::move(source);
  p.target.plugin_id = release;
  p.slug = slug;
  p.version = "1.0.0";
  p.tags = {game_tag(slug), "tools"};
  p.files = package_files(slug);
  p.destination = site.endpoint;
  publication_copy::PublicationListing listing;
  listing.title = "Demo adapter";
  listing.summary = "Installs mods.";
  listing.description = "Longer text.";
  listing.tags = p.tags;
  p.listing = listing;
  p.original_version = "1.0.0";
  manager_publication::automatic::Snapshot snap;
  snap.source_sha256 = {p.files[0].sha256, p.files[1].sha256};
  snap.credential_binding = std::move(binding);
  if (release) {
    p.remote_version = remote_version;
    snap.remote_release_id = 40;
  }
  p.snapshot = snap;
  auto digest = p.checked_digest(site);
  TVL_EXPECT_OK(digest);
  if (digest) p.digest = *digest;
  return p;
}

// A receipt that matches `p`.
inline manager_publication::PublishedPlugin receipt_for(const manager_publication::PublicationPreview& p,
                                                        std::int64_t id = 7, std::int64_t release_id = 41) {
  manager_publication::PublishedPlugin r;
  r.id = p.target.release().value_or(id);
  r.release_id = release_id;
  r.slug = p.slug;
  r.version = p.version;
  r.tags = p.tags;
  r.name = p.listing ? p.listing->title : "Demo adapter";
  return r;
}

// A row of `db` as the record store writes it, in `state`, approved unless
// `approved` is false; its id.
inline std::string insert_publication(const db::Db& db, const manager_publication::PublicationPreview& p,
                                      std::string_view state, bool approved = true,
                                      const std::optional<manager_publication::PublishedPlugin>& remote = std::nullopt) {
  const auto id = util::new_id("manager_publish");
  std::optional<std::string> remote_json;
  if (remote) remote_json = TVL_MUST(json::to_text(*remote));
  auto conn = db.conn();
  TVL_MUST(conn->execute(
      "INSERT INTO manager_publications(id,preview_json,digest,slug,version,target_plugin_id,approved_digest,"
      "remote_json,state,created_at,updated_at) VALUES(?1,?2,?3,?4,?5,?6,?7,?8,?9,"
      "'2024-01-01T00:00:00.000Z','2024-01-02T00:00:00.000Z')",
      id, TVL_MUST(json::to_text(p)), p.digest, p.slug, p.version, p.target.release(),
      approved ? std::optional<std::string>(p.digest) : std::nullopt, remote_json, std::string(state)));
  return id;
}

class PublicationWorld : public PublishWorld {
 protected:
  // The source of a committed draft of `slug`'s test package.
  plugin_publish::PublicationSource committed_source(const std::string& slug) {
    auto draft = committed_draft(slug, package_manifest(slug), package_skill(slug));
    return draft_source(draft.draft.id, draft.plan.id);
  }
  // A row as the record store writes it, in `state`, approved unless the
  // state is "intended" and `approved` is false.
  std::string insert(const manager_publication::PublicationPreview& p, std::string_view state, bool approved = true,
                     std::optional<manager_publication::PublishedPlugin> remote = std::nullopt) {
    return insert_publication(db(), p, state, approved, remote);
  }
  std::string updated_at(const std::string& id) {
    return query<std::string>("SELECT updated_at FROM manager_publications WHERE id=?1", id);
  }
  std::string state_of(const std::string& id) {
    return query<std::string>("SELECT state FROM manager_publications WHERE id=?1", id);
  }
};

}  // namespace tvl::test
