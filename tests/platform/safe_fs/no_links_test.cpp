/*
 * Checks that opening a path without following links either gives a close-on-exec descriptor,
 * hands back the kernel's refusal, or reports that the kernel cannot answer. The first test
 * compares real paths and links under a temporary directory. The second forks children that
 * install a seccomp filter, so that openat2 fails with a chosen errno, and reads the outcome from
 * the exit code.
 */
#include "platform/safe_fs/no_links.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "test_support.h"

namespace fs = std::filesystem;
using tvl::safe_fs::platform::NoLinkOpen;
using tvl::safe_fs::platform::open_no_links;

namespace {

TEST(OpenNoLinks, OpensPlainPathsAndRefusesLinksAnywhere) {
  tvl::test::TempDir tmp;
  // The temporary directory may itself be reached through a link. Without canonical the plain
  // paths below could fail with ELOOP too.
  const fs::path root = fs::canonical(tmp.path());
  fs::create_directories(root / "real/inner");
  std::ofstream(root / "real/inner/file.txt") << "x";
  fs::create_directory_symlink(root / "real", root / "link");
  fs::create_symlink(root / "real/inner/file.txt", root / "real/inner/file-link");
  struct Case {
    const char* name;
    fs::path path;
    int flags;
    std::optional<int> error;  // none: opened
    bool unavailable = false;
  };
  const Case cases[] = {
      {"a directory", root / "real/inner", O_RDONLY | O_DIRECTORY, std::nullopt},
      {"a file", root / "real/inner/file.txt", O_PATH, std::nullopt},
      {"a link as the last name", root / "real/inner/file-link", O_RDONLY, ELOOP},
      {"a link on the way", root / "link/inner", O_RDONLY | O_DIRECTORY, ELOOP},
      {"a missing name", root / "real/none", O_PATH, ENOENT},
      {"a file as a directory", root / "real/inner/file.txt", O_RDONLY | O_DIRECTORY, ENOTDIR},
      {"a relative path", "real/inner", O_PATH, 0, true},
  };
  for (const auto& c : cases) {
    const NoLinkOpen opened = open_no_links(c.path, c.flags);
    EXPECT_EQ(opened.unavailable, c.unavailable) << c.name;
    // The relative row ends here, so the 0 in its error column is not compared with anything.
    if (c.unavailable) continue;
    if (!c.error) {
      EXPECT_TRUE(opened.fd) << c.name << ": errno " << opened.error;
      if (opened.fd) {
        EXPECT_EQ(::fcntl(opened.fd.get(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC) << c.name;
      }
    } else {
      EXPECT_FALSE(opened.fd) << c.name;
      EXPECT_EQ(opened.error, *c.error) << c.name;
    }
  }
}

// A kernel or filter that answers openat2 itself with `err`: the call in a
// child whose seccomp filter makes every openat2 fail so. The child exits
// with 10 when the answer was "unavailable", 20 + errno when it was that
// refusal, 30 when it opened.
int child_answer(int err) {
  const fs::path path = "/";
  // A seccomp filter cannot be removed once installed, so it goes into a child and the test
  // process keeps a working openat2.
  const pid_t pid = ::fork();
  if (pid == 0) {
    // Loads the system call number and compares it with openat2. On a match the jump skips 0
    // instructions and the errno is returned; otherwise it skips 1 and the call is allowed.
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_openat2, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (static_cast<unsigned>(err) & SECCOMP_RET_DATA)),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog program{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
    // Without extra privileges the kernel accepts a filter only after no-new-privs is set, so the
    // order matters. Exit code 1 marks a failed setup, apart from 10, 30 and the 20 + errno
    // answers.
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0)
      ::_exit(1);
    const NoLinkOpen first = open_no_links(path, O_RDONLY | O_DIRECTORY);
    if (first.fd) ::_exit(30);
    ::_exit(first.unavailable ? 10 : 20 + first.error);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child killed by a signal gives -1, which matches none of the expected codes.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(OpenNoLinks, AKernelThatCannotAnswerMakesItUnavailable) {
  for (int err : {ENOSYS, EPERM, EINVAL, E2BIG}) EXPECT_EQ(child_answer(err), 10) << "errno " << err;
  // Any other failure is the kernel's refusal, handed back.
  EXPECT_EQ(child_answer(EACCES), 20 + EACCES);
}

}  // namespace
