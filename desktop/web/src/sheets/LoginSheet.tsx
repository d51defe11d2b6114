// Sheet "login". Until its view is built it shows the frame with its title.
import { SheetFrame } from '../frames/SheetFrame';
import { useText } from '../hooks';
import type { SheetProps } from './types';

export function LoginSheet({ close }: SheetProps) {
  const t = useText();
  return <SheetFrame title={t('login.title')} testId="sheet-login" onClose={close} />;
}
