#pragma once
// The two run modes of the executable.
namespace tvl::main_mode {

enum class Mode { Desktop, Proxy };

// "--mcp-stdio" anywhere among the arguments (exact bytes) selects the proxy.
Mode choose(int argc, char** argv);

// The proxy mode: argument check, environment, runtime, bridge; returns the
// exit status (0 normal end, 1 failure, 2 extra arguments).
int run_proxy_mode(int argc, char** argv);

}  // namespace tvl::main_mode
