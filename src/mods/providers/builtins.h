#pragma once
// tvl::sources::providers::builtins — the five built-in sources, made afresh
// for each command or tool call from the keys current at that moment, and
// the reading of those keys from the secret settings. Every call builds one
// new client that its five providers share; the response cache and
// per-origin limits live in the `HttpState` the caller hands in, which
// outlives them. Threads: any.

#include <optional>
#include <string_view>
#include <vector>

#include "base/error/error.h"
#include "mods/providers/sites.h"
#include "mods/sources/source.h"
#include "store/settings/settings.h"

namespace tvl::sources::providers {

// The secret settings the three keys are stored under.
inline constexpr std::string_view kCurseforgeKey = "sources.curseforge";
inline constexpr std::string_view kNexusKey = "sources.nexus";
inline constexpr std::string_view kR7qKey = "sources.r7q";

struct SourceKeys {
  std::optional<settings::SecretText> curseforge;
  std::optional<settings::SecretText> nexus;
  std::optional<settings::SecretText> r7q;
};
// The three keys as stored now; an unregistered key is absent. A failing
// secret store is returned as its error.
Result<SourceKeys> read_keys(const settings::Settings& settings);

// The five sources in their fixed order, sharing one new client (user agent
// "Tolvane/1.0.1", 30 s per request in all, no redirects). The keys are
// consumed. Other "无法创建来源客户端" when the client cannot be built.
Result<std::vector<SourceHandle>> builtins(const ClientOptions& options, std::optional<settings::SecretText> curseforge,
                                           std::optional<settings::SecretText> nexus,
                                           std::optional<settings::SecretText> r7q);
Result<std::vector<SourceHandle>> builtins(const ClientOptions& options, SourceKeys keys);

}  // namespace tvl::sources::providers
