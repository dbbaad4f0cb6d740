/*
 * Checks how an AppError turns into text: display() and debug() for the log and the agent, and
 * to_ipc_json() with key, arguments and message for the window. An error whose kind and whole
 * sentence match a catalog entry is re-keyed to that entry, while others keep a generic key,
 * unless the code attached one with keyed() or about(). The audits hold the two JSON catalogs to
 * what this lookup needs, above all that no zh-CN text belongs to two keys. The tables compare
 * exact text, so a changed catalog sentence has to be changed in its row here too. The last tests
 * cover how TVL_TRY hands an error up through Result.
 */
#include "base/error/error.h"
#include "base/error/texts.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cerrno>
#include <regex>
#include <set>

using tvl::AppError;
using tvl::error::NativeMessage;

namespace {

// json is the exact text expected, so the order key, args, message and the escaping are part of
// the check.
struct PresentationCase {
  const char* name;
  AppError error;
  const char* json;
};

// Re-keying needs both the kind and the whole sentence to match. The same plan sentence becomes
// file.plan_changed as a conflict but stays error.denied as a denial.
TEST(Presentation, KindsAndReKeying) {
  // A catalog sentence with one blank added. The comparison is exact, so it falls back to
  // error.invalid and carries the sentence, blank included, as its detail.
  const std::string trailing = std::string("启动器元数据须为 UTF-8") + " ";
  const PresentationCase cases[] = {
      {"cancelled", AppError::cancelled(), R"({"key":"error.cancelled","args":{},"message":"已取消"})"},
      {"other re-keyed", AppError::other("尚未设置启动方式，请在“编辑”中选择游戏可执行文件"),
       R"({"key":"game.executable_unset","args":{},"message":"尚未设置启动方式，请在“编辑”中选择游戏可执行文件"})"},
      {"other passes through", AppError::other("something odd"),
       R"({"key":"error.raw","args":{},"message":"something odd"})"},
      {"context length never re-keyed", AppError::context_length("尚未设置启动方式，请在“编辑”中选择游戏可执行文件"),
       R"({"key":"error.raw","args":{},"message":"尚未设置启动方式，请在“编辑”中选择游戏可执行文件"})"},
      {"invalid re-keyed", AppError::invalid("不支持此应用语言，请从语言列表中选择"),
       R"({"key":"locale.unsupported","args":{},"message":"无效输入: 不支持此应用语言，请从语言列表中选择"})"},
      {"trailing blank is not the sentence", AppError::invalid(trailing),
       R"({"key":"error.invalid","args":{"detail":"启动器元数据须为 UTF-8 "},"message":"无效输入: 启动器元数据须为 UTF-8 "})"},
      {"conflict re-keyed", AppError::conflict("计划状态已变化，请刷新后重试"),
       R"({"key":"file.plan_changed","args":{},"message":"冲突: 计划状态已变化，请刷新后重试"})"},
      {"sentence under the wrong kind stays generic", AppError::denied("计划状态已变化，请刷新后重试"),
       R"({"key":"error.denied","args":{"detail":"计划状态已变化，请刷新后重试"},"message":"权限被拒绝: 计划状态已变化，请刷新后重试"})"},
      {"not found", AppError::not_found("x"), R"({"key":"error.not_found","args":{"detail":"x"},"message":"未找到: x"})"},
      {"db", AppError::db({19, 2067, "UNIQUE constraint failed: games.id"}),
       R"({"key":"error.db","args":{"detail":"UNIQUE constraint failed: games.id"},"message":"数据库错误: UNIQUE constraint failed: games.id"})"},
      {"walk error is io", AppError::walk("loop detected"),
       R"({"key":"error.io","args":{"detail":"loop detected"},"message":"IO 错误: loop detected"})"},
      {"json with position", AppError::json("missing field `id`", 1, 2),
       R"({"key":"error.json","args":{"detail":"missing field `id` at line 1 column 2"},"message":"序列化错误: missing field `id` at line 1 column 2"})"},
      {"presented is unchanged", AppError::presented(NativeMessage::make("scan.limit")),
       R"({"key":"scan.limit","args":{},"message":"达到扫描数量上限，结果不完整"})"},
      {"unsupported", AppError::unsupported("rar5 solid"),
       R"({"key":"error.unsupported","args":{"detail":"rar5 solid"},"message":"不支持: rar5 solid"})"},
      {"keyed keeps the display as message", AppError::conflict("Mod「A」的文件：x.esp。请用 inspect_install 核对 i1")
                                                  .keyed("install.owned_by_other", {{"name", "A"}, {"path", "x.esp"}}),
       R"({"key":"install.owned_by_other","args":{"name":"A","path":"x.esp"},"message":"冲突: Mod「A」的文件：x.esp。请用 inspect_install 核对 i1"})"},
      {"keyed other", AppError::other("读取模型列表中断").keyed("model.fetch_interrupted", {{"label", "读取模型列表"}}),
       R"({"key":"model.fetch_interrupted","args":{"label":"读取模型列表"},"message":"读取模型列表中断"})"},
      {"a key is for texts only", AppError::cancelled().keyed("storage.root_missing", {{"root", "/g"}}),
       R"({"key":"error.cancelled","args":{},"message":"已取消"})"},
      {"control characters escaped", AppError::other("a\"b\\c\n\x01/\x7f"),
       "{\"key\":\"error.raw\",\"args\":{},\"message\":\"a\\\"b\\\\c\\n\\u0001/\x7f\"}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.error.to_ipc_json(), c.json);
  }
}

// A keyed error is still the error it was for the code that tells kinds
// apart, and for the log and the agent.
TEST(Keyed, KeepsKindAndDisplay) {
  // The key is put on after the error is made, so neither the kind nor the detail may depend on
  // it.
  const AppError e =
      AppError::denied("已登记管理根缺失或已被链接替换: /g").keyed("storage.root_missing", {{"root", "/g"}});
  EXPECT_TRUE(e.is(tvl::error::Kind::Denied));
  EXPECT_EQ(e.detail(), "已登记管理根缺失或已被链接替换: /g");
  EXPECT_EQ(e.display(), "权限被拒绝: 已登记管理根缺失或已被链接替换: /g");
  const AppError copy = e;
  // Read from the copy: the key and its arguments must travel with the error when it is copied.
  EXPECT_EQ(copy.presentation().key, "storage.root_missing");
  EXPECT_EQ(copy.presentation().args.at("root"), "/g");
}

// Each of these kinds has a fixed prefix in code and a generic text in the catalog. Editing one
// without the other makes the log and the window disagree, and fails here.
TEST(Display, PrefixesMatchGenericCatalogTexts) {
  using tvl::error::Kind;
  // Each row uses the detail "t", also those made from a structured cause, so that one expected
  // text can be built for all of them.
  const std::pair<AppError, const char*> kinds[] = {
      {AppError::db({1, 1, "t"}), "error.db"},       {AppError::io_errno(2, tvl::error::op("openat", "/t"), "t"), "error.io"},
      {AppError::net(tvl::error::NetErrorKind::Connect, "t"), "error.net"},
      {AppError::json("t"), "error.json"},          {AppError::download_dns("t"), "error.download_dns"},
      {AppError::path_escape("t"), "error.path_escape"}, {AppError::unsafe_archive("t"), "error.unsafe_archive"},
      {AppError::not_found("t"), "error.not_found"}, {AppError::invalid("t"), "error.invalid"},
      {AppError::denied("t"), "error.denied"},       {AppError::conflict("t"), "error.conflict"},
      {AppError::unsupported("t"), "error.unsupported"},
  };
  for (const auto& [e, key] : kinds) {
    SCOPED_TRACE(key);
    // The display text is the catalog text of the generic key with its
    // placeholder filled by the detail, so logs and the page agree.
    EXPECT_EQ(e.display(), NativeMessage::make(key, {{"detail", "t"}}).message);
    // Leans on the order of the Kind enum: the kinds up to and including Json carry a cause and
    // those after it do not. A kind put in before Json falls on the side with a cause.
    EXPECT_TRUE(e.has_cause() == (e.kind() <= Kind::Json));
  }
  // These three have no prefix: the cancellation has one fixed text, and the other two show their
  // sentence bare.
  EXPECT_EQ(AppError::cancelled().display(), "已取消");
  EXPECT_EQ(AppError::other("plain").display(), "plain");
  EXPECT_EQ(AppError::context_length("too long").display(), "too long");
  // debug() names the kind and puts the detail in parentheses; a cancellation has no detail, so
  // the name stands alone.
  EXPECT_EQ(AppError::cancelled().debug(), "Cancelled");
  EXPECT_EQ(AppError::not_found("x").debug(), "NotFound(x)");
}

TEST(Display, IoErrorKeepsItsKind) {
  // EXDEV is what a rename across file systems gives. Callers test for it by code, so the code
  // must survive the wrapping.
  auto e = AppError::io_errno(EXDEV, tvl::error::op("renameat2", std::filesystem::path("/a"), std::filesystem::path("/b")));
  ASSERT_NE(e.io_error(), nullptr);
  EXPECT_EQ(e.io_error()->code, std::errc::cross_device_link);
  // 18 is the number of EXDEV on Linux; the text quotes the system's number beside its words.
  EXPECT_NE(e.display().find("(os error 18)"), std::string::npos);
  // A byte reader that was cancelled reports the cancellation through Io.
  tvl::error::IoError carried{std::make_error_code(std::errc::operation_canceled), {},
                              std::make_shared<AppError>(AppError::cancelled())};
  // The carried error supplies the text after the Io prefix, in place of the words for
  // operation_canceled.
  EXPECT_EQ(AppError::io(carried).display(), "IO 错误: 已取消");
}

// What failed (the call and the path) travels with the error for the log and
// the cause chain, while the text shown stays the fixed one.
TEST(Display, IoErrorCarriesWhatFailedOutsideItsText) {
  // The same failure twice, first without and then with the call and path, so a difference between
  // the two can come only from the context.
  const auto plain = tvl::AppError::io(std::error_code(ENOENT, std::system_category()));
  const auto located = tvl::AppError::io_errno(ENOENT, tvl::error::op("renameat2", std::filesystem::path("/g/a b/c")));
  EXPECT_EQ(located.display(), plain.display());
  EXPECT_EQ(located.detail(), plain.detail());
  EXPECT_EQ(located.to_ipc_json(), plain.to_ipc_json());
  ASSERT_NE(located.io_error(), nullptr);
  // The call and the path are joined by a blank, and the blank inside the path is neither quoted
  // nor escaped.
  EXPECT_EQ(located.io_error()->context, "renameat2 /g/a b/c");
  EXPECT_EQ(located.io_error()->code, std::errc::no_such_file_or_directory);
  // debug() is the one text with the context, added in square brackets after the unchanged rest.
  EXPECT_EQ(located.debug(), plain.debug() + " [renameat2 /g/a b/c]");
  // op() also takes a plain name, for calls relative to a directory descriptor, where no full path
  // is at hand.
  EXPECT_EQ(tvl::error::op("fstatat", "name").text, "fstatat name");
}

// Each way of naming what failed: the debug text ends with it, the text
// shown never contains it and reads as without it.
TEST(Display, WhatFailedIsInTheDebugTextOnly) {
  // located and plain are the same error with and without what failed; context is the text that
  // may separate them.
  struct Case {
    const char* name;
    AppError located;
    AppError plain;
    const char* context;
  };
  // The code that io_errno(ENOENT, ...) has to be equal to, which lets the rows compare errors
  // made in the two ways.
  const std::error_code gone(ENOENT, std::system_category());
  // The rows cover the spellings of a context: one path follows the call, two are joined by an
  // arrow, and a descriptor is told as its label and number, as in "pread archive fd 7".
  const Case cases[] = {
      {"errno and a path", AppError::io_errno(ENOENT, tvl::error::op("openat", std::filesystem::path("/games/a/b"))),
       AppError::io(gone), "openat /games/a/b"},
      {"errno, two paths and a text",
       AppError::io_errno(EXDEV, tvl::error::op("renameat2", std::filesystem::path("/a"), std::filesystem::path("/b")),
                          "移动失败"),
       AppError::io(std::error_code(EXDEV, std::system_category()), "移动失败"), "renameat2 /a -> /b"},
      {"error code and a descriptor", AppError::io(gone, tvl::error::op_fd("pread", 7, "archive")), AppError::io(gone),
       "pread archive fd 7"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.located.display(), c.plain.display());
    EXPECT_EQ(c.located.to_ipc_json(), c.plain.to_ipc_json());
    // The equal displays above would also hold if both texts had the context in them; this rules
    // that out.
    EXPECT_EQ(c.located.display().find(c.context), std::string::npos);
    EXPECT_EQ(c.located.debug(), c.plain.debug() + " [" + c.context + "]");
    // Stops here on null, since the next line reads through the pointer.
    ASSERT_NE(c.located.io_error(), nullptr);
    EXPECT_EQ(c.located.io_error()->context, c.context);
  }
}

// An I/O error told as the failure of a path the user named: the window's
// key says what is wrong with that path, by the system's error, and its
// text is the catalog's with the path; the display, the debug text and the
// kind stay the system's, for the log and the agent.
TEST(About, AnIoErrorOfANamedPathIsToldInWords) {
  struct Case {
    const char* name;
    int err;
    const char* key;
  };
  // Several system errors share one key, because the user can do the same about them: ENOENT and
  // ENOTDIR both mean the path is not there, and EACCES, EPERM and EROFS all mean it may not be
  // used. EIO stands for the errors without a key of their own, which fall to io.path_failed.
  const Case cases[] = {
      {"gone", ENOENT, "io.path_missing"},      {"a file where a folder was", ENOTDIR, "io.path_missing"},
      {"not allowed", EACCES, "io.path_denied"}, {"not permitted", EPERM, "io.path_denied"},
      {"read-only", EROFS, "io.path_denied"},    {"a link", ELOOP, "io.path_link"},
      {"anything else", EIO, "io.path_failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The call names "x" while the user named a longer path. The window must show the user's path,
    // and the log must keep the call's.
    const auto plain = AppError::io_errno(c.err, tvl::error::op("openat", "x"));
    const auto told = AppError::io_errno(c.err, tvl::error::op("openat", "x")).about("/games/A Game/Data");
    // The expected text is built from the catalog, so the args hold only the path and neither the
    // errno nor the call gets into them.
    EXPECT_EQ(told.to_ipc_json(), NativeMessage::make(c.key, {{"path", "/games/A Game/Data"}}).to_json());
    // The window's message leaves the system's number out, though display() still has it.
    EXPECT_EQ(told.presentation().message.find("os error"), std::string::npos);
    EXPECT_EQ(told.display(), plain.display());
    // about() changes only the presentation. The debug text still ends with the context "openat x"
    // and does not mention the named path.
    EXPECT_EQ(told.debug(), plain.debug());
    EXPECT_TRUE(told.is(tvl::error::Kind::Io));
  }
  // The deepest caller's path is kept; an outer one adds nothing.
  const auto twice = AppError::io_errno(ENOENT, tvl::error::op("lstat", "x")).about("/g/a/b").about("/g");
  EXPECT_EQ(twice.presentation().args.at("path"), "/g/a/b");
  // Only an I/O error of its own is told so: a carried application error,
  // and any other kind, stay as they were.
  tvl::error::IoError carried{std::make_error_code(std::errc::operation_canceled), {},
                              std::make_shared<AppError>(AppError::cancelled())};
  // The last error is one that its sentence re-keys to file.plan_changed; about() must leave that
  // lookup alone too.
  for (const AppError& e : {AppError::io(carried), AppError::not_found("x"), AppError::cancelled(),
                            AppError::conflict("计划状态已变化，请刷新后重试")}) {
    SCOPED_TRACE(e.debug());
    // about() is applied to a copy, because e is const and is also the value compared against.
    EXPECT_EQ(AppError(e).about("/g").to_ipc_json(), e.to_ipc_json());
  }
}

// The context is built beside a read of errno in one argument list.
TEST(Display, NamingWhatFailedKeepsErrno) {
  // C++ does not fix the order in which arguments are evaluated. In a call such as io_errno(errno,
  // op(...)) the context may be built first, and if that changed errno the wrong error would be
  // reported. The 4096-character path makes the text long enough to need an allocation, which is
  // allowed to touch errno.
  errno = EXDEV;
  (void)tvl::error::op("openat", std::filesystem::path(std::string(4096, 'x')));
  (void)tvl::error::op_fd("read", 3);
  (void)tvl::error::op("renameat2", std::filesystem::path("/a"), std::filesystem::path("/b"));
  EXPECT_EQ(errno, EXDEV);
}

// Placeholders are filled in a single pass over the catalog text, with no error for a missing or
// surplus argument.
TEST(NativeMessageRender, Placeholders) {
  struct Case {
    const char* name;
    const char* key;
    // A list of pairs and not a map, so that a row can give one name twice or in unsorted order.
    std::vector<std::pair<std::string, std::string>> args;
    const char* json;
  };
  // A placeholder without a value stays as written, so the gap can be seen. A value that looks
  // like a placeholder is not filled again. With detail given as "a" and then "b" the text has
  // "b", and args lists detail before zeta, which this text does not use but which is kept.
  const Case cases[] = {
      {"no args", "error.cancelled", {}, R"({"key":"error.cancelled","args":{},"message":"已取消"})"},
      {"platform", "scan.foreign_layout", {{"platform", "windows"}},
       R"({"key":"scan.foreign_layout","args":{"platform":"windows"},"message":"标记显示 windows 布局；尚未确认当前主机的运行环境"})"},
      {"missing arg stays", "game.launch_failed", {},
       R"({"key":"game.launch_failed","args":{},"message":"无法启动游戏: {detail}"})"},
      {"value not expanded again", "error.not_found", {{"detail", "{detail}"}},
       R"({"key":"error.not_found","args":{"detail":"{detail}"},"message":"未找到: {detail}"})"},
      {"later value wins, args sorted", "error.io", {{"zeta", "1"}, {"detail", "a"}, {"detail", "b"}},
       R"({"key":"error.io","args":{"detail":"b","zeta":"1"},"message":"IO 错误: b"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(NativeMessage::make(c.key, c.args).to_json(), c.json);
  }
}

// The "{name}" placeholders of a catalog text, with repeats.
std::multiset<std::string> placeholders(const std::string& s) {
  // Matches from an opening brace to the next closing one. Static, so the pattern is compiled once
  // and not for each of the many texts.
  static const std::regex placeholder(R"(\{[^}]*\})");
  std::multiset<std::string> out;
  for (auto it = std::sregex_iterator(s.begin(), s.end(), placeholder); it != std::sregex_iterator(); ++it)
    out.insert(it->str());
  // A text with {name} twice gives two elements, so dropping one of the repeats in a translation
  // makes the sets differ.
  return out;
}

// An entry has a text in each of the ten languages, with the placeholders of its zh-CN text.
void expect_every_language(const nlohmann::ordered_json& entry, const std::string& zh) {
  // Goes by the core's own list of languages, so a language added there is asked of each entry at
  // once.
  for (auto locale : tvl::error::kLocales) {
    if (!entry.contains(std::string(locale))) {
      // Records the gap and goes on, so that one run lists all missing languages; at() below would
      // throw and end the test at the first.
      ADD_FAILURE() << "no text in " << locale;
      continue;
    }
    const std::string text = entry.at(std::string(locale));
    EXPECT_FALSE(text.empty()) << locale;
    // Compared without regard to order, as a language may need its arguments in another order, but
    // each must appear as often as in the zh-CN text.
    EXPECT_EQ(placeholders(text), placeholders(zh)) << locale;
  }
}

TEST(Catalog, Audit) {
  auto doc = nlohmann::ordered_json::parse(tvl::error::catalog_text());
  // A fixed count, so entries cannot come or go unnoticed. Adding one means raising it here and at
  // the end of this test, and, if the entry has a legacy kind, in the table of kinds as well.
  ASSERT_EQ(doc.size(), 1378u);
  std::map<std::string, int> legacy;
  std::set<std::string> zh_texts;
  for (auto& [key, entry] : doc.items()) {
    SCOPED_TRACE(key);
    const std::string zh = entry.at("zh-CN");
    // Re-keying finds an entry by its zh-CN sentence. If two keys shared one, the sentence could
    // not tell which of them is meant.
    EXPECT_TRUE(zh_texts.insert(zh).second) << "zh-CN text shared by two keys";
    expect_every_language(entry, zh);
    // legacy names the generic key the sentence went under, and so the kind of error that may be
    // re-keyed to this entry. Entries without it are reached only by naming their key.
    if (entry.contains("legacy")) legacy[entry.at("legacy")]++;
  }
  // The window's texts of refusals whose display names an agent tool say
  // what to do on the page instead, in every language.
  static const std::regex tool_name(R"([a-z]+_[a-z_]+|[a-z]+[A-Z][A-Za-z]*=)");
  // So do the model settings' refusals, whose stored texts name the setting's field.
  for (const char* key : {"install.entry_active", "install.owned_by_other", "install.archive_as_program",
                          "install.archive_in_library", "settings.invalid_model_url", "settings.model_url_plain",
                          "settings.invalid_permission_mode", "scan.launcher_entry_missing",
                          "install.uninstall_roll_back_instead"}) {
    SCOPED_TRACE(key);
    // Stops on a missing key, because at() below would throw without saying which rule was broken.
    ASSERT_TRUE(doc.contains(key));
    for (auto locale : tvl::error::kLocales) {
      std::string text = doc.at(key).at(std::string(locale));
      // Placeholders go first: a name such as {previous_version} has an underscore and would
      // itself look like a tool name. Each repeat is an element of its own, so each is erased.
      for (const auto& p : placeholders(text)) text.erase(text.find(p), p.size());
      // The pattern finds lower-case words joined by an underscore, such as inspect_install, and a
      // camel-case name directly followed by an equals sign, such as gameId=.
      EXPECT_FALSE(std::regex_search(text, tool_name)) << locale << ": " << text;
    }
  }
  // The numbers add up to 697, so the other 681 entries have no legacy kind. The maps are compared
  // whole, so a misspelt kind fails as an extra key.
  const std::map<std::string, int> expected{{"error.invalid", 261}, {"error.conflict", 189},
                                            {"error.not_found", 23}, {"error.denied", 113},
                                            {"error.unsupported", 10}, {"error.raw", 64},
                                            {"error.unsafe_archive", 37}};
  EXPECT_EQ(legacy, expected);
  // The entries the code looks up must be as many as those in the JSON text audited above.
  EXPECT_EQ(tvl::error::catalog_entries().size(), 1378u);
}

// What the core shows itself, without the page: the language's text with
// the arguments filled, the zh-CN message where there is none.
TEST(Catalog, LocalizedTextsFillTheLanguagesText) {
  struct Case {
    const char* name;
    const char* key;
    const char* locale;
    const char* text;
  };
  // The rows cover a language with its own text, the base language, an unknown language that falls
  // back to the zh-CN message, and a key from the second catalog, which is found through the same
  // call.
  const Case cases[] = {
      {"English", "instance.already_running", "en",
       "Tolvane is already running with this data folder: /d/Tolvane. Use the window that is open, or close it first."},
      {"German", "error.db", "de", "Datenbankfehler: /d/Tolvane"},
      {"zh-CN", "error.db", "zh-CN", "数据库错误: /d/Tolvane"},
      {"no such language", "error.db", "xx", "数据库错误: /d/Tolvane"},
      {"a text of the second catalog", "plan.import_archive", "en", "Import /d/Tolvane from your computer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Gives each row all three argument names. A text takes those it has a placeholder for, and
    // the surplus ones do not show.
    const auto message =
        NativeMessage::make(c.key, {{"path", "/d/Tolvane"}, {"detail", "/d/Tolvane"}, {"filename", "/d/Tolvane"}});
    // The language is chosen only here. The message was made without one, so a single message can
    // be shown in different languages.
    EXPECT_EQ(tvl::error::localized(message, c.locale), c.text);
  }
}

// Shows for the whole catalog what the presentation table shows by example: an error made from an
// entry's sentence and kind gets that entry's key.
TEST(Catalog, EveryLegacyEntryIsReachedByReKeying) {
  for (const auto& [key, t] : tvl::error::catalog_entries()) {
    // Entries without a legacy kind are not found by their sentence, so there is nothing to
    // rebuild.
    if (t.legacy.empty()) continue;
    SCOPED_TRACE(key);
    // Builds the error whose generic key is the legacy one. The last branch is for error.raw, and
    // it also takes a legacy kind not listed here, so a new kind needs a branch of its own.
    AppError e = t.legacy == "error.invalid"     ? AppError::invalid(t.zh_cn)
                 : t.legacy == "error.conflict"  ? AppError::conflict(t.zh_cn)
                 : t.legacy == "error.not_found" ? AppError::not_found(t.zh_cn)
                 : t.legacy == "error.denied"    ? AppError::denied(t.zh_cn)
                 : t.legacy == "error.unsupported" ? AppError::unsupported(t.zh_cn)
                 : t.legacy == "error.unsafe_archive" ? AppError::unsafe_archive(t.zh_cn)
                                                 : AppError::other(t.zh_cn);
    auto p = e.presentation();
    EXPECT_EQ(p.key, key);
    // The sentence matched as a whole, so it has no variable part that could be an argument.
    EXPECT_TRUE(p.args.empty());
    // Re-keying must not change the wording: the message keeps the prefix of the kind, as in the
    // display.
    EXPECT_EQ(p.message, e.display());
  }
}

// Each text the core hands the window keyed renders, through the catalog,
// to exactly the zh-CN text it has always stored, so records written before
// and after the key was kept read the same.
TEST(Texts, KeyedTextsRenderToTheStoredZhCnText) {
  // stored is written out and not taken from the catalog. Otherwise a changed catalog text would
  // change both sides and pass.
  struct Case {
    const char* key;
    std::vector<std::pair<std::string, std::string>> args;
    const char* stored;
  };
  // Where a text has arguments, the row gives a value for each, so a renamed placeholder shows up
  // as a brace left in the message. plan.replace uses two different versions, 33 and 34, so
  // swapping them would be noticed.
  const Case cases[] = {
      {"plan.import_archive", {{"filename", "CoolMod.zip"}}, "导入本地归档到管理器：CoolMod.zip"},
      {"plan.install", {{"name", "Small.zip"}, {"game", "ReadOnlyGame"}}, "安装 Small.zip 到 ReadOnlyGame"},
      {"plan.install_origin",
       {{"name", "M"}, {"source", "nexus"}, {"project", "12"}, {"version", "34"}, {"game", "G"}},
       "安装 M（nexus，项目 ID：12，版本 ID：34）到 G"},
      {"plan.replace",
       {{"name", "M"}, {"source", "nexus"}, {"project", "12"}, {"previous_version", "33"}, {"version", "34"},
        {"game", "G"}},
       "替换 M（nexus，项目 ID：12，版本 ID：33 → 34） · G"},
      {"plan.library_install", {{"name", "M"}, {"game", "G"}}, "从模组库安装 M 到 G"},
      {"plan.uninstall", {{"name", "CoolMod.zip"}}, "卸载 CoolMod.zip"},
      {"plan.trash_restore", {}, "还原回收站文件"},
      {"plan.move_to_trash", {}, "移入回收站"},
      {"plan.skill_install", {{"name", "notes"}}, "安装声明式 Skill notes"},
      {"plan.draft_write", {{"slug", "cool-game"}}, "写入声明式插件草稿 cool-game"},
      {"plan.adapter_install", {{"slug", "cool-game"}, {"version", "1.0.0"}}, "安装声明式适配包 cool-game 1.0.0"},
      {"plan.draft_to_trash", {{"slug", "cool-game"}, {"id", "d1"}}, "移入回收站：插件草稿 cool-game (d1)"},
      {"plan.adapter_remove", {{"slug", "cool-game"}, {"version", "1.0.0"}}, "移除适配包 cool-game 1.0.0（可回滚）"},
      {"plan.cloud_install", {{"slug", "cool-game"}, {"version", "1.0.0"}}, "安装云插件 cool-game 1.0.0"},
      {"plan.cloud_update", {{"slug", "cool-game"}, {"version", "1.1.0"}}, "自动更新云插件 cool-game 1.1.0"},
      {"plan.snapshot_create", {{"label", "before"}}, "创建快照: before"},
      {"plan.snapshot_restore", {{"label", "before"}}, "恢复快照: before"},
      {"conflict.recovery_elsewhere_remove", {}, "其他文件事务的恢复尚未完成，暂时不能移除游戏。"},
      {"conflict.recovery_elsewhere_adapter", {}, "其他文件事务的恢复尚未完成，暂时不能更改适配包绑定。"},
      {"conflict.hint_recovery", {}, "请先恢复事务；游戏库不能解除待恢复的事务。"},
      {"conflict.hint_unattributable", {}, "无法读取计划并核对游戏归属，不能安全解除。"},
      {"conflict.hint_approved", {}, "此计划已批准，须明确确认后才能解除。"},
      {"conflict.hint_approval_recovery", {}, "关联的文件事务尚待恢复，不能在此解除。"},
      {"conflict.hint_approval_unattributable", {}, "无法核对关联计划的游戏归属，不能安全解除。"},
      {"conflict.hint_approval", {}, "解除会拒绝审批，不会执行计划或回滚文件。"},
      {"site.modrinth_minecraft_only", {}, "Modrinth 仅支持 Minecraft 项目"},
      {"site.curseforge_game_id", {}, "需要 CurseForge 数字 gameId"},
      {"site.curseforge_loader", {}, "CurseForge loader 使用专有枚举；请省略 loader 后审查文件兼容性"},
      {"site.thunderstore_community", {}, "需要 Thunderstore community 标识符，如 valheim"},
      {"site.r7q_no_filters", {}, "R7Q 未提供可核验的游戏版本/加载器筛选；请移除筛选后人工核对兼容性"},
      {"site.nexus_domain", {}, "需要 Nexus 游戏 domain_name"},
      {"site.nexus_bad_term", {}, "Nexus 搜索词为空或包含不可用字符"},
      {"site.nexus_bad_id", {}, "Nexus 数字模组 ID 无效"},
      {"site.nexus_single_id", {}, "数字模组 ID 查询只有一项"},
      {"site.nexus_by_id", {}, "按数字模组 ID 精确查询"},
      {"site.nexus_no_filters", {}, "Nexus 搜索不支持游戏版本或加载器筛选；请清除筛选后按名称搜索"},
      {"site.r7q_limited", {}, "R7Q API v3 已启用；网盘、多文件及版本兼容性需人工核对"},
      {"site.nexus_limited", {}, "支持按游戏搜索模组名称或数字 ID；直接下载受账户权限限制"},
      {"note.import_snapshot", {},
       "Only a read-only snapshot was staged. The destination changes only after native approval and apply; "
       "installation requires a separate reviewed plan."},
      {"warning.import_sha256", {},
       "SHA-256 proves snapshot integrity, not archive safety or compatibility. Nothing was extracted or executed. "
       "Failed and cancelled scratch files are removed."},
      {"warning.library_sha256", {}, "模组库 SHA-256 只证明载荷完整性；安装不证明代码安全、加载器或依赖已就绪"},
      {"warning.explicit_mappings", {}, "安装使用显式文件映射；必须核对作者说明、选项、加载顺序及依赖"},
      {"warning.mappings_without_rules", {},
       "未选择适配包安装规则；只按审核过的作者文件映射相对于已登记游戏根目录安装"},
      {"note.fomod_mappings", {}, "已从验证过的 FOMOD 配置生成确定性文件映射，仍需审核"},
      {"warning.loader", {}, "安装文件不等于加载器已启用；代码、游戏版本和依赖仍需审查"},
      {"warning.no_source_sha256", {}, "没有来源 SHA-256；计算出的本地 hash 不证明来源真实性"},
      {"note.fomod_archive", {}, "已从校验后的 FOMOD 归档选定确定性映射，请核对完整计划"},
      {"warning.manual_mappings", {}, "手动文件映射：必须逐项核对安装选项、加载顺序和依赖"},
      {"warning.replacement", {}, "这是明确选择的版本替换，不判断版本先后、加载器兼容性或依赖是否满足"},
      {"update.not_configured", {}, "此版本未配置签名更新。"},
      {"detail.zip_directory", {}, "无效或不受支持的 ZIP 中央目录"},
      {"detail.model_list", {}, "读取模型列表"},
      {"detail.model_metadata", {}, "读取 BaseLLM 模型元数据"},
      {"site.available", {}, "来源已启用"},
      {"site.unknown_source", {}, "未知来源"},
      {"site.thunderstore_public", {}, "公共 API；游戏版本/loader 不受此 API 筛选，需审查依赖兼容性"},
      {"site.thunderstore_community_short", {}, "需要 Thunderstore community 标识符"},
      {"site.thunderstore_version_filters", {}, "Thunderstore 版本接口不提供游戏版本或加载器筛选；请人工核对兼容性"},
      {"site.no_version_list", {}, "此来源暂不支持列出版本"},
      {"site.curseforge_loader_filter", {}, "暂不支持 CurseForge loader 枚举筛选"},
      {"site.curseforge_no_distribution", {}, "作者禁用第三方分发，请在来源网站下载"},
      {"site.no_third_party_link", {}, "来源没有提供第三方下载链接，请在网站下载"},
      {"site.file_archived", {}, "文件已归档或移除"},
      {"site.no_download_link", {}, "来源未提供下载链接"},
      {"site.nexus_choose_file", {}, "请在官网选择文件，或指定 version_id=file_id"},
      {"site.nexus_no_direct_download", {}, "账户不具备直接下载权限；请通过 Nexus 网站发起下载"},
      {"site.nexus_more_results", {}, "已按游戏搜索模组名称；还有更多结果。直接下载受账户权限限制"},
      {"site.nexus_file_filters", {}, "Nexus 文件 API 不提供统一游戏版本/loader 兼容性筛选"},
      {"site.r7q_no_direct_file", {}, "没有唯一可核验的直链资源，可能是网盘或多个可选文件；请在原始页面选择"},
      {"site.r7q_no_resource", {}, "来源未提供资源，请在原始页面选择"},
      {"site.r7q_no_compat", {}, "R7Q 未提供结构化兼容性信息，不能证明满足所选游戏版本/加载器；请在原始页面核对"},
      {"site.thunderstore_no_hash", {}, "来源未提供 SHA-256/SHA-512；请审查归档和依赖兼容性"},
      {"site.nexus_no_hash", {}, "来源未提供 SHA-256/SHA-512；下载链接可能过期，请审查归档"},
      {"site.curseforge_weak_hash", {}, "CurseForge 仅提供弱 SHA-1/MD5 完整性校验，不证明来源真实性或文件安全；请人工审查归档"},
      {"site.r7q_no_bytes", {}, "R7Q 未提供可核验的精确字节数及文件 hash；下载后必须人工审查，尚未安装"},
      {"site.compatibility_unchecked", {}, "未验证游戏版本、加载器及前置依赖兼容性；不要仅凭 latest 标记安装"},
      {"fomod.conditional", {}, "FOMOD 含条件、依赖或额外安装规则；需要用户核对文件映射"},
      {"fomod.group_not_unique", {{"group", "G"}}, "FOMOD 组 G 不能由安全规则唯一选择；需要用户确认"},
      {"fomod.duplicate_source", {{"source", "a.esp"}}, "自动选择包含重复归档源文件 a.esp；需要用户确认"},
      {"fomod.duplicate_target", {{"target", "a.esp"}}, "自动选择包含重复安装目标 a.esp；需要用户确认"},
      {"fomod.target_under_file", {{"target", "a/b"}}, "自动选择的安装目标 a/b 与上级文件冲突；需要用户确认"},
      {"fomod.no_automatic", {}, "FOMOD 没有可自动选择的文件映射"},
      {"fomod.group_rule", {{"group", "G"}, {"kind", "SelectExactlyOne"}},
       "FOMOD 组 G 使用 SelectExactlyOne 选择约束；安装前仍需用户确认"},
      {"fomod.group_conditions", {{"group", "G"}}, "FOMOD 组 G 含条件或依赖；未根据游戏状态自动选择"},
      {"fomod.nothing_to_review", {}, "FOMOD 配置没有可审查的文件映射"},
      {"fomod.script", {}, "FOMOD 含额外安装脚本；需要用户核对文件映射"},
      {"inspection.shared_last_writer", {}, "事务日志已确认本次安装是共享文件的最后写入者，回滚会还原先前安装的文件"},
      {"inspection.overwrote_original", {}, "安装时覆盖了原文件，只能通过回滚安装事务恢复原内容"},
      {"inspection.original_changed", {}, "覆盖过的原文件已被修改、缺失或无法读取，需人工审查"},
      {"inspection.all_owned", {}, "所有文件仍与安装清单一致，且没有共享路径"},
      {"inspection.some_modified", {}, "至少一个文件在安装后发生修改"},
      {"inspection.some_missing", {}, "至少一个安装文件已经缺失"},
      {"inspection.some_unreadable", {}, "至少一个安装文件无法安全读取"},
      {"inspection.file_replaced", {}, "安装时覆盖了既有文件，不能直接卸载；需要回滚安装事务"},
      {"inspection.file_link_changed", {}, "当前文件路径经过链接解析后发生变化，不能安全读取"},
      {"inspection.file_gone", {}, "当前文件不存在"},
      {"inspection.file_changed", {}, "当前文件指纹与安装记录不一致"},
      {"download.file_changed", {{"filename", "m.zip"}}, "下载的文件 m.zip 在下载后被改动，已删除。请重新下载。"},
      {"download.file_incomplete", {{"filename", "m.zip"}}, "下载的文件 m.zip 不完整或已不存在，已清理。请重新下载。"},
      {"preview.size_policy", {}, "按实际可用磁盘空间执行，未声明大小的响应使用较小预算"},
      {"preview.web_redirects", {}, "允许经逐跳公网校验的 HTTPS 重定向，最终下载主机可能不同"},
      {"preview.web_unbound", {}, "未绑定来源、项目或版本；下载后须检查归档内容"},
      {"preview.download_only", {}, "本次只下载，不解压、不安装"},
      {"preview.retry_saved_receipt", {}, "仅从这一个已保存的回执继续入库；不联网、不重新下载、不安装。"},
      {"preview.forget_missing_files", {}, "安装文件均已缺失，仅移除管理记录，不修改游戏文件"},
      {"preview.forget_record", {}, "从管理列表删除"},
      {"mcp.preset_brennix_http", {}, "搜索 Brennix的模组，查看项目与下载信息。"},
      {"mcp.preset_brennix_r7q", {}, "搜索 R7Q 模组站的模组，查看项目与下载信息。"},
      {"mcp.preset_playwright", {}, "在独立的浏览器会话中打开、浏览和操作网页。首次连接时自动下载 Chromium（若尚未安装），后续复用。"},
      {"mcp.preset_markitdown", {}, "将 PDF、Office 文档和网页等内容转换为 Markdown 文本。"},
      {"mcp.preset_modio", {}, "查找 mod.io 上的游戏与模组，查看模组和文件详情。"},
      {"mcp.preset_curseforge", {}, "搜索 CurseForge 模组，查询项目、版本与文件信息。"},
      {"mcp.preset_gamebanana", {}, "浏览和搜索 GameBanana 模组，查看条目与下载文件。"},
      {"mcp.preset_nexusmods", {}, "查找 Nexus Mods 模组，查看项目和文件信息。"},
      {"update.unsupported_install", {}, "此安装方式不支持自动更新。"},
      {"update.registration_failed", {}, "此版本的更新配置不可用。"},
      {"update.check_failed", {}, "无法检查应用更新，请稍后重试。"},
      {"update.download_failed", {}, "无法下载或验证应用更新，请稍后重试。"},
  };
  // Collects the keys that have a row. The check after the loop runs over the catalog's entries,
  // so a text added without a row fails and is named.
  std::set<std::string> covered;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    const auto m = NativeMessage::make(c.key, c.args);
    EXPECT_EQ(m.message, c.stored);
    // A message keeps one value for each name, so a row that gave the same name twice would end up
    // with fewer args than it lists.
    EXPECT_EQ(m.args.size(), c.args.size());
    covered.insert(c.key);
  }
  // Every keyed text has its row here.
  for (const auto& [key, _] : tvl::error::text_entries()) EXPECT_TRUE(covered.contains(key)) << key;
}

TEST(Texts, Audit) {
  auto doc = nlohmann::ordered_json::parse(tvl::error::texts_text());
  // The error catalog is read as well, because the rules below hold across both catalogs and not
  // only inside this one.
  auto errors = nlohmann::ordered_json::parse(tvl::error::catalog_text());
  std::set<std::string> zh_texts;
  // Starts the set with the errors' sentences, so the insert in the loop also fails for a text
  // that is already an error's sentence.
  for (auto& [key, entry] : errors.items()) zh_texts.insert(entry.at("zh-CN").get<std::string>());
  // A key is one of the listed areas, a dot, and lower-case letters, digits or underscores.
  // plan.import_archive fits; an error key such as storage.root_missing does not.
  std::regex key_form(
      R"(^(plan|note|warning|update|site|detail|fomod|inspection|conflict|preview|mcp|download)\.[a-z0-9_]+$)");
  for (auto& [key, entry] : doc.items()) {
    SCOPED_TRACE(key);
    EXPECT_TRUE(std::regex_match(key, key_form));
    // Messages are made from a bare key without naming a catalog, so a key in both would have two
    // possible texts.
    EXPECT_FALSE(errors.contains(key)) << "also an error key";
    EXPECT_FALSE(entry.contains("legacy")) << "texts are never re-keyed errors";
    const std::string zh = entry.at("zh-CN");
    EXPECT_TRUE(zh_texts.insert(zh).second) << "zh-CN text shared by two keys";
    expect_every_language(entry, zh);
  }
  // The compiled entries must match the JSON in number; otherwise the table of stored texts, which
  // goes by those entries, could miss some.
  EXPECT_EQ(tvl::error::text_entries().size(), doc.size());
  // A text is never what an error is re-keyed to.
  EXPECT_EQ(AppError::unsupported("此版本未配置签名更新。").presentation().key, "error.unsupported");
  // This sentence is the text of plan.trash_restore, and as an error it still stays raw.
  EXPECT_EQ(AppError::other("还原回收站文件").presentation().key, "error.raw");
}

TEST(Texts, RawPassesATextThrough) {
  // The braces are part of the text here. Nothing fills them, and the message comes out unchanged
  // under error.raw.
  const auto m = tvl::error::raw_message("adapter {notes}");
  EXPECT_EQ(m.to_json(), R"({"key":"error.raw","args":{},"message":"adapter {notes}"})");
  const NativeMessage both[] = {NativeMessage::make("plan.trash_restore"), m};
  // Gives one rendered text for each message, in the order given, with keyed and raw ones mixed.
  EXPECT_EQ(tvl::error::messages_of(both), (std::vector<std::string>{"还原回收站文件", "adapter {notes}"}));
}

// Fails for odd numbers, which lets the callers below fail at a chosen step.
tvl::Result<int> half(int v) {
  if (v % 2) return tvl::fail(AppError::invalid("odd"));
  return v / 2;
}
// TVL_TRY stands inside an argument: it gives the halved value to the outer half(), or returns the
// error from quarter() before that call is made.
tvl::Result<int> quarter(int v) { return half(TVL_TRY(half(v))); }
// The value is dropped and the function returns no value itself, so only the error has to pass
// from one Result type to the other.
tvl::Result<void> check(int v) {
  TVL_TRY(half(v));
  return {};
}

TEST(Try, PropagatesTheFirstError) {
  EXPECT_EQ(quarter(8).value(), 2);
  // 6 halves to 3 without error and the outer half(3) then fails, so this error comes from the
  // second step; 8 goes through 4 to 2.
  EXPECT_EQ(quarter(6).error().display(), "无效输入: odd");
  EXPECT_TRUE(check(2).has_value());
  EXPECT_FALSE(check(3).has_value());
  EXPECT_EQ(TVL_MUST(half(4)), 2);
}

}  // namespace
