// Build constants of the page.

// The version shown when the shell gives none.
export const VERSION = '0.1.7';
// The product's web site ("open_site", the about sheet).
export const SITE_URL = 'https://vorlo.app/';
// Where Claude is downloaded from (onboarding's first step).
export const CLAUDE_DOWNLOAD_URL = 'https://claude.ai/download';
