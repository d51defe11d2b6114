// Sheet "tree": Claude's process tree with what each process sent. Asked
// once per opening; an answer that is not ok leaves the lead line alone.
import { useEffect, useState } from 'preact/hooks';
import { call } from '../command';
import { LevelGlyph } from '../components/indicators';
import { SheetFrame } from '../frames/SheetFrame';
import { useSheetGuard } from '../guard';
import { useText } from '../hooks';
import { treeLine, treeNodes, type TreeNode } from './tree/rules';
import type { SheetProps } from './types';

function TreeRow({ node }: { node: TreeNode }) {
  const t = useText();
  const line = treeLine(node);
  return (
    <li class={`tree-node tree-${line.mark}`} style={{ paddingLeft: `${line.indent}px` }}>
      {line.mark === 'blocked' && <LevelGlyph level="error" size={14} />}
      {line.mark === 'target' && <LevelGlyph level="ok" size={14} />}
      {line.mark === 'branch' && <span class="tree-branch" aria-hidden="true">└</span>}
      <span class="tree-name type-caption">{node.name}</span>
      {line.right.length > 0 && (
        <span class="tree-right type-caption">{line.right.map((part) => t(part.key, part.args)).join(' · ')}</span>
      )}
    </li>
  );
}

export function TreeSheet({ props, close }: SheetProps) {
  const t = useText();
  const guard = useSheetGuard(props);
  const [nodes, setNodes] = useState<TreeNode[]>([]);
  useEffect(() => {
    const ticket = guard.begin('tree');
    call('tree.get').then(
      (answer) => guard.current(ticket) && setNodes(treeNodes(answer)),
      () => {},
    );
  }, []);
  return (
    <SheetFrame title={t('tree.title')} testId="sheet-tree" onClose={close}>
      <p class="caption tree-lead">{t('tree.lead')}</p>
      {nodes.length > 0 && (
        <ul class="tree-list">
          {nodes.map((node, i) => <TreeRow key={i} node={node} />)}
        </ul>
      )}
    </SheetFrame>
  );
}
