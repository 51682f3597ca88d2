// The hub's web console in headless Chromium, against a running tw_hub fed
// by fake endpoints over UDP on loopback.
//
// usage: node console_page_test.mjs <tw_hub program>
// The test moves itself into a fresh network namespace of its own, so the
// hub runs on its fixed ports (UDP 4465, HTTP 4466) beside tests running in
// parallel. Exit code 77 (skipped) when not inside a private network
// namespace or when playwright-core or chromium are missing, unless
// TW_REQUIRE_BROWSER=1 makes that a failure.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';

import { FakeEndpoint } from './fake_endpoint.mjs';
import { prepare, startHub, openConsole, closeConsole, until, untilRoutes, clearToast, toast as toastOn } from './console_harness.mjs';

const { chromium, hubProgram } = await prepare();

const SENDER_A = 'a1a1a1a1-1111-4111-8111-111111111111';
const SENDER_B = 'b2b2b2b2-2222-4222-8222-222222222222';
const SENDER_EVIL = 'e3e3e3e3-3333-4333-8333-333333333333';
const GHOST = 'f4f4f4f4-4444-4444-8444-444444444444';  // named by a route, never registered
const RECEIVER = 'c0c0c0c0-0000-4000-8000-00000000000a';
const EVIL_NAME = '<img src=x onerror=pwned()>';

let hub;
let browser;
let page;
const endpoints = {};

function card(column, name) {
  return page.locator(`#${column} .card`).filter({ has: page.locator('.name').getByText(name, { exact: true }) });
}

const text = (locator) => locator.textContent();

const toast = (expected) => toastOn(page, expected);

async function filledCells(meterLine) {
  return (await text(meterLine.locator('.meter'))).split('').filter((c) => c === '█').length;
}

before(async () => {
  hub = await startHub(hubProgram);
  endpoints.a = new FakeEndpoint(hub.udpPort, {
    role: 'sender', uuid: SENDER_A, name: 'Studio Mic', port: 4464, aac: true, peakL: 0.5, peakR: 0.25,
    rx: 1234567, lost: 3, selected: 0,
    devices: [{ name: 'Line In', channels: 2, isDefault: true }, { name: 'USB Mic', channels: 1, isDefault: false }],
  });
  endpoints.b = new FakeEndpoint(hub.udpPort, { role: 'sender', uuid: SENDER_B, name: 'Backup Mic', port: 4470, state: 1 });
  endpoints.evil = new FakeEndpoint(hub.udpPort, {
    role: 'sender', uuid: SENDER_EVIL, name: EVIL_NAME, port: 4480,
    devices: [{ name: '<b onmouseover=pwned()>Bold</b>', channels: 2, isDefault: true }], selected: 0,
  });
  endpoints.rx = new FakeEndpoint(hub.udpPort, {
    role: 'receiver', uuid: RECEIVER, name: 'Desk', peerIp: '127.0.0.1', peerPort: 4464, peakL: 0.3, peakR: 0.3,
    selected: 0,
    devices: [{ name: 'Speakers', channels: 2, isDefault: true }, { name: 'Headphones', channels: 2, isDefault: false }],
  });
  for (const e of Object.values(endpoints)) await e.start();

  ({ browser, page } = await openConsole(chromium, hub.url));
});

after(() => closeConsole({ page, browser, endpoints, hub }));

test('endpoint lists show every endpoint with live meters and counters', { timeout: 30000 }, async () => {
  assert.equal(await page.title(), 'Tidewhistler Hub');
  const mic = card('senders', 'Studio Mic');
  await mic.waitFor();
  await until('the header counts', async () => (await text(page.locator('#counts'))) === '3 sender(s), 1 receiver(s)');
  assert.match(await text(page.locator('#uptime')), /^(\d+m )?\d+s$/);

  assert.equal(await text(mic.locator('.addr')), '127.0.0.1:4464');
  assert.equal(await text(mic.locator('.format')), '48000 Hz / 2ch — streaming');
  assert.match(await mic.locator('.dot').getAttribute('class'), /\bgreen\b/);
  const [left, right] = [mic.locator('.meter-line').nth(0), mic.locator('.meter-line').nth(1)];
  assert.equal(await filledCells(left), 15);
  assert.match(await text(left), /^L .* 50%$/);
  assert.equal(await filledCells(right), 7);
  assert.match(await text(right), /^R .* 25%$/);
  assert.match(await text(mic.locator('.counters')), /^1,234,567 rx, 3 lost · seen \d+ ms ago$/);
  assert.equal(await mic.locator('audio').getAttribute('src'), 'http://127.0.0.1:5464/stream.aac');
  assert.equal(await mic.locator('a').getAttribute('href'), 'http://127.0.0.1:5464/stream.aac');
  assert.equal(await mic.locator('.device-picker').inputValue(), '0');
  assert.deepEqual(await mic.locator('.device-picker option').allTextContents(),
                   ['Line In (2ch) [default]', 'USB Mic (1ch)']);

  const backup = card('senders', 'Backup Mic');
  assert.match(await backup.locator('.dot').getAttribute('class'), /\byellow\b/);
  assert.equal(await backup.locator('audio').count(), 0);  // no AAC stream offered
  assert.equal(await backup.locator('.device-picker').count(), 0);  // no devices

  const desk = card('receivers', 'Desk');
  assert.equal(await text(desk.locator('.format')), '48000 Hz / 2ch — streaming · listening to 127.0.0.1:4464');
  assert.equal(await text(desk.locator('.mute')), '🔊 Mute');
  assert.deepEqual(await desk.locator('.primary-picker option').allTextContents(), [
    '(idle)', `${EVIL_NAME} [e3e3e3e3]`, 'Backup Mic [b2b2b2b2]', 'Studio Mic [a1a1a1a1]',
  ]);

  // A new level reaches the meter within a poll or two: full scale is red from cell 26.
  endpoints.a.update({ peakL: 1.0, rx: 2000000 });
  await until('a full meter', async () => (await filledCells(left)) === 30);
  assert.equal(await text(left.locator('.cell-red')), '████');
  assert.equal(await text(left.locator('.cell-yellow')), '████████');
  assert.match(await text(left), / 100%$/);
  await until('new counters', async () => (await text(mic.locator('.counters'))).startsWith('2,000,000 rx'));
});

test('a saved route edit reaches the receiver as its ASSIGNMENT', { timeout: 30000 }, async () => {
  const desk = card('receivers', 'Desk');
  assert.equal(await desk.locator('.save').isDisabled(), true);
  endpoints.rx.clearInbox();
  await desk.locator('.primary-picker').selectOption(SENDER_A);
  assert.match(await desk.getAttribute('class'), /\bedited\b/);
  assert.equal(await desk.locator('.save').isDisabled(), false);
  await clearToast(page);
  await desk.locator('.save').click();
  // A new route: the receiver had none.
  await untilRoutes(hub, [{ receiver_uuid: RECEIVER, receiver_name: '', primary_sender_uuid: SENDER_A,
                            fallback_sender_uuids: [] }]);
  await toast('Route saved');

  const assignment = await endpoints.rx.next('assignment');
  assert.equal(assignment.uuid, RECEIVER);
  assert.equal(assignment.hasRoute, true);
  assert.deepEqual(assignment.entries, [{ ip: '127.0.0.1', port: 4464 }]);
  // The card shows the saved route as assigned once the next poll rebuilds it.
  await until('the edit marks gone', async () => !/\bedited\b/.test(await desk.getAttribute('class')) &&
                                                 desk.locator('.save').isDisabled());
  assert.equal(await desk.locator('.primary-picker').inputValue(), SENDER_A);
});

test('editing fallbacks keeps a sender the hub does not know', { timeout: 30000 }, async () => {
  const routes = {
    version: 1,
    routes: [{ receiver_uuid: RECEIVER, receiver_name: 'Desk', primary_sender_uuid: SENDER_A,
               fallback_sender_uuids: [GHOST] }],
  };
  assert.equal((await hub.putConfig(routes)).status, 200);

  const desk = card('receivers', 'Desk');
  const fallbacks = desk.locator('.fallback-picker');
  await until('the unknown fallback listed', async () =>
    (await fallbacks.locator('option:checked').allTextContents()).join() === 'unknown sender [f4f4f4f4]');
  endpoints.rx.clearInbox();
  // The user adds Backup Mic; the unknown sender stays chosen.
  await fallbacks.selectOption([SENDER_B, GHOST]);
  await desk.locator('.save').click();
  // The saved document itself: the toast may still be the last case's.
  await untilRoutes(hub, [{ receiver_uuid: RECEIVER, receiver_name: 'Desk', primary_sender_uuid: SENDER_A,
                            fallback_sender_uuids: [SENDER_B, GHOST] }]);
  const assignment = await endpoints.rx.next('assignment');
  assert.deepEqual(assignment.entries, [{ ip: '127.0.0.1', port: 4464 }, { ip: '127.0.0.1', port: 4470 }]);
});

test('device pickers and the mute button send their COMMANDs', { timeout: 30000 }, async () => {
  const mic = card('senders', 'Studio Mic');
  endpoints.a.clearInbox();
  // As a user picks with the keyboard: the picker has the focus.
  await mic.locator('.device-picker').focus();
  await page.keyboard.press('ArrowDown');
  assert.deepEqual(await endpoints.a.next('command'), { type: 'command', uuid: SENDER_A, command: 1, value: 1 });
  await toast('Input device set');
  // Once the choice is sent the card follows the hub again: its meters move
  // and the picker shows what the sender reports.
  endpoints.a.update({ peakL: 0.2, selected: 1 });
  await until('the card rebuilt', async () => (await filledCells(mic.locator('.meter-line').nth(0))) === 6);
  assert.equal(await mic.locator('.device-picker').inputValue(), '1');

  const desk = card('receivers', 'Desk');
  endpoints.rx.clearInbox();
  await desk.locator('.device-picker').selectOption('1');
  assert.deepEqual(await endpoints.rx.next('command'), { type: 'command', uuid: RECEIVER, command: 1, value: 1 });
  await toast('Output device set');

  await desk.locator('.mute').click();
  assert.deepEqual(await endpoints.rx.next('command'), { type: 'command', uuid: RECEIVER, command: 2, value: 1 });
  // The page shows the new state once the receiver reports it.
  endpoints.rx.update({ muted: true });
  await until('the muted card', async () => (await text(desk.locator('.mute'))) === '🔇 Unmute');
  assert.equal(await text(desk.locator('.muted-mark')), '🔇');
  assert.match(await desk.locator('.meters').getAttribute('class'), /\bmuted\b/);
  await desk.locator('.mute').click();
  assert.deepEqual(await endpoints.rx.next('command'), { type: 'command', uuid: RECEIVER, command: 2, value: 0 });
});

test('a failed save is reported in a toast and the edit stays', { timeout: 30000 }, async () => {
  // The hub cannot write its routes file while a folder stands where its
  // temporary file goes.
  fs.mkdirSync(hub.configPath + '.tmp');
  try {
    const desk = card('receivers', 'Desk');
    await desk.locator('.primary-picker').selectOption(SENDER_B);
    await desk.locator('.save').click();
    await toast('Save failed: failed to write config to disk');
    assert.match(await page.locator('#toast').getAttribute('class'), /\berror\b/);
    await until('Save usable again', async () => desk.locator('.save').isEnabled());
    assert.match(await desk.getAttribute('class'), /\bedited\b/);
    assert.equal(await desk.locator('.primary-picker').inputValue(), SENDER_B);
    await desk.locator('.reset').click();
  } finally {
    fs.rmdirSync(hub.configPath + '.tmp');
  }
});

test('an endpoint that falls silent fades as offline', { timeout: 30000 }, async () => {
  const backup = card('senders', 'Backup Mic');
  endpoints.b.silence();
  await until('the offline card', async () => /\boffline\b/.test(await backup.getAttribute('class')), 9000);
  assert.equal(await backup.evaluate((e) => getComputedStyle(e).opacity), '0.45');
  assert.equal(await text(backup.locator('.format')), '48000 Hz / 2ch — offline');
  assert.match(await backup.locator('.dot').getAttribute('class'), /\bgrey\b/);
  assert.match(await text(backup.locator('.meter-line').nth(0)), / 0%$/);
  const desk = card('receivers', 'Desk');
  await until('the offline label in the route picker', async () =>
    (await desk.locator('.primary-picker option').allTextContents()).includes('Backup Mic [b2b2b2b2] (offline)'));
  endpoints.b.resume();
  await until('back online', async () => !/\boffline\b/.test(await backup.getAttribute('class')));
});

test('names with markup are shown as text and run nothing', { timeout: 30000 }, async () => {
  const evil = card('senders', EVIL_NAME);
  await evil.waitFor();
  assert.equal(await text(evil.locator('.name')), EVIL_NAME);
  assert.deepEqual(await evil.locator('.device-picker option').allTextContents(),
                   ['<b onmouseover=pwned()>Bold</b> (2ch) [default]']);
  await evil.hover();
  assert.equal(await page.locator('img, b').count(), 0);
  assert.equal(await page.locator('script').count(), 1);
  assert.equal(await page.evaluate(() => window.pwnedCalls), 0);
});

test('the two columns share the width equally and the page never needs a sideways scroll', { timeout: 30000 }, async () => {
  // A long device name (they come from the network) in a narrow window.
  endpoints.rx.fields.devices = [{ name: 'Speakers with a name far longer than the column is wide', channels: 2,
                                   isDefault: true }];
  endpoints.rx.send(endpoints.rx.devicesDatagram());
  await until('the long name shown', async () =>
    (await card('receivers', 'Desk').locator('.device-picker option').allTextContents())[0].startsWith('Speakers with'));
  await page.setViewportSize({ width: 700, height: 900 });
  try {
    const layout = await page.evaluate(() => ({
      columns: Array.from(document.querySelectorAll('#list-view > div'), (c) => c.getBoundingClientRect().width),
      overflow: document.documentElement.scrollWidth - document.documentElement.clientWidth,
    }));
    assert.equal(layout.columns.length, 2);
    assert.ok(Math.abs(layout.columns[0] - layout.columns[1]) < 1, `columns ${layout.columns}`);
    assert.equal(layout.overflow, 0);
  } finally {
    await page.setViewportSize({ width: 1200, height: 900 });
  }
});

test('meter cells, uptime text and the offline limit follow their rules', { timeout: 30000 }, async () => {
  const meters = await page.evaluate(() => [0, 0.6, 0.61, 0.62, 0.87, 0.9, 1.0].map((level) => {
    const bar = vuBar(level);
    const cells = (cls) => Array.from(bar.querySelectorAll('.' + cls), (s) => s.textContent).join('');
    return [level, cells('cell-green').length, cells('cell-yellow').length, cells('cell-red').length,
            cells('cell-off').length];
  }));
  assert.deepEqual(meters, [
    // level, green, yellow, red, empty
    [0, 0, 0, 0, 30],
    [0.6, 18, 0, 0, 12],
    [0.61, 18, 0, 0, 12],
    [0.62, 18, 1, 0, 11],
    [0.87, 18, 8, 0, 4],
    [0.9, 18, 8, 1, 3],
    [1.0, 18, 8, 4, 0],
  ]);
  assert.deepEqual(await page.evaluate(() => [3605, 125, 59, 5, 0, 7200].map(fmtUptime)),
                   ['1h 5s', '2m 5s', '59s', '5s', '0s', '2h 0s']);
  assert.deepEqual(await page.evaluate(() => [5000, 5001].map((ms) => isOffline({ last_seen_ms_ago: ms }))),
                   [false, true]);
});
