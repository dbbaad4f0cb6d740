/*
 * Reads a release manifest from JSON and picks the url and signature for one target.
 * parse_manifest checks the outer object and the version, but stores each platform entry as plain
 * JSON text in platform_json. entry_for parses the wanted entry on demand, or falls back to the
 * top-level url and signature.
 */
#include <fmt/format.h>

#include <set>

#include "shell/app_update/facility_impl.h"
#include "base/json/json.h"

namespace tvl::app_update::facility {

Result<Manifest> parse_manifest(std::string_view text) {
  Manifest m;
  TVL_TRY(json::read_text(text, [&m](json::Node in) -> Result<void> {
    // The generic record reader would take an array as positional members;
    // a manifest is an object and nothing else.
    if (!in->is_object() && !in->partial()) return fail(json::invalid_type(in, "a release manifest object"));
    json::ObjectReader r(in, "Manifest", json::Unknown::Ignore);
    r.required("version", m.version)
        .optional("notes", m.notes)
        .optional("pub_date", m.pub_date)
        .optional_with("platforms",
                       [&m](json::Node p) -> Result<void> {
                         std::set<std::string> seen;
                         return json::read_entries(
                             p, "a map", [&](const std::string& key, json::Node entry) -> Result<void> {
                               // Assigning to platform_json alone would let a repeated key
                               // silently replace the earlier entry, so the set spots the repeat
                               // and the whole manifest is refused.
                               if (!seen.insert(key).second)
                                 return fail(json::custom_error(fmt::format("duplicate platform `{}`", key)));
                               // The entry's shape is not checked here, so a malformed entry for
                               // one target does not block the others.
                               m.platform_json[key] = TVL_TRY(json::to_text(entry.value()));
                               return {};
                             });
                       })
        .optional("url", m.url)
        .optional("signature", m.signature);
    return r.finish();
  }));
  // The version decides everything else: refuse a manifest without a usable one.
  TVL_TRY(parse_version(m.version));
  return m;
}

Result<PlatformEntry> Manifest::entry_for(std::string_view target) const {
  auto it = platform_json.find(std::string(target));
  // A listed entry is final: if it turns out malformed, its error is returned and the top-level
  // pair is not tried.
  if (it != platform_json.end()) {
    PlatformEntry e;
    TVL_TRY(json::read_text(it->second, [&e](json::Node in) -> Result<void> {
      if (!in->is_object()) return fail(json::invalid_type(in, "a platform entry object"));
      json::ObjectReader r(in, "PlatformEntry", json::Unknown::Ignore);
      r.required("url", e.url).required("signature", e.signature);
      return r.finish();
    }));
    return e;
  }
  if (url && signature) return PlatformEntry{*url, *signature};
  return fail(AppError::not_found(
                  fmt::format("the release manifest has no platform entry for target `{}`", target.substr(0, 64)))
                  .keyed("update.no_platform_entry", {{"target", std::string(target.substr(0, 64))}}));
}

}  // namespace tvl::app_update::facility
