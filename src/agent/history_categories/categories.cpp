// Request categories: the sentence rules, the fixed titles and the backfill.

#include "agent/history_categories/categories.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "base/regex/regex.h"
#include "base/utf8/utf8.h"

namespace tvl::history::categories {
namespace {

// Sorts a user request or a creation title into one of four mod operations, or into none when the
// wording is not a plain order. request_category cuts out the first sentence, drops questions and
// refusals, then tries the fixed phrases, the adapter pattern and the operation pattern in that
// order. Titles go through a separate prefix table. The backfill applies both to stored
// conversations, the request first.
constexpr std::array<std::string_view, 4> kTexts = {"install", "uninstall", "remove", "adapter"};
constexpr std::size_t kMaxRequestChars = 2048;

// PCRE2 in UTF mode with Unicode properties: \b, \s and (?i) must be
// Unicode-aware here ("what是" holds no word boundary after "what").

const regex::PcreRegex& informational() {
  // Matches anywhere in the sentence and is asked first, so "怎么安装 Mod" gives no category although
  // it holds an order. 吗 counts only at the end.
  static const regex::PcreRegex kInformational = TVL_MUST(regex::PcreRegex::compile(
      "(?i)怎么|如何|怎样|为什么|为何|是否|能否|可不可以|可以吗|能不能|会不会|会影响|有什么|是什么|有哪些|[?？]|吗[，,；;\\s]*$"
      "|不要|不想|别帮|无需|不用|先不|暂不|解释|介绍|区别|教程|原理|步骤|意味着|告诉我|知道|了解|分析|检查|排查|诊断|看看|评价"
      "|总结|建议|推荐|安装失败|卸载失败|what\\b|how\\b|why\\b|explain\\b|do not\\b|don't\\b"));
  return kInformational;
}
const regex::PcreRegex& polite() {
  // Repeats, so "请帮我安装" loses both 请 and 帮我. It can match an empty lead, in which case nothing is
  // stripped.
  static const regex::PcreRegex kPolite =
      TVL_MUST(regex::PcreRegex::compile("(?i)^(?:(?:请|麻烦|帮我|替我|我想要|我想|我要|给我|please\\s+)\\s*)*"));
  return kPolite;
}
const regex::PcreRegex& adapter() {
  // 适配包 must be followed by a bracket, a separator, white space or the end: "创建适配包" matches,
  // "创建适配包模板" does not.
  static const regex::PcreRegex kAdapter = TVL_MUST(regex::PcreRegex::compile(
      "^(?:(?:为|给)[^，,；;：:]{1,40})?(?:创建|新建|制作|修改|更新|编辑)(?:一个)?(?:游戏)?(?:「[^」]{1,40}」)?适配包"
      "(?:[（(，,；;\\s]|$)|^(?:把|将)「[^」]{1,40}」适配到管理器[，,；;\\s]*$"));
  return kAdapter;
}
const regex::PcreRegex& operation() {
  // Longer actions stand before their own beginnings. With 卸载 first, "卸载并删除 X" would be read as an
  // uninstall of "并删除 X". The target ends at a comma, semicolon or colon; one longer than 64
  // characters gives no match.
  static const regex::PcreRegex kOperation = TVL_MUST(regex::PcreRegex::compile(
      "(?i)^(?:(?:在|从|根据)?截图(?:中|里|上)?)?(?:(?:下载|查找|搜索)并)?\\s*(?P<action>卸载并删除|重新安装|安装|重装|卸载|删除"
      "|移除|reinstall\\b|install\\b|uninstall\\b|remove\\b|delete\\b)\\s*(?P<target>[^，,；;：:]{1,64})(?:[，,；;：:].*)?$"));
  return kOperation;
}
const regex::PcreRegex& non_mod() {
  // Words that show the target is something other than the mod itself: "删除 Mod 日志" is about a log.
  static const regex::PcreRegex kNonMod = TVL_MUST(regex::PcreRegex::compile(
      "(?i)文件|日志|目录|文件夹|存档|适配包|驱动|浏览器|管理器|工具|\\.log\\b|\\bfile\\b|\\bfolder\\b|\\bdirectory\\b"
      "|\\blogs?\\b|列出|列举|列出来|列表|内容|流程|方式|指南|说明|后果|的记录"));
  return kNonMod;
}
const regex::PcreRegex& mod_context() {
  // "mod" must not touch another Latin letter, so "model" does not count. A Chinese neighbour is
  // fine, where \b would find no boundary: "这个mod" counts.
  static const regex::PcreRegex kModContext =
      TVL_MUST(regex::PcreRegex::compile("(?i)(?:^|[^a-z])mods?(?:$|[^a-z])|模组|归档|安装记录"));
  return kModContext;
}

// A match that hits the engine's limits counts as no match, so that the
// derivation cannot fail.
bool found(const regex::PcreRegex& re, std::string_view text) { return re.search(text).value_or(false); }

// The first `chars` characters of valid UTF-8 text.
std::string_view first_chars(std::string_view text, std::size_t chars) {
  // Steps by whole decoded characters, so the cut cannot fall inside one. request_category has
  // checked the encoding before.
  std::size_t pos = 0;
  for (std::size_t n = 0; n < chars && pos < text.size(); ++n) pos += utf8::decode(text, pos).length;
  return text.substr(0, pos);
}

std::string_view first_sentence(std::string_view text) {
  // An absent stop gives npos and leaves the cut unchanged. A question mark is no stop: it stays
  // in the sentence, where informational() finds it. Neither is ".", so "v1.2" stays whole.
  std::size_t cut = text.size();
  for (std::string_view stop : {"\n", "!", "。", "！"}) cut = std::min(cut, text.find(stop));
  return utf8::trim_white_space(text.substr(0, cut));
}

constexpr std::string_view kExplicitChoice = "我已在游戏详情中明确选择";

}  // namespace

// Indexes by the enum value, so kTexts must keep the order of Category; from_text relies on the
// same order in reverse.
std::string_view text(Category category) { return kTexts[static_cast<std::size_t>(category)]; }

std::optional<Category> from_text(std::string_view t) {
  for (std::size_t i = 0; i < kTexts.size(); ++i)
    if (kTexts[i] == t) return static_cast<Category>(i);
  return std::nullopt;
}

std::optional<Category> request_category(std::string_view request) {
  // Texts that are not UTF-8 give no category: PCRE2 refuses them anyway.
  if (!utf8::is_valid(request)) return std::nullopt;
  // Trimmed before the cut, so leading blanks neither use up the limit nor leave an empty first
  // line as the sentence.
  const std::string_view sentence =
      first_sentence(first_chars(utf8::trim_white_space(request), kMaxRequestChars));
  if (found(informational(), sentence)) return std::nullopt;
  // A sentence with this opening is decided by its fixed phrases alone; without one it gives none
  // and does not go on to the patterns.
  if (sentence.starts_with(kExplicitChoice)) {
    if (sentence.find("卸载并从管理列表删除") != std::string_view::npos) return Category::Remove;
    if (sentence.find("卸载并保留在管理中") != std::string_view::npos) return Category::Uninstall;
    if (sentence.find("为此游戏安装这一项 Mod") != std::string_view::npos) return Category::Install;
    return std::nullopt;
  }
  std::string_view stripped = sentence;
  if (auto lead = polite().first_match(sentence); lead && *lead && (*lead)->start() == 0)
    stripped = sentence.substr((*lead)->end());
  // Comes before the operation rule, whose non_mod() list refuses any target with 适配包.
  if (found(adapter(), stripped)) return Category::Adapter;

  auto m = operation().first_match(stripped);
  if (!m || !*m) return std::nullopt;
  const std::string_view target = utf8::trim_white_space((*m)->group("target").value_or(""));
  // These endings turn the action into a time or a description: "安装后 Mod 打不开" leaves the target "后
  // Mod 打不开" and is no order.
  for (std::string_view after : {"后", "前", "过", "了", "的"})
    if (target.starts_with(after)) return std::nullopt;
  if (found(non_mod(), target)) return std::nullopt;
  // The target must name a mod in some way: "安装 SkyUI" gives none, "安装 SkyUI Mod" gives Install.
  if (!found(mod_context(), target)) return std::nullopt;
  const std::string action = utf8::ascii_lower((*m)->group("action").value_or(""));
  if (action == "卸载并删除" || action == "删除" || action == "移除" || action == "remove" || action == "delete")
    return Category::Remove;
  if (action == "卸载" || action == "uninstall") return Category::Uninstall;
  // What remains are the install and reinstall words.
  return Category::Install;
}

std::optional<Category> fixed_title_category(std::string_view title) {
  static constexpr std::pair<std::string_view, Category> kTitles[] = {
      {"重新安装 Mod", Category::Install}, {"安装 Mod", Category::Install},   {"卸载 Mod", Category::Uninstall},
      {"删除 Mod", Category::Remove},      {"创建适配包", Category::Adapter}, {"修改适配包", Category::Adapter},
      {"更新适配包", Category::Adapter},
  };
  const std::string_view trimmed = utf8::trim_white_space(title);
  for (const auto& [prefix, category] : kTitles) {
    if (!trimmed.starts_with(prefix)) continue;
    // The prefix must be the whole title or end at a colon: "安装 Mod：SkyUI" gives Install, "安装 Mod
    // 失败" none.
    const std::string_view rest = trimmed.substr(prefix.size());
    if (rest.empty() || rest.starts_with(":") || rest.starts_with("：")) return category;
  }
  return std::nullopt;
}

Result<void> backfill_conversation_categories(db::Connection& conn) {
  using Row = std::tuple<std::string, std::string, std::optional<std::string>>;
  // All rows are fetched before the first update, so the updates do not disturb the query they
  // came from.
  const auto rows = TVL_TRY(conn.query_all<Row>(
      "SELECT c.id,c.title,(SELECT substr(m.content,1,2048) FROM messages m\n"
      "         WHERE m.conversation_id=c.id AND m.role='user' ORDER BY m.rowid LIMIT 1)\n"
      "         FROM conversations c WHERE c.category IS NULL"));
  for (const auto& [id, title, message] : rows) {
    std::optional<Category> category;
    // Null when the conversation has no user message. The title is consulted then, and also when
    // the message gives no category.
    if (message) category = request_category(*message);
    if (!category) category = fixed_title_category(title);
    if (!category) continue;
    TVL_TRY(conn.execute("UPDATE conversations SET category=?2 WHERE id=?1 AND category IS NULL", id,
                         text(*category)));
  }
  return {};
}

}  // namespace tvl::history::categories
