import { test } from 'node:test';
import assert from 'node:assert/strict';
import { fontCandidates, listWithAvailableFirst } from '../../src/lib/ui_font.js';

const LIST = '"Segoe UI", system-ui, -apple-system, "Noto Sans", "DejaVu Sans", sans-serif';

test('the families of a font list leave out the generic keywords', () => {
  assert.deepEqual(fontCandidates(LIST), ['"Segoe UI"', 'system-ui', '-apple-system', '"Noto Sans"', '"DejaVu Sans"']);
  assert.deepEqual(fontCandidates(' Serif , Lato,monospace '), ['Lato']);
  assert.deepEqual(fontCandidates(''), []);
});

test('the first available family goes in front of the whole list', () => {
  const cases = [
    [['"DejaVu Sans"'], `"DejaVu Sans", ${LIST}`],
    [['"Noto Sans"', '"DejaVu Sans"'], `"Noto Sans", ${LIST}`],
    [['system-ui', '"DejaVu Sans"'], `system-ui, ${LIST}`],
    // the list's own first family: nothing to change
    [['"Segoe UI"', '"DejaVu Sans"'], ''],
    // none known (the measure failed): the list as it is
    [[], ''],
  ];
  for (const [have, want] of cases) {
    assert.equal(listWithAvailableFirst(LIST, (f) => have.includes(f)), want, have.join(' '));
  }
});
