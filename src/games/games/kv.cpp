// KeyValues parser: a strict reader for the launcher's library list and app
// manifests. Every limit is checked before the thing it limits grows, so a
// hostile file costs bounded memory and a bounded recursion.

#include <fmt/core.h>

#include "games/games/games.h"
#include "base/utf8/utf8.h"

namespace tvl::games {

namespace {

constexpr std::string_view kBom = "\xEF\xBB\xBF";

// A fixed ASCII set, so the result does not depend on the process locale as std::isspace would.
bool is_space(char c) {
  return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' ';
}

// A bare string stops before these without consuming them: name{ yields the text "name" and then
// an opening brace. A slash is not among them, so a//b is one token and comments are recognised
// only between tokens.
bool ends_bare(char c) { return is_space(c) || c == '"' || c == '{' || c == '}'; }

// Bytes from 0x80 up are left alone, so multi-byte UTF-8 sequences survive and only A to Z are
// folded.
void lower_ascii(std::string& s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
}

}  // namespace

// The reason stays in the display text for the log and the agent; the
// window says where the file went wrong, which is all a user can act on.
AppError KvParser::fault(std::string_view reason) const {
  return AppError::invalid(fmt::format("KeyValues 在字节 {}: {}", pos_, reason))
      .keyed("scan.launcher_file_malformed", {{"offset", std::to_string(pos_)}});
}

Result<void> KvParser::skip() {
  // pos_ never passes n, which keeps the unsigned n - pos_ from wrapping around in the two-byte
  // lookaheads.
  const std::size_t n = input_.size();
  for (;;) {
    if (pos_ < n && is_space(input_[pos_])) {
      ++pos_;
    } else if (n - pos_ >= 2 && input_[pos_] == '/' && input_[pos_ + 1] == '/') {
      const auto nl = input_.find('\n', pos_ + 2);
      // The position stops on the newline itself, and the next round takes it as white space.
      pos_ = nl == std::string_view::npos ? n : nl;
    } else if (n - pos_ >= 2 && input_[pos_] == '/' && input_[pos_ + 1] == '*') {
      const auto close = input_.find("*/", pos_ + 2);
      if (close == std::string_view::npos) {
        // Moving to the end first makes the reported offset the end of the input, not the start of
        // the comment.
        pos_ = n;
        return std::unexpected(fault("未闭合注释"));
      }
      pos_ = close + 2;
    } else {
      return {};
    }
  }
}

Result<KvToken> KvParser::token() {
  TVL_TRY(skip());
  if (pos_ >= input_.size()) return KvToken{KvToken::Kind::End, {}};
  // Exactly KV_MAX_TOKENS tokens pass and the next one fails. Braces count as well as strings, but
  // the end of input does not.
  if (++tokens_ > KV_MAX_TOKENS) return std::unexpected(fault("超出 token 数量限制"));
  const char first = input_[pos_++];
  if (first == '{') return KvToken{KvToken::Kind::OpenBrace, {}};
  if (first == '}') return KvToken{KvToken::Kind::CloseBrace, {}};
  if (first == '"') return quoted();
  --pos_;  // a bare string includes its first byte
  return bare();
}

Result<KvToken> KvParser::quoted() {
  const std::size_t n = input_.size();
  std::string out;
  auto append = [&](char c) -> Result<void> {
    out.push_back(c);
    // The limit applies to decoded bytes: \n counts as one, while an unknown escape counts as two
    // because its backslash is kept. A string of exactly KV_MAX_STRING bytes passes.
    if (out.size() > KV_MAX_STRING) return std::unexpected(fault("字符串超出大小限制"));
    return {};
  };
  for (;;) {
    if (pos_ >= n) return std::unexpected(fault("未闭合字符串"));
    const char c = input_[pos_++];
    if (c == '"') break;
    if (c == '\0') return std::unexpected(fault("不允许空字节"));
    if (c != '\\') {
      TVL_TRY(append(c));
      continue;
    }
    if (pos_ >= n) return std::unexpected(fault("截断的转义序列"));
    const char e = input_[pos_++];
    switch (e) {
      case 'n': TVL_TRY(append('\n')); break;
      case 'r': TVL_TRY(append('\r')); break;
      case 't': TVL_TRY(append('\t')); break;
      case '"': TVL_TRY(append('"')); break;
      case '\\': TVL_TRY(append('\\')); break;
      default:
        // An unknown escape is kept as written, so a path such as C:\Games does not lose its
        // backslash.
        TVL_TRY(append('\\'));
        TVL_TRY(append(e));
        break;
    }
  }
  return finish(std::move(out), true);
}

Result<KvToken> KvParser::bare() {
  const std::size_t n = input_.size();
  std::string out;
  // token() calls this only on a byte that does not end a bare string, so the loop consumes at
  // least one byte or fails, and the parser cannot stall on an empty token.
  while (pos_ < n && !ends_bare(input_[pos_])) {
    if (input_[pos_] == '\0') return std::unexpected(fault("不允许空字节"));
    out.push_back(input_[pos_++]);
    if (out.size() > KV_MAX_STRING) return std::unexpected(fault("字符串超出大小限制"));
  }
  return finish(std::move(out), false);
}

Result<KvToken> KvParser::finish(std::string text, bool quoted) {
  // Checked once on the complete text, since the callers append single bytes and a character may
  // be half built until the token ends.
  if (!utf8::is_valid(text)) return std::unexpected(fault("无效 UTF-8"));
  // Directives and platform conditions are bare tokens; quoted text may start
  // with these characters (app names such as "[Beta] ..." exist).
  if (!quoted && !text.empty() && (text[0] == '#' || text[0] == '[' || text[0] == ']')) {
    return std::unexpected(fault("不支持 includes 或平台条件"));
  }
  return KvToken{KvToken::Kind::Text, std::move(text)};
}

Result<KvMap> KvParser::object(std::size_t depth, Level level) {
  // The level decides which token may end the object: only the end of input at the top, only a
  // closing brace when nested. Each is an error in the other's place.
  const bool nested = level == Level::Nested;
  if (depth > KV_MAX_DEPTH) return std::unexpected(fault("嵌套深度超限"));
  KvMap map;
  for (;;) {
    auto key = TVL_TRY(token());
    switch (key.kind) {
      case KvToken::Kind::End:
        if (!nested) return map;
        return std::unexpected(fault("缺少键或对象未闭合"));
      case KvToken::Kind::CloseBrace:
        if (nested) return map;
        return std::unexpected(fault("缺少键或对象未闭合"));
      case KvToken::Kind::OpenBrace:
        return std::unexpected(fault("缺少键或对象未闭合"));
      case KvToken::Kind::Text:
        break;
    }
    // Folding happens before insertion, so "Name" and "name" in one object collide as duplicates,
    // and the map holds lower-case keys for later lookups.
    lower_ascii(key.text);
    auto value = TVL_TRY(token());
    Kv kv;
    switch (value.kind) {
      case KvToken::Kind::Text:
        kv.value = std::move(value.text);
        break;
      case KvToken::Kind::OpenBrace:
        kv.value = TVL_TRY(object(depth + 1, Level::Nested));
        break;
      case KvToken::Kind::End:
      case KvToken::Kind::CloseBrace:
        return std::unexpected(fault("键后缺少值"));
    }
    // emplace leaves an existing entry alone and says so, which turns a repeated key into an error
    // instead of silently choosing one of the values.
    if (!map.emplace(std::move(key.text), std::move(kv)).second) {
      return std::unexpected(fault("重复的键"));
    }
  }
}

Result<KvMap> parse_kv(std::string_view text) {
  if (text.size() > KV_MAX_INPUT || text.find('\0') != std::string_view::npos) {
    return std::unexpected(AppError::invalid("KeyValues 超出大小限制或包含空字节"));
  }
  while (text.starts_with(kBom)) text.remove_prefix(kBom.size());
  // The parser sees the text after any byte order marks are removed, so the offsets in its errors
  // count from there.
  KvParser parser(text);
  return parser.object(0, KvParser::Level::Top);
}

Result<std::string_view> kv_text(const KvMap& map, std::string_view key) {
  const auto it = map.find(key);
  if (it == map.end() || !it->second.is_text()) {
    return std::unexpected(AppError::invalid(fmt::format("KeyValues 缺少字符串 {}", key))
                               .keyed("scan.launcher_entry_missing", {{"entry", std::string(key)}}));
  }
  // The view points into the map's own string, so the map must outlive it.
  return std::string_view(it->second.text());
}

Result<std::reference_wrapper<const KvMap>> kv_object(const KvMap& map, std::string_view key) {
  const auto it = map.find(key);
  // A missing key and a key holding text give the same error; the caller cannot tell them apart.
  if (it == map.end() || !it->second.is_object()) {
    return std::unexpected(AppError::invalid(fmt::format("KeyValues 缺少对象 {}", key))
                               .keyed("scan.launcher_entry_missing", {{"entry", std::string(key)}}));
  }
  // This borrows from the map as well, so nested lookups can be chained without copying as long as
  // the outermost map lives.
  return std::cref(it->second.object());
}

}  // namespace tvl::games
