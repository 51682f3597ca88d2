// The web console's Graph view in headless Chromium, against a running
// tw_hub fed by fake endpoints over UDP: the drawing of nodes and wires, edits
// by real mouse drags, and saving them.
//
// usage: node console_graph_test.mjs <tw_hub program>
// Runs in a network namespace of its own (see console_harness.mjs).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';

import { FakeEndpoint } from './fake_endpoint.mjs';
import { prepare, startHub, openConsole, closeConsole, until, untilRoutes, clearToast, toast } from './console_harness.mjs';

const { chromium, hubProgram } = await prepare();

const LAN = '10.77.0.1';  // the namespace's own address beside loopback

// Senders and receivers by name; each receiver is one drawing case.
const SENDERS = {
  Alpha: { port: 4464 },
  Bravo: { port: 4470 },
  Charlie: { port: 4472 },
  Loop: { port: 4500 },                    // on the hub's machine: reports loopback
  Mike1: { port: 4600 },                   // two loopback senders on one port
  Mike2: { port: 4600 },
  Oscar: { port: 4900, silent: true },
  Xray: { port: 4700, address: LAN },      // exact address beats a loopback one on its port
  Yankee: { port: 4700 },
  Zulu: { port: 4800, address: LAN },
};
const RECEIVERS = {
  Desk: { peerIp: '127.0.0.1', peerPort: 4464, devices: [{ name: 'Speakers', channels: 2, isDefault: true }], selected: 0 },
  Garage: { peerIp: '127.0.0.1', peerPort: 4464, silent: true },
  Hall: { peerIp: '127.0.0.1', peerPort: 4470 },
  Kitchen: { peerIp: LAN, peerPort: 4500 },
  Lobby: { peerIp: LAN, peerPort: 4600 },
  Office: { peerIp: LAN, peerPort: 4700 },
  Patio: { peerIp: '10.77.0.2', peerPort: 4800, muted: true, devices: [{ name: 'Amp', channels: 2, isDefault: true }] },
  Studio: {},
};

const ids = {};
Object.keys({ ...SENDERS, ...RECEIVERS }).forEach((name, i) => {
  const n = String(i + 1);
  ids[name] = `${n.padStart(8, '0')}-0000-4000-8000-${n.padStart(12, '0')}`;
});
const nameOf = Object.fromEntries(Object.entries(ids).map(([name, uuid]) => [uuid, name]));

const route = (receiver, primary, fallbacks = [], receiverName = receiver) => ({
  receiver_uuid: ids[receiver], receiver_name: receiverName, primary_sender_uuid: primary ? ids[primary] : '',
  fallback_sender_uuids: fallbacks.map((f) => ids[f]),
});
const BASE_ROUTES = [
  route('Desk', 'Alpha'),
  route('Hall', 'Alpha', ['Bravo', 'Charlie']),
  route('Studio', 'Oscar'),
  route('Garage', 'Alpha', ['Bravo']),
];

// What the drawing shows with the routes above, receiver by receiver.
const BASE_DRAWING = {
  Desk: ['Alpha>Desk primary'],                      // plays its primary: one wire
  Garage: ['Alpha>Garage offline', 'Bravo>Garage offline-dashed'],
  Hall: ['Alpha>Hall primary', 'Bravo>Hall fallback-dashed', 'Bravo>Hall primary', 'Charlie>Hall fallback-dashed'],
  Kitchen: ['Loop>Kitchen primary'],                 // loopback sender joined by its port
  Lobby: [],                                         // its port is ambiguous
  Office: ['Xray>Office primary'],
  Patio: [],                                         // a LAN sender is not matched by port
  Studio: ['Oscar>Studio offline'],
};

let hub;
let browser;
let page;
const endpoints = {};

const node = (role, name) =>
  page.locator(`#graph .gnode.${role}`).filter({ has: page.locator('.name').getByText(name, { exact: true }) });
const text = (locator) => locator.textContent();
// Read again when a poll replaced the element (a detached one has no style).
const opacity = (locator) => locator.evaluate((e) => getComputedStyle(e).opacity);

// Every wire in the SVG as "Sender>Receiver kind": the ends are the nodes
// whose port handles the curve joins, the kind is read from its stroke and
// dash. Checks the curve rule on the way.
async function drawnWires() {
  const wires = await page.evaluate(() => {
    const svg = document.getElementById('wires');
    const box = svg.getBoundingClientRect();
    const ends = (role) => Array.from(document.querySelectorAll(`#graph .gnode.${role}`), (n) => {
      const b = n.querySelector('.port').getBoundingClientRect();
      return { name: n.querySelector('.name').textContent, x: b.left + b.width / 2 - box.left, y: b.top + b.height / 2 - box.top };
    });
    const senders = ends('sender');
    const receivers = ends('receiver');
    const at = (list, x, y) => (list.find((e) => Math.hypot(e.x - x, e.y - y) < 1) || { name: '?' }).name;
    return Array.from(svg.querySelectorAll('path.wire'), (p) => {
      const n = p.getAttribute('d').match(/-?[\d.]+(e-?\d+)?/g).map(Number);
      const style = getComputedStyle(p);
      return { from: at(senders, n[0], n[1]), to: at(receivers, n[6], n[7]), n, stroke: style.stroke,
               dashed: style.strokeDasharray !== 'none' };
    });
  });
  const colours = { 'rgb(68, 204, 68)': 'primary', 'rgb(204, 204, 136)': 'fallback', 'rgb(119, 204, 255)': 'pending',
                    'rgb(85, 85, 85)': 'offline' };
  return wires.map((w) => {
    const half = Math.abs(w.n[6] - w.n[0]) / 2;
    assert.deepEqual(w.n.slice(2, 6).map((v) => v.toFixed(2)),
                     [w.n[0] + half, w.n[1], w.n[6] - half, w.n[7]].map((v) => v.toFixed(2)), 'curve rule');
    return `${w.from}>${w.to} ${colours[w.stroke] || w.stroke}${w.dashed ? '-dashed' : ''}`;
  }).sort();
}

function wiresOf(drawing, receivers) {
  return drawing.filter((w) => receivers.includes(w.split(' ')[0].split('>')[1]));
}

async function untilDrawing(expected) {
  const want = Object.values(expected).flat().sort();
  const receivers = Object.keys(expected);
  let got;
  await until(`the wires ${JSON.stringify(want)}`, async () => {
    got = wiresOf(await drawnWires(), receivers);
    return JSON.stringify(got) === JSON.stringify(want);
  }, 8000).catch((e) => { throw new Error(`${e.message}; drawn ${JSON.stringify(got)}`); });
}

async function pendingNodes() {
  return (await page.locator('#graph .gnode.receiver.pending .name').allTextContents()).sort();
}

// A poll may replace the node just as it is measured: measured again then.
async function centre(locator) {
  const b = await until('a place on the page', async () => locator.boundingBox());
  return { x: b.x + b.width / 2, y: b.y + b.height / 2 };
}

const handle = (role, name) => centre(node(role, name).locator('.port'));

// A point on the grab band of a drawn wire, 24 px from one end along it.
async function bandPoint(sender, receiver, nearEnd) {
  const point = await page.evaluate(({ sender, receiver, nearEnd }) => {
    const svg = document.getElementById('wires');
    const box = svg.getBoundingClientRect();
    const portOf = (role, name) => {
      const n = Array.from(document.querySelectorAll(`#graph .gnode.${role}`))
        .find((e) => e.querySelector('.name').textContent === name);
      const b = n.querySelector('.port').getBoundingClientRect();
      return { x: b.left + b.width / 2 - box.left, y: b.top + b.height / 2 - box.top };
    };
    const a = portOf('sender', sender);
    const b = portOf('receiver', receiver);
    for (const band of svg.querySelectorAll('path.grab-band')) {
      const n = band.getAttribute('d').match(/-?[\d.]+/g).map(Number);
      if (Math.hypot(n[0] - a.x, n[1] - a.y) > 1 || Math.hypot(n[6] - b.x, n[7] - b.y) > 1) continue;
      const length = band.getTotalLength();
      const end = nearEnd === 'sender' ? a : b;
      for (let s = 0; s <= length; s += 1) {
        const p = band.getPointAtLength(nearEnd === 'sender' ? s : length - s);
        if (Math.hypot(p.x - end.x, p.y - end.y) >= 24) {
          const x = p.x + box.left;
          const y = p.y + box.top;
          return { x, y, onBand: document.elementFromPoint(x, y) === band };
        }
      }
    }
    return null;
  }, { sender, receiver, nearEnd });
  assert.ok(point && point.onBand, `grab band of ${sender}>${receiver} near its ${nearEnd} end`);
  return point;
}

async function emptySpace() {
  const b = await until('the graph', async () => page.locator('#graph').boundingBox());
  return { x: b.x + b.width / 2, y: b.y + b.height - 8 };
}

async function dragBetween(from, to) {
  await page.mouse.move(from.x, from.y);
  await page.mouse.down();
  await page.mouse.move((from.x + to.x) / 2, (from.y + to.y) / 2, { steps: 4 });
  await page.mouse.move(to.x, to.y, { steps: 4 });
  await page.mouse.up();
}

async function discard() {
  await page.locator('#graph-discard').click();
  await until('the save bar hidden', async () => page.locator('#save-bar').isHidden());
  await untilDrawing(BASE_DRAWING);
}

before(async () => {
  hub = await startHub(hubProgram);
  ({ browser, page } = await openConsole(chromium, hub.url, { width: 1200, height: 1100 }));
});

after(() => closeConsole({ page, browser, endpoints, hub }));

test('with no endpoints the graph says so', { timeout: 30000 }, async () => {
  await page.locator('#tab-graph').click();
  const empty = page.locator('#graph-empty');
  await until('the empty text', async () => empty.isVisible());
  assert.equal(await text(empty), 'No senders or receivers connected.');
  assert.equal(await page.locator('#graph .gnode').count(), 0);
  assert.equal(await page.locator('#graph-body').isHidden(), true);
  assert.equal(await page.locator('#wires path').count(), 0);
});

test('nodes and wires show what each receiver plays and is assigned', { timeout: 60000 }, async () => {
  for (const [name, f] of Object.entries(SENDERS)) {
    endpoints[name] = new FakeEndpoint(hub.udpPort, { role: 'sender', uuid: ids[name], name, ...f });
  }
  for (const [name, f] of Object.entries(RECEIVERS)) {
    endpoints[name] = new FakeEndpoint(hub.udpPort, { role: 'receiver', uuid: ids[name], name, ...f });
  }
  for (const e of Object.values(endpoints)) {
    await e.start();
    if (e.fields.silent) e.silence();
  }
  assert.equal((await hub.putConfig({ version: 1, routes: BASE_ROUTES })).status, 200);
  await until('every node', async () => (await page.locator('#graph .gnode').count()) === 18);
  assert.equal(await page.locator('#graph-empty').isHidden(), true);
  assert.deepEqual(await page.locator('#graph .gnode.sender .name').allTextContents(), Object.keys(SENDERS));
  assert.deepEqual(await page.locator('#graph .gnode.receiver .name').allTextContents(), Object.keys(RECEIVERS));

  // Offline ends (Oscar, Garage) turn the wires grey once they fall silent.
  await untilDrawing(BASE_DRAWING);
  const bands = await page.locator('#wires path.grab-band').count();
  assert.equal(bands, Object.values(BASE_DRAWING).flat().filter((w) => w.endsWith(' primary')).length);

  assert.equal(await text(node('sender', 'Alpha').locator('.addr')), '127.0.0.1:4464');
  assert.equal(await text(node('sender', 'Xray').locator('.addr')), `${LAN}:4700`);
  assert.equal(await text(node('receiver', 'Desk').locator('.device')), '🔊 Speakers');
  assert.equal(await text(node('receiver', 'Patio').locator('.device')), '🔊 (unset)');
  assert.equal(await node('receiver', 'Studio').locator('.device').count(), 0);
  assert.equal(await text(node('receiver', 'Patio').locator('.mute-toggle')), '🔇');
  assert.equal(await node('receiver', 'Patio').locator('.mute-toggle').getAttribute('title'), 'Unmute');
  assert.equal(await text(node('receiver', 'Desk').locator('.mute-toggle')), '🔊');
  for (const [role, name] of [['sender', 'Oscar'], ['receiver', 'Garage']]) {
    await until(`${name} faded`, async () => (await opacity(node(role, name))) === '0.45');
  }
  // Handles are coloured for linked nodes, by the same live-sender rule.
  const linked = await page.evaluate(() => Array.from(document.querySelectorAll('#graph .gnode'), (n) =>
    [n.querySelector('.name').textContent, getComputedStyle(n.querySelector('.port')).backgroundColor === 'rgb(68, 204, 204)']));
  assert.deepEqual(linked.filter(([, on]) => on).map(([name]) => name),
                   ['Alpha', 'Bravo', 'Charlie', 'Loop', 'Oscar', 'Xray', 'Desk', 'Garage', 'Hall', 'Studio']);
});

const EDITS = [
  {
    what: 'a sender port dropped on a receiver port',
    act: async () => dragBetween(await handle('sender', 'Bravo'), await handle('receiver', 'Kitchen')),
    want: { Kitchen: ['Bravo>Kitchen pending-dashed'] },
  },
  {
    what: 'a receiver port dropped on a sender port',
    act: async () => dragBetween(await handle('receiver', 'Lobby'), await handle('sender', 'Zulu')),
    want: { Lobby: ['Zulu>Lobby pending-dashed'] },
  },
  {
    what: 'a wire grabbed near its receiver and dropped on another receiver',
    act: async () => dragBetween(await bandPoint('Alpha', 'Desk', 'receiver'), await centre(node('receiver', 'Lobby'))),
    want: { Desk: [], Lobby: ['Alpha>Lobby pending-dashed'] },
  },
  {
    what: 'a wire grabbed near its sender and dropped on another sender',
    act: async () => dragBetween(await bandPoint('Loop', 'Kitchen', 'sender'), await handle('sender', 'Zulu')),
    want: { Kitchen: ['Zulu>Kitchen pending-dashed'] },
  },
  {
    what: 'a receiver port dropped on empty space',
    act: async () => dragBetween(await handle('receiver', 'Hall'), await emptySpace()),
    want: { Hall: ['Bravo>Hall fallback-dashed', 'Charlie>Hall fallback-dashed'] },
  },
  {
    what: 'a receiver port dropped on another receiver',
    act: async () => dragBetween(await handle('receiver', 'Desk'), await centre(node('receiver', 'Office'))),
    want: { Desk: [] },
  },
  {
    what: 'a receiver port released outside the window',
    act: async () => dragBetween(await handle('receiver', 'Office'), { x: 600, y: -40 }),
    want: { Office: [] },
  },
  {
    // Every receiver whose primary wire it draws: assigned (Garage too, though
    // offline), pending (Kitchen), but not Desk, whose pending edit names Bravo.
    what: 'a sender port dropped on empty space',
    act: async () => {
      await dragBetween(await handle('sender', 'Alpha'), await handle('receiver', 'Kitchen'));
      await dragBetween(await handle('sender', 'Bravo'), await handle('receiver', 'Desk'));
      await dragBetween(await handle('sender', 'Alpha'), await emptySpace());
    },
    want: {
      Desk: ['Bravo>Desk pending-dashed'], Garage: ['Bravo>Garage offline-dashed'], Kitchen: [],
      Hall: ['Bravo>Hall fallback-dashed', 'Charlie>Hall fallback-dashed'],
    },
  },
  {
    what: 'a sender port that a receiver plays dropped on empty space',
    act: async () => dragBetween(await handle('sender', 'Bravo'), await emptySpace()),
    want: { Hall: ['Bravo>Hall fallback-dashed', 'Charlie>Hall fallback-dashed'] },
  },
  {
    what: 'a loopback sender that a receiver reaches by its LAN address dropped on empty space',
    act: async () => dragBetween(await handle('sender', 'Loop'), await emptySpace()),
    want: { Kitchen: [] },
  },
  {
    what: 'the clear button',
    act: async () => node('receiver', 'Hall').locator('.clear-route').click(),
    want: { Hall: ['Bravo>Hall fallback-dashed', 'Charlie>Hall fallback-dashed'] },
  },
];

test('drags and the clear button make pending edits; Discard restores the drawing', { timeout: 120000 }, async (t) => {
  for (const edit of EDITS) {
    await t.test(edit.what, async () => {
      await edit.act();
      await untilDrawing(edit.want);
      assert.deepEqual(await pendingNodes(), Object.keys(edit.want).sort());
      assert.equal(await page.locator('#save-bar').isVisible(), true);
      assert.equal(await text(page.locator('#save-bar span')), 'Unsaved route changes');
      assert.equal(await page.locator('#drag-layer path').count(), 0);
      await discard();
    });
  }
});

test('a graph edit is the List card\'s edit, and a List reset ends it in the graph', { timeout: 30000 }, async () => {
  const card = page.locator('#receivers .card').filter({ has: page.locator('.name').getByText('Kitchen', { exact: true }) });
  await dragBetween(await handle('sender', 'Bravo'), await handle('receiver', 'Kitchen'));
  await untilDrawing({ Kitchen: ['Bravo>Kitchen pending-dashed'] });
  assert.equal(await card.locator('.primary-picker').inputValue(), ids.Bravo);
  assert.match(await card.getAttribute('class'), /\bedited\b/);

  await page.locator('#tab-list').click();
  await card.locator('.reset').click();
  await page.locator('#tab-graph').click();
  await untilDrawing(BASE_DRAWING);
  assert.deepEqual(await pendingNodes(), []);
  assert.equal(await page.locator('#save-bar').isHidden(), true);
});

test('Save Changes sends every edit in one PUT and the receivers get their ASSIGNMENTs', { timeout: 60000 }, async () => {
  const puts = [];
  const onRequest = (r) => { if (r.method() === 'PUT') puts.push(JSON.parse(r.postData())); };
  page.on('request', onRequest);
  try {
    await dragBetween(await handle('sender', 'Bravo'), await handle('receiver', 'Kitchen'));
    await node('receiver', 'Hall').locator('.clear-route').click();
    await untilDrawing({ Hall: ['Bravo>Hall fallback-dashed', 'Charlie>Hall fallback-dashed'] });
    // Alpha's one grab band left is Desk's.
    await dragBetween(await bandPoint('Alpha', 'Desk', 'sender'), await handle('sender', 'Charlie'));
    await untilDrawing({ Desk: ['Charlie>Desk pending-dashed'] });
    for (const name of ['Desk', 'Hall', 'Kitchen']) endpoints[name].clearInbox();
    await clearToast(page);
    await page.locator('#graph-save').click();

    const saved = [
      route('Desk', 'Charlie'), route('Hall', '', ['Bravo', 'Charlie']), route('Studio', 'Oscar'),
      route('Garage', 'Alpha', ['Bravo']), route('Kitchen', 'Bravo', [], ''),
    ];
    await untilRoutes(hub, saved);
    await toast(page, 'Routes saved');
    assert.equal(puts.length, 1);
    assert.equal(await page.locator('#save-bar').isHidden(), true);
    const entries = async (name) => (await endpoints[name].next('assignment')).entries;
    assert.deepEqual(await entries('Desk'), [{ ip: '127.0.0.1', port: 4472 }]);
    assert.deepEqual(await entries('Hall'), [{ ip: '127.0.0.1', port: 4470 }, { ip: '127.0.0.1', port: 4472 }]);
    assert.deepEqual(await entries('Kitchen'), [{ ip: '127.0.0.1', port: 4470 }]);
    // The next polls draw the saved routes as assigned.
    await untilDrawing({
      Desk: ['Alpha>Desk primary', 'Charlie>Desk primary'],
      Hall: ['Bravo>Hall fallback-dashed', 'Bravo>Hall primary', 'Charlie>Hall fallback-dashed'],
      Kitchen: ['Bravo>Kitchen primary', 'Loop>Kitchen primary'],
    });
  } finally {
    page.off('request', onRequest);
    assert.equal((await hub.putConfig({ version: 1, routes: BASE_ROUTES })).status, 200);
  }
  await untilDrawing(BASE_DRAWING);
});

test('a failed save keeps the bar and every edit', { timeout: 30000 }, async () => {
  // The hub cannot write its routes file while a folder stands where its
  // temporary file goes.
  fs.mkdirSync(hub.configPath + '.tmp');
  try {
    await node('receiver', 'Desk').locator('.clear-route').click();
    await untilDrawing({ Desk: [] });
    await page.locator('#graph-save').click();
    await toast(page, 'Save failed: failed to write config to disk');
    assert.equal(await page.locator('#save-bar').isVisible(), true);
    assert.equal(await page.locator('#graph-save').isEnabled(), true);
    assert.deepEqual(await pendingNodes(), ['Desk']);
    const card = page.locator('#receivers .card').filter({ has: page.locator('.name').getByText('Desk', { exact: true }) });
    assert.equal(await card.locator('.primary-picker').inputValue(), '');
    await discard();
    assert.equal(await card.locator('.save').isDisabled(), true);
  } finally {
    fs.rmdirSync(hub.configPath + '.tmp');
    assert.equal((await hub.putConfig({ version: 1, routes: BASE_ROUTES })).status, 200);
  }
});

test('an edit made while a save runs stays pending', { timeout: 30000 }, async () => {
  let release;
  const held = new Promise((resolve) => { release = resolve; });
  let putSeen = false;
  await page.route('**/api/config', async (r) => {
    if (r.request().method() === 'PUT') {
      putSeen = true;
      await held;
    }
    await r.continue();
  });
  try {
    await node('receiver', 'Desk').locator('.clear-route').click();
    await untilDrawing({ Desk: [] });
    await page.locator('#graph-save').click();
    await until('the PUT sent', async () => putSeen);
    assert.equal(await page.locator('#graph-save').isDisabled(), true);
    // A new edit, and a new value for the edit being sent.
    await node('receiver', 'Office').locator('.clear-route').click();
    await dragBetween(await handle('sender', 'Bravo'), await handle('receiver', 'Desk'));
    await untilDrawing({ Desk: ['Bravo>Desk pending-dashed'], Office: [] });
    release();
    await untilRoutes(hub, [route('Desk', ''), ...BASE_ROUTES.slice(1)]);
    await until('the save over', async () => page.locator('#graph-save').isEnabled());
    assert.deepEqual(await pendingNodes(), ['Desk', 'Office']);
    await untilDrawing({ Desk: ['Bravo>Desk pending-dashed'], Office: [] });
    assert.equal(await page.locator('#save-bar').isVisible(), true);
    await page.locator('#graph-discard').click();
  } finally {
    release();
    await page.unroute('**/api/config');
    assert.equal((await hub.putConfig({ version: 1, routes: BASE_ROUTES })).status, 200);
  }
  await untilDrawing(BASE_DRAWING);
});

// Waits until the page has taken in `count` more polls: each one replaces the
// snapshot that was marked before it.
async function polls(count) {
  for (let i = 0; i < count; i++) {
    await page.evaluate(() => { lastSnapshot.seenByTest = true; });
    await until('a poll', () => page.evaluate(() => !lastSnapshot.seenByTest));
  }
}

test('a press held across polls still clicks and drags', { timeout: 30000 }, async () => {
  // The clear button, pressed while two polls come in.
  const clear = await centre(node('receiver', 'Office').locator('.clear-route'));
  await page.mouse.move(clear.x, clear.y);
  await page.mouse.down();
  await polls(2);
  await page.mouse.up();
  await untilDrawing({ Office: [] });
  assert.deepEqual(await pendingNodes(), ['Office']);
  await discard();

  // A drag, held while polls come in: its preview and drop marks stay.
  const from = await handle('sender', 'Bravo');
  const to = await handle('receiver', 'Kitchen');
  await page.mouse.move(from.x, from.y);
  await page.mouse.down();
  await page.mouse.move((from.x + to.x) / 2, (from.y + to.y) / 2, { steps: 4 });
  endpoints.Bravo.update({ peakL: 0.75 });
  await until('a poll during the drag', async () => page.evaluate(
    (uuid) => lastSnapshot.senders.find((s) => s.uuid === uuid).peak_l > 0.7, ids.Bravo), 3000);
  assert.equal(await page.locator('#drag-layer path.drag-preview').count(), 1);
  assert.equal(await page.locator('#graph .gnode.receiver.drop-target').count(), Object.keys(RECEIVERS).length);
  assert.equal(await page.locator('#graph .gnode.sender.dimmed').count(), Object.keys(SENDERS).length);
  await page.mouse.move(to.x, to.y, { steps: 4 });
  await page.mouse.up();
  await untilDrawing({ Kitchen: ['Bravo>Kitchen pending-dashed'] });
  await discard();
});

test('Escape or a lost window focus ends a drag with no edit', { timeout: 30000 }, async (t) => {
  const ways = [
    ['Escape', () => page.keyboard.press('Escape')],
    ['the window losing the focus', () => page.evaluate(() => window.dispatchEvent(new Event('blur')))],
  ];
  for (const [what, end] of ways) {
    await t.test(what, async () => {
      const from = await handle('sender', 'Bravo');
      const to = await handle('receiver', 'Kitchen');
      await page.mouse.move(from.x, from.y);
      await page.mouse.down();
      await page.mouse.move(to.x, to.y, { steps: 6 });
      await end();
      assert.equal(await page.locator('#drag-layer path').count(), 0);
      assert.equal(await page.locator('#graph .drop-target, #graph .dimmed').count(), 0);
      assert.doesNotMatch(await page.locator('body').getAttribute('class') || '', /dragging/);
      await page.mouse.up();
      assert.deepEqual(await pendingNodes(), []);
      assert.equal(await page.locator('#save-bar').isHidden(), true);
    });
  }
});

test('the mute button sends its COMMAND at once', { timeout: 30000 }, async () => {
  const desk = node('receiver', 'Desk');
  endpoints.Desk.clearInbox();
  await desk.locator('.mute-toggle').click();
  assert.deepEqual(await endpoints.Desk.next('command'), { type: 'command', uuid: ids.Desk, command: 2, value: 1 });
  endpoints.Desk.update({ muted: true });
  await until('the muted node', async () => (await text(desk.locator('.mute-toggle'))) === '🔇');
  assert.equal(await desk.locator('.mute-toggle').getAttribute('title'), 'Unmute');
  await until('the muted node faded', async () => (await opacity(desk.locator('.fade').first())) === '0.55');
  await desk.locator('.mute-toggle').click();
  assert.deepEqual(await endpoints.Desk.next('command'), { type: 'command', uuid: ids.Desk, command: 2, value: 0 });
  endpoints.Desk.update({ muted: false });
});

test('names with markup are shown as text on the graph and run nothing', { timeout: 30000 }, async () => {
  const evilSender = '<img src=x onerror=pwned()>';
  const evilReceiver = '"><svg onload=pwned()>';
  const evilDevice = '<img src=y onerror=pwned()>';
  const evilIds = { sender: 'e0e0e0e0-0000-4000-8000-0000000000e1', receiver: 'e0e0e0e0-0000-4000-8000-0000000000e2' };
  endpoints.evilSender = new FakeEndpoint(hub.udpPort, { role: 'sender', uuid: evilIds.sender, name: evilSender, port: 4990 });
  endpoints.evilReceiver = new FakeEndpoint(hub.udpPort, {
    role: 'receiver', uuid: evilIds.receiver, name: evilReceiver, peerIp: '127.0.0.1', peerPort: 4990, selected: 0,
    devices: [{ name: evilDevice, channels: 2, isDefault: true }],
  });
  await endpoints.evilSender.start();
  await endpoints.evilReceiver.start();
  await until('the wire between them', async () =>
    (await drawnWires()).includes(`${evilSender}>${evilReceiver} primary`));
  assert.equal(await text(node('sender', evilSender).locator('.name')), evilSender);
  assert.equal(await text(node('receiver', evilReceiver).locator('.device')), `🔊 ${evilDevice}`);
  await node('sender', evilSender).hover();
  await node('receiver', evilReceiver).hover();
  assert.equal(await page.locator('img').count(), 0);
  assert.equal(await page.locator('svg').count(), 1);
  assert.equal(await page.evaluate(() => window.pwnedCalls), 0);
});
