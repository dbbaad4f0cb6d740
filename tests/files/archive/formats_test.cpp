// The zip, 7z and tar readers against archives made by the real tools and
// against crafted ones (fixtures/make_fixtures.py).

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "files/archive/archive.h"
#include "archive_fixtures.h"
#include "test_support.h"
#include "result_matchers.h"

namespace tvl::archive {
namespace {

namespace fs = std::filesystem;
using test::bad;
using test::good;

std::map<std::string, std::string> hashes(const Processing& p) {
  std::map<std::string, std::string> out;
  for (const auto& m : p.members) out[m.path.string()] = m.sha256;
  return out;
}

// Member hashes of a verified capture equal sha256sum of what the real tools
// extract, for every archive the tools made.
TEST(Formats, MemberHashesEqualSha256sumOfTheExtractedFiles) {
  const char* archives[] = {
      "zip_7zz.zip",      "zip_7zz_store.zip", "zip_7zz_bzip2.zip",   "zip_py.zip",          "zip_infozip.zip",
      "zip_zstd.zip",     "zip64.zip",         "zip_sfx.zip",         "zip_comment_65535.zip", "7z_7zz.7z",
      "zip_infozip_nested_zip.zip", "zip_stored_signature_bytes.zip",
      "7z_lzma.7z",       "7z_bzip2.7z",       "7z_copy.7z",          "7z_deflate.7z",       "7z_delta.7z",
      "7z_bcj_bzip2.7z",  "7z_arm64.7z",       "7z_nonsolid.7z",      "7z_plainhdr.7z",      "7z_handmade_copy.7z",
      "7z_unfinished_start.7z", "7z_dict_128m_lzma2.7z", "7z_dict_128m_lzma.7z", "tar_py_ustar.tar", "tar_py_gnu.tar", "tar_py_pax.tar",   "tar_py.tar.gz",
      "tar_py.tar.bz2",   "tar_7zz.tar",       "tar_7zz.tar.gz",      "tar_7zz.tar.bz2",     "tar_multi.tar.gz",
      "tar_multi.tar.bz2", "plain_named.tar.xz",
  };
  for (const char* name : archives) {
    SCOPED_TRACE(name);
    const fs::path path = good(name);
    auto expected = test::sha256sum_of_extraction(path);
    ASSERT_FALSE(expected.empty());
    auto p = test::capture_all(path);
    TVL_ASSERT_OK(p);
    EXPECT_EQ(hashes(*p), expected);
    std::uint64_t total = 0;
    for (const auto& e : p->entries) total += e.size;
    EXPECT_EQ(p->declared_used, total);

    // The verified listing of the same file agrees with the capture run.
    const std::string digest = TVL_MUST(hash_file_cancellable(path, runtime::CancellationToken()));
    auto listing = list_verified_archive(path, digest, runtime::CancellationToken(), test::system_env());
    TVL_ASSERT_OK(listing);
    EXPECT_EQ(listing->entries, p->entries);
    EXPECT_EQ(listing->total_size, total);
  }
}

TEST(Formats, ListingShapes) {
  auto listing = [](const fs::path& p) {
    return TVL_MUST(list_archive_cancellable(p, runtime::CancellationToken(), test::system_env()));
  };

  auto zip = listing(good("zip_py.zip"));
  EXPECT_EQ(zip.format, "zip");
  EXPECT_EQ(zip.stripped_root, "mod");
  bool saw_dir = false;
  for (const auto& e : zip.entries) {
    if (e.path == "mod/emptydir/") {
      saw_dir = true;
      EXPECT_TRUE(e.is_dir);
    }
  }
  EXPECT_TRUE(saw_dir);

  auto tar = listing(good("tar_py_pax.tar"));
  EXPECT_EQ(tar.format, "tar");
  for (const auto& e : tar.entries) EXPECT_EQ(e.compressed_size, 0u) << e.path;
  bool saw_long = false;
  for (const auto& e : tar.entries)
    if (e.path.size() > 100) saw_long = true;
  EXPECT_TRUE(saw_long);

  auto longname = listing(good("tar_gnu_longname_300.tar"));
  ASSERT_EQ(longname.entries.size(), 1u);
  EXPECT_EQ(longname.entries[0].path, std::string(150, 'n') + "/" + std::string(148, 'x'));

  auto plus = listing(good("tar_pax_plus_size.tar"));
  ASSERT_EQ(plus.entries.size(), 1u);
  EXPECT_EQ(plus.entries[0].size, 42u);

  auto mtime = listing(good("tar_pax_mtime.tar"));
  ASSERT_EQ(mtime.entries.size(), 1u);
  EXPECT_EQ(mtime.entries[0].path, "m.txt");

  for (const char* end : {"tar_end_one_block.tar", "tar_end_two_blocks.tar", "tar_end_10k.tar"}) {
    SCOPED_TRACE(end);
    EXPECT_EQ(listing(good(end)).entries.size(), 1u);
  }

  // No blocks: both members listed in header order, nothing decoded.
  auto empty = listing(good("7z_empty_only.7z"));
  EXPECT_EQ(empty.format, "7z");
  ASSERT_EQ(empty.entries.size(), 2u);
  EXPECT_EQ(empty.total_size, 0u);

  // Members of each block first, then the members without data.
  auto sevenz = listing(good("7z_7zz.7z"));
  bool data_done = false;
  std::uint64_t packed = 0;
  for (const auto& e : sevenz.entries) {
    const bool without_data = e.is_dir || e.size == 0;
    if (without_data) data_done = true;
    EXPECT_FALSE(data_done && !without_data) << e.path;
    packed += e.compressed_size;
  }
  EXPECT_GT(packed, 0u);
  EXPECT_LT(packed, fs::file_size(good("7z_7zz.7z")));

  auto cp437 = listing(bad("zip_cp437.zip"));
  ASSERT_EQ(cp437.entries.size(), 1u);
  EXPECT_EQ(cp437.entries[0].path, "caf\u00e9.txt");

  auto backslash = listing(bad("zip_backslash_dir.zip"));
  ASSERT_EQ(backslash.entries.size(), 2u);
  EXPECT_TRUE(backslash.entries[0].is_dir);
  EXPECT_FALSE(backslash.entries[1].is_dir);
}

// A name written in a code page other than UTF-8 (café.txt in Latin-1, from
// an older system) is read byte for byte as code page 437, by the tar
// reader as by the zip reader: the member lists and hashes under that form,
// beside the others. Tar's ustar, GNU (its long-name header too) and PAX
// headers, gzip-compressed, and Info-ZIP's zip, all made by the tools from
// files named that way.
TEST(Formats, ANameThatIsNotUtf8ListsLikeTheZipReaderReadsIt) {
  tvl::test::TempDir dir;
  const std::string latin1 = "caf\xe9.txt";
  const std::string listed = "caf\u0398.txt";  // 0xE9 in code page 437
  const std::string long_latin1 = std::string(110, 'n') + "\xe9.txt";
  const fs::path files = dir / "files";
  fs::create_directories(files);
  tvl::test::write_file(files / latin1, "coffee");
  tvl::test::write_file(files / "readme.txt", "read me");
  tvl::test::write_file(files / long_latin1, "long");
  const auto in_files = [&](const std::string& command) {
    return fmt::format("cd {} && LC_ALL=C {}", test::quote(files), command);
  };
  const std::string both = "'" + latin1 + "' readme.txt";
  const struct {
    const char* name;
    std::string make;
    std::vector<std::string> entries;
  } cases[] = {
      {"ustar.tar", in_files("tar --format=ustar -cf ../ustar.tar " + both), {listed, "readme.txt"}},
      {"gnu.tar", in_files("tar --format=gnu -cf ../gnu.tar " + both + " '" + long_latin1 + "'"),
       {listed, "readme.txt", std::string(110, 'n') + "\u0398.txt"}},
      {"pax.tar", in_files("tar --format=pax -cf ../pax.tar " + both), {listed, "readme.txt"}},
      {"gnu.tar.gz", in_files("tar --format=gnu -czf ../gnu.tar.gz " + both), {listed, "readme.txt"}},
      {"infozip.zip", in_files("zip -q ../infozip.zip " + both), {listed, "readme.txt"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(test::shell(c.make), 0) << c.make;
    const fs::path archive = dir / c.name;
    TVL_ASSIGN_OR_FAIL(auto listing, list_archive_cancellable(archive, runtime::CancellationToken(), test::system_env()));
    std::vector<std::string> entries;
    for (const auto& e : listing.entries) entries.push_back(e.path);
    EXPECT_EQ(entries, c.entries);
    TVL_ASSIGN_OR_FAIL(auto review, list_archive_for_review(archive, runtime::CancellationToken(), test::system_env()));
    EXPECT_EQ(review.listing, listing);
    EXPECT_TRUE(review.refused.empty());
    TVL_ASSIGN_OR_FAIL(auto captured, test::capture_all(archive));
    EXPECT_EQ(hashes(captured).at(listed), util::sha256_bytes("coffee"));
  }
  // The crafted ustar header of the fixtures reads the same.
  TVL_ASSIGN_OR_FAIL(auto crafted, list_archive_cancellable(bad("tar_non_utf8_name.tar"), runtime::CancellationToken(),
                                                            test::system_env()));
  ASSERT_EQ(crafted.entries.size(), 1u);
  EXPECT_EQ(crafted.entries[0].path, listed);
}

struct Refusal {
  const char* archive;
  error::Kind kind;
  const char* text;
  bool prefix = false;
};

void expect_refusals(std::span<const Refusal> cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.archive);
    auto r = list_archive_cancellable(bad(c.archive), runtime::CancellationToken(), test::system_env());
    ASSERT_FALSE(r.has_value()) << "listed " << r->entries.size() << " entries";
    EXPECT_EQ(r.error().kind(), c.kind) << r.error().display();
    if (c.prefix) {
      EXPECT_TRUE(r.error().detail().starts_with(c.text)) << r.error().detail();
    }
    else
      EXPECT_EQ(r.error().detail(), c.text);
  }
}

constexpr auto kUnsafe = error::Kind::UnsafeArchive;

TEST(Formats, ZipRefusals) {
  const Refusal cases[] = {
      {"zip_case_collision.zip", kUnsafe, "条目路径冲突: README.TXT"},
      {"zip_eocd_in_comment.zip", kUnsafe, "无效或不受支持的 ZIP 中央目录"},
      {"zip_byte_after_comment.zip", kUnsafe, "无效或不受支持的 ZIP 中央目录"},
      {"zip_symlink_zip_y.zip", kUnsafe, "链接、设备或特殊条目被拒绝: link"},
      {"zip_unix_symlink.zip", kUnsafe, "链接、设备或特殊条目被拒绝: mod/link"},
      {"zip_dos_dir_without_attribute.zip", kUnsafe, "链接、设备或特殊条目被拒绝: folder/"},
      {"zip_sfx_zip64.zip", kUnsafe, "无效或不受支持的 ZIP 中央目录"},
      {"zip_too_many_entries.zip", kUnsafe, "无效或不受支持的 ZIP 中央目录"},
      {"zip_metadata_budget.zip", kUnsafe, "ZIP 中央目录超过安全元数据预算"},
      {"zip_overlap.zip", kUnsafe, "ZIP 条目压缩数据重叠"},
      {"zip_out_of_range.zip", kUnsafe, "ZIP 条目超出压缩数据范围"},
      {"zip_bad_crc.zip", kUnsafe, "mod/a.txt 读取失败: Invalid checksum"},
      {"zip_lzma_method.zip", kUnsafe, "Compression method not supported"},
      {"zip_encrypted.zip", kUnsafe, "Password required to decrypt file"},
      {"zip_bomb_understated.zip", kUnsafe, "lie.bin 实际读取超过声明大小或可用磁盘预算"},
      {"zip_traversal.zip", kUnsafe, "路径穿越条目: ../evil.txt"},
      {"zip_absolute.zip", kUnsafe, "绝对路径条目: /etc/evil"},
      {"zip_file_then_dir.zip", kUnsafe, "条目路径冲突: a/b.txt"},
      {"zip_dir_with_data.zip", kUnsafe, "目录包含数据: d/"},
      {"zip_truncated.zip", kUnsafe, "无效或不受支持的 ZIP 中央目录"},
  };
  expect_refusals(cases);
}

// A second end record in the last 64 KiB: 7-Zip reads these archives, and
// whichever record a reader takes, another reader may take the other one.
TEST(Formats, ZipWithASecondEndRecordIsRefused) {
  const struct {
    const char* archive;
    const char* seven_zip_sees;
  } cases[] = {
      {"zip_forged_eocd_empty.zip", "mod/a.txt"},           // the forged record ends the file
      {"zip_forged_eocd_directory.zip", "mod/f.txt"},       // and brings its own directory
      {"zip_forged_eocd_zip64.zip", "mod/a.txt"},           // in front of it a ZIP64 archive
      {"zip_forged_eocd_inside_comment.zip", "mod/a.txt"},  // the real record ends the file
      {"zip_forged_eocd_in_member.zip", "mod/a.txt"},       // a member's data, its comment the rest
      {"zip_eocd_in_member_comment.zip", "mod/a.txt"},      // the signature inside the directory
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.archive);
    EXPECT_TRUE(test::sha256sum_of_extraction(bad(c.archive)).contains(c.seven_zip_sees));
    auto r = list_archive_cancellable(bad(c.archive), runtime::CancellationToken(), test::system_env());
    ASSERT_FALSE(r.has_value()) << "listed " << r->entries.size() << " entries";
    EXPECT_EQ(r.error().kind(), kUnsafe);
    EXPECT_EQ(r.error().detail(), "无效或不受支持的 ZIP 中央目录");
  }
}

// End-record bytes in the data of a stored member in front of the directory
// are the member's, not a record that ends the file: the last member a
// nested zip, which Info-ZIP stores as it is, or plain data holding the
// signature. The hashes are checked with the other archives above.
TEST(Formats, ZipWithEndRecordBytesInStoredMemberDataIsListed) {
  const struct {
    const char* archive;
    const char* member;
  } cases[] = {
      {"zip_infozip_nested_zip.zip", "mod/patch.zip"},
      {"zip_stored_signature_bytes.zip", "mod/sig.bin"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.archive);
    auto listing = list_archive_cancellable(good(c.archive), runtime::CancellationToken(), test::system_env());
    TVL_ASSERT_OK(listing);
    ASSERT_EQ(listing->entries.size(), 2u);
    const auto& last = listing->entries.back();
    EXPECT_EQ(last.path, c.member);
    EXPECT_EQ(last.compressed_size, last.size);  // stored
    const std::string bytes = tvl::test::read_file(good(c.archive));
    EXPECT_NE(bytes.find("PK\x05\x06"), bytes.rfind("PK\x05\x06"));
  }
}

TEST(Formats, SevenZRefusals) {
  const Refusal cases[] = {
      {"7z_symlink.7z", kUnsafe, "链接、设备或特殊条目被拒绝: link"},
      {"7z_encrypted_header.7z", kUnsafe, "7z 头或字典超出解析能力: encrypted 7z data needs a password (7zAES)"},
      {"7z_encrypted_data.7z", kUnsafe, "7z 解码或字典限制: encrypted 7z data needs a password (7zAES)"},
      {"7z_ppmd.7z", kUnsafe, "7z 解码或字典限制: unsupported 7z coder: PPMD"},
      {"7z_case_collision.7z", kUnsafe, "条目路径冲突: case/", true},
      {"7z_truncated.7z", kUnsafe, "7z 头或字典超出解析能力: ", true},
      {"7z_anti.7z", kUnsafe, "7z 链接、设备或删除条目被拒绝: gone.txt"},
      {"7z_device_attr.7z", kUnsafe, "7z 链接、设备或删除条目被拒绝: dev"},
      {"7z_reparse_attr.7z", kUnsafe, "7z 链接、设备或删除条目被拒绝: rp"},
      {"7z_size_mismatch.7z", kUnsafe, "7z 解压流大小与文件大小不符"},
      {"7z_five_lzma2.7z", kUnsafe, "7z 解码器组合超过内存预算"},
      {"7z_extra_work.7z", kUnsafe, "不支持具有额外解压工作量的 7z 编码结构"},
      {"7z_big_dictionary.7z", kUnsafe, "7z 解码或字典限制: LZMA decoder needs", true},
      {"7z_dict_over_128m.7z", kUnsafe, "7z 解码或字典限制: LZMA decoder needs", true},
      {"7z_pack_beyond_end.7z", kUnsafe, "7z 压缩流位于归档范围之外"},
      {"7z_bad_crc.7z", kUnsafe, "7z 解码或字典限制: CRC mismatch in x"},
      {"7z_traversal.7z", kUnsafe, "路径穿越条目: ../evil"},
      {"7z_bzip2_two_streams.7z", kUnsafe, "two.txt 实际大小与声明不符"},
  };
  expect_refusals(cases);
}

TEST(Formats, TarRefusals) {
  const Refusal cases[] = {
      {"tar_signed_checksum.tar", kUnsafe, "tar 头校验和不符"},
      {"tar_trailing_nonzero.tar", kUnsafe, "tar 结束标记后有非零数据或异常填充"},
      {"tar_trailing_16m.tar", kUnsafe, "tar 结束标记后有非零数据或异常填充"},
      {"tar_symlink.tar", kUnsafe, "tar 链接、设备或特殊条目被拒绝"},
      {"tar_hardlink.tar", kUnsafe, "tar 链接、设备或特殊条目被拒绝"},
      {"tar_fifo.tar", kUnsafe, "tar 链接、设备或特殊条目被拒绝"},
      {"tar_chardev.tar", kUnsafe, "tar 链接、设备或特殊条目被拒绝"},
      {"tar_global_pax.tar", kUnsafe, "tar 链接、设备或特殊条目被拒绝"},
      {"tar_two_longnames.tar", kUnsafe, "tar 条目名称重复声明"},
      {"tar_pax_minus_size.tar", kUnsafe, "tar PAX 大小无效"},
      {"tar_pax_empty_size.tar", kUnsafe, "tar PAX 大小无效"},
      {"tar_pax_sparse.tar", kUnsafe, "不支持稀疏 tar 条目"},
      {"tar_pax_linkpath.tar", kUnsafe, "tar PAX 路径或大小重复/不受支持"},
      {"tar_pax_then_end.tar", kUnsafe, "tar 扩展头没有对应条目"},
      {"tar_pax_twice.tar", kUnsafe, "tar PAX 头重复"},
      {"tar_pax_malformed.tar", kUnsafe, "malformed pax extension"},
      {"tar_dir_with_size.tar", kUnsafe, "目录包含数据: d/"},
      {"tar_bad_padding.tar", kUnsafe, "tar 条目填充包含非零数据"},
      {"tar_no_end.tar", kUnsafe, "failed to fill whole buffer"},
      {"tar_traversal.tar", kUnsafe, "路径穿越条目: ../evil.txt"},
      {"tar_case_collision.tar", kUnsafe, "条目路径冲突: README.TXT"},
      {"tar_short_data.tar", kUnsafe, "short.bin 实际大小与声明不符"},
      {"real.tar.xz", error::Kind::Unsupported, "暂不支持 tar.xz"},
      {"tar_gz_trailing_garbage.tar.gz", kUnsafe, "corrupt gzip stream", true},
  };
  expect_refusals(cases);
}

// What the window is told of a refused archive: a file that is no archive
// at all, one that is damaged (truncated, a corrupt header, a bad checksum),
// one the system cannot open (gone, or under a file rather than a folder)
// and one that is truly unsafe each come under their own key; the reader's
// own words stay the display text. Files that are no archive are random
// bytes under every archive name, and the damaged ones the tools' own
// archives cut short or with a header field spoiled.
TEST(Formats, RefusalsTellNoArchiveDamagedAndUnsafeApart) {
  tvl::test::TempDir dir;
  std::string noise;
  for (int i = 0; i < 4096; ++i) noise.push_back(static_cast<char>((i * 7919 + 13) % 251));
  ASSERT_NE(noise.substr(0, 2), "PK");
  for (const char* name : {"noise.7z", "noise.zip", "noise.tar", "noise.tgz", "noise.rar", "noise.bin"})
    tvl::test::write_file(dir / name, noise);

  const fs::path folder = dir / "mod";
  fs::create_directories(folder / "Data");
  tvl::test::write_file(folder / "readme.txt", std::string(3000, 'r'));
  tvl::test::write_file(folder / "Data" / "a.esp", std::string(3000, 'a'));
  ASSERT_EQ(test::shell(fmt::format("cd {} && zip -qr {} . && tar -cf {} ./readme.txt ./Data", test::quote(folder),
                                    test::quote(dir / "whole.zip"), test::quote(dir / "whole.tar"))),
            0);
  const std::string zip_bytes = tvl::test::read_file(dir / "whole.zip");
  tvl::test::write_file(dir / "cut.zip", zip_bytes.substr(0, zip_bytes.size() / 2));
  // The size field of the first member spelled in letters, the header's
  // checksum made right again: only the number is wrong.
  std::string tar_bytes = tvl::test::read_file(dir / "whole.tar");
  tar_bytes.replace(124, 11, "zzzzzzzzzzz");
  unsigned sum = 8 * ' ';
  for (std::size_t i = 0; i < 512; ++i)
    if (i < 148 || i >= 156) sum += static_cast<unsigned char>(tar_bytes[i]);
  tar_bytes.replace(148, 8, fmt::format("{:06o}", sum) + std::string("\0 ", 2));
  tvl::test::write_file(dir / "field.tar", tar_bytes);

  const struct {
    fs::path archive;
    const char* key;
  } cases[] = {
      {dir / "noise.7z", "archive.not_archive"},
      {dir / "noise.zip", "archive.not_archive"},
      {dir / "noise.tar", "archive.not_archive"},
      {dir / "noise.tgz", "archive.not_archive"},
      {dir / "noise.rar", "archive.not_archive"},
      {dir / "noise.bin", "archive.not_archive"},
      {dir / "gone.zip", "archive.unreadable"},
      {dir / "noise.bin" / "inside.zip", "archive.unreadable"},
      {dir / "cut.zip", "archive.damaged"},
      {dir / "field.tar", "archive.damaged"},
      {bad("zip_truncated.zip"), "archive.damaged"},
      {bad("zip_bad_crc.zip"), "archive.damaged"},
      {bad("zip_encrypted.zip"), "archive.damaged"},
      {bad("7z_truncated.7z"), "archive.damaged"},
      {bad("7z_bad_crc.7z"), "archive.damaged"},
      {bad("tar_no_end.tar"), "archive.damaged"},
      {bad("tar_pax_malformed.tar"), "archive.damaged"},
      {bad("tar_gz_trailing_garbage.tar.gz"), "archive.damaged"},
      {bad("zip_traversal.zip"), "archive.entry_traversal"},
      {bad("tar_traversal.tar"), "archive.entry_traversal"},
      {bad("7z_traversal.7z"), "archive.entry_traversal"},
      {bad("zip_unix_symlink.zip"), "archive.special_member"},
      {bad("tar_symlink.tar"), "archive.tar_special_any"},
      {bad("7z_symlink.7z"), "archive.special_member"},
      {bad("zip_bomb_understated.zip"), "archive.member_over_declared"},
      {bad("zip_overlap.zip"), "archive.zip_overlap"},
      {bad("zip_metadata_budget.zip"), "archive.zip_metadata_budget"},
      {bad("7z_big_dictionary.7z"), "archive.seven_z_dictionary"},
      {bad("zip_case_collision.zip"), "archive.entry_path_conflict"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.archive.filename().string());
    auto r = list_archive_cancellable(c.archive, runtime::CancellationToken(), test::system_env());
    ASSERT_FALSE(r.has_value()) << "listed " << r->entries.size() << " entries";
    const auto shown = r.error().presentation();
    EXPECT_EQ(shown.key, c.key) << r.error().display();
    EXPECT_EQ(shown.message, r.error().display());
  }
  // The corrupt field is the reader's refusal of the archive, no I/O error.
  auto field = list_archive_cancellable(dir / "field.tar", runtime::CancellationToken(), test::system_env());
  ASSERT_FALSE(field);
  EXPECT_EQ(field.error().kind(), kUnsafe);
  EXPECT_TRUE(field.error().detail().starts_with("numeric field was not a number")) << field.error().detail();
}

// A listing for review sets each member refused for its name or kind
// aside, after the members kept before it, and goes on; what refuses an
// archive as a whole (a clash of names, a bomb, damage) still does. The
// plain listing of the same files still refuses them.
// 60 × "é" in UTF-8 and one stray byte, as code page 437 reads them.
std::string cp437_long_name() {
  std::string out;
  for (int i = 0; i < 60; ++i) out += "\u251c\u2310";
  return out + "\u00a0";
}

TEST(Formats, AReviewListingSetsUnsafeMembersAsideInTheirPlace) {
  const struct {
    const char* archive;
    std::vector<std::string> kept;
    std::vector<std::pair<std::string, std::size_t>> refused;  // name, members kept before it
  } cases[] = {
      {"zip_traversal.zip", {}, {{"../evil.txt", 0}}},
      {"zip_absolute.zip", {}, {{"/etc/evil", 0}}},
      {"zip_unix_symlink.zip", {}, {{"mod/link", 0}}},
      {"zip_symlink_zip_y.zip", {"target.txt"}, {{"link", 1}}},
      {"7z_traversal.7z", {}, {{"../evil", 0}}},
      {"7z_anti.7z", {}, {{"gone.txt", 0}}},
      {"7z_symlink.7z", {"t.txt"}, {{"link", 0}}},
      {"tar_traversal.tar", {}, {{"../evil.txt", 0}}},
      {"tar_symlink.tar", {}, {{"link", 0}}},
      {"tar_hardlink.tar", {"mod/a.txt"}, {{"hard", 1}}},
      {"tar_fifo.tar", {}, {{"fifo", 0}}},
      {"tar_name_too_long.tar", {"mod/a.txt"}, {{cp437_long_name(), 0}}},
      {"zip_name_too_long.zip", {"mod/b.txt"}, {{"mod/" + std::string(256, 'a'), 0}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.archive);
    auto r = list_archive_for_review(bad(c.archive), runtime::CancellationToken(), test::system_env());
    TVL_ASSERT_OK(r);
    std::vector<std::string> kept;
    for (const auto& e : r->listing.entries) kept.push_back(e.path);
    EXPECT_EQ(kept, c.kept);
    std::vector<std::pair<std::string, std::size_t>> refused;
    for (const auto& m : r->refused) {
      refused.emplace_back(m.entry.path, m.before);
      EXPECT_EQ(m.why.kind(), kUnsafe) << m.why.display();
    }
    EXPECT_EQ(refused, c.refused);
    EXPECT_FALSE(list_archive_cancellable(bad(c.archive), runtime::CancellationToken(), test::system_env()));
  }
  for (const char* whole : {"zip_case_collision.zip", "zip_bomb_understated.zip", "zip_overlap.zip", "tar_signed_checksum.tar",
                            "7z_bad_crc.7z", "zip_truncated.zip"}) {
    SCOPED_TRACE(whole);
    auto r = list_archive_for_review(bad(whole), runtime::CancellationToken(), test::system_env());
    ASSERT_FALSE(r);
    auto plain = list_archive_cancellable(bad(whole), runtime::CancellationToken(), test::system_env());
    ASSERT_FALSE(plain);
    EXPECT_EQ(r.error().presentation(), plain.error().presentation());
  }
}

// A member whose name, as read, has a component longer than a file system
// takes (255 bytes) is refused by name, in words, when the archive is
// listed, instead of failing at extraction in the system's words: the
// nearly-UTF-8 name of 121 bytes that code page 437 makes 363, by tar
// (GNU, PAX, gzip) and Info-ZIP, and 256 plain letters. A listing for
// review sets it aside by that name; a name of exactly 255 bytes lists.
TEST(Formats, AMemberNameTooLongForTheFileSystemIsRefusedByName) {
  tvl::test::TempDir dir;
  const fs::path files = dir / "files";
  fs::create_directories(files);
  std::string nearly;
  for (int i = 0; i < 60; ++i) nearly += "\xc3\xa9";
  nearly += "\xff";
  ASSERT_EQ(nearly.size(), 121u);
  tvl::test::write_file(files / nearly, "long");
  tvl::test::write_file(files / std::string(255, 'b'), "at the limit");
  const auto in_files = [&](const std::string& command) {
    return fmt::format("cd {} && LC_ALL=C {}", test::quote(files), command);
  };
  const std::string name = "'" + nearly + "'";
  const struct {
    const char* archive;
    std::string make;
  } cases[] = {
      {"gnu.tar", in_files("tar --format=gnu -cf ../gnu.tar " + name)},
      {"pax.tar", in_files("tar --format=pax -cf ../pax.tar " + name)},
      {"gnu.tar.gz", in_files("tar --format=gnu -czf ../gnu.tar.gz " + name)},
      {"infozip.zip", in_files("zip -q ../infozip.zip " + name)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.archive);
    ASSERT_EQ(test::shell(c.make), 0) << c.make;
    const fs::path archive = dir / c.archive;
    auto listed = list_archive_cancellable(archive, runtime::CancellationToken(), test::system_env());
    ASSERT_FALSE(listed);
    const auto shown = listed.error().presentation();
    EXPECT_EQ(shown.key, "archive.name_too_long") << listed.error().debug();
    EXPECT_EQ(shown.args.at("name"), cp437_long_name());
    EXPECT_EQ(shown.args.at("bytes"), std::to_string(cp437_long_name().size()));
    EXPECT_EQ(listed.error().display().find("os error"), std::string::npos);
    TVL_ASSIGN_OR_FAIL(auto review, list_archive_for_review(archive, runtime::CancellationToken(), test::system_env()));
    ASSERT_EQ(review.refused.size(), 1u);
    EXPECT_EQ(review.refused[0].entry.path, cp437_long_name());
    EXPECT_EQ(review.refused[0].why.presentation().key, "archive.name_too_long");
  }
  const auto plain = bad("zip_name_too_long.zip");
  auto letters = list_archive_cancellable(plain, runtime::CancellationToken(), test::system_env());
  ASSERT_FALSE(letters);
  EXPECT_EQ(letters.error().presentation().args.at("name"), "mod/" + std::string(256, 'a'));

  ASSERT_EQ(test::shell(in_files("tar -cf ../limit.tar " + std::string(255, 'b'))), 0);
  TVL_ASSIGN_OR_FAIL(auto limit, list_archive_cancellable(dir / "limit.tar", runtime::CancellationToken(),
                                                          test::system_env()));
  ASSERT_EQ(limit.entries.size(), 1u);
  EXPECT_EQ(limit.entries[0].path, std::string(255, 'b'));
}

// The whole of a tar read once from a stream, as the import reads a file it
// hashes: the tools' tars, plain, gzip and bzip2 (and gzip members one
// after another), pass; each of them cut to half is damaged, whatever
// member the cut falls in, a compressed one cut by its last byte too, and
// so is gzip with bytes after its end; bytes
// that are no tar are no archive. An error of the stream itself comes back
// as it is.
TEST(Formats, AWholeTarReadOnceTellsOneCutShort) {
  const auto over = [](std::string bytes) {
    auto at = std::make_shared<std::size_t>(0);
    auto held = std::make_shared<std::string>(std::move(bytes));
    return ReadFn([held, at](std::span<std::uint8_t> b) -> Result<std::size_t> {
      const std::size_t n = std::min(b.size(), held->size() - *at);
      std::memcpy(b.data(), held->data() + *at, n);
      *at += n;
      return n;
    });
  };
  const auto key_of = [&](std::string bytes) -> std::string {
    auto r = check_tar_whole(over(std::move(bytes)), runtime::CancellationToken(), test::system_env());
    return r ? "" : r.error().presentation().key;
  };
  for (const char* whole : {"tar_py_ustar.tar", "tar_py.tar.gz", "tar_py.tar.bz2", "tar_multi.tar.gz",
                            "tar_multi.tar.bz2", "tar_7zz.tar.gz"}) {
    SCOPED_TRACE(whole);
    const std::string bytes = tvl::test::read_file(good(whole));
    EXPECT_EQ(key_of(bytes), "");
    EXPECT_EQ(key_of(bytes.substr(0, bytes.size() / 2)), "archive.damaged");
    // A compressed stream one byte short has lost its own end.
    if (!std::string_view(whole).ends_with(".tar"))
      EXPECT_EQ(key_of(bytes.substr(0, bytes.size() - 1)), "archive.damaged");
  }
  EXPECT_EQ(key_of(tvl::test::read_file(bad("tar_gz_trailing_garbage.tar.gz"))), "archive.damaged");
  EXPECT_EQ(key_of(std::string(2000, 't')), "archive.not_archive");

  const ReadFn broken = [](std::span<std::uint8_t>) -> Result<std::size_t> {
    return fail(AppError::conflict("the source changed"));
  };
  EXPECT_THAT(check_tar_whole(broken, runtime::CancellationToken(), test::system_env()),
              tvl::test::IsError(error::Kind::Conflict, "the source changed"));
}

TEST(Formats, ZipBombDeclaredBeyondTheBudgetIsRefusedBeforeDecompression) {
  // Three members declare 4 MiB each and their deflate data is garbage: the
  // refusal names the budget, so nothing was inflated.
  const fs::path path = bad("zip_bomb_declared.zip");
  const auto eight_mib = test::usable_space(8 << 20);
  auto small = test::capture_all(path, *eight_mib);
  ASSERT_FALSE(small);
  EXPECT_EQ(small.error().detail(), "声明解压大小超过可用磁盘预算");
  // With room for all three, decompression starts and meets the garbage.
  const auto sixty_four_mib = test::usable_space(64 << 20);
  auto roomy = test::capture_all(path, *sixty_four_mib);
  ASSERT_FALSE(roomy);
  EXPECT_TRUE(roomy.error().detail().starts_with("b0.bin 读取失败: corrupt deflate stream")) << roomy.error().detail();
}

TEST(Formats, ZipBombBeyondItsDeclaredSizeIsStoppedDuringDecompression) {
  auto p = test::capture_all(bad("zip_bomb_understated.zip"));
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().detail(), "lie.bin 实际读取超过声明大小或可用磁盘预算");
}

TEST(Formats, ListingIsBoundedByTheArchiveVolume) {
  // zip_py.zip holds about 1.9 MiB; a volume with 1 MiB usable refuses it.
  const auto one_mib = test::usable_space(1 << 20);
  auto r = list_archive_cancellable(good("zip_py.zip"), runtime::CancellationToken(), *one_mib);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().detail(), "声明解压大小超过可用磁盘预算");
  for (const char* name : {"7z_7zz.7z", "tar_py.tar.gz"}) {
    SCOPED_TRACE(name);
    auto t = list_archive_cancellable(good(name), runtime::CancellationToken(), *one_mib);
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error().detail(), "声明解压大小超过可用磁盘预算");
  }
}

}  // namespace
}  // namespace tvl::archive
