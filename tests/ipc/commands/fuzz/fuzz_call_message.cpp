// libFuzzer target: one headless request line (the window's bridge reads its
// messages the same way). Whatever the line, reading it ends with a call or
// a refusal, and a call's payload is text the command frame can read again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/json/json.h"
#include "ipc/commands/call_message.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto call = tvl::commands::read_call_message(std::string_view(reinterpret_cast<const char*>(data), size),
                                               "request line");
  if (call && !call->bytes && !tvl::json::parse(call->payload)) std::abort();
  return 0;
}
