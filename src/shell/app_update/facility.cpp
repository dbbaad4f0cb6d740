/*
 * Carries a release from feed to installed package. register_facility parses the key and running
 * version once into a Facility that later steps share read-only; make_updater wraps it with a
 * timeout. Updater::check turns a feed answer into an Update, download fetches and verifies its
 * bytes, and install verifies them again before choosing an installer. Both network steps build
 * their requests through hooked_request, so the HTTPS rule covers feed and package addresses
 * alike.
 */
#include <fmt/format.h>

#include "shell/app_update/facility_impl.h"
#include "base/url/url.h"

namespace tvl::app_update::facility {
namespace {

// Packages above this are refused while downloading: the whole package is
// held in memory, and no release comes anywhere near it.
constexpr std::uint64_t kMaxPackageBytes = std::uint64_t{1} << 30;

AppError status_error(std::string_view what, int status) {
  return AppError::net(error::NetErrorKind::Status, fmt::format("{} answered with status {}", what, status));
}

}  // namespace

// A key or version that fails to parse returns its error before any Facility is handed out, so
// holders of one can rely on both parsed values.
Result<std::shared_ptr<const Facility>> register_facility(std::string target, std::string current_version,
                                                          UpdaterConfig config, Installation installation,
                                                          std::filesystem::path test_ca_file) {
  auto f = std::make_shared<Facility>();
  f->key = TVL_TRY(parse_public_key(config.pubkey));
  // Must come before current_version is moved from below.
  f->current = TVL_TRY(parse_version(current_version));
  f->target = std::move(target);
  f->current_version = std::move(current_version);
  f->config = std::move(config);
  f->comparator = should_offer;
  f->installation = std::move(installation);
  f->test_ca_file = std::move(test_ca_file);
  return std::shared_ptr<const Facility>(std::move(f));
}

Result<std::shared_ptr<const Updater>> make_updater(std::shared_ptr<const Facility> facility,
                                                    std::chrono::milliseconds timeout) {
  if (!facility) return fail(AppError::other("the updater is not registered").keyed("update.not_registered", {}));
  if (facility->config.endpoints.empty())
    return fail(AppError::invalid("the updater has no endpoint").keyed("update.no_endpoint", {}));
  return std::make_shared<const Updater>(std::move(facility), timeout);
}

// The scheme is tested on the parsed address, and the request carries that parsed form rather than
// the raw text.
Result<http::Request> hooked_request(std::string_view url, std::string_view accept, std::chrono::milliseconds timeout,
                                     const std::filesystem::path& test_ca_file) {
  auto parsed = url::Url::parse(url);
  if (!parsed)
    return fail(AppError::invalid(fmt::format("invalid update address: {}", parsed.error().detail()))
                    .keyed("update.address_invalid", {{"detail", parsed.error().detail()}}));
  if (parsed->scheme() != "https")
    return fail(AppError::denied(fmt::format("update addresses must use HTTPS, not {}", parsed->scheme()))
                    .keyed("update.address_not_https", {{"scheme", std::string(parsed->scheme())}}));
  http::Request req;
  req.method = "GET";
  req.url = parsed->href();
  req.header("Accept", std::string(accept));
  req.total_timeout = timeout;
  req.test_ca_file = test_ca_file;
  return req;
}

Result<std::optional<Update>> Updater::check(const runtime::CancellationToken& token) const {
  const http::Client client;
  std::optional<AppError> last;
  for (const auto& endpoint : facility_->config.endpoints) {
    // The lambda confines TVL_TRY's early returns to one endpoint; without it the first failure
    // would leave check and later endpoints would never be asked.
    auto outcome = [&]() -> Result<std::optional<Update>> {
      auto req = TVL_TRY(hooked_request(endpoint, "application/json", timeout_, facility_->test_ca_file));
      auto res = TVL_TRY(client.send(req, token));
      // Tested ahead of the range check, since 204 lies within 200-299 but has no manifest to
      // parse.
      if (res.status == 204) return std::optional<Update>();
      if (res.status < 200 || res.status > 299) return fail(status_error("the update feed", res.status));
      auto manifest = TVL_TRY(parse_manifest(res.body));
      const Version release = TVL_TRY(parse_version(manifest.version));
      // Decided before the platform entry is looked up, so a feed that is not newer yields no
      // update even if it lacks our target. Running 1.0.2 against 1.0.2+5 stops here.
      if (!facility_->comparator(facility_->current, release)) return std::optional<Update>();
      auto entry = TVL_TRY(manifest.entry_for(facility_->target));
      Update u;
      u.version = manifest.version;
      u.notes = manifest.notes;
      u.pub_date = manifest.pub_date;
      u.url = std::move(entry.url);
      u.signature = std::move(entry.signature);
      u.target = facility_->target;
      u.timeout = timeout_;
      // Keeps the key and installation alive for install, which may run after this Updater is
      // gone.
      u.facility = facility_;
      return std::optional<Update>(std::move(u));
    }();
    // "No update" is also a success: if the first endpoint answers 204, a newer release on the
    // second is not seen.
    if (outcome) return outcome;
    // Cancellation applies to the whole check, so no further endpoint is tried.
    if (outcome.error().is(error::Kind::Cancelled)) return outcome;
    last = std::move(outcome).error();
  }
  return fail(last.value_or(AppError::invalid("the updater has no endpoint").keyed("update.no_endpoint", {})));
}

// Uses the update's own timeout, not timeout_, so the download can be given a different limit from
// the check.
Result<std::string> Updater::download(const Update& update, const runtime::CancellationToken& token) const {
  auto req = TVL_TRY(hooked_request(update.url, "application/octet-stream", update.timeout, facility_->test_ca_file));
  req.max_body_bytes = kMaxPackageBytes;
  const http::Client client;
  auto res = TVL_TRY(client.send(req, token));
  if (res.status < 200 || res.status > 299) return fail(status_error("the package download", res.status));
  const bool required = facility_->config.require_signed_version;
  // The version comes from the manifest, so a validly signed 1.0.2 package listed as 1.0.3 is
  // refused when signed versions are required.
  TVL_TRY(verify(facility_->key, update.signature, res.body,
                 required ? std::optional<std::string_view>(update.version) : std::nullopt));
  return std::move(res.body);
}

// Requires update.facility to be set, as check does. Kinds other than deb and appimage, such as
// rpm, end in an unsupported error.
Result<void> install(const Update& update, std::string_view bytes) {
  const Facility& f = *update.facility;
  TVL_TRY(verify(f.key, update.signature, bytes,
                 f.config.require_signed_version ? std::optional<std::string_view>(update.version) : std::nullopt));
  const auto& kind = f.installation.kind;
  if (kind == "deb") return install_deb(bytes, f.installation);
  if (kind == "appimage") return install_appimage(bytes, f.installation.appimage);
  return fail(AppError::unsupported(fmt::format("installing \"{}\" packages is not supported here", kind))
                  .keyed("update.package_kind_unsupported", {{"kind", kind}}));
}

}  // namespace tvl::app_update::facility
