// The RAR 4 and RAR 5 header walk: what it accepts, and every refusal,
// over archives the tests assemble byte by byte and over real archives made
// by the RAR program.

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <filesystem>
#include <variant>

#include <gtest/gtest.h>

#include "files/archive_rar/archive_rar.h"
#include "rar_builder.h"
#include "test_support.h"
#include "result_matchers.h"

namespace tvl::test {
namespace {

namespace fs = std::filesystem;
namespace ar = archive::archive_rar;
using namespace tvl::test::rar;
using archive::ArchiveEntry;
using archive::CheckedInput;
using archive::check_entry;
using ar::Cursor;
using ar::Inventory;
using ar::InventoryRecord;
using ar::kAttributes;
using ar::kCrc4;
using ar::kCrc5;
using ar::kDictionary;
using ar::kEncrypted;
using ar::kInvalid;
using ar::kLimit;
using ar::kRedirect;
using ar::kReparse;
using ar::kSpecialPrefix;
using ar::kTrailing;
using ar::kVolumes;

// An in-memory file (memfd) holding the archive bytes, optionally extended
// with a sparse tail.
class MemFile {
 public:
  // A descriptor in memory gives the tests a real file to read through CheckedInput without
  // touching the disk. The checks are EXPECT and not ASSERT because ASSERT returns from the
  // function, which gtest does not support in a constructor.
  explicit MemFile(const Bytes& bytes, std::uint64_t sparse_length = 0) {
    fd_ = ::memfd_create("rar-test", MFD_CLOEXEC);
    EXPECT_GE(fd_, 0);
    EXPECT_EQ(::write(fd_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    // A length of 0, the default, or one no larger than the bytes leaves the file as written.
    // Otherwise ftruncate moves the end out without storing data, and the added range reads as
    // zeros. With 64 bytes and a length of 1000, offsets 64 to 999 are a hole.
    if (sparse_length > bytes.size()) {
      EXPECT_EQ(::ftruncate(fd_, static_cast<off_t>(sparse_length)), 0);
    }
    length_ = std::max<std::uint64_t>(bytes.size(), sparse_length);
  }
  // The object owns the descriptor, and fd() only lends its number. A CheckedInput built on it is
  // usable only while the MemFile lives, so declare the MemFile first.
  ~MemFile() { ::close(fd_); }
  int fd() const { return fd_; }
  std::uint64_t length() const { return length_; }

 private:
  int fd_ = -1;
  std::uint64_t length_ = 0;
};

// Runs one walk over an archive held in memory. The limit given to the walk is the full file
// length, so a header or data area that claims more than the bytes present runs into the limit.
// Locals are destroyed in reverse order, so the input goes away before the descriptor closes.
Result<Inventory> scan(const Bytes& bytes, runtime::CancellationToken cancel = {}) {
  MemFile file(bytes);
  CheckedInput input(file.fd(), file.length(), cancel);
  return ar::inventory(input, file.length());
}

// The same walk as scan, for a fixture on disk and with a token that nobody cancels. A failed open
// is reported with the path, because the descriptor number alone would not tell which fixture is
// missing.
Result<Inventory> scan_file(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  EXPECT_GE(fd, 0) << path;
  const std::uint64_t length = fs::file_size(path);
  CheckedInput input(fd, length, runtime::CancellationToken());
  // The walk has to finish before the close below, since the input reads through this descriptor.
  auto out = ar::inventory(input, length);
  ::close(fd);
  return out;
}

// Builds the expected record of a member whose packed and unpacked sizes are equal, as for stored
// files, empty files and directories. A compressed member must spell out ArchiveEntry instead,
// with the unpacked size before the packed one. A crc of nullopt means the header carries none,
// which differs from a crc of 0.
InventoryRecord member(std::string path, std::uint64_t size, std::optional<std::uint32_t> crc, bool dir = false) {
  return InventoryRecord{ArchiveEntry{std::move(path), dir, size, size}, crc};
}

// The refusal of a link, device or other special file ends with the member's name, so the expected
// text is put together per case and cannot be one constant.
std::string special(std::string_view name) { return std::string(kSpecialPrefix) + std::string(name); }

// A case expects either exactly this inventory or an UnsafeArchive error
// with exactly this text.
using Expect = std::variant<Inventory, std::string>;

// One row of a table. The type of the third field decides the check: an empty Inventory still
// means the archive is accepted, just without members, while a string means it must be refused.
struct Case {
  const char* name;
  Bytes archive;
  Expect expect;
};

// Runs a table row by row, with the row's name added to failure messages. A failed ASSERT returns
// from this function, so the rows after it do not run; a failed EXPECT lets the loop go on. ASSERT
// also needs the return type to stay void.
void run_cases(std::span<const Case> cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = scan(c.archive);
    // get_if yields null when the row holds a string, which selects the refusal branch. There both
    // the error kind and the full text must match, so a refusal for another reason does not pass
    // unless it shares the text.
    if (const auto* want = std::get_if<Inventory>(&c.expect)) {
      TVL_ASSERT_OK(r);
      EXPECT_EQ(*r, *want);
    } else {
      ASSERT_FALSE(r.has_value()) << "accepted";
      EXPECT_EQ(r.error().kind(), error::Kind::UnsafeArchive) << r.error().display();
      EXPECT_EQ(r.error().detail(), std::get<std::string>(c.expect));
    }
  }
}

// Many different checks refuse with this one text. A match shows that the archive was refused but
// not by which check, so a new row should differ from an acceptable archive in as little as
// possible.
const std::string INVALID(kInvalid);

// ---- the cursor ----------------------------------------------------------------------

TEST(RarVint, TenBytesAndTheirLimits) {
  struct VintCase {
    const char* name;
    Bytes bytes;
    std::optional<std::uint64_t> value;  // none: INVALID
  };
  // Each vint byte carries seven bits, lowest group first, and its top bit says that another byte
  // follows. Nine bytes fill bits 0 to 62, so a tenth byte has room for bit 63 alone and must be 0
  // or 1. A 2 there would overflow 64 bits, and a set top bit would ask for an eleventh byte.
  const Bytes nine_ff(9, 0xFF);
  const Bytes nine_80(9, 0x80);
  // Worked row: 0x85, 0x01 gives 5 + (1 << 7) = 133 = 0x85. The row 0x81, 0x80, 0x00 pads the
  // value 1 with two empty groups and is still accepted, so callers may not assume the shortest
  // form.
  const VintCase cases[] = {
      {"one byte", {0x05}, 5},
      {"two bytes", {0x80 | 0x05, 0x01}, 0x85},
      {"non-minimal", {0x81, 0x80, 0x00}, 1},
      {"ten bytes, last 1: all bits", nine_ff + Bytes{0x01}, ~std::uint64_t{0}},
      {"ten bytes, last 1: bit 63 only", nine_80 + Bytes{0x01}, std::uint64_t{1} << 63},
      {"ten bytes, last 0", nine_ff + Bytes{0x00}, ~std::uint64_t{0} >> 1},
      {"ten bytes, last 2", nine_ff + Bytes{0x02}, std::nullopt},
      {"ten bytes, last with continuation", nine_ff + Bytes{0x81}, std::nullopt},
      {"runs past the end", {0x80, 0x80}, std::nullopt},
      {"empty", {}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Cursor cursor{c.bytes};
    auto r = ar::vint(cursor);
    if (c.value) {
      ASSERT_TRUE(r.has_value());
      EXPECT_EQ(*r, *c.value);
      // Nothing may be left over, which shows that padding bytes are consumed too. A vint that
      // stopped early on a padded value would return the right number but leave the cursor in the
      // wrong place for the next field.
      EXPECT_EQ(cursor.left(), 0u);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().detail(), INVALID);
    }
  }
}

// ---- RAR 4 ---------------------------------------------------------------------------

// The packed UTF-16 form of a RAR4 name: ASCII part, zero byte, high byte,
// then flag bytes each followed by four operations.
Bytes packed_name(std::string_view ascii, const Bytes& encoded) { return bytes(ascii) + Bytes{0} + encoded; }

// Covers the three ways a name is read: plain ASCII without the unicode flag, UTF-8 with the flag
// and no zero byte, and the packed form with the flag and a zero byte. Names come out as UTF-8
// with backslashes kept, as in the first row.
TEST(Rar4Names, PlainUtf8AndPacked) {
  struct NameCase {
    const char* name;
    Bytes field;
    bool unicode;
    std::optional<std::string> result;  // none: INVALID
  };
  // 1,023 and 1,024 units copied from a 1,024-byte ASCII part: eight run
  // operations of 128 units, the last one short by one for 1,023.
  const std::string ascii1024(1024, 'a');
  // The first byte is the high byte, then 0xFF asks for four run operations. A run's length byte
  // stores the length minus 2, so 0x7E (126) copies 128 units. Two groups of four runs give 8 *
  // 128 = 1,024 units, which is refused.
  const Bytes runs1024 = {0x00, 0xFF, 0x7E, 0x7E, 0x7E, 0x7E, 0xFF, 0x7E, 0x7E, 0x7E, 0x7E};
  // The last length byte, 0x7D, copies 127 units, for 7 * 128 + 127 = 1,023. This is the longest
  // packed name the table accepts, so the two arrays pin the limit from both sides.
  const Bytes runs1023 = {0x00, 0xFF, 0x7E, 0x7E, 0x7E, 0x7E, 0xFF, 0x7E, 0x7E, 0x7E, 0x7D};
  // Operations are taken from a flag byte two bits at a time, highest pair first, and stop when
  // the field ends. With high byte 0x04, the flags 01 10 turn 0x10 into U+0410 and then read 0xAC,
  // 0x20, low byte first, as U+20AC. In the shifted run, 0x80 means two units with a correction:
  // 'a' is 0x61, 0x61 + 0xE0 keeps the low byte 0x41, and the result is U+0441.
  const NameCase cases[] = {
      {"ascii", bytes("dir\\a.txt"), false, "dir\\a.txt"},
      {"high byte without unicode flag", bytes("caf\xC3\xA9"), false, std::nullopt},
      {"utf-8 with unicode flag and no zero byte", bytes("caf\xC3\xA9"), true, "caf\xC3\xA9"},
      {"invalid utf-8 with unicode flag", bytes("caf\xC3"), true, std::nullopt},
      {"zero byte without unicode flag", Bytes{'a', 0, 'b'}, false, std::nullopt},
      {"empty", Bytes{}, false, std::nullopt},
      // op 0 gives the byte itself: "ü.txt" behind an ASCII stand-in.
      {"packed direct bytes", packed_name("?.txt", {0x00, 0x00, 0xFC, '.', 't', 'x', 0x00, 't'}), true,
       "\xC3\xBC.txt"},
      // op 1 adds the high byte (0x04: Cyrillic), op 2 gives a full unit.
      {"packed high byte and full unit", packed_name("ab", {0x04, 0b01'10'00'00, 0x10, 0xAC, 0x20}), true,
       "\xD0\x90\xE2\x82\xAC"},
      // op 0 then a run of 3 copied from the ASCII part at the output position.
      {"packed run", packed_name("xabc", {0x00, 0b00'11'00'00, 0xE9, 0x01}), true, "\xC3\xA9" "abc"},
      // a shifted run: (ascii + correction) | high byte.
      {"packed shifted run", packed_name("ab", {0x04, 0b11'00'00'00, 0x80, 0xE0}), true, "\xD1\x81\xD1\x82"},
      {"packed run longer than the ascii part", packed_name("ab", {0x00, 0b11'00'00'00, 0x01}), true,
       std::nullopt},
      {"packed 1,023 units", packed_name(ascii1024, runs1023), true, std::string(1023, 'a')},
      {"packed 1,024 units", packed_name(ascii1024, runs1024), true, std::nullopt},
      {"zero byte last", bytes("ab") + Bytes{0}, true, std::nullopt},
      {"one byte after the zero byte", bytes("ab") + Bytes{0, 0x00}, true, std::nullopt},
      {"operation without its byte", packed_name("ab", {0x00, 0b10'00'00'00, 0x41}), true, std::nullopt},
      {"packed zero unit", packed_name("ab", {0x00, 0x00, 0x00}), true, std::nullopt},
      {"packed lone surrogate", packed_name("ab", {0xD8, 0b01'00'00'00, 0x00}), true, std::nullopt},
      {"packed surrogate pair", packed_name("ab", {0xD8, 0b01'10'00'00, 0x3D, 0x00, 0xDE}), true,
       "\xF0\x9F\x98\x80"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = ar::rar4_name(c.field, c.unicode);
    if (c.result) {
      TVL_ASSERT_OK(r);
      EXPECT_EQ(*r, *c.result);
    } else {
      ASSERT_FALSE(r.has_value()) << *r;
      EXPECT_EQ(r.error().detail(), INVALID);
    }
  }
}

TEST(Rar4, AcceptedMembers) {
  // The flags hold four bits per time, from mtime at the top down to archive time. In a group, 8
  // marks the time as present and the low two bits count its extra bytes. So 0x9 is mtime with one
  // extra byte, its base being in the fixed header, and 0x8 is ctime, which brings its own four
  // bytes and no extra.
  Bytes ext_time;  // mtime with one extra byte, ctime with four plus zero
  put16(ext_time, 0x9000 | 0x0800);
  ext_time = ext_time + Bytes{0x11} + Bytes{1, 2, 3, 4};
  // A directory can be known in three ways here: by Unix mode 040755, by Windows attribute 0x10,
  // or by the three dictionary bits 0x00E0 all being set, even with attributes of 0. RAR 4
  // directories are recorded with a crc of 0, not without one. Windows names keep their backslash
  // in the record.
  const Case cases[] = {
      {"stored file", rar4({file4({}), end4()}), Inventory{member("a.txt", 5, crc32("hello"))}},
      {"unix directory and nested file",
       rar4({file4({.name = "d", .data = {}, .attr = 040755}), file4({.name = "d/b.txt"}), end4()}),
       Inventory{member("d", 0, 0, true), member("d/b.txt", 5, crc32("hello"))}},
      {"directory by the dictionary bits",
       rar4({file4({.name = "d", .data = {}, .flags = 0x80E0, .attr = 0}), end4()}),
       Inventory{member("d", 0, 0, true)}},
      {"windows file and directory",
       rar4({file4({.name = "w", .data = {}, .host = 2, .attr = 0x10}),
             file4({.name = "w\\x.txt", .host = 2, .attr = 0x21}), end4()}),
       Inventory{member("w", 0, 0, true), member("w\\x.txt", 5, crc32("hello"))}},
      {"empty file with zero crc", rar4({file4({.name = "e", .data = {}}), end4()}), Inventory{member("e", 0, 0)}},
      {"compressed member keeps both sizes",
       rar4({file4({.data = bytes("xy"), .method = 0x33, .crc = 7, .unpacked = 100}), end4()}),
       Inventory{InventoryRecord{ArchiveEntry{"a.txt", false, 100, 2}, 7u}}},
      {"large sizes present", rar4({file4({.large = true}), end4()}), Inventory{member("a.txt", 5, crc32("hello"))}},
      {"extended times", rar4({file4({.flags = 0x9000, .after_name = ext_time}), end4()}),
       Inventory{member("a.txt", 5, crc32("hello"))}},
      {"extended-time flag with nothing after the name", rar4({file4({.flags = 0x9000}), end4()}),
       Inventory{member("a.txt", 5, crc32("hello"))}},
      {"end block with data crc", rar4({file4({}), end4(0x4002, {1, 2, 3, 4})}),
       Inventory{member("a.txt", 5, crc32("hello"))}},
      {"locked, solid and authenticity-free archive header",
       kSig4 + main4(0x0004 | 0x0008 | 0x0010) + end4(), Inventory{}},
      {"empty archive", rar4({end4(0)}), Inventory{}},
  };
  run_cases(cases);
}

// Volumes, encryption, trailing bytes, special files and attributes have texts of their own, so
// these rows also pin which reason is reported. A password flag, for instance, must give the
// encryption text and not the general one.
TEST(Rar4, Refusals) {
  const std::string VOLUMES(kVolumes), ENCRYPTED(kEncrypted), TRAILING(kTrailing), CRC4(kCrc4);
  Bytes bad_ext_time;
  put16(bad_ext_time, 0x8000 | 0x0008);  // archive time
  // mtime is marked present with no extra bytes, so the flags account for nothing after
  // themselves. The single zero byte is then unclaimed, and the header is refused even though the
  // byte is zero.
  Bytes ext_time_leftover;
  put16(ext_time_leftover, 0x8000);
  ext_time_leftover.push_back(0);
  // An acceptable archive to cut or extend. Its first 30 bytes hold the 7-byte signature, the
  // 13-byte archive header and 10 bytes of the file header, so the cut falls inside that header.
  const Bytes archive = rar4({file4({}), end4()});
  // File flags keep 0x8000, the mark of a following data area, beside the bit under test. Several
  // rows sit one step past a limit: a 24-byte body where 25 are needed, a 4,097-byte name, or 6
  // unpacked bytes for 5 stored ones. The truncated data area claims 50 packed bytes but has 5, so
  // the walk must compare the claim with the file's end.
  const Case cases[] = {
      {"no end block", rar4({file4({})}), INVALID},
      {"bytes after the end block", archive + Bytes{0}, TRAILING},
      {"truncated inside a header", Bytes(archive.begin(), archive.begin() + 30), INVALID},
      {"truncated inside a data area", rar4({file4({.data = bytes("hello"), .method = 0x33, .packed = 50})}),
       INVALID},
      {"end block flags 0x0004", rar4({end4(0x0004)}), INVALID},
      {"end block next volume", rar4({end4(0x0001)}), VOLUMES},
      {"end block volume number", rar4({end4(0x0008)}), VOLUMES},
      {"end block data crc without its body", rar4({end4(0x4002)}), INVALID},
      {"end block body without data crc", rar4({end4(0x4000, {0, 0, 0, 0})}), INVALID},
      {"comment block", rar4({block4(0x75, 0, {0, 0, 0, 0, 0, 0}), end4()}), INVALID},
      {"recovery sub block", rar4({block4(0x7A, 0x8000, {0, 0, 0, 0}), end4()}), INVALID},
      {"second archive header", rar4({main4(), end4()}), INVALID},
      {"file before the archive header", kSig4 + file4({}) + end4(), INVALID},
      {"header crc", rar4({file4({.break_crc = true}), end4()}), CRC4},
      {"head size below 7", kSig4 + Bytes{0, 0, 0x73, 0, 0, 6, 0}, INVALID},
      {"volume archive", kSig4 + main4(0x0001) + end4(), VOLUMES},
      {"first volume", kSig4 + main4(0x0100) + end4(), VOLUMES},
      {"encrypted headers", kSig4 + main4(0x0080) + end4(), ENCRYPTED},
      {"archive comment flag", kSig4 + main4(0x0002) + end4(), INVALID},
      {"recovery record flag", kSig4 + main4(0x0040) + end4(), INVALID},
      {"reserved fields not zero", kSig4 + main4(0, {0, 0, 1, 0, 0, 0}) + end4(), INVALID},
      {"reserved fields short", kSig4 + main4(0, {0, 0, 0, 0, 0}) + end4(), INVALID},
      {"split before", rar4({file4({.flags = 0x8001}), end4()}), VOLUMES},
      {"split after", rar4({file4({.flags = 0x8002}), end4()}), VOLUMES},
      {"password", rar4({file4({.flags = 0x8004}), end4()}), ENCRYPTED},
      {"salt", rar4({file4({.flags = 0x8400}), end4()}), ENCRYPTED},
      {"file comment", rar4({file4({.flags = 0x8008}), end4()}), INVALID},
      {"extended flags", rar4({file4({.flags = 0xA000}), end4()}), INVALID},
      {"body below 25 bytes", rar4({block4(0x74, 0x8000, Bytes(24, 0)), end4()}), INVALID},
      {"large flag without high sizes", rar4({file4({.flags = 0x8100}), end4()}), INVALID},
      {"unknown unpacked size", rar4({file4({.method = 0x33, .unpacked = 0xFFFFFFFFu}), end4()}), INVALID},
      {"method 0x36", rar4({file4({.method = 0x36}), end4()}), INVALID},
      {"unpack version 9", rar4({file4({.unp_ver = 9}), end4()}), INVALID},
      {"unpack version 41", rar4({file4({.unp_ver = 41}), end4()}), INVALID},
      {"name longer than 4096", rar4({file4({.name = std::string(4097, 'n')}), end4()}), INVALID},
      {"name beyond the body", rar4({file4({.name_size = 40}), end4()}), INVALID},
      {"stored sizes differ", rar4({file4({.unpacked = 6}), end4()}), INVALID},
      {"directory with packed data", rar4({file4({.name = "d", .data = bytes("x"), .attr = 040755, .crc = 0}),
                                            end4()}),
       INVALID},
      {"empty file with crc", rar4({file4({.name = "e", .data = {}, .crc = 1}), end4()}), INVALID},
      {"data without packed bytes", rar4({file4({.data = {}, .method = 0x33, .crc = 0, .unpacked = 9}), end4()}),
       INVALID},
      {"byte after the name", rar4({file4({.after_name = {0}}), end4()}), INVALID},
      {"archive time", rar4({file4({.flags = 0x9000, .after_name = bad_ext_time}), end4()}), INVALID},
      {"extended time leftover", rar4({file4({.flags = 0x9000, .after_name = ext_time_leftover}), end4()}),
       INVALID},
      {"unix symbolic link", rar4({file4({.name = "link", .attr = 0120777}), end4()}), special("link")},
      {"unix character device", rar4({file4({.name = "dev", .data = {}, .attr = 020644}), end4()}),
       special("dev")},
      {"unix mode above 16 bits", rar4({file4({.attr = 0x18000}), end4()}), INVALID},
      {"windows reparse point", rar4({file4({.host = 2, .attr = 0x420}), end4()}), std::string(kReparse)},
      {"windows device", rar4({file4({.host = 2, .attr = 0x40}), end4()}), std::string(kAttributes)},
      {"windows volume label", rar4({file4({.host = 2, .attr = 0x08}), end4()}), std::string(kAttributes)},
      {"windows encrypted", rar4({file4({.host = 2, .attr = 0x4000}), end4()}), std::string(kAttributes)},
      {"unknown host", rar4({file4({.host = 4}), end4()}), INVALID},
  };
  run_cases(cases);
}

// The entry rules run on every member before it is recorded; their own
// refusals come through unchanged.
TEST(RarEntryRules, PassThrough) {
  // The entry repeats by hand what the walk should build from the archive. Its sizes of 5 match
  // the builder's default data, so keep the two in step when changing a row.
  struct RuleCase {
    const char* name;
    Bytes archive;
    ArchiveEntry entry;
  };
  // The string is 257 bytes long: 256 slashes and then the x that replaces the last one.
  std::string deep(257, '/');
  deep.back() = 'x';
  const RuleCase cases[] = {
      {"rar4 traversal", rar4({file4({.name = "../x"}), end4()}), ArchiveEntry{"../x", false, 5, 5}},
      {"rar4 absolute", rar4({file4({.name = "/etc/x"}), end4()}), ArchiveEntry{"/etc/x", false, 5, 5}},
      {"rar5 traversal", rar5({file5({.name = "a/../../x"}), end5()}), ArchiveEntry{"a/../../x", false, 5, 5}},
      {"rar5 too deep", rar5({file5({.name = deep}), end5()}), ArchiveEntry{deep, false, 5, 5}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The expected error comes from calling the rule directly, so rewording a rule needs no change
    // here. The check on the next line matters: were the entry acceptable, there would be no error
    // to compare with.
    const auto expected = check_entry(c.entry);
    ASSERT_FALSE(expected.has_value());
    auto r = scan(c.archive);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), expected.error().kind());
    EXPECT_EQ(r.error().detail(), expected.error().detail());
  }
}

// ---- RAR 5 ---------------------------------------------------------------------------

// Compression information: version, method, dictionary exponent and, for
// version 1, the dictionary fraction.
constexpr std::uint64_t compression(std::uint64_t version, std::uint64_t method, std::uint64_t exponent,
                                    std::uint64_t fraction = 0) {
  // The fields are not masked, so a value too wide for its field spills into the bits above. An
  // exponent of 16 sets bit 14, which belongs to the exponent in version 1 but not in version 0.
  // That is why the same exponent gives the dictionary text for version 1 and the general refusal
  // for version 0. Bit 6, the solid flag, is not set by this function.
  return version | (method << 7) | (exponent << 10) | (fraction << 15);
}

TEST(Rar5, AcceptedMembers) {
  // The digest is a filler that does not match the member's data, and the archive is still
  // accepted: the header walk checks the record's type and its 32-byte length, not the hash
  // itself.
  const Bytes hash = record(2, vint(0) + Bytes(32, 0xAB));
  // The three time records show how the flags fix the length. 0x0E names three times in Windows
  // form, 3 * 8 = 24 bytes. 0x03 is one time in Unix form, 4 bytes. 0x13 adds nanoseconds to it,
  // another 4 bytes. A record with any other length for its flags is refused.
  const Bytes windows_times = record(3, vint(0x0E) + Bytes(24, 1));
  const Bytes unix_times = record(3, vint(0x03) + Bytes(4, 1));
  const Bytes unix_ns_times = record(3, vint(0x13) + Bytes(8, 1));
  // All four owner flags are set, so the user name, group name, user id and group id follow in
  // that order, the names each led by their length.
  const Bytes owner = record(6, vint(0x0F) + vint(4) + bytes("root") + vint(5) + bytes("wheel") + vint(0) + vint(0));
  // Flags 3 announce two offsets. Both lie past the end of the small archive that uses this
  // record, which is accepted, so the walk reads the offsets without following them.
  const Bytes locator = record(1, vint(3) + vint(100) + vint(200));
  // Flags 0x7 mean a name, a time, and that the time is in Unix form, hence 4 bytes after the
  // name. Without the 0x4 bit the time is 8 bytes wide, which is what the refusal with flags 0x2
  // and 4 bytes relies on.
  const Bytes metadata = record(2, vint(0x7) + vint(5) + bytes("a.rar") + Bytes(4, 0));
  // 20,000 bytes push the header size past 16,383, the most a two-byte vint can hold, so this
  // header needs a three-byte size.
  const Bytes big_comment = record(7, Bytes(20000, 'c'));
  const std::uint32_t hello = crc32("hello");
  // In RAR 5 the crc is optional, so a member without it is recorded with none and not with 0.
  // Service headers are checked but add no member. Dictionaries start at 128 KiB and double with
  // the exponent, so 10 gives exactly 128 MiB. Exponent 9 with fraction 31 gives 64 MiB + 31/32 of
  // 64 MiB = 126 MiB, still within the limit.
  const Case cases[] = {
      {"stored file", rar5({file5({}), end5()}), Inventory{member("a.txt", 5, hello)}},
      {"directory and nested file without crc",
       rar5({file5(dir5("d")), file5({.name = "d/b.txt", .file_flags = 0}), end5()}),
       Inventory{member("d", 0, std::nullopt, true), member("d/b.txt", 5, std::nullopt)}},
      {"empty file with zero crc", rar5({file5({.name = "e", .data = {}}), end5()}), Inventory{member("e", 0, 0)}},
      {"unix file and directory",
       rar5({file5({.name = "u", .data = {}, .file_flags = 1, .attributes = 040755, .host = 1}),
             file5({.name = "u/x", .attributes = 0100644, .host = 1}),
             file5({.name = "u/y", .attributes = 0644, .host = 1}), end5()}),
       Inventory{member("u", 0, std::nullopt, true), member("u/x", 5, hello), member("u/y", 5, hello)}},
      {"modification time", rar5({file5({.mtime = true}), end5()}), Inventory{member("a.txt", 5, hello)}},
      {"hash, times and owner records", rar5({file5({.extra = hash + windows_times + owner}), end5()}),
       Inventory{member("a.txt", 5, hello)}},
      {"unix times", rar5({file5({.extra = unix_times}), end5()}), Inventory{member("a.txt", 5, hello)}},
      {"unix times with nanoseconds", rar5({file5({.extra = unix_ns_times}), end5()}),
       Inventory{member("a.txt", 5, hello)}},
      {"comment before the first file, quick open and recovery after the last",
       rar5({service5("CMT", bytes("note")), file5({}), service5("QO", bytes("qo")), service5("RR", bytes("rr")),
             end5()}),
       Inventory{member("a.txt", 5, hello)}},
      {"service data record in a service header",
       rar5({file5({.type = 3, .name = "CMT", .data = {}, .file_flags = 0, .attributes = 0, .extra = big_comment}),
             end5()}),
       Inventory{}},
      {"solid, recovery and locked archive", kSig5 + main5(0x4 | 0x8 | 0x10) + end5(), Inventory{}},
      {"main locator and metadata", kSig5 + main5(0, locator + metadata) + end5(), Inventory{}},
      {"compressed with a 128 MiB dictionary",
       rar5({file5({.data = bytes("xy"), .unpacked = 1000, .crc = 9, .compression = compression(0, 3, 10)}), end5()}),
       Inventory{InventoryRecord{ArchiveEntry{"a.txt", false, 1000, 2}, 9u}}},
      {"version 1 with a dictionary fraction under 128 MiB",
       rar5({file5({.data = bytes("xy"), .unpacked = 1000, .crc = 9, .compression = compression(1, 3, 9, 31)}),
             end5()}),
       Inventory{InventoryRecord{ArchiveEntry{"a.txt", false, 1000, 2}, 9u}}},
      {"header size in three bytes",
       kSig5 + main5() + block5({.type = 5, .body = vint(0), .size_width = 3}), Inventory{}},
      {"empty archive", rar5({end5()}), Inventory{}},
  };
  run_cases(cases);
}

TEST(Rar5, Refusals) {
  // The last string is a link refusal with the member's name in it; the others are the fixed
  // texts.
  const std::string VOLUMES(kVolumes), ENCRYPTED(kEncrypted), TRAILING(kTrailing), CRC5(kCrc5),
      DICTIONARY(kDictionary), LIMIT(kLimit), REDIRECT(kRedirect), SPECIAL_LINK = special("link");
  const Bytes archive = rar5({file5({}), end5()});
  // The same encoding is refused by the cursor test. Here it sits in a file header with a correct
  // checksum, to show that a failure while reading a field ends the whole walk.
  const Bytes ten_byte_vint_2 = Bytes(9, 0xFF) + Bytes{0x02};
  // a file body whose first vint (the file flags) has a tenth byte of 2
  const Bytes bad_vint_file = block5({.type = 2, .body = ten_byte_vint_2 + vint(0) + vint(0)});
  // The recovery row declares 65 MiB without holding those bytes, yet expects the limit text, so
  // service data is held against the budget before the file's end is considered. Exponent 10 with
  // fraction 1 is 128 + 4 = 132 MiB and too large. Times with flags 0x06 need 16 bytes and get 15.
  // The name with a zero byte passes its length of 3, because a plain C string would end at the
  // zero.
  const Case cases[] = {
      {"bytes after the end block", archive + Bytes{0}, TRAILING},
      {"no end block", rar5({file5({})}), INVALID},
      {"truncated inside a header", Bytes(archive.begin(), archive.begin() + 25), INVALID},
      {"data area beyond the end", rar5({file5({.data = bytes("xy"), .unpacked = 10, .crc = 1,
                                                .compression = compression(0, 3, 0), .data_size = 1000})}),
       INVALID},
      {"header crc", kSig5 + block5({.type = 1, .body = vint(0), .break_crc = true}) + end5(), CRC5},
      {"header size in four bytes", kSig5 + main5() + block5({.type = 5, .body = vint(0), .size_width = 4}),
       INVALID},
      {"ten-byte vint ending in 2", rar5({bad_vint_file, end5()}), INVALID},
      {"oversized dictionary", rar5({file5({.data = bytes("xy"), .unpacked = 10, .crc = 1,
                                            .compression = compression(0, 3, 11)}),
                                     end5()}),
       DICTIONARY},
      {"oversized dictionary by its fraction",
       rar5({file5({.data = bytes("xy"), .unpacked = 10, .crc = 1, .compression = compression(1, 3, 10, 1)}),
             end5()}),
       DICTIONARY},
      {"version 1 with a huge dictionary",
       rar5({file5({.data = bytes("xy"), .unpacked = 10, .crc = 1, .compression = compression(1, 3, 16)}), end5()}),
       DICTIONARY},
      {"version 0 beyond its dictionary bits",
       rar5({file5({.data = bytes("xy"), .unpacked = 10, .crc = 1, .compression = compression(0, 3, 16)}), end5()}),
       INVALID},
      {"compression version 2", rar5({file5({.compression = 2}), end5()}), INVALID},
      {"compression method 6", rar5({file5({.compression = compression(0, 6, 0)}), end5()}), INVALID},
      {"compression information above 0x1FFFFF", rar5({file5({.compression = 0x200001}), end5()}), INVALID},
      {"stored with a data size unlike the unpacked size", rar5({file5({.unpacked = 4}), end5()}), INVALID},
      {"archive encryption header", kSig5 + block5({.type = 4, .body = vint(0) + Bytes(16, 0)}) + end5(),
       ENCRYPTED},
      {"encryption record", rar5({file5({.extra = record(1, Bytes(40, 0))}), end5()}), ENCRYPTED},
      {"volume archive", kSig5 + main5(0x1) + end5(), VOLUMES},
      {"volume number present", kSig5 + main5(0x2) + end5(), VOLUMES},
      {"data from the previous volume", rar5({file5({.header_flags = 0x08}), end5()}), VOLUMES},
      {"data into the next volume", rar5({file5({.header_flags = 0x10}), end5()}), VOLUMES},
      {"more volumes follow", rar5({end5(1)}), VOLUMES},
      {"header flag 0x20", rar5({file5({.header_flags = 0x20}), end5()}), INVALID},
      {"unknown unpacked size", rar5({file5({.file_flags = 0x4 | 0x8}), end5()}), INVALID},
      {"file before the main header", kSig5 + file5({}) + end5(), INVALID},
      {"main header with a data area", kSig5 + block5({.type = 1, .body = vint(0), .data_size = 0}) + end5(),
       INVALID},
      {"second main header", rar5({main5(), end5()}), INVALID},
      {"unknown header type", rar5({block5({.type = 6, .body = vint(0)}), end5()}), INVALID},
      {"main archive flag 0x20", kSig5 + main5(0x20) + end5(), INVALID},
      {"byte after the main flags", kSig5 + block5({.type = 1, .body = vint(0) + Bytes{0}}) + end5(), INVALID},
      {"locator flag 4", kSig5 + main5(0, record(1, vint(4))) + end5(), INVALID},
      {"locator leftover", kSig5 + main5(0, record(1, vint(1) + vint(5) + Bytes{0})) + end5(), INVALID},
      {"metadata time of the wrong width", kSig5 + main5(0, record(2, vint(0x2) + Bytes(4, 0))) + end5(), INVALID},
      {"hash record in the main header", kSig5 + main5(0, record(2 + 1, vint(0))) + end5(), INVALID},
      {"comment after a file", rar5({file5({}), service5("CMT", bytes("x")), end5()}), INVALID},
      {"second comment", rar5({service5("CMT"), service5("CMT"), end5()}), INVALID},
      {"second quick open", rar5({service5("QO"), service5("QO"), end5()}), INVALID},
      {"file after recovery", rar5({service5("RR"), file5({}), end5()}), INVALID},
      {"file after quick open", rar5({service5("QO"), file5({}), end5()}), INVALID},
      {"unknown service", rar5({service5("ACL"), end5()}), INVALID},
      {"comment over 256 KiB", rar5({service5("CMT", Bytes(262145, 'c')), end5()}), INVALID},
      {"compressed service", rar5({file5({.type = 3, .name = "CMT", .data = bytes("xy"), .file_flags = 0,
                                          .unpacked = 9, .attributes = 0, .compression = compression(0, 3, 0)}),
                                   end5()}),
       INVALID},
      {"solid service", rar5({file5({.type = 3, .name = "QO", .file_flags = 0, .attributes = 0, .compression = 0x40}),
                              end5()}),
       INVALID},
      {"service flagged as a directory",
       rar5({file5({.type = 3, .name = "RR", .data = {}, .file_flags = 1, .attributes = 0}), end5()}), INVALID},
      {"recovery data beyond the metadata budget",
       rar5({file5({.type = 3, .name = "RR", .data = {}, .file_flags = 0, .unpacked = 65ull << 20, .attributes = 0,
                    .data_size = 65ull << 20}),
             end5()}),
       LIMIT},
      {"hash type 1", rar5({file5({.extra = record(2, vint(1) + Bytes(32, 0))}), end5()}), INVALID},
      {"hash of 31 bytes", rar5({file5({.extra = record(2, vint(0) + Bytes(31, 0))}), end5()}), INVALID},
      {"redirection", rar5({file5({.extra = record(5, vint(1) + vint(0) + vint(1) + bytes("x"))}), end5()}),
       REDIRECT},
      {"version record", rar5({file5({.extra = record(4, vint(0) + vint(1))}), end5()}), INVALID},
      {"owner record in a service header",
       rar5({file5({.type = 3, .name = "CMT", .data = {}, .file_flags = 0, .attributes = 0,
                    .extra = record(6, vint(4) + vint(0))}),
             end5()}),
       INVALID},
      {"service data record in a file header", rar5({file5({.extra = record(7, bytes("x"))}), end5()}), INVALID},
      {"record type 0", rar5({file5({.extra = record(0, {})}), end5()}), INVALID},
      {"record type 8", rar5({file5({.extra = record(8, {})}), end5()}), INVALID},
      {"record seen twice",
       rar5({file5({.extra = record(3, vint(0)) + record(3, vint(0))}), end5()}), INVALID},
      {"record larger than the area", rar5({file5({.extra = vint(9) + vint(3) + vint(0)}), end5()}), INVALID},
      {"nanoseconds without unix time", rar5({file5({.extra = record(3, vint(0x12) + Bytes(8, 0))}), end5()}),
       INVALID},
      {"time flags above 0x1F", rar5({file5({.extra = record(3, vint(0x20))}), end5()}), INVALID},
      {"times short by a byte", rar5({file5({.extra = record(3, vint(0x06) + Bytes(15, 0))}), end5()}), INVALID},
      {"owner flags above 15", rar5({file5({.extra = record(6, vint(16))}), end5()}), INVALID},
      {"owner leftover", rar5({file5({.extra = record(6, vint(4) + vint(0) + Bytes{0})}), end5()}), INVALID},
      {"name with a backslash", rar5({file5({.name = "d\\a.txt"}), end5()}), INVALID},
      {"name with U+FFFE", rar5({file5({.name = "a\xEF\xBF\xBE"}), end5()}), INVALID},
      {"name with invalid utf-8", rar5({file5({.name = "a\xC3"}), end5()}), INVALID},
      {"name with a zero byte", rar5({file5({.name = std::string("a\0b", 3)}), end5()}), INVALID},
      {"empty name", rar5({file5({.name = ""}), end5()}), INVALID},
      {"byte after the name", rar5({file5({.after_name = {0}}), end5()}), INVALID},
      {"windows reparse point", rar5({file5({.attributes = 0x420}), end5()}), std::string(kReparse)},
      {"windows device", rar5({file5({.attributes = 0x40}), end5()}), std::string(kAttributes)},
      {"windows directory bit on a file", rar5({file5({.attributes = 0x10}), end5()}), std::string(kAttributes)},
      {"windows attribute above 0x3FFF", rar5({file5({.attributes = 0x8020}), end5()}), std::string(kAttributes)},
      {"unix symbolic link", rar5({file5({.name = "link", .attributes = 0120777, .host = 1}), end5()}),
       SPECIAL_LINK},
      {"unix fifo", rar5({file5({.name = "p", .data = {}, .attributes = 010644, .host = 1}), end5()}), special("p")},
      {"unix directory that is a socket",
       rar5({file5({.name = "s", .data = {}, .file_flags = 1, .attributes = 0140755, .host = 1}), end5()}),
       special("s")},
      {"unix mode above 16 bits", rar5({file5({.attributes = 0x10000, .host = 1}), end5()}), INVALID},
      {"unknown host", rar5({file5({.host = 2}), end5()}), INVALID},
      {"directory with data", rar5({file5({.name = "d", .file_flags = 1, .attributes = 0x10}), end5()}), INVALID},
      {"empty file with a crc", rar5({file5({.name = "e", .data = {}, .crc = 5}), end5()}), INVALID},
      {"unpacked data without packed bytes",
       rar5({file5({.data = {}, .unpacked = 5, .crc = 1, .compression = compression(0, 3, 0)}), end5()}), INVALID},
      {"end block with an extra area", rar5({block5({.type = 5, .body = vint(0), .extra = record(1, {})})}), INVALID},
      {"end flag 2", rar5({end5(2)}), INVALID},
      {"byte after the end flags", rar5({block5({.type = 5, .body = vint(0) + Bytes{0}})}), INVALID},
      {"signature's eighth byte", Bytes{0x52, 0x61, 0x72, 0x21, 0x1A, 0x07, 0x01, 0x01} +
                                       Bytes(archive.begin() + 8, archive.end()),
       INVALID},
      {"no signature", bytes("PK\x03\x04 not a rar file"), INVALID},
      {"shorter than a signature", bytes("Rar!"), INVALID},
  };
  run_cases(cases);
}

// A cancelled walk must not look like a damaged archive. The cancellation arrives as the inner
// error of an Io error, so callers that want to recognise it have to look one level down.
TEST(RarScan, CancelledBeforeTheWalkAndBeforeADataArea) {
  runtime::CancellationToken cancel;
  // Cancelled before the copy is passed to scan. The copy must see it, since tokens are handed
  // over by value.
  cancel.cancel();
  for (const Bytes& archive : {rar4({file4({}), end4()}), rar5({file5({}), end5()})}) {
    auto r = scan(archive, cancel);
    ASSERT_FALSE(r.has_value());
    ASSERT_EQ(r.error().kind(), error::Kind::Io);
    // These stay ASSERT, because the last check reads through both pointers and would crash on a
    // null one.
    ASSERT_NE(r.error().io_error(), nullptr);
    ASSERT_NE(r.error().io_error()->inner, nullptr);
    EXPECT_EQ(r.error().io_error()->inner->kind(), error::Kind::Cancelled);
  }

  // Cancelled between headers: the input is a plain reader whose token the
  // test cancels once the first header was read.
  const Bytes archive = rar5({file5({}), end5()});
  MemFile file(archive);
  runtime::CancellationToken later;
  // The input takes the token now, and the test cancels it later through its own variable. The
  // test therefore depends on both sharing one state.
  CheckedInput input(file.fd(), file.length(), later);
  ar::Scan s(input, file.length());
  // Eight bytes are the length of the RAR 5 signature. This read has to succeed first, to show
  // that the failure below comes from the cancellation and not from the input.
  ASSERT_TRUE(s.read(8).has_value());
  later.cancel();
  // Five bytes are well inside the archive, so the bounds give no reason to refuse. Skipping has
  // to look at the token itself; otherwise a walk over large data areas could go on after it was
  // cancelled.
  auto skipped = s.skip_data(5);
  ASSERT_FALSE(skipped.has_value());
  ASSERT_NE(skipped.error().io_error(), nullptr);
  EXPECT_EQ(skipped.error().io_error()->inner->kind(), error::Kind::Cancelled);
}

// The error text of a failed call, or "accepted".
template <typename T>
std::string outcome(const Result<T>& r) {
  // The value is not touched, so this works for calls whose results have different types, and one
  // EXPECT_EQ can check success and refusal alike.
  return r.has_value() ? std::string("accepted") : r.error().detail();
}

// The steps build on each other: position and budget carry over from line to line, so a step added
// in the middle changes the numbers that follow.
TEST(RarScan, ReadsAndSkipsStayWithinTheLimitAndBudget) {
  const Bytes data(64, 0x11);
  MemFile file(data, 1000);
  CheckedInput input(file.fd(), file.length(), runtime::CancellationToken());
  // Bytes 100 to 999 exist in the file, so the refusals below can only come from the limit passed
  // here and not from running out of file.
  ar::Scan s(input, 100);  // the caller's limit is below the file's length
  // One byte past the limit. The position of 60 after the next read shows that this refused read
  // did not move it.
  EXPECT_EQ(outcome(s.read(101)), INVALID);
  ASSERT_TRUE(s.read(60).has_value());
  EXPECT_EQ(s.position(), 60u);
  EXPECT_EQ(s.budget(), ar::kMetadataBudget - 60);
  // 60 + 41 = 101, one past the limit. The skip of 40 further down lands exactly on 100 and is
  // allowed.
  EXPECT_EQ(outcome(s.skip_data(41)), INVALID);
  // Adding this count to the position would wrap around to 59 and look acceptable. The check has
  // to compare the count with the bytes left, here 40, and not with a sum.
  EXPECT_EQ(outcome(s.skip_data(std::numeric_limits<std::uint64_t>::max())), INVALID);
  ASSERT_TRUE(s.skip_data(40).has_value());
  EXPECT_EQ(s.position(), 100u);
  EXPECT_EQ(s.budget(), ar::kMetadataBudget - 60);  // data areas cost no budget
  // 60 bytes of the budget are already spent on the read, so charging the full amount again is too
  // much by 60.
  EXPECT_EQ(outcome(s.charge(ar::kMetadataBudget)), std::string(kLimit));
  EXPECT_EQ(s.budget(), ar::kMetadataBudget - 60);  // a refused charge takes nothing
  // 113 left: a record of a 2-byte path costs 114.
  ASSERT_TRUE(s.charge(ar::kMetadataBudget - 60 - 113).has_value());
  EXPECT_EQ(outcome(s.push(member("ab", 1, 1))), std::string(kLimit));
  // This succeeds only if the refused push before it took nothing from the budget. It then uses up
  // the remainder exactly, down to 0.
  EXPECT_EQ(outcome(s.push(member("a", 1, 1))), "accepted");
  EXPECT_EQ(s.budget(), 0u);
  // With the position on the limit and the budget at 0, a read of zero bytes is still accepted:
  // reaching a bound is no error, going past it is.
  EXPECT_EQ(outcome(s.read(0)), "accepted");
}

// Real archives written by the RAR program (from libarchive's test suite).
TEST(RarRealArchives, AcceptedAndRefused) {
  // The path starts from the source directory, so the test does not depend on the directory it is
  // run from.
  const fs::path dir = tvl::test::source_dir() / "tests" / "files" / "archive_rar" / "fixtures";
  struct RealCase {
    const char* file;
    Expect expect;
  };
  // These rows check the walk against archives that the test builder did not make. The member with
  // a BLAKE2 hash has no crc and is recorded without one. Directories in the attribute fixture do
  // carry a crc of 0, unlike the built RAR 5 directories, so both forms must be accepted. A single
  // link, as in rar.rar, refuses the whole archive, not just that member.
  const RealCase cases[] = {
      {"rar5_stored.rar", Inventory{member("helloworld.txt", 29, 0x95a043b4)}},
      {"rar5_multiple_files.rar",
       Inventory{InventoryRecord{ArchiveEntry{"test1.bin", false, 4096, 356}, 0x7e13b2c6},
                 InventoryRecord{ArchiveEntry{"test2.bin", false, 4096, 356}, 0xf166afcb},
                 InventoryRecord{ArchiveEntry{"test3.bin", false, 4096, 368}, 0x9fb123d9},
                 InventoryRecord{ArchiveEntry{"test4.bin", false, 4096, 368}, 0x10c43ed4}}},
      {"rar5_blake2.rar", Inventory{InventoryRecord{ArchiveEntry{"cebula.txt", false, 814, 534}, std::nullopt}}},
      {"rar5_fileattr.rar",
       Inventory{member("readonly.txt", 11, 0x9b8edd8b), member("hidden.txt", 11, 0x853d846f),
                 member("system.txt", 11, 0x28d28c2d), member("ro_hidden.txt", 11, 0x1d109f2e),
                 member("dir_readonly", 0, 0, true), member("dir_hidden", 0, 0, true),
                 member("dir_system", 0, 0, true), member("dir_rohidden", 0, 0, true)}},
      {"rar_windows.rar",
       Inventory{member("testdir\\test.txt", 16, 0x97d612f1), member("test.txt", 16, 0x97d612f1),
                 member("testshortcut.lnk", 441, 0x5b5cd737), member("testdir", 0, 0, true),
                 member("testemptydir", 0, 0, true)}},
      {"rar.rar", special("testlink")},
      {"rar5_symlink.rar", std::string(kRedirect)},
      {"rar5_hardlink.rar", std::string(kRedirect)},
      {"rar4_encrypted.rar", std::string(kEncrypted)},
      {"rar_encryption_header.rar", std::string(kEncrypted)},
      {"rar5_encrypted.rar", std::string(kEncrypted)},
      {"rar5_encrypted_filenames.rar", std::string(kEncrypted)},
      {"rar_noeof.rar", INVALID},
      {"rar_subblock.rar", INVALID},
      {"rar5_extra_field_version.rar", INVALID},
      {"rar_endarc_huge.rar", std::string(kCrc4)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    auto r = scan_file(dir / c.file);
    // The same choice as in run_cases, but a refusal is compared by its text alone, not by its
    // kind.
    if (const auto* want = std::get_if<Inventory>(&c.expect)) {
      TVL_ASSERT_OK(r);
      EXPECT_EQ(*r, *want);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().detail(), std::get<std::string>(c.expect));
    }
  }
}

}  // namespace
}  // namespace tvl::test
