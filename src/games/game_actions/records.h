#pragma once
// tvl::game_actions records — what the reviewed game actions exchange with
// the agent tools and the interface: the launch, update, removal,
// registration and adapter-binding previews, the launch target, the
// launch-path edit and the kind of change that conflicts are listed for.
//
// Every preview carries `stateSha256` (review.h) over the state its action
// depends on; the committing step rebuilds the preview and compares. JSON
// forms are fixed: camelCase keys in table order, absent optional fields as
// null, except that GameAdapterBinding leaves `targetGameName` out when
// absent and `usesAdapterGameName` out when false. Readers of the four
// review previews refuse unknown keys; the binding's reader ignores them.
//
// Plain values; no locks; any thread.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error/error.h"
#include "base/json/json.h"

namespace tvl::game_actions {

// What a launch starts: the validated program, or the Steam URL.
struct LaunchTarget {
  struct Program {
    std::string program_path;  // "programPath"
    bool operator==(const Program&) const = default;
  };
  struct Steam {
    std::string url;  // "steam://rungameid/<app id>"
    bool operator==(const Steam&) const = default;
  };
  std::variant<Program, Steam> value;
  bool operator==(const LaunchTarget&) const = default;
};
// {"kind":"program","programPath":…} or {"kind":"steam","url":…}.
Result<void> json_read(json::Node in, LaunchTarget& out);
void json_write(json::Writer& w, const LaunchTarget& t);

// The requested change of the stored launch path.
struct LaunchPathEdit {
  struct Keep {
    bool operator==(const Keep&) const = default;
  };
  struct Clear {
    bool operator==(const Clear&) const = default;
  };
  struct Set {
    std::string path;
    bool operator==(const Set&) const = default;
  };
  std::variant<Keep, Clear, Set> value;
  bool operator==(const LaunchPathEdit&) const = default;
};
// {"kind":"keep"}, {"kind":"clear"}, {"kind":"set","path":…}; the array form
// [kind, path] is read too; other keys are ignored.
Result<void> json_read(json::Node in, LaunchPathEdit& out);
void json_write(json::Writer& w, const LaunchPathEdit& e);

// The change for which blocking plans are listed: "select_adapter", "remove".
enum class GameChange : std::uint8_t { SelectAdapter, Remove };
std::span<const std::string_view> json_variants(GameChange);

struct LaunchPreview {
  std::string game_id;
  std::string game_name;
  std::string root_path;
  std::optional<std::string> launch_path;
  LaunchTarget target;
  std::string state_sha256;
  bool operator==(const LaunchPreview&) const = default;
};
Result<void> json_read(json::Node in, LaunchPreview& out);
void json_write(json::Writer& w, const LaunchPreview& p);

struct UpdatePreview {
  std::string game_id;
  std::string game_name;
  std::string root_path;
  std::string target_game_name;
  std::optional<std::string> current_launch_path;
  std::optional<std::string> target_launch_path;
  bool changes_launch_path = false;
  LaunchPathEdit launch_path_edit;
  std::string state_sha256;
  bool operator==(const UpdatePreview&) const = default;
};
Result<void> json_read(json::Node in, UpdatePreview& out);
void json_write(json::Writer& w, const UpdatePreview& p);

struct RemovalUserRoot {
  std::string root_id;
  std::string path;
  bool operator==(const RemovalUserRoot&) const = default;
};
Result<void> json_read(json::Node in, RemovalUserRoot& out);
void json_write(json::Writer& w, const RemovalUserRoot& r);

struct RemovalPreview {
  std::string game_id;
  std::string game_name;
  std::string root_path;
  std::vector<RemovalUserRoot> user_roots;  // by root id
  std::string state_sha256;
  bool operator==(const RemovalPreview&) const = default;
};
Result<void> json_read(json::Node in, RemovalPreview& out);
void json_write(json::Writer& w, const RemovalPreview& p);

struct RegistrationPreview {
  std::string game_id;
  std::string game_name;
  std::string root_path;
  std::string platform;
  std::optional<std::string> adapter_slug;
  std::optional<std::string> adapter_version;
  std::optional<std::string> steam_app_id;
  std::string requested_directory;
  std::string state_sha256;
  bool operator==(const RegistrationPreview&) const = default;
};
Result<void> json_read(json::Node in, RegistrationPreview& out);
void json_write(json::Writer& w, const RegistrationPreview& p);

// The reviewed binding of an adapter package to a registered game
// (binding.h makes it and compares it at commit).
struct GameAdapterBinding {
  std::string game_id;
  std::string game_name;
  std::optional<std::string> target_game_name;
  bool uses_adapter_game_name = false;
  std::string root_path;
  std::optional<std::string> current_adapter_slug;
  std::optional<std::string> current_adapter_version;
  std::string target_adapter_slug;
  std::string target_adapter_name;
  std::string target_adapter_version;
  std::vector<std::string> matched_markers;
  std::vector<std::string> missing_required_markers;
  std::string state_sha256;
  bool operator==(const GameAdapterBinding&) const = default;
};
Result<void> json_read(json::Node in, GameAdapterBinding& out);
void json_write(json::Writer& w, const GameAdapterBinding& b);

}  // namespace tvl::game_actions
