#pragma once
// The word the plugins page sends with publish_manager_publication, only
// after the user confirmed the target and the exact file texts to be sent;
// the command compares it byte for byte. The page reads it from here at its
// build.

#include <string_view>

namespace tvl::commands {

inline constexpr std::string_view kPublicationConfirmation = "PUBLISH_PLUGIN";

}  // namespace tvl::commands
