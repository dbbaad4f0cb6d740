// The JAR manifest reader: the end record, the central directory walk, the
// manifest entry's local header and data, and its JSON members.

#include "diagnostics/diagnostics_fabric_manifest/manifest.h"

#include <errno.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <vector>

#include "base/json/json.h"
#include "base/utf8/utf8.h"
#include "files/archive_zip/records.h"

namespace tvl::diagnostics::fabric_manifest {

namespace zip = archive::archive_zip;

namespace {

// The central directory name is compared with this byte for byte, so "META-INF/fabric.mod.json" or
// a different letter case counts as another entry.
constexpr std::string_view kManifestName = "fabric.mod.json";
// The local header of the manifest entry and its name, read as one.
constexpr std::size_t kLocalWithName = zip::kLocalFixed + kManifestName.size();

Manifest outcome(Outcome o) { return Manifest{o, {}}; }
Manifest invalid() { return outcome(Outcome::Invalid); }
Manifest limited() { return outcome(Outcome::Limited); }

std::span<const std::uint8_t> bytes(const std::vector<std::uint8_t>& v) { return {v.data(), v.size()}; }

// Plain range tests keep these independent of the locale and defined for negative char values,
// which the <cctype> functions are not.
bool ascii_lower(char c) { return c >= 'a' && c <= 'z'; }
bool ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool ascii_alnum(char c) { return ascii_lower(c) || ascii_digit(c) || (c >= 'A' && c <= 'Z'); }

// The central directory's account of the manifest entry. The local header, the data descriptor and
// the checksum are later compared with these values.
struct ManifestEntry {
  std::uint16_t flags = 0;
  std::uint16_t method = 0;
  std::uint32_t crc = 0;
  std::uint32_t compressed = 0;
  std::uint32_t uncompressed = 0;
  std::uint64_t local = 0;
};

// Half-open span of another entry. The end leaves out the local extra field and any data
// descriptor, so it is the least the entry can occupy.
struct Range {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
};

// The members read from the manifest's JSON object.
struct Members {
  std::uint8_t schema_version = 0;
  std::string id;
  std::string version;
};

// Unknown members are ignored because a real manifest carries many more, such as its dependencies
// and entry points.
Result<void> json_read(json::Node in, Members& out) {
  json::ObjectReader r(in, "FabricModJson", json::Unknown::Ignore);
  r.required("schemaVersion", out.schema_version);
  r.required("id", out.id);
  r.required("version", out.version);
  return r.finish();
}

// The content of the manifest entry, checked as the rules of the manifest
// say; none when it is refused.
std::optional<Metadata> metadata_of(std::string_view content) {
  if (content.empty() || !utf8::is_valid(content)) return std::nullopt;
  // Requiring "{" as the first non-blank byte refuses arrays and scalars before parsing, and also
  // a leading byte order mark, which is not in the skipped set.
  const auto first = content.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos || content[first] != '{') return std::nullopt;
  auto members = json::from_text<Members>(content);
  if (!members) return std::nullopt;
  // An unexpanded build placeholder such as "${version}" is refused here, because "$" is not a
  // letter or digit.
  if (members->schema_version != 1 || !valid_mod_id(members->id) || !valid_mod_version(members->version))
    return std::nullopt;
  return Metadata{std::move(members->id), std::move(members->version)};
}

// Inflates a raw DEFLATE stream that must end exactly with the input and
// give exactly `size` bytes.
bool inflate_exact(std::span<const std::uint8_t> in, std::uint32_t size, std::vector<std::uint8_t>& out) {
  // The spare byte lets output beyond `size` show up in total_out and keeps the buffer non-empty
  // when `size` is 0. The caller has already bounded `size`.
  out.assign(static_cast<std::size_t>(size) + 1, 0);
  z_stream z{};
  // Negative window bits select raw DEFLATE, the form zip entries use. It has no header or
  // checksum of its own, so inspect must still compare the CRC.
  if (inflateInit2(&z, -MAX_WBITS) != Z_OK) return false;
  z.next_in = const_cast<Bytef*>(in.data());
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  const int rc = inflate(&z, Z_FINISH);
  // A stream that ends early inside its input is refused too: 100 bytes of stream in an entry of
  // 104 leave total_in at 100.
  const bool ok = rc == Z_STREAM_END && z.total_in == in.size() && z.total_out == size;
  inflateEnd(&z);
  out.resize(size);
  return ok;
}

// The bytes of the file: from the end the end-record search read where
// they lie in it (a small archive, such as most mods, is then read once),
// read anew otherwise.
struct Source {
  // Neither the descriptor nor the tail is owned; both must outlive the Source and the views taken
  // from it.
  int fd;
  std::uint64_t tail_at;
  std::span<const std::uint8_t> tail;

  bool read(std::uint64_t offset, std::span<std::uint8_t> out) const {
    // The order of the tests keeps the unsigned subtractions from wrapping. With a 500-byte tail
    // at 1000, 100 bytes at 1400 are copied from memory, while 101 bytes go to the file.
    if (offset >= tail_at && offset - tail_at <= tail.size() && out.size() <= tail.size() - (offset - tail_at)) {
      if (!out.empty()) std::memcpy(out.data(), tail.data() + (offset - tail_at), out.size());
      return true;
    }
    return read_at(fd, offset, out);
  }
  // The `length` bytes at `offset`: in the tail where they lie in it, else
  // read into `storage`; none when the file ends first.
  std::optional<std::span<const std::uint8_t>> view(std::uint64_t offset, std::size_t length,
                                                    std::vector<std::uint8_t>& storage) const {
    // The result may point into `storage`, so the caller must keep that vector alive and unchanged
    // while it uses the view.
    if (offset >= tail_at && offset - tail_at <= tail.size() && length <= tail.size() - (offset - tail_at))
      return tail.subspan(static_cast<std::size_t>(offset - tail_at), length);
    storage.assign(length, 0);
    if (!read_at(fd, offset, storage)) return std::nullopt;
    return bytes(storage);
  }
};

}  // namespace

bool valid_mod_id(std::string_view id) {
  // The length test comes first because front() on an empty view is undefined.
  if (id.size() < 2 || id.size() > 64 || !ascii_lower(id.front())) return false;
  return std::ranges::all_of(id, [](char c) { return ascii_lower(c) || ascii_digit(c) || c == '-' || c == '_'; });
}

bool valid_mod_version(std::string_view version) {
  // For example "1.2.0+1.20.1" passes, while "-1" fails on its first character.
  if (version.empty() || version.size() > 128 || !ascii_alnum(version.front())) return false;
  return std::ranges::all_of(
      version, [](char c) { return ascii_alnum(c) || c == '+' || c == '-' || c == '.' || c == '_'; });
}

bool read_at(int fd, std::uint64_t offset, std::span<std::uint8_t> buffer) {
  std::size_t done = 0;
  // pread may return fewer bytes than asked, so the loop goes on from `done`. An interrupted call
  // is retried, a return of 0 means the file ended, and an empty buffer succeeds without a read.
  while (done < buffer.size()) {
    const ssize_t n = ::pread(fd, buffer.data() + done, buffer.size() - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

bool check_extra(std::span<const std::uint8_t> extra, bool strict) {
  std::size_t pos = 0;
  while (pos < extra.size()) {
    const std::size_t left = extra.size() - pos;
    if (left < 4) return false;
    const std::uint16_t id = zip::u16_at(extra, pos);
    if (id == zip::kExtraZip64) return false;
    if (strict && (id == zip::kExtraPkwareUnix || id == zip::kExtraInfoZipUnicodePath || id == zip::kExtraAsiUnix ||
                   id == zip::kExtraAesEncryption))
      return false;
    // A record is a 2-byte id, a 2-byte length and the data. With 9 bytes left, a length of 5
    // gives 9 and fits; a length of 6 gives 10 and is refused.
    const std::size_t record = 4 + static_cast<std::size_t>(zip::u16_at(extra, pos + 2));
    if (record > left) return false;
    pos += record;
  }
  return true;
}

Manifest inspect(int fd, std::uint64_t size) {
  if (size > MAX_FILE_SIZE) return limited();
  // This also guarantees that the window below holds at least one whole end record, so the
  // subtraction in the search cannot wrap.
  if (size < zip::kEocdSize) return invalid();
  // The caller measured the size just before; an end elsewhere is a file
  // that changed.
  const off_t end = ::lseek(fd, 0, SEEK_END);
  if (end < 0 || static_cast<std::uint64_t>(end) != size) return invalid();

  // The end record must end exactly at the end of the file, with its
  // comment, and be the only position that does: a second one (in the
  // comment or in member data) would let another reader see another archive.
  const std::size_t window = static_cast<std::size_t>(std::min<std::uint64_t>(size, zip::kEocdWithCommentMax));
  const auto tail_bytes = std::make_unique_for_overwrite<std::uint8_t[]>(window);
  const std::span<std::uint8_t> tail(tail_bytes.get(), window);
  if (!read_at(fd, size - window, tail)) return invalid();
  const Source source{fd, size - window, tail};
  std::optional<std::size_t> found;
  for (std::size_t p = 0; p + zip::kEocdSize <= window; ++p) {
    // memchr jumps to the next possible first signature byte and looks only where a whole record
    // still fits. With a 22-byte record and a window of 100, the last candidate is 78.
    const void* hit = std::memchr(tail.data() + p, 0x50, window - zip::kEocdSize + 1 - p);
    if (!hit) break;
    p = static_cast<std::size_t>(static_cast<const std::uint8_t*>(hit) - tail.data());
    if (zip::u32_at(tail, p) != zip::kEocdSig) continue;
    // A signature whose comment length does not reach the end is passed over, not refused. At
    // position 70 in a window of 100, the comment must be 8 bytes long.
    if (p + zip::kEocdSize + zip::u16_at(tail, p + 20) != window) continue;
    if (found) return invalid();
    found = p;
  }
  if (!found) return invalid();
  const auto record = std::span<const std::uint8_t>(tail).subspan(*found, zip::kEocdSize);
  const std::uint64_t record_offset = size - window + *found;
  const std::uint64_t entries = zip::u16_at(record, 10);
  const std::uint64_t cd_size = zip::u32_at(record, 12);
  const std::uint64_t cd_offset = zip::u32_at(record, 16);
  // The 32-bit read covers both 16-bit disk numbers at once; the entry count of this disk must
  // also equal the total.
  if (zip::u32_at(record, 4) != 0 || zip::u16_at(record, 8) != entries) return invalid();
  if (entries == zip::kZip64Count || cd_size == zip::kZip64Size || cd_offset == zip::kZip64Size) return invalid();
  // The directory must touch the end record with no gap. The sums are 64-bit, so two 32-bit fields
  // cannot wrap. The minimum size per entry keeps a small file from claiming a huge count.
  if (cd_offset + cd_size != record_offset || cd_size < zip::kCentralFixed * entries) return invalid();
  // These limits come before the reserve and the directory read, which they bound. Contradictory
  // fields were refused above, so such an archive is Invalid even when it is also too large.
  if (entries > MAX_ENTRIES || cd_size > MAX_CENTRAL_DIRECTORY) return limited();
  // An empty archive is accepted only when the end record starts at offset 0, since the offsets
  // above must add up to its position.
  if (entries == 0) return outcome(cd_offset == 0 && cd_size == 0 ? Outcome::Absent : Outcome::Invalid);

  // No data may precede the first entry (a self-extractor's program, or
  // bytes another reader would take for an archive).
  std::uint8_t head[4];
  if (!source.read(0, head) || zip::u32_at(head, 0) != zip::kLocalSig) return invalid();

  std::vector<std::uint8_t> cd_bytes;
  const auto cd_view = source.view(cd_offset, static_cast<std::size_t>(cd_size), cd_bytes);
  if (!cd_view) return invalid();
  const auto cd = *cd_view;
  std::optional<ManifestEntry> manifest;
  std::vector<Range> others;
  others.reserve(static_cast<std::size_t>(entries));
  std::uint64_t lowest_local = std::numeric_limits<std::uint64_t>::max();
  std::size_t pos = 0;
  for (std::uint64_t n = 0; n < entries; ++n) {
    // `pos` never passes cd.size(), because each length is checked before it is added, so the
    // subtraction cannot wrap.
    if (cd.size() - pos < zip::kCentralFixed || zip::u32_at(cd, pos) != zip::kCentralSig ||
        zip::u16_at(cd, pos + 34) != 0)
      return invalid();
    const std::size_t name_len = zip::u16_at(cd, pos + 28);
    const std::size_t extra_len = zip::u16_at(cd, pos + 30);
    const std::size_t comment_len = zip::u16_at(cd, pos + 32);
    const std::size_t length = zip::kCentralFixed + name_len + extra_len + comment_len;
    if (length > cd.size() - pos) return invalid();
    const auto name = cd.subspan(pos + zip::kCentralFixed, name_len);
    const bool is_manifest = std::string_view(reinterpret_cast<const char*>(name.data()), name.size()) == kManifestName;
    if (!check_extra(cd.subspan(pos + zip::kCentralFixed + name_len, extra_len), is_manifest)) return invalid();
    const std::uint32_t compressed = zip::u32_at(cd, pos + 20);
    const std::uint32_t uncompressed = zip::u32_at(cd, pos + 24);
    const std::uint64_t local = zip::u32_at(cd, pos + 42);
    if (name_len == 0 || compressed == zip::kZip64Size || uncompressed == zip::kZip64Size) return invalid();
    // The local extra field is not known yet, so this is a lower bound. A 15-byte name at offset
    // 100 with 50 compressed bytes gives 100 + 30 + 15 + 50 = 195.
    const std::uint64_t entry_end = local + zip::kLocalFixed + name_len + compressed;
    if (entry_end > cd_offset) return invalid();
    lowest_local = std::min(lowest_local, local);
    if (is_manifest) {
      // Two entries of this name would leave it to each reader which one counts.
      if (manifest) return invalid();
      const std::uint32_t external = zip::u32_at(cd, pos + 38);
      // No volume label, directory, device or reparse point (DOS bits), and
      // a Unix file type that is regular or unset.
      if ((external & 0x0458) != 0 || ((external >> 16) & 0x7000) != 0) return invalid();
      // This is the high byte of the "version made by" field, which tells how the attributes are
      // to be read. Attributes of zero say nothing, so any host is accepted with them.
      const std::uint8_t host = cd[pos + 5];
      if (external != 0 && host != 0 && host != 3 && host != 10 && host != 19) return invalid();
      manifest = ManifestEntry{zip::u16_at(cd, pos + 8), zip::u16_at(cd, pos + 10), zip::u32_at(cd, pos + 16),
                               compressed, uncompressed, local};
    } else {
      others.push_back({local, entry_end});
    }
    pos += length;
  }
  // Some entry must claim offset 0, where the local signature was found, and the entries must use
  // up the directory exactly, with no bytes after the last.
  if (lowest_local != 0 || pos != cd.size()) return invalid();
  if (!manifest) return outcome(Outcome::Absent);
  const ManifestEntry& m = *manifest;

  // The manifest's data may run up to the next entry's local header, and no
  // other entry may share or overlap its header.
  std::uint64_t bound = cd_offset;
  for (const Range& r : others) {
    // With the manifest at 500, an entry at 900 lowers the bound to 900, and one spanning 0 to 480
    // is fine. One that ends at 510, or also starts at 500, is refused.
    if (r.start > m.local) bound = std::min(bound, r.start);
    else if (r.end > m.local) return invalid();
  }

  if (m.method == zip::kMethodDeflate) {
    // The mask leaves bits 1, 2, 3 and 11 free: the two compression option bits, the data
    // descriptor and the UTF-8 name. Encryption, bit 0, is refused. Stored entries may not set the
    // option bits either.
    if ((m.flags & 0xF7F1) != 0) return invalid();
  } else if (m.method == zip::kMethodStored) {
    if ((m.flags & 0xF7F7) != 0) return invalid();
  } else {
    return invalid();
  }
  // Checked before any buffer is sized from these fields. At the ratio of 100, 500 compressed
  // bytes may declare at most 50000; zero compressed bytes may declare only zero.
  if (m.uncompressed > MAX_MANIFEST_SIZE || m.compressed > MAX_MANIFEST_COMPRESSED ||
      static_cast<std::uint64_t>(m.uncompressed) > std::uint64_t{MAX_MANIFEST_RATIO} * m.compressed)
    return limited();
  if (m.method == zip::kMethodStored && m.compressed != m.uncompressed) return invalid();
  // A first check without the local extra field, whose length is known only once the header has
  // been read.
  if (m.local + kLocalWithName + m.compressed > bound) return invalid();

  std::uint8_t local_bytes[kLocalWithName];
  if (!source.read(m.local, local_bytes)) return invalid();
  const std::span<const std::uint8_t> lh(local_bytes);
  const bool descriptor = (m.flags & zip::kFlagDataDescriptor) != 0;
  // With a data descriptor the writer may leave zeros here and give the values after the data. If
  // the central value is 50, then 0 or 50 passes and 49 does not.
  const auto same_or_deferred = [&](std::uint32_t local_value, std::uint32_t central) {
    return local_value == central || (descriptor && local_value == 0);
  };
  if (zip::u32_at(lh, 0) != zip::kLocalSig || zip::u16_at(lh, 6) != m.flags || zip::u16_at(lh, 8) != m.method ||
      !same_or_deferred(zip::u32_at(lh, 14), m.crc) || !same_or_deferred(zip::u32_at(lh, 18), m.compressed) ||
      !same_or_deferred(zip::u32_at(lh, 22), m.uncompressed) || zip::u16_at(lh, 26) != kManifestName.size() ||
      std::memcmp(local_bytes + zip::kLocalFixed, kManifestName.data(), kManifestName.size()) != 0)
    return invalid();
  const std::uint16_t local_extra = zip::u16_at(lh, 28);
  // The local extra field can differ in length from the central one, so only the local header
  // tells where the data begins.
  const std::uint64_t data_start = m.local + kLocalWithName + local_extra;
  const std::uint64_t data_end = data_start + m.compressed;
  // A descriptor takes at least 12 bytes: the CRC and two sizes. If the data ends at 199, the
  // bound must be 211 or more.
  if (data_end + (descriptor ? 12 : 0) > bound) return invalid();

  std::vector<std::uint8_t> extra(local_extra, 0);
  if (!source.read(m.local + kLocalWithName, extra) || !check_extra(bytes(extra), true)) return invalid();
  std::vector<std::uint8_t> data_bytes;
  const auto data = source.view(data_start, m.compressed, data_bytes);
  if (!data) return invalid();

  if (descriptor) {
    std::uint8_t d[16] = {};
    // At least 12 bytes are available after the check above. The cap at 16 is the longer form, and
    // bytes not read stay zero.
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(16, bound - data_end));
    if (!source.read(data_end, std::span<std::uint8_t>(d, n))) return invalid();
    const std::span<const std::uint8_t> ds(d, 16);
    const auto values_at = [&](std::size_t at) {
      return zip::u32_at(ds, at) == m.crc && zip::u32_at(ds, at + 4) == m.compressed &&
             zip::u32_at(ds, at + 8) == m.uncompressed;
    };
    // The descriptor's signature is optional, so the values may start at 0 or, after a signature,
    // at 4. The second form needs all 16 bytes before the bound.
    if (!values_at(0) && !(n >= 16 && zip::u32_at(ds, 0) == zip::kDataDescriptorSig && values_at(4)))
      return invalid();
  }

  std::vector<std::uint8_t> inflated;
  // This view points into the tail, `data_bytes` or `inflated`, all of which live until the
  // return; metadata_of yields its own strings.
  std::span<const std::uint8_t> content = *data;
  if (m.method == zip::kMethodDeflate) {
    if (!inflate_exact(*data, m.uncompressed, inflated)) return invalid();
    content = bytes(inflated);
  }
  // The CRC covers the uncompressed bytes, so it is taken after inflating, and the content is
  // parsed only if it matches.
  const uLong crc = crc32(crc32(0L, Z_NULL, 0), content.data(), static_cast<uInt>(content.size()));
  if (crc != m.crc) return invalid();

  auto metadata =
      metadata_of(std::string_view(reinterpret_cast<const char*>(content.data()), content.size()));
  // A manifest that exists but breaks the rules is Invalid, which keeps it apart from Absent.
  if (!metadata) return invalid();
  return Manifest{Outcome::Present, std::move(*metadata)};
}

}  // namespace tvl::diagnostics::fabric_manifest
