// Carrying out a decided launch.

#include "games/game_actions/launch.h"

#include "base/paths/paths.h"
#include "files/transaction/write_lock.h"
#include "games/game_actions/checks.h"
#include "games/game_actions/program_evidence.h"
#include "games/game_actions/review.h"
#include "games/game_actions/text_impl.h"

namespace tvl::game_actions::review {
namespace {

// Turns a registered game into a started program or an opened Steam URL. review_launch reads the
// game, decides the target, measures a program's root and file, and folds all of it into one
// digest beside a preview. prepare_launch hands out that preview alone, apply_launch repeats the
// review and dispatches only when both previews are equal, and launch_from_desktop goes without
// review or hashing. These three take the write lock before they read the game and keep it until
// they return; review_launch and dispatch_launch take none and rely on the caller for it.
AppError launch_failed(const AppError& e) {
  return AppError::presented(error::NativeMessage::make("game.launch_failed", {{"detail", e.display()}}));
}

// [root identity, program path, [program identity, sha256]].
struct ProgramState {
  safe_fs::FileIdentity root;
  std::string program;
  ProgramEvidence evidence;
};
// The array is positional and feeds the digest, so reordering or adding an element changes the
// hash of an unchanged game, and previews approved before that no longer match.
void json_write(json::Writer& w, const ProgramState& s) {
  w.begin_array();
  w.value(s.root);
  w.value(s.program);
  w.value(s.evidence);
  w.end_array();
}

}  // namespace

Result<void> dispatch_launch(const LaunchTarget& target, const UrlOpener& opener) {
  if (const auto* steam = std::get_if<LaunchTarget::Steam>(&target.value)) {
    // The opener's own words say why Steam did not start (no handler for the
    // address, say); the program launch's message would hide them.
    auto opened =
        // fault: every host that launches games passes its opener in
        opener ? opener(steam->url) : Result<void>(std::unexpected(AppError::unsupported("系统打开方式尚未接入")));
    // An empty opener became an error above, where calling it would have thrown
    // std::bad_function_call. It is wrapped like any other failure here, with its text as
    // `detail`.
    if (!opened) {
      const auto why = opened.error().display();
      return std::unexpected(
          AppError::other("无法通过 Steam 启动游戏: " + why).keyed("game.launch_steam_failed", {{"detail", why}}));
    }
    return {};
  }
  auto done = spawn_program(std::get<LaunchTarget::Program>(target.value).program_path);
  if (!done) return std::unexpected(launch_failed(done.error()));
  return {};
}

Result<std::pair<LaunchPreview, LaunchTarget>> review_launch(const transaction::FileEngine& engine,
                                                             std::string_view game_id) {
  const auto game = TVL_TRY(games::get_game(engine.db(), game_id));
  auto target = TVL_TRY(decide_launch(engine.paths(), game));
  // Stays empty for a Steam target, whose digest then covers the URL but no file identity or
  // content hash.
  std::optional<ProgramState> state;
  if (const auto* program = std::get_if<LaunchTarget::Program>(&target.value)) {
    const fs::path root = TVL_TRY(checked_game_root(engine.paths(), game.root_path));
    auto root_identity = TVL_TRY(required_identity(root));
    auto evidence = TVL_TRY(program_evidence(fs::path(program->program_path)));
    state = ProgramState{root_identity, program->program_path, std::move(evidence)};
  }
  // The raw value goes into the digest, null when the member is missing, while the preview shows
  // only a string that is not empty after trimming. A stored number 42 shows no launch path, yet
  // changing it to 43 still changes the digest.
  const json::Value* raw = game.metadata.is_object() ? game.metadata.find("launchPath") : nullptr;
  const json::Value stored = raw ? *raw : json::Value();
  std::optional<std::string> launch_path;
  if (stored.is_string() && !detail::trim(stored.as_string()).empty()) {
    launch_path = paths::display_path(fs::path(stored.as_string()));
  }
  // Hashes the target before its path is rewritten for display, so the digest covers the path that
  // would really be started. The pair returned below keeps that path in its second half.
  const auto sha =
      TVL_TRY(digest(game.id, game.name, game.root_path.native(), game.created_at, stored, target, state));
  LaunchTarget shown = target;
  if (auto* program = std::get_if<LaunchTarget::Program>(&shown.value)) {
    program->program_path = paths::display_path(fs::path(program->program_path));
  }
  LaunchPreview preview{game.id, game.name, paths::display_path(game.root_path), launch_path, std::move(shown), sha};
  return std::pair{std::move(preview), std::move(target)};
}

Result<LaunchPreview> prepare_launch(const transaction::FileEngine& engine, std::string_view game_id) {
  auto write = transaction::write_lock();
  auto reviewed = TVL_TRY(review_launch(engine, game_id));
  return std::move(reviewed.first);
}

Result<void> apply_launch(const transaction::FileEngine& engine, const LaunchPreview& approved,
                          const UrlOpener& opener) {
  auto write = transaction::write_lock();
  auto [fresh, target] = TVL_TRY(review_launch(engine, approved.game_id));
  // Compares every field, not just the digest, through the defaulted operator==.
  if (fresh != approved) return std::unexpected(review::changed());
  return dispatch_launch(target, opener);
}

Result<void> launch_from_desktop(const transaction::FileEngine& engine, std::string_view game_id,
                                 const UrlOpener& opener) {
  auto write = transaction::write_lock();
  const auto game = TVL_TRY(games::get_game(engine.db(), game_id));
  const auto target = TVL_TRY(decide_launch(engine.paths(), game));
  return dispatch_launch(target, opener);
}

}  // namespace tvl::game_actions::review
