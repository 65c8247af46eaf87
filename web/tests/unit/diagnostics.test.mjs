// The diagnostics' summary line, order and labels.
import assert from 'node:assert/strict';
import { before, describe, test } from 'node:test';
import { loadModule } from './load.mjs';

let diag;
before(async () => {
  diag = await loadModule('lib/diagnostics.ts');
});

const check = (name, status) => ({ name, status, detail: '', hint: '' });

describe('diagnostics', () => {
  test('counts and the summary line', () => {
    const cases = [
      [[], { ok: 0, warn: 0, fail: 0 }, 'All 0 checks passed'],
      [[check('a', 'ok'), check('b', 'ok')], { ok: 2, warn: 0, fail: 0 }, 'All 2 checks passed'],
      [[check('a', 'warn'), check('b', 'ok')], { ok: 1, warn: 1, fail: 0 }, '1 warning'],
      [[check('a', 'fail'), check('b', 'warn'), check('c', 'warn')], { ok: 0, warn: 2, fail: 1 }, '1 failed, 2 warnings'],
      [[check('a', 'unknown')], { ok: 0, warn: 0, fail: 0 }, 'All 0 checks passed'],
    ];
    for (const [checks, counts, text] of cases) {
      assert.deepEqual(diag.countStatuses(checks), counts);
      assert.equal(diag.summaryText(counts), text);
    }
  });

  test('failures first, then warnings, each in the server order', () => {
    const list = [check('a', 'ok'), check('b', 'warn'), check('c', 'fail'), check('d', 'warn'), check('e', 'fail')];
    assert.deepEqual(diag.worstFirst(list).map((c) => c.name), ['c', 'e', 'b', 'd', 'a']);
    assert.deepEqual(list.map((c) => c.name), ['a', 'b', 'c', 'd', 'e']);
  });

  test('labels, and unknown names as they are', () => {
    assert.equal(diag.checkLabel('rp_filter'), 'Reverse path filter');
    assert.equal(diag.checkLabel('something_new'), 'something_new');
  });
});
