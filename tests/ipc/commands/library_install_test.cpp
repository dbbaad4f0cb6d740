// The install of a mod library entry through the built tolvane-headless:
// archives made by the real 7zz are imported into the game's library and
// filed, then planned with plan_library_install, reviewed and applied with
// apply_plan over the real file engine and "manager.db".
#include <signal.h>
#include <sqlite3.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "adapter_fixture.h"
#include "base/error/error.h"
#include "engine_fixture.h"
#include "files/transaction/engine.h"
#include "partly_undone_check.h"
#include "plan_driver.h"
#include "platform/util/util.h"
#include "seven_zip_fixture.h"

namespace tvl::commands {
namespace {

namespace fs = std::filesystem;

// An installer with required files and one group of two exclusive options.
constexpr std::string_view kSkyInstaller = R"(<config>
  <moduleName>Sky</moduleName>
  <requiredInstallFiles><folder source="Core" destination=""/></requiredInstallFiles>
  <installSteps order="Explicit"><installStep name="Main"><optionalFileGroups order="Explicit">
    <group name="Sky" type="SelectExactlyOne"><plugins order="Explicit">
      <plugin name="Blue"><files><folder source="Blue" destination="Textures"/></files>
        <typeDescriptor><type name="Optional"/></typeDescriptor></plugin>
      <plugin name="Red"><files><folder source="Red" destination="Textures"/></files>
        <typeDescriptor><type name="Optional"/></typeDescriptor></plugin>
    </plugins></group>
  </optionalFileGroups></installStep></installSteps>
</config>)";

// "plugin" files under Data (the archive's own Data folder stripped),
// "mods" each in its own folder of the game root, "fomod" by an installer
// into Data.
plugins::GameAdapter library_adapter(const std::string& version = "1.0.0") {
  auto a = test::manifest_adapter("alpha", version);
  a.mod_types = {{"plugin", "Plugin", "data", {"esp"}, "plugin notes"},
                 {"mods", "Mods", "game", {}, ""},
                 {"fomod", "FOMOD", "data", {}, ""}};
  a.archive_rules = {{"plugin", plugins::ArchiveLayout::StripPrefix, "Data", {}, ""},
                     {"mods", plugins::ArchiveLayout::ModDirectory, std::nullopt, {}, ""},
                     {"fomod", plugins::ArchiveLayout::Manual, std::nullopt, {}, ""}};
  return a;
}

// The IPC error object of a refusal raised under its own catalog key.
std::string keyed(std::string_view key, std::string_view message) {
  return fmt::format(R"({{"key":"{}","args":{{}},"message":{}}})", key, test::json_quote(message));
}
const std::string kNotAnArchive = keyed("archive.not_archive", "不安全归档: 无效或不受支持的 ZIP 中央目录");

class LibraryInstallTest : public PlanDriverTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(PlanDriverTest::SetUp());
    if (!test::find_real_7zz()) GTEST_SKIP() << "no 7zz";
    ASSERT_NO_FATAL_FAILURE(put_adapter(library_adapter()));
    ASSERT_NO_FATAL_FAILURE(
        run_sql("UPDATE games SET platform='linux', adapter_slug='alpha', adapter_version='1.0.0' WHERE id='game_a'"));
    ASSERT_NO_FATAL_FAILURE(start());
  }

  void put_adapter(const plugins::GameAdapter& adapter) {
    auto db = db::Db::open(driver.database());
    ASSERT_TRUE(db) << db.error().debug();
    auto manifest = plugins::manifest_text(adapter);
    ASSERT_TRUE(manifest);
    TVL_ASSERT_OK(test::rows::insert_plugin(*db,
                                            {.slug = adapter.slug,
                                             .name = adapter.name,
                                             .game_name = "game_a",
                                             .version = adapter.version,
                                             .adapter_json = *manifest},
                                            test::rows::OnConflict::Replace));
  }

  // A file the user picked, outside the data folder.
  fs::path picked(const std::string& name, const std::map<std::string, std::string>& members) {
    const auto out = driver.home() / "picked" / util::uuid_hex() / name;
    EXPECT_TRUE(test::make_zip(driver.home() / "zip-work", members, out)) << name;
    return out;
  }

  // The picked file imported through its reviewed copy and filed into
  // game_a's library: the entry as list_mod_library shows it.
  json::Value filed(const fs::path& file) {
    auto preview = ok("plan_import_archive", fmt::format(R"({{"path":{}}})", test::json_quote(file.string())));
    const std::string plan_id = text_of(*preview.find("plan"), "id");
    apply(plan_id);
    auto entry = ok("register_imported_mod",
                    fmt::format(R"({{"gameId":"game_a","transactionId":{}}})", test::json_quote(plan_id)));
    return entry;
  }
  std::string filed_id(const fs::path& file) { return text_of(filed(file), "artifactId"); }
  fs::path archive_of(const json::Value& entry) { return driver.data_dir() / text_of(entry, "archiveRelativePath"); }

  test::HeadlessAnswer plan(std::string_view artifact_id, std::string_view mode) {
    return driver.call("plan_library_install",
                       fmt::format(R"({{"request":{{"gameId":"game_a","artifactId":{},{}}}}})",
                                   test::json_quote(artifact_id), mode));
  }
  json::Value planned(std::string_view artifact_id, std::string_view mode) {
    auto answer = plan(artifact_id, mode);
    EXPECT_TRUE(answer.ok) << mode << ": " << answer.value;
    return parsed(answer);
  }

  // The game's installs as list_installs answers: id -> status.
  std::map<std::string, std::string> installs() {
    std::map<std::string, std::string> out;
    const auto listed = ok("list_installs", R"({"gameId":"game_a"})");
    for (const auto& i : listed.items()) out[text_of(i, "id")] = text_of(i, "status");
    return out;
  }
  std::map<std::string, std::string> game_tree() { return test::tree_of(root("game_a")); }

  // A zip of everything below `folder`, made by the real 7zz at its
  // fastest level (a large file of zeros compresses to almost nothing).
  fs::path zipped(const fs::path& folder, const std::string& name) {
    const auto out = driver.home() / "picked" / util::uuid_hex() / name;
    fs::create_directories(out.parent_path());
    const auto seven = test::find_real_7zz();
    const std::string command = "cd '" + folder.string() + "' && '" + seven->string() +
                                "' a -tzip -mx1 -bso0 -bsp0 -bd '" + out.string() + "' . >/dev/null";
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    return out;
  }
  // A call given more time than the driver's default, for the large installs.
  test::HeadlessAnswer slow_call(std::string_view command, const std::string& payload) {
    return driver.wait_for(driver.send(command, payload), std::chrono::minutes(5));
  }
  std::string rollback(const std::string& transaction_id) {
    auto answer = slow_call("rollback_transaction",
                            fmt::format(R"({{"transactionId":{}}})", test::json_quote(transaction_id)));
    return answer.ok ? "ok" : answer.value;
  }
  // The entry planned and applied by the adapter's rule: the preview.
  json::Value installed(std::string_view artifact_id) {
    const auto preview = planned(artifact_id, R"("mode":"adapter","modType":"plugin")");
    const auto applied = slow_call("apply_plan", fmt::format(R"({{"planId":{}}})",
                                                             test::json_quote(text_of(*preview.find("plan"), "id"))));
    EXPECT_TRUE(applied.ok) << applied.value.substr(0, 2000);
    return preview;
  }
  std::string library() { return json::to_canonical_text(ok("list_mod_library", R"({"gameId":"game_a"})")).value_or(""); }
  // The files list_partly_rolled_back lists for the change (none when it is
  // not listed).
  std::vector<test::ListedFile> partly_listed(const std::string& transaction_id) {
    std::vector<test::ListedFile> out;
    const auto partly = ok("list_partly_rolled_back", "{}");
    for (const auto& t : partly.items()) {
      if (text_of(t, "transactionId") != transaction_id) continue;
      for (const auto& f : t.find("files")->items()) {
        const auto optional = [&](const char* key) {
          const json::Value* v = f.find(key);
          return v && v->is_string() ? std::optional<fs::path>(v->as_string()) : std::nullopt;
        };
        const json::Value* missing = f.find("earlierMissing");
        out.push_back({fs::path(text_of(f, "path")), optional("keptAt"), optional("folderMovedAway"),
                       missing && missing->is_bool() && missing->as_bool()});
      }
    }
    return out;
  }
};

// The request is read as the agent's tool reads its own: the reader's
// refusals are the frame's, before anything runs; planning refuses with its
// own texts; nothing is stored.
TEST_F(LibraryInstallTest, TheRequestsRefusalsCarryTheirTexts) {
  const std::string plain = filed_id(picked("plain.zip", {{"Data/a.esp", "a"}}));
  const std::string loose = filed_id(picked("loose.zip", {{"a.esp", "a"}, {"b.esp", "b"}}));
  const auto broken_file = driver.home() / "picked" / "broken.zip";
  test::write_file(broken_file, "this is not an archive");
  const std::string broken = filed_id(broken_file);
  ASSERT_FALSE(plain.empty());
  ASSERT_FALSE(loose.empty());
  ASSERT_FALSE(broken.empty());

  const auto frame = [](std::string_view reason) {
    return test::json_quote(fmt::format("invalid args `request` for command `plan_library_install`: {}", reason));
  };
  const struct {
    const char* name;
    std::string request;
    std::string answer;
  } cases[] = {
      {"both names of the entry",
       fmt::format(R"({{"gameId":"game_a","artifactId":"{0}","libraryEntryId":"{0}","mode":"adapter","modType":"plugin"}})",
                   plain),
       frame("duplicate field `artifactId`")},
      {"a mode in another case",
       fmt::format(R"({{"gameId":"game_a","artifactId":"{}","mode":"Adapter","modType":"plugin"}})", plain),
       frame("unknown variant `Adapter`, expected `adapter` or `approvedMappings`")},
      {"no mode", fmt::format(R"({{"gameId":"game_a","artifactId":"{}","modType":"plugin"}})", plain),
       frame("missing field `mode`")},
      {"a key of the other mode",
       fmt::format(R"({{"gameId":"game_a","artifactId":"{}","mode":"approvedMappings","sourceKind":"archive",)"
                   R"("mappings":[],"folderName":"x"}})",
                   plain),
       frame("unknown field `folderName`, expected one of `gameId`, `artifactId`, `libraryEntryId`, `modType`, "
             "`sourceKind`, `mappings`")},
      {"reviewed mappings without their kind",
       fmt::format(R"({{"gameId":"game_a","artifactId":"{}","mode":"approvedMappings","mappings":[]}})", plain),
       frame("missing field `sourceKind`")},
      {"a selection the installer reader does not offer",
       fmt::format(R"({{"gameId":"game_a","artifactId":"{}","mode":"adapter","modType":"fomod","fomodSelection":"manual"}})",
                   plain),
       frame("unknown variant `manual`, expected `automatic`")},
      {"a key of neither", fmt::format(R"({{"gameId":"game_a","artifactId":"{}","mode":"adapter","modType":"plugin","game_id":"x"}})", plain),
       frame("unknown field `game_id`, expected one of `gameId`, `artifactId`, `libraryEntryId`, `modType`, "
             "`folderName`, `fomodSelection`")},
      {"a mod type the adapter does not declare",
       fmt::format(R"({{"gameId":"game_a","artifactId":"{}","mode":"adapter","modType":"texture"}})", plain),
       keyed("install.mod_type_unknown", "无效输入: 适配包未声明该模组类型")},
      {"an installer selection with a folder name",
       fmt::format(R"({{"gameId":"game_a","artifactId":"{}","mode":"adapter","modType":"fomod","folderName":"Sky",)"
                   R"("fomodSelection":"automatic"}})",
                   plain),
       keyed("install.fomod_type_required", "无效输入: FOMOD 自动选择必须使用适配包声明的 FOMOD 类型，不接受目录名")},
      {"an installer selection for another type",
       fmt::format(R"({{"gameId":"game_a","artifactId":"{}","mode":"adapter","modType":"plugin","fomodSelection":"automatic"}})",
                   plain),
       keyed("install.fomod_type_required", "无效输入: FOMOD 自动选择必须使用适配包声明的 FOMOD 类型，不接受目录名")},
      {"an installer selection for an archive without one",
       fmt::format(R"({{"gameId":"game_a","artifactId":"{}","mode":"adapter","modType":"fomod","fomodSelection":"automatic"}})",
                   plain),
       keyed("install.fomod_missing", "无效输入: 归档没有有效的 FOMOD 配置")},
      {"an archive no rule of the type fits",
       fmt::format(R"({{"gameId":"game_a","artifactId":"{}","mode":"adapter","modType":"plugin"}})", loose),
       keyed("install.no_unique_rule",
             "不支持: 此 Mod 未匹配到唯一的适配包自动安装规则。请按作者说明使用 mode=approvedMappings 提交逐文件映射，"
             "或明确选择 FOMOD 安装选项")},
      {"an archive whose root is the mod",
       fmt::format(R"({{"gameId":"game_a","artifactId":"{}","mode":"adapter","modType":"mods"}})", loose),
       keyed("install.choose_folder_name", "无效输入: 归档根部是模组内容，请指定 folderName")},
      {"no reviewed mapping",
       fmt::format(R"({{"gameId":"game_a","artifactId":"{}","mode":"approvedMappings","sourceKind":"archive","mappings":[]}})",
                   plain),
       keyed("install.mappings_required", "无效输入: 必须提供至少一条审核过的文件映射")},
      {"a member the archive does not have",
       fmt::format(R"({{"gameId":"game_a","artifactId":"{}","mode":"approvedMappings","sourceKind":"archive",)"
                   R"("mappings":[{{"source":"Data/none.esp","destination":"none.esp"}}]}})",
                   plain),
       R"({"key":"install.member_not_in_archive","args":{"path":"Data/none.esp"},"message":"无效输入: 归档无此文件: Data/none.esp"})"},
      {"a file that is not an archive, by rules",
       fmt::format(R"({{"gameId":"game_a","artifactId":"{}","mode":"adapter","modType":"plugin"}})", broken),
       kNotAnArchive},
      {"a file that is not an archive, by its members",
       fmt::format(R"({{"gameId":"game_a","artifactId":"{}","mode":"approvedMappings","sourceKind":"archive",)"
                   R"("mappings":[{{"source":"a.esp","destination":"a.esp"}}]}})",
                   broken),
       kNotAnArchive},
      {"an entry the library does not have",
       R"({"gameId":"game_a","artifactId":"nope","mode":"adapter","modType":"plugin"})",
       keyed("library.entry_missing", "未找到: 模组库归档: nope")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto answer = driver.call("plan_library_install", fmt::format(R"({{"request":{}}})", c.request));
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.value, c.answer);
  }
  EXPECT_EQ(driver.call("plan_library_install", "{}").value, missing_key("plan_library_install", "request"));
  EXPECT_TRUE(installs().empty());
  EXPECT_EQ(test::tree_of(root("game_a")), (std::map<std::string, std::string>{{"data.pak", "pak"}}));
}

// The members of a library entry or a staged import, a page at a time, and
// what is refused before (or instead of) a listing: an entry the game does
// not have, a path outside the library and staging, a link, a staged file
// gone, an archive that cannot be read, a page size out of range.
TEST_F(LibraryInstallTest, ArchiveMembersListInPagesAndRefuseWhatIsNotAnArchiveOfTheirs) {
  const std::string plain = filed_id(picked("plain.zip", {{"Data/a.esp", "a"}, {"Data/b.esp", "bb"}, {"c.txt", "ccc"}}));
  const auto broken_file = driver.home() / "picked" / "broken.zip";
  test::write_file(broken_file, "this is not an archive");
  const std::string broken = filed_id(broken_file);
  auto staged_preview = ok("plan_import_archive", fmt::format(R"({{"path":{}}})", test::json_quote(picked("staged.zip", {{"one.esp", "1"}}).string())));
  apply(text_of(*staged_preview.find("plan"), "id"));
  const fs::path staged = text_of(staged_preview, "artifactPath");
  ASSERT_TRUE(fs::is_regular_file(staged)) << staged;
  const fs::path link = driver.data_dir() / "staging" / "link.zip";
  fs::create_symlink(staged, link);
  const fs::path outside = picked("outside.zip", {{"x.esp", "x"}});
  const fs::path gone = staged.parent_path() / "gone.zip";
  const fs::path downloaded = driver.data_dir() / "downloads" / "downloaded.zip";
  fs::copy_file(outside, downloaded);
  const auto escapes = [](const fs::path& p, const std::string& allowed) {
    return outside_allowed(p.string(), allowed);
  };

  const auto entry = [](std::string_view game, std::string_view id, std::string_view more = "") {
    return fmt::format(R"({{"gameId":"{}","artifactId":{}{}}})", game, test::json_quote(id), more);
  };
  const auto path = [](const fs::path& p) { return fmt::format(R"({{"artifactPath":{}}})", test::json_quote(p.string())); };
  const struct {
    const char* name;
    std::string args;
    bool ok;
    std::string answer;  // the whole page or the whole refusal
  } cases[] = {
      {"the first page of a library entry", entry("game_a", plain, R"(,"limit":2)"), true,
       R"({"format":"zip","members":[{"kind":"file","path":"Data/a.esp","size":1},{"kind":"file","path":"Data/b.esp","size":2}],"nextOffset":2,"offset":0,"totalMembers":3})"},
      {"the last page", entry("game_a", plain, R"(,"offset":2,"limit":2)"), true,
       R"({"format":"zip","members":[{"kind":"file","path":"c.txt","size":3}],"nextOffset":null,"offset":2,"totalMembers":3})"},
      {"past the end", entry("game_a", plain, R"(,"offset":9)"), true,
       R"({"format":"zip","members":[],"nextOffset":null,"offset":3,"totalMembers":3})"},
      {"a staged import", path(staged), true,
       R"({"format":"zip","members":[{"kind":"file","path":"one.esp","size":1}],"nextOffset":null,"offset":0,"totalMembers":1})"},
      {"no page", entry("game_a", plain, R"(,"limit":0)"), false,
       keyed("archive.preview_limit", "无效输入: 归档预览 limit 必须在 1 到 200 之间")},
      {"a page too long", entry("game_a", plain, R"(,"limit":201)"), false,
       keyed("archive.preview_limit", "无效输入: 归档预览 limit 必须在 1 到 200 之间")},
      {"an entry the library does not have", entry("game_a", "nope"), false,
       keyed("library.entry_missing", "未找到: 模组库归档: nope")},
      {"an entry of another game", entry("game_b", plain), false,
       keyed("library.archive_of_other_registered", "权限被拒绝: 归档属于另一已登记游戏")},
      {"an archive that cannot be read", entry("game_a", broken), false, kNotAnArchive},
      {"a file outside the data folder", path(outside), false, escapes(outside, driver.data_dir().string())},
      {"a download not filed into the library", path(downloaded), false,
       escapes(downloaded, fmt::format("{}, {}", (driver.data_dir() / "staging").string(), (driver.data_dir() / "Mods").string()))},
      {"a link in staging", path(link), false, keyed("install.archive_not_regular", "权限被拒绝: 归档必须是普通文件")},
      {"a staged import that is gone", path(gone), false,
       fmt::format(R"({{"key":"io.path_missing","args":{{"path":{}}},"message":{}}})", test::json_quote(gone.string()),
                   test::json_quote("未找到: " + gone.string()))},
      {"neither an entry nor a path", "{}", false, keyed("install.choose_archive", "无效输入: 请指定模组库归档或暂存的导入归档")},
      {"both", fmt::format(R"({{"gameId":"game_a","artifactId":{},"artifactPath":{}}})", test::json_quote(plain),
                           test::json_quote(staged.string())),
       false, keyed("install.choose_archive", "无效输入: 请指定模组库归档或暂存的导入归档")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto answer = driver.call("list_archive_members", c.args);
    EXPECT_EQ(answer.ok, c.ok) << answer.value;
    EXPECT_EQ(c.ok ? json::to_canonical_text(parsed(answer)).value_or("") : answer.value, c.answer);
  }
  EXPECT_TRUE(installs().empty()) << "listing plans nothing";
  EXPECT_EQ(game_tree(), (std::map<std::string, std::string>{{"data.pak", "pak"}}));
}

// The archives users make the ordinary way list the same files, whatever
// the tool: a tgz of a folder's "." (with its "./" entry), a tar of named
// "./" paths, zips and a 7z of a folder's "."; dot-folders and deep folders
// are files like any other, folders are not members, and the pages put
// together are the whole list. A library entry and a staged import alike.
TEST_F(LibraryInstallTest, ArchivesMadeTheOrdinaryWayListTheirFiles) {
  const fs::path folder = driver.home() / "made" / "folder";
  const std::map<std::string, std::string> files{{"readme.txt", "read me"},
                                                 {"Data/a.esp", "plugin"},
                                                 {".hidden/x", "x"},
                                                 {"deep/a/b/c/d/e/f.txt", "deep file"}};
  for (const auto& [path, bytes] : files) {
    fs::create_directories((folder / path).parent_path());
    test::write_file(folder / path, bytes);
  }
  std::map<std::string, std::uint64_t> all;
  for (const auto& [path, bytes] : files) all[path] = bytes.size();
  const auto seven = test::find_real_7zz();
  const fs::path out = driver.home() / "made" / "out";
  fs::create_directories(out);
  const auto q = [](const fs::path& p) { return "'" + p.string() + "'"; };
  const struct {
    const char* name;
    std::string make;
    std::map<std::string, std::uint64_t> expected;
  } cases[] = {
      {"mod.tgz", fmt::format("tar -czf {} -C {} .", q(out / "mod.tgz"), q(folder)), all},
      {"mod.tar", fmt::format("cd {} && tar -cf {} ./readme.txt ./Data", q(folder), q(out / "mod.tar")),
       {{"readme.txt", 7}, {"Data/a.esp", 6}}},
      {"mod.zip", fmt::format("cd {} && zip -qr {} .", q(folder), q(out / "mod.zip")), all},
      {"seven.zip", fmt::format("cd {} && {} a -tzip -bso0 -bsp0 {} . >/dev/null", q(folder), q(*seven), q(out / "seven.zip")), all},
      {"mod.7z", fmt::format("cd {} && {} a -bso0 -bsp0 {} . >/dev/null", q(folder), q(*seven), q(out / "mod.7z")), all},
  };
  // Every page of three, followed by its next offset.
  const auto pages = [this](const std::string& of) {
    std::map<std::string, std::uint64_t> seen;
    std::uint64_t offset = 0;
    for (int page = 0; page < 10; ++page) {
      const auto answer = ok("list_archive_members", fmt::format(R"({{{},"offset":{},"limit":3}})", of, offset));
      for (const auto& m : answer.find("members")->items()) {
        EXPECT_EQ(text_of(m, "kind"), "file") << text_of(m, "path");
        EXPECT_TRUE(seen.emplace(text_of(m, "path"), m.find("size")->as_unsigned()).second) << text_of(m, "path");
      }
      const auto* next = answer.find("nextOffset");
      if (next->is_null()) {
        EXPECT_EQ(member(answer, "totalMembers"), std::to_string(seen.size()));
        return seen;
      }
      offset = next->as_unsigned();
    }
    ADD_FAILURE() << "no last page";
    return seen;
  };
  // Each where a staged import lies (a plain tar is never imported, but
  // the reader is the same).
  const fs::path staging = driver.data_dir() / "staging" / "made";
  fs::create_directories(staging);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(std::system(c.make.c_str()), 0) << c.make;
    fs::copy_file(out / c.name, staging / c.name);
    EXPECT_EQ(pages(fmt::format(R"("artifactPath":{})", test::json_quote((staging / c.name).string()))), c.expected);
  }
  // Imported and filed into the library: the same list.
  const std::string id = filed_id(out / "mod.tgz");
  ASSERT_FALSE(id.empty());
  EXPECT_EQ(pages(fmt::format(R"("gameId":"game_a","artifactId":{})", test::json_quote(id))), all);
}

// A long archive pages through: 100,000 files in 100 folders of a tgz with
// its "./" entry, the first, a middle and the last page read; folders are
// not counted.
TEST_F(LibraryInstallTest, AHundredThousandMembersPageThrough) {
  const fs::path staging = driver.data_dir() / "staging" / "made";
  fs::create_directories(staging);
  const fs::path big = staging / "big.tgz";
  // Written here, header by header (a tool would need 100,000 files on
  // disk first), and compressed by the real gzip.
  std::string tar;
  tar.reserve(202'000 * 512);
  const auto add = [&tar](const std::string& name, bool directory) {
    std::string h(512, '\0');
    h.replace(0, name.size(), name);
    h.replace(100, 7, directory ? "0000755" : "0000644");
    h.replace(108, 7, "0000000");
    h.replace(116, 7, "0000000");
    h.replace(124, 11, directory ? "00000000000" : "00000000001");
    h.replace(136, 11, "00000000000");
    h[156] = directory ? '5' : '0';
    h.replace(257, 6, std::string("ustar\0", 6));
    h.replace(263, 2, "00");
    unsigned sum = 8 * ' ';
    for (std::size_t i = 0; i < 512; ++i)
      if (i < 148 || i >= 156) sum += static_cast<unsigned char>(h[i]);
    h.replace(148, 8, fmt::format("{:06o}", sum) + std::string("\0 ", 2));
    tar += h;
    if (!directory) tar += "x" + std::string(511, '\0');
  };
  add("./", true);
  for (int d = 0; d < 100; ++d) {
    add(fmt::format("./d{:03}/", d), true);
    for (int f = 0; f < 1000; ++f) add(fmt::format("./d{:03}/f{:04}.txt", d, f), false);
  }
  tar += std::string(1024, '\0');
  test::write_file(staging / "big.tar", tar);
  ASSERT_EQ(std::system(("gzip -1 -c '" + (staging / "big.tar").string() + "' > '" + big.string() + "'").c_str()), 0);

  const auto page = [&](std::uint64_t offset) {
    return ok("list_archive_members", fmt::format(R"({{"artifactPath":{},"offset":{},"limit":200}})",
                                                  test::json_quote(big.string()), offset));
  };
  const struct {
    std::uint64_t offset;
    const char* first;
    const char* last;
    const char* next;
  } cases[] = {
      {0, "d000/f0000.txt", "d000/f0199.txt", "200"},
      {50'000, "d050/f0000.txt", "d050/f0199.txt", "50200"},
      {99'800, "d099/f0800.txt", "d099/f0999.txt", "null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.offset);
    const auto answer = page(c.offset);
    EXPECT_EQ(member(answer, "totalMembers"), "100000");
    EXPECT_EQ(member(answer, "nextOffset"), c.next);
    const auto& members = answer.find("members")->items();
    ASSERT_EQ(members.size(), 200u);
    EXPECT_EQ(text_of(members.front(), "path"), c.first);
    EXPECT_EQ(text_of(members.back(), "path"), c.last);
  }
}

// What the files form (and the installer preview) is told instead of a
// list: a path with a NUL (the kernel would open the file before it) or
// another control character, an empty and an over-long path, and archives
// that are damaged (a tar whose header holds letters where a number
// belongs, a zip cut short) or no archive at all (random bytes named .7z),
// each in its own words.
TEST_F(LibraryInstallTest, ArchiveMembersRefuseBadPathsAndBrokenArchivesInTheirOwnWords) {
  const fs::path staging = driver.data_dir() / "staging" / "made";
  const fs::path folder = driver.home() / "made";
  fs::create_directories(staging);
  fs::create_directories(folder / "Data");
  test::write_file(folder / "readme.txt", std::string(4000, 'r'));
  test::write_file(folder / "Data" / "a.esp", std::string(4000, 'a'));
  const auto q = [](const fs::path& p) { return "'" + p.string() + "'"; };
  ASSERT_EQ(std::system(fmt::format("cd {} && tar -cf {} ./readme.txt ./Data && zip -qr {} .", q(folder),
                                    q(staging / "whole.tar"), q(staging / "whole.zip"))
                            .c_str()),
            0);
  std::string tar = test::read_file(staging / "whole.tar");
  tar.replace(124, 11, "zzzzzzzzzzz");
  unsigned sum = 8 * ' ';
  for (std::size_t i = 0; i < 512; ++i)
    if (i < 148 || i >= 156) sum += static_cast<unsigned char>(tar[i]);
  tar.replace(148, 8, fmt::format("{:06o}", sum) + std::string("\0 ", 2));
  test::write_file(staging / "header.tar", tar);
  const std::string zip = test::read_file(staging / "whole.zip");
  test::write_file(staging / "cut.zip", zip.substr(0, zip.size() / 2));
  std::string noise;
  for (int i = 0; i < 3000; ++i) noise.push_back(static_cast<char>((i * 7919 + 13) % 251));
  test::write_file(staging / "noise.7z", noise);

  const std::string whole = (staging / "whole.zip").string();
  const auto not_plain = [](const std::string& p) {
    return fmt::format(R"({{"key":"path.not_plain","args":{{"path":{}}},"message":{}}})", test::json_quote(p),
                       test::json_quote("路径越界: 不是固定相对路径: " + p));
  };
  const std::string too_long = keyed("archive.path_too_long", "无效输入: 归档文件的路径过长，无法打开；请把它放到路径较短的文件夹后重新导入");
  std::string deep = staging.string();
  while (deep.size() < 4200) deep += "/folder";
  const struct {
    const char* name;
    std::string path;
    std::string answer;
  } cases[] = {
      {"a NUL before another name", whole + std::string("\0.7z", 4), not_plain(whole + std::string("\0.7z", 4))},
      {"a control character", (staging / "who\x01le.zip").string(), not_plain((staging / "who\x01le.zip").string())},
      {"an empty path", "", keyed("archive.path_empty", "无效输入: 未指定归档文件，请重新选择要安装的归档")},
      {"a name longer than a file name may be", (staging / (std::string(300, 'n') + ".zip")).string(), too_long},
      {"a path longer than a path may be", deep + "/whole.zip", too_long},
      {"a corrupt tar header", (staging / "header.tar").string(),
       keyed("archive.damaged", "不安全归档: numeric field was not a number: zzzzzzzzzzz")},
      {"a zip cut short", (staging / "cut.zip").string(), keyed("archive.damaged", "不安全归档: 无效或不受支持的 ZIP 中央目录")},
      {"random bytes named .7z", (staging / "noise.7z").string(),
       keyed("archive.not_archive", "不安全归档: 7z 头或字典超出解析能力: not a 7z archive: bad signature")},
  };
  // The installer preview of a staged import reads the same paths.
  for (const char* command : {"list_archive_members", "preview_fomod"}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(fmt::format("{}: {}", command, c.name));
      auto answer = driver.call(command, fmt::format(R"({{"artifactPath":{}}})", test::json_quote(c.path)));
      EXPECT_FALSE(answer.ok);
      EXPECT_EQ(answer.value, c.answer);
    }
  }
  // The whole archive itself lists.
  EXPECT_EQ(member(ok("list_archive_members", fmt::format(R"({{"artifactPath":{}}})", test::json_quote(whole))),
                   "totalMembers"),
            "2");
}

// A member that would climb out of the archive, and a link, are marked as
// unsafe on their rows, in their places, and counted; the files around
// them list as usual.
TEST_F(LibraryInstallTest, UnsafeMembersAreMarkedOnTheirRows) {
  const fs::path staging = driver.data_dir() / "staging" / "made";
  fs::create_directories(staging);
  const fs::path archive = staging / "mixed.zip";
  const std::string script = fmt::format(
      "import zipfile\n"
      "with zipfile.ZipFile('{}', 'w') as z:\n"
      "  z.writestr('./', '')\n"
      "  z.writestr('Data/a.esp', 'a')\n"
      "  z.writestr('../evil.txt', 'evil')\n"
      "  link = zipfile.ZipInfo('Data/link')\n"
      "  link.create_system = 3\n"
      "  link.external_attr = 0o120777 << 16\n"
      "  z.writestr(link, 'a.esp')\n"
      "  z.writestr('readme.txt', 'read me')\n",
      archive.string());
  test::write_file(driver.home() / "mixed.py", script);
  ASSERT_EQ(std::system(("python3 '" + (driver.home() / "mixed.py").string() + "'").c_str()), 0);
  const auto answer = ok("list_archive_members", fmt::format(R"({{"artifactPath":{}}})", test::json_quote(archive.string())));
  EXPECT_EQ(json::to_canonical_text(answer).value_or(""),
            R"({"format":"zip","members":[{"kind":"file","path":"Data/a.esp","size":1},)"
            R"({"kind":"unsafe","path":"../evil.txt","size":4},{"kind":"unsafe","path":"Data/link","size":5},)"
            R"({"kind":"file","path":"readme.txt","size":7}],"nextOffset":null,"offset":0,"totalMembers":4})");
}

// A tar and a zip holding café.txt named in Latin-1 (made on an older
// system) list both their files, the odd name read as the zip reader reads
// it, byte for byte as code page 437: no refusal, no row set aside.
TEST_F(LibraryInstallTest, ANameThatIsNotUtf8ListsBesideTheOthers) {
  const fs::path staging = driver.data_dir() / "staging" / "made";
  const fs::path folder = driver.home() / "latin1";
  fs::create_directories(staging);
  test::write_file(folder / "caf\xe9.txt", "coffee");
  test::write_file(folder / "readme.txt", "read me");
  const auto q = [](const fs::path& p) { return "'" + p.string() + "'"; };
  const std::string expected =
      R"({"format":"{}","members":[{"kind":"file","path":")" "caf\u0398.txt" R"(","size":6},)"
      R"({"kind":"file","path":"readme.txt","size":7}],"nextOffset":null,"offset":0,"totalMembers":2})";
  for (const char* name : {"old.tar", "old.tgz", "old.zip"}) {
    SCOPED_TRACE(name);
    const fs::path archive = staging / name;
    const std::string make = std::string_view(name).ends_with(".zip")
                                 ? fmt::format("zip -q {} caf*.txt readme.txt", q(archive))
                                 : fmt::format("tar -c{}f {} caf*.txt readme.txt",
                                               std::string_view(name).ends_with(".tgz") ? "z" : "", q(archive));
    ASSERT_EQ(std::system(fmt::format("cd {} && LC_ALL=C {}", q(folder), make).c_str()), 0) << make;
    const auto answer = ok("list_archive_members", fmt::format(R"({{"artifactPath":{}}})", test::json_quote(archive.string())));
    const std::string format = std::string_view(name).ends_with(".zip") ? "zip" : "tar";
    std::string want = expected;
    want.replace(want.find("{}"), 2, format);
    EXPECT_EQ(json::to_canonical_text(answer).value_or(""), want);
  }
}

// A plain archive installs by the adapter's rule: the plan is shown, the
// apply copies the served bytes and the install lists as enabled. The
// entry named as libraryEntryId reads the same.
TEST_F(LibraryInstallTest, AFiledArchiveInstallsByTheAdaptersRule) {
  const std::string id = filed_id(picked("plain.zip", {{"Data/a.esp", "plugin a"}, {"Data/sub/b.esp", "plugin b"}, {"readme.txt", "r"}}));
  ASSERT_FALSE(id.empty());
  auto preview = parsed(driver.call(
      "plan_library_install",
      fmt::format(R"({{"request":{{"gameId":"game_a","libraryEntryId":{},"mode":"adapter","modType":"plugin"}}}})",
                  test::json_quote(id))));
  const std::string install_id = text_of(preview, "installId");
  ASSERT_FALSE(install_id.empty()) << json::to_canonical_text(preview).value_or("");
  EXPECT_EQ(text_of(preview, "modType"), "plugin");
  EXPECT_EQ(text_of(preview, "installRoot"), (root("game_a") / "Data").string());
  EXPECT_EQ(member(preview, "ignoredFiles"), R"(["readme.txt"])");
  EXPECT_EQ(member(preview, "requiresReview"), "true");
  EXPECT_EQ(member(preview, "warnings"),
            R"(["模组库 SHA-256 只证明载荷完整性；安装不证明代码安全、加载器或依赖已就绪","plugin notes",""])");
  const std::string plan_id = text_of(*preview.find("plan"), "id");
  EXPECT_EQ(installs(), (std::map<std::string, std::string>{{install_id, "planned"}}));
  EXPECT_EQ(game_tree(), (std::map<std::string, std::string>{{"data.pak", "pak"}})) << "nothing before the apply";

  apply(plan_id);
  EXPECT_EQ(test::read_file(root("game_a") / "Data" / "a.esp"), "plugin a");
  EXPECT_EQ(test::read_file(root("game_a") / "Data" / "sub" / "b.esp"), "plugin b");
  EXPECT_EQ(installs(), (std::map<std::string, std::string>{{install_id, "enabled"}}));
  // Installed once: the same entry again names the install.
  auto again = plan(id, R"("mode":"adapter","modType":"plugin")");
  EXPECT_FALSE(again.ok);
  EXPECT_NE(again.value.find(install_id), std::string::npos) << again.value;
}

// A folder the install would write in that this user may not write is
// refused when the install is planned, naming that folder, not at the
// apply: the game folder where the mod folder would be made, the mod
// folder, a folder inside it, a read-only file system. Nothing is planned
// or written; with the permission back, the same entry installs. The
// driver is held to the permission bits as any user is.
TEST_F(LibraryInstallTest, AnInstallIntoAFolderTheUserMayNotWriteIsRefusedWhenPlanned) {
  if (!test::permission_bits_can_apply()) GTEST_SKIP() << "permission bits cannot be made to bind here";
  driver.finish();
  ASSERT_NO_FATAL_FAILURE(start({.permission_bits_apply = true}));
  const std::string id = filed_id(picked("plain.zip", {{"Data/a.esp", "plugin a"}, {"Data/sub/b.esp", "plugin b"}}));
  ASSERT_FALSE(id.empty());
  const fs::path game = root("game_a");
  const fs::path data = game / "Data";
  const auto read_only = [](const fs::path& dir) { fs::permissions(dir, fs::perms::owner_read | fs::perms::owner_exec); };
  const struct {
    const char* name;
    std::function<bool()> deny;  // false: this machine cannot make the case
    std::function<void()> allow;
    fs::path named;
  } cases[] = {
      {"the game folder, where the mod folder would be made", [&] { return read_only(game), true; },
       [&] { fs::permissions(game, fs::perms::owner_all); }, game},
      {"the mod folder", [&] { return fs::create_directory(data), read_only(data), true; },
       [&] { fs::remove_all(data); }, data},
      {"a folder inside the mod folder",
       [&] { return fs::create_directories(data / "sub"), read_only(data / "sub"), true; },
       [&] { fs::remove_all(data); }, data / "sub"},
      {"a read-only file system",
       [&] {
         fs::create_directory(data);
         return ::mount("tmpfs", data.c_str(), "tmpfs", MS_RDONLY, "size=64k") == 0;
       },
       [&] {
         ::umount2(data.c_str(), MNT_DETACH);
         fs::remove_all(data);
       },
       data},
  };
  const auto before = game_tree();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.deny()) {
      c.allow();
      continue;
    }
    const auto answer = plan(id, R"("mode":"adapter","modType":"plugin")");
    c.allow();
    EXPECT_FALSE(answer.ok);
    const auto refusal = parsed(answer);
    EXPECT_EQ(text_of(refusal, "key"), "install.folder_not_writable") << answer.value;
    EXPECT_EQ(member(refusal, "args"), fmt::format(R"({{"path":{}}})", test::json_quote(c.named.string())));
    EXPECT_TRUE(installs().empty());
    EXPECT_EQ(game_tree(), before);
  }
  installed(id);
  EXPECT_EQ(test::read_file(data / "sub" / "b.esp"), "plugin b");
}

// A picked file this user may not read, or one in a folder the user may
// not enter, is refused at the import naming the file, not with the
// system's error; nothing is planned, and with the permission back the same
// file imports. The driver is held to the permission bits as any user is.
TEST_F(LibraryInstallTest, AFileTheUserMayNotReadIsRefusedNamingIt) {
  if (!test::permission_bits_can_apply()) GTEST_SKIP() << "permission bits cannot be made to bind here";
  driver.finish();
  ASSERT_NO_FATAL_FAILURE(start({.permission_bits_apply = true}));
  const fs::path file = picked("locked.zip", {{"Data/a.esp", "plugin a"}});
  const fs::path folder = file.parent_path();
  const struct {
    const char* name;
    fs::path locked;
    fs::perms denied;
  } cases[] = {
      {"the file itself", file, fs::perms::owner_write},
      {"the folder it is in", folder, fs::perms::owner_read | fs::perms::owner_write},
  };
  const auto import = [&] { return driver.call("plan_import_archive", fmt::format(R"({{"path":{}}})", test::json_quote(file.string()))); };
  const auto plans = [&] {
    auto db = db::Db::open(driver.database());
    EXPECT_TRUE(db);
    return db ? db->conn()->query_row<std::int64_t>("SELECT count(*) FROM file_transactions").value_or(-1) : -1;
  };
  const auto plans_before = plans();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto allowed = fs::status(c.locked).permissions();
    fs::permissions(c.locked, c.denied);
    const auto answer = import();
    fs::permissions(c.locked, allowed);
    EXPECT_FALSE(answer.ok);
    const auto refusal = parsed(answer);
    EXPECT_EQ(text_of(refusal, "key"), "import.unreadable") << answer.value;
    EXPECT_EQ(member(refusal, "args"), fmt::format(R"({{"path":{}}})", test::json_quote(file.string())));
    EXPECT_EQ(plans(), plans_before);
  }
  EXPECT_TRUE(import().ok);
}

// A plan whose library entry, adapter or root changed after planning can
// never apply: the apply is refused with the check's text, no file of the
// game changes, the plan ends as failed and no install is left planned;
// the library entry is as it was, and a new plan of it applies.
TEST_F(LibraryInstallTest, APlanWhoseFactsChangedEndsAsFailed) {
  const struct {
    const char* name;
    std::function<void(const fs::path&)> change;
    std::function<void(const fs::path&)> restore;
    std::function<std::string(const fs::path& archive)> refusal;
  } cases[] = {
      {"the entry's bytes", [](const fs::path& archive) { test::write_file(archive, "other bytes"); }, nullptr,
       [](const fs::path&) { return keyed("library.archive_changed", "冲突: 归档大小、摘要或文件身份与记录不符"); }},
      // Named by the archive that is gone, in words.
      {"the entry removed", [](const fs::path& archive) { fs::remove(archive); }, nullptr,
       [](const fs::path& archive) {
         return error::NativeMessage::make("io.path_missing", {{"path", archive.string()}}).to_json();
       }},
      {"the adapter updated",
       [this](const fs::path&) {
         put_adapter(library_adapter("1.1.0"));
         run_sql("UPDATE games SET adapter_version='1.1.0' WHERE id='game_a'");
       },
       [this](const fs::path&) {
         put_adapter(library_adapter());
         run_sql("UPDATE games SET adapter_version='1.0.0' WHERE id='game_a'");
       },
       [](const fs::path&) { return keyed("install.root_changed", "冲突: 安装根或适配包版本已变化，请重新生成计划"); }},
      {"the game bound to another adapter",
       [this](const fs::path&) {
         auto other = library_adapter();
         other.slug = "beta";
         put_adapter(other);
         run_sql("UPDATE games SET adapter_slug='beta' WHERE id='game_a'");
       },
       [this](const fs::path&) { run_sql("UPDATE games SET adapter_slug='alpha' WHERE id='game_a'"); },
       [](const fs::path&) {
         return keyed("install.library_source_changed", "冲突: 模组库来源或游戏适配包已变化，请重新生成计划");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto entry = filed(picked("mod.zip", {{"Data/" + std::string(c.name) + ".esp", c.name}}));
    const std::string id = text_of(entry, "artifactId");
    const auto archive = archive_of(entry);
    const std::string bytes = test::read_file(archive);
    const auto preview = planned(id, R"("mode":"adapter","modType":"plugin")");
    const std::string plan_id = text_of(*preview.find("plan"), "id");
    const auto before = game_tree();
    const auto listed = installs();
    c.change(archive);
    const std::string shelf = library();

    auto refused = driver.call("apply_plan", fmt::format(R"({{"planId":{}}})", test::json_quote(plan_id)));
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.value, c.refusal(archive));
    EXPECT_EQ(game_tree(), before);
    EXPECT_EQ(status_of(plan_id), "failed");
    auto now = installs();
    EXPECT_FALSE(now.contains(text_of(preview, "installId")));
    for (const auto& [install, status] : now) EXPECT_NE(status, "planned") << install;
    EXPECT_EQ(now.size() + 1, listed.size());
    EXPECT_EQ(library(), shelf) << "the library entry is left as it is";
    // Refused again the same way: the plan no longer waits.
    EXPECT_EQ(driver.call("apply_plan", fmt::format(R"({{"planId":{}}})", test::json_quote(plan_id))).value,
              keyed_error("files.plan_not_waiting", "冲突: 计划不存在或不再等待审批"));

    if (!c.restore) continue;
    c.restore(archive);
    EXPECT_EQ(test::read_file(archive), bytes);
    const auto again = planned(id, R"("mode":"adapter","modType":"plugin")");
    apply(text_of(*again.find("plan"), "id"));
    EXPECT_EQ(installs()[text_of(again, "installId")], "enabled");
  }
}

// The refusal of a plan whose entry another install holds: the page reads
// it by its key (telling the user where to look on the page); the message
// stays the agent's text, which names its own tool.
std::string entry_active(const std::string& install_id) {
  return fmt::format(R"({{"key":"install.entry_active","args":{{"installId":{}}},"message":{}}})",
                     test::json_quote(install_id),
                     test::json_quote("冲突: 该模组库归档已有活动安装记录（" + install_id +
                                      "）。请用 inspect_install 检查现有文件和归属，再按检查结果处理。"));
}

// Two plans of one entry: once the first is applied the second can never
// apply. It is refused with its key, ended as failed with the refusal's
// text and no longer listed; once the first is rolled back, a new plan of
// the entry applies.
TEST_F(LibraryInstallTest, APlanOfAnEntryInstalledMeanwhileEndsAsFailed) {
  const std::string id = filed_id(picked("twice.zip", {{"Data/twice.esp", "twice"}}));
  const auto first = planned(id, R"("mode":"adapter","modType":"plugin")");
  const auto second = planned(id, R"("mode":"adapter","modType":"plugin")");
  const std::string first_plan = text_of(*first.find("plan"), "id");
  const std::string second_plan = text_of(*second.find("plan"), "id");
  apply(first_plan);
  const auto before = game_tree();

  auto refused = driver.call("apply_plan", fmt::format(R"({{"planId":{}}})", test::json_quote(second_plan)));
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.value, entry_active(text_of(first, "installId")));
  EXPECT_EQ(status_of(second_plan), "failed");
  EXPECT_EQ(installs(), (std::map<std::string, std::string>{{text_of(first, "installId"), "enabled"}}));
  EXPECT_EQ(game_tree(), before);
  EXPECT_EQ(driver.call("apply_plan", fmt::format(R"({{"planId":{}}})", test::json_quote(second_plan))).value,
            keyed_error("files.plan_not_waiting", "冲突: 计划不存在或不再等待审批"));

  EXPECT_EQ(rollback(first_plan), "ok");
  const auto third = planned(id, R"("mode":"adapter","modType":"plugin")");
  apply(text_of(*third.find("plan"), "id"));
  EXPECT_EQ(installs(), (std::map<std::string, std::string>{{text_of(first, "installId"), "rolled_back"},
                                                            {text_of(third, "installId"), "enabled"}}));
  EXPECT_EQ(test::read_file(root("game_a") / "Data" / "twice.esp"), "twice");
}

// Approves and applies `plan_id` in a child process on an engine of its own
// over the driver's data folder (the driver stopped), killed right after
// the child's `commits`-th database commit, as a crash of the desktop
// leaves it. True when it was killed there.
bool killed_applying(const test::HeadlessClient& driver, const std::string& plan_id, int commits) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    auto layout = storage::AppPaths::create(driver.data_dir());
    auto db = db::Db::open(driver.database());
    if (!layout || !db) ::_exit(3);
    test::TestEnv env;
    env.set_free_space("/", std::uint64_t{1} << 40);
    const transaction::FileEngine engine(*db, *layout, env, nullptr);
    static int left = 0;
    left = commits;
    sqlite3_wal_hook(
        db->conn()->raw(),
        [](void*, sqlite3*, const char*, int) {
          if (--left == 0) ::raise(SIGKILL);
          return SQLITE_OK;
        },
        nullptr);
    const auto desktop = engine.with_local_agent_authority(true);
    if (!desktop.approve_plan(plan_id) || !desktop.apply_file_ops(plan_id)) ::_exit(4);
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}

// A crash after the approval or at any write before the apply's first
// rename leaves nothing on the disk: after the restart the plan waits for
// review again, the install is listed as planned, and apply_plan installs
// it. A crash after the first rename is rolled back at the restart, and the
// install is listed as rolled back.
TEST_F(LibraryInstallTest, AnApplyKilledBeforeItsFirstChangeIsPlannedAfterTheRestart) {
  const std::string id = filed_id(picked("crash.zip", {{"Data/c.esp", "crash"}, {"Data/sub/d.esp", "d"}}));
  ASSERT_FALSE(id.empty());
  const auto before = game_tree();
  int planned_points = 0;
  for (int n = 1;; ++n) {
    SCOPED_TRACE(n);
    ASSERT_LT(n, 12);
    const auto preview = planned(id, R"("mode":"adapter","modType":"plugin")");
    const std::string plan_id = text_of(*preview.find("plan"), "id");
    const std::string install_id = text_of(preview, "installId");
    driver.finish();
    ASSERT_TRUE(killed_applying(driver, plan_id, n));
    ASSERT_NO_FATAL_FAILURE(start());
    // Answered once the start-up, and its recovery, is over.
    const auto listed = installs();
    EXPECT_EQ(game_tree(), before);
    if (status_of(plan_id) == "rolled_back") {
      EXPECT_EQ(listed.at(install_id), "rolled_back");
      break;
    }
    ++planned_points;
    EXPECT_EQ(status_of(plan_id), "planned");
    EXPECT_EQ(listed.at(install_id), "planned");
    apply(plan_id);
    EXPECT_EQ(installs()[install_id], "enabled");
    EXPECT_EQ(test::read_file(root("game_a") / "Data" / "sub" / "d.esp"), "d");
    auto rolled =
        driver.call("rollback_transaction", fmt::format(R"({{"transactionId":{}}})", test::json_quote(plan_id)));
    EXPECT_TRUE(rolled.ok) << rolled.value;
    EXPECT_EQ(game_tree(), before);
  }
  // The approval, the status and the batch's journal write.
  EXPECT_GE(planned_points, 3);
}

// Two plans of one entry applied at once, twenty times: each time one is
// applied and the other is refused, ended as failed and not listed as
// planned, whichever comes first.
TEST_F(LibraryInstallTest, TheLoserOfTwoAppliesOfOneEntryIsEnded) {
  const std::string id = filed_id(picked("race.zip", {{"Data/race.esp", "race"}}));
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    const auto a = planned(id, R"("mode":"adapter","modType":"plugin")");
    const auto b = planned(id, R"("mode":"adapter","modType":"plugin")");
    const std::string plans[] = {text_of(*a.find("plan"), "id"), text_of(*b.find("plan"), "id")};
    const std::string install_ids[] = {text_of(a, "installId"), text_of(b, "installId")};
    const int sent[] = {driver.send("apply_plan", fmt::format(R"({{"planId":{}}})", test::json_quote(plans[0]))),
                        driver.send("apply_plan", fmt::format(R"({{"planId":{}}})", test::json_quote(plans[1])))};
    const test::HeadlessAnswer answers[] = {driver.wait_for(sent[0]), driver.wait_for(sent[1])};
    ASSERT_NE(answers[0].ok, answers[1].ok) << answers[0].value.substr(0, 300) << "\n" << answers[1].value.substr(0, 300);
    const int won = answers[0].ok ? 0 : 1, lost = 1 - won;
    EXPECT_EQ(answers[lost].value, entry_active(install_ids[won]));
    EXPECT_EQ(status_of(plans[won]), "committed");
    EXPECT_EQ(status_of(plans[lost]), "failed");
    const auto listed = installs();
    EXPECT_EQ(listed.at(install_ids[won]), "enabled");
    EXPECT_FALSE(listed.contains(install_ids[lost]));
    for (const auto& [install, status] : listed) EXPECT_NE(status, "planned") << install;
    ASSERT_EQ(rollback(plans[won]), "ok");
  }
}

// An install of any size rolls back from History's command, in the same
// process and after a restart, and leaves the game folder byte for byte as
// it was: more files than the quick evidence look reads, thousands of them,
// and one file over 1 GiB (sparse zeros, so that the archive stays small).
TEST_F(LibraryInstallTest, InstallsOfAnySizeRollBack) {
  const struct {
    const char* name;
    std::size_t files;
    std::uint64_t size;  // of each file; contents are distinct below 1 MiB
  } cases[] = {
      {"257 files", 257, 64},
      {"5,000 files", 5000, 16},
      {"one file over 1 GiB", 1, (std::uint64_t{1} << 30) + 4096},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto folder = driver.home() / "mod-work" / util::uuid_hex();
    for (std::size_t i = 0; i < c.files; ++i) {
      const auto file = folder / "Data" / fmt::format("d{}", i % 16) / fmt::format("f{}.esp", i);
      if (c.size < (1u << 20)) {
        test::write_file(file, fmt::format("{:0>{}}", i, c.size));
      } else {
        fs::create_directories(file.parent_path());
        test::write_file(file, "");
        fs::resize_file(file, c.size);
      }
    }
    const std::string id = filed_id(zipped(folder, "mod.zip"));
    fs::remove_all(folder);
    ASSERT_FALSE(id.empty());
    const auto before = game_tree();
    for (const bool restart : {false, true}) {
      SCOPED_TRACE(restart ? "after a restart" : "in the same process");
      const auto preview = installed(id);
      const std::string install_id = text_of(preview, "installId");
      ASSERT_EQ(installs()[install_id], "enabled");
      EXPECT_EQ(fs::file_size(root("game_a") / "Data" / "d0" / "f0.esp"), c.size);
      if (restart) {
        driver.finish();
        ASSERT_NO_FATAL_FAILURE(start());
      }
      EXPECT_EQ(rollback(text_of(*preview.find("plan"), "id")), "ok");
      EXPECT_EQ(installs()[install_id], "rolled_back");
      EXPECT_EQ(game_tree(), before);
    }
  }
}

// The rollback of a 2,000-file library install stopped while its undo walk
// is inside one folder; the folder above it is then moved outside the game
// root and a link to it, or a same-name copy of it, put in its place, and
// the rollback goes on. Nothing outside the root is removed or written; a
// refusal names a path of the root. Once the link is gone (a copy stays as
// the user made it), the next start leaves the root as before the install
// or as after it, as list_installs says, or lists the change as not fully
// undone with a list that accounts for the root and, once the user does
// what it says, finishes to the root exactly as before; it is never rolled
// back over a root that is neither.
TEST_F(LibraryInstallTest, ARollbackGoingOnThroughAFolderSwappedForALinkTouchesNothingOutsideTheRoot) {
  const auto folder = driver.home() / "mod-work" / util::uuid_hex();
  for (int b = 0; b < 40; ++b)
    for (int i = 0; i < 50; ++i)
      test::write_file(folder / "Data" / "manyA4" / fmt::format("B{}", b) / fmt::format("f{}.esp", i),
                       fmt::format("mod {} {}", b, i));
  // Made by Info-ZIP where it is installed (the other library tests' archives
  // are 7zz's).
  fs::path archive;
  if (::access("/usr/bin/zip", X_OK) == 0) {
    archive = driver.home() / "picked" / util::uuid_hex() / "many.zip";
    fs::create_directories(archive.parent_path());
    const std::string command = "cd '" + folder.string() + "' && zip -q -r -1 '" + archive.string() + "' .";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
  } else {
    archive = zipped(folder, "many.zip");
  }
  const std::string id = filed_id(archive);
  fs::remove_all(folder);
  ASSERT_FALSE(id.empty());
  const fs::path above = root("game_a") / "Data" / "manyA4";
  const fs::path worked = above / "B20";
  for (const bool link : {true, false}) {
    SCOPED_TRACE(link ? "a link" : "a same-name copy");
    driver.finish();
    ASSERT_NO_FATAL_FAILURE(start({.env = {{"TVL_TEST_UNDO_STOP_IN", worked.string()}}}));
    const auto before = game_tree();
    const auto preview = installed(id);
    const std::string install_id = text_of(preview, "installId");
    const std::string plan_id = text_of(*preview.find("plan"), "id");
    ASSERT_EQ(installs()[install_id], "enabled");
    const auto after = game_tree();

    const int rolling =
        driver.send("rollback_transaction", fmt::format(R"({{"transactionId":{}}})", test::json_quote(plan_id)));
    ASSERT_TRUE(test::stopped_within(driver.pid(), std::chrono::seconds(120))) << "the undo walk never reached " << worked;
    const fs::path moved = driver.home() / "outside" / util::uuid_hex() / "moved";
    fs::create_directories(moved.parent_path());
    fs::rename(above, moved);
    if (link) {
      fs::create_directory_symlink(moved, above);
    } else {
      fs::copy(moved, above, fs::copy_options::recursive);
    }
    const auto outside = test::tree_of(moved.parent_path());
    ASSERT_EQ(::kill(driver.pid(), SIGCONT), 0);
    const auto answer = driver.wait_for(rolling, std::chrono::minutes(5));
    if (link) { EXPECT_FALSE(answer.ok) << "a folder swapped for a link must be refused"; }
    EXPECT_EQ(answer.value.find(moved.string()), std::string::npos) << "named where the link leads: " << answer.value;
    if (!answer.ok) {
      EXPECT_NE(answer.value.find(root("game_a").string()), std::string::npos)
          << "the refusal names no path of the root: " << answer.value;
    }
    const auto now_outside = test::tree_of(moved.parent_path());
    std::size_t changed = 0;
    for (const auto& [path, content] : outside)
      changed += now_outside.contains(path) && now_outside.at(path) == content ? 0 : 1;
    EXPECT_EQ(changed, 0u) << "files outside the root were removed or written";
    EXPECT_EQ(now_outside.size(), outside.size());

    if (link) {
      fs::remove(above);
      fs::rename(moved, above);
    }
    driver.finish();
    ASSERT_NO_FATAL_FAILURE(start());
    const auto listed = installs();
    const auto now = game_tree();
    const auto left = partly_listed(plan_id);
    const std::string status = status_of(plan_id);
    if (status == "partly_rolled_back") {
      // Not fully undone: the list accounts for the root against its state
      // before the install, and once the user does what it says, the
      // rollback finishes to the root exactly as before. With the link taken
      // away again nothing may be left but to finish.
      if (!link) { ASSERT_FALSE(left.empty()) << "not fully undone, and no file listed"; }
      if (!left.empty()) test::expect_list_accounts_for_root(root("game_a"), before, left);
      for (const auto& l : left) {
        if (l.folder) {
          // The file is in the folder moved away: put back in its place, or
          // the folder standing there now moved away when it is gone.
          const fs::path in_moved = moved / fs::relative(l.path, above);
          if (fs::exists(in_moved)) {
            fs::create_directories(l.path.parent_path());
            fs::rename(in_moved, l.path);
          } else {
            fs::remove_all(*l.folder);
          }
        } else {
          // Not the install's own: the user moves it away.
          fs::remove_all(l.path);
        }
      }
      EXPECT_EQ(rollback(plan_id), "ok");
      EXPECT_EQ(status_of(plan_id), "rolled_back");
      EXPECT_EQ(game_tree(), before) << "finished, and the root is not as before the install";
    } else if (status == "committed") {
      // Refused before anything moved: the root is as after, and a
      // rollback now brings it back as before.
      EXPECT_EQ(now, after) << "committed over a root that is not as after the install";
      EXPECT_EQ(listed.at(install_id), "enabled");
      EXPECT_EQ(rollback(plan_id), "ok");
      EXPECT_EQ(game_tree(), before);
    } else {
      EXPECT_EQ(status, "rolled_back");
      EXPECT_TRUE(left.empty());
      EXPECT_EQ(now, before) << "rolled back over a root that is not as before the install";
      EXPECT_EQ(listed.at(install_id), "rolled_back");
    }
    fs::remove_all(above);
  }
}

// The rollback of the uninstall of a 2,000-file install, stopped while its
// undo walk puts files back into one folder; the folder above is then
// moved out of the game root and a same-name copy of it put in its place,
// and the walk goes on. After the next start it is rolled back with the
// root exactly as the install left it, or it is not fully undone with a
// list that accounts for the root and, once the user does what it says
// (a file put into the folder moved away is put back), finishes to the root
// exactly as the install left it.
TEST_F(LibraryInstallTest, AnUninstallsRollbackGoingOnUnderASameNameCopyEndsAsBeforeOrListsWhatToDo) {
  const auto folder = driver.home() / "mod-work" / util::uuid_hex();
  for (int b = 0; b < 40; ++b)
    for (int i = 0; i < 50; ++i)
      test::write_file(folder / "Data" / "manyU" / fmt::format("B{}", b) / fmt::format("f{}.esp", i),
                       fmt::format("mod {} {}", b, i));
  const std::string id = filed_id(zipped(folder, "many.zip"));
  fs::remove_all(folder);
  ASSERT_FALSE(id.empty());
  const fs::path above = root("game_a") / "Data" / "manyU";
  const auto preview = installed(id);
  const std::string install_id = text_of(preview, "installId");
  const auto installed_tree = game_tree();
  const std::string uninstall = text_of(ok("plan_uninstall", fmt::format(R"({{"installId":"{}"}})", install_id)), "id");
  apply(uninstall);
  ASSERT_FALSE(fs::exists(above / "B20" / "f0.esp"));
  // Where the uninstall put one of the folder's files: the undo walk stops
  // at it, with the files after it in the folder put back.
  std::string parked;
  {
    auto db = db::Db::open(driver.database());
    ASSERT_TRUE(db);
    auto conn = db->conn();
    auto dst = conn->query_row<std::string>(
        "SELECT dst FROM file_transaction_entries WHERE transaction_id=?1 AND src=?2", uninstall,
        (above / "B20" / "f25.esp").string());
    ASSERT_TRUE(dst) << dst.error().debug();
    parked = *dst;
  }
  driver.finish();
  ASSERT_NO_FATAL_FAILURE(start({.env = {{"TVL_TEST_UNDO_STOP_AT", parked}}}));
  const int rolling =
      driver.send("rollback_transaction", fmt::format(R"({{"transactionId":{}}})", test::json_quote(uninstall)));
  ASSERT_TRUE(test::stopped_within(driver.pid(), std::chrono::seconds(120))) << "the undo walk never reached " << parked;
  const fs::path moved = driver.home() / "outside" / util::uuid_hex() / "moved";
  fs::create_directories(moved.parent_path());
  fs::rename(above, moved);
  fs::copy(moved, above, fs::copy_options::recursive);
  ASSERT_EQ(::kill(driver.pid(), SIGCONT), 0);
  const auto answer = driver.wait_for(rolling, std::chrono::minutes(5));
  EXPECT_EQ(answer.value.find(moved.string()), std::string::npos) << "named where the folder went: " << answer.value;
  driver.finish();
  ASSERT_NO_FATAL_FAILURE(start());
  (void)installs();  // answered once the start-up, and its recovery, is over
  const std::string status = status_of(uninstall);
  const auto left = partly_listed(uninstall);
  if (status == "partly_rolled_back") {
    ASSERT_FALSE(left.empty()) << "not fully undone, and no file listed";
    test::expect_list_accounts_for_root(root("game_a"), installed_tree, left);
    for (const auto& l : left) {
      if (l.folder) {
        const fs::path in_moved = moved / fs::relative(l.path, above);
        ASSERT_TRUE(fs::exists(in_moved)) << "the list names a folder the file is not in: " << l.path;
        fs::rename(in_moved, l.path);
      } else {
        fs::remove_all(l.path);
      }
    }
    EXPECT_EQ(rollback(uninstall), "ok");
    EXPECT_EQ(status_of(uninstall), "rolled_back");
  } else {
    EXPECT_EQ(status, "rolled_back");
    EXPECT_TRUE(left.empty());
  }
  EXPECT_EQ(game_tree(), installed_tree) << "the root is not as the install left it";
  EXPECT_EQ(installs().at(install_id), "enabled");
}

// An install over a game file, or an uninstall, its rollback killed
// (SIGKILL) right after its undo put a file back (the game's original, the
// mod's file out of the trash) and before that step was stored; before the
// next start the user deletes that file, or saves their own there. No
// folder was moved, and none is named: the next start rolls the change
// back, or lists the user's file with a refusal that says to move it away;
// once it is, Finish completes, with the root as the change's rollback
// leaves it but for that file, and the user's file kept where they moved it.
TEST_F(LibraryInstallTest, AnUndoKilledAfterItsStepThenTheUsersFileThereFinishes) {
  int n = 0;
  for (const bool uninstall : {false, true}) {
    for (const bool saves : {false, true}) {
      SCOPED_TRACE(fmt::format("{}, {}", uninstall ? "an uninstall" : "an install over a game file",
                               saves ? "the user saves their own file there" : "the user deletes the file put back"));
      const std::string name = fmt::format("case{}", n++);
      const fs::path sub = root("game_a") / "Data" / name;
      if (!uninstall) test::write_file(sub / "a.esp", "orig");
      const std::string id = filed_id(picked(name + ".zip", {{"Data/" + name + "/a.esp", "mod a"},
                                                              {"Data/" + name + "/0new.esp", "mod new"}}));
      ASSERT_FALSE(id.empty());
      auto before = game_tree();
      const auto first = installed(id);
      std::string change = text_of(*first.find("plan"), "id");
      if (uninstall) {
        before = game_tree();
        change = text_of(ok("plan_uninstall", fmt::format(R"({{"installId":{}}})",
                                                           test::json_quote(text_of(first, "installId")))),
                         "id");
        ASSERT_TRUE(slow_call("apply_plan", fmt::format(R"({{"planId":{}}})", test::json_quote(change))).ok);
      }
      // The walk goes from the last entry to the first: it stops at the
      // first entry's step, once the last one's file is back.
      fs::path stop_at, restored;
      {
        auto db = db::Db::open(driver.database());
        ASSERT_TRUE(db);
        using Row = std::tuple<std::optional<std::string>, std::string>;
        auto rows = db->conn()->query_all<Row>(
            "SELECT src,dst FROM file_transaction_entries WHERE transaction_id=?1 AND dst LIKE ?2 || '%' "
            "OR transaction_id=?1 AND src LIKE ?2 || '%' ORDER BY seq",
            change, sub.string());
        ASSERT_TRUE(rows) << rows.error().debug();
        ASSERT_EQ(rows->size(), 2u);
        // An install's step moves back what it placed at `dst`; an
        // uninstall's, what it moved into the trash.
        stop_at = std::get<1>((*rows)[0]);
        restored = uninstall ? fs::path(std::get<0>((*rows)[1]).value_or("")) : fs::path(std::get<1>((*rows)[1]));
      }
      driver.finish();
      ASSERT_NO_FATAL_FAILURE(start({.env = {{"TVL_TEST_UNDO_STOP_AT", stop_at.string()}}}));
      (void)driver.send("rollback_transaction", fmt::format(R"({{"transactionId":{}}})", test::json_quote(change)));
      ASSERT_TRUE(test::stopped_within(driver.pid(), std::chrono::seconds(120))) << "the undo walk never stopped";
      ASSERT_EQ(::kill(driver.pid(), SIGKILL), 0);
      driver.finish();
      const auto rel = fs::relative(restored, root("game_a")).string();
      ASSERT_TRUE(before.contains(rel)) << rel;
      ASSERT_EQ(test::read_file(restored), before.at(rel)) << "the file was not back before the kill";
      fs::remove(restored);
      if (saves) test::write_file(restored, "user");
      ASSERT_NO_FATAL_FAILURE(start());
      (void)installs();  // answered once the start-up, and its recovery, is over
      auto expected = before;
      expected.erase(rel);
      if (status_of(change) == "partly_rolled_back") {
        const auto listed = partly_listed(change);
        ASSERT_EQ(listed.size(), 1u);
        EXPECT_EQ(listed[0].path, restored);
        EXPECT_EQ(listed[0].folder, std::nullopt) << "a folder named, and none was moved";
        test::expect_list_accounts_for_root(root("game_a"), before, listed, std::span(&restored, 1));
        const std::string refused = rollback(change);
        EXPECT_NE(refused.find("transaction.not_fully_undone"), std::string::npos) << refused;
        EXPECT_EQ(refused.find("transaction.folder_moved_away"), std::string::npos) << refused;
        // What it says: the file moved away.
        const fs::path away = driver.home() / "away" / util::uuid_hex();
        fs::create_directories(away);
        fs::rename(restored, away / "a.esp");
        EXPECT_EQ(rollback(change), "ok");
        EXPECT_EQ(test::read_file(away / "a.esp"), "user");
      }
      EXPECT_EQ(status_of(change), "rolled_back");
      EXPECT_EQ(game_tree(), expected);
      EXPECT_TRUE(partly_listed(change).empty());
      // The file whose earlier version is nowhere now is said on the
      // change's row: not found.
      std::vector<std::string> not_found;
      const auto aside = ok("list_set_aside", "{}");
      for (const auto& a : aside.items())
        if (text_of(a, "transactionId") == change)
          for (const auto& p : a.find("notFound")->items()) not_found.push_back(p.as_string());
      EXPECT_EQ(not_found, std::vector<std::string>{restored.string()});
      driver.finish();
      ASSERT_NO_FATAL_FAILURE(start());
    }
  }
}

// An install over a game file, its rollback killed inside its undo walk;
// before the next start the user saves their own file where the install
// put its own. The change is then not fully undone, and its list accounts
// for the root. The user removes their file and installs the same entry
// again; finishing the old change would take the new install's file for a
// copy of its own and put the original over it: it is refused naming the
// later change (by its summary and when it was made) and the path. The
// later install stays whole (files, state, its own rollback). Once its
// files are gone from the game, rolled back or uninstalled, the old change
// finishes to the root as before it; an uninstalled one's files stay in
// the trash, its own.
TEST_F(LibraryInstallTest, FinishingAfterALaterInstallOfTheSameFilesLeavesThatInstallWhole) {
  const struct {
    const char* name;
    bool uninstalled;  // the later install uninstalled (else rolled back)
  } cases[] = {{"the later install rolled back", false}, {"the later install uninstalled", true}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dir = fmt::format("sub{}", n++);
    const fs::path sub = root("game_a") / "Data" / dir;
    test::write_file(sub / "a.esp", "orig");
    const std::string id = filed_id(picked(dir + ".zip", {{"Data/" + dir + "/a.esp", "mod a"},
                                                          {"Data/" + dir + "/z.esp", "mod z"}}));
    ASSERT_FALSE(id.empty());
    driver.finish();
    ASSERT_NO_FATAL_FAILURE(start({.env = {{"TVL_TEST_UNDO_STOP_IN", sub.string()}}}));
    const auto before = game_tree();
    const auto first = installed(id);
    const std::string old_plan = text_of(*first.find("plan"), "id");
    const int rolling =
        driver.send("rollback_transaction", fmt::format(R"({{"transactionId":{}}})", test::json_quote(old_plan)));
    ASSERT_TRUE(test::stopped_within(driver.pid(), std::chrono::seconds(120))) << "the undo walk never reached " << sub;
    (void)rolling;  // never answered: the process is killed inside the walk
    ASSERT_EQ(::kill(driver.pid(), SIGKILL), 0);
    driver.finish();
    fs::remove(sub / "a.esp");
    test::write_file(sub / "a.esp", "user");
    ASSERT_NO_FATAL_FAILURE(start());
    // Answered once the start-up, and its recovery, is over.
    const std::string old_install = text_of(first, "installId");
    EXPECT_NE(installs().at(old_install), "enabled");
    ASSERT_EQ(status_of(old_plan), "partly_rolled_back");
    const auto listed = partly_listed(old_plan);
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].path, sub / "a.esp");
    test::expect_list_accounts_for_root(root("game_a"), before, listed);

    // The user's file goes; the same entry is installed again.
    fs::remove(sub / "a.esp");
    const auto before_later = game_tree();
    const auto again = installed(id);
    const std::string later_plan = text_of(*again.find("plan"), "id");
    const std::string later_install = text_of(again, "installId");
    ASSERT_EQ(status_of(later_plan), "committed");
    const auto after_later = game_tree();
    const std::string refused = rollback(old_plan);
    EXPECT_NE(refused.find("transaction.finish_held_by_later"), std::string::npos) << refused;
    EXPECT_NE(refused.find(text_of(*again.find("plan"), "summary")), std::string::npos) << refused;
    EXPECT_NE(refused.find(later_plan), std::string::npos) << "named apart from the change finished: " << refused;
    // The later change's summary also in its keyed form, for the window's language.
    const json::Value* keyed_summary = again.find("plan")->find("summary_message");
    ASSERT_NE(keyed_summary, nullptr);
    EXPECT_NE(refused.find("changeMessage"), std::string::npos) << refused;
    EXPECT_NE(refused.find(text_of(*keyed_summary, "key")), std::string::npos) << refused;
    EXPECT_NE(refused.find((sub / "a.esp").string()), std::string::npos) << refused;
    EXPECT_EQ(game_tree(), after_later);
    EXPECT_EQ(status_of(old_plan), "partly_rolled_back");
    EXPECT_EQ(installs().at(later_install), "enabled");
    EXPECT_EQ(status_of(later_plan), "committed");

    if (c.uninstalled) {
      const std::string uninstall =
          text_of(ok("plan_uninstall", fmt::format(R"({{"installId":"{}"}})", later_install)), "id");
      apply(uninstall);
      EXPECT_EQ(installs().at(later_install), "uninstalled");
    } else {
      // The later install rolls back on its own.
      EXPECT_EQ(rollback(later_plan), "ok");
      EXPECT_EQ(installs().at(later_install), "rolled_back");
    }
    EXPECT_EQ(game_tree(), before_later);
    // With its files gone from the game, the old change finishes.
    EXPECT_EQ(rollback(old_plan), "ok");
    EXPECT_EQ(status_of(old_plan), "rolled_back");
    EXPECT_EQ(game_tree(), before);
    EXPECT_EQ(test::read_file(sub / "a.esp"), "orig");
    if (c.uninstalled) {
      const auto trash = ok("list_trash", R"({"includeRestored":false})");
      std::vector<std::string> trashed;
      for (const auto& item : trash.items())
        if (text_of(item, "original_path").starts_with(sub.string())) trashed.push_back(text_of(item, "original_path"));
      EXPECT_EQ(trashed.size(), 2u) << "the uninstalled install's files stay in the trash: "
                                    << json::to_canonical_text(trash).value_or("");
    }
  }
}

// An install over three game files of one folder; its rollback, through
// the real headless process, stopped (SIGSTOP) inside its undo walk right
// after the walk put an original back into that folder. The user
// moves the folder out of the game and makes a new one in its place; the
// walk goes on (SIGCONT). The refusal names the folder and where it went,
// and the list names it too, never "not found". The user then deletes the
// folder they moved. After a restart the Finish is accepted, not refused
// for good: the original that went with the folder is named as gone with
// it (never "not found"), the other originals are back in the user's new
// folder, which stands, and the mod's files are gone from the game.
TEST_F(LibraryInstallTest, AFolderMovedAwayAndDeletedDuringTheRollbackIsNeverRefusedForGood) {
  const fs::path sub = root("game_a") / "Data" / "gone";
  for (const char* name : {"a.esp", "b.esp", "c.esp"}) test::write_file(sub / name, fmt::format("orig {}", name));
  const std::string id = filed_id(picked("gone.zip", {{"Data/gone/a.esp", "mod a"},
                                                      {"Data/gone/b.esp", "mod b"},
                                                      {"Data/gone/c.esp", "mod c"},
                                                      {"Data/gone/z.esp", "mod z"}}));
  ASSERT_FALSE(id.empty());
  driver.finish();
  // The walk goes from the last entry back: stopped as it begins on b.esp,
  // c.esp's original is back in the folder.
  ASSERT_NO_FATAL_FAILURE(start({.env = {{"TVL_TEST_UNDO_STOP_AT", (sub / "b.esp").string()}}}));
  const auto before = game_tree();
  const auto preview = installed(id);
  const std::string plan_id = text_of(*preview.find("plan"), "id");
  const int rolling =
      driver.send("rollback_transaction", fmt::format(R"({{"transactionId":{}}})", test::json_quote(plan_id)));
  ASSERT_TRUE(test::stopped_within(driver.pid(), std::chrono::seconds(120))) << "the undo walk never reached " << sub;
  std::vector<std::string> back;
  for (const char* name : {"a.esp", "b.esp", "c.esp"})
    if (fs::exists(sub / name) && test::read_file(sub / name) == fmt::format("orig {}", name)) back.push_back(name);
  ASSERT_EQ(back.size(), 1u) << "the walk stopped elsewhere than right after its first original";
  const fs::path moved = driver.home() / "outside" / util::uuid_hex() / "gone";
  fs::create_directories(moved.parent_path());
  fs::rename(sub, moved);
  fs::create_directories(sub);
  ASSERT_EQ(::kill(driver.pid(), SIGCONT), 0);
  const auto answer = driver.wait_for(rolling, std::chrono::minutes(5));
  ASSERT_FALSE(answer.ok);
  EXPECT_NE(answer.value.find("transaction.folder_moved_to"), std::string::npos) << answer.value;
  EXPECT_NE(answer.value.find(moved.string()), std::string::npos) << "where the folder went: " << answer.value;
  ASSERT_EQ(status_of(plan_id), "partly_rolled_back");
  const auto listed = partly_listed(plan_id);
  const auto named = std::ranges::find(listed, sub / back[0], &test::ListedFile::path);
  ASSERT_NE(named, listed.end());
  EXPECT_EQ(named->folder, std::optional<fs::path>(sub));
  // And where that folder stands now.
  std::string now_at;
  const auto partly = ok("list_partly_rolled_back", "{}");
  for (const auto& t : partly.items())
    if (text_of(t, "transactionId") == plan_id)
      for (const auto& f : t.find("files")->items())
        if (text_of(f, "path") == (sub / back[0]).string()) now_at = text_of(f, "folderNow");
  EXPECT_EQ(now_at, moved.string());

  // The user deletes the folder they moved; a real restart.
  fs::remove_all(moved);
  driver.finish();
  ASSERT_NO_FATAL_FAILURE(start());
  EXPECT_EQ(rollback(plan_id), "ok") << "refused for good";
  EXPECT_EQ(status_of(plan_id), "rolled_back");
  std::vector<std::string> not_found, went;
  const auto aside = ok("list_set_aside", "{}");
  for (const auto& a : aside.items()) {
    if (text_of(a, "transactionId") != plan_id) continue;
    for (const auto& p : a.find("notFound")->items()) not_found.push_back(p.as_string());
    for (const auto& w : a.find("wentAway")->items()) {
      EXPECT_EQ(text_of(w, "folder"), sub.string());
      went.push_back(text_of(w, "path"));
    }
  }
  EXPECT_EQ(not_found, std::vector<std::string>{});
  EXPECT_EQ(went, std::vector<std::string>{(sub / back[0]).string()});
  // The rest of the root as before, the other originals in the new folder.
  auto expected = before;
  expected.erase("Data/gone/" + back[0]);
  EXPECT_EQ(game_tree(), expected);
}

// A rollback the files no longer allow is refused with its own text and
// moves nothing, however many files the install has: an edited file says
// so; a file that cannot be read safely is named with the reason.
TEST_F(LibraryInstallTest, ARollbackTheFilesNoLongerAllowIsRefusedWithItsOwnText) {
  const fs::path last = root("game_a") / "Data" / "f299.esp";
  const fs::path beside = root("game_a") / "beside.esp";
  const struct {
    const char* name;
    std::function<void()> change;
    std::function<void()> restore;
    std::string refusal;
  } cases[] = {
      {"a file edited", [&] { test::write_file(last, "edited"); },
       [&] { test::write_file(last, "a file edited 299"); },
       fmt::format(R"({{"key":"install.rollback_file_modified","args":{{"path":{0}}},"message":{1}}})",
                   test::json_quote(last.string()), test::json_quote("冲突: 至少一个文件在安装后发生修改：" + last.string()))},
      // The same object at the same size: the engine's proof reads it.
      {"a file edited in place to the same size", [&] { test::write_file(last, "A FILE EDITED IN PLACE TO THE SAME SIZE 299"); },
       [&] { test::write_file(last, "a file edited in place to the same size 299"); },
       fmt::format(R"({{"key":"transaction.content_changed","args":{{"path":{0}}},"message":{1}}})",
                   test::json_quote(last.string()), test::json_quote("冲突: 事务文件内容已变化: " + last.string()))},
      {"a file turned into a link",
       [&] {
         fs::rename(last, beside);
         fs::create_symlink(beside, last);
       },
       [&] {
         fs::remove(last);
         fs::rename(beside, last);
       },
       fmt::format(R"({{"key":"install.rollback_file_unreadable","args":{{"path":{0}}},"message":{1}}})",
                   test::json_quote(last.string()),
                   test::json_quote("冲突: 至少一个安装文件无法安全读取：" + last.string() +
                                    "（当前文件路径经过链接解析后发生变化，不能安全读取）"))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::map<std::string, std::string> members;
    for (int i = 0; i < 300; ++i) members[fmt::format("Data/f{}.esp", i)] = fmt::format("{} {}", c.name, i);
    const std::string id = filed_id(picked("many.zip", members));
    const auto preview = installed(id);
    const std::string plan_id = text_of(*preview.find("plan"), "id");
    c.change();
    const auto changed = game_tree();
    EXPECT_EQ(rollback(plan_id), c.refusal);
    EXPECT_EQ(game_tree(), changed);
    EXPECT_EQ(status_of(plan_id), "committed");
    // Put back as installed, the files roll back.
    c.restore();
    EXPECT_EQ(rollback(plan_id), "ok");
    EXPECT_FALSE(fs::exists(root("game_a") / "Data" / "f0.esp"));
  }
}

// An install that replaced the game's own files, rolled back from History
// after the user replaced the folder with a copy of their own, one file of
// it changed: refused naming that file in the game folder, in the window's
// language, and nothing moves.
TEST_F(LibraryInstallTest, ARollbackOverAFolderTheUserReplacedNamesTheFileThatChanged) {
  const fs::path data = root("game_a") / "Data" / "over";
  test::write_file(data / "a.esp", "game a");
  test::write_file(data / "b.esp", "game b");
  const std::string id = filed_id(picked("over.zip", {{"Data/over/a.esp", "mod a"}, {"Data/over/b.esp", "mod b"}}));
  const auto preview = installed(id);
  const std::string plan_id = text_of(*preview.find("plan"), "id");
  const fs::path aside = driver.home() / "aside-over";
  fs::rename(data, aside);
  fs::copy(aside, data, fs::copy_options::recursive);
  test::write_file(data / "b.esp", "the user's b");
  const auto changed = game_tree();
  const auto answer = rollback(plan_id);
  EXPECT_EQ(answer, fmt::format(R"({{"key":"install.rollback_original_changed","args":{{"path":{0}}},"message":{1}}})",
                                test::json_quote((data / "b.esp").string()),
                                test::json_quote("冲突: 覆盖过的原文件已被修改、缺失或无法读取，需人工审查：" +
                                                 (data / "b.esp").string())));
  EXPECT_EQ(game_tree(), changed);
  EXPECT_EQ(status_of(plan_id), "committed");
}

// An install that replaced files of the game's own cannot be uninstalled
// (that would leave the game without them): the refusal is told under its
// key, in the window's language, naming History's rollback as the way; that
// rollback then puts the game's files back.
TEST_F(LibraryInstallTest, AnUninstallOverTheGamesOwnFilesPointsToTheRollback) {
  const fs::path data = root("game_a") / "Data" / "own";
  test::write_file(data / "a.esp", "game a");
  const std::string id = filed_id(picked("own.zip", {{"Data/own/a.esp", "mod a"}, {"Data/own/b.esp", "mod b"}}));
  const auto preview = installed(id);
  const std::string install_id = text_of(preview, "installId");
  const auto answer = driver.call("plan_uninstall", fmt::format(R"({{"installId":{}}})", test::json_quote(install_id)));
  ASSERT_FALSE(answer.ok);
  EXPECT_EQ(answer.value,
            keyed("install.uninstall_replaced_files", "冲突: 此安装覆盖了既有文件，请使用安装事务回滚以恢复原文件"));
  EXPECT_EQ(error::localized(error::NativeMessage::make("install.uninstall_replaced_files"), "en"),
            "This install replaced some of the game's own files, so it cannot simply be uninstalled. Roll the install "
            "back from History to restore the game's files.");
  EXPECT_EQ(installs()[install_id], "enabled");
  EXPECT_EQ(rollback(text_of(*preview.find("plan"), "id")), "ok");
  EXPECT_EQ(test::read_file(data / "a.esp"), "game a");
  EXPECT_FALSE(fs::exists(data / "b.esp"));
}

// The install of a mod uninstalled since is no change to roll back as it
// is: told under its key, naming the uninstall to roll back first, and
// nothing moves.
TEST_F(LibraryInstallTest, TheRollbackOfAnInstallUninstalledSinceIsToldWhy) {
  const std::string id = filed_id(picked("gone.zip", {{"Data/gone/a.esp", "mod a"}}));
  const auto preview = installed(id);
  const std::string install_id = text_of(preview, "installId");
  apply(text_of(ok("plan_uninstall", fmt::format(R"({{"installId":{}}})", test::json_quote(install_id))), "id"));
  EXPECT_EQ(installs()[install_id], "uninstalled");
  const auto before = game_tree();
  const std::string refused = rollback(text_of(*preview.find("plan"), "id"));
  const auto told = json::parse(refused);
  ASSERT_TRUE(told) << refused;
  EXPECT_EQ(text_of(*told, "key"), "install.rollback_uninstalled_since") << refused;
  EXPECT_EQ(text_of(*told, "message"), "冲突: 安装状态为 uninstalled，不能直接协调") << refused;
  EXPECT_EQ(game_tree(), before);
}

// A filed archive with an installer is previewed where the library keeps
// it; the option chosen on the page is sent as reviewed mappings built from
// the preview's required mappings and the option's own, and exactly those
// files are installed. The installer's selection is not safe to make
// without the user.
TEST_F(LibraryInstallTest, AFiledInstallerIsPreviewedAndInstalledWithTheChosenOption) {
  const auto entry = filed(picked("sky.zip", {{"Sky/fomod/ModuleConfig.xml", std::string(kSkyInstaller)},
                                              {"Sky/Core/sky.esp", "esp"},
                                              {"Sky/Blue/sky.dds", "blue"},
                                              {"Sky/Red/sky.dds", "red"}}));
  const std::string id = text_of(entry, "artifactId");
  ASSERT_FALSE(id.empty());
  auto preview = ok("preview_fomod", fmt::format(R"({{"artifactPath":{}}})", test::json_quote(archive_of(entry).string())));
  EXPECT_EQ(text_of(preview, "artifactSha256"), text_of(entry, "sha256"));
  EXPECT_EQ(text_of(*preview.find("automaticSelection"), "status"), "requires_user");
  // Reached through a link it is not read.
  const auto link = driver.data_dir() / "downloads" / "sky-link.zip";
  fs::create_symlink(archive_of(entry), link);
  EXPECT_EQ(driver.call("preview_fomod", fmt::format(R"({{"artifactPath":{}}})", test::json_quote(link.string()))).value,
            keyed("installer.archive_not_regular", "权限被拒绝: FOMOD 预览载荷必须是普通文件"));
  auto automatic = plan(id, R"("mode":"adapter","modType":"fomod","fomodSelection":"automatic")");
  EXPECT_EQ(automatic.value, keyed("install.fomod_needs_choice", "不支持: FOMOD 需要用户选择；请先审核配置与文件映射"));

  // The page's request: the required mappings, then the chosen option's.
  const auto* groups = preview.find("groups");
  ASSERT_TRUE(groups && groups->items().size() == 1u);
  const auto& options = groups->items()[0].find("options")->items();
  ASSERT_EQ(options.size(), 2u);
  ASSERT_EQ(text_of(options[1], "name"), "Red");
  std::string mappings;
  for (const json::Value* list : std::vector<const json::Value*>{preview.find("requiredMappings"), options[1].find("mappings")})
    for (const auto& m : list->items())
      mappings += fmt::format(R"({}{{"source":{},"destination":{}}})", mappings.empty() ? "" : ",",
                              test::json_quote(text_of(m, "source")), test::json_quote(text_of(m, "destination")));
  const auto planned_install = planned(
      id, fmt::format(R"("mode":"approvedMappings","modType":"fomod","sourceKind":"archive","mappings":[{}])", mappings));
  EXPECT_EQ(text_of(planned_install, "modType"), "fomod");
  apply(text_of(*planned_install.find("plan"), "id"));
  EXPECT_EQ(game_tree(), (std::map<std::string, std::string>{{"data.pak", "pak"},
                                                             {"Data", "<dir>"},
                                                             {"Data/sky.esp", "esp"},
                                                             {"Data/Textures", "<dir>"},
                                                             {"Data/Textures/sky.dds", "red"}}));
  EXPECT_EQ(installs()[text_of(planned_install, "installId")], "enabled");
}

// While a game's folder is gone, what its page's tabs ask of it (a snapshot,
// its logs, its diagnosis, an install planned into it) is refused naming
// that folder in words, in every language and without the system's own
// text; once the folder is back, the same requests succeed.
TEST_F(LibraryInstallTest, WhatIsAskedOfAGameFolderThatIsGoneNamesTheFolder) {
  const std::string id = filed_id(picked("plain.zip", {{"Data/a.esp", "plugin a"}}));
  ASSERT_FALSE(id.empty());
  // A download's road: imported, not filed.
  const auto imported = ok("plan_import_archive", fmt::format(R"({{"path":{}}})", test::json_quote(
                                                                  picked("loose.zip", {{"b.esp", "plugin b"}}).string())));
  apply(text_of(*imported.find("plan"), "id"));
  const fs::path game = root("game_a");
  const fs::path aside = game.parent_path() / "game_a.aside";
  const struct {
    const char* command;
    std::string payload;
  } cases[] = {
      {"snapshot_create", R"({"gameId":"game_a","label":"before"})"},
      {"read_logs", R"({"gameId":"game_a"})"},
      {"diagnose_game", R"({"gameId":"game_a"})"},
      {"plan_library_install",
       fmt::format(R"({{"request":{{"gameId":"game_a","libraryEntryId":{},"mode":"adapter","modType":"plugin"}}}})",
                   test::json_quote(id))},
      {"plan_install",
       fmt::format(R"({{"request":{{"gameId":"game_a","artifactPath":{},"filename":"loose.zip","name":"Loose",)"
                   R"("modType":"plugin","mappings":[{{"source":"b.esp","destination":"b.esp"}}]}}}})",
                   test::json_quote(text_of(imported, "artifactPath")))},
  };
  const auto catalog = nlohmann::json::parse(error::catalog_text());
  fs::rename(game, aside);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    const auto answer = driver.call(c.command, c.payload);
    ASSERT_FALSE(answer.ok);
    const auto refusal = parsed(answer);
    EXPECT_EQ(text_of(refusal, "key"), "io.path_missing") << answer.value;
    EXPECT_EQ(member(refusal, "args"), fmt::format(R"({{"path":{}}})", test::json_quote(game.string())));
    EXPECT_EQ(answer.value.find("os error"), std::string::npos) << answer.value;
    ASSERT_TRUE(catalog.contains(text_of(refusal, "key")));
    for (const auto& [locale, text] : catalog.at(text_of(refusal, "key")).items()) {
      SCOPED_TRACE(locale);
      EXPECT_NE(text.get<std::string>().find("{path}"), std::string::npos);
      EXPECT_EQ(text.get<std::string>().find("os error"), std::string::npos);
    }
  }
  EXPECT_TRUE(installs().empty());
  fs::rename(aside, game);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    const auto answer = driver.call(c.command, c.payload);
    EXPECT_TRUE(answer.ok) << answer.value;
  }
}

}  // namespace
}  // namespace tvl::commands
