'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const zlib = require('node:zlib');
const { loadScripts } = require('./lib/load_script');
const { createDocument } = require('./lib/fake_dom');

const quiet = { ...console, warn() {}, info() {} };
const controls = (globals = {}) => loadScripts(['web/ui-controls.js'], { console: quiet, ...globals }).UiControls;

test('download stamps and names', () => {
  const { downloadStamp, downloadName } = controls();
  const when = new Date(2026, 0, 2, 3, 4, 5);
  assert.equal(downloadStamp(when), '2026-01-02-030405');
  for (const [source, want] of [
    ['photo.WEBP', 'webp'],
    ['/api/image?type=output&filename=Quorvel_00012_.webp&subfolder=', 'webp'],
    ['https://example.test/a/b.JPG?x=1#frag', 'jpg'],
    ['picture.jpeg', 'jpeg'],
    ['archive.tar', 'png'],
    ['', 'png'],
    ['blob:http://127.0.0.1:8795/1234', 'png'],
  ]) assert.equal(downloadName(source, when), `quorvel-2026-01-02-030405.${want}`, source);
});

const CRC_TABLE = Array.from({ length: 256 }, (_, n) => {
  let c = n;
  for (let k = 0; k < 8; k += 1) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  return c >>> 0;
});
function crc(buf) {
  let c = 0xffffffff;
  for (const b of buf) c = CRC_TABLE[(c ^ b) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}

// A PNG made of the signature, IHDR, the given chunks, IDAT and IEND.
function png(chunks = []) {
  const chunk = (type, data) => {
    const body = Buffer.concat([Buffer.from(type, 'latin1'), data]);
    const out = Buffer.alloc(12 + data.length);
    out.writeUInt32BE(data.length, 0);
    body.copy(out, 4);
    out.writeUInt32BE(crc(body), 8 + data.length);
    return out;
  };
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(1, 0);
  ihdr.writeUInt32BE(1, 4);
  ihdr[8] = 8;
  ihdr[9] = 2;
  const idat = zlib.deflateSync(Buffer.from([0, 255, 0, 0]));
  return Buffer.concat([Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]), chunk('IHDR', ihdr),
    ...chunks.map(([type, data]) => chunk(type, data)), chunk('IDAT', idat), chunk('IEND', Buffer.alloc(0))]);
}

const bytesOf = async (blob) => Buffer.from(await blob.arrayBuffer());

test('tagPngSrgb inserts one sound iCCP chunk after IHDR of an untagged PNG', async () => {
  const { tagPngSrgb } = controls();
  const source = png([['tEXt', Buffer.from('prompt\0cat', 'latin1')]]);
  const tagged = await bytesOf(await tagPngSrgb(new Blob([source], { type: 'image/png' })));
  assert.deepEqual(tagged.subarray(0, 33), source.subarray(0, 33));
  assert.deepEqual(tagged.subarray(tagged.length - (source.length - 33)), source.subarray(33));
  const length = tagged.readUInt32BE(33);
  const chunk = tagged.subarray(33, 33 + 12 + length);
  assert.equal(chunk.subarray(4, 8).toString('latin1'), 'iCCP');
  assert.equal(chunk.subarray(8, 14).toString('latin1'), 'sRGB\0\0');
  const profile = zlib.inflateSync(chunk.subarray(14, 8 + length));
  assert.equal(profile.readUInt32BE(0), profile.length, 'ICC header size matches');
  assert.equal(profile.subarray(36, 40).toString('latin1'), 'acsp');
  assert.equal(profile.subarray(16, 20).toString('latin1'), 'RGB ');
  assert.equal(crc(chunk.subarray(4, 8 + length)), chunk.readUInt32BE(8 + length));
});

test('tagPngSrgb leaves tagged, foreign and broken blobs as they were', async () => {
  const { tagPngSrgb } = controls();
  const withSrgb = new Blob([png([['sRGB', Buffer.from([0])]])], { type: 'image/png' });
  const withIccp = new Blob([png([['iCCP', Buffer.from('x\0\0')]])], { type: 'image/png' });
  const jpeg = new Blob([png()], { type: 'image/jpeg' });
  const short = new Blob([Buffer.alloc(20)], { type: 'image/png' });
  const notPng = new Blob([Buffer.alloc(64, 1)], { type: 'image/png' });
  const cut = new Blob([png().subarray(0, 40)], { type: 'image/png' });
  for (const blob of [withSrgb, withIccp, jpeg, short, notPng, cut]) assert.equal(await tagPngSrgb(blob), blob);
});

test('download preferences: read on a local host only, enabled only with a folder', async () => {
  const calls = [];
  const fetchStub = async (url, init) => {
    calls.push([url, init && init.cache]);
    return new Response(JSON.stringify({ enabled: true, download_dir: '/home/u/下载' }), { status: 200 });
  };
  const local = controls({ location: { hostname: '127.0.0.1', origin: 'http://127.0.0.1:8795' }, fetch: fetchStub });
  assert.equal(local.isAutoDownloadEnabled(), false);
  assert.deepEqual({ ...(await local.refreshDownloadSettings()) }, { enabled: true, download_dir: '/home/u/下载' });
  assert.deepEqual(calls, [['/api/download-settings', 'no-store']]);
  assert.equal(local.isAutoDownloadEnabled(), true);
  // A folder switched on but gone (the backend reports it off, with `folder_missing`) still takes
  // the saves, so the backend says it is gone instead of a save dialog asking where.
  for (const [record, enabled] of [[{ enabled: 'true', download_dir: '/x' }, false], [{ enabled: true, download_dir: ' ' }, false],
    [{ enabled: false, folder_missing: true, download_dir: '/gone' }, true], [{ enabled: false, folder_missing: false, download_dir: '/off' }, false],
    [{ enabled: false, folder_missing: true, download_dir: '' }, false], [{ enabled: true, download_dir: '/y' }, true]]) {
    assert.equal(local.setDownloadSettings(record).enabled, enabled, JSON.stringify(record));
  }
  assert.equal(local.setDownloadSettings('nonsense').download_dir, '/y');

  const remote = controls({ location: { hostname: '192.168.1.9', origin: 'http://192.168.1.9:8795' }, fetch: fetchStub });
  calls.length = 0;
  await remote.refreshDownloadSettings();
  assert.deepEqual(calls, []);
  remote.setDownloadSettings({ enabled: true, download_dir: '/z' });
  assert.equal(remote.isAutoDownloadEnabled(), false, 'a network client never auto-saves');

  const failing = controls({ location: { hostname: 'localhost' }, fetch: async () => { throw new TypeError('Failed to fetch'); } });
  assert.deepEqual({ ...(await failing.refreshDownloadSettings()) }, { enabled: false, download_dir: '' });
});

// A page on the local host; `extra` adds globals. The links it hands over (to the browser or
// the desktop window) are recorded in `handed`; the window's reports come through `settle`.
function savingPage(extra = {}) {
  const events = new EventTarget();
  const toasts = [];
  const handed = [];
  const document = createDocument();
  document.addEventListener('click', (event) => handed.push({ name: event.target.getAttribute('download'), url: event.target.href }));
  const ui = controls({
    location: { hostname: '127.0.0.1', origin: 'http://127.0.0.1:8795', href: 'http://127.0.0.1:8795/' },
    document,
    showToast: (text) => toasts.push(text),
    addEventListener: events.addEventListener.bind(events),
    ...extra,
  });
  const settle = (detail) => events.dispatchEvent(new CustomEvent('quorvel:download-settled', { detail }));
  return { ui, toasts, handed, settle };
}
const turn = () => new Promise((resolve) => setTimeout(resolve, 0));

test('in the desktop window a download is called saved only when the window reports it saved', async () => {
  const { ui, toasts, handed, settle } = savingPage({ quorvelDesktop: { reportsDownloads: true } });
  const ends = [
    ui.saveDownload(new Blob(['x']), 'quorvel-2026-01-02-030405.png', '图片已保存'),
    ui.saveDownload('/api/image?filename=x.png&type=output', 'quorvel-2026-01-02-030406.png', '已导出'),
    ui.saveDownload(new Blob(['y']), 'quorvel-2026-01-02-030407.png', '图片已保存'),
  ];
  assert.deepEqual(handed.map((h) => h.name), ['quorvel-2026-01-02-030405.png', 'quorvel-2026-01-02-030406.png', 'quorvel-2026-01-02-030407.png']);
  assert.match(handed[0].url, /^blob:/);
  await turn();
  assert.deepEqual(toasts, [], 'nothing is said before the window answers');
  settle({ url: handed[0].url, name: handed[0].name, cancelled: true, saved: false });
  assert.deepEqual(toasts, [], 'a cancelled save says nothing');
  settle({ url: 'http://127.0.0.1:8795/api/image?filename=x.png&type=output', saved: true, file: 'x.png' });
  settle({ url: 'blob:http://127.0.0.1:8795/other', saved: true, file: 'quorvel-2.png' });
  settle({ url: handed[2].url, saved: false, cancelled: false, error: '无法写入所选位置' });
  assert.deepEqual(toasts, ['已导出', '已保存：quorvel-2.png', '保存失败：无法写入所选位置']);
  assert.deepEqual(await Promise.all(ends), ['cancelled', 'saved', 'failed']);

  // A browser keeps the file among its own downloads: the page can say no more than that it
  // handed it over.
  const browser = savingPage();
  assert.equal(await browser.ui.saveDownload(new Blob(['z']), 'quorvel-diagnostics-20260102-030405.zip', '已导出排查包（已自动脱敏密钥）'), 'handed');
  assert.deepEqual([browser.handed.length, browser.toasts], [1, ['已导出排查包（已自动脱敏密钥）']]);
});

test('into the default folder a save is called saved only once the backend wrote it; a failure says only why', async () => {
  // The backend's save replies are held until the test answers them.
  const replies = [];
  const posted = [];
  const fetchStub = (url, init) => {
    if (url !== '/api/save-download') return Promise.resolve(new Response('{}', { status: 404 }));
    posted.push({ name: decodeURIComponent(init.headers['X-Download-Filename'] || ''), body: init.body });
    return new Promise((resolve) => replies.push(resolve));
  };
  const answer = (status, value) => replies.shift()(new Response(JSON.stringify(value), { status, headers: { 'Content-Type': 'application/json' } }));
  const rows = [
    ['saved', 200, { ok: true, filename: 'quorvel-diagnostics-20260102-030405 (1).zip' }, '已保存至默认下载目录：quorvel-diagnostics-20260102-030405 (1).zip'],
    ['the folder deleted', 400, { error: '默认下载目录不存在，请在「设置 → 文件位置」中重新选择' }, '默认下载目录不存在，请在「设置 → 文件位置」中重新选择'],
    ['the folder read-only', 400, { error: '保存失败，请检查默认下载目录权限或磁盘空间' }, '保存失败，请检查默认下载目录权限或磁盘空间'],
  ];
  for (const desktop of [false, true]) {
    for (const [what, status, reply, said] of rows) {
      const page = savingPage({ fetch: fetchStub, ...(desktop ? { quorvelDesktop: { reportsDownloads: true } } : {}) });
      page.ui.setDownloadSettings({ enabled: true, download_dir: '/home/u/下载' });
      const blob = new Blob(['PK bundle']);
      const end = page.ui.saveDownload(blob, 'quorvel-diagnostics-20260102-030405.zip', '已导出排查包（已自动脱敏密钥）');
      while (!replies.length) await turn();
      assert.equal(posted.at(-1).name, 'quorvel-diagnostics-20260102-030405.zip');
      assert.equal(posted.at(-1).body, blob, 'the bundle itself is posted');
      assert.deepEqual(page.toasts, [], `${what}: nothing is said while the file is being written`);
      answer(status, reply);
      assert.equal(await end, status === 200 ? 'saved' : 'failed', what);
      assert.deepEqual(page.toasts, [said], `${what}${desktop ? ' (desktop)' : ''}`);
      assert.deepEqual(page.handed, [], 'nothing is handed to the browser or the window');
    }
  }
});

test('a pasted web address is fetched through the backend', async () => {
  const sent = [];
  const fetchStub = async (url, init) => {
    sent.push([url, JSON.parse(init.body)]);
    if (init.body.includes('bad')) return new Response(JSON.stringify({ error: '网络图片太大' }), { status: 400 });
    if (init.body.includes('gone')) return new Response('', { status: 502 });
    return new Response(png(), { status: 200, headers: { 'Content-Type': 'image/png' } });
  };
  const { resolveClipboardImage } = controls({ fetch: fetchStub });
  const file = await resolveClipboardImage({ url: 'https://example.test/a.png' });
  assert.equal(file.name, '网络图片.png');
  assert.equal(file.type, 'image/png');
  assert.deepEqual(sent[0], ['/api/paste-web-image', { url: 'https://example.test/a.png' }]);
  await assert.rejects(resolveClipboardImage({ url: 'https://example.test/bad.png' }), { message: '网络图片太大' });
  await assert.rejects(resolveClipboardImage({ url: 'https://example.test/gone.png' }), { message: '无法读取网络图片' });
  assert.equal(await resolveClipboardImage(null), null);
  const jpeg = new File([Buffer.alloc(4)], 'a.jpg', { type: 'image/jpeg' });
  assert.equal(await resolveClipboardImage(jpeg), jpeg);
  const huge = { type: 'image/bmp', size: 18 * 1024 * 1024 + 1 };
  await assert.rejects(resolveClipboardImage(huge), { message: '图片超过 18 MB' });
});

test('clipboard data gives a file, one HTML image, a URI list line or an image address', () => {
  const { clipboardImage } = controls();
  const data = (values, files = [], items = []) => ({ items, files, getData: (type) => values[type] || '' });
  const paste = (clipboardData, target = null) => ({ clipboardData, target });
  const file = { type: 'image/png', name: 'x.png' };
  assert.equal(clipboardImage(paste(data({}, [], [{ kind: 'file', type: 'image/png', getAsFile: () => file }]))), file);
  assert.equal(clipboardImage(paste(data({}, [{ type: 'text/plain' }, file]))), file);
  assert.equal(clipboardImage(paste(data({ 'text/uri-list': '# comment\n\nhttps://example.test/p.webp\n' }))).url, 'https://example.test/p.webp');
  assert.equal(clipboardImage(paste(data({ 'text/plain': 'https://example.test/p.JPG?size=2' }))).url, 'https://example.test/p.JPG?size=2');
  assert.equal(clipboardImage(paste(data({ 'text/plain': 'see https://example.test/p.jpg' }))), null);
  assert.equal(clipboardImage(paste(data({ 'text/uri-list': 'ftp://example.test/p.png' }))), null);
  assert.equal(clipboardImage(paste(null)), null);
  const input = { closest: (selector) => (selector.includes('textarea') ? {} : null) };
  assert.equal(clipboardImage(paste(data({}, [file]), input)), null);
  assert.equal(clipboardImage(paste(data({}, [file]), input), { allowInputTarget: true }), file);
});

test('in the desktop window a paste carrying no picture leaves the clipboard to the window; outside text an empty one is said', () => {
  // The web view hands over a picture alone as an empty paste, and an office copy (text, its
  // markup and a picture) as its markup alone.
  const data = (values, files = []) => ({ items: [], files, types: Object.keys(values), getData: (type) => values[type] || '' });
  const field = { closest: (selector) => (selector.includes('textarea') ? {} : null) };
  const file = { type: 'image/png', name: 'x.png' };
  const office = { 'text/html': '<td>表格内容</td>' };
  const said = { desktop: true, inField: false, quiet: false };
  const unsaid = { desktop: true, inField: false, quiet: true };
  const textBox = { desktop: true, inField: true, quiet: true };
  const cases = [
    ['a picture alone', data({}), null, {}, said],
    ['an office copy', data(office), null, {}, unsaid],
    ['text alone', data({ 'text/plain': '一只猫' }), null, {}, unsaid],
    ['a picture alone, caret in a text box', data({}), field, { inputTargetFiles: true }, textBox],
    ['an office copy, caret in a text box', data(office), field, { inputTargetFiles: true }, textBox],
    ['a picture alone, in a text box that takes pictures', data({}), field, { allowInputTarget: true }, unsaid],
    ['text, caret in a text box', data({ 'text/plain': '表格内容' }), field, { inputTargetFiles: true }, null],
    ['a picture alone in a text box that takes none', data({}), field, {}, null],
    ['a picture the paste carries', data({}, [file]), null, {}, file],
    ['an image address', data({ 'text/plain': 'https://example.test/p.png' }), null, {}, { url: 'https://example.test/p.png' }],
  ];
  const inWindow = controls({ quorvelDesktop: { clipboardPaste: async () => null } });
  for (const [what, clipboard, target, options, want] of cases) {
    const got = inWindow.clipboardImage({ clipboardData: clipboard, target }, options);
    assert.deepEqual(got && typeof got === 'object' && !got.name ? { ...got } : got, want, what);
  }
  // A browser's paste carries its picture itself: nothing is left to read there.
  const inBrowser = controls();
  for (const [what, clipboard, target, options] of cases.slice(0, 6)) {
    assert.equal(inBrowser.clipboardImage({ clipboardData: clipboard, target }, options), null, `browser: ${what}`);
  }
});

test('the desktop window\'s clipboard: a picture resolves as a pasted PNG, text in a text box stays text, or it says why', async () => {
  const pngBytes = png();
  const picture = `data:image/png;base64,${pngBytes.toString('base64')}`;
  let reads = 0;
  let answer = null;
  const window = controls({ quorvelDesktop: { clipboardPaste: async () => { reads += 1; return answer(); } } });
  const empty = { items: [], files: [], types: [], getData: () => '' };
  const field = { closest: (selector) => (selector.includes('textarea') ? {} : null) };
  // A paste outside and one inside a text box; each event is read once, whoever asks.
  const paste = (target) => {
    const event = { clipboardData: empty, target };
    return [event, window.clipboardImage(event, { inputTargetFiles: true })];
  };
  const reply = (fields) => ({ picture: null, text: null, error: null, ...fields });

  answer = () => reply({ picture });
  const [event, outside] = paste(null);
  const file = await window.resolveClipboardImage(outside);
  assert.deepEqual([file.name, file.type], ['粘贴图片.png', 'image/png']);
  assert.deepEqual(await bytesOf(file), pngBytes);
  assert.equal(await window.desktopPasteText(event), '');
  assert.equal(reads, 1, 'the picture and the text box share the one read');

  for (const [what, fields, target, want] of [
    ['an office copy outside text: its picture', { picture, text: '表格内容' }, null, 'file'],
    ['an office copy in a text box: its text', { picture, text: '表格内容' }, field, null],
    ['a picture alone in a text box', { picture }, field, 'file'],
    ['nothing, in a text box', {}, field, null],
    ['too large a picture beside text, in a text box', { text: '表格内容', error: '图片超过 18 MB' }, field, null],
  ]) {
    answer = () => reply(fields);
    const got = await window.resolveClipboardImage(paste(target)[1]);
    assert.equal(got === null ? null : got.type === 'image/png' && 'file', want, what);
  }
  for (const [what, read, message] of [
    ['nothing outside text', () => reply({}), '剪贴板中没有图片'],
    ['the window\'s reason', () => reply({ error: '图片超过 2000 万像素' }), '图片超过 2000 万像素'],
    ['the window\'s refusal', () => Promise.reject('读取剪贴板超时，请重试'), '读取剪贴板超时，请重试'],
    ['a technical refusal', () => Promise.reject('command desktop_clipboard_paste not allowed'), '无法读取剪贴板中的图片'],
    ['an address that is no PNG', () => reply({ picture: 'data:text/html,<b>x</b>' }), '无法读取剪贴板中的图片'],
  ]) {
    answer = read;
    await assert.rejects(window.resolveClipboardImage(paste(null)[1]), { message }, what);
  }

  // A text box that inserts pastes itself gets the copy's text the web view dropped.
  answer = () => reply({ picture, text: '表格内容' });
  assert.equal(await window.desktopPasteText({ clipboardData: empty }), '表格内容');
  answer = () => Promise.reject('无效请求');
  assert.equal(await window.desktopPasteText({ clipboardData: empty }), '');
  const typed = { ...empty, types: ['text/plain'], getData: (type) => (type === 'text/plain' ? '一只猫' : '') };
  assert.equal(window.desktopPasteText({ clipboardData: typed }), null, 'text the paste carries is the box\'s own');
  assert.equal(controls().desktopPasteText({ clipboardData: empty }), null, 'a browser has no window to ask');
});

test('a paste into a text field gives a picture only when it carries an image file and no text', () => {
  const { clipboardImage } = controls();
  const data = (values, files = []) => ({ items: [], files, getData: (type) => values[type] || '' });
  const field = { closest: (selector) => (selector.includes('textarea') ? {} : null) };
  const file = { type: 'image/png', name: 'x.png' };
  const options = { inputTargetFiles: true };
  for (const [what, clipboard, want] of [
    ['a picture alone', data({}, [file]), file],
    ['a picture with blank text', data({ 'text/plain': ' \n' }, [file]), file],
    ['a picture with the markup of a copied image', data({ 'text/html': '<img src="https://example.test/p.png">' }, [file]), file],
    ['a picture beside text (an office copy)', data({ 'text/plain': '表格内容' }, [file]), null],
    ['an image address as text', data({ 'text/plain': 'https://example.test/p.png' }), null],
    ['one image in pasted markup', data({ 'text/html': '<img src="https://example.test/p.png">' }), null],
    ['a file that is no image', data({}, [{ type: 'text/plain', name: 'a.txt' }]), null],
  ]) assert.equal(clipboardImage({ clipboardData: clipboard, target: field }, options), want, what);
  // Outside a text field the option changes nothing: an address still counts.
  assert.equal(clipboardImage({ clipboardData: data({ 'text/plain': 'https://example.test/p.png' }), target: null }, options).url, 'https://example.test/p.png');
});
