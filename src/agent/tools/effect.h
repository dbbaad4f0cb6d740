#pragma once
// tvl::agent::tools effect classes: what a prepared tool call may do, which
// decides, together with the conversation's permission mode, whether the user
// is asked before it runs. One byte; the order is the order of risk.

#include <cstdint>

namespace tvl::agent::tools {

enum class Effect : std::uint8_t {
  ReadOnly = 0,   // runs without asking in every mode
  Contained = 1,  // a reviewed plan inside registered game and user roots
  Change = 2,     // other managed places, plans marked for review, game actions
  External = 3,   // paths outside the managed roots; tools of MCP servers
  Launch = 4,     // starts a game
  Outbound = 5,   // sends text to the web or another service
  Download = 6,   // fetches a file into the library
  Question = 7,   // a question to the user whose answer is the result
  Forbidden = 8,  // never runs
};

}  // namespace tvl::agent::tools
