import { api } from '../api/client';
import { closeConsole } from '../stores/console';
import { askConfirm } from '../stores/confirm';
import { toast } from '../stores/toasts';
import type { ServerInstance } from '../types';
import { quotedName, soleName, type ShownName } from '../util/names';

// Asks before deleting a server, naming it as `name` shows it (as its card
// or its page does), deletes it and forgets its console. True when the
// server is gone; a refusal by the host shows its sentence in an error toast
// and keeps the server.
export async function confirmAndDeleteServer(server: ServerInstance, name: ShownName = soleName(server.config.name)): Promise<boolean> {
  const yes = await askConfirm(`Delete ${quotedName(name)}? This removes its world and backups.`, {
    title: 'Delete server',
    confirmLabel: 'Delete',
    danger: true
  });
  if (!yes) return false;
  try {
    await api.deleteServer(server.id);
  } catch (error) {
    toast.error((error instanceof Error && error.message) || 'Delete failed');
    return false;
  }
  closeConsole(server.id);
  return true;
}
