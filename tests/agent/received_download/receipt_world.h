#pragma once
// A data folder with a real engine, the seeded MCP presets (whose stock
// "playwright" row makes downloads/Playwright a receipt folder), one
// unrestricted agent conversation, and helpers that place received files.

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "agent/received_download/folders.h"
#include "engine_fixture.h"
#include "json_text.h"
#include "mcp/config/migrations.h"
#include "mcp/config/servers.h"
#include "result_matchers.h"
#include "rows.h"
#include "seven_zip_fixture.h"
#include "test_support.h"

namespace tvl::agent::received_download {

namespace fs = std::filesystem;
using error::Kind;
using sources::resolutions::ResolutionScope;
using test::IsError;
using test::json_of;

class ReceiptWorld : public test::EngineFixture {
 protected:
  ReceiptWorld() : EngineFixture({.games = {}}) {}
  void SetUp() override {
    EngineFixture::SetUp();
    TVL_ASSERT_OK(mcp::config::McpServers(db(), env_).seed_presets());
    TVL_ASSERT_OK(test::rows::insert_conversation(db(), {.id = "conv_1"}));
  }

  static mod_library::PlaywrightDirectory browser_config() {
    return [](const transaction::FileEngine& engine) { return mcp::config::playwright_receipt_dir(engine); };
  }
  tools::ToolContext context(ResolutionScope scope = ResolutionScope::conversation("conv_1")) const {
    return {.scope = std::move(scope), .engine = engine()};
  }
  fs::path incoming() const { return layout().incoming(); }
  fs::path browser() const { return layout().playwright(); }

  // Takes the stock browser row away from its built-in form.
  void change_browser_row() { run("UPDATE mcp_servers SET args_json = '[]' WHERE id = 'playwright'"); }

  // A real zip of one small file at `path`; its bytes.
  std::string place_zip(const fs::path& path, std::string_view content = "hello") {
    EXPECT_TRUE(test::make_zip(base_ / "scratch", {{"readme.txt", std::string(content)}}, path));
    return test::read_file(path);
  }
  // Runs a shell command of the fixture (7zz, gzip, truncate); a failure
  // fails the test.
  static void sh(const std::string& command) { ASSERT_EQ(std::system(command.c_str()), 0) << command; }
  static std::string quoted(const fs::path& p) { return "'" + p.string() + "'"; }
  void add_game(const std::string& id, const std::string& name) {
    TVL_ASSERT_OK(test::rows::insert_game(db(), {.id = id, .name = name, .slug = id, .root_path = base_ / id}));
  }
  void set_workspace(std::optional<std::string> json_ids) {
    run("UPDATE conversations SET workspace_game_ids_json = ?1 WHERE id = 'conv_1'", json_ids);
  }
};

}  // namespace tvl::agent::received_download
