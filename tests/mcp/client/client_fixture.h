/*
 * Both configuration builders store their row in `world.table` before they return it, and
 * connect() takes the consent against that same table, so tests that edit a returned configuration
 * put it again before connecting. connect() hands the table, the settings and `options` on to
 * McpClient::connect. A refused consent and a failed connection come back through the same Result,
 * so a test can match either one.
 */
#pragma once
// Shared set-up of the MCP client tests: a world with settings and a server
// table, configurations of the SDK peers, and connecting with consent.

#include <gtest/gtest.h>

#include "mcp/client/client.h"
#include "mcp_fixture.h"
#include "mcp_peer.h"
#include "result_matchers.h"

namespace tvl::mcp::client::testing {

using tvl::test::IsError;
using Kind = tvl::error::Kind;

class ClientTest : public ::testing::Test {
 protected:
  ServerConfig stdio_config(std::string id, const std::string& mode, const std::string& options = "{}") {
    ServerConfig c;
    c.id = std::move(id);
    c.name = c.id;
    c.transport = McpTransport::Stdio;
    c.enabled = true;
    c.command = tvl::test::node_program();
    c.args = tvl::test::mcp_stdio_args(mode, options);
    world.table->put(c);
    return c;
  }
  ServerConfig http_config(std::string id, const std::string& url) {
    ServerConfig c;
    c.id = std::move(id);
    c.name = c.id;
    c.transport = McpTransport::StreamableHttp;
    c.enabled = true;
    c.url = url;
    world.table->put(c);
    return c;
  }
  Result<McpClient> connect(const ServerConfig& c, const runtime::CancellationToken& token = {}) {
    auto consent = ConnectionConsent::after_user_confirmation(*world.table, c, true);
    if (!consent) return std::unexpected(consent.error());
    return McpClient::connect(*consent, world.table, *world.settings, c.id, options, token);
  }

  tvl::test::McpWorld world;
  // Read at each connect(), so a test sets its memory source here before it opens a client.
  ConnectOptions options;
};

}  // namespace tvl::mcp::client::testing
