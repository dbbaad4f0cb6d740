#pragma once
// tvl::seven_zip — where the bundled 7-Zip program "7zz" lives and how a
// command for it starts.
//
// The executable is <resource directory> / "seven-zip" / "7zz"; the build
// copies the system's 7zz there (target `seven_zip_resource`). The resource
// directory is the caller's (normally the Env's `resource_dir()`), so that a
// test can point archive work at a stand-in without touching the process.
//
// `command` hands out a process::Command for that executable with standard
// input on the null device and the environment inherited unchanged; callers
// add the working directory, the arguments and the other streams. Nothing
// here starts a process.
//
// Thread safety: no state; every function is pure apart from looking at the
// file system.

#include <filesystem>
#include <string_view>

#include "base/error/error.h"
#include "platform/process/process.h"

namespace tvl::seven_zip {

// The build step that places the executable into the resource directory of
// a development build; named by the NotFound message.
inline constexpr std::string_view kBuildStep = "cmake --build build --target seven_zip_resource";

// `resource_dir` / "seven-zip" / "7zz".
std::filesystem::path executable_in(const std::filesystem::path& resource_dir);

// The 7-Zip command of the resource directory: Other "7-Zip 资源目录尚未初始化"
// when it is empty (none was given); NotFound "随应用分发的 7-Zip 不完整；请重新
// 安装应用，开发或测试时请运行 cmake --build build --target seven_zip_resource"
// when the executable path is not absolute or names no regular file (links
// to one are followed, as exec does). Standard input: the null device.
Result<process::Command> command(const std::filesystem::path& resource_dir);

}  // namespace tvl::seven_zip
