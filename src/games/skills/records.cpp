/*
 * Converts skill records to and from JSON and ties a skill's text to its SHA-256. Content::make
 * parses the text before hashing it, while reading JSON only fills the fields, so a stored Content
 * is unproven until validate recomputes the hash. Deployment records nest Content, Previous and
 * TrashBinding, each with its own reader and writer whose keys must stay in step. The info, detail
 * and preview types are only written here.
 */
#include "games/skills/records.h"

#include <array>

#include "platform/util/util.h"

namespace tvl::skills {
namespace {

// The sizes are spelled out: a name too many does not compile, but a name too few leaves an empty
// string at the end.
constexpr std::array<std::string_view, 4> kKindNames{"system", "plugin", "standalone", "unknown"};
constexpr std::array<std::string_view, 2> kActionNames{"install", "uninstall"};

}  // namespace

std::span<const std::string_view> json_variants(SkillKind) { return kKindNames; }
std::span<const std::string_view> json_variants(SkillAction) { return kActionNames; }

AppError invalid(std::string text) { return AppError::invalid(std::move(text)); }

void json_write(json::Writer& w, const SkillInfo& v) {
  w.begin_object()
      .field("name", v.name)
      .field("description", v.description)
      .field("location", v.location)
      .field("source", v.source)
      .field("enabled", v.enabled)
      .field("createdAt", v.created_at)
      .field("kind", v.kind)
      .field("valid", v.valid)
      .field("issues", v.issues)
      .end_object();
}

void json_write(json::Writer& w, const SkillDetail& v) {
  w.begin_object().field("skill", v.skill).field("markdown", v.markdown).end_object();
}

void json_write(json::Writer& w, const SkillPreview& v) {
  w.begin_object()
      .field("name", v.name)
      .field("description", v.description)
      .field("location", v.location)
      .field("action", v.action)
      .field("sha256", v.sha256)
      .field("plan", v.plan)
      .field("warnings", v.warnings)
      .end_object();
}

// The parsed metadata is dropped; the call serves only to refuse a text that is no valid skill of
// this name. The result owns a copy of the text, so the caller's view may end afterwards.
Result<Content> Content::make(std::string_view name, std::string_view markdown) {
  TVL_TRY(plugins::parse_skill(markdown, name));
  return Content{std::string(markdown), util::sha256_bytes(markdown)};
}

// A missing fingerprint is no match. Sizes are bytes and are compared before the hash, so a text
// of 120 bytes against a recorded 121 is refused without comparing hashes.
bool Content::matches(const std::optional<transaction::Fingerprint>& fingerprint) const {
  return fingerprint && fingerprint->kind == "file" && fingerprint->size == markdown.size() &&
         fingerprint->sha256 == sha256;
}

Result<plugins::SkillMetadata> Content::validate(std::string_view name) const {
  // Hashing again catches a record whose text and hash were stored apart or altered, which parsing
  // alone would let through.
  if (util::sha256_bytes(markdown) != sha256) return std::unexpected(invalid("Skill 记录大小或 SHA-256 无效"));
  return plugins::parse_skill(markdown, name);
}

Result<void> json_read(json::Node in, Content& out) {
  json::ObjectReader r(in, "Content");
  r.required("markdown", out.markdown).required("sha256", out.sha256);
  return r.finish();
}

void json_write(json::Writer& w, const Content& v) {
  w.begin_object().field("markdown", v.markdown).field("sha256", v.sha256).end_object();
}

Result<void> json_read(json::Node in, Previous& out) {
  json::ObjectReader r(in, "Previous");
  r.required("deploymentId", out.deployment_id).required("content", out.content);
  return r.finish();
}

void json_write(json::Writer& w, const Previous& v) {
  w.begin_object().field("deploymentId", v.deployment_id).field("content", v.content).end_object();
}

Result<void> json_read(json::Node in, TrashBinding& out) {
  json::ObjectReader r(in, "TrashBinding");
  r.required("id", out.id).required("manifestSha256", out.manifest_sha256);
  return r.finish();
}

void json_write(json::Writer& w, const TrashBinding& v) {
  w.begin_object().field("id", v.id).field("manifestSha256", v.manifest_sha256).end_object();
}

Result<void> json_read(json::Node in, DeploymentRecord& out) {
  // Cleared first, so that a record read into a used object cannot keep the previous state or
  // trash binding of the one before.
  out.previous.reset();
  out.trash.reset();
  json::ObjectReader r(in, "DeploymentRecord");
  r.required("schemaVersion", out.schema_version)
      .required("operationId", out.operation_id)
      .required("action", out.action)
      .required("content", out.content)
      .optional("previous", out.previous)
      .optional("trash", out.trash);
  return r.finish();
}

void json_write(json::Writer& w, const DeploymentRecord& v) {
  w.begin_object()
      .field("schemaVersion", v.schema_version)
      .field("operationId", v.operation_id)
      .field("action", v.action)
      .field("content", v.content)
      .field("previous", v.previous);
  // The trash key is left out entirely when there is no binding, whereas previous is written even
  // when empty; the reader takes both as optional.
  if (v.trash) w.field("trash", *v.trash);
  w.end_object();
}

}  // namespace tvl::skills
