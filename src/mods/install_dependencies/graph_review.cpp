/*
 * Works out which transitive dependencies of a downloaded archive a game already holds.
 * review_graph drives the rest: graph_origin turns the archive id into a project and version, the
 * graph is resolved from those, its edges become declarations for scan_checks, and exact matches
 * go to a FileEvidencePass. The game, the journal and the replaced install are checked before the
 * resolution and again under the write lock, since no lock is held in between. Edges and checks
 * run in parallel: index i means the same dependency in both.
 */
#include "mods/install_dependencies/graph_review.h"

#include <chrono>

#include "files/transaction/engine.h"
#include "files/transaction/write_lock.h"
#include "mods/artifacts/catalog.h"
#include "platform/runtime/cancellation.h"
#include "store/db/db.h"

namespace tvl::install_dependencies {

namespace {

namespace graph = sources::providers::dependency_graph;
using namespace std::chrono_literals;


}  // namespace

Result<void> json_read(json::Node in, GraphReviewRequest& out) {
  json::ObjectReader r(in, "GraphReviewRequest");
  r.required("artifactId", out.artifact_id)
      .required("gameId", out.game_id)
      .optional("replaceInstallId", out.replace_install_id)
      .required("gameVersion", out.game_version)
      .required("loader", out.loader)
      .optional("projectPins", out.project_pins);
  return r.finish();
}

void json_write(json::Writer& w, const GraphReview& r) {
  w.begin_object()
      .field("artifactId", r.artifact_id)
      .field("gameId", r.game_id)
      .field("excludedInstallId", r.excluded_install_id)
      .field("gameVersion", r.game_version)
      .field("loader", r.loader)
      .field("graph", r.graph)
      .field("checks", r.checks)
      .field("fileEvidence", r.file_evidence)
      .end_object();
}

Result<games::Game> graph_game(const db::Db& db, const GraphReviewRequest& request) {
  auto game = TVL_TRY(games::get_game(db, request.game_id));
  if (game.adapter_slug != "minecraft-java")
    return std::unexpected(AppError::unsupported("Modrinth 传递依赖核对需要已确认 Minecraft Java 适配包的游戏"));
  return game;
}

Result<artifacts::DownloadOrigin> graph_origin(const transaction::FileEngine& engine,
                                               const GraphReviewRequest& request) {
  if (!valid_text_id(request.artifact_id) || !valid_text_id(request.game_id) ||
      (request.replace_install_id && !valid_text_id(*request.replace_install_id)))
    return std::unexpected(AppError::invalid("归档、目标游戏或待替换记录格式无效"));
  const auto record = TVL_TRY(artifacts::for_id(engine, request.artifact_id));
  const auto origin = record ? record->origin() : std::nullopt;
  // The record must name the requested artifact itself, so that another archive's project and
  // version are not taken for this one's.
  if (!origin || origin->source_id != "modrinth" || origin->artifact_id != request.artifact_id)
    return std::unexpected(AppError::invalid("下载归档没有可核对的 Modrinth 项目及版本记录"));
  // graph_game is given the Db, not a connection, so it runs before this function locks one.
  TVL_TRY(graph_game(engine.db(), request));
  auto conn = engine.db().conn();
  // Not committed: the transaction only gives the two reads below one state.
  auto tx = TVL_TRY(conn->begin());
  TVL_TRY(validate_journal(*conn, request.game_id, true));
  TVL_TRY(validate_replacement(*conn, request.game_id, request.replace_install_id, origin));
  return *origin;
}

Result<GraphReview> review_graph(const transaction::FileEngine& engine, const sources::Sources& sources,
                                 const GraphReviewRequest& request, const runtime::CancellationToken& token) {
  if (token.is_cancelled()) return std::unexpected(AppError::cancelled());
  const auto origin = TVL_TRY(graph_origin(engine, request));
  if (token.is_cancelled()) return std::unexpected(AppError::cancelled());

  graph::DependencyGraphRequest graph_request;
  graph_request.project_id = origin.project_id;
  graph_request.version_id = origin.version_id;
  graph_request.game_version = request.game_version;
  graph_request.loader = request.loader;
  graph_request.project_pins = request.project_pins;
  // Runs for as long as the sources take, so whatever was read before it may be stale afterwards.
  auto resolved = TVL_TRY(graph::modrinth_dependency_graph(sources, graph_request, token));

  // Tried, never waited on blindly, so that a cancelled review stops
  // waiting for a plan that holds the lock.
  std::optional<transaction::WriteGuard> lock;
  while (true) {
    if (token.is_cancelled()) return std::unexpected(AppError::cancelled());
    lock = transaction::try_write_lock();
    if (lock) break;
    runtime::sleep_for(20ms, token);
  }
  const auto game = TVL_TRY(graph_game(engine.db(), request));
  std::vector<DependencyCheck> checks;
  {
    auto conn = engine.db().conn();
    auto tx = TVL_TRY(conn->begin());
    TVL_TRY(validate_journal(*conn, request.game_id, true));
    TVL_TRY(validate_replacement(*conn, request.game_id, request.replace_install_id, origin));
    // The install to be replaced is left out, so the version about to go does not count as a
    // dependency already there.
    checks = TVL_TRY(
        scan_checks(*conn, request.game_id, resolved.journal_declarations(), request.replace_install_id, token));
  }
  // The time budget starts at creation, so the wait for the lock and the scan do not use it up. By
  // now the inner scope has given its connection back, because verify asks the same Db for one.
  auto pass = TVL_TRY(install_file_evidence::FileEvidencePass::create(engine, game));
  pass.set_cancellation(&token);
  std::map<std::string, install_file_evidence::FileEvidence> evidence;
  for (std::size_t i = 0; i < resolved.edges.size() && i < checks.size(); ++i) {
    if (token.is_cancelled()) return std::unexpected(AppError::cancelled());
    if (resolved.edges[i].state != graph::EdgeState::Selected || checks[i].status != DependencyStatus::RecordedExact)
      continue;
    // Relies on RecordedExact coming with at least one match; front() is the lowest install id.
    const std::string& install_id = checks[i].matches.front().install_id;
    // Several edges can lead to one install. Verified once, an install of 100 files reached by
    // three edges spends 100 of the pass's 256 files, not 300.
    if (evidence.contains(install_id)) continue;
    evidence.emplace(install_id, TVL_TRY(pass.verify(install_id)));
  }
  if (token.is_cancelled()) return std::unexpected(AppError::cancelled());
  GraphReview review;
  review.artifact_id = request.artifact_id;
  review.game_id = request.game_id;
  review.excluded_install_id = request.replace_install_id;
  review.game_version = request.game_version;
  review.loader = request.loader;
  review.graph = std::move(resolved);
  review.checks = std::move(checks);
  review.file_evidence = std::move(evidence);
  return review;
}

}  // namespace tvl::install_dependencies
