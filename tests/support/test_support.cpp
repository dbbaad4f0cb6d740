/*
 * Gives tests scratch directories, small file operations, paths into the source and build trees,
 * and a view of running processes. The writing helpers throw when a step fails, while the process
 * queries treat a process they cannot read as gone. Both process queries go through read_stat,
 * which parses Linux's /proc, so their answers are snapshots that may be stale on return.
 */
#include "test_support.h"

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tvl::test {

TempDir::TempDir(std::string_view prefix) {
  auto base = std::filesystem::temp_directory_path();
  // mkdtemp replaces the six trailing X characters in place, so it needs a writable buffer, and
  // templ holds the real name afterwards.
  std::string templ = (base / (std::string(prefix) + "XXXXXX")).string();
  if (::mkdtemp(templ.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = templ;
}

TempDir::~TempDir() {
  // The error_code overloads keep a file system error from leaving the destructor as an exception.
  std::error_code ec;
  // Tests may leave read-only folders behind; make them writable first.
  for (auto it = std::filesystem::recursive_directory_iterator(
           path_, std::filesystem::directory_options::skip_permission_denied, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    // The iterator enters a directory only on the next increment, so the permissions are added
    // before it is opened. Links are skipped because permissions() follows them and would change
    // the target, perhaps outside this tree.
    if (it->is_directory(ec) && !it->is_symlink(ec))
      std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                   std::filesystem::perm_options::add, ec);
  }
  std::filesystem::remove_all(path_, ec);
}

bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    if (condition()) return true;
    // Checks once more after the deadline, since the condition may have come true since the check
    // above. Even a zero timeout evaluates it.
    if (std::chrono::steady_clock::now() >= deadline) return condition();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

void write_file(const std::filesystem::path& path, std::string_view content) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  if (!out) throw std::runtime_error("write failed: " + path.string());
}

void rewrite_keeping_times(const std::filesystem::path& path, std::string_view bytes) {
  struct stat st {};
  // Must come before the write, which changes the modification time that is to be restored.
  if (::stat(path.c_str(), &st) != 0) throw std::runtime_error("stat failed: " + path.string());
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error("open failed: " + path.string());
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  // The file is opened without O_TRUNC, so a shorter text leaves the old tail: 3 bytes over a
  // 10-byte file keep its last 7. A short write counts as failure, and the times are set only
  // after a full one.
  const bool done = ::pwrite(fd, bytes.data(), bytes.size(), 0) == static_cast<ssize_t>(bytes.size()) &&
                    ::futimens(fd, times) == 0;
  ::close(fd);
  if (!done) throw std::runtime_error("rewrite failed: " + path.string());
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  // A file that cannot be opened yields an empty string, the same as an empty file.
  ss << in.rdbuf();
  return ss.str();
}

std::filesystem::path source_dir() {
  // The environment variable, read at run time, wins over the macro of the same name, which was
  // fixed at compile time.
  if (const char* s = std::getenv("TVL_SOURCE_DIR")) return s;
  return TVL_SOURCE_DIR;
}

std::filesystem::path built_program(const std::string& name) {
  namespace fs = std::filesystem;
  if (const char* dir = std::getenv("TVL_TEST_BINARY_DIR")) return fs::path(dir) / name;
  // For a test at /b/tests/t this tries /b/tests, then /b. The root has no relative part, so the
  // loop ends there without looking in it.
  for (fs::path p = fs::read_symlink("/proc/self/exe").parent_path(); p.has_relative_path(); p = p.parent_path())
    if (fs::exists(p / name)) return p / name;
  return name;
}

namespace {

// The state letter and the group of a process from /proc/<pid>/stat; false
// when it is gone.
bool read_stat(pid_t pid, char& state, pid_t& group) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The command name is in parentheses and may hold spaces; the fields
  // after its last ')' are plain.
  const auto close = text.rfind(')');
  if (close == std::string::npos) return false;
  // For "42 (a) b) S 1 40" the rest is " S 1 40", giving state S and group 40; the parent is read
  // only to get past it. A process that is gone gave an empty text and returned above.
  std::istringstream rest(text.substr(close + 1));
  pid_t parent = 0;
  if (!(rest >> state >> parent >> group)) return false;
  return true;
}

}  // namespace

bool process_running(pid_t pid) {
  char state = 0;
  pid_t group = 0;
  return pid > 0 && read_stat(pid, state, group) && state != 'Z' && state != 'X';
}

std::vector<pid_t> running_in_group(pid_t pgid) {
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    // /proc also holds entries that are not processes; only names made of digits reach stol.
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = static_cast<pid_t>(std::stol(name));
    char state = 0;
    pid_t group = 0;
    // A process may end between the listing and this read; read_stat then returns false and it is
    // left out.
    if (read_stat(pid, state, group) && group == pgid && state != 'Z' && state != 'X') out.push_back(pid);
  }
  return out;
}

}  // namespace tvl::test
