#pragma once
// Private helpers shared by the two halves of the trash module.

#include <filesystem>

#include "base/error/error.h"

namespace tvl::trash::detail {

// Component-wise: `path` is `dir` or lies below it.
bool inside(const std::filesystem::path& path, const std::filesystem::path& dir);
// Denied "不能通过通用回收站移走 Mods 库目录或库文件：{path}".
AppError mods_refusal(const std::filesystem::path& path);
// The path's metadata, links followed, can be read.
bool exists_following_links(const std::filesystem::path& path);

}  // namespace tvl::trash::detail
