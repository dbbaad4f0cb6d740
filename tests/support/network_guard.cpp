// No test reaches outside the machine. Every test executable links this
// definition of getaddrinfo, which takes the place of the C library's for
// the whole process (libcurl's resolver thread and Asio's resolver call it
// too): a name other than a loopback one fails the running test and is
// refused before any query leaves the machine. Loopback names are
// "localhost" and numeric loopback or wildcard addresses; a test that needs
// a named host pins it to 127.0.0.1 (the HTTP client's address pins never
// ask the resolver). The origins the programs read from the environment
// (TVL_TEST_ORIGINS, cmake/TolvaneModules.cmake) are set here too, where a
// test executable is run by hand and not by ctest, and so reach the
// programs the tests start.
#include <arpa/inet.h>
#include <dlfcn.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

bool loopback_name(const char* node) {
  if (node == nullptr) return true;  // a wildcard address to listen on
  const std::string_view name(node);
  if (name == "localhost" || name == "localhost.") return true;
  in_addr v4{};
  if (inet_pton(AF_INET, node, &v4) == 1) {
    const std::uint32_t address = ntohl(v4.s_addr);
    return (address >> 24) == 127 || address == 0;
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, node, &v6) == 1) {
    if (IN6_IS_ADDR_LOOPBACK(&v6) || IN6_IS_ADDR_UNSPECIFIED(&v6)) return true;
    return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
  }
  return false;
}

using Lookup = int (*)(const char*, const char*, const addrinfo*, addrinfo**);

// "NAME=value NAME=value": each set unless the environment already has it.
[[maybe_unused]] const bool kOriginsSet = [] {
  const std::string_view list = TVL_TEST_ORIGINS;
  for (std::size_t pos = 0; pos < list.size();) {
    std::size_t end = list.find(' ', pos);
    if (end == std::string_view::npos) end = list.size();
    const std::string_view entry = list.substr(pos, end - pos);
    if (const auto eq = entry.find('='); eq != std::string_view::npos)
      ::setenv(std::string(entry.substr(0, eq)).c_str(), std::string(entry.substr(eq + 1)).c_str(), 0);
    pos = end + 1;
  }
  return true;
}();

}  // namespace

extern "C" int getaddrinfo(const char* __restrict node, const char* __restrict service,
                           const addrinfo* __restrict hints, addrinfo** __restrict result) {
  if (!loopback_name(node)) {
    ADD_FAILURE() << "a test looked up the name \"" << node
                  << "\"; tests reach only this machine (localhost, 127.0.0.1, ::1)";
    return EAI_NONAME;
  }
  static const Lookup next = reinterpret_cast<Lookup>(dlsym(RTLD_NEXT, "getaddrinfo"));
  if (next == nullptr) return EAI_SYSTEM;
  return next(node, service, hints, result);
}
