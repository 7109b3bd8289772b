// Reaching the ends of menus with the pointer, for the small-window menu suites: a menu opened
// with a click on its trigger, the wheel turned over it to its end, and an entry clicked at its
// centre (it must show inside the window, and be what the pointer finds there).
import assert from 'node:assert/strict';
import { pointerClick, wheelAndClick } from './reach.mjs';
import { LIMITS, waitFor } from './wait.mjs';

// The window sizes: 640 × 400 (a 1280 × 800 window at 200 % zoom), 800 × 600 and 1024 × 640.
export const MENU_SIZES = [
  { width: 640, height: 400, scale: 2 },
  { width: 800, height: 600 },
  { width: 1024, height: 640 },
];

export const frames = (page) => page.evaluate(() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done))));
export const shows = (locator) => locator.evaluate((el) => el.getClientRects().length > 0 && getComputedStyle(el).visibility !== 'hidden');

// The strips of results under the viewers: a menu opens in the room above them.
const STRIPS = '#resultToolbar, .outfit-history';

/**
 * The strips below `menu`'s trigger (below its top without one) that it lies over, by id or
 * class: a strip above the trigger belongs to another part of the page.
 */
async function stripsCovered(menu, trigger) {
  const from = trigger ? await trigger.evaluate((el) => el.getBoundingClientRect().bottom) : null;
  return menu.evaluate((el, [selector, below]) => {
    const m = el.getBoundingClientRect();
    const line = below ?? m.top;
    return [...document.querySelectorAll(selector)].filter((strip) => {
      if (!strip.getClientRects().length) return false;
      const s = strip.getBoundingClientRect();
      return s.width >= 1 && s.height >= 1 && s.top >= line - 1 && s.top < m.bottom - 1 && s.left < m.right && s.right > m.left;
    }).map((strip) => strip.id || strip.className);
  }, [STRIPS, from]);
}

/**
 * Opens `menu` with a pointer click on `trigger` (or by `open()`), checks that it lies over no strip of
 * results below it, turns the wheel over the menu until it
 * scrolls no further (up with `toStart`), and clicks `item` with the pointer: it must show
 * inside the window and be what the pointer finds at its centre. `shot(name)` takes a
 * screenshot: of the menu at its end when `name` is given, and of the page when this fails.
 * Answers the entry's text.
 */
export async function pickFromMenu(page, { trigger, open, menu, item, toStart = false, name, what, shot }) {
  try {
    if (open) await open();
    else await wheelAndClick(page, trigger, `${what}: the menu's trigger`);
    await waitFor(`${what}: the menu to open`, () => shows(menu), LIMITS.action);
    await frames(page);
    const over = await stripsCovered(menu, open ? null : trigger);
    assert.deepEqual(over, [], `${what}: the menu stays above the strip of results below it`);
    const centre = await menu.evaluate((el) => {
      const r = el.getBoundingClientRect();
      const top = Math.max(0, r.top);
      const bottom = Math.min(innerHeight, r.bottom);
      return { x: r.left + r.width / 2, y: (top + bottom) / 2 };
    });
    await page.mouse.move(centre.x, centre.y);
    for (let turn = 0; turn < 20; turn += 1) {
      const at = await menu.evaluate((el) => el.scrollTop);
      await page.mouse.wheel(0, toStart ? -200 : 200);
      await frames(page);
      if (await menu.evaluate((el) => el.scrollTop) === at) break;
    }
    if (name) await shot(name);
    const label = (await item.textContent()).trim();
    await pointerClick(page, item, `${what}: ${label}, the ${toStart ? 'first' : 'last'} entry`);
    return label;
  } catch (error) {
    await shot(`failed-${what.replace(/[^\w]+/g, '-')}`);
    throw error;
  }
}

/** The toasts the page showed so far (recorded by `recordToastsAndPosts`). */
export const toastCount = (page) => page.evaluate(() => window.__toasts.length);

/** Waits for a toast after the first `since` that matches `pattern`. */
export async function newToast(page, since, pattern, what) {
  await waitFor(`${what}: a toast matching ${pattern}`, () => page.evaluate(([n, source]) => window.__toasts.slice(n).some((t) => new RegExp(source).test(t)), [since, pattern.source]), LIMITS.action);
}

/** A shared select menu: its last entry, clicked, becomes the select's value. */
export async function selectMenuLast(page, { select, name, what, shot }) {
  const id = await select.getAttribute('id');
  const list = page.locator(`#${id}Options`);
  const item = list.locator('button').last();
  const value = await item.getAttribute('data-value');
  await pickFromMenu(page, { trigger: page.locator(`#${id}Trigger`), menu: list, item, name, what, shot });
  await waitFor(`${what}: the last option chosen`, async () => (await select.inputValue()) === value, LIMITS.action);
}
