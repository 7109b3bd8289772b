// Encodes straight-alpha RGBA pixels as a PNG off the page's main thread: Paeth-filtered rows,
// zlib through CompressionStream('deflate'), CRC-32 per chunk. Message in: { id, width,
// height, pixels (ArrayBuffer), flipY }; out: { id, blob } or { id, error }.
'use strict';

const CRC_TABLE = (() => {
  const table = new Uint32Array(256);
  for (let n = 0; n < 256; n += 1) {
    let c = n;
    for (let k = 0; k < 8; k += 1) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    table[n] = c >>> 0;
  }
  return table;
})();

function crc32(bytes, crc = 0xffffffff) {
  let c = crc;
  for (let i = 0; i < bytes.length; i += 1) c = CRC_TABLE[(c ^ bytes[i]) & 0xff] ^ (c >>> 8);
  return c;
}

function chunk(type, data) {
  const out = new Uint8Array(12 + data.length);
  const view = new DataView(out.buffer);
  view.setUint32(0, data.length);
  for (let i = 0; i < 4; i += 1) out[4 + i] = type.charCodeAt(i);
  out.set(data, 8);
  view.setUint32(8 + data.length, (crc32(out.subarray(4, 8 + data.length)) ^ 0xffffffff) >>> 0);
  return out;
}

function filteredRows(pixels, width, height, flipY) {
  const stride = width * 4;
  const out = new Uint8Array((stride + 1) * height);
  const empty = new Uint8Array(stride);
  for (let y = 0; y < height; y += 1) {
    const src = flipY ? height - 1 - y : y;
    const row = pixels.subarray(src * stride, src * stride + stride);
    const prevSrc = flipY ? src + 1 : src - 1;
    const prev = y === 0 ? empty : pixels.subarray(prevSrc * stride, prevSrc * stride + stride);
    const at = y * (stride + 1);
    out[at] = 4; // Paeth
    for (let i = 0; i < stride; i += 1) {
      const a = i >= 4 ? row[i - 4] : 0;
      const b = prev[i];
      const c = i >= 4 ? prev[i - 4] : 0;
      const p = a + b - c;
      const pa = Math.abs(p - a);
      const pb = Math.abs(p - b);
      const pc = Math.abs(p - c);
      const predictor = pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
      out[at + 1 + i] = (row[i] - predictor) & 0xff;
    }
  }
  return out;
}

async function encode(width, height, pixels, flipY) {
  const head = new Uint8Array(13);
  const view = new DataView(head.buffer);
  view.setUint32(0, width);
  view.setUint32(4, height);
  head[8] = 8; // bit depth
  head[9] = 6; // RGBA
  const raw = filteredRows(pixels, width, height, flipY);
  const zipped = new Uint8Array(await new Response(new Blob([raw]).stream().pipeThrough(new CompressionStream('deflate'))).arrayBuffer());
  const signature = new Uint8Array([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]);
  return new Blob([signature, chunk('IHDR', head), chunk('IDAT', zipped), chunk('IEND', new Uint8Array(0))], { type: 'image/png' });
}

self.onmessage = async (event) => {
  const { id, width, height, pixels, flipY } = event.data || {};
  try {
    if (!(width > 0 && height > 0) || !pixels || pixels.byteLength !== width * height * 4) throw new Error('size');
    const blob = await encode(width, height, new Uint8Array(pixels), Boolean(flipY));
    self.postMessage({ id, blob });
  } catch (error) {
    self.postMessage({ id, error: String((error && error.message) || error) });
  }
};
