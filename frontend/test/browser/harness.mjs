// Serves the built page with the scripted back end of mock.js, and the scenarios that
// drive it. Two servers: the page's own origin (standing in for quorvel://app) and the
// local app server's origin, which serves app pages, task pages and skill routes.
import { spawn } from 'node:child_process';
import { createServer } from 'node:http';
import { existsSync, readFileSync, statSync } from 'node:fs';
import { dirname, extname, join, normalize } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
// The build puts the page in the build tree; the default is the usual build folder's.
export const dist = process.env.QUORVEL_FRONTEND_OUT || join(here, '..', '..', '..', 'build', 'frontend', 'dist');
export const shotDir = process.env.QUORVEL_SCREENSHOT_DIR || join(here, '..', '..', '..', 'build', 'screenshots');
const types = { '.html': 'text/html; charset=utf-8', '.js': 'text/javascript', '.css': 'text/css', '.png': 'image/png', '.svg': 'image/svg+xml' };

const waiting = new Map();
const jobs = new Map();
export const seenSkillRequests = [];
let front;
let local;
let frontURL = '';
let localURL = '';

function send(res, status, body, type = 'text/plain; charset=utf-8', extra = {}) {
  res.writeHead(status, { 'Content-Type': type, 'Cache-Control': 'no-store', ...extra });
  res.end(body);
}

function serveFile(res, file) {
  if (!existsSync(file) || !statSync(file).isFile()) return send(res, 404, 'not found');
  return send(res, 200, readFileSync(file), types[extname(file)] || 'application/octet-stream');
}

function harnessPage() {
  const html = readFileSync(join(dist, 'index.html'), 'utf8');
  const inject = '<script src="/test/mock.js"></script><script src="/test/scenarios.js"></script>';
  return html.replace('<script type="module"', `${inject}<script type="module"`);
}

function frontHandler(req, res) {
  const url = new URL(req.url, frontURL);
  if (url.pathname === '/result' && req.method === 'POST') {
    let body = '';
    req.on('data', (c) => { body += c; });
    req.on('end', () => {
      const done = waiting.get(url.searchParams.get('run'));
      if (done) done(JSON.parse(body));
      send(res, 204, '');
    });
    return;
  }
  if (url.pathname === '/index.html') return send(res, 200, harnessPage(), types['.html']);
  if (url.pathname.startsWith('/assets/')) return serveFile(res, join(dist, normalize(url.pathname)));
  if (url.pathname.startsWith('/test/')) return serveFile(res, join(here, normalize(url.pathname.slice('/test/'.length))));
  return send(res, 404, 'not found');
}

const cors = { 'Access-Control-Allow-Origin': '*', 'Access-Control-Allow-Headers': 'Content-Type, X-Quorvel-App-ID, X-Quorvel-App-Secret', 'Access-Control-Allow-Methods': 'GET, POST, OPTIONS' };

function localHandler(req, res) {
  const url = new URL(req.url, localURL);
  if (req.method === 'OPTIONS') return send(res, 204, '', 'text/plain', cors);
  const submit = url.pathname.match(/^\/__quorvel__\/api\/skills\/([^/]+)\/([^/]+)\/submit$/);
  if (submit && req.method === 'POST') {
    let body = '';
    req.on('data', (c) => { body += c; });
    req.on('end', () => {
      seenSkillRequests.push({ app: req.headers['x-quorvel-app-id'], secret: req.headers['x-quorvel-app-secret'], skill: submit[2], body });
      const id = `job-${jobs.size + 1}`;
      jobs.set(id, 0);
      send(res, 200, JSON.stringify({ ok: true, id, job_id: id, status: 'pending', message: 'Solicitação recebida.', poll_url: `${localURL}/__quorvel__/api/skills/jobs/${id}` }), 'application/json', cors);
    });
    return;
  }
  const poll = url.pathname.match(/^\/__quorvel__\/api\/skills\/jobs\/([^/]+)$/);
  if (poll) {
    const n = (jobs.get(poll[1]) ?? 0) + 1;
    jobs.set(poll[1], n);
    const job = n < 3 ? { id: poll[1], status: 'pending' } : { id: poll[1], status: 'success', message: 'Tarefas agendadas abertas.', result: { opened: true } };
    return send(res, 200, JSON.stringify(job), 'application/json', cors);
  }
  if (url.pathname === '/poster.html' || url.pathname.startsWith('/__quorvel__/backup/')) return serveFile(res, join(here, 'poster.html'));
  if (url.pathname.startsWith('/apps/') && url.pathname.endsWith('/logo.png')) return send(res, 404, 'not found');
  if (url.pathname.startsWith('/apps/')) return serveFile(res, join(here, 'app_page.html'));
  return send(res, 404, 'not found');
}

function listen(handler) {
  return new Promise((resolve) => {
    const server = createServer(handler);
    server.listen(0, '127.0.0.1', () => resolve(server));
  });
}

export async function startServers() {
  if (!existsSync(join(dist, 'index.html'))) throw new Error('build the front end first (cmake --build build)');
  front = await listen(frontHandler);
  frontURL = `http://127.0.0.1:${front.address().port}`;
  local = await listen(localHandler);
  localURL = `http://127.0.0.1:${local.address().port}`;
}

export function stopServers() {
  front?.close();
  local?.close();
}

let runs = 0;
// A page address for one scenario and the promise of its report.
export function scenarioRun(scenario, fixture, ms = 60000) {
  runs += 1;
  const run = `r${runs}`;
  const q = new URLSearchParams({ scenario, fixture, run, server: localURL });
  let timer;
  const result = Promise.race([
    new Promise((resolve) => waiting.set(run, resolve)),
    new Promise((resolve) => { timer = setTimeout(() => resolve({ ok: false, failures: [`sem resposta do navegador em ${ms / 1000} s`] }), ms); }),
  ]).finally(() => {
    clearTimeout(timer);
    waiting.delete(run);
  });
  return { url: `${frontURL}/index.html?${q}`, result };
}

export const scenarioCases = [
  ['manager-flow', 'manage', 'the manager lists, filters, creates an app with skills, launches and deletes it'],
  ['filter-in-place', 'manage', 'a keystroke brings the drawn cards to other apps in place'],
  ['hostile-name', 'hostile', 'a name holding markup shows as text'],
  ['remote-app-dialog', 'manage', 'the remote-app dialog refuses bad input and adds the app'],
  ['dialog-keys', 'update', 'Escape and outside clicks close dialogs and menus'],
  ['required-update', 'required', 'the required-update notice cannot be dismissed'],
  ['general-backup-running', 'manage', 'a running general backup keeps its dialog until it ends'],
  ['distribution-build', 'manage', 'a distribution build keeps its busy dialog until it ends and gives the focus back'],
  ['task-messages', 'app-browser-data', 'task messages are heard only from the task frame on the server origin'],
  ['viewer', 'app', 'the app viewer keeps its frame, relays hotkeys and runs skill jobs'],
  ['distributed', 'distributed', 'the distributed viewer menus and the backup restore dialog'],
  ['remote-window', 'remote-app', 'the remote-app window reports ready and shows artifacts'],
  ['startup-repair', 'startup-error', 'the start-up error screen leads to the repair and a reload'],
  ['startup-repair-fails', 'startup-error-repair-fails', 'a failed repair leaves the dialog usable'],
];

export const screenshotCases = [
  ['shot-list', 'manage', 'list.png'],
  ['shot-details', 'manage', 'details.png'],
  ['shot-skills', 'manage', 'skills.png'],
  ['shot-select-skills', 'manage', 'select-skills.png'],
  ['shot-welcome', 'empty', 'welcome.png'],
  ['shot-viewer', 'app', 'viewer.png'],
  ['shot-startup-error', 'startup-error', 'startup-error.png'],
];

export function sawSchedulerJob() {
  return seenSkillRequests.some((h) => h.app === 'controle-vendas' && h.secret === 'c0'.repeat(32) && h.skill === 'task-scheduler' && h.body === '{"action":"open_scheduler"}');
}

// Starts a browser or driver in a process group of its own, led by a small shell that
// ends the whole group once this test process is gone (killed by a ctest timeout,
// say) or the command has ended, so no browser outlives its test.
export function spawnGuarded(command, args, env = process.env) {
  const guard = 'owner=$1; shift; "$@" & cmd=$!; while kill -0 "$owner" 2>/dev/null && kill -0 "$cmd" 2>/dev/null; do sleep 1; done; kill -KILL 0';
  return spawn('sh', ['-c', guard, 'guard', String(process.pid), command, ...args], { stdio: 'ignore', detached: true, env });
}
