// A sender or receiver as the hub sees it: REGISTER, DEVICES and a STATUS
// every 250 ms from a UDP socket on loopback, and an inbox of the hub's
// ASSIGNMENT and COMMAND datagrams to it. Layouts written out byte by byte,
// independent of the C++ builders.
import dgram from 'node:dgram';

const TYPE = { register: 0x10, status: 0x11, assignment: 0x12, devices: 0x14, command: 0x15 };
const STATUS_EVERY_MS = 250;

function header(type, payloadLength) {
  const h = Buffer.alloc(20);
  h.write('TWHL', 0, 'latin1');
  h[4] = 1;
  h[5] = type;
  h.writeUInt16BE(payloadLength, 18);
  return h;
}

// Zero-padded, cut by bytes.
function putText(buffer, offset, width, text) {
  Buffer.from(text, 'utf8').subarray(0, width).copy(buffer, offset);
}

function getText(buffer, offset, width) {
  const field = buffer.subarray(offset, offset + width);
  const end = field.indexOf(0);
  return field.subarray(0, end < 0 ? width : end).toString('utf8');
}

function level(value) {
  return Math.floor(Math.min(1, Math.max(0, value)) * 32767);
}

export class FakeEndpoint {
  // fields: role ('sender' | 'receiver'), uuid, name, hostname, port, aac,
  // state (code), sampleRate, channels, peerIp, peerPort, peakL, peakR, rx,
  // lost, muted, selected (-1 for none), devices [{ name, channels, isDefault }],
  // address (the local address it sends from, so the hub records it as the
  // endpoint's ip; 127.0.0.1 unless given)
  constructor(hubPort, fields) {
    this.hubPort = hubPort;
    this.fields = {
      hostname: 'fakehost', port: 0, aac: false, state: 2, sampleRate: 48000, channels: 2,
      peerIp: '', peerPort: 0, peakL: 0, peakR: 0, rx: 0, lost: 0, muted: false, selected: -1, devices: [],
      address: '127.0.0.1',
      ...fields,
    };
    this.inbox = [];
    this.waiters = [];
    this.timer = null;
  }

  get roleCode() {
    return this.fields.role === 'sender' ? 0 : 1;
  }

  async start() {
    this.socket = dgram.createSocket('udp4');
    this.socket.on('message', (msg) => this.receive(msg));
    await new Promise((resolve) => this.socket.bind(0, this.fields.address, resolve));
    this.send(this.registerDatagram());
    this.send(this.devicesDatagram());
    this.resume();
  }

  // Changes what the next STATUS (sent at once) reports.
  update(fields) {
    Object.assign(this.fields, fields);
    this.send(this.statusDatagram());
  }

  // Stops reporting: the hub hears nothing more from this endpoint.
  silence() {
    clearInterval(this.timer);
    this.timer = null;
  }

  resume() {
    this.send(this.statusDatagram());
    this.timer = setInterval(() => this.send(this.statusDatagram()), STATUS_EVERY_MS);
  }

  close() {
    this.silence();
    this.socket.close();
  }

  send(datagram) {
    this.socket.send(datagram, this.hubPort, '127.0.0.1');
  }

  registerDatagram() {
    const f = this.fields;
    const p = Buffer.alloc(104);
    p[0] = this.roleCode;
    p[1] = f.aac ? 1 : 0;
    p.writeUInt16BE(f.port, 2);
    putText(p, 4, 36, f.uuid);
    putText(p, 40, 32, f.hostname);
    putText(p, 72, 32, f.name);
    return Buffer.concat([header(TYPE.register, p.length), p]);
  }

  devicesDatagram() {
    const f = this.fields;
    const p = Buffer.alloc(40 + 66 * f.devices.length);
    putText(p, 0, 36, f.uuid);
    p[36] = f.devices.length;
    p[37] = f.selected >= 0 && f.selected < f.devices.length ? f.selected : 255;
    f.devices.forEach((d, i) => {
      const at = 40 + 66 * i;
      putText(p, at, 64, d.name);
      p[at + 64] = d.channels;
      p[at + 65] = d.isDefault ? 1 : 0;
    });
    return Buffer.concat([header(TYPE.devices, p.length), p]);
  }

  statusDatagram() {
    const f = this.fields;
    const p = Buffer.alloc(88);
    putText(p, 0, 36, f.uuid);
    p[36] = this.roleCode;
    p[37] = f.state;
    p.writeUInt32BE(f.sampleRate, 40);
    p[44] = f.channels;
    p.writeUInt16BE(f.peerPort, 46);
    putText(p, 48, 16, f.peerIp);
    p.writeUInt16BE(level(f.peakL), 64);
    p.writeUInt16BE(level(f.peakR), 66);
    p.writeUInt16BE(f.selected >= 0 ? f.selected : 0xffff, 68);
    p.writeUInt16BE(f.muted ? 1 : 0, 70);
    p.writeBigUInt64BE(BigInt(f.rx), 72);
    p.writeBigUInt64BE(BigInt(f.lost), 80);
    return Buffer.concat([header(TYPE.status, p.length), p]);
  }

  receive(msg) {
    if (msg.length < 20 || msg.toString('latin1', 0, 4) !== 'TWHL') return;
    const type = msg[5];
    const p = msg.subarray(20, 20 + msg.readUInt16BE(18));
    let parsed = null;
    if (type === TYPE.command && p.length >= 40) {
      parsed = { type: 'command', uuid: getText(p, 0, 36), command: p[36], value: p.readUInt16BE(38) };
    } else if (type === TYPE.assignment && p.length >= 40) {
      const entries = [];
      for (let i = 0; i < p[36] && 40 + 20 * (i + 1) <= p.length; i++) {
        entries.push({ ip: getText(p, 40 + 20 * i, 16), port: p.readUInt16BE(40 + 20 * i + 16) });
      }
      parsed = { type: 'assignment', uuid: getText(p, 0, 36), hasRoute: p[37] !== 0, entries };
    }
    if (!parsed) return;
    const waiter = this.waiters.findIndex((w) => w.type === parsed.type);
    if (waiter >= 0) this.waiters.splice(waiter, 1)[0].resolve(parsed);
    else this.inbox.push(parsed);
  }

  // Forgets what has arrived so far.
  clearInbox() {
    this.inbox = [];
  }

  // The next datagram of a type ('command' or 'assignment'), or a rejection
  // after timeoutMs.
  next(type, timeoutMs = 5000) {
    const at = this.inbox.findIndex((d) => d.type === type);
    if (at >= 0) return Promise.resolve(this.inbox.splice(at, 1)[0]);
    return new Promise((resolve, reject) => {
      const waiter = { type, resolve: (d) => { clearTimeout(timer); resolve(d); } };
      const timer = setTimeout(() => {
        this.waiters.splice(this.waiters.indexOf(waiter), 1);
        reject(new Error(`no ${type} for ${this.fields.name} within ${timeoutMs} ms`));
      }, timeoutMs);
      this.waiters.push(waiter);
    });
  }
}
