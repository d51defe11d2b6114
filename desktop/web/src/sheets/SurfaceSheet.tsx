// Sheet "surface". Until its view is built it shows the frame with its title.
import { SheetFrame } from '../frames/SheetFrame';
import { useText } from '../hooks';
import type { SheetProps } from './types';

export function SurfaceSheet({ close }: SheetProps) {
  const t = useText();
  return <SheetFrame title={t('surface.title')} testId="sheet-surface" onClose={close} />;
}
