// Normalisation of configuration paths and the expansion of file and folder
// elements into archive members.

#include <cstdint>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "base/paths/paths.h"
#include "base/utf8/utf8.h"
#include "files/archive/archive.h"
#include "games/plugins/plugins.h"
#include "mods/fomod/config.h"
#include "mods/fomod/fomod_impl.h"
#include "mods/fomod/mappings.h"

namespace tvl::fomod {

namespace {

// The replacement works byte by byte and is sound for UTF-8, where the byte of "\" never occurs
// inside a multi-byte character.
std::string slashes(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c == '\\') c = '/';
  return out;
}

// With no "/" in the path, find returns npos and substr yields the whole path.
std::string_view first_segment(std::string_view path) { return path.substr(0, path.find('/')); }
std::string_view last_segment(std::string_view path) {
  const auto at = path.rfind('/');
  return at == std::string_view::npos ? path : path.substr(at + 1);
}
// Separators plus one: "pack/core" gives 2. An empty text would also count as 1, but the caller
// passes a key that is never empty.
std::size_t segment_count(std::string_view path) {
  std::size_t n = 1;
  for (char c : path) n += c == '/';
  return n;
}

// A decimal 32-bit integer with an optional sign; nothing else.
std::optional<std::int32_t> read_priority(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  // Catches both an empty text and a lone sign.
  if (text.empty()) return std::nullopt;
  std::int64_t magnitude = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    magnitude = magnitude * 10 + (c - '0');
    // Tested after every digit, so the 64-bit value cannot overflow however long the text is.
    // 2147483648 itself passes here because "-2147483648" is valid; without the minus sign it is
    // refused by the range check below.
    if (magnitude > std::int64_t{1} << 31) return std::nullopt;
  }
  const std::int64_t value = negative ? -magnitude : magnitude;
  if (value > INT32_MAX || value < INT32_MIN) return std::nullopt;
  return static_cast<std::int32_t>(value);
}

}  // namespace

Result<std::string> relative(std::string_view path, std::string_view attribute) {
  // Converted before the join, so that "\" separates segments on a platform where it is an
  // ordinary file name character.
  const std::string text = slashes(path);
  auto joined = paths::safe_join("", text);
  if (!joined)
    return fail(invalid(fmt::format("FOMOD {} 路径无效: {}", attribute, joined.error().detail()))
        .keyed("installer.path_invalid", {{"attribute", std::string(attribute)}, {"path", text}}));
  const std::string& native = joined->native();
  if (!paths::is_utf8(native))
    return fail(invalid(fmt::format("FOMOD {} 路径不是 UTF-8", attribute))
        .keyed("installer.path_not_utf8", {{"attribute", std::string(attribute)}}));
  // Tested on the joined path, so a text that the join reduces to nothing is refused as well.
  if (native.empty())
    return fail(invalid(fmt::format("FOMOD {} 路径为空", attribute))
        .keyed("installer.path_empty", {{"attribute", std::string(attribute)}}));
  return slashes(native);
}

std::string join_relative(std::string_view directory, std::string_view name) {
  if (directory.empty()) return std::string(name);
  return fmt::format("{}/{}", directory, name);
}

ArchiveMappings::ArchiveMappings(std::string_view config_path, std::vector<std::string> archive_names)
    : budget_(kMaxMappings) {
  // The root prefix is whatever stands above the "fomod" directory: "Pack/fomod/ModuleConfig.xml"
  // gives "Pack". It stays empty for "fomod/ModuleConfig.xml", and when the parent directory has
  // another name; sources are then looked up from the top of the archive.
  const auto last = config_path.rfind('/');
  if (last != std::string_view::npos) {
    const std::string_view parent = config_path.substr(0, last);
    const auto before = parent.rfind('/');
    const std::string_view segment = before == std::string_view::npos ? parent : parent.substr(before + 1);
    if (before != std::string_view::npos && utf8::ascii_iequals(segment, "fomod"))
      root_prefix_ = std::string(parent.substr(0, before));
  }
  for (auto& name : archive_names) {
    // The key is built before the name is moved from. Of names whose lower-cased forms are equal,
    // the last one listed is kept.
    std::string key = archive::full_lowercase(name);
    index_.insert_or_assign(std::move(key), std::move(name));
  }
}

Result<std::vector<FomodMapping>> ArchiveMappings::under(pugi::xml_node node) {
  std::vector<FomodMapping> out;
  for (pugi::xml_node child = node.first_child(); child; child = child.next_sibling()) {
    // Text and comment nodes are skipped.
    if (child.type() != pugi::node_element) continue;
    const std::string_view name = local_name(child.name());
    if (name == "file" || name == "folder") {
      TVL_TRY(append(child, out));
    } else if (name == "files") {
      for (pugi::xml_node inner = child.first_child(); inner; inner = inner.next_sibling()) {
        if (inner.type() != pugi::node_element) continue;
        const std::string_view inner_name = local_name(inner.name());
        if (inner_name == "file" || inner_name == "folder") TVL_TRY(append(inner, out));
      }
    }
  }
  return out;
}

Result<void> ArchiveMappings::append(pugi::xml_node element, std::vector<FomodMapping>& out) {
  // Counted before any check, so a refused element counts too, and a folder counts once however
  // many files it expands to.
  ++visited_;
  const pugi::xml_attribute source_attr = attribute(element, "source");
  if (!source_attr || utf8::trim_white_space(source_attr.value()).empty())
    return fail(invalid("FOMOD source 属性缺失").keyed("installer.source_attribute_missing", {}));
  const std::string source = TVL_TRY(relative(source_attr.value(), "source"));
  // Only the first segment is tested, before the root prefix is added: "fomod/a.png" is refused,
  // "Data/fomod/a.png" is not.
  if (utf8::ascii_iequals(first_segment(source), "fomod"))
    return fail(invalid("FOMOD 安装载荷不能来自安装器元数据目录").keyed("installer.source_in_fomod", {}));

  const pugi::xml_attribute destination_attr = attribute(element, "destination");
  std::string destination;
  bool into_directory = false;
  // An absent destination repeats the source path, while a present but empty one means the top of
  // the target.
  if (!destination_attr) {
    destination = source;
  } else {
    const std::string_view raw = destination_attr.value();
    if (!raw.empty()) {
      destination = TVL_TRY(relative(raw, "destination"));
      // Taken from the raw text, so the test does not depend on the normalised path keeping a
      // final separator.
      into_directory = raw.back() == '/' || raw.back() == '\\';
    }
  }

  std::optional<std::int32_t> priority;
  if (const pugi::xml_attribute p = attribute(element, "priority")) {
    // A priority that is present but blank is refused; only an absent one stays unset.
    priority = read_priority(p.value());
    if (!priority) return fail(invalid("FOMOD priority 必须是整数").keyed("installer.priority_invalid", {}));
  }

  const std::string key =
      archive::full_lowercase(root_prefix_.empty() ? source : join_relative(root_prefix_, source));
  if (local_name(element.name()) == "file") {
    const auto found = index_.find(key);
    if (found == index_.end())
      return fail(invalid(fmt::format("FOMOD source 不在归档中: {}", source))
          .keyed("installer.source_absent", {{"path", source}}));
    // For the source "Core/a.esp", an empty destination gives "a.esp", "Data/" gives "Data/a.esp",
    // and "Data/b.esp" is kept as the file's new name.
    if (destination.empty() || into_directory) destination = join_relative(destination, last_segment(source));
    // The mapping carries the member's spelling as listed in the archive, not the one in the
    // configuration.
    return add(found->second, std::move(destination), priority, out);
  }

  // The final "/" keeps "core" from also matching members of "core2".
  const std::string prefix = key + "/";
  // Includes the segments of the root prefix, since the listed paths carry them too.
  const std::size_t drop = segment_count(key);
  bool any = false;
  // The index is sorted, so members sharing the prefix are adjacent and the scan can stop at the
  // first mismatch.
  for (auto it = index_.lower_bound(prefix); it != index_.end() && it->first.starts_with(prefix); ++it) {
    any = true;
    std::string_view inner = it->second;
    // Whole segments are dropped instead of the prefix's length, because lower-casing can change
    // the number of bytes. With the key "pack/core", "Pack/Core/Textures/a.dds" loses two segments
    // and leaves "Textures/a.dds".
    for (std::size_t i = 0; i < drop; ++i) {
      const auto slash = inner.find('/');
      inner = slash == std::string_view::npos ? std::string_view{} : inner.substr(slash + 1);
    }
    std::string target = destination.empty() ? std::string(inner) : join_relative(destination, inner);
    TVL_TRY(add(it->second, std::move(target), priority, out));
  }
  if (!any)
    return fail(invalid(fmt::format("FOMOD source 目录不存在或没有文件: {}", source))
        .keyed("installer.source_folder_empty", {{"path", source}}));
  return {};
}

Result<void> ArchiveMappings::add(std::string source, std::string destination, std::optional<std::int32_t> priority,
                                  std::vector<FomodMapping>& out) {
  // One budget serves every call on this object, so many small folders reach the limit just as one
  // large folder does.
  if (budget_ == 0) return fail(invalid("FOMOD 展开后的文件映射超过上限").keyed("installer.too_many_files", {}));
  --budget_;
  // Checked here because the listed member name never went through relative(), and the destination
  // may have gained segments since it did.
  TVL_TRY(plugins::validate_relative_path(source, plugins::DotPath::Refused));
  TVL_TRY(plugins::validate_relative_path(destination, plugins::DotPath::Refused));
  out.push_back(FomodMapping{std::move(source), std::move(destination), priority});
  return {};
}

}  // namespace tvl::fomod
