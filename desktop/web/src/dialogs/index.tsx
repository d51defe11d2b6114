// The dialog view of each dialog id.
import type { ComponentType } from 'preact';
import type { DialogId } from '../store';
import { CloseHintDialog } from './CloseHintDialog';
import { confirmDialog } from './ConfirmDialog';
import { RelaunchDialog } from './RelaunchDialog';
import type { DialogProps } from './types';

export type { DialogProps } from './types';

export const dialogViews: Record<DialogId, ComponentType<DialogProps>> = {
  confirm_off: confirmDialog('confirm_off'),
  confirm_allow: confirmDialog('confirm_allow'),
  confirm_relaunch: RelaunchDialog,
  close_hint: CloseHintDialog,
};
