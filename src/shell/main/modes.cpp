/*
 * Chooses between the desktop and the bridge, and runs the bridge as a chain of argument count,
 * endpoint, token and proxy that stops at the first step to fail.
 */
#include "shell/main/modes.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "mcp_server_proxy.h"
#include "base/utf8/utf8.h"

namespace tvl::main_mode {
namespace {

constexpr const char* kExtraArguments = "MCP stdio mode accepts no additional command-line arguments";
constexpr const char* kProxyFailed = "MCP proxy failed; verify the desktop service and credential environment";

// A variable that is unset and one whose bytes are not valid UTF-8 both give none, so the caller
// reports them alike.
std::optional<std::string> unicode_env(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !utf8::is_valid(v)) return std::nullopt;
  return std::string(v);
}

int failed() {
  std::fputs(kProxyFailed, stderr);
  std::fputc('\n', stderr);
  return 1;
}

}  // namespace

Mode choose(int argc, char** argv) {
  for (int i = 1; i < argc; ++i)
    if (std::strcmp(argv[i], "--mcp-stdio") == 0) return Mode::Proxy;
  return Mode::Desktop;
}

int run_proxy_mode(int argc, char**) {
  // The count includes the program name. Since choose() finds the flag at any position,
  // "--mcp-stdio x" also arrives here, with argc 3, and ends with status 2.
  if (argc != 2) {
    std::fputs(kExtraArguments, stderr);
    std::fputc('\n', stderr);
    return 2;
  }
  auto endpoint = unicode_env("TVL_MCP_ENDPOINT");
  if (!endpoint) return failed();
  auto token = unicode_env("TVL_MCP_TOKEN");
  if (!token) return failed();
  // Whatever went wrong is never printed: neither message names a variable
  // or a value.
  if (!mcp_proxy::run_stdio_proxy(*endpoint, *token)) return failed();
  return 0;
}

}  // namespace tvl::main_mode
