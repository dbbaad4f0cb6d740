/*
 * Exercises the KeyValues parser: which texts it refuses and at which byte, which it accepts, and
 * where its limits on size, depth, tokens and string length lie. Input goes through parse_kv, and
 * the helpers obj and text then walk the resulting map while fault builds the exact error text to
 * compare with. One test drives KvParser directly, because parse_kv turns away NUL bytes before
 * its tokenizer can see them. The limit tests pair an input that just fits with one that goes just
 * beyond.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "games/games/games.h"

namespace tvl::games {
namespace {

// The position is a byte offset, counted after leading byte-order marks: three marks followed by
// an unclosed string still report byte 4.
std::string fault(std::size_t pos, std::string_view reason) {
  return "KeyValues 在字节 " + std::to_string(pos) + ": " + std::string(reason);
}

// Returns a reference into the given map, which must outlive it. The fallback is static so that
// the reference stays valid after a failed lookup too.
const KvMap& obj(const KvMap& m, std::string_view key) {
  auto r = kv_object(m, key);
  EXPECT_TRUE(r.has_value()) << key;
  static const KvMap empty;
  return r ? r->get() : empty;
}

std::string text(const KvMap& m, std::string_view key) {
  auto r = kv_text(m, key);
  EXPECT_TRUE(r.has_value()) << key;
  return r ? std::string(*r) : std::string();
}

// Builds objects inside each other: nested(2) gives k{k{a b}}. An opening level takes two bytes,
// which the depth test relies on.
std::string nested(std::size_t levels) {
  std::string s;
  for (std::size_t i = 0; i < levels; ++i) s += "k{";
  s += "a b";
  s += std::string(levels, '}');
  return s;
}

TEST(KeyValues, RefusesWithReasonAndPosition) {
  const std::string bom = "\xEF\xBB\xBF";
  struct Case {
    const char* name;
    std::string input;
    std::string message;
  };
  // Most positions lie just past the token that gave the error away. A repeated key is reported
  // after its value has been read, so "a 1 a 2" gives 7, the full length. For 33 levels the 33rd
  // brace ends at byte 66. Strings holding a NUL are built with an explicit length, since a plain
  // literal would be cut off there.
  const std::vector<Case> cases = {
      {"unclosed string", "\"abc", fault(4, "未闭合字符串")},
      {"truncated escape", "\"ab\\", fault(4, "截断的转义序列")},
      {"unclosed comment", "/* x", fault(4, "未闭合注释")},
      {"slash star slash is not closed", "/*/", fault(3, "未闭合注释")},
      {"key without value", "\"k\"", fault(3, "键后缺少值")},
      {"key then close brace", "a { b }", fault(7, "键后缺少值")},
      {"brace at start", "{", fault(1, "缺少键或对象未闭合")},
      {"close brace at top", "}", fault(1, "缺少键或对象未闭合")},
      {"object open at end", "a { b c", fault(7, "缺少键或对象未闭合")},
      {"duplicate key", "a 1 a 2", fault(7, "重复的键")},
      {"duplicate key differing in case", "Name 1 NAME 2", fault(13, "重复的键")},
      {"duplicate key object then text", "a {} a x", fault(8, "重复的键")},
      {"bare include", "#include \"x.vdf\"", fault(8, "不支持 includes 或平台条件")},
      {"bare platform condition", "a b [$WIN32]", fault(12, "不支持 includes 或平台条件")},
      {"bare closing bracket", "a ]x", fault(4, "不支持 includes 或平台条件")},
      {"invalid utf-8 quoted", "\"\xff\" x", fault(3, "无效 UTF-8")},
      {"invalid utf-8 bare", "a \xc3", fault(3, "无效 UTF-8")},
      {"positions count after byte-order marks", bom + bom + bom + "\"abc", fault(4, "未闭合字符串")},
      {"nesting 33 levels", nested(33), fault(66, "嵌套深度超限")},
      {"NUL in comment", std::string("a b // \0", 8), "KeyValues 超出大小限制或包含空字节"},
      {"NUL in string", std::string("\"a\0\" b", 6), "KeyValues 超出大小限制或包含空字节"},
      {"too large", std::string(KV_MAX_INPUT + 1, ' '), "KeyValues 超出大小限制或包含空字节"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = parse_kv(c.input);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().is(error::Kind::Invalid));
    EXPECT_EQ(r.error().detail(), c.message);
    // The window names the byte the file went wrong at; a file refused whole is said so.
    const auto shown = r.error().presentation();
    // Errors with a position and errors about the whole input share one kind but are shown under
    // different keys, so the prefix of the text picks the check.
    if (c.message.starts_with("KeyValues 在字节 ")) {
      EXPECT_EQ(shown.key, "scan.launcher_file_malformed");
      // Takes the digits between the prefix and the first colon, so a text starting with byte 66
      // must yield the offset "66".
      EXPECT_EQ(shown.args.at("offset"), c.message.substr(std::string("KeyValues 在字节 ").size(),
                                                          c.message.find(':') - std::string("KeyValues 在字节 ").size()));
    } else {
      EXPECT_EQ(shown.key, "scan.launcher_file_too_large");
    }
    EXPECT_EQ(shown.message, r.error().display());
  }
}

TEST(KeyValues, TokenizerRefusesNulInsideStrings) {
  // The entry refuses NUL bytes before tokenizing; the tokenizer checks too.
  struct Case {
    const char* name;
    std::string input;
    std::string message;
  };
  // A quoted string reports the position after the NUL: quote, letter and NUL make 3. A bare one
  // stops on the NUL itself, so "ab" gives 2.
  const std::vector<Case> cases = {
      {"quoted: just after the NUL", std::string("\"a\0b\"", 5), fault(3, "不允许空字节")},
      {"bare: at the NUL", std::string("ab\0c", 4), fault(2, "不允许空字节")},
      {"bare: first byte", std::string("\0", 1), fault(0, "不允许空字节")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    KvParser p(c.input);
    auto r = p.token();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().detail(), c.message);
  }
}

TEST(KeyValues, AcceptsEmptyAndCommentOnlyTexts) {
  // Form feed counts as white space here, while the escape test below treats a vertical tab as
  // part of a bare string.
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"empty", ""},
      {"whitespace", " \t\r\n\f"},
      {"comments", "// line\n/* block */ // last line without newline"},
      {"byte-order marks", "\xEF\xBB\xBF\xEF\xBB\xBF // x"},
  };
  for (const auto& [name, input] : cases) {
    SCOPED_TRACE(name);
    auto r = parse_kv(input);
    ASSERT_TRUE(r.has_value()) << r.error().detail();
    EXPECT_TRUE(r->empty());
  }
}

TEST(KeyValues, KeysAreLowerCasedAndFound) {
  auto r = parse_kv("\"AppState\"\n{\n\t\"AppID\"\t\t\"10\"\n\t\"StateFlags\" \"4\"\n}\n");
  ASSERT_TRUE(r.has_value()) << r.error().detail();
  // The file spells it AppState; the map holds the key in lower case, and that form is looked up.
  const auto& app = obj(*r, "appstate");
  EXPECT_EQ(text(app, "appid"), "10");
  EXPECT_EQ(text(app, "stateflags"), "4");
  // Non-ASCII letters are left alone.
  auto u = parse_kv("\"ÄB\" x");
  ASSERT_TRUE(u.has_value());
  // Just the ASCII letter B has been folded; the letter before it keeps its capital form.
  EXPECT_EQ(text(*u, "Äb"), "x");
}

TEST(KeyValues, LookupsCheckTheVariant) {
  auto r = parse_kv("t x o {}");
  ASSERT_TRUE(r.has_value());
  struct Case {
    const char* name;
    bool want_text;
    const char* key;
    const char* message;
  };
  // A key of the wrong variant gives the same message as an absent one, so callers cannot tell the
  // two apart by the text.
  const Case cases[] = {
      {"text of object", true, "o", "KeyValues 缺少字符串 o"},
      {"text absent", true, "z", "KeyValues 缺少字符串 z"},
      {"object of text", false, "t", "KeyValues 缺少对象 t"},
      {"object absent", false, "z", "KeyValues 缺少对象 z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case is a lookup that fails, which is what makes reading the error directly valid.
    const std::string detail = c.want_text ? kv_text(*r, c.key).error().detail()
                                           : kv_object(*r, c.key).error().detail();
    EXPECT_EQ(detail, c.message);
    const auto shown = c.want_text ? kv_text(*r, c.key).error().presentation() : kv_object(*r, c.key).error().presentation();
    EXPECT_EQ(shown.key, "scan.launcher_entry_missing");
    EXPECT_EQ(shown.args.at("entry"), c.key);
  }
}

TEST(KeyValues, QuotedNamesMayStartWithDirectiveCharacters) {
  // The same leading characters are refused in bare tokens, as the refusal table above shows;
  // quotes turn them into ordinary text.
  auto r = parse_kv("\"name\" \"[Beta] Game\" \"#tag\" \"]x\" \"[k]\" { }");
  ASSERT_TRUE(r.has_value()) << r.error().detail();
  EXPECT_EQ(text(*r, "name"), "[Beta] Game");
  EXPECT_EQ(text(*r, "#tag"), "]x");
  EXPECT_TRUE(obj(*r, "[k]").empty());
}

TEST(KeyValues, Escapes) {
  struct Case {
    const char* name;
    std::string input;
    std::string value;
  };
  // In the raw strings a backslash reaches the parser as written. An unknown escape keeps both its
  // characters, so nothing is lost from a path with single backslashes before such letters.
  // Comment markers in the middle of a bare string are content.
  const std::vector<Case> cases = {
      {"doubled backslash", R"(k "a\\b")", "a\\b"},
      {"unknown escape kept", R"(k "a\qb")", "a\\qb"},
      {"line feed", R"(k "a\nb")", "a\nb"},
      {"tab and return", R"(k "\t\r")", "\t\r"},
      {"quote", R"(k "say \"hi\"")", "say \"hi\""},
      {"empty quoted", R"(k "")", ""},
      {"vertical tab is part of a bare string", "k a\vb", "a\vb"},
      {"comment markers inside bare string", "k a//b/*c", "a//b/*c"},
      {"late byte-order mark is content", "k \"\xEF\xBB\xBFx\"", "\xEF\xBB\xBFx"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = parse_kv(c.input);
    ASSERT_TRUE(r.has_value()) << r.error().detail();
    EXPECT_EQ(text(*r, "k"), c.value);
  }
}

TEST(KeyValues, BareTokensAndBraces) {
  // Braces end a bare token without any space: Library, the brace and path are three tokens here,
  // and the final 2 is followed by two closing braces.
  auto r = parse_kv("Library{path /games/a\napps{10 1 20 2}}");
  ASSERT_TRUE(r.has_value()) << r.error().detail();
  const auto& lib = obj(*r, "library");
  EXPECT_EQ(text(lib, "path"), "/games/a");
  const auto& apps = obj(lib, "apps");
  ASSERT_EQ(apps.size(), 2u);
  EXPECT_EQ(apps.begin()->first, "10");  // sorted by key, not by document order
}

TEST(KeyValues, NestingLimit) {
  // The deepest nesting that passes; the refusal table holds the case with one level more.
  auto ok = parse_kv(nested(32));
  ASSERT_TRUE(ok.has_value()) << ok.error().detail();
}

TEST(KeyValues, TokenLimitCountsBraces) {
  // 65,536 tokens: 16,382 pairs, "o {" with 16,383 pairs and "}", "e {}".
  std::string s;
  // Numbered keys avoid the duplicate-key error. The sum is 32,764 for these pairs, 2 for the
  // opening of o, 32,766 for its pairs, 1 for its brace and 3 for e, which makes 65,536.
  for (int i = 0; i < 16382; ++i) s += "a" + std::to_string(i) + " v\n";
  s += "o {";
  for (int i = 0; i < 16383; ++i) s += "b" + std::to_string(i) + " v\n";
  s += "} e {}";
  auto ok = parse_kv(s);
  ASSERT_TRUE(ok.has_value()) << ok.error().detail();
  // The offset of the x appended next, after one space. The extra token is refused at its first
  // byte, before it is read.
  const std::size_t at = s.size() + 1;
  s += " x y";
  auto bad = parse_kv(s);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().detail(), fault(at, "超出 token 数量限制"));
}

TEST(KeyValues, StringLengthLimit) {
  const std::string max(KV_MAX_STRING, 'x');
  const std::string over(KV_MAX_STRING + 1, 'x');
  struct Case {
    const char* name;
    std::string input;
    bool ok;
    std::size_t pos;
  };
  // The error points just past the first byte that is too many. The text before the string takes 3
  // bytes when quoted, for key, space and quote, and 2 when bare.
  const std::vector<Case> cases = {
      {"quoted at limit", "k \"" + max + "\"", true, 0},
      {"quoted over limit", "k \"" + over + "\"", false, 3 + KV_MAX_STRING + 1},
      {"bare at limit", "k " + max, true, 0},
      {"bare over limit", "k " + over, false, 2 + KV_MAX_STRING + 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = parse_kv(c.input);
    if (c.ok) {
      ASSERT_TRUE(r.has_value()) << r.error().detail();
      EXPECT_EQ(text(*r, "k").size(), KV_MAX_STRING);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().detail(), fault(c.pos, "字符串超出大小限制"));
    }
  }
}

TEST(KeyValues, InputSizeLimitIsCountedBeforeByteOrderMarks) {
  std::string s = "k v";
  s += std::string(KV_MAX_INPUT - s.size(), ' ');
  ASSERT_TRUE(parse_kv(s).has_value());
  // Three bytes are cut to make room for the mark, so the total is exactly the limit again. One
  // more space is refused, although the text without its mark would fit.
  std::string with_bom = "\xEF\xBB\xBF" + s.substr(0, s.size() - 3);
  EXPECT_TRUE(parse_kv(with_bom).has_value());
  with_bom += " ";
  EXPECT_FALSE(parse_kv(with_bom).has_value());
}

}  // namespace
}  // namespace tvl::games
