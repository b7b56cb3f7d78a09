// Tables of [expression, expected value]: each expression is evaluated with
// the exports of the given modules in scope.
import assert from 'node:assert/strict';

export function evaluate(modules, expressions) {
  const scope = Object.assign({}, ...modules);
  const names = Object.keys(scope);
  return expressions.map((e) => new Function(...names, `return (${e});`)(...names.map((n) => scope[n])));
}

export function assertCases(modules, cases) {
  const got = evaluate(modules, cases.map(([e]) => e));
  assert.deepEqual(cases.map(([e], i) => [e, got[i]]), cases);
}
