// publish_plugin: its arguments and checks, and a real agent turn in a
// full-trust conversation, where the call still waits for the user before
// anything is approved or sent. The publication flow is a recording double.

#include "publishing/agent_publication_tool/publication_tool.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>

#include "../agent_plugin_tools/turn_harness.h"
#include "engine_fixture.h"
#include "golden.h"
#include "json_text.h"
#include "memory_secret_store.h"
#include "result_matchers.h"

namespace tvl::agent::publication_tool {
namespace {

using error::Kind;
using test::IsError;
using test::json_of;
using ::testing::Contains;

// Checks publish_plugin at three depths: the argument parser alone, the tool's prepare and execute
// called by hand, and whole agent turns driven by a scripted model. A Recorder supplies the flow's
// prepare, approve and publish steps, and its counters show how far a call got. The record below
// is what prepare hands back as the preview; execute reads the publication id "pub_1" and the
// digest "d1" out of it to approve, then answers from the record that publish returns.
constexpr const char* kRecord =
    R"({"id":"pub_1","preview":{"digest":"d1","target":{"kind":"release","pluginId":7}},"approvedDigest":null,)"
    R"("state":"intended","remote":null,"createdAt":"t","updatedAt":"t"})";

// Counts the flow's steps; the sent record is "completed" with a receipt.
struct Recorder {
  // Atomic because the full-trust tests read the counters on the harness's answering thread, while
  // the turn runs on the test's own thread.
  std::atomic<int> prepared = 0;
  std::atomic<int> approved = 0;
  std::atomic<int> sent = 0;
  std::string approved_with;

  // The three steps capture this Recorder by pointer, so it must outlive every flow taken from it.
  // Flows from separate calls add to the same counters.
  PublicationFlow flow() {
    PublicationFlow f;
    f.prepare = [this](const PublishArgs& source, const transaction::FileEngine&, const settings::Settings&,
                       const ::tvl::runtime::CancellationToken&) -> Result<json::Value> {
      ++prepared;
      // value_or turns a source without a slug into a failed expectation instead of a read from an
      // empty optional.
      EXPECT_EQ(source.slug.value_or(""), "demo-game");
      return json_of(kRecord);
    };
    f.approve = [this](const transaction::FileEngine&, const std::string& id, const std::string& digest) -> Result<void> {
      ++approved;
      approved_with = id + "/" + digest;
      return {};
    };
    f.publish = [this](const transaction::FileEngine&, const std::string&, const std::string&,
                       const settings::Settings&, const ::tvl::runtime::CancellationToken&) -> Result<json::Value> {
      // Publishing does not insist on an earlier approval here; the tests compare the counters
      // instead.
      ++sent;
      auto record = json_of(kRecord);
      record.set("state", "completed");
      record.set("remote", json_of(R"({"id":"7","releaseId":"70","slug":"demo-game","version":"1.0.1","tags":[],)"
                                   R"("hidden":false,"name":"","reason":""})"));
      return record;
    };
    return f;
  }
};

class PublishPluginTest : public test::EngineFixture {
 protected:
  tools::ToolContext context() const { return {.engine = engine()}; }
  // Each call gets a new, empty secret store, while the database is the fixture's own and shared.
  settings::Settings settings() const {
    return settings::Settings(engine().db(), std::make_shared<test::MemorySecretStore>(), engine().env());
  }
  Recorder recorder;
};

TEST_F(PublishPluginTest, ArgumentsNameExactlyOneSource) {
  // Neither source, both, a blank one, an unknown key, a wrong type and a non-object shape share
  // one message, so the model is told the same rule whatever it got wrong.
  for (const char* bad : {R"({})", R"({"draft_id":"d","slug":"s"})", R"({"slug":"  "})", R"({"slug":""})",
                          R"({"slug":"s","extra":1})", R"({"slug":5})", R"({"draft_id":null,"slug":null})",
                          R"(["d","s"])", R"("s")"}) {
    SCOPED_TRACE(bad);
    EXPECT_THAT(publish_args(json_of(bad)), IsError(Kind::Invalid, "请只提供 draft_id 或 slug 中的一项"));
  }
  // An explicit null counts as absent. Blanks decide only whether a slug is empty: " s " is
  // accepted and kept with its spaces.
  TVL_ASSIGN_OR_FAIL(auto untrimmed, publish_args(json_of(R"({"draft_id":null,"slug":" s "})")));
  EXPECT_EQ(untrimmed.slug, " s ");
  // The array form is positional, draft_id first and slug second, so [null,"s"] names the slug.
  TVL_ASSIGN_OR_FAIL(auto array, publish_args(json_of(R"([null,"s"])")));
  EXPECT_EQ(array.slug, "s");
  // Bad arguments never reach the flow.
  PublishPlugin tool(settings(), recorder.flow());
  EXPECT_THAT(tool.prepare(context(), json_of(R"({"slug":" "})")), IsError(Kind::Invalid, "请只提供 draft_id 或 slug 中的一项"));
  EXPECT_EQ(recorder.prepared, 0);
}

TEST_F(PublishPluginTest, DefinitionMatchesItsGoldenFile) {
  tools::ToolRegistry registry;
  TVL_ASSERT_OK(register_tools(registry, settings(), recorder.flow()));
  test::expect_golden("agent_tools/publication_tool.json", test::registry_definitions(registry));
}

TEST_F(PublishPluginTest, ExecuteApprovesThePreviewDigestAndAnswersTheOrderedResult) {
  PublishPlugin tool(settings(), recorder.flow());
  TVL_ASSIGN_OR_FAIL(auto prepared, tool.prepare(context(), json_of(R"({"slug":"demo-game"})")));
  EXPECT_TRUE(prepared.always_asks);
  EXPECT_EQ(prepared.effect, tools::Effect::Outbound);
  // The arguments are an empty object on purpose: what gets approved comes from the prepared call,
  // not from arguments passed again.
  TVL_ASSIGN_OR_FAIL(auto result, tool.execute(context(), json::Value::object(), prepared));
  EXPECT_EQ(recorder.approved_with, "pub_1/d1");
  // Compared as text, so key order matters. The record's "remote" becomes "plugin", "target" is
  // lifted out of the preview, and "completed" comes from the published record, as the prepared
  // one still says "intended".
  EXPECT_EQ(*json::to_text(result),
            R"({"plugin":{"id":"7","releaseId":"70","slug":"demo-game","version":"1.0.1","tags":[],"hidden":false,)"
            R"("name":"","reason":""},"previewDigest":"d1","publicationId":"pub_1","state":"completed",)"
            R"("target":{"kind":"release","pluginId":7}})");
}

TEST_F(PublishPluginTest, APreparedCallOfAnotherKindIsNotApproved) {
  PublishPlugin tool(settings(), recorder.flow());
  // Outbound is the right effect, but a file plan has no place in a publication, so its presence
  // alone is enough to refuse.
  tools::PreparedTool with_plan{.plan = transaction::FilePlan{}, .preview = json_of(kRecord), .effect = tools::Effect::Outbound};
  EXPECT_THAT(tool.execute(context(), {}, with_plan), IsError(Kind::Denied, "发布审批类型不匹配"));
  tools::PreparedTool other{.preview = json_of(kRecord), .effect = tools::Effect::Change};
  EXPECT_THAT(tool.execute(context(), {}, other), IsError(Kind::Denied, "发布审批类型不匹配"));
  // This one passes the kind check and fails while its preview is decoded, hence a Json error
  // rather than Denied. Approval must come after that decoding for the count below to stay 0.
  tools::PreparedTool not_a_record{.preview = json_of(R"({"id":"pub_1"})"), .effect = tools::Effect::Outbound};
  EXPECT_THAT(tool.execute(context(), {}, not_a_record), test::IsErrorKind(Kind::Json));
  EXPECT_EQ(recorder.approved, 0);

  // A flow with no steps set must answer with an error; calling an empty std::function would
  // throw.
  PublishPlugin unwired(settings(), PublicationFlow{});
  EXPECT_THAT(unwired.prepare(context(), json_of(R"({"slug":"s"})")), IsError(Kind::Unsupported, "适配包发布流程尚未接入"));
}

// Full trust runs effect class 5 unasked; a publication still waits for the
// user, and a rejection leaves it unapproved and unsent.
class FullTrustTurn : public PublishPluginTest {
 protected:
  void run(bool approve) {
    test::TurnHarness harness;
    agent::runtime::ToolFamilies families;
    families.publication = [this](const agent::runtime::FamilyContext& c) {
      return register_tools(c.registry, c.settings, recorder.flow());
    };
    TVL_ASSERT_OK(harness.start(engine(), std::move(families)));
    // The first model answer calls the tool; any later one is plain text, which ends the turn.
    auto answers = [](int n) {
      return n == 0 ? test::call_answer("c1", "publish_plugin", json_of(R"({"slug":"demo-game"})"))
                    : test::chat::answer("好");
    };
    // Starts false, so a turn that never asks for approval fails the check below too.
    bool untouched_when_asked = false;
    TVL_ASSERT_OK(harness.run(engine(), agent::policy::PermissionMode::FullTrust, answers, [&](const json::Value&) {
      // Preparation has already run once by the time the user is asked, because the request needs
      // its preview; the other two steps must still be at zero.
      untouched_when_asked = recorder.prepared == 1 && recorder.approved == 0 && recorder.sent == 0;
      return approve;
    }));
    EXPECT_THAT(harness.kinds(), Contains("approval-request"));
    EXPECT_TRUE(untouched_when_asked);
    EXPECT_EQ(recorder.approved, approve ? 1 : 0);
    EXPECT_EQ(recorder.sent, approve ? 1 : 0);
  }
};

TEST_F(FullTrustTurn, ApprovedCallIsSentAfterTheAnswer) { run(true); }
TEST_F(FullTrustTurn, RejectedCallIsNeitherApprovedNorSent) { run(false); }

}  // namespace
}  // namespace tvl::agent::publication_tool
