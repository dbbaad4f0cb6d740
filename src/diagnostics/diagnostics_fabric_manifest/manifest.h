#pragma once
// tvl::diagnostics::fabric_manifest — the mod id and version that the
// "fabric.mod.json" at the top level of a mod JAR declares.
//
// JARs in a game's mods folder are untrusted. The reader therefore checks
// the zip structures itself from an already opened file of known size: it
// reads only the file's tail, the central directory and the one entry it
// wants, bounds every size before it allocates, and refuses every archive
// feature it does not need (multi-disk, ZIP64, encryption, methods other
// than stored and deflate, links and special files, ambiguous or
// overlapping entries, stray end records). The answer is always one of four
// outcomes; the reader never fails. Whether the file changed around the
// call is the caller's to judge (the size and time before and after).
//
// Thread safety: no state; one call uses only the descriptor it is given.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace tvl::diagnostics::fabric_manifest {

// The members of "fabric.mod.json" that are handed on; `schemaVersion`
// (which must be 1) is checked and dropped.
struct Metadata {
  std::string id;
  std::string version;
  bool operator==(const Metadata&) const = default;
};

enum class Outcome : std::uint8_t {
  Present,  // a valid manifest was read: `metadata` holds it
  Absent,   // a well-formed archive without a top-level "fabric.mod.json"
  Invalid,  // not an archive this reader accepts, a malformed or refused
            // entry or manifest, or any I/O error
  Limited,  // a size or count bound was exceeded
};

struct Manifest {
  Outcome outcome = Outcome::Invalid;
  Metadata metadata;  // only for Present
};

// Bounds of the reader.
inline constexpr std::uint64_t MAX_FILE_SIZE = 4294967295;  // below 2^32
inline constexpr std::uint64_t MAX_ENTRIES = 16384;
inline constexpr std::uint64_t MAX_CENTRAL_DIRECTORY = 1048576;
inline constexpr std::uint32_t MAX_MANIFEST_SIZE = 65536;
inline constexpr std::uint32_t MAX_MANIFEST_COMPRESSED = 66560;
inline constexpr std::uint32_t MAX_MANIFEST_RATIO = 100;

// The outcome for the regular file open at `fd`, whose size the caller
// measured as `size`. Moves the file position.
Manifest inspect(int fd, std::uint64_t size);

// Fills all of `buffer` from `offset`; false on any I/O error or an end of
// file before the buffer is full.
bool read_at(int fd, std::uint64_t offset, std::span<std::uint8_t> buffer);

// Whether an extra field is acceptable: records back to back with nothing
// left over, none of them ZIP64 (and in strict mode, for the manifest
// entry, none of the Unix, Unicode-path or AES records either).
bool check_extra(std::span<const std::uint8_t> extra, bool strict);

// The id rule: 2 to 64 bytes, a lower-case ASCII letter first, then
// lower-case letters, digits, "-" and "_".
bool valid_mod_id(std::string_view id);
// The version rule: 1 to 128 bytes, an ASCII letter or digit first, then
// letters, digits, "+", "-", "." and "_".
bool valid_mod_version(std::string_view version);

}  // namespace tvl::diagnostics::fabric_manifest
