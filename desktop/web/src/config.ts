// Build constants of the page, set by the build (vite.config.ts).
declare const __VORLO_VERSION__: string;
declare const __VORLO_SITE_URL__: string;
declare const __VORLO_CLAUDE_DOWNLOAD_URL__: string;
declare const __VORLO_RELEASE_URL__: string;
declare const __VORLO_CLAUDE_INSTALLER_URL__: string;
declare const __VORLO_IP_ECHO_URL__: string;
declare const __VORLO_CLAUDE_API_HOST__: string;

// The version shown when the shell gives none.
export const VERSION: string = __VORLO_VERSION__;
// The product's web site ("open_site", the about sheet).
export const SITE_URL: string = __VORLO_SITE_URL__;
// Where Claude is downloaded from (onboarding's first step).
export const CLAUDE_DOWNLOAD_URL: string = __VORLO_CLAUDE_DOWNLOAD_URL__;

// The host part of an address ("" when it is none).
export function hostOf(url: string): string {
  try {
    return new URL(url).host;
  } catch {
    return '';
  }
}

// Every place the app itself connects to, by host, for the about sheet.
export const RELEASE_HOST: string = hostOf(__VORLO_RELEASE_URL__);
export const INSTALLER_HOST: string = hostOf(__VORLO_CLAUDE_INSTALLER_URL__);
export const IP_ECHO_HOST: string = hostOf(__VORLO_IP_ECHO_URL__);
export const CLAUDE_API_HOST: string = __VORLO_CLAUDE_API_HOST__;
export const SITE_HOST: string = hostOf(__VORLO_SITE_URL__);
export const CLAUDE_DOWNLOAD_HOST: string = hostOf(__VORLO_CLAUDE_DOWNLOAD_URL__);
