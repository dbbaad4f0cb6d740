#pragma once
// A public header of tvl::games: the folders that are never taken as a game
// root, neither to be examined for an online identity nor to be registered.
//
// A canonical folder is refused when it lies at or below a system directory,
// has a credential component anywhere (".ssh", ".aws", ".kube", ".gnupg",
// ".azure"), is exactly one of the broad shared directories ("/home",
// "/tmp", ...), or is the user's home, its credential or configuration
// folders, or "Library" outside the two known game locations there. The
// refusal texts are English, the same for every caller.
//
// Pure functions over canonical paths, except that the home directory is
// canonicalised (an unresolvable home skips the user-profile rule). Any
// thread.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/error.h"

namespace tvl::games {

// The refusal text for a canonical folder, in rule order: "Sensitive system
// directory", "Sensitive credential directory", "Select a specific game
// directory", "Sensitive user directory"; none when the folder may be used.
// `home` is the user's home directory when the platform names one.
std::optional<std::string_view> sensitive_directory(const std::filesystem::path& root,
                                                    const std::optional<std::filesystem::path>& home);

// Whether the canonical `root` is the canonical `home`, lies in its
// credential or configuration folders, or in "Library" outside the two
// known game locations there.
// Invalid with `reason` (a text of `sensitive_directory`) as its text,
// presented under the key of its rule with the folder as "path".
error::AppError sensitive_refusal(std::string_view reason, const std::filesystem::path& root);

bool sensitive_user_path(const std::filesystem::path& root, const std::filesystem::path& home);

// Whether the components after "Library" name one of the two known game
// locations: "Application Support/minecraft" or
// "Application Support/Steam/steamapps/common/<game>".
bool known_user_game(const std::vector<std::string>& rest);

}  // namespace tvl::games
