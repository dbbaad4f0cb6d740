// The stored texts of transaction statuses, journal states and plan kinds.

#include "files/transaction/states.h"

#include <array>
#include <cstddef>

namespace tvl::transaction {

namespace {

// Indexed by the enumerator's value: each table lists the texts in
// declaration order.
constexpr std::array<std::string_view, 9> kStatusTexts = {
    "planned", "approved", "applying",       "committed",         "rolling_back",
    "rolled_back", "recovery_failed", "failed", "partly_rolled_back"};
// The size is fixed by hand: a new enumerator needs a larger size and its text at the same
// position, because a missing text would still compile and leave an empty entry.
constexpr std::array<std::string_view, 4> kJournalTexts = {"pending", "intent", "done", "undone"};
constexpr std::array<std::string_view, 7> kKindTexts = {
    "files", "local_agent_files", "internal", "library_install", "plugin_remove", "catalog_plugin_install",
    "catalog_plugin_update"};

// Scans for an exact, case-sensitive match and turns the position back into the enumerator, so
// "done" at index 2 of the journal table gives JournalState::Done. E comes first because callers
// must name it, while N is deduced.
template <typename E, std::size_t N>
std::optional<E> find_text(const std::array<std::string_view, N>& texts, std::string_view text) {
  for (std::size_t i = 0; i < N; ++i)
    if (texts[i] == text) return static_cast<E>(i);
  return std::nullopt;
}

}  // namespace

// The index is not range-checked, so the value must be a declared enumerator. The returned view
// points at a string literal and stays valid.
std::string_view to_text(TransactionStatus status) { return kStatusTexts[static_cast<std::size_t>(status)]; }

std::optional<TransactionStatus> transaction_status_from_text(std::string_view text) {
  return find_text<TransactionStatus>(kStatusTexts, text);
}

bool is_finished(TransactionStatus status) {
  return status == TransactionStatus::Committed || status == TransactionStatus::RolledBack ||
         status == TransactionStatus::Failed;
}

// Not the complement of is_finished: Planned, Approved and PartlyRolledBack make both return
// false.
bool is_interrupted(TransactionStatus status) {
  return status == TransactionStatus::Applying || status == TransactionStatus::RollingBack ||
         status == TransactionStatus::RecoveryFailed;
}

std::string_view to_text(JournalState state) { return kJournalTexts[static_cast<std::size_t>(state)]; }

std::optional<JournalState> journal_state_from_text(std::string_view text) {
  return find_text<JournalState>(kJournalTexts, text);
}

// The unnamed parameter only selects the overload; its value is ignored.
std::span<const std::string_view> json_variants(JournalState) { return kJournalTexts; }

std::string_view to_text(PlanKind kind) { return kKindTexts[static_cast<std::size_t>(kind)]; }

std::optional<PlanKind> plan_kind_from_text(std::string_view text) { return find_text<PlanKind>(kKindTexts, text); }

bool is_desktop_plugin_kind(PlanKind kind) {
  return kind == PlanKind::PluginRemove || kind == PlanKind::CatalogPluginInstall ||
         kind == PlanKind::CatalogPluginUpdate;
}

}  // namespace tvl::transaction
