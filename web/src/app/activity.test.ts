import { describe, expect, it } from 'vitest';
import { activities, activityOf } from './activity';

describe('the status line in words', () => {
  it.each([
    ['plugin:dialog|open', 'dialog'],
    ['apply_plan', 'applying'],
    ['rollback_transaction', 'rollingBack'],
    ['restore_trash', 'restoring'],
    ['plan_install', 'planning'],
    ['preview_fomod', 'planning'],
    ['scan_games', 'scanning'],
    ['search_mods', 'searching'],
    ['check_modrinth_dependencies', 'searching'],
    ['download_mod', 'downloading'],
    ['register_game', 'installing'],
    ['set_secret', 'saving'],
    ['trash_paths', 'saving'],
    ['start_turn', 'model'],
    ['list_agent_models', 'model'],
    ['mcp_connect', 'connecting'],
    ['list_games', 'loading'],
    ['plugin:app|version', 'loading'],
    ['launch_game', 'working'],
  ])('%s reads as %s', (command, activity) => {
    expect(activityOf(command)).toBe(activity);
  });

  it('says each activity once', () => {
    expect(activities(['list_games', 'list_installs', 'apply_plan'])).toEqual(['loading', 'applying']);
  });
});
