// Build constants of the page, set by the build (vite.config.ts).
declare const __VORLO_VERSION__: string;
declare const __VORLO_SITE_URL__: string;
declare const __VORLO_CLAUDE_DOWNLOAD_URL__: string;

// The version shown when the shell gives none.
export const VERSION: string = __VORLO_VERSION__;
// The product's web site ("open_site", the about sheet).
export const SITE_URL: string = __VORLO_SITE_URL__;
// Where Claude is downloaded from (onboarding's first step).
export const CLAUDE_DOWNLOAD_URL: string = __VORLO_CLAUDE_DOWNLOAD_URL__;
