// The conversation store's start-up component.

#include "agent/history/component.h"

#include "agent/conversation_workspace/workspace.h"
#include "agent/history_categories/categories.h"

namespace tvl::history {

void install_migration_hooks(db::MigrationHooks& hooks) {
  hooks.conversation_categories = &categories::backfill_conversation_categories;
  hooks.conversation_workspaces = &workspace::migrate_workspaces;
}

Component::Component(db::Component& db) { install_migration_hooks(db.migration_hooks()); }

}  // namespace tvl::history
