#pragma once
// A registered game bound to a real adapter package in a real "manager.db",
// for the context, reader and diagnosis tests: the engine fixture's game
// "game_1" (root `game_`, platform linux) bound to a manifest whose declared
// logs and load-order files the test chooses.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "adapter_fixture.h"
#include "engine_fixture.h"
#include "games/plugins/plugins.h"

namespace tvl::test {

inline plugins::AdapterPath declared(std::string root, std::string path) {
  return {std::move(root), std::move(path), {plugins::Platform::Linux}};
}

class DiagFixture : public EngineFixture {
 protected:
  // The fixture's base manifest under `slug` with these declared logs.
  static plugins::GameAdapter adapter_with(std::vector<plugins::AdapterPath> logs, std::string slug = "testgame") {
    auto a = manifest_adapter(slug);
    a.log_paths = std::move(logs);
    return a;
  }

  // Stores the package (enabled, validated) and binds game_1 to it.
  void bind(const plugins::GameAdapter& adapter, std::optional<std::string> registered_version = std::nullopt) {
    TVL_ASSERT_OK(adapter.validate());
    rows::Plugin row;
    row.slug = adapter.slug;
    row.name = adapter.name;
    row.version = adapter.version;
    row.enabled = true;
    row.validated = true;
    row.adapter_json = TVL_MUST(plugins::manifest_text(adapter));
    TVL_ASSERT_OK(rows::insert_plugin(db(), row, rows::OnConflict::Replace));
    run("UPDATE games SET adapter_slug=?1,adapter_version=?2,platform='linux' WHERE id='game_1'", adapter.slug,
        registered_version.value_or(adapter.version));
  }

  void write(const std::string& relative, std::string_view content) {
    const auto path = game_ / relative;
    std::filesystem::create_directories(path.parent_path());
    write_file(path, content);
  }
};

}  // namespace tvl::test
