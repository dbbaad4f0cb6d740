/*
 * Installs an update given as bytes, either as a Debian package handed to dpkg or as an AppImage
 * swapped in by rename, and can also hold such bytes in a nameless temporary file. The package
 * route tries pkexec first, then asks for a password in a dialog and feeds it to sudo, and lets
 * sudo ask for itself when neither dialog program exists. The AppImage route needs no other
 * program: it writes a sibling file and renames it over the old one. Failures travel up as Result
 * values through TVL_TRY, while destructors close descriptors, wipe the password and delete the
 * package directory.
 */
#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "app_update/facility_impl.h"
#include "process/process.h"

namespace tvl::app_update::facility {
namespace {

constexpr std::string_view kPasswordText = "Enter your password to install the update:";

AppError os_error(int err, std::string_view what) { return AppError::io_errno(err, std::string(what)); }

// Owns one descriptor, with -1 meaning none. A move or release() leaves -1 behind, so a descriptor
// is closed by one owner only.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&&) = delete;
  // The result of this close is dropped. Code that must know it, as install_appimage does, calls
  // release() and closes the descriptor itself.
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

Result<void> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      // A signal arrived before anything was written, so the same bytes are tried again.
      if (errno == EINTR) continue;
      return fail(os_error(errno, "write failed"));
    }
    // write may take fewer bytes than offered: if 4 of 10 are taken, the view shrinks to the last
    // 6 and the loop goes on from there.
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
  // The programs are given by bare name, such as "sudo", so they have to be looked up in the
  // search path.
  c.search_path(true);
  for (const auto& [k, v] : inst.environment) c.env(k, v);
  return c;
}

// Runs a program to its end; a non-zero exit is an error naming it.
Result<void> run_checked(const process::Command& c, std::string_view input = {}) {
  process::RunOptions opts;
  opts.stdout_limit = 64 * 1024;
  opts.stderr_limit = 64 * 1024;
  // A program that cannot be run at all returns here with its own error. Only one that ran and
  // ended badly gets the message below.
  auto out = TVL_TRY(process::run(c, input, opts));
  if (!out.status.success())
    return fail(AppError::other(fmt::format("{} failed ({})", c.program().string(), out.status.text())));
  return {};
}

bool not_found(const AppError& e) {
  const auto* io = e.io_error();
  // Comparing with std::errc goes through the portable error condition, so ENOENT matches in the
  // system category as well as in the generic one.
  return io && io->code == std::errc::no_such_file_or_directory;
}

// Holds the user's password in one fixed buffer that is wiped on every way
// out, so that no reallocated copy is ever left behind in freed memory.
class Secret {
 public:
  Secret() = default;
  // A copy would put the password in a second buffer, so copying is deleted, and with it the
  // implicit move.
  Secret(const Secret&) = delete;
  Secret& operator=(const Secret&) = delete;
  ~Secret() { OPENSSL_cleanse(buf_.data(), buf_.size()); }
  char* data() { return buf_.data(); }
  std::size_t capacity() const { return buf_.size(); }
  // The number of password bytes in use, from 0 to capacity(). ask() sets it; the buffer itself
  // holds no terminator.
  std::size_t size = 0;

 private:
  std::array<char, 4096> buf_{};
};

// Answered means the dialog exited with success, even if the text is empty; Declined means any
// other exit; Unavailable means the program was not found, which is the one case where another way
// of asking is tried.
enum class Prompt { Answered, Declined, Unavailable };

// Runs one password prompt and reads its answer straight into `secret`
// (no intermediate strings).
Result<Prompt> ask(const process::Command& base, Secret& secret) {
  process::Command c = base;
  // The answer arrives on standard output, so only that is piped; the dialog gets no input and its
  // diagnostics are discarded.
  c.set_stdin(process::Stdio::Null).set_stdout(process::Stdio::Pipe).set_stderr(process::Stdio::Null);
  auto child = process::spawn(c);
  if (!child) {
    if (not_found(child.error())) return Prompt::Unavailable;
    return fail(std::move(child).error());
  }
  auto& out = child->stdout_pipe();
  // The same Secret may be passed to a second prompt, so the count starts again from zero.
  secret.size = 0;
  bool overflow = false;
  for (;;) {
    // With the buffer full, the read further down would be given an empty span and could not tell
    // the end of the output from a lack of room.
    if (secret.size == secret.capacity()) {
      // Keep draining so the prompt can exit, but the answer is unusable.
      std::array<char, 256> sink{};
      auto n = out.read(sink);
      // The sink may hold part of a password too, so it is wiped after each read, before the
      // result is looked at.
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
  // Waiting comes after the end of output. A child blocked on a full pipe would never exit.
  auto status = TVL_TRY(child->wait());
  if (overflow) return fail(AppError::invalid("the password is too long"));
  if (!status.success()) return Prompt::Declined;
  // Line endings printed after the password are not part of it: "abc\r\n" goes from size 5 to 3.
  while (secret.size > 0 && (secret.data()[secret.size - 1] == '\n' || secret.data()[secret.size - 1] == '\r'))
    --secret.size;
  return Prompt::Answered;
}

Result<void> deb_with_password(const std::filesystem::path& package, const Installation& inst) {
  Secret secret;
  auto zenity = installer("zenity", inst).args({"--password", "--title=Authentication Required",
                                                fmt::format("--text={}", kPasswordText)});
  Prompt prompt = TVL_TRY(ask(zenity, secret));
  // kdialog is tried only when zenity is missing. A dismissed zenity dialog is a refusal and must
  // not bring up a second one.
  if (prompt == Prompt::Unavailable) {
    auto kdialog = installer("kdialog", inst).args({"--password", std::string(kPasswordText)});
    prompt = TVL_TRY(ask(kdialog, secret));
  }
  if (prompt == Prompt::Declined) return fail(AppError::denied("the password prompt was dismissed"));
  if (prompt == Prompt::Unavailable) {
    // Without -S sudo does not take the password from standard input but asks for it in its own
    // way.
    return run_checked(installer("sudo", inst).args({"dpkg", "-i", package.string()}));
  }
  // An answer of exactly 4096 bytes without a line ending passes ask(), as nothing overflowed, but
  // leaves no room for the newline added next.
  if (secret.size == secret.capacity()) return fail(AppError::invalid("the password is too long"));
  // sudo -S reads a line, so the password needs its newline. It is added inside the same buffer to
  // avoid a copy: "abc" is sent as 4 bytes.
  secret.data()[secret.size] = '\n';
  auto sudo = installer("sudo", inst).args({"-S", "dpkg", "-i", package.string()});
  // The password goes to sudo's standard input only: never into an
  // argument, the environment or a log line.
  return run_checked(sudo, std::string_view(secret.data(), secret.size + 1));
}

bool is_deb(std::string_view bytes) {
  // An ar archive starts with 8 magic bytes, followed by a member header whose name field is 16
  // bytes, hence at least 24. Only the 13 letters of the name are compared, because the rest of
  // the field is padding.
  return bytes.size() >= 8 + 16 && bytes.starts_with("!<arch>\n") && bytes.substr(8, 13) == "debian-binary";
}

}  // namespace

Result<void> install_deb(std::string_view bytes, const Installation& inst) {
  if (!is_deb(bytes)) return fail(AppError::invalid("the update is not a Debian package"));
  // mkdtemp writes the chosen name over the X letters, so the template has to be a modifiable
  // string; afterwards it holds the real path.
  std::string templ = (inst.temp_dir / "tvl-update-XXXXXX").string();
  if (::mkdtemp(templ.data()) == nullptr) return fail(os_error(errno, "cannot create a temporary directory"));
  const std::filesystem::path dir(templ);
  struct Cleanup {
    std::filesystem::path dir;
    // Runs on every return below, after the installer has ended. The error_code form keeps a
    // failed removal from throwing out of a destructor.
    ~Cleanup() {
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
    }
  } cleanup{dir};

  const auto package = dir / "package.deb";
  {
    // The enclosing block closes the descriptor before dpkg opens the file by its path.
    Fd fd(::open(package.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (fd.get() < 0) return fail(os_error(errno, "cannot create the package file"));
    TVL_TRY(write_all(fd.get(), bytes));
    if (::fsync(fd.get()) != 0) return fail(os_error(errno, "cannot sync the package file"));
  }

  auto direct = run_checked(installer("pkexec", inst).args({"dpkg", "-i", package.string()}));
  // Any failure of the pkexec attempt, dpkg's own non-zero exit included, leads on to the password
  // route, and this first error is not reported.
  if (direct) return {};
  return deb_with_password(package, inst);
}

Result<void> install_appimage(std::string_view bytes, const std::filesystem::path& appimage) {
  // The ELF test below would refuse these bytes as well; testing first gives the more exact
  // message.
  if (bytes.starts_with("\x1f\x8b")) return fail(AppError::invalid("a gzip-compressed AppImage is refused"));
  // The literal is split because a hex escape takes every hex digit after it, and E is one.
  if (!bytes.starts_with("\x7f" "ELF")) return fail(AppError::invalid("the update is not an ELF executable"));

  // Replace the file itself, not a link that points at it.
  std::error_code ec;
  // canonical() fails for a missing path, so this replaces an existing AppImage and never creates
  // a first one.
  const auto target = std::filesystem::canonical(appimage, ec);
  if (ec) return fail(AppError::io(ec, "cannot resolve the AppImage path"));
  struct stat st{};
  if (::stat(target.c_str(), &st) != 0) return fail(os_error(errno, "cannot read the AppImage's permissions"));
  if (!S_ISREG(st.st_mode)) return fail(AppError::invalid("the AppImage is not a regular file"));

  const auto dir = target.parent_path();
  // Create, rename and unlink all go through this descriptor, so they act on one directory even if
  // its path changes meanwhile.
  Fd dirfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dirfd.get() < 0) return fail(os_error(errno, "cannot open the AppImage's directory"));
  const std::string name = target.filename().string();
  // Eight random bytes give 16 hex digits, as in ".App.AppImage.update-" plus those digits. Being
  // in the target's directory keeps the later rename within one file system.
  const std::string temp = fmt::format(".{}.update-{}", name, random_hex(8));

  Fd fd(::openat(dirfd.get(), temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (fd.get() < 0) return fail(os_error(errno, "cannot create the new AppImage file"));
  // The steps sit in a lambda so that an early return, also one made by TVL_TRY, ends only the
  // lambda and still reaches the unlink below.
  auto written = [&]() -> Result<void> {
    TVL_TRY(write_all(fd.get(), bytes));
    // The file was created with 0600; it takes over the old file's mode, for example 0755, only
    // once its content is complete. fchmod is not subject to the umask.
    if (::fchmod(fd.get(), st.st_mode & 07777) != 0) return fail(os_error(errno, "cannot set the permissions"));
    // Content and mode must reach the disk before the rename, or a crash could leave the final
    // name on an incomplete file.
    if (::fsync(fd.get()) != 0) return fail(os_error(errno, "cannot sync the new AppImage"));
    // release() comes first so that the destructor does not close the same number again.
    if (::close(fd.release()) != 0) return fail(os_error(errno, "cannot close the new AppImage"));
    // The rename replaces the old file in one step: the name refers to either the old or the new
    // AppImage, never to nothing.
    if (::renameat(dirfd.get(), temp.c_str(), dirfd.get(), name.c_str()) != 0)
      return fail(os_error(errno, "cannot move the new AppImage into place"));
    return {};
  }();
  if (!written) {
    ::unlinkat(dirfd.get(), temp.c_str(), 0);
    return written;
  }
  // The rename is durable only once the directory is on disk too.
  (void)::fsync(dirfd.get());
  return {};
}

// The caller owns the returned raw descriptor. The file has no name, so its space is freed when
// the last descriptor closes.
Result<int> anonymous_file(const std::filesystem::path& dir) {
#ifdef O_TMPFILE
  // With O_TMPFILE, O_EXCL means that the file cannot be linked to a name later. A failure here is
  // not reported; the fallback is tried instead.
  const int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_EXCL | O_CLOEXEC, 0600);
  if (fd >= 0) return fd;
#endif
  // File systems without O_TMPFILE: a fresh name, removed at once.
  std::string templ = (dir / "tvl-update-XXXXXX").string();
  const int fallback = ::mkostemp(templ.data(), O_CLOEXEC);
  if (fallback < 0) return fail(os_error(errno, "cannot create a temporary file"));
  if (::unlink(templ.c_str()) != 0) {
    // close may change errno, so the unlink error is saved first.
    const int err = errno;
    ::close(fallback);
    return fail(os_error(err, "cannot remove the temporary file's name"));
  }
  return fallback;
}

Result<int> stage(const std::filesystem::path& dir, std::string_view bytes) {
  Fd fd(TVL_TRY(anonymous_file(dir)));
  TVL_TRY(write_all(fd.get(), bytes));
  // Writing left the offset at the end; a reader of the returned descriptor should start at the
  // first byte.
  if (::lseek(fd.get(), 0, SEEK_SET) != 0) return fail(os_error(errno, "cannot seek the staged update"));
  // Ownership passes to the caller only now; on the earlier returns Fd closes the file.
  return fd.release();
}

Result<std::string> read_all(int fd) {
  std::string out;
  std::array<char, 64 * 1024> buf{};
  off_t offset = 0;
  for (;;) {
    // pread takes its own offset and leaves the descriptor's alone, so a staged file can be read
    // here and still be read from the start by others.
    const ssize_t n = ::pread(fd, buf.data(), buf.size(), offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(os_error(errno, "cannot read the staged update"));
    }
    if (n == 0) break;
    out.append(buf.data(), static_cast<std::size_t>(n));
    offset += n;
  }
  return out;
}

}  // namespace tvl::app_update::facility
