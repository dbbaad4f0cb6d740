#pragma once
// tvl::seven_zip — where the bundled 7-Zip program "7zz" lives and how a
// command for it starts.
//
// Owns `RESOURCE_DIR`, the application's resource directory, recorded once
// per process by the application setup before any archive work; later
// attempts to set it are ignored and it is never cleared. The executable is
// RESOURCE_DIR / "seven-zip" / "7zz"; the build copies the system's 7zz
// there (target `seven_zip_resource`).
//
// `command` hands out a process::Command for that executable with standard
// input on the null device and the environment inherited unchanged; callers
// add the working directory, the arguments and the other streams. Nothing
// here starts a process.
//
// Thread safety: RESOURCE_DIR is guarded by its own mutex (innermost, held
// only to copy the path); everything else is pure.

#include <filesystem>
#include <mutex>
#include <optional>
#include <string_view>

#include "base/error/error.h"
#include "platform/process/process.h"

namespace tvl::seven_zip {

// A process-wide path that can be set exactly once.
class ResourceDir {
 public:
  constexpr ResourceDir() = default;
  ResourceDir(const ResourceDir&) = delete;
  ResourceDir& operator=(const ResourceDir&) = delete;

  // Records `dir` unless a directory was recorded before; true when this
  // call recorded it.
  bool set(std::filesystem::path dir);
  // The recorded directory, or none before `set`.
  std::optional<std::filesystem::path> get() const;

 private:
  mutable std::mutex mutex_;
  std::optional<std::filesystem::path> dir_;
};

extern ResourceDir RESOURCE_DIR;

// The build step that places the executable into the resource directory of
// a development build; named by the NotFound message.
inline constexpr std::string_view kBuildStep = "cmake --build build --target seven_zip_resource";

// `resource_dir` / "seven-zip" / "7zz".
std::filesystem::path executable_in(const std::filesystem::path& resource_dir);

// The 7-Zip command: Other "7-Zip 资源目录尚未初始化" before RESOURCE_DIR is
// set; NotFound "随应用分发的 7-Zip 不完整；请重新安装应用，开发或测试时请运行
// cmake --build build --target seven_zip_resource" when the executable path is
// not absolute or names no regular file (links to one are followed, as exec
// does). Standard input: the null device.
Result<process::Command> command();

// The same rules for a given resource directory (none: never set).
Result<process::Command> command_for(const std::optional<std::filesystem::path>& resource_dir);

}  // namespace tvl::seven_zip
