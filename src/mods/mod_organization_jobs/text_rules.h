#pragma once
// tvl::mod_organization_jobs text rules — which texts may be shown to the
// chat model or stored as organization, and which names can be trusted.
// Everything the evidence holds passes `safe_text`, so nothing that looks
// like a path, a web address, a key-value pair or a credential reaches the
// model; display names must pass `meaningful_title` and `semantic_name`.
// Pure; any thread.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tvl::mod_organization_jobs {

// mod_organization::clean with the limit, then refused when it holds one of
// "/", "=", "?", "@", "\", begins (ASCII case ignored) with "bearer ",
// "password:", "token:", "api key:" or a published credential prefix, or
// ends with ":". Letter case unchanged.
std::optional<std::string> safe_text(std::string_view text, std::size_t limit);

// `safe_text` (200) of the last "/" or "\" segment; none for web addresses
// and for texts ending in a separator.
std::optional<std::string> basename(std::string_view text);

// True when the text names something: not an archive name, and some word is
// not a generic word, a hash, a long id, a bare version or number, or a
// generic word with a number; and the text is not a UUID.
bool meaningful_title(std::string_view text);

// `meaningful_title` after generic folder and file words are dropped.
bool semantic_name(std::string_view text);

}  // namespace tvl::mod_organization_jobs
