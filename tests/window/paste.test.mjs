// Ctrl+V of pictures in the desktop window, under Xvfb with the real backend and the display's
// real clipboard: the web view hands the page an empty paste when the clipboard holds a picture
// (and drops the text a picture comes with), so the window reads the clipboard for the page.
// A picture put there by another program, by GTK itself and by the page's own 复制图片 arrives
// in the start page's composer, in 图生图's slot and on the canvas as in a browser; a copy with
// text stays text in a text box; a clipboard with nothing readable is said; a large picture sent
// in pieces (as xclip sends it) arrives whole, again and again, and one cut short is refused;
// hostile owners (endless, stalled, dead, oversized, a false size) are answered within the read's
// limit with the shell's memory bounded; and the window hands the clipboard over only for the
// user's own paste, once per paste key (a held key's pastes sharing the read in flight), never
// what was copied after the key.
import test from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { spawnSync } from 'node:child_process';
import zlib from 'node:zlib';
import { encodePng, flatLargePng, pngChunk, pngPixels } from '../e2e/lib/png_read.mjs';
import {
  OUTPUT_DIR, askPage, clickOn as clickOnPage, ownClipboard, sleep, startWorkbench, until,
} from './lib/shell.mjs';

assert.ok(process.env.DISPLAY, 'the window suite needs a display (run it under xvfb-run)');

const OUTPUT = 'Quorvel_00001_.png';
const OFFICE_TEXT = '窗边的猫，暖色午后';
const PASTE_LIMIT = 30000; // a paste, through the window's clipboard read, to the page showing it
const PASTE_KEY_WINDOW = 15000; // how long after a paste key the window reads the clipboard for the page

// A 24-bit BMP of one colour: a picture format the page cannot take as it is.
function flatBmp(width, height, [r, g, b]) {
  const row = Math.ceil((width * 3) / 4) * 4;
  const bytes = Buffer.alloc(54 + row * height);
  bytes.write('BM', 0, 'latin1');
  bytes.writeUInt32LE(bytes.length, 2);
  bytes.writeUInt32LE(54, 10);
  bytes.writeUInt32LE(40, 14);
  bytes.writeInt32LE(width, 18);
  bytes.writeInt32LE(height, 22);
  bytes.writeUInt16LE(1, 26);
  bytes.writeUInt16LE(24, 28);
  bytes.writeUInt32LE(row * height, 34);
  for (let y = 0; y < height; y += 1) {
    for (let x = 0; x < width; x += 1) bytes.set([b, g, r], 54 + y * row + x * 3);
  }
  return bytes;
}

// What the page says, and each answer the window gives the page's clipboard reads, recorded in the page.
const RECORD = `(() => {
  window.__toasts = [];
  window.__reads = [];
  window.__pastes = [];
  document.addEventListener('paste', (e) => window.__pastes.push([e.target.tagName, e.target.id, [...e.clipboardData.types]].join(' ')), true);
  const toast = document.getElementById('toast');
  new MutationObserver(() => { if (toast.textContent) window.__toasts.push(toast.textContent); })
    .observe(toast, { childList: true, characterData: true, subtree: true });
  const desktop = window.quorvelDesktop;
  const read = desktop.clipboardPaste;
  desktop.clipboardPaste = () => {
    const answer = read();
    answer.then((v) => window.__reads.push({ picture: Boolean(v && v.picture), text: v && v.text, error: v && v.error }),
      (e) => window.__reads.push({ failed: String(e) }));
    return answer;
  };
  return true;
})()`;

// The workbench in the desktop window with its page's toasts and clipboard reads recorded, and
// what a paste test does there: copies of other programs, the paste key, pointer clicks, and
// pictures of the page.
async function pasteBench(t) {
  const { shell, reports } = await startWorkbench(t, OUTPUT);
  const ask = (expr, limit) => askPage(shell, reports, 'main', expr, limit);
  const value = async (expr) => (await ask(expr)).v;

  // The copies other programs make.
  const files = path.join(shell.home, 'copies');
  fs.mkdirSync(files);
  const file = (name, bytes) => {
    fs.writeFileSync(path.join(files, name), bytes);
    return path.join(files, name);
  };
  let owner = null;
  t.after(() => owner?.release());
  const copy = async (...args) => {
    await owner?.release();
    owner = await ownClipboard(args);
    return owner;
  };
  // The copy sent in pieces, by a program that sends one requestor at a time as xclip does.
  const copyInPieces = async (target, source) => {
    await owner?.release();
    owner = await ownClipboard([target, source], { pieces: true });
    return owner;
  };
  const release = async () => {
    await owner?.release();
    owner = null;
  };
  const paste = async () => assert.equal(await shell.control('key main <Control>v'), 'ok');

  const clickOn = (selector, button) => clickOnPage(shell, reports, 'main', selector, { button });
  // Clicks into a text box and waits for its caret (the focus leaves the box on a click outside).
  async function caretIn(selector) {
    await clickOn(selector);
    await until(async () => value(`document.activeElement === document.querySelector(${JSON.stringify(selector)})`),
      10000, `the caret in ${selector}`);
  }
  // Clicks on text that takes no focus, and waits until no text box has the caret.
  async function caretOut(selector) {
    await clickOn(selector);
    await until(async () => value('document.activeElement === document.body'), 10000, `no caret after a click on ${selector}`);
  }
  const toastShown = (text, what) => until(async () => (await value('window.__toasts')).includes(text), PASTE_LIMIT, what)
    .catch(async (error) => {
      throw new Error(`${error.message}; the page said ${JSON.stringify(await value('window.__toasts'))}, the window answered ${JSON.stringify(await value('window.__reads'))} to the pastes ${JSON.stringify(await value('window.__pastes'))}`);
    });
  // The window's answer to the `count`-th clipboard read of the page.
  const nthRead = async (count, what) => (await until(async () => {
    const reads = await value('window.__reads');
    return reads.length >= count ? reads : null;
  }, PASTE_LIMIT, what))[count - 1];
  // A picture of the page, and the colour at the centre of an element in it.
  async function shot(name) {
    fs.mkdirSync(OUTPUT_DIR, { recursive: true });
    const png = path.join(OUTPUT_DIR, `paste-${name}.png`);
    assert.equal(await shell.control(`snapshot main ${png}`), 'ok');
    return pngPixels(fs.readFileSync(png));
  }
  async function colourAt(pixels, selector) {
    const box = await value(`(() => {
      const r = document.querySelector(${JSON.stringify(selector)}).getBoundingClientRect();
      return { x: r.left + r.width / 2, y: r.top + r.height / 2, scale: window.devicePixelRatio || 1 };
    })()`);
    return pixels.pixel(Math.round(box.x * box.scale), Math.round(box.y * box.scale)).slice(0, 3);
  }
  // Waits until the page's picture shows `rgb` at the element's centre (an image fades in).
  async function showsColour(selector, rgb, name, what) {
    let last = null;
    await until(async () => {
      last = await colourAt(await shot(name), selector);
      return last.every((c, i) => Math.abs(c - rgb[i]) <= 12);
    }, PASTE_LIMIT, what).catch((error) => {
      throw new Error(`${error.message}: wanted ${rgb}, it showed ${last}`);
    });
  }

  await ask(RECORD);
  return {
    shell, ask, value, file, copy, copyInPieces, release, paste, clickOn, caretIn, caretOut, toastShown, nthRead,
    shot, showsColour,
  };
}

test('pictures pasted with Ctrl+V arrive in the composer, 图生图 and the canvas; text stays text; nothing readable is said', async (t) => {
  const {
    ask, value, file, copy, release, paste, clickOn, caretIn, caretOut, toastShown, nthRead, shot, showsColour,
  } = await pasteBench(t);

  const picture = file('picture.png', flatLargePng({ width: 120, height: 90, rgb: [200, 136, 68] }));
  const gtkPicture = file('gtk.png', flatLargePng({ width: 64, height: 48, rgb: [70, 90, 210] }));
  const bitmap = file('bitmap.bmp', flatBmp(72, 56, [40, 170, 90]));
  const broken = file('broken.png', Buffer.from('no picture in here'));
  const officeText = file('office.txt', OFFICE_TEXT);
  const officeHtml = file('office.html', `<meta charset="utf-8"><table><tr><td>${OFFICE_TEXT}</td></tr></table>`);
  const office = [`text/plain=${officeText}`, `text/html=${officeHtml}`, `image/png=${picture}`];

  // 0. The clipboard goes to the page only for the user's paste: a read of its own is refused.
  await copy(`image/png=${picture}`);
  await ask('window.quorvelDesktop.clipboardPaste().catch(() => null)');
  assert.deepEqual(await nthRead(1, 'the read without a paste'), { failed: '无效请求' });

  // 1. The start page's composer, caret in the prompt: a picture alone, copied by another program.
  await clickOn('#nav .nav-item[data-page="home"]');
  await caretIn('#hmComposerInput');
  await paste();
  await until(async () => (await value('document.getElementById("hmReferenceThumb").naturalWidth')) === 120,
    PASTE_LIMIT, 'the pasted picture in the composer');
  assert.equal(await value('document.getElementById("hmReference").hidden'), false, 'the reference chip shows');
  assert.equal(await value('document.getElementById("hmModelChip").textContent.trim()'), '图生图融合');
  assert.equal(await value('document.getElementById("hmComposerInput").value'), '', 'nothing went into the prompt');
  await showsColour('#hmReferenceThumb', [200, 136, 68], 'composer-picture', 'the composer to show the picture');

  // 2. An office copy (text, its markup and a picture) into the prompt is its text.
  await clickOn('#hmReferenceRemove');
  await until(async () => value('document.getElementById("hmReference").hidden'), 10000, 'the reference to go');
  await copy(...office);
  await caretIn('#hmComposerInput');
  await paste();
  assert.deepEqual(await nthRead(3, 'the office copy read'), { picture: true, text: OFFICE_TEXT, error: null });
  await until(async () => (await value('document.getElementById("hmComposerInput").value')) === OFFICE_TEXT,
    PASTE_LIMIT, 'the copied text in the prompt');
  // The read settled (above) before the page decided: nothing of the picture came.
  assert.equal(await value('document.getElementById("hmReference").hidden'), true, 'no reference picture');
  assert.notEqual(await value('document.getElementById("hmModelChip").textContent.trim()'), '图生图融合');
  await shot('composer-office-text');
  await ask('(() => { const i = document.getElementById("hmComposerInput"); i.value = ""; i.dispatchEvent(new Event("input")); return true; })()');

  // 3. 图生图 with the caret in its mention box: a picture only the toolkit can read (a BMP)
  // goes into the slot; an office copy is the box's text, which the web view alone would drop.
  await clickOn('#nav [data-page="img2img"]');
  const editor = '.outfit-page[data-kind="img2img"] .mention-editor';
  await caretIn(editor);
  await copy(`image/bmp=${bitmap}`);
  await paste();
  await until(async () => (await value('window.QuorvelToolPages.img2img.currentPersonDims?.width')) === 72,
    PASTE_LIMIT, 'the pasted bitmap in 图生图\'s slot');
  assert.equal(await value(`[...document.querySelectorAll('${editor} img')].filter((i) => !i.closest('.mention-pill')).length`), 0,
    'no picture inside the text');
  const slot = '.outfit-page[data-kind="img2img"] [data-slot="outfitPerson"] .outfit-upload-preview';
  await showsColour(slot, [40, 170, 90], 'img2img-bitmap', 'the slot to show the bitmap');
  await copy(...office);
  await caretIn(editor);
  await paste();
  await until(async () => (await value('document.getElementById("img2imgExtraPrompt").value')) === OFFICE_TEXT,
    PASTE_LIMIT, 'the copied text in the mention box');
  await nthRead(5, 'the second office copy read');
  assert.deepEqual(await value('Object.entries(window.QuorvelToolPages.img2img.files).filter(([, f]) => f).map(([id]) => id)'),
    ['outfitPerson'], 'no slot took the office copy\'s picture');
  assert.equal(await value('window.QuorvelToolPages.img2img.currentPersonDims?.width'), 72, 'the slot keeps its picture');
  await shot('img2img-office-text');

  // 4. The canvas, with no caret anywhere: a picture as GTK itself offers one.
  await clickOn('#nav .nav-item[data-id="edit"]');
  await caretOut('#settingsTitle');
  await copy('--picture', gtkPicture);
  await paste();
  await until(async () => (await value('[sourceFile?.name, document.getElementById("preview").naturalWidth].join()')) === '粘贴图片.png,64',
    PASTE_LIMIT, 'the pasted picture on the canvas');
  await showsColour('#preview', [70, 90, 210], 'canvas-picture', 'the canvas to show the picture');

  // 5. Nothing readable is said: a picture that is none, and a clipboard without one.
  await copy(`image/png=${broken}`);
  await paste();
  await toastShown('粘贴图片失败：无法读取剪贴板中的图片', 'the unreadable picture\'s message');
  await copy(`application/x-quorvel-note=${officeText}`);
  await paste();
  await toastShown('粘贴图片失败：剪贴板中没有图片', 'the empty clipboard\'s message');
  assert.equal(await value('sourceFile?.name'), '粘贴图片.png', 'the canvas keeps its picture');
  await shot('canvas-nothing-readable');

  // 6. The page's own 复制图片 of a result, pasted into the composer.
  await clickOn('#nav .nav-item[data-id="create"]');
  await clickOn('#resultThumbs .result-thumb');
  await clickOn('#resultThumbs .result-thumb', 3);
  await clickOn('[data-context-action="copy"]');
  await toastShown('图片已复制', 'the copy\'s toast');
  await release();
  await clickOn('#nav .nav-item[data-page="home"]');
  await caretIn('#hmComposerInput');
  await paste();
  await until(async () => (await value('document.getElementById("hmReferenceThumb").naturalWidth')) === 96,
    PASTE_LIMIT, 'the copied result in the composer');
  // The result's gradient at its middle.
  await showsColour('#hmReferenceThumb', [138, 174, 234], 'composer-own-copy', 'the composer to show the copied result');
});

// A photo's worth of bytes: noise, which no compressor shrinks, above a band of one colour along
// the bottom, so that a picture cut short lacks the band.
const BAND = [30, 160, 90];
function noisyPicture(width, height, band) {
  let seed = 2463534242;
  return encodePng({
    width,
    height,
    pixel: (x, y) => {
      if (y >= height - band) return BAND;
      seed ^= seed << 13;
      seed ^= seed >>> 17;
      seed ^= seed << 5;
      return [seed & 255, (seed >>> 8) & 255, (seed >>> 16) & 255];
    },
  });
}

// The same picture as a JPEG, written by the toolkit's own encoder (as an image program would).
function asJpeg(png, jpeg) {
  const run = spawnSync('/usr/bin/python3', ['-c', `
import sys, gi
gi.require_version("GdkPixbuf", "2.0")
from gi.repository import GdkPixbuf
GdkPixbuf.Pixbuf.new_from_file(sys.argv[1]).savev(sys.argv[2], "jpeg", ["quality"], ["95"])
`, png, jpeg], { encoding: 'utf8', timeout: 60000 });
  assert.equal(run.status, 0, `the JPEG was not written: ${run.stderr}`);
  return jpeg;
}

// The canvas's picture: its name, size, whether it has loaded, and the colour of a pixel in its
// bottom band (at a share of its width and height, whatever size the page shows it at).
const CANVAS_PICTURE = `(() => {
  const img = document.getElementById('preview');
  const bottom = () => {
    const c = document.createElement('canvas');
    c.width = img.naturalWidth;
    c.height = img.naturalHeight;
    const g = c.getContext('2d');
    g.drawImage(img, 0, 0);
    return [...g.getImageData(Math.floor(c.width / 2), Math.floor(c.height * 0.98), 1, 1).data];
  };
  return { name: sourceFile?.name, size: [img.naturalWidth, img.naturalHeight], loaded: img.complete,
    bottom: img.complete && img.naturalWidth ? bottom() : null };
})()`;

test('a PNG of 3 MB and a JPEG of it sent in pieces arrive whole on the canvas, their owner left free; a picture cut short is refused, never shown', async (t) => {
  const {
    value, file, copy, copyInPieces, paste, clickOn, caretOut, toastShown, nthRead, shot,
  } = await pasteBench(t);
  // What the user sees: the colour just above the bottom edge of the canvas's picture.
  const bandOnScreen = async (name) => {
    const pixels = await shot(name);
    const [x, y] = await value(`(() => {
      const r = document.getElementById('preview').getBoundingClientRect();
      const scale = window.devicePixelRatio || 1;
      return [Math.round((r.left + r.width / 2) * scale), Math.round((r.bottom - r.height * 0.02) * scale)];
    })()`);
    return pixels.pixel(x, y).slice(0, 3);
  };
  const near = (got, want) => want.every((c, i) => Math.abs(got[i] - c) <= 12);
  const shotPng = noisyPicture(1000, 1100, 100);
  assert.ok(shotPng.length > 3e6, `the picture is ${shotPng.length} bytes`);
  const large = file('shot.png', shotPng);
  await clickOn('#nav .nav-item[data-id="edit"]');
  await caretOut('#settingsTitle');

  // Sent in pieces of about 1 MiB, by a program that serves one requestor at a time.
  const owner = await copyInPieces('image/png', large);
  await paste();
  const arrived = await until(async () => {
    const now = await value(CANVAS_PICTURE);
    return now.name === '粘贴图片.png' && now.loaded && now.size[0] === 1000 ? now : null;
  }, PASTE_LIMIT, 'the pasted picture on the canvas');
  assert.deepEqual(arrived.size, [1000, 1100]);
  assert.deepEqual(arrived.bottom, [...BAND, 255], 'the picture\'s bottom band arrived');
  await until(async () => owner.output().includes(`sent ${shotPng.length}`), 10000, 'the owner to have sent the whole picture');
  // The page draws the decoded picture a frame or more after it has loaded.
  await until(async () => near(await bandOnScreen('canvas-large-in-pieces'), BAND), PASTE_LIMIT, 'the band to show along the picture\'s bottom');
  // The owner is free: the next paste is answered in full as the first was.
  await paste();
  assert.deepEqual(await nthRead(2, 'the second paste of the large picture'), { picture: true, text: null, error: null });
  await until(async () => owner.output().split('sent').length === 3, 10000, 'the owner to have sent it again');

  // The same picture as a JPEG, more than one piece, sent in pieces: decoded whole, down to its band.
  const jpeg = asJpeg(large, path.join(path.dirname(large), 'shot.jpg'));
  const jpegBytes = fs.readFileSync(jpeg);
  assert.ok(jpegBytes.length > 1048575, `the JPEG is ${jpegBytes.length} bytes`);
  const jpegOwner = await copyInPieces('image/jpeg', jpeg);
  await paste();
  await nthRead(3, 'the JPEG\'s paste');
  const fromJpeg = await until(async () => {
    const now = await value(CANVAS_PICTURE);
    return now.loaded && now.bottom && near(now.bottom, [...BAND, 255]) ? now : null;
  }, PASTE_LIMIT, 'the JPEG\'s bottom band on the canvas').catch(async (error) => {
    throw new Error(`${error.message}: the canvas holds ${JSON.stringify(await value(CANVAS_PICTURE))}`);
  });
  assert.deepEqual(fromJpeg.size, [1000, 1100]);
  await until(async () => jpegOwner.output().includes(`sent ${jpegBytes.length}`), 10000, 'the owner to have sent the whole JPEG');

  // A copy whose owner itself holds it cut short, PNG and JPEG: refused with the reason, and the
  // canvas keeps its picture.
  const cuts = [
    ['image/png', file('cut.png', shotPng.subarray(0, 1048575))],
    ['image/jpeg', file('cut.jpg', jpegBytes.subarray(0, 1048575))],
  ];
  for (const [target, cut] of cuts) {
    await copy(`${target}=${cut}`);
    await paste();
    await toastShown('粘贴图片失败：剪贴板中的图片不完整，请重新复制', `the cut ${target} to be refused`);
    await value('(() => { window.__toasts = []; return true; })()');
  }
  const kept = await value(CANVAS_PICTURE);
  assert.deepEqual([kept.size, kept.bottom], [fromJpeg.size, fromJpeg.bottom], 'the canvas keeps the whole picture');
  await until(async () => near(await bandOnScreen('canvas-cut-refused'), BAND), PASTE_LIMIT, 'the band to show still along the picture\'s bottom');
});

test('a page gets the clipboard once per paste key, and not once the key is old or the clipboard changed hands', async (t) => {
  const { ask, value, file, copy, paste, clickOn, caretIn, nthRead } = await pasteBench(t);
  const note = file('note.txt', OFFICE_TEXT);
  await copy(`text/plain=${note}`);
  await clickOn('#nav .nav-item[data-page="home"]');
  await caretIn('#hmComposerInput');
  // Text pasted into a text box comes with the paste: the page itself reads nothing.
  await paste();
  await until(async () => (await value('document.getElementById("hmComposerInput").value')) === OFFICE_TEXT,
    PASTE_LIMIT, 'the text pasted into the prompt');
  assert.deepEqual(await value('window.__reads'), [], 'no read of the page\'s own');

  const read = 'window.quorvelDesktop.clipboardPaste().catch(() => null)';
  await ask(read);
  assert.deepEqual(await nthRead(1, 'a read right after the key'), { picture: false, text: OFFICE_TEXT, error: null });
  await ask(read);
  assert.deepEqual(await nthRead(2, 'a second read after the same key'), { failed: '无效请求' });

  // A key whose read was never made lapses once its time is over.
  await paste();
  await sleep(PASTE_KEY_WINDOW + 1000);
  await ask(read);
  assert.deepEqual(await nthRead(3, 'a read once the key is old'), { failed: '无效请求' });

  // Nor is what another program copies after the key the key's: a read then gets nothing. (The
  // key's own paste is let land first: an owner gone while the web view reads it stalls the page.)
  const typed = await value('document.getElementById("hmComposerInput").value');
  await paste();
  await until(async () => (await value('document.getElementById("hmComposerInput").value')) !== typed,
    PASTE_LIMIT, 'the text pasted again');
  await copy(`text/plain=${file('later.txt', '后来复制的口令')}`);
  await ask(read, PASTE_LIMIT);
  assert.deepEqual(await nthRead(4, 'a read after a later copy'), { failed: '无效请求' });
});

// The shell's memory now (resident, in bytes).
function residentBytes(pid) {
  const line = fs.readFileSync(`/proc/${pid}/status`, 'utf8').split('\n').find((l) => l.startsWith('VmRSS:'));
  return Number(line.replace(/\D+/g, '')) * 1024;
}

// A PNG whose header promises `width` × `height` pixels, with a few bytes of image data after it.
function promisingPng(width, height) {
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(width, 0);
  ihdr.writeUInt32BE(height, 4);
  ihdr.set([8, 2, 0, 0, 0], 8);
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    pngChunk('IHDR', ihdr), pngChunk('IDAT', zlib.deflateSync(Buffer.alloc(4096))), pngChunk('IEND', Buffer.alloc(0)),
  ]);
}

test('hostile clipboard owners get a clear message within the read\'s limit, the shell\'s memory stays bounded, their transfers end, and the next paste works', async (t) => {
  const {
    shell, value, file, copy, paste, clickOn, caretOut, toastShown, nthRead,
  } = await pasteBench(t);
  // The shell takes at most 18 MiB of a picture, and holds it a few times over as it judges it
  // and hands it on: far below what an endless copy would make it hold.
  const MEMORY_BOUND = 200 * 1024 * 1024;
  const TOO_LARGE = '粘贴图片失败：图片超过 18 MB';
  const TIMED_OUT = '粘贴图片失败：读取剪贴板超时，请重试';
  const photo = noisyPicture(1000, 1100, 100);
  const shotFile = file('shot.png', photo);
  const hugeFile = file('huge.png', encodePng({
    width: 64, height: 64, pixel: () => BAND, chunks: [pngChunk('quXx', Buffer.alloc(30 * 1024 * 1024, 7))],
  }));
  const promiseFile = file('promise.png', promisingPng(100000, 100000));
  const TEXT_BYTES = 10 * 1024 * 1024;
  const textFile = file('long.txt', Buffer.alloc(TEXT_BYTES, 'a'));
  const cases = [
    { name: 'an owner that sends pieces forever', pieces: ['--forever', 'image/png', shotFile], toast: TOO_LARGE, owner: /dropped after \d+/ },
    { name: 'an owner that stalls mid-transfer', pieces: ['--stall-after', '2000000', 'image/png', shotFile], toast: TIMED_OUT, owner: /dropped after \d+/ },
    { name: 'an owner that dies mid-transfer', pieces: ['--die-after', '2000000', 'image/png', shotFile], toast: TIMED_OUT, owner: /died after \d+/ },
    { name: 'a picture of 30 MB', pieces: ['image/png', hugeFile], toast: TOO_LARGE, owner: new RegExp(`sent ${fs.statSync(hugeFile).size}`) },
    { name: 'a header that claims 100,000 × 100,000 pixels', copy: [`image/png=${promiseFile}`], toast: '粘贴图片失败：图片超过 2000 万像素' },
    { name: 'text of 10 MB', pieces: ['UTF8_STRING', textFile], owner: new RegExp(`sent ${TEXT_BYTES}`), text: 1024 * 1024 },
    { name: 'a huge announced size', pieces: ['--announce', '4000000000', 'image/png', shotFile], picture: [1000, 1100], owner: new RegExp(`sent ${photo.length}`) },
  ];

  await clickOn('#nav .nav-item[data-id="edit"]');
  await caretOut('#settingsTitle');
  let reads = 0;
  for (const c of cases) {
    await value('(() => { window.__toasts = []; return true; })()');
    const before = residentBytes(shell.child.pid);
    let most = before;
    const owner = c.pieces ? await ownClipboard(c.pieces, { pieces: true }) : await copy(...c.copy);
    t.after(() => owner.release());
    // Watched all along: an endless copy held whole would take the machine's memory.
    const watch = setInterval(() => {
      most = Math.max(most, residentBytes(shell.child.pid));
      if (most - before > MEMORY_BOUND) owner.release();
    }, 200);
    try {
      await paste();
      reads += 1;
      const answer = await nthRead(reads, `the read of ${c.name}`);
      if (c.toast) await toastShown(c.toast, `the message for ${c.name}`);
      if (c.text) assert.equal(await value(`window.__reads[${reads - 1}].text?.length`), c.text, `${c.name}: its text, cut`);
      if (c.picture) {
        assert.deepEqual(answer, { picture: true, text: null, error: null }, c.name);
        await until(async () => {
          const now = await value(CANVAS_PICTURE);
          return now.loaded && now.size.join() === c.picture.join() && now.bottom?.join() === [...BAND, 255].join();
        }, PASTE_LIMIT, `the picture of ${c.name} whole on the canvas`);
      }
      // The transfer ends: taken whole, or dropped by the shell once it is of no use.
      if (c.owner) {
        await until(async () => c.owner.test(owner.output()) || most - before > MEMORY_BOUND, 60000,
          `the transfer of ${c.name} to end`).catch((error) => {
          throw new Error(`${error.message}: the owner said ${JSON.stringify(owner.output())}`);
        });
      }
      assert.ok(most - before <= MEMORY_BOUND, `${c.name}: the shell grew by ${Math.round((most - before) / 1048576)} MiB`);
      assert.doesNotMatch(owner.output(), /stuck/, c.name);
    } finally {
      clearInterval(watch);
      await owner.release();
    }
  }
  // The shell is not left wedged: an honest copy pastes as ever.
  const good = file('good.png', flatLargePng({ width: 120, height: 90, rgb: [200, 136, 68] }));
  await copy(`image/png=${good}`);
  await paste();
  await until(async () => (await value(CANVAS_PICTURE)).size.join() === '120,90', PASTE_LIMIT, 'an honest picture after the hostile ones');
});

test('a paste key held down over a slow owner shares the read in flight: the owner is asked once, every paste answered', async (t) => {
  const { shell, ask, value, file, paste, clickOn, caretOut, nthRead } = await pasteBench(t);
  const shotFile = file('shot.png', noisyPicture(1000, 1100, 100));
  await clickOn('#nav .nav-item[data-id="edit"]');
  await caretOut('#settingsTitle');
  // The page's calls for a read, counted as they leave it.
  await ask(`(() => {
    window.__asks = 0;
    const read = window.quorvelDesktop.clipboardPaste;
    window.quorvelDesktop.clipboardPaste = () => { window.__asks += 1; return read(); };
    return true;
  })()`);
  // An owner that never sends a piece: the read stays in flight until its clock.
  const owner = await ownClipboard(['--stall-after', '0', 'image/png', shotFile], { pieces: true });
  t.after(() => owner.release());
  // The key's auto-repeat: each press a paste of the page, whose read is asked for before the
  // next press comes.
  const REPEATS = 4;
  for (let i = 1; i <= REPEATS; i += 1) {
    await paste();
    await until(async () => (await value('window.__asks')) === i, PASTE_LIMIT, `the read of press ${i} asked for`);
    await sleep(300);
  }
  const reads = await nthRead(REPEATS, 'an answer to every repeated paste').then(() => value('window.__reads'));
  assert.deepEqual(reads, Array(REPEATS).fill({ failed: '读取剪贴板超时，请重试' }), 'each paste told why nothing came');
  assert.equal(owner.output().split('\n').filter((l) => l === 'asked').length, 1,
    `one transfer for the held key: the owner said ${JSON.stringify(owner.output())}`);
  assert.equal(shell.child.exitCode, null);
});
