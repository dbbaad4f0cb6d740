// Source proofs on real drafts and deployments: the closure runs only on a
// proven package, under the write lock.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "files/transaction/write_lock.h"
#include "publish_world.h"
#include "publishing/plugin_publish/provenance.h"
#include "publishing/plugin_publish/source.h"

namespace tvl::plugin_publish {
namespace {

namespace fs = std::filesystem;
using error::Kind;
using test::IsError;

// Runs the source functions with a closure that records what it was given. A test then checks the
// returned text, the recorded source, and whether the closure was reached at all.
class Sources : public test::PublishWorld {
 protected:
  // The closure's view, and proof that it ran under the write lock.
  Result<std::string> probe(PublicationSource source, std::string slug, FilePair files) {
    ran = true;
    // An attempt to take the lock must fail here, because the caller is expected to hold it while
    // the closure runs.
    EXPECT_FALSE(transaction::try_write_lock()) << "the write lock is free inside the closure";
    seen = source;
    EXPECT_EQ(files[0].name, "adapter.json");
    EXPECT_EQ(files[1].name, "SKILL.md");
    // The slug and the hash of adapter.json are joined, so the caller can see that the closure's
    // own result is passed through and that it received the right bytes.
    return slug + ":" + files[0].sha256;
  }
  // The lambda captures the fixture, so it must not outlive the test. A new one can be made for
  // each call, since the state lives in the fixture.
  auto closure() {
    return [this](PublicationSource s, std::string slug, FilePair f) { return probe(std::move(s), std::move(slug), std::move(f)); };
  }
  // Stays false as long as no closure was called. Tests of refusals check it at the end to show
  // that the proof failed before any work was done, and a test that had a success first must reset
  // it.
  bool ran = false;
  PublicationSource seen;
};

TEST_F(Sources, ACommittedDraftIsProvenAndItsFilesReachTheClosure) {
  const auto adapter = test::package_manifest("demo");
  auto draft = committed_draft("demo", adapter, test::package_skill("demo"));
  TVL_ASSIGN_OR_FAIL(auto out, with_draft_source(engine(), draft.draft.id, closure()));
  EXPECT_EQ(out, "demo:" + util::sha256_bytes(adapter));
  ASSERT_TRUE(seen.draft());
  EXPECT_EQ(seen.draft()->draft_id, draft.draft.id);
  // The write transaction in the source is the ID of the plan that wrote the draft, which ties the
  // files to one committed write.
  EXPECT_EQ(seen.draft()->write_transaction_id, draft.plan.id);
  EXPECT_TRUE(transaction::try_write_lock()) << "the lock is released on return";
}

TEST_F(Sources, ADraftWhoseWriteWasRolledBackOrWhoseFolderGainedAnEntryIsRefused) {
  auto draft = committed_draft("demo", test::package_manifest("demo"), test::package_skill("demo"));
  test::write_file(draft.draft.path / "notes.txt", "mine");
  EXPECT_FALSE(with_draft_source(engine(), draft.draft.id, closure()));
  EXPECT_THAT(read_files(engine(), draft.draft.path),
              IsError(Kind::Denied, "Publication package must contain exactly adapter.json and SKILL.md"));
  // Each extra entry is removed before the next step, so every refusal has a single cause. An
  // empty folder counts as an entry just like a file.
  fs::remove(draft.draft.path / "notes.txt");
  fs::create_directory(draft.draft.path / "sub");
  EXPECT_THAT(read_files(engine(), draft.draft.path),
              IsError(Kind::Denied, "Publication package must contain exactly adapter.json and SKILL.md"));
  fs::remove(draft.draft.path / "sub");
  // Rolled back after the validation could have passed: the live check under
  // the lock refuses it.
  run("UPDATE file_transactions SET status='rolled_back' WHERE id=?1", draft.plan.id);
  EXPECT_THAT(lock_live_draft_source(engine(), {DraftSource{draft.draft.id, draft.plan.id}}),
              IsError(Kind::Conflict, "插件草稿写入事务不再处于已提交状态"));
  // Covers the whole test: the closure passed while notes.txt was in the folder was not run
  // either.
  EXPECT_FALSE(ran);
}

TEST_F(Sources, PathsOutsideTheDataFolderLinksAndDotDotAreRefused) {
  auto draft = committed_draft("demo", test::package_manifest("demo"), test::package_skill("demo"));
  const auto& paths = layout();
  TVL_EXPECT_OK(checked_path(paths, draft.draft.path));
  // The dot-dot is refused in the path as written, with the same error as a folder elsewhere, so
  // spelling a path through its parent is no way in.
  EXPECT_THAT(checked_path(paths, draft.draft.path / ".." / "demo"),
              IsError(Kind::PathEscape, "Publication source is not a managed package path"));
  EXPECT_THAT(checked_path(paths, "/tmp"), IsError(Kind::PathEscape, "Publication source is not a managed package path"));
  EXPECT_THAT(checked_path(paths, "relative/path"), IsError(Kind::PathEscape, ::testing::_));
  const auto skill = draft.draft.path / "SKILL.md";
  const auto moved = layout().root() / "skill-elsewhere.md";
  // The folder still lists exactly the two expected names, and the link leads to the unchanged
  // file. The count of entries is therefore right, and the link itself is what gets refused.
  fs::rename(skill, moved);
  fs::create_symlink(moved, skill);
  EXPECT_THAT(read_files(engine(), draft.draft.path), IsError(Kind::Denied, "Publication source contains a symlink"));
}

TEST_F(Sources, AnInstalledPackageIsProvenThroughItsDeploymentAndRefusedOnceEditedByHand) {
  const auto skill = test::package_skill("demo");
  const auto deployment = install("demo", test::package_manifest("demo"), skill);
  ASSERT_FALSE(deployment.empty());
  TVL_EXPECT_OK(with_installed_source(engine(), "demo", closure()));
  ASSERT_TRUE(seen.installed());
  EXPECT_EQ(seen.installed()->slug, "demo");
  EXPECT_EQ(seen.installed()->source, "external");
  EXPECT_EQ(seen.installed()->deployment_transaction_id, deployment);

  // Another valid manifest written by hand, no reconciliation in between.
  ran = false;
  // The new manifest is well formed and keeps slug and version; only the game's name differs. The
  // refusal thus comes from comparing the file with the registry entry, not from parsing it.
  test::write_file(installed("demo") / "adapter.json",
                   TVL_MUST(plugins::manifest_text(test::manifest_adapter("demo", "1.0.0", "Renamed Game"))));
  EXPECT_THAT(with_installed_source(engine(), "demo", closure()),
              IsError(Kind::Conflict, "Installed adapter differs from its registry entry"));
  EXPECT_FALSE(ran);
}

// Breaks one link of the proof at a time. Each update also restores what the one before it broke,
// such as `validated=1` together with the builtin source, so the expected error has one cause.
TEST_F(Sources, InstalledPackagesWithoutTheirChainAreRefused) {
  install("demo", test::package_manifest("demo"), test::package_skill("demo"));
  EXPECT_THAT(with_installed_source(engine(), "absent", closure()), IsError(Kind::NotFound, "Installed package"));
  run("UPDATE plugins SET validated=0 WHERE slug='demo'");
  EXPECT_THAT(with_installed_source(engine(), "demo", closure()),
              IsError(Kind::Denied, "Installed package is unverified or has unknown ownership"));
  run("UPDATE plugins SET validated=1, source='builtin' WHERE slug='demo'");
  EXPECT_THAT(with_installed_source(engine(), "demo", closure()),
              IsError(Kind::Denied, "Installed package is unverified or has unknown ownership"));
  run("UPDATE plugins SET source='external'");
  // The stored package stays valid JSON but no longer matches the deployment, which gives Denied.
  // The text that is not JSON at all, further down, fails as Json instead.
  run("UPDATE plugin_deployments SET package_json=replace(package_json,'\"schemaVersion\":1','\"schemaVersion\":2')");
  EXPECT_THAT(with_installed_source(engine(), "demo", closure()),
              IsError(Kind::Denied, "Installed external package has no matching committed deployment"));
  run("UPDATE plugin_deployments SET package_json='not json'");
  EXPECT_THAT(with_installed_source(engine(), "demo", closure()), IsError(Kind::Json, ::testing::_));
  EXPECT_FALSE(ran);
}

TEST_F(Sources, VerifyPlanWantsTheReviewedTwoCopyPlanOfTheseFiles) {
  const auto files = test::package_files("demo");
  const fs::path src = "/d/src", dst = "/d/dst";
  transaction::FilePlan plan;
  plan.id = "txn_1";
  plan.requires_review = true;
  // Because the loop counts down, entry 0 of the plan is SKILL.md, the reverse of the order in
  // `files`.
  for (int i = 1; i >= 0; --i) {  // SKILL.md first: either order is accepted
    transaction::PlannedEntry e;
    e.operation = transaction::FileOp::copy(src / files[i].name, dst / files[i].name);
    e.source = transaction::Fingerprint{"file", files[i].size, files[i].sha256};
    plan.entries.push_back(e);
  }
  TVL_EXPECT_OK(verify_plan(plan, "txn_1", src, dst, files));
  constexpr auto kShape = "Installed publication provenance is not a reviewed two-file plan";
  EXPECT_THAT(verify_plan(plan, "txn_2", src, dst, files), IsError(Kind::Invalid, kShape));
  auto unreviewed = plan;
  unreviewed.requires_review = false;
  EXPECT_THAT(verify_plan(unreviewed, "txn_1", src, dst, files), IsError(Kind::Invalid, kShape));
  auto third = plan;
  // The added entry is a copy of a valid one, so the plan is refused for having three entries, not
  // for what the third contains.
  third.entries.push_back(plan.entries[0]);
  EXPECT_THAT(verify_plan(third, "txn_1", src, dst, files), IsError(Kind::Invalid, kShape));
  EXPECT_THAT(verify_plan(plan, "txn_1", "/d/other", dst, files), IsError(Kind::Invalid, "Installed publication plan paths differ"));
  auto hashed = plan;
  // Size, kind and paths still agree; only the hash of entry 0 differs. That is a Conflict, while
  // a wrong shape or wrong paths are Invalid.
  hashed.entries[0].source->sha256 = std::string(64, '0');
  EXPECT_THAT(verify_plan(hashed, "txn_1", src, dst, files), IsError(Kind::Conflict, "Installed publication plan hashes differ"));
}

}  // namespace
}  // namespace tvl::plugin_publish
