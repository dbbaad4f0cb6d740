#pragma once
// tvl::publication_copy — the publication copy of a package's two files:
// "adapter.json" with the listing's title as "name", the release version
// as "version" and the game name tag as "gameName", and "SKILL.md" with
// the listing's summary and display block (display.h). What is published
// is this copy, never the source package, which is not touched.
//
// The adapter.json copy is an edit of the author's text in place (key
// order, indentation and every other byte survive); only a manifest that
// cannot be edited so is written out afresh, sorted and indented by two
// spaces. The copy is size-capped and parsed again before it is accepted.
//
// Pure functions of their inputs, in memory; any thread.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/error/error.h"
#include "games/plugins/plugins.h"
#include "publishing/plugin_publish/source.h"
#include "publishing/publication_copy/listing.h"

namespace tvl::publication_copy {

// The largest copies the catalog reads, inclusive.
inline constexpr std::size_t kMaxAdapterCopyBytes = 262'144;
inline constexpr std::size_t kMaxSkillCopyBytes = 131'072;

// The copy of `package` for `listing` at `version`, from `files`, the two
// source files the package was parsed from (adapter.json, then SKILL.md).
// In order, the first failure wins:
//   non-empty mcpServers: Invalid "当前网站适配包格式不支持 mcpServers，不能在发布副本中丢弃工具声明"
//   `plugins::validate_version`'s error
//   `validate_text`, then `require_game_tag` against the manifest's game name
//   a non-empty coverPng: Invalid "新发布的封面必须与来源适配清单的 coverUrl 完全一致"
//   `verified_cover_url`'s error
//   the listing's coverUrl not the manifest's: the coverPng message
//   a file record whose name, size or SHA-256 is not that of its text, or
//     whose text is not what the package was parsed from (SKILL.md equal,
//     adapter.json of equal `adapter_digest`): Conflict "发布来源和解析时的适配包不一致"
//     (an adapter.json that is no manifest: its Json error)
//   `render_adapter`'s and `render_skill`'s errors
//   a copy over its limit: Invalid "发布副本超过当前云目录可读取的大小（适配清单 256 KiB、Skill 128 KiB），请精简来源后重试"
//   `plugins::parse_package`'s error for the copies
//   copies that do not read back as the version, game name tag, title,
//     cover address and summary: Invalid "发布副本校验失败"
Result<plugin_publish::FilePair> render_files(const plugins::GamePackage& package,
                                                     const plugin_publish::FilePair& files,
                                                     const PublicationListing& listing, std::string_view version);

// The adapter.json copy of `text`: the top-level "name" and "version"
// values replaced, and "gameName" set to `game_tag` when the manifest has
// none (its null value replaced, or the member inserted before the first
// one with that member's indentation). Every other byte stays. A text that
// is not an object, or that has an "mcpServers" member, is written afresh
// instead: the manifest with those three values, keys sorted, two-space
// indentation, no final line end. Refusals of the walk: Invalid
// "适配包键缺失", "适配包键值无效", "适配包值缺失", "适配包字段分隔无效", or the
// JSON reader's error for a key or value that is not valid JSON.
Result<std::string> render_adapter(std::string_view text, const plugins::GamePackage& package,
                                   const PublicationListing& listing, std::string_view version,
                                   std::string_view game_tag);

// SHA-256 of the manifest's compact written form (`plugins::manifest_digest`):
// equal for manifests that differ only in layout. Compared, never stored.
Result<plugins::Digest> adapter_digest(const plugins::GameAdapter& manifest);

// The manifest's "coverUrl" when it has one, after `plugins::valid_cover_url`
// accepted it (else Invalid "适配清单的 coverUrl 不是有效的公网 HTTPS 图片地址").
Result<std::optional<std::string>> verified_cover_url(const plugins::GamePackage& package);

// The file record of `text`: its byte size and lower-case hex SHA-256.
plugin_publish::PublicationFile file(std::string name, std::string text);

}  // namespace tvl::publication_copy
