// What the host's GET /api/config tells the dashboard besides sign-in: the
// address of the player-avatar service, when the host names one. Without it
// the players tab shows initials and no player name leaves the browser.

import { writable } from 'svelte/store';
import type { CloudSettings, HostConfig } from '../types';

export const avatarBase = writable<string | null>(null);

/** Takes the host's answer: publishes the avatar address and gives the cloud settings, or null. */
export function takeHostConfig(config: HostConfig | null): CloudSettings | null {
  avatarBase.set(config?.avatar_url || null);
  if (!config?.url || !config.anon_key) return null;
  return { url: config.url, anon_key: config.anon_key };
}
