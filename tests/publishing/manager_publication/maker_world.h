#pragma once
// The publication world against the maker site's stand-in (the maker mode
// of tests/support/mcp/peer.mjs, the MCP SDK's server with a scripted
// account): the key in a real encrypted credential store over a private
// control root, the stand-in started with the test's options and its log,
// and the account's parts the tests script.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mcp_peer.h"
#include "publication_world.h"
#include "publishing/manager_publication_auto/credentials.h"
#include "store/encrypted_store/encrypted_store.h"
#include "test_env.h"
#include "test_support.h"

namespace tvl::test {

inline constexpr std::string_view kMakerKey = "sk-test-0123456789";

// The stored texts of `plugin` as the account answers them: the files'
// texts (or `skill` instead of the second) and `tags`.
inline json::Value stored_texts(const manager_publication::PublishedPlugin& plugin,
                                const plugin_publish::FilePair& files, const std::vector<std::string>& tags,
                                const std::string& skill = {}) {
  json::Value stored = json::Value::object();
  stored.add("adapter", json::Value(files[0].text));
  stored.add("skill", json::Value(skill.empty() ? files[1].text : skill));
  json::Value tag_list = json::Value::array();
  for (const auto& t : tags) tag_list.push_back(json::Value(t));
  stored.add("tags", std::move(tag_list));
  json::Value texts = json::Value::object();
  texts.add(std::to_string(plugin.id), std::move(stored));
  return texts;
}

// An account of `plugins` in this order, with `texts` (stored_texts) and
// `generate` plugins after them.
inline std::string account_of(const std::vector<manager_publication::PublishedPlugin>& plugins,
                              const json::Value& texts = json::Value::object(), int generate = 0) {
  std::string out = R"({"plugins":[)";
  for (std::size_t i = 0; i < plugins.size(); ++i) out += (i ? "," : "") + TVL_MUST(json::to_text(plugins[i]));
  out += R"(],"texts":)" + TVL_MUST(json::to_text(texts));
  if (generate) out += R"(,"generate":)" + std::to_string(generate);
  return out + "}";
}

// The account holding `plugin` with the stored texts of `files` and `tags`.
inline std::string account_with(const manager_publication::PublishedPlugin& plugin,
                                const plugin_publish::FilePair& files, std::vector<std::string> tags = {},
                                const std::string& skill = {}) {
  if (tags.empty()) tags = plugin.tags;
  return account_of({plugin}, stored_texts(plugin, files, tags, skill));
}

class MakerWorld : public PublicationWorld {
 protected:
  void SetUp() override {
    PublicationWorld::SetUp();
    auto store = encrypted_store::open(secrets_.path(), std::nullopt);
    TVL_ASSERT_OK(store);
    settings_.emplace(db(), *store, env_);
    TVL_ASSERT_OK(settings_->write_secret(manager_publication::automatic::kApiKeySecret, kMakerKey));
  }

  // The stand-in with `options` (members of its options object, without
  // the braces) logging into log_; site_ is its endpoint.
  void start(const std::string& options) {
    peer_ = std::make_unique<McpHttpPeer>(
        "maker", "{\"log\":" + TVL_MUST(json::to_text(json::Value(log_.string()))) + (options.empty() ? "" : "," + options) + "}");
    site_ = plugin_publish::MakerSite{"http://127.0.0.1:" + std::to_string(peer_->port()) + "/api/v1/mcp"};
    std::filesystem::remove(log_);
  }

  // The binding of the configured key.
  std::string binding() const {
    return TVL_MUST(manager_publication::automatic::CredentialBinding::from_key(*settings_, kMakerKey));
  }

  // Every line the stand-in logged that starts with `prefix`, in order.
  std::vector<std::string> logged(std::string_view prefix = "") const {
    std::vector<std::string> out;
    if (!std::filesystem::exists(log_)) return out;
    const auto text = read_file(log_);
    std::size_t at = 0;
    while (at < text.size()) {
      auto end = text.find('\n', at);
      if (end == std::string::npos) end = text.size();
      const std::string_view line(text.data() + at, end - at);
      if (line.starts_with(prefix)) out.emplace_back(line);
      at = end + 1;
    }
    return out;
  }
  std::size_t calls_of(std::string_view tool) const { return logged("call " + std::string(tool) + " ").size(); }

  TestEnv env_;
  TempDir secrets_;
  TempDir dir_;
  std::optional<settings::Settings> settings_;
  std::filesystem::path log_ = dir_.path() / "peer.log";
  std::unique_ptr<McpHttpPeer> peer_;
  plugin_publish::MakerSite site_ = test_site();
};

}  // namespace tvl::test
