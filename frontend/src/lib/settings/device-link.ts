// The address another device on the network opens, and its QR code.

import QRCode from 'qrcode';

/** What the QR image is drawn with: a quiet zone of one module, 176 px wide. */
export const QR_OPTIONS = { errorCorrectionLevel: 'M', margin: 1, width: 176 } as const;

export interface DeviceLink {
  url: string;
  /** The link as a PNG data URL. */
  qr: string;
}

/**
 * Fetches the link and draws its QR code; null when either fails (the card
 * then says no LAN address was found).
 */
export async function loadDeviceLink(fetchLink: () => Promise<{ url: string }>): Promise<DeviceLink | null> {
  try {
    const { url } = await fetchLink();
    if (!url) return null;
    return { url, qr: await QRCode.toDataURL(url, QR_OPTIONS) };
  } catch {
    return null;
  }
}
