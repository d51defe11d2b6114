// The dialog view of each dialog id. Until the dialogs are built each one
// shows the frame with its title and a cancel.
import type { ComponentType } from 'preact';
import { Button } from '../components/controls';
import { DialogFrame } from '../frames/DialogFrame';
import { useText } from '../hooks';
import type { DialogId } from '../store';

export interface DialogProps {
  props: Record<string, unknown>;
  close: () => void;
}

const titles: Record<DialogId, string> = {
  confirm_off: 'confirm_off.title',
  confirm_allow: 'confirm_allow.title',
  confirm_relaunch: 'relaunch.title',
  close_hint: 'close_hint.title',
};

function placeholder(id: DialogId): ComponentType<DialogProps> {
  return function Placeholder({ close }: DialogProps) {
    const t = useText();
    return (
      <DialogFrame
        title={t(titles[id])}
        describedBy={`dialog-${id}-body`}
        onClose={close}
        actions={<Button variant="secondary" onClick={close} data-autofocus>{t('common.cancel')}</Button>}
      >
        <p id={`dialog-${id}-body`} />
      </DialogFrame>
    );
  };
}

export const dialogViews: Record<DialogId, ComponentType<DialogProps>> = {
  confirm_off: placeholder('confirm_off'),
  confirm_allow: placeholder('confirm_allow'),
  confirm_relaunch: placeholder('confirm_relaunch'),
  close_hint: placeholder('close_hint'),
};
