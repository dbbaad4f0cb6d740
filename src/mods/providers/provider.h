#pragma once
// tvl::sources::providers::Provider — one built-in mod site ("modrinth",
// "thunderstore", "curseforge", "nexus", "r7q"), one record type told apart
// by its id: the key state and authentication headers of each site, the
// status each reports before any request, and every site's search, resolve
// and version list, and the Modrinth dependency graph. The set of five is
// made by `builtins` (builtins.h); the readers of site files the resolvers
// share are in site_files.h.
//
// A malformed key is never an error: it isolates its source ("invalid_key"),
// which then sends nothing, while the others work on. Keys exist only in
// the providers' sensitive header values and are wiped with them.
//
// Threads: providers are immutable; any number of operations may run on one
// at once, from any thread. Operations block their thread for the network
// (the search across sources runs them on the blocking pool) and make their
// requests to one site one after another.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/error.h"
#include "base/json/json.h"
#include "mods/providers/sites.h"
#include "mods/sources/records.h"
#include "mods/sources/source.h"
#include "mods/sources_http/provider_http.h"

namespace tvl::sources::providers::dependency_graph {
struct DependencyGraphRequest;
struct DependencyGraph;
struct VersionMetadata;
struct ProjectChoices;
}  // namespace tvl::sources::providers::dependency_graph

namespace tvl::sources::providers {

// A user's key, ready to be sent: missing (absent, empty or blank), invalid
// (a control character other than TAB, or DEL) or configured (the stored
// text unchanged, surrounding spaces included). The value is wiped when the
// state goes away.
class KeyState {
 public:
  enum class Kind { Missing, Invalid, Configured };
  static KeyState from(std::optional<std::string_view> key);
  KeyState() = default;
  KeyState(KeyState&&) noexcept = default;
  KeyState& operator=(KeyState&&) noexcept = default;
  ~KeyState();

  Kind kind() const { return kind_; }
  // The prepared header value; only for Configured.
  const http::SecretValue& header() const { return header_; }

 private:
  Kind kind_ = Kind::Missing;
  http::SecretValue header_;
};

class Provider final : public ModSource {
 public:
  Provider(std::string_view id, std::shared_ptr<const http::ApiClient> client,
           std::shared_ptr<const SiteOrigins> sites, KeyState key, MemoryProbe memory = {});

  // ---- ModSource ----
  std::string_view id() const override { return id_; }
  SourceStatus status() const override;
  // The key gate (a keyed source without its key, or any source with a
  // malformed one, answers its status alone and sends nothing), then the
  // site's own search. Thunderstore, which pages by itself, refuses a limit
  // outside 1..100 as the search across sources does.
  Result<SearchResult> search(const SearchQuery& query, const runtime::CancellationToken& token) const override;
  // The key gate as for search, then one resolver per site. A resolver
  // hands out a file only when the site's answer agrees with the request,
  // matches its filters and passes the download-URL rule; what a site cannot
  // vouch for is a not-resolved answer with its homepage, not an error.
  Result<ResolveResult> resolve(const ResolveRequest& request, const runtime::CancellationToken& token) const override;
  // Modrinth and Thunderstore list versions; every other source answers
  // "unsupported" without a request (keys are not looked at).
  Result<VersionListResult> list_versions(const VersionListRequest& request,
                                          const runtime::CancellationToken& token) const override;
  // Modrinth only (Unsupported "此来源不支持依赖图" elsewhere): the walk of
  // modrinth_graph_with_budget with 1/32 of the memory the process may
  // still use, or 32 MiB when that is unknown.
  Result<dependency_graph::DependencyGraph> dependency_graph(const dependency_graph::DependencyGraphRequest& request,
                                                             const runtime::CancellationToken& token) const override;

  // ---- Helpers of the site-specific code ----
  const KeyState& key() const { return key_; }
  const SiteOrigins& sites() const { return *sites_; }
  // A GET of `url` on the shared client, authenticated.
  http::RequestBuilder get(std::string_view url) const;
  // Adds the site's key headers when the key is configured.
  http::RequestBuilder authenticate(http::RequestBuilder builder) const;
  // One attempt through the provider request frame; its errors unchanged.
  Result<json::Value> fetch_json(http::RequestBuilder builder, const runtime::CancellationToken& token) const;
  // No hits and one status of this source.
  SearchResult empty(SourceState state, std::string_view message) const;
  ResolveResult unresolved(SourceState state, std::string_view message, std::optional<std::string> homepage) const;
  // Checks the file's hashes and download URL (an error discards it), drops a
  // homepage that fails the URL rule, and answers with this source's status.
  Result<ResolveResult> resolved(ResolvedMod file) const;

  // ---- Searches per site ----
  Result<SearchResult> modrinth_search(const SearchQuery& query, const runtime::CancellationToken& token) const;
  Result<SearchResult> curseforge_search(const SearchQuery& query, const runtime::CancellationToken& token) const;
  Result<SearchResult> thunderstore_search(const SearchQuery& query, const runtime::CancellationToken& token) const;
  Result<SearchResult> r7q_search(const SearchQuery& query, const runtime::CancellationToken& token) const;
  Result<SearchResult> nexus_search(const SearchQuery& query, const runtime::CancellationToken& token) const;
  Result<SearchResult> nexus_text_search(std::string_view domain, std::string_view term, const SearchQuery& query,
                                         const runtime::CancellationToken& token) const;

  // ---- Resolvers per site ----
  ResolveResult status_only(SourceState state, std::string_view message) const;
  Result<ResolveResult> modrinth_resolve(const ResolveRequest& request, const runtime::CancellationToken& token) const;
  Result<ResolveResult> thunderstore_resolve(const ResolveRequest& request,
                                             const runtime::CancellationToken& token) const;
  Result<ResolveResult> curseforge_resolve(const ResolveRequest& request,
                                           const runtime::CancellationToken& token) const;
  Result<ResolveResult> nexus_resolve(const ResolveRequest& request, const runtime::CancellationToken& token) const;
  Result<ResolveResult> r7q_resolve(const ResolveRequest& request, const runtime::CancellationToken& token) const;
  // The parsed answer of "/v2/project/<id>/version" with the filters given
  // (each a one-element JSON array text), not yet known to be a list.
  Result<json::Value> modrinth_project_versions(std::string_view project_id,
                                                std::optional<std::string_view> game_version,
                                                std::optional<std::string_view> loader,
                                                const runtime::CancellationToken& token) const;
  // A Thunderstore package named by community and "namespace/name", each
  // part a valid segment; Invalid "Thunderstore project_id 应为 namespace/name".
  struct Package {
    std::string community, ns, name;
  };
  static Result<Package> thunderstore_package(std::string_view game_id, std::string_view project_id);

  // ---- Version lists ----
  Result<VersionListResult> thunderstore_list_versions(const VersionListRequest& request,
                                                       const runtime::CancellationToken& token) const;

  // ---- Dependency graph (Modrinth) ----
  Result<dependency_graph::DependencyGraph> modrinth_graph_with_budget(
      const dependency_graph::DependencyGraphRequest& request, const runtime::CancellationToken& token,
      std::uint64_t budget) const;
  Result<dependency_graph::VersionMetadata> graph_version(const std::shared_ptr<const http::ApiClient>& client,
                                                          std::string_view version_id,
                                                          const dependency_graph::DependencyGraphRequest& request,
                                                          const runtime::CancellationToken& token) const;
  Result<dependency_graph::ProjectChoices> graph_choices(const std::shared_ptr<const http::ApiClient>& client,
                                                         std::string_view project_id,
                                                         const dependency_graph::DependencyGraphRequest& request,
                                                         const runtime::CancellationToken& token) const;

  // ---- R7Q ----
  // The envelope's data of a prepared R7Q request (see r7q::data).
  Result<json::Value> r7q_data(http::RequestBuilder request, const runtime::CancellationToken& token) const;
  // One page of the site's search (see r7q::page).
  Result<std::vector<ModSummary>> r7q_page(const SearchQuery& query, std::uint64_t page,
                                           std::optional<std::uint64_t> game_id,
                                           const runtime::CancellationToken& token) const;

 private:
  std::optional<std::string_view> configured_key() const;

  std::string id_;
  std::shared_ptr<const http::ApiClient> client_;
  std::shared_ptr<const SiteOrigins> sites_;
  KeyState key_;
  MemoryProbe memory_;
};

}  // namespace tvl::sources::providers
