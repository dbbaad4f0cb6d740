#pragma once
// tvl::agent::received_download inspection — what "file_received_mod" may
// file: its arguments read strictly and normalised, the target game chosen
// within the conversation's workspace, and the received file found by its
// bare name directly in one receipt folder, held open and fingerprinted.
//
// A name picked by a remote page meets the disk here, so only a regular,
// single-link file reached without links, at its own canonical path, not
// empty, at most 4 GiB and of the archive kind its name declares is taken.
// The file is only read: never moved, renamed or written. One streaming pass
// with one 64 KiB buffer and at most size + 1 bytes read; a length,
// modification time or identity that moves during the pass is the changed
// error.
//
// Synchronous; call on the blocking pool (see `blocking`). No state.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "agent/conversation_workspace/workspace.h"
#include "agent/received_download/folders.h"
#include "base/error/error.h"
#include "base/json/json.h"
#include "files/transaction/engine.h"
#include "mods/mod_library/received.h"
#include "mods/web_download/web_download.h"
#include "platform/runtime/cancellation.h"
#include "platform/safe_fs/safe_fs.h"
#include "store/db/db.h"

namespace tvl::agent::received_download {

using sources::web_download::ArchiveKind;

// The largest received archive, inclusive.
inline constexpr std::uint64_t kMaxReceiptBytes = std::uint64_t{4} << 30;
// The one read buffer of an inspection.
inline constexpr std::size_t kInspectBufferBytes = 64 * 1024;

// The game an entry is filed for: with an id a registered game under its
// registered name, without one a game known only by the model's name.
struct Target {
  std::string game_name;
  std::optional<std::string> game_id;
  bool operator==(const Target&) const = default;
};

struct Args {
  std::optional<std::string> game_id;
  std::optional<std::string> game_name;
  std::string filename;
  std::optional<std::string> mod_name;
  std::optional<std::string> project_page;

  // Reads the closed record (object, or an array of exactly five values in
  // key order; null counts as absent) and normalises it. Unreadable: Invalid
  // "接收下载参数无效，不允许指定源路径".
  static Result<Args> parse(const json::Value& arguments);
  // The rules after reading: exactly one game key, labels trimmed, the file
  // name checked as is, the project page in its serialised URL form.
  Result<Args> normalized() const;
  // The target within `workspace` (none: unrestricted), looked up in `db`.
  Result<Target> target(const history::workspace::GameIds& workspace, const db::Db& db) const;

  // The mod name, else the file name.
  const std::string& entry_name() const { return mod_name ? *mod_name : filename; }
  // The compact history form: keys gameId, gameName, filename, modName,
  // projectPage, absent ones left out.
  std::string history_text() const;
  bool operator==(const Args&) const = default;
};

// The text trimmed of Unicode white space, refusing control and
// bidirectional characters anywhere in the untrimmed text and, with
// `limited`, more than 512 bytes. Invalid "游戏或模组名称不合法".
Result<std::string> normalize_label(std::string_view text, bool limited);
// The kind a plain archive file name declares by its ending (ASCII case
// ignored): .zip .jar .mrpack, .7z, .rar, .gz .tgz.
Result<ArchiveKind> archive_kind(std::string_view filename);
// The comparison key of a game name: pieces between Unicode white space,
// each fully lower-cased, joined with single spaces.
std::string target_key(std::string_view name);
// Conflict "接收文件已移动、替换或修改，请重新确认下载".
AppError changed();

enum class Folder : std::uint8_t { Incoming, Playwright };
// "incoming" or "playwright".
std::string_view folder_name(Folder folder);

// One received file, open read-only while one operation runs.
struct Receipt {
  safe_fs::FileIdentity identity;
  std::filesystem::path path;  // the receipt folder joined with the name; canonical
  safe_fs::Fd file;
  Folder folder = Folder::Incoming;

  // None when nothing lies at `path`; a link, directory or special file:
  // Invalid "只允许打开普通文件"; a second link or a different object:
  // Conflict "文件对象已改变: <path>"; not its own canonical path: Denied
  // "接收归档必须使用真实的非链接文件名".
  static Result<std::optional<Receipt>> open(const std::filesystem::path& path, Folder folder);
  // The path still names the open single-link file with the recorded
  // identity; else the changed error.
  Result<void> verify_at_path() const;
};

// {"identity", "sha256", "size"}.
struct ReceiptFingerprint {
  safe_fs::FileIdentity identity;
  std::uint64_t size = 0;
  std::string sha256;  // lower-case hex
  json::Value to_json() const;
};

struct Inspection {
  Target target;
  Receipt receipt;  // its file open and at offset 0
  ReceiptFingerprint fingerprint;
};

// Target, receipt, kind, size and one hashing pass (the token looked at
// before every read; callers look before the work). Nothing is written.
Result<Inspection> inspect(const transaction::FileEngine& engine, const Args& args,
                           const runtime::CancellationToken& cancel, const history::workspace::GameIds& workspace,
                           const mod_library::PlaywrightDirectory& playwright);

}  // namespace tvl::agent::received_download
