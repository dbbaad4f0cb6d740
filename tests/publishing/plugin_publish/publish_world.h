/*
 * Builds publication previews and writes them straight into the plugin_publications table, so that
 * a test can start from a chosen state, including one the readers must refuse. `preview_of` passes
 * the listing, the package texts and the test site to `build_preview`; `store` then inserts its
 * JSON and digest with plain SQL and returns the new ID. A row must later be read with the same
 * site its preview was built for, or the reader reports it as altered.
 */
#pragma once
// The workflow's world plus what the publication tests repeat: a listing,
// a preview built from package texts, a legacy record stored as the old
// flow stored it, and outside tools run on the side.

#include <gtest/gtest.h>

#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include "platform/util/util.h"
#include "publishing/plugin_publish/preview.h"
#include "publishing/plugin_publish/records.h"
#include "publishing/publication_copy/copy.h"
#include "workflow_world.h"

namespace tvl::test {

// The title is also the keyword the remote tests expect in the `list_works` call, so changing it
// here means changing it there.
inline plugin_publish::PublicationMetadata listing() {
  return {"Demo adapter", "Installs mods.", "Longer text.\nSecond line.", {"tools", "Demo"}, {7, 3}};
}

// An empty argument selects the default text for the slug, so an empty file cannot be asked for
// this way. The order matters: the source tests expect adapter.json at index 0 and SKILL.md at
// index 1.
inline plugin_publish::FilePair package_files(const std::string& slug, std::string adapter = {}, std::string skill = {}) {
  if (adapter.empty()) adapter = package_manifest(slug);
  if (skill.empty()) skill = package_skill(slug);
  return {publication_copy::file("adapter.json", std::move(adapter)), publication_copy::file("SKILL.md", std::move(skill))};
}

inline plugin_publish::PublicationSource draft_source(std::string draft_id = "draft_" + std::string(32, 'a'),
                                                      std::string write_id = "txn_" + std::string(32, 'b')) {
  return {plugin_publish::DraftSource{std::move(draft_id), std::move(write_id)}};
}

// The site is a function-local static, so the returned reference stays valid for the whole run.
inline const plugin_publish::MakerSite& test_site() {
  static const plugin_publish::MakerSite site{"http://127.0.0.1:9/api/v1/mcp"};
  return site;
}

// Standard output of a shell command, and its exit status.
struct Ran {
  // Stays -1 when the pipe cannot be opened; otherwise it is what `pclose` returned.
  int status = -1;
  std::string out;
};
// The output is read to its end before `pclose`, which then waits for the command. Only standard
// output passes through the pipe.
inline Ran run_shell(const std::string& command) {
  Ran ran;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return ran;
  char buffer[4096];
  std::size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) ran.out.append(buffer, n);
  ran.status = ::pclose(pipe);
  return ran;
}

class PublishWorld : public WorkflowWorld {
 protected:
  plugin_publish::PublicationPreview preview_of(const std::string& slug, plugin_publish::PublicationSource source,
                                                plugin_publish::PublicationMetadata meta = listing()) {
    // A failed build is recorded as a test failure, and an empty preview is returned so that the
    // test goes on without dereferencing the failed result.
    auto built = plugin_publish::build_preview(std::move(source), slug, package_files(slug), std::move(meta), test_site());
    TVL_EXPECT_OK(built);
    return built ? built->preview : plugin_publish::PublicationPreview{};
  }

  // Stores a legacy row: approved unless told otherwise.
  std::string store(const plugin_publish::PublicationPreview& preview, std::string_view state, std::string_view phase,
                    std::optional<std::string> step, std::optional<std::int64_t> file_id = std::nullopt,
                    std::optional<std::int64_t> work_id = std::nullopt, bool approved = true) {
    const auto id = util::new_id("publish");
    auto json = json::to_text(preview);
    TVL_EXPECT_OK(json);
    // Both times are constants, so a test can prove that a row was left alone, or written, by
    // comparing `updated_at` with 2024-01-02. An unapproved row gets NULL as its approved digest.
    run("INSERT INTO plugin_publications(id,preview_json,digest,approved_digest,state,phase,last_step,file_id,"
        "work_id,created_at,updated_at) VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,'2024-01-01T00:00:00.000Z',"
        "'2024-01-02T00:00:00.000Z')",
        id, json ? *json : std::string(), preview.digest,
        approved ? std::optional<std::string>(preview.digest) : std::nullopt, std::string(state), std::string(phase),
        step, file_id, work_id);
    return id;
  }
};

}  // namespace tvl::test
