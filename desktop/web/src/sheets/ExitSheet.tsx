// Sheet "exit". Until its view is built it shows the frame with its title.
import { SheetFrame } from '../frames/SheetFrame';
import { useText } from '../hooks';
import type { SheetProps } from './types';

export function ExitSheet({ close }: SheetProps) {
  const t = useText();
  return <SheetFrame title={t('exit.title')} testId="sheet-exit" onClose={close} />;
}
