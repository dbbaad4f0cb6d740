// The test run's resolver guard (tests/support/network_guard.cpp): a lookup
// of any name but a loopback one fails the test that made it and is refused
// before it leaves the machine, whether the test asks the resolver itself
// or the HTTP client asks it on its resolver thread.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <sys/socket.h>

#include <string>

#include "http_server.h"
#include "platform/http/http.h"
#include "platform/runtime/cancellation.h"

namespace {

constexpr const char* kRefused = "tests reach only this machine";

int lookup(const char* name) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const int status = getaddrinfo(name, "80", &hints, &found);
  if (found) freeaddrinfo(found);
  return status;
}

TEST(NetworkGuard, LoopbackNamesResolve) {
  for (const char* name : {"localhost", "127.0.0.1", "127.8.9.10", "::1", "0.0.0.0"})
    EXPECT_EQ(lookup(name), 0) << name;
}

TEST(NetworkGuard, AnyOtherNameFailsTheTest) {
  for (const char* name : {"catalog.tolvane.invalid", "example.com", "192.0.2.1", "2001:db8::1", "host.localhost"}) {
    int status = 0;
    EXPECT_NONFATAL_FAILURE(status = lookup(name), kRefused);
    EXPECT_EQ(status, EAI_NONAME) << name;
  }
}

TEST(NetworkGuard, AnHttpRequestToANamedHostFailsTheTest) {
  tvl::http::Client client;
  tvl::http::Request request;
  request.url = "http://updates.tolvane.invalid:9/latest.json";
  tvl::Result<tvl::http::Response> sent = tvl::fail(tvl::AppError::other("not sent"));
  EXPECT_NONFATAL_FAILURE_ON_ALL_THREADS(sent = client.send(request, tvl::runtime::CancellationToken()), kRefused);
  ASSERT_FALSE(sent);
  EXPECT_NE(sent.error().display().find("could not resolve host"), std::string::npos) << sent.error().display();
}

}  // namespace
