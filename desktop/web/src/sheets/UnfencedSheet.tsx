// Sheet "unfenced": the Claude processes that went online outside isolation,
// with the offer to reopen them.
import { Button } from '../components/controls';
import { LevelGlyph } from '../components/indicators';
import { clockTime } from '../display';
import { SheetFrame } from '../frames/SheetFrame';
import { useStore, useText } from '../hooks';
import { store } from '../store';
import type { SheetProps } from './types';

export function UnfencedSheet({ close }: SheetProps) {
  const t = useText();
  const unfenced = useStore((d) => d.state?.unfenced) ?? [];
  const relaunch = () => {
    close();
    store.openDialog('confirm_relaunch');
  };
  const footer = (
    <>
      <Button variant="secondary" onClick={close}>{t('common.close')}</Button>
      <Button variant="primary" onClick={relaunch}>{t('action.relaunch_claude')}</Button>
    </>
  );
  return (
    <SheetFrame title={t('unfenced.title')} testId="sheet-unfenced" onClose={close} footer={footer}>
      <p class="unfenced-body">{t('unfenced.body')}</p>
      <ul class="unfenced-list">
        {unfenced.map((p) => (
          <li class="unfenced-process" key={p.pid}>
            <div class="unfenced-name">
              <LevelGlyph level="warn" size={14} />
              <span>{p.name}</span>
            </div>
            <div class="caption unfenced-meta">
              {t('unfenced.pid', { pid: p.pid })} · {t('unfenced.since', { time: clockTime(p.since) })}
            </div>
          </li>
        ))}
      </ul>
    </SheetFrame>
  );
}
