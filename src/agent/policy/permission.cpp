// Permission modes: texts, JSON forms and the approval rule.

#include "agent/policy/permission.h"

#include <array>
#include <cstddef>

namespace tvl::agent::policy {
namespace {

constexpr std::array<std::string_view, 3> kTexts = {"request_approval", "auto_approve", "full_trust"};

}  // namespace

std::string_view text(PermissionMode mode) { return kTexts[static_cast<std::size_t>(mode)]; }

std::optional<PermissionMode> from_text(std::string_view t) {
  for (std::size_t i = 0; i < kTexts.size(); ++i)
    if (kTexts[i] == t) return static_cast<PermissionMode>(i);
  return std::nullopt;
}

Result<void> json_read(json::Node in, PermissionMode& out) {
  // Modes arrive as values already parsed (settings rows, request fields), so
  // they are read the way a value is, with the "string or map" wording.
  auto index = TVL_TRY(json::read_variant(json::Node(in.value(), json::Mode::Buffered), kTexts));
  out = static_cast<PermissionMode>(index);
  return {};
}

void json_write(json::Writer& w, PermissionMode mode) { w.value(text(mode)); }

Result<Approval> approval_for(tools::Effect effect, PermissionMode mode) {
  const auto level = static_cast<std::uint8_t>(effect);
  if (level == 0) return Approval::Run;
  if (level <= 6) {
    if (mode == PermissionMode::FullTrust) return Approval::Run;
    if (mode == PermissionMode::AutoApprove && level == 1) return Approval::Run;
    return Approval::Ask;
  }
  if (level == 7) return Approval::Question;
  return std::unexpected(AppError::denied("此工具始终禁止执行"));
}

}  // namespace tvl::agent::policy
