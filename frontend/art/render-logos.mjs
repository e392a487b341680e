// Renders the logo drawings to the PNG files the page ships (run by hand after a change:
// node art/render-logos.mjs). Uses the system Chromium with a transparent background.
import { execFileSync } from 'node:child_process';
import { mkdtempSync, writeFileSync, readFileSync, rmSync, copyFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
const logos = [
  { svg: 'logo-landscape.svg', png: 'logo-landscape.png', width: 250, height: 73 },
  { svg: 'logo-square.svg', png: 'logo-square.png', width: 512, height: 512 },
];

for (const logo of logos) {
  const work = mkdtempSync(join(tmpdir(), 'quorvel-logo-'));
  const page = join(work, 'logo.html');
  writeFileSync(page, `<!doctype html><html><body style="margin:0;background:transparent">${readFileSync(join(here, logo.svg), 'utf8')}</body></html>`);
  const out = join(work, 'out.png');
  execFileSync('chromium', [
    '--headless', '--no-sandbox', '--disable-gpu', '--hide-scrollbars', '--disable-background-networking',
    '--disable-component-update', '--disable-sync', '--no-first-run', `--user-data-dir=${join(work, 'profile')}`,
    '--default-background-color=00000000', `--window-size=${logo.width},${logo.height}`, `--screenshot=${out}`, `file://${page}`,
  ], { stdio: 'ignore' });
  copyFileSync(out, join(here, '..', 'src', 'assets', logo.png));
  rmSync(work, { recursive: true, force: true });
}
