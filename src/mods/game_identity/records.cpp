// JSON forms of the identity search records.

#include "mods/game_identity/records.h"

#include <array>

namespace tvl::game_identity {

std::span<const std::string_view> json_variants(GameIdentityStatus) {
  // In the declaration order of GameIdentityStatus. These names are part of the hashed record, so
  // renaming one breaks the seal of searches already stored with it.
  static constexpr std::array<std::string_view, 3> kNames = {"available", "needs_configuration", "unavailable"};
  return kNames;
}

Result<void> json_read(json::Node in, GameIdentityCandidate& out) {
  json::ObjectReader r(in, "GameIdentityCandidate");
  r.required("name", out.name).required("title", out.title).required("url", out.url).required("snippet", out.snippet);
  // The outcome of the field reads above is reported here, so out is to be used only when this
  // succeeds.
  return r.finish();
}

void json_write(json::Writer& w, const GameIdentityCandidate& c) {
  w.begin_object()
      .field("name", c.name)
      .field("title", c.title)
      .field("url", c.url)
      .field("snippet", c.snippet)
      .end_object();
}

Result<void> json_read(json::Node in, GameIdentitySearch& out) {
  json::ObjectReader r(in, "GameIdentitySearch");
  // A record without "provider" still loads and leaves the optional empty; confirm then falls back
  // to its default source name.
  r.required("id", out.id)
      .required("rootPath", out.root_path)
      .required("fingerprint", out.fingerprint)
      .required("query", out.query)
      .required("status", out.status)
      .required("message", out.message)
      .required("candidates", out.candidates)
      .required("createdAt", out.created_at)
      .optional("provider", out.provider);
  return r.finish();
}

void json_write(json::Writer& w, const GameIdentitySearch& s) {
  w.begin_object()
      .field("id", s.id)
      .field("rootPath", s.root_path)
      .field("fingerprint", s.fingerprint)
      .field("query", s.query)
      .field("status", s.status)
      .field("message", s.message)
      .field("candidates", s.candidates)
      .field("createdAt", s.created_at);
  // Writing null instead of leaving the key out would change the bytes of a record without a
  // provider, and seal_digest would no longer match its id.
  if (s.provider) w.field("provider", *s.provider);
  w.end_object();
}

// Carries the text alone; callers add the message key with keyed().
AppError invalid(std::string_view text) { return AppError::invalid(std::string(text)); }

}  // namespace tvl::game_identity
