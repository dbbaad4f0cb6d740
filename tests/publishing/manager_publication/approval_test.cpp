// Approval and the claim over real drafts and deployments: the record is
// approved once, only by its own digest and only while its source still
// proves; the claim checks the key, cancellation and other publications.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "memory_secret_store.h"
#include "publication_world.h"
#include "publishing/manager_publication/approval.h"
#include "publishing/manager_publication_auto/credentials.h"
#include "publishing/plugin_publish/provenance.h"
#include "result_matchers.h"
#include "test_env.h"

namespace tvl::manager_publication {
namespace {

using error::Kind;
using test::IsError;
using test::kStale;

// The key written to the settings and bound into the preview. The claim test sets a binding from a
// different key against it.
constexpr std::string_view kApprovalKey = "key-0123456789";

class Approval : public test::PublicationWorld {
 protected:
  // Takes the source out of the proof callback, where it is handed over, so that a preview can be
  // built from it afterwards. If the proof fails, the expectation records that and the returned
  // source is still empty.
  plugin_publish::PublicationSource proven_installed(const std::string& slug) {
    plugin_publish::PublicationSource seen;
    auto proof = plugin_publish::with_installed_source(
        engine(), slug, [&](plugin_publish::PublicationSource source, std::string, plugin_publish::FilePair) -> Result<void> {
          seen = std::move(source);
          return {};
        });
    TVL_EXPECT_OK(proof);
    return seen;
  }
  PublicationRecord created(const PublicationPreview& p) { return TVL_MUST(create(db(), p, test::test_site())); }
  // Only the record's id and the given digest are passed on, so approval depends on the stored row
  // and not on the caller's copy. The separate digest lets a test offer one that belongs to
  // another preview.
  Result<PublicationRecord> approve(const PublicationRecord& r, std::string_view digest) {
    return approve_publication(engine(), r.id, digest, test::test_site());
  }
  // The settings share store_ with the fixture, so the key has to be written before a claim reads
  // it.
  settings::Settings settings_with(std::string_view key) {
    settings::Settings s(db(), store_, env_);
    TVL_EXPECT_OK(s.write_secret(automatic::kApiKeySecret, key));
    return s;
  }

  test::TestEnv env_;
  std::shared_ptr<test::MemorySecretStore> store_ = std::make_shared<test::MemorySecretStore>();
};

TEST_F(Approval, ApprovingTwiceWithItsOwnDigestWritesOnce) {
  const auto record = created(test::v1_preview("demo", committed_source("demo")));
  TVL_ASSIGN_OR_FAIL(auto first, approve(record, record.preview.digest));
  EXPECT_EQ(first.approved_digest, record.preview.digest);
  EXPECT_EQ(first.state, PublicationState::Intended);
  // Approving again with the same digest returns an equal record. The unchanged updated_at shows
  // that the second call wrote nothing.
  TVL_ASSIGN_OR_FAIL(auto second, approve(first, record.preview.digest));
  EXPECT_EQ(second, first);
  EXPECT_EQ(updated_at(record.id), first.updated_at);
}

TEST_F(Approval, AnotherDigestAChangedStateOrAChangedSourceIsRefusedAndWritesNothing) {
  const auto source = committed_source("demo");
  const auto record = created(test::v1_preview("demo", source));
  // Another preview of the same source: its digest is valid in itself but does not belong to the
  // stored record.
  const auto other = test::v1_preview("demo", source, {"other"});
  EXPECT_THAT(approve(record, other.digest), IsError(Kind::Conflict, std::string(kStale)));
  // The digest is the right one here, so the refusal comes from the state alone: a pending record
  // can no longer be approved.
  run("UPDATE manager_publications SET state='pending',approved_digest=digest WHERE id=?1", record.id);
  EXPECT_THAT(approve(record, record.preview.digest), IsError(Kind::Conflict, std::string(kStale)));
  run("UPDATE manager_publications SET state='intended',approved_digest=NULL WHERE id=?1", record.id);

  // An installed package deployed again after the preview: a new deployment.
  const auto draft = committed_draft("inst", test::package_manifest("inst"), test::package_skill("inst"));
  deploy(draft.draft.id);
  const auto installed = created(test::v1_preview("inst", proven_installed("inst")));
  // The same draft is deployed again, so the files are the same but the deployment is not. The
  // preview was built on the first one and no longer proves.
  deploy(draft.draft.id);
  EXPECT_THAT(approve(installed, installed.preview.digest), IsError(Kind::Conflict, std::string(kStale)));
  // The column is read as an optional because it is expected to be NULL, which shows the refusal
  // stored no approval.
  EXPECT_EQ(query<std::optional<std::string>>("SELECT approved_digest FROM manager_publications WHERE id=?1",
                                               installed.id),
            std::nullopt);
  // Proven afresh, the same package approves.
  const auto fresh = created(test::v1_preview("inst", proven_installed("inst")));
  EXPECT_TRUE(approve(fresh, fresh.preview.digest));
}

TEST_F(Approval, AListingMustStillCarryTheGameNameAndHaveNoPixelCover) {
  const auto source = committed_source("demo");
  // With a snapshot only the source hashes count: the published copy may
  // differ from the source.
  auto copy = test::v2_preview("demo", source);
  EXPECT_TRUE(approve(created(copy), copy.digest));

  auto untagged = test::v2_preview("demo", source);
  // The tags are changed in the preview and in its listing alike, and the digest is computed
  // again. Otherwise the approval could fail on a mismatch before it looks for the game name.
  untagged.tags = {"tools"};
  untagged.listing->tags = untagged.tags;
  untagged.digest = TVL_MUST(untagged.checked_digest(test::test_site()));
  EXPECT_THAT(approve(created(untagged), untagged.digest),
              IsError(Kind::Conflict, "此预览缺少游戏名称标签，请重新预览后发布"));

  auto pixel = test::v2_preview("demo", source);
  // A listing that carries cover_png is refused. The digest is renewed after the change, so it is
  // the cover and not a stale digest that decides.
  pixel.listing->cover_png = "iVBORw0KGgo=";
  pixel.digest = TVL_MUST(pixel.checked_digest(test::test_site()));
  EXPECT_THAT(approve(created(pixel), pixel.digest),
              IsError(Kind::Conflict, "这是旧版像素封面预览，请重新点击「发布插件」核对游戏封面"));
}

TEST_F(Approval, TheClaimChecksTheKeyCancellationAndOtherPublications) {
  const auto settings = settings_with(kApprovalKey);
  const auto binding = TVL_MUST(automatic::CredentialBinding::from_key(settings, kApprovalKey));
  const auto source = committed_source("demo");
  // The preview is bound to the credential it was made with, and the claim later compares that
  // binding with the one it is given.
  const auto p = test::v2_preview("demo", source, std::nullopt, "0.9.0", test::test_site(), binding);
  auto record = created(p);
  // The claim needs the approved record, so the copy returned by the approval replaces the one
  // made at creation.
  record = TVL_MUST(approve(record, p.digest));
  const ClaimCredentials credentials{binding, settings, runtime::CancellationToken()};

  // This set has a token of its own, so cancelling it leaves the credentials above usable for the
  // later claims.
  const ClaimCredentials cancelled{binding, settings, runtime::CancellationToken()};
  cancelled.token.cancel();
  EXPECT_THAT(claim_checked(engine(), record, std::nullopt, cancelled, test::test_site()),
              test::IsErrorKind(Kind::Cancelled));
  // The settings still hold the original key; only the binding comes from another one, and that is
  // enough for a refusal.
  const ClaimCredentials other_key{TVL_MUST(automatic::CredentialBinding::from_key(settings, "another key")),
                                   settings, runtime::CancellationToken()};
  EXPECT_THAT(claim_checked(engine(), record, std::nullopt, other_key, test::test_site()),
              IsError(Kind::Conflict, "Brennix发布凭据已更改，请重新预览"));

  // Another publication of the slug pending: refused, still intended.
  auto rival = test::v2_preview("demo", source, std::nullopt, "0.9.0", test::test_site(), binding);
  // A different summary gives the rival its own digest while slug, source and binding stay the
  // same. It is inserted directly as pending, without approval or claim.
  rival.listing->summary = "Other summary.";
  rival.digest = TVL_MUST(rival.checked_digest(test::test_site()));
  const auto rival_id = insert(rival, "pending");
  EXPECT_THAT(claim_checked(engine(), record, std::nullopt, credentials, test::test_site()),
              IsError(Kind::Conflict, "该插件正在发布，请等待本次发布完成"));
  EXPECT_EQ(state_of(record.id), "intended");
  // With the rival gone the identical claim succeeds, so the rival was the only obstacle and the
  // refused attempt left the record claimable.
  run("DELETE FROM manager_publications WHERE id=?1", rival_id);

  TVL_ASSIGN_OR_FAIL(auto pending, claim_checked(engine(), record, std::nullopt, credentials, test::test_site()));
  EXPECT_EQ(pending.state, PublicationState::Pending);
  // The record changed since it was read: refused.
  EXPECT_THAT(claim_checked(engine(), record, std::nullopt, credentials, test::test_site()),
              IsError(Kind::Conflict, std::string(kStale)));
}

}  // namespace
}  // namespace tvl::manager_publication
