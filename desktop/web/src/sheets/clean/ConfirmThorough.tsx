// The confirmation before a thorough clean, in the dialog frame.
import { Button } from '../../components/controls';
import { DialogFrame } from '../../frames/DialogFrame';
import { useText } from '../../hooks';

export function ConfirmThorough({ projects, onCancel, onConfirm }: { projects: boolean; onCancel(): void; onConfirm(): void }) {
  const t = useText();
  return (
    <DialogFrame
      title={t('clean.confirm.title')}
      describedBy="clean-confirm-body"
      onClose={onCancel}
      actions={
        <>
          <Button variant="secondary" data-autofocus onClick={onCancel}>
            {t('common.cancel')}
          </Button>
          <Button variant="danger" onClick={onConfirm}>
            {t('clean.confirm.button')}
          </Button>
        </>
      }
    >
      <div id="clean-confirm-body">
        <p>{t('clean.confirm.body')}</p>
        {projects && <p>{t('clean.confirm.body_projects')}</p>}
      </div>
    </DialogFrame>
  );
}
