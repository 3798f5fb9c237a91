import { toast } from '../stores/toasts';

const messageOf = (e: unknown) => (e instanceof Error && e.message ? e.message : '');

/**
 * Runs a start, stop or restart request for a server; a refusal by the host
 * is shown as an error toast with its sentence. True when the host took it.
 */
export async function runLifecycle(call: (id: string) => Promise<void>, id: string, fallback: string): Promise<boolean> {
  try {
    await call(id);
    return true;
  } catch (e) {
    toast.error(messageOf(e) || fallback);
    return false;
  }
}
