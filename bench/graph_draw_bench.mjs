// Time of one drawing of the web console's Graph view (renderGraph, then
// drawWires, with the style and layout they force) for 40 senders and 60
// receivers with their wires, in headless Chromium: drawn whole, and redrawn
// by a poll that changes every node or nothing. Figures only; nothing passes
// or fails.
//
//   scripts/in_netns.sh node bench/graph_draw_bench.mjs [drawings]
//
// The page is the one compiled into tw_hub (hub/web/index.html), served with
// a made-up status document by the browser's own request interception, so no
// hub runs. playwright-core comes from tests/web (scripts/setup_tests.sh).
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import { createRequire } from 'node:module';
import { fileURLToPath } from 'node:url';

if (process.env.TW_IN_NETNS !== '1') {
  const inNetns = fileURLToPath(new URL('../scripts/in_netns.sh', import.meta.url));
  const run = spawnSync(inNetns, [process.execPath, ...process.argv.slice(1)], { stdio: 'inherit' });
  process.exit(run.status === null ? 1 : run.status);
}

const { chromium } = createRequire(new URL('../tests/web/package.json', import.meta.url))('playwright-core');
const page = fs.readFileSync(new URL('../hub/web/index.html', import.meta.url), 'utf8');
const DRAWINGS = Number(process.argv[2]) || 200;
const SENDERS = 40;
const RECEIVERS = 60;

const uuid = (n) => `${String(n).padStart(8, '0')}-0000-4000-8000-${String(n).padStart(12, '0')}`;
function endpoint(n, role, extra) {
  return {
    uuid: uuid(n), name: `${role} ${n}`, hostname: 'benchhost', ip: `10.0.${Math.floor(n / 200)}.${n % 200 + 1}`,
    port: role === 'sender' ? 4464 : 0, role, state: 'streaming', sample_rate: 48000, channels: 2, peak_l: 0.5,
    peak_r: 0.4, packets_rx: 123456, packets_lost: 2, last_seen_ms_ago: n % 17 === 0 ? 9000 : 120,
    uuid_collision: false, uuid_collision_other_ip: '', current_peer_ip: '', current_peer_port: 0,
    selected_device_index: 0, ...extra,
  };
}
const senders = Array.from({ length: SENDERS }, (_, i) => endpoint(i + 1, 'sender', {
  input_devices: [{ name: 'Line In', channels: 2, is_default: true }],
}));
// Every receiver plays one sender and is assigned another (so two green
// wires), with two fallbacks.
const receivers = Array.from({ length: RECEIVERS }, (_, i) => {
  const plays = senders[i % SENDERS];
  return endpoint(1000 + i, 'receiver', {
    current_peer_ip: plays.ip, current_peer_port: plays.port, muted: i % 9 === 0,
    assigned_primary_uuid: senders[(i + 1) % SENDERS].uuid,
    assigned_fallbacks: [senders[(i + 2) % SENDERS].uuid, senders[(i + 3) % SENDERS].uuid],
    output_devices: [{ name: 'Speakers', channels: 2, is_default: true }],
  });
});
const status = JSON.stringify({ hub: { uptime_s: 100, uuid: uuid(0), hostname: 'benchhost', config_path: 'x' },
                                senders, receivers });

const browser = await chromium.launch({
  executablePath: '/usr/bin/chromium',
  headless: true,
  args: process.getuid() === 0 ? ['--no-sandbox'] : [],
});
try {
  const tab = await browser.newPage({ viewport: { width: 1400, height: 1000 } });
  let served = false;
  await tab.route('**/*', (route) => {
    const { pathname } = new URL(route.request().url());
    if (pathname === '/') return route.fulfill({ contentType: 'text/html; charset=utf-8', body: page });
    // One snapshot; later polls fail, as an unreachable hub's do, and draw nothing.
    if (pathname === '/api/status' && !served) {
      served = true;
      return route.fulfill({ contentType: 'application/json', body: status });
    }
    return route.abort();
  });
  await tab.goto('http://bench.invalid/');
  await tab.waitForFunction(() => lastSnapshot !== null);
  await tab.click('#tab-graph');
  const figures = await tab.evaluate(async (drawings) => {
    const time = (prepare) => {
      prepare();
      const t0 = performance.now();
      renderGraph();
      cancelAnimationFrame(drawWires.frame);
      drawWires();
      return performance.now() - t0;
    };
    const fresh = () => {
      graphSenders.replaceChildren();
      graphReceivers.replaceChildren();
      graphNodes.sender.clear();
      graphNodes.receiver.clear();
      drawWires.look = '';
    };
    // Every node's look changes (its state dot), the wires stay in place.
    const restate = () => {
      for (const ep of [...lastSnapshot.senders, ...lastSnapshot.receivers]) {
        ep.state = ep.state === 'streaming' ? 'connecting' : 'streaming';
      }
    };
    const out = { whole: [], changed: [], same: [], framed: [] };
    for (let i = 0; i < drawings; i++) {
      out.whole.push(time(fresh));
      out.changed.push(time(restate));
      out.same.push(time(() => {}));
      // A whole drawing as the page runs it, through the next frame.
      fresh();
      const t1 = performance.now();
      renderGraph();
      await new Promise((resolve) => requestAnimationFrame(() => setTimeout(resolve, 0)));
      out.framed.push(performance.now() - t1);
    }
    out.wires = document.querySelectorAll('#wires path.wire').length;
    out.nodes = document.querySelectorAll('#graph .gnode').length;
    return out;
  }, DRAWINGS);
  const summary = (list) => {
    const sorted = [...list].sort((a, b) => a - b);
    const at = (q) => sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))].toFixed(2);
    return `median ${at(0.5)} ms, p95 ${at(0.95)} ms, max ${sorted[sorted.length - 1].toFixed(2)} ms`;
  };
  console.log(`graph drawing: ${figures.nodes} nodes, ${figures.wires} wires, ${DRAWINGS} drawings each`);
  console.log(`  renderGraph + drawWires, every node and wire new:    ${summary(figures.whole)}`);
  console.log(`  the same, through the next frame:                    ${summary(figures.framed)}`);
  console.log(`  a poll's redraw, every node's look changed:          ${summary(figures.changed)}`);
  console.log(`  a poll's redraw, nothing changed:                    ${summary(figures.same)}`);
} finally {
  await browser.close();
}
