// Small display rules shared by the server cards and the server page.

/** Colour of a usage value: green below 60, amber below 85, red from 85. */
export function usageColour(percent: number): string {
  const value = Math.min(100, Math.max(0, percent));
  if (value < 60) return '#10b981';
  if (value < 85) return '#fbbf24';
  return '#ef4444';
}

export const usagePulses = (percent: number) => Math.min(100, Math.max(0, percent)) >= 85;

/** Ping of an online server: "<1" below 1 ms, else one decimal; null when unknown. */
export function pingText(status: string, pingMs: number | null): string | null {
  if (status !== 'online' || pingMs === null) return null;
  return pingMs < 1 ? '<1' : pingMs.toFixed(1);
}

/** Memory in MB shown in GB with one decimal: 4096 gives "4.0 GB". */
export const ramText = (mb: number) => `${(mb / 1024).toFixed(1)} GB`;

export const capitalise = (text: string) => text.charAt(0).toUpperCase() + text.slice(1);

/** Busy label of a server that is neither startable nor stoppable. */
export function transitionLabel(status: string): string {
  if (status === 'starting') return 'Starting…';
  if (status === 'restarting') return 'Restarting…';
  return 'Stopping…';
}
