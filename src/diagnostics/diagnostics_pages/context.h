#pragma once
// tvl::diagnostics context — the per-game context through which a log read
// or a diagnosis resolves adapter roots and declared paths, and the guard
// every path passes before it is opened: nothing outside the game's
// management roots is read, no symbolic link is followed, no path is
// silently redirected.
//
// The context fixes once per read which game, adapter and directories are
// in play; the guard checks the disk at every call (nothing is cached), so a
// root replaced by a link between two reads is refused at the next guard.
// Everything here only reads.
//
// Thread safety: a Context is plain data owned by the one worker that reads
// or diagnoses. `context` locks the database only around the game lookup;
// the other reads it makes lock it themselves. No other lock.

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "base/error/error.h"
#include "games/games/games.h"
#include "games/plugins/plugins.h"

namespace tvl::transaction {
class FileEngine;
}

namespace tvl::diagnostics {

struct Context {
  games::Game game;
  plugins::GameAdapter adapter;
  std::filesystem::path game_root;
  std::vector<std::filesystem::path> engine_roots;
  // The game root first, then the checked user roots in root-id order.
  std::vector<std::filesystem::path> management_roots;
  std::map<std::string, std::filesystem::path> user_roots;
  plugins::Platform platform = plugins::Platform::Linux;

  // The absolute, guarded directory of the adapter's install root `root_id`.
  // NotFound "适配管理根: {id}", Denied "请先登记用户管理根: {id}", the
  // adapter's resolution errors, the guard's.
  Result<std::filesystem::path> root(std::string_view root_id) const;
  // The absolute, guarded location of a declared path on this platform.
  Result<std::filesystem::path> resolve(const plugins::AdapterPath& declared) const;
  // Nothing when `path` may be read: absolute, no "..", inside a management
  // root (the deepest; the later of equally deep ones), no link on the way
  // below the root, its canonical form itself. PathEscape (the path as
  // displayed), Denied "诊断不跟随符号链接: {path}", Denied
  // "诊断路径已被重定向", Io, or the root's stable_directory error.
  Result<void> guard(const std::filesystem::path& path) const;
};

// Builds the context of game `game_id`. Fails with the game lookup's error,
// stable_directory's of the game root, Invalid "请先为游戏确认适配包",
// plugins::adapter_for's, Invalid "游戏平台尚未确认", Unsupported
// "适配包不支持登记的游戏平台", Denied "游戏根尚未在文件引擎登记", Denied
// "未知的用户管理根登记: {id}", Denied "用户根未纳入文件引擎: {id}", Db.
Result<Context> context(const transaction::FileEngine& engine, std::string_view game_id);

// Nothing when `path` is absolute, has no "..", is a directory (not a link)
// and is its own canonical form; Io when its metadata or canonical form
// cannot be read; else Denied "管理根缺失、不是 canonical 目录或已被替换: {path}".
Result<void> stable_directory(const std::filesystem::path& path);

}  // namespace tvl::diagnostics
