import { describe, expect, it } from 'vitest';
import { treeLine, treeNodes, type TreeNode } from './rules';

const node = (over: Partial<TreeNode>): TreeNode => ({ depth: 0, name: 'claude', blocked: 0, target: false, route: null, bytes: 0, ...over });

describe('process tree line', () => {
  it.each([
    ['root', node({}), { indent: 0, mark: 'none', right: [] }],
    ['plain child', node({ depth: 2 }), { indent: 28, mark: 'branch', right: [] }],
    ['blocked wins over target', node({ depth: 1, blocked: 3, target: true }),
      { indent: 14, mark: 'blocked', right: [{ key: 'tree.blocked_n', args: { n: 3 } }] }],
    ['target without route, bytes rounded', node({ depth: 1, target: true, bytes: 1536 }),
      { indent: 14, mark: 'target', right: [{ key: 'tree.via_exit' }, { key: 'route.proxy' }, { key: 'tree.traffic', args: { kb: 2 } }] }],
    ['target with route', node({ target: true, route: 'hy2', bytes: 1000 }),
      { indent: 0, mark: 'target', right: [{ key: 'tree.via_exit' }, { key: 'route.hy2' }, { key: 'tree.traffic', args: { kb: 1 } }] }],
  ])('%s', (_, input, expected) => {
    expect(treeLine(input)).toEqual(expected);
  });

  it.each([
    [{ ok: false, nodes: [node({})], error_code: 'NOT_IMPLEMENTED' }, 0],
    [{ ok: true, nodes: [node({}), null, node({ depth: 1 })] }, 2],
    [{ ok: true }, 0],
    [null, 0],
  ])('lists nodes only of an ok answer (%#)', (answer, count) => {
    expect(treeNodes(answer)).toHaveLength(count);
  });
});
