/*
 * Maps a message to one JSON object; reading requires three members and ignores unknown ones.
 */
#include "base/json/native_message.h"

namespace tvl::error {

Result<void> json_read(json::Node in, NativeMessage& out) {
  // Args already in `out` are dropped even when the read then fails.
  out.args.clear();
  json::ObjectReader r(in, "NativeMessage", json::Unknown::Ignore);
  r.required("key", out.key).required("args", out.args).required("message", out.message);
  return r.finish();
}

void json_write(json::Writer& w, const NativeMessage& m) {
  w.begin_object().field("key", m.key).field("args", m.args).field("message", m.message).end_object();
}

}  // namespace tvl::error
