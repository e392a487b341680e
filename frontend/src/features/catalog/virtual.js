// The app list draws only the rows of cards in view and a few around: a catalogue of
// thousands of apps would otherwise build, lay out and keep every card (and ask for
// every logo) before the first one shows. Rows not drawn are kept as padding above and
// below the grid, at the height the drawn rows measure.

// A list this short is drawn whole: it costs little, and every card stays in the page.
export const FULL_LIST_LIMIT = 40;
// Rows drawn before the grid has been measured: more than a tall window shows.
export const INITIAL_ROWS = 8;
// Rows drawn beyond each edge of the view, so a scroll meets drawn cards.
export const OVERSCAN_ROWS = 3;

export function appWindowState() {
  return {
    appWindow: { firstRow: 0, rows: INITIAL_ROWS },
    // Columns of the grid and the height of one row with its gap, as last measured.
    appLayout: { columns: 3, pitch: 0 },
  };
}

// The slice of `total` cards to draw and the padding that stands for the rest.
export function cardSlice(total, win, layout) {
  if (total <= FULL_LIST_LIMIT) return { first: 0, last: total, top: 0, bottom: 0 };
  const columns = Math.max(1, layout?.columns || 1);
  const allRows = Math.ceil(total / columns);
  const rows = Math.max(1, win?.rows || INITIAL_ROWS);
  const firstRow = Math.max(0, Math.min(win?.firstRow || 0, allRows - rows));
  const lastRow = Math.min(allRows, firstRow + rows);
  const pitch = layout?.pitch || 0;
  return {
    first: firstRow * columns,
    last: Math.min(total, lastRow * columns),
    top: firstRow * pitch,
    bottom: (allRows - lastRow) * pitch,
  };
}

// The rows that cover the view, given where row 0 of the grid lies relative to the
// top of the view (negative once scrolled past) and the view's height.
export function rowsInView({ total, columns, pitch, gridTop, viewHeight, overscan = OVERSCAN_ROWS }) {
  const allRows = Math.ceil(total / Math.max(1, columns));
  if (!(pitch > 0)) return { firstRow: 0, rows: INITIAL_ROWS };
  const from = Math.floor(-gridTop / pitch) - overscan;
  const to = Math.ceil((viewHeight - gridTop) / pitch) + overscan;
  const firstRow = Math.max(0, Math.min(from, allRows - 1));
  return { firstRow, rows: Math.max(1, Math.min(allRows, to) - firstRow) };
}

function measure(grid, win, drawnCards) {
  const style = win.getComputedStyle(grid);
  const columns = Math.max(1, style.gridTemplateColumns.split(' ').filter(Boolean).length);
  const gap = parseFloat(style.rowGap) || 0;
  const content = grid.clientHeight - (parseFloat(style.paddingTop) || 0) - (parseFloat(style.paddingBottom) || 0);
  const drawnRows = Math.ceil(drawnCards / columns);
  return { columns, pitch: drawnRows ? (content + gap) / drawnRows : 0 };
}

// Moves the drawn rows to the view: measures the grid when it was never measured or
// its columns changed, and draws the rows again when the ones to draw differ (in
// place through `redraw` when it can, else the whole page).
function follow(page, redraw) {
  const { win, doc } = page;
  const s = page.state;
  const grid = page.container.querySelector('.app-grid[data-total]');
  if (!grid) return;
  const total = Number(grid.dataset.total) || 0;
  if (total <= FULL_LIST_LIMIT) return;
  let layout = s.appLayout;
  const measured = measure(grid, win, grid.querySelectorAll('.app-card').length);
  if (measured.pitch > 0 && (!layout.pitch || measured.columns !== layout.columns)) layout = measured;
  const view = rowsInView({
    total, columns: layout.columns, pitch: layout.pitch,
    gridTop: grid.getBoundingClientRect().top, viewHeight: win.innerHeight || doc.documentElement.clientHeight,
  });
  if (layout === s.appLayout && view.firstRow === s.appWindow.firstRow && view.rows === s.appWindow.rows) return;
  s.appLayout = layout;
  s.appWindow = view;
  if (!redraw?.(page)) page.render();
}

const followers = new WeakMap();

// After each draw, and on a scroll or a resize, once a frame.
export function followView(page, redraw) {
  const { win } = page;
  if (typeof win.requestAnimationFrame !== 'function' || typeof win.getComputedStyle !== 'function') return;
  let schedule = followers.get(page);
  if (!schedule) {
    let pending = false;
    schedule = () => {
      if (pending) return;
      pending = true;
      win.requestAnimationFrame(() => {
        pending = false;
        follow(page, redraw);
      });
    };
    followers.set(page, schedule);
    win.addEventListener('scroll', schedule, { passive: true });
    win.addEventListener('resize', schedule, { passive: true });
  }
  schedule();
}
