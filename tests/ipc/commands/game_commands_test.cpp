// The game commands end to end through tolvane-headless in its private
// home: an adapter package installed in the data folder, launcher trees
// under the home, a loopback HTTPS catalog that counts what it serves, a
// web-search runtime whose node prints a scripted page and counts its runs,
// and a capturing analytics collector.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "adapter_fixture.h"
#include "driver_fixture.h"
#include "games/plugins/plugins.h"
#include "http_server.h"
#include "ipc/commands/command_table.h"
#include "ipc/commands/commands.h"
#include "publishing/plugin_workflow/content.h"

namespace tvl::commands {
namespace {

namespace fs = std::filesystem;

// This slug's package is already on disk and in the database when a test starts, while the other
// one can be had only from the catalog. The refusal test for the catalog road relies on that and
// expects no plugins row for demo-game.
constexpr std::string_view kLocalSlug = "lantern";
constexpr std::string_view kCatalogSlug = "demo-game";

// The installed package and the catalog both take their SKILL.md from here, so the name in the
// front matter equals the slug of the package it travels with.
std::string skill_of(std::string_view slug) {
  return "---\nname: " + std::string(slug) + "\ndescription: Installs mods.\n---\nUse the pak root.\n";
}
// Whole answers are compared through this text, so a mismatch prints both sides in full. A value
// that has no canonical text becomes "?".
std::string canonical(const json::Value& v) { return json::to_canonical_text(v).value_or("?"); }

// The IPC error object of an error with a catalog entry of its own.
std::string catalogued(std::string_view key, std::string_view message) {
  // Doubled braces are literal braces for fmt, and json_quote supplies the quotes around the key
  // and the message. With key k and message m the result is {"key":"k","args":{},"message":"m"},
  // to be compared with an answer byte for byte.
  return fmt::format(R"({{"key":{},"args":{{}},"message":{}}})", test::json_quote(key), test::json_quote(message));
}
// The 100 in the path is the releaseId of the listing below and of the cloudAdapter payloads in
// the tests; change them together.
std::string release_path(std::string_view file) { return "/api/v1/manager-plugins/releases/100/" + std::string(file); }

// A catalog listing one release of kCatalogSlug. A file served a second
// time comes back with other bytes, so an install that fetched again would
// not be the package that was checked.
class CountingCatalog {
 public:
  // Fills the table of bodies first and installs the handler last, so a request finds its answer
  // from the first moment the handler can run.
  CountingCatalog() {
    json::Value entry = json::Value::object();
    entry.add("id", "10");
    entry.add("releaseId", "100");
    entry.add("slug", std::string(kCatalogSlug));
    entry.add("name", std::string(kCatalogSlug) + " adapter");
    entry.add("gameName", "Demo Game");
    entry.add("version", "1.0.0");
    entry.add("platforms", json::Value::array({"windows", "linux"}));
    entry.add("description", "One release");
    entry.add("authorId", 9);
    entry.add("authorName", "Author");
    entry.add("steamAppId", "");
    entry.add("tags", json::Value::array({"tools"}));
    entry.add("hidden", false);
    // Both URLs are paths without a host, and the same strings are keys of bodies_. A client that
    // follows the listing therefore lands on a body and not on the 404 branch.
    entry.add("adapterUrl", release_path("adapter.json"));
    entry.add("skillUrl", release_path("SKILL.md"));
    json::Value game = json::Value::object();
    game.add("id", "1");
    game.add("name", "Demo Game");
    game.add("slug", std::string(kCatalogSlug));
    game.add("aliases", json::Value::array({}));
    game.add("steamAppId", "");
    game.add("plugins", json::Value::array({entry}));
    json::Value listing = json::Value::object();
    listing.add("data", json::Value::array({game}));
    bodies_["/api/v1/manager-plugins/games"] = TVL_MUST(json::to_text(listing));
    bodies_[release_path("adapter.json")] =
        // Without a game name of its own, so the game keeps the name the
        // registration settled.
        TVL_MUST(plugins::manifest_text(test::manifest_adapter(std::string(kCatalogSlug), "1.0.0")));
    bodies_[release_path("SKILL.md")] = skill_of(kCatalogSlug);
    // One handler serves all paths by looking them up. It takes the lock because a request may be
    // answered while the test thread reads the counters through served().
    server_.fallback([this](test::HttpExchange& ex) {
      std::lock_guard lock(mu_);
      const auto& path = ex.request().path;
      auto it = bodies_.find(path);
      // An unknown path returns before the counter is touched, so served_ holds nothing but paths
      // that have a body.
      if (it == bodies_.end()) {
        ex.reply(404, "");
        return;
      }
      // The post-increment yields the count before this request: the first request sees 0 and gets
      // the plain body, the second sees 1 and gets the body with an extra line, which changes its
      // hash.
      const int served = served_[path]++;
      ex.reply(200, served == 0 ? it->second : it->second + "\nchanged on a second request\n");
    });
  }
  std::string url() const { return server_.url(""); }
  fs::path ca_file() const { return server_.ca_file(); }
  std::size_t requests() const { return server_.request_count(); }
  // Hands out a copy made under the lock, so a test can inspect it while the server goes on
  // counting. A path that was never served has no entry, and at() on the copy throws for it.
  std::map<std::string, int> served() const {
    std::lock_guard lock(mu_);
    return served_;
  }
  // Gives the text as served the first time, never the changed one. A file name without a body
  // makes at() throw.
  std::string body(std::string_view file) const {
    std::lock_guard lock(mu_);
    return bodies_.at(release_path(file));
  }

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::string> bodies_;
  std::map<std::string, int> served_;
  // Declared last so that it is destroyed first: the handler captures this and uses the mutex and
  // both maps, which must outlive the server.
  test::HttpServer server_{test::HttpServer::Options{.tls = true}};
};

// SetUp prepares disk and database but leaves the driver unstarted. Each test adds the seeding it
// needs beforehand, calls start_all once, and then talks to the driver by commands, or to its
// database directly through a connection of its own.
class GameCommands : public DriverTest {
 protected:
  // The order matters: prepare comes before the steps that write into the driver's data folder and
  // open its database.
  void SetUp() override {
    collector_.route("/api/v0/events", test::HttpServer::text(200, "{}"));
    ASSERT_NO_FATAL_FAILURE(prepare());
    install_local_adapter();
    write_search_runtime();
    // Registered roots come back in canonical form, so test paths are built from the canonical
    // home. Otherwise a link somewhere above the home would make equal folders differ as text.
    // fs::canonical throws for a path that does not exist, so the home must be there by now.
    home_ = fs::canonical(driver.home());
  }
  // Ends the driver while the collector and the catalog still exist, since the fixture's members
  // are destroyed after TearDown. Tests that use reported() have finished the driver already, so
  // finish has to bear a second call.
  void TearDown() override { driver.finish(); }

  // Two installs of "game_a", "install_one" and "install_two", each with its
  // committed transaction ("tx_one", "tx_two").
  void seed_two_installs() {
    auto db = db::Db::open(driver.database());
    ASSERT_TRUE(db) << db.error().debug();
    for (std::string_view id : {"one", "two"}) {
      const std::string install = "install_" + std::string(id);
      // The status is planned on purpose. The readers are expected to answer two enabled mods all
      // the same, which they can do only by settling the status from the linked transaction first.
      TVL_ASSERT_OK(test::rows::insert_install(*db, {.id = install, .game_id = "game_a", .status = "planned"}));
      TVL_ASSERT_OK(test::rows::insert_file_transaction(*db, {.id = "tx_" + std::string(id), .game_id = "game_a"}));
      TVL_ASSERT_OK(test::rows::insert_install_transaction(
          *db, {.install_id = install, .transaction_id = "tx_" + std::string(id)}));
    }
  }
  // The package "lantern" (its marker "lantern.exe", the automatic name
  // "Lantern Paths") installed and registered in the data folder.
  void install_local_adapter() {
    const fs::path package = driver.data_dir() / "plugins" / "games" / std::string(kLocalSlug);
    // The same text goes into adapter.json and into the adapter_json column below, so the package
    // on disk and its registration agree.
    const auto manifest =
        TVL_MUST(plugins::manifest_text(test::manifest_adapter(std::string(kLocalSlug), "1.0.0", "Lantern Paths")));
    test::write_file(package / "adapter.json", manifest);
    test::write_file(package / "SKILL.md", skill_of(kLocalSlug));
    auto db = db::Db::open(driver.database());
    ASSERT_TRUE(db) << db.error().debug();
    // The row's name, "Lantern", differs from the manifest's "Lantern Paths". A registered game
    // that is called "Lantern Paths" therefore took its name from the manifest and not from this
    // row.
    TVL_ASSERT_OK(test::rows::insert_plugin(*db, {.slug = std::string(kLocalSlug), .name = "Lantern",
                                                  .install_path = package.string(), .adapter_json = manifest}));
  }
  // The runtime's node answers one page of two hits and counts its runs.
  void write_search_runtime() {
    const fs::path bin = search_runtime() / "bin";
    // A comment is enough as content, because the node script below never looks at its arguments.
    test::write_file(bin / "bing-search.cjs", "// stand-in\n");
    test::write_file(bin / "answer.json",
                     R"({"status":"available","results":[)"
                     R"({"title":"Mystery Lantern - Wiki","url":"https://wiki.example.net/Mystery_Lantern",)"
                     R"("snippet":"A game"},)"
                     R"({"title":"Mystery Lantern on the store","url":"https://store.example.com/app/1",)"
                     R"("snippet":"Buy"}],)"
                     R"("truncated":false})"
                     "\n");
    // The script changes to its own folder so that runs and answer.json resolve wherever it is
    // started from. It records the run before it reads, so a run counts even if no request line
    // arrives. It then takes one line of input and prints the answer; the test on $out keeps a
    // last line that has no newline.
    test::write_file(bin / "node",
                     "#!/bin/sh\ncd \"$(dirname \"$0\")\"\necho run >> runs\nIFS= read -r line\n"
                     "while IFS= read -r out || [ -n \"$out\" ]; do printf '%s\\n' \"$out\"; done < answer.json\n");
    // The file is run as a program, so it needs the execute bit that a plainly written file lacks.
    fs::permissions(bin / "node", fs::perms::owner_all);
  }
  fs::path search_runtime() const { return driver.home() / "search-runtime"; }
  std::size_t search_runs() const {
    const fs::path runs = search_runtime() / "bin" / "runs";
    // The file appears with the first run, so its absence means no run and not an error. After
    // that each run has added one line.
    if (!fs::exists(runs)) return 0;
    const auto text = test::read_file(runs);
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
  }

  // Call it after any seeding that the first read must see. The flag asks that permission bits
  // bind the driver as they bind an ordinary user; the test of unreadable folders is the one that
  // sets it.
  void start_all(bool permission_bits_apply = false) {
    test::HeadlessClient::Options options{.analytics_collector = collector_.url("/"),
                                          .permission_bits_apply = permission_bits_apply};
    options.env.emplace_back("TVL_TEST_SEARCH_RUNTIME_DIR", search_runtime().string());
    options.env.emplace_back("TVL_TEST_PLUGIN_CATALOG", catalog_.url());
    // The catalog speaks TLS, so the driver also gets the CA file by which to check the catalog's
    // certificate.
    options.env.emplace_back("TVL_TEST_PLUGIN_CATALOG_CA", catalog_.ca_file().string());
    ASSERT_NO_FATAL_FAILURE(start(options));
  }

  // Returns a value, so it cannot use a fatal assertion. A refusal is recorded as a failure with
  // command, payload and answer, and the test goes on with whatever the refusal's text parses to.
  json::Value ok(std::string_view command, const std::string& payload) {
    auto answer = driver.call(command, payload);
    EXPECT_TRUE(answer.ok) << command << " " << payload << ": " << answer.value;
    return parsed(answer);
  }
  // The rejected answer's JSON text.
  std::string refused(std::string_view command, const std::string& payload) {
    auto answer = driver.call(command, payload);
    EXPECT_FALSE(answer.ok) << command << " " << payload << ": " << answer.value;
    return answer.value;
  }

  // A folder the local adapter recognises.
  fs::path lantern_folder(std::string_view name = "Lantern") {
    // The marker file is what makes the folder recognisable. The name decides the path, so tests
    // that need several games pass different names to get separate roots.
    const fs::path root = home_ / "Games" / name;
    test::write_file(root / "lantern.exe", "x");
    return root;
  }
  json::Value register_local(const fs::path& root) {
    return ok("register_game", fmt::format(R"({{"directory":{}}})", test::json_quote(root.string())));
  }

  // Writes through a connection of its own while the driver runs, which is how the tests change
  // rows without the application knowing. It returns nothing because the ASSERT macros need a void
  // function.
  void run_sql(const std::string& sql) {
    auto db = db::Db::open(driver.database());
    ASSERT_TRUE(db) << db.error().debug();
    auto r = db->conn()->execute(sql);
    ASSERT_TRUE(r) << sql << ": " << r.error().debug();
  }
  // A failed open gives -1, which no COUNT can return, so it cannot pass for an expected 0.
  std::int64_t count(const std::string& sql) {
    auto db = db::Db::open(driver.database());
    EXPECT_TRUE(db);
    if (!db) return -1;
    return TVL_MUST(db->conn()->query_row<std::int64_t>(sql));
  }

  // How often the collector received an event, once the driver has ended
  // (its exit flushes what analytics queued).
  std::size_t reported(std::string_view event) {
    // No command can be sent after this, so a test asks for it last. Reading the database with
    // count() needs no driver and still works afterwards.
    driver.finish();
    std::size_t n = 0;
    const std::string marker = fmt::format(R"("eventName":"{}")", event);
    // One request may carry several events, so occurrences are counted rather than requests: a
    // body with the marker twice adds 2. The search resumes one character after each hit and so
    // moves on until nothing is left.
    for (const auto& r : collector_.requests())
      for (auto at = r.body.find(marker); at != std::string::npos; at = r.body.find(marker, at + 1)) ++n;
    return n;
  }

  fs::path home_;
  test::HttpServer collector_;
  CountingCatalog catalog_;
};

TEST_F(GameCommands, TheLocalRoadRegistersListsAndIdentifiesTheGame) {
  ASSERT_NO_FATAL_FAILURE(start_all());
  const auto root = lantern_folder();
  // Given through a link in a parent; registered in its canonical form.
  ASSERT_EQ(::symlink((home_ / "Games").c_str(), (home_ / "GamesLink").c_str()), 0);
  // The path goes through GamesLink, yet the answer must name the folder under Games. A link above
  // the game folder is resolved, not refused; the folder itself being a link is another matter, as
  // the next test shows.
  const auto game = register_local(home_ / "GamesLink" / "Lantern");
  EXPECT_EQ(member(game, "adapterSlug"), R"("lantern")");
  EXPECT_EQ(member(game, "rootPath"), test::json_quote(root.string()));
  const std::string id = text_of(game, "id");

  const auto listed = ok("list_games", "{}");
  ASSERT_TRUE(listed.is_array());
  const json::Value* row = nullptr;
  // The fixture brings two games of its own, so the row is looked up by id and not taken by
  // position.
  for (const auto& g : listed.items())
    if (text_of(g, "id") == id) row = &g;
  ASSERT_NE(row, nullptr) << json::to_canonical_text(listed).value_or("?");
  EXPECT_EQ(member(*row, "installedModCount"), "0");
  // The details must equal the list row in full, so a field added to one reader and not to the
  // other fails here.
  EXPECT_EQ(canonical(ok("get_game", fmt::format(R"({{"id":{}}})", test::json_quote(id)))), canonical(*row));

  const auto candidate = ok("identify_game", fmt::format(R"({{"directory":{}}})", test::json_quote(root.string())));
  EXPECT_EQ(text_of(candidate, "registeredGameId"), id);
  EXPECT_EQ(text_of(candidate, "suggestedAdapterSlug"), kLocalSlug);
  // A registered game without user roots answers an empty object, not null and not an error.
  EXPECT_EQ(driver.call("list_user_roots", fmt::format(R"({{"gameId":{}}})", test::json_quote(id))).value, "{}");
  // Listing, reading and identifying come between the registration and this line, so a count of
  // one also shows that they report no registration.
  EXPECT_EQ(reported("game_registered"), 1u);
}

// The list and the details say when a game's folder no longer passes the
// check every game action runs, with that check's keyed refusal, and say
// nothing once the folder is back.
TEST_F(GameCommands, TheReadersReportAGameFolderThatIsGoneOrReplaced) {
  ASSERT_NO_FATAL_FAILURE(start_all());
  const auto root = lantern_folder();
  const std::string id = text_of(register_local(root), "id");
  // It lies in the same parent as the root, so the renames stay within one file system and merely
  // move the folder.
  const fs::path aside = home_ / "Games" / "Lantern.aside";
  // The cases build on each other and must keep their order: the folder is moved aside, a link to
  // it takes its place, then the link is removed and the folder moved back. fs::remove on a link
  // removes the link and leaves its target alone. Even with the right files behind it, the link is
  // refused as a replacement.
  const struct {
    const char* name;
    std::function<void()> change;
    std::string problem;
  } cases[] = {
      {"in place", [] {}, "null"},
      {"deleted", [&] { fs::rename(root, aside); },
       catalogued("game.root_missing", "未找到: 已登记的游戏根目录不存在")},
      {"a link to the moved folder", [&] { fs::create_directory_symlink(aside, root); },
       catalogued("game.root_replaced", "权限被拒绝: 已登记的游戏根目录已被替换，请核对原登记目录")},
      {"back", [&] { fs::remove(root); fs::rename(aside, root); }, "null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.change();
    const auto one = ok("get_game", fmt::format(R"({{"id":{}}})", test::json_quote(id)));
    // The expected text is parsed and rendered again so that both sides have the same form; the
    // word null becomes a JSON null that way.
    EXPECT_EQ(canonical(*one.find("rootProblem")), canonical(TVL_MUST(json::parse(c.problem))));
    // The recorded path stays as registered, whether the folder is gone or a link to elsewhere
    // stands in its place.
    EXPECT_EQ(text_of(one, "rootPath"), root.string());
    const auto listed = ok("list_games", "{}");
    const auto row = std::ranges::find_if(listed.items(), [&](const json::Value& g) { return text_of(g, "id") == id; });
    ASSERT_NE(row, listed.items().end());
    EXPECT_EQ(canonical(*row), canonical(one));
  }
}

// The readers bring the install statuses up to date first: a transaction
// rolled back behind the application's back shows in the next read.
TEST_F(GameCommands, TheReadersCountModsAfterEveryTransactionSoFar) {
  ASSERT_NO_FATAL_FAILURE(seed_two_installs());
  ASSERT_NO_FATAL_FAILURE(start_all());
  auto game_a = [&] { return ok("get_game", R"({"id":"game_a"})"); };
  EXPECT_EQ(member(game_a(), "enabledModCount"), "2");
  // The counts fall by one with each transaction rolled back: 2, then 1 here, then 0. No command
  // tells the driver of the change.
  ASSERT_NO_FATAL_FAILURE(run_sql("UPDATE file_transactions SET status='rolled_back' WHERE id='tx_two'"));
  EXPECT_EQ(member(game_a(), "enabledModCount"), "1");
  EXPECT_EQ(member(game_a(), "installedModCount"), "1");
  ASSERT_NO_FATAL_FAILURE(run_sql("UPDATE file_transactions SET status='rolled_back' WHERE id='tx_one'"));
  // The list is asked first after the second rollback, with no get_game in between, so it has to
  // bring the statuses up to date by itself.
  const auto listed = ok("list_games", "{}");
  // These are the fixture's own two games, and game_a is expected in front.
  ASSERT_EQ(listed.items().size(), 2u);
  EXPECT_EQ(text_of(listed.items()[0], "id"), "game_a");
  EXPECT_EQ(member(listed.items()[0], "enabledModCount"), "0");
  EXPECT_EQ(refused("get_game", R"({"id":"game_missing"})"), game_not_found("game_missing"));
}

// While a game's folder is gone nothing of it is enabled: the readers
// count none, beside the refusal that says why, and keep the installs it
// had. The folder made again brings the counts back as the installs stand.
TEST_F(GameCommands, AGameWhoseFolderIsGoneCountsNothingEnabledUntilTheFolderIsBack) {
  ASSERT_NO_FATAL_FAILURE(seed_two_installs());
  ASSERT_NO_FATAL_FAILURE(start_all());
  const fs::path root = driver.home() / "games" / "game_a";
  // The cases run in order on one folder. The installs were seeded without a list of files, so
  // once the folder exists again no file can be found wanting and the count returns from 0 to 2.
  // The next test gives its installs files and gets another result.
  const struct {
    const char* name;
    std::function<void()> change;
    const char* enabled;
    const char* problem;
  } cases[] = {
      {"in place", [] {}, "2", "null"},
      {"deleted", [&] { fs::remove_all(root); }, "0", "game.root_missing"},
      {"made again", [&] { fs::create_directories(root); }, "2", "null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.change();
    const auto one = ok("get_game", R"({"id":"game_a"})");
    EXPECT_EQ(member(one, "enabledModCount"), c.enabled);
    EXPECT_EQ(member(one, "installedModCount"), "2") << "the installs it had are kept";
    const auto* problem = one.find("rootProblem");
    ASSERT_NE(problem, nullptr);
    // Turns both kinds of answer into one string: the word null when nothing is wrong, else the
    // key of the refusal.
    EXPECT_EQ(problem->is_null() ? "null" : text_of(*problem, "key"), c.problem);
    const auto listed = ok("list_games", "{}");
    const auto row = std::ranges::find_if(listed.items(), [](const json::Value& g) { return text_of(g, "id") == "game_a"; });
    ASSERT_NE(row, listed.items().end());
    EXPECT_EQ(canonical(*row), canonical(one));
  }
}

// A folder made again counts as enabled only the installs whose files are
// all there; the others are sent as gone, as while the folder was gone, and
// come back once all their files do. The readers agree: the list, one game,
// and the game as its edit answers it.
TEST_F(GameCommands, AFolderMadeAgainCountsOnlyTheInstallsWhoseFilesAreThere) {
  const fs::path root = driver.home() / "games" / "game_a";
  const fs::path single = root / "Data" / "one.esp";
  const std::vector<fs::path> three = {root / "Data" / "a.esp", root / "Data" / "b.esp", root / "Data" / "c.esp"};
  // Builds the files_json of an install. The text starts as "[" with length 1, so the first path
  // gets no comma and each later one does. The size of 1 fits the single "x" that place writes
  // further down.
  const auto files = [](const std::vector<fs::path>& paths) {
    std::string out = "[";
    for (const auto& p : paths)
      out += (out.size() > 1 ? "," : "") + fmt::format(R"({{"path":{},"sha256":"","size":1,"before":null}})",
                                                       test::json_quote(p.string()));
    return out + "]";
  };
  {
    // The block closes this connection before the driver starts.
    auto db = db::Db::open(driver.database());
    ASSERT_TRUE(db) << db.error().debug();
    const std::vector<std::pair<std::string, std::string>> installs = {{"one", files({single})}, {"two", files(three)}};
    // Made into the folder as it stands: after it came into being.
    ASSERT_TRUE(fs::is_directory(root));
    // Taken after the folder is known to exist, and used for the installs and for the game alike,
    // so neither is stamped earlier than the folder came into being.
    const std::string now = util::format_timestamp(std::chrono::system_clock::now());
    for (const auto& [id, listed_files] : installs) {
      const std::string install = "install_" + id;
      TVL_ASSERT_OK(test::rows::insert_install(*db, {.id = install,
                                                     .game_id = "game_a",
                                                     .files_json = listed_files,
                                                     .installed_at = now,
                                                     .status = "planned"}));
      TVL_ASSERT_OK(test::rows::insert_file_transaction(*db, {.id = "tx_" + id, .game_id = "game_a"}));
      TVL_ASSERT_OK(test::rows::insert_install_transaction(*db, {.install_id = install, .transaction_id = "tx_" + id}));
    }
    // Registered with its folder there: the folder is older than the game.
    TVL_ASSERT_OK(db->conn()->execute("UPDATE games SET created_at=?1 WHERE id='game_a'", now));
  }
  ASSERT_NO_FATAL_FAILURE(start_all());
  const auto place = [](const fs::path& p) { test::write_file(p, "x"); };
  place(single);
  for (const auto& p : three) place(p);
  // Each case starts from the state the previous one left. Emptying the folder loses both
  // installs, 0 enabled and 2 gone. With c.esp back, install two still lacks a.esp and b.esp, so
  // nothing changes. With one.esp back it is 1 and 1, and with the rest 2 and 0. The last case
  // removes a.esp from an unchanged folder, which leaves the counts alone.
  const struct {
    const char* name;
    std::function<void()> change;
    const char* enabled;
    const char* gone;
  } cases[] = {
      {"files in place", [] {}, "2", "0"},
      {"the folder made again empty", [&] { fs::remove_all(root); fs::create_directories(root); }, "0", "2"},
      // Only the last of the three: that install still lacks two of them.
      {"one install's last file back", [&] { place(three.back()); }, "0", "2"},
      {"one install's files back", [&] { place(single); }, "1", "1"},
      {"every file back", [&] { for (const auto& p : three) place(p); }, "2", "0"},
      {"the first file of the three removed by hand", [&] { fs::remove(three.front()); }, "2", "0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.change();
    const auto one = ok("get_game", R"({"id":"game_a"})");
    EXPECT_EQ(member(one, "enabledModCount"), c.enabled);
    EXPECT_EQ(member(one, "goneModCount"), c.gone);
    EXPECT_EQ(member(one, "installedModCount"), "2") << "the installs it had are kept";
    const auto listed = ok("list_games", "{}");
    const auto row = std::ranges::find_if(listed.items(), [](const json::Value& g) { return text_of(g, "id") == "game_a"; });
    ASSERT_NE(row, listed.items().end());
    EXPECT_EQ(canonical(*row), canonical(one));
    // Sends the game's own name back, so the edit changes nothing that matters here and merely
    // makes update_game answer with the game. Its counts must match those of the two readers.
    const auto edited = ok("update_game", R"({"id":"game_a","name":)" + test::json_quote(text_of(one, "name")) + "}");
    EXPECT_EQ(member(edited, "enabledModCount"), c.enabled);
    EXPECT_EQ(member(edited, "goneModCount"), c.gone);
  }
}

// An install of a registered game, its files placed in the game's folder
// and its committed install transaction ("tx_" + id), stamped `at`.
void add_placed_install(const fs::path& database, const std::string& game_id, const std::string& id,
                        const std::vector<fs::path>& files, const std::string& at) {
  std::string listed = "[";
  for (const auto& p : files) {
    // The files are written before the install has a row, so a read can never find the install
    // recorded with its files still to come.
    test::write_file(p, "x");
    // At length 1 the text holds just the opening bracket, so the comma is left out before the
    // first file only.
    listed += (listed.size() > 1 ? "," : "") +
              fmt::format(R"({{"path":{},"sha256":"","size":1,"before":null}})", test::json_quote(p.string()));
  }
  listed += "]";
  auto db = db::Db::open(database);
  ASSERT_TRUE(db) << db.error().debug();
  TVL_ASSERT_OK(test::rows::insert_install(
      *db, {.id = id, .game_id = game_id, .files_json = listed, .installed_at = at, .status = "planned"}));
  TVL_ASSERT_OK(test::rows::insert_file_transaction(*db, {.id = "tx_" + id, .game_id = game_id}));
  TVL_ASSERT_OK(test::rows::insert_install_transaction(*db, {.install_id = id, .transaction_id = "tx_" + id}));
}

// A copy of `root` put in its place, as a backup is put back: the same
// files in a folder with another identity.
void put_copy_in_place(const fs::path& root, const fs::path& copy) {
  // A copy the caller made earlier is used as it is; that is how a backup older than the mods gets
  // in. Otherwise the folder is copied as it stands now. The rename below consumes the copy, so a
  // second call with the same name copies afresh.
  if (!fs::exists(copy)) fs::copy(root, copy, fs::copy_options::recursive);
  // The old folder is moved aside and deleted last. It still exists while the copy does, so the
  // two cannot share an identity.
  fs::rename(root, root.string() + ".before");
  fs::rename(copy, root);
  fs::remove_all(root.string() + ".before");
}

// A game's folder made again or put back from a copy counts its installs
// from their files, whatever the clock said when it was registered and its
// mods installed, and an install counts as there only when all its files
// are. The list and one game agree.
TEST_F(GameCommands, AFolderPutBackOrMadeAgainCountsItsModsFromAllTheirFiles) {
  ASSERT_NO_FATAL_FAILURE(start_all());
  const std::string now = util::format_timestamp(std::chrono::system_clock::now());
  // Stamps written while the clock ran a year and more ahead.
  const std::string ahead = "2099-01-01T00:00:00.000Z";
  // Unlike the cases of the tests before, these are independent: each has a folder and a game of
  // its own with one install of five files. Each must go from 1/0 to 0/1, whether the folder comes
  // back with no mod file or with one of the five.
  const struct {
    const char* name;
    bool copy_before_registration;  // the backup taken before the game was registered
    bool stamps_ahead;
    std::function<void(const fs::path& root, const std::vector<fs::path>& files)> change;
  } cases[] = {
      {"a backup older than the registration put back", true, false,
       [](const fs::path& root, const std::vector<fs::path>&) { put_copy_in_place(root, root.string() + ".backup"); }},
      {"made again empty after stamps from a clock ahead", false, true,
       [](const fs::path& root, const std::vector<fs::path>&) {
         fs::remove_all(root);
         fs::create_directories(root);
       }},
      {"only the last of five files copied back", false, false,
       [](const fs::path& root, const std::vector<fs::path>& files) {
         fs::remove_all(root);
         test::write_file(files.back(), "x");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The case name becomes part of the folder name, which keeps the three roots apart.
    const fs::path root = lantern_folder(std::string("Lantern ") + c.name);
    // At this point the folder holds nothing but its marker, so the backup contains none of the
    // mod files added below.
    if (c.copy_before_registration) fs::copy(root, root.string() + ".backup", fs::copy_options::recursive);
    const std::string id = text_of(register_local(root), "id");
    std::vector<fs::path> files;
    for (int i = 0; i < 5; ++i) files.push_back(root / "Data" / fmt::format("m{}.esp", i));
    const std::string stamp = c.stamps_ahead ? ahead : now;
    ASSERT_NO_FATAL_FAILURE(add_placed_install(driver.database(), id, "install_" + id, files, stamp));
    // The game and its install receive the same stamp, either the present or 2099. Comparing the
    // times of the two therefore tells nothing about the folder, and the result has to come from
    // the files.
    ASSERT_NO_FATAL_FAILURE(
        run_sql(fmt::format("UPDATE games SET created_at='{0}',updated_at='{0}' WHERE id='{1}'", stamp, id)));
    const auto counts = [&] {
      const auto one = ok("get_game", fmt::format(R"({{"id":"{}"}})", id));
      const auto listed = ok("list_games", "{}");
      const auto row =
          std::ranges::find_if(listed.items(), [&](const json::Value& g) { return text_of(g, "id") == id; });
      EXPECT_NE(row, listed.items().end());
      // The expectation above does not stop the lambda, so the row is checked again before it is
      // dereferenced.
      if (row != listed.items().end()) EXPECT_EQ(canonical(*row), canonical(one));
      return member(one, "enabledModCount") + "/" + member(one, "goneModCount");
    };
    EXPECT_EQ(counts(), "1/0") << "as installed";
    c.change(root, files);
    EXPECT_EQ(counts(), "0/1");
    // The first read after the change may store what it found. The second must come to the same
    // result from that stored state.
    EXPECT_EQ(counts(), "0/1") << "read again";
  }
}

// The folder's identity, recorded at registration, says whether it is the
// folder last looked at: while it stays the same no install is looked at
// again, so a mod's
// files removed by hand leave it counted (the diagnostics find them); the
// same files in a copy put in its place are looked at once more. An install
// no longer enabled no longer counts as gone.
TEST_F(GameCommands, TheSameFolderIsToldByItsIdentityAndLookedAtOncePerChange) {
  ASSERT_NO_FATAL_FAILURE(start_all());
  const std::string now = util::format_timestamp(std::chrono::system_clock::now());
  const fs::path root = lantern_folder();
  const std::string id = text_of(register_local(root), "id");
  // Install a has three files and install b has one, so a step can damage one install and leave
  // the other whole.
  const std::vector<fs::path> a = {root / "Data" / "a1.esp", root / "Data" / "a2.esp", root / "Data" / "a3.esp"};
  const std::vector<fs::path> b = {root / "Data" / "b.esp"};
  ASSERT_NO_FATAL_FAILURE(add_placed_install(driver.database(), id, "install_a", a, now));
  ASSERT_NO_FATAL_FAILURE(add_placed_install(driver.database(), id, "install_b", b, now));
  const auto counts = [&] {
    const auto one = ok("get_game", fmt::format(R"({{"id":"{}"}})", id));
    return member(one, "enabledModCount") + "/" + member(one, "goneModCount");
  };
  // The steps build on each other, with counts given as enabled/gone. Removing b.esp by hand
  // leaves 2/0, as the folder is the same. The copy put in place lacks b.esp, which gives 1/1.
  // Removing the files of a leaves 1/1 for the same reason as before, and the next copy gives 0/2.
  // Rolling b back takes it out of the gone ones, 0/1.
  const struct {
    const char* name;
    std::function<void()> change;
    const char* counts;
  } steps[] = {
      // Before any read: the identity its registration recorded stands.
      {"b's file removed by hand", [&] { fs::remove(b.front()); }, "2/0"},
      {"a copy of the folder as it is put in its place", [&] { put_copy_in_place(root, root.string() + ".copy"); },
       "1/1"},
      {"every file of a removed by hand from the same folder",
       [&] {
         for (const auto& p : a) fs::remove(p);
       },
       "1/1"},
      {"again a copy of the folder as it is put in its place",
       [&] { put_copy_in_place(root, root.string() + ".copy"); }, "0/2"},
      {"b rolled back", [&] { run_sql("UPDATE file_transactions SET status='rolled_back' WHERE id='tx_install_b'"); },
       "0/1"},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    step.change();
    EXPECT_EQ(counts(), step.counts);
    // A repeated read must neither look at the files again nor lose what the first one recorded.
    EXPECT_EQ(counts(), step.counts) << "read again";
  }
}

TEST_F(GameCommands, LocalRegistrationsThatFailStoreNothingAndReportNothing) {
  ASSERT_NO_FATAL_FAILURE(start_all());
  // This folder exists and is readable but has no marker file, so a refusal for it concerns the
  // adapter and not the folder.
  const fs::path plain = home_ / "Games" / "Plain";
  test::write_file(plain / "readme.txt", "x");
  test::write_file(home_ / "Games" / "file.txt", "x");
  struct Case {
    std::string payload;
    std::string error;  // a fragment of the answer
  };
  // The first three payloads overlap the data folder in each way: the folder itself, one inside
  // it, and the file system root that contains it. After them come a file in place of a folder, a
  // path that does not exist, an adapter whose marker is not there, and a slug that no package
  // has.
  const std::vector<Case> cases = {
      {fmt::format(R"({{"directory":{}}})", test::json_quote(driver.data_dir().string())),
       "游戏目录与管理器数据目录不能互相包含"},
      {fmt::format(R"({{"directory":{}}})", test::json_quote((driver.data_dir() / "plugins").string())),
       "游戏目录与管理器数据目录不能互相包含"},
      {R"({"directory":"/"})", "游戏目录与管理器数据目录不能互相包含"},
      {fmt::format(R"({{"directory":{}}})", test::json_quote((home_ / "Games" / "file.txt").string())),
       "游戏根必须是已存在的目录"},
      {fmt::format(R"({{"directory":{}}})", test::json_quote((home_ / "Games" / "Missing").string())),
       fmt::format(R"("key":"game.folder_missing","args":{{"path":{}}})",
                   test::json_quote((home_ / "Games" / "Missing").string()))},
      {fmt::format(R"({{"directory":{},"adapterSlug":"lantern"}})", test::json_quote(plain.string())),
       "所选适配包没有任何实际匹配的磁盘标记"},
      {fmt::format(R"({{"directory":{},"adapterSlug":"nobody"}})", test::json_quote(plain.string())),
       R"("key":"game.adapter_not_enabled","args":{"slug":"nobody"})"},
  };
  // Only a fragment is looked for, so the text around it may change without breaking the test.
  for (const auto& c : cases) {
    const auto answer = refused("register_game", c.payload);
    EXPECT_NE(answer.find(c.error), std::string::npos) << c.payload << ": " << answer;
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM games"), 2) << "only the two games of the fixture";
  // Asked last because it ends the driver, which also sends out any event still queued.
  EXPECT_EQ(reported("game_registered"), 0u);
}

// A folder this user may not list or enter is refused at registration and
// at both identifications with a text naming it, whichever permission is missing,
// and nothing is stored;
// a registered game whose folder became so says it on its record, and its
// launch is refused with the same text. The driver is held to the
// permission bits as any user is.
TEST_F(GameCommands, FoldersTheUserMayNotReadAreRefusedAtOnceNamingThem) {
  // Some users, such as root, pass permission checks whatever the bits say. The refusals below
  // could then never occur, so the test is skipped.
  if (!test::permission_bits_can_apply()) GTEST_SKIP() << "permission bits cannot be made to bind here";
  ASSERT_NO_FATAL_FAILURE(start_all(true));
  const fs::path locked = home_ / "Locked";
  // Building the table already creates the lantern folders, before any permission is taken away.
  // Without the read bit a folder cannot be listed; with the read bit alone its names can be read
  // but it cannot be entered. In the fourth case the bits are taken from the parent. In the last
  // one the parent keeps full access, so a folder that does not exist is told apart from one that
  // cannot be read.
  const struct {
    const char* name;
    fs::path folder;
    fs::perms mode;   // of `chmod`
    fs::path chmod;   // the folder whose permissions are taken away
    std::string key;
  } cases[] = {
      {"no permission at all", lantern_folder("Closed"), fs::perms::none, home_ / "Games" / "Closed",
       "game.folder_unreadable"},
      {"entered but not listed", lantern_folder("Unlisted"), fs::perms::owner_write | fs::perms::owner_exec,
       home_ / "Games" / "Unlisted", "game.folder_unreadable"},
      {"listed but not entered", lantern_folder("Unentered"), fs::perms::owner_read, home_ / "Games" / "Unentered",
       "game.folder_unreadable"},
      {"inside a folder not entered", locked / "Inner", fs::perms::none, locked, "game.folder_unreadable"},
      {"not there", home_ / "Games" / "Gone", fs::perms::owner_all, home_ / "Games", "game.folder_missing"},
  };
  test::write_file(locked / "Inner" / "lantern.exe", "x");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The previous permissions are kept so that the folder can be opened up again for the cases
    // that follow.
    const auto before = fs::status(c.chmod).permissions();
    fs::permissions(c.chmod, c.mode);
    const std::string payload = fmt::format(R"({{"directory":{}}})", test::json_quote(c.folder.string()));
    const auto answer = parsed(refused("register_game", payload));
    const auto identified = parsed(refused("identify_game", payload));
    const auto previewed = parsed(refused("preview_game_identity", payload));
    // Restored before any expectation is checked, so a failing case leaves no closed folder behind
    // for the next one or for the cleanup.
    fs::permissions(c.chmod, before);
    EXPECT_EQ(text_of(answer, "key"), c.key);
    // The path named is the one the user asked for. In the fourth case that is Inner, although the
    // closed folder is its parent.
    EXPECT_EQ(member(answer, "args"), fmt::format(R"({{"path":{}}})", test::json_quote(c.folder.string())));
    EXPECT_EQ(canonical(identified), canonical(answer)) << "the Identify button says the same";
    EXPECT_EQ(canonical(previewed), canonical(answer)) << "so does the online identification's first step";
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM games"), 2) << "only the two games of the fixture";

  const auto root = lantern_folder("Later");
  const std::string id = text_of(register_local(root), "id");
  // The game gets a valid, executable program inside its root first. The later refusal to launch
  // is then due to the folder and not to a launch path that was never set.
  test::write_file(root / "run.sh", "#!/bin/sh\n");
  fs::permissions(root / "run.sh", fs::perms::owner_all);
  ok("update_game", fmt::format(R"({{"id":{},"name":"Later","launchPath":{}}})", test::json_quote(id),
                                test::json_quote((root / "run.sh").string())));
  // The folder is closed just for the two commands that need it so, and opened again before the
  // assertions.
  fs::permissions(root, fs::perms::none);
  const auto game = ok("get_game", fmt::format(R"({{"id":{}}})", test::json_quote(id)));
  const auto launch = parsed(refused("launch_game", fmt::format(R"({{"id":{}}})", test::json_quote(id))));
  fs::permissions(root, fs::perms::owner_all);
  const auto problem = game.find("rootProblem");
  ASSERT_NE(problem, nullptr);
  EXPECT_EQ(text_of(*problem, "key"), "game.folder_unreadable");
  EXPECT_EQ(member(*problem, "args"), fmt::format(R"({{"path":{}}})", test::json_quote(root.string())));
  EXPECT_EQ(canonical(launch), canonical(*problem));
}

TEST_F(GameCommands, UserRootsAreRegisteredOnceInTheirCanonicalForm) {
  ASSERT_NO_FATAL_FAILURE(start_all());
  const std::string id = text_of(register_local(lantern_folder()), "id");
  const fs::path profile = home_ / "Profiles" / "Lantern";
  fs::create_directories(profile);
  // Two links for two rules: ProfileLink stands above the chosen folder and is resolved, while
  // ProfileItself is the chosen folder and is refused.
  ASSERT_EQ(::symlink((home_ / "Profiles").c_str(), (home_ / "ProfileLink").c_str()), 0);
  ASSERT_EQ(::symlink(profile.c_str(), (home_ / "ProfileItself").c_str()), 0);
  // An empty game argument stands for the registered game. The refusals that concern another game
  // pass its id instead.
  auto payload = [&](std::string_view root_id, const std::string& directory, std::string game = "") {
    return fmt::format(R"({{"gameId":{},"rootId":{},"directory":{}}})", test::json_quote(game.empty() ? id : game),
                       test::json_quote(root_id), test::json_quote(directory));
  };

  struct Refusal {
    std::string payload;
    std::string error;
  };
  const std::string real_directory =
      catalogued("game.choose_real_directory", "权限被拒绝: 请选择实际存在且非符号链接的目录");
  // The payloads go to the same command and differ in one respect at a time: the directory is a
  // link, relative, overlapping or not there; the root id is undeclared or meant for another
  // platform; the game has no adapter or does not exist.
  const std::vector<Refusal> refusals = {
      {payload("profile", (home_ / "ProfileItself").string()), real_directory},
      {payload("profile", "Profiles/Lantern"), real_directory},
      {payload("profile", driver.data_dir().string()), keyed_error("adapter.root_overlaps", "权限被拒绝: 用户管理根不能包含管理器数据或整个文件系统")},
      {payload("profile", "/"), keyed_error("adapter.root_overlaps", "权限被拒绝: 用户管理根不能包含管理器数据或整个文件系统")},
      {payload("game", profile.string()), keyed_error("adapter.root_undeclared", "无效输入: 不是适配包声明的用户管理根")},
      {payload("elsewhere", profile.string()), keyed_error("adapter.root_undeclared", "无效输入: 不是适配包声明的用户管理根")},
      {payload("winsaves", profile.string()),
       keyed_error("adapter.root_platform", "不支持: 此管理根不支持游戏的平台")},
      {payload("profile", profile.string(), "game_a"), catalogued("game.choose_adapter", "无效输入: 请先为游戏确认适配包")},
      {payload("profile", profile.string(), "game_missing"), game_not_found("game_missing")},
      // Named in words, never with the system's own.
      {payload("profile", (home_ / "Profiles" / "Missing").string()),
       fmt::format(R"({{"key":"game.folder_missing","args":{{"path":{}}},"message":{}}})",
                   test::json_quote((home_ / "Profiles" / "Missing").string()),
                   test::json_quote("未找到: 所选目录不存在: " + (home_ / "Profiles" / "Missing").string()))},
  };
  for (const auto& r : refusals) EXPECT_EQ(refused("register_user_root", r.payload), r.error) << r.payload;
  // Checked before the first good registration, so a row that a refusal left behind would show
  // here.
  EXPECT_EQ(count("SELECT COUNT(*) FROM game_user_roots"), 0);

  // Through a link in a parent, then directly: one row, the first time kept.
  const std::string canonical = test::json_quote(profile.string());
  EXPECT_EQ(driver.call("register_user_root", payload("profile", (home_ / "ProfileLink" / "Lantern").string())).value,
            canonical);
  auto db = db::Db::open(driver.database());
  ASSERT_TRUE(db);
  // The time is read before the second registration and compared after it. A row deleted and
  // written anew would keep the count at 1 and could be told only by this column.
  const auto first = TVL_MUST(db->conn()->query_row<std::string>("SELECT created_at FROM game_user_roots"));
  // The trailing slash makes the text differ while the folder is the same, so it must lead to the
  // same row.
  EXPECT_EQ(driver.call("register_user_root", payload("profile", profile.string() + "/")).value, canonical);
  EXPECT_EQ(count("SELECT COUNT(*) FROM game_user_roots"), 1);
  EXPECT_EQ(TVL_MUST(db->conn()->query_row<std::string>("SELECT created_at FROM game_user_roots")), first);
  EXPECT_EQ(driver.call("list_user_roots", fmt::format(R"({{"gameId":{}}})", test::json_quote(id))).value,
            fmt::format(R"({{"profile":{}}})", canonical));

  // This folder is valid in itself. It is refused because the root id already has a directory, and
  // a second one does not replace it.
  fs::create_directories(home_ / "Profiles" / "Other");
  EXPECT_EQ(refused("register_user_root", payload("profile", (home_ / "Profiles" / "Other").string())),
            keyed_error("adapter.root_elsewhere", "冲突: 此管理根已登记到其他目录；保留历史恢复路径"));
  EXPECT_EQ(refused("list_user_roots", R"({"gameId":"game_missing"})"), game_not_found("game_missing"));
}

TEST_F(GameCommands, UpdateGameRenamesAndRewritesTheLaunchProgramTogether) {
  ASSERT_NO_FATAL_FAILURE(start_all());
  const auto root = lantern_folder();
  const auto registered = register_local(root);
  const std::string id = text_of(registered, "id");
  const std::string name = text_of(registered, "name");
  ASSERT_EQ(name, "Lantern Paths");
  // The metadata is parsed a second time because member gives back JSON text. A key that is not
  // there reads as the word absent, and automaticName is present as long as the name follows the
  // adapter.
  ASSERT_NE(member(parsed(member(registered, "metadata")), "automaticName"), "absent");
  const fs::path program = root / "start.sh";
  test::write_file(program, "#!/bin/sh\n");
  fs::permissions(program, fs::perms::owner_all);
  const fs::path outside = home_ / "outside.sh";
  test::write_file(outside, "#!/bin/sh\n");
  fs::permissions(outside, fs::perms::owner_all);
  // The launch argument is raw JSON, so a test can send null or a blank string as well as a path.
  // Without it the field is left out altogether, which is a different request from sending null.
  auto update = [&](std::string_view new_name, std::optional<std::string> launch = std::nullopt) {
    return fmt::format(R"({{"id":{},"name":{}{}}})", test::json_quote(id), test::json_quote(new_name),
                       launch ? ",\"launchPath\":" + *launch : std::string());
  };
  auto metadata = [](const json::Value& game) { return parsed(member(game, "metadata")); };

  // The same name keeps following the adapter; the program is stored as sent.
  auto same = ok("update_game", update("  " + name + " ", test::json_quote(program.string())));
  EXPECT_EQ(text_of(same, "name"), name);
  EXPECT_NE(member(metadata(same), "automaticName"), "absent");
  EXPECT_EQ(member(metadata(same), "launchPath"), test::json_quote(program.string()));
  EXPECT_EQ(canonical(ok("get_game", fmt::format(R"({{"id":{}}})", test::json_quote(id)))), canonical(same));

  // A program outside the root refuses the rename with it.
  EXPECT_EQ(refused("update_game", update("Renamed", test::json_quote(outside.string()))),
            keyed_error("game.executable_outside", "路径越界: 启动程序必须位于该游戏的已登记根目录内"));
  // Both fields are read back after the refusal, as the name must not change when the launch path
  // sent with it is rejected.
  auto kept = ok("get_game", fmt::format(R"({{"id":{}}})", test::json_quote(id)));
  EXPECT_EQ(text_of(kept, "name"), name);
  EXPECT_EQ(member(metadata(kept), "launchPath"), test::json_quote(program.string()));

  // The three names are blank after trimming, contain a tab, and contain U+0085, a control
  // character outside ASCII.
  for (std::string_view bad : {"   ", "A\tB", "A\u0085B"})
    EXPECT_EQ(refused("update_game", update(bad)),
              catalogued("game.name_invalid", "无效输入: 游戏名称去除首尾空白后不能为空，且不能含有控制字符"))
        << bad;

  // Another name stops following the adapter; no launch path clears it.
  auto renamed = ok("update_game", update("Renamed", test::json_quote(program.string())));
  EXPECT_EQ(member(metadata(renamed), "automaticName"), "absent");
  EXPECT_EQ(member(metadata(renamed), "launchPath"), test::json_quote(program.string()));
  auto cleared = ok("update_game", update("Renamed"));
  EXPECT_EQ(member(metadata(cleared), "launchPath"), "absent");
  EXPECT_EQ(canonical(ok("get_game", fmt::format(R"({{"id":{}}})", test::json_quote(id)))), canonical(cleared));
  for (std::string launch : {"null", R"("")", R"("  ")"}) {
    // The program is set anew on each pass, so there is something for null, the empty string and
    // the blanks to clear.
    ok("update_game", update("Renamed", test::json_quote(program.string())));
    EXPECT_EQ(member(metadata(ok("update_game", update("Renamed", launch))), "launchPath"), "absent") << launch;
  }
  EXPECT_EQ(refused("update_game", R"({"id":"game_missing","name":"X"})"), game_not_found("game_missing"));
}

TEST_F(GameCommands, TheCatalogRoadIsRefusedBeforeAnythingIsFetched) {
  ASSERT_NO_FATAL_FAILURE(start_all());
  const fs::path root = home_ / "Games" / "Demo";
  // The folder carries the marker of the catalog's adapter, as in the successful test below, so
  // the refusals come from the request and not from the folder.
  test::write_file(root / "demo-game.exe", "x");
  const std::string dir = test::json_quote(root.string());
  const std::string rule = invalid("只有未选本地适配包的扫描结果才能自动安装云端适配包");
  const std::string release = R"({"pluginId":"10","releaseId":"100"})";
  struct Case {
    std::string payload;
    std::string error;
  };
  // An automatic install needs fromDiscovery to be true and adapterSlug to be left out. An empty
  // slug counts as one given and is refused like lantern. The last three payloads keep that rule
  // and fail on the name or the directory instead.
  const std::vector<Case> cases = {
      {fmt::format(R"({{"directory":{},"cloudAdapter":{}}})", dir, release), rule},
      {fmt::format(R"({{"directory":{},"fromDiscovery":false,"cloudAdapter":{}}})", dir, release), rule},
      {fmt::format(R"({{"directory":{},"fromDiscovery":true,"adapterSlug":"","cloudAdapter":{}}})", dir, release),
       rule},
      {fmt::format(R"({{"directory":{},"fromDiscovery":true,"adapterSlug":"lantern","cloudAdapter":{}}})", dir,
                   release),
       rule},
      {fmt::format(R"({{"directory":{},"fromDiscovery":true,"discoveryName":"  ","cloudAdapter":{}}})", dir, release),
       keyed_error("game.name_blank", "无效输入: 游戏名称不能为空或包含控制字符")},
      {fmt::format(R"({{"directory":{},"fromDiscovery":true,"cloudAdapter":{}}})",
                   test::json_quote(driver.data_dir().string()), release),
       keyed_error("game.folder_overlaps", "权限被拒绝: 不能登记文件系统根或与管理器数据重叠的游戏目录")},
      {fmt::format(R"({{"directory":"Games/Demo","fromDiscovery":true,"cloudAdapter":{}}})", release),
       keyed_error("game.folder_not_absolute", "无效输入: 请选择绝对目录路径")},
  };
  for (const auto& c : cases) EXPECT_EQ(refused("register_game", c.payload), c.error) << c.payload;

  // This one has an unknown key inside cloudAdapter and fails while the arguments are decoded. The
  // answer is a plain JSON string and not a keyed object, and just its beginning is compared.
  const auto third_key = refused(
      "register_game",
      fmt::format(R"({{"directory":{},"fromDiscovery":true,)"
                  R"("cloudAdapter":{{"pluginId":"10","releaseId":"100","x":1}}}})",
                  dir));
  EXPECT_TRUE(third_key.starts_with(R"("invalid args `cloudAdapter` for command `register_game`)")) << third_key;
  // Checked after all the refusals, so a single request made by any of them would show, the
  // listing included.
  EXPECT_EQ(catalog_.requests(), 0u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM games"), 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM plugins WHERE slug='demo-game'"), 0);
  EXPECT_EQ(reported("game_registered"), 0u);
}

TEST_F(GameCommands, TheCatalogRoadInstallsThePreviewedPackageAndNamesTheGameAfterItsFolder) {
  ASSERT_NO_FATAL_FAILURE(start_all());
  // The folder name differs from the catalog's "Demo Game" and from the adapter's name, so the
  // game's name below shows which of them was used.
  const fs::path root = home_ / "Games" / "Demo Folder";
  test::write_file(root / "demo-game.exe", "x");
  const auto game = ok("register_game",
                       fmt::format(R"({{"directory":{},"fromDiscovery":true,)"
                                   R"("cloudAdapter":{{"pluginId":"10","releaseId":"100"}}}})",
                                   test::json_quote(root.string())));
  EXPECT_EQ(text_of(game, "name"), "Demo Folder");
  EXPECT_EQ(member(game, "adapterSlug"), R"("demo-game")");
  EXPECT_EQ(member(game, "rootPath"), test::json_quote(root.string()));

  // Each release file was fetched once, and what is installed is what was
  // checked then.
  const auto served = catalog_.served();
  // A count of one rules out a second fetch between the check and the install. A file that was
  // never fetched makes at() throw, which also fails the test.
  EXPECT_EQ(served.at(release_path("adapter.json")), 1);
  EXPECT_EQ(served.at(release_path("SKILL.md")), 1);
  const fs::path package = driver.data_dir() / "plugins" / "games" / std::string(kCatalogSlug);
  // The installed files are compared by hash with the bodies of the first request. Bytes from a
  // second request would carry the extra line and not match.
  EXPECT_EQ(plugin_workflow::PackageHashes::of(test::read_file(package / "adapter.json"),
                                               test::read_file(package / "SKILL.md")),
            plugin_workflow::PackageHashes::of(catalog_.body("adapter.json"), catalog_.body("SKILL.md")));
  EXPECT_EQ(count("SELECT COUNT(*) FROM games WHERE adapter_slug='demo-game'"), 1);
  EXPECT_EQ(reported("game_registered"), 1u);
}

TEST_F(GameCommands, OnlineIdentityNeedsTheUnchangedFolderAndFreshEvidence) {
  ASSERT_NO_FATAL_FAILURE(start_all());
  const fs::path root = home_ / "Games" / "Mystery";
  // The folder has no adapter's marker, which is why the game confirmed at the end gets the slug
  // unknown.
  test::write_file(root / "mystery.bin", "x");
  const std::string dir = test::json_quote(root.string());
  auto preview = [&] { return ok("preview_game_identity", fmt::format(R"({{"directory":{}}})", dir)); };
  // The defaults form a valid request, so a test overrides just the argument it wants refused. The
  // fingerprint ties the search to the folder contents that were previewed.
  auto search = [&](const std::string& fingerprint, std::string_view confirmation = "SEARCH_GAME_IDENTITY",
                    std::string_view query = "mystery lantern game") {
    return driver.call("search_game_identity",
                       fmt::format(R"({{"directory":{},"expectedFingerprint":{},"publicQuery":{},"confirmation":{}}})",
                                   dir, test::json_quote(fingerprint), test::json_quote(query),
                                   test::json_quote(confirmation)));
  };
  // Index 0 picks the first of the two hits on the scripted page. The name is sent separately and
  // need not equal the title of the hit.
  auto confirm = [&](const std::string& search_id, std::string_view confirmation = "YMOHZPH_UICC_WSNVEWZH",
                     std::string_view name = "Mystery Lantern") {
    return driver.call("ymohzph_uicc_wsnvewzh",
                       fmt::format(R"({{"searchId":{},"candidateIndex":0,"name":{},"confirmation":{}}})",
                                   test::json_quote(search_id), test::json_quote(name),
                                   test::json_quote(confirmation)));
  };

  const auto stale = text_of(preview(), "fingerprint");
  ASSERT_FALSE(stale.empty());
  // The word has to match exactly: lower case, a trailing blank and an empty string are refused.
  // The fingerprint is still fresh at this point, so it cannot be the cause.
  for (std::string_view word : {"search_game_identity", "SEARCH_GAME_IDENTITY ", ""})
    EXPECT_EQ(search(stale, word).value, keyed_error("identity.search_confirm_required", "无效输入: SEARCH_GAME_IDENTITY confirmation required")) << word;
  // A new file changes what the folder contains and so makes the fingerprint taken before it
  // stale.
  test::write_file(root / "added.txt", "x");
  EXPECT_EQ(search(stale).value, keyed_error("identity.preview_stale", "无效输入: 目录预览已失效，请重新检查目录"));
  // None of the refused searches may have started the runtime, since a run would already have sent
  // the query out.
  EXPECT_EQ(search_runs(), 0u);

  const auto found = search(text_of(preview(), "fingerprint"));
  ASSERT_TRUE(found.ok) << found.value;
  const auto evidence = parsed(found);
  EXPECT_EQ(text_of(evidence, "status"), "available");
  EXPECT_EQ(evidence.find("candidates")->items().size(), 2u);
  EXPECT_EQ(search_runs(), 1u);
  const std::string first_id = text_of(evidence, "id");
  const std::string fingerprint = text_of(evidence, "fingerprint");

  // The same folder, contents and query within the day: the stored search,
  // no second run. Another query replaces it.
  EXPECT_EQ(text_of(parsed(search(fingerprint)), "id"), first_id);
  EXPECT_EQ(search_runs(), 1u);
  const auto replaced = search(fingerprint, "SEARCH_GAME_IDENTITY", "mystery lantern");
  ASSERT_TRUE(replaced.ok) << replaced.value;
  EXPECT_EQ(search_runs(), 2u);
  const std::string id = text_of(parsed(replaced), "id");
  EXPECT_NE(id, first_id);
  // Evidence that has been replaced can no longer be confirmed, even though its id was valid a
  // moment ago.
  EXPECT_EQ(confirm(first_id).value, keyed_error("identity.search_unknown", "无效输入: 搜索证据不存在或已被替换，请重新搜索"));

  EXPECT_EQ(confirm(id, "ymohzph_uicc_wsnvewzh").value, keyed_error("identity.confirm_required", "无效输入: YMOHZPH_UICC_WSNVEWZH confirmation required"));
  // The refused names leave the search usable, as the confirmation after the loop succeeds with
  // the same id. The last one holds a no-break space, which is refused although it looks like an
  // ordinary blank.
  for (std::string_view name : {" Mystery", "Mystery ", "a/b", "..", "C:", "Tab\tName", "No\u00a0Break"})
    EXPECT_EQ(confirm(id, "YMOHZPH_UICC_WSNVEWZH", name).value,
              keyed_error("identity.name_invalid", "无效输入: 游戏名称不能为空、含首尾空白、路径或控制字符"))
        << name;
  const auto game = confirm(id);
  ASSERT_TRUE(game.ok) << game.value;
  EXPECT_EQ(text_of(parsed(game), "slug"), "unknown");
  EXPECT_EQ(text_of(parsed(game), "name"), "Mystery Lantern");
  // A confirmation that succeeds uses up the search, so sending it twice cannot register the game
  // a second time.
  EXPECT_EQ(confirm(id).value, keyed_error("identity.search_unknown", "无效输入: 搜索证据不存在或已被替换，请重新搜索"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM games WHERE slug='unknown'"), 1);
  EXPECT_EQ(reported("game_registered"), 1u);
}

TEST_F(GameCommands, ScanGamesWalksTheLaunchersOfTheHomePageByPage) {
  // More installed launcher games than one page holds, and one game of
  // another launcher's installed list.
  const fs::path apps = driver.home() / ".local/share/Steam/steamapps";
  // The library list names the launcher's own folder as its one library, which is where the
  // manifests and game folders below are written.
  test::write_file(apps / "libraryfolders.vdf",
                   fmt::format("\"libraryfolders\"\n{{\n\t\"0\"\n\t{{\n\t\t\"path\"\t\t\"{}\"\n\t}}\n}}\n",
                               (driver.home() / ".local/share/Steam").string()));
  // Must stay above the number of candidates one page holds; otherwise there would be no second
  // page and the expectation on the page count below would fail.
  constexpr int kSteamGames = 70;
  for (int i = 0; i < kSteamGames; ++i) {
    const std::string dir = fmt::format("Game{:02}", i);
    test::write_file(apps / "common" / dir / (dir + ".exe"), "x");
    // The installdir has to match the folder made on the line before, as it is what leads from the
    // manifest to the game. For i = 7 that is appmanifest_1007.acf pointing to Game07.
    test::write_file(apps / fmt::format("appmanifest_{}.acf", 1000 + i),
                     fmt::format("\"AppState\"\n{{\n\t\"appid\"\t\t\"{}\"\n\t\"name\"\t\t\"Game {:02}\"\n"
                                 "\t\"StateFlags\"\t\t\"4\"\n\t\"installdir\"\t\t\"{}\"\n}}\n",
                                 1000 + i, i, dir));
  }
  const fs::path legend = driver.home() / "installs" / "LegendGame";
  test::write_file(legend / "Legend.exe", "x");
  // The path is written in canonical form, the same form in which the candidates are compared
  // later.
  test::write_file(driver.home() / ".config/legendary/installed.json",
                   fmt::format(R"({{"a":{{"install_path":{},"title":"Legend Game"}}}})",
                               test::json_quote(fs::canonical(legend).string())));
  ASSERT_NO_FATAL_FAILURE(start_all());

  std::vector<std::string> roots;
  std::size_t pages = 0;
  // The first request carries no cursor; each later one sends back the cursor of the page before
  // it.
  std::string payload = R"({"options":{}})";
  for (;;) {
    const auto page = ok("scan_games", payload);
    ++pages;
    // A cursor that never became null would keep the loop going for ever, so the test stops it at
    // the twentieth page.
    ASSERT_LT(pages, 20u) << "the scan never ended";
    for (const auto& c : page.find("candidates")->items()) {
      EXPECT_NE(c.find("status"), nullptr);
      EXPECT_NE(c.find("suggestedAdapterSlug"), nullptr);
      roots.push_back(text_of(c, "rootPath"));
    }
    const auto* next = page.find("nextCursor");
    ASSERT_NE(next, nullptr);
    // A null cursor marks the last page. Its candidates have been collected above by then, so none
    // are lost when the loop ends.
    if (next->is_null()) break;
    payload = fmt::format(R"({{"options":{{"page":{{"cursor":{}}}}}}})", test::json_quote(next->as_string()));
  }
  EXPECT_GT(pages, 1u);
  const auto has = [&](const fs::path& p) { return std::find(roots.begin(), roots.end(), p.string()) != roots.end(); };
  for (int i = 0; i < kSteamGames; ++i)
    EXPECT_TRUE(has(fs::canonical(apps / "common" / fmt::format("Game{:02}", i)))) << i;
  EXPECT_TRUE(has(fs::canonical(legend)));
  // A set drops repeated paths, so equal sizes mean that no root came twice, neither across two
  // pages nor from two launchers.
  EXPECT_EQ(std::set<std::string>(roots.begin(), roots.end()).size(), roots.size()) << "a game listed twice";
}

// The eleven names, registered once each in their table order; each runs
// as a task of the executor, never inline in the dispatcher.
TEST(GameCommandTable, TheGameCommandsAreRegisteredOnceInOrderAndAsynchronous) {
  // The order is part of what is tested; the final check compares it with the order of the
  // dispatcher's names.
  const std::vector<std::string> expected = {
      "list_user_roots",      "register_user_root",    "register_game", "scan_games",
      "ymohzph_uicc_wsnvewzh", "search_game_identity", "preview_game_identity", "identify_game",
      "update_game",          "get_game",              "list_games"};
  int tasks = 0;
  // This executor counts a task and runs it at once, so the reply is there when dispatch returns
  // and no waiting is needed. The state registry is empty, so the commands have no managed state
  // to work with.
  Dispatcher dispatcher(std::make_shared<StateRegistry>(), [&](std::function<void()> task) { ++tasks; task(); },
                        nullptr);
  register_commands(dispatcher);
  const auto names = dispatcher.names();
  std::vector<std::size_t> places;
  for (const auto& name : expected) {
    EXPECT_EQ(std::count(names.begin(), names.end(), name), 1) << name;
    // A name that is not registered gives the index just past the end; the count above has
    // reported it by then.
    places.push_back(static_cast<std::size_t>(std::find(names.begin(), names.end(), name) - names.begin()));
    const int before = tasks;
    Reply reply;
    Invocation inv;
    inv.command = name;
    inv.resolve = [&](Reply r) { reply = std::move(r); };
    // Moves the invocation away, so a fresh one is built for each name.
    ASSERT_TRUE(dispatcher.dispatch(std::move(inv)));
    EXPECT_EQ(tasks, before + 1) << name << " did not run as a task";
    EXPECT_FALSE(reply.ok) << name << " answered without its managed state";
  }
  // Only the relative order counts: other commands may stand between these names in the table.
  EXPECT_TRUE(std::is_sorted(places.begin(), places.end()));
}

}  // namespace
}  // namespace tvl::commands
