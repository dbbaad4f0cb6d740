// The transport and the account queries against the maker site's stand-in:
// the SDK's streamable-HTTP server in the peer's maker mode with a scripted
// account, on 127.0.0.1.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "mcp_peer.h"
#include "memory_secret_store.h"
#include "publication_world.h"
#include "publishing/manager_publication/account.h"
#include "publishing/manager_publication_auto/credentials.h"
#include "publishing/manager_publication_remote/remote.h"
#include "result_matchers.h"
#include "test_env.h"
#include "test_support.h"

namespace tvl::manager_publication {
namespace {

using error::Kind;
using test::IsError;
using test::kUnavailable;

// Drives the remote transport and the own_page and own_texts queries built on it against a
// scripted HTTP peer, and compares each outcome with an exact error or value. A fixture test first
// calls start, which launches a peer with JSON options, stores the key in the settings and
// connects; calls then go out through transport_. The peer writes what reaches it to a log, and
// calls_in reads that back, so a test can tell a call refused locally from one refused remotely.
// The table test of refusal texts needs no peer and calls translate_refusal directly.
constexpr std::string_view kRemoteKey = "test-key-0123456789";

// Returns the log lines that begin with "call ", in log order. A log that does not exist yields an
// empty list, so "no calls" holds even if the peer never created the file.
std::vector<std::string> calls_in(const std::filesystem::path& file) {
  std::vector<std::string> out;
  if (!std::filesystem::exists(file)) return out;
  const auto text = test::read_file(file);
  std::size_t at = 0;
  while (at < text.size()) {
    auto end = text.find('\n', at);
    // A last line without a newline still counts: its end becomes the text size, and the step past
    // it then ends the loop.
    if (end == std::string::npos) end = text.size();
    auto line = text.substr(at, end - at);
    if (line.starts_with("call ")) out.push_back(line);
    at = end + 1;
  }
  return out;
}

// The release id is derived as id + 100, so plugin 3 carries release 103. The slug is pasted in
// unescaped and must therefore need no JSON escaping.
std::string plugin_json(std::int64_t id, const std::string& slug) {
  return R"({"id":)" + std::to_string(id) + R"(,"releaseId":)" + std::to_string(id + 100) + R"(,"slug":")" + slug +
         R"(","version":"1.0.0","tags":["a"],"hidden":false,"name":"N"})";
}

// Inside this fixture and its tests the bare name Transport means the fixture, so the class under
// test is written remote::Transport. Member order matters: log_ is built from dir_, and transport_
// comes after peer_ so that it is destroyed first, while its peer still exists.
class Transport : public test::PublicationWorld {
 protected:
  // A peer with `options` (a JSON object's members, without braces) and a
  // log of its own, and a transport connected to it.
  void start(const std::string& options) {
    // The comma goes in only when there are options, since a trailing comma would make the object
    // invalid JSON. On a repeated start the new peer is constructed before the assignment destroys
    // the old one.
    peer_ = std::make_unique<test::McpHttpPeer>(
        "maker", "{\"log\":\"" + log_.string() + "\"" + (options.empty() ? "" : "," + options) + "}");
    // The key has to be in the settings before connect runs, because connect receives the
    // settings, the token and the site but no key of its own. The settings object is local; the
    // store behind it is the fixture's.
    settings::Settings settings(db(), store_, env_);
    TVL_EXPECT_OK(settings.write_secret(automatic::kApiKeySecret, kRemoteKey));
    const plugin_publish::MakerSite site{"http://127.0.0.1:" + std::to_string(peer_->port()) + "/api/v1/mcp"};
    auto connected = remote::Transport::connect(settings, token_, site);
    TVL_EXPECT_OK(connected);
    // A failed connection records a test failure but cannot stop the caller from here, so tests
    // assert transport_ after start and before they dereference it.
    if (connected) transport_ = std::make_unique<remote::Transport>(std::move(*connected));
  }
  // The error side of a CallResult holds the error itself and an unsent flag. Tests that care
  // about the error alone pass the result through plain.
  CallResult call(std::string_view tool, const json::Value& args) { return transport_->call(tool, args, token_); }
  static json::Value object() { return json::Value::object(); }

  test::TestEnv env_;
  std::shared_ptr<test::MemorySecretStore> store_ = std::make_shared<test::MemorySecretStore>();
  test::TempDir dir_;
  std::filesystem::path log_ = dir_.path() / "peer.log";
  runtime::CancellationToken token_;
  std::unique_ptr<test::McpHttpPeer> peer_;
  std::unique_ptr<remote::Transport> transport_;
};

// A refusal is looked up by tool and text together. "manager plugin not found" is NotFound from
// kOwnTexts but unverifiable from kPublishPlugin, and a text that fits no rule for its tool falls
// back to kUnavailable instead of being shown.
TEST(RefusalTexts, BecomeFixedMessagesOnlyForTheToolsTheyBelongTo) {
  struct Case {
    std::string_view tool;
    std::string text;
    Kind kind;
    std::string message;
    std::string key;  // what the window reads
  };
  const std::string files = "Brennix未通过插件文件校验，请检查 adapter.json 与 SKILL.md 后重新预览";
  const std::string not_found = "该管理器插件不存在或不属于当前账号，请核对本人插件 ID";
  const std::string rejected = "Brennix拒绝插件输入，请核对插件 ID、原文及标签后重新预览";
  // Three rows show how an input refusal narrows: the bare text and one with an unknown tail give
  // the general message, while the tail about changing a slug has its own. The later rows pin
  // exact matching: the file prefixes need the full-width colon, a capital M does not match, and a
  // tool name with one more letter gets no translation.
  const std::vector<Case> cases = {
      {remote::kListOwn, "this api key does not have the required scope", Kind::Denied,
       "Brennix API Key 缺少 manager_plugins.read 权限", "publication.key_lacks_scope"},
      {remote::kPublishPlugin, "this api key does not have the required scope", Kind::Denied,
       "Brennix API Key 缺少 manager_plugins.publish 权限", "publication.key_lacks_scope"},
      {remote::kOwnTexts, "manager plugin not found", Kind::NotFound, not_found,
       "publication.manager_plugin_not_found"},
      {remote::kPublishPlugin, "manager plugin not found", Kind::Other, std::string(kUnavailable),
       "publication.manager_unverifiable"},
      {remote::kListOwn, "invalid manager plugin input", Kind::Other, std::string(kUnavailable),
       "publication.manager_unverifiable"},
      {remote::kPublishRelease, "invalid manager plugin input", Kind::Invalid, rejected, "publication.input_refused"},
      {remote::kPublishRelease, "invalid manager plugin input: 标签必须采用 UTF-8 编码且不能包含空字符（NUL）",
       Kind::Invalid, rejected, "publication.input_refused"},
      {remote::kPublishRelease, "invalid manager plugin input: cannot change a plugin slug", Kind::Invalid,
       "新版 adapter.json 的 slug 必须与目标插件保持一致，请核对目标和原文", "publication.slug_must_match"},
      {remote::kPublishPlugin, "manager plugin action forbidden", Kind::Denied,
       "Brennix拒绝发布，请确认创作者身份已审核且有效", "publication.publish_forbidden"},
      {remote::kPublishPlugin, "manager plugin slug or release version already exists", Kind::Conflict,
       "插件标识或新版本已存在。请重新预览，确认当前账号的更新权限和远端版本后再发布", "publication.already_exists"},
      {remote::kPublishPlugin, "adapter.json：", Kind::Invalid, files, "publication.files_refused"},
      {remote::kPublishPlugin, "SKILL.md：", Kind::Invalid, files, "publication.files_refused"},
      {remote::kListOwn, "adapter.json：bad", Kind::Other, std::string(kUnavailable),
       "publication.manager_unverifiable"},
      {remote::kPublishPlugin, "adapter.json: bad", Kind::Other, std::string(kUnavailable),
       "publication.manager_unverifiable"},
      {remote::kPublishPlugin, "Manager plugin action forbidden", Kind::Other, std::string(kUnavailable),
       "publication.manager_unverifiable"},
      {"publish_manager_plugins", "manager plugin action forbidden", Kind::Other, std::string(kUnavailable),
       "publication.manager_unverifiable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.tool) + " / " + c.text);
    const auto refusal = remote::translate_refusal(c.tool, c.text);
    EXPECT_THAT(refusal, IsError(c.kind, c.message));
    // The key is checked apart from the message because messages can share one: the read and
    // publish scope texts both use publication.key_lacks_scope.
    EXPECT_EQ(refusal.presentation().key, c.key);
  }
}

TEST_F(Transport, RefusalsFromThePeerAreTranslatedByTool) {
  // The file refusal has a tail here, "bad" after the full-width colon, so it must be recognised
  // by its prefix, and the tail does not show in the message.
  start(R"("refuse":{"publish_manager_plugin":"adapter.json：bad","publish_manager_plugin_release":"manager plugin not found","list_my_manager_plugins":"this api key does not have the required scope"})");
  ASSERT_TRUE(transport_);
  EXPECT_THAT(plain(call(remote::kPublishPlugin, object())),
              IsError(Kind::Invalid, "Brennix未通过插件文件校验，请检查 adapter.json 与 SKILL.md 后重新预览"));
  EXPECT_THAT(plain(call(remote::kPublishRelease, object())),
              IsError(Kind::NotFound, "该管理器插件不存在或不属于当前账号，请核对本人插件 ID"));
  EXPECT_THAT(plain(call(remote::kListOwn, object())),
              IsError(Kind::Denied, "Brennix API Key 缺少 manager_plugins.read 权限"));
  // Three refused calls leave three log lines, so a refusal is not followed by another attempt.
  EXPECT_EQ(calls_in(log_).size(), 3u);
  // The same texts where they do not belong, or with an ASCII colon.
  start(R"("refuse":{"publish_manager_plugin":"adapter.json:bad","publish_manager_plugin_release":"adapter.json：bad","get_my_manager_plugin_texts":"invalid manager plugin input"})");
  ASSERT_TRUE(transport_);
  EXPECT_THAT(plain(call(remote::kPublishPlugin, object())), IsError(Kind::Other, std::string(kUnavailable)));
  EXPECT_THAT(plain(call(remote::kPublishRelease, object())),
              IsError(Kind::Invalid, "Brennix未通过插件文件校验，请检查 adapter.json 与 SKILL.md 后重新预览"));
  EXPECT_THAT(plain(call(remote::kOwnTexts, object())), IsError(Kind::Other, std::string(kUnavailable)));
  start(R"("refuse":{"publish_manager_plugin":"manager plugin not found"})");
  ASSERT_TRUE(transport_);
  EXPECT_THAT(plain(call(remote::kPublishPlugin, object())), IsError(Kind::Other, std::string(kUnavailable)));
}

// The words are ones that would be translated as a plain text refusal for this same tool. Arriving
// as structured content, they give kUnavailable instead.
TEST_F(Transport, ARefusalWithStructuredContentCannotBeVerified) {
  start(R"("refuseStructured":{"publish_manager_plugin":{"error":"manager plugin action forbidden"}})");
  ASSERT_TRUE(transport_);
  const auto structured = call(remote::kPublishPlugin, object());
  ASSERT_FALSE(structured);
  EXPECT_THAT(structured.error().error, IsError(Kind::Other, std::string(kUnavailable)));
  // The peer did answer, so the call must not be marked as unsent; a caller could otherwise take
  // it for one that had no effect.
  EXPECT_FALSE(structured.error().unsent);
}

TEST_F(Transport, WhatCertainlyWentNowhereIsMarkedAndThePeerSeesNoCall) {
  start("");
  ASSERT_TRUE(transport_);
  json::Value with_key = object();
  json::Value nested = object();
  // The key sits between two letters, in a member name, in an object inside an array. Finding it
  // takes a substring search that covers names and descends through nested values.
  nested.add("x" + std::string(kRemoteKey) + "y", json::Value(1));
  with_key.add("tags", json::Value::array({nested}));
  struct Case {
    const char* name;
    std::string_view tool;
    json::Value args;
    Kind kind;
    std::string text;
  };
  // Two rows pass an array as arguments. The one containing the key is Denied and the empty one
  // gets the general failure, which shows that the search for the key comes before the check that
  // the arguments are an object.
  const std::vector<Case> cases = {
      {"one character more", "list_my_manager_pluginsx", object(), Kind::Other, std::string(kUnavailable)},
      {"a legacy tool", "list_works", object(), Kind::Other, std::string(kUnavailable)},
      {"the key as a member name", remote::kPublishPlugin, with_key, Kind::Denied,
       "拒绝将 Brennix凭据作为插件正文或标签发送"},
      {"the key inside a text", remote::kPublishRelease, json::Value::array({json::Value("a" + std::string(kRemoteKey))}),
       Kind::Denied, "拒绝将 Brennix凭据作为插件正文或标签发送"},
      {"not an object", remote::kPublishPlugin, json::Value::array({}), Kind::Other,
       "Brennix请求失败或结果不确定，请核对发布记录后继续；不会自动重发"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = call(c.tool, c.args);
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().unsent);
    EXPECT_THAT(result.error().error, IsError(c.kind, c.text));
  }
  // The flag alone is the transport's own claim; the empty log confirms it from the peer's side
  // for every row.
  EXPECT_TRUE(calls_in(log_).empty());
}

TEST_F(Transport, OnlyOneVerifiableObjectIsAnAnswer) {
  start(R"("form":"text","answers":{"list_my_manager_plugins":[],"get_my_manager_plugin_texts":{},"publish_manager_plugin":"[]"})");
  ASSERT_TRUE(transport_);
  EXPECT_THAT(plain(call(remote::kListOwn, object())), IsError(Kind::Other, std::string(kUnavailable)));
  TVL_ASSIGN_OR_FAIL(auto empty, plain(call(remote::kOwnTexts, object())));
  // An empty object passes the transport, which does not look at members. Checking those belongs
  // to the queries above it, such as own_texts.
  EXPECT_EQ(empty, object());
  // The one text "[]" is JSON, but no object.
  EXPECT_THAT(plain(call(remote::kPublishPlugin, object())), IsError(Kind::Other, std::string(kUnavailable)));
}

TEST_F(Transport, AnAnswerCarryingTheKeyBackIsRefused) {
  start(R"("echoAuth":true)");
  ASSERT_TRUE(transport_);
  // Just the kind is pinned here, not the message.
  EXPECT_THAT(plain(call(remote::kPublishPlugin, object())), test::IsErrorKind(Kind::Other));
}

TEST_F(Transport, APageIsExactlyWhatWasAskedForOrNothing) {
  // The ids are deliberately out of order: the page must come back as 3, 1, 2, so own_page keeps
  // the account's order and does not sort.
  start(R"("account":{"plugins":[)" + plugin_json(3, "c") + "," + plugin_json(1, "a") + "," + plugin_json(2, "b") + "," +
        plugin_json(4, "d") + R"(]}, "answers":{})");
  ASSERT_TRUE(transport_);
  TVL_ASSIGN_OR_FAIL(auto page, own_page(*transport_, token_, 3, 0));
  ASSERT_EQ(page.size(), 3u);
  EXPECT_EQ(page[0].id, 3);
  EXPECT_EQ(page[1].id, 1);
  EXPECT_EQ(page[2].id, 2);
  EXPECT_EQ(page[0].name, "N");
  TVL_ASSIGN_OR_FAIL(auto rest, own_page(*transport_, token_, 3, 3));
  // A page shorter than the limit is valid: with four plugins, limit 3 and offset 3, a single one
  // is left.
  ASSERT_EQ(rest.size(), 1u);
  EXPECT_EQ(rest[0].id, 4);
  EXPECT_EQ(calls_in(log_).back(), R"(call list_my_manager_plugins {"limit":3,"offset":3})");
}

// The limit asked for below is 2. Three valid plugins exceed it, the repeated id 1 fits but is not
// distinct, and id 0 is below the lowest valid id. No partial page is returned, even where the
// first items would pass.
TEST_F(Transport, AnOverfullPageARepeatedIdOrAnInvalidPluginRejectsTheWholePage) {
  const std::vector<std::pair<const char*, std::string>> answers = {
      {"one more", "[" + plugin_json(1, "a") + "," + plugin_json(2, "b") + "," + plugin_json(3, "c") + "]"},
      {"one id twice", "[" + plugin_json(1, "a") + "," + plugin_json(1, "a") + "]"},
      {"id 0", "[" + plugin_json(0, "a") + "]"},
  };
  for (const auto& [name, items] : answers) {
    SCOPED_TRACE(name);
    // Each row needs a peer of its own, because the scripted answer is fixed when the peer starts.
    start(R"("answers":{"list_my_manager_plugins":{"items":)" + items + R"(,"next":null}})");
    ASSERT_TRUE(transport_);
    EXPECT_THAT(own_page(*transport_, token_, 2, 0), IsError(Kind::Other, std::string(kUnavailable)));
  }
}

TEST_F(Transport, StoredTextsMustBeExactlyTheThreeMembersWithAValidTagSet) {
  // Id 5 is the valid one, and its empty tag list is allowed. Id 6 has an extra member, id 7 lacks
  // tags and id 8 repeats a tag.
  start(R"("account":{"plugins":[],"texts":{"5":{"adapter":"A","skill":"S","tags":[]},"6":{"adapter":"A","skill":"S","tags":[],"x":1},"7":{"adapter":"A","skill":"S"},"8":{"adapter":"A","skill":"S","tags":["a","a"]}}})");
  ASSERT_TRUE(transport_);
  TVL_ASSIGN_OR_FAIL(auto texts, own_texts(*transport_, 5, token_));
  EXPECT_EQ(texts, (OwnPluginTexts{"A", "S", {}}));
  for (std::int64_t id : {6, 7, 8}) {
    SCOPED_TRACE(id);
    EXPECT_THAT(own_texts(*transport_, id, token_), IsError(Kind::Other, std::string(kUnavailable)));
  }
}

}  // namespace
}  // namespace tvl::manager_publication
