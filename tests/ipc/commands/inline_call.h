#pragma once
// One invocation through a dispatcher whose async commands and blocking work
// run inline, so the command has answered when this returns: its reply, or a
// failed "no answer" when it never resolved.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "ipc/commands/commands.h"

namespace tvl::commands {

inline Reply call_inline(const Dispatcher& dispatcher, const std::string& command,
                         std::variant<std::string, std::vector<std::uint8_t>> payload = std::string("{}"),
                         std::map<std::string, std::string> headers = {}, std::string window = "main") {
  std::optional<Reply> out;
  Invocation inv;
  inv.command = command;
  inv.payload = std::move(payload);
  inv.headers = std::move(headers);
  inv.window_label = std::move(window);
  inv.resolve = [&out](Reply r) { out = std::move(r); };
  EXPECT_TRUE(dispatcher.dispatch(std::move(inv))) << command;
  return out.value_or(Reply{false, "\"no answer\""});
}

}  // namespace tvl::commands
