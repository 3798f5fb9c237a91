// The confirmation asked before every destructive action.

import { get, writable } from 'svelte/store';

export interface ConfirmRequest {
  id: number;
  title: string;
  message: string;
  confirmLabel: string;
  danger: boolean;
  resolve: (answer: boolean) => void;
}

export interface ConfirmOptions {
  title?: string;
  confirmLabel?: string;
  danger?: boolean;
}

export const confirmRequest = writable<ConfirmRequest | null>(null);

let nextId = 1;

/**
 * Shows the confirmation dialog and answers whether the user confirmed. One
 * request is shown at a time: a newer one answers the pending one with "no".
 */
export function askConfirm(message: string, options: ConfirmOptions = {}): Promise<boolean> {
  get(confirmRequest)?.resolve(false);
  return new Promise((resolve) => {
    const id = nextId++;
    confirmRequest.set({
      id,
      title: options.title ?? 'Are you sure?',
      message,
      confirmLabel: options.confirmLabel ?? 'Confirm',
      danger: options.danger ?? true,
      resolve: (answer) => {
        if (get(confirmRequest)?.id === id) confirmRequest.set(null);
        resolve(answer);
      }
    });
  });
}
