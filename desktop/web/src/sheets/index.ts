// The sheet view of each sheet id.
import type { ComponentType } from 'preact';
import type { SheetId } from '../store';
import { AboutSheet } from './AboutSheet';
import { CleanSheet } from './CleanSheet';
import { ExitSheet } from './ExitSheet';
import { HealthSheet } from './HealthSheet';
import { LoginSheet } from './LoginSheet';
import { SettingsSheet } from './SettingsSheet';
import { SurfaceSheet } from './SurfaceSheet';
import { TreeSheet } from './TreeSheet';
import { UnfencedSheet } from './UnfencedSheet';
import { UninstallSheet } from './UninstallSheet';
import type { SheetProps } from './types';

export const sheetViews: Record<SheetId, ComponentType<SheetProps>> = {
  about: AboutSheet,
  clean: CleanSheet,
  exit: ExitSheet,
  health: HealthSheet,
  login: LoginSheet,
  settings: SettingsSheet,
  surface: SurfaceSheet,
  tree: TreeSheet,
  unfenced: UnfencedSheet,
  uninstall: UninstallSheet,
};
