// The classes the interface keeps on the root element: exactly one platform
// class and the two accessibility classes.
import type { Platform } from './types';

const platforms: Platform[] = ['macos', 'windows', 'linux'];

export function rootElement(): Element | null {
  return typeof document === 'undefined' ? null : document.documentElement;
}

export function setPlatformClass(platform: Platform, root: Element | null = rootElement()): void {
  if (!root) return;
  for (const p of platforms) root.classList.toggle(`platform-${p}`, p === platform);
}

export function setA11yClasses(
  flags: { reduce_transparency?: unknown; reduce_motion?: unknown },
  root: Element | null = rootElement(),
): void {
  if (!root) return;
  root.classList.toggle('reduce-transparency', flags.reduce_transparency === true);
  root.classList.toggle('reduce-motion', flags.reduce_motion === true);
}

declare global {
  interface Window {
    __VASTEL_SHELL__?: { platform?: unknown };
  }
}

// The shell's start-up object, when the shell installed one.
export function earlyShell(): { platform?: unknown } | null {
  return typeof window !== 'undefined' && window.__VASTEL_SHELL__ ? window.__VASTEL_SHELL__ : null;
}

// The early script's rule, for a page that got no platform from shell.info:
// the start-up object's platform, else a guess from the user agent.
export function guessPlatform(userAgent: string, shell: { platform?: unknown } | null = null): Platform {
  if (shell && typeof shell.platform === 'string' && shell.platform !== '') return shell.platform as Platform;
  if (/Windows/i.test(userAgent)) return 'windows';
  if (/Linux/i.test(userAgent) && !/Android/i.test(userAgent)) return 'linux';
  return 'macos';
}

export function setDocumentLang(lang: string): void {
  if (typeof document !== 'undefined') document.documentElement.lang = lang;
}
