// The file record's JSON form.

#include "publishing/plugin_publish/publication_file.h"

namespace tvl::plugin_publish {

// Converts a package file record to and from JSON; reading stores size and sha256 as given,
// without computing them from the text.
Result<void> json_read(json::Node in, PublicationFile& out) {
  json::ObjectReader r(in, "PublicationFile");
  r.required("name", out.name).required("size", out.size).required("sha256", out.sha256).required("text", out.text);
  return r.finish();
}

void json_write(json::Writer& w, const PublicationFile& v) {
  w.begin_object().field("name", v.name).field("size", v.size).field("sha256", v.sha256).field("text", v.text).end_object();
}

}  // namespace tvl::plugin_publish
