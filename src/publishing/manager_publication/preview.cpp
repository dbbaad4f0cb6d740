#include "publishing/manager_publication/preview.h"

#include <utility>

#include "base/utf8/utf8.h"
#include "games/plugins/plugins.h"
#include "platform/util/util.h"
#include "publishing/manager_publication_auto/errors.h"

namespace tvl::manager_publication {
namespace {

constexpr std::string_view kTargetKinds[] = {"first", "release"};

bool control(char32_t cp) { return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F); }

bool valid_tag(std::string_view tag) {
  if (tag.empty() || tag.size() > kMaxTagBytes) return false;
  for (std::size_t i = 0; i < tag.size();) {
    const auto d = utf8::decode(tag, i);
    if (!d.valid || control(d.cp)) return false;
    i += d.length;
  }
  return utf8::trim_white_space(tag).size() == tag.size();
}

// A defaulted text of the catalog's answer: the catalog writes null where it
// has nothing to say, which means the same as leaving the member out.
json::ObjectReader::ReadFn text_or_null(std::string& target) {
  return [&target](json::Node in) -> Result<void> {
    std::optional<std::string> text;
    TVL_TRY(json::read_into(in, text));
    target = std::move(text).value_or("");
    return {};
  };
}

std::size_t total_bytes(const std::vector<std::string>& tags) {
  std::size_t n = 0;
  for (const auto& t : tags) n += t.size();
  return n;
}

// The digest input, written into `w` in the schema's element order.
void write_digest_input(json::Writer& w, const PublicationPreview& p) {
  w.begin_array();
  if (p.snapshot) w.begin_array();
  w.value(p.source).value(p.target).value(p.slug).value(p.version).value(p.tags);
  w.begin_array().value(p.files[0]).value(p.files[1]).end_array();
  w.value(p.destination);
  if (p.snapshot) {
    w.end_array();
    if (p.listing) {
      w.value(*p.listing);
    } else {
      w.null();
    }
    w.value(p.original_version).value(p.remote_version).value(*p.snapshot);
  }
  w.end_array();
}

}  // namespace

Result<void> json_read(json::Node in, PublicationTarget& out) {
  json::TaggedReader tagged(in, "kind", kTargetKinds, "PublicationTarget");
  const auto kind = TVL_TRY(tagged.variant());
  if (kind == 0) {
    out.plugin_id.reset();
    return tagged.fields("First", json::Unknown::Ignore).finish();
  }
  std::int64_t id = 0;
  auto r = tagged.fields("Release", json::Unknown::Refuse);
  r.required("pluginId", id);
  TVL_TRY(r.finish());
  out.plugin_id = id;
  return {};
}

void json_write(json::Writer& w, const PublicationTarget& v) {
  w.begin_object();
  if (v.plugin_id) {
    w.field("kind", "release").field("pluginId", *v.plugin_id);
  } else {
    w.field("kind", "first");
  }
  w.end_object();
}

Result<void> json_read(json::Node in, PublicationPreview& out) {
  json::ObjectReader r(in, "PublicationPreview");
  r.required("source", out.source)
      .required("target", out.target)
      .required("slug", out.slug)
      .required("version", out.version)
      .required("tags", out.tags)
      .required_with("files", [&out](json::Node n) { return plugin_publish::read_file_pair(n, out.files); })
      .required("destination", out.destination)
      .required("digest", out.digest)
      .optional("listing", out.listing)
      .optional("originalVersion", out.original_version)
      .optional("remoteVersion", out.remote_version)
      .optional("snapshot", out.snapshot);
  return r.finish();
}

void json_write(json::Writer& w, const PublicationPreview& v) {
  w.begin_object()
      .field("source", v.source)
      .field("target", v.target)
      .field("slug", v.slug)
      .field("version", v.version)
      .field("tags", v.tags)
      .key("files")
      .begin_array()
      .value(v.files[0])
      .value(v.files[1])
      .end_array()
      .field("destination", v.destination)
      .field("digest", v.digest);
  if (v.listing) w.field("listing", *v.listing);
  if (v.original_version) w.field("originalVersion", *v.original_version);
  if (v.remote_version) w.field("remoteVersion", *v.remote_version);
  if (v.snapshot) w.field("snapshot", *v.snapshot);
  w.end_object();
}

Result<void> json_read(json::Node in, PublishedPlugin& out) {
  json::ObjectReader r(in, "PublishedPlugin", json::Unknown::Ignore);
  r.required("id", out.id)
      .required("releaseId", out.release_id)
      .required("slug", out.slug)
      .required("version", out.version)
      .required("tags", out.tags)
      .required("hidden", out.hidden)
      .optional_with("name", text_or_null(out.name))
      .optional_with("reason", text_or_null(out.reason));
  return r.finish();
}

void json_write(json::Writer& w, const PublishedPlugin& v) {
  w.begin_object()
      .field("id", v.id)
      .field("releaseId", v.release_id)
      .field("slug", v.slug)
      .field("version", v.version)
      .field("tags", v.tags)
      .field("hidden", v.hidden)
      .field("name", v.name)
      .field("reason", v.reason)
      .end_object();
}

Result<void> json_read(json::Node in, Receipt& out) {
  json::ObjectReader r(in, "Receipt", json::Unknown::Ignore);
  r.required("plugin", out.plugin);
  return r.finish();
}

std::optional<std::set<std::string>> tags_set(const std::vector<std::string>& tags) {
  if (tags.size() > kMaxTags) return std::nullopt;
  std::set<std::string> out;
  for (const auto& tag : tags) {
    if (!valid_tag(tag) || !out.insert(tag).second) return std::nullopt;
  }
  return out;
}

std::string tag_match_key(std::string_view tag) {
  std::string out;
  bool in_word = false;
  for (std::size_t i = 0; i < tag.size();) {
    const auto d = utf8::decode(tag, i);
    if (utf8::is_white_space(d.cp)) {
      in_word = false;
    } else {
      if (!in_word && !out.empty()) out.push_back('-');
      in_word = true;
      out += utf8::ascii_lower(tag.substr(i, d.length));
    }
    i += d.length;
  }
  return out;
}

bool same_tags(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  if (!tags_set(a) || !tags_set(b)) return false;
  std::set<std::string> ka;
  std::set<std::string> kb;
  for (const auto& t : a) ka.insert(tag_match_key(t));
  for (const auto& t : b) kb.insert(tag_match_key(t));
  return ka == kb;
}

bool valid_plugin(const PublishedPlugin& p) {
  const auto in_range = [](std::int64_t id) { return id >= 1 && id <= kMaxCatalogId; };
  return in_range(p.id) && in_range(p.release_id) && plugins::validate_slug(p.slug) &&
         plugins::validate_version(p.version) && tags_set(p.tags) && total_bytes(p.tags) <= kMaxTagListBytes &&
         p.name.size() <= kMaxNameBytes && p.reason.size() <= kMaxReasonBytes;
}

bool matches_receipt(const PublishedPlugin& plugin, const PublicationPreview& preview) {
  if (!valid_plugin(plugin)) return false;
  if (plugin.slug != preview.slug || plugin.version != preview.version) return false;
  if (const auto id = preview.target.release(); id && plugin.id != *id) return false;
  if (plugin.tags.size() > preview.tags.size() || plugin.tags.empty() != preview.tags.empty()) return false;
  if (preview.listing && plugin.name != preview.listing->title) return false;
  if (preview.snapshot && preview.snapshot->remote_release_id &&
      plugin.release_id == *preview.snapshot->remote_release_id) {
    return false;
  }
  return true;
}

bool matches_preview(const PublishedPlugin& plugin, const PublicationPreview& preview) {
  return matches_receipt(plugin, preview) && same_tags(plugin.tags, preview.tags);
}

Result<std::string> PublicationPreview::checked_digest(const plugin_publish::MakerSite& site) const {
  // 1. Ids and tags.
  if (const auto id = target.release(); id && (*id < 1 || *id > kMaxCatalogId)) {
    return std::unexpected(AppError::invalid("管理器插件 ID 或标签无效").keyed("publication.target_invalid", {}));
  }
  if (!tags_set(tags) || total_bytes(tags) > kMaxTagListBytes) {
    return std::unexpected(AppError::invalid("管理器插件 ID 或标签无效").keyed("publication.target_invalid", {}));
  }
  // 2. The files are what their names, sizes and hashes say.
  if (files[0].name != plugin_publish::kAdapterFile || files[1].name != plugin_publish::kSkillFile) {
    return std::unexpected(stale());
  }
  for (const auto& f : files) {
    if (f.size != f.text.size() || f.sha256 != util::sha256_bytes(f.text)) return std::unexpected(stale());
  }
  // 3. The package itself.
  const auto package = TVL_TRY(plugins::parse_package(slug, files[0].text, files[1].text));
  // 4 and 5. Cover, version and destination agree.
  if (listing && listing->cover_png.empty() && listing->cover_url != package.adapter.cover_url) {
    return std::unexpected(stale());
  }
  if (package.adapter.version != version || destination != site.endpoint) return std::unexpected(stale());
  // 6 and 7. The schema.
  std::string_view schema = kSchemaV1;
  if (!snapshot) {
    if (listing || original_version || remote_version) return std::unexpected(stale());
  } else {
    TVL_TRY(snapshot->validate(*this));
    schema = kSchemaV2;
  }
  // 8. Straight into the hash.
  util::Sha256 hash;
  hash.update(schema);
  hash.update(std::string_view("\0", 1));
  {
    json::Writer w([&hash](std::string_view chunk) { hash.update(chunk); });
    write_digest_input(w, *this);
    TVL_TRY(w.finish());
  }
  return hash.finish_hex();
}

}  // namespace tvl::manager_publication
