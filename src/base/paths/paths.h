#pragma once
// tvl::paths — the path rules applied before touching a file whose name or
// location came from outside (archive members, package files, agent and IPC
// arguments, user-chosen folders).
//
// Owns seven rules: `safe_join` (an untrusted relative name under a root),
// `ensure_within` (containment in allowed roots, on canonical forms),
// `lexical_normalize`, `canonicalize_lenient` (canonical form of a path that
// may not exist yet), `overlaps`, `strip_single_root` and `display_path`;
// plus the component-wise prefix test they all share and the lenient UTF-8
// decoding used for display forms.
//
// "Starts with" is always component-wise: /a/bc does not start with /a/b,
// while /a/b/c starts with /a/b and with /a/b/ alike.
//
// Only `canonicalize_lenient` and `ensure_within` touch the file system (and
// the process's current directory for relative paths). Descriptor-based,
// no-follow access lives in safe_fs.
//
// Thread safety: pure functions, no shared state, no locks.

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/error.h"

namespace tvl::paths {

// Joins an untrusted relative name (archive entry, package file) under
// `root`. Backslashes count as separators; absolute names, drive letters,
// "..", control and reserved characters, names ending in "." or a space and
// reserved device names are refused with an UnsafeArchive error quoting
// `relative` as given. A leading "~mods" component (any case) is allowed.
// Text that is not valid UTF-8 is refused as an unsafe name.
Result<std::filesystem::path> safe_join(const std::filesystem::path& root, std::string_view relative);
// The same rules without a root: the kept components of `relative` joined
// by "/" (the text of safe_join("", relative)), for callers that check
// many names and need no path object. The text is valid UTF-8.
Result<std::string> safe_relative(std::string_view relative);

// The canonical form of `path` when it lies inside one of `roots` (tried in
// order, each canonicalised), else PathEscape "{path} 不在允许的目录内
// ({roots as given})". Canonicalisation failures are passed on (Io). Callers
// use the returned path from then on.
Result<std::filesystem::path> ensure_within(const std::filesystem::path& path,
                                            std::span<const std::filesystem::path> roots);

// An absolute path whose existing prefix is resolved through the file system
// (links included) and whose missing tail is resolved lexically. A missing
// path is never an error; an existing non-directory followed by a further
// component is Io "{path} 不是目录"; other file-system failures are Io.
Result<std::filesystem::path> canonicalize_lenient(const std::filesystem::path& path);

// Folds "." and ".." lexically: a/./b/../c → a/c, /../x → /x, ../../x stays.
std::filesystem::path lexical_normalize(const std::filesystem::path& path);

// Whether `path` is absolute and already in the form lexically_normal
// gives it: at least one name, no empty, "." or ".." component, no trailing
// separator. Such a path's parent is the text before its last separator.
bool is_plain_absolute(std::string_view path);

// Component-wise prefix test: true when `path` starts with `prefix`.
bool starts_with(const std::filesystem::path& path, const std::filesystem::path& prefix);

// Component-wise equality (trailing separators and "." components ignored).
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b);

// True when either path starts with the other.
bool overlaps(const std::filesystem::path& a, const std::filesystem::path& b);

// Strictly inside: below `directory`, never `directory` itself.
bool strictly_inside(const std::filesystem::path& path, const std::filesystem::path& directory);

// The one top-level folder shared by every archive entry name ("__MACOSX"
// and empty names ignored), or none when an entry lies at the top level,
// first parts differ, or nothing is left.
std::optional<std::string> strip_single_root(std::span<const std::string_view> names);
std::optional<std::string> strip_single_root(std::span<const std::string> names);

// The path's bytes as UTF-8, every invalid sequence replaced by U+FFFD.
std::string display_path(const std::filesystem::path& path);

// Bytes decoded as UTF-8 with every invalid sequence replaced by U+FFFD
// (maximal invalid subparts, as most decoders do).
std::string lossy_utf8(std::string_view bytes);

// True when the bytes are valid UTF-8 (no surrogates, no overlong forms).
bool is_utf8(std::string_view bytes);

}  // namespace tvl::paths
