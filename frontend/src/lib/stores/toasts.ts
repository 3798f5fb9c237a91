// Short messages in the corner: errors stay 6000 ms, the others 4000 ms. A
// message already showing is not shown twice (a failed install reaches the tab
// that asked for it both as its answer and as an event).

import { get, writable } from 'svelte/store';

export type ToastKind = 'error' | 'success' | 'info';

export interface Toast {
  id: number;
  kind: ToastKind;
  message: string;
}

export const TOAST_LIFETIME_MS: Record<ToastKind, number> = { error: 6000, success: 4000, info: 4000 };

export const toasts = writable<Toast[]>([]);

let nextId = 1;

function push(kind: ToastKind, message: string): number {
  const showing = get(toasts).find((item) => item.kind === kind && item.message === message);
  if (showing) return showing.id;
  const id = nextId++;
  toasts.update((list) => [...list, { id, kind, message }]);
  setTimeout(() => dismissToast(id), TOAST_LIFETIME_MS[kind]);
  return id;
}

export const toast = {
  error: (message: string) => push('error', message),
  success: (message: string) => push('success', message),
  info: (message: string) => push('info', message)
};

export function dismissToast(id: number): void {
  toasts.update((list) => list.filter((item) => item.id !== id));
}
