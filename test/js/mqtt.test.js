'use strict';
// The bus on an MQTT broker, against Debian's mosquitto, which each test
// starts on 127.0.0.1 on a free port with a configuration of its own.
const test = require('node:test');
const assert = require('node:assert/strict');
const { spawn, execFileSync } = require('child_process');
const { EventEmitter } = require('events');
const fs = require('fs');
const net = require('net');
const os = require('os');
const path = require('path');
const mqtt = require('mqtt');
const { root, runNode, TIME_FACTOR } = require('../helpers/scenario');
const { publish, reconnectDelay } = require('../../lib/mqtt');

const MOSQUITTO = '/usr/sbin/mosquitto';
const skip = (!fs.existsSync(MOSQUITTO) && 'no mosquitto (bin/qel-setup --tests installs it)') ||
  (!!process.env.QEL_NODE_LAUNCHER && 'emulated Node: the monitor is started with the host\'s Node, which cannot load its add-ons');

async function until(fn, what, ms = 30000) {
  for (const end = Date.now() + ms * TIME_FACTOR; !fn();) {
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 20));
  }
}

const freePort = () => new Promise((resolve) => {
  const s = net.createServer().listen(0, '127.0.0.1', () => { const { port } = s.address(); s.close(() => resolve(port)); });
});

// A broker with the user lift (password secret), anonymous logins too, and
// its state kept across a restart, as a fleet's broker would; `more(dir)`
// gives lines of configuration besides.
async function broker(t, more = () => []) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'qel-mqtt-'));
  const port = await freePort();
  execFileSync('mosquitto_passwd', ['-b', '-c', path.join(dir, 'passwords'), 'lift', 'secret']);
  fs.writeFileSync(path.join(dir, 'password'), 'secret\n');
  fs.writeFileSync(path.join(dir, 'mosquitto.conf'), [`user ${os.userInfo().username}`, `listener ${port} 127.0.0.1`,
    'allow_anonymous true', `password_file ${dir}/passwords`, 'persistence true', `persistence_location ${dir}/`, ...more(dir), ''].join('\n'));
  let proc = null;
  const up = () => new Promise((r) => net.connect(port, '127.0.0.1').on('connect', function () { this.end(); r(true); }).on('error', () => r(false)));
  const b = {
    url: `mqtt://127.0.0.1:${port}`, port, dir,
    async start() {
      proc = spawn(MOSQUITTO, ['-c', path.join(dir, 'mosquitto.conf')], { stdio: 'ignore' });
      while (!(await up())) await until(() => proc.exitCode === null, 'mosquitto to run', 100);
    },
    stop: () => new Promise((r) => (proc.exitCode !== null ? r() : (proc.once('exit', r), proc.kill('SIGTERM')))),
  };
  t.after(async () => { await b.stop(); fs.rmSync(dir, { recursive: true, force: true }); });
  await b.start();
  return b;
}

// A subscriber that keeps every message it gets.
async function listen(t, url, topic, opts = {}) {
  const client = mqtt.connect(url, { reconnectPeriod: 200, ...opts });
  const messages = [];
  client.on('message', (topic, payload, packet) => messages.push({ topic, json: JSON.parse(payload), retain: packet.retain }));
  t.after(() => client.end(true));
  await new Promise((r) => client.on('connect', () => client.subscribe(topic, { qos: 1 }, r)));
  return { client, messages, on: (topic) => messages.filter((m) => m.topic === topic) };
}

const status = (n, id = 0x4a1) => ({ timestamp: String(n), counter: n, msg_id: id, msg_data: Buffer.from([n, 0, 0, 0, 0, 0, 0, 0]),
  driver_stats: { hb: 0, unk: 0, empty: n, err: 0 } });

test('a broker stopped under traffic and started: each topic\'s latest value kept, events in order within the bound, drops counted and published beyond it; each change said once; a driver object published', { skip }, async (t) => {
  const b = await broker(t);
  const fleet = await listen(t, b.url, 'corvalith/lift9/#', { clientId: 'fleet-view', clean: false });
  const source = new EventEmitter();
  const said = [];
  const pub = publish(source, { url: b.url, node: 'lift9', queueLimit: 20, reconnectFirst: 100, reconnectMax: 1000, log: (line) => said.push(line) });
  t.after(() => new Promise((r) => pub.stop(r)));
  await until(() => pub.connected, 'the publisher to connect');
  source.emit('status', status(1));
  await until(() => fleet.on('corvalith/lift9/status/0x4a1').length === 1, 'the first status');

  await b.stop();
  await until(() => !pub.connected, 'the publisher to see the broker gone');
  // Through several tries: one event of 0x4e0, then events of 0x4a1 and the
  // changing states of the cyclic 0x1a1 and the debounced 0x2a1.
  source.emit('status', status(99, 0x4e0));
  let last = 1;
  let most = 0;
  const traffic = setInterval(() => {
    last++;
    for (const id of [0x4a1, 0x1a1, 0x2a1]) source.emit('status', status(last, id));
    most = Math.max(most, pub.counts.queued);
  }, 5);
  await until(() => pub.counts.reconnects >= 3 && last > 40, 'three tries under traffic');
  clearInterval(traffic);
  assert.equal(pub.counts.dropped, last - 21, 'the events of 0x4a1 beyond the 20 kept');
  assert.ok(most <= 25, `20 events and the latest of 0x4e0, 0x1a1, 0x2a1, stats and health wait, not ${most}`);
  await b.start();
  const on = (id) => fleet.on(`corvalith/lift9/status/0x${id.toString(16)}`).map((m) => m.json.counter);
  const counters = () => on(0x4a1).filter((c) => c > 1);
  await until(() => counters().includes(last) && on(0x4e0).length > 0, 'the queued statuses');
  assert.deepEqual(counters(), Array.from({ length: 20 }, (_, i) => last - 19 + i));
  await until(() => on(0x1a1).length > 0 && on(0x2a1).length > 0, 'the states');
  assert.deepEqual([on(0x4e0), on(0x1a1), on(0x2a1)], [[99], [last], [last]], 'a state\'s latest value only; the lone event kept');
  await until(() => fleet.on('corvalith/lift9/health').some((m) => m.json.drops === last - 21 && m.json.connected), 'the drops on the health topic');
  assert.deepEqual(fleet.on('corvalith/lift9/status/0x4a1').at(-1).json,
    { timestamp: String(last), counter: last, msg_id: 0x4a1, msg_data: [last, 0, 0, 0, 0, 0, 0, 0], driver_stats: { hb: 0, unk: 0, empty: last, err: 0 } });
  const connected = `qel-monitor: mqtt: connected to the broker at ${b.url}`;
  assert.deepEqual(said, [connected, `qel-monitor: mqtt: lost the broker at ${b.url}; trying again after pauses of up to 1 s`,
    `${connected}; ${last - 21} events were dropped while it was away`]);

  // A driver object of open() as the source: its statuses, its statistics, commands through its send().
  const sim = require(`${root}/sim`);
  const bus = sim.open({ i2cDelay: 0, canBusDelay: 1000, heartbeat: 0, console: false });
  t.after(() => bus.close());
  const onBus = publish(bus, { url: `mqtt://lift:secret@127.0.0.1:${b.port}`, node: 'lift8', interval: 100, commands: 'lift8/commands' });
  t.after(() => new Promise((r) => onBus.stop(r)));
  const lift8 = await listen(t, b.url, 'corvalith/lift8/#');
  await until(() => onBus.connected, 'the bus publisher to connect');
  sim.bridge.receive(sim.bridge.frame(0x4a1, [7]));
  await until(() => lift8.on('corvalith/lift8/status/0x4a1').length === 1, 'the status of the bus');
  assert.deepEqual(lift8.on('corvalith/lift8/status/0x4a1')[0].json.msg_data, [7, 0, 0, 0, 0, 0, 0, 0]);
  await until(() => lift8.on('corvalith/lift8/stats').some((m) => m.json.empty > 0), 'the statistics read from the bus');
  await lift8.client.publishAsync('lift8/commands', JSON.stringify({ fn: 'send', args: [{ copLight: true }] }), { qos: 1 });
  await until(() => lift8.on('corvalith/lift8/command-result').length === 1, 'the command result');
  assert.deepEqual(lift8.on('corvalith/lift8/command-result')[0].json, { command: '{"fn":"send","args":[{"copLight":true}]}', ok: true });
  assert.equal(Buffer.from(sim.bridge.writes().at(-1).bytes).toString('hex'), '30000004e00000080003000000000000ef');
  await bus.close();
  await new Promise((r) => setTimeout(r, 300));
  assert.equal(onBus.connected, true, 'a closed bus leaves the publisher running');

  // The eight functions as before: the add-on as the option driver, its commands through the same checks.
  const feed = new EventEmitter();
  sim.registerCallback((s) => feed.emit('status', s));
  sim.driverStart(0, 1000, 0, 2000, undefined, undefined, false);
  t.after(() => sim.driverStop());
  const onAddon = publish(feed, { url: `mqtt://lift:secret@127.0.0.1:${b.port}`, node: 'lift6', driver: sim, commands: 'lift6/commands' });
  t.after(() => new Promise((r) => onAddon.stop(r)));
  const lift6 = await listen(t, b.url, 'corvalith/lift6/command-result');
  await until(() => onAddon.connected, 'the add-on publisher to connect');
  for (const args of [[3, [256]], [3, [1, 2]]]) await lift6.client.publishAsync('lift6/commands', JSON.stringify({ fn: 'writeParameter', args }), { qos: 1 });
  await until(() => lift6.messages.length === 2, 'two command results');
  assert.deepEqual(lift6.messages.map((m) => [m.json.ok, m.json.code]), [[false, 'QEL_BAD_COMMAND'], [true, undefined]]);
  assert.equal(Buffer.from(sim.bridge.writes().at(-1).bytes).toString('hex'), '30000005600000080301020000000000' + '73');
});

test('a site broker bridged to the centre: the statuses reach the centre, also those published while the centre restarts, and stay retained there', { skip }, async (t) => {
  // As docs/monitor.md shows them, on loopback and without TLS: the site's
  // bridge logs in as lift, whose subtree at the centre is corvalith/lift/.
  const centre = await broker(t, (dir) => {
    fs.writeFileSync(path.join(dir, 'acl'), 'topic read #\npattern write corvalith/%u/#\n');
    return [`acl_file ${dir}/acl`];
  });
  const site = await broker(t, () => ['connection centre', `address 127.0.0.1:${centre.port}`, 'remote_clientid site-lift', 'remote_username lift',
    'remote_password secret', 'topic # out 1 corvalith/ corvalith/lift/', 'cleansession false', 'restart_timeout 1 4', 'notifications false']);
  const view = await listen(t, centre.url, 'corvalith/lift/#', { clientId: 'centre-view', clean: false });
  const source = new EventEmitter();
  const pub = publish(source, { url: site.url, node: 'lift5' });
  t.after(() => new Promise((r) => pub.stop(r)));
  await until(() => view.on('corvalith/lift/lift5/health').length > 0, 'the bridge to carry the health');
  // A bridge that connects hands the centre its retained messages again:
  // the latest value may come more than once, in its place.
  const counters = () => [...new Set(view.on('corvalith/lift/lift5/status/0x4a1').map((m) => m.json.counter))];
  source.emit('status', status(1));
  await until(() => counters().length === 1, 'the first status at the centre');

  await centre.stop();
  await until(() => !view.client.connected, 'the centre to be gone');
  for (let n = 2; n <= 30; n++) source.emit('status', status(n));
  await until(() => pub.counts.queued === 0, 'the site to take the statuses');
  await centre.start();
  await until(() => counters().includes(30), 'the statuses kept by the site');
  assert.deepEqual(counters(), Array.from({ length: 30 }, (_, i) => 1 + i));
  const arrived = view.on('corvalith/lift/lift5/status/0x4a1').map((m) => m.json.counter);
  assert.ok(arrived.every((c, i) => i === 0 || c >= arrived[i - 1]), `in order: ${arrived}`);
  const late = await listen(t, centre.url, 'corvalith/lift/lift5/status/0x4a1');
  await until(() => late.messages.length > 0, 'the retained status at the centre');
  assert.deepEqual([late.messages[0].json.counter, late.messages[0].retain], [30, true]);
  assert.equal(pub.counts.reconnects, 0, 'the site never went away');
});

test('qel-monitor --mqtt: retained slot topics, commands only on their topic and checked, retained ones never, the last will; a wrong password or no broker ends it', { skip }, async (t) => {
  const b = await broker(t);
  const capture = path.join(b.dir, 'capture.log');
  fs.writeFileSync(capture, '(1700000000.000000) can0 4A1#42\n');
  const fleet = await listen(t, b.url, 'corvalith/lift7/#');
  const cop = JSON.stringify({ fn: 'sendCommand', args: [-1, -1, 1] });
  await fleet.client.publishAsync('lift7/commands', cop, { qos: 1, retain: true });
  const args = ['--replay', capture, '--lines', '--duration', '600', '--mqtt', `mqtt://lift@127.0.0.1:${b.port}`,
    '--mqtt-password-file', path.join(b.dir, 'password'), '--mqtt-node', 'lift7', '--mqtt-commands', 'lift7/commands'];
  const child = spawn(process.execPath, [path.join(root, 'bin', 'qel-monitor.js'), ...args]);
  let out = '';
  let err = '';
  child.stdout.on('data', (d) => { out += d; });
  child.stderr.on('data', (d) => { err += d; });
  t.after(() => child.kill('SIGKILL'));
  const topic = 'corvalith/lift7/status/0x4a1';
  await until(() => fleet.on(topic).length > 0, 'the status of 0x4a1');
  assert.deepEqual(fleet.on(topic)[0].json.msg_data, [0x42, 0, 0, 0, 0, 0, 0, 0]);
  const late = await listen(t, b.url, topic);
  await until(() => late.messages.length > 0, 'the retained status');
  assert.deepEqual(late.messages[0], { topic, json: fleet.on(topic)[0].json, retain: true });
  await until(() => fleet.on('corvalith/lift7/health').some((m) => m.json.connected && m.json.frames === 1), 'health');

  // the retained command comes again after the broker's restart: still not run, not answered again
  await b.stop();
  await until(() => !fleet.client.connected, 'the fleet to see the broker gone');
  const seen = fleet.messages.length;
  await b.start();
  await until(() => fleet.messages.slice(seen).some((m) => m.topic === 'corvalith/lift7/health' && !m.retain && m.json.connected), 'the monitor back');
  const wrap = '{"fn":"writeParameter","args":[3,[256,300,-1,"x",1.5]]}';
  for (const [where, text] of [['lift7/other', cop], ['lift7/commands', cop], ['lift7/commands', '{"fn":"clearMem","args":[]}'], ['lift7/commands', wrap]]) {
    await fleet.client.publishAsync(where, text, { qos: 1 });
  }
  const results = () => fleet.on('corvalith/lift7/command-result').map((m) => m.json);
  await until(() => results().length >= 4, 'four command results');
  const retained = 'refused: a retained message is no command; publish commands without the retain flag';
  assert.deepEqual(results(), [{ command: cop, ok: false, error: retained, code: 'QEL_RETAINED_COMMAND' }, { command: cop, ok: true },
    { command: '{"fn":"clearMem","args":[]}', ok: false, error: 'fn must be one of send, sendCommand, writeParameter', code: 'QEL_BAD_COMMAND' },
    { command: wrap, ok: false, code: 'QEL_BAD_COMMAND',
      error: 'QEL Driver -- The parameter value must be at most 7 bytes: an array of integers from 0 to 255, or a Uint8Array, not [ 256, 300, -1, \'x\', 1.5 ]' }]);
  assert.equal(out.split('\n').filter((l) => l === 'QEL Driver -- setting command to the QEL module: COP Light ON = 0x1').length, 1,
    'neither the retained command nor the one on a topic not named is run');
  assert.doesNotMatch(out, /writing parameter/);
  assert.match(err, /^qel-monitor: mqtt command on lift7\/commands: \{"fn":"sendCommand","args":\[-1,-1,1\]\}: sent$/m);
  assert.equal(err.split(retained).length, 2, 'the retained command logged once');

  const killed = fleet.messages.length;
  child.kill('SIGKILL');
  await until(() => fleet.messages.slice(killed).some((m) => m.topic === 'corvalith/lift7/health' && m.json.connected === false), 'the last will');
  assert.deepEqual(fleet.on('corvalith/lift7/health').at(-1).json, { connected: false });

  const r = await runNode([path.join(root, 'bin', 'qel-monitor.js'), '--sim', '--lines', '--duration', '600', '--mqtt',
    `mqtt://lift:wrong@127.0.0.1:${b.port}`], { timeout: 60000 });
  assert.equal(r.code, 1);
  assert.equal(r.stderr, 'qel-monitor: --mqtt: the broker refused the connection: Connection refused: Not authorized\n');

  const nobody = `mqtt://127.0.0.1:${await freePort()}`;
  const away = await runNode([path.join(root, 'bin', 'qel-monitor.js'), '--sim', '--lines', '--duration', '3', '--mqtt', nobody], { timeout: 60000 });
  assert.equal(away.code, 1);
  assert.equal(away.stderr, `qel-monitor: mqtt: cannot reach the broker at ${nobody} (ECONNREFUSED); trying again after pauses of up to 30 s\n` +
    'qel-monitor: --mqtt: the broker was never reached during the run\n');
});

// The fleet benchmark's smallest run, as CI's smoke case: every status of
// every node arrives once, in order.
test('tools/qel-mqtt-fleet with five nodes: all delivered in order, held', { skip }, async () => {
  const r = await runNode([path.join(root, 'tools', 'qel-mqtt-fleet'), '--nodes', '5', '--seconds', '2'], { timeout: 120000 });
  assert.equal(r.code, 0, r.stderr);
  const line = r.stdout.split('\n').find((l) => l.startsWith('N=5: '));
  assert.match(line || r.stdout, /^N=5: (\d+) sent .*, \1\/\1 delivered in order \(0 lost: skipped, 0 not arrived a minute after the end, 0 duplicates; .*; held$/);
});

test('without a broker: the pauses between tries, drawn up to a bound that doubles to its cap; one line when the MQTT client is not installed', async () => {
  const bounds = [0, 1, 2, 4, 5, 60].map((tries) => reconnectDelay(tries, 1000, 30000, () => 1));
  assert.deepEqual(bounds, [1000, 2000, 4000, 16000, 30000, 30000]);
  assert.equal(reconnectDelay(3, 1000, 30000, () => 0.25), 2000);

  const hide = ['--require', path.join(root, 'test', 'helpers', 'hide-mqtt.js')];
  const missing = 'the MQTT client is not installed; install it beside corvalith: npm install mqtt';
  const monitor = await runNode([...hide, path.join(root, 'bin', 'qel-monitor.js'), '--sim', '--lines', '--duration', '5', '--mqtt', 'mqtt://127.0.0.1:1']);
  assert.deepEqual([monitor.code, monitor.stderr, monitor.stdout], [1, `qel-monitor: --mqtt: ${missing}\n`, '']);
  const app = await runNode([...hide, '-e', "try { require('corvalith/mqtt').publish(() => {}, { url: 'mqtt://127.0.0.1:1' }); } catch (e) { console.log(e.code, e.message); }"]);
  assert.equal(app.stdout, `MODULE_NOT_FOUND ${missing}\n`);
});
