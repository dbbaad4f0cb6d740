#pragma once
// MCP servers for tests: the official TypeScript SDK run by Node from
// tests/support/mcp/peer.mjs, in the modes that script documents.
//
//   test::McpHttpPeer peer("tools", R"({"json":true})");   // listening on 127.0.0.1
//   config.url = peer.url();
//   config.command = test::node_program();
//   config.args = test::mcp_stdio_args("tools");           // a stdio server
//   auto lines = test::run_mcp_client("info", options);      // an outside agent
//
// The HTTP peer is killed (with its process group) and reaped when the
// object goes away.

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace tvl::test {

// The node executable (found in PATH) and the SDK's node_modules folder.
std::string node_program();
std::filesystem::path node_modules_dir();
std::filesystem::path mcp_peer_script();

// The arguments that start the peer as a stdio server.
std::vector<std::string> mcp_stdio_args(const std::string& mode, const std::string& options = "{}");

class McpHttpPeer {
 public:
  explicit McpHttpPeer(const std::string& mode, const std::string& options = "{}");
  ~McpHttpPeer();
  McpHttpPeer(const McpHttpPeer&) = delete;
  McpHttpPeer& operator=(const McpHttpPeer&) = delete;

  // http://127.0.0.1:<port>/mcp
  std::string url() const;
  int port() const { return port_; }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
};

// Runs tests/support/mcp/client.mjs (the SDK's client as an outside agent)
// in `mode` to its end; its standard output, one JSON text per line.
std::vector<std::string> run_mcp_client(const std::string& mode, const std::string& options);

// The same outside agent left running, in a process group of its own (an
// agent whose call is still waiting); its output is dropped. Killed with
// its group and reaped when the object goes away.
class McpClientProcess {
 public:
  McpClientProcess(const std::string& mode, const std::string& options);
  ~McpClientProcess();
  McpClientProcess(const McpClientProcess&) = delete;
  McpClientProcess& operator=(const McpClientProcess&) = delete;

 private:
  pid_t pid_ = -1;
};

// The direct children of this process that are still listed (zombies
// included), as `ps --ppid` shows them.
std::vector<std::string> child_processes();

}  // namespace tvl::test
