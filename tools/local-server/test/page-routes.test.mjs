import assert from 'node:assert/strict';
import { test } from 'node:test';

import { ROUTES } from '../../../web/src/frame/local-api.js';
import { ROUTE_TABLE } from '../route-table.mjs';

test("the stand-in's route table is the page's", () => {
  const plain = (table) => Object.fromEntries(Object.entries(table).map(([key, r]) => [key, { method: r.method, path: r.path, status: r.status ?? 200 }]));
  assert.deepEqual(plain(ROUTE_TABLE), plain(ROUTES));
});
