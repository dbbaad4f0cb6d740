#include "platform/seven_zip/seven_zip.h"

#include <fmt/format.h>

#include <system_error>

namespace tvl::seven_zip {

namespace fs = std::filesystem;

ResourceDir RESOURCE_DIR;

bool ResourceDir::set(fs::path dir) {
  std::lock_guard lock(mutex_);
  if (dir_) return false;
  dir_ = std::move(dir);
  return true;
}

std::optional<fs::path> ResourceDir::get() const {
  std::lock_guard lock(mutex_);
  return dir_;
}

fs::path executable_in(const fs::path& resource_dir) { return resource_dir / "seven-zip" / "7zz"; }

Result<process::Command> command() { return command_for(RESOURCE_DIR.get()); }

Result<process::Command> command_for(const std::optional<fs::path>& dir) {
  if (!dir) return fail(AppError::other("7-Zip 资源目录尚未初始化"));
  const fs::path program = executable_in(*dir);
  std::error_code ec;
  if (!program.is_absolute() || !fs::is_regular_file(program, ec))
    return fail(AppError::not_found(
        fmt::format("随应用分发的 7-Zip 不完整；请重新安装应用，开发或测试时请运行 {}", kBuildStep)));
  process::Command cmd(program);
  cmd.set_stdin(process::Stdio::Null);
  return cmd;
}

}  // namespace tvl::seven_zip
