// What the pages offer to undo an install or a change, told by the core
// through the commands the window calls (list_installs' "undo" of each
// install, rollback_states of any change), over the real engine, trash and
// "manager.db": an install over a file of the game's own offers the
// rollback that puts the original back and no uninstall; an install
// uninstalled since, or a change rolled back already, offers no rollback
// and says why, while the uninstall itself still rolls back. Each "not
// offered" is checked against the command that would be refused.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/json/json.h"
#include "started_library_world.h"

namespace tvl::commands {
namespace {

namespace fs = std::filesystem;

// How the core offers the undo of one thing: its two ways, and the key of
// the note or refusal beside them ("" for none).
struct Offer {
  bool uninstall = false;
  bool rollback = false;
  std::string note;
  bool operator==(const Offer&) const = default;
};
std::ostream& operator<<(std::ostream& os, const Offer& o) {
  return os << "{uninstall " << o.uninstall << ", rollback " << o.rollback << ", note '" << o.note << "'}";
}

class UndoOffers : public StartedLibraryWorld {
 protected:
  static std::string quoted(const std::string& s) { return TVL_MUST(json::to_text(json::Value(s))); }
  static bool flag(const json::Value& v, std::string_view key) {
    const auto* found = v.find(key);
    return found && found->is_bool() && found->as_bool();
  }
  static std::string key_of(const json::Value& v, std::string_view key) {
    const auto* found = v.find(key);
    return found && found->is_object() ? text(*found, "key") : std::string();
  }

  // The install's row as list_installs gives it.
  json::Value row(const std::string& install_id) {
    const auto listed = ok("list_installs", R"({"gameId":"game_1"})");
    for (const auto& i : listed.items())
      if (text(i, "id") == install_id) return i;
    ADD_FAILURE() << "no row for " << install_id;
    return json::Value();
  }
  Offer offered(const std::string& install_id) {
    const auto r = row(install_id);
    const auto* undo = r.find("undo");
    if (!undo || !undo->is_object()) {
      ADD_FAILURE() << "the row tells no undo";
      return {};
    }
    return {flag(*undo, "uninstall"), flag(*undo, "rollback"), key_of(*undo, "note")};
  }
  // rollback_states of one change: whether it rolls back, and the refusal's key.
  std::pair<bool, std::string> state(const std::string& id) {
    const auto states = ok("rollback_states", R"({"transactionIds":[)" + quoted(id) + "]}");
    if (states.items().size() != 1) {
      ADD_FAILURE() << "one state per change asked";
      return {};
    }
    const auto& s = states.items()[0];
    EXPECT_EQ(text(s, "transactionId"), id);
    return {flag(s, "rollback"), key_of(s, "refusal")};
  }
  Reply rollback(const std::string& id) { return call("rollback_transaction", R"({"transactionId":)" + quoted(id) + "}"); }
  void apply(const std::string& plan_id) {
    const auto applied = call("apply_plan", R"({"planId":)" + quoted(plan_id) + "}");
    ASSERT_TRUE(applied.ok) << applied.json.substr(0, 2000);
  }

  // A library entry of `members` installed into the game: {plan id, install id}.
  std::pair<std::string, std::string> installed(const std::map<std::string, std::string>& members) {
    const auto entry = file(zip("mod-" + std::to_string(++mods_) + ".zip", members), "mod.zip");
    const auto preview = ok("plan_library_install",
                            fmt::format(R"({{"request":{{"gameId":"game_1","artifactId":"{}","mode":"adapter",)"
                                        R"("modType":"data"}}}})",
                                        entry.id));
    const auto* plan = preview.find("plan");
    if (!plan) return {};
    const std::string plan_id = text(*plan, "id");
    apply(plan_id);
    return {plan_id, text(preview, "installId")};
  }

  int mods_ = 0;
};

// The user's road: the mod replaced one of the game's own files. Its row
// offers no Uninstall (which is refused) but the rollback of its install,
// saying why; that rollback puts the game's file back, and afterwards the
// row offers nothing and the change says it was rolled back.
TEST_F(UndoOffers, AnInstallOverAGameFileOffersTheRollbackThatRestoresIt) {
  test::write_file(game_ / "Data" / "keep.esp", "the game's own");
  const auto [plan_id, install_id] = installed({{"Data/keep.esp", "mod keep"}, {"Data/new.esp", "mod new"}});
  ASSERT_FALSE(plan_id.empty());

  EXPECT_EQ(offered(install_id), (Offer{false, true, "install.rollback_instead"}));
  EXPECT_EQ(state(plan_id), std::make_pair(true, std::string()));
  const auto uninstall = call("plan_uninstall", R"({"installId":)" + quoted(install_id) + "}");
  EXPECT_FALSE(uninstall.ok) << "the uninstall not offered is the one refused";

  const auto done = rollback(plan_id);
  ASSERT_TRUE(done.ok) << done.json;
  EXPECT_EQ(test::read_file(game_ / "Data" / "keep.esp"), "the game's own");
  EXPECT_FALSE(fs::exists(game_ / "Data" / "new.esp"));
  EXPECT_EQ(offered(install_id), (Offer{false, false, "transaction.already_rolled_back"}));
  EXPECT_EQ(state(plan_id), std::make_pair(false, std::string("transaction.already_rolled_back")));
  EXPECT_FALSE(rollback(plan_id).ok);
}

// An install uninstalled since: its own change no longer rolls back (the
// core refuses it), and its row and rollback_states say so with the way
// instead; the uninstall rolls back, which makes the install enabled and
// its change one to roll back again.
TEST_F(UndoOffers, AnInstallUninstalledSinceOffersOnlyTheUninstallsRollback) {
  const auto [plan_id, install_id] = installed({{"Data/mine.esp", "mod mine"}});
  ASSERT_FALSE(plan_id.empty());
  EXPECT_EQ(offered(install_id), (Offer{true, true, ""}));

  const auto plan = ok("plan_uninstall", R"({"installId":)" + quoted(install_id) + "}");
  const std::string uninstall = text(plan, "id");
  ASSERT_NO_FATAL_FAILURE(apply(uninstall));
  ASSERT_EQ(text(row(install_id), "status"), "uninstalled");

  EXPECT_EQ(offered(install_id), (Offer{false, false, "install.rollback_after_uninstall"}));
  EXPECT_EQ(state(plan_id), std::make_pair(false, std::string("install.rollback_after_uninstall")));
  EXPECT_FALSE(rollback(plan_id).ok) << "the rollback not offered is the one refused";
  EXPECT_EQ(state(uninstall), std::make_pair(true, std::string()));

  const auto back = rollback(uninstall);
  ASSERT_TRUE(back.ok) << back.json;
  EXPECT_EQ(test::read_file(game_ / "Data" / "mine.esp"), "mod mine");
  EXPECT_EQ(offered(install_id), (Offer{true, true, ""}));
  EXPECT_EQ(state(plan_id), std::make_pair(true, std::string()));
  EXPECT_EQ(state(uninstall), std::make_pair(false, std::string("transaction.already_rolled_back")));
}

// Changes no record of an install names, as the game's page remembers them
// (an import): one rolled back, one never applied, an unknown id, each
// told in the order asked with the reason it is not offered.
TEST_F(UndoOffers, AChangeRolledBackOrNeverCarriedOutIsNotOffered) {
  const auto archive = zip("Cover.zip", {{"cover.esp", "cover"}});
  const auto rolled = ok("plan_import_archive", R"({"path":)" + quoted(archive.string()) + "}");
  const std::string rolled_id = text(*rolled.find("plan"), "id");
  ASSERT_NO_FATAL_FAILURE(apply(rolled_id));
  EXPECT_EQ(state(rolled_id), std::make_pair(true, std::string()));
  ASSERT_TRUE(rollback(rolled_id).ok);
  const auto planned = ok("plan_import_archive", R"({"path":)" + quoted(archive.string()) + "}");
  const std::string planned_id = text(*planned.find("plan"), "id");

  const auto states = ok("rollback_states", R"({"transactionIds":[)" + quoted(rolled_id) + "," +
                                                quoted(planned_id) + R"(,"no-such-change"]})");
  const std::vector<std::pair<std::string, std::string>> expected{
      {rolled_id, "transaction.already_rolled_back"},
      {planned_id, "transaction.not_started"},
      {"no-such-change", "transaction.rollback_unknown"}};
  ASSERT_EQ(states.items().size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(expected[i].first);
    const auto& s = states.items()[i];
    EXPECT_EQ(text(s, "transactionId"), expected[i].first);
    EXPECT_FALSE(flag(s, "rollback"));
    EXPECT_EQ(key_of(s, "refusal"), expected[i].second);
    // The refusal reads in the window's language from its key; its
    // message is the catalog's zh-CN text.
    EXPECT_FALSE(text(*s.find("refusal"), "message").empty());
  }
  EXPECT_FALSE(rollback(rolled_id).ok);
  EXPECT_FALSE(rollback(planned_id).ok);
}

// What rollback_states says of a change is what its press is told: an
// uninstall whose trash item was deleted for good since, or whose file the
// user moved back out of the trash by hand, is not offered, with the very
// refusal the press gets (the rows used to say the first in other words,
// and to offer the second).
TEST_F(UndoOffers, AChangeTheEngineRefusesIsNotOfferedWithThePresssOwnRefusal) {
  const struct {
    const char* name;
    std::function<void(const std::string& item, const fs::path& file)> change;
    const char* refusal;
  } cases[] = {
      {"its trash item deleted for good",
       [&](const std::string& item, const fs::path&) {
         ok("purge_trash", R"({"ids":[)" + quoted(item) + R"(],"confirmation":"PURGE_TRASH"})");
       },
       "transaction.rollback_purged_trash"},
      {"its file moved back from the trash by hand",
       [&](const std::string& item, const fs::path& file) { fs::rename(layout().trash() / item / "payload", file); },
       "transaction.already_undone"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = fmt::format("Data/back-{}.esp", mods_);
    const auto [plan_id, install_id] = installed({{name, "mod"}});
    ASSERT_FALSE(plan_id.empty());
    const std::string uninstall = text(ok("plan_uninstall", R"({"installId":)" + quoted(install_id) + "}"), "id");
    ASSERT_NO_FATAL_FAILURE(apply(uninstall));
    std::string item;
    const auto trash = ok("list_trash", R"({"includeRestored":false})");
    for (const auto& i : trash.items())
      if (text(i, "transaction_id") == uninstall) item = text(i, "id");
    ASSERT_FALSE(item.empty()) << "the uninstall's trash item";
    EXPECT_EQ(state(uninstall), std::make_pair(true, std::string()));

    c.change(item, game_ / name);
    EXPECT_EQ(state(uninstall), std::make_pair(false, std::string(c.refusal)));
    const auto pressed = rollback(uninstall);
    ASSERT_FALSE(pressed.ok) << pressed.json;
    EXPECT_EQ(text(TVL_MUST(json::parse(pressed.json)), "key"), c.refusal);
  }
}

}  // namespace
}  // namespace tvl::commands
