// Reading and writing small PNGs in tests: the header, the text chunks (tEXt, zTXt, iTXt),
// the pixels of a non-interlaced 8-bit picture, and an encoder for any 8-bit colour type
// (grey, grey with alpha, RGB, RGBA).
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
/** One PNG chunk: length, type, data and CRC. */
export const pngChunk = (type, data) => {
  const body = Buffer.concat([Buffer.from(type, 'latin1'), data]);
  const head = Buffer.alloc(4);
  head.writeUInt32BE(data.length);
  const tail = Buffer.alloc(4);
  tail.writeUInt32BE(crc32(body));
  return Buffer.concat([head, body, tail]);
};

// A whole 8-bit PNG from its scanlines (each row led by its filter byte) and extra chunks that
// go before the image data.
function assemble(width, height, colorType, raw, chunks = []) {
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(width, 0);
  ihdr.writeUInt32BE(height, 4);
  ihdr.set([8, colorType, 0, 0, 0], 8);
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    pngChunk('IHDR', ihdr), ...chunks, pngChunk('IDAT', zlib.deflateSync(raw)), pngChunk('IEND', Buffer.alloc(0)),
  ]);
}

/** { width, height, bitDepth, colorType } from a PNG's IHDR. */
export function pngHeader(png) {
  return { width: png.readUInt32BE(16), height: png.readUInt32BE(20), bitDepth: png[24], colorType: png[25] };
}

/** Text chunks of a PNG by keyword. */
export function pngText(png) {
  const out = {};
  for (let at = 8; at + 12 <= png.length;) {
    const length = png.readUInt32BE(at);
    const type = png.toString('latin1', at + 4, at + 8);
    const data = png.subarray(at + 8, at + 8 + length);
    const zero = data.indexOf(0);
    const key = data.toString('latin1', 0, zero);
    if (type === 'tEXt') out[key] = data.subarray(zero + 1).toString('latin1');
    if (type === 'zTXt') out[key] = zlib.inflateSync(data.subarray(zero + 2)).toString('latin1');
    if (type === 'iTXt') {
      const compressed = data[zero + 1] === 1;
      let rest = zero + 3;
      rest = data.indexOf(0, rest) + 1;  // language tag
      rest = data.indexOf(0, rest) + 1;  // translated keyword
      const body = data.subarray(rest);
      out[key] = (compressed ? zlib.inflateSync(body) : body).toString('utf8');
    }
    if (type === 'IEND') break;
    at += 12 + length;
  }
  return out;
}

const CHANNELS = { 0: 1, 2: 3, 4: 2, 6: 4 };

/**
 * The pixels of a non-interlaced 8-bit PNG: { width, height, channels, pixel(x, y) }, where
 * pixel answers the channel values of one pixel (as stored: grey, RGB or RGBA).
 */
export function pngPixels(png) {
  const { width, height, bitDepth, colorType } = pngHeader(png);
  const channels = CHANNELS[colorType];
  if (bitDepth !== 8 || !channels || png[28] !== 0) throw new Error('only non-interlaced 8-bit pictures are read');
  const parts = [];
  for (let at = 8; at + 12 <= png.length;) {
    const length = png.readUInt32BE(at);
    const type = png.toString('latin1', at + 4, at + 8);
    if (type === 'IDAT') parts.push(png.subarray(at + 8, at + 8 + length));
    if (type === 'IEND') break;
    at += 12 + length;
  }
  const raw = zlib.inflateSync(Buffer.concat(parts));
  const stride = width * channels;
  const rows = Buffer.alloc(stride * height);
  for (let y = 0; y < height; y += 1) {
    const filter = raw[y * (stride + 1)];
    const line = raw.subarray(y * (stride + 1) + 1, (y + 1) * (stride + 1));
    for (let i = 0; i < stride; i += 1) {
      const a = i >= channels ? rows[y * stride + i - channels] : 0;
      const b = y > 0 ? rows[(y - 1) * stride + i] : 0;
      const c = i >= channels && y > 0 ? rows[(y - 1) * stride + i - channels] : 0;
      const p = a + b - c;
      const [pa, pb, pc] = [Math.abs(p - a), Math.abs(p - b), Math.abs(p - c)];
      const paeth = pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
      const predicted = [0, a, b, (a + b) >> 1, paeth][filter];
      rows[y * stride + i] = (line[i] + predicted) & 0xff;
    }
  }
  const pixel = (x, y) => [...rows.subarray(y * stride + x * channels, y * stride + (x + 1) * channels)];
  return { width, height, channels, pixel };
}

/**
 * An 8-bit PNG of colour type 0 (grey), 2 (RGB), 4 (grey + alpha) or 6 (RGBA); `pixel(x, y)`
 * answers the channel values of one pixel; `chunks` (made with pngChunk) go before the image data.
 */
export function encodePng({ width, height, colorType = 2, pixel, chunks = [] }) {
  const channels = CHANNELS[colorType];
  const stride = width * channels + 1;
  const raw = Buffer.alloc(stride * height);
  for (let y = 0; y < height; y += 1) {
    for (let x = 0; x < width; x += 1) raw.set(pixel(x, y), y * stride + 1 + x * channels);
  }
  return assemble(width, height, colorType, raw, chunks);
}

/** A PNG whose every row is the same: fast for large test pictures. */
export function flatLargePng({ width, height, rgb = [90, 120, 200] }) {
  const row = Buffer.alloc(width * 3 + 1);
  for (let x = 0; x < width; x += 1) row.set(rgb, 1 + x * 3);
  const raw = Buffer.alloc(row.length * height);
  for (let y = 0; y < height; y += 1) row.copy(raw, y * row.length);
  return assemble(width, height, 2, raw);
}

export const dataUrl = (bytes, type = 'image/png') => `data:${type};base64,${bytes.toString('base64')}`;
