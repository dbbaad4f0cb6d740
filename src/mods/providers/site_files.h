#pragma once
// tvl::sources::providers site files — the readers of the files, hashes,
// dependency lists and versions the sites publish, shared by the resolvers,
// the version lists and the dependency graph. Every reader takes one object
// of a site's answer and trusts nothing in it. Pure functions; any thread.

#include <optional>
#include <string_view>
#include <vector>

#include "base/error/error.h"
#include "base/json/json.h"
#include "mods/sources/records.h"

namespace tvl::sources::providers {

// A Modrinth version supports the filters: each given filter is a text of
// its non-empty "game_versions" (or "loaders") array, byte for byte.
bool modrinth_matches(const json::Value& version, std::optional<std::string_view> game_version,
                      std::optional<std::string_view> loader);
// A Modrinth file's "sha512" and "sha1"; Invalid "来源 hashes 格式无效" when
// "hashes" is no object, "来源 hash 必须是十六进制字符串" for a hash that is no
// text. Lengths are checked when the file is resolved.
Result<FileHashes> modrinth_hashes(const json::Value& file);
// A Modrinth version's declarations when all of them pass the dependency
// rules (at most 128); otherwise none.
std::optional<std::vector<ModDependency>> modrinth_dependencies(const json::Value& version);
// A Thunderstore listing's dependencies when every one is active and named
// by valid segments (at most 128), each required; otherwise none.
std::optional<std::vector<ModDependency>> thunderstore_dependencies(const json::Value& listing);
// A CurseForge file's SHA-1 (algo 1) and MD5 (algo 2); Invalid "来源 hash 算法
// 无效或不支持" or "来源提供重复的 hash 算法", Other "来源列表格式无效".
Result<FileHashes> curseforge_hashes(const json::Value& file);

// One Modrinth version of a listing, with its validated id. Other
// "来源版本发布频道未知", "来源版本发布日期无效", "来源版本元数据格式无效",
// "来源列表格式无效" or "来源版本兼容列表过长".
Result<ModVersionSummary> modrinth_version_summary(const json::Value& version, std::string_view version_id);
// One Thunderstore version of a version page. Other "Thunderstore 版本元数据
// 格式无效" or "Thunderstore 版本发布日期无效", Invalid "来源标识符无效".
Result<ModVersionSummary> thunderstore_version_summary(const json::Value& version);

}  // namespace tvl::sources::providers
