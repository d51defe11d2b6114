// Sheet "settings". Until its view is built it shows the frame with its title.
import { SheetFrame } from '../frames/SheetFrame';
import { useText } from '../hooks';
import type { SheetProps } from './types';

export function SettingsSheet({ close }: SheetProps) {
  const t = useText();
  return <SheetFrame title={t('settings.title')} testId="sheet-settings" onClose={close} />;
}
