/*
 * Turns the download engine's records into JSON and reads the artifact and the resume sidecar
 * back. The artifact's keys sit in a pair of field helpers that work inside an object or reader
 * owned by the caller, so an enclosing record can add keys of its own; the standalone artifact
 * writer goes through the same helper. Writer and reader must agree on key names, or stored
 * records stop reading.
 */
#include "mods/download/records.h"

#include <array>

namespace tvl::download {
namespace {

// Same order as the enumerators of DownloadPhase; a phase inserted in one place needs its name at
// the same place here.
constexpr std::array<std::string_view, 7> kPhases = {"connecting", "downloading", "retrying", "verifying",
                                                     "completed",  "cancelled",   "failed"};

}  // namespace

std::span<const std::string_view> json_variants(DownloadPhase) { return kPhases; }

DownloadArtifact DownloadArtifact::into_user_paths() && {
  DownloadArtifact out = std::move(*this);
  out.path = std::filesystem::path(out.path.native());
  return out;
}

void write_fields(json::Writer& w, const DownloadArtifact& a) {
  w.field("id", a.id)
      .field("path", a.path)
      .field("filename", a.filename)
      .field("size", a.size)
      .field("sha256", a.sha256)
      .field("sha512", a.sha512)
      .field("integrity_verified", a.integrity_verified)
      .field("requires_review", a.requires_review)
      .field("auto_install_allowed", a.auto_install_allowed)
      .field("warnings", a.warnings);
}

void json_write(json::Writer& w, const DownloadArtifact& a) {
  w.begin_object();
  write_fields(w, a);
  w.end_object();
}

// Leaves finish to the caller, who binds its remaining keys first and then gets any error from
// there.
void read_fields(json::ObjectReader& r, DownloadArtifact& a) {
  r.required("id", a.id)
      .required("path", a.path)
      .required("filename", a.filename)
      .required("size", a.size)
      .required("sha256", a.sha256)
      .required("sha512", a.sha512)
      .required("integrity_verified", a.integrity_verified)
      .required("requires_review", a.requires_review)
      .required("auto_install_allowed", a.auto_install_allowed)
      .required("warnings", a.warnings);
}

void json_write(json::Writer& w, const DownloadProgress& p) {
  w.begin_object()
      .field("id", p.id)
      .field("phase", p.phase)
      .field("downloaded", p.downloaded)
      .field("total", p.total)
      .field("attempt", p.attempt)
      .end_object();
}

Result<void> json_read(json::Node in, PartialMeta& out) {
  json::ObjectReader r(in, "PartialMeta");
  // The order of binding is the element order of the array form: id, fingerprint, etag, total. The
  // etag must be present even when there is none, as an empty string.
  r.required("id", out.id).required("fingerprint", out.fingerprint).required("etag", out.etag);
  // Missing in the object form means unknown; the array form needs all four.
  if (in->is_array()) r.required("total", out.total);
  else r.optional("total", out.total);
  return r.finish();
}

void json_write(json::Writer& w, const PartialMeta& m) {
  w.begin_object()
      .field("id", m.id)
      .field("fingerprint", m.fingerprint)
      .field("etag", m.etag)
      .field("total", m.total)
      .end_object();
}

}  // namespace tvl::download
