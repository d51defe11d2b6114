// What one line of the process tree shows, from its node.
export interface TreeNode {
  depth: number;
  name: string;
  blocked: number;
  target: boolean;
  route: string | null;
  bytes: number;
}

export const INDENT_PX = 14;

export type TreeMark = 'blocked' | 'target' | 'branch' | 'none';

// The text pieces on the right, as keys with their arguments.
export type TreePart = { key: string; args?: Record<string, number> };

export interface TreeLine {
  indent: number;
  mark: TreeMark;
  right: TreePart[];
}

export function treeLine(node: TreeNode): TreeLine {
  const depth = Math.max(0, Math.trunc(Number(node.depth) || 0));
  const blocked = Number(node.blocked) || 0;
  const indent = depth * INDENT_PX;
  if (blocked > 0) return { indent, mark: 'blocked', right: [{ key: 'tree.blocked_n', args: { n: blocked } }] };
  if (node.target) {
    const kb = Math.round((Number(node.bytes) || 0) / 1024);
    return {
      indent,
      mark: 'target',
      right: [{ key: 'tree.via_exit' }, { key: `route.${node.route || 'proxy'}` }, { key: 'tree.traffic', args: { kb } }],
    };
  }
  return { indent, mark: depth > 0 ? 'branch' : 'none', right: [] };
}

// The nodes of a tree.get answer; none unless it says ok.
export function treeNodes(answer: unknown): TreeNode[] {
  if (!answer || typeof answer !== 'object') return [];
  const { ok, nodes } = answer as { ok?: unknown; nodes?: unknown };
  return ok === true && Array.isArray(nodes) ? (nodes.filter((n) => n && typeof n === 'object') as TreeNode[]) : [];
}
