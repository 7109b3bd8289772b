// Headless Chromium from Debian, driven by playwright-core, set up for a closed network.
import { chromium } from 'playwright-core';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { LIMITS, withLimit } from './wait.mjs';

const CHROMIUM = process.env.QUORVEL_CHROMIUM || '/usr/bin/chromium';
const FLAGS = [
  '--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--disable-background-networking',
  '--disable-component-update', '--disable-sync', '--no-first-run',
];

// Opens a browser with a fresh profile; close() removes the profile too. Pages wait
// LIMITS.action for an action and LIMITS.pageLoad for a navigation unless a test says otherwise.
// A clock installed on a page belongs to its whole context and is replayed into every later
// page, where a pause set for the first page stops the timers once the real time has passed it:
// once a page with a clock has closed, the next page opens in a fresh browser.
export async function openBrowser() {
  const launch = async () => {
    const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'quorvel-chromium-'));
    const context = await chromium.launchPersistentContext(profile, {
      executablePath: CHROMIUM,
      headless: true,
      args: FLAGS,
      viewport: { width: 1280, height: 800 },
      timeout: LIMITS.browserStart,
    });
    context.setDefaultTimeout(LIMITS.action);
    context.setDefaultNavigationTimeout(LIMITS.pageLoad);
    return { context, profile, clocked: false, open: new Set() };
  };
  const end = async ({ context, profile }) => {
    await withLimit(context.close(), 'the browser to close', LIMITS.browserStart);
    fs.rmSync(profile, { recursive: true, force: true });
  };
  let current = await launch();
  return {
    get context() { return current.context; },
    async newPage() {
      if (current.clocked && current.open.size === 0) {
        const old = current;
        current = await launch();
        await end(old);
      }
      const opened = current;
      const page = await opened.context.newPage();
      opened.open.add(page);
      page.on('close', () => opened.open.delete(page));
      const install = page.clock.install.bind(page.clock);
      page.clock.install = (...args) => {
        opened.clocked = true;
        return install(...args);
      };
      return page;
    },
    async close() { await end(current); },
  };
}
