/*
 * Installs an update whose bytes are already in memory, as a Debian package or as an AppImage. A
 * package is written to a private temporary directory, hashed and passed to a fixed root script
 * through pkexec. If that fails for a reason other than a digest mismatch, the same command goes
 * through sudo, with a password from zenity or kdialog if one of them exists. An AppImage is
 * written beside the old file and renamed over it. Separately, stage parks bytes in a nameless
 * file and read_all gets them back. Signatures are checked elsewhere, by verify.
 */
#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "shell/app_update/facility_impl.h"
#include "platform/process/process.h"

namespace tvl::app_update::facility {
namespace {

constexpr std::string_view kPasswordText = "Enter your password to install the update:";
// package_changed compares an error's detail with this text, so run_checked must build its
// conflict error from the same constant.
constexpr std::string_view kPackageChanged =
    "the update package changed before it could be installed; nothing was installed";
// Must equal the status the root script exits with on a digest mismatch; its argument errors use
// 64. If the two drift apart, a swapped package counts as an ordinary failure and install_deb goes
// on to the password route.
constexpr int kRootStepMismatch = 65;

// What runs as root for a Debian package. The user-side file can be swapped
// by any process of the user at any time, so root never reads it twice:
// it takes one bounded, no-follow copy into a directory it has just made
// itself, proves that copy has the verified SHA-256 and installs only the
// copy. The script is fixed text; the path, digest, size and staging
// directory arrive as separate arguments and are never evaluated as code.
// A FIFO opened non-blocking copies as nothing; a link is refused.
constexpr std::string_view kRootScript = R"(set -eu
refuse() { printf '%s: %s\n' "$0" "$1" >&2; exit "$2"; }
[ "$#" -eq 4 ] || refuse 'usage: package sha256 size staging-directory' 64
case $1 in /*) ;; *) refuse 'the package path must be absolute' 64 ;; esac
case $2 in *[!0-9a-f]*) refuse 'the SHA-256 must be 64 lower-case hexadecimal digits' 64 ;; esac
[ "${#2}" -eq 64 ] || refuse 'the SHA-256 must be 64 lower-case hexadecimal digits' 64
case $3 in '' | *[!0-9]*) refuse 'the size must be a decimal number' 64 ;; esac
case $4 in /*) ;; *) refuse 'the staging directory must be absolute' 64 ;; esac
if [ -L "$4" ] || [ ! -d "$4" ] || [ ! -O "$4" ]; then
  refuse 'the staging directory must be a directory owned by this user' 64
fi
umask 077
staging=$(mktemp -d "$4/tolvane-update.XXXXXXXX")
trap 'rm -rf -- "$staging"' EXIT
trap 'exit 1' HUP INT TERM
copy=$staging/package.deb
dd if="$1" of="$copy" bs=65536 count="$3" iflag=nofollow,nonblock,count_bytes conv=excl status=none
actual=$(sha256sum < "$copy")
[ "${actual%% *}" = "$2" ] || refuse 'the package does not match its SHA-256; nothing was installed' 65
dpkg -i "$copy"
)";

AppError os_error(int err, error::IoContext what, std::string_view message) {
  return AppError::io_errno(err, std::move(what), std::string(message));
}

// Owns one file descriptor, with -1 meaning none. Moving from it or calling release leaves -1
// behind, so a descriptor that was handed on is not closed twice.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// Loops because write may accept only part of the bytes: if it takes 4 of 10, the view shrinks to
// the last 6 and the next call starts there.
Result<void> write_all(int fd, std::string_view bytes, const error::IoContext& what) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(os_error(errno, what, "write failed"));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

std::string random_hex(std::size_t bytes) {
  std::vector<unsigned char> raw(bytes);
  if (RAND_bytes(raw.data(), static_cast<int>(raw.size())) != 1) {
    for (auto& b : raw) b = static_cast<unsigned char>(std::rand());
  }
  std::string out;
  for (unsigned char b : raw) out += fmt::format("{:02x}", b);
  return out;
}

process::Command installer(std::string program, const Installation& inst) {
  process::Command c(std::move(program));
  c.search_path(true);
  for (const auto& [k, v] : inst.environment) c.env(k, v);
  return c;
}

// Runs a program to its end; a non-zero exit is an error naming it. The
// root step's own refusal of a package that no longer matches is the
// tampering error, which no other route may retry.
Result<void> run_checked(const process::Command& c, std::string_view input = {}) {
  process::RunOptions opts;
  opts.stdout_limit = 64 * 1024;
  opts.stderr_limit = 64 * 1024;
  auto out = TVL_TRY(process::run(c, input, opts));
  // Tested before the general failure branch, which would also match 65. pkexec and sudo pass on
  // the exit status of the command they ran, so the script's status arrives here.
  if (out.status.code() == kRootStepMismatch)
    return fail(AppError::conflict(std::string(kPackageChanged)).keyed("update.package_changed", {}));
  if (!out.status.success())
    return fail(AppError::other(fmt::format("{} failed ({})", c.program().string(), out.status.text()))
                    .keyed("update.installer_failed",
                           {{"program", c.program().filename().string()}, {"status", out.status.text()}}));
  return {};
}

bool package_changed(const AppError& e) {
  return e.kind() == error::Kind::Conflict && e.detail() == kPackageChanged;
}

bool not_found(const AppError& e) {
  const auto* io = e.io_error();
  return io && io->code == std::errc::no_such_file_or_directory;
}

// Holds the user's password in one fixed buffer that is wiped on every way
// out, so that no reallocated copy is ever left behind in freed memory.
class Secret {
 public:
  Secret() = default;
  Secret(const Secret&) = delete;
  Secret& operator=(const Secret&) = delete;
  ~Secret() { OPENSSL_cleanse(buf_.data(), buf_.size()); }
  char* data() { return buf_.data(); }
  std::size_t capacity() const { return buf_.size(); }
  // Number of valid bytes, never above capacity. The destructor wipes the whole buffer whatever
  // this says, so stripped line ends are cleared too.
  std::size_t size = 0;

 private:
  std::array<char, 4096> buf_{};
};

// Unavailable means the program was not found, so another may be tried; Declined covers every
// unsuccessful exit of a prompt that did start.
enum class Prompt { Answered, Declined, Unavailable };

// Runs one password prompt and reads its answer straight into `secret`
// (no intermediate strings).
Result<Prompt> ask(const process::Command& base, Secret& secret) {
  process::Command c = base;
  c.set_stdin(process::Stdio::Null).set_stdout(process::Stdio::Pipe).set_stderr(process::Stdio::Null);
  auto child = process::spawn(c);
  if (!child) {
    if (not_found(child.error())) return Prompt::Unavailable;
    return fail(std::move(child).error());
  }
  auto& out = child->stdout_pipe();
  secret.size = 0;
  bool overflow = false;
  for (;;) {
    // A full buffer is not yet an overflow: after exactly 4096 bytes the next read returns 0 and
    // the flag stays false, while one more byte sets it.
    if (secret.size == secret.capacity()) {
      // Keep draining so the prompt can exit, but the answer is unusable.
      std::array<char, 256> sink{};
      auto n = out.read(sink);
      OPENSSL_cleanse(sink.data(), sink.size());
      if (!n || *n == 0) break;
      overflow = true;
      continue;
    }
    auto n = out.read(std::span<char>(secret.data() + secret.size, secret.capacity() - secret.size));
    if (!n) return fail(std::move(n).error());
    if (*n == 0) break;
    secret.size += *n;
  }
  auto status = TVL_TRY(child->wait());
  if (overflow) return fail(AppError::invalid("the password is too long").keyed("update.password_too_long", {}));
  if (!status.success()) return Prompt::Declined;
  // The line break that ends the dialog's output is not part of the password: "abc\r\n" shrinks
  // from 5 bytes to 3.
  while (secret.size > 0 && (secret.data()[secret.size - 1] == '\n' || secret.data()[secret.size - 1] == '\r'))
    --secret.size;
  return Prompt::Answered;
}

Result<void> deb_with_password(const std::vector<std::string>& root_step, const Installation& inst) {
  Secret secret;
  auto zenity = installer("zenity", inst).args({"--password", "--title=Authentication Required",
                                                fmt::format("--text={}", kPasswordText)});
  Prompt prompt = TVL_TRY(ask(zenity, secret));
  if (prompt == Prompt::Unavailable) {
    auto kdialog = installer("kdialog", inst).args({"--password", std::string(kPasswordText)});
    prompt = TVL_TRY(ask(kdialog, secret));
  }
  if (prompt == Prompt::Declined)
    return fail(AppError::denied("the password prompt was dismissed").keyed("update.password_dismissed", {}));
  // With neither dialog present, sudo runs without -S and gets no input from here, so it has to
  // ask by its own means.
  if (prompt == Prompt::Unavailable) return run_checked(installer("sudo", inst).args(root_step));
  // The newline added below needs one free byte, so the longest usable password is 4095 bytes.
  // Without this check a full buffer would be written one past its end.
  if (secret.size == secret.capacity())
    return fail(AppError::invalid("the password is too long").keyed("update.password_too_long", {}));
  secret.data()[secret.size] = '\n';
  // -S makes sudo read one line from standard input. It has to precede the root step, or it would
  // become part of the command being run.
  auto sudo = installer("sudo", inst).arg("-S").args(root_step);
  // The password goes to sudo's standard input only: never into an
  // argument, the environment or a log line.
  return run_checked(sudo, std::string_view(secret.data(), secret.size + 1));
}

// Gives 64 lower-case digits, the only form the root script accepts, or an empty string when
// hashing fails, which the caller must test for.
std::string sha256_hex(std::string_view bytes) {
  std::array<unsigned char, 32> digest{};
  unsigned int length = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1 ||
      length != digest.size())
    return {};
  std::string out;
  for (unsigned char b : digest) out += fmt::format("{:02x}", b);
  return out;
}

// A Debian package is an ar archive: 8 bytes of magic, then a 16-byte member name, hence the
// minimum of 24. This only sorts out wrong formats; it proves nothing about the origin.
bool is_deb(std::string_view bytes) {
  return bytes.size() >= 8 + 16 && bytes.starts_with("!<arch>\n") && bytes.substr(8, 13) == "debian-binary";
}

}  // namespace

Result<void> install_deb(std::string_view bytes, const Installation& inst) {
  if (!is_deb(bytes))
    return fail(AppError::invalid("the update is not a Debian package").keyed("update.not_package", {}));
  std::string templ = (inst.temp_dir / "tvl-update-XXXXXX").string();
  if (::mkdtemp(templ.data()) == nullptr)
    return fail(os_error(errno, error::op("mkdtemp", templ), "cannot create a temporary directory"));
  const std::filesystem::path dir(templ);
  // Runs on every return path, after the installer has ended. The error_code overload keeps
  // remove_all from throwing out of the destructor.
  struct Cleanup {
    std::filesystem::path dir;
    ~Cleanup() {
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
    }
  } cleanup{dir};

  const auto package = dir / "package.deb";
  {
    Fd fd(::open(package.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (fd.get() < 0) return fail(os_error(errno, error::op("open", package), "cannot create the package file"));
    TVL_TRY(write_all(fd.get(), bytes, error::op("write", package)));
    if (::fsync(fd.get()) != 0) return fail(os_error(errno, error::op("fsync", package), "cannot sync the package file"));
  }

  // Hashes the bytes in memory, not the file just written, so a file altered at any moment before
  // root copies it fails the comparison.
  const std::string digest = sha256_hex(bytes);
  if (digest.empty())
    return fail(AppError::other("cannot compute the package's SHA-256").keyed("update.digest_failed", {}));
  const auto root_step = root_install_command(package, digest, bytes.size(), inst.root_staging);
  auto direct = run_checked(installer("pkexec", inst).args(root_step));
  // A mismatch ends the attempt. Other failures, such as a missing pkexec or a refused
  // authorization, lead to the password route with the identical command.
  if (direct || package_changed(direct.error())) return direct;
  return deb_with_password(root_step, inst);
}

// The order and number of the last four values must match the script, which exits with 64 unless
// it gets exactly four.
std::vector<std::string> root_install_command(const std::filesystem::path& package, std::string_view sha256,
                                              std::uint64_t size, const std::filesystem::path& root_staging) {
  // "$0" names the step in its messages; "$1" to "$4" are the values.
  return {"/bin/sh", "-c", std::string(kRootScript), "tolvane-update",
          package.string(), std::string(sha256), std::to_string(size), root_staging.string()};
}

Result<void> install_appimage(std::string_view bytes, const std::filesystem::path& appimage) {
  // Gzip data would fail the ELF test as well; testing it first only gives it a message of its
  // own.
  if (bytes.starts_with("\x1f\x8b"))
    return fail(AppError::invalid("a gzip-compressed AppImage is refused").keyed("update.not_package", {}));
  if (!bytes.starts_with("\x7f" "ELF"))
    return fail(AppError::invalid("the update is not an ELF executable").keyed("update.not_package", {}));

  // Replace the file itself, not a link that points at it.
  std::error_code ec;
  const auto target = std::filesystem::canonical(appimage, ec);
  if (ec) return fail(AppError::io(ec, error::op("canonical", appimage), "cannot resolve the AppImage path"));
  struct stat st{};
  if (::stat(target.c_str(), &st) != 0)
    return fail(os_error(errno, error::op("stat", target), "cannot read the AppImage's permissions"));
  if (!S_ISREG(st.st_mode))
    return fail(AppError::invalid("the AppImage is not a regular file")
                    .keyed("update.appimage_not_file", {{"path", target.string()}}));

  const auto dir = target.parent_path();
  // Creating, renaming, removing and syncing all go through this one descriptor, so they act on
  // the same directory even if its path changes meanwhile.
  Fd dirfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dirfd.get() < 0) return fail(os_error(errno, error::op("open", dir), "cannot open the AppImage's directory"));
  const std::string name = target.filename().string();
  // The new file sits beside the target because a rename is atomic only within one file system.
  // For "tool" the name is ".tool.update-" and 16 hexadecimal digits.
  const std::string temp = fmt::format(".{}.update-{}", name, random_hex(8));

  Fd fd(::openat(dirfd.get(), temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  const auto staged = dir / temp;
  if (fd.get() < 0) return fail(os_error(errno, error::op("openat", staged), "cannot create the new AppImage file"));
  // Contents, permissions and sync all come before the rename, so the real name never refers to a
  // half-written file. The lambda brings every failure to one place that removes the temporary
  // file.
  auto written = [&]() -> Result<void> {
    TVL_TRY(write_all(fd.get(), bytes, error::op("write", staged)));
    if (::fchmod(fd.get(), st.st_mode & 07777) != 0)
      return fail(os_error(errno, error::op("fchmod", staged), "cannot set the permissions"));
    if (::fsync(fd.get()) != 0) return fail(os_error(errno, error::op("fsync", staged), "cannot sync the new AppImage"));
    // release empties the owner first, so its destructor does not close the same number again, by
    // then perhaps reused for another file.
    if (::close(fd.release()) != 0)
      return fail(os_error(errno, error::op("close", staged), "cannot close the new AppImage"));
    if (::renameat(dirfd.get(), temp.c_str(), dirfd.get(), name.c_str()) != 0)
      return fail(os_error(errno, error::op("renameat", staged, target), "cannot move the new AppImage into place"));
    return {};
  }();
  // The rename is the last step that can fail here, so the old AppImage is still in place and only
  // the temporary file has to go.
  if (!written) {
    ::unlinkat(dirfd.get(), temp.c_str(), 0);
    return written;
  }
  // The rename is durable only once the directory is on disk too.
  (void)::fsync(dirfd.get());
  return {};
}

Result<int> anonymous_file(const std::filesystem::path& dir) {
#ifdef O_TMPFILE
  // Together with O_TMPFILE, O_EXCL means the file can never be linked to a name later. If this
  // open fails for any reason, the named route below is tried.
  const int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_EXCL | O_CLOEXEC, 0600);
  if (fd >= 0) return fd;
#endif
  // File systems without O_TMPFILE: a fresh name, removed at once.
  std::string templ = (dir / "tvl-update-XXXXXX").string();
  const int fallback = ::mkostemp(templ.data(), O_CLOEXEC);
  if (fallback < 0) return fail(os_error(errno, error::op("mkostemp", templ), "cannot create a temporary file"));
  if (::unlink(templ.c_str()) != 0) {
    // Saved because close may overwrite errno before the error is built.
    const int err = errno;
    ::close(fallback);
    return fail(os_error(err, error::op("unlink", templ), "cannot remove the temporary file's name"));
  }
  return fallback;
}

// The caller owns the returned descriptor; until release, an early return closes it and the
// nameless file disappears.
Result<int> stage(const std::filesystem::path& dir, std::string_view bytes) {
  Fd fd(TVL_TRY(anonymous_file(dir)));
  TVL_TRY(write_all(fd.get(), bytes, error::op_fd("write", fd.get(), "staged update")));
  if (::lseek(fd.get(), 0, SEEK_SET) != 0)
    return fail(os_error(errno, error::op_fd("lseek", fd.get(), "staged update"), "cannot seek the staged update"));
  return fd.release();
}

// pread takes its own offset and leaves the descriptor's position alone, so the file can be read
// again. The descriptor is borrowed and stays open.
Result<std::string> read_all(int fd) {
  std::string out;
  std::array<char, 64 * 1024> buf{};
  off_t offset = 0;
  for (;;) {
    const ssize_t n = ::pread(fd, buf.data(), buf.size(), offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(os_error(errno, error::op_fd("pread", fd, "staged update"), "cannot read the staged update"));
    }
    if (n == 0) break;
    out.append(buf.data(), static_cast<std::size_t>(n));
    offset += n;
  }
  return out;
}

}  // namespace tvl::app_update::facility
