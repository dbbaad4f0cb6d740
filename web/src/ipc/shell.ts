// The shell's own calls ("plugin:…"), through the same client as the
// commands: dialogs, the opener and the application's identity.
import { invoke } from './bridge';

export interface OpenDialogOptions {
  directory?: boolean;
  title?: string;
}

/** The picked path, or null when the user cancelled. */
export function dialog_open(options: OpenDialogOptions = {}): Promise<string | null> {
  return invoke('plugin:dialog|open', options);
}

export function dialog_save(options: { title?: string } = {}): Promise<string | null> {
  return invoke('plugin:dialog|save', options);
}

export function dialog_message(message: string, options: { title?: string } = {}): Promise<null> {
  return invoke('plugin:dialog|message', { message, ...options });
}

export function opener_open_url(url: string): Promise<null> {
  return invoke('plugin:opener|open_url', { url });
}

export function app_version(): Promise<string> {
  return invoke('plugin:app|version');
}

export function app_name(): Promise<string> {
  return invoke('plugin:app|name');
}
