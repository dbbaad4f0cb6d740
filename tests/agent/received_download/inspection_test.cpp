// The filing arguments, the target game within a workspace, and the
// inspection of received files made by real tools in the receipt folders:
// archives, links, extra hard links, special and sparse files.

#include "agent/received_download/inspection.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/util/util.h"
#include "receipt_world.h"

namespace tvl::agent::received_download {
namespace {

// Covers the stages behind filing one by one: Args::parse reads and normalises, Args::target picks
// the game within the workspace, and inspect finds, opens, checks and hashes the named file. The
// argument tests need no fixture; TargetTest and InspectTest add the database and folders of
// ReceiptWorld. Their helpers return a parse error to the caller, so a bad literal fails the
// expectation instead of being dereferenced. Gives matches a result that holds the expected value,
// and prints the error when there is none.
MATCHER_P(Gives, expected, "succeeds with the expected value") {
  if (!arg) *result_listener << "fails: " << arg.error().debug();
  return arg.has_value() && *arg == expected;
}

// The views do not own their text, so the strings behind them, such as id_text and the shared
// messages, must outlive the table. message is ignored when kind is empty.
struct ArgsCase {
  std::string_view text;
  std::optional<Kind> kind;  // none: accepted
  std::string_view message;
};

TEST(ReceivedArgs, ReadingAndNormalisation) {
  const std::string unreadable = "接收下载参数无效，不允许指定源路径";
  const std::string one_game = "必须且只能指定 gameId 或 gameName";
  const std::string label = "游戏或模组名称不合法";
  const std::string file = "文件名必须是安全的单个普通归档文件名";
  const std::string unsupported = "只接收 ZIP、JAR、MRPACK、7z、RAR 和 gzip 压缩的 TAR 归档";
  const std::string page = "项目页必须是不含凭据或参数的公开 HTTPS 网页";
  // A game id of 513 characters is refused, while a game name of 600 passes below: the two do not
  // share a length limit.
  const std::string long_id(513, 'g');
  const std::string long_name(600, 'g');
  const std::string id_text = R"({"gameId":")" + long_id + R"(","filename":"mod.zip"})";
  const std::string name_text = R"({"gameName":")" + long_name + R"(","filename":"mod.zip"})";
  // The array form needs all five members in the order gameId, gameName, filename, modName,
  // projectPage, with null for those left out; four are unreadable. A null game member counts as
  // absent for the rule of exactly one game. Filenames are not trimmed as names are, so "mod.zip "
  // is refused. A page address is refused for a bare "?" with nothing after it, as well as for a
  // port, a fragment, credentials or a numeric host.
  const ArgsCase cases[] = {
      {"{}", Kind::Invalid, unreadable},
      {R"({"gameName":"G","filename":"mod.zip","sourcePath":"/home/u/mod.zip"})", Kind::Invalid, unreadable},
      {R"({"gameName":"G","filename":7})", Kind::Invalid, unreadable},
      {R"(["G",null,"mod.zip",null])", Kind::Invalid, unreadable},
      {R"(["g1",null,"mod.zip",null,null])", std::nullopt, ""},
      {R"({"gameId":"g1","gameName":"G","filename":"mod.zip"})", Kind::Invalid, one_game},
      {R"({"filename":"mod.zip"})", Kind::Invalid, one_game},
      {R"({"gameId":"g1","gameName":null,"filename":"mod.zip"})", std::nullopt, ""},
      {R"({"gameName":"G\n","filename":"mod.zip"})", Kind::Invalid, label},
      {R"({"gameName":"   ","filename":"mod.zip"})", Kind::Invalid, label},
      {R"({"gameName":"G\u202e","filename":"mod.zip"})", Kind::Invalid, label},
      {R"({"gameName":"G","filename":"mod.zip","modName":"a\u0085"})", Kind::Invalid, label},
      {id_text, Kind::Invalid, label},
      {name_text, std::nullopt, ""},
      {R"({"gameName":"G","filename":"mod.tar"})", Kind::Unsupported, unsupported},
      {R"({"gameName":"G","filename":"mod.zip.part"})", Kind::Unsupported, unsupported},
      {R"({"gameName":"G","filename":".mod.zip"})", Kind::Invalid, file},
      {R"({"gameName":"G","filename":"a/mod.zip"})", Kind::Invalid, file},
      {R"({"gameName":"G","filename":"a\\mod.zip"})", Kind::Invalid, file},
      {R"({"gameName":"G","filename":"mod.zip "})", Kind::Invalid, file},
      {R"({"gameName":"G","filename":"mod\u202e.zip"})", Kind::Invalid, file},
      {R"({"gameName":"G","filename":"mod.zip","projectPage":"https://example.com/m?"})", Kind::Invalid, page},
      {R"({"gameName":"G","filename":"mod.zip","projectPage":"https://example.com/m?a=1"})", Kind::Invalid, page},
      {R"({"gameName":"G","filename":"mod.zip","projectPage":"https://example.com/m#top"})", Kind::Invalid, page},
      {R"({"gameName":"G","filename":"mod.zip","projectPage":"https://u:p@example.com/m"})", Kind::Invalid, page},
      {R"({"gameName":"G","filename":"mod.zip","projectPage":"https://example.com:8443/m"})", Kind::Invalid, page},
      {R"({"gameName":"G","filename":"mod.zip","projectPage":"https://93.184.216.34/m"})", Kind::Invalid, page},
      {R"({"gameName":"G","filename":"mod.zip","projectPage":"http://example.com/m"})", Kind::Invalid, page},
      {R"({"gameName":"G","filename":"mod.zip","projectPage":"https://localhost/m"})", Kind::Invalid, page},
      {R"({"gameName":"G","filename":"mod.zip","projectPage":" https://example.com/m"})", Kind::Invalid, page},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = Args::parse(json_of(c.text));
    if (!c.kind) {
      // gtest evaluates the streamed part only when the check fails, so error() is not called on
      // an accepted result.
      EXPECT_TRUE(parsed.has_value()) << parsed.error().debug();
    } else {
      EXPECT_THAT(parsed, IsError(*c.kind, std::string(c.message)));
    }
  }
}

TEST(ReceivedArgs, NormalisedValues) {
  TVL_ASSIGN_OR_FAIL(auto args, Args::parse(json_of(
                                    R"({"gameName":"  Example Game \u3000","filename":"Mod.ZIP","modName":" M ",)"
                                    R"("projectPage":"https://Example.COM"})")));
  EXPECT_EQ(args.game_name, "Example Game");
  EXPECT_EQ(args.filename, "Mod.ZIP");
  EXPECT_EQ(args.mod_name, "M");
  EXPECT_EQ(args.project_page, "https://example.com/");
  EXPECT_EQ(args.history_text(),
            R"({"gameName":"Example Game","filename":"Mod.ZIP","modName":"M","projectPage":"https://example.com/"})");

  // The ending is matched without regard to case. A plain .gz is taken as a compressed TAR, and
  // .jar and .mrpack as ZIP, so those names are later checked against ZIP content.
  const std::pair<std::string_view, ArchiveKind> kinds[] = {
      {"Mod.ZIP", ArchiveKind::Zip},       {"a.jar", ArchiveKind::Zip},  {"mod.mrpack", ArchiveKind::Zip},
      {"mod.7Z", ArchiveKind::SevenZip},   {"mod.rar", ArchiveKind::Rar}, {"mod.tar.gz", ArchiveKind::TarGz},
      {"mod.tgz", ArchiveKind::TarGz},     {"mod.gz", ArchiveKind::TarGz}};
  for (const auto& [name, kind] : kinds) {
    auto got = archive_kind(name);
    ASSERT_TRUE(got.has_value()) << name;
    EXPECT_EQ(static_cast<int>(*got), static_cast<int>(kind)) << name;
  }
  EXPECT_EQ(target_key("  Example \u3000 GAME\t"), "example game");
  EXPECT_EQ(target_key("ÉCOLE"), "école");
}

class TargetTest : public ReceiptWorld {
 protected:
  // A workspace of nullopt means no restriction, whereas an empty list is a restriction that holds
  // no game.
  Result<Target> target(std::string_view text, const history::workspace::GameIds& workspace) {
    auto args = Args::parse(json_of(text));
    if (!args) return fail(std::move(args).error());
    return args->target(workspace, db());
  }
};

TEST_F(TargetTest, GamesAreChosenWithinTheWorkspace) {
  add_game("game_a", "Alpha Game");
  add_game("game_b", "Beta");
  using Ids = std::vector<std::string>;
  const auto by_name = [](std::string_view name) {
    return fmt::format(R"({{"gameName":"{}","filename":"mod.zip"}})", name);
  };
  // "alpha   GAME" and "Alpha Game" share the key "alpha game". The target carries the registered
  // spelling, not the caller's.
  EXPECT_THAT(target(by_name("alpha   GAME"), std::nullopt),
              Gives(Target{.game_name = "Alpha Game", .game_id = "game_a"}));
  // Outside a workspace an unknown name is accepted as it is, with no id; an unknown id further
  // down is an error.
  EXPECT_THAT(target(by_name("Example Game"), std::nullopt),
              Gives(Target{.game_name = "Example Game", .game_id = std::nullopt}));
  // A name is enough only when the workspace holds exactly one game and matches it. Beta is
  // refused although it is registered, and with two games an id is demanded even though the name
  // is unambiguous.
  EXPECT_THAT(target(by_name("Alpha Game"), Ids{"game_a"}),
              Gives(Target{.game_name = "Alpha Game", .game_id = "game_a"}));
  EXPECT_THAT(target(by_name("Beta"), Ids{"game_a"}), IsError(Kind::Invalid, "游戏名称与当前工作区选择不符"));
  EXPECT_THAT(target(by_name("Alpha Game"), Ids{"game_a", "game_b"}),
              IsError(Kind::Invalid, "请提供当前工作区中的目标游戏 ID"));
  EXPECT_THAT(target(by_name("Alpha Game"), Ids{}), IsError(Kind::Invalid, "请提供当前工作区中的目标游戏 ID"));
  // Ids are trimmed like names, so " game_b " finds game_b.
  EXPECT_THAT(target(R"({"gameId":" game_b ","filename":"mod.zip"})", std::nullopt),
              Gives(Target{.game_name = "Beta", .game_id = "game_b"}));
  EXPECT_THAT(target(R"({"gameId":"game_b","filename":"mod.zip"})", Ids{"game_a"}),
              IsError(Kind::Invalid, "请明确提供当前工作区中的目标游戏 ID"));
  EXPECT_THAT(target(R"({"gameId":"game_x","filename":"mod.zip"})", std::nullopt),
              IsError(Kind::NotFound, "游戏: game_x"));
  // Names that differ only in case and spacing are one name; a listed
  // workspace that leaves one of them out has no duplicate.
  add_game("game_c", "alpha  game");
  EXPECT_THAT(target(by_name("Alpha Game"), std::nullopt), IsError(Kind::Conflict, "存在重名的游戏，请指定 gameId"));
  // With game_a outside the workspace one match is left, and its registered name comes back with
  // the double space intact.
  EXPECT_THAT(target(by_name("Alpha Game"), Ids{"game_c"}),
              Gives(Target{.game_name = "alpha  game", .game_id = "game_c"}));
}

class InspectTest : public ReceiptWorld {
 protected:
  // Inspects without a workspace restriction and under a fixed game name, so the outcome depends
  // on the file, the folders and the token. The filename goes into the JSON unescaped and must not
  // contain quotes or backslashes.
  Result<Inspection> inspect_name(std::string_view filename, runtime::CancellationToken cancel = {}) {
    auto args = Args::parse(json_of(fmt::format(R"({{"gameName":"G","filename":"{}"}})", filename)));
    if (!args) return fail(std::move(args).error());
    return inspect(engine(), *args, cancel, std::nullopt, browser_config());
  }
};

TEST_F(InspectTest, AReceivedZipIsFingerprintedAndLeftInPlace) {
  const auto bytes = place_zip(incoming() / "mod.zip");
  TVL_ASSIGN_OR_FAIL(auto found, inspect_name("mod.zip"));
  EXPECT_EQ(found.receipt.folder, Folder::Incoming);
  EXPECT_EQ(found.receipt.path, incoming() / "mod.zip");
  EXPECT_EQ(found.fingerprint.size, bytes.size());
  EXPECT_EQ(found.fingerprint.sha256, util::sha256_bytes(bytes));
  // Reading the identity again by path shows that the fingerprint describes the very file lying
  // there.
  EXPECT_EQ(found.fingerprint.identity, *TVL_MUST(safe_fs::platform::identity(incoming() / "mod.zip")));
  // Hashing reads the open file to its end, so the offset must be put back to 0. Otherwise the
  // next reader of this descriptor would start at the end and get nothing.
  EXPECT_EQ(::lseek(found.receipt.file.get(), 0, SEEK_CUR), 0);
  const auto json = found.fingerprint.to_json();
  EXPECT_EQ(json.find("size")->as_unsigned(), bytes.size());
  EXPECT_TRUE(json.find("identity")->is_object());
  EXPECT_EQ(test::read_file(incoming() / "mod.zip"), bytes);
}

TEST_F(InspectTest, EachKindIsCheckedAgainstItsContent) {
  place_zip(incoming() / "a.jar");
  fs::create_directories(base_ / "tree");
  test::write_file(base_ / "tree" / "x.txt", "x");
  // Running inside the tree stores x.txt without a leading path; the -bs switches silence 7zz.
  // These steps need 7zz, tar and gzip on the machine, while the RAR samples are copied from
  // stored fixtures.
  sh("cd " + quoted(base_ / "tree") + " && 7zz a -bso0 -bsp0 -t7z " + quoted(incoming() / "b.7z") + " x.txt");
  sh("tar -cf - -C " + quoted(base_ / "tree") + " x.txt | gzip -c > " + quoted(incoming() / "c.tar.gz"));
  const auto rar = test::source_dir() / "tests/files/archive_rar/fixtures";
  fs::copy_file(rar / "rar5_compressed.rar", incoming() / "d.rar");
  fs::copy_file(rar / "rar.rar", incoming() / "e.rar");
  for (const auto* name : {"a.jar", "b.7z", "c.tar.gz", "d.rar", "e.rar"}) {
    EXPECT_TRUE(inspect_name(name).has_value()) << name;
  }
  // A perfectly good gzip file under a .zip name: the content has to match the kind that the name
  // declares, not just any supported kind.
  fs::copy_file(incoming() / "c.tar.gz", incoming() / "gzip.zip");
  // Two bytes are fewer than the six of a 7z signature, so the check must cope with a file that
  // ends inside it.
  test::write_file(incoming() / "short.7z", "7z");
  for (const auto* name : {"gzip.zip", "short.7z"}) {
    EXPECT_THAT(inspect_name(name), IsError(Kind::UnsafeArchive, "接收文件不是声明格式的归档")) << name;
  }
}

TEST_F(InspectTest, OnlyAPlainSingleLinkFileDirectlyInAReceiptFolderIsFound) {
  EXPECT_THAT(inspect_name("mod.zip"),
              IsError(Kind::NotFound, "接收目录没有找到归档；请先确认下载已完成，其他目录中的文件请用桌面选择器"));
  place_zip(base_ / "outside.zip");
  // The target is a valid archive, so only the link can be the reason for the refusal.
  fs::create_symlink(base_ / "outside.zip", incoming() / "link.zip");
  EXPECT_THAT(inspect_name("link.zip"), IsError(Kind::Invalid, "只允许打开普通文件"));
  fs::create_directory(incoming() / "dir.zip");
  EXPECT_THAT(inspect_name("dir.zip"), IsError(Kind::Invalid, "只允许打开普通文件"));
  // Opening a FIFO for reading normally blocks until a writer appears. None exists here, so
  // getting an error back at all shows that inspection does not wait on it.
  ASSERT_EQ(::mkfifo((incoming() / "fifo.zip").c_str(), 0600), 0);
  EXPECT_THAT(inspect_name("fifo.zip"), IsError(Kind::Invalid, "只允许打开普通文件"));
  place_zip(incoming() / "linked.zip");
  // The second name lies outside the receipt folder, and writing through it would change the
  // received bytes unseen. A link count above one is therefore treated like a changed file.
  fs::create_hard_link(incoming() / "linked.zip", base_ / "second-link.zip");
  EXPECT_THAT(inspect_name("linked.zip"),
              IsError(Kind::Conflict, "文件对象已改变: " + (incoming() / "linked.zip").string()));
  // Nested folders are not searched.
  place_zip(incoming() / "sub" / "deep.zip");
  EXPECT_THAT(inspect_name("deep.zip"), test::IsErrorKind(Kind::NotFound));
  EXPECT_TRUE(fs::exists(base_ / "outside.zip"));
}

TEST_F(InspectTest, ThePlaywrightFolderCountsOnlyWhileTheBrowserRowIsStock) {
  place_zip(browser() / "mod.zip");
  TVL_ASSIGN_OR_FAIL(auto found, inspect_name("mod.zip"));
  EXPECT_EQ(found.receipt.folder, Folder::Playwright);
  EXPECT_EQ(found.receipt.path, browser() / "mod.zip");
  // Identical files in both folders still leave the source undecided.
  fs::copy_file(browser() / "mod.zip", incoming() / "mod.zip");
  EXPECT_THAT(inspect_name("mod.zip"),
              IsError(Kind::Conflict, "两个接收目录存在同名文件，无法判定来源；请通过桌面文件选择器明确选择"));
  // The copy in incoming goes first, so that only the browser folder could still supply the file.
  // Once the row is changed that folder is no longer searched, and the result is NotFound.
  fs::remove(incoming() / "mod.zip");
  change_browser_row();
  EXPECT_THAT(inspect_name("mod.zip"), test::IsErrorKind(Kind::NotFound));
}

TEST_F(InspectTest, SizesOutsideOneByteToFourGibibytesAreRefusedBeforeReading) {
  test::write_file(incoming() / "empty.zip", "");
  EXPECT_THAT(inspect_name("empty.zip"), IsError(Kind::Invalid, "接收归档必须非空且不超过 4 GiB"));
  // Sparse files: the limit itself passes the size check and reaches the
  // hashing loop, which a cancelled token ends before its first read.
  runtime::CancellationToken cancelled;
  cancelled.cancel();
  // 4294967296 is 4 x 1024^3, exactly 4 GiB, and is accepted; one byte more is refused. truncate
  // makes the files without filling the disk.
  sh("truncate -s 4294967296 " + quoted(incoming() / "limit.zip"));
  // Cancelled means the size was accepted, and the test is spared from hashing 4 GiB. The file
  // holds nothing but zeros, yet no format error comes first.
  EXPECT_THAT(inspect_name("limit.zip", cancelled), test::IsErrorKind(Kind::Cancelled));
  sh("truncate -s 4294967297 " + quoted(incoming() / "over.zip"));
  // The token is cancelled here as well, but the size error wins, so the size check runs before
  // the loop that looks at the token.
  EXPECT_THAT(inspect_name("over.zip", cancelled), IsError(Kind::Invalid, "接收归档必须非空且不超过 4 GiB"));
}

TEST_F(InspectTest, AFileReplacedAfterItWasOpenedIsChanged) {
  place_zip(incoming() / "mod.zip");
  TVL_ASSIGN_OR_FAIL(auto found, inspect_name("mod.zip"));
  TVL_ASSERT_OK(found.receipt.verify_at_path());
  // The open descriptor follows the moved file, and the old inode stays in use. The new file at
  // the path must therefore have another identity, even if its bytes are the same.
  fs::rename(incoming() / "mod.zip", base_ / "moved.zip");
  place_zip(incoming() / "mod.zip");
  EXPECT_THAT(found.receipt.verify_at_path(), IsError(Kind::Conflict, "接收文件已移动、替换或修改，请重新确认下载"));
  fs::remove(incoming() / "mod.zip");
  // An empty path gives the same Conflict as a replaced file, not NotFound, so callers have one
  // outcome to handle for a receipt that is no longer the one opened.
  EXPECT_THAT(found.receipt.verify_at_path(), IsError(Kind::Conflict, "接收文件已移动、替换或修改，请重新确认下载"));
}

}  // namespace
}  // namespace tvl::agent::received_download
