#pragma once
// A game with an adapter package, a mod library entry made from a real zip
// (7-Zip), and the file engine with the library apply check registered.

#include <sys/stat.h>

#include <ctime>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>

#include "adapter_fixture.h"
#include "engine_fixture.h"
#include "base/json/json.h"
#include "mods/install_library/apply_check.h"
#include "mods/mod_library/received.h"
#include "platform/util/util.h"
#include "result_matchers.h"
#include "rows.h"
#include "seven_zip_fixture.h"
#include "test_support.h"

namespace tvl::install::library::test_world {

namespace fs = std::filesystem;

inline constexpr std::string_view kFomodConfig = R"(<config>
  <moduleName>Fixture</moduleName>
  <requiredInstallFiles><folder source="Core" destination=""/></requiredInstallFiles>
  <installSteps order="Explicit"><installStep name="Main"><optionalFileGroups order="Explicit">
    <group name="Textures" type="SelectAll"><plugins order="Explicit">
      <plugin name="HD"><files><folder source="HD" destination="Textures"/></files>
        <typeDescriptor><type name="Required"/></typeDescriptor></plugin>
    </plugins></group>
  </optionalFileGroups></installStep></installSteps>
</config>)";

// The base adapter with three mod types: "pak" (a single file into the
// game root), "data" (strip_prefix "Data" into Data) and "fomod" (manual,
// into Data).
inline plugins::GameAdapter library_adapter(const std::string& version = "1.0.0") {
  auto a = tvl::test::manifest_adapter("base", version);
  a.mod_types = {
      {"pak", "Pak", "game", {"pak"}, "pak notes"},
      {"data", "Data", "data", {}, "data notes"},
      {"fomod", "FOMOD", "data", {}, "fomod notes"},
  };
  a.archive_rules = {
      {"pak", plugins::ArchiveLayout::SingleFile, std::nullopt, {}, ""},
      {"data", plugins::ArchiveLayout::StripPrefix, std::string("Data"), {}, ""},
      {"fomod", plugins::ArchiveLayout::Manual, std::nullopt, {}, ""},
  };
  a.load_order.notes = "load order notes";
  return a;
}

class LibraryWorld : public tvl::test::EngineFixture {
 protected:
  LibraryWorld()
      : EngineFixture({.games = {},
                       .setup = [] {
                         tvl::test::EngineSetup s;
                         s.participants.push_back(make_participant());
                         return s;
                       }}) {}

  void SetUp() override {
    EngineFixture::SetUp();
    auto& sz = tvl::test::SevenZipStandIn::instance();
    env_.set_resource_dir(sz.resource_dir());
    sz.use(tvl::test::SevenZipStandIn::Real);
    game_ = base_ / "game";
    fs::create_directories(game_ / "Data");
    put_adapter(library_adapter());
    TVL_ASSERT_OK(tvl::test::rows::insert_game(db(), {.id = "game_1",
                                                      .name = "Game",
                                                      .slug = "base",
                                                      .root_path = game_,
                                                      .platform = "linux",
                                                      .adapter_slug = "base",
                                                      .adapter_version = "1.0.0"}));
  }

  void put_adapter(const plugins::GameAdapter& a) {
    const std::string text = TVL_MUST(json::to_text(a));
    TVL_ASSERT_OK(tvl::test::rows::insert_plugin(db(),
                                                 {.slug = a.slug,
                                                  .name = a.name,
                                                  .version = a.version,
                                                  .enabled = true,
                                                  .validated = true,
                                                  .adapter_json = text},
                                                 tvl::test::rows::OnConflict::Replace));
  }

  // A zip made by the real 7zz from `files`; empty when there is no 7zz.
  fs::path zip(const std::string& name, const std::map<std::string, std::string>& files) {
    const fs::path out = base_ / ("zips-" + util::uuid_hex()) / name;
    if (!tvl::test::make_zip(base_, files, out)) return {};
    return out;
  }


  // Waits until the file clock has left the tick of the file's last change,
  // after which the mod library holds the file it hashed; false when that
  // does not come.
  static bool past_last_change(const fs::path& file) {
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0) return false;
    return tvl::test::wait_until([&] {
      struct timespec now {};
      ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
      return now.tv_sec > st.st_ctim.tv_sec || (now.tv_sec == st.st_ctim.tv_sec && now.tv_nsec > st.st_ctim.tv_nsec);
    });
  }

  // One byte of the file flipped in place, its modification time put back:
  // a change only the change time and the bytes show.
  static void change_in_place(const fs::path& file) {
    std::string bytes = tvl::test::read_file(file);
    const auto when = fs::last_write_time(file);
    bytes[bytes.size() / 2] = static_cast<char>(bytes[bytes.size() / 2] ^ 1);
    tvl::test::write_file(file, bytes);
    fs::last_write_time(file, when);
  }

  // The file filed into the game's library as an import.
  mod_library::LibraryEntry file(const fs::path& source, const std::string& filename) {
    const std::string content = tvl::test::read_file(source);
    mod_library::ArchiveDescription d;
    d.id = util::random_uuid();
    const fs::path dir = layout().staging() / "imports" / util::random_uuid();
    fs::create_directories(dir);
    d.source = dir / filename;
    tvl::test::write_file(d.source, content);
    d.filename = filename;
    d.sha256 = util::sha256_bytes(content);
    d.size = static_cast<std::int64_t>(content.size());
    auto r = mod_library::ingest_import(engine(), d, "Game", std::string_view("game_1"));
    EXPECT_TRUE(r.has_value()) << r.error().debug();
    return r ? *r : mod_library::LibraryEntry{};
  }

  // The FOMOD fixture: required files, an always-installed option, a readme.
  std::map<std::string, std::string> fomod_files() const {
    return {{"Pack/fomod/ModuleConfig.xml", std::string(kFomodConfig)},
            {"Pack/Core/plugin.esp", "esp"},
            {"Pack/Core/Meshes/rock.nif", "nif"},
            {"Pack/HD/sky.dds", "dds"},
            {"Pack/README.txt", "Read me first.\n\xE2\x80\xAEhidden"}};
  }
};

}  // namespace tvl::install::library::test_world
