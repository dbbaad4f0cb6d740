// The mod-settings inspection over "modsettings.lsx" texts.

#include "diagnostics/diagnostics_bg3/bg3.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "../diagnostics_pages/diag_fixture.h"
#include "diagnostics/diagnostics_pages/diagnosis_pages.h"

namespace tvl::diagnostics::bg3 {
namespace {

// Checks the inspection of "modsettings.lsx" texts, from single findings and their line numbers up
// to a full diagnosis. The helpers entry and lsx build a file with a fixed line layout, and
// findings or failure unpacks the inspection result, which is either a list of findings or one
// text that refuses the whole file. Expected line numbers are counted from that layout, so a line
// added to a helper moves them. The last test writes the files to a game folder and runs the
// registered analyzer on them.
constexpr std::string_view kA = "aaaaaaaa-0000-0000-0000-000000000001";
constexpr std::string_view kB = "bbbbbbbb-0000-0000-0000-000000000002";

// Makes an entry of three lines with the UUID on the second, which is the line that findings about
// the UUID value point to.
std::string entry(std::string_view id, std::string_view uuid) {
  return fmt::format(
      "        <node id=\"{}\">\n"
      "          <attribute id=\"UUID\" type=\"guid\" value=\"{}\"/>\n"
      "        </node>\n",
      id, uuid);
}

// A file with the mods list and, when `order` is not null, the order list
// (before the mods when `order_first`).
std::string lsx(const std::vector<std::string>& mods, const std::vector<std::string>* order = nullptr,
                bool order_first = false, std::string_view doctype = "") {
  std::string mods_node = "    <node id=\"Mods\">\n      <children>\n";
  for (const auto& m : mods) mods_node += m;
  mods_node += "      </children>\n    </node>\n";
  // Stays empty when no order is given, so the file then has no ModOrder node at all, not an empty
  // one.
  std::string order_node;
  if (order) {
    order_node = "    <node id=\"ModOrder\">\n      <children>\n";
    for (const auto& m : *order) order_node += m;
    order_node += "      </children>\n    </node>\n";
  }
  return fmt::format(
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n{}<save>\n  <version major=\"4\"/>\n"
      "  <region id=\"ModuleSettings\">\n<node id=\"root\">\n  <children>\n{}{}  </children>\n</node>\n"
      "  </region>\n</save>\n",
      doctype, order_first ? order_node : mods_node, order_first ? mods_node : order_node);
}

// For texts that should be usable. A refusal is recorded as a test failure, so the empty list
// returned then cannot pass for a file without findings.
std::vector<Finding> findings(std::string_view text) {
  auto r = inspect(text);
  if (auto* failure = std::get_if<std::string>(&r)) {
    ADD_FAILURE() << *failure;
    return {};
  }
  return std::get<std::vector<Finding>>(r);
}

// The counterpart for texts that should be refused; the placeholder makes a mismatch show that the
// inspection returned findings instead.
std::string failure(std::string_view text) {
  auto r = inspect(text);
  if (auto* f = std::get_if<std::string>(&r)) return *f;
  return "(findings)";
}

std::string crlf(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '\n') out += "\r\n";
    else out.push_back(c);
  }
  return out;
}

// The check between the lists goes one way: kB is in Mods and not in ModOrder, and that is no
// finding.
TEST(Bg3Inspect, AValidFileHasNoFindings) {
  const std::vector<std::string> order = {entry("Module", kA)};
  EXPECT_TRUE(findings(lsx({entry("ModuleShortDesc", kA), entry("ModuleShortDesc", kB)}, &order)).empty());
}

// The same file passes without the declaration, so the declaration alone causes the refusal. It is
// refused whether or not it defines entities.
TEST(Bg3Inspect, ADocumentTypeDeclarationIsRefused) {
  const std::string valid = lsx({entry("ModuleShortDesc", kA)});
  ASSERT_TRUE(findings(valid).empty());
  EXPECT_EQ(failure(lsx({entry("ModuleShortDesc", kA)}, nullptr, false, "<!DOCTYPE save>\n")), HAS_DTD);
  EXPECT_EQ(failure(lsx({entry("ModuleShortDesc", kA)}, nullptr, false,
                        "<!DOCTYPE save [<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;\">]>\n")),
            HAS_DTD);
}

TEST(Bg3Inspect, FilesNotUsableAsAWhole) {
  std::string many = "<save>";
  for (int i = 0; i < 40000; ++i) many += "<a/>";
  many += "</save>";
  const std::string valid = lsx({entry("ModuleShortDesc", kA)});
  // The groups are text that is not well-formed XML, text over a limit, and well-formed XML of
  // another shape. The overlong text is nothing but spaces, yet it is reported as over the limit
  // and not as malformed, so the length takes precedence. "wrong entry" puts a Module node in the
  // Mods list, where ModuleShortDesc is expected.
  const struct {
    const char* name;
    std::string text;
    std::string_view failure;
  } cases[] = {
      {"unclosed", "<save><region id=\"ModuleSettings\">", MALFORMED},
      {"two roots", valid + "<save/>", MALFORMED},
      {"duplicate attribute", "<save a=\"1\" a=\"2\"/>", MALFORMED},
      {"too many nodes", many, OVER_LIMIT},
      {"too long", std::string(MAX_TEXT_BYTES + 1, ' '), OVER_LIMIT},
      {"other root", "<savegame><region id=\"ModuleSettings\"/></savegame>", UNSUPPORTED},
      {"two regions",
       "<save><region id=\"ModuleSettings\"><node id=\"root\"/></region><region id=\"ModuleSettings\"/></save>",
       UNSUPPORTED},
      {"text in save", "<save>x<region id=\"ModuleSettings\"><node id=\"root\"><children/></node></region></save>",
       UNSUPPORTED},
      {"beside root",
       "<save><region id=\"ModuleSettings\"><node id=\"root\"><children/></node><node id=\"x\"/></region></save>",
       UNSUPPORTED},
      {"two children",
       "<save><region id=\"ModuleSettings\"><node id=\"root\"><children><node id=\"Mods\"/></children><children/>"
       "</node></region></save>",
       UNSUPPORTED},
      {"other element in root",
       "<save><region id=\"ModuleSettings\"><node id=\"root\"><children><node id=\"Mods\"/></children><x/></node>"
       "</region></save>",
       UNSUPPORTED},
      {"no mods", "<save><region id=\"ModuleSettings\"><node id=\"root\"><children/></node></region></save>",
       UNSUPPORTED},
      {"node without id",
       "<save><region id=\"ModuleSettings\"><node id=\"root\"><children><node id=\"Mods\"/><node/></children></node>"
       "</region></save>",
       UNSUPPORTED},
      {"wrong entry", lsx({entry("Module", kA)}), UNSUPPORTED},
      {"namespaced root", "<save xmlns=\"urn:x\"><region id=\"ModuleSettings\"><node id=\"root\"><children>"
                          "<node id=\"Mods\"/></children></node></region></save>",
       UNSUPPORTED},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(failure(c.text), c.failure);
  }
}

TEST(Bg3Inspect, EntryFindingsWithTheirLines) {
  // Doubled braces are literal in a format string, so this yields the UUID inside one pair of
  // braces.
  const std::string upper(fmt::format("{{{}}}", "AAAAAAAA-0000-0000-0000-000000000001"));
  const std::vector<std::string> order = {entry("Module", kB), entry("Module", "cccccccc-0000-0000-0000-000000000003"),
                                          entry("Module", kB)};
  const std::string text =
      lsx({entry("ModuleShortDesc", kA), entry("ModuleShortDesc", upper), entry("ModuleShortDesc", " (" + std::string(kB) + ") ")},
          &order);
  const auto f = findings(text);
  ASSERT_EQ(f.size(), 3u);
  // Each entry takes three lines; the mods list's entries start at line 9.
  EXPECT_EQ(f[0], (Finding{"Mods 中的 UUID 在多个条目间重复", 13}));
  EXPECT_EQ(f[1], (Finding{"此文件的 ModOrder UUID 在 Mods 中没有匹配条目", 26}));
  EXPECT_EQ(f[2], (Finding{"ModOrder 中的 UUID 在多个条目间重复", 29}));
  // CRLF and, below, a lone CR each count as one line end, so the findings keep their line
  // numbers.
  EXPECT_EQ(findings(crlf(text)), f);
  std::string cr;
  for (char c : text) cr.push_back(c == '\n' ? '\r' : c);
  EXPECT_EQ(findings(cr), f);
  // The second argument caps the number of findings: 0 gives none, and 2 gives two of the three.
  EXPECT_TRUE(std::get<std::vector<Finding>>(inspect(text, 0)).empty());
  EXPECT_EQ(std::get<std::vector<Finding>>(inspect(text, 2)).size(), 2u);
}

TEST(Bg3Inspect, BrokenUuidsAndTheOrderListBeforeTheMods) {
  const std::string two_uuids =
      "        <node id=\"ModuleShortDesc\">\n"
      "          <attribute id=\"UUID\" value=\"aaaaaaaa-0000-0000-0000-000000000001\"/>\n"
      "          <attribute id=\"UUID\" value=\"aaaaaaaa-0000-0000-0000-000000000001\"/>\n"
      "        </node>\n";
  const std::vector<std::string> order = {entry("Module", "cccccccc-0000-0000-0000-000000000003"),
                                          "        <node id=\"Module\"/>\n"};
  const std::string text = lsx({two_uuids, entry("ModuleShortDesc", "not-a-uuid")}, &order, true);
  const auto f = findings(text);
  ASSERT_EQ(f.size(), 3u);
  // A mods entry without a valid UUID: no order entry is called unmatched.
  EXPECT_EQ(f[0], (Finding{"ModOrder 条目缺少 UUID 属性", 12}));
  EXPECT_EQ(f[1], (Finding{"Mods 的同一条目包含多个 UUID 属性", 19}));
  EXPECT_EQ(f[2], (Finding{"Mods 条目的 UUID 值缺失或格式无效", 22}));
}

// The offsets 0, 3, 5 and 7 are the letters, after a CRLF, a CR and an LF. Asking for offset 2
// after 7 still gives 4, because the count does not go back; callers must ask in rising order.
TEST(Bg3Lines, CountsForwardOnly) {
  PhysicalLines lines("a\r\nb\rc\nd");
  EXPECT_EQ(lines.at(0), 1u);
  EXPECT_EQ(lines.at(3), 2u);
  EXPECT_EQ(lines.at(5), 3u);
  EXPECT_EQ(lines.at(7), 4u);
  EXPECT_EQ(lines.at(2), 4u);
}

// Adds nothing to the base fixture but gives the diagnosis test a suite name of its own.
class Bg3DiagnosisTest : public test::DiagFixture {};

TEST_F(Bg3DiagnosisTest, AFileWithADtdIsAnUnknownOfTheDiagnosis) {
  auto a = adapter_with({}, "baldurs-gate-3");
  a.load_order.kind = plugins::LoadOrderKind::Bg3ModSettings;
  a.load_order.paths = {test::declared("game", "modsettings.lsx")};
  bind(a);
  write("baldurs-gate-3.exe", "");
  write("modsettings.lsx", lsx({entry("ModuleShortDesc", kA)}, nullptr, false, "<!DOCTYPE save>\n"));
  AnalyzerHooks hooks;
  register_analyzer(hooks);
  paging::DiagnosisServices services;
  services.analyzers = hooked_analyzers(hooks, "status");
  paging::DiagnosisPageSessions sessions;
  TVL_ASSIGN_OR_FAIL(auto d, paging::diagnose_game_page(sessions, engine(), "game_1", {}, "desktop",
                                                        runtime::CancellationToken(), services));
  // A refused file gives its text as an unknown of the diagnosis, and the diagnosis itself still
  // succeeds.
  EXPECT_NE(std::ranges::find(d.unknowns, std::string(HAS_DTD)), d.unknowns.end());

  const std::vector<std::string> order = {entry("Module", kB)};
  // Replaces the file with one that has a finding, so the second diagnosis has to read it again.
  write("modsettings.lsx", crlf(lsx({entry("ModuleShortDesc", kA)}, &order)));
  TVL_ASSIGN_OR_FAIL(auto e, paging::diagnose_game_page(sessions, engine(), "game_1", {}, "desktop",
                                                        runtime::CancellationToken(), services));
  ASSERT_EQ(e.evidence.size(), 1u);
  EXPECT_EQ(e.evidence[0].line, 17u);
  // The evidence quotes the line with its indentation but without the CR of its line end.
  EXPECT_EQ(e.evidence[0].text, fmt::format("          <attribute id=\"UUID\" type=\"guid\" value=\"{}\"/>", kB));
  EXPECT_EQ(e.causes[0].summary, "此文件的 ModOrder UUID 在 Mods 中没有匹配条目");
}

}  // namespace
}  // namespace tvl::diagnostics::bg3
