/*
 * Fixes the JSON forms of the source records and the rules for ids, filters, hashes and
 * dependencies. The reader tests parse text into a record and compare defaults, both the object
 * and the array form, and the error kind. The writer tests compare the exact output, so a change
 * in key order or in how absent values appear fails here. The rule tests call plain check
 * functions on boundary values. No state is shared between tests.
 */
#include "mods/sources/records.h"

#include <fmt/format.h>

#include <gtest/gtest.h>

#include "result_matchers.h"

namespace tvl::sources {
namespace {

using error::Kind;
using test::IsError;
using test::IsErrorKind;

TEST(SearchQuery, EmptyObjectGivesDefaults) {
  TVL_ASSIGN_OR_FAIL(auto q, json::from_text<SearchQuery>("{}"));
  // Compares against a default-made record, so the reader's defaults and the struct's own must
  // stay the same.
  EXPECT_EQ(q, SearchQuery{});
  EXPECT_EQ(q.limit, 20u);
  EXPECT_EQ(q.offset, 0u);
  EXPECT_TRUE(q.source_ids.empty());
  EXPECT_FALSE(q.game_version.has_value());
}

TEST(SearchQuery, ReaderCases) {
  struct Case {
    const char* name;
    const char* text;
    bool ok;
  };
  // The reader checks types and keys, not ranges: limit 0 is read, but a negative number does not
  // fit the unsigned field. The array form has seven places, so the eighth value in "array too
  // long" is refused.
  const Case cases[] = {
      {"unknown key", R"({"page":2})", false},
      {"null game version", R"({"game_version":null})", true},
      {"limit zero reads", R"({"limit":0})", true},
      {"negative offset", R"({"offset":-1})", false},
      {"negative limit", R"({"limit":-3})", false},
      {"game id as number", R"({"game_ids":{"curseforge":432}})", false},
      {"game id as text", R"({"game_ids":{"curseforge":"432"}})", true},
      {"array form with trailing defaults", R"(["lighting",{}])", true},
      {"array too long", R"(["q",{},null,null,0,20,[],1])", false},
      {"wrong type", R"({"query":5})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = json::from_text<SearchQuery>(c.text);
    // On a mismatch the log shows the reader's error, or nothing if the text was wrongly accepted.
    EXPECT_EQ(r.has_value(), c.ok) << (r ? "" : r.error().debug());
  }
  // Values are taken by position, here query and game_ids, and the places left out get their
  // defaults.
  TVL_ASSIGN_OR_FAIL(auto q, json::from_text<SearchQuery>(R"(["lighting",{"modrinth":"minecraft"}])"));
  EXPECT_EQ(q.query, "lighting");
  EXPECT_EQ(q.game_ids.at("modrinth"), "minecraft");
  EXPECT_EQ(q.limit, 20u);
}

TEST(ResolveRequest, ObjectAndArrayForms) {
  TVL_ASSIGN_OR_FAIL(auto a, json::from_text<ResolveRequest>(R"({"source_id":"modrinth","project_id":"Ab12Cd34"})"));
  // The array may stop after the two required values; version_id is then absent, as in the object
  // form.
  TVL_ASSIGN_OR_FAIL(auto b, json::from_text<ResolveRequest>(R"(["modrinth","Ab12Cd34"])"));
  EXPECT_EQ(a, b);
  EXPECT_FALSE(a.version_id.has_value());
  EXPECT_THAT(json::from_text<ResolveRequest>(R"({"source":"x"})"), IsErrorKind(Kind::Json));
}

TEST(VersionListRequest, RequiredKeysAndDefaults) {
  TVL_ASSIGN_OR_FAIL(auto r, json::from_text<VersionListRequest>(R"({"source_id":"modrinth","project_id":"abc"})"));
  EXPECT_EQ(r.offset, 0u);
  EXPECT_EQ(r.limit, 20u);
  // A required key has no default, and the error names the one that is missing.
  auto missing = json::from_text<VersionListRequest>(R"({"source_id":"modrinth"})");
  EXPECT_THAT(missing, IsError(Kind::Json, testing::HasSubstr("missing field `project_id`")));
  // The array form needs its first five values and defaults the rest.
  TVL_ASSIGN_OR_FAIL(auto arr, json::from_text<VersionListRequest>(R"(["modrinth","abc",null,null,null])"));
  // The three nulls stand for absent optional fields, so the record equals the one read from the
  // object. With three values instead of five the reader fails, even though the third is optional.
  EXPECT_EQ(arr, r);
  EXPECT_THAT(json::from_text<VersionListRequest>(R"(["modrinth","abc",null])"), IsErrorKind(Kind::Json));
}

TEST(ModDependency, Reader) {
  // An unknown key such as extra is ignored here, whereas SearchQuery refuses one.
  TVL_ASSIGN_OR_FAIL(auto d, json::from_text<ModDependency>(R"({"dependency_type":"required","extra":1})"));
  EXPECT_EQ(d.dependency_type, DependencyType::Required);
  EXPECT_FALSE(d.project_id || d.version_id || d.file_name);
  EXPECT_THAT(json::from_text<ModDependency>(R"({"project_id":"abc"})"),
              IsError(Kind::Json, testing::HasSubstr("missing field `dependency_type`")));
  // Enum names are matched exactly, so the capital R is refused.
  EXPECT_THAT(json::from_text<ModDependency>(R"({"dependency_type":"Required"})"), IsErrorKind(Kind::Json));
  // A dependency type may also be written as an object with the name as its key and null as its
  // value.
  TVL_ASSIGN_OR_FAIL(auto tagged, json::from_text<ModDependency>(R"({"dependency_type":{"embedded":null}})"));
  EXPECT_EQ(tagged.dependency_type, DependencyType::Embedded);
  TVL_ASSIGN_OR_FAIL(auto arr, json::from_text<ModDependency>(R"(["optional","P",null,null])"));
  EXPECT_EQ(arr.project_id, "P");
  // The array form needs all four values. Leaving out the optional ones is possible only in the
  // object form.
  EXPECT_THAT(json::from_text<ModDependency>(R"(["optional","P"])"), IsErrorKind(Kind::Json));
}

TEST(Writers, EveryKeyInOrderAbsentAsNull) {
  ModSummary m{.source_id = "modrinth", .project_id = "p", .name = "N", .summary = "S"};
  TVL_ASSIGN_OR_FAIL(auto text, json::to_text(m));
  // Optional fields that are unset are written as null, never left out, so a reader finds the same
  // keys each time.
  EXPECT_EQ(text,
            R"({"source_id":"modrinth","project_id":"p","game_id":null,"name":"N","summary":"S","author":null,)"
            R"("homepage_url":null,"icon_url":null,"downloads":null})");

  // Reuses the summary from above: text, already checked, is placed into the expected list as it
  // is.
  SearchResult result{{m}, {SourceStatus::make("nexus", SourceState::MissingKey, "缺少密钥")}};
  TVL_ASSIGN_OR_FAIL(auto body, to_ipc_body(result));
  EXPECT_EQ(body, fmt::format(R"({{"mods":[{}],"sources":[{{"source_id":"nexus","state":"missing_key",)"
                              R"("message":"缺少密钥"}}]}})",
                              text));

  // Filled by position, so the order of the struct's fields matters: id, version, name, channel,
  // date, game versions, loaders.
  VersionListResult versions{SourceStatus::make("modrinth", SourceState::Limited, ""),
                             {{"v1", "1.0", "One", ReleaseChannel::Beta, "2024-01-01", {"1.20.1"}, {"fabric"}}},
                             true};
  TVL_ASSIGN_OR_FAIL(auto vtext, to_ipc_body(versions));
  EXPECT_EQ(vtext,
            R"({"status":{"source_id":"modrinth","state":"limited","message":""},"versions":[{"version_id":"v1",)"
            R"("version":"1.0","name":"One","release_channel":"beta","published_at":"2024-01-01",)"
            R"("game_versions":["1.20.1"],"loaders":["fabric"]}],"has_more":true})");

  TVL_ASSIGN_OR_FAIL(auto htext, json::to_text(FileHashes{.sha1 = std::string(40, 'a')}));
  EXPECT_EQ(htext, fmt::format(R"({{"sha256":null,"sha512":null,"sha1":"{}","md5":null}})", std::string(40, 'a')));
}

TEST(FileHashes, Validate) {
  struct Case {
    const char* name;
    FileHashes hashes;
    bool ok;
  };
  // An absent hash is fine; one that is given must be hex of its exact length: 64 digits for
  // sha256, 128 for sha512, 40 for sha1 and 32 for md5. Either case is accepted. The unnamed
  // values in "every digest" follow that field order.
  const Case cases[] = {
      {"all absent", {}, true},
      {"upper-case sha256", {.sha256 = std::string(64, 'F')}, true},
      {"every digest", {std::string(64, 'a'), std::string(128, '0'), std::string(40, 'b'), std::string(32, 'c')}, true},
      {"short sha1", {.sha1 = std::string(39, 'a')}, false},
      {"long md5", {.md5 = std::string(33, 'a')}, false},
      {"not hex", {.sha256 = std::string(63, 'a') + "g"}, false},
      {"sha512 of sha256 length", {.sha512 = std::string(64, 'a')}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = FileHashes::validate(c.hashes);
    if (c.ok) {
      TVL_EXPECT_OK(r);
    } else {
      EXPECT_THAT(r, IsError(Kind::Invalid, "来源 hash 格式无效"));
    }
  }
}

TEST(ModrinthId, Rule) {
  // A failure gives an empty text here and shows up as a mismatch. The longest id allowed has 32
  // characters.
  EXPECT_EQ(modrinth_id(std::string(32, 'a')).value_or(""), std::string(32, 'a'));
  EXPECT_EQ(modrinth_id("Ab12Cd34").value_or(""), "Ab12Cd34");
  // One character too many, none at all, a hyphen and a letter outside ASCII. The hyphen case
  // keeps out readable project names, which are not ids.
  for (std::string bad : {std::string(33, 'a'), std::string(), std::string("fabric-api"), std::string("ä")}) {
    SCOPED_TRACE(bad);
    EXPECT_THAT(modrinth_id(bad), IsError(Kind::Invalid, "Modrinth 项目和版本须使用来源 ID"));
  }
}

TEST(VersionFilter, Rule) {
  struct Case {
    std::string text;
    bool ok;
  };
  // Letters, digits, dot, plus, underscore and hyphen pass, up to 64 characters. Empty text is
  // refused, so a filter that is not wanted has to be absent and not empty.
  const Case cases[] = {
      {"1.20.1", true},         {"fabric", true},          {"1.20.1+build_3-rc.1", true},
      {"", false},              {"1.20 1", false},         {std::string(64, 'a'), true},
      {std::string(65, 'a'), false}, {"a/b", false},       {"ü", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(valid_version_filter(c.text), c.ok);
  }
}

TEST(ModrinthDependencies, Rule) {
  // Sets the file name and no ids, so the outcome rests on the name alone.
  auto named = [](std::string file) {
    return ModDependency{DependencyType::Required, std::nullopt, std::nullopt, std::move(file)};
  };
  // 128 entries are the most allowed and the 129th tips the list over. All are equal, so
  // duplicates are no reason for refusal; an empty list is valid too.
  std::vector<ModDependency> many(128, ModDependency{DependencyType::Optional, "P1", std::nullopt, std::nullopt});
  EXPECT_TRUE(valid_modrinth_dependencies(many));
  many.push_back(many.front());
  EXPECT_FALSE(valid_modrinth_dependencies(many));
  EXPECT_TRUE(valid_modrinth_dependencies({}));

  struct Case {
    const char* name;
    ModDependency dependency;
    bool ok;
  };
  // An entry needs at least one of project id, version id or file name, and each one given must be
  // valid: an empty version id is an error, not an absence. A file name may not be blank, "." or
  // "..", nor hold separators, colons or control characters.
  const Case cases[] = {
      {"only a type", {DependencyType::Required, std::nullopt, std::nullopt, std::nullopt}, false},
      {"bad project id", {DependencyType::Required, "a-b", std::nullopt, std::nullopt}, false},
      {"bad version id", {DependencyType::Required, std::nullopt, "", std::nullopt}, false},
      {"spaces only", named("   "), false},
      {"ideographic spaces only", named("\u3000\u3000"), false},
      {"dot", named("."), false},
      {"dot dot", named(".."), false},
      {"slash", named("a/b.jar"), false},
      {"colon", named("a:b.jar"), false},
      {"backslash", named("a\\b.jar"), false},
      {"control", named("a\x01.jar"), false},
      {"C1 control", named("a\u0085.jar"), false},
      {"256 bytes", named(std::string(256, 'a')), false},
      {"three dots", named("..."), true},
      {"255 bytes", named(std::string(255, 'a')), true},
      {"padded name", named(" lighting.jar "), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The function takes a list, so each case is wrapped in a list of one and cannot be affected
    // by its neighbours.
    std::vector<ModDependency> one{c.dependency};
    EXPECT_EQ(valid_modrinth_dependencies(one), c.ok);
  }
}

}  // namespace
}  // namespace tvl::sources
