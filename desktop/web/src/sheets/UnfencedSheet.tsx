// Sheet "unfenced". Until its view is built it shows the frame with its title.
import { SheetFrame } from '../frames/SheetFrame';
import { useText } from '../hooks';
import type { SheetProps } from './types';

export function UnfencedSheet({ close }: SheetProps) {
  const t = useText();
  return <SheetFrame title={t('unfenced.title')} testId="sheet-unfenced" onClose={close} />;
}
