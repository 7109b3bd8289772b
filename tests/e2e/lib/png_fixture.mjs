// Small RGB PNGs for tests: a diagonal gradient in one hue or one flat grey, with tEXt chunks
// holding settings as the engine writes them (ASCII JSON).
import zlib from 'node:zlib';

const CRC_TABLE = Array.from({ length: 256 }, (_, n) => {
  let c = n;
  for (let k = 0; k < 8; k += 1) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  return c >>> 0;
});
const crc32 = (buf) => {
  let c = 0xffffffff;
  for (const b of buf) c = CRC_TABLE[(c ^ b) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
};
const chunk = (type, data) => {
  const body = Buffer.concat([Buffer.from(type, 'latin1'), data]);
  const len = Buffer.alloc(4);
  len.writeUInt32BE(data.length);
  const crc = Buffer.alloc(4);
  crc.writeUInt32BE(crc32(body));
  return Buffer.concat([len, body, crc]);
};
// JSON as the engine writes it into tEXt chunks: ASCII only.
const asciiJson = (v) => JSON.stringify(v).replace(/[\u007f-\uffff]/g, (c) => `\\u${c.charCodeAt(0).toString(16).padStart(4, '0')}`);

// A PNG of the given size whose rows `pixels` fills; `text` maps tEXt keys to JSON values.
function rgbPng(width, height, text, pixels) {
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(width, 0);
  ihdr.writeUInt32BE(height, 4);
  ihdr.set([8, 2, 0, 0, 0], 8);
  const stride = width * 3 + 1;
  const raw = Buffer.alloc(stride * height);
  for (let y = 0; y < height; y += 1) {
    for (let x = 0; x < width; x += 1) raw.set(pixels(x, y), y * stride + 1 + x * 3);
  }
  const texts = Object.entries(text).map(([k, v]) => chunk('tEXt', Buffer.from(`${k}\0${asciiJson(v)}`, 'latin1')));
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk('IHDR', ihdr), ...texts, chunk('IDAT', zlib.deflateSync(raw)), chunk('IEND', Buffer.alloc(0)),
  ]);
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
