// Small RGB PNGs for tests: a diagonal gradient in one hue or one flat grey, with tEXt chunks
// holding settings as the engine writes them (ASCII JSON).
import { encodePng, pngChunk } from './png_read.mjs';

// JSON as the engine writes it into tEXt chunks: ASCII only.
const asciiJson = (v) => JSON.stringify(v).replace(/[\u007f-\uffff]/g, (c) => `\\u${c.charCodeAt(0).toString(16).padStart(4, '0')}`);

// A PNG of the given size whose pixels `pixels` gives; `text` maps tEXt keys to JSON values.
function rgbPng(width, height, text, pixels) {
  const chunks = Object.entries(text).map(([k, v]) => pngChunk('tEXt', Buffer.from(`${k}\0${asciiJson(v)}`, 'latin1')));
  return encodePng({ width, height, colorType: 2, pixel: pixels, chunks });
}

/** A width x height PNG shaded from `rgb` towards white; `text` maps tEXt keys to JSON values. */
export function gradientPng({ width = 320, height = 200, rgb = [60, 120, 220], text = {} } = {}) {
  return rgbPng(width, height, text, (x, y) => {
    const t = (x / width + y / height) / 2;
    return rgb.map((c) => Math.round(c + (255 - c) * t * 0.8));
  });
}

/** A small flat grey PNG (6 x 4 unless told); `text` maps tEXt keys to JSON values. */
export function flatPng({ width = 6, height = 4, text = {} } = {}) {
  return rgbPng(width, height, text, () => [90, 90, 90]);
}
