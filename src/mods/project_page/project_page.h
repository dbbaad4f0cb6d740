#pragma once
// tvl::artifacts project pages — whether an address a mod source, the agent
// or the user gives is the public page of a mod rather than the address of
// a file, decided from the text alone (no network access).
//
// A page is a public HTTPS address (the download-address rule of
// sources::http) of at most 2048 bytes, without an explicit port, whose host
// is not one of the hosts that serve files (CDNs, GitHub's download hosts)
// and whose path does not end in an archive or binary name. The texts
// returned are the URL Standard serialisation of the parsed address, not
// the caller's spelling.
//
// Lives below both the download intents of the library and the artifact
// catalog, which both apply it. Pure functions; any thread.

#include <optional>
#include <string>
#include <string_view>

#include "base/error/error.h"
#include "base/url/url.h"

namespace tvl::artifacts {

// The parsed page when `text` is a public project page; never fails.
std::optional<url::Url> project_page_url(std::string_view text);

// The page without its query, when it qualifies and its serialisation fits
// in 2048 bytes; for pages that are kept when good and dropped silently when
// not (stored or source-supplied pages).
std::optional<std::string> public_project_page(std::string_view text);

// The page of an explicit argument: a public page without a query, else
// Invalid "项目页必须是无凭据、查询参数或片段的公开 HTTPS 页面，不能使用下载链接".
Result<std::string> explicit_project_page(std::string_view text);

// True when both texts parse as URLs and are equal once query and fragment
// are dropped from both (no page rules applied).
bool same_public_endpoint(std::string_view a, std::string_view b);

}  // namespace tvl::artifacts
