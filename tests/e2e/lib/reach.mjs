// Whether a user can reach a control with the pointer: its box inside the window, the element
// under the pointer at its centre (a click another element would take fails), and scrolling
// to it the way a user can, with the mouse wheel over the part of the page that scrolls.
import assert from 'node:assert/strict';
import { LIMITS, withLimit } from './wait.mjs';

/** Where the pointer lands at the centre of `locator`'s box, and whether the box is inside the window. */
export function reach(locator) {
  return locator.evaluate((el) => {
    const r = el.getBoundingClientRect();
    const x = r.left + r.width / 2;
    const y = r.top + r.height / 2;
    const hit = document.elementFromPoint(x, y);
    return {
      x, y, box: [r.left, r.top, r.right, r.bottom].map(Math.round),
      inside: r.width > 0 && r.height > 0 && r.left >= 0 && r.top >= 0 && r.right <= innerWidth && r.bottom <= innerHeight,
      reached: Boolean(hit && (hit === el || el.contains(hit))),
      over: hit ? hit.outerHTML.slice(0, 120) : 'nothing',
    };
  });
}

export async function assertReachable(locator, what) {
  const r = await reach(locator);
  assert.ok(r.inside, `${what}: inside the window (box ${r.box})`);
  assert.ok(r.reached, `${what}: the pointer reaches it, not ${r.over}`);
  return r;
}

/** A click with the pointer at the control's centre, after checking that it lands there. */
export async function pointerClick(page, locator, what) {
  const r = await assertReachable(locator, what);
  await page.mouse.click(r.x, r.y);
}

// What takes the wheel for itself (zooming viewers, strips that turn it sideways): a user
// scrolling the page keeps the pointer off them.
const WHEEL_TAKERS = '#drop, .outfit-viewer, .result-thumbs, .outfit-history, .character-asset-strip, .character-boards, .asset-detail-thumbs, .sidebar, .se-menu, textarea';

/**
 * Where to turn the wheel to bring `el` nearer: the innermost element that scrolls and has it
 * out of its view (or, when `covered`, away from its middle: what covers a control inside a
 * scrolling panel is mostly a bar stuck to the panel's edge), a point over it that no wheel
 * taker covers, and the wheel's turn (always a vertical turn, as a mouse wheel gives; a
 * sideways strip has to turn it sideways itself). A scrolling panel mostly out of sight is
 * first brought into view by the one around it, as a user does. Null when nothing scrolls
 * toward it.
 */
function wheelStep(el, [takers, covered]) {
  const clip = (a, b) => ({ left: Math.max(a.left, b.left), top: Math.max(a.top, b.top), right: Math.min(a.right, b.right), bottom: Math.min(a.bottom, b.bottom) });
  // What shows of an element: its box cut by the window and every ancestor that clips.
  const visible = (node) => {
    let r = clip(node.getBoundingClientRect(), { left: 0, top: 0, right: innerWidth, bottom: innerHeight });
    for (let p = node.parentElement; p; p = p.parentElement) {
      if (getComputedStyle(p).overflow !== 'visible') r = clip(r, p.getBoundingClientRect());
    }
    return r;
  };
  const scrolls = (s, axis) => {
    const style = getComputedStyle(s);
    const overflow = axis === 'x' ? style.overflowX : style.overflowY;
    return /auto|scroll/.test(overflow) && (axis === 'x' ? s.scrollWidth > s.clientWidth + 1 : s.scrollHeight > s.clientHeight + 1);
  };
  let goal = el.getBoundingClientRect();
  let cover = covered;
  for (let s = el.parentElement; s && s !== document.documentElement; s = s.parentElement) {
    for (const axis of ['y', 'x']) {
      if (!scrolls(s, axis)) continue;
      const seen = visible(s);
      const [low, high, start, end] = axis === 'y' ? [goal.top, goal.bottom, seen.top, seen.bottom] : [goal.left, goal.right, seen.left, seen.right];
      const inView = low >= start - 0.5 && high <= end + 0.5;
      if (inView && !cover) continue;
      const box = s.getBoundingClientRect();
      if (end - start < Math.min(80, axis === 'y' ? box.height : box.width)) {
        // Mostly out of sight: the scroller around it brings it nearer first.
        goal = box;
        cover = false;
        continue;
      }
      const delta = Math.max(-160, Math.min(160, Math.round((low + high) / 2 - (start + end) / 2)));
      if (Math.abs(delta) < 8) continue;
      const at = axis === 'y' ? [s.scrollTop, s.scrollHeight - s.clientHeight] : [s.scrollLeft, s.scrollWidth - s.clientWidth];
      if ((delta < 0 && at[0] <= 0) || (delta > 0 && at[0] >= at[1] - 1)) continue;
      // A point over the scroller whose wheel reaches it: none of the takers between.
      let fallback = null;
      for (let i = 1; i < 8; i += 1) {
        for (let j = 1; j < 8; j += 1) {
          const x = seen.left + ((seen.right - seen.left) * i) / 8;
          const y = seen.top + ((seen.bottom - seen.top) * j) / 8;
          const hit = document.elementFromPoint(x, y);
          if (!hit || !s.contains(hit)) continue;
          let taken = false;
          let nested = false;
          for (let n = hit; n && n !== s; n = n.parentElement) {
            if (n.matches(takers)) taken = true;
            if (scrolls(n, axis)) nested = true;
          }
          if (taken) continue;
          if (!nested) return { x, y, delta };
          fallback = fallback || { x, y, delta };
        }
      }
      if (fallback) return fallback;
    }
  }
  return null;
}

/**
 * Scrolls `locator` into the pointer's reach with the mouse wheel, as a user does, and
 * answers where it is; fails when wheeling does not bring it there.
 */
export async function wheelIntoReach(page, locator, what) {
  const where = () => locator.evaluate((el) => { const b = el.getBoundingClientRect(); return `${b.left},${b.top}`; });
  for (let still = 0, turn = 0; still < 3 && turn < 80; turn += 1) {
    const r = await reach(locator);
    if (r.inside && r.reached) return r;
    const step = await locator.evaluate(wheelStep, [WHEEL_TAKERS, r.inside && !r.reached]);
    if (!step) break;
    const before = await where();
    await page.mouse.move(step.x, step.y);
    await page.mouse.wheel(0, step.delta);
    await cameToRest(locator, what);
    still = (await where()) === before ? still + 1 : 0;
  }
  return assertReachable(locator, what);
}

/**
 * Waits until `locator` has kept its place for three frames: a wheel turn scrolls over
 * several frames, and a click or key while it still moves lands elsewhere than aimed, or
 * moves what it opened away.
 */
export function cameToRest(locator, what) {
  const rest = locator.evaluate((el) => new Promise((done) => {
    let last = '';
    let still = 0;
    const look = () => {
      const b = el.getBoundingClientRect();
      const now = `${b.left},${b.top}`;
      still = now === last ? still + 1 : 0;
      last = now;
      if (still >= 3) done();
      else requestAnimationFrame(look);
    };
    requestAnimationFrame(look);
  }));
  return withLimit(rest, `${what}: the page to come to rest after the wheel`, LIMITS.action);
}

/** Wheels `locator` into reach and clicks it with the pointer at its centre. */
export async function wheelAndClick(page, locator, what) {
  const r = await wheelIntoReach(page, locator, what);
  await page.mouse.click(r.x, r.y);
}

/**
 * A pointer click on a control whose action the test does not want (a file picker, a job
 * start): the click is taken at the window before the page sees it, and the test checks that
 * it was this control's.
 */
export async function probeClick(page, locator, what) {
  const r = await wheelIntoReach(page, locator, what);
  await page.evaluate(() => {
    const types = ['pointerdown', 'mousedown', 'pointerup', 'mouseup', 'click'];
    window.__probed = [];
    const take = (event) => {
      if (!event.isTrusted) return;
      window.__probed.push(event.target);
      event.stopImmediatePropagation();
      event.preventDefault();
    };
    for (const type of types) window.addEventListener(type, take, true);
    window.__unprobe = () => { for (const type of types) window.removeEventListener(type, take, true); };
  });
  await page.mouse.click(r.x, r.y);
  const landed = await locator.evaluate((el) => {
    window.__unprobe();
    const targets = window.__probed;
    return targets.length > 0 && targets.every((t) => t === el || el.contains(t));
  });
  assert.ok(landed, `${what}: the click lands on it`);
}
