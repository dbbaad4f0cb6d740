// The preset servers and their fixed texts.

#include "mcp/config/presets.h"

#include <fmt/format.h>

namespace tvl::mcp::config {

std::string_view maker_mcp_endpoint() { return TVL_MAKER_MCP_ENDPOINT; }
std::string_view r7q_mcp_endpoint() { return TVL_R7Q_MCP_ENDPOINT; }
std::string_view maker_credential_page() { return TVL_MAKER_CREDENTIAL_PAGE; }
std::string_view r7q_credential_page() { return TVL_R7Q_CREDENTIAL_PAGE; }
std::string_view npm_registry_mirror() { return TVL_NPM_REGISTRY_MIRROR; }
std::string_view python_index_mirror() { return TVL_PYTHON_INDEX_MIRROR; }

namespace {

// The table is built once, on first use, and its views point into string literals, so the span
// from mod_source_presets stays valid while the program runs. source_download_dir_env compares a
// stored record with these arguments one by one: once a version here changes, a row still holding
// the old one no longer counts as an unchanged preset.
const std::vector<ModSourcePreset>& presets_table() {
  static const std::vector<ModSourcePreset> table = {
      {"modio",
       "mod.io MCP",
       "查找 mod.io 上的游戏与模组，查看模组和文件详情。",
       {"modio-mcp==1.0.0"},
       "MODIO_DOWNLOAD_DIR",
       {{"MODIO_API_BASE_URL", "api_base_url"}, {"MODIO_API_KEY", "api_key"}},
       TVL_MODIO_CREDENTIAL_PAGE},
      {"curseforge",
       "CurseForge MCP",
       "搜索 CurseForge 模组，查询项目、版本与文件信息。",
       {"curseforge-mcp==1.0.0"},
       "CURSEFORGE_DOWNLOAD_DIR",
       {{"CURSEFORGE_API_KEY", "api_key"}},
       TVL_CURSEFORGE_CONSOLE_ORIGIN "/#/api-keys"},
      {"gamebanana",
       "GameBanana MCP",
       "浏览和搜索 GameBanana 模组，查看条目与下载文件。",
       {"gamebanana-mcp==1.0.0"},
       "GAMEBANANA_DOWNLOAD_DIR",
       {},
       std::nullopt},
      {"nexusmods",
       "Nexus Mods MCP",
       "查找 Nexus Mods 模组，查看项目和文件信息。",
       {"--from", "brennix-nexusmods-mcp==1.0.0", "nexusmods-mcp"},
       "NEXUSMODS_DOWNLOAD_DIR",
       {{"NEXUSMODS_API_KEY", "api_key"}},
       TVL_NEXUS_CREDENTIAL_PAGE},
  };
  return table;
}

}  // namespace

// Bindings carry the name of a secret, not its value: for modio the suffix api_key binds
// MODIO_API_KEY to mcp.modio.api_key, a form validate_secret_ref accepts. download_dir_env does
// not go into the record; source_download_dir_env looks it up in the table.
ServerConfig ModSourcePreset::config() const {
  auto c = ServerConfig::stdio(std::string(id), std::string(display_name), "uvx", arguments);
  c.description = std::string(description);
  if (credential_page) c.credential_url = std::string(*credential_page);
  for (const auto& [variable, suffix] : secret_bindings)
    c.env_secret_refs.emplace(std::string(variable), fmt::format("mcp.{}.{}", id, suffix));
  return c;
}

std::span<const ModSourcePreset> mod_source_presets() { return presets_table(); }

// uvx takes the value after --with as a further package to install beside the tool, so that pair
// has to stay together and ahead of the tool's own name.
std::vector<std::string> markitdown_args() {
  return {"--with", "azure-ai-contentunderstanding==1.2.0b3", "markitdown-mcp==0.0.1a8"};
}

// Builds fresh records on each call and stores nothing. The built-in mark is not set here:
// seed_presets passes it to insert, which writes it to the row.
std::vector<ServerConfig> builtin_presets(std::string_view browser_command, std::vector<std::string> browser_args,
                                          std::string_view browser_description) {
  std::vector<ServerConfig> out;
  auto maker = ServerConfig::http("brennix_http", "Brennix", std::string(maker_mcp_endpoint()));
  maker.description = "搜索 Brennix的模组，查看项目与下载信息。";
  maker.credential_url = std::string(maker_credential_page());
  // An HTTP record has to name its key as a bearer reference, since validate_http refuses
  // environment bindings.
  maker.bearer_secret_ref = "mcp.brennix_http.api_key";
  out.push_back(std::move(maker));

  auto r7q = ServerConfig::http("brennix_r7q", "R7Q MCP", std::string(r7q_mcp_endpoint()));
  r7q.description = "搜索 R7Q 模组站的模组，查看项目与下载信息。";
  r7q.credential_url = std::string(r7q_credential_page());
  r7q.bearer_secret_ref = "mcp.brennix_r7q.api_key";
  out.push_back(std::move(r7q));

  // The given arguments are moved into the record. seed_presets passes an empty list when it needs
  // only the ids.
  auto browser =
      ServerConfig::stdio("playwright", "Playwright MCP", std::string(browser_command), std::move(browser_args));
  browser.description = std::string(browser_description);
  out.push_back(std::move(browser));

  auto converter = ServerConfig::stdio("markitdown", "MarkItDown MCP", "uvx", markitdown_args());
  converter.description = "将 PDF、Office 文档和网页等内容转换为 Markdown 文本。";
  out.push_back(std::move(converter));

  for (const auto& preset : mod_source_presets()) out.push_back(preset.config());
  return out;
}

}  // namespace tvl::mcp::config
