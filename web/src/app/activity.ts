// What the status line says while calls are running: what is happening, in
// words, never a command's name.
export const allActivities = [
  'dialog', 'applying', 'rollingBack', 'restoring', 'planning', 'scanning', 'searching',
  'downloading', 'installing', 'saving', 'model', 'connecting', 'loading', 'working',
] as const;
export type Activity = (typeof allActivities)[number];

// First match wins, so the narrow words come before the broad ones.
const rules: ReadonlyArray<[RegExp, Activity]> = [
  [/^plugin:dialog\|/, 'dialog'],
  [/^apply_plan$/, 'applying'],
  [/^rollback_/, 'rollingBack'],
  [/^restore_(trash|snapshot)$/, 'restoring'],
  [/^(plan_|preview_|prepare_|review_)/, 'planning'],
  [/^(scan_games|identify_game|diagnose_game)$/, 'scanning'],
  [/^(search_|resolve_mod$|check_)/, 'searching'],
  [/^download_mod$/, 'downloading'],
  [/^(install_|register_|publish_|migrate_storage$)/, 'installing'],
  [/^(set_|save_|update_|write_|rename_|delete_|remove_|archive_|purge_|trash_|create_|snapshot_)/, 'saving'],
  [/^(start_turn|restart_turn|cancel_turn|respond_approval|list_agent_models|get_agent_model_metadata|convert_agent_attachment)$/, 'model'],
  [/^mcp_/, 'connecting'],
  [/^(list_|get_|read_|inspect_|replay_|plugin:app\|)/, 'loading'],
];

export function activityOf(command: string): Activity {
  for (const [pattern, activity] of rules) if (pattern.test(command)) return activity;
  return 'working';
}

/** The distinct activities of the running calls, in the order they were first seen. */
export function activities(commands: Iterable<string>): Activity[] {
  return [...new Set([...commands].map(activityOf))];
}
