// JSON forms of the game-action previews.

#include "games/game_actions/records.h"

#include <array>

namespace tvl::game_actions {
namespace {

// Converts the game-action records to and from JSON, with one json_read and one json_write
// overload for each record. Overloads nest: a LaunchPreview reads and writes its target through
// those of LaunchTarget. The string tables name the alternatives by position, so their order must
// follow the switch or enum that uses them; here index 0 is the program and 1 is Steam. Readers
// write into `out` while they work, so a caller must go by the returned Result and not use `out`
// after an error.
constexpr std::array<std::string_view, 2> kTargetKinds = {"program", "steam"};
// Same order as EditKind: index 1, "clear", stands for EditKind::Clear. Reordering one without the
// other would turn one requested edit into another.
constexpr std::array<std::string_view, 3> kEditKinds = {"keep", "clear", "set"};
// Same order as GameChange in records.h: 0 is SelectAdapter, 1 is Remove.
constexpr std::array<std::string_view, 2> kChangeNames = {"select_adapter", "remove"};

enum class EditKind : std::uint8_t { Keep, Clear, Set };
// The argument's value is unused; its type alone selects the name table for this enum.
std::span<const std::string_view> json_variants(EditKind) { return kEditKinds; }

}  // namespace

std::span<const std::string_view> json_variants(GameChange) { return kChangeNames; }

Result<void> json_read(json::Node in, LaunchTarget& out) {
  json::TaggedReader t(in, "kind", kTargetKinds, "LaunchTarget");
  // The variant is an index into kTargetKinds, and a failed lookup returns before the switch. The
  // default branch therefore means "steam"; a third kind added to the table needs its own case or
  // it would be read as Steam.
  switch (TVL_TRY(t.variant())) {
    case 0: {
      // emplace switches the alternative before any field is read, and `p` refers into `out`. If
      // programPath is then refused, `out` already holds a Program.
      auto& p = out.value.emplace<LaunchTarget::Program>();
      auto r = t.fields("Program");
      r.required("programPath", p.program_path);
      return r.finish();
    }
    default: {
      auto& s = out.value.emplace<LaunchTarget::Steam>();
      auto r = t.fields("Steam");
      r.required("url", s.url);
      return r.finish();
    }
  }
}

void json_write(json::Writer& w, const LaunchTarget& t) {
  w.begin_object();
  if (const auto* p = std::get_if<LaunchTarget::Program>(&t.value)) {
    w.field("kind", "program").field("programPath", p->program_path);
  } else {
    // std::get cannot fail here, because the variant has just two alternatives and Program was
    // ruled out above.
    w.field("kind", "steam").field("url", std::get<LaunchTarget::Steam>(t.value).url);
  }
  w.end_object();
}

// Collects both keys first and judges them together afterwards, since "path" matters only for one
// kind and may stand before "kind" in the object.
Result<void> json_read(json::Node in, LaunchPathEdit& out) {
  EditKind kind = EditKind::Keep;
  std::optional<json::Value> path;
  json::ObjectReader r(in, "LaunchPathEdit", json::Unknown::Ignore);
  r.expecting("adjacently tagged enum LaunchPathEdit");
  r.required("kind", kind);
  // Keeps the raw value without checking its type. {"kind":"keep","path":5} thus reads as Keep,
  // while {"kind":"set","path":5} fails below with an invalid-type error.
  r.optional_with("path", [&path](json::Node n) -> Result<void> {
    path = n.value();
    return {};
  });
  TVL_TRY(r.finish());
  switch (kind) {
    case EditKind::Keep: out.value = LaunchPathEdit::Keep{}; return {};
    case EditKind::Clear: out.value = LaunchPathEdit::Clear{}; return {};
    // The one kind that needs a path, so it goes on to the checks after the switch.
    case EditKind::Set: break;
  }
  if (!path) return std::unexpected(json::custom_error("missing field `path`"));
  if (!path->is_string()) return std::unexpected(json::invalid_type(json::Node(*path), "a string"));
  // The text itself is not judged here: an empty string gives a Set with an empty path.
  out.value = LaunchPathEdit::Set{path->as_string()};
  return {};
}

void json_write(json::Writer& w, const LaunchPathEdit& e) {
  w.begin_object();
  if (std::holds_alternative<LaunchPathEdit::Keep>(e.value)) {
    w.field("kind", "keep");
  } else if (std::holds_alternative<LaunchPathEdit::Clear>(e.value)) {
    w.field("kind", "clear");
  } else {
    // Only this form carries "path", which json_read demands for "set" alone.
    w.field("kind", "set").field("path", std::get<LaunchPathEdit::Set>(e.value).path);
  }
  w.end_object();
}

Result<void> json_read(json::Node in, LaunchPreview& out) {
  json::ObjectReader r(in, "LaunchPreview");
  r.required("gameId", out.game_id)
      .required("gameName", out.game_name)
      .required("rootPath", out.root_path)
      .required("launchPath", out.launch_path)
      .required("target", out.target)
      .required("stateSha256", out.state_sha256);
  return r.finish();
}

// Writes the same six keys that json_read takes. A field added to the struct has to be added to
// both, because operator== compares it: a value lost on the way through JSON would make
// apply_launch refuse an unchanged game.
void json_write(json::Writer& w, const LaunchPreview& p) {
  w.begin_object()
      .field("gameId", p.game_id)
      .field("gameName", p.game_name)
      .field("rootPath", p.root_path)
      .field("launchPath", p.launch_path)
      .field("target", p.target)
      .field("stateSha256", p.state_sha256)
      .end_object();
}

// The nested launchPathEdit goes through its own reader, which ignores unknown keys. An extra key
// is therefore tolerated inside that object but not beside it.
Result<void> json_read(json::Node in, UpdatePreview& out) {
  json::ObjectReader r(in, "UpdatePreview");
  r.required("gameId", out.game_id)
      .required("gameName", out.game_name)
      .required("rootPath", out.root_path)
      .required("targetGameName", out.target_game_name)
      .required("currentLaunchPath", out.current_launch_path)
      .required("targetLaunchPath", out.target_launch_path)
      .required("changesLaunchPath", out.changes_launch_path)
      .required("launchPathEdit", out.launch_path_edit)
      .required("stateSha256", out.state_sha256);
  return r.finish();
}

// changesLaunchPath and launchPathEdit are written as they stand; neither is derived from the
// other here, so whoever builds the preview keeps them in agreement.
void json_write(json::Writer& w, const UpdatePreview& p) {
  w.begin_object()
      .field("gameId", p.game_id)
      .field("gameName", p.game_name)
      .field("rootPath", p.root_path)
      .field("targetGameName", p.target_game_name)
      .field("currentLaunchPath", p.current_launch_path)
      .field("targetLaunchPath", p.target_launch_path)
      .field("changesLaunchPath", p.changes_launch_path)
      .field("launchPathEdit", p.launch_path_edit)
      .field("stateSha256", p.state_sha256)
      .end_object();
}

Result<void> json_read(json::Node in, RemovalUserRoot& out) {
  json::ObjectReader r(in, "RemovalUserRoot");
  r.required("rootId", out.root_id).required("path", out.path);
  return r.finish();
}

void json_write(json::Writer& w, const RemovalUserRoot& r) {
  w.begin_object().field("rootId", r.root_id).field("path", r.path).end_object();
}

Result<void> json_read(json::Node in, RemovalPreview& out) {
  json::ObjectReader r(in, "RemovalPreview");
  r.required("gameId", out.game_id)
      .required("gameName", out.game_name)
      .required("rootPath", out.root_path)
      .required("userRoots", out.user_roots)
      .required("stateSha256", out.state_sha256);
  return r.finish();
}

// The order of userRoots is kept and counts: the defaulted operator== compares the vector element
// by element, so the same roots in another order make a different preview.
void json_write(json::Writer& w, const RemovalPreview& p) {
  w.begin_object()
      .field("gameId", p.game_id)
      .field("gameName", p.game_name)
      .field("rootPath", p.root_path)
      .field("userRoots", p.user_roots)
      .field("stateSha256", p.state_sha256)
      .end_object();
}

// Two of these fields steer the commit and are not just for show: apply_registration passes gameId
// and requestedDirectory back into review_registration, so the row gets the approved id and the
// folder is resolved again from the same text.
Result<void> json_read(json::Node in, RegistrationPreview& out) {
  json::ObjectReader r(in, "RegistrationPreview");
  r.required("gameId", out.game_id)
      .required("gameName", out.game_name)
      .required("rootPath", out.root_path)
      .required("platform", out.platform)
      .required("adapterSlug", out.adapter_slug)
      .required("adapterVersion", out.adapter_version)
      .required("steamAppId", out.steam_app_id)
      .required("requestedDirectory", out.requested_directory)
      .required("stateSha256", out.state_sha256);
  return r.finish();
}

void json_write(json::Writer& w, const RegistrationPreview& p) {
  w.begin_object()
      .field("gameId", p.game_id)
      .field("gameName", p.game_name)
      .field("rootPath", p.root_path)
      .field("platform", p.platform)
      .field("adapterSlug", p.adapter_slug)
      .field("adapterVersion", p.adapter_version)
      .field("steamAppId", p.steam_app_id)
      .field("requestedDirectory", p.requested_directory)
      .field("stateSha256", p.state_sha256)
      .end_object();
}

Result<void> json_read(json::Node in, GameAdapterBinding& out) {
  json::ObjectReader r(in, "GameAdapterBinding", json::Unknown::Ignore);
  // targetGameName and usesAdapterGameName are optional because the writer can leave them out; in
  // a fresh record their absence means nullopt and false, which is what was written.
  r.required("gameId", out.game_id)
      .required("gameName", out.game_name)
      .optional("targetGameName", out.target_game_name)
      .optional("usesAdapterGameName", out.uses_adapter_game_name)
      .required("rootPath", out.root_path)
      .required("currentAdapterSlug", out.current_adapter_slug)
      .required("currentAdapterVersion", out.current_adapter_version)
      .required("targetAdapterSlug", out.target_adapter_slug)
      .required("targetAdapterName", out.target_adapter_name)
      .required("targetAdapterVersion", out.target_adapter_version)
      .required("matchedMarkers", out.matched_markers)
      .required("missingRequiredMarkers", out.missing_required_markers)
      .required("stateSha256", out.state_sha256);
  return r.finish();
}

void json_write(json::Writer& w, const GameAdapterBinding& b) {
  // The chain is split because the next two keys are conditional. They stay between gameName and
  // rootPath to keep the key order fixed.
  w.begin_object().field("gameId", b.game_id).field("gameName", b.game_name);
  if (b.target_game_name) w.field("targetGameName", *b.target_game_name);
  // Written only when true, so a reader sees false as a missing key.
  if (b.uses_adapter_game_name) w.field("usesAdapterGameName", true);
  w.field("rootPath", b.root_path)
      .field("currentAdapterSlug", b.current_adapter_slug)
      .field("currentAdapterVersion", b.current_adapter_version)
      .field("targetAdapterSlug", b.target_adapter_slug)
      .field("targetAdapterName", b.target_adapter_name)
      .field("targetAdapterVersion", b.target_adapter_version)
      .field("matchedMarkers", b.matched_markers)
      .field("missingRequiredMarkers", b.missing_required_markers)
      .field("stateSha256", b.state_sha256)
      .end_object();
}

}  // namespace tvl::game_actions
