// What the browser tests of the web console share: the checks that decide
// whether they can run, a network namespace of their own, tw_hub started from
// a temporary folder, headless Chromium, and waits with a limit.
//
// A test script calls `prepare()` first. Exit code 77 (skipped) when not
// inside a private network namespace or when playwright-core or chromium are
// missing, unless TW_REQUIRE_BROWSER=1 makes that a failure.
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const CHROMIUM = '/usr/bin/chromium';
const SKIPPED = 77;

export const UDP_PORT = 4465;
export const HTTP_PORT = 4466;

function skip(reason) {
  if (process.env.TW_REQUIRE_BROWSER === '1') {
    console.error(`browser test cannot run: ${reason}`);
    process.exit(1);
  }
  console.log(`skipped: ${reason}`);
  process.exit(SKIPPED);
}

// Returns { chromium, hubProgram } once the script runs in a fresh network
// namespace of its own, where the hub can take its fixed ports beside other
// tests running in parallel.
export async function prepare() {
  if (Object.keys(os.networkInterfaces()).some((name) => name !== 'lo')) {
    skip('needs a private network namespace (run through scripts/in_netns.sh)');
  }
  let chromium;
  try {
    ({ chromium } = await import('playwright-core'));
  } catch (_) {
    skip('playwright-core is not installed in tests/web (scripts/setup_tests.sh installs it)');
  }
  if (!fs.existsSync(CHROMIUM)) skip(`${CHROMIUM} is not installed (scripts/setup_tests.sh installs it)`);
  const hubProgram = process.argv[2];
  if (!hubProgram) {
    console.error(`usage: node ${path.basename(process.argv[1])} <tw_hub program>`);
    process.exit(2);
  }
  if (process.env.TW_CONSOLE_OWN_NETNS !== '1') {
    const inNetns = fileURLToPath(new URL('../../scripts/in_netns.sh', import.meta.url));
    const run = spawnSync(inNetns, [process.execPath, ...process.argv.slice(1)], {
      stdio: 'inherit',
      env: { ...process.env, TW_IN_NETNS: '', TW_CONSOLE_OWN_NETNS: '1' },
    });
    process.exit(run.status === null ? 1 : run.status);
  }
  return { chromium, hubProgram };
}

// tw_hub from a copy in a temporary folder, where it keeps its identity,
// routes file and web folder.
export async function startHub(hubProgram) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tw-console-'));
  const program = path.join(dir, 'tw_hub');
  fs.copyFileSync(hubProgram, program);
  fs.chmodSync(program, 0o755);
  const child = spawn(program, [], { stdio: ['ignore', 'pipe', 'inherit'] });
  let output = '';
  const exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve(signal ? signal : code)));
  await new Promise((resolve, reject) => {
    exited.then((code) => reject(new Error(`tw_hub ended early with ${code}: ${output}`)));
    child.stdout.on('data', (chunk) => {
      output += chunk;
      if (output.includes('Hub running. Press Ctrl-C to stop.\n')) resolve();
    });
  });
  const url = `http://127.0.0.1:${HTTP_PORT}`;
  return {
    dir, configPath: path.join(dir, 'tide_whistle_hub.json'), udpPort: UDP_PORT, url,
    // The routes document as the hub holds it now.
    async config() {
      return (await fetch(url + '/api/config')).json();
    },
    async putConfig(doc) {
      return fetch(url + '/api/config', {
        method: 'PUT', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(doc),
      });
    },
    // Ends the hub as an operator would; its exit code (0 unless it failed, a
    // sanitizer report included) and its output.
    async stop() {
      child.kill('SIGTERM');
      const code = await exited;
      fs.rmSync(dir, { recursive: true, force: true });
      return { code, output };
    },
  };
}

// Headless Chromium on the hub's page. `window.pwned()` counts calls, so a
// test can tell that markup from the network ran nothing.
export async function openConsole(chromium, url, viewport = { width: 1200, height: 900 }) {
  const browser = await chromium.launch({
    executablePath: CHROMIUM,
    headless: true,
    // Chromium's own sandbox cannot start as root.
    args: process.getuid() === 0 ? ['--no-sandbox'] : [],
  });
  const page = await browser.newPage({ viewport, locale: 'en-US' });
  await page.addInitScript(() => {
    window.pwnedCalls = 0;
    window.pwned = () => { window.pwnedCalls += 1; };
  });
  page.on('dialog', (d) => d.dismiss());
  await page.goto(url + '/');
  return { browser, page };
}

// Ends what a test script started: the browser (after a screenshot to
// TW_SCREENSHOT when set), the fake endpoints, and the hub, which must stop
// cleanly.
export async function closeConsole({ page, browser, endpoints, hub }) {
  if (page && process.env.TW_SCREENSHOT) await page.screenshot({ path: process.env.TW_SCREENSHOT, fullPage: true });
  if (browser) await browser.close();
  for (const e of Object.values(endpoints)) e.close();
  if (hub) {
    const { code, output } = await hub.stop();
    assert.equal(code, 0);
    assert.ok(output.endsWith('Hub stopped.\n'), output);
  }
}

// Polls `probe` until it returns a truthy value; fails after timeoutMs.
export async function until(what, probe, timeoutMs = 5000) {
  const deadline = Date.now() + timeoutMs;
  let last;
  for (;;) {
    try {
      last = await probe();
      if (last) return last;
    } catch (e) {
      last = e;
    }
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what} (last: ${last})`);
    await new Promise((r) => setTimeout(r, 100));
  }
}

// Waits until the hub holds exactly these routes (in any order).
export async function untilRoutes(hub, routes) {
  const key = (list) => JSON.stringify(list.map((r) => [r.receiver_uuid, r.receiver_name, r.primary_sender_uuid,
                                                       r.fallback_sender_uuids]).sort());
  let held;
  return until(`the routes ${key(routes)}`, async () => (held = key((await hub.config()).routes)) === key(routes))
    .catch((e) => { throw new Error(`${e.message}; the hub holds ${held}`); });
}

// Hides the toast now showing, so that a wait for a message cannot be met by
// an earlier one.
export async function clearToast(page) {
  await page.evaluate(() => {
    const box = document.getElementById('toast');
    box.hidden = true;
    box.textContent = '';
  });
}

export async function toast(page, expected) {
  const box = page.locator('#toast');
  return until(`toast "${expected}"`, async () => (await box.textContent()) === expected && box.isVisible());
}
