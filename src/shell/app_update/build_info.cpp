// Values fixed when the executable is built and packaged (see this module's
// CMakeLists.txt): the package kind, the release feed and the signing key.

#include "shell/app_update/app_update.h"

#ifndef TVL_PACKAGE_KIND
#define TVL_PACKAGE_KIND "none"
#endif
#ifndef TVL_UPDATE_ENDPOINT
#define TVL_UPDATE_ENDPOINT ""
#endif
#ifndef TVL_UPDATE_PUBKEY
#define TVL_UPDATE_PUBKEY ""
#endif

namespace tvl::app_update {

PackageKind parse_package_kind(std::string_view text) {
  if (text == "deb") return PackageKind::Deb;
  if (text == "rpm") return PackageKind::Rpm;
  if (text == "appimage") return PackageKind::AppImage;
  if (text == "msi") return PackageKind::Msi;
  if (text == "nsis") return PackageKind::Nsis;
  return PackageKind::None;
}

PackageKind packaged_kind() { return parse_package_kind(TVL_PACKAGE_KIND); }

UpdaterConfig built_in_config() {
  UpdaterConfig c;
  if (std::string_view(TVL_UPDATE_ENDPOINT).size() > 0) c.endpoints.emplace_back(TVL_UPDATE_ENDPOINT);
  c.pubkey = TVL_UPDATE_PUBKEY;
  c.require_signed_version = true;
  return c;
}

std::optional<std::string> platform_target() {
#if defined(__linux__) && defined(__x86_64__)
  return "linux-x86_64";
#elif defined(__linux__) && defined(__aarch64__)
  return "linux-aarch64";
#else
  return std::nullopt;
#endif
}

}  // namespace tvl::app_update
