// Renders the soft shadow of the white cards and panels to the nine-slice image the
// stylesheet draws around them (run by hand after a change: node art/render-shadow.mjs).
// A blurred box-shadow is blurred again on every paint, and drawn without composited
// layers that cost a card list 10 ms a frame; an image is only copied.
// The shadow is CSS's `0 10px 30px rgba(23,32,51,.08), 0 2px 6px rgba(23,32,51,.05)`
// around a box with 24 px corners, cut out where the box is (an outer shadow never
// shows under its box), so it can be drawn over the box's own edge.
import { writeFileSync } from 'node:fs';
import { deflateSync } from 'node:zlib';
import { join, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
const radius = 24;
const shadows = [{ y: 10, blur: 30, alpha: 0.08 }, { y: 2, blur: 6, alpha: 0.05 }];
const ink = [23, 32, 51];
// What the shadow reaches beyond the box (three sigmas of the wide one, moved by its
// offset), and how far each corner piece reaches into the box: enough for the corner's
// curve, short enough for the smallest panel (66 px high).
const margin = { top: 35, right: 45, bottom: 55, left: 45 };
const inner = 33;
export const slices = { top: margin.top + inner, right: margin.right + inner, bottom: margin.bottom + inner, left: margin.left + inner };

// The shadow of a box of w x h, as alpha over a canvas with the margins around it.
function field(w, h) {
  const W = w + margin.left + margin.right, H = h + margin.top + margin.bottom;
  const coverage = (dx, dy) => rrectCoverage(dx - margin.left, dy - margin.top, w, h);
  const box = new Float64Array(W * H);
  for (let y = 0; y < H; ++y) for (let x = 0; x < W; ++x) box[y * W + x] = coverage(x, y);
  const clear = new Float64Array(W * H).fill(1);
  for (const s of shadows) {
    const blurred = blur(box, W, H, s.blur / 2);
    for (let y = 0; y < H; ++y)
      for (let x = 0; x < W; ++x) {
        const sy = y - s.y;
        const a = sy >= 0 && sy < H ? blurred[sy * W + x] * s.alpha : 0;
        clear[y * W + x] *= 1 - a;
      }
  }
  const out = new Float64Array(W * H);
  for (let i = 0; i < W * H; ++i) out[i] = (1 - clear[i]) * (1 - box[i]);
  return { W, H, alpha: out };
}

// Share of the pixel at (x, y) inside the rounded box at the origin, 4 x 4 samples.
function rrectCoverage(x, y, w, h) {
  let n = 0;
  for (let j = 0; j < 4; ++j)
    for (let i = 0; i < 4; ++i) {
      const px = x + (i + 0.5) / 4, py = y + (j + 0.5) / 4;
      if (px < 0 || py < 0 || px > w || py > h) continue;
      const cx = Math.min(Math.max(px, radius), w - radius), cy = Math.min(Math.max(py, radius), h - radius);
      if ((px - cx) ** 2 + (py - cy) ** 2 <= radius * radius) ++n;
    }
  return n / 16;
}

function blur(src, W, H, sigma) {
  const r = Math.ceil(sigma * 3);
  const k = [];
  for (let i = -r; i <= r; ++i) k.push(Math.exp(-(i * i) / (2 * sigma * sigma)));
  const sum = k.reduce((a, b) => a + b, 0);
  const pass = (from, step, count, lines, lineStep) => {
    const to = new Float64Array(W * H);
    for (let l = 0; l < lines; ++l)
      for (let i = 0; i < count; ++i) {
        let v = 0;
        for (let t = -r; t <= r; ++t) if (i + t >= 0 && i + t < count) v += from[l * lineStep + (i + t) * step] * k[t + r];
        to[l * lineStep + i * step] = v / sum;
      }
    return to;
  };
  return pass(pass(src, 1, W, H, W), W, H, W, 1);
}

// The corners and one row and column of each edge of a box large enough that its
// corners do not meet, put together.
const big = 240;
const f = field(big, big);
const cols = [...Array(slices.left).keys(), Math.floor(f.W / 2), ...Array.from({ length: slices.right }, (_, i) => f.W - slices.right + i)];
const rows = [...Array(slices.top).keys(), Math.floor(f.H / 2), ...Array.from({ length: slices.bottom }, (_, i) => f.H - slices.bottom + i)];

function png(width, height, rgba) {
  const crcTable = Array.from({ length: 256 }, (_, n) => {
    let c = n;
    for (let k = 0; k < 8; ++k) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    return c >>> 0;
  });
  const crc = (buf) => {
    let c = 0xffffffff;
    for (const b of buf) c = crcTable[(c ^ b) & 0xff] ^ (c >>> 8);
    return (c ^ 0xffffffff) >>> 0;
  };
  const chunk = (type, data) => {
    const len = Buffer.alloc(4);
    len.writeUInt32BE(data.length);
    const body = Buffer.concat([Buffer.from(type, 'ascii'), data]);
    const sum = Buffer.alloc(4);
    sum.writeUInt32BE(crc(body));
    return Buffer.concat([len, body, sum]);
  };
  const head = Buffer.alloc(13);
  head.writeUInt32BE(width, 0);
  head.writeUInt32BE(height, 4);
  head[8] = 8;
  head[9] = 6;
  const raw = Buffer.alloc(height * (1 + width * 4));
  for (let y = 0; y < height; ++y) rgba.copy(raw, y * (1 + width * 4) + 1, y * width * 4, (y + 1) * width * 4);
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk('IHDR', head), chunk('IDAT', deflateSync(raw, { level: 9 })), chunk('IEND', Buffer.alloc(0)),
  ]);
}

const rgba = Buffer.alloc(cols.length * rows.length * 4);
rows.forEach((ry, y) => cols.forEach((cx, x) => {
  const o = (y * cols.length + x) * 4;
  rgba[o] = ink[0];
  rgba[o + 1] = ink[1];
  rgba[o + 2] = ink[2];
  rgba[o + 3] = Math.round(f.alpha[ry * f.W + cx] * 255);
}));
writeFileSync(join(here, '..', 'src', 'assets', 'soft-shadow.png'), png(cols.length, rows.length, rgba));

// How far the pieces put together stray from the shadow itself, on a box as small as
// the smallest panel and on a card's size, in steps of 1/255.
for (const [w, h] of [[300, 66], [400, 320]]) {
  const real = field(w, h);
  let worst = 0;
  for (let y = 0; y < real.H; ++y)
    for (let x = 0; x < real.W; ++x) {
      const sx = x < slices.left ? x : x >= real.W - slices.right ? cols.length - (real.W - x) : slices.left;
      const sy = y < slices.top ? y : y >= real.H - slices.bottom ? rows.length - (real.H - y) : slices.top;
      const got = rgba[(sy * cols.length + sx) * 4 + 3];
      worst = Math.max(worst, Math.abs(got - real.alpha[y * real.W + x] * 255));
    }
  console.log(`${w} x ${h}: largest difference ${worst.toFixed(2)} of 255`);
}
console.log(`slices ${slices.top} ${slices.right} ${slices.bottom} ${slices.left}, image ${cols.length} x ${rows.length}`);
