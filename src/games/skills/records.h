#pragma once
// The records of the skills store: what a skill list row, a skill with its
// text and a planned install or uninstall look like to the user interface
// and the agent, the content identity of a SKILL.md text, and the deployment
// record stored with every standalone-skill file transaction.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/error.h"
#include "base/json/json.h"
#include "files/transaction/records.h"
#include "games/plugins/plugins.h"

namespace tvl::skills {

// `unknown` until inspection proved a registry row to be a valid plugin or
// standalone skill.
enum class SkillKind : std::uint8_t { System, Plugin, Standalone, Unknown };
std::span<const std::string_view> json_variants(SkillKind);

enum class SkillAction : std::uint8_t { Install, Uninstall };
std::span<const std::string_view> json_variants(SkillAction);

struct SkillInfo {
  std::string name;
  std::string description;
  std::filesystem::path location;
  std::string source;
  bool enabled = true;
  std::string created_at;
  SkillKind kind = SkillKind::Unknown;
  bool valid = false;
  std::vector<std::string> issues;
  bool operator==(const SkillInfo&) const = default;
};
void json_write(json::Writer& w, const SkillInfo& v);

struct SkillDetail {
  SkillInfo skill;
  std::string markdown;
};
void json_write(json::Writer& w, const SkillDetail& v);

struct SkillPreview {
  std::string name;
  std::string description;
  std::filesystem::path location;
  SkillAction action = SkillAction::Install;
  std::string sha256;
  transaction::FilePlan plan;
  std::vector<std::string> warnings;
};
void json_write(json::Writer& w, const SkillPreview& v);

// One skill text and the lower-case hexadecimal SHA-256 of its bytes.
struct Content {
  std::string markdown;
  std::string sha256;
  bool operator==(const Content&) const = default;

  // The text checked as the SKILL.md of `name` (plugins::parse_skill, whose
  // error passes unchanged).
  static Result<Content> make(std::string_view name, std::string_view markdown);
  // True only for a file fingerprint of the same size and hash text.
  bool matches(const std::optional<transaction::Fingerprint>& fingerprint) const;
  // Recomputes the hash (a mismatch, upper case included, is Invalid
  // "Skill 记录大小或 SHA-256 无效"), then parses the front matter.
  Result<plugins::SkillMetadata> validate(std::string_view name) const;
};
Result<void> json_read(json::Node in, Content& out);
void json_write(json::Writer& w, const Content& v);

// The committed deployment a plan replaces or removes.
struct Previous {
  std::string deployment_id;
  Content content;
  bool operator==(const Previous&) const = default;
};
Result<void> json_read(json::Node in, Previous& out);
void json_write(json::Writer& w, const Previous& v);

// The trash item an uninstall moves the file into.
struct TrashBinding {
  std::string id;
  std::string manifest_sha256;
  bool operator==(const TrashBinding&) const = default;
};
Result<void> json_read(json::Node in, TrashBinding& out);
void json_write(json::Writer& w, const TrashBinding& v);

inline constexpr std::uint32_t kDeploymentSchemaVersion = 1;

// Stored compact in `skills_deployments.record_json`; `previous` is always
// written (null when none), `trash` only when bound.
struct DeploymentRecord {
  std::uint32_t schema_version = kDeploymentSchemaVersion;
  std::string operation_id;
  SkillAction action = SkillAction::Install;
  Content content;
  std::optional<Previous> previous;
  std::optional<TrashBinding> trash;
  bool operator==(const DeploymentRecord&) const = default;
};
Result<void> json_read(json::Node in, DeploymentRecord& out);
void json_write(json::Writer& w, const DeploymentRecord& v);

// The store's own refusals: the Invalid error carrying `text`.
AppError invalid(std::string text);

}  // namespace tvl::skills
