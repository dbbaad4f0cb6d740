/*
 * Builds the text of Fabric loader logs for the analyzer tests, from single records up to whole
 * dependency reports. The record helpers all go through rec, so the layout of a record is set in
 * one place. The two report functions return the lines that come after the "Mod resolution failed"
 * record, which the caller adds itself. Tests count on the number and order of these lines, so a
 * line added or moved here shifts the line numbers they expect.
 */
#pragma once
// Synthetic "logs/latest.log" lines that follow the loader's record layout.

#include <fmt/format.h>

#include <string>
#include <string_view>
#include <vector>

#include "diagnostics/diagnostics_pages/records.h"

namespace tvl::test::fabric_log {

// "[12:00:00] [thread/LEVEL] (logger) message", or the ": " form without
// a logger.
inline std::string rec(std::string_view level, std::string_view logger, std::string_view message,
                       std::string_view thread = "main") {
  // An empty logger selects the form with a colon after the bracket, as in "[12:00:00]
  // [main/INFO]: done".
  if (logger.empty()) return fmt::format("[12:00:00] [{}/{}]: {}", thread, level, message);
  return fmt::format("[12:00:00] [{}/{}] ({}) {}", thread, level, logger, message);
}
inline std::string startup(std::string_view game = "1.20.1", std::string_view loader = "0.15.11") {
  return rec("INFO", "FabricLoader/GameProvider", fmt::format("Loading Minecraft {} with Fabric Loader {}", game, loader));
}
// Writes only the declared count; the entry lines are up to the caller, so a test can make the two
// disagree. A count of 1 gives "mod:", while 0 and 2 give "mods:".
inline std::string header(std::size_t count) {
  return rec("INFO", "FabricLoader", fmt::format("Loading {} mod{}:", count, count == 1 ? "" : "s"));
}
inline std::string info(std::string_view message) { return rec("INFO", "FabricLoader/Resolution", message); }

inline std::vector<diagnostics::LogLine> numbered(const std::vector<std::string>& texts, std::uint64_t first = 1) {
  std::vector<diagnostics::LogLine> out;
  for (std::size_t i = 0; i < texts.size(); ++i) out.push_back({first + i, texts[i], false});
  return out;
}

inline constexpr std::string_view kException =
    "net.fabricmc.loader.impl.FormattedException: Some of your mods are incompatible with the game or each other!";
// Carries the jar suffix that a stack frame can have, while kFrame2 ends at its bracket, so
// reports exercise both forms.
inline constexpr std::string_view kFrame1 =
    "\tat net.fabricmc.loader.impl.FormattedException.ofLocalized(FormattedException.java:51) "
    "~[fabric-loader-0.15.11.jar:?]";
inline constexpr std::string_view kFrame2 =
    "\tat net.fabricmc.loader.impl.FabricLoaderImpl.load(FabricLoaderImpl.java:196)";

// The report after "Mod resolution failed" with a proposed fix.
inline std::vector<std::string> report_with_fix(const std::vector<std::string>& details, bool chinese = false,
                                                bool environment = false) {
  std::vector<std::string> r = {info("Immediate reason: [HARD_DEP_NO_CANDIDATE example]"),
                                info("Reason: [HARD_DEP example]")};
  // Comes between the reasons and the fix, and moves everything after it down by one line.
  if (environment) r.push_back(info("CLIENT environment disabled: [sodium]"));
  r.push_back(info("Fix: add [], remove [], replace [[fabric-api 0.80.0 -> 0.90.0]]"));
  r.push_back(rec("ERROR", "FabricLoader", "Incompatible mods found!"));
  r.emplace_back(kException);
  r.emplace_back(chinese ? "确定了一种可能的解决方法，这样做可能会解决你的问题："
                         : "A potential solution has been determined, this may resolve your problem:");
  r.emplace_back("\t - Replace 'Fabric API' (fabric-api) 0.80.0 with version 0.90.0.");
  // Two tabs mark a line below the proposed change, in contrast to the single tab of the change
  // itself.
  r.emplace_back("\t\t - detail of the change");
  r.emplace_back(chinese ? "更多信息：" : "More details:");
  for (const auto& d : details) r.push_back("\t - " + d);
  r.emplace_back(kFrame1);
  r.emplace_back(kFrame2);
  return r;
}

// The report without a fix: each detail is followed by its suggestion.
inline std::vector<std::string> report_without_fix(const std::vector<std::pair<std::string, std::string>>& details) {
  // The error record has no logger here, unlike in report_with_fix, so the reader meets both
  // record forms.
  std::vector<std::string> r = {info("Immediate reason: [HARD_DEP_NO_CANDIDATE example]"),
                                info("Reason: [HARD_DEP example]"), info("No fix?"),
                                rec("ERROR", "", "Incompatible mods found!"), std::string(kException)};
  for (const auto& [d, s] : details) {
    // Details start with a bare " - " in this layout, without the tab used in report_with_fix. The
    // suggestion is added as it is, so the caller supplies its tab and dash.
    r.push_back(" - " + d);
    r.push_back(s);
  }
  r.emplace_back(kFrame1);
  r.emplace_back(kFrame2);
  return r;
}

}  // namespace tvl::test::fabric_log
