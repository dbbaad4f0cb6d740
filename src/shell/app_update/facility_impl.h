#pragma once
// Private to tvl::app_update (and its tests): the signed self-updater
// facility.
//
// Release manifest (the feed's JSON answer): an object with `version` (a
// semantic version; one leading "v" is tolerated), optional `notes` and
// `pub_date` (texts or null), and either `platforms`, an object from target
// key to {url, signature}, or `url` and `signature` at the top level. Other
// members are ignored (newer feeds may add some); duplicate members are
// refused. Only the entry of our own target key is read; the top-level pair
// is used when `platforms` has no entry for it.
//
// Version order: semantic-version precedence — major, minor and patch
// numerically, then the pre-release identifiers (a release without one ranks
// above any pre-release of it). Build metadata is ignored: a release that
// differs only in build metadata is the same release, not a newer one.
//
// Signatures (minisign, Ed25519). The configured public key is Base64 of the
// two-line minisign public-key file ("untrusted comment: …" and the Base64 of
// the 42-byte record "Ed" ‖ key id (8) ‖ Ed25519 key (32)). A package
// signature is the minisign signature file, as its text or as Base64 of its
// text: "untrusted comment: …", Base64 of the 74-byte record (algorithm "Ed",
// the key signs the bytes, or "ED", the key signs their BLAKE2b-512 hash;
// key id; 64-byte signature), "trusted comment: <text>", Base64 of the
// 64-byte global signature over signature ‖ <text>. Both signatures must
// verify and the key ids must match.
//
// Signed version rule (when required): the trusted comment, split at spaces
// and tabs, holds a token "version:<V>" with V exactly the release's version
// text, or a token "file:<name>" whose name holds V as a whole part: preceded
// by the start, "_", "-", or a "v"/"V" that itself follows the start, "_" or
// "-"; followed by the end, "_", or "." plus a non-digit (".deb",
// ".AppImage"). So "file:Tolvane_1.0.2_amd64.deb" states 1.0.2, and states
// neither 1.0.20, 11.0.2 nor 1.0.2-beta.
//
// Endpoints are asked in order: one whose request or answer fails (transport,
// status, manifest) passes the turn to the next; the first success decides,
// and when none succeeds the check fails with the last endpoint's error.
//
// Transport (the client hook): only https:// addresses, certificate and host
// name verification always on (the HTTP layer never turns them off); feed GET
// with "Accept: application/json" (204: no update), download GET with
// "Accept: application/octet-stream"; redirects are not followed; any status
// outside 200-299 fails.
//
// Installation: "deb" — a Debian package (an ar archive whose first member
// is "debian-binary") written as "package.deb" into a new private directory,
// then the root step (`root_install_command`) run by `pkexec`, else with a
// password from zenity (or kdialog) piped to `sudo -S`, else by plain `sudo`.
// The root step copies that file into a directory it makes itself below the
// root staging directory, checks the copy's SHA-256 against the verified
// bytes' and runs `dpkg -i` on the copy only; a copy that does not match
// ends the installation at once, without dpkg and without trying another
// route. "appimage" — an ELF executable
// (gzip refused) written to a new file beside the AppImage, synced, given the
// old file's permission bits and renamed over it, so a crash leaves either
// the old or the new executable, never a broken one.

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/app_update/app_update.h"
#include "base/error/error.h"
#include "platform/http/http.h"
#include "platform/runtime/cancellation.h"

namespace tvl::app_update::facility {

inline bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// ---- Versions ----------------------------------------------------------------

struct Version {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> pre_release;
  std::vector<std::string> build;
};
Result<Version> parse_version(std::string_view text);
// <0, 0, >0 by precedence; build metadata does not count.
int compare_precedence(const Version& a, const Version& b);
// The comparator handed to the facility: offer `release` when it ranks above
// `current`.
bool should_offer(const Version& current, const Version& release);

// ---- Manifest ------------------------------------------------------------------

struct PlatformEntry {
  std::string url;
  std::string signature;
};

struct Manifest {
  std::string version;
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
  // Target key → the entry's object as read (checked when it is used).
  std::map<std::string, std::string> platform_json;
  std::optional<std::string> url;
  std::optional<std::string> signature;

  // The entry for `target`, else the top-level pair.
  Result<PlatformEntry> entry_for(std::string_view target) const;
};
Result<Manifest> parse_manifest(std::string_view text);

// ---- Signatures ----------------------------------------------------------------

// Strict standard Base64 with padding; surrounding white space is not
// allowed.
Result<std::string> base64_decode(std::string_view text);

struct PublicKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};
};
// From the configured value (Base64 of the key file).
Result<PublicKey> parse_public_key(std::string_view configured);
// From the two-line key file itself.
Result<PublicKey> parse_public_key_file(std::string_view text);

struct Signature {
  bool prehashed = false;  // "ED": the BLAKE2b-512 hash was signed
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;
  std::array<std::uint8_t, 64> global_signature{};
};
// The signature file, or Base64 of it.
Result<Signature> parse_signature(std::string_view text);

// Whether `trusted_comment` states `version` (rule above).
bool states_version(std::string_view trusted_comment, std::string_view version);

// Verifies `data` against the key: parse, key id, both signatures, and the
// signed version when `required_version` is given.
Result<void> verify(const PublicKey& key, std::string_view signature_text, std::string_view data,
                    std::optional<std::string_view> required_version);

// ---- The facility --------------------------------------------------------------

// How this installation is updated.
struct Installation {
  std::string kind;                // "deb", "appimage", "msi", "nsis"
  std::filesystem::path appimage;  // the AppImage file, for "appimage"
  std::filesystem::path temp_dir;  // never empty
  // Where the Debian root step makes its private directory: writable only
  // by root, as is every directory above it.
  std::filesystem::path root_staging = "/var/cache";
  std::map<std::string, std::string> environment;
  FileChangeLock file_change_lock;
};

// The registered facility: fixed at setup, shared by every check and update.
struct Facility {
  std::string target;  // "linux-x86_64-deb"
  std::string current_version;
  Version current;
  UpdaterConfig config;
  PublicKey key;
  std::function<bool(const Version& current, const Version& release)> comparator;
  Installation installation;
  std::filesystem::path test_ca_file;
};
// Registration: refuses a public key that does not decode to a minisign key,
// or a running version that is not a semantic version.
Result<std::shared_ptr<const Facility>> register_facility(std::string target, std::string current_version,
                                                          UpdaterConfig config, Installation installation,
                                                          std::filesystem::path test_ca_file);

// One update offered by the feed.
struct Update {
  std::string version;
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
  std::string url;
  std::string signature;
  std::string target;
  std::chrono::milliseconds timeout{kCheckTimeout};
  std::shared_ptr<const Facility> facility;
};

// The facility's updater for one check.
class Updater {
 public:
  Updater(std::shared_ptr<const Facility> facility, std::chrono::milliseconds timeout)
      : facility_(std::move(facility)), timeout_(timeout) {}

  // No update (none, 204, or not newer), one update, or an error.
  Result<std::optional<Update>> check(const runtime::CancellationToken& token) const;
  // The whole package, verified against the key.
  Result<std::string> download(const Update& update, const runtime::CancellationToken& token) const;

 private:
  std::shared_ptr<const Facility> facility_;
  std::chrono::milliseconds timeout_;
};
// Fails when the configuration has no endpoint.
Result<std::shared_ptr<const Updater>> make_updater(std::shared_ptr<const Facility> facility,
                                                    std::chrono::milliseconds timeout);

// The client hook: an https:// request with verification on; plain http and
// every other scheme are refused.
Result<http::Request> hooked_request(std::string_view url, std::string_view accept,
                                     std::chrono::milliseconds timeout, const std::filesystem::path& test_ca_file);

// Verifies once more, then installs for the installation's kind.
Result<void> install(const Update& update, std::string_view bytes);

// Installers, for the kinds above.
Result<void> install_deb(std::string_view bytes, const Installation& installation);
Result<void> install_appimage(std::string_view bytes, const std::filesystem::path& appimage);
// The program and arguments of the Debian root step for the user-side
// `package` whose verified bytes have `sha256` (lower-case hex) and `size`:
// a fixed /bin/sh script with the four values as separate arguments. It
// exits 65 when its copy does not match, 64 on malformed arguments, and
// otherwise with the copy's or dpkg's status.
std::vector<std::string> root_install_command(const std::filesystem::path& package, std::string_view sha256,
                                              std::uint64_t size, const std::filesystem::path& root_staging);

// ---- Staging ---------------------------------------------------------------------

// An open file without a name in `dir` (O_TMPFILE, else a created and at
// once removed file); read-write, close-on-exec. The descriptor is the
// caller's.
Result<int> anonymous_file(const std::filesystem::path& dir);
// An anonymous file holding `bytes`, positioned at offset 0.
Result<int> stage(const std::filesystem::path& dir, std::string_view bytes);
// The whole file from offset 0.
Result<std::string> read_all(int fd);

}  // namespace tvl::app_update::facility
