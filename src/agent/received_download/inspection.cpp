// Reading and normalising the filing arguments, choosing the target game,
// and finding, checking and fingerprinting the received file.

#include "agent/received_download/inspection.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <span>
#include <system_error>
#include <vector>

#include "agent/workspace/workspace.h"
#include "base/url/url.h"
#include "base/utf8/utf8.h"
#include "files/archive/archive.h"
#include "games/games/games.h"
#include "mods/download/records.h"
#include "platform/util/util.h"

namespace tvl::agent::received_download {
namespace {

namespace fs = std::filesystem;

// Turns untrusted filing arguments into a target game and an open, hashed receipt. Args::parse
// reads the JSON and normalises it; inspect then resolves the target, finds the file in one of two
// folders through Receipt::open, and hashes it through the held descriptor. The checks run in
// brackets: size, modification time and path identity are taken before the hashing pass and
// compared again after it, so a digest is returned only for a file that looked the same on both
// sides. The descriptor's offset is shared state, which is why it is rewound before hashing and
// again before the receipt is handed out.
AppError unreadable() { return AppError::invalid("接收下载参数无效，不允许指定源路径"); }
AppError bad_label() { return AppError::invalid("游戏或模组名称不合法"); }
AppError bad_filename() { return AppError::invalid("文件名必须是安全的单个普通归档文件名"); }
AppError bad_page() { return AppError::invalid("项目页必须是不含凭据或参数的公开 HTTPS 网页"); }

// The character test of labels and file names: no C0 or C1 control, DEL,
// or bidirectional embedding, override or isolate; invalid UTF-8 fails.
bool plain_characters(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const auto d = utf8::decode(text, i);
    // An invalid sequence ends the scan here, so the advance below uses only the length of a valid
    // character.
    if (!d.valid) return false;
    const char32_t c = d.cp;
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F) || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069))
      return false;
    i += d.length;
  }
  return true;
}

bool has_white_space(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const auto d = utf8::decode(text, i);
    if (d.valid && utf8::is_white_space(d.cp)) return true;
    // Undecodable bytes are stepped over one at a time, which keeps the loop moving; this test
    // looks for white space only and does not judge encoding.
    i += d.valid ? d.length : 1;
  }
  return false;
}

Result<std::string> normalize_page(std::string_view text) {
  // The length is bounded before parsing and again on the serialised form below, since serialising
  // can change the length.
  if (text.size() > 2048 || has_white_space(text)) return fail(bad_page());
  auto parsed = sources::web_download::validated_endpoint(text);
  if (!parsed) return fail(bad_page());
  const auto& u = *parsed;
  // A query or fragment is refused even when it is empty but present, because the test is for
  // presence and not for content. Only domain hosts pass, so an IP literal fails.
  if (u.scheme() != "https" || u.has_credentials() || u.fragment().has_value() || u.query().has_value() ||
      u.host_kind() != url::HostKind::Domain || u.port().has_value() || u.href().size() > 2048)
    return fail(bad_page());
  return u.href();
}

Result<void> json_read_args(json::Node in, Args& out) {
  // Only the array form has its length checked here; objects and other shapes are left to the
  // reader.
  if (in.value().is_array() && in.value().items().size() != 5) return fail(unreadable());
  json::ObjectReader r(in, "ReceivedModArgs");
  // The order of this chain is also the order of the array form, so moving an entry would change
  // what a positional argument means.
  r.optional("gameId", out.game_id)
      .optional("gameName", out.game_name)
      .required("filename", out.filename)
      .optional("modName", out.mod_name)
      .optional("projectPage", out.project_page);
  return r.finish();
}

}  // namespace

AppError changed() { return AppError::conflict("接收文件已移动、替换或修改，请重新确认下载"); }

std::string_view folder_name(Folder folder) { return folder == Folder::Incoming ? "incoming" : "playwright"; }

// The size limit counts bytes of the untrimmed text, so 510 letters with three spaces around them
// fail although the trimmed label would fit.
Result<std::string> normalize_label(std::string_view text, bool limited) {
  if (limited && text.size() > 512) return fail(bad_label());
  if (!plain_characters(text)) return fail(bad_label());
  const auto trimmed = utf8::trim_white_space(text);
  if (trimmed.empty()) return fail(bad_label());
  return std::string(trimmed);
}

// Judges the name alone. Whether the content agrees is decided in inspect, which compares this
// kind with the first bytes of the file.
Result<ArchiveKind> archive_kind(std::string_view filename) {
  // Comparing sizes after trimming detects outer white space. Such a name is refused rather than
  // trimmed, because it must match the name on disk exactly.
  if (!plain_characters(filename) || utf8::trim_white_space(filename).size() != filename.size() ||
      !download::safe_filename(filename))
    return fail(bad_filename());
  const std::string lower = utf8::ascii_lower(filename);
  for (std::string_view ending : {".zip", ".jar", ".mrpack"}) {
    if (lower.ends_with(ending)) return ArchiveKind(ArchiveKind::Zip);
  }
  if (lower.ends_with(".7z")) return ArchiveKind(ArchiveKind::SevenZip);
  if (lower.ends_with(".rar")) return ArchiveKind(ArchiveKind::Rar);
  // The ending .gz also covers .tar.gz, and a plain "notes.gz" is declared TarGz as well.
  if (lower.ends_with(".gz") || lower.ends_with(".tgz")) return ArchiveKind(ArchiveKind::TarGz);
  return fail(AppError::unsupported("只接收 ZIP、JAR、MRPACK、7z、RAR 和 gzip 压缩的 TAR 归档"));
}

// Lets names that differ only in case and spacing compare equal: "  Big   Game " gives "big game".
// The two leading spaces yield empty pieces, "Big" is added without a separator, and "Game" is
// added after one space.
std::string target_key(std::string_view name) {
  std::string out;
  std::size_t start = 0;
  // Appends the text from start up to end. Empty pieces, which come from leading or repeated white
  // space, are skipped so that they add no separator.
  const auto piece = [&](std::size_t end) {
    if (end > start) {
      if (!out.empty()) out += ' ';
      out += archive::full_lowercase(name.substr(start, end - start));
    }
  };
  for (std::size_t i = 0; i < name.size();) {
    const auto d = utf8::decode(name, i);
    // An undecodable byte counts as one unit and stays inside the current piece.
    const std::size_t length = d.valid ? d.length : 1;
    if (d.valid && utf8::is_white_space(d.cp)) {
      piece(i);
      start = i + length;
    }
    i += length;
  }
  // The last piece has no white space after it, so it must be flushed here.
  piece(name.size());
  return out;
}

Result<Args> Args::parse(const json::Value& arguments) {
  Args read;
  // Every reading failure becomes the same error, so the reader's own detail is dropped.
  if (!json_read_args(json::Node(arguments), read)) return fail(unreadable());
  return read.normalized();
}

Result<Args> Args::normalized() const {
  // Equal presence means both keys or neither, and both cases are refused. Args::target relies on
  // this when it takes the name without a check.
  if (game_id.has_value() == game_name.has_value())
    return fail(AppError::invalid("必须且只能指定 gameId 或 gameName"));
  Args out;
  if (game_id) out.game_id = TVL_TRY(normalize_label(*game_id, true));
  // The game name is the one label without the 512-byte limit.
  if (game_name) out.game_name = TVL_TRY(normalize_label(*game_name, false));
  // Called for its checks only; the kind is discarded and inspect derives it again.
  TVL_TRY(archive_kind(filename));
  out.filename = filename;
  if (mod_name) out.mod_name = TVL_TRY(normalize_label(*mod_name, true));
  if (project_page) out.project_page = TVL_TRY(normalize_page(*project_page));
  return out;
}

std::string Args::history_text() const {
  std::string text;
  json::Writer w(text);
  w.begin_object();
  if (game_id) w.field("gameId", *game_id);
  if (game_name) w.field("gameName", *game_name);
  w.field("filename", filename);
  if (mod_name) w.field("modName", *mod_name);
  if (project_page) w.field("projectPage", *project_page);
  w.end_object();
  if (!w.finish()) return "{}";
  return text;
}

Result<Target> Args::target(const history::workspace::GameIds& workspace, const db::Db& db) const {
  if (game_id) {
    const auto id = TVL_TRY(agent::workspace::resolve(workspace, game_id));
    auto game = TVL_TRY(games::get_game(db, id));
    return Target{.game_name = std::move(game.name), .game_id = std::move(game.id)};
  }
  // Throws if neither key is set, so these arguments must have passed through normalized first.
  const std::string& name = game_name.value();
  // Within a workspace a name is accepted only if exactly one game is selected. An empty selection
  // fails here too, unlike an absent one, which means no restriction.
  if (workspace && workspace->size() != 1) return fail(AppError::invalid("请提供当前工作区中的目标游戏 ID"));
  const auto key = target_key(name);
  const auto listed = TVL_TRY(games::list_games(db));
  const games::Game* match = nullptr;
  for (const auto& game : listed) {
    if (workspace && std::find(workspace->begin(), workspace->end(), game.id) == workspace->end()) continue;
    if (target_key(game.name) != key) continue;
    // The scan goes on after the first hit to reach this test: registered games "Foo" and "foo"
    // share a key, and picking either would be arbitrary.
    if (match) return fail(AppError::conflict("存在重名的游戏，请指定 gameId"));
    // Points into the listed games, which stay alive and unchanged until the target is built
    // below.
    match = &game;
  }
  if (match) return Target{.game_name = match->name, .game_id = match->id};
  if (workspace) return fail(AppError::invalid("游戏名称与当前工作区选择不符"));
  // Outside a workspace an unregistered name is not an error; it becomes a target without an id.
  return Target{.game_name = name, .game_id = std::nullopt};
}

Result<std::optional<Receipt>> Receipt::open(const fs::path& path, Folder folder) {
  auto opened = safe_fs::platform::open_regular(path);
  if (!opened) {
    const auto& e = opened.error();
    // A missing file is an empty result and not an error, so that find_receipt can go on to the
    // other folder.
    if (e.io_error() && e.io_error()->code == std::errc::no_such_file_or_directory)
      return std::optional<Receipt>{};
    // The name lies directly in a receipt folder, so anything but a
    // regular file there is a bad request, not a refused path.
    if (e.is(error::Kind::Denied) && e.detail() == "只允许打开普通文件")
      return fail(AppError::invalid(e.detail()).keyed("received.not_regular", {}));
    return fail(std::move(opened).error());
  }
  Receipt receipt;
  receipt.file = std::move(*opened);
  receipt.folder = folder;
  TVL_TRY(safe_fs::platform::verify_regular_at(receipt.file.get(), path));
  std::error_code ec;
  auto canonical = fs::canonical(path, ec);
  if (ec) return fail(AppError::io(ec, error::op("canonical", path)));
  // Compares component by component, so a link in a parent directory is caught as well as one in
  // the last name.
  const bool same = std::equal(canonical.begin(), canonical.end(), path.begin(), path.end()) &&
                    canonical.filename() == path.filename();
  if (!same) return fail(AppError::denied("接收归档必须使用真实的非链接文件名"));
  // The identity is read by path, so the descriptor is checked against the path before and after.
  // Without the later checks, a swap in between could record the identity of a file other than the
  // open one.
  auto identity = TVL_TRY(safe_fs::platform::identity(canonical));
  if (!identity) return fail(changed());
  TVL_TRY(safe_fs::platform::verify_regular_at(receipt.file.get(), canonical));
  TVL_TRY(safe_fs::platform::verify_regular_at(receipt.file.get(), path));
  receipt.identity = *identity;
  receipt.path = std::move(canonical);
  return std::optional<Receipt>(std::move(receipt));
}

Result<void> Receipt::verify_at_path() const {
  // Any failure of this check is reported as a changed file, while a failure to read the identity
  // below keeps its own error.
  if (!safe_fs::platform::verify_regular_at(file.get(), path)) return fail(changed());
  auto now = safe_fs::platform::identity(path);
  if (!now) return fail(std::move(now).error());
  if (!*now || **now != identity) return fail(changed());
  return {};
}

json::Value ReceiptFingerprint::to_json() const {
  return tools::object({{"identity", TVL_MUST(json::to_value(identity))}, {"sha256", sha256}, {"size", size}});
}

namespace {

struct FileState {
  std::uint64_t size = 0;
  timespec mtime{};
};

Result<FileState> file_state(const Receipt& receipt) {
  struct ::stat st {};
  // Asks the descriptor and not the path, so the answer concerns the file being hashed even if its
  // name now leads elsewhere.
  if (::fstat(receipt.file.get(), &st) != 0) return fail(AppError::io_errno(errno, error::op("fstat", receipt.path)));
  return FileState{.size = static_cast<std::uint64_t>(st.st_size), .mtime = st.st_mtim};
}

Result<void> rewind(const Receipt& receipt) {
  // Reading starts from the descriptor's current offset, so skipping this would hash only the
  // remainder.
  if (::lseek(receipt.file.get(), 0, SEEK_SET) != 0) return fail(AppError::io_errno(errno, error::op("lseek", receipt.path)));
  return {};
}

// One pass of at most size + 1 bytes: the digest and the first bytes.
Result<std::string> hash_pass(const Receipt& receipt, std::uint64_t size, const runtime::CancellationToken& cancel,
                              std::vector<std::uint8_t>& head) {
  std::vector<std::uint8_t> buffer(kInspectBufferBytes);
  util::Sha256 sha;
  std::uint64_t total = 0;
  for (;;) {
    if (cancel.is_cancelled()) return fail(AppError::cancelled());
    // At least 1, because total never exceeds size at this point. With size 10 the first request
    // is for 11 bytes; a file that has grown to 12 delivers up to 11 and fails as changed, while
    // an unchanged one delivers 10 and then end of file.
    const std::uint64_t limit = size + 1 - total;
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), limit));
    const ssize_t got = ::read(receipt.file.get(), buffer.data(), want);
    if (got < 0) {
      // An interrupted read is retried through the top of the loop, so cancellation is looked at
      // again first.
      if (errno == EINTR) continue;
      return fail(AppError::io_errno(errno, error::op("read", receipt.path)));
    }
    if (got == 0) break;
    const auto bytes = std::span<const std::uint8_t>(buffer.data(), static_cast<std::size_t>(got));
    // Collects the first 8 bytes even across short reads: after a read of 3 bytes, the next one
    // contributes at most 5.
    if (head.size() < 8) head.insert(head.end(), bytes.begin(), bytes.begin() + std::min<std::size_t>(8 - head.size(), bytes.size()));
    sha.update(bytes);
    total += static_cast<std::uint64_t>(got);
    if (total > size) return fail(changed());
  }
  // End of file came early, so the file shrank after its size was taken.
  if (total != size) return fail(changed());
  return sha.finish_hex();
}

Result<Receipt> find_receipt(const transaction::FileEngine& engine, const Args& args,
                             const mod_library::PlaywrightDirectory& playwright) {
  const auto folders = TVL_TRY(Folders::configured(engine, playwright));
  // The name is checked before it is joined to a folder, because a separator in it could lead
  // outside.
  TVL_TRY(download::safe_filename(args.filename));
  auto incoming = TVL_TRY(Receipt::open(folders.incoming / args.filename, Folder::Incoming));
  std::optional<Receipt> browser;
  if (folders.playwright) browser = TVL_TRY(Receipt::open(*folders.playwright / args.filename, Folder::Playwright));
  // Both folders are searched before choosing, so a duplicate name is reported instead of the
  // first folder silently winning.
  if (incoming && browser)
    return fail(AppError::conflict("两个接收目录存在同名文件，无法判定来源；请通过桌面文件选择器明确选择"));
  if (incoming) return std::move(*incoming);
  if (browser) return std::move(*browser);
  return fail(AppError::not_found("接收目录没有找到归档；请先确认下载已完成，其他目录中的文件请用桌面选择器"));
}

}  // namespace

Result<Inspection> inspect(const transaction::FileEngine& engine, const Args& args,
                           const runtime::CancellationToken& cancel, const history::workspace::GameIds& workspace,
                           const mod_library::PlaywrightDirectory& playwright) {
  auto target = TVL_TRY(args.target(workspace, engine.db()));
  auto receipt = TVL_TRY(find_receipt(engine, args, playwright));
  const auto kind = TVL_TRY(archive_kind(args.filename));
  TVL_TRY(receipt.verify_at_path());
  const auto before = TVL_TRY(file_state(receipt));
  // Refuses before any content is read, and the bound also keeps size + 1 in hash_pass from
  // overflowing.
  if (before.size == 0 || before.size > kMaxReceiptBytes) return fail(AppError::invalid("接收归档必须非空且不超过 4 GiB"));
  TVL_TRY(rewind(receipt));
  std::vector<std::uint8_t> head;
  auto digest = TVL_TRY(hash_pass(receipt, before.size, cancel, head));
  const auto after = TVL_TRY(file_state(receipt));
  if (after.size != before.size || after.mtime.tv_sec != before.mtime.tv_sec ||
      after.mtime.tv_nsec != before.mtime.tv_nsec)
    return fail(changed());
  TVL_TRY(receipt.verify_at_path());
  // Comes after the stability checks, so a file altered during the pass is reported as changed and
  // not as a wrong format.
  if (!kind.matches(head))
    return fail(AppError::unsafe_archive("接收文件不是声明格式的归档").keyed("received.not_archive", {}));
  TVL_TRY(rewind(receipt));
  ReceiptFingerprint fingerprint{.identity = receipt.identity, .size = before.size, .sha256 = std::move(digest)};
  return Inspection{.target = std::move(target), .receipt = std::move(receipt), .fingerprint = std::move(fingerprint)};
}

}  // namespace tvl::agent::received_download
