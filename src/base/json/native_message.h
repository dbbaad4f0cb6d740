#pragma once
// tvl::json hooks for a native message in its IPC form
// {"key","args","message"} (args in name order), for the records that keep
// the keyed form of a text beside the text.

#include "base/error/error.h"
#include "base/json/json.h"

namespace tvl::error {

Result<void> json_read(json::Node in, NativeMessage& out);
void json_write(json::Writer& w, const NativeMessage& m);

}  // namespace tvl::error
