// What every sheet view gets: the props it was opened with and its close.
export interface SheetProps {
  props: Record<string, unknown>;
  close: () => void;
}
