// Mod library and archive import commands: a game's library archives,
// binding an archive to a registered game, taking items off the game's
// managed list, the three-step import of a local archive (plan, apply_plan,
// register; or discard, which retires the plan and removes its copy) and the installer-script preview of a downloaded or staged
// archive. Each is one feature operation on the blocking pool over the
// stored engine handle; the paths reach the operations unchanged, which
// check them.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "ipc/commands/groups_impl.h"
#include "mods/fomod/preview.h"
#include "mods/fomod/records.h"
#include "mods/imports/imports.h"
#include "mods/install/managed_installs.h"
#include "mods/install_inspection/inspection.h"
#include "mods/install_library/members.h"
#include "mods/mod_library/listing.h"
#include "mods/mod_library/records.h"
#include "mods/mod_management/managed_list.h"
#include "platform/runtime/cancellation.h"

namespace tvl::commands {

void register_library_commands(Dispatcher& d) {
  d.add_async("preview_fomod", [](Call& c) {
    auto state = TVL_ARG(c, c.state<AppServices>("state"));
    auto artifact_path = TVL_ARG(c, c.text("artifactPath"));
    answer(c, blocking(c, state, [&](std::shared_ptr<AppServices> s) -> Result<fomod::FomodPreview> {
             TVL_TRY(install::library::check_archive_path(artifact_path));
             // Hashing and extracting a large installer stop when the
             // application quits; its extraction folder goes with them.
             return fomod::preview_cancellable(TVL_TRY(file_engine(*s)), std::filesystem::path(artifact_path),
                                               c.quit_token());
           }));
  });
  // The members of a library entry (gameId, artifactId) or of a staged
  // import (artifactPath), a page at a time, to choose reviewed mappings from.
  d.add_async("list_archive_members", [](Call& c) {
    auto state = TVL_ARG(c, c.state<AppServices>("state"));
    auto game_id = TVL_ARG(c, c.optional_text("gameId"));
    auto artifact_id = TVL_ARG(c, c.optional_text("artifactId"));
    auto artifact_path = TVL_ARG(c, c.optional_text("artifactPath"));
    auto offset = TVL_ARG(c, c.optional_typed<std::uint64_t>("offset"));
    auto limit = TVL_ARG(c, c.optional_typed<std::uint64_t>("limit"));
    install::library::MembersOf of;
    if (game_id || artifact_id)
      of.entry = install::library::MembersOf::Entry{game_id.value_or(""), artifact_id.value_or("")};
    if (artifact_path) of.path = std::filesystem::path(*artifact_path);
    answer(c, blocking(c, state, [&](std::shared_ptr<AppServices> s) -> Result<install::library::MemberPage> {
             // A large archive's listing stops when the application quits.
             return install::library::list_members(TVL_TRY(file_engine(*s)), of, offset, limit, c.quit_token());
           }));
  });
  d.add_async("bind_mod_library_entry", [](Call& c) {
    auto state = TVL_ARG(c, c.state<AppServices>("state"));
    auto game_id = TVL_ARG(c, c.text("gameId"));
    auto artifact_id = TVL_ARG(c, c.text("artifactId"));
    answer(c, blocking(c, state, [&](std::shared_ptr<AppServices> s) -> Result<mod_library::LibraryEntry> {
             return mod_library::bind_entry(TVL_TRY(file_engine(*s)), game_id, artifact_id);
           }));
  });
  d.add_async("remove_managed_mod", [](Call& c) {
    auto state = TVL_ARG(c, c.state<AppServices>("state"));
    auto game_id = TVL_ARG(c, c.text("gameId"));
    auto target = TVL_ARG(c, c.typed<mod_management::Target>("target"));
    // The page's click is the decision: no reviewed status to hold it to.
    answer(c, blocking(c, state, [&](std::shared_ptr<AppServices> s) -> Result<void> {
             return mod_management::remove_inner(TVL_TRY(file_engine(*s)), managed_installs(), game_id, target,
                                                 std::nullopt);
           }));
  });
  d.add_async("list_mod_library", [](Call& c) {
    auto state = TVL_ARG(c, c.state<AppServices>("state"));
    auto game_id = TVL_ARG(c, c.text("gameId"));
    answer(c, blocking(c, state, [&](std::shared_ptr<AppServices> s) -> Result<std::vector<mod_library::LibraryEntry>> {
             return mod_library::list_for_game(TVL_TRY(file_engine(*s)).db(), game_id);
           }));
  });
  d.add_async("register_imported_mod", [](Call& c) {
    auto state = TVL_ARG(c, c.state<AppServices>("state"));
    auto game_id = TVL_ARG(c, c.text("gameId"));
    auto transaction_id = TVL_ARG(c, c.text("transactionId"));
    answer(c, blocking(c, state, [&](std::shared_ptr<AppServices> s) -> Result<mod_library::LibraryEntry> {
             return imports::register_imported_mod(TVL_TRY(file_engine(*s)), game_id, transaction_id);
           }));
  });
  d.add_async("plan_import_archive", [](Call& c) {
    auto state = TVL_ARG(c, c.state<AppServices>("state"));
    auto path = TVL_ARG(c, c.text("path"));
    // A quit ends a long copy between chunks, leaving nothing staged.
    answer(c, blocking(c, state, [&](std::shared_ptr<AppServices> s) -> Result<imports::ImportPreview> {
             return imports::plan_import_archive(TVL_TRY(file_engine(*s)), std::filesystem::path(path), c.quit_token());
           }));
  });
  // The import review's Discard: the plan is retired and its copy removed.
  d.add_async("discard_import", [](Call& c) {
    auto state = TVL_ARG(c, c.state<AppServices>("state"));
    auto transaction_id = TVL_ARG(c, c.text("transactionId"));
    answer(c, blocking(c, state, [&](std::shared_ptr<AppServices> s) -> Result<void> {
             return imports::discard_import(TVL_TRY(file_engine(*s)), transaction_id);
           }));
  });
}

}  // namespace tvl::commands
