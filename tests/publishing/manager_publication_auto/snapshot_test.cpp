// The publication version and the snapshot's rules.

#include "publishing/manager_publication_auto/snapshot.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "publishing/manager_publication_auto/version_order.h"
#include "result_matchers.h"

namespace tvl::manager_publication::automatic {
namespace {

using error::Kind;
using test::IsError;

// Tests how a publication's version is derived and when a snapshot still fits its preview.
// published_version raises the package version above a base where needed, and Snapshot::validate
// accepts just the version derived that way from the original, the remote version and an optional
// historical floor. Fields and release_snapshot form a matching pair that validates as it stands.
// The rule tests start from that pair and change one aspect at a time.
constexpr auto kStale = "插件发布记录、批准或原始文件已更改，请重新检查";

TEST(PublishedVersion, RisesAboveTheBaseOnlyWhenItMust) {
  const std::string nines(124, '9');
  struct Case {
    std::string package;
    std::optional<std::string> base;
    std::string expected;
  };
  // A package above the base is kept; otherwise the base's patch number rises by one as a number,
  // so 1.9.9 gives 1.9.10. A pre-release base just loses its suffix, as 1.2.0 already ranks above
  // 1.2.0-beta. In the last row a higher patch would need 125 digits, so the minor number rises
  // and the patch restarts at 0.
  const std::vector<Case> cases = {
      {"1.2.0", std::nullopt, "1.2.0"},     {"1.2.0", "1.2.0", "1.2.1"},      {"1.2.0", "1.9.9", "1.9.10"},
      {"1.2.0", "1.1.0", "1.2.0"},          {"1.2.0", "1.2.0-beta", "1.2.0"}, {"1.0.0", "1.2.0-beta", "1.2.0"},
      {"1.0.0", "1.99.999", "1.99.1000"},   {"1.0.0+b", "0.9.0", "1.0.0+b"},  {"1.0.0", "1.2." + nines, "1.3.0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.package + " over " + c.base.value_or("none"));
    TVL_ASSIGN_OR_FAIL(auto v, published_version(c.package, c.base));
    EXPECT_EQ(v, c.expected);
  }
  // The base has 128 characters (124 + 4). Raising the patch or the minor number turns a 9 into
  // 10, and raising the major adds a digit, so each way gives 129 and no version is left.
  EXPECT_THAT(published_version("1.0.0", nines + ".9.9"),
              IsError(Kind::Invalid, "远程版本已达到适配包允许的版本长度"));
  // The message quotes the version at fault: first the package, which has two numbers, then the
  // base with its leading zero.
  EXPECT_THAT(published_version("1.0", std::nullopt), IsError(Kind::Invalid, "适配包版本必须符合 SemVer: 1.0"));
  EXPECT_THAT(published_version("1.0.0", "01.0.0"), IsError(Kind::Invalid, "适配包版本必须符合 SemVer: 01.0.0"));
}

// A release preview's fields as the rules read them.
struct Fields {
  bool has_listing = true;
  std::vector<std::string> listing_tags = {"Game", "tools"};
  std::optional<std::string> original = "1.2.0";
  std::optional<std::string> remote = "1.4.0";
  bool release = true;
  std::vector<std::string> tags = {"Game", "tools"};
  std::string version = "1.4.1";
  // The subject points into this object for the tags and both versions, so the Fields must outlive
  // it.
  Snapshot::Subject subject() const {
    Snapshot::Subject s;
    s.has_listing = has_listing;
    s.listing_tags = &listing_tags;
    s.original_version = &original;
    s.remote_version = &remote;
    s.release = release;
    s.tags = &tags;
    s.version = version;
    return s;
  }
};

// The release id is needed because Fields describes a release by default; the hashes and the
// binding are 64 lower-case hex digits.
Snapshot release_snapshot() {
  Snapshot s;
  s.source_sha256 = {std::string(64, 'a'), std::string(64, 'b')};
  s.credential_binding = std::string(64, 'c');
  s.remote_release_id = 40;
  return s;
}

TEST(SnapshotRules, OnlyTheDerivedVersionValidates) {
  const auto snap = release_snapshot();
  for (const auto& [original, accepted] : std::vector<std::pair<std::string, std::string>>{{"1.2.0", "1.4.1"},
                                                                                          {"2.0.0", "2.0.0"}}) {
    for (const std::string version : {"1.4.0", "1.4.1", "1.5.0", "2.0.0", "2.0.1"}) {
      Fields f;
      f.original = original;
      f.version = version;
      SCOPED_TRACE(original + " as " + version);
      // The version must equal the derived one, so a higher one fails too: for the original 1.2.0,
      // 1.5.0 is refused just like 1.4.0.
      EXPECT_EQ(snap.validate(f.subject()).has_value(), version == accepted);
    }
  }
}

TEST(SnapshotRules, EachRuleRefusesOnItsOwn) {
  struct Case {
    const char* name;
    std::function<void(Fields&, Snapshot&)> edit;
    Kind kind = Kind::Conflict;
    std::string text = kStale;
  };
  // A floor must lie strictly above an existing remote version; one equal to it is refused. A
  // floor that is no valid version passes on the parser's Invalid error in place of the stale
  // message. Tags are compared in order.
  const std::vector<Case> cases = {
      {"no listing", [](Fields& f, Snapshot&) { f.has_listing = false; }},
      {"no original version", [](Fields& f, Snapshot&) { f.original.reset(); }},
      {"floor without remote", [](Fields& f, Snapshot& s) { s.historical_version_floor = "1.5.0"; f.remote.reset(); }},
      {"floor equal to remote", [](Fields&, Snapshot& s) { s.historical_version_floor = "1.4.0"; }},
      {"invalid floor", [](Fields&, Snapshot& s) { s.historical_version_floor = "1.5"; }, Kind::Invalid,
       "适配包版本必须符合 SemVer: 1.5"},
      {"tags reordered", [](Fields& f, Snapshot&) { std::swap(f.listing_tags[0], f.listing_tags[1]); }},
      {"remote version of a first release", [](Fields& f, Snapshot& s) { f.release = false; s.remote_release_id.reset(); }},
      {"release without remote version", [](Fields& f, Snapshot&) { f.remote.reset(); }},
      {"release without release id", [](Fields&, Snapshot& s) { s.remote_release_id.reset(); }},
      {"release id 0", [](Fields&, Snapshot& s) { s.remote_release_id = 0; }},
      {"release id 2^53", [](Fields&, Snapshot& s) { s.remote_release_id = 9007199254740992; }},
      {"upper-case binding", [](Fields&, Snapshot& s) { s.credential_binding = std::string(64, 'C'); }},
      {"short source hash", [](Fields&, Snapshot& s) { s.source_sha256[1].pop_back(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both objects are rebuilt for every row, so that no edit carries over into the next.
    Fields f;
    auto s = release_snapshot();
    c.edit(f, s);
    EXPECT_THAT(s.validate(f.subject()), IsError(c.kind, c.text));
  }
  // A floor above the remote version is the base.
  Fields f;
  // The floor 1.6.0 replaces the remote 1.4.0 as base, and the original 1.2.0 is below it, which
  // gives 1.6.1.
  f.version = "1.6.1";
  auto s = release_snapshot();
  s.historical_version_floor = "1.6.0";
  EXPECT_TRUE(s.validate(f.subject()));
  // The highest release id passes.
  s.remote_release_id = 9007199254740991;
  // This id is 2^53 - 1, one less than the value refused in the table.
  EXPECT_TRUE(s.validate(f.subject()));
}

}  // namespace
}  // namespace tvl::manager_publication::automatic
