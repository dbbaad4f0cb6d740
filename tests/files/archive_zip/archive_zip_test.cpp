// The zip reader's own rules: the metadata view, the attribute-derived file
// types and name decoding. Whole archives are covered by the archive tests.

#include <cstring>

#include <gtest/gtest.h>

#include "files/archive_zip/archive_zip.h"

namespace tvl::archive::archive_zip {
namespace {

// An input over bytes in memory.
class MemoryInput final : public Input {
 public:
  explicit MemoryInput(std::string bytes) : bytes_(std::move(bytes)) {}
  Result<std::size_t> read(std::span<std::uint8_t> buffer) override {
    const std::size_t n = std::min<std::size_t>(buffer.size(), bytes_.size() - pos_);
    std::memcpy(buffer.data(), bytes_.data() + pos_, n);
    pos_ += n;
    return n;
  }
  Result<std::uint64_t> seek(Whence whence, std::int64_t offset) override {
    const std::int64_t base = whence == Whence::Start ? 0 : whence == Whence::Current ? static_cast<std::int64_t>(pos_)
                                                                                    : static_cast<std::int64_t>(bytes_.size());
    if (base + offset < 0 || static_cast<std::size_t>(base + offset) > bytes_.size()) return fail(offset_out_of_range());
    pos_ = static_cast<std::size_t>(base + offset);
    return pos_;
  }
  Result<std::uint64_t> position() override { return pos_; }
  std::uint64_t length() const override { return bytes_.size(); }
  bool cancelled() const override { return false; }

 private:
  std::string bytes_;
  std::size_t pos_ = 0;
};

// MemoryInput counting its reads and the bytes they delivered.
class CountingInput final : public Input {
 public:
  explicit CountingInput(std::string bytes) : inner_(std::move(bytes)) {}
  Result<std::size_t> read(std::span<std::uint8_t> buffer) override {
    ++reads;
    auto n = inner_.read(buffer);
    if (n) bytes += *n;
    return n;
  }
  Result<std::uint64_t> seek(Whence whence, std::int64_t offset) override { return inner_.seek(whence, offset); }
  Result<std::uint64_t> position() override { return inner_.position(); }
  std::uint64_t length() const override { return inner_.length(); }
  bool cancelled() const override { return false; }
  std::size_t reads = 0;
  std::uint64_t bytes = 0;

 private:
  MemoryInput inner_;
};

TEST(ZipView, MetadataModeShowsOnlyTheCopyAndZerosBeforeIt) {
  // A 300 KiB "file" whose last 10 bytes are the region.
  std::string file(300 * 1024, 'F');
  MemoryInput input(file);
  const std::uint64_t start = file.size() - 10;
  ZipView view(input, std::vector<std::uint8_t>(10, 'R'), start);

  std::uint8_t buf[32];
  struct Case {
    const char* name;
    std::uint64_t at;
    std::size_t expect;  // bytes delivered
    char fill;
    bool error;
  };
  const Case cases[] = {
      {"inside the region", start + 2, 8, 'R', false},
      {"at the end", start + 10, 0, 0, false},
      {"just before the region", start - 5, 5, 0, false},
      {"128 KiB before", start - 131072, 32, 0, false},
      {"further back", start - 131073, 0, 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(view.seek(Whence::Start, static_cast<std::int64_t>(c.at)));
    auto r = view.read(buf);
    if (c.error) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().detail(), "ZIP footer search outside the metadata region");
      continue;
    }
    ASSERT_TRUE(r);
    ASSERT_EQ(*r, c.expect);
    for (std::size_t i = 0; i < *r; ++i) EXPECT_EQ(buf[i], static_cast<std::uint8_t>(c.fill));
    EXPECT_EQ(TVL_MUST(view.position()), c.at + c.expect);
  }
  EXPECT_FALSE(view.seek(Whence::Current, INT64_MIN));

  view.pass_through();
  EXPECT_FALSE(view.in_metadata_mode());
  ASSERT_TRUE(view.seek(Whence::Start, 0));
  ASSERT_EQ(TVL_MUST(view.read(buf)), sizeof buf);
  EXPECT_EQ(buf[0], 'F');
  EXPECT_FALSE(view.seek(Whence::End, 1));  // the input's own bound
}

TEST(FileInfo, UnixModeFromTheMadeBySystem) {
  struct Case {
    const char* name;
    std::uint16_t made_by;
    std::uint32_t attributes;
    std::optional<std::uint32_t> mode;
  };
  const Case cases[] = {
      {"no attributes", 0x0314, 0, std::nullopt},
      {"DOS file", 0x0014, 0x20, 0100664},
      {"DOS read-only file", 0x0014, 0x21, 0100444},
      {"DOS directory", 0x0014, 0x10, 040775},
      {"Unix regular", 0x0314, 0100644u << 16, 0100644},
      {"Unix setuid cleared", 0x0314, 0104755u << 16, 0100755},
      {"Unix link", 0x0314, 0120777u << 16, 0120777},
      {"Unix with zero upper bits", 0x0314, 0x20, 0},
      {"NTFS with zero upper bits", 0x0A14, 0x20, std::nullopt},
      {"NTFS with a mode", 0x0A14, 0100600u << 16, 0100600},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FileInfo f;
    f.version_made_by = c.made_by;
    f.external_attributes = c.attributes;
    EXPECT_EQ(f.unix_mode(), c.mode);
  }
}

TEST(Names, Utf8OrCodePage437) {
  EXPECT_EQ(decode_name("plain/ascii.txt"), "plain/ascii.txt");
  EXPECT_EQ(decode_name("\xe6\x97\xa5\xe6\x9c\xac.txt"), "\xe6\x97\xa5\xe6\x9c\xac.txt");
  EXPECT_EQ(decode_name("caf\x82.txt"), "caf\u00e9.txt");
  EXPECT_EQ(decode_name("\x80\x9b\xe0\xff"), "\u00c7\u00a2\u03b1\u00a0");
}

TEST(Open, RefusesWhatIsNotAnEndRecord) {
  const std::string eocd("PK\x05\x06\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0", 22);
  struct Case {
    const char* name;
    std::string bytes;
    bool ok;
  };
  const Case cases[] = {
      {"empty archive", eocd, true},
      {"nothing", "", false},
      {"short", "PK\x05\x06", false},
      {"one byte after", eocd + "x", false},
      {"comment length past the end", eocd.substr(0, 20) + std::string("\x05\x00", 2), false},
      {"disk numbers", eocd.substr(0, 4) + std::string("\x01\x00", 2) + eocd.substr(6), false},
      {"in the comment of a record that ends the file", eocd.substr(0, 20) + std::string("\x16\x00", 2) + eocd, false},
      {"signature bytes in front that end elsewhere", "data PK\x05\x06 data" + eocd, true},
      {"signature bytes in the comment", eocd.substr(0, 20) + std::string("\x04\x00PK\x05\x06", 6), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryInput input(c.bytes);
    auto r = open(input);
    EXPECT_EQ(r.has_value(), c.ok);
    if (r) {
      EXPECT_EQ(r->size(), 0u);
      EXPECT_FALSE(r->view().in_metadata_mode());
    } else {
      EXPECT_EQ(r.error().detail(), "无效或不受支持的 ZIP 中央目录");
    }
  }
}

}  // namespace
}  // namespace tvl::archive::archive_zip

namespace tvl::archive::archive_zip {
namespace {

// Read-ahead serves small reads in two forward passes from a few reads of
// the input, delivers exactly what plain reads deliver, and once its passes
// are spent (or for large reads, or past its bound) reads as asked.
TEST(ZipView, ReadAheadServesForwardPassesFromFewReads) {
  std::string file(600 * 1024, 0);
  for (std::size_t i = 0; i < file.size(); ++i) file[i] = static_cast<char>((i * 7919) >> 3);
  const std::uint64_t limit = 500 * 1024;
  // Reads of 40 bytes every 100, as local headers and small members lie.
  const auto pass = [&](ZipView& view, std::uint64_t from, std::uint64_t to) {
    std::uint8_t buf[40];
    for (std::uint64_t at = from; at + sizeof buf <= to; at += 100) {
      ASSERT_TRUE(read_at(view, at, buf));
      ASSERT_EQ(std::memcmp(buf, file.data() + at, sizeof buf), 0) << at;
    }
  };
  CountingInput input(file);
  ZipView view(input, {}, file.size());
  view.pass_through();
  view.read_ahead(limit, 2);
  pass(view, 0, limit);
  const std::size_t first = input.reads;
  EXPECT_LE(first, 8u);  // a window is 128 KiB
  pass(view, 0, limit);  // going back: the second pass
  EXPECT_LE(input.reads - first, 8u);
  EXPECT_LE(input.bytes, 2 * limit);
  // Past the bound, every read goes to the input.
  const std::size_t before_tail = input.reads;
  pass(view, limit, limit + 1000);
  EXPECT_EQ(input.reads - before_tail, 10u);
  // A third pass: read as asked, still the same bytes.
  const std::size_t before_third = input.reads;
  pass(view, 0, 10'000);
  EXPECT_EQ(input.reads - before_third, 100u);
  // A large read is not copied through a window.
  std::vector<std::uint8_t> big(256 * 1024);
  ASSERT_TRUE(read_at(view, 1000, big));
  EXPECT_EQ(std::memcmp(big.data(), file.data() + 1000, big.size()), 0);
  // Positions and the input's bounds are the plain ones.
  ASSERT_TRUE(view.seek(Whence::Start, 5));
  std::uint8_t one[1];
  ASSERT_EQ(TVL_MUST(view.read(one)), 1u);
  EXPECT_EQ(TVL_MUST(view.position()), 6u);
  EXPECT_EQ(TVL_MUST(view.seek(Whence::Current, 4)), 10u);
  EXPECT_FALSE(view.seek(Whence::End, 1));
}

}  // namespace
}  // namespace tvl::archive::archive_zip
