// Entry point: the desktop application, or with "--mcp-stdio" as the only
// argument the bridge from a stdio MCP client to the running desktop's local
// MCP server. The entry point itself writes nothing to standard output.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "shell/lib/lib.h"
#include "shell/main/modes.h"

int main(int argc, char** argv) {
  auto mode = tvl::main_mode::choose(argc, argv);
  if (mode == tvl::main_mode::Mode::Desktop) return tvl::lib::run(argc, argv);
  return tvl::main_mode::run_proxy_mode(argc, argv);
}
