#pragma once
// tvl::test_overrides — the outside addresses a test points at its own
// stand-ins on 127.0.0.1, and the stops a test waits for (the undo walk's,
// the purge's, the library filing's), read from the environment. Linked
// only into the two test programs, `tolvane-headless` and the window's
// test copy `tolvane-automation`; the
// shipped `tolvane` has no definition, so no variable of the environment
// can redirect what a user's window talks to or stop it.
//
//   TVL_TEST_MODEL_CATALOG_URL  the model-limits catalog's address
//   TVL_TEST_PLUGIN_CATALOG     the plugin catalog's origin, with
//   TVL_TEST_PLUGIN_CATALOG_CA  the trusted roots of its loopback TLS server
//   TVL_TEST_MAKER_MCP_ENDPOINT the maker site's MCP endpoint (publications)
//   TVL_TEST_SITE_ORIGINS       the mod sites' origins, a JSON object keyed by
//                               the origin names (modrinth_api, ...)
//   TVL_TEST_SITE_PINS          "host=address:port" pins of the sites'
//                               hosts, separated by ","
//   TVL_TEST_SITE_CA_FILE       the roots the sites are trusted by
//   TVL_TEST_DOWNLOAD_HOSTS     host names the page's downloads resolve to
//                               127.0.0.1, separated by ","; loopback
//                               addresses are then admitted, trusted by
//                               TVL_TEST_SITE_CA_FILE
//   TVL_TEST_SEARCH_RUNTIME_DIR an unpacked web-search runtime ("bin/node",
//                               "bin/bing-search.cjs") used instead of the
//                               runtime archive
//   TVL_TEST_RESOURCE_DIR       the resource directory ("seven-zip/7zz",
//                               "mcp-runtime/runtime.zip") instead of the
//                               build's, so that a test runs a stand-in
//                               7-Zip (read by tolvane-headless only)
//   TVL_TEST_UNDO_STOP_IN       a folder: the undo walk of a rollback stops
//                               the whole process (SIGSTOP) once, at its
//                               second step in that folder (the first has
//                               it held), so that a test can change the
//                               disk under it and let it go on (SIGCONT)
//   TVL_TEST_UNDO_STOP_AT       a path: the same stop, once, at the step
//                               that moves back the object at that very
//                               path (a file in the trash, whose folder
//                               there holds nothing else)
//   TVL_TEST_PURGE_STOP_AFTER   "set_aside:N" or "deleted:N": a purge of
//                               the trash stops the whole process (SIGSTOP)
//                               once, after its N-th step of that kind
//                               (trash::PurgeStepProbe), so that a test can
//                               kill it there and start again
//   TVL_TEST_FILING_STOP_AT     a crash point of the library ingest
//                               (mod_library/crash_points.h, for example
//                               "after_archive_published"): the first filing
//                               to reach it stops the whole process
//                               (SIGSTOP), on whichever thread it runs;
//                               at "while_hashing" (the start-up filing
//                               has read the first piece of an archive,
//                               holding no lock) that filing then waits
//                               there, once continued, until the quit
//                               reaches the runtime's shutdown
//
// Called once, after the configuration is read and before start-up.

#include <filesystem>

#include "ipc/commands/commands.h"
#include "platform/runtime/runtime.h"
#include "shell/app/app.h"

namespace tvl::test_overrides {

// Registers the overridden services in `states` and sets the overridden
// addresses of `options`; what the environment does not name stays as it is.
void apply(commands::StateRegistry& states, app::Options& options, runtime::Runtime& runtime);

// TVL_TEST_RESOURCE_DIR when set, else `built_in`; read before the Env is
// made.
std::filesystem::path resource_directory(std::filesystem::path built_in);

}  // namespace tvl::test_overrides
