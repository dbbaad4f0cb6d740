// The publication copy: the checks of the source, the in-place edit of
// adapter.json (or its rewrite), and the copy's re-reading.

#include "publishing/publication_copy/copy.h"

#include <algorithm>
#include <cctype>
#include <utility>
#include <vector>

#include "base/json/json.h"
#include "platform/util/util.h"
#include "publishing/publication_copy/display.h"
#include "publishing/publication_copy/text_impl.h"

namespace tvl::publication_copy {

namespace {

using detail::kMcpServers;
constexpr std::string_view kCoverMismatch = "新发布的封面必须与来源适配清单的 coverUrl 完全一致";
constexpr std::string_view kSourceChanged = "发布来源和解析时的适配包不一致";
constexpr std::string_view kTooLarge =
    "发布副本超过当前云目录可读取的大小（适配清单 256 KiB、Skill 128 KiB），请精简来源后重试";
constexpr std::string_view kCopyMismatch = "发布副本校验失败";
constexpr std::string_view kKeyMissing = "适配包键缺失";
constexpr std::string_view kNoColon = "适配包键值无效";
constexpr std::string_view kValueMissing = "适配包值缺失";
constexpr std::string_view kBadSeparator = "适配包字段分隔无效";

constexpr std::string_view kAdapterName = "adapter.json";
constexpr std::string_view kSkillName = "SKILL.md";

bool is_json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Reads the top-level object of a manifest text one member at a time,
// noting where each value lies. Each key and value is checked by the JSON
// reader on its own; errors keep their place in the whole text.
class MemberScanner {
 public:
  explicit MemberScanner(std::string_view text) : text_(text) {}

  std::size_t skip_space(std::size_t at) const {
    while (at < text_.size() && is_json_space(text_[at])) ++at;
    return at;
  }

  // The extent of the JSON value that starts at `at` (a non-space byte):
  // a string to its closing quote, an array or object to its matching
  // bracket, a literal or number to its last character. An unfinished one
  // runs to the end of the text, where the reader then refuses it.
  std::size_t value_end(std::size_t at) const {
    const char c = text_[at];
    if (c == '"') return string_end(at);
    if (c == '{' || c == '[') {
      std::size_t depth = 0;
      for (std::size_t i = at; i < text_.size(); ++i) {
        const char d = text_[i];
        if (d == '"') {
          i = string_end(i) - 1;
          if (i + 1 >= text_.size()) return text_.size();
        } else if (d == '{' || d == '[') {
          ++depth;
        } else if ((d == '}' || d == ']') && --depth == 0) {
          return i + 1;
        }
      }
      return text_.size();
    }
    std::size_t i = at;
    while (i < text_.size() && (std::isalnum(static_cast<unsigned char>(text_[i])) || text_[i] == '+' ||
                                text_[i] == '-' || text_[i] == '.'))
      ++i;
    return std::max(i, at + 1);
  }

  // The value in [at, end) read by the JSON reader.
  Result<json::Value> read(std::size_t at, std::size_t end) const {
    auto value = json::parse(text_.substr(at, end - at));
    if (!value) return fail(placed(std::move(value).error(), at));
    return value;
  }

  AppError error_at(std::string message, std::size_t at) const {
    const auto [line, column] = position(at);
    return AppError::json(std::move(message), line, column + 1);
  }

 private:
  std::size_t string_end(std::size_t at) const {
    for (std::size_t i = at + 1; i < text_.size(); ++i) {
      if (text_[i] == '\\') ++i;
      else if (text_[i] == '"') return i + 1;
    }
    return text_.size();
  }

  // Line (1-based) and the column before the byte at `at`.
  std::pair<std::size_t, std::size_t> position(std::size_t at) const {
    const std::string_view before = text_.substr(0, at);
    const auto line = 1 + static_cast<std::size_t>(std::ranges::count(before, '\n'));
    const auto nl = before.rfind('\n');
    return {line, nl == std::string_view::npos ? at : at - nl - 1};
  }

  // An error of a piece read at `at`, moved to its place in the text.
  AppError placed(AppError e, std::size_t at) const {
    const auto* j = e.json_error();
    if (!j || j->line == 0) return e;
    const auto [line, column] = position(at);
    if (j->line == 1) return AppError::json(j->message, line, column + j->column);
    return AppError::json(j->message, line + j->line - 1, j->column);
  }

  std::string_view text_;
};

struct Replacement {
  std::size_t start;
  std::size_t end;
  std::string text;
};

Result<std::string> rewritten_adapter(const plugins::GamePackage& package, const PublicationListing& listing,
                                      std::string_view version, std::string_view game_tag) {
  json::Value manifest = TVL_TRY(json::to_value(package.adapter));
  manifest.set("gameName", json::Value(game_tag));
  manifest.set("name", json::Value(listing.title));
  manifest.set("version", json::Value(version));
  std::string out;
  json::Writer w(out, json::Style::Pretty);
  w.canonical(manifest);
  TVL_TRY(w.finish());
  return out;
}

bool same_record(const plugin_publish::PublicationFile& f, std::string_view name) {
  return f.name == name && f.size == f.text.size() && f.sha256 == util::sha256_bytes(f.text);
}

}  // namespace

plugin_publish::PublicationFile file(std::string name, std::string text) {
  plugin_publish::PublicationFile f;
  f.name = std::move(name);
  f.size = text.size();
  f.sha256 = util::sha256_bytes(text);
  f.text = std::move(text);
  return f;
}

Result<plugins::Digest> adapter_digest(const plugins::GameAdapter& manifest) {
  return plugins::manifest_digest(manifest);
}

Result<std::optional<std::string>> verified_cover_url(const plugins::GamePackage& package) {
  const auto& url = package.adapter.cover_url;
  if (url && !plugins::valid_cover_url(*url))
    return fail(invalid(std::string(detail::kBadCoverUrl)).keyed("publication.cover_url_invalid", {}));
  return url;
}

Result<std::string> render_adapter(std::string_view text, const plugins::GamePackage& package,
                                   const PublicationListing& listing, std::string_view version,
                                   std::string_view game_tag) {
  const MemberScanner scan(text);
  const std::size_t open = scan.skip_space(0);
  if (open == text.size() || text[open] != '{')
    return rewritten_adapter(package, listing, version, game_tag);

  const bool set_game_name = !package.adapter.game_name;
  std::vector<Replacement> replacements;
  bool saw_game_name = false;
  std::size_t at = open + 1;
  // Up to the closing brace; what follows it is carried over unchanged.
  for (;;) {
    at = scan.skip_space(at);
    // fault: the text was read as a JSON object before
    if (at == text.size()) return fail(invalid(std::string(kKeyMissing)));
    if (text[at] != '"') return fail(scan.error_at("key must be a string", at));
    const std::size_t key_end = scan.value_end(at);
    const json::Value key = TVL_TRY(scan.read(at, key_end));
    at = scan.skip_space(key_end);
    // fault: the text was read as a JSON object before
    if (at == text.size() || text[at] != ':') return fail(invalid(std::string(kNoColon)));
    at = scan.skip_space(at + 1);
    const std::string& name = key.as_string();
    if (name == "mcpServers") return rewritten_adapter(package, listing, version, game_tag);
    // fault: the text was read as a JSON object before
    if (at == text.size() || text[at] == ',' || text[at] == '}') return fail(invalid(std::string(kValueMissing)));
    const std::size_t value_end = scan.value_end(at);
    TVL_TRY(scan.read(at, value_end));
    if (name == "name") {
      replacements.push_back({at, value_end, TVL_TRY(detail::json_string(listing.title))});
    } else if (name == "version") {
      replacements.push_back({at, value_end, TVL_TRY(detail::json_string(version))});
    } else if (name == "gameName") {
      saw_game_name = true;
      if (set_game_name) replacements.push_back({at, value_end, TVL_TRY(detail::json_string(game_tag))});
    }
    at = scan.skip_space(value_end);
    if (at < text.size() && text[at] == ',') {
      ++at;
      continue;
    }
    if (at < text.size() && text[at] == '}') break;
    // fault: the text was read as a JSON object before
    return fail(invalid(std::string(kBadSeparator)));
  }

  std::string out(text);
  for (auto r = replacements.rbegin(); r != replacements.rend(); ++r) out.replace(r->start, r->end - r->start, r->text);
  if (!saw_game_name && set_game_name) {
    const std::size_t first = scan.skip_space(open + 1);
    std::string member(text.substr(open + 1, first - open - 1));
    member.append("\"gameName\": ").append(TVL_TRY(detail::json_string(game_tag))).append(",");
    out.insert(open + 1, member);
  }
  return out;
}

Result<plugin_publish::FilePair> render_files(const plugins::GamePackage& package,
                                                     const plugin_publish::FilePair& files,
                                                     const PublicationListing& listing, std::string_view version) {
  const plugins::GameAdapter& manifest = package.adapter;
  if (!manifest.mcp_servers.empty())
    return fail(invalid(std::string(kMcpServers)).keyed("publication.mcp_servers_unsupported", {}));
  TVL_TRY(plugins::validate_version(version));
  TVL_TRY(listing.validate_text());
  const std::string game_tag =
      TVL_TRY(listing.require_game_tag(manifest.game_name ? *manifest.game_name : manifest.name));
  if (!listing.cover_png.empty())
    return fail(invalid(std::string(kCoverMismatch)).keyed("publication.cover_mismatch", {}));
  const auto cover_url = TVL_TRY(verified_cover_url(package));
  if (listing.cover_url != cover_url)
    return fail(invalid(std::string(kCoverMismatch)).keyed("publication.cover_mismatch", {}));

  const auto& [adapter_file, skill_file] = files;
  if (!same_record(adapter_file, kAdapterName) || !same_record(skill_file, kSkillName))
    return fail(AppError::conflict(std::string(kSourceChanged)).keyed("publication.source_changed", {}));
  const plugins::GameAdapter source = TVL_TRY(plugins::read_manifest(adapter_file.text));
  if (skill_file.text != package.skill_markdown)
    return fail(AppError::conflict(std::string(kSourceChanged)).keyed("publication.source_changed", {}));
  if (TVL_TRY(adapter_digest(source)) != TVL_TRY(adapter_digest(manifest)))
    return fail(AppError::conflict(std::string(kSourceChanged)).keyed("publication.source_changed", {}));

  std::string adapter_copy = TVL_TRY(render_adapter(adapter_file.text, package, listing, version, game_tag));
  std::string skill_copy = TVL_TRY(render_skill(package, listing));
  if (adapter_copy.size() > kMaxAdapterCopyBytes || skill_copy.size() > kMaxSkillCopyBytes)
    return fail(invalid(std::string(kTooLarge)).keyed("publication.copy_too_large", {}));

  const plugins::GamePackage copy = TVL_TRY(plugins::parse_package(manifest.slug, adapter_copy, skill_copy));
  const plugins::GameAdapter& a = copy.adapter;
  if (a.version != version || a.game_name != game_tag || a.name != listing.title ||
      a.cover_url != listing.cover_url || copy.skill.description != listing.summary)
    // fault: the copy is made from these very values
    return fail(invalid(std::string(kCopyMismatch)));
  return plugin_publish::FilePair{file(std::string(kAdapterName), std::move(adapter_copy)),
                                          file(std::string(kSkillName), std::move(skill_copy))};
}

}  // namespace tvl::publication_copy
