// The dependency-failure report of the Fabric loader, read strictly.

#include "diagnostics/diagnostics_fabric/failure.h"

#include <algorithm>
#include <set>
#include <tuple>

#include <fmt/format.h>

#include "diagnostics/diagnostics_fabric/fabric.h"

namespace tvl::diagnostics::fabric::failure {

namespace {

// Turns the log lines after a failure line into dependency details by walking the report at fixed
// offsets. `dependency_details` takes lines through `Lines`, checks the preamble, settles the
// language, and hands the text of a detail to `parse_required`. That splits off the depending mod
// and passes the remainder to the English or Chinese requirement parser. The resulting
// `Requirement` holds views into the log text, so `sentence` builds an owned string from it before
// the function returns. A mismatch at any step gives none, and details already collected are
// dropped with it.
constexpr std::string_view kException =
    "net.fabricmc.loader.impl.FormattedException: Some of your mods are incompatible with the game or each other!";
constexpr std::string_view kHeadingEnglish =
    "A potential solution has been determined, this may resolve your problem:";
constexpr std::string_view kHeadingChinese = "确定了一种可能的解决方法，这样做可能会解决你的问题：";
// A seventeenth detail rejects the whole report; the list is not cut short at sixteen.
constexpr std::size_t kMaxDetails = 16;
// Furthest offset from the failure line that `Lines::at` will hand out. A report whose two stack
// frames do not fit within these 64 lines gives no details.
constexpr std::size_t kWindow = 64;

// Empty text is refused, which is what makes "1." and ".5" fail in `valid_wildcard_prefix`.
bool digits(std::string_view s) {
  return !s.empty() && std::ranges::all_of(s, [](char c) { return c >= '0' && c <= '9'; });
}

// The length test keeps `open` and `close` from sharing characters, so a caller may subtract both
// lengths from the size without wrapping around.
bool enclosed(std::string_view text, std::string_view open, std::string_view close) {
  return text.size() >= open.size() + close.size() && text.starts_with(open) && text.ends_with(close);
}

// X followed by exactly one of the suffixes, X a version.
bool version_then(std::string_view text, std::initializer_list<std::string_view> suffixes) {
  // At least one suffix has to be present: a bare version such as "1.2" fails here, and a caller
  // that allows it tests for it separately.
  for (const auto suffix : suffixes)
    if (text.ends_with(suffix) && valid_version(text.substr(0, text.size() - suffix.size()))) return true;
  return false;
}

// Both suffixes are 12 bytes long, so the size test asks for at least the length of a suffix.
bool english_bound(std::string_view text) {
  return text.size() >= 12 && version_then(text, {" (inclusive)", " (exclusive)"});
}

// The Chinese wording uses full-width brackets with no space before them, unlike the English
// bounds.
bool chinese_bound(std::string_view text) { return version_then(text, {"（含）", "（不含）"}); }

// Checks the pieces between slashes one by one. For "1.0/1.1" it tests "1.0", moves `start` to 4,
// tests "1.1", finds no further slash and succeeds. A leading, doubled or trailing slash puts an
// empty piece through `valid_version`.
bool split_versions(std::string_view text) {
  for (std::size_t start = 0;;) {
    const auto slash = text.find('/', start);
    if (!valid_version(text.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start)))
      return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

// The grammar of the sentence has to agree with the list: the plural wording needs a slash, as in
// "1.0/1.1", and the singular wording must not have one.
bool present_versions(std::string_view text, bool plural) {
  if (text.empty()) return false;
  const bool has_slash = text.find('/') != std::string_view::npos;
  return has_slash == plural && split_versions(text);
}

// Reads what follows " requires ". In "version 2.0 or later of example-lib, which is missing!" the
// first " of " ends the range "version 2.0 or later", and the target is the rest. Fills
// `required_id` and `missing`; the depending mod is filled in by `parse_required`.
std::optional<Requirement> english_requirement(std::string_view requirement) {
  const auto of = requirement.find(" of ");
  if (of == std::string_view::npos) return std::nullopt;
  if (!valid_english_range(requirement.substr(0, of))) return std::nullopt;
  std::string_view target = requirement.substr(of + 4);
  constexpr std::string_view missing = ", which is missing!";
  Requirement r;
  // Tested before the label form because a missing mod is given as a bare id, without a quoted
  // name, and `label` would refuse it.
  if (target.ends_with(missing)) {
    r.required_id = target.substr(0, target.size() - missing.size());
    if (!valid_id(r.required_id)) return std::nullopt;
    r.missing = true;
    return r;
  }
  if (target.starts_with("mod ")) target.remove_prefix(4);
  const auto l = label(target);
  if (!l) return std::nullopt;
  r.required_id = l->first;
  std::string_view tail = l->second;
  constexpr std::string_view singular = ", but only the wrong version is present: ";
  constexpr std::string_view plural = ", but only the wrong versions are present: ";
  bool many = false;
  if (tail.starts_with(singular)) {
    tail.remove_prefix(singular.size());
  } else if (tail.starts_with(plural)) {
    tail.remove_prefix(plural.size());
    many = true;
  } else {
    return std::nullopt;
  }
  if (!tail.ends_with("!")) return std::nullopt;
  // The closing "!" is cut off first, as it is not part of the last version.
  if (!present_versions(tail.substr(0, tail.size() - 1), many)) return std::nullopt;
  return r;
}

// The Chinese sentence names the required mod before the range, so the order of parsing is the
// reverse of the English one. A label at the start means the mod is installed in a wrong version;
// without a label the sentence can still be the missing form with a bare id.
std::optional<Requirement> chinese_requirement(std::string_view requirement) {
  std::string_view text = requirement;
  if (text.starts_with("模组 ")) text.remove_prefix(std::string_view("模组 ").size());
  Requirement r;
  // Once a label is found, a later mismatch gives none at once and the missing form is not tried.
  if (const auto l = label(text)) {
    r.required_id = l->first;
    std::string_view tail = l->second;
    constexpr std::string_view of = " 的 ";
    constexpr std::string_view installed = "，但已经安装了的版本 ";
    constexpr std::string_view wrong = " 不对！";
    if (!tail.starts_with(of)) return std::nullopt;
    tail.remove_prefix(of.size());
    const auto at = tail.find(installed);
    if (at == std::string_view::npos || !valid_chinese_range(tail.substr(0, at))) return std::nullopt;
    tail.remove_prefix(at + installed.size());
    if (!tail.ends_with(wrong)) return std::nullopt;
    // One wording serves for one or several installed versions, so there is no plural check as in
    // `present_versions`.
    if (!split_versions(tail.substr(0, tail.size() - wrong.size()))) return std::nullopt;
    return r;
  }
  constexpr std::string_view absent = "，但没有安装它！";
  // 24 is the length of `absent` in UTF-8 bytes: eight characters of three bytes.
  if (requirement.size() < 24 || !requirement.ends_with(absent)) return std::nullopt;
  const std::string_view before = requirement.substr(0, requirement.size() - absent.size());
  const auto of = before.find(" 的 ");
  if (of == std::string_view::npos) return std::nullopt;
  r.required_id = before.substr(0, of);
  if (!valid_id(r.required_id) || !valid_chinese_range(before.substr(of + std::string_view(" 的 ").size())))
    return std::nullopt;
  r.missing = true;
  return r;
}

// The lines of the report, each checked as it is taken.
class Lines {
 public:
  // Keeps a reference to the caller's lines, so it must not outlive them. `first` is the index of
  // the failure line and `failure` its line number; the two advance together by the same offset.
  Lines(const LogLines& lines, std::size_t first, std::uint64_t failure)
      : lines_(lines), first_(first), failure_(failure) {}
  // Line a+k, when present, not truncated and in sequence.
  std::optional<LineView> at(std::size_t k) const {
    if (k == 0 || k > kWindow) return std::nullopt;
    const std::size_t i = first_ + k;
    if (i >= lines_.size()) return std::nullopt;
    const LineView l = lines_[i];
    if (l.truncated || l.number != failure_ + k) return std::nullopt;
    return l;
  }

 private:
  const LogLines& lines_;
  std::size_t first_;
  std::uint64_t failure_;
};

// Expects `mod_id` and `mod_version` to be filled in already. The versions asked for and found are
// left to the original log line, which is stored next to this text in the detail.
std::string sentence(const Requirement& r) {
  if (r.missing)
    return fmt::format("Fabric 日志记录：{} {} 所需的依赖 {} 缺失；版本要求见原始证据", r.mod_id, r.mod_version,
                       r.required_id);
  return fmt::format("Fabric 日志记录：{} {} 所需的依赖 {} 版本不匹配；要求及已发现版本见原始证据", r.mod_id,
                     r.mod_version, r.required_id);
}

}  // namespace

std::optional<std::string_view> resolution_info(std::string_view text) {
  const auto r = Record::parse(text);
  if (!r || r->thread != "main" || r->level != "INFO" || (r->logger && *r->logger != "FabricLoader/Resolution"))
    return std::nullopt;
  return r->message;
}

std::optional<std::pair<std::string_view, std::string_view>> label(std::string_view text) {
  if (!text.starts_with("'")) return std::nullopt;
  // Looks for the quote together with " (", so a name may hold an apostrophe: "'Bob's Mod' (bobs)"
  // gives the id "bobs".
  const auto close = text.find("' (", 1);
  if (close == std::string_view::npos) return std::nullopt;
  const std::string_view name = text.substr(1, close - 1);
  // The name is checked for being blank or above 128 bytes and then dropped; the result carries
  // the id first and the unread text second.
  if (name.empty() || name.size() > 128 || name.find_first_not_of(" \t\r\n") == std::string_view::npos)
    return std::nullopt;
  const auto id_start = close + 3;
  const auto id_end = text.find(')', id_start);
  if (id_end == std::string_view::npos) return std::nullopt;
  const std::string_view id = text.substr(id_start, id_end - id_start);
  if (!valid_id(id)) return std::nullopt;
  return std::make_pair(id, text.substr(id_end + 1));
}

// Matches one stack frame with an arbitrary source line number, for example "\tat
// net.fabricmc.loader.impl.FabricLoaderImpl.load(FabricLoaderImpl.java:10)". The bracket must
// follow `method` directly, so a longer method name with the same beginning fails.
bool frame(std::string_view text, std::string_view method, std::string_view file_prefix) {
  constexpr std::string_view start = "\tat net.fabricmc.loader.impl.";
  if (!text.starts_with(start)) return false;
  text.remove_prefix(start.size());
  if (!text.starts_with(method)) return false;
  text.remove_prefix(method.size());
  if (!text.starts_with("(")) return false;
  text.remove_prefix(1);
  const auto close = text.find(')');
  if (close == std::string_view::npos) return false;
  const std::string_view source = text.substr(0, close);
  if (!source.starts_with(file_prefix) || source.size() <= file_prefix.size() ||
      !digits(source.substr(file_prefix.size())))
    return false;
  const std::string_view after = text.substr(close + 1);
  // A frame may carry a trailing origin such as " [a.jar]" or " ~[a.jar]"; other trailing text is
  // refused.
  return after.empty() || ((after.starts_with(" [") || after.starts_with(" ~")) && after.ends_with("]"));
}

// Accepts one or two numeric parts: "1" and "1.20" pass, "1.20.1" fails because the part after the
// first dot contains another dot.
bool valid_wildcard_prefix(std::string_view text) {
  const auto dot = text.find('.');
  if (dot == std::string_view::npos) return digits(text);
  return digits(text.substr(0, dot)) && digits(text.substr(dot + 1));
}

bool valid_english_range(std::string_view t) {
  if (t == "any version") return true;
  if (t.starts_with("version ")) {
    const std::string_view v = t.substr(8);
    if (valid_version(v) || version_then(v, {" or later", " or earlier"})) return true;
  }
  constexpr std::string_view between = "any version between ";
  if (t.starts_with(between)) {
    const std::string_view bounds = t.substr(between.size());
    const auto a = bounds.find(" and ");
    if (a != std::string_view::npos && english_bound(bounds.substr(0, a)) && english_bound(bounds.substr(a + 5)))
      return true;
  }
  // 4 and 10 are the lengths of "any " and ".x version". For "any 1.20.x version", 18 bytes long,
  // that leaves the 4 bytes "1.20".
  if (enclosed(t, "any ", ".x version") && valid_wildcard_prefix(t.substr(4, t.size() - 4 - 10))) return true;
  constexpr std::string_view before = "any version before ";
  constexpr std::string_view after = "any version after ";
  if (t.starts_with(before) && valid_version(t.substr(before.size()))) return true;
  if (t.starts_with(after) && valid_version(t.substr(after.size()))) return true;
  return false;
}

bool valid_chinese_range(std::string_view t) {
  constexpr std::string_view from = "从 ";
  constexpr std::string_view any_of = "的任意版本";
  // This form is decided here without falling through to the others. The opening and closing texts
  // cannot overlap, since the closing one contains neither the first character nor the space of
  // the opening one, so the length subtraction cannot wrap.
  if (t.starts_with(from) && t.ends_with(any_of)) {
    const std::string_view bounds = t.substr(from.size(), t.size() - from.size() - any_of.size());
    constexpr std::string_view to = "到 ";
    const auto at = bounds.find(to);
    return at != std::string_view::npos && chinese_bound(bounds.substr(0, at)) &&
           chinese_bound(bounds.substr(at + to.size()));
  }
  constexpr std::string_view series_open = "任意 ";
  constexpr std::string_view series_close = ".x 版本";
  if (enclosed(t, series_open, series_close) &&
      valid_wildcard_prefix(t.substr(series_open.size(), t.size() - series_open.size() - series_close.size())))
    return true;
  if (t == "任意版本") return true;
  // The suffixes begin with a space and contain no other, so at most one of them can match a given
  // text and their order does not matter.
  return version_then(t, {" 版本", " 以上任意版本", " 及以上版本", " 以下任意版本", " 及以下版本"});
}

std::optional<Locale> from_solution_heading(std::string_view text) {
  if (text == kHeadingEnglish) return Locale::English;
  if (text == kHeadingChinese) return Locale::Chinese;
  return std::nullopt;
}

bool is_suggestion(Locale locale, std::string_view text) {
  const std::string_view start = locale == Locale::English ? "\t - You need to install " : "\t - 你需要安装 ";
  const std::string_view mark = locale == Locale::English ? "." : "。";
  if (!text.starts_with(start)) return false;
  const std::string_view rest = text.substr(start.size());
  // Something has to stand between the opening words and the full stop, but what it says is not
  // examined.
  return rest.size() > mark.size() && rest.ends_with(mark);
}

// Example: "Mod 'Example' (example) 1.0 requires any version of example-lib, which is missing!"
// loses "Mod ", `label` yields "example" and leaves " 1.0 requires ...", the relation word ends
// the version "1.0", and the remainder goes to the parser for the locale. The views in the result
// point into `text`.
std::optional<Requirement> parse_required(Locale locale, std::string_view text) {
  const std::string_view prefix = locale == Locale::English ? "Mod " : "模组 ";
  const std::string_view relation = locale == Locale::English ? " requires " : " 需要 ";
  if (text.starts_with(prefix)) text.remove_prefix(prefix.size());
  const auto l = label(text);
  if (!l) return std::nullopt;
  std::string_view rest = l->second;
  if (!rest.starts_with(" ")) return std::nullopt;
  rest.remove_prefix(1);
  const auto at = rest.find(relation);
  if (at == std::string_view::npos) return std::nullopt;
  const std::string_view version = rest.substr(0, at);
  if (!valid_version(version)) return std::nullopt;
  const std::string_view requirement = rest.substr(at + relation.size());
  if (requirement.size() > 512) return std::nullopt;
  auto r = locale == Locale::English ? english_requirement(requirement) : chinese_requirement(requirement);
  if (!r) return std::nullopt;
  r->mod_id = l->first;
  r->mod_version = version;
  return r;
}

std::optional<std::vector<FabricDetail>> dependency_details(const DiagnosticFile& file, std::uint64_t failure_line) {
  // Finds the failure line by its number, as its index in the stored lines differs from it.
  const auto first = std::ranges::find_if(file.lines, [&](const LineView& l) { return l.number == failure_line; });
  if (first == file.lines.end()) return std::nullopt;
  const Lines lines(file.lines, static_cast<std::size_t>(first - file.lines.begin()), failure_line);
  const auto info = [&](std::size_t k) -> std::optional<std::string_view> {
    const auto l = lines.at(k);
    if (!l) return std::nullopt;
    return resolution_info(l->text);
  };

  const auto immediate = info(1);
  if (!immediate || !enclosed(*immediate, "Immediate reason: [", "]")) return std::nullopt;
  const auto reason = info(2);
  if (!reason || !enclosed(*reason, "Reason: [", "]")) return std::nullopt;
  auto fix = info(3);
  if (!fix) return std::nullopt;
  // `c` is the offset of the fix line, and the later offsets are counted from it. Without an
  // environment line the error record is at 4, the exception at 5 and the first line after them at
  // 6; with one they move to 5, 6 and 7.
  std::size_t c = 3;
  if (fix->size() >= 30 &&
      (fix->starts_with("CLIENT environment disabled: [") || fix->starts_with("SERVER environment disabled: ["))) {
    c = 4;
    fix = info(4);
    if (!fix) return std::nullopt;
  }
  bool has_fix = false;
  if (*fix == "No fix?") {
    has_fix = false;
  } else if (enclosed(*fix, "Fix: add [", "]") && fix->find("], remove [") != std::string_view::npos &&
             fix->find("], replace [") != std::string_view::npos) {
    has_fix = true;
  } else {
    return std::nullopt;
  }
  const auto error = lines.at(c + 1);
  if (!error) return std::nullopt;
  const auto record = Record::parse(error->text);
  if (!record || !record->is() || record->message != "Incompatible mods found!") return std::nullopt;
  const auto exception = lines.at(c + 2);
  if (!exception || exception->text != kException) return std::nullopt;

  // With a fix the heading settles the language; without one it stays open until the first detail
  // is parsed.
  std::optional<Locale> locale;
  std::size_t k = c + 3;
  if (has_fix) {
    const auto heading = lines.at(k);
    if (!heading) return std::nullopt;
    locale = from_solution_heading(heading->text);
    if (!locale) return std::nullopt;
    ++k;
    // At least one proposed change must follow the heading. `k` stays on it, so the loop below
    // reads the same line again.
    const auto change = lines.at(k);
    if (!change || change->text.size() < 4 || !change->text.starts_with("\t - ")) return std::nullopt;
    // Skips the proposed changes and their nested lines until the line that opens the details. It
    // ends at the latest when `at` runs out of window or lines.
    for (;;) {
      const auto l = lines.at(k);
      if (!l) return std::nullopt;
      if (l->text.starts_with("\t - ") || l->text.starts_with("\t\t - ")) {
        ++k;
        continue;
      }
      if (l->text != (*locale == Locale::English ? "More details:" : "更多信息：")) return std::nullopt;
      ++k;
      break;
    }
  }

  // Details are indented by a tab under a fix heading and start at the margin without one.
  const std::string_view prefix = has_fix ? "\t - " : " - ";
  std::vector<FabricDetail> details;
  // Holds views into the lines of `file`, which stay in place for the whole call. A repeated
  // combination of mod, version and required id rejects the report.
  std::set<std::tuple<std::string_view, std::string_view, std::string_view>> seen;
  for (;;) {
    const auto l = lines.at(k);
    // Running out of lines is a failure here, not the end of the list, because the stack frames
    // still have to come.
    if (!l) return std::nullopt;
    if (!l->text.starts_with(prefix)) break;
    const std::string_view sentence_text = std::string_view(l->text).substr(prefix.size());
    std::optional<Requirement> r;
    // After the language is known the other one is not tried, so a report that mixes both is
    // refused.
    if (locale) {
      r = parse_required(*locale, sentence_text);
    } else if ((r = parse_required(Locale::English, sentence_text))) {
      locale = Locale::English;
    } else if ((r = parse_required(Locale::Chinese, sentence_text))) {
      locale = Locale::Chinese;
    }
    if (!r) return std::nullopt;
    if (details.size() == kMaxDetails) return std::nullopt;
    if (!seen.emplace(r->mod_id, r->mod_version, r->required_id).second) return std::nullopt;
    details.push_back({LogLine(*l), sentence(*r)});
    ++k;
    // Without a common fix, a detail is followed by its own suggestion line. `locale` is set by
    // now, since a parsed detail is needed to get here.
    if (!has_fix) {
      const auto suggestion = lines.at(k);
      if (!suggestion || !is_suggestion(*locale, suggestion->text)) return std::nullopt;
      ++k;
    }
  }
  if (details.empty()) return std::nullopt;
  // The two frames must follow directly after the last detail, which shows that the list was read
  // to its end.
  const auto first_frame = lines.at(k);
  const auto second_frame = lines.at(k + 1);
  if (!first_frame || !second_frame || !frame(first_frame->text, "FormattedException.ofLocalized", "FormattedException.java:") ||
      !frame(second_frame->text, "FabricLoaderImpl.load", "FabricLoaderImpl.java:"))
    return std::nullopt;
  return details;
}

}  // namespace tvl::diagnostics::fabric::failure
