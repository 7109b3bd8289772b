// The browser's own clipboard, filled as a copy in another program would fill it, so a test's
// Ctrl+V delivers the paste the browser makes of it (headless Chromium keeps a clipboard of its own).

async function allow(page) {
  await page.context().grantPermissions(['clipboard-read', 'clipboard-write'], { origin: new URL(page.url()).origin });
}

/**
 * Puts a one-colour PNG of width × height on the clipboard; with `text` (and `html`), the same
 * copy also carries that plain text (and markup), as an office program's copy of a table does.
 */
export async function copyPicture(page, { width = 64, height = 48, colour = '#3a7', text = null, html = null } = {}) {
  await allow(page);
  await page.evaluate(async ([w, h, fill, plain, markup]) => {
    const canvas = document.createElement('canvas');
    canvas.width = w;
    canvas.height = h;
    const context = canvas.getContext('2d');
    context.fillStyle = fill;
    context.fillRect(0, 0, w, h);
    const blob = await new Promise((resolve) => canvas.toBlob(resolve, 'image/png'));
    const parts = { 'image/png': blob };
    if (plain !== null) parts['text/plain'] = new Blob([plain], { type: 'text/plain' });
    if (markup !== null) parts['text/html'] = new Blob([markup], { type: 'text/html' });
    await navigator.clipboard.write([new ClipboardItem(parts)]);
  }, [width, height, colour, text, html]);
}

/** Puts plain text on the clipboard. */
export async function copyText(page, text) {
  await allow(page);
  await page.evaluate((value) => navigator.clipboard.writeText(value), text);
}
