// Result pictures and a history answered by the test, for pages that show past results
// without running the engine: the page's own history, thumbnail and picture requests are
// answered from here.
import { gradientPng } from './png_fixture.mjs';

// Tall ones (a source and its result), a small and a wide one.
export const PICTURES = {
  'tall.png': gradientPng({ width: 600, height: 1400, rgb: [200, 80, 80] }),
  'tall-source.png': gradientPng({ width: 600, height: 1400, rgb: [60, 120, 220] }),
  'small.png': gradientPng({ width: 200, height: 150, rgb: [80, 200, 80] }),
  'small-source.png': gradientPng({ width: 200, height: 150, rgb: [60, 120, 220] }),
  'wide.png': gradientPng({ width: 1600, height: 900, rgb: [80, 200, 80] }),
  'wide-source.png': gradientPng({ width: 1600, height: 900, rgb: [60, 120, 220] }),
};

/** Serves PICTURES under /fake/ and answers the history (and its thumbnails) with `items`. */
export async function servePictures(page, base, items) {
  const picture = (url) => PICTURES[new URL(url).pathname.split('/').pop()] || PICTURES['small.png'];
  await page.route(`${base}/fake/*`, (route) => route.fulfill({ contentType: 'image/png', body: picture(route.request().url()) }));
  await page.route(`${base}/api/thumbnail?*`, (route) => {
    const name = new URL(route.request().url()).searchParams.get('filename') || '';
    const item = items.find((i) => i.filename === name);
    return route.fulfill({ contentType: 'image/png', body: picture(new URL(item ? item.url : '/fake/small.png', base).href) });
  });
  await page.route(`${base}/api/history?*`, (route) => {
    const kind = new URL(route.request().url()).searchParams.get('kind');
    return route.fulfill({ json: { items: items.filter((i) => !kind || i.kind === kind) } });
  });
}

/** Three results of `kind` (tall, small, wide) with their sources; `extra` goes into each record. */
export const resultItems = (kind, extra = {}) => ['tall', 'small', 'wide'].map((name, i) => ({
  filename: `Quorvel_${kind}_${name}_${i}.png`, url: `/fake/${name}.png`, kind, source_url: `/fake/${name}-source.png`, prompt: '示例', ...extra,
}));
