// What every dialog view gets: the props it was opened with and its close.
export interface DialogProps {
  props: Record<string, unknown>;
  close: () => void;
}
