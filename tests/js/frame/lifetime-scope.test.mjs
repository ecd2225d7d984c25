import { test } from 'node:test';
import assert from 'node:assert/strict';
import { LifetimeScope } from '../../../web/src/frame/lifetime-scope.js';

function recordingScope(options = {}) {
  const reported = [];
  const scope = new LifetimeScope({ reportError: (error) => reported.push(error.message), ...options });
  return { scope, reported };
}

test('clean-ups', async (t) => {
  const cases = [
    {
      name: 'own on a closed scope runs at once; its release then does nothing',
      run(scope, log) {
        scope.close();
        const release = scope.own(() => log.push('a'));
        assert.deepEqual(log, ['a']);
        release();
      },
      expect: ['a'],
    },
    {
      name: 'a release called twice runs once',
      run(scope, log) {
        const release = scope.own(() => log.push('a'));
        release();
        release();
      },
      expect: ['a'],
    },
    {
      name: 'an early release does not run again at close',
      run(scope, log) {
        scope.own(() => log.push('a'))();
        scope.own(() => log.push('b'));
        scope.close();
      },
      expect: ['a', 'b'],
    },
    {
      name: 'close runs newest first, and a second close does nothing',
      run(scope, log) {
        for (const name of ['a', 'b', 'c']) scope.own(() => log.push(name));
        scope.close();
        scope.close();
      },
      expect: ['c', 'b', 'a'],
    },
    {
      name: 'a throwing clean-up is reported and the rest still run',
      run(scope, log) {
        scope.own(() => log.push('a'));
        scope.own(() => {
          throw new Error('boom');
        });
        scope.own(() => log.push('c'));
        scope.close();
      },
      expect: ['c', 'a'],
      reported: ['boom'],
    },
  ];
  for (const c of cases) {
    await t.test(c.name, () => {
      const { scope, reported } = recordingScope();
      const log = [];
      c.run(scope, log);
      assert.deepEqual(log, c.expect);
      assert.deepEqual(reported, c.reported ?? []);
    });
  }
});

test('the default report is the console warning', (t) => {
  const warn = t.mock.method(console, 'warn', () => {});
  const scope = new LifetimeScope();
  const error = new Error('boom');
  scope.own(() => {
    throw error;
  });
  scope.close();
  assert.deepEqual(warn.mock.calls[0].arguments, ['UI cleanup failed:', error]);
});

test('bind', async (t) => {
  await t.test('installs a guarded handler and clears it at close', () => {
    const { scope } = recordingScope();
    const target = {};
    const calls = [];
    const guarded = scope.bind(target, 'onclick', (x) => {
      calls.push(x);
      return x * 2;
    });
    assert.equal(target.onclick, guarded);
    assert.equal(guarded(2), 4);
    scope.close();
    assert.equal(target.onclick, null);
    assert.equal(guarded(3), undefined);
    assert.deepEqual(calls, [2]);
  });
  await t.test('on a closed scope assigns nothing', () => {
    const { scope } = recordingScope();
    scope.close();
    const target = { onclick: 'previous' };
    const calls = [];
    const guarded = scope.bind(target, 'onclick', () => calls.push(1));
    assert.equal(target.onclick, 'previous');
    guarded();
    assert.deepEqual(calls, []);
  });
  await t.test('a property replaced by other code is left alone', () => {
    const { scope } = recordingScope();
    const target = {};
    scope.bind(target, 'onclick', () => {});
    const other = () => {};
    target.onclick = other;
    scope.close();
    assert.equal(target.onclick, other);
  });
});

test('listen adds and removes with the same options; nothing on a closed scope', () => {
  const calls = [];
  const target = {
    addEventListener: (...args) => calls.push(['add', ...args]),
    removeEventListener: (...args) => calls.push(['remove', ...args]),
  };
  const { scope } = recordingScope();
  const options = { capture: true };
  const release = scope.listen(target, 'click', () => {}, options);
  assert.equal(calls[0][0], 'add');
  assert.equal(calls[0][3], options);
  release();
  assert.deepEqual(calls[1], ['remove', 'click', calls[0][2], options]);
  scope.close();
  const after = scope.listen(target, 'click', () => {});
  after();
  assert.equal(calls.length, 2);
});

test('leases', async (t) => {
  await t.test('invalidate ends and aborts earlier leases; later ones are current', () => {
    const { scope } = recordingScope();
    const old = scope.capture();
    scope.invalidate();
    const fresh = scope.capture();
    assert.equal(old.current(), false);
    assert.equal(old.signal.aborted, true);
    assert.equal(fresh.current(), true);
    assert.equal(fresh.signal.aborted, false);
  });
  await t.test('code running on the abort already sees the new epoch', () => {
    const { scope } = recordingScope();
    const old = scope.capture();
    let seen;
    old.signal.addEventListener('abort', () => {
      seen = scope.capture();
    });
    scope.invalidate();
    assert.equal(seen.current(), true);
    assert.equal(seen.signal.aborted, false);
  });
  await t.test('a context change ends leases at once and aborts them at the next capture', () => {
    let generation = 1;
    const { scope } = recordingScope({ context: () => generation });
    const old = scope.capture();
    generation = 2;
    assert.equal(old.current(), false);
    assert.equal(old.signal.aborted, false);
    const fresh = scope.capture();
    assert.equal(old.signal.aborted, true);
    assert.equal(fresh.current(), true);
    generation = 1;
    assert.equal(fresh.current(), false);
    assert.equal(old.current(), false);
  });
  await t.test('close ends and aborts every lease and stays closed', () => {
    const { scope } = recordingScope();
    const lease = scope.capture();
    scope.close();
    assert.equal(scope.closed, true);
    assert.equal(lease.current(), false);
    assert.equal(lease.signal.aborted, true);
    scope.invalidate();
    const late = scope.capture();
    assert.equal(late.current(), false);
    assert.equal(late.signal.aborted, true);
  });
});
