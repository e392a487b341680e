// The page in headless Chromium.
import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { sawSchedulerJob, scenarioCases, scenarioRun, spawnGuarded, startServers, stopServers } from './harness.mjs';

const chromium = process.env.QUORVEL_CHROMIUM || 'chromium';

function chromiumArgs(profile, extra) {
  return [
    '--headless', '--no-sandbox', '--disable-gpu', '--disable-background-networking', '--disable-component-update',
    '--disable-sync', '--no-first-run', '--no-default-browser-check', '--hide-scrollbars', '--mute-audio',
    `--user-data-dir=${profile}`, '--window-size=1280,860', ...extra,
  ];
}

// Chromium's helper processes share the group of the one started here.
async function stopBrowser(child) {
  const exited = new Promise((r) => (child.exitCode !== null || child.signalCode !== null ? r() : child.once('exit', r)));
  try {
    process.kill(-child.pid, 'SIGKILL');
  } catch {
    // already gone
  }
  await exited;
}

async function withBrowser(extra, work) {
  const profile = mkdtempSync(join(tmpdir(), 'quorvel-chromium-'));
  // Its singleton socket goes in TMPDIR and outlives a killed browser; its home
  // (where it keeps certificates and caches) is the profile too, not the user's.
  const child = spawnGuarded(chromium, chromiumArgs(profile, extra), {
    ...process.env, TMPDIR: profile, HOME: profile,
    XDG_CONFIG_HOME: join(profile, 'config'), XDG_CACHE_HOME: join(profile, 'cache'), XDG_DATA_HOME: join(profile, 'data'),
  });
  try {
    return await work(child);
  } finally {
    await stopBrowser(child);
    rmSync(profile, { recursive: true, force: true, maxRetries: 10, retryDelay: 100 });
  }
}

before(startServers);
after(stopServers);

// Each Chromium takes seconds to start, so scenarios run side by side.
describe('front end in Chromium', { concurrency: 3 }, () => {
  for (const [scenario, fixture, title] of scenarioCases) {
    it(title, async () => {
      const { url, result } = scenarioRun(scenario, fixture);
      const report = await withBrowser([url], () => result);
      assert.deepEqual(report.failures, []);
      assert.equal(report.ok, true);
      if (scenario === 'viewer') assert.ok(sawSchedulerJob());
    });
  }
});
