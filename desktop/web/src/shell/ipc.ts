// The one place that reaches the shell's page glue. Every binding module
// asks here; outside the app there is no glue and each binding fails or
// answers its empty value.

export interface ShellEvent<T = unknown> {
  event: string;
  payload: T;
}

export interface IpcGlue {
  invoke(cmd: string, args?: unknown): Promise<unknown>;
  listen(event: string, handler: (e: ShellEvent) => void): number;
  unlisten(id: number): void;
  facilities: {
    readText(): Promise<unknown>;
    writeText(text: string): Promise<unknown>;
    openFile(options?: object): Promise<unknown>;
    startDragging(): Promise<unknown>;
  };
}

declare global {
  interface Window {
    __VORLO_IPC__?: IpcGlue;
  }
}

export function shellBridge(): IpcGlue | null {
  return typeof window !== 'undefined' && window.__VORLO_IPC__ ? window.__VORLO_IPC__ : null;
}

// True inside the app, where the shell's events and facilities exist.
export function insideApp(): boolean {
  return shellBridge() !== null;
}
