/*
 * Builds the path of the bundled 7zz and checks it on disk before handing out a command for the
 * caller to complete.
 */
#include "platform/seven_zip/seven_zip.h"

#include <fmt/format.h>

#include <system_error>

namespace tvl::seven_zip {

namespace fs = std::filesystem;

fs::path executable_in(const fs::path& resource_dir) { return resource_dir / "seven-zip" / "7zz"; }

Result<process::Command> command(const fs::path& resource_dir) {
  // fault: the resource folder is set at start, before any request
  if (resource_dir.empty()) return fail(AppError::other("7-Zip 资源目录尚未初始化"));
  const fs::path program = executable_in(resource_dir);
  std::error_code ec;
  // With the error_code overload a failed lookup does not throw; it reads as false and ends in the
  // not_found error.
  if (!program.is_absolute() || !fs::is_regular_file(program, ec))
    return fail(AppError::not_found(
        fmt::format("随应用分发的 7-Zip 不完整；请重新安装应用，开发或测试时请运行 {}", kBuildStep))
        .keyed("seven_zip.missing", {{"command", std::string(kBuildStep)}}));
  process::Command cmd(program);
  cmd.set_stdin(process::Stdio::Null);
  return cmd;
}

}  // namespace tvl::seven_zip
