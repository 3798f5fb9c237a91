// The Escape key closes only the innermost open element: dialogs and open
// lists register a layer while they are open, and one key press closes the
// layer opened last.

type Close = () => void;

const layers: { close: Close }[] = [];
let listening = false;

function onKey(event: KeyboardEvent): void {
  if (event.key !== 'Escape' || layers.length === 0) return;
  event.preventDefault();
  event.stopImmediatePropagation();
  layers[layers.length - 1].close();
}

/** Registers `close` as the innermost layer; the returned function removes it. */
export function pushEscapeLayer(close: Close): () => void {
  const layer = { close };
  layers.push(layer);
  if (!listening && typeof window !== 'undefined') {
    // Capture: the innermost layer decides before any other listener sees the key.
    window.addEventListener('keydown', onKey, true);
    listening = true;
  }
  return () => {
    const at = layers.indexOf(layer);
    if (at !== -1) layers.splice(at, 1);
  };
}
