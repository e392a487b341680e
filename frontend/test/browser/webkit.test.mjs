// The page in WebKitGTK, the engine of the program's windows: MiniBrowser driven
// through WebKitWebDriver on a virtual display.
import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:net';
import { join } from 'node:path';
import { sawSchedulerJob, scenarioCases, scenarioRun, screenshotCases, shotDir, spawnGuarded, startServers, stopServers } from './harness.mjs';
import { commandLine, poll, startSession } from '../../../tests/e2e/lib/session.mjs';

const driverBinary = process.env.QUORVEL_WEBKIT_DRIVER || '/usr/bin/WebKitWebDriver';
const miniBrowser = process.env.QUORVEL_MINIBROWSER || '/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/MiniBrowser';
const available = existsSync(driverBinary) && existsSync(miniBrowser) && existsSync('/usr/bin/Xvfb');

// WebKitWebDriver holds one session at a time, so a few drivers run side by side,
// each in a desktop session of its own (home, X server, bus), which ends with
// everything the driver and its browsers started.
const POOL_SIZE = 3;
const idle = [];
const queue = [];
const sessions = [];
const driverSessions = new Map();

// The browsers a driver started that are still running. A new one started while
// the last is still closing can hand itself to that one and be gone, leaving the
// driver waiting for it: the next case waits until none is left.
function browsersOf(base) {
  return driverSessions.get(base).processes().filter((pid) => commandLine(pid).includes(miniBrowser));
}

function freePort() {
  return new Promise((resolve) => {
    const s = createServer();
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

async function wd(base, method, path, body) {
  const res = await fetch(`${base}${path}`, {
    method,
    headers: { 'Content-Type': 'application/json' },
    body: body === undefined ? undefined : JSON.stringify(body),
    // A driver that never answers fails the case instead of holding it to the suite's limit.
    signal: AbortSignal.timeout(120000),
  }).catch((e) => {
    throw new Error(`${method} ${path}: ${e.message}`);
  });
  const data = await res.json();
  if (!res.ok) throw new Error(`${method} ${path}: ${JSON.stringify(data.value)}`);
  return data.value;
}

async function startDriver() {
  const session = await startSession('quorvel-webkit-', { screen: '1400x1000x24' });
  sessions.push(session);
  const port = await freePort();
  spawnGuarded(driverBinary, [`--port=${port}`, '--host=127.0.0.1'], session.env);
  const base = `http://127.0.0.1:${port}`;
  driverSessions.set(base, session);
  // A loaded machine can take long to start it: the limit only bounds a failure.
  for (const end = Date.now() + 60000; Date.now() < end;) {
    try {
      const status = await wd(base, 'GET', '/status');
      if (status.ready) return base;
    } catch {
      // not up yet
    }
    await new Promise((r) => setTimeout(r, 100));
  }
  throw new Error('WebKitWebDriver did not start');
}

function acquire() {
  if (idle.length) return Promise.resolve(idle.pop());
  return new Promise((resolve) => queue.push(resolve));
}

function release(base) {
  const next = queue.shift();
  if (next) next(base);
  else idle.push(base);
}

async function withSession(work) {
  const base = await acquire();
  try {
    const session = await wd(base, 'POST', '/session', {
      capabilities: { alwaysMatch: { 'webkitgtk:browserOptions': { binary: miniBrowser, args: ['--automation'] } } },
    });
    const id = session.sessionId;
    const call = (method, path, body) => wd(base, method, `/session/${id}${path}`, body);
    try {
      await call('POST', '/window/rect', { width: 1280, height: 860 });
      return await work(call);
    } finally {
      await call('DELETE', '').catch(() => {});
    }
  } finally {
    try {
      await poll(() => browsersOf(base).length === 0, 'o fim do navegador da sessão', { ms: 60000, every: 50 });
    } finally {
      release(base);
    }
  }
}

before(async () => {
  if (!available) return;
  await startServers();
  idle.push(...(await Promise.all(Array.from({ length: POOL_SIZE }, startDriver))));
});
after(async () => {
  await Promise.all(sessions.map((s) => s.stop()));
  stopServers();
});

describe('front end in WebKitGTK', { concurrency: 3, skip: !available && 'WebKitWebDriver or MiniBrowser missing' }, () => {
  for (const [scenario, fixture, title] of scenarioCases) {
    it(title, async () => {
      const { url, result } = scenarioRun(scenario, fixture);
      const report = await withSession(async (call) => {
        await call('POST', '/url', { url });
        return result;
      });
      assert.deepEqual(report.failures, []);
      assert.equal(report.ok, true);
      if (scenario === 'viewer') assert.ok(sawSchedulerJob());
    });
  }

  for (const [scenario, fixture, file] of screenshotCases) {
    it(`screenshot ${file}`, async () => {
      mkdirSync(shotDir, { recursive: true });
      const out = join(shotDir, file);
      const { url, result } = scenarioRun(scenario, fixture);
      await withSession(async (call) => {
        await call('POST', '/url', { url });
        const report = await result;
        assert.deepEqual(report.failures, []);
        writeFileSync(out, Buffer.from(await call('GET', '/screenshot'), 'base64'));
      });
      assert.ok(existsSync(out));
    });
  }
});
