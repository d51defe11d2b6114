// Dialogs "confirm_off" and "confirm_allow": one shape, by kind. The confirm
// closes the dialog once its call has done its work, and the state event
// that follows shows the result; a call that fails keeps the dialog open
// with the reason, so that the press never does nothing silently.
import { Button } from '../components/controls';
import { InlineReason } from '../components/indicators';
import { DialogFrame } from '../frames/DialogFrame';
import { useText } from '../hooks';
import { useCommand } from '../useCommand';
import type { DialogProps } from './types';

export type ConfirmKind = 'confirm_off' | 'confirm_allow';

const commands: Record<ConfirmKind, { name: string; args: object }> = {
  confirm_off: { name: 'protect.off', args: { confirm: true } },
  confirm_allow: { name: 'protect.allow_temp', args: { minutes: 15, confirm: true } },
};

export function confirmDialog(kind: ConfirmKind) {
  return function ConfirmDialog({ close }: DialogProps) {
    const t = useText();
    const { name, args } = commands[kind];
    const command = useCommand(name);
    const confirm = async () => {
      if (command.busy) return;
      const answer = (await command.run(args)) as { ok?: unknown; error_code?: unknown; detail?: unknown } | null | undefined;
      if (answer === undefined && command.code !== null) return;
      if (answer && answer.ok === false) {
        command.fail(typeof answer.error_code === 'string' ? answer.error_code : null, answer.detail);
        return;
      }
      close();
    };
    const bodyId = `dialog-${kind}-body`;
    return (
      <DialogFrame
        title={t(`${kind}.title`)}
        describedBy={bodyId}
        onClose={close}
        actions={
          <>
            <Button variant="secondary" onClick={close} data-autofocus>
              {t('common.cancel')}
            </Button>
            <Button variant="danger" busy={command.busy} onClick={confirm}>
              {t(`${kind}.confirm`)}
            </Button>
          </>
        }
      >
        <p id={bodyId}>{t(`${kind}.body`)}</p>
        {command.error && <InlineReason text={command.error} />}
      </DialogFrame>
    );
  };
}
