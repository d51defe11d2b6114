// Sheet "login": the sign-in panel in the sheet frame; signing in closes it.
import { SheetFrame } from '../frames/SheetFrame';
import { useText } from '../hooks';
import { SignInPanel } from '../panels/SignInPanel';
import type { SheetProps } from './types';

export function LoginSheet({ close }: SheetProps) {
  const t = useText();
  return (
    <SheetFrame title={t('login.title')} testId="sheet-login" onClose={close}>
      <SignInPanel onFinish={close} />
    </SheetFrame>
  );
}
