// The diagnosis rules: keyword signals, Plugins.txt entries, analyzer
// results, install-record files, and the closing step.

#include <emmintrin.h>
#include <errno.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <set>
#include <fmt/format.h>

#include "base/paths/paths.h"
#include "base/utf8/control.h"
#include "base/utf8/utf8.h"
#include "diagnostics/diagnostics_pages/rules.h"
#include "games/plugins/plugins.h"

namespace tvl::diagnostics {

namespace fs = std::filesystem;

namespace {

// The first two texts open the unknowns of each diagnosis made by diagnose_collected, whatever was
// read. The rest are added at its end, each under its own condition. They describe the limits of
// the check and back no cause, so they leave the status alone.
constexpr std::string_view kAlwaysFirst = "没有运行游戏或校验加载器 ABI；没有完整依赖解算、存档兼容性验证或自动排序。";
constexpr std::string_view kAlwaysSecond =
    "没有读取聊天/工具历史作为游戏故障证据，也没有将诊断结果写入历史；由调用方按会话权限记录。";
constexpr std::string_view kBethesdaScope =
    "插件诊断只在有界范围内读取 Plugins.txt 声明的 loose 插件 TES4 MAST；不验证 MO2/VFS、非默认配置、归档/BSA/BA2、ESL "
    "slot 或完整有效顺序。";
constexpr std::string_view kBg3Scope =
    "BG3 modsettings.lsx 只核对配置内部的 UUID/LSX 结构；不映射 PAK、不验证依赖、实际顺序或加载状态。";
constexpr std::string_view kIssues = "部分适配日志或顺序根未登记/不可读，不能据此断言加载器缺失。";
constexpr std::string_view kNotRead = "部分文件缺失、拒绝读取、为二进制或编码不支持；具体状态见 files，不能将其当作无错误日志。";
constexpr std::string_view kTruncated = "证据受到文件、字节、行数或目录项上限限制；未检查部分内容。";
constexpr std::string_view kNoContent = "没有读取到非空日志/顺序内容；无法确认本次故障。";

// One keyword pattern. The text must be lower case, because it is compared with lowered lines, and
// at least two bytes long, because the index is keyed by its first two bytes.
struct Phrase {
  std::string_view text;
  KeywordGroup group;
  std::string_view slug;  // empty: every adapter
};

// Order within the table does not decide a match: keyword_group ranks by the value of the group.
// The index stores positions as one byte, so the table must stay within 256 entries.
constexpr std::array kPhrases = {
    Phrase{"no errors", KeywordGroup::Negation, {}},
    Phrase{"0 errors", KeywordGroup::Negation, {}},
    Phrase{"no missing dependencies", KeywordGroup::Negation, {}},
    Phrase{"all dependencies satisfied", KeywordGroup::Negation, {}},
    Phrase{"no version mismatch", KeywordGroup::Negation, {}},
    Phrase{"unsupported runtime", KeywordGroup::Version, {}},
    Phrase{"runtime version mismatch", KeywordGroup::Version, {}},
    Phrase{"wrong game version", KeywordGroup::Version, {}},
    Phrase{"incompatible version", KeywordGroup::Version, {}},
    Phrase{"compiled against a different version", KeywordGroup::Version, {}},
    Phrase{"newer version of skyrim", KeywordGroup::Version, {}},
    Phrase{"newer version of fallout", KeywordGroup::Version, {}},
    Phrase{"unsupported version", KeywordGroup::Version, {}},
    Phrase{"requires version", KeywordGroup::Version, {}},
    Phrase{"unsupportedclassversionerror", KeywordGroup::Version, "minecraft-java"},
    Phrase{"requires java", KeywordGroup::Version, "minecraft-java"},
    Phrase{"class file version", KeywordGroup::Version, "minecraft-java"},
    Phrase{"missing dependency", KeywordGroup::Dependency, {}},
    Phrase{"missing dependencies", KeywordGroup::Dependency, {}},
    Phrase{"requires the following mods", KeywordGroup::Dependency, {}},
    Phrase{"could not find required mod", KeywordGroup::Dependency, {}},
    Phrase{"missing master", KeywordGroup::Dependency, {}},
    Phrase{"mandatory dependencies", KeywordGroup::Dependency, {}},
    Phrase{"mod resolution encountered an incompatible mod set", KeywordGroup::Dependency, {}},
    Phrase{"requires mods which aren't installed", KeywordGroup::Dependency, "stardew-valley"},
    Phrase{"incompatible mods found", KeywordGroup::Dependency, "minecraft-java"},
    Phrase{"filenotfoundexception", KeywordGroup::MissingFile, {}},
    Phrase{"no such file or directory", KeywordGroup::MissingFile, {}},
    Phrase{"file not found", KeywordGroup::MissingFile, {}},
    Phrase{"could not find file", KeywordGroup::MissingFile, {}},
    Phrase{"missing file", KeywordGroup::MissingFile, {}},
    Phrase{"failed to load", KeywordGroup::Loader, {}},
    Phrase{"could not load", KeywordGroup::Loader, {}},
    Phrase{"loader not found", KeywordGroup::Loader, {}},
    Phrase{"not loaded", KeywordGroup::Loader, {}},
    Phrase{"skipped mods", KeywordGroup::Loader, {}},
    Phrase{"failed to initialize", KeywordGroup::Loader, {}},
};

// The phrases by their first two bytes, so that a line is scanned once and
// only the few phrases that could start at a position are compared there.
struct PhraseIndex {
  std::array<std::vector<std::uint8_t>, 65536> by_prefix;
  // A bit per prefix that starts a phrase: most positions of a line start
  // none, and the bits fit in the cache where the lists do not.
  std::array<std::uint64_t, 1024> starts{};
  // The key is the first byte times 256 plus the second, and the bit for a key lies in word key /
  // 64 at position key % 64. For "no" the key is 0x6E6F = 28271, which gives word 441, bit 47.
  // Phrases that share a prefix, such as "no errors" and "not loaded", land in the same list.
  PhraseIndex() {
    for (std::size_t i = 0; i < kPhrases.size(); ++i) {
      const auto t = kPhrases[i].text;
      const unsigned key = static_cast<unsigned char>(t[0]) << 8 | static_cast<unsigned char>(t[1]);
      by_prefix[key].push_back(static_cast<std::uint8_t>(i));
      starts[key >> 6] |= std::uint64_t{1} << (key & 63);
    }
  }
  bool any(unsigned key) const { return (starts[key >> 6] >> (key & 63) & 1) != 0; }
};
// Built on the first call and shared read-only afterwards. Initialisation of a function-local
// static is thread-safe in C++, so concurrent diagnoses need no lock.
const PhraseIndex& phrase_index() {
  static const PhraseIndex index;
  return index;
}

bool ascii_alnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

struct Rule {
  CauseKind kind;
  std::string_view summary;
};
// Expects a group that stands for a problem. None and Negation would fall into the default and be
// reported as loader failures, so keyword_rules drops them before calling.
Rule rule_of(KeywordGroup group) {
  switch (group) {
    case KeywordGroup::Version: return {CauseKind::Version, SUMMARY_VERSION};
    case KeywordGroup::Dependency: return {CauseKind::Dependency, SUMMARY_DEPENDENCY};
    case KeywordGroup::MissingFile: return {CauseKind::MissingFile, SUMMARY_MISSING_FILE};
    default: return {CauseKind::Loader, SUMMARY_LOADER};
  }
}

// The Fabric start-up step: the evidence of the first latest.log listed,
// and its dependency failure. Returns the detail line numbers already filed.
std::vector<std::uint64_t> fabric_startup(const Context& context, const ReadOptions& options, Diagnosis& d,
                                          const Analyzers* analyzers, const DiagnosticFile** latest) {
  // Stays empty on each early return, which makes keyword_rules look at every complete line of the
  // log.
  std::vector<std::uint64_t> detail_lines;
  if (context.adapter.slug != "minecraft-java" || d.logs.files.empty()) return detail_lines;
  const fs::path expected = context.game_root / "logs" / "latest.log";
  // The first matching record wins, and `latest` will point into d.logs.files. That vector must
  // therefore not be resized or moved while the caller still compares against the pointer.
  const auto it = std::ranges::find_if(
      d.logs.files, [&](const DiagnosticFile& f) { return f.kind == FileKind::Log && paths::same_path(f.file, expected); });
  if (it == d.logs.files.end()) return detail_lines;
  *latest = &*it;
  // Without an analyzer result there is no failure to file. A latest.log that was listed but not
  // read still gets "unavailable" evidence, provided analyzers were passed in.
  if (it->fabric_evidence) {
    d.fabric_startup = it->fabric_evidence->evidence;
  } else {
    if (it->status != ReadStatus::Read && analyzers) d.fabric_startup = analyzers->fabric_unavailable(it->modified_at);
    return detail_lines;
  }
  if (const auto& failure = it->fabric_evidence->failure) {
    // A failure without details is filed once, at its own line with the general summary. Otherwise
    // each detail is filed with its own sentence, and its line number is remembered so that the
    // keyword rules do not file the same line again as a mere heuristic.
    if (failure->details.empty()) {
      d.add(options, CauseKind::Dependency, Basis::Observed, it->file, failure->line.number, failure->line.text,
            "fabric_startup", SUMMARY_FABRIC_FAILURE);
    } else {
      for (const auto& detail : failure->details) {
        d.add(options, CauseKind::Dependency, Basis::Observed, it->file, detail.line.number, detail.line.text,
              "fabric_dependency", detail.sentence);
        detail_lines.push_back(detail.line.number);
      }
    }
  }
  return detail_lines;
}

// Files at most one piece of evidence per line, under the group that keyword_group picks. The
// basis is Heuristic, because a phrase in a log only hints at a cause.
void keyword_rules(const Context& context, const ReadOptions& options, Diagnosis& d, const DiagnosticFile& file,
                   const std::vector<std::uint64_t>& skip_lines) {
  std::string lower;  // one buffer for every line
  const std::filesystem::path path(file.file);  // made once, not for every piece of evidence
  for (const auto& line : file.lines) {
    // A cut line is skipped whole: the missing part could hold a negation that would change the
    // verdict.
    if (line.truncated) continue;
    if (!skip_lines.empty() && std::ranges::find(skip_lines, line.number) != skip_lines.end()) continue;
    lower_into(line.text, lower);
    const KeywordGroup group = keyword_group(lower, context.adapter.slug);
    if (group == KeywordGroup::None || group == KeywordGroup::Negation) continue;
    const Rule rule = rule_of(group);
    d.add(options, rule.kind, Basis::Heuristic, path, line.number, line.text, "log", rule.summary);
  }
}

// Returns its own copy, which lets a caller assign the result back to the very string it trimmed,
// as plugins_rules does after removing the '*'.
std::string trim_unicode(std::string_view s) { return std::string(utf8::trim_white_space(s)); }

// Looks only at the text after the last dot, ignoring ASCII case: "Foo.ESP" passes, "Foo.esp.bak"
// does not. A dot in first position is refused, since ".esp" has no name before it.
bool plugin_extension(std::string_view name) {
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  const std::string ext = utf8::ascii_lower(name.substr(dot + 1));
  return ext == "esp" || ext == "esm" || ext == "esl";
}

// Checks each entry in stages: name, duplicate, then presence on disk for enabled entries only. If
// the data root cannot be resolved, one unknown replaces all entry checks, but the analyzer
// results at the end are still taken over.
void plugins_rules(const Context& context, const ReadOptions& options, Diagnosis& d, const DiagnosticFile& file) {
  auto data = context.root("data");
  if (!data) {
    d.unknown(data.error().display());
  } else {
    // Holds lowered names, enabled or not, so "*Foo.esp" followed by "foo.ESP" reports the second
    // line as a duplicate.
    std::set<std::string> seen;
    for (const auto& line : file.lines) {
      if (line.truncated) continue;
      std::string entry = trim_unicode(line.text);
      if (entry.empty() || entry.front() == '#') continue;
      // A leading '*' marks an enabled entry. Trimming again after it makes "* Foo.esp" and
      // "*Foo.esp" the same name. A lone '*' leaves an empty name, which the extension test below
      // refuses.
      const bool enabled = entry.front() == '*';
      if (enabled) entry = trim_unicode(std::string_view(entry).substr(1));
      const auto add = [&](CauseKind kind, std::string_view summary) {
        d.add(options, kind, Basis::Observed, file.file, line.number, line.text, "load_order", summary);
      };
      // Only a bare plugin name goes further. This must come before the entry is joined to the
      // data directory, so that a line of the list cannot choose a path elsewhere or in a
      // subdirectory.
      if (!plugins::validate_relative_path(entry, plugins::DotPath::Refused) || entry.find('/') != std::string::npos ||
          !plugin_extension(entry)) {
        add(CauseKind::LoadOrder, SUMMARY_UNSAFE_PLUGIN);
        continue;
      }
      // A duplicate is reported and then still checked on disk, so one line can yield two pieces
      // of evidence.
      if (!seen.insert(lowered(entry)).second) add(CauseKind::LoadOrder, SUMMARY_DUPLICATE_PLUGIN);
      if (!enabled) continue;
      const fs::path path = *data / entry;
      auto guarded = context.guard(path);
      // Separates "the file is not there", which is an observed finding, from errors that merely
      // prevented the check and become unknowns.
      const auto absent = [](const AppError& e) {
        return e.io_error() && e.io_error()->code == std::errc::no_such_file_or_directory;
      };
      // The guard can itself fail with not-found. That counts as an absent plugin, just like
      // ENOENT from lstat below.
      if (!guarded) {
        if (absent(guarded.error())) add(CauseKind::MissingFile, SUMMARY_PLUGIN_ABSENT);
        else d.unknown(fmt::format("无法校验插件 {}: {}", entry, guarded.error().display()));
        continue;
      }
      struct stat st {};
      if (::lstat(path.c_str(), &st) != 0) {
        if (errno == ENOENT) add(CauseKind::MissingFile, SUMMARY_PLUGIN_ABSENT);
        else
          d.unknown(fmt::format("无法校验插件 {}: {}", entry,
                                AppError::io_errno(errno, error::op("lstat", path)).display()));
        continue;
      }
      // lstat does not follow a final symbolic link, so a link is judged as a link and reported
      // here, as is a directory.
      if (!S_ISREG(st.st_mode)) add(CauseKind::MissingFile, SUMMARY_PLUGIN_NOT_REGULAR);
    }
  }
  // With several such files the evidence of the last one stays, while the findings of all of them
  // are added.
  if (file.bethesda_evidence) {
    d.bethesda_plugins = file.bethesda_evidence->evidence;
    for (const auto& finding : file.bethesda_evidence->findings) finding->add_to(d, options);
  }
}

// Handles the three states of the variant: a failure text becomes an unknown, a batch becomes
// evidence, and the empty state adds nothing, which is why it can be called for any file that was
// read.
void bg3_results(const ReadOptions& options, Diagnosis& d, const DiagnosticFile& file) {
  if (const auto* failure = std::get_if<std::string>(&file.bg3_findings)) {
    d.unknown(*failure);
    return;
  }
  if (const auto* findings = std::get_if<std::vector<Bg3Finding>>(&file.bg3_findings)) {
    for (const auto& finding : *findings) {
      // A finding whose line is not among the lines kept is still filed under its number, with
      // empty text.
      const auto line = std::ranges::find_if(file.lines, [&](const LineView& l) { return l.number == finding.line; });
      d.add(options, CauseKind::LoadOrder, Basis::Observed, file.file, finding.line,
            line == file.lines.end() ? std::string_view() : line->text, "load_order",
            finding.sentence);
    }
  }
}

// The order here is the order in which suggestions appear, not the order of the causes.
// CauseKind::Unknown has no entry, so the nothing-recognised cause never brings a suggestion.
constexpr std::array<std::pair<CauseKind, std::string_view>, 6> kRepairs = {{
    {CauseKind::Loader, "核对实际启动方式、加载器安装说明和失败上下文；不要仅凭缺失日志安装加载器。"},
    {CauseKind::Version, "记录游戏、加载器、Java/原生运行时和模组的实际版本，按作者兼容表核对；不猜测应升级还是降级。"},
    {CauseKind::Dependency, "核对依赖名称、来源、版本约束和启用状态；安装包来源及授权确认后另生成事务计划。"},
    {CauseKind::MissingFile, "核对安装记录和来源包；有已验证来源时再输出逐文件 FileOps 计划。不要复制未知日志路径。"},
    {CauseKind::LoadOrder, "备份并核对当前插件列表、依赖与官方固定顺序；本诊断不执行排序或重写列表。"},
    {CauseKind::Transaction, "先检查待恢复/失败事务及其 journal，使用现有恢复流程；诊断不会自动回滚或声称恢复完成。"},
}};

}  // namespace

// `text` must not view `out`, because `out` is resized before the text is read. The ASCII part is
// written by index; once a byte above ASCII appears the rest is appended, since a lowered
// character may differ in length from its source.
void lower_into(std::string_view text, std::string& out) {
  // ASCII text, 16 bytes at a time; from the first byte above ASCII on,
  // character by character.
  out.resize(text.size());
  const std::size_t n = text.size();
  std::size_t pos = 0;
  // Builds a mask of all ones in the lanes holding 'A' to 'Z' and adds 32 only there: 'Q' (81)
  // becomes 'q' (113), while '[' (91) stays. The signed comparison fits because only blocks of
  // pure ASCII reach it.
  const auto lower16 = [](__m128i v) {
    const __m128i upper = _mm_and_si128(_mm_cmpgt_epi8(v, _mm_set1_epi8('A' - 1)), _mm_cmplt_epi8(v, _mm_set1_epi8('Z' + 1)));
    return _mm_add_epi8(v, _mm_and_si128(upper, _mm_set1_epi8(32)));
  };
  for (; pos + 16 <= n; pos += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + pos));
    // The mask collects the top bit of each byte, so anything but zero means a byte above ASCII
    // somewhere in the block. The block is left unwritten for the byte loop.
    if (_mm_movemask_epi8(v) != 0) break;
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out.data() + pos), lower16(v));
  }
  // Finishes the tail shorter than 16 bytes, or the ASCII bytes at the front of the block that
  // stopped the loop above.
  for (; pos < n && static_cast<unsigned char>(text[pos]) < 0x80; ++pos) {
    const char c = text[pos];
    out[pos] = c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
  }
  // Drops the part not written yet but keeps the capacity, so that the appends below continue
  // exactly after the lowered prefix.
  out.resize(pos);
  while (pos < n) {
    // An ASCII run is lowered in place once appended whole: a call a byte
    // would cost more than the byte.
    std::size_t end = pos;
    while (end < text.size() && static_cast<unsigned char>(text[end]) < 0x80) ++end;
    if (end > pos) {
      const std::size_t at = out.size();
      out.append(text.substr(pos, end - pos));
      for (std::size_t i = at; i < out.size(); ++i) {
        if (out[i] >= 'A' && out[i] <= 'Z') out[i] = static_cast<char>(out[i] + 32);
      }
      pos = end;
      continue;
    }
    // Apart from the two special characters the bytes are copied as they are, so "É" stays "É".
    // U+212A shrinks from three bytes to one and U+0130 grows from two to three, hence offsets in
    // `out` need not match those in `text`.
    const auto d = utf8::decode(text, pos);
    if (d.cp == 0x212A) out.push_back('k');          // KELVIN SIGN
    else if (d.cp == 0x0130) out += "i\xCC\x87";     // LATIN CAPITAL LETTER I WITH DOT ABOVE
    else out.append(text.substr(pos, d.length));
    pos += d.length;
  }
}

std::string lowered(std::string_view text) {
  std::string out;
  lower_into(text, out);
  return out;
}

// The smallest group value wins, wherever its phrase stands. In "failed to load: missing
// dependency" Loader is found first and Dependency then replaces it. The text must already be
// lowered.
KeywordGroup keyword_group(std::string_view text, std::string_view adapter_slug) {
  const auto& index = phrase_index();
  KeywordGroup best = KeywordGroup::None;
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  unsigned key = text.empty() ? 0 : bytes[0];
  // Written as pos + 1 < size so that empty and one-byte texts end at once, without an unsigned
  // subtraction wrapping round.
  for (std::size_t pos = 0; pos + 1 < text.size(); ++pos) {
    // The two bytes at pos, carried over from the previous position.
    key = (key << 8 | bytes[pos + 1]) & 0xFFFF;
    if (!index.any(key)) continue;
    const auto& candidates = index.by_prefix[key];
    for (const auto i : candidates) {
      const Phrase& p = kPhrases[i];
      // Negation ranks below every problem group and so still passes this test. That is why the
      // scan goes on to the end of the line after a problem phrase was found.
      if (best != KeywordGroup::None && p.group >= best) continue;
      if (!p.slug.empty() && p.slug != adapter_slug) continue;
      // compare stops at the end of the text, so a phrase cut off by the line's end is simply
      // unequal.
      if (text.compare(pos, p.text.size(), p.text) != 0) continue;
      if (p.group == KeywordGroup::Negation) {
        const std::size_t end = pos + p.text.size();
        // "no errors," counts because a comma follows, "no errorsx" does not. One valid negation
        // settles the whole line, even if a problem phrase came earlier.
        if ((pos > 0 && ascii_alnum(text[pos - 1])) || (end < text.size() && ascii_alnum(text[end]))) continue;
        return KeywordGroup::Negation;
      }
      best = p.group;
    }
  }
  return best;
}

// Runs the Fabric step, then the rules for each file, then the statements about scope, and closes
// with finish_diagnosis. Files that were not read skip the rules but still count in the scope
// statements.
Result<Diagnosis> diagnose_collected(const Context& context, std::string_view game_id, const ReadOptions& options,
                                     LogReport report, const runtime::CancellationToken& cancel,
                                     const Analyzers* analyzers) {
  Diagnosis d;
  d.game_id = std::string(game_id);
  d.logs = std::move(report);
  d.unknowns = {std::string(kAlwaysFirst), std::string(kAlwaysSecond)};
  const DiagnosticFile* latest = nullptr;
  // Must follow the move of the report into d.logs, as `latest` points into that list, and precede
  // the loop, which needs the lines already filed.
  const auto detail_lines = fabric_startup(context, options, d, analyzers, &latest);
  const auto load_order = context.adapter.load_order.kind;
  for (const auto& file : d.logs.files) {
    // Cancelling discards what was gathered so far; no partial diagnosis is returned.
    if (cancel.is_cancelled()) return fail(AppError::cancelled());
    if (file.status != ReadStatus::Read) continue;
    if (file.kind == FileKind::Log)
      keyword_rules(context, options, d, file, &file == latest ? detail_lines : std::vector<std::uint64_t>{});
    if (file.kind == FileKind::LoadOrder && load_order == plugins::LoadOrderKind::BethesdaPlugins)
      plugins_rules(context, options, d, file);
    bg3_results(options, d, file);
  }
  if (load_order == plugins::LoadOrderKind::BethesdaPlugins) d.unknown(kBethesdaScope);
  if (load_order == plugins::LoadOrderKind::Bg3ModSettings) d.unknown(kBg3Scope);
  const auto& files = d.logs.files;
  if (!d.logs.issues.empty()) d.unknown(kIssues);
  if (std::ranges::any_of(files, [](const auto& f) { return f.status != ReadStatus::Read; })) d.unknown(kNotRead);
  if (d.logs.truncated) d.unknown(kTruncated);
  // A file that was read but has no lines does not count as content.
  if (!std::ranges::any_of(files, [](const auto& f) { return f.status == ReadStatus::Read && !f.lines.empty(); }))
    d.unknown(kNoContent);
  finish_diagnosis(d);
  return d;
}

// Safe to repeat because it first removes the placeholder it may have added earlier. Without that,
// a page that gained a real cause later would keep both.
void finish_diagnosis(Diagnosis& d) {
  std::erase_if(d.causes, [](const Cause& c) { return c.kind == CauseKind::Unknown; });
  d.repair_suggestions.clear();
  // Gives at most one suggestion per kind, however many causes share it.
  for (const auto& [kind, description] : kRepairs) {
    if (std::ranges::any_of(d.causes, [k = kind](const Cause& c) { return c.kind == k; }))
      d.repair_suggestions.push_back({kind, std::string(description), true, std::nullopt});
  }
  // The placeholder is added last and leaves the status untouched, so it never counts as a
  // finding.
  if (!d.causes.empty()) d.status = "findings";
  else d.causes.push_back({CauseKind::Unknown, Basis::Unknown, std::string(SUMMARY_NOTHING), {}});
}

// Only a file known to be absent becomes a cause. A malformed record, a refused path or a failed
// check is an unknown, because none of these shows that the file is missing.
void inspect_install_file(const Context& context, const ReadOptions& options, Diagnosis& d,
                          std::string_view install_id, const json::Value& entry) {
  const std::string* text = nullptr;
  if (entry.is_string()) text = &entry.as_string();
  else if (const auto* path = entry.find("path"); path && path->is_string()) text = &path->as_string();
  if (!text) {
    d.unknown(fmt::format("安装 {} 含未知文件记录格式。", install_id));
    return;
  }
  bool control = false;
  for (std::size_t pos = 0; pos < text->size() && !control;) {
    const auto d = utf8::decode(*text, pos);
    control = utf8::is_control(d.cp);
    pos += d.length;
  }
  // The limit counts bytes, not characters. The message names the install but leaves the path out,
  // so neither an overlong text nor control characters reach the output.
  if (text->size() > 8192 || control) {
    d.unknown(fmt::format("安装 {} 含过长或控制字符路径，未访问。", install_id));
    return;
  }
  const fs::path path(*text);
  // lstat below is reached only for a path the guard accepted.
  if (auto guarded = context.guard(path); !guarded) {
    d.unknown(fmt::format("忽略安装 {} 越权/未知路径: {}", install_id, guarded.error().display()));
    return;
  }
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) {
      d.add(options, CauseKind::MissingFile, Basis::Observed, path, std::nullopt,
            fmt::format("enabled 安装 {} 的记录文件不存在", install_id), "install_record", SUMMARY_INSTALL_FILE_ABSENT);
    } else {
      d.unknown(fmt::format("无法核对安装 {}: {}", install_id,
                            AppError::io_errno(errno, error::op("lstat", path)).io_error()->text()));
    }
    return;
  }
  // Unlike an enabled plugin that is not a regular file, this is filed as an unknown, so it does
  // not turn the status into "findings".
  if (!S_ISREG(st.st_mode)) d.unknown(fmt::format("安装 {} 的文件记录实际不是普通文件。", install_id));
}

}  // namespace tvl::diagnostics
