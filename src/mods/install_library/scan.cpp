// The verified scan of a library archive: listing, member hashes, readme
// excerpt and FOMOD configuration, without extracting anything.

#include "mods/install_library/scan.h"

#include <algorithm>
#include <array>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/paths/paths.h"
#include "base/utf8/utf8.h"
#include "files/archive_extract/archive_extract.h"
#include "mods/fomod/config.h"
#include "mods/install/installer.h"
#include "mods/install/request.h"
#include "mods/install_library/entry.h"
#include "mods/install_library/library_impl.h"
#include "mods/mod_library/install_archives.h"
#include "platform/runtime/cancellation.h"
#include "platform/safe_fs/safe_fs.h"

namespace tvl::install::library {

namespace fs = std::filesystem;
using detail::slashes;

namespace {

constexpr std::size_t kMaxRequested = 8;
// Two captures are the most requested below: 32768 for the readme plus 262145 for the
// configuration is 294913, within this budget. Raising a capture size means checking this sum
// again.
constexpr std::uint64_t kRequestedBudget = 524'288;

// The normalised member path of a listing entry, as the logical files and
// the cache walk name it; none for the archive's own top folder.
Result<std::optional<std::string>> normalised(std::string_view member) {
  // A member path that safe_join refuses fails the whole scan; it is not skipped.
  const fs::path p = TVL_TRY(paths::safe_join("", member));
  if (p.empty()) return std::optional<std::string>{};
  return std::optional<std::string>(slashes(p.native()));
}

std::string_view file_name(std::string_view path) {
  const auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// Depth used to rank readmes: "readme.md" is 1, "docs/readme.md" is 2.
std::size_t components(std::string_view path) { return 1 + std::count(path.begin(), path.end(), '/'); }

bool readme_name(std::string_view name) {
  if (!paths::is_utf8(name)) return false;
  const std::string lower = utf8::ascii_lower(name);
  return lower == "readme" || lower == "readme.md" || lower == "readme.txt" || lower == "readme.markdown";
}

// An incomplete sequence at the very end of a cut capture: a lead byte and
// fewer continuation bytes than it announces.
bool incomplete_tail(std::string_view tail) {
  // The longest UTF-8 sequence has four bytes, so an unfinished one leaves one to three.
  if (tail.empty() || tail.size() > 3) return false;
  const auto lead = static_cast<unsigned char>(tail[0]);
  std::size_t need = 0;
  // C0, C1 and F5 upwards never start a valid sequence and fall through to false. Example: E4 BD
  // needs three bytes and has two, the second a continuation byte, so it counts as cut; E4 41 does
  // not.
  if (lead >= 0xC2 && lead <= 0xDF) need = 2;
  else if (lead >= 0xE0 && lead <= 0xEF) need = 3;
  else if (lead >= 0xF0 && lead <= 0xF4) need = 4;
  else return false;
  if (tail.size() >= need) return false;
  for (std::size_t i = 1; i < tail.size(); ++i)
    if ((static_cast<unsigned char>(tail[i]) & 0xC0) != 0x80) return false;
  return true;
}

// Yields none, never an error, for a member that cannot be shown as text, so a bad readme leaves
// the scan intact. The bytes are validated first and filtered afterwards.
std::optional<LibraryReadme> readme_from(const std::string& member_path, const archive::ArchiveMemberPrefix& capture) {
  if (!paths::is_utf8(member_path)) return std::nullopt;
  std::string_view bytes(reinterpret_cast<const char*>(capture.bytes.data()), capture.bytes.size());
  if (bytes.starts_with("\xEF\xBB\xBF")) bytes.remove_prefix(3);
  std::size_t valid = 0;
  while (valid < bytes.size()) {
    const auto d = utf8::decode(bytes, valid);
    if (!d.valid) break;
    valid += d.length;
  }
  if (valid < bytes.size()) {
    // Invalid bytes are forgiven only at the cut. A truncated capture ending in E4 BD loses those
    // two bytes; the same ending in a complete member rejects the readme.
    if (!capture.truncated || !incomplete_tail(bytes.substr(valid))) return std::nullopt;
    bytes = bytes.substr(0, valid);
  }
  // NUL is valid UTF-8 and passes the decoding above. Without this test the filter below would
  // silently drop it and present binary data as text.
  if (bytes.find('\0') != std::string_view::npos) return std::nullopt;
  if (utf8::trim_white_space(bytes).empty()) return std::nullopt;
  std::string text;
  text.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    // The validity flag needs no second look here: everything left in `bytes` decoded cleanly
    // above.
    const auto d = utf8::decode(bytes, i);
    const char32_t c = d.cp;
    // Removes control characters except tab, line feed and carriage return, and the bidirectional
    // embedding, override and isolate characters, which could make the text display in a different
    // order than it is stored.
    const bool drop = (c < 0x20 && c != '\t' && c != '\n' && c != '\r') || (c >= 0x7F && c <= 0x9F) ||
                      (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
    if (!drop) text.append(bytes.substr(i, d.length));
    i += d.length;
  }
  return LibraryReadme{slashes(member_path), std::move(text), capture.truncated};
}

}  // namespace

void json_write(json::Writer& w, const LibraryReadme& r) {
  w.begin_object().field("path", r.path).field("text", r.text).field("truncated", r.truncated).end_object();
}

namespace {

// With `keep`, the pass is unproven: no digest check of its own, the pass
// kept, and its file handed out for the proof.
Result<ArchiveScan> capture_scan(const Entry& entry, bool with_readme, bool with_fomod,
                                 const runtime::CancellationToken& cancel, const env::Env& env,
                                 const mod_library::HeldArchive* held, safe_fs::Fd* keep) {
  auto rar = archive::archive_extract::make_rar_backend(env);
  ArchiveScan scan;
  std::optional<archive::ArchiveListing> first;
  // Logical path -> the member path as listed (later members win, as in
  // the logical files).
  std::map<std::string, std::string> listed;
  // What to capture has to be known before the streaming pass starts, so a listing pass runs
  // first, but only when a capture is wanted. Otherwise the files come from the capture pass
  // itself.
  if (with_readme || with_fomod) {
    first = TVL_TRY(archive::list_verified_archive(entry.archive, entry.sha256, cancel, env, rar.get()));
    scan.files = TVL_TRY(install::logical_files(*first, ""));
    for (const auto& e : first->entries) {
      if (e.is_dir) continue;
      // Keeps the spelling in the archive, since captures are requested by member name while the
      // choices below are made on normalised paths.
      if (auto key = TVL_TRY(normalised(e.path))) listed.insert_or_assign(std::move(*key), e.path);
    }
  }

  archive::CaptureMap requested;
  std::optional<std::string> readme_member;
  std::optional<std::string> config_member;
  if (with_readme && !scan.files.empty()) {
    const std::string* best = nullptr;
    for (const auto& [logical, unused] : scan.files) {
      (void)unused;
      if (!readme_name(file_name(logical))) continue;
      // The shallowest readme wins, so "readme.txt" beats "docs/readme.md". At equal depth the
      // smaller path wins, compared component by component: "a/readme.md" beats "b/readme.md".
      if (!best || components(logical) < components(*best) ||
          (components(logical) == components(*best) && fs::path(logical) < fs::path(*best)))
        best = &logical;
    }
    // The lookup throws on an unknown key; it relies on `files` and `listed` being built from the
    // same listing with matching normalised keys.
    if (best) readme_member = listed.at(*best);
  }
  if (with_fomod && contains_fomod(scan.files)) {
    std::vector<std::string> logical;
    for (const auto& [path, unused] : scan.files) {
      (void)unused;
      logical.push_back(path);
    }
    auto chosen = fomod::find_config(logical);
    // Failing to settle on one configuration becomes the FOMOD result; nothing is requested for it
    // and the scan goes on.
    if (chosen) config_member = listed.at(*chosen);
    else scan.fomod = Result<fomod::FomodPreview>(fail(std::move(chosen).error()));
  }
  auto request = [&requested](const std::string& member, std::uint64_t budget) {
    // The stripped name is the key of the capture map, so the lookups after the pass must strip
    // the member name in the same way.
    requested.insert_or_assign(archive::strip_prefix(member, std::nullopt), budget);
  };
  if (readme_member) request(*readme_member, kReadmeCapture);
  if (config_member) request(*config_member, kFomodCapture);
  std::uint64_t total = 0;
  bool over = requested.size() > kMaxRequested;
  for (const auto& [unused, budget] : requested) {
    (void)unused;
    // A wrapped sum could look small, so overflow itself counts as over budget.
    if (__builtin_add_overflow(total, budget, &total)) over = true;
  }
  if (over || total > kRequestedBudget)
    return fail(archive::unsafe_archive("归档预览超过保留字节预算").keyed("archive.preview_over_budget", {}));

  // The capture pass: the open file is the entry's archive before and after.
  safe_fs::Fd fd = TVL_TRY(safe_fs::platform::open_regular(entry.archive));
  TVL_TRY(safe_fs::platform::verify_regular_at(fd.get(), entry.archive));
  const auto unchanged = [&]() -> Result<bool> {
    // False without a held archive, which sends both checks below to the full hash.
    return held && TVL_TRY(mod_library::still_held(*held, entry.sha256, fd.get(), entry.archive));
  };
  // With `keep` neither the held check nor the hash runs; proven_scan does that work later.
  const bool held_before = keep || TVL_TRY(unchanged());
  if (!held_before) TVL_TRY(archive::verify_open_file_with_work(fd.get(), entry.sha256, cancel));
  const std::string format = TVL_TRY(archive::detect_format_from(entry.archive, fd.get()));
  const std::uint64_t limit = TVL_TRY(archive::disk_space_for(entry.archive, env));
  auto processing = TVL_TRY(archive::Processing::create(std::nullopt, std::nullopt, limit, cancel, env));
  // Counted now because the map is moved into the pass on the next line.
  const std::size_t wanted = requested.size();
  auto done = TVL_TRY(archive::process_with_capture(fd.get(), format, std::move(processing), std::move(requested),
                                                    entry.sha256, rar.get()));
  // The held file can vouch for the end only if it vouched for the start. If it did at first but
  // has changed since, the archive is hashed again here.
  const bool held_after = keep || (held_before && TVL_TRY(unchanged()));
  if (!held_after) TVL_TRY(archive::verify_open_file_with_work(fd.get(), entry.sha256, cancel));
  TVL_TRY(safe_fs::platform::verify_regular_at(fd.get(), entry.archive));
  if (done.captured.size() != wanted) return fail(AppError::not_found("归档缺少请求的普通文件成员"));
  // With `keep` the pass is stored although nothing is proven yet, so it may be relied on only
  // after proven_scan accepts the scan.
  if (held_after) scan.pass = archive::KnownArchive::Pass{done.entries, done.members, done.names.size()};
  scan.listing = TVL_TRY(archive::build_listing(format, done.entries));
  for (const auto& m : done.members)
    if (auto key = TVL_TRY(normalised(m.path.native()))) scan.hashes.insert_or_assign(std::move(*key), m.sha256);

  // With a listing pass, the files and captures were chosen from its entries, so the capture pass
  // must have seen identical entries or those choices describe another archive.
  if (!first) {
    scan.files = TVL_TRY(install::logical_files(scan.listing, ""));
  } else if (first->entries != scan.listing.entries) {
    return fail(AppError::conflict("模组库归档在预览期间变化"));
  }

  if (readme_member) {
    const auto at = done.captured.find(archive::strip_prefix(*readme_member, std::nullopt));
    if (at != done.captured.end()) scan.readme = readme_from(*readme_member, at->second);
  }
  if (config_member) {
    const auto at = done.captured.find(archive::strip_prefix(*config_member, std::nullopt));
    if (at == done.captured.end()) {
      // A cut configuration is refused, unlike a cut readme, because partial XML cannot describe
      // the installer.
      scan.fomod = Result<fomod::FomodPreview>(fail(install::invalid("无法读取 FOMOD 配置")));
    } else if (at->second.truncated) {
      scan.fomod = Result<fomod::FomodPreview>(fail(install::invalid("FOMOD ModuleConfig.xml 超过 256 KiB")));
    } else {
      std::vector<std::string> names;
      for (const auto& [logical, unused] : scan.files) {
        (void)unused;
        names.push_back(logical);
      }
      const std::string_view bytes(reinterpret_cast<const char*>(at->second.bytes.data()), at->second.bytes.size());
      // The same script rule as every other preview.
      scan.fomod = fomod::preview_verified_member(bytes, slashes(*config_member), paths::display_path(entry.archive),
                                                  entry.sha256, std::move(names));
    }
  }
  // Handed over last, after every use of the descriptor; on an earlier failure the caller receives
  // no file.
  if (keep) *keep = std::move(fd);
  return scan;
}

}  // namespace

Result<ArchiveScan> scan_archive(const Entry& entry, bool with_readme, bool with_fomod,
                                 const runtime::CancellationToken& cancel, const env::Env& env,
                                 const mod_library::HeldArchive* held) {
  return capture_scan(entry, with_readme, with_fomod, cancel, env, held, nullptr);
}

Result<UnprovenScan> scan_unproven(const Entry& entry, bool with_copy, const runtime::CancellationToken& cancel,
                                   const env::Env& env) {
  UnprovenScan out;
  // Asking for no captures skips the listing pass, so the archive is streamed just once.
  out.scan = TVL_TRY(capture_scan(entry, false, false, cancel, env, nullptr, &out.file));
  out.archive = entry.archive;
  out.sha256 = entry.sha256;
  // A failed copy is dropped, not returned as an error: the scan remains usable and `copy` stays
  // empty.
  if (with_copy)
    if (auto copy = archive::archive_extract::Snapshot::create(out.file.get(), std::nullopt, cancel, env))
      out.copy = std::move(*copy);
  return out;
}

std::optional<ArchiveScan> proven_scan(UnprovenScan& unproven, const Entry& entry,
                                       const mod_library::HeldArchive& held) {
  // The scan must belong to this entry, by path and digest, before the open file is compared with
  // the held one.
  if (!unproven.file || unproven.archive != entry.archive || unproven.sha256 != entry.sha256) return std::nullopt;
  const auto same = mod_library::still_held(held, entry.sha256, unproven.file.get(), entry.archive);
  // An error while looking at the file and a plain mismatch are treated alike: no scan.
  if (!same || !*same) return std::nullopt;
  // Only the scan is moved out; the file and the copy stay in `unproven`. Call this once, as a
  // second call could pass the same checks and return a moved-from scan.
  return std::move(unproven.scan);
}

}  // namespace tvl::install::library
