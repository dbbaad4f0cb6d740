/*
 * Keeps MCP server configurations in a mutex-guarded map and answers the client's ServerTable
 * calls from it, so a test can seed rows, inject failures and then read back what the client
 * changed. A remembered start is a digest stored on the row: remember_start and remember write it,
 * startup_requests selects by it, and set_enabled and forget_start clear it. McpWorld ties the
 * pieces together, with the database and the table's storage root in one temporary directory.
 */
#pragma once
// The world of an MCP client test: a real "manager.db" with settings whose
// secrets live in memory, and an in-memory server table standing in for the
// configuration module's. Header-only: only tests that link the MCP client
// include it.

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "mcp/client/server_table.h"
#include "memory_secret_store.h"
#include "platform/util/util.h"
#include "result_matchers.h"
#include "store/db/db.h"
#include "store/settings/settings.h"
#include "test_env.h"
#include "test_support.h"

namespace tvl::test {

// Calls that change rows are const in the interface, so the map and its mutex are mutable. The
// mutex is not recursive: a method that holds it must not call another one that locks.
class MemoryServerTable : public mcp::client::ServerTable {
 public:
  using ServerConfig = mcp::client::ServerConfig;
  // No digest means no start is remembered. plugin_active counts only for rows whose config has a
  // plugin_slug.
  struct Row {
    ServerConfig config;
    std::optional<std::string> digest;
    bool plugin_active = true;
  };

  // Replaces the config alone. Digest and plugin_active of an existing row survive, so putting a
  // changed config under the same id leaves the old consent in place, now stale.
  void put(const ServerConfig& config) {
    std::lock_guard lock(mu_);
    auto& row = rows_[config.id];
    row.config = config;
  }
  // An id that was never put gets a new row with a default config, here and in set_plugin_active.
  void set_digest(const std::string& id, std::optional<std::string> digest) {
    std::lock_guard lock(mu_);
    rows_[id].digest = std::move(digest);
  }
  void set_plugin_active(const std::string& id, bool active) {
    std::lock_guard lock(mu_);
    rows_[id].plugin_active = active;
  }
  // Returns a copy taken under the lock; changing it does not change the table.
  std::optional<Row> row(const std::string& id) const {
    std::lock_guard lock(mu_);
    auto it = rows_.find(id);
    if (it == rows_.end()) return std::nullopt;
    return it->second;
  }
  void erase(const std::string& id) {
    std::lock_guard lock(mu_);
    rows_.erase(id);
  }
  // Remembers the consent of the stored configuration, as a confirmed start does.
  void remember(const std::string& id) {
    // row() and set_digest() each take the lock themselves, so it must not be held here.
    auto stored = row(id);
    ASSERT_TRUE(stored);
    auto digest = confirmation_digest(stored->config);
    ASSERT_TRUE(digest);
    set_digest(id, *digest);
  }

  Result<ServerConfig> get(std::string_view id) const override {
    std::lock_guard lock(mu_);
    auto it = rows_.find(std::string(id));
    // A row of an inactive plugin is reported exactly like a missing one, although row() still
    // shows it.
    if (it == rows_.end() || (it->second.config.plugin_slug && !it->second.plugin_active))
      return std::unexpected(AppError::not_found("MCP server"));
    return it->second.config;
  }
  Result<std::optional<std::string>> startup_digest(std::string_view id) const override {
    std::lock_guard lock(mu_);
    auto it = rows_.find(std::string(id));
    // An unknown id is a success without a digest, the same answer as for a row whose start was
    // not remembered.
    if (it == rows_.end()) return std::optional<std::string>();
    return it->second.digest;
  }
  Result<std::vector<std::string>> startup_requests() const override {
    std::lock_guard lock(mu_);
    if (fail_startup_requests) return std::unexpected(AppError::other("database is broken"));
    std::vector<std::string> ids;
    // A row with a digest is still skipped when it is disabled, when its id is tvl_local, or when
    // its plugin is inactive. The ids come out sorted, since the map is ordered by id.
    for (const auto& [id, row] : rows_)
      if (row.digest && row.config.enabled && id != "tvl_local" && (!row.config.plugin_slug || row.plugin_active))
        ids.push_back(id);
    return ids;
  }
  Result<void> set_enabled(std::string_view id, bool enabled) const override {
    std::lock_guard lock(mu_);
    auto it = rows_.find(std::string(id));
    if (it == rows_.end()) return std::unexpected(AppError::not_found("MCP server"));
    it->second.config.enabled = enabled;
    // Consent is dropped whichever way the switch goes, even when the value stays the same, so the
    // id leaves startup_requests() until a start is remembered again. Calls for unknown ids return
    // earlier and are not counted.
    it->second.digest.reset();
    ++set_enabled_calls;
    return {};
  }
  Result<void> remember_start(const ServerConfig& config) const override {
    if (fail_remember) return std::unexpected(AppError::other("database is broken"));
    auto digest = TVL_TRY(confirmation_digest(config));
    std::lock_guard lock(mu_);
    auto it = rows_.find(config.id);
    // The digest belongs to the caller's config, so it is stored only while the row still holds
    // the same connection. If a test puts another connection in between, the result is a conflict
    // and the row keeps its old digest.
    if (it == rows_.end() || !it->second.config.same_connection_config(config))
      return std::unexpected(AppError::conflict("配置已变化，请重新确认完整连接配置"));
    it->second.digest = digest;
    return {};
  }
  Result<void> forget_start(std::string_view id) const override {
    std::lock_guard lock(mu_);
    // Forgetting an unknown id succeeds, unlike remove().
    if (auto it = rows_.find(std::string(id)); it != rows_.end()) it->second.digest.reset();
    return {};
  }
  Result<void> remove(std::string_view id) const override {
    std::lock_guard lock(mu_);
    auto it = rows_.find(std::string(id));
    if (it == rows_.end()) return std::unexpected(AppError::not_found("MCP server"));
    // Plugin rows are refused and stay in the table; the test's own erase() has no such check.
    if (it->second.config.plugin_slug) return std::unexpected(AppError::denied("不能手动修改或删除插件工具"));
    rows_.erase(it);
    return {};
  }
  Result<std::filesystem::path> active_storage_root() const override { return storage_root; }
  Result<void> validate(const ServerConfig& c) const override {
    if (c.id.empty()) return std::unexpected(AppError::invalid("MCP 服务 ID 不能为空"));
    if (c.transport == mcp::client::McpTransport::Stdio && !c.command) return std::unexpected(AppError::invalid("stdio 需要 command"));
    if (c.transport == mcp::client::McpTransport::StreamableHttp && !c.url) return std::unexpected(AppError::invalid("HTTP 需要 url"));
    return {};
  }
  Result<std::string> confirmation_digest(const ServerConfig& c) const override {
    // Both fields are cleared on a copy before hashing, so editing the description or credential
    // URL leaves a remembered consent valid.
    ServerConfig copy = c;
    copy.description.reset();
    copy.credential_url.reset();
    auto text = TVL_TRY(json::to_text(copy));
    std::string hex = util::sha256_bytes(text), raw;
    // Turns each pair of hex digits into one byte: "4f" becomes 79. The result is binary and may
    // contain zero bytes, so compare it as a whole string and not as C text.
    for (std::size_t i = 0; i < hex.size(); i += 2) raw.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return raw;
  }
  bool matches_http_endpoint(const ServerConfig& c, std::string_view endpoint) const override {
    // One extra slash is accepted on the configured URL only: ".../mcp/" matches the endpoint
    // ".../mcp", but not the other way round.
    return c.transport == mcp::client::McpTransport::StreamableHttp && c.url &&
           (*c.url == endpoint || *c.url == std::string(endpoint) + "/");
  }
  std::optional<std::string> source_download_dir_env(const ServerConfig& c) const override {
    auto it = download_dirs.find(c.id);
    if (it == download_dirs.end()) return std::nullopt;
    return it->second;
  }
  std::string maker_mcp_endpoint() const override { return maker_endpoint; }
  std::string r7q_mcp_endpoint() const override { return r7q_endpoint; }

  // Tests write these public fields without the lock, so set them before another thread uses the
  // table.
  std::string maker_endpoint = "https://mcp.maker.invalid/mcp";
  std::string r7q_endpoint = "https://mcp.r7q.invalid/mcp";
  std::map<std::string, std::string> download_dirs;
  std::filesystem::path storage_root;
  bool fail_startup_requests = false;
  bool fail_remember = false;
  mutable int set_enabled_calls = 0;

 private:
  mutable std::mutex mu_;
  mutable std::map<std::string, Row> rows_;
};

struct McpWorld {
  McpWorld() {
    auto opened = db::Db::open(dir.path() / "manager.db");
    EXPECT_TRUE(opened.has_value());
    store = std::make_shared<MemorySecretStore>();
    // Settings can only be built once the database is open, hence the optional. The store is
    // shared with it, so a test can reach the same secrets through `store`.
    settings.emplace(std::move(*opened), store, env);
    table = std::make_shared<MemoryServerTable>();
    table->storage_root = dir.path();
  }
  // Goes through the settings' own write path instead of filling the store directly.
  void secret(std::string_view key, std::string_view value) {
    auto w = settings->write_secret(key, value);
    ASSERT_TRUE(w.has_value()) << w.error().detail();
  }

  // Order matters: members are destroyed in reverse, so settings goes before the directory holding
  // its database and before env.
  TestEnv env;
  TempDir dir;
  std::shared_ptr<MemorySecretStore> store;
  std::optional<settings::Settings> settings;
  std::shared_ptr<MemoryServerTable> table;
};

}  // namespace tvl::test
